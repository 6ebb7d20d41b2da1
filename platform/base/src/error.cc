/*
 * Builds errors as handles on a shared, immutable Rep that may hold the error that caused it, so
 * that lookups walk the chain from the outermost error inwards.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string message, int kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  // Kind 0 lets Kind() go on to the cause's kind.
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), 0, std::make_shared<const Error>(cause)}));
}

Error Error::WithCause(std::string message, const Error& cause, int kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, std::make_shared<const Error>(cause)}));
}

const std::string& Error::Message() const { return rep_->message; }

int Error::Kind() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->rep_->kind != 0) return e->rep_->kind;
  }
  return 0;
}

const Error* Error::Cause() const { return rep_->cause.get(); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    // Compares identity, not text: two New() calls with equal messages give errors that do not
    // match.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace base

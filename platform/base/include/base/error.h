// Errors as values: one Error type with a message, an optional kind, an optional
// cause, and identity for sentinels. Results are std::expected.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string message, int kind = 0);
  // "context: <cause message>", keeping the cause for Is()/Cause().
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole text is `message` but whose cause is `cause` (Go's %w in the middle).
  static Error WithCause(std::string message, const Error& cause, int kind = 0);

  const std::string& Message() const;
  // Kind is a free integer a subsystem may use (gRPC code, HTTP status, ...); 0 = none.
  // A wrapper without a kind of its own reports its cause's kind.
  int Kind() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

  // True when this error or any error in its cause chain is `target` (same identity).
  bool Is(const Error& target) const;
  // Same identity (copies of one Error are identical).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    int kind = 0;
    std::shared_ptr<const Error> cause;  // Error is incomplete here
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// A value returned together with an error, where the caller gets both (for example a job
// wait that timed out still hands back the first reply).
template <class T>
struct ValueAndError {
  T value{};
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

}  // namespace base

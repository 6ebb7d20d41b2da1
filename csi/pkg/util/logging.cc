/*
 * Adapts the driver's logging calls to the base logger. Key-value pairs are converted to base
 * values, attached to the background logger and emitted with the caller's source location, which
 * also decides per file whether a verbosity level is on. ScopedCapture swaps the sink and
 * verbosity for its lifetime so that tests can read what was logged.
 */
#include "pkg/util/logging.h"

#include <fmt/format.h>

#include "base/log.h"

namespace csi::log {
namespace {

namespace bl = base::log;

bl::Value toBase(const Value& v) {
  return std::visit(
      [&](const auto& x) -> bl::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return bl::Value(std::string_view(x));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return bl::Value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bl::Value(x);
        } else if constexpr (std::is_same_v<T, Lazy>) {
          // A lazy value stays lazy here, so its render function is not run by the conversion.
          // Lists and maps take the last branch and become text at once.
          return bl::Value(bl::Lazy(x.render));
        } else {
          std::string text = Render(v);
          return bl::Value(std::string_view(text));
        }
      },
      v);
}

bl::KVList convert(const KVs& kvs) {
  bl::KVList out;
  out.reserve(kvs.size());
  for (const auto& kv : kvs) out.push_back(bl::KV{kv.key, toBase(kv.value)});
  return out;
}

}  // namespace

// Lists print as "[a b]" and maps as "map[k:v k2:v2]", in the map's own iteration order. A lazy
// value without a function gives an empty string.
std::string Render(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, Lazy>) {
          return x.render ? x.render() : std::string();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(x, " "));
        } else {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, val] : x) {
            if (!first) out += " ";
            first = false;
            out += k + ":" + val;
          }
          return out + "]";
        }
      },
      v);
}

void SetVerbosity(int v) { bl::SetVerbosity(v); }
int Verbosity() { return bl::Verbosity(); }

base::Status SetFormat(std::string_view format) {
  auto f = bl::ParseFormat(format);
  // An unknown format returns here, leaving the current one in place.
  if (!f) return base::Fail(f.error());
  bl::SetFormat(*f);
  return base::Ok();
}

void Flush() { bl::Flush(); }

bool V(int level, std::source_location loc) { return bl::VEnabled(level, loc.file_name()); }

void InfoV(int level, std::string_view msg, const KVs& kvs, std::source_location loc) {
  // Checking first spares disabled messages the cost of converting their values.
  if (!bl::VEnabled(level, loc.file_name())) return;
  bl::Background().WithValues(convert(kvs)).V(level, loc).Info(msg, {}, loc);
}

void Error(std::string_view msg, const KVs& kvs, std::source_location loc) {
  bl::Background().WithValues(convert(kvs)).Error(std::nullopt, msg, {}, loc);
}

void Error(std::string_view msg, const base::Error& err, const KVs& kvs, std::source_location loc) {
  bl::Background().WithValues(convert(kvs)).Error(err, msg, {}, loc);
}

// The old verbosity is read in the initializer, before it is changed below. Nested captures must
// end in reverse order, since each one restores the sink it found.
ScopedCapture::ScopedCapture(int verbosity) : oldV_(bl::Verbosity()) {
  auto mem = std::make_shared<bl::MemorySink>();
  sink_ = mem;
  old_ = bl::SetSink(mem);
  bl::SetVerbosity(verbosity);
}

ScopedCapture::~ScopedCapture() {
  bl::SetSink(std::static_pointer_cast<bl::Sink>(old_));
  bl::SetVerbosity(oldV_);
}

// The cast relies on the constructor having stored a MemorySink in sink_.
std::string ScopedCapture::All() { return std::static_pointer_cast<bl::MemorySink>(sink_)->Text(); }
std::vector<std::string> ScopedCapture::Lines() { return std::static_pointer_cast<bl::MemorySink>(sink_)->Lines(); }

}  // namespace csi::log

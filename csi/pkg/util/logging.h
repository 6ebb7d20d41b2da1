// Structured logging of the driver: a message plus key/value pairs at a verbosity or at
// error severity. One program-wide logger; the driver's code logs only through here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace csi::log {

// A value rendered lazily: the callable runs only when the line is written.
struct Lazy {
  std::function<std::string()> render;
};

using Value = std::variant<std::string, std::int64_t, bool, double, Lazy,
                           std::map<std::string, std::string>, std::vector<std::string>>;

struct KV {
  template <class T>
  KV(std::string k, T&& v) : key(std::move(k)), value(convert(std::forward<T>(v))) {}
  std::string key;
  Value value;

 private:
  template <class T>
  static Value convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return Value(v);
    } else if constexpr (std::is_integral_v<D>) {
      return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, Lazy>) {
      return Value(std::forward<T>(v));
    } else if constexpr (requires(const D& d) {
                           { d.String() } -> std::convertible_to<std::string>;
                         }) {
      // Values with a String() method render lazily, only when the line is written.
      return Value(Lazy{[copy = D(v)] { return std::string(copy.String()); }});
    } else if constexpr (std::is_same_v<D, base::Error>) {
      return Value(v.Message());
    } else if constexpr (std::is_constructible_v<std::map<std::string, std::string>, T> &&
                         !std::is_convertible_v<T, std::string_view>) {
      return Value(std::map<std::string, std::string>(std::forward<T>(v)));
    } else if constexpr (std::is_constructible_v<std::vector<std::string>, T> &&
                         !std::is_convertible_v<T, std::string_view>) {
      return Value(std::vector<std::string>(std::forward<T>(v)));
    } else {
      return Value(std::string(std::string_view(v)));
    }
  }
};

using KVs = std::vector<KV>;

// Renders a value as text (lazy values are rendered here).
std::string Render(const Value& v);

// Program-wide settings (they are the base logger's).
void SetVerbosity(int v);
int Verbosity();
// "text" or "json"; any other value is refused.
base::Status SetFormat(std::string_view format);
void Flush();

bool V(int level, std::source_location loc = std::source_location::current());

void InfoV(int level, std::string_view msg, const KVs& kvs = {},
           std::source_location loc = std::source_location::current());
inline void Info(std::string_view msg, const KVs& kvs = {}, std::source_location loc = std::source_location::current()) {
  InfoV(0, msg, kvs, loc);
}
void Error(std::string_view msg, const KVs& kvs = {}, std::source_location loc = std::source_location::current());
void Error(std::string_view msg, const base::Error& err, const KVs& kvs = {},
           std::source_location loc = std::source_location::current());

// Captures every log line in memory for the life of the object (tests), with the given
// verbosity; restores the old sink and verbosity.
class ScopedCapture {
 public:
  explicit ScopedCapture(int verbosity = 10);
  ~ScopedCapture();
  std::string All();
  std::vector<std::string> Lines();

 private:
  std::shared_ptr<void> sink_;
  std::shared_ptr<void> old_;
  int oldV_;
};

}  // namespace csi::log

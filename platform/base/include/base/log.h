// Levelled logging in two styles.
//
// Formatted text lines (fmt syntax), with the call site captured for vmodule:
//   LOG_INFO("synced {} objects", n);
//   LOG_WARNING(...); LOG_ERROR(...); LOG_FATAL(...);   // fatal flushes and exits 255
//   LOG_V(4, "details {}", x);        // arguments are not even evaluated when V(4) is off
//   if (LOG_V_ON(5)) { ... }
//
// Structured messages: a message plus key/value pairs.
//   auto logger = base::log::Background().WithValues({{"volume", id}});
//   logger.Info("Driver starting", {{"Driver", name}, {"Version", v}});
//   logger.V(6).Info("Probe: called", {{"args", base::log::Lazy([&] { return Dump(req); })}});
//   logger.Error(err, "GRPC method failed", {{"method", m}});
//
// Lines are rendered as klog-style text
//   I1226 10:24:28.123456   12345 file.cc:42] "message" key="value" n=3
// or, with Format::kJson, one JSON object per line
//   {"ts":1766744668.123456,"caller":"file.cc:42","msg":"message","v":0,"key":"value"}
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strconv.h"

namespace base::log {

enum class Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
enum class Format { kText, kJson };

// "text" or "json".
Result<Format> ParseFormat(std::string_view name);

// Where finished lines go. Write gets one whole line, ending in '\n'.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Severity severity, std::string_view line) = 0;
  virtual void Flush() {}
};

// Writes every line to stderr; with split_stream, info lines go to stdout instead.
std::shared_ptr<Sink> NewStdSink(bool split_stream = false);
struct FileSinkOptions {
  // Past this size the file starts over (0: no limit).
  std::uint64_t max_bytes = 0;
  // Header lines at the top of a new or restarted file.
  bool headers = false;
  std::string program;  // named in the header
};
// Appends lines to a file (created 0644 when missing).
Result<std::shared_ptr<Sink>> NewFileSink(const std::string& path, FileSinkOptions opts = {});
// Keeps lines in memory; for tests.
class MemorySink : public Sink {
 public:
  void Write(Severity severity, std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Replaces the process-wide sink and returns the previous one (nullptr restores stderr).
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

// Captures every log line in memory for the life of the object (tests), at the given
// verbosity; restores the previous sink and verbosity.
class ScopedCapture {
 public:
  explicit ScopedCapture(int verbosity = 10);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::string All() const { return sink_->Text(); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Sink> old_;
  int oldV_;
};

void SetVerbosity(int level);
int Verbosity();
// "pattern=N,pattern=N": per source file verbosity. A pattern matches the file's base name
// with or without its extension (a pattern holding '/' matches the whole path); '*' and '?'
// are globs. The first matching pattern wins. An empty spec clears the table.
Status SetVModule(std::string_view spec);
void SetFormat(Format format);
Format GetFormat();
// "file.cc:N": a line logged from there also carries a stack trace; "" turns it off.
Status SetBacktraceAt(std::string_view file_line);
// Text header options.
void SetSkipHeaders(bool skip);
void SetAddDirHeader(bool add);
// Timestamp source (tests pin it); nullptr restores the system clock.
void SetTimeSource(std::function<std::chrono::system_clock::time_point()> now);

// True when a V(level) message from `file` (a __FILE__ text) is written.
bool VEnabled(int level, const char* file);

// Flushes the sink.
void Flush();
// Flushes the log, then ends the process with `status` (lines are written unbuffered, so
// the flush only syncs file sinks).
[[noreturn]] void FlushAndExit(int status);

// A value rendered only when its line is written.
struct LazyValue {
  std::function<std::string()> render;
};
inline LazyValue Lazy(std::function<std::string()> fn) { return LazyValue{std::move(fn)}; }

// A key/value value: text, number, bool, error, or lazily rendered text. A string map or list
// is kept as its text; a value with a String() method renders lazily from a copy.
class Value {
 public:
  Value() : v_(std::monostate{}) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(double d) : v_(d) {}
  Value(const Error& e) : v_(e) {}
  Value(const std::optional<Error>& e) {
    if (e) v_ = *e;
  }
  Value(LazyValue l) : v_(std::move(l)) {}
  Value(const std::map<std::string, std::string>& m) : v_(MapText(m)) {}
  Value(const std::vector<std::string>& v) : v_(ListText(v)) {}
  template <class T>
    requires(!std::convertible_to<const T&, std::string_view> && !std::same_as<T, Error> &&
             requires(const T& t) {
               { t.String() } -> std::convertible_to<std::string>;
             })
  Value(const T& t) : v_(LazyValue{[copy = t] { return std::string(copy.String()); }}) {}

  using Rep = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                           Error, LazyValue>;
  const Rep& rep() const { return v_; }

 private:
  Rep v_;
};

struct KV {
  std::string key;
  Value value;
};
using KVList = std::vector<KV>;

class VLogger;

// A structured logger carrying key/value pairs; cheap to copy and pass along.
class Logger {
 public:
  Logger() = default;

  // A logger whose lines also carry `kvs` (after those it already carries).
  Logger WithValues(std::initializer_list<KV> kvs) const;
  Logger WithValues(const KVList& kvs) const;

  // A gate for V(level) messages, decided for the calling source file.
  VLogger V(int level, std::source_location loc = std::source_location::current()) const;
  bool Enabled(int level, std::source_location loc = std::source_location::current()) const;

  void Info(std::string_view msg, std::initializer_list<KV> kvs = {},
            std::source_location loc = std::source_location::current()) const;
  void Warning(std::string_view msg, std::initializer_list<KV> kvs = {},
               std::source_location loc = std::source_location::current()) const;
  // An error line carrying `err` under "err" (none when err is empty).
  void Error(const std::optional<base::Error>& err, std::string_view msg,
             std::initializer_list<KV> kvs = {},
             std::source_location loc = std::source_location::current()) const;

  const std::shared_ptr<const KVList>& values() const { return values_; }

 private:
  friend class VLogger;
  void Emit(Severity sev, int v, const base::Error* err, std::string_view msg,
            std::initializer_list<KV> kvs, const std::source_location& loc) const;
  std::shared_ptr<const KVList> values_;
};

class VLogger {
 public:
  bool Enabled() const { return enabled_; }
  void Info(std::string_view msg, std::initializer_list<KV> kvs = {},
            std::source_location loc = std::source_location::current()) const;
  // Errors are written whatever the level.
  void Error(const std::optional<base::Error>& err, std::string_view msg,
             std::initializer_list<KV> kvs = {},
             std::source_location loc = std::source_location::current()) const;

 private:
  friend class Logger;
  VLogger(const Logger& l, int level, bool enabled) : logger_(l), level_(level), enabled_(enabled) {}
  Logger logger_;
  int level_;
  bool enabled_;
};

// The program's logger (no key/values).
const Logger& Background();

namespace internal {
// Writes one unquoted text line (klog formatted style).
void EmitText(Severity sev, int v, const char* file, int line, std::string_view msg);
[[noreturn]] void EmitFatal(const char* file, int line, std::string_view msg);

template <class... A>
void Logf(Severity sev, int v, const char* file, int line, fmt::format_string<A...> f, A&&... a) {
  EmitText(sev, v, file, line, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
[[noreturn]] void Fatalf(const char* file, int line, fmt::format_string<A...> f, A&&... a) {
  EmitFatal(file, line, fmt::format(f, std::forward<A>(a)...));
}
}  // namespace internal

}  // namespace base::log

#define LOG_INFO(...) \
  ::base::log::internal::Logf(::base::log::Severity::kInfo, 0, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARNING(...) \
  ::base::log::internal::Logf(::base::log::Severity::kWarning, 0, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) \
  ::base::log::internal::Logf(::base::log::Severity::kError, 0, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_FATAL(...) ::base::log::internal::Fatalf(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_V_ON(level) ::base::log::VEnabled((level), __FILE__)
#define LOG_V(level, ...)                                                                       \
  do {                                                                                          \
    const int log_v_level_ = (level);                                                           \
    if (::base::log::VEnabled(log_v_level_, __FILE__))                                          \
      ::base::log::internal::Logf(::base::log::Severity::kInfo, log_v_level_, __FILE__, __LINE__, \
                                  __VA_ARGS__);                                                 \
  } while (0)

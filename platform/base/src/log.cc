/*
 * Turns log calls into text or JSON lines and hands them to one process-wide sink. Logger, VLogger
 * and the internal Emit functions lead to a Record; Write renders it, adds a stack trace if the
 * call site was picked for one, and passes the finished string to the current sink. Settings live
 * in a single State, where simple flags are atomics and the rest sits behind a mutex. That mutex
 * is free again before a sink's Write runs, so slow output does not block the settings. VEnabled
 * decides whether a V-level is on, from the global verbosity first and then from per-file
 * patterns.
 */
#include "base/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "base/strconv.h"

namespace base::log {

namespace {

// Writes all of `data` to `fd`, retrying short writes.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // EINTR means nothing was written by this call, so the same bytes are tried again; other
    // errors drop the rest without a report.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With split_ set, info lines go to stdout and higher severities to stderr; otherwise all lines go
// to stderr.
class StdSink : public Sink {
 public:
  explicit StdSink(bool split) : split_(split) {}
  void Write(Severity sev, std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    WriteAll(split_ && sev == Severity::kInfo ? 1 : 2, line);
  }

 private:
  bool split_;
  std::mutex mu_;  // keeps lines whole
};

// Owns fd and closes it. size_ is counted here rather than asked of the system for each line, so
// the limit relies on nobody else writing to the file. An existing file's size is picked up at
// construction, and the header goes in only when the file is empty.
class FileSink : public Sink {
 public:
  FileSink(int fd, FileSinkOptions opts) : fd_(fd), opts_(std::move(opts)) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ == 0) WriteHeader();
  }
  ~FileSink() override { ::close(fd_); }
  void Write(Severity, std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // With a limit of 1000 and 950 bytes in the file, a 50-byte line still fits and a 51-byte line
    // starts the file over. A zero limit turns this off, and a line longer than the limit is still
    // written whole. If truncation fails, the line is appended as usual.
    if (opts_.max_bytes > 0 && size_ > 0 && size_ + line.size() > opts_.max_bytes) {
      // Start the file over, as a rotation to a fresh file of the same name.
      if (::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        WriteHeader();
      }
    }
    WriteAll(fd_, line);
    size_ += line.size();
  }
  void Flush() override { ::fsync(fd_); }

 private:
  // Called with mu_ held or before the sink is shared.
  void WriteHeader() {
    if (!opts_.headers) return;
    char host[256] = "unknownhost";
    ::gethostname(host, sizeof host - 1);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::string h = fmt::format(
        "Log file created at: {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}\n"
        "Running on machine: {}\n"
        "Binary: {}\n"
        "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, host,
        opts_.program.empty() ? "unknown" : opts_.program);
    WriteAll(fd_, h);
    size_ += h.size();
  }

  int fd_;
  FileSinkOptions opts_;
  std::mutex mu_;  // guards size_ and keeps lines whole
  std::uint64_t size_ = 0;
};

struct VModuleEntry {
  std::string pattern;
  int level;
};

// has_vmodule and has_backtrace_at mirror whether the guarded vmodule table and backtrace location
// are in use, so those checks skip the mutex when they are not. Setters must keep each pair in
// step.
struct State {
  std::atomic<int> verbosity{0};
  std::atomic<bool> has_vmodule{false};
  std::atomic<Format> format{Format::kText};
  std::atomic<bool> skip_headers{false};
  std::atomic<bool> add_dir_header{false};
  std::atomic<bool> has_backtrace_at{false};

  std::mutex mu;  // guards everything below
  std::shared_ptr<Sink> sink = NewStdSink();
  std::vector<VModuleEntry> vmodule;
  // Keyed by address, not text, so a file name must stay at its address for the whole run, as
  // literals do.
  std::unordered_map<const char*, int> vcache;  // __FILE__ pointer -> vmodule level (-1: none)
  std::function<std::chrono::system_clock::time_point()> now;
  std::string backtrace_file;  // base name of the call site that adds a stack trace
  int backtrace_line = 0;
};

State& S() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// The returned copy keeps the sink alive through a write even if SetSink replaces it meanwhile.
std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().sink;
}

std::chrono::system_clock::time_point Now() {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    // The time source runs with mu held, so it must not log or call a function here that takes mu.
    if (S().now) return S().now();
  }
  return std::chrono::system_clock::now();
}

// Matches the whole of s: '?' takes one character and '*' any run, slashes included. On a mismatch
// it goes back to the last star and lets that take one more character. For "a*c" and "abcc", the
// star takes "b", the first 'c' matches too early, then the star takes "bc" and the last 'c' ends
// the match.
bool GlobMatch(std::string_view pat, std::string_view s) {
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A dot counts only after the last slash: "a.d/x" stays whole and "x.pb.cc" becomes "x.pb".
std::string_view StripExt(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

// The first matching entry wins, so "a*=1,ab=3" gives ab.cc level 1. Patterns with a slash are
// tried on the full path, others on the base name, each with and without the extension. No match
// gives -1, which enables no level from 0 up.
int VModuleLevel(const std::vector<VModuleEntry>& table, std::string_view file) {
  const std::string_view base = BaseName(file);
  for (const auto& e : table) {
    if (e.pattern.find('/') != std::string::npos) {
      if (GlobMatch(e.pattern, file) || GlobMatch(e.pattern, StripExt(file))) return e.level;
    } else if (GlobMatch(e.pattern, StripExt(base)) || GlobMatch(e.pattern, base)) {
      return e.level;
    }
  }
  return -1;
}

// Indexed by the Severity value, so the order must follow that enum.
const char kSevChar[] = {'I', 'W', 'E', 'F'};

long ThreadId() {
  thread_local const long id = static_cast<long>(::syscall(SYS_gettid));
  return id;
}

void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.append(Quote(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(FormatFloat(x));
        } else if constexpr (std::is_same_v<T, base::Error>) {
          out.append(Quote(x.Message()));
        } else if constexpr (std::is_same_v<T, LazyValue>) {
          // A lazy value is rendered here, so a record that is never emitted does not pay for it.
          out.append(Quote(x.render ? x.render() : std::string()));
        } else {
          out.append(std::to_string(x));
        }
      },
      v.rep());
}

void AppendJsonValue(std::string& out, const Value& v) {
  auto str = [&out](std::string_view s) {
    out.push_back('"');
    out.append(JsonEscape(s));
    out.push_back('"');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, std::string>) {
          str(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so these go out as quoted strings.
          if (std::isfinite(x)) {
            out.append(FormatFloat(x));
          } else {
            str(FormatFloat(x));
          }
        } else if constexpr (std::is_same_v<T, base::Error>) {
          str(x.Message());
        } else if constexpr (std::is_same_v<T, LazyValue>) {
          str(x.render ? x.render() : std::string());
        } else {
          out.append(std::to_string(x));
        }
      },
      v.rep());
}

// Borrows the text, error and pairs it refers to from the logging call, so it must not be kept or
// queued past the end of that call.
struct Record {
  Severity sev;
  int v;
  const char* file;
  int line;
  std::string_view msg;
  bool structured;
  const base::Error* err;
  const KVList* carried;
  std::initializer_list<KV> kvs;
};

std::string Render(const Record& r) {
  const auto now = Now();
  std::string out;
  out.reserve(128 + r.msg.size());
  if (S().format.load(std::memory_order_relaxed) == Format::kJson) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // The padding keeps the fraction right: 5000042 microseconds become 5.000042, not 5.42.
    out.append(fmt::format("{{\"ts\":{}.{:06d},\"caller\":\"", us / 1000000, us % 1000000));
    out.append(JsonEscape(BaseName(r.file)));
    out.append(fmt::format(":{}\",\"msg\":\"", r.line));
    out.append(JsonEscape(r.msg));
    out.push_back('"');
    if (r.err) {
      out.append(",\"err\":\"");
      out.append(JsonEscape(r.err->Message()));
      out.push_back('"');
    } else if (r.sev == Severity::kInfo) {
      out.append(fmt::format(",\"v\":{}", r.v));
    }
    auto kv = [&out](const KV& p) {
      out.append(",\"");
      out.append(JsonEscape(p.key));
      out.append("\":");
      AppendJsonValue(out, p.value);
    };
    // Carried pairs come first, and a key that is passed again appears twice.
    if (r.carried) {
      for (const auto& p : *r.carried) kv(p);
    }
    for (const auto& p : r.kvs) kv(p);
    out.append("}\n");
    return out;
  }

  if (!S().skip_headers.load(std::memory_order_relaxed)) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    const std::string_view file =
        S().add_dir_header.load(std::memory_order_relaxed) ? std::string_view(r.file) : BaseName(r.file);
    out.append(fmt::format("{}{:02d}{:02d} {:02d}:{:02d}:{:02d}.{:06d} {:7d} {}:{}] ",
                           kSevChar[static_cast<int>(r.sev)], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min, tm.tm_sec, static_cast<long>(us < 0 ? us + 1000000 : us),
                           ThreadId(), file, r.line));
  }
  if (r.structured) {
    out.append(Quote(r.msg));
    if (r.err) {
      out.append(" err=");
      out.append(Quote(r.err->Message()));
    }
    auto kv = [&out](const KV& p) {
      out.push_back(' ');
      out.append(p.key);
      out.push_back('=');
      AppendTextValue(out, p.value);
    };
    if (r.carried) {
      for (const auto& p : *r.carried) kv(p);
    }
    for (const auto& p : r.kvs) kv(p);
  } else {
    out.append(r.msg);
  }
  // Text messages may bring their own newline, so one is added only where it is lacking. The empty
  // test guards back() when headers are off and the message is empty.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

bool WantsBacktrace(const Record& r) {
  if (!S().has_backtrace_at.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(S().mu);
  // Base names are compared, so files of the same name in different directories both match.
  return r.line == S().backtrace_line && BaseName(r.file) == S().backtrace_file;
}

std::string Backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

void Write(const Record& r) {
  std::string line = Render(r);
  // The trace goes into the same sink write as the record, so a sink that keeps its writes whole
  // also keeps the two together.
  if (WantsBacktrace(r)) line += Backtrace();
  CurrentSink()->Write(r.sev, line);
}

}  // namespace

Result<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJson;
  return Fail(fmt::format("unsupported log format {}", Quote(name)));
}

std::shared_ptr<Sink> NewStdSink(bool split_stream) { return std::make_shared<StdSink>(split_stream); }

Result<std::shared_ptr<Sink>> NewFileSink(const std::string& path, FileSinkOptions opts) {
  // O_APPEND matters to FileSink: after a truncation the next write lands at offset 0 instead of
  // leaving a gap up to the old position.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(fd, std::move(opts)));
}

void MemorySink::Write(Severity, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out.append(l);
  return out;
}

void MemorySink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

// Returns the sink that was in use, so that a caller can put it back; null selects a standard
// sink.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = NewStdSink();
  std::lock_guard<std::mutex> lock(S().mu);
  std::swap(S().sink, sink);
  return sink;
}

void SetVerbosity(int level) { S().verbosity.store(level); }
int Verbosity() { return S().verbosity.load(); }

// SetSink(sink_) needs sink_ to be initialised, so the class must declare it before old_. The
// capture is process-wide: other threads' records land in it too, and nested captures must end in
// reverse order to restore the right sink.
ScopedCapture::ScopedCapture(int verbosity)
    : sink_(std::make_shared<MemorySink>()), old_(SetSink(sink_)), oldV_(Verbosity()) {
  SetVerbosity(verbosity);
}

ScopedCapture::~ScopedCapture() {
  SetSink(old_);
  SetVerbosity(oldV_);
}


Status SetVModule(std::string_view spec) {
  std::vector<VModuleEntry> table;
  std::size_t pos = 0;
  while (pos <= spec.size() && !spec.empty()) {
    auto comma = spec.find(',', pos);
    std::string_view item = spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos);
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Fail(fmt::format("expect comma-separated list of pattern=N, got {}", Quote(item)));
    }
    std::string_view num = item.substr(eq + 1);
    int level = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), level);
    // The number must use up all of num: "2x" stops early and is refused, and an oversized number
    // sets ec.
    if (ec != std::errc() || p != num.data() + num.size() || num.empty() || level < 0) {
      return Fail(fmt::format("invalid verbosity {} in vmodule entry {}", Quote(num), Quote(item)));
    }
    table.push_back({std::string(item.substr(0, eq)), level});
  }
  std::lock_guard<std::mutex> lock(S().mu);
  S().vmodule = std::move(table);
  // Cached levels came from the old table, so they are dropped under the same lock. A bad spec has
  // returned earlier and left both as they were.
  S().vcache.clear();
  S().has_vmodule.store(!S().vmodule.empty());
  return Ok();
}

Status SetBacktraceAt(std::string_view file_line) {
  std::string file;
  int line = 0;
  // An empty argument leaves line at 0, which turns the trace off. The file part is compared with
  // a base name, so it must hold no directory.
  if (!file_line.empty()) {
    auto colon = file_line.rfind(':');
    std::string_view num = colon == std::string_view::npos ? "" : file_line.substr(colon + 1);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), line);
    if (colon == 0 || num.empty() || ec != std::errc() || p != num.data() + num.size() || line <= 0) {
      return Fail(fmt::format("expect file:N for the backtrace location, got {}", Quote(file_line)));
    }
    file = std::string(file_line.substr(0, colon));
  }
  std::lock_guard<std::mutex> lock(S().mu);
  S().backtrace_file = std::move(file);
  S().backtrace_line = line;
  S().has_backtrace_at.store(line > 0);
  return Ok();
}

void SetFormat(Format format) { S().format.store(format); }
Format GetFormat() { return S().format.load(); }
void SetSkipHeaders(bool skip) { S().skip_headers.store(skip); }
void SetAddDirHeader(bool add) { S().add_dir_header.store(add); }

void SetTimeSource(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().now = std::move(now);
}

bool VEnabled(int level, const char* file) {
  State& s = S();
  // vmodule can raise a file's level but not lower it: at verbosity 2, an entry of 0 still leaves
  // V(2) on.
  if (level <= s.verbosity.load(std::memory_order_relaxed)) return true;
  if (!s.has_vmodule.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.vcache.find(file);
  if (it == s.vcache.end()) {
    it = s.vcache.emplace(file, VModuleLevel(s.vmodule, file ? file : "")).first;
  }
  return level <= it->second;
}

void Flush() { CurrentSink()->Flush(); }

void FlushAndExit(int status) {
  CurrentSink()->Flush();
  // _Exit runs no destructors or exit handlers, hence the flush before it.
  std::_Exit(status);
}

const Logger& Background() {
  static const Logger* l = new Logger();
  return *l;
}

Logger Logger::WithValues(std::initializer_list<KV> kvs) const {
  return WithValues(KVList(kvs));
}

Logger Logger::WithValues(const KVList& kvs) const {
  // A fresh list leaves loggers that share values_ unchanged.
  auto merged = std::make_shared<KVList>();
  if (values_) *merged = *values_;
  merged->insert(merged->end(), kvs.begin(), kvs.end());
  Logger l;
  l.values_ = std::move(merged);
  return l;
}

// The level is checked once, here; the VLogger is handed the answer, so later setting changes do
// not reach it.
VLogger Logger::V(int level, std::source_location loc) const {
  return VLogger(*this, level, VEnabled(level, loc.file_name()));
}

bool Logger::Enabled(int level, std::source_location loc) const {
  return VEnabled(level, loc.file_name());
}

void Logger::Emit(Severity sev, int v, const base::Error* err, std::string_view msg,
                  std::initializer_list<KV> kvs, const std::source_location& loc) const {
  Write(Record{sev, v, loc.file_name(), static_cast<int>(loc.line()), msg, true, err,
               values_.get(), kvs});
}

void Logger::Info(std::string_view msg, std::initializer_list<KV> kvs,
                  std::source_location loc) const {
  Emit(Severity::kInfo, 0, nullptr, msg, kvs, loc);
}

void Logger::Warning(std::string_view msg, std::initializer_list<KV> kvs,
                     std::source_location loc) const {
  Emit(Severity::kWarning, 0, nullptr, msg, kvs, loc);
}

void Logger::Error(const std::optional<base::Error>& err, std::string_view msg,
                   std::initializer_list<KV> kvs, std::source_location loc) const {
  Emit(Severity::kError, 0, err ? &*err : nullptr, msg, kvs, loc);
}

void VLogger::Info(std::string_view msg, std::initializer_list<KV> kvs,
                   std::source_location loc) const {
  if (!enabled_) return;
  logger_.Emit(Severity::kInfo, level_, nullptr, msg, kvs, loc);
}

void VLogger::Error(const std::optional<base::Error>& err, std::string_view msg,
                    std::initializer_list<KV> kvs, std::source_location loc) const {
  // Errors skip the enabled_ check, so they are written at any V level.
  logger_.Emit(Severity::kError, 0, err ? &*err : nullptr, msg, kvs, loc);
}

namespace internal {

void EmitText(Severity sev, int v, const char* file, int line, std::string_view msg) {
  Write(Record{sev, v, file, line, msg, false, nullptr, nullptr, {}});
}

void EmitFatal(const char* file, int line, std::string_view msg) {
  Write(Record{Severity::kFatal, 0, file, line, msg, false, nullptr, nullptr, {}});
  // Does not return; the record has to be written before this flush, or it could be lost.
  FlushAndExit(255);
}

}  // namespace internal

}  // namespace base::log

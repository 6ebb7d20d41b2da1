/*
 * Binds the logging options to the fields of LogFlags, checks them, and turns them into the
 * process's logging state. The two registration methods hand a flag set the address of each field,
 * so parsing writes straight into the object that Validate and Apply read later. Apply calls
 * Validate first and relies on it when it dereferences parsed results without checking them again.
 * It then chooses where log lines go, either the standard streams or a file joined with them
 * through TeeSink, and installs the settings.
 */
#include "base/log_flags.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/strconv.h"

namespace base::log {

namespace {

// The name is compared in upper case and the digit form is equal to it, so "warning", "Warning"
// and "1" all give kWarning. Nothing is trimmed, so " INFO" fails, and the error quotes the text
// as the user typed it.
Result<Severity> ParseSeverity(std::string_view s) {
  std::string up;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char first.
  for (char c : s) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (up == "INFO" || up == "0") return Severity::kInfo;
  if (up == "WARNING" || up == "1") return Severity::kWarning;
  if (up == "ERROR" || up == "2") return Severity::kError;
  if (up == "FATAL" || up == "3") return Severity::kFatal;
  return Fail(fmt::format("unknown severity {}", Quote(s)));
}

bool IsDigits(std::string_view s) {
  // The loop alone would accept an empty string. Validate needs it refused so that "file.cc:" and
  // "pattern=" count as having no number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "512", "1K", "2Ki", "3M", "5Mi", ...: a whole number of bytes.
Status CheckByteQuantity(std::string_view s) {
  // The text is cut at the first character that isn't a digit: "2Ki" becomes "2" and "Ki", while
  // "1.5K" becomes "1" and ".5K" and fails on the suffix. Only the form is checked; the number is
  // never computed here.
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  std::string_view num = s.substr(0, i), suffix = s.substr(i);
  // Matching is case-sensitive, so "k" and "K" both pass but "m" and "KB" don't. The empty entry
  // admits a plain count such as "512".
  static constexpr std::string_view kSuffixes[] = {"",   "k",  "K",  "M",  "G",  "T",  "P", "E",
                                                   "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  bool known = false;
  for (auto k : kSuffixes) known = known || k == suffix;
  if (!IsDigits(num) || !known) {
    return Fail(fmt::format("invalid byte quantity {}", Quote(s)));
  }
  return Ok();
}

// Copies every line to `primary` and lines at or above `threshold` to stderr.
class TeeSink : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> primary, std::shared_ptr<Sink> err, Severity threshold)
      : primary_(std::move(primary)), err_(std::move(err)), threshold_(threshold) {}
  void Write(Severity sev, std::string_view line) override {
    primary_->Write(sev, line);
    // This comparison depends on the Severity enumerators rising with importance; a threshold
    // equal to the line's severity still copies the line.
    if (sev >= threshold_) err_->Write(sev, line);
  }
  void Flush() override {
    primary_->Flush();
    err_->Flush();
  }

 private:
  std::shared_ptr<Sink> primary_;
  std::shared_ptr<Sink> err_;
  Severity threshold_;
};

std::string DefaultLogPath(const std::string& dir, std::string_view program) {
  // The initialiser also zeroes the rest of the array, and the call is given one byte less than
  // its size, so a host name cut short still ends in a null. If the call fails without writing,
  // the literal stays as the name.
  char host[256] = "unknownhost";
  ::gethostname(host, sizeof host - 1);
  const char* user = std::getenv("USER");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 5 March 2024 at 09:07:02
  // gives "20240305-090702". The process id keeps apart processes that start within the same
  // second.
  return fmt::format("{}/{}.{}.{}.log.INFO.{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{}", dir,
                     program.empty() ? "program" : program, host, user ? user : "unknownuser",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<long>(::getpid()));
}

}  // namespace

void LogFlags::AddKlogFlags(flags::FlagSet& fs) {
  fs.StringVar(&log_dir, "log_dir", log_dir,
               "If non-empty, write log files in this directory (no effect when -logtostderr=true)");
  fs.StringVar(&log_file, "log_file", log_file,
               "If non-empty, use this log file (no effect when -logtostderr=true)");
  fs.UintVar(&log_file_max_size, "log_file_max_size", log_file_max_size,
             "Defines the maximum size a log file can grow to (no effect when -logtostderr=true). "
             "Unit is megabytes. If the value is 0, the maximum file size is unlimited.");
  fs.BoolVar(&logtostderr, "logtostderr", logtostderr, "log to standard error instead of files");
  fs.BoolVar(&alsologtostderr, "alsologtostderr", alsologtostderr,
             "log to standard error as well as files (no effect when -logtostderr=true)");
  fs.IntVar(&v, "v", v, "number for the log level verbosity");
  fs.BoolVar(&add_dir_header, "add_dir_header", add_dir_header,
             "If true, adds the file directory to the header of the log messages");
  fs.BoolVar(&skip_headers, "skip_headers", skip_headers,
             "If true, avoid header prefixes in the log messages");
  fs.BoolVar(&one_output, "one_output", one_output,
             "If true, only write logs to their native severity level (vs also writing to each "
             "lower severity level; no effect when -logtostderr=true)");
  fs.BoolVar(&skip_log_headers, "skip_log_headers", skip_log_headers,
             "If true, avoid headers when opening log files (no effect when -logtostderr=true)");
  fs.StringVar(&stderrthreshold, "stderrthreshold", stderrthreshold,
               "logs at or above this threshold go to stderr when writing to files and stderr "
               "(no effect when -logtostderr=true or -alsologtostderr=true)");
  fs.StringVar(&vmodule, "vmodule", vmodule,
               "comma-separated list of pattern=N settings for file-filtered logging");
  fs.StringVar(&log_backtrace_at, "log_backtrace_at", log_backtrace_at,
               "when logging hits line file:N, emit a stack trace");
}

void LogFlags::AddStructuredFlags(flags::FlagSet& fs) {
  fs.StringVar(&logging_format, "logging-format", logging_format,
               "Sets the log format. Permitted formats: \"json\", \"text\".");
  fs.DurationVar(&log_flush_frequency, "log-flush-frequency", log_flush_frequency,
                 "Maximum number of seconds between log flushes");
  // "v" and "vmodule" point at the same fields as in AddKlogFlags, so a value parsed through
  // either group ends up in the same place.
  fs.IntVar(&v, "v", v, "number for the log level verbosity");
  fs.StringVar(&vmodule, "vmodule", vmodule,
               "comma-separated list of pattern=N settings for file-filtered logging (only works "
               "for text log format)");
  fs.BoolVar(&log_json_split_stream, "log-json-split-stream", log_json_split_stream,
             "In JSON format, write error messages to stderr and info messages to stdout. The "
             "default is to write a single stream to stderr.");
  fs.StringVar(&log_json_info_buffer_size, "log-json-info-buffer-size", log_json_info_buffer_size,
               "In JSON format with split output streams, the info messages can be buffered for a "
               "while to increase performance. The default value of zero bytes disables "
               "buffering. The size can be specified as number of bytes (512), multiples of 1000 "
               "(1K), multiples of 1024 (2Ki), or powers of those (3M, 4G, 5Mi, 6Gi).");
}

// Checks run in order and the first failure is returned. The method is const and applies nothing,
// so it can be called on its own to test a configuration.
Status LogFlags::Validate() const {
  auto format = ParseFormat(logging_format);
  if (!format) return Fail(format.error());
  if (v < 0) return Fail(fmt::format("verbosity must be at least 0, got {}", v));
  if (!vmodule.empty() && *format != Format::kText) {
    return Fail("vmodule is only supported for the text log format");
  }
  if (log_flush_frequency.count() <= 0) {
    return Fail(fmt::format("log flush frequency must be positive, got {}",
                            FormatDuration(log_flush_frequency)));
  }
  // Apply dereferences a second parse of this same string, so this check must stay even when the
  // threshold wouldn't be used.
  if (auto st = ParseSeverity(stderrthreshold); !st) return Fail(st.error());
  if (!log_backtrace_at.empty()) {
    // Searching from the right lets the file part contain colons: "a:b.cc:12" splits into "a:b.cc"
    // and "12". A leading colon, as in ":12", means there is no file and is refused.
    auto colon = log_backtrace_at.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !IsDigits(std::string_view(log_backtrace_at).substr(colon + 1))) {
      return Fail(fmt::format("log_backtrace_at must be file:N, got {}", Quote(log_backtrace_at)));
    }
  }
  if (auto st = CheckByteQuantity(log_json_info_buffer_size); !st) return st;
  // Parse vmodule without applying it.
  std::string_view spec = vmodule;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    // Without a comma, find returns npos and substr takes the whole remainder. "a=1,,b=2" yields
    // "a=1", an empty item and "b=2"; empty items are skipped, so a trailing comma is accepted
    // too.
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;
    // The first '=' splits the item, so "a=b=2" fails because "b=2" isn't all digits.
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0 || !IsDigits(item.substr(eq + 1))) {
      return Fail(fmt::format("invalid vmodule entry {}: expect pattern=N", Quote(item)));
    }
  }
  return Ok();
}

Status LogFlags::Apply(std::string_view program) const {
  // Must come first: the dereferences of ParseFormat and ParseSeverity below have no checks of
  // their own.
  if (auto st = Validate(); !st) return st;
  std::shared_ptr<Sink> sink;
  const Format format = *ParseFormat(logging_format);
  if (logtostderr) {
    sink = NewStdSink(format == Format::kJson && log_json_split_stream);
  } else {
    std::string path = log_file;
    // The path is chosen in order: log_file, then a generated name in log_dir, then one in TMPDIR
    // if that is set and not empty, and last one in /tmp.
    if (path.empty()) {
      std::string dir = log_dir;
      if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        dir = tmp && *tmp ? tmp : "/tmp";
      }
      path = DefaultLogPath(dir, program);
    }
    // The flag is in megabytes and the sink takes bytes, so 64 becomes 67108864, and 0 stays 0.
    auto file = NewFileSink(path, {.max_bytes = log_file_max_size * 1024 * 1024,
                                   .headers = !skip_log_headers,
                                   .program = std::string(program)});
    if (!file) return Fail(file.error());
    // alsologtostderr overrides stderrthreshold by lowering the threshold to kInfo.
    const Severity threshold = alsologtostderr ? Severity::kInfo : *ParseSeverity(stderrthreshold);
    sink = std::make_shared<TeeSink>(*file, NewStdSink(), threshold);
  }
  // The sink is already built at this point, so a log file that can't be opened returns an error
  // before any of these settings change. SetSink comes last, once format, verbosity and header
  // options are in place.
  if (auto st = SetVModule(vmodule); !st) return st;
  if (auto st = SetBacktraceAt(log_backtrace_at); !st) return st;
  SetVerbosity(v);
  SetFormat(format);
  SetSkipHeaders(skip_headers);
  SetAddDirHeader(add_dir_header);
  SetSink(std::move(sink));
  return Ok();
}

}  // namespace base::log

// The standard logging flags and their application to the process-wide logger.
//
//   base::log::LogFlags logf;
//   logf.AddKlogFlags(fs);           // formatted-text programs
//   fs.Parse(argc, argv);
//   if (auto st = logf.Apply("tarnwick"); !st) ...
//
// or, for the structured-logging program, logf.AddStructuredFlags(fs) and
// logf.Validate() before Apply().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"

namespace base::log {

struct LogFlags {
  // Shared.
  int v = 0;
  std::string vmodule;

  // Text-logger flags.
  bool logtostderr = true;
  bool alsologtostderr = false;
  std::string log_dir;
  std::string log_file;
  std::uint64_t log_file_max_size = 1800;
  bool add_dir_header = false;
  bool skip_headers = false;
  bool one_output = false;
  bool skip_log_headers = false;
  std::string stderrthreshold = "ERROR";
  std::string log_backtrace_at;

  // Structured-logger flags.
  std::string logging_format = "text";
  std::chrono::nanoseconds log_flush_frequency = std::chrono::seconds(5);
  bool log_json_split_stream = false;
  std::string log_json_info_buffer_size = "0";

  // v, vmodule, logtostderr, alsologtostderr, log_dir, log_file, log_file_max_size,
  // add_dir_header, skip_headers, one_output, skip_log_headers, stderrthreshold,
  // log_backtrace_at. The defaults are the current field values.
  void AddKlogFlags(flags::FlagSet& fs);
  // logging-format, log-flush-frequency, v, vmodule, log-json-split-stream,
  // log-json-info-buffer-size.
  void AddStructuredFlags(flags::FlagSet& fs);

  // Checks the values: a known format, vmodule only with text, a well-formed vmodule,
  // stderrthreshold and log_backtrace_at, a buffer size that is a byte quantity.
  Status Validate() const;
  // Validates, then sets the logger's verbosity, vmodule, format, headers and output. With
  // logtostderr off the log goes to log_file, else to a file named after `program` in
  // log_dir (or $TMPDIR, or /tmp); alsologtostderr and stderrthreshold copy lines to stderr.
  Status Apply(std::string_view program = "") const;
};

}  // namespace base::log

// Child processes started with an argument vector (posix_spawn, never a shell).
//
//   base::Command cmd{.program = "blkid", .args = {"-p", "-o", "export", device}};
//   auto r = runner.Run(ctx, cmd);
//   if (!r.ok()) { ... r.error->Message() is e.g. "exit status 2"; r.value.stderr_text ... }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct Command {
  // A name without '/' is looked up in the parent's PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "NAME=value" entries; nullopt inherits the parent's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty inherits the parent's.
  std::string dir;
  // Written to the child's standard input, which is then closed; nullopt gives /dev/null.
  std::optional<std::string> stdin_data;
  // Send standard error into the standard output pipe, keeping the exact interleaving
  // (stderr_text stays empty).
  bool merge_stderr = false;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended the child, or 0
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;  // both streams in the order they were read
};

// Runs a command to its end. The error is set when the program cannot be started, when it
// exits with a status other than 0 ("exit status N"), when a signal ends it ("signal:
// killed"), or when `ctx` ends first: the child's process group is then killed with
// SIGKILL and the error ("signal: killed") has the context's error as its cause. The output
// read so far comes back in every case.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ValueAndError<ProcessResult> Run(const Context& ctx, const Command& cmd) = 0;
};

class SpawnProcessRunner : public ProcessRunner {
 public:
  ValueAndError<ProcessResult> Run(const Context& ctx, const Command& cmd) override;
};

// The process-wide real runner.
std::shared_ptr<ProcessRunner> DefaultProcessRunner();

// The path of an executable named `program` (as Command::program is resolved), or
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view program);

}  // namespace base

/*
 * Renders the program's identity as text from the build constants and the machine type that uname
 * reports at run time.
 */
#include "base/build_info.h"

#include <sys/utsname.h>

#include <fmt/format.h>

namespace base::build {

std::string Platform() {
  struct utsname u {};
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
  // Only these two names are translated: x86_64 gives "linux/amd64", while riscv64 stays
  // "linux/riscv64".
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return "linux/" + arch;
}

std::string UserAgent(std::string_view program) {
  return fmt::format("{}/{} ({}) ombrix/{}", program.empty() ? "unknown" : program, kVersion, Platform(),
                     kGitCommit);
}

std::string Summary(std::string_view program) {
  return fmt::format("{} {} (commit {}, built {}, {})", program, kVersion, kGitCommit, kDate, Platform());
}

}  // namespace base::build

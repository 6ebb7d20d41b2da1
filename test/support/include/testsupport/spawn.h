// Argument and environment vectors in the form posix_spawn takes.
#pragma once

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// Holds `args` and this process's environment with `extra` added, with the null-terminated
// pointer arrays over them; keep it alive until the spawn call has returned.
class SpawnArgs {
 public:
  explicit SpawnArgs(std::vector<std::string> args, const std::vector<std::string>& extra = {})
      : args_(std::move(args)) {
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    env_.insert(env_.end(), extra.begin(), extra.end());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  const char* path() const { return argv_[0]; }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace testsupport

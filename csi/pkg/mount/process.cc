// Child processes started with an argument vector through posix_spawnp; never a shell.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/mount/mount.h"

extern char** environ;

namespace csi::mount {
namespace {

class processRunner : public ProcessRunner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   ProcessResult* out) override {
    ProcessResult local;
    ProcessResult& res = out ? *out : local;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return base::Fail(ErrnoError(fmt::format("pipe: {}", std::strerror(errno)), errno));
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return base::Fail(ErrnoError(fmt::format("pipe: {}", std::strerror(e)), e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      return base::Fail(ErrnoError(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)), rc));
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[8192];
    while (open > 0) {
      int n = ::poll(fds, 2, 100);
      if (n < 0 && errno != EINTR) break;
      if (!killed && ctx.Done()) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? res.Stdout : res.Stderr).append(buf, static_cast<std::size_t>(got));
          res.Combined.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
    if (WIFEXITED(status)) return base::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      return base::Fail(fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig)));
    }
    return base::Fail("process ended abnormally");
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> NewProcessRunner() { return std::make_shared<processRunner>(); }

}  // namespace csi::mount

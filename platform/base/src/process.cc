/*
 * Runs a child process to its end and hands back its output, exit code or signal. LookPath first
 * resolves the program name; Run then opens the pipes, spawns the child in its own process group
 * and closes its own copies of the child's ends. From there one poll loop feeds stdin, gathers
 * stdout and stderr and watches the context, until both output pipes reach end of file. The child
 * is reaped only after that loop, so its pid stays valid for the kill inside it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strconv.h"

extern char** environ;

namespace base {

namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec, so the child keeps only the copies that dup2 puts on 0, 1 and 2.
// Pass empty Fd objects: an older descriptor would be overwritten without being closed.
Status MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  r.fd = p[0];
  w.fd = p[1];
  return Ok();
}

// The regular-file test matters because directories usually carry the execute bit too.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string out = s ? s : fmt::format("signal {}", sig);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// write() that reports EPIPE instead of raising SIGPIPE in the process.
ssize_t WriteNoSigpipe(int fd, const void* data, std::size_t n) {
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread alone
  // leaves it pending here, where it can be taken back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  // A SIGPIPE that was pending before the write is not ours to consume. Ours must go before the
  // old mask returns, or it would be delivered then.
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller tells EAGAIN and EINTR from real failures by errno, which the signal calls above
  // may have changed.
  errno = saved;
  return w;
}

}  // namespace

Result<std::string> LookPath(std::string_view program) {
  const std::string name(program);
  if (name.empty()) return Fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    // A path that exists but fails IsExecutable, a directory for example, is reported as
    // "permission denied".
    return Fail(fmt::format("exec: {}: {}", Quote(name),
                            ::access(name.c_str(), F_OK) == 0 ? "permission denied"
                                                              : "no such file or directory"));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/bin::/opt" tries /bin/name, ./name and
    // /opt/name in turn. An unset PATH is one empty entry, so only ./name is tried.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

ValueAndError<ProcessResult> SpawnProcessRunner::Run(const Context& ctx, const Command& cmd) {
  ValueAndError<ProcessResult> out;
  auto fail = [&](Error e) {
    out.error = std::move(e);
    return out;
  };
  // A context that has already ended starts no process.
  if (auto err = ctx.Err()) return fail(*err);
  auto path = LookPath(cmd.program);
  if (!path) return fail(path.error());

  Fd out_r, out_w, err_r, err_w, in_r, in_w, wake_r, wake_w;
  if (auto st = MakePipe(out_r, out_w); !st) return fail(st.error());
  if (!cmd.merge_stderr) {
    if (auto st = MakePipe(err_r, err_w); !st) return fail(st.error());
  }
  if (cmd.stdin_data) {
    if (auto st = MakePipe(in_r, in_w); !st) return fail(st.error());
  } else {
    in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_r.fd < 0) return fail(Error::New(fmt::format("open /dev/null: {}", std::strerror(errno))));
  }
  if (auto st = MakePipe(wake_r, wake_w); !st) return fail(st.error());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added. The copy made by dup2 is not close-on-exec, so 0, 1 and 2
  // survive the exec while the pipe originals do not.
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  // When merged, both streams share one pipe: err_r stays at -1 and everything lands in
  // stdout_text.
  posix_spawn_file_actions_adddup2(&fa, cmd.merge_stderr ? out_w.fd : err_w.fd, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec, so both are reset for the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // own group, so a kill reaches its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must be complete by now: growing it later could move
  // the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  // No env means the parent's environment, while an env that is present but empty gives the child
  // none at all.
  if (cmd.env) {
    env_s = *cmd.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(),
                               cmd.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    return fail(Error::New(fmt::format("fork/exec {}: {}", *path, std::strerror(rc))));
  }
  // While the parent held a write end, the reads below would never see end of file. Closing in_r
  // lets a write to stdin fail with EPIPE once the child has stopped reading.
  out_w.Close();
  err_w.Close();
  in_r.Close();

  // Cancellation wakes the poll loop through the wake pipe.
  const int wake_fd = wake_w.fd;
  // Declared after the pipes, so the registration is destroyed before wake_w closes; the callback
  // holds that descriptor as a bare number.
  auto reg = ctx.OnCancel([wake_fd] {
    const char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });

  std::string_view pending_in;
  if (cmd.stdin_data) {
    // The write end becomes non-blocking, since a blocking write of large input could deadlock
    // with a child that is itself stuck on a full output pipe.
    pending_in = *cmd.stdin_data;
    ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    if (pending_in.empty()) in_w.Close();
  }

  bool killed_by_ctx = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    // The slots are packed, so an index of -1 marks a descriptor that is not polled in this round.
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    // The wake byte is never read. Left in the set after the kill, the pipe would stay readable
    // and the loop would spin.
    if (!killed_by_ctx) fds[i_wake = n++] = {wake_r.fd, POLLIN, 0};
    int timeout_ms = -1;
    if (!killed_by_ctx) {
      if (auto dl = ctx.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *dl - Context::Clock::now())
                        .count();
        // The cast truncates, so one is added to avoid waking early: 1.7 ms left waits 2 ms.
        // Deadlines over a minute away are simply polled for again.
        timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
      }
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    // Tested after timeouts and EINTR too. The negative pid reaches the whole group; the loop then
    // goes on reading what the pipes still hold.
    if (!killed_by_ctx && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed_by_ctx = true;
      in_w.Close();
    }
    if (pr <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      // POLLHUP can come with data still buffered, so only a read of 0 or a real error closes the
      // descriptor.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
        out.value.combined.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(i_out, out_r, out.value.stdout_text);
    drain(i_err, err_r, out.value.stderr_text);
    // If the kill above has just closed in_w, the write fails on descriptor -1 and the second
    // Close does nothing.
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSigpipe(in_w.fd, pending_in.data(), pending_in.size());
      if (w > 0) {
        pending_in.remove_prefix(static_cast<std::size_t>(w));
        if (pending_in.empty()) in_w.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in_w.Close();  // the child stopped reading (EPIPE)
      }
    }
  }
  in_w.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    out.value.exit_code = WEXITSTATUS(status);
    if (out.value.exit_code != 0) {
      out.error = Error::New(fmt::format("exit status {}", out.value.exit_code));
    }
  } else if (WIFSIGNALED(status)) {
    out.value.signal = WTERMSIG(status);
    out.error = Error::New("signal: " + SignalName(out.value.signal));
  }
  if (killed_by_ctx) {
    // The message keeps telling how the child ended, with the context's error as the cause.
    const std::string msg = out.error ? out.error->Message() : "signal: killed";
    out.error = Error::WithCause(msg, ctx.Err().value_or(Canceled()));
  }
  return out;
}

std::shared_ptr<ProcessRunner> DefaultProcessRunner() {
  static const std::shared_ptr<ProcessRunner> r = std::make_shared<SpawnProcessRunner>();
  return r;
}

}  // namespace base

#include "base/signals.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Child {
  int sig;            // sent once the child is ready
  int ignoredBefore;  // a signal the child inherits as ignored, or 0
};

int ready[2];

// Runs in the clone: only async-signal-safe calls.
int ChildMain(void* arg) {
  const Child& c = *static_cast<const Child*>(arg);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);  // SIGQUIT's default action would write a core
  if (c.ignoredBefore != 0) signal(c.ignoredBefore, SIG_IGN);
  base::EndOnTerminationSignals();
  struct sigaction now {};
  sigaction(c.ignoredBefore != 0 ? c.ignoredBefore : c.sig, nullptr, &now);
  char still_ignored = now.sa_handler == SIG_IGN ? 1 : 0;
  if (write(ready[1], &still_ignored, 1) != 1) _exit(99);
  for (;;) pause();
}

struct Ended {
  bool exited = false;
  int code = -1;   // exit status
  int signal = 0;  // the signal that ended it
  bool ignoredKept = false;
};

// Starts the child (as PID 1 of a new PID namespace when asked), signals it once it is
// ready and waits for its end. Nullopt: the namespace could not be made.
std::optional<Ended> SignalChild(Child c, bool pid1) {
  if (pipe(ready) != 0) return std::nullopt;
  std::vector<char> stack(256 * 1024);
  pid_t pid =
      clone(ChildMain, stack.data() + stack.size(), SIGCHLD | (pid1 ? CLONE_NEWPID : 0), &c);
  const int cloneErr = errno;
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    errno = cloneErr;
    return std::nullopt;
  }
  Ended out;
  char kept = 0;
  EXPECT_EQ(read(ready[0], &kept, 1), 1);
  close(ready[0]);
  out.ignoredKept = kept == 1;
  kill(pid, c.sig);
  // Bounded so that a child that ignores the signal fails the test instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << "signal " << c.sig << " did not end the child";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.exited = WIFEXITED(st);
  out.code = out.exited ? WEXITSTATUS(st) : -1;
  out.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return out;
}

TEST(EndOnTerminationSignals, EndsByTheSignalItself) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGRTMIN + 2}) {
    auto got = SignalChild({sig, 0}, false);
    ASSERT_TRUE(got) << std::strerror(errno);
    EXPECT_FALSE(got->exited) << "signal " << sig << ": exited " << got->code;
    EXPECT_EQ(got->signal, sig);
  }
}

TEST(EndOnTerminationSignals, EndsWithItsStatusAsPid1) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPWR, SIGRTMAX}) {
    auto got = SignalChild({sig, 0}, true);
    if (!got)
      GTEST_SKIP() << "no PID namespace (" << std::strerror(errno) << "; it needs CAP_SYS_ADMIN)";
    EXPECT_TRUE(got->exited) << "signal " << sig << ": ended by signal " << got->signal;
    EXPECT_EQ(got->code, 128 + sig) << "signal " << sig;
  }
}

TEST(EndOnTerminationSignals, InheritedIgnoreStaysIgnored) {
  auto got = SignalChild({SIGTERM, SIGHUP}, false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ignoredKept);
  EXPECT_EQ(got->signal, SIGTERM);
}

TEST(EndOnTerminationSignals, LeavesFaultsAndWriteSignalsAlone) {
  const auto sigs = base::TerminationSignals();
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ,
                  SIGCHLD, SIGKILL, SIGSTOP, SIGCONT, SIGTSTP, SIGWINCH, SIGURG}) {
    EXPECT_EQ(std::count(sigs.begin(), sigs.end(), sig), 0) << sig;
  }
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(std::count(sigs.begin(), sigs.end(), sig), 1) << sig;
  }
}

}  // namespace

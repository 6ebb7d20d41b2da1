#include "base/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace base {

namespace {

// Async-signal-safe throughout.
void EndAsTheDefaultActionWould(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: it arrives when unblocked, and its action ends the process.
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Still here: the kernel dropped it, as it does for the init of a PID namespace.
  _exit(128 + sig);
}

}  // namespace

std::vector<int> TerminationSignals() {
  std::vector<int> out{SIGHUP,    SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                       SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

void EndOnTerminationSignals() {
  const std::vector<int> signals = TerminationSignals();
  struct sigaction sa {};
  sa.sa_handler = EndAsTheDefaultActionWould;
  // A second signal does not interrupt the ending of the process by the first.
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) sigaddset(&sa.sa_mask, sig);
  for (int sig : signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace base

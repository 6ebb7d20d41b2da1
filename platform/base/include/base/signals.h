// Termination signals that end the process as their default action does, also where the
// process is the first one (PID 1) of a PID namespace: the kernel drops every signal that such a
// process neither handles nor blocks, so without a handler a container's init ignores SIGTERM.
//
//   int main(int argc, char** argv) {
//     base::EndOnTerminationSignals();  // first, before any thread starts
//     ...
#pragma once

#include <vector>

namespace base {

// The signals whose default action ends the process and that come from outside it: SIGHUP,
// SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR and the real-time signals. Left out: the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS), which the kernel delivers to PID 1 as well and which
// sanitizers handle, and SIGPIPE and SIGXFSZ, which a failing write raises at the writer.
std::vector<int> TerminationSignals();

// For each termination signal at its default disposition (one inherited as ignored stays
// ignored), installs a handler that restores the default and raises the signal again, so that
// it ends the process as the default action does (the same wait status, a core where that is
// the action). Where the kernel drops the raised signal (PID 1 of a PID namespace), the handler
// ends the process with status 128 + the signal's number. Nothing is flushed or released on
// the way. A program may install its own handler for one of these signals afterwards.
void EndOnTerminationSignals();

}  // namespace base

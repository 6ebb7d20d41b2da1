// ombrix-sim: serves a simulated management server from a seed file.
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "base/flags.h"
#include "base/log.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"

// Checks the command line, builds a simulated cloud from the seed file, serves it and then sleeps
// in main until SIGINT or SIGTERM arrives. Options are validated first, so a bad one ends the run
// before the seed is read. The checks here exit with 2, a failed seed load, server start or
// certificate write exits with 1, and a stop by signal exits with 0.
int main(int argc, char** argv) {
  base::flags::FlagSet fs("ombrix-sim", base::flags::ErrorHandling::kExitOnError);
  auto* seed = fs.String("seed", "", "Seed document describing the cloud (required).");
  auto* listen = fs.String("listen", "127.0.0.1:8080", "Address to serve on; port 0 picks a free port.");
  auto* tls = fs.Bool("tls", false, "Serve HTTPS with a generated self-signed certificate.");
  auto* cert_out = fs.String("tls-cert-out", "", "Write the generated certificate (PEM) to this file.");
  auto* job_duration = fs.Duration("job-duration", std::chrono::nanoseconds(0), "Time every asynchronous job takes.");
  auto* control = fs.Bool("control", true, "Serve the control path.");
  auto* verbosity = fs.Int("v", 0, "Log verbosity; 2 logs every request.");
  fs.Parse(argc, argv);
  base::log::SetVerbosity(*verbosity);

  auto fail = [](const std::string& msg) {
    std::cerr << "ombrix-sim: " << msg << "\n";
    return 2;
  };
  if (seed->empty()) return fail("-seed is required");
  if (!fs.Args().empty()) return fail("unexpected argument " + fs.Args().front());
  // The last colon splits host from port, so "[::1]:8080" is cut at index 5 and the colons of the
  // IPv6 address stay in the host.
  auto colon = listen->rfind(':');
  if (colon == std::string::npos || colon + 1 == listen->size()) return fail("-listen must be HOST:PORT");
  ombrix_sim::ServerOptions opts;
  opts.host = listen->substr(0, colon);
  if (opts.host.size() > 2 && opts.host.front() == '[' && opts.host.back() == ']') {
    opts.host = opts.host.substr(1, opts.host.size() - 2);  // [::1]:port
  }
  try {
    size_t used = 0;
    int port = std::stoi(listen->substr(colon + 1), &used);
    // stoi stops at the first character that is no digit: "80x" sets used to 2 while the text has
    // 3 characters, so it is rejected. The throw lands in the same handler as stoi's own errors.
    if (used != listen->size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("port");
    opts.port = port;
  } catch (const std::exception&) {
    return fail("invalid port in -listen " + *listen);
  }
  opts.tls = *tls;
  opts.control = *control;
  if (job_duration->count() < 0) return fail("-job-duration must not be negative");

  auto cloud = ombrix_sim::Cloud::FromSeedFile(*seed);
  if (!cloud) {
    LOG_ERROR("{}", cloud.error().Message());
    return 1;
  }
  (*cloud)->SetDefaultJobDuration(std::chrono::duration_cast<std::chrono::milliseconds>(*job_duration));
  (*cloud)->SetRequestObserver([](const ombrix_sim::RequestRecord& r) {
    LOG_V(2, "{} {} -> {}{}{}", r.method, r.command.empty() ? "(no command)" : r.command, r.status,
          r.error.empty() ? "" : ": ", r.error);
  });

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit this mask from their creator. A thread with these signals unblocked could take
  // one by its default action, ending the process without reaching server.Stop().
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ombrix_sim::Server server(**cloud, opts);
  if (auto st = server.Start(); !st) {
    LOG_ERROR("{}", st.error().Message());
    return 1;
  }
  if (!cert_out->empty()) {
    std::ofstream out(*cert_out);
    out << server.CertificatePem();
    if (!out) {
      LOG_ERROR("cannot write {}", *cert_out);
      return 1;
    }
  }
  // Printed after the start has succeeded and any certificate file has been closed, so a parent
  // process can wait for this line before it connects.
  std::cout << "ombrix-sim: serving " << server.ApiUrl() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

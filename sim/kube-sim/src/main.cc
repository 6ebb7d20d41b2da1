// kube-sim: serves an in-memory Kubernetes API until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "base/flags.h"
#include "base/log.h"
#include "base/log_flags.h"
#include "kubesim/server.h"

// Runs the in-memory API server as a process, from flag parsing to a clean stop on a signal. Flags
// are first turned into an Options value; a bad address, token file or log setting ends with exit
// code 2. The server is then seeded, started and described in a kubeconfig, where a failure ends
// with exit code 1. After that the main thread only waits for a signal while background threads
// serve, then logs the request counts and stops the server.
int main(int argc, char** argv) {
  base::flags::FlagSet fs("kube-sim", base::flags::ErrorHandling::kExitOnError);
  std::string listen, token, token_file, seed, kubeconfig;
  bool no_snapshot = false;
  std::uint64_t history = 10000;
  fs.StringVar(&listen, "listen", "127.0.0.1:0", "Address to serve on, HOST:PORT (port 0: any free port).");
  fs.StringVar(&token, "token", "", "Require \"Authorization: Bearer TOKEN\" on every request.");
  fs.StringVar(&token_file, "token-file", "", "Read the bearer token from this file (keeps it out of the process list).");
  std::string token_auth_file;
  fs.StringVar(&token_auth_file, "token-auth-file", "", "Accept the bearer tokens of this file, lines \"token,user\", each as its user.");
  fs.StringVar(&seed, "seed", "", "Load objects from this JSON file (an object, an array or a List).");
  fs.StringVar(&kubeconfig, "kubeconfig", "", "Write a kubeconfig for this server to this file.");
  fs.BoolVar(&no_snapshot, "no-snapshot-group", false, "Do not serve snapshot.storage.k8s.io.");
  fs.UintVar(&history, "history", 10000, "Number of watch events kept for watches that resume.");
  base::log::LogFlags logf;
  logf.AddKlogFlags(fs);
  (void)fs.Parse(argc, argv);
  if (auto st = logf.Apply("kube-sim"); !st) {
    std::cerr << st.error().Message() << "\n";
    return 2;
  }

  kubesim::Options opts;
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:8080" gives
  // "[::1]" and "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "invalid --listen address: " << listen << "\n";
    return 2;
  }
  opts.host = listen.substr(0, colon);
  if (opts.host.size() > 2 && opts.host.front() == '[' && opts.host.back() == ']')
    opts.host = opts.host.substr(1, opts.host.size() - 2);
  try {
    // stoi throws on empty or non-numeric text and on int overflow; the catch turns these into a
    // usage error.
    opts.port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    std::cerr << "invalid --listen port: " << listen << "\n";
    return 2;
  }
  opts.token = token;
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    // Only the first line is read, and it replaces a value given with --token.
    if (!in || !std::getline(in, opts.token) || opts.token.empty()) {
      std::cerr << "cannot read a token from " << token_file << "\n";
      return 2;
    }
  }
  if (!token_auth_file.empty()) {
    auto users = kubesim::ReadTokenAuthFile(token_auth_file);
    if (!users) {
      std::cerr << users.error().Message() << "\n";
      return 2;
    }
    opts.users = std::move(*users);
  }
  opts.snapshot_group = !no_snapshot;
  opts.history_limit = history;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. Were the signals left unblocked, their default action could end
  // the process before sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  kubesim::Server server(opts);
  if (!seed.empty()) {
    // Seeding comes before Start so that the first client already finds the objects.
    if (auto s = server.SeedFile(seed); !s) {
      LOG_ERROR("{}", s.error().Message());
      return 1;
    }
  }
  if (auto s = server.Start(); !s) {
    LOG_ERROR("{}", s.error().Message());
    return 1;
  }
  if (!kubeconfig.empty()) {
    if (auto s = server.WriteKubeconfig(kubeconfig); !s) {
      LOG_ERROR("{}", s.error().Message());
      return 1;
    }
  }
  // endl flushes, so a parent process reading a pipe learns the chosen port at once; by now the
  // kubeconfig is written too.
  std::cout << server.URL() << std::endl;
  LOG_INFO("kube-sim serving on {}", server.URL());
  int sig = 0;
  sigwait(&set, &sig);
  kubesim::Stats st = server.GetStats();
  LOG_INFO("kube-sim stopping after {} requests ({:.1f}/s)", st.total, st.per_second);
  for (const auto& [what, n] : st.by_resource) LOG_INFO("  {}: {}", what, n);
  server.Stop();
  base::log::Flush();
  return 0;
}

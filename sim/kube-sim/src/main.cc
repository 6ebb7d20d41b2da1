// kube-sim: serves an in-memory Kubernetes API until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "kubesim/server.h"

namespace {

void Usage(std::ostream& out) {
  out << "Usage: kube-sim [flags]\n"
         "  --listen HOST:PORT     address to serve on (default 127.0.0.1:0, any free port)\n"
         "  --token T              require \"Authorization: Bearer T\"\n"
         "  --token-file FILE      read the token from FILE (keeps it out of the process list)\n"
         "  --seed FILE            load objects from a JSON file (object, array or List)\n"
         "  --kubeconfig FILE      write a kubeconfig for this server to FILE\n"
         "  --no-snapshot-group    do not serve snapshot.storage.k8s.io\n"
         "  --history N            number of watch events kept (default 10000)\n";
}

}  // namespace

int main(int argc, char** argv) {
  kubesim::Options opts;
  std::string seed, kubeconfig;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 && a.rfind("-", 0) == 0) a = "-" + a;  // one dash works too
    std::string value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    auto need = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: " << a << "\n";
        Usage(std::cerr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "--h") {
      Usage(std::cout);
      return 0;
    } else if (a == "--listen") {
      std::string l = need();
      auto colon = l.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "invalid --listen address: " << l << "\n";
        return 2;
      }
      opts.host = l.substr(0, colon);
      try {
        opts.port = std::stoi(l.substr(colon + 1));
      } catch (...) {
        std::cerr << "invalid --listen port: " << l << "\n";
        return 2;
      }
    } else if (a == "--token") {
      opts.token = need();
    } else if (a == "--token-file") {
      std::ifstream in(need());
      if (!in || !std::getline(in, opts.token)) {
        std::cerr << "cannot read the token file\n";
        return 2;
      }
    } else if (a == "--seed") {
      seed = need();
    } else if (a == "--kubeconfig") {
      kubeconfig = need();
    } else if (a == "--no-snapshot-group") {
      opts.snapshot_group = false;
    } else if (a == "--history") {
      try {
        opts.history_limit = std::stoul(need());
      } catch (...) {
        std::cerr << "invalid --history\n";
        return 2;
      }
    } else {
      std::cerr << "flag provided but not defined: " << argv[i] << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  kubesim::Server server(opts);
  if (!seed.empty()) {
    if (auto s = server.SeedFile(seed); !s) {
      std::cerr << s.error().Message() << "\n";
      return 1;
    }
  }
  if (auto s = server.Start(); !s) {
    std::cerr << s.error().Message() << "\n";
    return 1;
  }
  if (!kubeconfig.empty()) {
    if (auto s = server.WriteKubeconfig(kubeconfig); !s) {
      std::cerr << s.error().Message() << "\n";
      return 1;
    }
  }
  std::cout << server.URL() << std::endl;
  std::cerr << "kube-sim: serving on " << server.URL() << "\n";
  int sig = 0;
  sigwait(&set, &sig);
  std::cerr << "kube-sim: stopping\n";
  server.Stop();
  return 0;
}

// ombrix-sim: serves a simulated management server from a seed file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"

namespace {

constexpr const char* kUsage = R"(Usage: ombrix-sim --seed FILE [flags]

Flags:
  --seed FILE            seed document describing the cloud (required)
  --listen HOST:PORT     address to serve on; port 0 picks a free port (default 127.0.0.1:8080)
  --tls                  serve HTTPS with a generated self-signed certificate
  --tls-cert-out FILE    write the generated certificate (PEM) to FILE
  --job-duration MS      milliseconds every asynchronous job takes (default 0)
  --no-control           do not serve the control path
  -h, --help             show this help
)";

int Usage(const std::string& error) {
  std::fprintf(stderr, "ombrix-sim: %s\n%s", error.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed, listen = "127.0.0.1:8080", cert_out;
  bool tls = false, control = true;
  long job_ms = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    std::optional<std::string> inline_value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inline_value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-tls" && !inline_value) {
      tls = true;
    } else if (a == "-no-control" && !inline_value) {
      control = false;
    } else if (a == "-seed" || a == "-listen" || a == "-tls-cert-out" || a == "-job-duration") {
      auto v = value();
      if (!v) return Usage("flag needs an argument: " + args[i]);
      if (a == "-seed") seed = *v;
      else if (a == "-listen") listen = *v;
      else if (a == "-tls-cert-out") cert_out = *v;
      else {
        char* end = nullptr;
        job_ms = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || job_ms < 0) return Usage("invalid --job-duration " + *v);
      }
    } else {
      return Usage("unknown flag " + args[i]);
    }
  }
  if (seed.empty()) return Usage("--seed is required");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen must be HOST:PORT");
  ombrix_sim::ServerOptions opts;
  opts.host = listen.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (colon + 1 == listen.size() || *end != '\0' || port < 0 || port > 65535) {
    return Usage("invalid port in --listen " + listen);
  }
  opts.port = static_cast<int>(port);
  opts.tls = tls;
  opts.control = control;

  auto cloud = ombrix_sim::Cloud::FromSeedFile(seed);
  if (!cloud) {
    std::fprintf(stderr, "ombrix-sim: %s\n", cloud.error().Message().c_str());
    return 1;
  }
  (*cloud)->SetDefaultJobDuration(std::chrono::milliseconds(job_ms));

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ombrix_sim::Server server(**cloud, opts);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "ombrix-sim: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (!cert_out.empty()) {
    std::ofstream out(cert_out);
    out << server.CertificatePem();
    if (!out) {
      std::fprintf(stderr, "ombrix-sim: cannot write %s\n", cert_out.c_str());
      return 1;
    }
  }
  std::cout << "ombrix-sim: serving " << server.ApiUrl() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}

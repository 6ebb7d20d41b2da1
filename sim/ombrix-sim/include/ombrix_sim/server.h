// HTTP(S) front of the simulated management server: the API path and a control path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "ombrix_sim/cloud.h"

namespace httplib {
class Server;
}

namespace ombrix_sim {

inline constexpr const char* kApiPath = "/client/api";
inline constexpr const char* kControlPrefix = "/control";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;        // 0: any free port
  bool tls = false;    // serve HTTPS with a freshly generated self-signed certificate
  bool control = true;  // serve the control path
  // The largest request body taken; a larger one is answered 413. 2 MB is far above any
  // request the clients send (a member call for 1,000 VMs is about 37 KB), as a management
  // server's own limit is.
  std::size_t max_form_body = 2 << 20;
};

class Server {
 public:
  Server(Cloud& cloud, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on a thread of its own.
  base::Status Start();
  void Stop();

  int Port() const { return port_; }
  // "host:port"
  std::string Address() const;
  // "http[s]://host:port/client/api"
  std::string ApiUrl() const;
  // PEM text of the generated certificate (empty without TLS).
  const std::string& CertificatePem() const { return cert_pem_; }

 private:
  void Route();

  Cloud& cloud_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::string cert_pem_;
};

}  // namespace ombrix_sim

// The diagnostics HTTP(S) server: a request router whose paths may be registered while it
// serves, and a server that binds first (so a busy address is reported before anything
// else starts) and then serves on a thread of its own until Shutdown.
//
//   auto mux = std::make_shared<base::http::Mux>();
//   mux->Handle("/metrics", base::http::MetricsHandler(registry));
//   auto srv = base::http::Server::Listen(":8080", mux);   // Result<unique_ptr<Server>>
//   (*srv)->Start([](base::Status st) { ... });           // st: ErrServerClosed() after Shutdown
//   mux->Handle("/healthz/leader-election", check);        // safe while serving
//   (*srv)->Shutdown();                                    // stops, waits for open requests
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/metrics.h"

namespace httplib {
class Server;
}

namespace base::http {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string remote_addr;

  // The first value of a header (names compare without regard to case), or "".
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::multimap<std::string, std::string> headers;
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

// Paths: an exact path, or a pattern ending in "/" that also matches every path below it.
// The longest matching pattern wins; no match answers 404 "404 page not found\n".
class Mux {
 public:
  // Refuses an empty pattern, one not starting with "/", and one that is taken.
  Status Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, Response& resp) const;

 private:
  mutable std::mutex mu_;  // guards handlers_
  std::map<std::string, std::shared_ptr<const Handler>> handlers_;
};

// The result a server's serving ends with after Shutdown.
const Error& ErrServerClosed();  // "http: Server closed"

// A serving certificate and key: PEM files, or (when cert_pem is set) PEM texts held in memory.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

class Server {
 public:
  // Binds "host:port" (":port" means every interface; port 0 picks a free one; "[::1]:0"
  // for IPv6). With TLS files given, serves HTTPS.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, std::shared_ptr<Mux> mux,
                                                std::optional<TlsFiles> tls = std::nullopt);
  ~Server();  // shuts down
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as "host:port", with the actual port.
  std::string Address() const;
  int Port() const { return port_; }

  // Starts serving on a thread of its own; `done` runs on that thread when serving ends,
  // with ErrServerClosed() after Shutdown or another error when serving failed.
  void Start(std::function<void(Status)> done = nullptr);
  // Stops listening, lets open requests finish and joins the serving thread. Safe to call
  // more than once and before Start.
  void Shutdown();

 private:
  Server() = default;
  std::unique_ptr<httplib::Server> svr_;
  std::shared_ptr<Mux> mux_;
  std::string host_;
  int port_ = 0;
  std::mutex mu_;  // guards thread_, started_, stopping_
  std::thread thread_;
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> finished_{false};  // the serving loop has returned
};

// Serves the registry's exposition text with the exposition content type.
Handler MetricsHandler(std::shared_ptr<const metrics::Registry> registry);
// Serves what `gather` returns (for example metrics::GatherAll over several registries).
Handler MetricsHandler(std::function<std::string()> gather);

}  // namespace base::http

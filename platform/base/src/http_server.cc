/*
 * Runs an HTTP or HTTPS listener on top of cpp-httplib and passes requests to handlers chosen by
 * path. Listen parses the address, picks the plain or TLS server, installs one catch-all route per
 * method and binds, so a port in use is reported before anything is served. Start runs the accept
 * loop on its own thread; Shutdown, which the destructor also calls, stops that loop and joins it.
 * Each request is copied into a Request, sent through Mux::Serve, and the filled Response is
 * copied back. mu_ guards the start and stop flags and the thread handle.
 */
#include "base/http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>

#include "base/strconv.h"

namespace base::http {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for most negative values, so a char above 0x7F must pass through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", address, why));
  };
  // The last colon separates the port: "[::1]:80" splits into "[::1]" and "80". A bare "::1"
  // splits into ":" and "1", and the colon left in the host gets it refused below.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  // Five digits at most keep p at 99999 or less, so the sum cannot overflow before the 65535
  // check.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return bad("invalid port");
  return std::make_pair(std::string(host.empty() ? "0.0.0.0" : host), p);
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Status Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return Fail(fmt::format("http: invalid pattern {}", Quote(pattern)));
  }
  if (!handler) return Fail("http: nil handler");
  std::lock_guard<std::mutex> lock(mu_);
  if (handlers_.count(pattern)) {
    return Fail(fmt::format("http: multiple registrations for {}", pattern));
  }
  handlers_.emplace(std::move(pattern), std::make_shared<const Handler>(std::move(handler)));
  return Ok();
}

// The longest matching pattern wins: with "/" and "/api/" registered, "/api/x" goes to "/api/" and
// "/other" to "/". The lock covers just the lookup; h keeps the handler alive while it runs
// unlocked, so a slow handler does not hold this lock against other requests and may itself call
// Handle.
void Mux::Serve(const Request& req, Response& resp) const {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t best = 0;
    for (const auto& [pattern, handler] : handlers_) {
      // A trailing slash makes a pattern a prefix, and the path "/api" does not match "/api/".
      // back() relies on Handle refusing empty patterns.
      const bool match = pattern == req.path ||
                         (pattern.back() == '/' && req.path.compare(0, pattern.size(), pattern) == 0);
      if (match && pattern.size() > best) {
        best = pattern.size();
        h = handler;
      }
    }
  }
  if (!h) {
    resp.status = 404;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "404 page not found\n";
    return;
  }
  (*h)(req, resp);
}

namespace {

// An HTTPS server for a PEM certificate and key held in memory; null when they do not load.
std::unique_ptr<httplib::SSLServer> PemServer(const std::string& cert_pem, const std::string& key_pem) {
  // The BIO reads the caller's string in place, so the string must outlive it.
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<httplib::SSLServer> out;
  if (cert && key) {
    out = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
    if (!out->is_valid()) out.reset();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return out;
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, std::shared_ptr<Mux> mux,
                                               std::optional<TlsFiles> tls) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  std::unique_ptr<Server> s(new Server());
  if (tls && !tls->cert_pem.empty()) {
    auto ssl = PemServer(tls->cert_pem, tls->key_pem);
    if (!ssl) return Fail("could not load the TLS certificate and key held in memory");
    s->svr_ = std::move(ssl);
  } else if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
    if (!ssl->is_valid()) {
      return Fail(fmt::format("could not load TLS certificate {} and key {}", tls->cert_file,
                              tls->key_file));
    }
    s->svr_ = std::move(ssl);
  } else {
    s->svr_ = std::make_unique<httplib::Server>();
  }
  s->mux_ = mux ? std::move(mux) : std::make_shared<Mux>();
  s->host_ = hp->first;

  // Plain SO_REUSEADDR: an address another listener holds must fail to bind.
  s->svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Replies go out as a header write and a body write; without this the body waits for the
  // client's delayed acknowledgement of the header. Accepted sockets inherit it.
  s->svr_->set_tcp_nodelay(true);
  s->svr_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // In seconds. An idle connection occupies one of the four workers while it waits for its next
  // request, so a long wait could starve new clients.
  s->svr_->set_keep_alive_timeout(1);

  // The routes borrow the mux; mux_ keeps it alive, and the destructor joins the serving thread
  // before the members go.
  Mux* m = s->mux_.get();
  auto route = [m](const httplib::Request& hreq, httplib::Response& hresp) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    req.body = hreq.body;
    req.remote_addr = hreq.remote_addr;
    Response resp;
    m->Serve(req, resp);
    hresp.status = resp.status;
    for (const auto& [k, v] : resp.headers) hresp.set_header(k, v);
    hresp.set_content(resp.body, resp.content_type.c_str());
  };
  for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                   &httplib::Server::Delete, &httplib::Server::Options}) {
    (s->svr_.get()->*reg)(".*", route);
  }
  s->svr_->Patch(".*", route);

  // Cleared so that a nonzero value after a failure comes from this bind and not from an earlier
  // call.
  errno = 0;
  if (hp->second == 0) {
    s->port_ = s->svr_->bind_to_any_port(s->host_);
    if (s->port_ <= 0) s->port_ = -1;
  } else {
    s->port_ = s->svr_->bind_to_port(s->host_, hp->second) ? hp->second : -1;
  }
  // Returning here destroys s, whose Shutdown sees a port of -1, starts no thread and returns.
  if (s->port_ < 0) {
    const int err = errno;
    return Fail(fmt::format("listen tcp {}: bind: {}", address,
                            err ? std::strerror(err) : "cannot bind the address"));
  }
  return s;
}

Server::~Server() { Shutdown(); }

std::string Server::Address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

// A second call, or one without a bound port, does nothing and drops done uncalled. done runs on
// the serving thread, so it must not call Shutdown, which would join that same thread.
void Server::Start(std::function<void(Status)> done) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || !svr_ || port_ <= 0) return;
  started_ = true;
  thread_ = std::thread([this, done = std::move(done)] {
    const bool ok = svr_->listen_after_bind();
    bool stopping;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping = stopping_;
    }
    // Set even when the loop failed before running, so that Shutdown's wait ends.
    finished_.store(true);
    if (done) done(stopping || ok ? Fail(ErrServerClosed()) : Fail("http: serving failed"));
  });
}

void Server::Shutdown() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  // The listening socket is closed only by a serving loop's stop, so serve briefly if
  // nobody started.
  Start(nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Of two concurrent callers only the first gets a joinable thread; the other returns below
    // without waiting.
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  // stop() takes effect only once the loop runs.
  while (!svr_->is_running() && !finished_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  svr_->stop();
  t.join();
}

Handler MetricsHandler(std::shared_ptr<const metrics::Registry> registry) {
  return [registry](const Request&, Response& resp) {
    resp.status = 200;
    resp.content_type = std::string(metrics::kContentType);
    resp.body = registry->Gather();
  };
}

// gather runs once per request, on a worker thread, so it must allow concurrent calls.
Handler MetricsHandler(std::function<std::string()> gather) {
  return [gather = std::move(gather)](const Request&, Response& resp) {
    resp.status = 200;
    resp.content_type = std::string(metrics::kContentType);
    resp.body = gather();
  };
}

}  // namespace base::http

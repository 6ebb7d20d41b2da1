// A small management-server stand-in for the client tests: binds 127.0.0.1:0, checks the
// signature of every request (GET and POST forms), records requests and answers through a
// handler the test installs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix/client.h"
#include "ombrix/values.h"

namespace ombrix::testing {

// What one HTTP request carried, copied out of httplib's own object, so a test can still read it
// after the reply has gone out.
struct Request {
  std::string method;
  std::multimap<std::string, std::string> params;  // decoded, signature included
  std::string rawQuery;  // GET: the query text as sent
  std::string body;      // POST: the body as sent
  bool signatureOK = false;
  int remotePort = 0;
  std::string cookie;
  std::string expect;
  std::string userAgent;
  // Gives an empty string both for an absent parameter and for one sent empty, as in
  // "networkids="; Has tells the two apart.
  std::string Param(const std::string& k) const {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  }
  bool Has(const std::string& k) const { return params.count(k) > 0; }
  std::string Command() const { return Param("command"); }
};

// Handlers build it by position, as in Reply{200, text}, so status and body have to stay the first
// two members.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Returns once the listener runs, so a test can send right away. The port is bound before the
  // thread starts, which makes URL() valid by then.
  explicit TestServer(std::string secret = "test-secret") : secret_(std::move(secret)) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    // A high limit keeps the server from closing a kept-alive connection itself, which would show
    // up in Connections() as one more port.
    srv_.set_keep_alive_max_count(100000);
    srv_.set_tcp_nodelay(true);  // headers and body go out as separate writes
    srv_.Get("/client/api", h);
    srv_.Post("/client/api", h);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~TestServer() {
    // The thread leaves listen_after_bind after the stop, so joining first would hang. The join
    // also has to end before the members that Serve uses are destroyed.
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/client/api"; }
  void OnRequest(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }
  // Counts distinct client ports: requests on one kept-alive connection share a port and count
  // once.
  std::size_t Connections() const {
    std::lock_guard<std::mutex> l(mu_);
    return ports_.size();
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.remotePort = req.remote_port;
    r.cookie = req.get_header_value("Cookie");
    r.expect = req.get_header_value("Expect");
    r.userAgent = req.get_header_value("User-Agent");
    // httplib also parses a form-encoded POST body into params, so one signature check does for
    // both request forms.
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    if (req.method == "GET") {
      // "/client/api?a=1" leaves "a=1"; without a question mark the start is the target's size and
      // the result is empty.
      r.rawQuery = req.target.substr(req.target.find('?') == std::string::npos ? req.target.size()
                                                                               : req.target.find('?') + 1);
    } else {
      r.body = req.body;
    }
    // The server's check: decoded parameters without the signature, canonical text, lower case.
    Values v;
    for (const auto& [k, val] : r.params) {
      if (k != "signature") v[k].push_back(val);
    }
    // A wrong signature is recorded, not refused: the handler still answers, and the test has to
    // look at signatureOK.
    r.signatureOK = r.Param("signature") == Sign(secret_, ToLowerASCII(EncodeValues(v)));
    // Copied under the lock but called outside it, so a handler may itself call Count() or
    // OnRequest() without a deadlock. The request is stored first, so such a Count() already
    // includes it.
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(r);
      ports_.insert(r.remotePort);
      h = handler_;
    }
    Reply rep = h ? h(r) : Reply{200, "{\"x\":{}}"};
    res.status = rep.status;
    for (const auto& [k, val] : rep.headers) res.set_header(k, val);
    res.set_content(rep.body, rep.contentType.c_str());
  }

  std::string secret_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards handler_, requests_, ports_
  Handler handler_;
  std::vector<Request> requests_;
  std::set<int> ports_;
};

// A clock that never sleeps for real: Sleep advances the time and records the pause.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)))
      : now_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  // Const, as the overridden method is, hence the mutable members. After pauses of 200 ms and 400
  // ms, Now() is 600 ms later and Sleeps() holds both.
  void Sleep(std::chrono::milliseconds d) const override {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
    sleeps_.push_back(d);
  }
  // Moves the time without an entry in Sleeps(), so a test's own steps don't mix with the pauses
  // of the code under test.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;  // guards now_, sleeps_
  mutable std::chrono::system_clock::time_point now_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace ombrix::testing

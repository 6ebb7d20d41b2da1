// The REST client's own HTTP/1.1 exchanges against a scripted server: framing, cut and malformed
// replies, kept connections the server drops, cancellation, timeouts, TLS and shared use.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kube/rest.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the server does with one request: write `reply` (waiting before it when `hang` is set,
// after it when `hang_after` is, until the server stops; a byte per write when `bytewise` is; in
// `paced` pieces kPace apart when that is set), then `later` after a pause, then close the
// connection when `close` is set.
struct Step {
  std::string reply;
  bool close = false;
  bool hang = false;
  bool hang_after = false;
  bool bytewise = false;
  std::string later;
  int paced = 0;
};
// Pieces this far apart stay well within a 700 ms or 1 s limit each, while a reply of 24 pieces
// takes at least 23 * 60 ms = 1.38 s and so outlasts both.
constexpr auto kPace = 60ms;

// `extra` must consist of whole header lines, each with its own CRLF, because the blank line that
// ends the head follows it directly. Reply("200 OK", "x") gives "HTTP/1.1 200
// OK\r\nContent-Length: 1\r\n\r\nx".
std::string Reply(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

// A TCP server that reads whole requests (head and Content-Length body) and answers each with
// the step its script returns for (request text, connection number).
class ScriptServer {
 public:
  using Script = std::function<Step(const std::string& request, int connection)>;
  // The port is left at zero, so the system picks a free one, which getsockname reads back for
  // URL(). The socket already listens when the constructor returns, so a client may connect before
  // the accept thread has run; the backlog holds its connection.
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptServer() {
    {
      // Stopping has an order: the flag is set under the lock before the threads are woken, so
      // that a hung step finds its condition true. The accept thread is joined before the
      // connection threads, since it is what adds to conns_, and after that join the vector can be
      // walked without the lock.
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      // The connections are shut down and not closed here: that ends a blocked recv or send, and
      // the descriptor stays with its Serve thread, which closes it through Close.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }
  // Waits until the server is through with every step it took that does not hang: written,
  // and closed when the step closes.
  void Settle() const {
    // Waits at most about 10000 sleeps of 1 ms, so a step that does not finish cannot block a test
    // for ever. The count was raised before the first byte of the reply went out, so a caller that
    // already holds an answer cannot find the count still at zero for a step in progress.
    for (int i = 0; i < 10000 && unsettled_ > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> Requests() const {
    // Gives a copy, since connection threads may append while the caller looks at the list.
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // The listening socket and the open connections: a forked child closes its copies, lest the
  // server's closing of a connection not end it.
  std::vector<int> Descriptors() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> fds = open_;
    fds.push_back(fd_);
    return fds;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> g(mu_);
      // A connection accepted after the destructor walked open_ would be shut down by nobody, and
      // its thread would wait in recv during the join. It is closed here instead, under the same
      // lock that guards the flag.
      if (stopping_) {
        ::close(c);
        return;
      }
      open_.push_back(c);
      // Connections are numbered from 0 in the order they were accepted; the script gets this
      // number.
      int n = connections_++;
      conns_.emplace_back([this, c, n] { Serve(c, n); });
    }
  }
  // Runs on one thread per connection and takes its requests in turn: read a head, read the body
  // it announces, ask the script for a step, carry the step out, then go round again or close.
  // Bytes read past the end of a request stay in `in` and begin the next one.
  void Serve(int c, int n) {
    std::string in;
    char buf[65536];
    for (bool open = true; open;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(c, buf, sizeof(buf), 0);
        // The client's close, an error and the destructor's shutdown all end up here, and the
        // thread leaves after closing its descriptor.
        if (got <= 0) return Close(c);
        in.append(buf, got);
      }
      size_t body = 0;
      std::string head = in.substr(0, head_end);
      // Just this copy of the head is lowered, so that the header is found in whatever case it was
      // sent; the recorded request keeps the client's own spelling.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // "content-length: " has 16 characters, and std::stoul stops at the carriage return after
      // the digits. A request without the header counts as having no body.
      if (auto p = head.find("content-length: "); p != std::string::npos) body = std::stoul(head.substr(p + 16));
      // The 4 is the blank line's "\r\n\r\n", which head_end points at the start of.
      while (in.size() < head_end + 4 + body) {
        ssize_t got = ::recv(c, buf, sizeof(buf), 0);
        if (got <= 0) return Close(c);
        in.append(buf, got);
      }
      std::string request = in.substr(0, head_end + 4 + body);
      in.erase(0, request.size());
      // The script runs without the lock and on the connection's thread, so two connections may
      // call it at once. Scripts that count requests use atomics for that reason.
      Step step = script_(request, n);
      // A step that hangs lasts until the server stops, so counting it would make Settle wait out
      // its full time.
      const bool settles = !step.hang && !step.hang_after;
      if (settles) ++unsettled_;
      {
        std::unique_lock<std::mutex> g(mu_);
        // Recorded before any reply is written, so a client that has its answer can rely on
        // finding the request in Requests().
        requests_.push_back(request);
        // The wait gives up the lock while it sleeps, so other connections go on being served.
        // Once released, the write below meets a connection that has been shut down.
        if (step.hang) released_.wait(g, [&] { return stopping_; });
      }
      auto write = [&](const std::string& bytes) {
        for (size_t off = 0; off < bytes.size();) {
          size_t n = step.bytewise ? 1 : bytes.size() - off;
          // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return;
          // without it the SIGPIPE would end the test process. A send may also take fewer bytes
          // than offered, hence the loop over `off`.
          ssize_t put = ::send(c, bytes.data() + off, n, MSG_NOSIGNAL);
          if (put <= 0) return false;
          off += put;
        }
        return true;
      };
      bool ok = true;
      if (step.paced > 0) {
        // Rounds up, so there are at most `paced` pieces. The trickled reply has 2041 bytes, 41 of
        // head and 2000 of body: (2041 + 23) / 24 = 86 bytes a piece, which makes 24 pieces, the
        // last one shorter.
        const size_t piece = (step.reply.size() + step.paced - 1) / step.paced;
        for (size_t off = 0; ok && off < step.reply.size(); off += piece) {
          // The pause stands before each piece but the first, so there is no delay after the last.
          if (off > 0) std::this_thread::sleep_for(kPace);
          ok = write(step.reply.substr(off, piece));
        }
      } else {
        ok = write(step.reply);
      }
      if (ok && !step.later.empty()) {
        std::this_thread::sleep_for(50ms);  // the client has read the reply, most likely
        ok = write(step.later);
      }
      // The connection stays open and silent after the reply, which lets a test tell a client that
      // stops by itself from one that waits for the stream to end.
      if (ok && step.hang_after) {
        std::unique_lock<std::mutex> g(mu_);
        released_.wait(g, [&] { return stopping_; });
      }
      open = ok && !step.close;
      if (!open) Close(c);
      // Lowered after Close, so that when Settle returns the close has already been made and not
      // just decided on.
      if (settles) --unsettled_;
      if (!open) return;
    }
  }
  void Close(int c) {
    std::lock_guard<std::mutex> g(mu_);
    // Removing the descriptor and closing it happen under one lock. Otherwise the destructor could
    // shut down a number that was already closed and perhaps given to another socket.
    std::erase(open_, c);
    ::close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  mutable std::mutex mu_;  // guards conns_, open_, requests_, stopping_
  std::condition_variable released_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  // These two are atomic because Connections() and Settle() read them without taking the lock.
  std::atomic<int> connections_{0};
  std::atomic<int> unsettled_{0};
};

// A zero timeout passes no limit of its own to the client; tests that want one give it here or on
// the request. Requests carry the token "tok" as their bearer credential.
std::shared_ptr<RestClient> Client(const std::string& url, std::chrono::milliseconds timeout = 0ms) {
  RestConfig c;
  c.host = url;
  c.qps = -1;
  c.timeout = timeout;
  c.bearer_token = "tok";
  auto r = RestClient::New(c);
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

std::string Gzip(std::string_view s) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format, which is what Content-Encoding: gzip promises.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room enough for the whole input, so a single deflate call with Z_FINISH
  // completes the stream; total_out then cuts the string to what was written.
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Http1, RepliesAreFramedAndFaultsAreErrors) {
  const std::string gz = Gzip(R"({"kind":"Status"})");
  struct Case {
    const char* name;
    std::string reply;
    // Must be set where the end of the stream carries meaning, either as the end of the body or as
    // a cut. With an open connection the client would have to go on waiting for more bytes.
    bool close;
    std::string method;
    long status;  // 0: a transport error is expected
    std::string body;
  };
  // Chunk sizes are hexadecimal: in the odd chunks case, sizes 1, 0A and 3 stand for 1 + 10 + 3 =
  // 14 bytes, "a0123456789xyz". The extension after the semicolon and the trailer line must not
  // show up in the body.
  const std::vector<Case> cases = {
      {"length", Reply("200 OK", "hello"), false, "GET", 200, "hello"},
      {"bare reason and LF line ends", "HTTP/1.1 201\nContent-Length: 2\n\n{}", false, "POST", 201, "{}"},
      {"odd chunks, extension, trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0A;x=1\r\n0123456789\r\n3\r\nxyz\r\n0\r\nT: v\r\n\r\n",
       false, "GET", 200, "a0123456789xyz"},
      {"interim reply skipped", "HTTP/1.1 100 Continue\r\n\r\n" + Reply("200 OK", "x"), false, "PUT", 200, "x"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "DELETE", 204, ""},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, "HEAD", 200, ""},
      {"body to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "GET", 200, "all of it"},
      {"gzip", Reply("200 OK", gz, "Content-Encoding: gzip\r\n"), false, "GET", 200, R"({"kind":"Status"})"},
      {"bad gzip", Reply("200 OK", "not gzip", "Content-Encoding: gzip\r\n"), false, "GET", 0, ""},
      {"unknown encoding", Reply("200 OK", "x", "Content-Encoding: br\r\n"), false, "GET", 0, ""},
      {"nothing", "", true, "GET", 0, ""},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Len", true, "GET", 0, ""},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "GET", 0, ""},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n01234", true, "GET", 0, ""},
      {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", true, "GET", 0, ""},
      {"bad status line", "HTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "GET", 0, ""},
      {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, "GET", 0, ""},
      {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 0\r\n\r\n", false, "GET", 0, ""},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1", false, "GET", 0, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "GET", 0, ""},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", false,
       "GET", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so that no kept connection from the case before can
    // influence the result or the request count.
    ScriptServer srv([&](const std::string&, int) { return Step{c.reply, c.close}; });
    auto client = Client(srv.URL());
    Request req = client->Verb(c.method).AbsPath("/api/v1/x");
    if (c.method == "POST" || c.method == "PUT") req.Body("{}");
    auto resp = req.Do(base::Context::Background());
    if (c.status == 0) {
      ASSERT_FALSE(resp);
      // The error must name the method and full URL whichever way the reply was broken.
      EXPECT_THAT(resp.error().Message(), HasSubstr(c.method + " " + srv.URL() + "/api/v1/x: "));
    } else {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.body);
    }
    // A fresh connection that fails is not tried again.
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
}

TEST(Http1, ErrorsNamingTheServerLeaveOutItsPassword) {
  // The second password itself contains an "@", so the user part ends at the last one. Cutting at
  // the first would leave "ss@" in the message, which the checks for "@" catch.
  for (const char* userinfo : {"user:secret@", "user:p@ss@"}) {
    SCOPED_TRACE(userinfo);
    RestConfig c;
    c.qps = -1;
    // New refuses the ftp scheme, so this error arises before any connection; the http address
    // below passes New and fails later, in Do. Both paths build their own message.
    c.host = fmt::format("ftp://{}host", userinfo);
    auto refused = RestClient::New(c);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), HasSubstr("\"ftp://host\""));
    EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("@")));
    // Nothing listens on port 1 of the loopback address.
    c.host = fmt::format("http://{}127.0.0.1:1", userinfo);
    auto client = RestClient::New(c);
    ASSERT_TRUE(client) << client.error().Message();
    auto r = (*client)->Get().AbsPath("/api").Do(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("http://127.0.0.1:1/api"));
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("@")));
  }
}

TEST(Http1, RequestsCarryTheirHeadersAndBody) {
  ScriptServer srv([](const std::string&, int) { return Step{Reply("201 Created", "{}")}; });
  RestConfig c;
  c.host = srv.URL();
  c.qps = -1;
  c.username = "u";
  c.password = "p:w";
  c.user_agent = "agent/1";
  auto basic = RestClient::New(c);
  ASSERT_TRUE(basic);
  ASSERT_TRUE((*basic)->Patch(PatchType::kMergePatch).AbsPath("/apis/g/v1/x").Param("a", "b c").Body(R"({"k":1})").Do(
      base::Context::Background()));
  // The user name and password are still set in the config, so the second client has both kinds of
  // credentials to choose from.
  c.bearer_token = "tok";
  auto bearer = RestClient::New(c);
  ASSERT_TRUE(bearer);
  ASSERT_TRUE((*bearer)->Get().AbsPath("/api").Do(base::Context::Background()));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The space in the query value is sent as %20, not as a plus sign.
  EXPECT_THAT(reqs[0], HasSubstr("PATCH /apis/g/v1/x?a=b%20c HTTP/1.1\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nAuthorization: Basic dTpwOnc=\r\n"));  // "u:p:w"
  // The patch type decides the content type, and 7 is the length of {"k":1}. The header order and
  // the blank line are checked along with them.
  EXPECT_THAT(reqs[0], HasSubstr("\r\nContent-Type: application/merge-patch+json\r\nContent-Length: 7\r\n\r\n{\"k\":1}"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nUser-Agent: agent/1\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nAccept: application/json\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("\r\nHost: 127.0.0.1:"));
  // A bearer token wins over basic authentication.
  EXPECT_THAT(reqs[1], HasSubstr("\r\nAuthorization: Bearer tok\r\n"));
  EXPECT_THAT(reqs[1], ::testing::Not(HasSubstr("Basic")));
  // A GET without a body must send neither Content-Type nor Content-Length.
  EXPECT_THAT(reqs[1], ::testing::Not(HasSubstr("Content-")));
}

TEST(Http1, KeptConnectionsAndTheServerDroppingThem) {
  struct Case {
    const char* name;
    // Called with 0 for GET /a, 1 for POST /b and 2 for GET /c. The last one is sent when the
    // second is expected to succeed, so the failing case counts two requests and the others three.
    std::function<Step(int request)> script;
    bool second_ok;
    int connections;
    size_t requests;  // that reached the server
  };
  const std::vector<Case> cases = {
      {"kept", [](int) { return Step{Reply("200 OK", "x")}; }, true, 1, 3},
      {"server asks to close", [](int) { return Step{Reply("200 OK", "x", "Connection: close\r\n"), true}; }, true, 3,
       3},
      {"HTTP/1.0 without keep-alive", [](int) { return Step{"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}; }, true,
       3, 3},
      // The server closes a kept connection while it is idle: the next request goes again on a new one.
      {"closed while idle", [](int) { return Step{Reply("200 OK", "x"), true}; }, true, 3, 3},
      // A reused connection that fails after part of the reply is not tried again.
      {"cut after a byte on a reused connection",
       [](int n) { return n == 1 ? Step{"HTTP/1.1 20", true} : Step{Reply("200 OK", "x")}; }, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because a case with several connections calls the script from several server threads.
    std::atomic<int> seen{0};
    ScriptServer srv([&](const std::string&, int) { return c.script(seen++); });
    auto client = Client(srv.URL());
    auto ctx = base::Context::Background();
    ASSERT_TRUE(client->Get().AbsPath("/a").Do(ctx));
    std::this_thread::sleep_for(20ms);  // the server's close reaches the client
    auto second = client->Post().AbsPath("/b").Body("{\"n\":2}").Do(ctx);
    EXPECT_EQ(bool(second), c.second_ok) << (second ? "" : second.error().Message());
    if (c.second_ok) {
      ASSERT_TRUE(client->Get().AbsPath("/c").Do(ctx));
      EXPECT_EQ(second->body, "x");
    }
    EXPECT_EQ(srv.Connections(), c.connections);
    auto reqs = srv.Requests();
    EXPECT_EQ(reqs.size(), c.requests);
    if (reqs.size() >= 2) {
      // The POST must arrive with its whole body, also when it had to go out on a new connection
      // after the kept one was found closed.
      EXPECT_THAT(reqs[1], HasSubstr("\r\n\r\n{\"n\":2}"));
    }
  }
}

TEST(Http1, LargeBodiesBothWays) {
  // Five MiB in a pattern that repeats every 26 bytes, so a lost, doubled or shifted piece changes
  // the text.
  std::string big(5u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of 1000003 bytes do not line up with power-of-two buffers: 5242880 bytes make five of
  // them and a last one of 242865.
  for (size_t off = 0; off < big.size(); off += 1000003) {
    std::string_view part = std::string_view(big).substr(off, 1000003);
    chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  chunked += "0\r\n\r\n";
  ScriptServer srv([&](const std::string& req, int) {
    EXPECT_EQ(req.substr(req.size() - big.size()), big);
    // The POST is answered with a length and the PUT with chunks, so both framings are read at
    // this size on the same kept connection.
    return Step{req.rfind("POST", 0) == 0 ? Reply("200 OK", big) : chunked};
  });
  auto client = Client(srv.URL());
  for (const char* verb : {"POST", "PUT"}) {
    SCOPED_TRACE(verb);
    auto resp = client->Verb(verb).AbsPath("/big").Body(big).Do(base::Context::Background());
    ASSERT_TRUE(resp) << resp.error().Message();
    // Compared as a bool so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(resp->body == big);
  }
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Http1, CancellationAndTimeoutsEndAWaitingRequest) {
  // With `hang` set the server takes the request and holds the reply back until it is destroyed,
  // so each wait below has to be ended by the client.
  ScriptServer srv([](const std::string&, int) { return Step{Reply("200 OK", "late"), false, true}; });
  {
    auto client = Client(srv.URL());
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto resp = client->Get().AbsPath("/a").Do(ctx);
    // The thread is joined before the assertions, because a fatal one returns from the test and
    // destroying a thread that is still joinable ends the process.
    t.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(base::Canceled())) << resp.error().Message();
  }
  {
    // A deadline on the context gives the context's own error. The limits in the loop below, set
    // on the client or on the request, give the "Timeout was reached" text with the method and URL
    // instead.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(100ms);
    auto resp = Client(srv.URL())->Get().AbsPath("/b").Do(ctx);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(base::DeadlineExceeded())) << resp.error().Message();
  }
  for (bool per_request : {false, true}) {
    SCOPED_TRACE(per_request);
    auto client = Client(srv.URL(), per_request ? 0ms : 100ms);
    Request r = client->Get().AbsPath("/c");
    if (per_request) r.Timeout(100ms);
    auto resp = r.Do(base::Context::Background());
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("GET " + srv.URL() + "/c: Timeout was reached"));
  }
}

// On a kept connection: a request without a deadline is cancelled without being tried again on
// a new connection, and a later request with a deadline still times out on the same kind of
// connection the first ones used.
TEST(Http1, KeptConnectionsEndWaitsByCancellationAndByDeadline) {
  ScriptServer srv([](const std::string& req, int) {
    // The leading space ties the match to the start of the request target.
    bool hold = req.find(" /hold") != std::string::npos;
    return Step{Reply("200 OK", "ok"), false, hold};
  });
  auto client = Client(srv.URL());
  ASSERT_TRUE(client->Get().AbsPath("/ok").Do(base::Context::Background()));
  {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto resp = client->Get().AbsPath("/hold").Do(ctx);
    t.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(base::Canceled())) << resp.error().Message();
  }
  // One request for /ok and one for /hold, both on the first connection: the cancelled request was
  // not sent a second time.
  EXPECT_EQ(srv.Requests().size(), 2u);
  EXPECT_EQ(srv.Connections(), 1);
  ASSERT_TRUE(client->Get().AbsPath("/ok").Do(base::Context::Background()));
  auto resp = client->Get().AbsPath("/hold").Timeout(100ms).Do(base::Context::Background());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("GET " + srv.URL() + "/hold: Timeout was reached"));
  // The cancelled exchange still had a reply outstanding, so its connection could not carry
  // another request and /ok opened a second. The timed /hold then went out on that one, which
  // keeps the total at 2.
  EXPECT_EQ(srv.Connections(), 2);
}

TEST(Http1, ThreadsShareTheKeptConnections) {
  ScriptServer srv([](const std::string& req, int) {
    // Skips "GET " and takes the text up to the next space. Echoing the path lets each thread
    // notice an answer that belongs to another thread's request.
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    return Step{Reply("200 OK", path)};
  });
  auto client = Client(srv.URL());
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = fmt::format("/t{}/r{}", t, i);
        auto resp = client->Get().AbsPath(path).Do(base::Context::Background());
        if (resp && resp->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // A thread has at most one request under way, so 8 threads never need more than 8 connections if
  // finished ones are used again; 320 requests would otherwise show here.
  EXPECT_LE(srv.Connections(), kThreads);
}

TEST(Http1, ProxiesFromTheEnvironmentAreHonoured) {
  ScriptServer proxy([](const std::string&, int) { return Step{Reply("200 OK", "via proxy")}; });
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  // The .invalid domain does not resolve, so an answer can come just from the proxy.
  auto proxied = Client("http://kube.invalid:6443")->Get().AbsPath("/api").Do(base::Context::Background());
  ::setenv("no_proxy", "localhost,.example,127.0.0.1", 1);
  // The same server is now addressed directly: its address is in no_proxy, although http_proxy is
  // still set. The request lines below tell the roads apart, since a proxied request carries the
  // full URL and a direct one the path alone.
  auto direct = Client(proxy.URL())->Get().AbsPath("/api").Do(base::Context::Background());
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // The assertions wait until both variables are unset, so that a failure does not leave a proxy
  // configured for later tests.
  ASSERT_TRUE(proxied) << proxied.error().Message();
  ASSERT_TRUE(direct) << direct.error().Message();
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("GET http://kube.invalid:6443/api HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("GET /api HTTP/1.1\r\n", 0), 0u) << reqs[1];
}

TEST(Http1, StreamsHandOverTheirBodyAsItArrives) {
  // Leaves out the final zero-size chunk: a case adds it where the stream should end properly, and
  // omits it for a stream that is cut or stays open.
  auto chunks = [](std::vector<std::string> parts, std::string extra = "") {
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n";
    for (auto& p : parts) r += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
    return r;
  };
  const std::string events = R"({"type":"ADDED"})" "\n" R"({"type":"DELETED"})" "\n";
  const std::string gz = Gzip(events);
  // Chunk frames of odd sizes, mostly long frame lines, that straddle the client's reads.
  std::string many = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", all;
  for (int i = 0; i < 6000; ++i) {
    // Data lengths run through 1 to 37 and padding through 0 to 60 characters. The two cycles
    // differ in length, so the frame boundaries keep falling in different places of the client's
    // buffer.
    std::string part(1 + i % 37, static_cast<char>('a' + i % 26));
    many += fmt::format("{:x};pad={}\r\n{}\r\n", part.size(), std::string(i % 61, 'p'), part);
    all += part;
  }
  many += "0\r\n\r\n";
  struct Case {
    const char* name;
    Step step;
    int stop_after;  // pieces before on_data says stop; 0: never
    bool ok;
    std::string got;
    bool timeout = false;
  };
  // "first" and "second" are sent together, yet the watcher that stops after one piece must get
  // just "first", and stopping counts as success. So does a timeout after a good start. In the cut
  // chunk, 10 is hexadecimal for 16 bytes, of which 3 arrive: they are handed over before the
  // error is reported.
  const std::vector<Case> cases = {
      {"chunked to its end", {chunks({events.substr(0, 5), events.substr(5)}) + "0\r\n\r\n"}, 0, true, events},
      {"many small chunks", {many}, 0, true, all},
      {"gzip in odd pieces",
       {chunks({gz.substr(0, 3), gz.substr(3, 7), gz.substr(10)}, "Content-Encoding: gzip\r\n") + "0\r\n\r\n"}, 0, true,
       events},
      {"stopped by the watcher", {chunks({"first", "second"}), false, false, true}, 1, true, "first"},
      {"timed out after a good start", {chunks({"first"}), false, false, true}, 0, true, "first", true},
      {"cut in a chunk", {chunks({"first"}) + "10\r\nsec", true}, 0, false, "firstsec"},
      {"error reply", {Reply("410 Gone", R"({"kind":"Status","code":410,"reason":"Expired","message":"too old"})")}, 0,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer srv([&](const std::string&, int) { return c.step; });
    auto client = Client(srv.URL());
    Request req = client->Get().AbsPath("/api/v1/pods").Param("watch", "true");
    if (c.timeout) req.Timeout(200ms);
    std::string got;
    int pieces = 0;
    auto st = req.Stream(base::Context::Background(), [&](std::string_view d) {
      got += d;
      // The count is raised before it is compared, so it is at least 1 and a stop_after of 0 does
      // not match it.
      return ++pieces != c.stop_after;
    });
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(got, c.got);
    // The body of an error reply is not given to the callback; its message has to appear in the
    // returned error.
    if (!c.ok && c.got.empty()) {
      EXPECT_THAT(st.error().Message(), HasSubstr("too old"));
    }
  }
}

// Whether `s` is UTF-8 by the Json tree's own encoder, which throws on anything else.
bool IsUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether this build can run under a limit of its address space: the sanitizers reserve
// terabytes of it for their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// The test for __has_feature is nested, not joined to the line above with &&, because a
// preprocessor without it could not parse the call even in a condition that is already false.
constexpr bool kAddressSpaceLimitable = false;
#else
constexpr bool kAddressSpaceLimitable = true;
#endif
#else
constexpr bool kAddressSpaceLimitable = true;
#endif

// Runs `run` in a child process (without the descriptors `foreign`) whose address space may
// grow by `extra` bytes past what it holds when it starts; gives its answer, or how it ended.
std::string UnderAddressSpaceLimit(size_t extra, const std::vector<int>& foreign,
                                   const std::function<std::string()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe: " + std::string(std::strerror(errno));
  // The limit applies to a whole process, so it is set in a forked child, where the calling thread
  // is the one that goes on. The scripted server keeps running in the parent and goes on answering
  // the child.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork: " + std::string(std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    for (int fd : foreign) ::close(fd);
    std::string out;
    try {
      ::malloc_trim(0);  // what is free at the heap's end counts as free
      size_t pages = 0;
      // The first number in statm is the process's total address space in pages, the same quantity
      // that RLIMIT_AS bounds.
      std::ifstream("/proc/self/statm") >> pages;
      rlimit lim{};
      ::getrlimit(RLIMIT_AS, &lim);
      // The smaller value is taken, so that a lower limit already in force is kept.
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, pages * ::sysconf(_SC_PAGESIZE) + extra);
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(4);
      out = run();
    } catch (const std::exception& e) {
      // An allocation refused under the limit normally arrives here as std::bad_alloc. Its text
      // goes to the parent like an answer and then fails the comparison there.
      out = std::string("exception: ") + e.what();
    }
    // The answer goes back through the pipe, which may take it in parts. The child then leaves
    // through _exit, so the parent's objects, copied by the fork, are not destroyed a second time
    // and the remaining tests do not run twice.
    for (size_t off = 0; off < out.size();) {
      const ssize_t put = ::write(fds[1], out.data() + off, out.size() - off);
      if (put <= 0) ::_exit(3);
      off += put;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The read gives 0 once every write end is closed, which is why the parent closed its own first.
  // Reading until then, before waiting for the child, also keeps an answer larger than the pipe's
  // buffer from blocking both sides.
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof(buf))) != 0;) {
    if (got < 0 && errno != EINTR) break;
    if (got > 0) out.append(buf, got);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or a nonzero code replaces the answer: 3 stands for a failed write to the pipe and 4
  // for a limit that could not be set.
  if (WIFSIGNALED(status)) return fmt::format("the child ended by signal {}", WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return fmt::format("the child exited with {}", WEXITSTATUS(status));
  return out;
}

// The exchange against a scripted server, one row per case: what the server sends for each
// request it reads (and when it closes), the requests the client makes, what the server must
// have read, and the answer the client must give to its last request.
TEST(Http1, ScriptedServerTable) {
  const std::string event = R"({"type":"ADDED","object":{}})" "\n";
  const std::string gz = Gzip(R"({"kind":"Status"})");
  auto chunked = [](std::string_view extra, std::string_view chunks) {
    return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n{}\r\n{}", extra, chunks);
  };
  const std::string ok = Reply("200 OK", "ok");
  // "<html>" and 505 letters make 511 bytes, so the first é lies across bytes 512 and 513. The
  // wanted message ends before it and does not keep half a character.
  const std::string page = "<html>" + std::string(505, 'x') + "\xC3\xA9t\xC3\xA9";  // é cut at byte 512
  struct Row {
    const char* name;
    std::vector<Step> steps;           // the server's answer to its first, second, ... request
    std::vector<std::string> calls;    // "<method> <path>"; all but the last must succeed
    std::vector<std::string> reads;    // the request lines the server must have read, in order
    std::string want;                  // the last answer: "<status> <body>", or "error: <part>"
    int connections = 0;               // 0: not checked
    // Applies to bodies returned whole. The stream row sets it to one byte more than a single
    // event and still expects both events.
    size_t max_body = 0;               // 0: the default bound
    std::chrono::milliseconds default_timeout{0};
    bool stream = false;               // the last call streams its body
    bool proxy = false;                // the server is the proxy (from the environment) to kProxied
    std::chrono::milliseconds timeout{0};  // of the last call
    // Checked through the string's capacity, which may exceed its size by at most 64 KiB.
    bool tight = false;                // the last body costs about its size
    bool limited = false;              // the last call runs where kAddressSpace more is left
  };
  const std::string kProxied = "http://kube.invalid:6443";
  constexpr size_t kBound = 4u << 20;
  const std::string at_bound = Gzip(std::string(kBound, '0'));
  const std::string trickled = Reply("200 OK", std::string(2000, 'l'));
  // Bodies kept whole at and past a bound a little above a power of two (so that no doubling
  // from a first read's size lands on it), read in a child whose address space may grow by 2.5
  // times the bound: room for the body and the block it grows from, not for growth past it.
  // So that the limit counts what the child takes, blocks of 128 KiB and more are mapped on
  // their own and unmapped when freed (as those past 32 MiB always are), and all threads share
  // one heap, none of which holds address space in reserve. (Set before this test's first
  // thread; in a run after other tests that started threads the limit may be looser.)
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  constexpr size_t kLimitBound = (16u << 20) + 4096;
  // This comes to 41953280 bytes for a bound of 16781312. Two blocks of the bound's size fit in
  // it, while doubling a 16 MiB block to 32 MiB needs 48 MiB for the moment both exist and does
  // not.
  constexpr size_t kAddressSpace = kLimitBound * 5 / 2;
  const std::string at_limit(kLimitBound, 'b');
  // The status, a space and 196 bytes of body make the 200 characters that the final comparison
  // looks at.
  const std::string whole = "200 " + std::string(196, 'b');
  const std::string too_large =
      fmt::format("error: the reply body is larger than max_reply_body ({} bytes)", kLimitBound);
  // Some rows rest on sums. A first chunk of 5 bytes and one of fffffffffffffffe, which is 2^64 -
  // 2, add up to 3 in 64-bit arithmetic, so a plain check of the sum would let it pass. 400 is
  // hexadecimal for 1024, and 5 + 1024 = 1029 is past the bound of 1000. Steps spelled "twice"
  // answer a request that must not be sent again.
  std::vector<Row> rows = {
      // Quirks that hold.
      {"chunk extensions and trailers",
       {{chunked("", "1;a=b\r\na\r\n0A ; x=\"1\"\r\n0123456789\r\n0\r\nT: v\r\nU: w\r\n\r\n")}},
       {"GET /a"}, {"GET /a"}, "200 a0123456789"},
      {"1xx before the answer",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + Reply("201 Created", "{}")}},
       {"POST /a"}, {"POST /a"}, "201 {}"},
      {"Connection: close", {{Reply("200 OK", "1", "Connection: close\r\n"), true}, {Reply("200 OK", "2")}},
       {"GET /a", "POST /b"}, {"GET /a", "POST /b"}, "200 2", 2},
      {"HTTP/1.0", {{"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", true}, {"HTTP/1.0 200 OK\r\n\r\n2", true}},
       {"GET /a", "PATCH /b"}, {"GET /a", "PATCH /b"}, "200 2", 2},
      {"one-byte writes", {{chunked("Content-Encoding: gzip\r\n", fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", gz.size(), gz)),
                            false, false, false, true}},
       {"GET /a"}, {"GET /a"}, R"(200 {"kind":"Status"})"},
      {"gzip", {{Reply("200 OK", gz, "Content-Encoding: gzip\r\n")}}, {"GET /a"}, {"GET /a"},
       R"(200 {"kind":"Status"})"},
      {"idle close before a request", {{ok, true}, {Reply("201 Created", "made")}}, {"GET /a", "POST /b"},
       {"GET /a", "POST /b"}, "201 made", 2},
      {"a GET the server read and dropped goes again", {{ok}, {"", true}, {Reply("200 OK", "again")}},
       {"GET /a", "GET /b"}, {"GET /a", "GET /b", "GET /b"}, "200 again", 2},
      {"a stream keeps its own bounds",
       {{chunked("", fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", event.size(), event, event.size(), event))}},
       {"GET /w"}, {"GET /w"}, "200 " + event + event, 0, event.size() + 1, {}, true},
      // Faults mended.
      {"a POST the server read and dropped is not sent again", {{ok}, {"", true}, {Reply("201 Created", "twice")}},
       {"GET /a", "POST /b"}, {"GET /a", "POST /b"}, "error: POST "},
      {"a PATCH the server read and dropped is not sent again", {{ok}, {"", true}, {Reply("200 OK", "twice")}},
       {"GET /a", "PATCH /b"}, {"GET /a", "PATCH /b"}, "error: PATCH "},
      {"a stale 408 on an idle connection is not the next answer",
       {{ok, true, false, false, false, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {Reply("200 OK", "fresh")}},
       {"GET /a", "GET /b"}, {"GET /a", "GET /b"}, "200 fresh", 2},
      {"a chunk size near 2^64 after a first chunk",
       {{chunked("", "5\r\nhello\r\nfffffffffffffffe\r\nabc\r\n0\r\n\r\n"), true, false, false, false, "\r\n0\r\n\r\n"}},
       {"GET /a"}, {"GET /a"}, "error: max_reply_body"},
      {"a chunk past the bound", {{chunked("", "5\r\nhello\r\n400\r\n" + std::string(1024, 'a') + "\r\n0\r\n\r\n")}},
       {"GET /a"}, {"GET /a"}, "error: the reply body is larger than max_reply_body (1000 bytes)", 0, 1000},
      {"a length past the bound", {{"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nabc", false, false, true}},
       {"GET /a"}, {"GET /a"}, "error: max_reply_body", 0, 1000},
      {"a body to the end of the stream without end",
       {{"HTTP/1.1 200 OK\r\n\r\n" + std::string(1u << 20, 'a'), false, false, true}}, {"GET /a"}, {"GET /a"},
       "error: max_reply_body", 0, 64u << 10},
      {"gzip that inflates past the bound",
       {{Reply("200 OK", Gzip(std::string(1u << 20, '0')), "Content-Encoding: gzip\r\n")}}, {"GET /a"}, {"GET /a"},
       "error: max_reply_body", 0, 64u << 10},
      {"an error page past the bound", {{Reply("502 Bad Gateway", std::string(2000, 'e'))}}, {"GET /a"}, {"GET /a"},
       "error: max_reply_body", 0, 1000},
      {"a server that stops answering", {{ok, false, true}}, {"GET /a"}, {"GET /a"},
       "error: /a: Timeout was reached", 0, 0, 300ms},
      {"a proxy's error page cut in a character",
       {{Reply("502 Bad Gateway", page, "Content-Type: text/html\r\n")}}, {"GET /a"}, {"GET /a"},
       "error: the server responded with the status code 502 (<html>" + std::string(505, 'x') + ")"},
      {"gzip of the bound itself costs about its size",
       {{Reply("200 OK", at_bound, "Content-Encoding: gzip\r\n")}}, {"GET /a"}, {"GET /a"},
       "200 " + std::string(196, '0'), 0, kBound, {}, false, false, {}, true},
      // Without a limit of its own a reply may take long while it keeps arriving; silence ends it.
      {"a List trickling past the default time", {{.reply = trickled, .paced = 24}}, {"GET /a"}, {"GET /a"},
       "200 " + std::string(196, 'l'), 0, 0, 1s},
      {"a List trickling past the default time, through a proxy", {{.reply = trickled, .paced = 24}},
       {"GET /a"}, {"GET /a"}, "200 " + std::string(196, 'l'), 0, 0, 1s, false, true},
      {"a server that stops answering, through a proxy", {{ok, false, true}}, {"GET /a"}, {"GET /a"},
       "error: /a: Timeout was reached", 0, 0, 300ms, false, true},
      {"a caller's limit stays a total while the reply trickles", {{.reply = trickled, .paced = 24}},
       {"GET /a"}, {"GET /a"}, "error: /a: Timeout was reached", 0, 0, 1s, false, false, 700ms},
      // Through a proxy a write goes once, as on the direct road; a GET is still sent again.
      {"a GET the proxy read and dropped goes again", {{ok}, {"", true}, {Reply("200 OK", "again")}},
       {"GET /a", "GET /b"}, {"GET /a", "GET /b", "GET /b"}, "200 again", 2, 0, {}, false, true},
  };
  // The window just past the bound, whatever inflate step ends the stream.
  const struct {
    const char* name;
    size_t extra;
    bool chunked;
  } past[] = {{"gzip a byte past the bound, with a length", 1, false},
              {"gzip a byte past the bound, chunked", 1, true},
              {"gzip a page past the bound, with a length", 4096, false},
              {"gzip a page past the bound, chunked", 4096, true}};
  for (const auto& p : past) {
    // With a bound of 4194304 bytes these bodies inflate to 4194305 or 4198400. The compressed
    // reply is far smaller than the bound, so its length on the wire gives no warning.
    const std::string gz = Gzip(std::string(kBound + p.extra, '0'));
    rows.push_back({p.name,
                    {{p.chunked ? chunked("Content-Encoding: gzip\r\n", fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", gz.size(), gz))
                                : Reply("200 OK", gz, "Content-Encoding: gzip\r\n")}},
                    {"GET /a"}, {"GET /a"}, "error: max_reply_body", 0, kBound});
  }
  // A first call sets the connection up before the last runs under its limit.
  const std::string to_end = "HTTP/1.1 200 OK\r\n\r\n";
  std::string in_chunks;
  // Sixteen chunks of 1 MiB and a last one of 4096 bytes add up to the bound exactly.
  for (size_t off = 0; off < at_limit.size(); off += 1u << 20) {
    const std::string_view part = std::string_view(at_limit).substr(off, 1u << 20);
    in_chunks += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  const struct {
    const char* name;
    std::string reply;
    std::string want;
    bool proxy;
  } bounded[] = {
      {"a body to the end of the stream at the bound", to_end + at_limit, whole, false},
      {"a body to the end of the stream a byte past the bound", to_end + at_limit + "b", too_large,
       false},
      {"a body to the end of the stream at the bound, through a proxy", to_end + at_limit, whole,
       true},
      {"a body to the end of the stream a byte past the bound, through a proxy",
       to_end + at_limit + "b", too_large, true},
      {"chunks up to the bound", chunked("", in_chunks + "0\r\n\r\n"), whole, false},
      {"a length of the bound", Reply("200 OK", at_limit), whole, false},
  };
  for (const auto& b : bounded) {
    // Closing after the second reply is what ends a body sent without a length; the rows with
    // chunks or a length are complete before the close.
    rows.push_back({.name = b.name,
                    .steps = {{ok}, {b.reply, true}},
                    .calls = {"GET /a", "GET /b"},
                    .reads = {"GET /a", "GET /b"},
                    .want = b.want,
                    .max_body = kLimitBound,
                    .proxy = b.proxy,
                    .tight = true,
                    .limited = true});
  }
  const struct {
    const char* name;
    std::string method;
  } writes[] = {{"a POST the proxy read and dropped is not sent again", "POST"},
                {"a PUT the proxy read and dropped is not sent again", "PUT"},
                {"a PATCH the proxy read and dropped is not sent again", "PATCH"},
                {"a DELETE the proxy read and dropped is not sent again", "DELETE"}};
  for (const auto& w : writes) {
    // The third step is there to be missed: a repeated write would get a 201 in place of the error
    // and add a third entry to the requests read.
    rows.push_back({w.name, {{ok}, {"", true}, {Reply("201 Created", "twice")}}, {"GET /a", w.method + " /b"},
                    {"GET /a", w.method + " /b"}, "error: " + w.method + " ", 0, 0, {}, false, true});
  }
  int unlimited = 0;  // rows that ran without their address-space limit
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<size_t> n{0};
    ScriptServer srv([&](const std::string&, int) {
      size_t i = n++;
      // A request beyond the script gets a recognisable 500, so an unexpected repeat shows up as a
      // wrong answer and not as a read past the end of the steps.
      return i < row.steps.size() ? row.steps[i] : Step{Reply("500 Internal Server Error", "unscripted")};
    });
    RestConfig cfg;
    // The proxied host does not resolve, so a client that ignored the proxy could not reach the
    // server at all.
    cfg.host = row.proxy ? kProxied : srv.URL();
    cfg.qps = -1;
    if (row.max_body) cfg.max_reply_body = row.max_body;
    if (row.default_timeout.count()) cfg.default_timeout = row.default_timeout;
    const std::string proxy_url = srv.URL();
    // Unsets the variable when the row's scope is left, also when a fatal assertion returns from
    // the middle of the loop, so the next row starts without a proxy.
    struct ProxyEnv {
      explicit ProxyEnv(const std::string* url) : set(url != nullptr) {
        if (set) ::setenv("http_proxy", url->c_str(), 1);
      }
      ~ProxyEnv() {
        if (set) ::unsetenv("http_proxy");
      }
      bool set;
    } proxy_env(row.proxy ? &proxy_url : nullptr);
    auto client = RestClient::New(cfg);
    ASSERT_TRUE(client);
    // Nothing here takes long; the bound only keeps a wrong answer from waiting for ever.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(20s);
    std::string got;
    for (size_t i = 0; i < row.calls.size(); ++i) {
      // The server must be through with the previous step, including its late bytes and its close,
      // before the next request is made. Without this the rows about idle connections would depend
      // on which side was faster.
      srv.Settle();
      const std::string& call = row.calls[i];
      const std::string method = call.substr(0, call.find(' ')), path = call.substr(call.find(' ') + 1);
      Request req = (*client)->Verb(method).AbsPath(path);
      if (method == "POST" || method == "PUT" || method == "PATCH") req.Body(R"({"n":1})");
      // Earlier calls prepare the connection and must succeed; streaming, the timeout and the size
      // checks apply to the last call.
      const bool last = i + 1 == row.calls.size();
      if (last && row.stream) {
        std::string body;
        auto st = req.Stream(ctx, [&](std::string_view d) {
          body += d;
          return true;
        });
        got = st ? "200 " + body : "error: " + st.error().Message();
        break;
      }
      if (last && row.timeout.count()) req.Timeout(row.timeout);
      // The status and what is compared of the body, or what went wrong.
      auto answer = [&]() -> std::string {
        auto resp = req.Do(ctx);
        if (!resp) return "error: " + resp.error().Message();
        // An oversized buffer is reported as a text that matches no wanted answer, so the row
        // fails with the numbers in view. Being part of the lambda, the check also works in the
        // child, whose string the parent cannot see.
        if (last && row.tight && resp->body.capacity() > resp->body.size() + (64u << 10))
          return fmt::format("a capacity of {} for a body of {} bytes", resp->body.capacity(),
                             resp->body.size());
        return fmt::format("{} {}", resp->status, std::string_view(resp->body).substr(0, 196));
      };
      if (last && row.limited && kAddressSpaceLimitable) {
        // The child is forked with the client's open connection, so the request travels over the
        // one the first call set up. The server is in the parent, which therefore still records
        // the request.
        got = UnderAddressSpaceLimit(kAddressSpace, srv.Descriptors(), answer);
      } else {
        unlimited += last && row.limited;
        got = answer();
      }
      if (!last) {
        ASSERT_FALSE(got.starts_with("error: ")) << call << ": " << got;
      }
    }
    if (row.want.rfind("error: ", 0) == 0) {
      // The first 7 characters, "error: ", are cut off and the rest may stand anywhere in the
      // message, because the text around it includes the server's changing port.
      EXPECT_THAT(got.substr(0, 1000), HasSubstr(row.want.substr(7)));
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got.substr(0, 200);
    } else {
      EXPECT_EQ(got.substr(0, 200), row.want.substr(0, 200));
    }
    EXPECT_TRUE(IsUtf8(got));
    srv.Settle();
    std::vector<std::string> reads;
    for (auto r : srv.Requests()) {
      if (size_t p = r.find(kProxied); row.proxy && p != std::string::npos) r.erase(p, kProxied.size());
      reads.push_back(r.substr(0, r.find(" HTTP/1.1\r\n")));
    }
    EXPECT_EQ(reads, row.reads);
    if (row.connections) {
      EXPECT_EQ(srv.Connections(), row.connections);
    }
  }
  if (unlimited > 0) {
    // Skipping ends the test function, so it comes after the rows have been checked; failures
    // found until then still count.
    GTEST_SKIP() << unlimited << " rows ran without their address-space limit: a sanitizer "
                 << "reserves more address space than any such limit leaves";
  }
}

// --- TLS ---

struct Cert {
  // Both pointers are owned and freed by the destructor; the OpenSSL functions used there accept
  // null.
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
  std::string CertPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x509);
    return Drain(b);
  }
  std::string KeyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }
  static std::string Drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    // Drain takes over the BIO it is given.
    std::string s(p, n);
    BIO_free(b);
    return s;
  }
};

// A certificate for `cn`, signed by `issuer` (self-signed when null); `san` adds subjectAltName.
std::unique_ptr<Cert> MakeCert(const char* cn, const Cert* issuer, bool ca, const char* san = nullptr) {
  auto c = std::make_unique<Cert>();
  c->key = EVP_EC_gen("P-256");
  c->x509 = X509_new();
  // Each certificate gets a new serial number, because an issuer and a serial together identify
  // one.
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c->x509), serial++);
  // The stored value counts from zero, so 2 means version 3, the version that allows the
  // extensions added below.
  X509_set_version(c->x509, 2);
  // Valid from a minute ago, which leaves room for small clock differences, until an hour from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(c->x509), -60);
  X509_gmtime_adj(X509_getm_notAfter(c->x509), 3600);
  X509_set_pubkey(c->x509, c->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c->x509), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject name has to be set
  // before this line.
  X509_set_issuer_name(c->x509, X509_get_subject_name(issuer ? issuer->x509 : c->x509));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->x509 : c->x509, c->x509, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c->x509, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add(NID_subject_alt_name, san);
  // Signing comes last, because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(c->x509, issuer ? issuer->key : c->key, EVP_sha256());
  return c;
}

TEST(Http1, TlsVerifiesTheServerAndPresentsTheClientCertificate) {
  auto ca = MakeCert("test ca", nullptr, true);
  auto other_ca = MakeCert("other ca", nullptr, true);
  // The client connects by address, so the certificate has to carry that address as a
  // subjectAltName of type IP for the name check to pass.
  auto server = MakeCert("server", ca.get(), false, "IP:127.0.0.1");
  auto client_cert = MakeCert("client", ca.get(), false);
  // The process number keeps test runs that go on at the same time from writing into one
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("http1-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string cert = write("server.crt", server->CertPem()), key = write("server.key", server->KeyPem()),
                    cafile = write("ca.crt", ca->CertPem());
  // Passing the authority's file makes the server demand a client certificate signed by it, which
  // is what the second case relies on.
  httplib::SSLServer srv(cert.c_str(), key.c_str(), cafile.c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/api", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Binding first makes the port known before the thread starts, and the loop below then waits
  // until the server accepts connections.
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);

  struct Case {
    const char* name;
    std::string ca_data;
    bool client_cert;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted, with certificate", ca->CertPem(), true, true},
      {"without client certificate", ca->CertPem(), false, false},
      {"server signed by another authority", other_ca->CertPem(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg;
    cfg.host = "https://127.0.0.1:" + std::to_string(port);
    cfg.qps = -1;
    cfg.tls.ca_data = c.ca_data;
    if (c.client_cert) {
      cfg.tls.cert_data = client_cert->CertPem();
      cfg.tls.key_data = client_cert->KeyPem();
    }
    auto client = RestClient::New(cfg);
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {  // the kept connection carries the next requests
      auto resp = (*client)->Get().AbsPath("/api").Do(base::Context::Background());
      ASSERT_EQ(bool(resp), c.ok) << (resp ? "" : resp.error().Message());
      // A refused handshake leaves no connection to keep, so one attempt is enough for the failing
      // cases.
      if (!c.ok) break;
      EXPECT_EQ(resp->body, "{}");
    }
  }
  // Stopping makes the listening call return, without which the join would wait for ever.
  srv.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kube

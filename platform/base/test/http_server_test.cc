/*
 * Checks request routing on its own, then the server over real loopback sockets, both plain and
 * with TLS. A server goes through Listen, which binds the port, then Start, which serves, and
 * Shutdown, which ends it and may come without a Start. The tests listen on port 0 and ask the
 * server which port it got, so they do not depend on a fixed port being free. Failures to listen
 * come back as errors from Listen, before anything is served.
 */
#include "base/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include "socket_probe.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

namespace base::http {
namespace {

using ::testing::HasSubstr;

TEST(Mux, RoutingTable) {
  Mux mux;
  // The handler captures the text by value because the mux keeps it after this call has returned.
  auto say = [](std::string text) {
    return [text](const Request&, Response& r) { r.body = text; };
  };
  ASSERT_TRUE(mux.Handle("/metrics", say("metrics")).has_value());
  ASSERT_TRUE(mux.Handle("/debug/", say("debug")).has_value());
  ASSERT_TRUE(mux.Handle("/debug/pprof/", say("pprof")).has_value());
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // A pattern that ends in a slash covers everything below it, and the longest match wins:
  // /debug/pprof/heap goes to pprof, not to debug. Without the final slash the path must match
  // exactly, so /metrics/x gives 404. The handlers never set a status, so 200 is the default.
  const Case cases[] = {
      {"/metrics", 200, "metrics"},          {"/metrics/x", 404, "404 page not found\n"},
      {"/debug/", 200, "debug"},             {"/debug/vars", 200, "debug"},
      {"/debug/pprof/heap", 200, "pprof"},   {"/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    Response resp;
    mux.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
  // An empty pattern and one without a leading slash are refused, and so is a second registration
  // of the same pattern.
  EXPECT_FALSE(mux.Handle("", say("x")).has_value());
  EXPECT_FALSE(mux.Handle("metrics", say("x")).has_value());
  auto dup = mux.Handle("/metrics", say("x"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "http: multiple registrations for /metrics");
}

TEST(Server, ServesMetricsAndLateRegistrations) {
  auto registry = std::make_shared<metrics::Registry>();
  auto g = metrics::NewGaugeVec({.name = "up", .help = "Up."});
  g->Get().Set(1);
  ASSERT_TRUE(registry->Register(g).has_value());
  auto mux = std::make_shared<Mux>();
  ASSERT_TRUE(mux->Handle("/metrics", MetricsHandler(registry)).has_value());

  auto srv = Server::Listen("127.0.0.1:0", mux);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  ASSERT_GT((*srv)->Port(), 0);
  EXPECT_EQ((*srv)->Address(), "127.0.0.1:" + std::to_string((*srv)->Port()));
  // Carries the final status from the server's callback to this thread. set_value throws if called
  // twice, so the test also relies on the callback running just once.
  std::promise<Status> ended;
  (*srv)->Start([&](Status st) { ended.set_value(st); });

  httplib::Client cli("127.0.0.1", (*srv)->Port());
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(res->body, "# HELP up [ALPHA] Up.\n# TYPE up gauge\nup 1\n");

  // The 404 comes first to show that the route is missing. The same running server must then find
  // it, so the mux has to look up routes for each request instead of copying them at Start.
  auto before = cli.Get("/healthz/leader-election");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);
  ASSERT_TRUE(mux->Handle("/healthz/leader-election", [](const Request& req, Response& r) {
                   r.body = "ok " + req.method;
                 }).has_value());
  auto after = cli.Get("/healthz/leader-election");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "ok GET");

  (*srv)->Shutdown();
  // Blocks until the end callback has run. An orderly shutdown is also reported as an error,
  // ErrServerClosed, so callers have to tell it apart from real failures.
  auto st = ended.get_future().get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrServerClosed()));
  (*srv)->Shutdown();  // twice is fine
}

TEST(Server, BusyAddressFailsToListen) {
  // Never started, but it holds the port for as long as it lives, which is what makes the second
  // Listen fail.
  auto first = Server::Listen("127.0.0.1:0", nullptr);
  ASSERT_TRUE(first.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen(addr, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), HasSubstr("listen tcp " + addr + ": bind: "));
}

TEST(Server, BadAddresses) {
  // In order: no port, a port that is not a number, too many colons, a port above 65535, and an
  // opening bracket that is never closed.
  for (const char* a : {"nope", "127.0.0.1:x", "1:2:3", "127.0.0.1:70000", "[::1:0"}) {
    auto s = Server::Listen(a, nullptr);
    EXPECT_FALSE(s.has_value()) << a;
  }
}

TEST(Server, ShutdownWithoutStartAndRightAfterStart) {
  {
    auto s = Server::Listen("127.0.0.1:0", nullptr);
    ASSERT_TRUE(s.has_value());
    // Read before the shutdown, so that the same port can be bound again below. That works only if
    // Shutdown closes the listening socket of a server that never started.
    const int port = (*s)->Port();
    (*s)->Shutdown();
    // The port is free again.
    auto again = Server::Listen("127.0.0.1:" + std::to_string(port), nullptr);
    EXPECT_TRUE(again.has_value());
  }
  // Shutdown may arrive before the serving side is fully up. The outcome depends on timing, so the
  // pair is repeated; a lost stop request would show as a hang.
  for (int i = 0; i < 20; ++i) {
    auto s = Server::Listen("127.0.0.1:0", nullptr);
    ASSERT_TRUE(s.has_value());
    (*s)->Start();
    (*s)->Shutdown();
  }
}

TEST(Server, TlsWithMissingFilesFails) {
  // The certificate is loaded in Listen, so bad paths show up there and not at the first
  // connection.
  auto s = Server::Listen("127.0.0.1:0", nullptr, TlsFiles{"/nonexistent/cert", "/nonexistent/key"});
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("TLS"));
}

// Writes a self-signed certificate and its key into `dir`.
TlsFiles WriteSelfSigned(const std::string& dir) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 3600 seconds, long enough for one test run.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed. The signature covers
  // all the fields, so signing has to come after the last of them is set.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  TlsFiles files{dir + "/tls.crt", dir + "/tls.key"};
  FILE* f = std::fopen(files.cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(files.key_file.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so the server can load it
  // without a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both objects have to be released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

TEST(Server, ServesHttps) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/https-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto mux = std::make_shared<Mux>();
  ASSERT_TRUE(mux->Handle("/healthz", [](const Request&, Response& r) { r.body = "ok"; }).has_value());
  auto srv = Server::Listen("127.0.0.1:0", mux, WriteSelfSigned(tmpl));
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  (*srv)->Start();
  httplib::SSLClient cli("127.0.0.1", (*srv)->Port());
  // No authority known to the client signed this certificate, so verification would reject the
  // connection.
  cli.enable_server_certificate_verification(false);
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  (*srv)->Shutdown();
  std::filesystem::remove_all(tmpl);
}

// A client that leaves while its answer is being written (a probe past its timeout, a
// scraper that gives up) costs the server that answer only, never the process.
TEST(Server, AClientThatLeavesMidAnswerEndsOnlyItsAnswer) {
  auto mux = std::make_shared<Mux>();
  // The body is 8 MiB (8,388,608 bytes), so that the server is still busy writing when the client,
  // which reads at most 4096 bytes, goes away.
  ASSERT_TRUE(mux->Handle("/big", [](const Request&, Response& r) { r.body.assign(8u << 20, 'x'); }).has_value());
  auto srv = Server::Listen("127.0.0.1:0", mux);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  (*srv)->Start(nullptr);
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>((*srv)->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE could end the
    // test process, which the server shares.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the answer has begun
    linger l{1, 0};                                  // leave with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  httplib::Client cli("127.0.0.1", (*srv)->Port());
  auto res = cli.Get("/big");
  ASSERT_TRUE(res);
  // The full length shows that the server survived the three resets and still sends complete
  // answers.
  EXPECT_EQ(res->body.size(), 8u << 20);
  (*srv)->Shutdown();
}

TEST(Server, AcceptedSocketsSendWithoutDelay) {
  auto srv = Server::Listen("127.0.0.1:0", nullptr);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  (*srv)->Start(nullptr);
  // Comparing with an engaged optional means that an empty result from the probe fails the test as
  // well.
  EXPECT_EQ(testing_support::AcceptedSocketNoDelay((*srv)->Port()), std::optional<bool>(true));
}

}  // namespace
}  // namespace base::http

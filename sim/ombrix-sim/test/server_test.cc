/*
 * Drives the simulator's HTTP server over loopback sockets: signed GET and POST calls, large form
 * bodies, injected faults, the control endpoints and TLS. A test starts a server on a cloud, sends
 * requests through an httplib client, and checks the replies, sometimes with the cloud's own
 * request log as well. The fixture gives each of its tests a fresh cloud, server and client, so
 * faults, jobs and log entries do not carry over. Tests that need a special seed or TLS set up
 * their own server.
 */
#include "ombrix_sim/server.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <httplib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "socket_probe.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace ombrix_sim {
namespace {

using namespace ombrix_sim::testing;

// Requests written out by hand; their signatures come from an external HMAC-SHA1 tool.
constexpr const char* kZonesQuery = "apiKey=key1&command=listZones&response=json&signature=tuKxW%2BBOl8PLZ09YBjerIX7rzIg%3D";
// The space is %20 here and + in the form body below, yet both carry the same signature. The check
// must therefore work on the decoded parameters, not on the raw text. Changing any parameter calls
// for a new signature.
constexpr const char* kVolumesGetQuery =
    "apiKey=key1&command=listVolumes&name=my%20vol&response=json&signature=XLUIqvuQVbc01mrea%2FiKYPTpD9Q%3D";
constexpr const char* kVolumesPostBody =
    "apiKey=key1&command=listVolumes&name=my+vol&response=json&signature=XLUIqvuQVbc01mrea%2FiKYPTpD9Q%3D";

class OsimServer : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = NewCloud();
    server_ = std::make_unique<Server>(*cloud_, ServerOptions{});
    // The port is read only after a successful start. A fatal failure in SetUp also keeps the test
    // body from running against a missing server.
    ASSERT_TRUE(server_->Start().has_value());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // The strings are already percent-encoded and signed, so the client must send them as they
    // stand.
    client_->set_url_encode(false);
  }

  httplib::Result Get(const std::string& query) { return client_->Get((std::string(kApiPath) + "?" + query).c_str()); }

  // Members are destroyed in reverse order: the client first, then the server, and last the cloud
  // the server was built on.
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(OsimServer, HandBuiltRequestsInBothForms) {
  struct Case {
    const char* name;
    std::string method;
    std::string text;  // query (GET) or body (POST)
    int status;
  };
  std::string wrongSig = kZonesQuery;
  // Changes one character and keeps the length and alphabet of the signature, so it still decodes
  // and only the comparison can fail.
  wrongSig.replace(wrongSig.find("tuKx"), 4, "tuKy");
  const Case cases[] = {
      {"get", "GET", kZonesQuery, 200},
      {"get with a space", "GET", kVolumesGetQuery, 200},
      {"post form", "POST", kVolumesPostBody, 200},
      {"wrong signature", "GET", wrongSig, 401},
      {"post without body", "POST", "", 401},
      {"garbage", "GET", "%%%&&==&signature", 401},
  };
  for (const auto& c : cases) {
    httplib::Result r = c.method == "GET"
                            ? Get(c.text)
                            : client_->Post(kApiPath, c.text, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.name;
  }
  // Refused requests are logged too, one entry per case in sending order, so index 0 is the plain
  // GET and index 2 the form POST.
  auto log = cloud_->Requests();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].signature_in, "query");
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].signature_in, "body");
  EXPECT_EQ(log[2].params.at("name"), "my vol");
  EXPECT_EQ(client_->Get("/client/other")->status, 404);
}

// A member call for a large cluster: 1,000 VM ids in one form body (about 37 KB) are taken;
// a body beyond what a management server takes is refused with 413.
TEST(OsimServerForms, LargeMemberCallsInOneBody) {
  Json seed = SeedJson();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back(fmt::format("bbbbbbbb-0000-4000-8000-{:012d}", i));
    // The last two octets keep the nodes apart: i = 0 gives 10 and 1, i = 200 gives 11 and 1, and
    // i = 999 gives 14 and 200.
    seed["vms"].push_back({{"id", ids.back()}, {"name", fmt::format("node-{}", 100 + i)},
                           {"nics", {{{"network", "guest"}, {"ipaddress", fmt::format("10.1.{}.{}", 10 + i / 200, 1 + i % 200)}}}}});
  }
  auto cloud = NewCloud(seed);
  ASSERT_TRUE(cloud);
  Json assoc = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}});
  ASSERT_EQ(assoc["jobstatus"], 1) << assoc;
  Json rule = RunJob(*cloud, "createLoadBalancerRule",
                     {{"algorithm", "roundrobin"}, {"name", "big"}, {"privateport", "31000"}, {"publicport", "80"},
                      {"publicipid", assoc["jobresult"]["ipaddress"]["id"]}, {"networkid", kGuestNet}});
  ASSERT_EQ(rule["jobstatus"], 1) << rule;
  const std::string ruleId = rule["jobresult"]["loadbalancer"]["id"];

  Server server(*cloud, ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  httplib::Client client("127.0.0.1", server.Port());
  // Values need escaping because a signature or an id list may hold characters that have a meaning
  // in a form; the plain parameter names used here do not.
  auto form = [](const Request& r) {
    std::string body;
    for (const auto& [k, v] : r.params) body += (body.empty() ? "" : "&") + k + "=" + EscapeValue(v);
    return body;
  };
  const std::string all = fmt::format("{}", fmt::join(ids, ","));
  // The second case repeats the first with 3,145,728 bytes of padding and is signed with that
  // padding included, so its size is what gets it refused.
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"1,000 ids", form(Signed("assignToLoadBalancerRule", {{"id", ruleId}, {"virtualmachineids", all}}, "POST")), 200},
      {"a body of 3 MB",
       form(Signed("assignToLoadBalancerRule", {{"id", ruleId}, {"virtualmachineids", all}, {"pad", std::string(3 << 20, 'x')}},
                   "POST")),
       413},
  };
  // A thousand ids of 36 characters plus 999 separators come to at least 36,999 bytes.
  ASSERT_GT(cases[0].body.size(), 36000u);
  for (const auto& c : cases) {
    auto res = client.Post(kApiPath, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body.substr(0, 300);
    if (c.status != 200) continue;
    // The 200 reply only hands out a job id; whether the assignment worked is known from the job's
    // status.
    Json first = Json::parse(res->body);
    Answer job = Call(*cloud, "queryAsyncJobResult",
                      {{"jobid", first["assigntoloadbalancerruleresponse"]["jobid"].get<std::string>()}});
    EXPECT_EQ(job.body["jobstatus"], 1) << job.raw.substr(0, 300);
  }
  Answer members = Call(*cloud, "listLoadBalancerRuleInstances", {{"id", ruleId}});
  EXPECT_EQ(members.body["count"], 1000) << members.raw.substr(0, 300);
  server.Stop();
}

TEST_F(OsimServer, AcceptedSocketsSendWithoutDelay) {
  // An empty optional does not equal true, so a probe without an answer fails the test as well.
  EXPECT_EQ(testing_support::AcceptedSocketNoDelay(server_->Port()), std::optional<bool>(true));
}

TEST_F(OsimServer, ConnectionFaultsAndHtmlPages) {
  cloud_->AddFault({.kind = FaultKind::kDrop, .command = "listZones", .count = 1});
  cloud_->AddFault({.kind = FaultKind::kHtml, .command = "listVolumes", .count = 1, .http_status = 502});
  httplib::Result dropped = Get(kZonesQuery);
  // A dropped connection may surface as a client error or as an incomplete reply, so only a full
  // 200 reply with a body counts as wrong.
  EXPECT_FALSE(dropped && dropped->status == 200 && !dropped->body.empty());
  httplib::Result html = Get(kVolumesGetQuery);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 502);
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");
  // Both faults are used up.
  EXPECT_EQ(Get(kZonesQuery)->status, 200);
  EXPECT_EQ(Get(kVolumesGetQuery)->status, 200);
}

TEST_F(OsimServer, ControlPath) {
  auto post = [&](const std::string& path, const std::string& body) {
    return client_->Post((std::string(kControlPrefix) + path).c_str(), body, "application/json");
  };
  EXPECT_EQ(post("/faults", R"({"kind":"error","command":"listZones","count":1,"errorcode":530,"errortext":"boom"})")->status, 200);
  EXPECT_EQ(post("/faults", "not json")->status, 400);
  EXPECT_EQ(post("/faults", R"({"kind":"error","count":"many"})")->status, 400);
  // The two malformed posts above were refused, so the one valid fault decides this reply.
  httplib::Result failed = Get(kZonesQuery);
  EXPECT_EQ(failed->status, 530);
  EXPECT_NE(failed->body.find("boom"), std::string::npos);

  EXPECT_EQ(post("/jobs", R"({"command":"createVolume","never_finish":true})")->status, 200);
  Answer first = Call(*cloud_, "createVolume", {{"zoneid", kZone}, {"diskofferingid", kFixedOffering}}, "POST");
  EXPECT_EQ(Call(*cloud_, "queryAsyncJobResult", {{"jobid", first.body["jobid"]}}).body["jobstatus"], 0);
  EXPECT_EQ(client_->Delete("/control/jobs")->status, 200);

  httplib::Result requests = client_->Get("/control/requests?command=listZones");
  ASSERT_TRUE(requests);
  Json log = Json::parse(requests->body);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["signed"], true);
  EXPECT_EQ(log[0]["status"], 530);
  // The log tells that a request was signed through its own flag and leaves the signature value
  // out.
  EXPECT_FALSE(log[0]["params"].contains("signature"));

  httplib::Result state = client_->Get("/control/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body.find(kSecret), std::string::npos);
  EXPECT_EQ(Json::parse(state->body)["zones"][0]["id"], kZone);

  EXPECT_EQ(client_->Delete("/control/requests")->status, 200);
  // The log is empty even though the DELETE that cleared it went through the same server, so that
  // call left no entry.
  EXPECT_EQ(Json::parse(client_->Get("/control/requests")->body).size(), 0u);
}

TEST(OsimTls, ServesWithItsOwnCertificate) {
  auto cloud = NewCloud();
  Server server(*cloud, ServerOptions{.tls = true});
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_EQ(server.ApiUrl().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_NE(server.CertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);

  // Trust exactly the generated certificate and verify the peer against it.
  BIO* bio = BIO_new_mem_buf(server.CertificatePem().data(), static_cast<int>(server.CertificatePem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, cert);
  // The store took its own reference when the certificate was added, so this releases only the
  // local one.
  X509_free(cert);
  httplib::SSLClient client("127.0.0.1", server.Port());
  // The client takes ownership of the store, which is why it is not freed here.
  client.set_ca_cert_store(store);
  client.enable_server_certificate_verification(true);
  client.set_url_encode(false);
  httplib::Result r = client.Get((std::string(kApiPath) + "?" + kZonesQuery).c_str());
  ASSERT_TRUE(r) << httplib::to_string(r.error()) << " verify=" << client.get_openssl_verify_result();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("listzonesresponse"), std::string::npos);
}

}  // namespace
}  // namespace ombrix_sim

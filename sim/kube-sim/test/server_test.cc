/*
 * Runs a real Server on the loopback address and checks it over HTTP as a Kubernetes client would
 * see it: authentication, discovery, verbs, patches, watches, injected faults, the request log and
 * compression. The fixture owns one server and one client; Send and Body cover plain calls, while
 * Watch reads a stream on its own thread. Tests also reach into the server directly to seed
 * objects, drop watches or inject faults, then confirm the effect over HTTP. Watch tests follow a
 * fixed order: open the stream, wait until the server counts it, act, end the stream, join the
 * reader.
 */
#include "testsupport/eventually.h"
#include "kubesim/server.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace kubesim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kSnapPath = "/apis/snapshot.storage.k8s.io/v1";

class ServerTest : public ::testing::Test {
 protected:
  // Every test gets a server with default options. A test that needs others calls Start again,
  // which replaces both server and client, so objects, faults and logged requests from the first
  // server are gone.
  void SetUp() override { Start({}); }
  void Start(Options o) {
    sim = std::make_unique<Server>(o);
    // The port is read from the running server, so Start has to succeed before the client can be
    // built.
    ASSERT_TRUE(sim->Start().has_value());
    cli = std::make_unique<httplib::Client>("127.0.0.1", sim->Port());
    cli->set_read_timeout(10, 0);
    if (!o.token.empty()) cli->set_bearer_token_auth(o.token);
  }
  // Any method other than the four named ones is sent as DELETE, so a misspelled method would
  // delete. GET drops body and type, which lets table rows leave them blank.
  httplib::Result Send(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& type = "application/json", httplib::Headers h = {}) {
    if (method == "GET") return cli->Get(path, h);
    if (method == "POST") return cli->Post(path, h, body, type);
    if (method == "PUT") return cli->Put(path, h, body, type);
    if (method == "PATCH") return cli->Patch(path, h, body, type);
    return cli->Delete(path, h, body, type);
  }
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value and the
  // following comparisons fail, instead of a throw ending the test. The result itself must hold a
  // response, since it is dereferenced unchecked.
  json Body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }
  // Waits (bounded) until `n` watches are open.
  void AwaitWatches(std::size_t n) {
    testsupport::Eventually([&] { return sim->OpenWatches() == n; }, 5s);
    // The count is read again after the wait, so a timeout is reported with the actual and the
    // expected number.
    ASSERT_EQ(sim->OpenWatches(), n);
  }
  // Runs a watch request in a thread; the lines come back from Join().
  struct WatchReader {
    // Must be joined before the reader is destroyed, because destroying a joinable std::thread
    // terminates the whole test process.
    std::thread t;
    std::vector<json> lines;
    std::string content_type;
    void Join() { t.join(); }
  };
  std::unique_ptr<WatchReader> Watch(const std::string& path) {
    auto w = std::make_unique<WatchReader>();
    int port = sim->Port();
    // The thread keeps a raw pointer to the reader. Returning the unique_ptr moves ownership but
    // not the heap object, so the pointer stays valid as long as the caller holds the reader. A
    // separate client lets the test go on sending through cli while this request blocks on the
    // stream.
    w->t = std::thread([w = w.get(), port, path] {
      httplib::Client c("127.0.0.1", port);
      // Bounds a silent stream: after ten seconds without data the read gives up, so Join cannot
      // hang forever on a server that stops sending.
      c.set_read_timeout(10, 0);
      std::string buf;
      auto res = c.Get(path, httplib::Headers{}, [&](const httplib::Response& r) {
        // Runs once the headers are in and before any body data; returning false here would cancel
        // the request.
        w->content_type = r.get_header_value("Content-Type");
        return true;
      }, [&](const char* data, size_t len) {
        // Chunks need not end where lines end. If {"a":1}\n{"b" arrives first and :2}\n second,
        // the first call yields one event and keeps {"b" in buf, and the second call completes the
        // other. The loop is needed because one chunk can also hold several events.
        buf.append(data, len);
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          w->lines.push_back(json::parse(buf.substr(0, nl), nullptr, false));
          buf.erase(0, nl + 1);
        }
        return true;
      });
      (void)res;
    });
    return w;
  }
  // Declared before cli so that it is destroyed after it: members go in reverse order, and the
  // client closes its connection while the server still exists.
  std::unique_ptr<Server> sim;
  std::unique_ptr<httplib::Client> cli;
};

// Names no namespace, so the same body can be posted to several, and gives no nodePort, so one
// found later was assigned by the server. The app=web label is what the list test selects on.
const char* kSvc = R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","labels":{"app":"web"}},
                       "spec":{"type":"LoadBalancer","ports":[{"port":80}]}})";

TEST_F(ServerTest, BearerTokenIsRequiredWhenSet) {
  // cli receives the token inside Start; anon is a second client that begins with none.
  Start({.token = "s3cret"});
  httplib::Client anon("127.0.0.1", sim->Port());
  auto none = anon.Get("/api/v1/namespaces");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(Body(none)["reason"], "Unauthorized");
  anon.set_bearer_token_auth("wrong");
  EXPECT_EQ(anon.Get("/api/v1/namespaces")->status, 401);
  // A proper prefix of the real token. It would pass if the comparison stopped at the length of
  // the shorter string.
  anon.set_bearer_token_auth("s3cre");
  EXPECT_EQ(anon.Get("/version")->status, 401);
  // The health check answers even with the wrong token still set on anon, while /version above
  // needs a valid one.
  EXPECT_EQ(anon.Get("/healthz")->status, 200);
  auto ok = cli->Get("/api/v1/namespaces");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The log covers the refused and the accepted calls alike, and the token must not turn up in any
  // of these recorded fields. The kubeconfig is different: a client needs the token from it.
  for (const auto& r : sim->Requests()) {
    for (const std::string* f : {&r.path, &r.query, &r.body, &r.content_type, &r.accept})
      EXPECT_EQ(f->find("s3cret"), std::string::npos);
  }
  EXPECT_NE(sim->Kubeconfig().find("token: \"s3cret\""), std::string::npos);
}

TEST_F(ServerTest, DiscoveryAndTheSnapshotSwitch) {
  json v1 = Body(cli->Get("/api/v1"));
  bool svc = false, svc_status = false;
  for (const auto& r : v1["resources"]) {
    if (r["name"] == "services") {
      svc = true;
      EXPECT_EQ(r["shortNames"], json({"svc"}));
      EXPECT_EQ(r["namespaced"], true);
      EXPECT_EQ(r["kind"], "Service");
    }
    if (r["name"] == "services/status") svc_status = true;
    // Snapshots belong to their own API group, so the core v1 list must not offer them.
    EXPECT_NE(r["name"], "volumesnapshots");
  }
  // The checks inside the loop run only for entries that exist; these flags make the test fail if
  // services or its status entry is absent altogether.
  EXPECT_TRUE(svc && svc_status);
  // Fetches /apis on each call, so the same lambda shows the state before and after the switch.
  auto has_group = [&] {
    json groups = Body(cli->Get("/apis"))["groups"];
    for (const auto& g : groups)
      if (g["name"] == "snapshot.storage.k8s.io") return true;
    return false;
  };
  EXPECT_TRUE(has_group());
  json snap = Body(cli->Get(kSnapPath));
  for (const auto& r : snap["resources"])
    if (r["name"] == "volumesnapshotcontents") { EXPECT_EQ(r["namespaced"], false); }
  EXPECT_EQ(cli->Get(std::string(kSnapPath) + "/volumesnapshots")->status, 200);

  // Switching the group off has to hide it in three places at once: the group list, its resource
  // list and the resources themselves. Clients that discover first and clients that go straight to
  // a path then see the same thing. The switch works on the running server and is reversible.
  sim->SetSnapshotGroupEnabled(false);
  EXPECT_FALSE(has_group());
  EXPECT_EQ(cli->Get(kSnapPath)->status, 404);
  EXPECT_EQ(cli->Get(std::string(kSnapPath) + "/volumesnapshots")->status, 404);
  sim->SetSnapshotGroupEnabled(true);
  EXPECT_EQ(cli->Get(std::string(kSnapPath) + "/volumesnapshots")->status, 200);
  EXPECT_EQ(Body(cli->Get("/version"))["major"], "1");
}

// Clients that validate on their side read this document first: it must decode, and define no
// kind, in both encodings.
TEST_F(ServerTest, OpenApiV2DocumentDefinesNoKind) {
  // Two spellings of the same media type, with and without the @. Both must be accepted, and both
  // get the same reply type.
  for (const char* accept : {"application/com.github.proto-openapi.spec.v2@v1.0+protobuf",
                             "application/com.github.proto-openapi.spec.v2.v1.0+protobuf"}) {
    auto pb = cli->Get("/openapi/v2", {{"Accept", accept}});
    ASSERT_EQ(pb->status, 200) << accept;
    // Without the "@" of the request's type, which Go's media type parser refuses.
    EXPECT_EQ(pb->get_header_value("Content-Type"), "application/com.github.proto-openapi.spec.v2.v1.0+protobuf");
    // Reads the raw wire format without a generated schema: every field of the document lands here
    // as an unknown field, identified by number alone.
    google::protobuf::UnknownFieldSet doc;
    ASSERT_TRUE(doc.ParseFromString(pb->body));
    std::map<int, std::string> fields;  // Document: swagger = 1, info = 2, definitions = 9
    for (int i = 0; i < doc.field_count(); ++i) {
      // length_delimited() may only be called on a field of that type, so the type is asserted
      // before the value is read.
      ASSERT_EQ(doc.field(i).type(), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED);
      fields[doc.field(i).number()] = doc.field(i).length_delimited();
    }
    EXPECT_EQ(fields[1], "2.0");
    google::protobuf::UnknownFieldSet info;
    EXPECT_TRUE(info.ParseFromString(fields[2]));
    // contains is used because indexing the map would insert the key.
    EXPECT_FALSE(fields.contains(9));
  }

  for (const char* accept : {"application/json", ""}) {
    auto js = cli->Get("/openapi/v2", {{"Accept", accept}});
    ASSERT_EQ(js->status, 200) << accept;
    EXPECT_EQ(js->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(Body(js)["swagger"], "2.0");
    EXPECT_FALSE(Body(js).contains("definitions"));
  }
}

TEST_F(ServerTest, VerbsOverHttp) {
  auto created = Send("POST", "/api/v1/namespaces/default/services", kSvc);
  ASSERT_EQ(created->status, 201) << created->body;
  // The same body again: the name is taken, so a create never overwrites or counts as a repeat of
  // the first.
  EXPECT_EQ(Send("POST", "/api/v1/namespaces/default/services", kSvc)->status, 409);
  auto got = cli->Get("/api/v1/namespaces/default/services/web");
  ASSERT_EQ(got->status, 200);
  // An equal uid shows that the read returns the object that was created, not one built anew.
  EXPECT_EQ(Body(got)["metadata"]["uid"], Body(created)["metadata"]["uid"]);
  EXPECT_EQ(cli->Get("/api/v1/namespaces/default/services/nope")->status, 404);

  // The selector is app=web; its own equals sign is written %3D to keep it apart from the one that
  // separates the query key from its value.
  json list = Body(cli->Get("/api/v1/services?labelSelector=app%3Dweb"));
  EXPECT_EQ(list["kind"], "ServiceList");
  ASSERT_EQ(list["items"].size(), 1u);
  // Items of a built-in list leave out kind, since ServiceList already implies it. Custom
  // resources behave differently, as the snapshot contents test shows.
  EXPECT_FALSE(list["items"][0].contains("kind"));
  EXPECT_EQ(Body(cli->Get("/api/v1/namespaces/default/services?fieldSelector=metadata.name%3Dother"))["items"].size(), 0u);
  // An unsupported field is an error. An empty list would make a client believe that nothing
  // matched.
  EXPECT_EQ(cli->Get("/api/v1/services?fieldSelector=spec.bogus%3D1")->status, 400);

  auto st = Send("PATCH", "/api/v1/namespaces/default/services/web/status",
                 R"({"status":{"loadBalancer":{"ingress":[{"ip":"198.51.100.4"}]}}})", "application/merge-patch+json");
  ASSERT_EQ(st->status, 200) << st->body;
  EXPECT_EQ(Body(st)["status"]["loadBalancer"]["ingress"][0]["ip"], "198.51.100.4");
  auto smp = Send("PATCH", "/api/v1/namespaces/default/services/web",
                  R"({"metadata":{"annotations":{"a":"b"}},"spec":{"ports":[{"port":80,"name":"http"}]}})",
                  "application/strategic-merge-patch+json");
  ASSERT_EQ(smp->status, 200) << smp->body;
  EXPECT_EQ(Body(smp)["spec"]["ports"][0]["name"], "http");
  // The patch gives port 80 a name and mentions no nodePort, yet the entry must still have one
  // afterwards.
  EXPECT_TRUE(Body(smp)["spec"]["ports"][0].contains("nodePort"));

  // Asks for a table first and accepts plain JSON as a fallback, the way kubectl does. Cells line
  // up with the column definitions by position, so cells[0] belongs to the Name column.
  json table = Body(cli->Get("/api/v1/namespaces/default/services",
                             {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"}}));
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["columnDefinitions"][0]["name"], "Name");
  EXPECT_EQ(table["rows"][0]["cells"][0], "web");
  EXPECT_EQ(table["columnDefinitions"].back()["name"], "Age");

  auto del = Send("DELETE", "/api/v1/namespaces/default/services/web");
  EXPECT_EQ(del->status, 200);
  // The object is gone at once because it has no finalizers that would hold it.
  EXPECT_EQ(cli->Get("/api/v1/namespaces/default/services/web")->status, 404);
}

TEST_F(ServerTest, SnapshotContentsTakeJsonPatches) {
  const std::string base = std::string(kSnapPath) + "/volumesnapshotcontents";
  auto c = Send("POST", base, R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotContent",
      "metadata":{"name":"snapcontent-1"},"spec":{"deletionPolicy":"Delete","driver":"d",
      "source":{"snapshotHandle":"h"},"volumeSnapshotRef":{"name":"s","namespace":"default"}}})");
  ASSERT_EQ(c->status, 201) << c->body;
  // Neither uid nor volumeSnapshotClassName exists in the created object, so replace has to act
  // like add here. Strict JSON Patch would refuse a replace whose target is missing. The leniency
  // is for replace: removing a missing path is still a 422 in the bad input test.
  auto p = Send("PATCH", base + "/snapcontent-1",
                R"([{"op":"replace","path":"/spec/volumeSnapshotRef/uid","value":"u-1"},
                    {"op":"replace","path":"/spec/volumeSnapshotClassName","value":"cls"},
                    {"op":"add","path":"/metadata/finalizers","value":["f"]}])",
                "application/json-patch+json");
  ASSERT_EQ(p->status, 200) << p->body;
  EXPECT_EQ(Body(p)["spec"]["volumeSnapshotRef"]["uid"], "u-1");
  EXPECT_EQ(Body(p)["spec"]["volumeSnapshotClassName"], "cls");
  auto smp = Send("PATCH", base + "/snapcontent-1", R"({"metadata":{"labels":{"a":"b"}}})",
                  "application/strategic-merge-patch+json");
  // Strategic merge depends on per-type merge rules that custom resources lack, so the media type
  // itself is refused, although the same body would be a valid merge patch.
  EXPECT_EQ(smp->status, 415);
  json items = Body(cli->Get(base))["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "VolumeSnapshotContent") << "custom resources keep kind in lists";
  // A write to the status path needs no spec; the body carries just the name and the new status.
  EXPECT_EQ(Send("PUT", base + "/snapcontent-1/status",
                 R"({"metadata":{"name":"snapcontent-1"},"status":{"readyToUse":true,"restoreSize":10}})")->status, 200);
  // Reads from the server object directly, which shows that the PUT was stored and not merely
  // echoed in its reply.
  EXPECT_EQ(sim->Get("volumesnapshotcontents", "", "snapcontent-1").value()["status"]["restoreSize"], 10);
  EXPECT_EQ(cli->Get(std::string(kSnapPath) + "/volumesnapshotclasses/x/status")->status, 404);
}

TEST_F(ServerTest, BadInputGetsStatusErrorsAndChangesNothing) {
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/default/services", kSvc)->status, 201);
  // Taken after the setup object is in place. Comparing it at the end proves that no refused
  // request used up a version, which a watcher could otherwise notice.
  auto before = sim->ResourceVersion();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* type;
    int code;
  } cases[] = {
      {"POST", "/api/v1/namespaces/default/services", "{not json", "application/json", 400},
      {"POST", "/api/v1/namespaces/default/services", R"({"kind":"Node","metadata":{"name":"n"}})", "application/json", 400},
      {"POST", "/api/v1/namespaces/default/services", R"({"metadata":{}})", "application/json", 422},
      {"PUT", "/api/v1/namespaces/default/services/web", R"({"metadata":{"name":"other"}})", "application/json", 400},
      {"PATCH", "/api/v1/namespaces/default/services/web", R"({"op":"add"})", "application/json-patch+json", 400},
      {"PATCH", "/api/v1/namespaces/default/services/web", R"([{"op":"remove","path":"/spec/nope"}])", "application/json-patch+json", 422},
      {"PATCH", "/api/v1/namespaces/default/services/web", "[1]", "application/merge-patch+json", 400},
      {"PATCH", "/api/v1/namespaces/default/services/web", "{}", "application/apply-patch+yaml", 415},
      {"PATCH", "/api/v1/namespaces/default/services/web", R"({"metadata":{"labels":{"a":5}}})", "application/merge-patch+json", 422},
      {"PATCH", "/api/v1/namespaces/default/services/gone", "{}", "application/merge-patch+json", 404},
      {"POST", "/api/v1/namespaces/default/services/web", "{}", "application/json", 405},
      {"GET", "/api/v1/namespaces/default/widgets", "", "", 404},
      {"GET", "/api/v1/services/web", "", "", 404},
  };
  // The codes follow a pattern. Input that cannot be parsed or contradicts the path is 400,
  // well-formed input that fails validation or cannot be applied is 422, and an unknown patch type
  // is 415. Posting to a named object is 405. Reading services/web without a namespace is 404,
  // because a service is only addressable inside one. No row changes state, so their order does
  // not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto r = Send(c.method, c.path, c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.code) << r->body;
    json s = Body(r);
    EXPECT_EQ(s["kind"], "Status");
    // The code in the body must equal the HTTP status, as clients may look at either.
    EXPECT_EQ(s["code"], c.code);
    EXPECT_FALSE(s["reason"].get<std::string>().empty());
  }
  EXPECT_EQ(sim->ResourceVersion(), before);
}

TEST_F(ServerTest, InjectedFaults) {
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/default/services", kSvc)->status, 201);
  // A fault matches on the fields it sets, and fields left out widen it: the 429 row names no verb
  // and still hits a get, and the 500 row names no resource. A null reason marks the row in which
  // the fault must not fire, so the body is not checked.
  struct Case {
    Fault fault;
    const char* method;
    int code;
    const char* reason;
  } cases[] = {
      {{.type = FaultType::kConflict, .verb = "patch", .resource = "services"}, "PATCH", 409, "Conflict"},
      {{.type = FaultType::kInternalError, .verb = "get"}, "GET", 500, "InternalError"},
      {{.type = FaultType::kTooManyRequests, .resource = "services", .retry_after_seconds = 3}, "GET", 429, "TooManyRequests"},
      {{.type = FaultType::kGone, .verb = "list"}, "LIST", 410, "Expired"},
      {{.type = FaultType::kConflict, .name = "web"}, "GET", 200, nullptr},  // conflicts only hit writes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : "none");
    // The conflict aimed at a read is never used up, so faults are cleared before each row to keep
    // one from leaking into the next.
    sim->ClearFaults();
    sim->InjectFault(c.fault);
    auto run = [&] {
      std::string m = c.method;
      if (m == "PATCH") return Send("PATCH", "/api/v1/namespaces/default/services/web", R"({"metadata":{"labels":{"x":"y"}}})", "application/merge-patch+json");
      // LIST is not an HTTP method. It stands for a GET on the collection, which the server
      // classifies as the verb list, so a fault for get would not match it.
      if (m == "LIST") return cli->Get("/api/v1/namespaces/default/services");
      return cli->Get("/api/v1/namespaces/default/services/web");
    };
    auto r = run();
    EXPECT_EQ(r->status, c.code) << r->body;
    if (c.reason) { EXPECT_EQ(Body(r)["reason"], c.reason); }
    // The header must repeat the retry_after_seconds of the fault, 3 in that row.
    if (c.code == 429) { EXPECT_EQ(r->get_header_value("Retry-After"), "3"); }
    // The second identical request has to succeed. Integer division maps every 2xx code to 2, for
    // example 200 / 100 = 2.
    EXPECT_EQ(run()->status / 100, 2) << "a fault hits once by default";
  }
  sim->ClearFaults();
  // With times at -1 the fault is not used up by hits: three requests in a row fail, and it stops
  // only when the faults are cleared.
  sim->InjectFault({.type = FaultType::kInternalError, .verb = "get", .times = -1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cli->Get("/api/v1/namespaces/default/services/web")->status, 500);
  sim->ClearFaults();
  EXPECT_EQ(cli->Get("/api/v1/namespaces/default/services/web")->status, 200);
}

TEST_F(ServerTest, RequestLogAndStats) {
  // Log and counters are reset separately, so that entry 0 below is the POST and the totals count
  // just the three requests of this test.
  sim->ClearRequests();
  sim->ResetStats();
  Send("POST", "/api/v1/namespaces/default/services", kSvc);
  Send("PATCH", "/api/v1/namespaces/default/services/web?fieldManager=t", R"([{"op":"add","path":"/metadata/labels/b","value":"c"}])",
       "application/json-patch+json");
  cli->Get("/api/v1/namespaces/default/services");
  auto reqs = sim->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Verbs are the Kubernetes ones, derived from method and path together: POST on a collection is
  // create, and GET on a collection is list. The HTTP method is kept beside it in its own field.
  EXPECT_EQ(reqs[0].verb, "create");
  EXPECT_EQ(reqs[0].status, 201);
  EXPECT_EQ(reqs[1].verb, "patch");
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].resource, "services");
  EXPECT_EQ(reqs[1].namespace_, "default");
  EXPECT_EQ(reqs[1].name, "web");
  // The query string is split off the path and logged separately, so a test can compare paths
  // without knowing the parameters.
  EXPECT_EQ(reqs[1].path, "/api/v1/namespaces/default/services/web");
  EXPECT_EQ(reqs[1].query, "fieldManager=t");
  EXPECT_EQ(reqs[1].content_type, "application/json-patch+json");
  EXPECT_NE(reqs[1].body.find("/metadata/labels/b"), std::string::npos);
  EXPECT_EQ(reqs[2].verb, "list");
  Stats s = sim->GetStats();
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.by_verb["patch"], 1u);
  // The key joins verb and resource with a space.
  EXPECT_EQ(s.by_resource["list services"], 1u);
}

TEST_F(ServerTest, WatchStreamsEvents) {
  // Read before anything is written, so the watch starts at this point and reports all later
  // changes, whether they happen before or after the stream is open.
  auto rv = std::to_string(sim->ResourceVersion());
  auto w = Watch("/api/v1/namespaces/default/services?watch=true&allowWatchBookmarks=true&resourceVersion=" + rv);
  // Starting the thread does not mean that the request has arrived; the test goes on once the
  // server counts the watch.
  AwaitWatches(1);
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/default/services", kSvc)->status, 201);
  ASSERT_EQ(Send("PATCH", "/api/v1/namespaces/default/services/web", R"({"metadata":{"labels":{"x":"y"}}})",
                 "application/merge-patch+json")->status, 200);
  // A write that changes nothing sends no event.
  ASSERT_EQ(Send("PATCH", "/api/v1/namespaces/default/services/web", R"({"metadata":{"labels":{"x":"y"}}})",
                 "application/merge-patch+json")->status, 200);
  // Other namespaces and kinds are not seen.
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/kube-system/services", kSvc)->status, 201);
  ASSERT_EQ(Send("POST", "/api/v1/nodes", R"({"metadata":{"name":"n1"}})")->status, 201);
  ASSERT_EQ(Send("DELETE", "/api/v1/namespaces/default/services/web")->status, 200);
  // A watch hands out the history it has not seen before a requested bookmark.
  sim->SendBookmarks();
  testsupport::Eventually([&] { return !w->lines.empty() && w->lines.back()["type"] == "BOOKMARK"; }, 5s);
  // Ends the stream from the server side, which lets the blocked request in the reader thread
  // return so that Join can finish.
  sim->DropWatches();
  w->Join();
  std::vector<std::string> types;
  for (const auto& l : w->lines) types.push_back(l["type"]);
  // Seven requests were sent, but the watch reports three changes and the bookmark: the repeated
  // patch, the service in kube-system and the node leave no trace.
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED", "BOOKMARK"}));
  // A prefix test, so parameters after the media type are allowed.
  EXPECT_EQ(w->content_type.rfind("application/json", 0), 0u);
  ASSERT_EQ(w->lines.size(), 4u);
  // The delete was the last write, so the bookmark carries the store's current version. A client
  // can resume from there without replaying old events.
  EXPECT_EQ(w->lines[3]["object"]["metadata"]["resourceVersion"], std::to_string(sim->ResourceVersion()));
  // An ended watch must also leave the server's count.
  AwaitWatches(0);
}

TEST_F(ServerTest, WatchFaultsAndExpiry) {
  ASSERT_EQ(Send("POST", "/api/v1/namespaces/default/services", kSvc)->status, 201);
  // From "0": the current objects first; a dropped watch ends after its events.
  sim->InjectFault({.type = FaultType::kDropWatch, .resource = "services", .after_events = 1});
  auto w1 = Watch("/api/v1/services?watch=1&resourceVersion=0");
  w1->Join();
  ASSERT_EQ(w1->lines.size(), 1u);
  EXPECT_EQ(w1->lines[0]["type"], "ADDED");

  // With the history discarded, version 1 can no longer be resumed. The refusal arrives as an
  // ERROR event inside the stream, carrying a Status object with code 410, which tells the client
  // to list again.
  sim->CompactHistory();
  auto w2 = Watch("/api/v1/services?watch=1&resourceVersion=1");
  w2->Join();
  ASSERT_EQ(w2->lines.size(), 1u);
  EXPECT_EQ(w2->lines[0]["type"], "ERROR");
  EXPECT_EQ(w2->lines[0]["object"]["code"], 410);
  EXPECT_EQ(w2->lines[0]["object"]["reason"], "Expired");

  // Produces the same 410 without a version that is really too old. The request is a GET, but
  // watch=1 makes its verb watch, which is what the fault matches.
  sim->InjectFault({.type = FaultType::kGone, .verb = "watch"});
  auto w3 = Watch("/api/v1/services?watch=1");
  w3->Join();
  ASSERT_EQ(w3->lines.size(), 1u);
  EXPECT_EQ(w3->lines[0]["object"]["code"], 410);

  // Starting at the current version leaves no past events to deliver, so the one line received
  // must come from the drop.
  auto w4 = Watch("/api/v1/services?watch=1&resourceVersion=" + std::to_string(sim->ResourceVersion()));
  // The drop has to find the watch open; if it came first, the stream would stay up and Join would
  // wait for the read timeout.
  AwaitWatches(1);
  // With true, the watch gets an ERROR event before it ends. The plain call in the streaming test
  // ended without one.
  sim->DropWatches(true);
  w4->Join();
  ASSERT_EQ(w4->lines.size(), 1u);
  EXPECT_EQ(w4->lines[0]["type"], "ERROR");
  AwaitWatches(0);
}

TEST_F(ServerTest, SeedAndDirectAccess) {
  // Seeding accepts a list of mixed kinds and keeps the status it is given, whereas a create
  // through the API drops the status of a snapshot resource. This lets a test begin from a state
  // that a controller would normally have to produce.
  ASSERT_TRUE(sim->Seed(json::parse(R"({"kind":"List","items":[
      {"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.1"}]}},
      {"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshot","metadata":{"name":"s1","namespace":"apps"},
       "spec":{"source":{"persistentVolumeClaimName":"p"}},"status":{"readyToUse":false}}]})")).has_value());
  EXPECT_EQ(sim->Get("nodes", "", "n1").value()["status"]["addresses"][0]["address"], "10.0.0.1");
  EXPECT_EQ(sim->Get("volumesnapshots", "apps", "s1").value()["status"]["readyToUse"], false);
  EXPECT_TRUE(sim->Get("namespaces", "", "apps").has_value()) << "seeding creates the namespace";
  // The resource can also be named in full, as the plural followed by its group.
  EXPECT_EQ(sim->List("volumesnapshots.snapshot.storage.k8s.io").size(), 1u);
  // An apiVersion and kind that the server does not know make seeding fail instead of storing an
  // object no path could reach.
  EXPECT_FALSE(sim->Seed(json::parse(R"({"apiVersion":"v9","kind":"Thing","metadata":{"name":"x"}})")).has_value());
  EXPECT_EQ(Body(cli->Get("/api/v1/nodes/n1"))["metadata"]["name"], "n1");
}

TEST_F(ServerTest, OnlyLargeRepliesAreCompressed) {
  json seed = {{"kind", "List"}, {"items", json::array()}};
  const std::string note(1000, 'n');
  // 200 nodes with a note of 1000 characters each make the full list larger than 200,000 bytes.
  // One node is a little over 1,000 bytes and ten are a little over 10,000, so the threshold has
  // to lie between the last two sizes and the full list.
  for (int i = 0; i < 200; ++i)
    seed["items"].push_back({{"apiVersion", "v1"}, {"kind", "Node"},
                             {"metadata", {{"name", "n" + std::to_string(i)}, {"annotations", {{"note", note}}}}}});
  ASSERT_TRUE(sim->Seed(seed).has_value());
  // Each request offers gzip, so a plain reply is the server's choice by size and not a lack of
  // client support.
  const httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
  struct Case {
    const char* path;
    bool compressed;
  } cases[] = {{"/api/v1/nodes", true}, {"/api/v1/nodes/n1", false}, {"/api/v1/nodes?limit=10", false}};
  for (const auto& c : cases) {
    auto r = cli->Get(c.path, gzip);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Encoding") == "gzip", c.compressed) << c.path;
  }
}

}  // namespace
}  // namespace kubesim

namespace kubesim {
namespace {

TEST_F(ServerTest, TokensNameUsersInTheRequestLog) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kubesim-tokens-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/tokens.csv";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. The rows cover a comment, a quoted field with a comma in it, a blank
    // line and a row with just token and user.
    std::ofstream(file) << "# token,user\n"
                        << "t-ccm,system:serviceaccount:kube-system:ombrix-ccm,uid1,\"g1,g2\"\n\n"
                        << "t-snap,system:serviceaccount:kube-system:tarnwick\n";
  }
  auto users = ReadTokenAuthFile(file);
  ASSERT_TRUE(users.has_value()) << users.error().Message();
  // Two entries from four lines: the comment and the blank line are skipped, and the columns after
  // the user do not matter.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at("t-ccm"), "system:serviceaccount:kube-system:ombrix-ccm");
  { std::ofstream(file + ".bad") << "lonely-token\n"; }
  // A row without a user makes the whole file fail, so a typing error cannot silently leave a
  // token out.
  EXPECT_FALSE(ReadTokenAuthFile(file + ".bad").has_value());
  // The users are already in memory, so the files can go before the server starts.
  std::filesystem::remove_all(dir);

  // Replaces the default server, so the log starts empty. No single token is set, which leaves cli
  // without credentials; the test builds its own clients instead.
  Start({.users = *users});
  struct Case {
    const char* token;
    const char* path;
    int status;
    const char* user;
    const char* verb;
  } cases[] = {
      {"t-ccm", "/api/v1/namespaces/default/services/web/status", 404, "system:serviceaccount:kube-system:ombrix-ccm", "get"},
      {"t-snap", "/apis/storage.k8s.io/v1/storageclasses", 200, "system:serviceaccount:kube-system:tarnwick", "list"},
      {"wrong", "/api/v1/nodes", 401, "", ""},
  };
  // The first row passes authentication and fails only because no service named web exists. Its
  // 404 is logged with user and verb like a successful call.
  for (const auto& c : cases) {
    httplib::Client k("127.0.0.1", sim->Port());
    k.set_bearer_token_auth(c.token);
    auto r = k.Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path;
  }
  // The control path gives the same log, with who did what.
  httplib::Client admin("127.0.0.1", sim->Port());
  admin.set_bearer_token_auth("t-ccm");
  auto log = admin.Get("/_kubesim/requests");
  ASSERT_TRUE(log);
  json entries = json::parse(log->body);
  // Three entries, one for each row: the request that fetches the log does not appear in its own
  // reply. Entry i therefore belongs to cases[i], including the refused one.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["user"], cases[i].user);
    EXPECT_EQ(entries[i]["verb"], cases[i].verb);
    EXPECT_EQ(entries[i]["status"], cases[i].status);
  }
  // For a path that ends in /status, the log keeps the subresource apart from the object name.
  EXPECT_EQ(entries[0]["subresource"], "status");
  EXPECT_EQ(entries[0]["namespace"], "default");
  EXPECT_EQ(entries[0]["name"], "web");
  EXPECT_EQ(entries[1]["group"], "storage.k8s.io");
  EXPECT_EQ(entries[1]["resource"], "storageclasses");
  httplib::Client anon("127.0.0.1", sim->Port());
  // Reading the log needs a token as well, unlike the health check.
  EXPECT_EQ(anon.Get("/_kubesim/requests")->status, 401);
}

}  // namespace
}  // namespace kubesim

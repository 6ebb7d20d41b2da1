// The REST clientset and the informer factory against kube-sim: request paths and wire forms,
// error kinds, malformed items, shared informers and list-option tweaks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "base/log.h"
#include "testsupport/eventually.h"
#include "testsupport/kube_sim.h"
#include "kubesim/server.h"
#include "snapshot/client/errors.h"
#include "snapshot/client/informers.h"
#include "snapshot/client/rest.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a simulator of its own and a clientset pointed at it, so the stored objects and
// the request log start fresh.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    kube::RestConfig cfg = testsupport::SimConfig(sim_);
    client_ = *clientset::Clientset::NewForConfig(cfg);
  }
  void TearDown() override {
    // The client goes first, which leaves the server no open client connection to wait for when it
    // stops.
    client_.reset();
    sim_.Stop();
  }
  kubesim::Server sim_;
  std::shared_ptr<clientset::Clientset> client_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, RequestPathsAndWireForms) {
  auto& v1 = client_->SnapshotV1();
  v1::VolumeSnapshot s;
  s.metadata.name = "snap-1";
  s.metadata.namespace_ = "ns1";
  s.spec.source.persistentVolumeClaimName = "claim-1";
  ASSERT_TRUE(sim_.Create("namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns1"}}}}));
  // The log is emptied here because the requests are compared by position below, with the POST
  // expected at index 0.
  sim_.ClearRequests();
  auto created = v1.VolumeSnapshots("ns1")->Create(ctx_, s, {});
  ASSERT_TRUE(created) << created.error().Message();
  // An empty namespace lists across all namespaces: the expected path has no "namespaces/ns1"
  // part.
  ASSERT_TRUE(v1.VolumeSnapshots("")->List(ctx_, {}));
  ASSERT_TRUE(v1.VolumeSnapshotContents()->List(ctx_, {}));
  ASSERT_TRUE(v1.VolumeSnapshotClasses()->List(ctx_, {}));
  // The snapshot was created without labels, so the patch adds the whole map. An add at
  // /metadata/labels/a would need a parent that exists already.
  auto patched = v1.VolumeSnapshots("ns1")->Patch(ctx_, "snap-1", clientset::JSONPatchType,
                                                  R"([{"op":"add","path":"/metadata/labels","value":{"a":"b"}}])", {}, {});
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(patched->metadata.labels.at("a"), "b");

  // An empty contentType leaves the header unchecked, as for the GETs.
  struct Want {
    std::string method, path, contentType;
  };
  const std::vector<Want> want{
      {"POST", "/apis/snapshot.storage.k8s.io/v1/namespaces/ns1/volumesnapshots", "application/json"},
      {"GET", "/apis/snapshot.storage.k8s.io/v1/volumesnapshots", ""},
      {"GET", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotcontents", ""},
      {"GET", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", ""},
      {"PATCH", "/apis/snapshot.storage.k8s.io/v1/namespaces/ns1/volumesnapshots/snap-1", "application/json-patch+json"},
  };
  auto got = sim_.Requests();
  // The sizes must agree before the loop indexes one list by the positions of the other. The exact
  // count also shows that no call sent a second request.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].path, want[i].path) << i;
    if (!want[i].contentType.empty()) { EXPECT_EQ(got[i].content_type, want[i].contentType) << i; }
  }
  // kind and apiVersion are set on the wire; the record sent keeps its empty ones.
  EXPECT_TRUE(s.typeMeta.kind.empty());
  auto body = json::parse(got[0].body);
  EXPECT_EQ(body["kind"], "VolumeSnapshot");
  EXPECT_EQ(body["apiVersion"], "snapshot.storage.k8s.io/v1");
}

// Draws not found, already exists and conflict from real exchanges with the simulator. In the
// Kubernetes API the last two share HTTP status 409, so the code alone does not tell them apart.
TEST_F(ClientTest, ServerErrorsKeepTheirKinds) {
  auto& v1 = client_->SnapshotV1();
  auto miss = v1.VolumeSnapshotContents()->Get(ctx_, "nope", {});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(apierrors::IsNotFound(miss.error()));
  v1::VolumeSnapshotClass c;
  c.metadata.name = "gold";
  c.driver = "d";
  c.deletionPolicy = "Delete";
  ASSERT_TRUE(v1.VolumeSnapshotClasses()->Create(ctx_, c, {}));
  auto again = v1.VolumeSnapshotClasses()->Create(ctx_, c, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(apierrors::IsAlreadyExists(again.error()));
  // Both copies carry the resource version of this one read. Writing "changed" moves the stored
  // version on, so the later write of "stale" has to be refused.
  auto stale = *v1.VolumeSnapshotClasses()->Get(ctx_, "gold", {});
  auto changed = stale;
  changed.metadata.labels["x"] = "1";
  ASSERT_TRUE(v1.VolumeSnapshotClasses()->Update(ctx_, changed, {}));
  auto conflict = v1.VolumeSnapshotClasses()->Update(ctx_, stale, {});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(apierrors::IsConflict(conflict.error()));
}

// An object whose texts are no UTF-8 cannot be encoded: its request fails, nothing throws, and
// nothing is sent.
TEST_F(ClientTest, AnObjectThatCannotBeEncodedFailsItsRequest) {
  auto& v1 = client_->SnapshotV1();
  v1::VolumeSnapshot s;
  s.metadata.name = "snap-1";
  s.metadata.namespace_ = "ns1";
  s.status.emplace();
  // The byte C3 opens a two-byte UTF-8 character and the text ends right after it, so the message
  // is cut inside a character.
  s.status->error = v1::VolumeSnapshotError{std::nullopt, std::string("cut \xC3")};
  sim_.ClearRequests();
  // The slots start as failures with another text, so a call that left its slot untouched would
  // not pass for an encoding error.
  base::Result<v1::VolumeSnapshot> writes[3] = {base::Fail("unset"), base::Fail("unset"), base::Fail("unset")};
  ASSERT_NO_THROW({
    writes[0] = v1.VolumeSnapshots("ns1")->Create(ctx_, s, {});
    writes[1] = v1.VolumeSnapshots("ns1")->Update(ctx_, s, {});
    writes[2] = v1.VolumeSnapshots("ns1")->UpdateStatus(ctx_, s, {});
  });
  for (const auto& w : writes) {
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Message().find("cannot encode"), std::string::npos) << w.error().Message();
  }
  EXPECT_TRUE(sim_.Requests().empty());
}

// Stores two good classes and one whose driver is a number. The list call must succeed with 2 of
// the 3 items: an object that cannot be decoded costs only itself.
TEST_F(ClientTest, MalformedListItemIsLeftOut) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(sim_.Create("volumesnapshotclasses", json{{"apiVersion", "snapshot.storage.k8s.io/v1"},
                                                          {"kind", "VolumeSnapshotClass"},
                                                          {"metadata", {{"name", name}}},
                                                          {"driver", "d"},
                                                          {"deletionPolicy", "Delete"}}));
  }
  ASSERT_TRUE(sim_.Create("volumesnapshotclasses", json{{"apiVersion", "snapshot.storage.k8s.io/v1"},
                                                        {"kind", "VolumeSnapshotClass"},
                                                        {"metadata", {{"name", "bad"}}},
                                                        {"driver", 7},
                                                        {"deletionPolicy", "Delete"}}));
  auto list = client_->SnapshotV1().VolumeSnapshotClasses()->List(ctx_, {});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_TRUE(list->items);
  EXPECT_EQ(list->items->size(), 2u);
}

// Watch events of the snapshot kinds are read in place where they can be; what that reading
// would take otherwise (escapes, a repeated label, other event types, malformed objects) ends
// as the Json tree's reading does: the same objects, the same skipped events and lines.
TEST(WatchTest, EventsReadInPlaceAsFromTheTree) {
  // Ten events go in. The first is broken over two lines inside its object, so a line end does not
  // always end an event.
  const std::string body = std::string(R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"1",
      "labels":{"k":"v"}},"spec":{"source":{"persistentVolumeClaimName":"data"}}}}
{"type":"MODIFIED","object":{"metadata":{"name":7}}}
{"type":"MODIFIED","object":{"metadata":{"name":"\u00e9"}}}
{"type":"MODIFIED","object":{"metadata":{"name":"b","labels":{"k":1,"k":"w"}}}}
{"type":"ADDED","type":"DELETED","object":{"metadata":{"name":"c"}}}
{"type":"BOGUS","object":{"metadata":{"name":"d"}}}
{"type":"DELETED","object":[1]}
{"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}}
{"type":"MODIFIED","object":{"metadata":{"name":"e"},"status":{"readyToUse":"yes"}}}
{"type":"ADDED","object":{"metadata":{"name":"f","generation":-0}}}
)");
  httplib::Server server;
  // One request per connection: no kept-alive connection is left over when the server is stopped.
  server.set_keep_alive_max_count(1);
  server.Get(R"(/apis/snapshot.storage.k8s.io/v1/namespaces/ns/volumesnapshots)",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  // Binding happens here and accepting in the thread, so the port is known before the client's
  // configuration is written.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  kube::RestConfig cfg;
  cfg.host = "http://127.0.0.1:" + std::to_string(port);
  cfg.qps = -1;
  auto rest = kube::RestClient::New(cfg);
  ASSERT_TRUE(rest);
  kube::ResourceClient<informers::CachedSnapshot> client(*rest, "ns");
  std::vector<std::string> got;
  base::log::ScopedCapture log(0);
  // Flattens each event into one text: type, name and resource version, then labels and claim if
  // an object was decoded. Empty parts keep their spaces, so a bookmark without a name reads
  // "BOOKMARK", two spaces, "9".
  auto st = client.Watch(base::Context::Background(), {}, [&](kube::WatchEvent<informers::CachedSnapshot>&& ev) {
    std::string seen(kube::WatchEventTypeText(ev.type));
    seen += " " + ev.object.meta.name + " " + ev.object.meta.resourceVersion;
    if (ev.object.obj) {
      for (const auto& [k, v] : ev.object.obj->metadata.labels) seen += " " + k + "=" + v;
      if (ev.object.obj->spec.source.persistentVolumeClaimName)
        seen += " claim=" + *ev.object.obj->spec.source.persistentVolumeClaimName;
    }
    got.push_back(seen);
    return true;
  });
  // The server thread is joined before the assertions, because a failed ASSERT returns from the
  // test and destroying a thread that is still joinable ends the process.
  server.stop();
  serving.join();
  ASSERT_TRUE(st) << st.error().Message();
  // Six of the ten events arrive, and the other four each leave one of the log lines checked
  // below. For a repeated member the last one counts: the label k ends as "w", and ADDED followed
  // by DELETED is a deletion.
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED a 1 k=v claim=data", "MODIFIED \xc3\xa9 ", "MODIFIED b  k=w",
                                           "DELETED c ", "BOOKMARK  9", "ADDED f "}));
  const std::string text = log.All();
  for (const char* line : {"skipping malformed VolumeSnapshot watch event: cannot decode VolumeSnapshot: member \"name\" is not a string",
                           "skipping watch event of unknown type \"BOGUS\"", "skipping DELETED watch event without an object",
                           "skipping malformed VolumeSnapshot watch event: cannot decode VolumeSnapshot: member \"readyToUse\" is not a boolean"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(ClientTest, FactorySharesInformersAndTweaksEveryRequest) {
  // The tweak sets the label selector on the options of the informers' requests. The equals sign
  // inside its value is escaped in the query, hence "team%3Da" below.
  informers::SharedInformerFactory f(client_, 0s, "", [](kube::ListOptions& o) { o.labelSelector = "team=a"; });
  auto a = f.Snapshot().V1().VolumeSnapshots().Informer();
  auto b = f.Snapshot().V1().VolumeSnapshots().Informer();
  // The same pointer must come back, or a second user of the kind would open a list and a watch of
  // its own.
  EXPECT_EQ(a.get(), b.get());
  // The two informers have different types, so their addresses are compared as void pointers.
  EXPECT_NE(static_cast<void*>(a.get()), static_cast<void*>(f.Snapshot().V1().VolumeSnapshotContents().Informer().get()));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  f.Start(ctx);
  // An informer lists before it watches. Once a watch is in the log the list is there too, which
  // is where the minimum of 2 requests below comes from.
  auto watched = [&] {
    for (const auto& r : sim_.Requests())
      if (r.verb == "watch" && r.resource == "volumesnapshots") return true;
    return false;
  };
  testsupport::Eventually(watched, 10s);
  // Cancelling tells the informers to end before Shutdown is called, so the request log is at rest
  // when it is read.
  cancel();
  f.Shutdown();
  int seen = 0;
  for (const auto& r : sim_.Requests()) {
    if (r.resource != "volumesnapshots") continue;
    ++seen;
    EXPECT_NE(r.query.find("labelSelector=team%3Da"), std::string::npos) << r.verb << " " << r.query;
  }
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace tarnwick

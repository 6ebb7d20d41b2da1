/*
 * Exercises the Store directly, without HTTP: versions and conflicts, the split between spec and
 * status, finalizers, watches, paging, and the special rules for services, storage classes, claims
 * and pods. Most tests create an object, feed the returned copy back through Update or Patch, and
 * compare versions or fields. Where events matter, a WatchState is opened at a known version and
 * drained after the writes, so the events it yields are exactly those the writes caused.
 */
#include "store.h"

#include <gtest/gtest.h>

namespace kubesim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The lookup result is dereferenced unchecked, so the name must be one the resource table knows.
// Callers keep the reference, and watches point to the same definition.
const ResourceDef& Def(const char* name) { return *FindResourceByName(name); }

// Versions travel as strings in the object, and get throws if the field is missing or is not a
// string.
std::string Rv(const json& o) { return o["metadata"]["resourceVersion"].get<std::string>(); }

// The name is spliced into the JSON text as it is, so it must not need escaping.
json Svc(const char* name) {
  return json::parse(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":")" + std::string(name) +
                     R"("},"spec":{"ports":[{"port":80}]}})");
}

// Drains what a watch has now, without waiting.
std::vector<json> Drain(Store& s, WatchState& w) {
  std::vector<json> out;
  s.PollWatch(w, std::chrono::steady_clock::now(), out);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The argument bounds the history kept for watches. 1000 is far more than any test here writes,
  // so nothing expires by accident; the expiry test builds its own small store.
  Store store{1000};
  const ResourceDef& svc = Def("services");
  const ResourceDef& vsc = Def("volumesnapshotcontents");
};

TEST_F(StoreTest, ResourceVersionsIncreaseAndNoOpWritesKeepThem) {
  auto a = store.Create(svc, "default", Svc("a"), false, false);
  ASSERT_TRUE(a.has_value());
  auto b = store.Create(svc, "default", Svc("b"), false, false);
  ASSERT_TRUE(b.has_value());
  // Compared as numbers, since as text "10" would sort before "9".
  EXPECT_LT(std::stoull(Rv(*a)), std::stoull(Rv(*b)));
  EXPECT_EQ(std::to_string(store.ResourceVersion()), Rv(*b));

  WatchState w;
  w.def = &svc;
  // Opened at the latest version, so nothing is pending and any event drained later must come from
  // the writes below.
  ASSERT_TRUE(store.BeginWatch(w, Rv(*b), false).has_value());
  // Writing back exactly what is stored changes nothing.
  auto same = store.Update(svc, "default", "a", *a, false, false);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(Rv(*same), Rv(*a));
  // A merge patch replaces an array as a whole. This one still equals the stored array because the
  // protocol and target port it spells out are the defaults the store filled in when the service
  // was created with just port 80.
  auto merge = store.Patch(svc, "default", "a", PatchType::kMerge, json::parse(R"({"spec":{"ports":[{"port":80,"protocol":"TCP","targetPort":80}]}})"), false, false);
  ASSERT_TRUE(merge.has_value());
  EXPECT_EQ(Rv(*merge), Rv(*a));
  EXPECT_TRUE(Drain(store, w).empty());
  // The store's own counter must stand still too, not just the version in the object.
  EXPECT_EQ(std::to_string(store.ResourceVersion()), Rv(*b));
  store.EndWatch(w);
}

TEST_F(StoreTest, StaleUpdateConflictsAndUnconditionalUpdateWins) {
  auto a = store.Create(svc, "default", Svc("a"), false, false);
  json first = *a;
  first["metadata"]["labels"] = {{"x", "1"}};
  auto u1 = store.Update(svc, "default", "a", first, false, false);
  ASSERT_TRUE(u1.has_value());
  // Still carries the version from the create, while the stored object has moved on with the first
  // update.
  json stale = *a;
  stale["metadata"]["labels"] = {{"x", "2"}};
  auto u2 = store.Update(svc, "default", "a", stale, false, false);
  ASSERT_FALSE(u2.has_value());
  EXPECT_EQ(u2.error().code, 409);
  EXPECT_EQ(u2.error().reason, "Conflict");
  EXPECT_EQ(u2.error().message,
            "Operation cannot be fulfilled on services \"a\": the object has been modified; please "
            "apply your changes to the latest version and try again");
  // Without a version there is nothing to compare, so the same content that was just refused now
  // overwrites the newer labels.
  stale["metadata"].erase("resourceVersion");
  EXPECT_TRUE(store.Update(svc, "default", "a", stale, false, false).has_value());
  // A merge patch that names an old version conflicts too.
  auto p = store.Patch(svc, "default", "a", PatchType::kMerge,
                       {{"metadata", {{"resourceVersion", Rv(*a)}}}}, false, false);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().code, 409);
}

TEST_F(StoreTest, StatusSubresourceSplit) {
  json c = json::parse(R"({"metadata":{"name":"c1"},"spec":{"driver":"d","deletionPolicy":"Delete",
      "source":{"volumeHandle":"v"},"volumeSnapshotRef":{"name":"s","namespace":"default"}},
      "status":{"readyToUse":true}})");
  auto created = store.Create(vsc, "", c, false, false);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->contains("status")) << "create drops the status of a resource with a status subresource";
  EXPECT_EQ((*created)["metadata"]["generation"], 1);

  // Built from the returned object, so its version is current and the write cannot fail as a
  // conflict.
  json st = *created;
  st["status"] = {{"readyToUse", false}, {"restoreSize", 1024}};
  // A status write must ignore this change without an error, so the driver is still d afterwards.
  st["spec"]["driver"] = "ignored";
  // The true flag directs the write to the status subresource; the same position is used by Patch
  // below.
  auto s1 = store.Update(vsc, "", "c1", st, true, false);
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ((*s1)["status"]["restoreSize"], 1024);
  EXPECT_EQ((*s1)["spec"]["driver"], "d");
  // Status writes do not count as a change of the desired state, so the generation stays at 1.
  EXPECT_EQ((*s1)["metadata"]["generation"], 1);

  json main = *s1;
  // The reverse case: a main write with a status that differs from the stored one. The stored
  // false must survive, while the new driver is taken and raises the generation from 1 to 2.
  main["status"] = {{"readyToUse", true}};
  main["spec"]["driver"] = "d2";
  auto m1 = store.Update(vsc, "", "c1", main, false, false);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ((*m1)["status"]["readyToUse"], false);
  EXPECT_EQ((*m1)["spec"]["driver"], "d2");
  EXPECT_EQ((*m1)["metadata"]["generation"], 2);

  // Metadata changes leave the generation alone.
  auto m2 = store.Patch(vsc, "", "c1", PatchType::kMerge, {{"metadata", {{"labels", {{"a", "b"}}}}}}, false, false);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ((*m2)["metadata"]["generation"], 2);
  // A status patch only touches the status.
  auto sp = store.Patch(vsc, "", "c1", PatchType::kMerge,
                        json::parse(R"({"spec":{"driver":"x"},"status":{"readyToUse":true}})"), true, false);
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ((*sp)["spec"]["driver"], "d2");
  EXPECT_EQ((*sp)["status"]["readyToUse"], true);
}

TEST_F(StoreTest, CreateRules) {
  struct Case {
    const char* name;
    const char* body;
    int code;
  } cases[] = {
      {"missing name", R"({"metadata":{}})", 422},
      {"bad name", R"({"metadata":{"name":"Bad_Name"}})", 422},
      {"wrong kind", R"({"kind":"Node","metadata":{"name":"x"}})", 400},
      {"wrong apiVersion", R"({"apiVersion":"v2","kind":"Service","metadata":{"name":"x"}})", 400},
      {"not an object", R"([1])", 400},
      {"other namespace", R"({"metadata":{"name":"x","namespace":"other"}})", 400},
      {"version given", R"({"metadata":{"name":"x","resourceVersion":"5"}})", 400},
      {"labels not strings", R"({"metadata":{"name":"x","labels":{"a":1}}})", 422},
  };
  // A body that contradicts the request, such as another kind or namespace, gets 400; a missing or
  // invalid name and labels that are not strings get 422.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.Create(svc, "default", json::parse(c.body), false, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
  }
  EXPECT_TRUE(store.List(svc, {}).value().items.empty()) << "failed creates store nothing";

  auto gen = store.Create(svc, "default", json::parse(R"({"metadata":{"generateName":"web-"}})"), false, false);
  ASSERT_TRUE(gen.has_value());
  std::string name = (*gen)["metadata"]["name"];
  EXPECT_EQ(name.rfind("web-", 0), 0u);
  // The prefix web- has 4 characters and the store appends 5, which makes 9.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_FALSE((*gen)["metadata"]["uid"].get<std::string>().empty());
  EXPECT_FALSE((*gen)["metadata"]["creationTimestamp"].get<std::string>().empty());

  auto dup = store.Create(svc, "default", Svc("a"), false, false);
  ASSERT_TRUE(dup.has_value());
  auto again = store.Create(svc, "default", Svc("a"), false, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, 409);
  // Shares code 409 with a stale update but has its own reason, so a client can tell a taken name
  // from an outdated version.
  EXPECT_EQ(again.error().reason, "AlreadyExists");

  // The namespace has to exist before an object can be created in it; the error names the
  // namespace, not the service.
  auto nons = store.Create(svc, "nowhere", Svc("a"), false, false);
  ASSERT_FALSE(nons.has_value());
  EXPECT_EQ(nons.error().code, 404);
  EXPECT_EQ(nons.error().message, "namespaces \"nowhere\" not found");
}

TEST_F(StoreTest, FinalizersHoldDeletion) {
  json body = Svc("a");
  body["metadata"]["finalizers"] = {"x/one", "x/two"};
  ASSERT_TRUE(store.Create(svc, "default", body, false, false).has_value());
  // Two finalizers are set, so the delete only marks the object with a deletionTimestamp and keeps
  // it.
  auto d = store.Delete(svc, "default", "a", nullptr, false);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE((*d)["metadata"].contains("deletionTimestamp"));
  auto again = store.Delete(svc, "default", "a", nullptr, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Rv(*again), Rv(*d)) << "a second delete changes nothing";

  auto add = store.Patch(svc, "default", "a", PatchType::kJson,
                         json::parse(R"([{"op":"add","path":"/metadata/finalizers/-","value":"x/three"}])"), false, false);
  // Once deletion has begun, finalizers may be removed but not added.
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().code, 422);

  // Removes x/one; x/two remains, so the object is still there.
  auto rm1 = store.Patch(svc, "default", "a", PatchType::kJson,
                         json::parse(R"([{"op":"remove","path":"/metadata/finalizers/0"}])"), false, false);
  ASSERT_TRUE(rm1.has_value());
  EXPECT_TRUE(store.Get(svc, "default", "a").has_value());

  WatchState w;
  w.def = &svc;
  // Opened after the first removal, so the earlier changes are not replayed.
  ASSERT_TRUE(store.BeginWatch(w, Rv(*rm1), false).has_value());
  json last = *rm1;
  last["metadata"]["finalizers"] = json::array();
  // Emptying the list with an ordinary update completes the deletion. Watchers must see a single
  // DELETED event and no MODIFIED before it.
  ASSERT_TRUE(store.Update(svc, "default", "a", last, false, false).has_value());
  EXPECT_FALSE(store.Get(svc, "default", "a").has_value());
  auto evs = Drain(store, w);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"], "DELETED");
  store.EndWatch(w);
}

TEST_F(StoreTest, DeletePreconditions) {
  auto a = store.Create(svc, "default", Svc("a"), false, false);
  // The uid does not match, so the delete is refused and the object stays, which the next delete
  // relies on.
  auto bad = store.Delete(svc, "default", "a", {{"preconditions", {{"uid", "other"}}}}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 409);
  EXPECT_TRUE(store.Delete(svc, "default", "a", {{"preconditions", {{"resourceVersion", Rv(*a)}}}}, false).has_value());
  // The object had no finalizers, so the matching delete removed it at once.
  EXPECT_EQ(store.Delete(svc, "default", "a", nullptr, false).error().code, 404);
}

TEST_F(StoreTest, WatchFromOldVersionIsGone) {
  Store small(3);
  auto first = small.Create(svc, "default", Svc("a"), false, false);
  // Together with a, five creates go into a history with room for three. To resume from a, the
  // store would need the event of b, which has been pushed out.
  for (const char* n : {"b", "c", "d", "e"}) ASSERT_TRUE(small.Create(svc, "default", Svc(n), false, false).has_value());
  WatchState old;
  old.def = &svc;
  auto r = small.BeginWatch(old, Rv(*first), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 410);
  EXPECT_EQ(r.error().reason, "Expired");

  WatchState recent;
  recent.def = &svc;
  // One version back is still covered: exactly one event, the creation of e, is handed out.
  ASSERT_TRUE(small.BeginWatch(recent, std::to_string(small.ResourceVersion() - 1), false).has_value());
  EXPECT_EQ(Drain(small, recent).size(), 1u);
  small.CompactHistory();
  WatchState after;
  after.def = &svc;
  // The same distance that worked before compaction now fails, while starting at the current
  // version still works because it needs no past events.
  EXPECT_EQ(small.BeginWatch(after, std::to_string(small.ResourceVersion() - 1), false).error().code, 410);
  EXPECT_TRUE(small.BeginWatch(after, std::to_string(small.ResourceVersion()), false).has_value());
  small.EndWatch(recent);
  small.EndWatch(after);
}

TEST_F(StoreTest, WatchSelectorsSeeObjectsEnterAndLeave) {
  WatchState w;
  w.def = &svc;
  w.labels = *LabelSelector::Parse("app=web");
  ASSERT_TRUE(store.Create(svc, "default", Svc("a"), false, false).has_value());
  // Version "0" asks for the current objects first. The service exists but has no app label yet,
  // so it is left out.
  ASSERT_TRUE(store.BeginWatch(w, "0", false).has_value());
  EXPECT_TRUE(Drain(store, w).empty()) << "initial list holds only matching objects";
  auto set = [&](const char* value) {
    json p = {{"metadata", {{"labels", {{"app", value ? json(value) : json(nullptr)}}}}}};
    ASSERT_TRUE(store.Patch(svc, "default", "a", PatchType::kMerge, p, false, false).has_value());
  };
  set("web");
  set("web2");
  set("web");
  ASSERT_TRUE(store.Patch(svc, "default", "a", PatchType::kMerge, {{"spec", {{"x", 1}}}}, false, false).has_value());
  std::vector<std::string> types;
  for (const auto& e : Drain(store, w)) types.push_back(e["type"]);
  // Events are relative to the selector, not to the store. Gaining app=web looks like ADDED, and
  // changing it to web2 looks like DELETED although the object lives on. Going back to web is
  // ADDED again, and the spec change made while it matches is MODIFIED.
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "DELETED", "ADDED", "MODIFIED"}));
  store.EndWatch(w);
}

TEST_F(StoreTest, ListPagesAndSelectors) {
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    json s = Svc(n);
    s["metadata"]["labels"] = {{"even", std::string(n) == "b" || std::string(n) == "d" ? "yes" : "no"}};
    ASSERT_TRUE(store.Create(svc, "default", s, false, false).has_value());
  }
  ListOptions o;
  // Five objects in pages of two give 2, 2 and 1. After the first page three remain, and the
  // missing token on the third ends the loop.
  o.limit = 2;
  std::vector<std::string> names;
  int pages = 0;
  while (true) {
    auto l = store.List(svc, o);
    ASSERT_TRUE(l.has_value());
    ++pages;
    for (auto& i : l->items) names.push_back(i["metadata"]["name"]);
    if (pages == 1) { EXPECT_EQ(l->remaining, 3); }
    if (l->continue_token.empty()) break;
    // Each page starts where the previous token points, so a stale token would repeat items and
    // break the comparison of names.
    o.continue_token = l->continue_token;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ListOptions sel;
  sel.labels = *LabelSelector::Parse("even=yes");
  // The objects b and d carry the label.
  EXPECT_EQ(store.List(svc, sel)->items.size(), 2u);
  sel.namespace_ = "kube-system";
  EXPECT_EQ(store.List(svc, sel)->items.size(), 0u);
  ListOptions bad;
  bad.continue_token = "not-a-token!";
  // A token the store did not issue is a client error and must not restart the list from the
  // beginning.
  EXPECT_EQ(store.List(svc, bad).error().code, 400);
}

TEST_F(StoreTest, ServicesGetNodePortsThatSurviveUpdates) {
  json s = Svc("lb");
  s["spec"]["type"] = "LoadBalancer";
  auto c = store.Create(svc, "default", s, false, false);
  ASSERT_TRUE(c.has_value());
  auto port = (*c)["spec"]["ports"][0]["nodePort"];
  ASSERT_TRUE(port.is_number());
  json u = s;  // a client that does not know the node port
  u["metadata"]["labels"] = {{"a", "b"}};
  // The update carries neither a version nor the assigned values. The store has to fill in the
  // node port and cluster IP from the existing object; new ones would break clients that already
  // use them.
  auto up = store.Update(svc, "default", "lb", u, false, false);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ((*up)["spec"]["ports"][0]["nodePort"], port);
  EXPECT_EQ((*up)["spec"]["clusterIP"], (*c)["spec"]["clusterIP"]);
}

}  // namespace
}  // namespace kubesim

namespace kubesim {
namespace {

TEST(StorageKinds, ClassDefaultsAndFixedSettings) {
  Store store{100};
  const ResourceDef& sc = Def("storageclasses");
  EXPECT_EQ(sc.group, "storage.k8s.io");
  // A provisioner is required.
  EXPECT_FALSE(store.Create(sc, "", json::parse(R"({"metadata":{"name":"none"}})"), false, false).has_value());
  auto c = store.Create(sc, "", json::parse(R"({"metadata":{"name":"fast"},"provisioner":"d.example",
                                               "parameters":{"k":"v"}})"), false, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)["reclaimPolicy"], "Delete");
  EXPECT_EQ((*c)["volumeBindingMode"], "Immediate");
  struct Case {
    const char* patch;
    bool ok;
  } cases[] = {{R"({"metadata":{"labels":{"a":"b"}}})", true},
               {R"({"allowVolumeExpansion":true})", true},
               {R"({"parameters":{"k":"w"}})", false},
               {R"({"provisioner":"other"})", false},
               {R"({"reclaimPolicy":"Retain"})", false}};
  // Labels and allowVolumeExpansion can change later; parameters, provisioner and reclaim policy
  // are fixed at creation, and an attempt to change them is a 422.
  for (const auto& k : cases) {
    auto r = store.Patch(sc, "", "fast", PatchType::kMerge, json::parse(k.patch), false, false);
    EXPECT_EQ(r.has_value(), k.ok) << k.patch;
    if (!r) {
      EXPECT_EQ(r.error().code, 422);
    }
  }
}

TEST(StorageKinds, ClaimSpecIsFixedButForRequestsAndBinding) {
  Store store{100};
  const ResourceDef& pvc = Def("persistentvolumeclaims");
  const ResourceDef& pod = Def("pods");
  // This store has no namespace ns of its own, and creating a claim in an unknown one would fail
  // with 404.
  ASSERT_TRUE(store.Create(Def("namespaces"), "", json::parse(R"({"metadata":{"name":"ns"}})"), false, false));
  ASSERT_TRUE(store.Create(Def("storageclasses"), "", json::parse(R"({"metadata":{"name":"fast"},
      "provisioner":"d","allowVolumeExpansion":true})"), false, false));
  ASSERT_TRUE(store.Create(Def("storageclasses"), "", json::parse(R"({"metadata":{"name":"fixed"},"provisioner":"d"})"),
                           false, false));
  // This claim already names a volume, so it counts as bound, and the class is the only reason
  // left to refuse its growth.
  ASSERT_TRUE(store.Create(pvc, "ns", json::parse(R"({"metadata":{"name":"f"},"spec":{"storageClassName":"fixed",
      "volumeName":"pv9","resources":{"requests":{"storage":"1Gi"}}}})"), false, false));
  EXPECT_FALSE(store.Patch(pvc, "ns", "f", PatchType::kMerge,
                           json::parse(R"({"spec":{"resources":{"requests":{"storage":"2Gi"}}}})"), false, false))
      << "the class does not allow expansion";
  auto c = store.Create(pvc, "ns", json::parse(R"({"metadata":{"name":"c"},"spec":{"storageClassName":"fast",
      "accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}}},"status":{"phase":"Bound"}})"),
                        false, false);
  ASSERT_TRUE(c.has_value());
  // The claim was sent as Bound, but a create sets its own starting phase.
  EXPECT_EQ((*c)["status"]["phase"], "Pending");
  struct Case {
    const char* patch;
    bool ok;
  } cases[] = {{R"({"spec":{"resources":{"requests":{"storage":"2Gi"}}}})", false},  // not bound yet
               {R"({"spec":{"volumeName":"pv1"}})", true},
               {R"({"spec":{"resources":{"requests":{"storage":"2Gi"}}}})", true},
               {R"({"spec":{"resources":{"requests":{"storage":"1500Mi"}}}})", false},  // shrinks
               {R"({"spec":{"volumeName":"pv2"}})", false},
               {R"({"spec":{"storageClassName":"slow"}})", false}};
  // The rows build on each other and must run in this order. Growth to 2Gi is refused until the
  // second row sets volumeName, and then the same patch passes. After that 1500Mi is less than the
  // stored 2Gi, which is 2048Mi, so it counts as shrinking. The volume can be set once, so pv2 no
  // longer replaces pv1.
  for (const auto& k : cases)
    EXPECT_EQ(store.Patch(pvc, "ns", "c", PatchType::kMerge, json::parse(k.patch), false, false).has_value(), k.ok)
        << k.patch;
  // A created Pod starts Pending whatever status it was sent with.
  auto p = store.Create(pod, "ns", json::parse(R"({"metadata":{"name":"p"},"spec":{"nodeName":"n1"},
                                                  "status":{"phase":"Running"}})"), false, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["status"]["phase"], "Pending");
}

}  // namespace
}  // namespace kubesim

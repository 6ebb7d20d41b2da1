// The client layer against the in-process stand-in API server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "testsupport/eventually.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kube/leaderelection.h"
#include "kube/patch.h"
#include "kubesim/server.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::Eventually;

// A clock whose waits end at once by moving time to their deadline.
class InstantClock : public Clock {
 public:
  // Takes mu_ itself, so it must not be called with mu_ held.
  TimePoint Now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  // Returns true if pred already holds. Otherwise it moves now_ to the deadline and reports a
  // timeout without asking pred again or touching the caller's condition variable and lock. pred
  // runs before mu_ is taken, so it may read this clock without a deadlock. A deadline in the past
  // adds nothing, so time never goes back.
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    if (pred()) return true;
    std::lock_guard<std::mutex> g(mu_);
    if (deadline > now_) {
      slept_ += deadline - now_;
      now_ = deadline;
    }
    return false;
  }
  // The sum of the waits skipped so far, from which a test learns how long the client would have
  // slept.
  Duration Slept() const {
    std::lock_guard<std::mutex> g(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;  // guards now_, slept_
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
  Duration slept_{};
};

json ServiceJson(const std::string& ns, const std::string& name,
                 std::map<std::string, std::string> labels = {}) {
  // The extra pair of braces round the port makes ports an array holding one object; with one pair
  // fewer it would be a plain object.
  json j = {{"apiVersion", "v1"},
            {"kind", "Service"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"type", "LoadBalancer"}, {"ports", {{{"port", 80}, {"protocol", "TCP"}}}}}}};
  // Without labels the key is left out altogether, so a test that needs a labels object has to
  // create it.
  if (!labels.empty()) j["metadata"]["labels"] = labels;
  return j;
}

// Gives each test its own server with three namespaces and one accepted token, so neither stored
// objects nor recorded requests pass from one test to the next.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::Options o;
    o.token = "good-token";
    // An hour is far longer than a test runs, so no periodic bookmark mixes with the watch events.
    o.bookmark_interval = 1h;
    sim_ = std::make_unique<kubesim::Server>(o);
    ASSERT_TRUE(sim_->Start());
    for (const char* ns : {"ns", "ns1", "ns2"})
      ASSERT_TRUE(sim_->Create("namespaces", {{"apiVersion", "v1"}, {"kind", "Namespace"},
                                              {"metadata", {{"name", ns}}}}));
  }
  RestConfig Config(std::shared_ptr<Clock> clock = nullptr) {
    RestConfig c;
    c.host = sim_->URL();
    c.bearer_token = "good-token";
    c.qps = -1;  // no throttling in tests
    c.clock = std::move(clock);
    return c;
  }
  // Builds a new client set on each call, so a test can hold several independent clients of the
  // same server.
  std::shared_ptr<Clientset> Client(std::shared_ptr<Clock> clock = nullptr) {
    auto c = Clientset::NewForConfig(Config(std::move(clock)));
    EXPECT_TRUE(c);
    return *c;
  }
  std::unique_ptr<kubesim::Server> sim_;
  base::Context bg_ = base::Context::Background();
};

// One service goes through its whole life here, and later steps lean on what earlier ones stored,
// such as the label v.
TEST_F(SimTest, CrudConflictAndNotFound) {
  auto cs = Client();
  auto svcs = cs->Services("ns1");
  auto created = svcs.Create(bg_, Service::Decode(ServiceJson("ns1", "web")));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->meta.uid.empty());
  EXPECT_FALSE(created->meta.resourceVersion.empty());

  // With the version cleared, the name is the one thing left for the server to object to.
  Service again = *created;
  again.meta.resourceVersion.clear();
  auto dup = svcs.Create(bg_, again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().Message();

  auto missing = svcs.Get(bg_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(StatusCodeOf(missing.error()), 404);

  // Both copies hold the resourceVersion of the create. Updating a moves the stored version on, so
  // b's write must be refused and v must stay "a", which is checked again after the patches.
  Service a = *created, b = *created;
  a.meta.labels["v"] = "a";
  auto ua = svcs.Update(bg_, a);
  ASSERT_TRUE(ua) << ua.error().Message();
  b.meta.labels["v"] = "b";  // made from the stale copy
  auto ub = svcs.Update(bg_, b);
  ASSERT_FALSE(ub);
  EXPECT_TRUE(IsConflict(ub.error())) << ub.error().Message();

  // Merge patch of an annotation, JSON patch of a label.
  json mp = {{"metadata", {{"annotations", {{"k", "v"}}}}}};
  auto patched = svcs.Patch(bg_, "web", PatchType::kMergePatch, mp.dump());
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ(patched->meta.annotations.at("k"), "v");
  // A JSON patch add needs its parent object to exist. ServiceJson sent no labels here, so the
  // path is valid only because the update above stored the label v.
  auto jp = svcs.Patch(bg_, "web", PatchType::kJsonPatch,
                       EncodeJsonPatch({{"add", "/metadata/labels/extra", json("1"), ""}}));
  ASSERT_TRUE(jp) << jp.error().Message();
  EXPECT_EQ(jp->meta.labels.at("extra"), "1");
  EXPECT_EQ(jp->meta.labels.at("v"), "a");

  // Status subresource.
  Service st = *jp;
  st.loadBalancerIngress = {{"192.0.2.1", ""}};
  // st was copied from the newest reply, so it carries the current resourceVersion; an older copy
  // could end in a conflict.
  auto us = svcs.UpdateStatus(bg_, st);
  ASSERT_TRUE(us) << us.error().Message();
  EXPECT_EQ(svcs.Get(bg_, "web")->loadBalancerIngress.at(0).ip, "192.0.2.1");

  // Lists: namespaced, all namespaces, label selector.
  ASSERT_TRUE(sim_->Create("services", ServiceJson("ns2", "db", {{"app", "db"}})));
  EXPECT_EQ(svcs.List(bg_)->items.size(), 1u);
  // An empty namespace lists across namespaces: web in ns1 and db in ns2 make two.
  EXPECT_EQ(cs->Services("").List(bg_)->items.size(), 2u);
  ListOptions sel;
  sel.labelSelector = "app=db";
  auto only = cs->Services("").List(bg_, sel);
  ASSERT_EQ(only->items.size(), 1u);
  EXPECT_EQ(only->items[0].meta.name, "db");

  ASSERT_TRUE(svcs.Delete(bg_, "web"));
  EXPECT_TRUE(IsNotFound(svcs.Delete(bg_, "web").error()));

  // Reading the service back cannot tell which path carried the status, so the request log is
  // searched for a PUT to the status subresource.
  auto reqs = sim_->Requests();
  bool saw_status_put = false;
  for (const auto& r : reqs)
    if (r.method == "PUT" && r.path == "/api/v1/namespaces/ns1/services/web/status") saw_status_put = true;
  EXPECT_TRUE(saw_status_put);
}

TEST_F(SimTest, BearerTokenRefusedAndAccepted) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {{"good-token", true}, {"bad-token", false}, {"", false}};
  for (const auto& c : cases) {
    RestConfig cfg = Config();
    cfg.bearer_token = c.token;
    // A wrong or empty token does not stop the client set from being built; it shows only when the
    // first request is answered.
    auto cs = Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs);
    auto r = (*cs)->Nodes().List(bg_);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.token;
    if (!r) {
      EXPECT_TRUE(IsUnauthorized(r.error())) << r.error().Message();
    }
  }
  // A token file is read again when it changes.
  char tmpl[] = "/tmp/kube-token-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
  // array and not a string literal.
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/token";
  std::ofstream(file) << "wrong\n";
  RestConfig cfg = Config();
  // The token from Config() is cleared so that the file is the only source left.
  cfg.bearer_token = "";
  cfg.bearer_token_file = file;
  auto cs = *Clientset::NewForConfig(cfg);
  EXPECT_TRUE(IsUnauthorized(cs->Nodes().List(bg_).error()));
  // The temporary stream closes at the end of the statement, so the new text is on disk before the
  // next request. The same client set is used again, and the line's newline must not count as part
  // of the token.
  std::ofstream(file) << "good-token\n";
  EXPECT_TRUE(cs->Nodes().List(bg_));
  // The token never reaches the recorded request.
  for (const auto& r : sim_->Requests()) EXPECT_EQ(r.body.find("good-token"), std::string::npos);
}

TEST_F(SimTest, ServerFaultsBecomeErrorValues) {
  // The waits of the client end at once on this clock but are still added up, so the retries cost
  // no real time and can be measured.
  auto clock = std::make_shared<InstantClock>();
  auto cs = Client(clock);
  ASSERT_TRUE(sim_->Create("services", ServiceJson("ns", "a")));
  // 429 is retried after Retry-After on the client's clock.
  sim_->InjectFault({.type = kubesim::FaultType::kTooManyRequests, .verb = "get", .times = 2,
                     .retry_after_seconds = 3});
  auto got = cs->Services("ns").Get(bg_, "a");
  ASSERT_TRUE(got) << got.error().Message();
  // Two refusals of 3 seconds each make 6; a backoff added on top of Retry-After, or a third
  // retry, would change the sum.
  EXPECT_EQ(clock->Slept(), Clock::Duration(6s));
  // 500 and 409 faults come back with their reasons.
  sim_->InjectFault({.type = kubesim::FaultType::kInternalError, .verb = "get"});
  auto e500 = cs->Services("ns").Get(bg_, "a");
  ASSERT_FALSE(e500);
  EXPECT_EQ(ReasonOf(e500.error()), StatusReason::kInternalError);
  sim_->InjectFault({.type = kubesim::FaultType::kConflict, .verb = "patch"});
  // An empty merge patch changes nothing, so the conflict can come only from the injected fault.
  auto e409 = cs->Services("ns").Patch(bg_, "a", PatchType::kMergePatch, "{}");
  ASSERT_FALSE(e409);
  EXPECT_TRUE(IsConflict(e409.error()));
  // A server that is not there is a transport error without a reason. (The client goes first:
  // an idle kept-alive connection would hold the server's stop.)
  cs.reset();
  sim_->Stop();
  // Building the client must still succeed with the server down; only the Get may fail.
  auto down = Client(clock)->Services("ns").Get(bg_, "a");
  ASSERT_FALSE(down);
  EXPECT_FALSE(IsApiError(down.error()));
}

TEST_F(SimTest, RequestsWaitForTheRateLimiter) {
  auto clock = std::make_shared<InstantClock>();
  RestConfig cfg = Config(clock);
  // Replaces the -1 from Config(), which turns throttling off.
  cfg.qps = 2;
  cfg.burst = 2;
  auto cs = *Clientset::NewForConfig(cfg);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(cs->Nodes().List(bg_));
  // Two from the burst, then four at 2 per second.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Slept()).count(), 2000);
}

// Requests of one client share its handles between them: a request must not see anything of
// the one before it (method, body, headers), also across threads, error replies and a watch
// cancelled in mid-stream.
TEST_F(SimTest, ReusedHandlesCarryNothingFromEarlierRequests) {
  auto cs = Client();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      auto svcs = cs->Services("ns");
      // Each round sends a POST with a body, a GET that succeeds, a GET that ends in 404 and a
      // DELETE, so that different kinds of request follow each other on the shared handles. Thread
      // and round are both in the name, so no two rounds touch the same object.
      for (int i = 0; i < 15; ++i) {
        const std::string name = "svc-" + std::to_string(t) + "-" + std::to_string(i);
        Service s;
        s.meta.namespace_ = "ns";
        s.meta.name = name;
        auto made = svcs.Create(bg_, s);
        auto got = svcs.Get(bg_, name);
        auto missing = svcs.Get(bg_, name + "-missing");
        auto gone = svcs.Delete(bg_, name);
        // The threads only count their failures; the one assertion comes after the join.
        if (!made || !got || got->meta.name != name || missing || !IsNotFound(missing.error()) || !gone) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A body or content type on a GET could only be left over from an earlier request that had one,
  // such as a POST.
  for (const auto& r : sim_->Requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.body, "") << r.path;
      EXPECT_EQ(r.content_type, "") << r.path;
    }
  }
  // A watch cancelled while it waits for events; the next requests go through as usual.
  auto [ctx, cancel] = bg_.WithCancel();
  // The init capture gives the thread its own copy of the context. The callback returns true to
  // keep the watch going, so the watch ends through the cancel and not by itself.
  std::thread watcher([&, ctx = ctx] {
    ListOptions o;
    (void)cs->Services("ns").Watch(ctx, o, [](WatchEvent<Service>&&) { return true; });
  });
  // Waiting until the server counts the watch makes sure that the cancel hits an open stream and
  // not a request still to be sent.
  ASSERT_TRUE(Eventually([&] { return sim_->OpenWatches() == 1; }));
  cancel();
  watcher.join();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cs->Services("ns").List(bg_)) << i;
}

// Turns the callbacks of an informer into short texts, so that a test can compare a run of changes
// with a list of strings. The handlers keep a pointer to the recorder, so it must stay in place
// for as long as they can be called.
struct Recorder {
  std::mutex mu;  // guards log
  std::vector<std::string> log;
  ResourceEventHandler<Service> Handler() {
    ResourceEventHandler<Service> h;
    h.on_add = [this](const Shared<Service>& s) { Add("add " + s->meta.name); };
    // A resync hands over the cached object as both old and new, so equal pointers tell it from a
    // real change.
    h.on_update = [this](const Shared<Service>& o, const Shared<Service>& n) {
      Add((o == n ? "resync " : "update ") + n->meta.name);
    };
    // A tombstone stands for a delete that was noticed by a new list and not seen on the watch.
    // The notice may come without an object, and then the key is logged instead of the name.
    h.on_delete = [this](const DeleteNotice<Service>& d) {
      Add(std::string(d.tombstone ? "tombstone " : "delete ") + (d.object ? d.object->meta.name : d.key));
    };
    return h;
  }
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(s));
  }
  // Copying and clearing under one lock means that an entry added meanwhile is neither lost nor
  // returned twice.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    auto out = log;
    log.clear();
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu);
    return log.size();
  }
};

// Runs one service informer on its own thread and a fake clock, so resyncs and the pause before a
// new watch happen only when a test steps time.
class InformerTest : public SimTest {
 protected:
  // Returns once the first list is in the cache. Services created before the call reach the
  // handler as adds from that list, later ones through the watch. Without a handler of its own the
  // test gets rec_.
  void StartInformer(Clock::Duration resync = 0s, std::optional<ResourceEventHandler<Service>> handler = {}) {
    clock_ = std::make_shared<FakeClock>();
    cs_ = Client();
    Indexers<Service> idx;
    idx[kNamespaceIndex] = MetaNamespaceIndexFunc<Service>;
    informer_ = std::make_shared<SharedInformer<Service>>(
        NewListWatchFromClient(cs_->Services("")), resync, idx, clock_);
    // Added before Run starts, so the handler is in place when the first list arrives.
    informer_->AddEventHandler(handler ? *handler : rec_.Handler());
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { informer_->Run(ctx); });
    ASSERT_TRUE(WaitForCacheSync(bg_, {[this] { return informer_->HasSynced(); }}));
  }
  void TearDown() override {
    // The cancel has to come first, since Run goes on until its context ends and the join would
    // hang. Both checks allow for a test that stopped before the informer was started.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for at least n entries, lingers a moment to catch surplus ones, then empties the log.
  // The result is sorted, so it says nothing about arrival order and callers must write their
  // expected lists in sorted order.
  std::vector<std::string> Expect(size_t n) {
    EXPECT_TRUE(Eventually([&] { return rec_.Size() >= n; })) << "have " << rec_.Size();
    std::this_thread::sleep_for(20ms);  // anything extra would show up here
    auto got = rec_.Take();
    std::sort(got.begin(), got.end());
    return got;
  }
  // Ends the open watch; the reflector then pauses on the fake clock before it watches again.
  void DropWatchAndHold() {
    sim_->DropWatches(false);
    // The tests that call this run without a resync, so the one waiter is the reflector's pause.
    // From here until the next Step no watch is open, and changes made in between are missed by
    // the informer.
    ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clientset> cs_;
  std::shared_ptr<SharedInformer<Service>> informer_;
  Recorder rec_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(InformerTest, HandlersSeeEveryChangeOnce) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  ASSERT_TRUE(sim_->Create("services", ServiceJson("b", "s2")));
  StartInformer();
  EXPECT_EQ(Expect(2), (std::vector<std::string>{"add s1", "add s2"}));
  auto svcs = cs_->Services("a");
  ASSERT_TRUE(svcs.Create(bg_, Service::Decode(ServiceJson("a", "s3"))));
  auto s1 = *svcs.Get(bg_, "s1");
  s1.meta.labels["x"] = "1";
  ASSERT_TRUE(svcs.Update(bg_, s1));
  ASSERT_TRUE(cs_->Services("b").Delete(bg_, "s2"));
  // Each of the three changes gives one entry, the update of s1 included, though it touched only a
  // label.
  EXPECT_EQ(Expect(3), (std::vector<std::string>{"add s3", "delete s2", "update s1"}));
  EXPECT_EQ(informer_->GetIndexer()->Size(), 2u);
  // The lister reads the informer's cache and not the server, so the new label shows that the
  // update was stored there as well as reported.
  auto cached = Lister<Service>(informer_->GetIndexer()).Namespace("a").Get("s1");
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->meta.labels.at("x"), "1");
  // Still one list: the later changes came in through the watch.
  EXPECT_EQ(informer_->reflector().Lists(), 1);
}

// A quick handler runs on the informer's thread, in the order of the changes; one that throws
// is logged and still gets the changes after.
TEST_F(InformerTest, QuickHandlersRunInOrderOnTheInformersThread) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  auto h = rec_.Handler();
  // Marks the handler to be run directly on the informer's thread, which the thread ids below
  // confirm.
  h.quick = true;
  std::mutex mu;  // guards threads
  std::set<std::thread::id> threads;
  // The recorder's callback is copied out first, because the wrapper that takes its place in
  // h.on_add calls it.
  auto add = h.on_add;
  h.on_add = [&, add](const Shared<Service>& s) {
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    }
    // Recorded before the throw, so "add boom" is in the log although its handler fails.
    add(s);
    if (s->meta.name == "boom") throw std::runtime_error("handler failed");
  };
  base::log::ScopedCapture logs(0);
  StartInformer(0s, h);
  auto svcs = cs_->Services("a");
  ASSERT_TRUE(svcs.Create(bg_, Service::Decode(ServiceJson("a", "boom"))));
  auto s1 = *svcs.Get(bg_, "s1");
  s1.meta.labels["x"] = "1";
  ASSERT_TRUE(svcs.Update(bg_, s1));
  ASSERT_TRUE(svcs.Delete(bg_, "s1"));
  ASSERT_TRUE(Eventually([&] { return rec_.Size() >= 4; }));
  // Taken straight from the recorder and not through Expect, which would sort the entries and hide
  // a wrong order.
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"add s1", "add boom", "update s1", "delete s1"}));
  EXPECT_TRUE(informer_->HandlersIdle());
  EXPECT_EQ(threads, (std::set<std::thread::id>{thread_.get_id()}));
  EXPECT_NE(logs.All().find("event handler failed: handler failed"), std::string::npos) << logs.All();
}

TEST_F(InformerTest, DroppedWatchResumesWithoutLosingEvents) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s2")));
  StartInformer();
  // Clears the two adds from the log, so the next Expect counts only what happened while the watch
  // was down.
  Expect(2);
  DropWatchAndHold();
  // Changes while no watch is open.
  auto svcs = cs_->Services("a");
  ASSERT_TRUE(svcs.Delete(bg_, "s1"));
  auto s2 = *svcs.Get(bg_, "s2");
  s2.meta.labels["x"] = "1";
  ASSERT_TRUE(svcs.Update(bg_, s2));
  ASSERT_TRUE(svcs.Create(bg_, Service::Decode(ServiceJson("a", "s3"))));
  // Ends the reflector's pause. It watches again from the last version it saw, so the server still
  // sends the three changes made meanwhile.
  clock_->Step(1min);
  EXPECT_EQ(Expect(3), (std::vector<std::string>{"add s3", "delete s1", "update s2"}));
  EXPECT_EQ(informer_->reflector().Lists(), 1);  // resumed, not relisted
}

// The delete of s1 can no longer be read from the history. The new list lacks s1 while the cache
// still holds it, and from that difference the informer makes up the delete, reported as a
// tombstone. "same" is equal in both and stays silent.
TEST_F(InformerTest, RelistAfterGoneSynthesisesDeletes) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s2")));
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "same")));
  StartInformer();
  Expect(3);
  DropWatchAndHold();
  auto svcs = cs_->Services("a");
  ASSERT_TRUE(svcs.Delete(bg_, "s1"));
  auto s2 = *svcs.Get(bg_, "s2");
  s2.meta.labels["x"] = "1";
  ASSERT_TRUE(svcs.Update(bg_, s2));
  ASSERT_TRUE(svcs.Create(bg_, Service::Decode(ServiceJson("a", "s3"))));
  sim_->CompactHistory();  // the watch from the old version now gets 410
  clock_->Step(1min);
  // Unchanged objects are not reported again.
  EXPECT_EQ(Expect(3), (std::vector<std::string>{"add s3", "tombstone s1", "update s2"}));
  // The list at the start and the one after the 410.
  EXPECT_EQ(informer_->reflector().Lists(), 2);
  EXPECT_EQ(informer_->GetIndexer()->Size(), 3u);
  // And the informer keeps following changes afterwards.
  ASSERT_TRUE(svcs.Delete(bg_, "same"));
  // A plain delete and no tombstone: this one arrived as an event on the watch opened after the
  // new list.
  EXPECT_EQ(Expect(1), (std::vector<std::string>{"delete same"}));
}

TEST_F(InformerTest, ResyncReplaysTheCache) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  StartInformer(30s);
  Expect(1);
  // A step taken before the timer is set would move the clock without waking anyone, and the
  // resync would not come.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));  // the resync timer
  clock_->Step(30s);
  EXPECT_EQ(Expect(1), (std::vector<std::string>{"resync s1"}));
}

TEST_F(InformerTest, FirstListSlowerThanTheResyncPeriodStillSyncs) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  // The informer is set up by hand because StartInformer waits for the sync, which this test holds
  // back until set_value.
  clock_ = std::make_shared<FakeClock>();
  cs_ = Client();
  auto lw = NewListWatchFromClient(cs_->Services(""));
  // The first list answers only once the resync time has passed.
  std::promise<void> stepped;
  // A shared future can be waited on more than once, so a later list through the wrapper would
  // pass straight through.
  auto late = std::make_shared<std::shared_future<void>>(stepped.get_future().share());
  // The real list function is kept in a copy, since lw.list is about to be replaced by the wrapper
  // that calls it.
  auto list = lw.list;
  lw.list = [list, late](const base::Context& ctx, const ListOptions& o) {
    late->wait();
    return list(ctx, o);
  };
  informer_ = std::make_shared<SharedInformer<Service>>(lw, 30s, Indexers<Service>{}, clock_);
  informer_->AddEventHandler(rec_.Handler());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = cancel;
  thread_ = std::thread([this, ctx = ctx] { informer_->Run(ctx); });
  // One second past the 30 second period, while the first list is still held.
  clock_->Step(31s);
  stepped.set_value();
  ASSERT_TRUE(Eventually([this] { return informer_->HasSynced(); }));
  // The overdue resync follows the first list; the next one comes a period later.
  EXPECT_EQ(Expect(2), (std::vector<std::string>{"add s1", "resync s1"}));
  // The next timer has to be waiting before the clock is stepped by a full period.
  ASSERT_TRUE(clock_->BlockUntilWaiters(1));
  clock_->Step(30s);
  EXPECT_EQ(Expect(1), (std::vector<std::string>{"resync s1"}));
}

TEST_F(InformerTest, MalformedObjectsAreSkipped) {
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "good")));
  json bad = ServiceJson("a", "bad");
  // A string where a list belongs, so the object is sound JSON but cannot be decoded as a Service.
  bad["spec"]["ports"] = "not-a-list";
  if (!sim_->Create("services", bad)) GTEST_SKIP() << "the stand-in refuses malformed objects";
  StartInformer();
  // Both services are on the server, but only the one that decodes is reported; the bad one does
  // not make the whole list fail.
  EXPECT_EQ(Expect(1), (std::vector<std::string>{"add good"}));
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "later")));
  // The watch still works after the skipped object.
  EXPECT_EQ(Expect(1), (std::vector<std::string>{"add later"}));
}

TEST_F(SimTest, FactorySharesAndStartsInformers) {
  auto cs = Client();
  ASSERT_TRUE(sim_->Create("services", ServiceJson("a", "s1")));
  SharedInformerFactory f(cs, 0s);
  // No informer has been asked for yet, so there is nothing to wait for and the result is empty.
  EXPECT_TRUE(f.WaitForCacheSync(bg_).empty());
  auto i1 = f.InformerFor<Service>();
  auto i2 = f.InformerFor<Service>();
  // Asking twice for the same type gives the same informer, so its users share one cache and one
  // watch.
  EXPECT_EQ(i1, i2);
  auto pods = f.InformerFor<Pod>();
  auto [ctx, cancel] = bg_.WithCancel();
  f.Start(ctx);
  f.Start(ctx);  // starts nothing twice
  auto synced = f.WaitForCacheSync(ctx);
  // One entry for each type asked for, Service and Pod, although Start ran twice and Service was
  // requested twice.
  EXPECT_EQ(synced.size(), 2u);
  EXPECT_TRUE(synced[typeid(Service)]);
  EXPECT_EQ(f.ListerFor<Service>().List()->size(), 1u);
  // The context ends before Shutdown, so the informers have already been told to stop.
  cancel();
  f.Shutdown();
}

TEST_F(SimTest, EventsAreAggregatedByCount) {
  auto cs = Client();
  auto b = EventBroadcaster::New();
  b->StartRecordingToSink(std::make_shared<ClientEventSink>(cs));
  auto rec = b->NewRecorder({"tester", ""});
  Pod pod;
  pod.meta.namespace_ = "ns";
  pod.meta.name = "p";
  pod.meta.uid = "u1";
  // Same object, type, reason and message three times: stored as one event with count 3, not as
  // three events.
  for (int i = 0; i < 3; ++i) rec->Event(pod, kEventTypeWarning, "Failed", "it broke");
  rec->Eventf(pod, kEventTypeNormal, "Done", "took {} tries", 3);
  // "Odd" is neither Normal nor Warning, so this event is dropped and two are left below.
  rec->Event(pod, "Odd", "Ignored", "bad type");
  // Events are written in the background; the list is complete only after the flush.
  b->Flush();
  auto events = sim_->List("events", "ns");
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, Event> by_reason;
  for (const auto& e : events) {
    auto ev = Event::Decode(Json(e));
    by_reason[ev.reason] = ev;
  }
  EXPECT_EQ(by_reason["Failed"].count, 3);
  EXPECT_EQ(by_reason["Failed"].type, "Warning");
  EXPECT_EQ(by_reason["Failed"].involvedObject.kind, "Pod");
  EXPECT_EQ(by_reason["Failed"].involvedObject.uid, "u1");
  EXPECT_EQ(by_reason["Failed"].source.component, "tester");
  EXPECT_EQ(by_reason["Done"].message, "took 3 tries");
  EXPECT_EQ(by_reason["Done"].count, 1);
  // When the stored event has gone, a repeat creates it again.
  ASSERT_TRUE(cs->Events("ns").Delete(bg_, by_reason["Failed"].meta.name));
  rec->Event(pod, kEventTypeWarning, "Failed", "it broke");
  b->Flush();
  events = sim_->List("events", "ns");
  ASSERT_EQ(events.size(), 2u);
  // A repeat of a stored event would have raised the count from 3 to 4. The event is created anew,
  // so it starts again at 1.
  for (const auto& e : events)
    if (e.value("reason", "") == "Failed") { EXPECT_EQ(e.value("count", 0), 1); }
  b->Shutdown();
}

// Texts from outside that are no UTF-8 (a proxy's error page cut in a character, stray bytes)
// reach the stored events replaced, first written and repeated; a sink that throws loses its
// one event and the broadcaster goes on.
TEST_F(SimTest, EventsWithBadUtf8AreWrittenValidAndAThrowEndsNothing) {
  // Throws on Create for one reason and passes other events on. Patch is passed on as it is, so
  // repeats take their usual way to the server.
  struct Throwing : EventSink {
    std::shared_ptr<EventSink> next;
    base::Result<Event> Create(const Event& ev) override {
      if (ev.reason == "Throw") throw std::runtime_error("cannot encode");
      return next->Create(ev);
    }
    base::Result<Event> Patch(const Event& ev, const std::string& patch) override { return next->Patch(ev, patch); }
  };
  auto cs = Client();
  auto sink = std::make_shared<Throwing>();
  sink->next = std::make_shared<ClientEventSink>(cs);
  auto b = EventBroadcaster::New();
  b->StartRecordingToSink(sink);
  auto rec = b->NewRecorder({"tester", ""});
  Pod pod;
  pod.meta.namespace_ = "ns";
  pod.meta.name = "p";
  // "<html>" and the x's make 511 bytes, and the first two-byte character follows at bytes 512 and
  // 513. The message checked below keeps just the 511 bytes, with no half character at the cut.
  const std::string page = "<html>" + std::string(505, 'x') + "\xC3\xA9t\xC3\xA9";
  const std::string proxy = ApiErrorFromReply(502, page).Message();
  rec->Event(pod, kEventTypeWarning, "Throw", "lost");
  // Sent twice to cover both ways of writing: the first creates the event and the second raises
  // its count to 2.
  for (int i = 0; i < 2; ++i) rec->Event(pod, kEventTypeWarning, "Proxy", proxy);
  // Three kinds of bad input: 0xFF occurs nowhere in UTF-8, 0xC3 needs a second byte but is
  // followed by "(", and 0xE2 0x82 are the first two bytes of a three-byte character that breaks
  // off.
  rec->Event(pod, kEventTypeWarning, "Stray\xFF", "a\xC3(b\xE2\x82");
  b->Flush();
  std::map<std::string, nlohmann::json> by_reason;
  for (const auto& e : sim_->List("events", "ns")) by_reason[e.value("reason", "")] = e;
  // Three reasons were sent; "Throw" is lost in the sink and the other two are stored.
  ASSERT_EQ(by_reason.size(), 2u);
  EXPECT_EQ(by_reason["Proxy"].value("message", ""),
            "the server responded with the status code 502 (<html>" + std::string(505, 'x') + ")");
  EXPECT_EQ(by_reason["Proxy"].value("count", 0), 2);
  // The replacement character U+FFFD in UTF-8. In the message below each bad byte gets its own, so
  // the broken three-byte character at the end gives two.
  const std::string fffd = "\xEF\xBF\xBD";
  ASSERT_TRUE(by_reason.contains("Stray" + fffd));
  EXPECT_EQ(by_reason["Stray" + fffd].value("message", ""), "a" + fffd + "(b" + fffd + fffd);
  b->Shutdown();
}

// Runs candidates that compete for one Lease on a shared fake clock, each with its own client,
// event broadcaster and thread. A test must join a candidate's thread before the candidate is
// destroyed, as destroying a joinable std::thread ends the program.
class ElectionTest : public SimTest {
 protected:
  struct Candidate {
    std::string id;
    std::atomic<bool> leading{false}, stopped{false};
    std::mutex mu;  // guards leaders
    std::vector<std::string> leaders;
    base::Context::CancelFunc cancel;
    // Declared after what its callbacks touch: destroying the elector joins the threads
    // that run on_new_leader, which must find mu and leaders still alive.
    std::shared_ptr<LeaderElector> le;
    std::thread thread;
  };

  // The candidate is running its election when this returns but need not lead yet, so callers wait
  // for leading. The health adaptor is optional.
  std::unique_ptr<Candidate> Start(const std::string& id, std::shared_ptr<HealthzAdaptor> hc = nullptr) {
    auto c = std::make_unique<Candidate>();
    c->id = id;
    auto cs = Client();
    auto b = EventBroadcaster::New(clock_);
    b->StartRecordingToSink(std::make_shared<ClientEventSink>(cs));
    broadcasters_.push_back(b);
    LeaderElectionConfig cfg;
    cfg.lock = std::make_shared<LeaseLock>(cs, "kube-system", "lock", id, b->NewRecorder({"test/" + id, ""}));
    // The order 15 > 10 > 2 matters: a leader that cannot renew gives up after 10 seconds, before
    // others may take the Lease at 15, and has time for several retries until then.
    cfg.lease_duration = 15s;
    cfg.renew_deadline = 10s;
    cfg.retry_period = 2s;
    cfg.clock = clock_;
    cfg.watchdog = hc;
    // The callbacks hold a plain pointer. It stays valid when the unique_ptr is moved to the
    // caller, but the candidate must outlive its elector's callbacks.
    Candidate* raw = c.get();
    cfg.callbacks.on_started_leading = [raw](const base::Context&) { raw->leading = true; };
    cfg.callbacks.on_stopped_leading = [raw] { raw->stopped = true; };
    cfg.callbacks.on_new_leader = [raw](const std::string& l) {
      std::lock_guard<std::mutex> g(raw->mu);
      raw->leaders.push_back(l);
    };
    auto le = LeaderElector::New(cfg);
    EXPECT_TRUE(le);
    c->le = *le;
    auto [ctx, cancel] = bg_.WithCancel();
    c->cancel = cancel;
    c->thread = std::thread([le = c->le, ctx = ctx] { le->Run(ctx); });
    return c;
  }
  // Ends the election and waits for Run to return, so what Run does on its way out can be checked
  // straight after. The joinable check allows a second call.
  void Stop(Candidate& c) {
    c.cancel();
    if (c.thread.joinable()) c.thread.join();
  }
  // Reads the Lease from the server's store and not through a client; gives nullopt while no
  // candidate has created it.
  std::optional<Lease> StoredLease() {
    auto j = sim_->Get("leases", "kube-system", "lock");
    if (!j) return std::nullopt;
    return Lease::Decode(Json(*j));
  }
  // Runs after the test body, when the candidates, which are locals of the tests, are already
  // gone.
  void TearDown() override {
    for (auto& b : broadcasters_) b->Shutdown();
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::vector<std::shared_ptr<EventBroadcaster>> broadcasters_;
};

TEST_F(ElectionTest, SecondCandidateTakesOverWhenTheLeaderStopsRenewing) {
  auto hc = std::make_shared<HealthzAdaptor>(20s);
  auto a = Start("a", hc);
  ASSERT_TRUE(Eventually([&] { return a->leading.load(); }));
  EXPECT_TRUE(hc->Check());
  auto b = Start("b");
  // b finds the Lease held and waits out its retry period on the clock.
  ASSERT_TRUE(Eventually([&] { return b->le->GetLeader() == "a"; }));
  // Two waiters are a between renewals and b between attempts; stepping earlier could miss one of
  // them.
  ASSERT_TRUE(clock_->BlockUntilWaiters(2));
  EXPECT_FALSE(b->leading);
  // a renews while time passes.
  for (int i = 0; i < 10; ++i) {
    // Ten steps of 2 seconds make 20, more than the 15 second lease, so b would have taken over if
    // a had not renewed. The short real sleep lets the threads wake and finish their requests
    // before time moves on.
    clock_->Step(2s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(a->le->IsLeader());
  EXPECT_FALSE(b->leading);
  EXPECT_TRUE(hc->Check());

  Stop(*a);  // stops renewing without releasing
  EXPECT_TRUE(a->stopped);
  // Time is stepped inside the poll because b has to wake for one retry after another until the
  // lease of a has run out.
  ASSERT_TRUE(Eventually([&] {
    clock_->Step(1s);
    return b->leading.load();
  }, 20s));
  auto lease = StoredLease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->holderIdentity, "b");
  // Taking a new Lease counts as no transition; the change from a to b is the first.
  EXPECT_EQ(lease->leaseTransitions, 1);
  EXPECT_EQ(lease->leaseDurationSeconds, 15);
  // The new-leader notice comes on its own thread, possibly after leading began.
  const std::vector<std::string> seen{"a", "b"};
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(b->mu);
    return b->leaders == seen;
  }));
  {
    // Compared once more outside the poll, so that a failure prints both lists.
    std::lock_guard<std::mutex> g(b->mu);
    EXPECT_EQ(b->leaders, seen);
  }
  // a still believes it leads, but has not renewed for far too long.
  clock_->Step(36s);
  // The 15 seconds of the lease and the 20 given to the adaptor make 35, so a step of 36 is past
  // both.
  auto check = hc->Check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "failed election to renew leadership on lease ");
  Stop(*b);
  // Both candidates have stopped, so after the flush their events are complete on the server.
  for (auto& br : broadcasters_) br->Flush();
  int became = 0;
  for (const auto& e : sim_->List("events", "kube-system")) {
    auto ev = Event::Decode(Json(e));
    if (ev.reason == "LeaderElection" && ev.message.find("became leader") != std::string::npos) ++became;
    EXPECT_EQ(ev.involvedObject.kind, "Lease");
  }
  // One event for a and one for b; the renewals in between add none.
  EXPECT_EQ(became, 2);
}

TEST_F(ElectionTest, LeaderStopsWhenRenewalsFail) {
  auto a = Start("a");
  ASSERT_TRUE(Eventually([&] { return a->leading.load(); }));
  // From here each update of the Lease is refused, so the leader can no longer renew it.
  sim_->InjectFault({.type = kubesim::FaultType::kConflict, .verb = "update", .resource = "leases", .times = -1});
  // Steps of one retry period let the renewals fail one after another until the 10 second deadline
  // has passed and the leader gives up.
  ASSERT_TRUE(Eventually([&] {
    clock_->Step(2s);
    return a->stopped.load();
  }, 20s));
  // Nothing cancelled this candidate: Run returns because leadership was lost, so the join needs
  // no cancel before it.
  if (a->thread.joinable()) a->thread.join();
  sim_->ClearFaults();
}

}  // namespace
}  // namespace kube

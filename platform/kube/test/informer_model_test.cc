// The informer's contract, checked against a scripted API server over random sequences of
// changes and faults. Each sequence is a function of its seed: the server takes one step, then
// waits until the reflector has taken in all it can (it waits in a watch with every event
// delivered, or in a list or watch that the script holds up) before the next step. The
// informer's own threads (ordinary listeners, resync) run freely; the checks hold for every
// interleaving of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "kube/cache.h"
#include "kube/errors.h"
#include "testsupport/eventually.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// The smallest kind the cache takes.
struct Item {
  ObjectMeta meta;
};

std::uint64_t RV(const Item& o) { return std::stoull(o.meta.resourceVersion); }

// Back-off waits of the reflector pass at once; the resync loop waits for the script to step
// the clock.
class ScriptClock : public FakeClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                 const std::function<bool()>& pred) override {
    if (std::this_thread::get_id() == reflector.load()) return pred();
    return FakeClock::WaitUntil(cv, lock, deadline, pred);
  }
  std::atomic<std::thread::id> reflector{};
};

// An API server of one kind with a resource-version counter, an event history and the faults
// the script asks for.
class ScriptedServer {
 public:
  ListWatch<Item> ListWatchFor() {
    ListWatch<Item> lw;
    lw.list = [this](const base::Context& ctx, const ListOptions&) { return List(ctx); };
    lw.watch = [this](const base::Context& ctx, const ListOptions& o,
                      const std::function<bool(WatchEvent<Item>&&)>& fn) { return Watch(ctx, o, fn); };
    return lw;
  }

  // --- Changes; each takes one resource version. ---
  void Create(const std::string& ns, const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    Item o;
    o.meta.namespace_ = ns;
    o.meta.name = name;
    o.meta.uid = "uid-" + std::to_string(++uids_);
    Record(WatchEventType::kAdded, o);
  }
  void Update(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    Item o = objects_.at(key);
    o.meta.labels["v"] = std::to_string(rv_ + 1);
    Record(WatchEventType::kModified, o);
  }
  void Delete(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    Item o = objects_.at(key);
    deleted_.insert(o.meta.uid);
    Record(WatchEventType::kDeleted, o);
  }

  // --- Faults. ---
  void DropWatch() { Signal(drop_); }
  void GoneOnWatch() { Signal(gone_); }
  void FailWatch() { Signal(fail_watch_); }
  void Bookmark() { Signal(bookmark_); }
  // A watch from any version before now gets 410 (the open one goes on).
  void Compact() {
    std::lock_guard<std::mutex> g(mu_);
    floor_ = rv_;
  }
  void FailNextList() {
    std::lock_guard<std::mutex> g(mu_);
    fail_list_ = true;
  }
  // A held list takes its state when it is called and answers once released.
  void HoldLists(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    hold_lists_ = on;
    cv_.notify_all();
  }
  // A cut ends the open watch and holds every request until healed.
  void Cut(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    cut_ = on;
    cv_.notify_all();
  }
  bool cut() const {
    std::lock_guard<std::mutex> g(mu_);
    return cut_;
  }
  std::uint64_t rv() const {
    std::lock_guard<std::mutex> g(mu_);
    return rv_;
  }
  bool holding() const {
    std::lock_guard<std::mutex> g(mu_);
    return hold_lists_;
  }

  // Wakes requests that wait, to look at their context.
  void Wake() {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }
  // Waits until the reflector has taken in everything it can.
  bool Settle() {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, 20s, [&] {
      if (in_list_) return cut_ || hold_lists_;
      if (!in_watch_) return false;
      if (cut_) return true;
      return cursor_ == rv_ && !sending_ && !drop_ && !gone_ && !fail_watch_ && !bookmark_;
    });
    return ok;
  }

  std::map<std::string, Item> Objects() const {
    std::lock_guard<std::mutex> g(mu_);
    return objects_;
  }
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : objects_) out.push_back(k);
    return out;
  }
  bool Deleted(const std::string& uid) const {
    std::lock_guard<std::mutex> g(mu_);
    return deleted_.count(uid) > 0;
  }
  // Whether a watch delivered the deletion of `uid` (else only a relist can tell it).
  bool DeletionWatched(const std::string& uid) const {
    std::lock_guard<std::mutex> g(mu_);
    return watched_deletes_.count(uid) > 0;
  }

 private:
  struct Entry {
    WatchEventType type;
    Item obj;
  };

  void Record(WatchEventType type, Item o) {
    o.meta.resourceVersion = std::to_string(++rv_);
    const std::string key = MetaNamespaceKey(o.meta);
    if (type == WatchEventType::kDeleted) objects_.erase(key);
    else objects_[key] = o;
    history_.push_back({type, std::move(o)});
    cv_.notify_all();
  }
  void Signal(bool& flag) {
    std::lock_guard<std::mutex> g(mu_);
    // Only an open watch that is not cut off hears it.
    if (!in_watch_ || cut_) return;
    flag = true;
    cv_.notify_all();
  }
  static WatchEvent<Item> ErrorEvent(base::Error e) {
    WatchEvent<Item> ev;
    ev.type = WatchEventType::kError;
    ev.error = std::move(e);
    return ev;
  }
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Pred pred) {
    while (!pred()) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, 20ms);
    }
    return !ctx.Done();
  }

  base::Result<ObjectList<Item>> List(const base::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    in_list_ = true;
    cv_.notify_all();
    struct Leave {
      ScriptedServer* s;
      ~Leave() {
        s->in_list_ = false;
        s->cv_.notify_all();
      }
    } leave{this};
    if (!Wait(lock, ctx, [&] { return !cut_; })) return base::Fail("cancelled");
    if (fail_list_) {
      fail_list_ = false;
      return base::Fail(NewApiError(500, StatusReason::kInternalError, "list failed"));
    }
    ObjectList<Item> out;
    out.meta.resourceVersion = std::to_string(rv_);
    for (const auto& [k, v] : objects_) out.items.push_back(v);
    if (!Wait(lock, ctx, [&] { return !hold_lists_ && !cut_; })) return base::Fail("cancelled");
    return out;
  }

  base::Status Watch(const base::Context& ctx, const ListOptions& o,
                     const std::function<bool(WatchEvent<Item>&&)>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    in_watch_ = true;
    drop_ = gone_ = fail_watch_ = bookmark_ = false;
    cursor_ = std::stoull(o.resourceVersion);
    cv_.notify_all();
    struct Leave {
      ScriptedServer* s;
      ~Leave() {
        s->in_watch_ = false;
        s->cv_.notify_all();
      }
    } leave{this};
    if (!Wait(lock, ctx, [&] { return !cut_; })) return base::Ok();
    auto send = [&](WatchEvent<Item> ev) {
      sending_ = true;
      lock.unlock();
      bool more = fn(std::move(ev));
      lock.lock();
      sending_ = false;
      cv_.notify_all();
      return more;
    };
    if (cursor_ < floor_) {
      cursor_ = rv_;  // nothing more comes on this stream
      send(ErrorEvent(NewApiError(410, StatusReason::kExpired, "too old resource version")));
      return base::Ok();
    }
    while (true) {
      bool pending = false;
      if (!Wait(lock, ctx, [&] {
            pending = cursor_ < rv_;
            return cut_ || drop_ || gone_ || fail_watch_ || bookmark_ || pending;
          }))
        return base::Ok();
      if (cut_ || drop_) return base::Ok();
      if (fail_watch_) return base::Fail(NewApiError(500, StatusReason::kInternalError, "watch failed"));
      if (gone_) {
        cursor_ = rv_;
        send(ErrorEvent(NewApiError(410, StatusReason::kGone, "gone")));
        return base::Ok();
      }
      if (pending) {
        const Entry& e = history_[cursor_];  // the entry of version cursor_ + 1
        WatchEvent<Item> ev{e.type, e.obj, std::nullopt};
        if (e.type == WatchEventType::kDeleted) watched_deletes_.insert(e.obj.meta.uid);
        ++cursor_;
        if (!send(std::move(ev))) return base::Ok();
        continue;
      }
      bookmark_ = false;
      Item mark;
      mark.meta.resourceVersion = std::to_string(rv_);
      if (!send({WatchEventType::kBookmark, mark, std::nullopt})) return base::Ok();
    }
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::uint64_t rv_ = 0, uids_ = 0, floor_ = 0;
  std::map<std::string, Item> objects_;
  std::vector<Entry> history_;  // history_[i] has version i + 1
  std::set<std::string> deleted_, watched_deletes_;
  bool in_list_ = false, in_watch_ = false;
  std::uint64_t cursor_ = 0;  // the last version the open watch delivered
  bool sending_ = false;      // the open watch is handing on an event
  bool drop_ = false, gone_ = false, fail_watch_ = false, bookmark_ = false;
  bool fail_list_ = false, hold_lists_ = false, cut_ = false;
};

// What one handler was told, with what the cache held for the key at that moment.
struct Told {
  enum Kind { kAdd, kUpdate, kDelete } kind;
  std::string key, uid, old_uid;
  std::uint64_t rv = 0, old_rv = 0;
  bool tombstone = false;
  bool cached = false;
  std::string cached_uid;
  std::uint64_t cached_rv = 0;
};

class Recorder {
 public:
  Recorder(std::string name, bool quick, std::shared_ptr<Indexer<Item>> cache)
      : name_(std::move(name)), quick_(quick), cache_(std::move(cache)) {}

  ResourceEventHandler<Item> Handler() {
    ResourceEventHandler<Item> h;
    h.quick = quick_;
    h.on_add = [this](const Shared<Item>& o) { Note({Told::kAdd, MetaNamespaceKey(o->meta), o->meta.uid, "", RV(*o)}); };
    h.on_update = [this](const Shared<Item>& old, const Shared<Item>& o) {
      Note({Told::kUpdate, MetaNamespaceKey(o->meta), o->meta.uid, old->meta.uid, RV(*o), RV(*old)});
    };
    h.on_delete = [this](const DeleteNotice<Item>& d) {
      Told t{Told::kDelete, d.key};
      if (d.object) {
        t.uid = d.object->meta.uid;
        t.rv = RV(*d.object);
      }
      t.tombstone = d.tombstone;
      Note(std::move(t));
    };
    return h;
  }

  // Failures against the contract; the server is quiet and every handler idle.
  void Check(const ScriptedServer& server, std::vector<std::string>& fail) const {
    std::lock_guard<std::mutex> g(mu_);
    auto bad = [&](size_t i, const std::string& what) {
      fail.push_back(fmt::format("{} (quick={}) #{} {}: {}", name_, quick_, i, told_[i].key, what));
    };
    struct Seen {
      std::string uid;
      std::uint64_t rv;
    };
    std::map<std::string, Seen> view;            // what the handler was told exists
    std::map<std::string, std::uint64_t> last;   // per key, the newest version told
    std::map<std::string, int> deletes;          // per uid
    std::set<std::string> added;
    for (size_t i = 0; i < told_.size(); ++i) {
      const Told& t = told_[i];
      // The cache holds the change before anyone hears of it.
      if (t.kind == Told::kDelete) {
        if (t.cached && t.cached_uid == t.uid) bad(i, "told of a deletion the cache still holds");
      } else if (!t.cached) {
        if (quick_) bad(i, "told of a version the cache does not hold");
      } else if (quick_ ? (t.cached_uid != t.uid || t.cached_rv != t.rv) : t.cached_rv < t.rv) {
        bad(i, fmt::format("told of version {} while the cache holds {}", t.rv, t.cached_rv));
      }
      // Per key, in order, nothing lost.
      if (auto it = last.find(t.key); it != last.end() && t.rv < it->second)
        bad(i, fmt::format("version {} after {}", t.rv, it->second));
      last[t.key] = std::max(last[t.key], t.rv);
      auto v = view.find(t.key);
      switch (t.kind) {
        case Told::kAdd:
          if (v != view.end()) bad(i, "add of a key already there");
          view[t.key] = {t.uid, t.rv};
          added.insert(t.uid);
          break;
        case Told::kUpdate:
          if (v == view.end()) {
            bad(i, "update of a key never added");
          } else if (v->second.uid != t.old_uid || v->second.rv != t.old_rv) {
            bad(i, fmt::format("update from {} while the last told was {}", t.old_rv, v->second.rv));
          }
          if (t.uid != t.old_uid) bad(i, "update across a new uid");
          view[t.key] = {t.uid, t.rv};
          break;
        case Told::kDelete:
          if (v == view.end() || v->second.uid != t.uid) {
            bad(i, "deletion of an object never added");
          } else {
            view.erase(v);
          }
          ++deletes[t.uid];
          if (t.tombstone == server.DeletionWatched(t.uid))
            bad(i, t.tombstone ? "tombstone for a deletion the watch delivered" : "a relist's deletion without a tombstone");
          break;
      }
    }
    for (const auto& uid : added) {
      const int want = server.Deleted(uid) ? 1 : 0;
      if (deletes[uid] != want) fail.push_back(fmt::format("{}: {} told deleted {} times", name_, uid, deletes[uid]));
    }
    std::map<std::string, Seen> want;
    for (const auto& [k, o] : server.Objects()) want[k] = {o.meta.uid, RV(o)};
    for (const auto& [k, s] : want) {
      auto v = view.find(k);
      if (v == view.end() || v->second.uid != s.uid || v->second.rv != s.rv)
        fail.push_back(fmt::format("{}: {} ends unlike the server (told {})", name_, k,
                                   v == view.end() ? std::string("nothing") : std::to_string(v->second.rv)));
    }
    for (const auto& [k, s] : view)
      if (!want.count(k)) fail.push_back(fmt::format("{}: {} is gone from the server but not for the handler", name_, k));
  }

 private:
  void Note(Told t) {
    if (auto c = cache_->GetByKey(t.key)) {
      t.cached = true;
      t.cached_uid = c->meta.uid;
      t.cached_rv = RV(*c);
    }
    std::lock_guard<std::mutex> g(mu_);
    told_.push_back(std::move(t));
  }

  const std::string name_;
  const bool quick_;
  std::shared_ptr<Indexer<Item>> cache_;
  mutable std::mutex mu_;  // guards told_
  std::vector<Told> told_;
};

// A row of the seed table: how often each step comes up.
struct Mix {
  const char* name;
  std::uint32_t first_seed;
  int seeds;
  int steps;
  // Weights of: create, update, delete, recreate, drop, gone, failed watch, bookmark,
  // compaction, failed list, slow list (toggle), cut (toggle), resync tick.
  std::vector<int> weights;
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

enum Step {
  kCreate, kUpdate, kDelete, kRecreate, kDrop, kGone, kFailWatch, kBookmark, kCompact, kFailList, kSlowList,
  kCut, kTick, kSteps
};
constexpr const char* kStepNames[] = {"create", "update", "delete", "recreate", "drop", "gone", "fail-watch",
                                      "bookmark", "compact", "fail-list", "", "", "tick"};

// Runs one sequence; returns the failures, with the steps that led there.
std::vector<std::string> RunSequence(const Mix& mix, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::vector<std::string> names = {"a/x", "a/y", "a/z", "a/w", "b/x", "b/y", "b/z", "b/w"};
  std::vector<std::string> trace;
  std::vector<std::string> fail;

  auto clock = std::make_shared<ScriptClock>();
  ScriptedServer server;
  auto create_free = [&] {
    auto have = server.Keys();
    std::vector<std::string> free;
    for (const auto& n : names)
      if (std::find(have.begin(), have.end(), n) == have.end()) free.push_back(n);
    if (free.empty()) return false;
    const std::string key = free[pick(static_cast<int>(free.size()))];
    server.Create(key.substr(0, 1), key.substr(2));
    trace.push_back("create " + key);
    return true;
  };
  // Objects before the first list.
  for (int i = pick(4); i > 0; --i) create_free();
  if (pick(3) == 0) server.HoldLists(true);

  Indexers<Item> idx;
  idx[kNamespaceIndex] = MetaNamespaceIndexFunc<Item>;
  SharedInformer<Item> informer(server.ListWatchFor(), 0s, idx, clock);
  auto cache = informer.GetIndexer();
  std::vector<std::unique_ptr<Recorder>> recorders;
  auto add = [&](const std::string& name, bool quick, Clock::Duration resync) {
    recorders.push_back(std::make_unique<Recorder>(name, quick, cache));
    informer.AddEventHandlerWithResyncPeriod(recorders.back()->Handler(), resync);
  };
  add("quick", true, 0s);
  add("ordinary", false, 0s);
  add("quick-resync", true, 10min);
  add("ordinary-resync", false, 10min);

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto wake = ctx.OnCancel([&server] { server.Wake(); });
  std::thread runner([&, ctx = ctx] {
    clock->reflector = std::this_thread::get_id();
    informer.Run(ctx);
  });
  auto settle = [&] {
    if (!server.Settle()) fail.push_back("the reflector did not settle");
    return fail.empty();
  };

  bool ok = settle();
  for (int s = 0; ok && s < mix.steps; ++s) {
    if (s == mix.steps / 2) {
      const bool quick = pick(2) == 0;
      add(quick ? "late-quick" : "late-ordinary", quick, 0s);
    }
    std::discrete_distribution<int> d(mix.weights.begin(), mix.weights.end());
    const int step = d(rng);
    auto keys = server.Keys();
    const std::string some = keys.empty() ? "" : keys[pick(static_cast<int>(keys.size()))];
    switch (step) {
      case kCreate:
        if (!create_free()) continue;
        break;
      case kUpdate:
        if (some.empty()) continue;
        server.Update(some);
        trace.push_back("update " + some);
        break;
      case kDelete:
        if (some.empty()) continue;
        server.Delete(some);
        trace.push_back("delete " + some);
        break;
      case kRecreate:
        if (some.empty()) continue;
        server.Delete(some);
        server.Create(some.substr(0, 1), some.substr(2));
        trace.push_back("recreate " + some);
        break;
      case kDrop: server.DropWatch(); break;
      case kGone: server.GoneOnWatch(); break;
      case kFailWatch: server.FailWatch(); break;
      case kBookmark: server.Bookmark(); break;
      case kCompact: server.Compact(); break;
      case kFailList: server.FailNextList(); break;
      case kSlowList:
        server.HoldLists(!server.holding());
        trace.push_back(server.holding() ? "hold lists" : "release lists");
        break;
      case kCut:
        server.Cut(!server.cut());
        trace.push_back(server.cut() ? "cut" : "heal");
        break;
      case kTick: clock->Step(10min); break;
    }
    if (step > kRecreate && step != kSlowList && step != kCut) trace.push_back(kStepNames[step]);
    trace.back() += fmt::format("@{}", server.rv());
    ok = settle();
  }
  // Quiet: everything released, every handler done.
  server.Cut(false);
  server.HoldLists(false);
  trace.push_back("quiet");
  if (ok && settle() &&
      !testsupport::Eventually([&] { return informer.HasSynced() && informer.HandlersIdle(); }, 20s, 1ms))
    fail.push_back("the handlers did not become idle");
  if (fail.empty()) {
    std::map<std::string, std::pair<std::string, std::string>> want, have;
    for (const auto& [k, o] : server.Objects()) want[k] = {o.meta.uid, o.meta.resourceVersion};
    for (const auto& o : cache->List()) have[MetaNamespaceKey(o->meta)] = {o->meta.uid, o->meta.resourceVersion};
    if (want != have) fail.push_back("the cache differs from the server");
    for (const auto& r : recorders) r->Check(server, fail);
  }
  cancel();
  runner.join();
  if (!fail.empty()) {
    std::ostringstream s;
    for (const auto& t : trace) s << t << "; ";
    fail.push_back(fmt::format("{} seed {}: {}", mix.name, seed, s.str()));
  }
  return fail;
}

class InformerContract : public ::testing::TestWithParam<Mix> {};

TEST_P(InformerContract, HoldsForEverySeed) {
  const Mix& mix = GetParam();
  base::log::ScopedCapture quiet(0);  // the reflector's warnings about the faults
  int failed = 0;
  // INFORMER_MODEL_SEED=<seed> replays one sequence of every row.
  const char* one = std::getenv("INFORMER_MODEL_SEED");
  for (int i = 0; i < (one ? 1 : mix.seeds); ++i) {
    auto fail = RunSequence(mix, one ? static_cast<std::uint32_t>(std::stoul(one)) : mix.first_seed + static_cast<std::uint32_t>(i));
    if (fail.empty()) continue;
    std::string text;
    for (size_t j = 0; j < fail.size() && j < 8; ++j) text += fail[j] + "\n";
    if (fail.size() > 8) text += "...\n" + fail.back() + "\n";
    ADD_FAILURE() << text;
    if (++failed >= 3) break;
  }
}

// A watch that tells of an object under a key the cache holds with another UID (its deletion was
// never told) reaches the handlers as that object's deletion and a new object, never as an
// update from one object to another.
TEST(InformerWatch, AnotherObjectUnderACachedKeyIsADeletionAndAnAdd) {
  auto item = [](const std::string& uid, const std::string& rv) {
    Item o;
    o.meta.namespace_ = "a";
    o.meta.name = "x";
    o.meta.uid = uid;
    o.meta.resourceVersion = rv;
    return o;
  };
  struct Case {
    const char* desc;
    WatchEventType type;
    std::string uid;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"added, another uid",
       WatchEventType::kAdded,
       "uid-2",
       {"add uid-1", "delete uid-1 tombstone", "add uid-2"}},
      {"modified, another uid",
       WatchEventType::kModified,
       "uid-2",
       {"add uid-1", "delete uid-1 tombstone", "add uid-2"}},
      {"modified, same uid",
       WatchEventType::kModified,
       "uid-1",
       {"add uid-1", "update uid-1 -> uid-1"}},
  };
  for (const auto& c : cases) {
    std::atomic<bool> sent{false};
    ListWatch<Item> lw;
    lw.list = [&](const base::Context&, const ListOptions&) -> base::Result<ObjectList<Item>> {
      ObjectList<Item> l;
      l.meta.resourceVersion = "1";
      l.items.push_back(item("uid-1", "1"));
      return l;
    };
    lw.watch = [&](const base::Context& ctx, const ListOptions&,
                   const std::function<bool(WatchEvent<Item>&&)>& fn) -> base::Status {
      if (!sent.exchange(true)) fn(WatchEvent<Item>{c.type, item(c.uid, "2"), std::nullopt});
      ctx.WaitUntilDone();
      return base::Ok();
    };
    SharedInformer<Item> informer(lw, 0s);
    std::mutex mu;  // guards told
    std::vector<std::string> told;
    ResourceEventHandler<Item> h;
    h.on_add = [&](const Shared<Item>& o) {
      std::lock_guard<std::mutex> g(mu);
      told.push_back("add " + o->meta.uid);
    };
    h.on_update = [&](const Shared<Item>& o, const Shared<Item>& n) {
      std::lock_guard<std::mutex> g(mu);
      told.push_back("update " + o->meta.uid + " -> " + n->meta.uid);
    };
    h.on_delete = [&](const DeleteNotice<Item>& d) {
      std::lock_guard<std::mutex> g(mu);
      told.push_back("delete " + (d.object ? d.object->meta.uid : std::string("?")) +
                     (d.tombstone ? " tombstone" : ""));
    };
    h.quick = true;
    informer.AddEventHandler(h);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::lock_guard<std::mutex> g(mu);
      return told.size() >= c.want.size();
    })) << c.desc;
    cancel();
    runner.join();
    EXPECT_EQ(told, c.want) << c.desc;
    auto cached = informer.GetIndexer()->GetByKey("a/x");
    ASSERT_TRUE(cached) << c.desc;
    EXPECT_EQ(cached->meta.uid, c.uid) << c.desc;
  }
}

//                                         cre upd del rec drp gon fw  bm  cmp fl  sl  cut tick
INSTANTIATE_TEST_SUITE_P(
    SeedTable, InformerContract,
    ::testing::Values(Mix{"watch", 1000, 60, 40, {6, 6, 4, 2, 2, 0, 0, 2, 0, 0, 0, 0, 0}},
                      Mix{"relists", 2000, 80, 40, {5, 5, 4, 2, 1, 2, 1, 1, 2, 1, 0, 3, 0}},
                      Mix{"slow-lists", 3000, 60, 40, {5, 5, 4, 2, 1, 2, 1, 1, 2, 0, 3, 2, 0}},
                      Mix{"everything", 4000, 100, 50, {4, 4, 3, 2, 1, 1, 1, 1, 2, 1, 2, 2, 1}}),
    [](const ::testing::TestParamInfo<Mix>& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace kube

// The watch cache: a thread-safe indexed store, the Reflector that fills it by list and watch,
// shared informers that tell handlers about changes, listers, and an informer factory.
//
// Everything is generic over an object type T that satisfies kube::Object (see meta.h), so
// further kinds get caches by providing their record and codec.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kube/client.h"
#include "kube/clock.h"
#include "kube/errors.h"
#include "kube/meta.h"
#include "kube/selector.h"

namespace kube {

inline constexpr const char* kNamespaceIndex = "namespace";

template <class T>
using IndexFunc = std::function<std::vector<std::string>(const T&)>;
template <class T>
using Indexers = std::map<std::string, IndexFunc<T>>;

template <class T>
std::vector<std::string> MetaNamespaceIndexFunc(const T& obj) {
  return {obj.meta.namespace_};
}

// The last state of an object whose deletion the cache missed (seen only on a relist).
template <class T>
struct DeletedFinalStateUnknown {
  std::string key;
  Shared<T> obj;  // may be null
};

// A thread-safe keyed store with secondary indexes. Objects are shared and immutable.
template <class T>
class Indexer {
 public:
  using Ptr = Shared<T>;
  using KeyFunc = std::function<std::string(const T&)>;

  explicit Indexer(Indexers<T> indexers = {},
                   KeyFunc key = [](const T& o) { return MetaNamespaceKey(o.meta); })
      : key_(std::move(key)), indexers_(std::move(indexers)) {}

  std::string KeyOf(const T& obj) const { return key_(obj); }

  void Add(Ptr obj) { Update(std::move(obj)); }
  void Update(Ptr obj) {
    std::string key = key_(*obj);
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      Index(key, *obj);
      items_.emplace(std::move(key), std::move(obj));
      return;
    }
    Reindex(key, *it->second, *obj);
    it->second = std::move(obj);
  }
  void Delete(const T& obj) { DeleteKey(key_(obj)); }
  void DeleteKey(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    Unindex(key, *it->second);
    items_.erase(it);
  }
  // Replaces the whole content.
  void Replace(std::vector<Ptr> objs) {
    std::lock_guard<std::mutex> g(mu_);
    items_.clear();
    indices_.clear();
    for (auto& o : objs) {
      std::string key = key_(*o);
      Index(key, *o);
      items_[key] = std::move(o);
    }
  }

  Ptr GetByKey(const std::string& key) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  Ptr Get(const T& obj) const { return GetByKey(key_(obj)); }
  std::vector<Ptr> List() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Ptr> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    return out;
  }
  std::vector<std::string> ListKeys() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(k);
    return out;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

  // The objects whose index `name` holds `value`, in key order; at most `limit` of them, so a
  // caller that needs only the first few does not copy out a large set under the lock.
  base::Result<std::vector<Ptr>> ByIndex(const std::string& name, const std::string& value,
                                         size_t limit = SIZE_MAX) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!indexers_.count(name)) return base::Fail(fmt::format("Index with name {} does not exist", name));
    std::vector<Ptr> out;
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return out;
    auto set = idx->second.find(value);
    if (set == idx->second.end()) return out;
    out.reserve(std::min(limit, set->second.size()));
    for (const auto& key : set->second) {
      if (out.size() >= limit) break;
      out.push_back(items_.at(key));
    }
    return out;
  }
  base::Result<std::vector<std::string>> IndexKeys(const std::string& name,
                                                   const std::string& value) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!indexers_.count(name)) return base::Fail(fmt::format("Index with name {} does not exist", name));
    std::vector<std::string> out;
    auto idx = indices_.find(name);
    if (idx == indices_.end()) return out;
    auto set = idx->second.find(value);
    if (set != idx->second.end()) out.assign(set->second.begin(), set->second.end());
    return out;
  }
  // Adds indexes; existing objects are indexed at once.
  base::Status AddIndexers(Indexers<T> more) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [name, fn] : more) {
      if (indexers_.count(name)) return base::Fail(fmt::format("indexer conflict: {}", name));
    }
    for (auto& [name, fn] : more) {
      for (const auto& [key, obj] : items_)
        for (const auto& v : fn(*obj)) indices_[name][v].insert(key);
      indexers_.emplace(name, std::move(fn));
    }
    return base::Ok();
  }

 private:
  void Index(const std::string& key, const T& obj) {
    for (const auto& [name, fn] : indexers_)
      for (const auto& v : fn(obj)) indices_[name][v].insert(key);
  }
  // Moves `key` from the index values of `old` to those of `obj`; an index whose values stay
  // is left as it is.
  void Reindex(const std::string& key, const T& old, const T& obj) {
    for (const auto& [name, fn] : indexers_) {
      auto before = fn(old), after = fn(obj);
      if (before == after) continue;
      auto& idx = indices_[name];
      for (const auto& v : before) {
        auto it = idx.find(v);
        if (it == idx.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) idx.erase(it);
      }
      for (const auto& v : after) idx[v].insert(key);
    }
  }
  void Unindex(const std::string& key, const T& obj) {
    for (const auto& [name, fn] : indexers_) {
      auto& idx = indices_[name];
      for (const auto& v : fn(obj)) {
        auto it = idx.find(v);
        if (it == idx.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) idx.erase(it);
      }
    }
  }

  KeyFunc key_;
  mutable std::mutex mu_;  // guards items_, indexers_, indices_
  std::unordered_map<std::string, Ptr> items_;
  Indexers<T> indexers_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> indices_;
};

// How a reflector lists and watches.
template <class T>
struct ListWatch {
  std::function<base::Result<ObjectList<T>>(const base::Context&, const ListOptions&)> list;
  std::function<base::Status(const base::Context&, const ListOptions&,
                             const std::function<bool(WatchEvent<T>&&)>&)>
      watch;
};

template <Object T>
ListWatch<T> NewListWatchFromClient(ResourceClient<T> client,
                                    std::function<void(ListOptions&)> tweak = {}) {
  ListWatch<T> lw;
  lw.list = [client, tweak](const base::Context& ctx, const ListOptions& o) {
    ListOptions opts = o;
    if (tweak) tweak(opts);
    return client.List(ctx, opts);
  };
  lw.watch = [client, tweak](const base::Context& ctx, const ListOptions& o,
                             const std::function<bool(WatchEvent<T>&&)>& fn) {
    ListOptions opts = o;
    if (tweak) tweak(opts);
    return client.Watch(ctx, opts, fn);
  };
  return lw;
}

// What a reflector feeds.
template <class T>
class ReflectorSink {
 public:
  virtual ~ReflectorSink() = default;
  virtual void OnReplace(std::vector<Shared<T>> objs, const std::string& resource_version) = 0;
  virtual void OnAdd(Shared<T> obj) = 0;
  virtual void OnUpdate(Shared<T> obj) = 0;
  virtual void OnDelete(Shared<T> obj) = 0;
};

// Exponential back-off with jitter for retries of list and watch.
class Backoff {
 public:
  Backoff(Clock::Duration initial, Clock::Duration max, double factor = 2.0, double jitter = 1.0)
      : initial_(initial), max_(max), factor_(factor), jitter_(jitter), next_(initial) {}
  // The next wait: the current step plus up to jitter * step at random; then the step grows.
  Clock::Duration Next();
  void Reset() { next_ = initial_; }
  Clock::Duration Current() const { return next_; }

 private:
  Clock::Duration initial_, max_;
  double factor_, jitter_;
  Clock::Duration next_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// Lists, then watches from the list's resource version. On 410 Gone it lists again (the sink
// turns what disappeared into tombstones); a dropped watch is resumed from the last resource
// version seen; failures are retried with back-off.
template <class T>
class Reflector {
 public:
  Reflector(std::string name, ListWatch<T> lw, ReflectorSink<T>* sink,
            std::shared_ptr<Clock> clock = RealClock())
      : name_(std::move(name)), lw_(std::move(lw)), sink_(sink), clock_(std::move(clock)),
        backoff_(std::chrono::milliseconds(800), std::chrono::seconds(30)) {}

  // Runs until ctx is done.
  void Run(const base::Context& ctx) {
    while (!ctx.Done()) {
      auto st = ListAndWatch(ctx);
      if (ctx.Done()) return;
      if (!st) {
        LOG_WARNING("{}: failed to list and watch: {}", name_, st.error().Message());
        clock_->Sleep(ctx, backoff_.Next());
      }
    }
  }

  std::string LastSyncResourceVersion() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_rv_;
  }
  // Number of full lists made (for tests and metrics).
  int Lists() const { return lists_.load(); }

  // One list followed by watches; returns ok to ask for a new list at once.
  base::Status ListAndWatch(const base::Context& ctx) {
    auto list = lw_.list(ctx, ListOptions{});
    if (!list) return base::Fail(base::Error::Wrap("list", list.error()));
    ++lists_;
    std::vector<Shared<T>> objs;
    objs.reserve(list->items.size());
    for (auto& item : list->items) objs.push_back(std::make_shared<const T>(std::move(item)));
    sink_->OnReplace(std::move(objs), list->meta.resourceVersion);
    SetRV(list->meta.resourceVersion);
    backoff_.Reset();

    std::uniform_int_distribution<int> dist(300, 599);
    while (!ctx.Done()) {
      ListOptions opts;
      opts.resourceVersion = LastSyncResourceVersion();
      opts.allowWatchBookmarks = true;
      {
        std::lock_guard<std::mutex> g(mu_);
        opts.timeoutSeconds = dist(rng_);
      }
      bool gone = false;
      int events = 0;
      auto started = clock_->Now();
      auto st = lw_.watch(ctx, opts, [&](WatchEvent<T>&& ev) {
        if (ctx.Done()) return false;
        ++events;
        switch (ev.type) {
          case WatchEventType::kError:
            if (ev.error && IsGone(*ev.error)) {
              LOG_V(2, "{}: watch closed with: {}", name_, ev.error->Message());
              gone = true;
            } else {
              LOG_WARNING("{}: watch error: {}", name_,
                          ev.error ? ev.error->Message() : std::string("unknown"));
            }
            return false;
          case WatchEventType::kBookmark:
            if (!ev.object.meta.resourceVersion.empty()) SetRV(ev.object.meta.resourceVersion);
            return true;
          default:
            break;
        }
        std::string rv = ev.object.meta.resourceVersion;
        auto obj = std::make_shared<const T>(std::move(ev.object));
        if (ev.type == WatchEventType::kAdded) sink_->OnAdd(std::move(obj));
        else if (ev.type == WatchEventType::kModified) sink_->OnUpdate(std::move(obj));
        else sink_->OnDelete(std::move(obj));
        if (!rv.empty()) SetRV(rv);
        return true;
      });
      if (ctx.Done()) return base::Ok();
      if (gone) return base::Ok();  // relist at once
      if (!st) {
        if (IsGone(st.error())) return base::Ok();
        return base::Fail(base::Error::Wrap("watch", st.error()));
      }
      // The stream ended; resume from the last version. A server that ends watches at once
      // is not hammered.
      if (events == 0 && clock_->Since(started) < std::chrono::seconds(1)) {
        if (!clock_->Sleep(ctx, backoff_.Next())) return base::Ok();
      } else {
        backoff_.Reset();
      }
    }
    return base::Ok();
  }

 private:
  void SetRV(const std::string& rv) {
    std::lock_guard<std::mutex> g(mu_);
    last_rv_ = rv;
  }

  std::string name_;
  ListWatch<T> lw_;
  ReflectorSink<T>* sink_;
  std::shared_ptr<Clock> clock_;
  Backoff backoff_;
  mutable std::mutex mu_;  // guards last_rv_, rng_
  std::string last_rv_;
  std::mt19937 rng_{std::random_device{}()};
  std::atomic<int> lists_{0};
};

// What a deletion handler gets: the object, or the last known state when the informer missed
// the deletion (tombstone; object may then be null).
template <class T>
struct DeleteNotice {
  Shared<T> object;
  bool tombstone = false;
  std::string key;
};

template <class T>
struct ResourceEventHandler {
  std::function<void(const Shared<T>&)> on_add;
  std::function<void(const Shared<T>& old_obj, const Shared<T>& new_obj)> on_update;
  std::function<void(const DeleteNotice<T>&)> on_delete;
  // Handlers that only hand the object on (queue a key) and never block: they run on the
  // informer's own thread, in order, instead of on a thread of their own.
  bool quick = false;
};

// The parts of an informer that a factory and WaitForCacheSync need.
class InformerBase {
 public:
  virtual ~InformerBase() = default;
  virtual void Run(const base::Context& ctx) = 0;
  virtual bool HasSynced() const = 0;
};

namespace internal {

// Delivers notifications to one handler on a thread of its own, in order, with an unbounded
// buffer so that a slow handler never holds up the cache or other handlers. A quick handler
// is called at once instead, by the informer thread that pushes (under its process lock).
template <class T>
class Listener {
 public:
  struct Note {
    enum Kind { kAdd, kUpdate, kDelete } kind;
    Shared<T> old_obj, obj;
    DeleteNotice<T> del;
  };
  Listener(ResourceEventHandler<T> h, Clock::Duration resync) : handler_(std::move(h)), resync_(resync) {}

  void Push(Note n) {
    if (handler_.quick) {
      Deliver(n);
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    notes_.push_back(std::move(n));
    cv_.notify_one();
  }
  void Start() {
    if (!handler_.quick) thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  bool Idle() const {
    std::lock_guard<std::mutex> g(mu_);
    return notes_.empty() && !busy_;
  }
  Clock::Duration resync() const { return resync_; }
  Clock::TimePoint next_resync;  // written only under the informer's process lock

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !notes_.empty(); });
      if (stop_) return;
      Note n = std::move(notes_.front());
      notes_.pop_front();
      busy_ = true;
      lock.unlock();
      Deliver(n);
      lock.lock();
      busy_ = false;
    }
  }

  void Deliver(const Note& n) {
    try {
      if (n.kind == Note::kAdd && handler_.on_add) handler_.on_add(n.obj);
      else if (n.kind == Note::kUpdate && handler_.on_update) handler_.on_update(n.old_obj, n.obj);
      else if (n.kind == Note::kDelete && handler_.on_delete) handler_.on_delete(n.del);
    } catch (const std::exception& e) {
      LOG_ERROR("event handler failed: {}", e.what());
    }
  }

  ResourceEventHandler<T> handler_;
  const Clock::Duration resync_;
  mutable std::mutex mu_;  // guards notes_, stop_, busy_
  std::condition_variable cv_;
  std::deque<Note> notes_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace internal

// A cache of one kind kept current by a Reflector, with handlers told of every change. On
// every path (list, watch, resync, a handler added late) the cache holds a change before any
// handler is told of it, so a handler, or the worker it wakes, finds at least that version.
template <class T>
class SharedInformer : public InformerBase, private ReflectorSink<T> {
 public:
  using Ptr = Shared<T>;

  SharedInformer(ListWatch<T> lw, Clock::Duration default_resync, Indexers<T> indexers = {},
                 std::shared_ptr<Clock> clock = RealClock())
      : clock_(std::move(clock)),
        indexer_(std::make_shared<Indexer<T>>(std::move(indexers))),
        default_resync_(default_resync),
        reflector_(std::string("informer"), std::move(lw), this, clock_) {}

  ~SharedInformer() override {
    std::vector<std::shared_ptr<internal::Listener<T>>> ls;
    {
      std::lock_guard<std::mutex> g(process_mu_);
      ls = listeners_;
    }
    for (auto& l : ls) l->Stop();
  }

  // Adds a handler with the informer's default resync period.
  void AddEventHandler(ResourceEventHandler<T> h) {
    AddEventHandlerWithResyncPeriod(std::move(h), default_resync_);
  }
  // Adds a handler that gets every cached object again as an update every `resync` (0: never).
  // A handler added to a running informer first gets an add for every cached object.
  void AddEventHandlerWithResyncPeriod(ResourceEventHandler<T> h, Clock::Duration resync) {
    if (resync > Clock::Duration::zero() && resync < std::chrono::seconds(1))
      resync = std::chrono::seconds(1);
    auto l = std::make_shared<internal::Listener<T>>(std::move(h), resync);
    std::lock_guard<std::mutex> g(process_mu_);
    l->next_resync = clock_->Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(resync);
    if (running_) {
      for (auto& o : indexer_->List()) l->Push({internal::Listener<T>::Note::kAdd, nullptr, o, {}});
      l->Start();
    }
    listeners_.push_back(l);
    resync_cv_.notify_all();
  }

  void Run(const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> g(process_mu_);
      if (running_ || stopped_) {
        LOG_WARNING("the informer has already been started");
        return;
      }
      running_ = true;
      for (auto& l : listeners_) l->Start();
    }
    std::thread resync([this] { ResyncLoop(); });
    reflector_.Run(ctx);
    {
      std::lock_guard<std::mutex> g(process_mu_);
      stopped_ = true;
      resync_cv_.notify_all();
    }
    resync.join();
    std::vector<std::shared_ptr<internal::Listener<T>>> ls;
    {
      std::lock_guard<std::mutex> g(process_mu_);
      ls = listeners_;
      running_ = false;
    }
    for (auto& l : ls) l->Stop();
  }

  bool HasSynced() const override { return synced_.load(); }
  // True once the cache has synced and every handler has dealt with what it was told so far.
  bool HandlersIdle() const {
    std::lock_guard<std::mutex> g(process_mu_);
    for (const auto& l : listeners_)
      if (!l->Idle()) return false;
    return true;
  }
  const std::shared_ptr<Indexer<T>>& GetIndexer() const { return indexer_; }
  std::string LastSyncResourceVersion() const { return reflector_.LastSyncResourceVersion(); }
  const Reflector<T>& reflector() const { return reflector_; }

 private:
  using Note = typename internal::Listener<T>::Note;

  void Notify(Note n) {
    for (auto& l : listeners_) l->Push(n);
  }

  // The cache takes the list before any handler hears of what changed, as on every other
  // path: a handler (or the worker it wakes) reads what it is told of.
  void OnReplace(std::vector<Ptr> objs, const std::string&) override {
    std::lock_guard<std::mutex> g(process_mu_);
    std::vector<Note> notes;
    std::set<std::string> seen;
    for (const auto& o : objs) {
      std::string key = indexer_->KeyOf(*o);
      seen.insert(key);
      Ptr old = indexer_->GetByKey(key);
      if (!old) {
        notes.push_back({Note::kAdd, nullptr, o, {}});
      } else if (Recreated(*old, *o)) {
        // Deleted and made again while no watch was open: told as a watch would have told it.
        notes.push_back({Note::kDelete, nullptr, nullptr, DeleteNotice<T>{old, true, key}});
        notes.push_back({Note::kAdd, nullptr, o, {}});
      } else if (old->meta.resourceVersion != o->meta.resourceVersion ||
                 o->meta.resourceVersion.empty()) {
        notes.push_back({Note::kUpdate, old, o, {}});
      }
    }
    for (const auto& key : indexer_->ListKeys()) {
      if (seen.count(key)) continue;
      notes.push_back({Note::kDelete, nullptr, nullptr, DeleteNotice<T>{indexer_->GetByKey(key), true, key}});
    }
    indexer_->Replace(std::move(objs));
    for (auto& n : notes) Notify(std::move(n));
    synced_ = true;
    resync_cv_.notify_all();
  }
  void OnAdd(Ptr obj) override { Upsert(std::move(obj)); }
  void OnUpdate(Ptr obj) override { Upsert(std::move(obj)); }
  void OnDelete(Ptr obj) override {
    std::lock_guard<std::mutex> g(process_mu_);
    std::string key = indexer_->KeyOf(*obj);
    indexer_->DeleteKey(key);
    Notify({Note::kDelete, nullptr, nullptr, DeleteNotice<T>{obj, false, key}});
  }
  void Upsert(Ptr obj) {
    std::lock_guard<std::mutex> g(process_mu_);
    Ptr old = indexer_->Get(*obj);
    indexer_->Update(obj);
    if (!old) {
      Notify({Note::kAdd, nullptr, obj, {}});
    } else if (Recreated(*old, *obj)) {
      // The deletion of the old object was never told: no handler sees one object become another.
      Notify({Note::kDelete, nullptr, nullptr, DeleteNotice<T>{old, true, indexer_->KeyOf(*old)}});
      Notify({Note::kAdd, nullptr, obj, {}});
    } else {
      Notify({Note::kUpdate, old, obj, {}});
    }
  }
  // Another object under the same key: deleted and made again.
  static bool Recreated(const T& old, const T& obj) {
    return !old.meta.uid.empty() && !obj.meta.uid.empty() && old.meta.uid != obj.meta.uid;
  }

  void ResyncLoop() {
    // Run sets stopped_ once the reflector has returned, which it does when ctx ends.
    std::unique_lock<std::mutex> lock(process_mu_);
    while (!stopped_) {
      // Nothing is replayed before the first list; a resync time that passes meanwhile must
      // not turn the wait below into a spin that holds the lock the list needs.
      if (!synced_) {
        resync_cv_.wait(lock, [&] { return stopped_ || synced_.load(); });
        continue;
      }
      auto now = clock_->Now();
      std::optional<Clock::TimePoint> next;
      for (auto& l : listeners_) {
        if (l->resync() <= Clock::Duration::zero()) continue;
        if (l->next_resync <= now) {
          for (auto& o : indexer_->List()) l->Push({Note::kUpdate, o, o, {}});
          l->next_resync = now + std::chrono::duration_cast<Clock::TimePoint::duration>(l->resync());
        }
        if (!next || l->next_resync < *next) next = l->next_resync;
      }
      size_t count = listeners_.size();
      if (!next) {
        resync_cv_.wait(lock, [&] { return stopped_ || listeners_.size() != count; });
      } else {
        clock_->WaitUntil(resync_cv_, lock, *next,
                          [&] { return stopped_ || listeners_.size() != count; });
      }
    }
  }

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Indexer<T>> indexer_;
  const Clock::Duration default_resync_;
  // Orders cache changes with their notifications; guards listeners_, running_, stopped_.
  mutable std::mutex process_mu_;
  std::condition_variable resync_cv_;
  std::vector<std::shared_ptr<internal::Listener<T>>> listeners_;
  bool running_ = false;
  bool stopped_ = false;
  std::atomic<bool> synced_{false};
  Reflector<T> reflector_;
};

// Waits until every test passes (true) or ctx ends (false).
bool WaitForCacheSync(const base::Context& ctx, const std::vector<std::function<bool()>>& synced);

// Reads from an informer's cache. Results are the shared cached objects.
template <Object T>
class NamespaceLister {
 public:
  NamespaceLister(std::shared_ptr<Indexer<T>> idx, std::string ns)
      : indexer_(std::move(idx)), ns_(std::move(ns)) {}
  base::Result<Shared<T>> Get(const std::string& name) const {
    auto obj = indexer_->GetByKey(ns_ + "/" + name);
    if (!obj) return base::Fail(NewNotFound(T::Info().group, SingularOf(), name));
    return obj;
  }
  base::Result<std::vector<Shared<T>>> List(const LabelSelector& sel = {}) const {
    std::vector<Shared<T>> all;
    if (ns_.empty()) {
      all = indexer_->List();
    } else {
      auto by = indexer_->ByIndex(kNamespaceIndex, ns_);
      if (by) {
        all = std::move(*by);
      } else {
        for (auto& o : indexer_->List())
          if (o->meta.namespace_ == ns_) all.push_back(o);
      }
    }
    if (sel.Empty()) return all;
    std::vector<Shared<T>> out;
    for (auto& o : all)
      if (sel.Matches(o->meta.labels)) out.push_back(o);
    return out;
  }
  static std::string SingularOf() {
    std::string s = T::Info().kind;
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  std::shared_ptr<Indexer<T>> indexer_;
  std::string ns_;
};

template <Object T>
class Lister {
 public:
  explicit Lister(std::shared_ptr<Indexer<T>> idx) : indexer_(std::move(idx)) {}
  base::Result<std::vector<Shared<T>>> List(const LabelSelector& sel = {}) const {
    auto all = indexer_->List();
    if (sel.Empty()) return all;
    std::vector<Shared<T>> out;
    for (auto& o : all)
      if (sel.Matches(o->meta.labels)) out.push_back(o);
    return out;
  }
  // For cluster-scoped kinds.
  base::Result<Shared<T>> Get(const std::string& name) const {
    auto obj = indexer_->GetByKey(name);
    if (!obj)
      return base::Fail(NewNotFound(T::Info().group, NamespaceLister<T>::SingularOf(), name));
    return obj;
  }
  NamespaceLister<T> Namespace(std::string ns) const { return NamespaceLister<T>(indexer_, std::move(ns)); }

 private:
  std::shared_ptr<Indexer<T>> indexer_;
};

// Makes at most one informer per type, shares it, and starts informers together.
class SharedInformerFactoryBase {
 public:
  explicit SharedInformerFactoryBase(Clock::Duration default_resync) : default_resync_(default_resync) {}
  virtual ~SharedInformerFactoryBase();

  // The informer of `type`, made by `make(resync)` on first request (under the lock; `make`
  // must not call back into the factory).
  std::shared_ptr<InformerBase> InformerFor(
      std::type_index type, const std::function<std::shared_ptr<InformerBase>(Clock::Duration)>& make);
  void SetCustomResync(std::type_index type, Clock::Duration d);
  // Starts every informer made so far that is not running yet; each runs until ctx ends.
  void Start(const base::Context& ctx);
  // Waits for the started informers; maps each type to whether it synced.
  std::map<std::type_index, bool> WaitForCacheSync(const base::Context& ctx);
  // Starts nothing more and waits until every started informer has ended.
  void Shutdown();

 private:
  const Clock::Duration default_resync_;
  std::mutex mu_;  // guards everything below
  std::map<std::type_index, Clock::Duration> custom_resync_;
  std::map<std::type_index, std::shared_ptr<InformerBase>> informers_;
  std::set<std::type_index> started_;
  std::vector<std::thread> threads_;
  std::vector<base::Context::CancelFunc> cancels_;
  bool shutting_down_ = false;
};

class Clientset;

// The informer factory of the platform's kinds.
class SharedInformerFactory : public SharedInformerFactoryBase {
 public:
  SharedInformerFactory(std::shared_ptr<Clientset> client, Clock::Duration default_resync,
                        std::string ns = "", std::function<void(ListOptions&)> tweak = {},
                        std::shared_ptr<Clock> clock = RealClock())
      : SharedInformerFactoryBase(default_resync), client_(std::move(client)), ns_(std::move(ns)),
        tweak_(std::move(tweak)), clock_(std::move(clock)) {}

  template <Object T>
  std::shared_ptr<SharedInformer<T>> InformerFor() {
    auto base = SharedInformerFactoryBase::InformerFor(typeid(T), [this](Clock::Duration resync) {
      Indexers<T> idx;
      idx[kNamespaceIndex] = MetaNamespaceIndexFunc<T>;
      return std::make_shared<SharedInformer<T>>(
          NewListWatchFromClient<T>(client_->Resource<T>(ns_), tweak_), resync, std::move(idx), clock_);
    });
    return std::static_pointer_cast<SharedInformer<T>>(base);
  }
  template <Object T>
  Lister<T> ListerFor() {
    return Lister<T>(InformerFor<T>()->GetIndexer());
  }

 private:
  std::shared_ptr<Clientset> client_;
  std::string ns_;
  std::function<void(ListOptions&)> tweak_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kube

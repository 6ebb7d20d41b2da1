#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::optional<Clock::time_point> deadline;  // effective: min of own and parent's; immutable
  bool never_done = false;                    // the background context's; immutable
  std::mutex mu;                              // guards everything below
  std::condition_variable cv;
  // Written under mu together with err; read without it by Done.
  std::atomic<bool> canceled{false};
  std::optional<Error> err;  // set together with canceled
  std::size_t next_id = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The callback Cancel is running (0: none), on which thread; callback_done signals its end.
  std::size_t running = 0;
  std::thread::id running_on;
  std::condition_variable callback_done;

  // Position in the deadline watcher's queue; guarded by the watcher's lock.
  bool queued = false;
  std::multimap<Clock::time_point, std::weak_ptr<State>>::iterator queue_pos;

  bool Expired() const { return deadline && Clock::now() >= *deadline; }

  void Cancel(const Error& why);
};

// Names the private state type for the helpers below.
struct ContextInternal {
  using State = Context::State;
};

namespace {

using State = ContextInternal::State;

// Ends contexts whose deadline passes, so that OnCancel callbacks and children run then
// too. One thread for the process, started on first use and joined at exit.
class DeadlineWatcher {
 public:
  using Queue = std::multimap<Context::Clock::time_point, std::weak_ptr<State>>;

  static DeadlineWatcher& Get() {
    static DeadlineWatcher w;
    return w;
  }

  void Add(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    const bool first = queue_.empty() || *s->deadline < queue_.begin()->first;
    s->queue_pos = queue_.emplace(*s->deadline, s);
    s->queued = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    if (first) cv_.notify_one();
  }

  void Remove(State* s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!s->queued) return;
    queue_.erase(s->queue_pos);
    s->queued = false;
  }

  ~DeadlineWatcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      const Context::Clock::time_point when = first->first;  // the node may go while waiting
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<State> s = first->second.lock();
      if (s) s->queued = false;
      queue_.erase(first);
      lock.unlock();
      if (s) s->Cancel(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;  // guards queue_, stop_, thread_ and every State's queue fields
  std::condition_variable cv_;
  Queue queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void Context::State::Cancel(const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  Error reason = why;
  if (reason.SameAs(Canceled()) && Expired()) reason = DeadlineExceeded();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (canceled) return;
    canceled = true;
    err = reason;
    kids.swap(children);
  }
  if (deadline) DeadlineWatcher::Get().Remove(this);
  cv.notify_all();
  // One callback at a time, taken off the list under the lock: a Registration destroyed
  // meanwhile either removes its callback before it starts or waits until it has returned.
  std::unique_lock<std::mutex> lock(mu);
  while (!callbacks.empty()) {
    auto [id, fn] = std::move(callbacks.front());
    callbacks.erase(callbacks.begin());
    running = id;
    running_on = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running = 0;
    callback_done.notify_all();
  }
  lock.unlock();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(reason);
  }
}

Context::Registration::Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

void Context::Registration::Release() noexcept {
  if (id_ == 0) return;
  if (auto s = ctx_.lock()) {
    std::unique_lock<std::mutex> lock(s->mu);
    std::erase_if(s->callbacks, [this](const auto& p) { return p.first == id_; });
    // A callback running on another thread may still use what its owner is about to free.
    if (s->running_on != std::this_thread::get_id())
      s->callback_done.wait(lock, [&] { return s->running != id_; });
  }
  ctx_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }();
  return Context(bg);
}

namespace {

// A child of `parent` with the given own deadline (none: only the parent's).
std::shared_ptr<State> Derive(const std::shared_ptr<State>& parent,
                                       std::optional<Context::Clock::time_point> own) {
  auto child = std::make_shared<State>();
  child->deadline = parent->deadline;
  if (own && (!child->deadline || *own < *child->deadline)) child->deadline = own;
  std::optional<Error> parent_err;
  if (!parent->never_done) {  // a parent that is never done has no children to tell
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->canceled) {
      parent_err = parent->err;
    } else {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parent_err) {
    child->Cancel(*parent_err);
  } else if (child->deadline && *child->deadline != Context::Clock::time_point::max()) {
    if (child->Expired()) {
      child->Cancel(DeadlineExceeded());
    } else if (own && child->deadline == own) {
      // A deadline inherited from the parent is enforced by the parent's cancellation.
      DeadlineWatcher::Get().Add(child);
    }
  }
  return child;
}

}  // namespace

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto child = Derive(state_, deadline);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto child = Derive(state_, std::nullopt);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel(Canceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  const auto now = Clock::now();
  const auto limit = Clock::time_point::max() - now;
  return WithDeadline(timeout >= limit ? Clock::time_point::max() : now + timeout);
}

bool Context::Done() const {
  return state_->Expired() || state_->canceled.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->canceled) return state_->err.value_or(Canceled());
  }
  if (state_->Expired()) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntilDone(std::optional<Clock::time_point> until) const {
  std::optional<Clock::time_point> limit = state_->deadline;
  if (until && (!limit || *until < *limit)) limit = until;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (limit) {
    state_->cv.wait_until(lock, *limit, [&] { return state_->canceled.load(); });
  } else {
    state_->cv.wait(lock, [&] { return state_->canceled.load(); });
  }
  return state_->canceled || state_->Expired();
}

bool Context::SleepFor(Clock::duration d) const {
  const auto now = Clock::now();
  const auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  WaitUntilDone(until);
  return !Done();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_done) return reg;  // nothing to wait for
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->canceled) {
      reg.ctx_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace base

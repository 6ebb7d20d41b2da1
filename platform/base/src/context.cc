#include "base/context.h"

#include <algorithm>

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
  std::optional<Clock::time_point> deadline;  // effective: min of own and parent's
  std::mutex mu;                              // guards everything below
  std::condition_variable cv;
  bool canceled = false;
  std::size_t next_id = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  bool Expired() const { return deadline && Clock::now() >= *deadline; }

  void Cancel() {
    std::vector<std::pair<std::size_t, std::function<void()>>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return;
      canceled = true;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
};

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  if (auto s = state_->ctx.lock()) {
    std::lock_guard<std::mutex> lock(s->mu);
    std::erase_if(s->callbacks, [this](const auto& p) { return p.first == id_; });
  }
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
  bool parent_canceled;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    parent_canceled = state_->canceled;
    if (!parent_canceled) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_canceled) child->Cancel();
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->Cancel();
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto [ctx, cancel] = WithDeadline(Clock::time_point::max());
  if (!state_->deadline) ctx.state_->deadline.reset();
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

bool Context::Done() const {
  if (state_->Expired()) return true;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->canceled;
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->canceled) return Canceled();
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
    state_->cv.wait_until(lock, *limit, [&] { return state_->canceled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->canceled; });
  }
  return state_->canceled || state_->Expired();
}

bool Context::SleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  WaitUntilDone(until);
  return !Done();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->canceled) {
      reg.state_ = std::make_shared<Registration::State>(Registration::State{state_});
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace base

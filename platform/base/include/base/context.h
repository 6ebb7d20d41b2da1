// Cancellation and deadlines, passed to everything that can block.
//
//   auto [ctx, cancel] = base::Context::Background().WithCancel();
//   worker(ctx);           // worker checks ctx.Done() / sleeps with ctx.SleepFor(...)
//   cancel();              // wakes every sleep and runs OnCancel callbacks
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// The errors a context reports once done (compare with Error::Is).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never done.
  static Context Background();

  // A child that is done when the parent is done or when the returned function is called.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also done at `deadline` (the earlier of its and the parent's).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  bool Done() const;
  // nullopt while not done; Canceled() or DeadlineExceeded() once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d` or until done; returns false when woken by cancellation/deadline.
  bool SleepFor(Clock::duration d) const;
  // Blocks until done (or until `until` passes); returns Done().
  bool WaitUntilDone(std::optional<Clock::time_point> until = std::nullopt) const;

  // Runs `fn` once when the context becomes done (at once if it already is). The callback
  // runs on the cancelling thread and must not block. Destroying the handle unregisters it
  // and, when the callback is running on another thread, waits until it has returned.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    void Release() noexcept;  // unregisters, waiting for a callback running on another thread
    std::weak_ptr<Context::State> ctx_;
    std::size_t id_ = 0;  // 0: nothing registered
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend struct ContextInternal;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base

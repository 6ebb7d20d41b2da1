// Waiting in tests for what another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `cond` until it holds; false when it still does not after `limit`. The limit only
// keeps a broken test from hanging: it bounds no timing that a test asserts.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return static_cast<bool>(cond());
}

}  // namespace testsupport

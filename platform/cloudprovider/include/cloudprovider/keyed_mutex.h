// Mutual exclusion per key: callers holding different keys never wait for each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace cloudprovider {

class KeyedMutex {
 public:
  // Holds its key from construction to destruction; the KeyedMutex must outlive it. Taking a key
  // again on the thread that already holds it waits forever.
  class Guard {
   public:
    Guard(KeyedMutex& m, std::string key) : m_(m), key_(std::move(key)) { m_.Lock(key_); }
    ~Guard() { m_.Unlock(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& m_;
    std::string key_;
  };

  void Lock(const std::string& key) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !held_.count(key); });
    held_.insert(key);
  }
  void Unlock(const std::string& key) {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_.erase(key);
    }
    // All keys share one condition variable, so notify_one might wake only a waiter for another
    // key.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable cv_;
  std::set<std::string> held_;
};

}  // namespace cloudprovider

// Event recording: a recorder hands events to a broadcaster, which logs them and writes them
// to the API server on a thread of its own, so recording never blocks the caller. An event
// that repeats (same object, type, reason, message and source) raises the count of the
// Event already written instead of creating a new one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "kube/client.h"
#include "kube/clock.h"
#include "kube/objects.h"

namespace kube {

// Where events are written.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Result<Event> Create(const Event& ev) = 0;
  // Merge-patches the stored event `ev` (by namespace and name).
  virtual base::Result<Event> Patch(const Event& ev, const std::string& merge_patch) = 0;
};

// Writes events through a clientset, each into its own namespace.
class ClientEventSink : public EventSink {
 public:
  explicit ClientEventSink(std::shared_ptr<Clientset> client) : client_(std::move(client)) {}
  base::Result<Event> Create(const Event& ev) override;
  base::Result<Event> Patch(const Event& ev, const std::string& merge_patch) override;
  // The written Event of a reply as far as the writer reads it (name, namespace and count);
  // a reply it cannot read so is decoded in full, with the errors of a full decode.
  static base::Result<Event> Written(base::Result<Response> reply);

 private:
  std::shared_ptr<Clientset> client_;
};

class EventRecorder;

class EventBroadcaster : public std::enable_shared_from_this<EventBroadcaster> {
 public:
  // Events beyond `queue_limit` waiting to be written are dropped (with a log line).
  static std::shared_ptr<EventBroadcaster> New(std::shared_ptr<Clock> clock = RealClock(),
                                               size_t queue_limit = 1000);
  ~EventBroadcaster();

  // Each event also goes to the program log at info severity.
  void StartLogging();
  void StartRecordingToSink(std::shared_ptr<EventSink> sink);
  std::shared_ptr<EventRecorder> NewRecorder(EventSource source);
  // Stops the writer; events still waiting are dropped.
  void Shutdown();
  // Blocks until every event handed in so far has been dealt with (for tests).
  void Flush();

  // Internal: hands an event to the writer.
  void Action(Event ev);

 private:
  EventBroadcaster(std::shared_ptr<Clock> clock, size_t limit) : clock_(std::move(clock)), limit_(limit) {}
  void Loop();
  void Write(EventSink& sink, Event& ev);

  std::shared_ptr<Clock> clock_;
  const size_t limit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_, idle_cv_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stop_ = false;
  bool logging_ = false;
  std::shared_ptr<EventSink> sink_;
  std::thread thread_;

  // Events already written, for counting repeats (writer thread only).
  struct Seen {
    std::string namespace_, name;
    std::int32_t count;
    std::string first;
    std::list<std::string>::iterator order;
  };
  std::map<std::string, Seen> seen_;
  std::list<std::string> seen_order_;  // oldest first
};

// A new Event about `ref` from `source` at `now`, before the writer counts and stamps it.
// Reason and message are made valid UTF-8 (texts from outside may not be).
Event NewEvent(ObjectReference ref, const std::string& type, const std::string& reason,
               const std::string& message, EventSource source, std::chrono::system_clock::time_point now);

class EventRecorder {
 public:
  EventRecorder(std::shared_ptr<EventBroadcaster> b, EventSource source, std::shared_ptr<Clock> clock)
      : broadcaster_(std::move(b)), source_(std::move(source)), clock_(std::move(clock)) {}

  // `type` is kEventTypeNormal or kEventTypeWarning.
  void Event(ObjectReference ref, const std::string& type, const std::string& reason,
             const std::string& message);
  template <Object T>
  void Event(const T& obj, const std::string& type, const std::string& reason,
             const std::string& message) {
    Event(GetReference(obj), type, reason, message);
  }
  template <class Ref, class... A>
  void Eventf(const Ref& obj, const std::string& type, const std::string& reason,
              fmt::format_string<A...> f, A&&... args) {
    Event(obj, type, reason, fmt::format(f, std::forward<A>(args)...));
  }

 private:
  std::shared_ptr<EventBroadcaster> broadcaster_;
  EventSource source_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kube

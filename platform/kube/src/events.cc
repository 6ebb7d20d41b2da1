#include "kube/events.h"

#include "base/log.h"
#include "base/strconv.h"
#include "kube/json_text.h"
#include "kube/json_view.h"

namespace kube {
namespace {

constexpr size_t kMaxSeen = 4096;
constexpr int kMaxWriteAttempts = 3;

std::string CorrelationKey(const Event& ev) {
  const auto& o = ev.involvedObject;
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", ev.source.component,
                     ev.source.host, o.kind, o.namespace_, o.name, o.uid, o.apiVersion, ev.type,
                     ev.reason, ev.message);
}

// The merge patch of a repeated event: {"count":..,"lastTimestamp":..,"message":..} as the tree
// writes it.
std::string RepeatPatch(std::int64_t count, const std::string& now, const std::string& message) {
  JsonWriter w;
  w.out += '{';
  w.Key("count");
  w.Int(count);
  w.Key("lastTimestamp");
  w.String(now);
  w.Key("message");
  w.String(message);
  w.out += '}';
  if (w.ok) return std::move(w.out);
  return Json{{"count", count}, {"lastTimestamp", now}, {"message", message}}.dump();
}

}  // namespace

base::Result<Event> ClientEventSink::Create(const Event& ev) {
  auto events = client_->Events(ev.meta.namespace_);
  if (auto text = ev.EncodeText()) return Written(events.CreateTextReply(base::Context::Background(), std::move(*text)));
  return Written(events.CreateReply(base::Context::Background(), ev));
}

base::Result<Event> ClientEventSink::Patch(const Event& ev, const std::string& patch) {
  return Written(client_->Events(ev.meta.namespace_)
                     .PatchReply(base::Context::Background(), ev.meta.name, PatchType::kMergePatch, patch));
}

base::Result<Event> ClientEventSink::Written(base::Result<Response> reply) {
  if (!reply) return base::Fail(reply.error());
  JsonElement root;
  if (ReadDocument(reply->body, &root) && root.is_object()) {
    // Members read here of another type than a full decode takes go that way, for its error.
    auto text = [](JsonElement o, std::string_view key) {
      auto m = view::Member(o, key);
      if (!m) return std::string();
      if (!m->is_string()) throw NotExact{};
      return std::string(view::String(*m));
    };
    try {
      Event ev;
      if (auto md = view::Member(root, "metadata")) {
        if (!md->is_object()) throw NotExact{};
        ev.meta.name = text(*md, "name");
        ev.meta.namespace_ = text(*md, "namespace");
      }
      if (auto count = view::Member(root, "count")) {
        if (count->type() != simdjson::dom::element_type::INT64) throw NotExact{};
        const std::int64_t n = count->get_int64().value_unsafe();
        if (n < INT32_MIN || n > INT32_MAX) throw NotExact{};
        ev.count = static_cast<std::int32_t>(n);
      }
      return ev;
    } catch (const NotExact&) {
    }
  }
  return ResourceClient<Event>::DecodeReply(std::move(reply));
}

std::shared_ptr<EventBroadcaster> EventBroadcaster::New(std::shared_ptr<Clock> clock, size_t limit) {
  std::shared_ptr<EventBroadcaster> b(new EventBroadcaster(std::move(clock), limit));
  b->thread_ = std::thread([raw = b.get()] { raw->Loop(); });
  return b;
}

EventBroadcaster::~EventBroadcaster() { Shutdown(); }

void EventBroadcaster::StartLogging() {
  std::lock_guard<std::mutex> g(mu_);
  logging_ = true;
}

void EventBroadcaster::StartRecordingToSink(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> g(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<EventRecorder> EventBroadcaster::NewRecorder(EventSource source) {
  return std::make_shared<EventRecorder>(shared_from_this(), std::move(source), clock_);
}

void EventBroadcaster::Shutdown() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
    idle_cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventBroadcaster::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

void EventBroadcaster::Action(Event ev) {
  bool log;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    log = logging_;
    if (queue_.size() >= limit_) {
      LOG_WARNING("event queue is full, dropping event {} on {}/{}", ev.reason,
                  ev.involvedObject.namespace_, ev.involvedObject.name);
      return;
    }
  }
  if (log) {
    const auto& o = ev.involvedObject;
    LOG_INFO("Event occurred object=\"{}{}{}\" fieldPath=\"{}\" kind=\"{}\" apiVersion=\"{}\" type=\"{}\" reason=\"{}\" message=\"{}\"",
             o.namespace_, o.namespace_.empty() ? "" : "/", o.name, o.fieldPath, o.kind,
             o.apiVersion, ev.type, ev.reason, ev.message);
  }
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(std::move(ev));
  cv_.notify_one();
}

void EventBroadcaster::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    auto sink = sink_;
    lock.unlock();
    try {
      if (sink) Write(*sink, ev);
    } catch (const std::exception& e) {
      // One event that cannot be written must not end the others.
      LOG_ERROR("Unable to write event '{}/{}' (dropped): {}", ev.meta.namespace_, ev.meta.name, e.what());
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

void EventBroadcaster::Write(EventSink& sink, Event& ev) {
  std::string key = CorrelationKey(ev);
  std::string now = FormatTime(clock_->Now());
  auto it = seen_.find(key);
  for (int attempt = 1; attempt <= kMaxWriteAttempts; ++attempt) {
    base::Result<Event> written = base::Fail("unset");
    bool patched = false;
    if (it != seen_.end()) {
      Event stored;
      stored.meta.namespace_ = it->second.namespace_;
      stored.meta.name = it->second.name;
      written = sink.Patch(stored, RepeatPatch(it->second.count + 1, now, ev.message));
      patched = true;
      if (!written && IsNotFound(written.error())) {
        // The stored event is gone (expired): start over with a new one.
        seen_order_.erase(it->second.order);
        seen_.erase(it);
        it = seen_.end();
        patched = false;
      }
    }
    if (!patched && it == seen_.end()) {
      ev.count = 1;
      ev.firstTimestamp = now;
      ev.lastTimestamp = now;
      written = sink.Create(ev);
    }
    if (written) {
      if (it != seen_.end()) {
        it->second.count = written->count > 0 ? written->count : it->second.count + 1;
      } else {
        seen_order_.push_back(key);
        seen_[key] = Seen{written->meta.namespace_.empty() ? ev.meta.namespace_ : written->meta.namespace_,
                          written->meta.name.empty() ? ev.meta.name : written->meta.name, 1, now,
                          std::prev(seen_order_.end())};
        if (seen_.size() > kMaxSeen) {
          seen_.erase(seen_order_.front());
          seen_order_.pop_front();
        }
      }
      return;
    }
    const base::Error& err = written.error();
    if (IsAlreadyExists(err) || IsInvalid(err) || IsForbidden(err)) {
      LOG_ERROR("Server rejected event '{}/{}' (will not retry): {}", ev.meta.namespace_,
                ev.meta.name, err.Message());
      return;
    }
    LOG_WARNING("Unable to write event '{}/{}' (attempt {}/{}): {}", ev.meta.namespace_,
                ev.meta.name, attempt, kMaxWriteAttempts, err.Message());
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) return;
    }
    if (attempt < kMaxWriteAttempts) {
      auto [ctx, cancel] = base::Context::Background().WithCancel();
      clock_->Sleep(ctx, std::chrono::seconds(1));
    }
  }
}

void EventRecorder::Event(ObjectReference ref, const std::string& type, const std::string& reason,
                          const std::string& message) {
  if (type != kEventTypeNormal && type != kEventTypeWarning) {
    LOG_ERROR("Unsupported event type: '{}'", type);
    return;
  }
  broadcaster_->Action(NewEvent(std::move(ref), type, reason, message, source_, clock_->Now()));
}

Event NewEvent(ObjectReference ref, const std::string& type, const std::string& reason,
               const std::string& message, EventSource source, std::chrono::system_clock::time_point now) {
  kube::Event ev;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  ev.meta.name = fmt::format("{}.{:x}", ref.name, static_cast<std::uint64_t>(nanos));
  ev.meta.namespace_ = ref.namespace_.empty() ? "default" : ref.namespace_;
  ev.involvedObject = std::move(ref);
  ev.type = type;
  // Texts from outside (a server's error page, say) may be no UTF-8, which no record can carry.
  ev.reason = base::ValidUtf8(reason);
  ev.message = base::ValidUtf8(message);
  ev.source = std::move(source);
  return ev;
}

}  // namespace kube

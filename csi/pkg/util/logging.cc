#include "pkg/util/logging.h"

#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace csi::log {
namespace {

std::atomic<int> gVerbosity{0};
std::atomic<bool> gJSON{false};

std::mutex& sinkMu() {
  static std::mutex mu;  // guards sinkPtr()
  return mu;
}
std::shared_ptr<Sink>& sinkPtr();

class StderrSink : public Sink {
 public:
  void Write(const Entry& e) override {
    std::string line = gJSON.load() ? FormatJSON(e) : FormatText(e);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;  // serialises writes to stderr
};

std::shared_ptr<Sink>& sinkPtr() {
  static std::shared_ptr<Sink> s = std::make_shared<StderrSink>();
  return s;
}

std::shared_ptr<Sink> currentSink() {
  std::lock_guard lock(sinkMu());
  return sinkPtr();
}

nlohmann::json toJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Lazy>) {
          return x.render ? x.render() : std::string();
        } else {
          return nlohmann::json(x);
        }
      },
      v);
}

std::string quote(const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void write(Entry e) {
  currentSink()->Write(e);
}

}  // namespace

std::string Render(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, Lazy>) {
          return x.render ? x.render() : std::string();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(x, " "));
        } else {
          std::string out = "map[";
          bool first = true;
          for (const auto& [k, val] : x) {
            if (!first) out += " ";
            first = false;
            out += k + ":" + val;
          }
          return out + "]";
        }
      },
      v);
}

std::string FormatText(const Entry& e) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  std::string out = fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:7}] {}",
                                e.severity == Severity::kError ? 'E' : 'I', tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec, getpid(), quote(e.message));
  if (e.error) out += " err=" + quote(*e.error);
  if (e.kvs) {
    for (const auto& kv : *e.kvs) {
      out += " " + kv.key + "=";
      if (std::holds_alternative<std::int64_t>(kv.value) || std::holds_alternative<bool>(kv.value) ||
          std::holds_alternative<double>(kv.value)) {
        out += Render(kv.value);
      } else {
        out += quote(Render(kv.value));
      }
    }
  }
  return out;
}

std::string FormatJSON(const Entry& e) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  nlohmann::ordered_json j;
  j["ts"] = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  j["msg"] = e.message;
  if (e.severity == Severity::kInfo) j["v"] = e.verbosity;
  if (e.error) j["err"] = *e.error;
  if (e.kvs) {
    for (const auto& kv : *e.kvs) j[kv.key] = toJSON(kv.value);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SetVerbosity(int v) { gVerbosity.store(v); }
int Verbosity() { return gVerbosity.load(); }

base::Status SetFormat(std::string_view format) {
  if (format == "text") {
    gJSON = false;
  } else if (format == "json") {
    gJSON = true;
  } else {
    return base::Fail(fmt::format("unsupported log format \"{}\"", format));
  }
  return base::Ok();
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinkMu());
  auto old = sinkPtr();
  sinkPtr() = std::move(sink);
  return old;
}

void Flush() { currentSink()->Flush(); }

void InfoV(int level, std::string_view msg, const KVs& kvs) {
  if (!V(level)) return;
  write(Entry{Severity::kInfo, level, std::string(msg), std::nullopt, &kvs});
}

void Error(std::string_view msg, const KVs& kvs) {
  write(Entry{Severity::kError, 0, std::string(msg), std::nullopt, &kvs});
}

void Error(std::string_view msg, const base::Error& err, const KVs& kvs) {
  write(Entry{Severity::kError, 0, std::string(msg), err.Message(), &kvs});
}

void CaptureSink::Write(const Entry& e) {
  std::string line = FormatText(e);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CaptureSink::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::All() {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

ScopedCapture::ScopedCapture(int verbosity) : sink_(std::make_shared<CaptureSink>()), oldV_(Verbosity()) {
  old_ = SetSink(sink_);
  SetVerbosity(verbosity);
}

ScopedCapture::~ScopedCapture() {
  SetSink(old_);
  SetVerbosity(oldV_);
}

}  // namespace csi::log

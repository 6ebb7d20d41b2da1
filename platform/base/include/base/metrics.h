// Counters, gauges and histograms with labels, rendered in the Prometheus text exposition
// format 0.0.4.
//
//   auto registry = std::make_shared<base::metrics::Registry>();
//   auto latency = base::metrics::NewHistogramVec({.subsystem = "tarnwick",
//       .name = "operation_total_seconds", .help = "Total number of seconds ...",
//       .labels = {"driver_name", "operation_name"}, .buckets = {0.1, 0.25, 1}});
//   registry->Register(latency);
//   latency->WithLabelValues({"d", "CreateSnapshot"}).Observe(0.3);
//   std::string text = registry->Gather();
//
// Help lines carry the stability level as "[ALPHA] help" unless the level is kNone.
// Families come out sorted by name, series by their label values, label pairs by name.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Stability { kAlpha, kBeta, kStable, kNone };

// The bounds of the client library's default buckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefaultBuckets();

struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  Stability stability = Stability::kAlpha;
  std::vector<std::string> labels;  // variable label names, in WithLabelValues order
  std::vector<double> buckets;      // histograms only; empty means DefaultBuckets()
};

// namespace_, subsystem and name joined by "_", skipping empty parts.
std::string FullName(const Opts& opts);

// Anything the registry can render.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string Name() const = 0;
  // Checks names, labels and buckets; the registry refuses a collector that fails.
  virtual Status Validate() const { return Ok(); }
  // Appends the family (HELP, TYPE and samples); appends nothing when it has no series.
  virtual void Render(std::string& out) const = 0;
};

// A value that only goes up.
class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored.
  void Add(double v);
  double Value() const;

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  void SetToCurrentTime();
  double Value() const { return v_.load(); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  std::uint64_t Count() const;
  double Sum() const;
  // Cumulative counts, one per bound (the unbounded bucket is Count()).
  std::vector<std::uint64_t> Cumulative() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;  // guards counts_, count_, sum_
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

enum class Kind { kCounter, kGauge, kHistogram };

// A family of series of one kind, one per combination of label values. Without label names
// the single series exists from the start; otherwise a series appears on first use.
template <class M>
class Vec : public Collector {
 public:
  explicit Vec(Opts opts);
  std::string Name() const override { return name_; }
  Status Validate() const override;
  void Render(std::string& out) const override;

  // The series for these label values (created when new). A wrong number of values is a
  // programming error: it is logged and a detached series that is never rendered comes back.
  M& WithLabelValues(std::initializer_list<std::string_view> values);
  M& WithLabelValues(const std::vector<std::string>& values);
  // The series of a family without labels.
  M& Get() { return WithLabelValues(std::vector<std::string>{}); }
  bool Delete(const std::vector<std::string>& values);
  void Reset();

  const Opts& opts() const { return opts_; }

 private:
  std::unique_ptr<M> Make() const;

  Opts opts_;
  std::string name_;
  // Label values in the order of std::vector<std::string>'s own <, also against views, so that
  // a lookup needs no copy of the values.
  struct LabelsLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  template <class Values>
  M& Series(const Values& values);

  mutable std::mutex mu_;  // guards series_ and stray_
  std::map<std::vector<std::string>, std::unique_ptr<M>, LabelsLess> series_;
  std::vector<std::unique_ptr<M>> stray_;  // series handed out for bad label counts
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(Opts opts);
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts);
std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts);

// The gauge "process_start_time_seconds": the process's start time in Unix seconds.
std::shared_ptr<GaugeVec> NewProcessStartTimeGauge(Stability stability = Stability::kAlpha);

// Series read at every gather: label values (in opts.labels order) and the value.
using Samples = std::vector<std::pair<std::vector<std::string>, double>>;
std::shared_ptr<Collector> NewGaugeFunc(Opts opts, std::function<Samples()> read);
std::shared_ptr<Collector> NewCounterFunc(Opts opts, std::function<Samples()> read);

// The process's own series, read from /proc at every gather: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds and, unless left out, process_start_time_seconds.
std::vector<std::shared_ptr<Collector>> NewProcessCollectors(bool withStartTime = true);

class Registry {
 public:
  // Refuses a collector whose name is taken or whose definition is invalid.
  Status Register(std::shared_ptr<Collector> c);
  bool Unregister(std::string_view name);
  // The exposition text of every registered family, sorted by name.
  std::string Gather() const;
  // The registered collectors, sorted by name.
  std::vector<std::shared_ptr<Collector>> Collectors() const;

 private:
  mutable std::mutex mu_;  // guards collectors_
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> collectors_;
};

// The process-wide registry that the library layers (work queues, API clients) register into;
// a program serves it beside its own.
Registry& DefaultRegistry();

// The text of several registries, sorted by name; a name that more than one registry holds is
// rendered from the first.
std::string GatherAll(std::initializer_list<const Registry*> registries);

// Escaping of the exposition format.
std::string EscapeHelp(std::string_view s);        // \ and newline
std::string EscapeLabelValue(std::string_view s);  // \ " and newline

}  // namespace base::metrics

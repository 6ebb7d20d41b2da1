// A small metrics registry serving the Prometheus text exposition format: histogram vectors,
// plain gauges and the process start-time gauge, with the "[ALPHA]" stability prefix on help
// texts. Enough for tarnwick's operation metrics; meant to give way to the shared registry.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick::metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // Appends the family's HELP, TYPE and sample lines.
  virtual void Write(std::string& out) const = 0;
};

class HistogramVec : public Collector {
 public:
  HistogramVec(std::string name, std::string help, std::vector<double> buckets,
               std::vector<std::string> labelNames);
  // Label values in the order of the label names.
  void Observe(const std::vector<std::string>& labelValues, double v);
  const std::string& Name() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  struct Series {
    std::vector<std::uint64_t> counts;  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sum = 0;
  };
  std::string name_, help_;
  std::vector<double> buckets_;
  std::vector<std::string> labelNames_;
  std::vector<std::size_t> sortedLabelOrder_;  // label indices by name
  mutable std::mutex mu_;                      // guards series_
  std::map<std::vector<std::string>, Series> series_;  // keyed by values in sorted-name order
};

class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void Set(double v) { value_.store(v); }
  double Value() const { return value_.load(); }
  const std::string& Name() const override { return name_; }
  void Write(std::string& out) const override;

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

// "process_start_time_seconds", read from the kernel's process table at registration.
std::shared_ptr<Gauge> NewProcessStartTimeGauge();

class Registry {
 public:
  base::Status Register(std::shared_ptr<Collector> c);
  // The exposition text, families sorted by name.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;  // guards collectors_
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

// Anything that serves an HTTP handler at a path (the diagnostics server's multiplexer).
struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};
using HttpHandler = std::function<HttpResponse()>;
class Server {
 public:
  virtual ~Server() = default;
  // Fails for an empty path or one that already has a handler.
  virtual base::Status Handle(const std::string& path, HttpHandler handler) = 0;
};

}  // namespace tarnwick::metrics

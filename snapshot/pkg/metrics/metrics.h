// Operation metrics: how long tarnwick takes to create, ready and delete each snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"

namespace tarnwick::metrics {

inline constexpr const char* labelDriverName = "driver_name";
inline constexpr const char* labelOperationName = "operation_name";
inline constexpr const char* labelOperationStatus = "operation_status";
inline constexpr const char* labelSnapshotType = "snapshot_type";
inline constexpr const char* subSystem = "tarnwick";
inline constexpr const char* operationLatencyMetricName = "operation_total_seconds";
inline constexpr const char* operationLatencyMetricHelpMsg =
    "Total number of seconds spent by the controller on an operation";
inline constexpr const char* operationInFlightName = "operations_in_flight";
inline constexpr const char* operationInFlightHelpMsg = "Total number of operations in flight";
inline constexpr std::chrono::seconds inFlightCheckInterval{30};

inline const std::vector<double>& metricBuckets() {
  static const std::vector<double> b{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60, 120, 300, 600};
  return b;
}

using snapshotStatusType = std::string;
inline constexpr const char* SnapshotStatusTypeUnknown = "unknown";
inline constexpr const char* SnapshotStatusTypeSuccess = "success";
inline constexpr const char* SnapshotStatusTypeCancel = "cancel";

inline constexpr const char* CreateSnapshotOperationName = "CreateSnapshot";
inline constexpr const char* CreateSnapshotAndReadyOperationName = "CreateSnapshotAndReady";
inline constexpr const char* DeleteSnapshotOperationName = "DeleteSnapshot";
inline constexpr const char* DynamicSnapshotType = "dynamic";
inline constexpr const char* PreProvisionedSnapshotType = "pre-provisioned";

struct OperationKey {
  std::string Name;
  std::string ResourceID;
  friend auto operator<=>(const OperationKey&, const OperationKey&) = default;
};

struct OperationValue {
  std::string Driver;
  std::string SnapshotType;
  std::chrono::steady_clock::time_point startTime{};
};
OperationValue NewOperationValue(const std::string& driver, const std::string& snapshotType);

class OperationStatus {
 public:
  virtual ~OperationStatus() = default;
  virtual std::string String() const = 0;
};

class SnapshotOperationStatus : public OperationStatus {
 public:
  explicit SnapshotOperationStatus(snapshotStatusType status) : status(std::move(status)) {}
  std::string String() const override { return status; }
  snapshotStatusType status;
};
SnapshotOperationStatus NewSnapshotOperationStatus(const snapshotStatusType& status);

// Writes one line of values to the program log.
class ErrorLogger {
 public:
  virtual ~ErrorLogger() = default;
  virtual void Println(const std::string& line) = 0;
};

using Registry = base::metrics::Registry;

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

class MetricsManager {
 public:
  virtual ~MetricsManager() = default;
  // Forgets an operation without observing it.
  virtual void DropOperation(const OperationKey& op) = 0;
  virtual Registry& GetRegistry() = 0;
  // Starts an operation unless it is running; the first start is kept.
  virtual void OperationStart(const OperationKey& op, const OperationValue& value) = 0;
  // Registers the registry's handler at `path`.
  virtual base::Status PrepareMetricsPath(Server& mux, const std::string& path,
                                          std::shared_ptr<ErrorLogger> logger) = 0;
  // Finishes an operation and observes its duration; a finished deletion cuts the snapshot's
  // running creations short as "cancel".
  virtual void RecordMetrics(const OperationKey& op, const OperationStatus* status,
                             const std::string& driverName) = 0;
};

struct MetricsOptions {
  // Time source for operation durations.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Period of the in-flight gauge refresh.
  std::chrono::steady_clock::duration refreshInterval = inFlightCheckInterval;
};

class operationMetricsManager : public MetricsManager {
 public:
  explicit operationMetricsManager(MetricsOptions opts);
  ~operationMetricsManager() override;

  void DropOperation(const OperationKey& op) override;
  Registry& GetRegistry() override { return registry; }
  void OperationStart(const OperationKey& op, const OperationValue& value) override;
  base::Status PrepareMetricsPath(Server& mux, const std::string& path,
                                  std::shared_ptr<ErrorLogger> logger) override;
  void RecordMetrics(const OperationKey& op, const OperationStatus* status,
                     const std::string& driverName) override;

  // The in-flight gauge's current value.
  double InFlight() const { return opInFlight->Get().Value(); }

 private:
  void init();
  void recordCancelMetricLocked(const OperationValue& value, const OperationKey& key, double seconds);
  void scheduleOpsInFlightMetric();

  MetricsOptions opts_;
  std::map<OperationKey, OperationValue> cache;
  std::mutex mu;  // guards cache and every write of opInFlight; observations happen under it
  Registry registry;
  std::shared_ptr<base::metrics::HistogramVec> opLatencyMetrics;
  std::shared_ptr<base::metrics::GaugeVec> opInFlight;
  base::Context refreshCtx_;
  base::Context::CancelFunc stopRefresh_;
  std::thread refresher_;
};

std::unique_ptr<operationMetricsManager> NewMetricsManager(MetricsOptions opts = {});

}  // namespace tarnwick::metrics

/*
 * Times snapshot operations and publishes the durations as a histogram and the number still
 * running as a gauge. OperationStart stamps an entry in cache, RecordMetrics turns that entry into
 * an observation and removes it, and DropOperation removes it unobserved. These three, and the
 * background thread that sets the gauge again at intervals, hold mu while they touch cache, so the
 * gauge is set from a size that cannot change midway. The scrape handler reads the registry and
 * does not take mu.
 */
#include "snapshot/pkg/metrics/metrics.h"

#include <fmt/format.h>

namespace tarnwick::metrics {

OperationValue NewOperationValue(const std::string& driver, const std::string& snapshotType) {
  // startTime stays at the clock's epoch here; OperationStart fills in the real one.
  return OperationValue{driver, snapshotType, {}};
}

SnapshotOperationStatus NewSnapshotOperationStatus(const snapshotStatusType& status) {
  return SnapshotOperationStatus(status);
}

std::unique_ptr<operationMetricsManager> NewMetricsManager(MetricsOptions opts) {
  return std::make_unique<operationMetricsManager>(std::move(opts));
}

operationMetricsManager::operationMetricsManager(MetricsOptions opts)
    : opts_(std::move(opts)), refreshCtx_(base::Context::Background()) {
  init();
}

operationMetricsManager::~operationMetricsManager() {
  // Cancel has to come before join, because the loop ends only when SleepFor returns false, and a
  // std::thread destroyed while joinable terminates the process.
  if (stopRefresh_) stopRefresh_();
  if (refresher_.joinable()) refresher_.join();
}

void operationMetricsManager::init() {
  (void)registry.Register(base::metrics::NewProcessStartTimeGauge());
  // Label names in the order the exposition sorts them, so series come out in that order too.
  opLatencyMetrics = base::metrics::NewHistogramVec(
      {.subsystem = subSystem,
       .name = operationLatencyMetricName,
       .help = operationLatencyMetricHelpMsg,
       .labels = {labelDriverName, labelOperationName, labelOperationStatus, labelSnapshotType},
       .buckets = metricBuckets()});
  (void)registry.Register(opLatencyMetrics);
  opInFlight = base::metrics::NewGaugeVec(
      {.subsystem = subSystem, .name = operationInFlightName, .help = operationInFlightHelpMsg});
  (void)registry.Register(opInFlight);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  refreshCtx_ = ctx;
  stopRefresh_ = cancel;
  // Started last, since the thread uses refreshCtx_ and opInFlight, both set above.
  refresher_ = std::thread([this] { scheduleOpsInFlightMetric(); });
}

void operationMetricsManager::scheduleOpsInFlightMetric() {
  while (refreshCtx_.SleepFor(opts_.refreshInterval)) {
    std::lock_guard lock(mu);
    opInFlight->Get().Set(static_cast<double>(cache.size()));
  }
}

void operationMetricsManager::OperationStart(const OperationKey& op, const OperationValue& value) {
  std::lock_guard lock(mu);
  if (!cache.contains(op)) {
    OperationValue v = value;
    // Replaces any startTime the caller passed in.
    v.startTime = opts_.now();
    cache.emplace(op, v);
  }
  opInFlight->Get().Set(static_cast<double>(cache.size()));
}

void operationMetricsManager::DropOperation(const OperationKey& op) {
  std::lock_guard lock(mu);
  cache.erase(op);
  opInFlight->Get().Set(static_cast<double>(cache.size()));
}

void operationMetricsManager::RecordMetrics(const OperationKey& op, const OperationStatus* status,
                                            const std::string& driverName) {
  std::lock_guard lock(mu);
  auto it = cache.find(op);
  // This also leaves before the cancel step, so a deletion that was never started ends no
  // creations.
  if (it == cache.end()) return;
  std::string strStatus = status ? status->String() : SnapshotStatusTypeUnknown;
  std::string driver = driverName;
  if (driver.empty() || driver == "unknown") driver = it->second.Driver;
  // Measured once for op and reused below: if a creation starts at 0 s and the deletion runs from
  // 100 s to 107 s, the cancelled creation is also observed as 7 s, not 107 s.
  double seconds = std::chrono::duration<double>(opts_.now() - it->second.startTime).count();
  opLatencyMetrics->WithLabelValues({driver, op.Name, strStatus, it->second.SnapshotType}).Observe(seconds);
  if (op.Name == DeleteSnapshotOperationName) {
    for (const char* name : {CreateSnapshotOperationName, CreateSnapshotAndReadyOperationName}) {
      OperationKey k{name, op.ResourceID};
      auto c = cache.find(k);
      if (c != cache.end()) {
        recordCancelMetricLocked(c->second, k, seconds);
        cache.erase(c);
      }
    }
  }
  cache.erase(op);
  opInFlight->Get().Set(static_cast<double>(cache.size()));
}

// The caller already holds mu, which is not recursive, so this must not lock it again.
void operationMetricsManager::recordCancelMetricLocked(const OperationValue& value,
                                                       const OperationKey& key, double seconds) {
  opLatencyMetrics->WithLabelValues({value.Driver, key.Name, SnapshotStatusTypeCancel, value.SnapshotType})
      .Observe(seconds);
}

base::Status operationMetricsManager::PrepareMetricsPath(Server& mux, const std::string& path,
                                                         std::shared_ptr<ErrorLogger> logger) {
  // Gathering cannot fail here; a failing collector would be reported through `logger` and the
  // rest still served.
  (void)logger;
  // The handler keeps this, so the manager has to outlive every call made through mux.
  return mux.Handle(path, [this] {
    HttpResponse r;
    r.contentType = std::string(base::metrics::kContentType);
    r.body = registry.Gather();
    return r;
  });
}

}  // namespace tarnwick::metrics

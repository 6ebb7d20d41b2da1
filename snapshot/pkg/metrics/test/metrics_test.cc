/*
 * Checks the operation metrics through the text a scrape would return, with a clock that moves
 * only when a test moves it. Each test starts operations, advances the clock, records or drops
 * them, and then compares exposition lines or the in-flight gauge. Since durations come from the
 * fake clock, sums and buckets can be compared exactly. Tests that loop over cases build a new
 * manager for each one, so counts do not carry over.
 */
#include "snapshot/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::metrics {
namespace {

using namespace std::chrono_literals;

// The function returned by Fn points back at this object and reads t at each call, so the clock
// must stay in place and outlive any manager that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

// Keeps the handlers in a map so a test can call them directly, and fails for an empty or repeated
// path as the Server interface demands.
class FakeMux : public Server {
 public:
  base::Status Handle(const std::string& path, HttpHandler h) override {
    if (path.empty() || handlers.contains(path)) return base::Fail("http: invalid pattern");
    handlers[path] = std::move(h);
    return base::Ok();
  }
  std::map<std::string, HttpHandler> handlers;
};

class MetricsTest : public ::testing::Test {
 protected:
  // A refresh period of 24 hours keeps the background thread asleep for the length of a test, so
  // gauge values come from the calls under test.
  MetricsTest() : mgr(NewMetricsManager(MetricsOptions{clock.Fn(), std::chrono::hours(24)})) {}
  std::string Text() { return mgr->GetRegistry().Gather(); }
  // The sample lines of the histogram only.
  std::vector<std::string> Samples(const std::string& suffix) {
    std::vector<std::string> out;
    std::string text = Text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      // Matching at position 0 skips the HELP and TYPE lines, which contain the same name but
      // begin with '#'.
      if (line.rfind("tarnwick_operation_total_seconds" + suffix, 0) == 0) out.push_back(line);
      // Counts on every line, the last included, ending in a line break.
      pos = end + 1;
    }
    return out;
  }
  // Must stay above mgr: members are built in order and destroyed in reverse, and mgr holds a
  // function that points at clock.
  FakeClock clock;
  std::unique_ptr<operationMetricsManager> mgr;
};

const SnapshotOperationStatus kSuccess(SnapshotStatusTypeSuccess);

// The first start is at 0 s, the repeated one at 3 s and the end at 5 s. A sum of 5 with the
// labels "drv" and "dynamic" shows that the second start changed neither the time nor the value;
// had it replaced the entry, the sum would be 2.
TEST_F(MetricsTest, FirstStartIsKept) {
  OperationKey k{CreateSnapshotOperationName, "uid1"};
  mgr->OperationStart(k, NewOperationValue("drv", DynamicSnapshotType));
  clock.t += 3s;
  mgr->OperationStart(k, NewOperationValue("other", PreProvisionedSnapshotType));
  EXPECT_EQ(mgr->InFlight(), 1);
  clock.t += 2s;
  mgr->RecordMetrics(k, &kSuccess, "");
  EXPECT_EQ(Samples("_sum"), std::vector<std::string>{
      "tarnwick_operation_total_seconds_sum{driver_name=\"drv\",operation_name=\"CreateSnapshot\","
      "operation_status=\"success\",snapshot_type=\"dynamic\"} 5"});
  EXPECT_EQ(mgr->InFlight(), 0);
}

// Neither recorded key was started: "b" has no entry, and "a" is running as a creation, not as a
// deletion. The second call shows that an unstarted deletion does not cancel the creation either.
TEST_F(MetricsTest, RecordingWhatIsNotRunningObservesNothing) {
  mgr->OperationStart({CreateSnapshotOperationName, "a"}, NewOperationValue("d", DynamicSnapshotType));
  mgr->RecordMetrics({CreateSnapshotOperationName, "b"}, &kSuccess, "d");
  mgr->RecordMetrics({DeleteSnapshotOperationName, "a"}, &kSuccess, "d");
  EXPECT_TRUE(Samples("_count").empty());
  EXPECT_EQ(mgr->InFlight(), 1);  // the creation of "a" is untouched
}

TEST_F(MetricsTest, DeletionCutsCreationsShort) {
  mgr->OperationStart({CreateSnapshotOperationName, "u"}, NewOperationValue("c1", DynamicSnapshotType));
  mgr->OperationStart({CreateSnapshotAndReadyOperationName, "u"},
                      NewOperationValue("c2", PreProvisionedSnapshotType));
  // The creations have run for 100 s before the deletion starts, so the sums below can tell their
  // own running time, 107 s, from the deletion's 7 s.
  clock.t += 100s;
  mgr->OperationStart({DeleteSnapshotOperationName, "u"}, NewOperationValue("del", DynamicSnapshotType));
  EXPECT_EQ(mgr->InFlight(), 3);
  clock.t += 7s;
  mgr->RecordMetrics({DeleteSnapshotOperationName, "u"}, &kSuccess, "");
  // Series come out sorted by label values with driver_name first, hence c1, c2, del.
  EXPECT_EQ(Samples("_sum"),
            (std::vector<std::string>{
                "tarnwick_operation_total_seconds_sum{driver_name=\"c1\",operation_name=\"CreateSnapshot\","
                "operation_status=\"cancel\",snapshot_type=\"dynamic\"} 7",
                "tarnwick_operation_total_seconds_sum{driver_name=\"c2\",operation_name=\"CreateSnapshotAndReady\","
                "operation_status=\"cancel\",snapshot_type=\"pre-provisioned\"} 7",
                "tarnwick_operation_total_seconds_sum{driver_name=\"del\",operation_name=\"DeleteSnapshot\","
                "operation_status=\"success\",snapshot_type=\"dynamic\"} 7"}));
  EXPECT_EQ(mgr->InFlight(), 0);
  // The creation's entry went with the deletion, so a late result for it finds nothing and the
  // number of series stays at three.
  mgr->RecordMetrics({CreateSnapshotOperationName, "u"}, &kSuccess, "");
  EXPECT_EQ(Samples("_count").size(), 3u);
}

// A driver name given at recording wins over the stored one unless it is empty or "unknown". When
// both are "unknown", that is what the label says. A null status is reported as "unknown" too.
TEST_F(MetricsTest, DriverAndOutcomeLabels) {
  struct Case {
    std::string stored;
    std::string given;
    const OperationStatus* status;
    std::string wantDriver;
    std::string wantStatus;
  };
  const Case cases[] = {
      {"stored", "given", &kSuccess, "given", "success"},
      {"stored", "", &kSuccess, "stored", "success"},
      {"stored", "unknown", &kSuccess, "stored", "success"},
      {"unknown", "unknown", &kSuccess, "unknown", "success"},
      {"stored", "given", nullptr, "given", "unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto m = NewMetricsManager(MetricsOptions{clock.Fn(), std::chrono::hours(24)});
    // Every case gets its own resource ID as well as its own manager.
    OperationKey k{CreateSnapshotOperationName, std::to_string(n++)};
    m->OperationStart(k, NewOperationValue(c.stored, DynamicSnapshotType));
    m->RecordMetrics(k, c.status, c.given);
    std::string want = "tarnwick_operation_total_seconds_count{driver_name=\"" + c.wantDriver +
                       "\",operation_name=\"CreateSnapshot\",operation_status=\"" + c.wantStatus +
                       "\",snapshot_type=\"dynamic\"} 1";
    EXPECT_NE(m->GetRegistry().Gather().find(want), std::string::npos) << want;
  }
}

// Bounds are inclusive: 600 s still counts in the bucket "600", while 601 s is found only in
// "+Inf". A duration of 0 s lands in the lowest bucket.
TEST_F(MetricsTest, BucketBounds) {
  struct Case {
    std::chrono::seconds d;
    const char* le;  // the lowest bucket that counts it
  };
  const Case cases[] = {{600s, "600"}, {601s, "+Inf"}, {0s, "0.1"}, {1s, "1"}};
  for (const auto& c : cases) {
    auto m = NewMetricsManager(MetricsOptions{clock.Fn(), std::chrono::hours(24)});
    auto start = clock.t;
    m->OperationStart({DeleteSnapshotOperationName, "u"}, NewOperationValue("d", DynamicSnapshotType));
    clock.t += c.d;
    m->RecordMetrics({DeleteSnapshotOperationName, "u"}, &kSuccess, "d");
    // Puts the shared clock back so that every case starts from the same time.
    clock.t = start;
    std::string text = m->GetRegistry().Gather();
    std::string labels =
        "driver_name=\"d\",operation_name=\"DeleteSnapshot\",operation_status=\"success\","
        "snapshot_type=\"dynamic\",";
    // Buckets are cumulative: the first bucket holding the sample reads 1, the one before 0.
    const char* bounds[] = {"0.1", "0.25", "0.5", "1", "2.5", "5", "10", "15", "30", "60", "120", "300", "600", "+Inf"};
    bool reached = false;
    for (const char* b : bounds) {
      reached = reached || std::string(b) == c.le;
      std::string line = "tarnwick_operation_total_seconds_bucket{" + labels + "le=\"" + b + "\"} " +
                         (reached ? "1" : "0") + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(MetricsTest, ExpositionAndMetricsPath) {
  FakeMux mux;
  ASSERT_TRUE(mgr->PrepareMetricsPath(mux, "/metrics", nullptr).has_value());
  // The path is taken by the call above, so the second registration has to pass the mux's error
  // on; the empty path fails in the same way.
  EXPECT_FALSE(mgr->PrepareMetricsPath(mux, "/metrics", nullptr).has_value());
  EXPECT_FALSE(mgr->PrepareMetricsPath(mux, "", nullptr).has_value());
  mgr->OperationStart({CreateSnapshotOperationName, "u"}, NewOperationValue("d", DynamicSnapshotType));
  // The handler was registered before the operation started, yet it reports 1 in flight, because
  // it gathers anew at each call.
  std::string body = mux.handlers["/metrics"]().body;
  EXPECT_NE(body.find("# HELP process_start_time_seconds [ALPHA] Start time of the process since unix "
                      "epoch in seconds.\n# TYPE process_start_time_seconds gauge\n"),
            std::string::npos);
  EXPECT_NE(body.find("# HELP tarnwick_operations_in_flight [ALPHA] Total number of operations in "
                      "flight\n# TYPE tarnwick_operations_in_flight gauge\ntarnwick_operations_in_flight 1\n"),
            std::string::npos);
  mgr->RecordMetrics({CreateSnapshotOperationName, "u"}, &kSuccess, "d");
  // The histogram has its first sample only now, so the page is fetched again.
  body = mux.handlers["/metrics"]().body;
  EXPECT_NE(body.find("# HELP tarnwick_operation_total_seconds [ALPHA] Total number of seconds spent "
                      "by the controller on an operation\n# TYPE tarnwick_operation_total_seconds histogram\n"),
            std::string::npos);
  // Families are sorted by name, and "process" comes before "tarnwick".
  EXPECT_LT(body.find("process_start_time_seconds"), body.find("tarnwick_operation_total_seconds"));
}

TEST_F(MetricsTest, DropForgetsWithoutObserving) {
  // With a refresh every millisecond the background thread may run between these calls. It sets
  // the gauge from the same cache, so the value expected below is the same whether it runs or not.
  auto m = NewMetricsManager(MetricsOptions{clock.Fn(), std::chrono::milliseconds(1)});
  m->OperationStart({CreateSnapshotOperationName, "u"}, NewOperationValue("d", DynamicSnapshotType));
  m->DropOperation({CreateSnapshotOperationName, "u"});
  // Dropping a key that was never started is harmless and leaves the gauge at the cache's size.
  m->DropOperation({CreateSnapshotOperationName, "absent"});
  EXPECT_EQ(m->InFlight(), 0);
  // No sample was observed, so the histogram's name must not appear at all, not even in a HELP
  // line.
  EXPECT_TRUE(m->GetRegistry().Gather().find("tarnwick_operation_total_seconds") == std::string::npos);
}

}  // namespace
}  // namespace tarnwick::metrics

#include "base/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace base::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

TEST(Metrics, CounterAndGaugeExposition) {
  Registry r;
  auto c = NewCounterVec({.name = "requests_total", .help = "Requests.", .labels = {"code", "method"}});
  auto g = NewGaugeVec({.subsystem = "tarnwick", .name = "operations_in_flight",
                        .help = "Total number of operations in flight"});
  ASSERT_TRUE(r.Register(c).has_value());
  ASSERT_TRUE(r.Register(g).has_value());
  c->WithLabelValues({"500", "GET"}).Inc();
  c->WithLabelValues({"200", "GET"}).Add(2);
  c->WithLabelValues({"200", "GET"}).Add(-5);  // ignored
  g->Get().Set(3);
  EXPECT_EQ(r.Gather(),
            "# HELP requests_total [ALPHA] Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",method=\"GET\"} 2\n"
            "requests_total{code=\"500\",method=\"GET\"} 1\n"
            "# HELP tarnwick_operations_in_flight [ALPHA] Total number of operations in flight\n"
            "# TYPE tarnwick_operations_in_flight gauge\n"
            "tarnwick_operations_in_flight 3\n");
}

TEST(Metrics, HistogramExposition) {
  Registry r;
  auto h = NewHistogramVec({.subsystem = "tarnwick",
                            .name = "operation_total_seconds",
                            .help = "Total number of seconds spent by the controller on an operation",
                            .labels = {"driver_name", "operation_name", "snapshot_type",
                                       "operation_status"},
                            .buckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60, 120, 300, 600}});
  ASSERT_TRUE(r.Register(h).has_value());
  auto& s = h->WithLabelValues({"d", "CreateSnapshot", "dynamic", "success"});
  s.Observe(600);  // the bound itself is inside the bucket
  s.Observe(0.05);
  s.Observe(601);
  const std::string text = r.Gather();
  const std::string labels =
      "driver_name=\"d\",operation_name=\"CreateSnapshot\",operation_status=\"success\","
      "snapshot_type=\"dynamic\"";
  EXPECT_THAT(text, StartsWith("# HELP tarnwick_operation_total_seconds [ALPHA] Total number of "
                               "seconds spent by the controller on an operation\n"
                               "# TYPE tarnwick_operation_total_seconds histogram\n"));
  for (const auto& line : {
           "_bucket{" + labels + ",le=\"0.1\"} 1\n",
           "_bucket{" + labels + ",le=\"0.25\"} 1\n",
           "_bucket{" + labels + ",le=\"300\"} 1\n",
           "_bucket{" + labels + ",le=\"600\"} 2\n",
           "_bucket{" + labels + ",le=\"+Inf\"} 3\n",
           "_sum{" + labels + "} 1201.05\n",
           "_count{" + labels + "} 3\n",
       }) {
    EXPECT_THAT(text, HasSubstr("tarnwick_operation_total_seconds" + line));
  }
  // 13 bounds plus the unbounded bucket.
  std::size_t buckets = 0;
  for (std::size_t p = 0; (p = text.find("_bucket{", p)) != std::string::npos; ++p) ++buckets;
  EXPECT_EQ(buckets, 14u);
}

TEST(Metrics, UnlabelledHistogramAndEscaping) {
  Registry r;
  auto h = NewHistogramVec({.name = "h", .help = "a\\b\nc", .stability = Stability::kNone,
                            .buckets = {1, 1e6}});
  auto c = NewCounterVec({.name = "c", .help = "c", .labels = {"v"}});
  ASSERT_TRUE(r.Register(h).has_value());
  ASSERT_TRUE(r.Register(c).has_value());
  h->Get().Observe(0.5);
  c->WithLabelValues({"q\"\\\n"}).Inc();
  EXPECT_EQ(r.Gather(),
            "# HELP c [ALPHA] c\n# TYPE c counter\nc{v=\"q\\\"\\\\\\n\"} 1\n"
            "# HELP h a\\\\b\\nc\n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 1\nh_bucket{le=\"1e+06\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
            "h_sum 0.5\nh_count 1\n");
}

TEST(Metrics, EmptyLabelledFamilyIsOmitted) {
  Registry r;
  auto c = NewCounterVec({.name = "c", .help = "c", .labels = {"x"}});
  ASSERT_TRUE(r.Register(c).has_value());
  EXPECT_EQ(r.Gather(), "");
  c->WithLabelValues({"a"}).Inc();
  EXPECT_TRUE(c->Delete({"a"}));
  EXPECT_EQ(r.Gather(), "");
}

TEST(Metrics, RegistrationRefusals) {
  struct Case {
    std::shared_ptr<Collector> c;
    const char* msg;
  };
  Registry r;
  ASSERT_TRUE(r.Register(NewGaugeVec({.name = "taken", .help = "h"})).has_value());
  const Case cases[] = {
      {NewGaugeVec({.name = "taken", .help = "h"}), "duplicate metrics collector registration"},
      {NewGaugeVec({.name = "1bad", .help = "h"}), "invalid metric name"},
      {NewGaugeVec({.name = "g", .help = ""}), "no help text"},
      {NewGaugeVec({.name = "g", .help = "h", .labels = {"a-b"}}), "invalid label name"},
      {NewGaugeVec({.name = "g", .help = "h", .labels = {"a", "a"}}), "duplicate label name"},
      {NewHistogramVec({.name = "g", .help = "h", .labels = {"le"}}), "reserved"},
      {NewHistogramVec({.name = "g", .help = "h", .buckets = {1, 1}}), "increasing"},
  };
  for (const auto& c : cases) {
    auto st = r.Register(c.c);
    ASSERT_FALSE(st.has_value()) << c.msg;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.msg));
  }
}

TEST(Metrics, WrongLabelCountDoesNotCrashOrExport) {
  Registry r;
  auto c = NewCounterVec({.name = "c", .help = "c", .labels = {"a", "b"}});
  ASSERT_TRUE(r.Register(c).has_value());
  c->WithLabelValues({"only-one"}).Inc();
  EXPECT_EQ(r.Gather(), "");
}

TEST(Metrics, ProcessStartTimeIsPlausible) {
  auto g = NewProcessStartTimeGauge();
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(g->Get().Value(), now + 1);
  EXPECT_GT(g->Get().Value(), now - 24 * 3600);
  Registry r;
  ASSERT_TRUE(r.Register(g).has_value());
  EXPECT_THAT(r.Gather(), StartsWith("# HELP process_start_time_seconds [ALPHA] Start time of the "
                                     "process since unix epoch in seconds.\n"
                                     "# TYPE process_start_time_seconds gauge\n"
                                     "process_start_time_seconds "));
}

TEST(Metrics, ConcurrentUpdates) {
  auto c = NewCounterVec({.name = "c", .help = "c", .labels = {"k"}});
  auto h = NewHistogramVec({.name = "h", .help = "h"});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c->WithLabelValues({"x"}).Inc();
        h->Get().Observe(0.01);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->WithLabelValues({"x"}).Value(), 4000);
  EXPECT_EQ(h->Get().Count(), 4000u);
}

}  // namespace
}  // namespace base::metrics

namespace base::metrics {
namespace {

// A series value of the exposition text, or -1 when the series is absent.
double SampleOf(const std::string& text, const std::string& series) {
  auto pos = text.find("\n" + series + " ");
  if (pos == std::string::npos) return -1;
  return std::stod(text.substr(pos + series.size() + 2));
}

TEST(Metrics, ProcessCollectorsReadTheProcess) {
  Registry r;
  for (auto& c : NewProcessCollectors()) ASSERT_TRUE(r.Register(std::move(c)).has_value());
  // Some CPU time of the process's own, more than one clock tick, before the gather.
  const std::clock_t until = std::clock() + CLOCKS_PER_SEC / 20;
  volatile double x = 0;
  while (std::clock() < until) x = x + 0.5;
  const std::string text = r.Gather();
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# HELP process_open_fds Number of open file descriptors.\n"));  // no level
  for (const char* s : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                        "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                        "process_start_time_seconds"}) {
    EXPECT_GT(SampleOf(text, s), 0) << s << "\n" << text;
  }
  EXPECT_GE(SampleOf(text, "process_virtual_memory_bytes"), SampleOf(text, "process_resident_memory_bytes"));
  EXPECT_GE(SampleOf(text, "process_max_fds"), SampleOf(text, "process_open_fds"));
  // Leaving the start time out lets a registry that has its own keep it.
  Registry without;
  for (auto& c : NewProcessCollectors(false)) ASSERT_TRUE(without.Register(std::move(c)).has_value());
  EXPECT_THAT(without.Gather(), Not(HasSubstr("process_start_time_seconds")));
}

TEST(Metrics, FuncCollectorsAndGatherAll) {
  double depth = 2;
  auto g = NewGaugeFunc({.subsystem = "workqueue", .name = "depth", .help = "Depth.", .labels = {"name"}},
                        [&] { return Samples{{{"b"}, depth}, {{"a"}, 1}, {{"a", "extra"}, 9}}; });
  auto c = NewCounterFunc({.name = "reads_total", .help = "Reads."}, [] { return Samples{{{}, 7}}; });
  Registry own, shared;
  ASSERT_TRUE(own.Register(c).has_value());
  ASSERT_TRUE(shared.Register(g).has_value());
  auto dup = NewCounterFunc({.name = "reads_total", .help = "Other."}, [] { return Samples{{{}, 1}}; });
  ASSERT_TRUE(shared.Register(dup).has_value());
  depth = 5;  // read at the gather, not at registration
  EXPECT_EQ(GatherAll({&own, &shared, nullptr}),
            "# HELP reads_total [ALPHA] Reads.\n"
            "# TYPE reads_total counter\n"
            "reads_total 7\n"
            "# HELP workqueue_depth [ALPHA] Depth.\n"
            "# TYPE workqueue_depth gauge\n"
            "workqueue_depth{name=\"a\"} 1\n"
            "workqueue_depth{name=\"b\"} 5\n");
  // A func collector is validated like any other family.
  EXPECT_FALSE(own.Register(NewGaugeFunc({.name = "bad-name", .help = "x"}, [] { return Samples{}; })));
}

}  // namespace
}  // namespace base::metrics

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace base::log {
namespace {

using ::testing::HasSubstr;

// Routes the log into memory with a pinned clock and restores everything afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    prev_ = SetSink(sink_);
    SetTimeSource([] {
      // 2026-12-26 10:24:28.123456 UTC
      return std::chrono::system_clock::time_point(std::chrono::microseconds(1798280668123456LL));
    });
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    SetSink(prev_);
    SetTimeSource(nullptr);
    SetVerbosity(0);
    ASSERT_TRUE(SetVModule("").has_value());
    SetFormat(Format::kText);
    SetSkipHeaders(false);
    SetAddDirHeader(false);
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  // The line without its header.
  std::string Body(std::size_t i = 0) {
    auto lines = Lines();
    if (i >= lines.size()) return "<missing>";
    auto pos = lines[i].find("] ");
    return pos == std::string::npos ? lines[i] : lines[i].substr(pos + 2);
  }

  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Sink> prev_;
};

TEST_F(LogTest, TextHeaderLayout) {
  LOG_INFO("hello {}", 42);
  LOG_WARNING("w");
  LOG_ERROR("e");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::regex header(R"(I1226 10:24:28\.123456 +\d+ log_test\.cc:\d+\] hello 42\n)");
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_EQ(lines[1][0], 'W');
  EXPECT_EQ(lines[2][0], 'E');
}

TEST_F(LogTest, HeaderOptions) {
  SetSkipHeaders(true);
  LOG_INFO("bare");
  SetSkipHeaders(false);
  SetAddDirHeader(true);
  LOG_INFO("dir");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "bare\n");
  EXPECT_THAT(lines[1], HasSubstr(std::string(__FILE__) + ":"));
}

TEST_F(LogTest, TrailingNewlineNotDoubled) {
  LOG_INFO("line\n");
  EXPECT_EQ(Body(), "line\n");
}

TEST_F(LogTest, VerbosityGatesAndSkipsArgumentEvaluation) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  SetVerbosity(2);
  LOG_V(2, "on {}", count());
  LOG_V(3, "off {}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(LOG_V_ON(2));
  EXPECT_FALSE(LOG_V_ON(3));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Body(), "on 1\n");
}

TEST_F(LogTest, VModuleTable) {
  struct Case {
    std::string spec;
    const char* file;
    int level;
    bool on;
  };
  const Case cases[] = {
      {"log_test=3", "/src/x/log_test.cc", 3, true},
      {"log_test=3", "/src/x/log_test.cc", 4, false},
      {"log_test.cc=3", "/src/x/log_test.cc", 3, true},
      {"log_*=5", "/src/x/log_thing.cc", 5, true},
      {"l?g=1", "/a/log.cc", 1, true},
      {"other=9", "/a/log.cc", 1, false},
      {"x/log=2", "/src/x/log.cc", 2, false},  // '/' patterns match the whole path
      {"*/x/log=2", "/src/x/log.cc", 2, true},
      {"a=1,log=4,log=9", "/a/log.cc", 4, true},  // first match wins
      {"a=1,log=4,log=9", "/a/log.cc", 5, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetVModule(c.spec).has_value()) << c.spec;
    EXPECT_EQ(VEnabled(c.level, c.file), c.on) << c.spec << " " << c.file << " " << c.level;
  }
  // The global level is a floor that vmodule only raises.
  ASSERT_TRUE(SetVModule("log=1").has_value());
  SetVerbosity(3);
  EXPECT_TRUE(VEnabled(3, "/a/log.cc"));
}

TEST_F(LogTest, VModuleRejectsBadSpecs) {
  for (const char* bad : {"log", "=3", "log=x", "log=-1", "log=3x"}) {
    auto s = SetVModule(bad);
    EXPECT_FALSE(s.has_value()) << bad;
  }
  EXPECT_TRUE(SetVModule("a=1,,b=2").has_value());
}

TEST_F(LogTest, StructuredText) {
  Logger l = Background().WithValues({{"req", "r1"}});
  l.Info("Driver starting", {{"Driver", "d.example"}, {"n", 3}, {"ok", true}, {"f", 0.5},
                             {"q", "a \"b\"\n"}, {"u", 7u}});
  l.Error(Error::New("boom"), "GRPC method failed", {{"method", "/csi.v1.Node/X"}});
  l.Error(std::nullopt, "no error value");
  EXPECT_EQ(Body(0),
            "\"Driver starting\" req=\"r1\" Driver=\"d.example\" n=3 ok=true f=0.5 "
            "q=\"a \\\"b\\\"\\n\" u=7\n");
  EXPECT_EQ(Body(1), "\"GRPC method failed\" err=\"boom\" req=\"r1\" method=\"/csi.v1.Node/X\"\n");
  EXPECT_EQ(Body(2), "\"no error value\" req=\"r1\"\n");
  EXPECT_EQ(Lines()[1][0], 'E');
}

TEST_F(LogTest, ValueKinds) {
  const std::string lvalue = "lv";
  std::string_view view = "sv";
  const std::size_t size = 5;
  const std::int64_t big = -9000000000LL;
  std::optional<Error> none;
  Background().Info("kinds", {{"s", lvalue}, {"v", view}, {"z", size}, {"b", big},
                              {"none", none}, {"e", std::optional<Error>(Error::New("x"))},
                              {"t", std::string("tmp")}, {"c", 'A'}});
  EXPECT_EQ(Body(), "\"kinds\" s=\"lv\" v=\"sv\" z=5 b=-9000000000 none=<nil> e=\"x\" t=\"tmp\" c=65\n");
}

TEST_F(LogTest, StructuredJson) {
  SetFormat(Format::kJson);
  SetVerbosity(6);
  Logger l = Background().WithValues({{"node", "n1"}});
  l.V(6).Info("Probe: called", {{"args", Lazy([] { return std::string("{}"); })}});
  l.Error(Error::New("bad \"x\""), "failed", {{"count", -2}, {"ratio", 1e6}});
  LOG_INFO("formatted {}", 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto j0 = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j0["ts"].get<double>(), 1798280668.123456);
  EXPECT_THAT(j0["caller"].get<std::string>(), testing::MatchesRegex(R"(log_test\.cc:[0-9]+)"));
  EXPECT_EQ(j0["msg"], "Probe: called");
  EXPECT_EQ(j0["v"], 6);
  EXPECT_EQ(j0["node"], "n1");
  EXPECT_EQ(j0["args"], "{}");
  EXPECT_EQ(lines[0].rfind("{\"ts\":", 0), 0u);
  auto j1 = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j1["err"], "bad \"x\"");
  EXPECT_FALSE(j1.contains("v"));
  EXPECT_EQ(j1["count"], -2);
  EXPECT_EQ(j1["ratio"], 1e6);
  auto j2 = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(j2["msg"], "formatted 1");
  EXPECT_EQ(j2["v"], 0);
}

TEST_F(LogTest, LazyValueOnlyRenderedWhenWritten) {
  int renders = 0;
  auto lazy = Lazy([&] {
    ++renders;
    return std::string("expensive");
  });
  Background().V(5).Info("off", {{"x", lazy}});
  Logger carried = Background().WithValues({{"x", lazy}});
  carried.V(5).Info("off too");
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(Lines().empty());
  SetVerbosity(5);
  carried.V(5).Info("on");
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(Body(), "\"on\" x=\"expensive\"\n");
}

TEST_F(LogTest, ParseFormat) {
  EXPECT_EQ(ParseFormat("text").value(), Format::kText);
  EXPECT_EQ(ParseFormat("json").value(), Format::kJson);
  auto bad = ParseFormat("xml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("xml"));
}

TEST_F(LogTest, BacktraceAtOneCallSite) {
  LOG_INFO("before");
  const int line = __LINE__ + 2;
  ASSERT_TRUE(SetBacktraceAt("log_test.cc:" + std::to_string(line)).has_value());
  LOG_INFO("here");
  LOG_INFO("elsewhere");
  ASSERT_TRUE(SetBacktraceAt("").has_value());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("] here\n\t"));
  EXPECT_EQ(Body(2), "elsewhere\n");
  for (const char* bad : {"x.cc", "x.cc:", ":3", "x.cc:0", "x.cc:1a"}) {
    EXPECT_FALSE(SetBacktraceAt(bad).has_value()) << bad;
  }
}

TEST(LogDeathTest, FatalExits255) {
  EXPECT_EXIT({ LOG_FATAL("stopped leading {}", 1); }, ::testing::ExitedWithCode(255),
              "F[0-9]{4} .*log_test.cc:[0-9]+\\] stopped leading 1");
}

// Maps and lists log as their Go-style text; a value with String() renders only when written,
// from a copy taken when the line was asked for.
TEST_F(LogTest, MapListAndStringerValues) {
  struct Stringer {
    int* calls;
    std::string text;
    std::string String() const {
      ++*calls;
      return text;
    }
  };
  int calls = 0;
  Stringer st{&calls, "first"};
  Background().V(3).Info("off", {{"v", st}});
  EXPECT_EQ(calls, 0);
  Value v(st);
  st.text = "changed";
  Background().Info("m", {{"map", std::map<std::string, std::string>{{"k", "v"}, {"a", "b"}}},
                          {"list", std::vector<std::string>{"x", "y"}},
                          {"s", v}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Body(), "\"m\" map=\"map[a:b k:v]\" list=\"[x y]\" s=\"first\"\n");
}

}  // namespace
}  // namespace base::log

/*
 * Checks command-line parsing into typed variables, the usage text, and the conversion of
 * durations to and from text. Most tests build a fixture that registers one flag of each kind,
 * parse an argument list, then read the bound variables, the remaining arguments and the captured
 * output. Tables hold the accepted forms and the exact error messages, with a new fixture for each
 * row so that no value carries over. Parse reports failure through its result, except in the
 * exit-on-error mode, which ends the process and is therefore run in death tests.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strconv.h"

namespace base::flags {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A set with one flag of each kind, writing its output into `out`.
struct Fixture {
  // Registering a flag writes its default into the bound variable, so the members below need no
  // initialisers. The flag set keeps pointers to those members and the output callback keeps this,
  // so a fixture must not be copied or moved.
  explicit Fixture(ErrorHandling h = ErrorHandling::kContinueOnError) : fs("prog", h) {
    fs.SetOutput([this](std::string_view t) { out.append(t); });
    fs.BoolVar(&b, "version", false, "Show version.");
    fs.StringVar(&s, "kubeconfig", "", "Path to kubeconfig.");
    fs.IntVar(&i, "worker-threads", 10, "Number of worker threads.");
    fs.Int64Var(&i64, "volume-attach-limit", 256, "Limit.");
    fs.UintVar(&u, "log_file_max_size", 1800, "Max size.");
    fs.Float32Var(&f32, "kube-api-qps", 5.0f, "QPS.");
    fs.Float64Var(&f64, "ratio", 0.0, "Ratio.");
    fs.DurationVar(&d, "resync-period", 15min, "Resync interval.");
  }
  FlagSet fs;
  std::string out;
  bool b;
  std::string s;
  int i;
  std::int64_t i64;
  std::uint64_t u;
  float f32;
  double f64;
  std::chrono::nanoseconds d;
};

TEST(Flags, DefaultsAreWritten) {
  Fixture f;
  EXPECT_FALSE(f.b);
  EXPECT_EQ(f.i, 10);
  EXPECT_EQ(f.i64, 256);
  EXPECT_EQ(f.u, 1800u);
  EXPECT_EQ(f.f32, 5.0f);
  EXPECT_EQ(f.d, 15min);
  // A default written at registration does not count as a change; only parsing or Set does.
  EXPECT_FALSE(f.fs.Changed("worker-threads"));
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Fixture&)> check;
    std::vector<std::string> rest;
  };
  // A boolean flag never takes the next argument: in "-version false" the word false is left over.
  // Other flags do take it, even when it starts with a dash, as in "-kubeconfig -x". A value is
  // split off at the first '=', so "-kubeconfig=a=b" yields "a=b". Parsing stops at the first
  // plain argument; "--" stops it too and is dropped, while a lone "-" is kept as an argument.
  const Case cases[] = {
      {{"-version"}, [](const Fixture& f) { EXPECT_TRUE(f.b); }, {}},
      {{"--version=false"}, [](const Fixture& f) { EXPECT_FALSE(f.b); }, {}},
      {{"-version", "false"}, [](const Fixture& f) { EXPECT_TRUE(f.b); }, {"false"}},
      {{"-version=T"}, [](const Fixture& f) { EXPECT_TRUE(f.b); }, {}},
      {{"-worker-threads", "3"}, [](const Fixture& f) { EXPECT_EQ(f.i, 3); }, {}},
      {{"--worker-threads=0x10"}, [](const Fixture& f) { EXPECT_EQ(f.i, 16); }, {}},
      {{"-worker-threads=-2"}, [](const Fixture& f) { EXPECT_EQ(f.i, -2); }, {}},
      {{"-kubeconfig", "-x"}, [](const Fixture& f) { EXPECT_EQ(f.s, "-x"); }, {}},
      {{"-kubeconfig="}, [](const Fixture& f) { EXPECT_EQ(f.s, ""); }, {}},
      {{"-kubeconfig=a=b"}, [](const Fixture& f) { EXPECT_EQ(f.s, "a=b"); }, {}},
      {{"-kube-api-qps=0.1"}, [](const Fixture& f) { EXPECT_EQ(f.f32, 0.1f); }, {}},
      {{"-ratio", "1e3"}, [](const Fixture& f) { EXPECT_EQ(f.f64, 1000.0); }, {}},
      {{"-resync-period=1h0m0s"}, [](const Fixture& f) { EXPECT_EQ(f.d, 1h); }, {}},
      {{"-resync-period", "1.5h"}, [](const Fixture& f) { EXPECT_EQ(f.d, 90min); }, {}},
      {{"-resync-period=300ms"}, [](const Fixture& f) { EXPECT_EQ(f.d, 300ms); }, {}},
      {{"-volume-attach-limit=9223372036854775807"},
       [](const Fixture& f) { EXPECT_EQ(f.i64, INT64_MAX); }, {}},
      {{"--", "-version"}, [](const Fixture& f) { EXPECT_FALSE(f.b); }, {"-version"}},
      {{"run", "-version"}, [](const Fixture& f) { EXPECT_FALSE(f.b); }, {"run", "-version"}},
      {{"-version", "-", "x"}, [](const Fixture& f) { EXPECT_TRUE(f.b); }, {"-", "x"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    // The streamed message calls error(), which is evaluated only when the assertion fails, so it
    // is not reached on a result that holds a value.
    ASSERT_TRUE(st.has_value()) << c.args[0] << ": " << st.error().Message();
    c.check(f);
    EXPECT_EQ(f.fs.Args(), c.rest) << c.args[0];
    // A successful parse must print nothing, neither an error nor the usage.
    EXPECT_TRUE(f.out.empty()) << f.out;
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // Messages show the flag with one dash however it was typed, so "--nope=1" is reported as -nope.
  // Malformed text gives "parse error", while well-formed numbers that do not fit give "value out
  // of range": 99999999999 is too large for a 32-bit int and 1e99 for a float. A duration such as
  // "15" fails because it has no unit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-worker-threads"}, "flag needs an argument: -worker-threads"},
      {{"-worker-threads", "x"}, "invalid value \"x\" for flag -worker-threads: parse error"},
      {{"-worker-threads=99999999999"},
       "invalid value \"99999999999\" for flag -worker-threads: value out of range"},
      {{"-log_file_max_size=-1"}, "invalid value \"-1\" for flag -log_file_max_size: parse error"},
      {{"-resync-period=15"}, "invalid value \"15\" for flag -resync-period: parse error"},
      {{"-kube-api-qps=1e99"}, "invalid value \"1e99\" for flag -kube-api-qps: value out of range"},
      {{"-ratio= 1"}, "invalid value \" 1\" for flag -ratio: parse error"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().Message(), c.msg);
    // The error line comes first, then the usage text.
    EXPECT_EQ(f.out.rfind(c.msg + "\nUsage of prog:\n", 0), 0u) << f.out;
  }
}

TEST(Flags, HelpReturnsErrHelpAfterUsage) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Fixture f;
    auto st = f.fs.Parse({h});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(ErrHelp()));
    // rfind with position 0 can only match at the start, so this is a prefix test. For help no
    // error line comes before the usage.
    EXPECT_EQ(f.out.rfind("Usage of prog:\n", 0), 0u);
  }
}

// Flags are printed sorted by name, not in the order of registration. A default equal to the zero
// value of its type is left out, as for kubeconfig and zero, and string defaults are quoted. A
// boolean flag with a one-letter name has its text on the same line; the others start a new line,
// and each further line of the text gets the same indent.
TEST(Flags, UsageLayout) {
  FlagSet fs("tarnwick");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out.append(t); });
  fs.Bool("v", false, "short bool");
  fs.Bool("version", false, "Show version.");
  // The word in backquotes replaces the type name as the placeholder, and the quotes themselves
  // are removed from the text: the result is "-metrics-path /metrics" instead of "-metrics-path
  // string".
  fs.String("metrics-path", "/metrics", "The HTTP path. Default is `/metrics`.");
  fs.String("kubeconfig", "", "Path.\nSecond line.");
  fs.Float32("kube-api-qps", 5, "QPS.");
  fs.Duration("resync-period", 15min, "Resync.");
  fs.Duration("zero", 0s, "Zero.");
  fs.Int("worker-threads", 10, "Workers.");
  fs.Uint("size", 1800, "Size.");
  fs.PrintUsage();
  EXPECT_EQ(out,
            "Usage of tarnwick:\n"
            "  -kube-api-qps float\n    \tQPS. (default 5)\n"
            "  -kubeconfig string\n    \tPath.\n    \tSecond line.\n"
            "  -metrics-path /metrics\n    \tThe HTTP path. Default is /metrics. (default \"/metrics\")\n"
            "  -resync-period duration\n    \tResync. (default 15m0s)\n"
            "  -size uint\n    \tSize. (default 1800)\n"
            "  -v\tshort bool\n"
            "  -version\n    \tShow version.\n"
            "  -worker-threads int\n    \tWorkers. (default 10)\n"
            "  -zero duration\n    \tZero.\n");
}

TEST(Flags, ChangedSetVisitAndNormalize) {
  Fixture f;
  // The function is set after the fixture has registered its flags, so names already in the set
  // must be converted as well: log_file_max_size is listed below as log-file-max-size. Names given
  // to Parse and Lookup go through it too.
  f.fs.SetNormalizeFunc([](std::string_view n) {
    std::string s(n);
    for (char& c : s) c = c == '_' ? '-' : c;
    return s;
  });
  ASSERT_TRUE(f.fs.Parse({"--worker_threads=4", "--log-file-max-size", "5"}).has_value());
  EXPECT_EQ(f.i, 4);
  EXPECT_EQ(f.u, 5u);
  EXPECT_TRUE(f.fs.Changed("worker-threads"));
  EXPECT_FALSE(f.fs.Changed("version"));
  // Set marks the flag as changed just as parsing does, which is why version turns up in the visit
  // below.
  ASSERT_TRUE(f.fs.Set("version", "true").has_value());
  EXPECT_FALSE(f.fs.Set("nope", "1").has_value());
  std::vector<std::string> seen;
  f.fs.Visit([&](const Flag& fl) { seen.push_back(fl.name); });
  // Visit passes only flags that were set, ordered by name rather than by when they were set.
  EXPECT_EQ(seen, (std::vector<std::string>{"log-file-max-size", "version", "worker-threads"}));
  ASSERT_NE(f.fs.Lookup("resync_period"), nullptr);
  EXPECT_EQ(f.fs.Lookup("resync-period")->def_value, "15m0s");
}

TEST(Flags, Interspersed) {
  Fixture f;
  // With interspersed arguments a plain word no longer ends parsing, so --version after "node" is
  // still read. "--" does end it: --worker-threads=1 lands in the arguments and the value stays
  // 10.
  f.fs.SetInterspersed(true);
  ASSERT_TRUE(f.fs.Parse({"node", "--version", "extra", "--", "--worker-threads=1"}).has_value());
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.i, 10);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"node", "extra", "--worker-threads=1"}));
}

TEST(Flags, ErrorOutputSeparate) {
  Fixture f;
  std::string err;
  // With a separate error output only the message goes there; the usage still goes to the normal
  // output.
  f.fs.SetErrorOutput([&](std::string_view t) { err.append(t); });
  EXPECT_FALSE(f.fs.Parse({"-x"}).has_value());
  EXPECT_EQ(err, "flag provided but not defined: -x\n");
  EXPECT_EQ(f.out.rfind("Usage of prog:", 0), 0u);
}

TEST(FlagsDeathTest, ExitOnError) {
  // The block runs in a child process, and the pattern is matched against what that process writes
  // to stderr. No output is set on this flag set, so the check also covers its default
  // destination.
  EXPECT_EXIT(
      {
        FlagSet fs("prog", ErrorHandling::kExitOnError);
        fs.Int("n", 1, "n");
        (void)fs.Parse({"-n=x"});
      },
      ::testing::ExitedWithCode(2), "invalid value \"x\" for flag -n: parse error\nUsage of prog:");
  EXPECT_EXIT(
      {
        FlagSet fs("prog", ErrorHandling::kExitOnError);
        (void)fs.Parse({"-help"});
      },
      ::testing::ExitedWithCode(0), "Usage of prog:");
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  };
  // A bare "0" is the one value accepted without a unit. Digits may be missing on one side of the
  // point, as in ".5s" and "1.s", but not on both. The last row is exactly INT64_MAX nanoseconds,
  // the longest duration that fits.
  const Case ok[] = {
      {"0", 0ns},       {"5s", 5s},          {"+5s", 5s},         {"-5s", -5s},
      {"1.5h", 90min},  {"1h0m0s", 1h},      {"300ms", 300ms},    {"1us", 1us},
      {"1µs", 1us},     {"2ns", 2ns},        {".5s", 500ms},      {"1.s", 1s},
      {"1h2m3.5s", 1h + 2min + 3500ms},      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  };
  // 9999999999h is about 3.6e22 ns, far above the int64 limit of about 9.2e18, and is reported as
  // invalid rather than wrapped.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

TEST(Duration, FormatTable) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second a single unit is used with a fraction, so 1100 ns becomes 1.1µs. From one
  // minute on the smaller units are kept even when zero, as in 15m0s and 1h0m0s. INT64_MIN has no
  // positive counterpart in 64 bits, so a formatter that simply negated it would overflow.
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1100ns, "1.1µs"},    {2200us, "2.2ms"},
      {300ms, "300ms"},     {10s, "10s"},          {15min, "15m0s"},     {1h, "1h0m0s"},
      {3500ms, "3.5s"},     {1h + 2min + 3500ms, "1h2m3.5s"}, {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace base::flags

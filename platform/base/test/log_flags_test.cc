/*
 * Checks that logging options given as flags are parsed, validated and put into effect. A LogFlags
 * object registers its fields with a flag set, Parse fills them, and Apply carries them over to
 * the logger's settings, which are shared by the whole process. Validate can also be used alone,
 * on fields set directly. The last two tests write real files in temporary directories and read
 * them back.
 */
#include "base/log_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base::log {
namespace {

using ::testing::HasSubstr;

class LogFlagsTest : public ::testing::Test {
 protected:
  // The logger's settings are global, so whatever a test applied would leak into the next one.
  // Dropping the sink also stops the logger from using a file whose directory the test has
  // removed.
  void TearDown() override {
    SetSink(nullptr);
    SetVerbosity(0);
    (void)SetVModule("");
    SetFormat(Format::kText);
    SetSkipHeaders(false);
    SetAddDirHeader(false);
  }
};

TEST_F(LogFlagsTest, KlogFlagsParseAndApply) {
  flags::FlagSet fs("tarnwick");
  LogFlags lf;
  lf.AddKlogFlags(fs);
  EXPECT_TRUE(lf.logtostderr);
  // Parse only fills the fields of lf; the logger itself changes at Apply.
  ASSERT_TRUE(fs.Parse({"-v=4", "--vmodule=foo=6", "-skip_headers"}).has_value());
  ASSERT_TRUE(lf.Apply("tarnwick").has_value());
  EXPECT_EQ(Verbosity(), 4);
  // The vmodule entry foo=6 raises the limit for foo.cc alone. bar.cc falls back to the general
  // verbosity of 4, so level 5 stays off there.
  EXPECT_TRUE(VEnabled(6, "/x/foo.cc"));
  EXPECT_FALSE(VEnabled(5, "/x/bar.cc"));
  for (const char* name : {"log_dir", "log_file", "log_file_max_size", "logtostderr",
                           "alsologtostderr", "v", "add_dir_header", "skip_headers", "one_output",
                           "skip_log_headers", "stderrthreshold", "vmodule", "log_backtrace_at"}) {
    EXPECT_NE(fs.Lookup(name), nullptr) << name;
  }
  EXPECT_EQ(fs.Lookup("logtostderr")->def_value, "true");
  EXPECT_EQ(fs.Lookup("log_file_max_size")->def_value, "1800");
}

TEST_F(LogFlagsTest, StructuredFlags) {
  flags::FlagSet fs("ombrix-csi-driver");
  LogFlags lf;
  lf.AddStructuredFlags(fs);
  EXPECT_EQ(fs.Lookup("log-flush-frequency")->def_value, "5s");
  ASSERT_TRUE(fs.Parse({"--logging-format=json", "-v", "6"}).has_value());
  ASSERT_TRUE(lf.Apply().has_value());
  EXPECT_EQ(GetFormat(), Format::kJson);
  EXPECT_EQ(Verbosity(), 6);
}

TEST_F(LogFlagsTest, ValidateTable) {
  struct Case {
    std::function<void(LogFlags&)> change;
    const char* want;  // nullptr: valid
  };
  // The first row shows that the defaults are valid, so each later row fails only because of its
  // own change. vmodule is fine with the text format, as "a=1,b=2" shows, but is refused together
  // with json.
  const Case cases[] = {
      {[](LogFlags&) {}, nullptr},
      {[](LogFlags& l) { l.logging_format = "xml"; }, "unsupported log format \"xml\""},
      {[](LogFlags& l) { l.logging_format = "json"; l.vmodule = "a=1"; }, "vmodule"},
      {[](LogFlags& l) { l.vmodule = "a"; }, "invalid vmodule entry \"a\""},
      {[](LogFlags& l) { l.vmodule = "a=1,b=2"; }, nullptr},
      {[](LogFlags& l) { l.stderrthreshold = "warning"; }, nullptr},
      {[](LogFlags& l) { l.stderrthreshold = "loud"; }, "unknown severity \"loud\""},
      {[](LogFlags& l) { l.log_backtrace_at = "x.cc:12"; }, nullptr},
      {[](LogFlags& l) { l.log_backtrace_at = "x.cc"; }, "file:N"},
      {[](LogFlags& l) { l.log_json_info_buffer_size = "5Mi"; }, nullptr},
      {[](LogFlags& l) { l.log_json_info_buffer_size = "-1"; }, "invalid byte quantity"},
      {[](LogFlags& l) { l.v = -1; }, "verbosity"},
      {[](LogFlags& l) { l.log_flush_frequency = std::chrono::seconds(0); }, "flush"},
  };
  for (const auto& c : cases) {
    LogFlags lf;
    // Sets the fields directly, so Validate sees values that no flag parser has checked.
    c.change(lf);
    auto st = lf.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
    }
  }
}

TEST_F(LogFlagsTest, LogToFileWhenStderrOff) {
  char tmpl[] = "/tmp/logflags-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  flags::FlagSet fs("prog");
  LogFlags lf;
  lf.AddKlogFlags(fs);
  // Turning logtostderr off is what sends the lines to log_file, and the FATAL threshold keeps the
  // info line below from being copied to stderr.
  ASSERT_TRUE(fs.Parse({"-logtostderr=false", "-log_file", dir + "/out.log",
                        "-stderrthreshold=FATAL"}).has_value());
  ASSERT_TRUE(lf.Apply("prog").has_value());
  LOG_INFO("to the file {}", 1);
  // Flush pushes buffered lines out, and removing the sink detaches the logger from the file
  // before it is read.
  Flush();
  SetSink(nullptr);
  std::ifstream in(dir + "/out.log");
  std::stringstream ss;
  ss << in.rdbuf();
  // The bracket ends the header that comes before each message, so this matches the end of the
  // header and the whole text after it.
  EXPECT_THAT(ss.str(), HasSubstr("] to the file 1\n"));
  EXPECT_THAT(ss.str(), testing::StartsWith("Log file created at: "));
  std::filesystem::remove_all(dir);
}

TEST_F(LogFlagsTest, FileStartsOverPastMaxSize) {
  char tmpl[] = "/tmp/logflags-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/small.log";
  auto sink = NewFileSink(path, {.max_bytes = 100});
  ASSERT_TRUE(sink.has_value());
  // Each line is 31 bytes with its newline, so three take 93 bytes and a fourth would make 124,
  // over the limit of 100. Ten lines therefore force the file to start over several times, and the
  // last one, made of 'j' ('a' + 9), must be in it.
  for (int i = 0; i < 10; ++i) (*sink)->Write(Severity::kInfo, std::string(30, 'a' + i) + "\n");
  // Read while the sink is still open and without a flush, so the test relies on each Write having
  // reached the file.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_LE(ss.str().size(), 100u);
  EXPECT_THAT(ss.str(), HasSubstr(std::string(30, 'j')));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace base::log

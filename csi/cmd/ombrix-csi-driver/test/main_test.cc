// Runs the program and checks its exit statuses and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"

namespace {

// Starts the driver binary as a child process for each case and judges it from outside, by exit
// status and by its two output streams, which run gathers into an Outcome. The Program fixture
// gives each test its own directory with a cloud-config that has the required keys; some tests
// then append to that file or overwrite it. run sets no time limit, so a case must make the driver
// end by itself.
struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(const std::vector<std::string>& args) {
  base::Command cmd{.program = CSI_DRIVER_BINARY, .args = args};
  auto r = base::DefaultProcessRunner()->Run(base::Context::Background(), cmd);
  return Outcome{r.value.exit_code, r.value.stdout_text, r.value.stderr_text};
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/csi-main-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    config = dir + "/cloud-config";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child reads it.
    std::ofstream(config) << "[Global]\napi-url = http://127.0.0.1:1/client/api\napi-key = k\nsecret-key = s\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir, config;
};

TEST_F(Program, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;  // text expected in standard error
  };
  // The expected status tells which stage of main refused. The first two cases stop at the parser
  // with 2; for node, 0 and 257 parse but lie outside 1 to 256, so Validate ends them with 1. An
  // unknown mode ends before any flag is parsed.
  for (const auto& c : std::vector<Case>{
           {{"controller", "--volume-attach-limit=5"}, 2, ""},
           {{"--no-such-flag"}, 2, ""},
           // Help: the usage text with the mode argument, status 2 as for a flag that does not parse.
           {{"-h"}, 2, "Usage of ombrix-csi-driver:\n  ombrix-csi-driver [controller|node|all] [flags]\n"},
           {{"controller", "--help"}, 2, "[controller|node|all]"},
           {{"node", "--volume-attach-limit=0"}, 1, "Invalid options"},
           {{"node", "--volume-attach-limit=257"}, 1, "invalid --volume-attach-limit specified, allowed range is 1 to 256"},
           {{"bogus"}, 1, "Unknown driver mode bogus: Expected controller, node, or all"},
           {{""}, 1, "Unknown driver mode : Expected controller, node, or all"},
           {{"--logging-format=yaml"}, 1, "LoggingConfiguration is invalid"},
           {{"--ombrix-config=/nonexistent/cloud-config"}, 1, "Cannot read Ombrix configuration"},
           // The adapter is built without a request; the endpoint then fails the start.
           {{"controller", "--ombrix-config=" + config, "--endpoint=udp://127.0.0.1:1"}, 1, "Failed to run driver"},
           {{"--ombrix-config=" + config, "--endpoint=UDP://x"}, 1, "unsupported protocol: udp"},
           {{"node", "--ombrix-config=" + config, "--endpoint=udp://127.0.0.1:1"}, 1, "unsupported protocol: udp"},
       }) {
    Outcome r = run(c.args);
    std::string joined;
    // Names the failing command line, as the cases share the same assertions.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
    // An empty inErr means that only the status is checked.
    if (!c.inErr.empty()) {
      EXPECT_NE(r.err.find(c.inErr), std::string::npos) << joined << "\n" << r.err;
    }
  }
}

TEST_F(Program, RegionKeyRefused) {
  // Appended after secret-key, the line still belongs to [Global]; the rest of the file stays
  // complete, so the region key alone causes the refusal.
  std::ofstream(config, std::ios::app) << "region = r1\n";
  Outcome r = run({"--ombrix-config=" + config});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not parse Ombrix config"), std::string::npos) << r.err;
}

TEST_F(Program, ConfigWithoutAKeyIsRefused) {
  const std::string url = "api-url = http://127.0.0.1:1/client/api\n";
  // Missing keys are named in the order api-url, api-key, secret-key, whatever the file holds; an
  // empty file parses and lacks all three.
  for (const auto& [text, missing] : std::vector<std::pair<std::string, std::string>>{
           {"[Global]\n" + url + "secret-key = s\n", "api-key"},
           {"[Global]\n" + url + "api-key = k\n", "secret-key"},
           {"[Global]\napi-key = k\nsecret-key = s\n", "api-url"},
           {"[Global]\n" + url, "api-key, secret-key"},
           {"", "api-url, api-key, secret-key"},
       }) {
    std::ofstream(config, std::ios::trunc) << text;
    // Both roles need the cloud's keys, so neither may start without them.
    for (const char* mode : {"controller", "node"}) {
      Outcome r = run({mode, "--ombrix-config=" + config, "--endpoint=unix://" + dir + "/csi.sock"});
      EXPECT_EQ(r.status, 1) << mode << "\n" << text;
      EXPECT_NE(r.err.find("Cannot read Ombrix configuration"), std::string::npos) << r.err;
      // Matching through to the file name makes the list exact: "has no api-key (" would not match
      // "has no api-key, secret-key (".
      EXPECT_NE(r.err.find("the cloud-config's [Global] section has no " + missing + " (cloud-config file " + config + ")"),
                std::string::npos)
          << r.err;
      // main logs success only after the key check, so the line must be absent here.
      EXPECT_EQ(r.err.find("Successfully read Ombrix configuration"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Program, VersionWithoutConfig) {
  // The path does not exist, so status 0 shows that the version is printed before the
  // configuration is read.
  Outcome r = run({"node", "--version", "--ombrix-config=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 looks only at the start, so a result of 0 means that the output begins
  // with this text.
  EXPECT_EQ(r.out.rfind("{\n  \"driverVersion\": ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace

/*
 * Checks the size conversions, the endpoint parser and the quoting helper. Endpoint parsing may
 * delete the file at a unix socket path, so those tests run in a fixture that gives each one a
 * fresh temporary directory and removes it afterwards. Expected error texts are compared
 * literally, except where the tail comes from the operating system.
 */
#include "pkg/util/util.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace csi::util {
namespace {

TEST(Sizes, RoundUpBytesToGB) {
  struct Case {
    std::int64_t bytes, gib;
  };
  // Any started GiB counts as a whole one. For kGiB + 1 the three divisions give 1048577, then
  // 1025, then 2; for 0 each step stays 0.
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{kGiB, 1}, Case{kGiB + 1, 2}, Case{3 * kGiB / 2, 2},
                 Case{10 * kGiB, 10}}) {
    EXPECT_EQ(RoundUpBytesToGB(c.bytes), c.gib) << c.bytes;
  }
  EXPECT_EQ(GigaBytesToBytes(2), 2147483648LL);
}

TEST(Sizes, ExtremesNeitherWrapNorPass) {
  struct Case {
    std::int64_t bytes, gib;
    bool supported;
  } cases[] = {
      {INT64_MAX, kMaxGigaBytes + 1, false},
      {INT64_MAX - 1023, kMaxGigaBytes + 1, false},
      {kMaxGigaBytes * kGiB, kMaxGigaBytes, true},
      {kMaxGigaBytes * kGiB + 1, kMaxGigaBytes + 1, false},
      {-1, 0, false},
      {INT64_MIN, INT64_MIN / kGiB, false},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundUpBytesToGB(c.bytes), c.gib) << c.bytes;
    EXPECT_EQ(IsSupportedSize(c.bytes), c.supported) << c.bytes;
  }
  EXPECT_EQ(GigaBytesToBytes(kMaxGigaBytes), kMaxGigaBytes * kGiB);
  EXPECT_EQ(GigaBytesToBytes(kMaxGigaBytes + 1), INT64_MAX);
  EXPECT_EQ(GigaBytesToBytes(INT64_MAX), INT64_MAX);
  EXPECT_EQ(GigaBytesToBytes(INT64_MIN), INT64_MIN);
}

// A row with an empty error expects success and compares network and address; otherwise only the
// error text is compared.
struct EndpointCase {
  std::string in, network, address, error;
};

// Each test gets its own object and so its own directory, which keeps the deletions done by
// ParseEndpoint away from other files and from tests running at the same time.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/csi-ep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SocketDir, Table) {
  // "@" stands for the test's own directory without its leading "/".
  std::string d = dir_.substr(1);
  for (auto c : std::vector<EndpointCase>{
           {"unix://@/csi.sock", "unix", "/@/csi.sock", ""},
           {"unix:///@/csi.sock", "unix", "/@/csi.sock", ""},
           {"UNIX:///@//x/../csi.sock", "unix", "/@/csi.sock", ""},
           {"unix:/@/csi.sock", "unix", "/@/csi.sock", ""},
           {"Tcp://127.0.0.1:10000", "tcp", "127.0.0.1:10000", ""},
           {"udp://127.0.0.1:1", "", "", "unsupported protocol: udp (want unix:///path/to/socket or tcp://host:port)"},
           {"UDP://127.0.0.1:1", "", "", "unsupported protocol: udp (want unix:///path/to/socket or tcp://host:port)"},
           {"/just/a/path", "", "", "unsupported protocol: none (want unix:///path/to/socket or tcp://host:port)"},
           {"127.0.0.1:10000", "", "",
            "could not parse endpoint: parse \"127.0.0.1:10000\": first path segment in URL cannot contain colon"},
       }) {
    for (auto* f : {&c.in, &c.address}) {
      // Only the first placeholder of a string is replaced, so a row may hold at most one in each
      // field.
      if (auto at = f->find('@'); at != std::string::npos) f->replace(at, 1, d);
    }
    // No file exists at the socket path in the fresh directory, so the accepted unix rows also
    // pass through the case of a missing file.
    auto got = ParseEndpoint(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->network, c.network) << c.in;
      EXPECT_EQ(got->address, c.address) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error) << c.in;
    }
  }
}

TEST_F(SocketDir, StaleSocketRemovedMissingIsFine) {
  std::string path = dir_ + "/csi.sock";
  // A regular file does as the leftover, since unlink removes it just like a socket. The temporary
  // stream is closed at the end of this statement, before the parser runs.
  std::ofstream(path) << "stale";
  auto got = ParseEndpoint("unix://" + path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->address, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(ParseEndpoint("unix://" + path).has_value());  // missing: no error
}

TEST_F(SocketDir, NonEmptyDirectoryAtSocketPathFails) {
  std::string path = dir_ + "/sockdir";
  // The inner directory is what makes the call fail: an empty directory at the socket path would
  // be removed and the endpoint accepted.
  std::filesystem::create_directories(path + "/inner");
  auto got = ParseEndpoint("unix://" + path);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 tests for a prefix. The reason after the colon is left open.
  EXPECT_EQ(got.error().Message().rfind("could not remove unix domain socket \"" + path + "\": ", 0), 0u)
      << got.error().Message();
}

TEST(Quote, Escapes) { EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""); }

}  // namespace
}  // namespace csi::util

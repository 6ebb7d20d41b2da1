/*
 * Checks the configuration reader, the identity of errors and the search for a node's VM id, all
 * without an API. Each test gets a directory of its own, and the metadata tests point their file
 * sources into it and record the lookups made. A test writes the files it wants before the call,
 * because a file that is absent counts as a source without an id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/metadata.h"
#include "pkg/util/logging.h"

namespace csi::cloud {
namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/csi-cloud-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. Writing the same name again replaces the text, as the loops below
  // rely on.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  std::string dir;
};

TEST_F(TempDir, ReadConfig) {
  // The quotes keep the # as part of the secret, and they are not part of the value read.
  auto cfg = ReadConfig(write("ok", "[Global]\napi-url = https://ombrix.example/client/api\napi-key = k\n"
                                    "secret-key = \"s#cret\"\nproject-id = p-1\nzone = z\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->APIURL, "https://ombrix.example/client/api");
  EXPECT_EQ(cfg->SecretKey, "s#cret");
  EXPECT_EQ(cfg->ProjectID, "p-1");
  EXPECT_TRUE(cfg->VerifySSL);
  // Section and key are matched without regard to case, and a flag given without a value counts as
  // set.
  auto noVerify = ReadConfig(write("nv", "[global]\nSSL-NO-VERIFY\n"));
  ASSERT_TRUE(noVerify.has_value());
  EXPECT_FALSE(noVerify->VerifySSL);
  // An empty file is valid, and certificate checking stays on unless it is switched off.
  auto empty = ReadConfig(write("empty", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->VerifySSL);
  // An unknown key, an unknown section and a value that is not a boolean are each refused, not
  // skipped.
  for (const char* bad : {"[Global]\nregion = r\n", "[Other]\napi-key = k\n", "[Global]\nssl-no-verify = maybe\n"}) {
    auto got = ReadConfig(write("bad", bad));
    ASSERT_FALSE(got.has_value()) << bad;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(got.error().Message().rfind("could not parse Ombrix config: ", 0), 0u) << got.error().Message();
  }
  auto missing = ReadConfig(dir + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("could not parse Ombrix config: ", 0), 0u);
  // An api-url without its scheme says what to give, and never shows user information.
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"ombrix.example/client/api", "api-url \"ombrix.example/client/api\" has no scheme: "},
           {"u:pw@ombrix.example/client/api", "api-url \"ombrix.example/client/api\" has no scheme: "},
           {"ftp://ombrix.example/client/api", "api-url \"ftp://ombrix.example/client/api\" is neither http:// nor https://"},
       }) {
    auto got = ReadConfig(write("url", "[Global]\napi-url = " + url + "\n"));
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().Message().rfind(want, 0), 0u) << got.error().Message();
    EXPECT_NE(got.error().Message().find("https://<host>/client/api"), std::string::npos);
  }
  // The scheme is compared without regard to case.
  EXPECT_TRUE(ReadConfig(write("url", "[Global]\napi-url = HTTP://ombrix.example/client/api\n")).has_value());
}

// Is() follows the wrapped cause and compares identity, not text: a fresh error reading "not
// found" does not match. IsGoneError does go by the text, and as both samples contain 431, it is
// the 4350 that decides.
TEST(Errors, IdentityAndGone) {
  base::Error wrapped = base::Error::Wrap("lookup", ErrNotFound());
  EXPECT_TRUE(wrapped.Is(ErrNotFound()));
  EXPECT_FALSE(base::Error::New("not found").Is(ErrNotFound()));
  EXPECT_TRUE(IsGoneError(base::Error::New("Ombrix API error 431 (OXExceptionErrorCode: 4350): gone")));
  EXPECT_FALSE(IsGoneError(base::Error::New("Ombrix API error 431 (OXExceptionErrorCode: 4250): busy")));
}

class Metadata : public TempDir {
 protected:
  // Only NODE_ID is answered, with the id given or with nothing. The id is captured by value
  // because the function is called after this method has returned.
  MetadataSources sources(std::optional<std::string> nodeID = std::nullopt) {
    MetadataSources s;
    s.getenv = [nodeID](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "NODE_ID") return nodeID;
      return std::nullopt;
    };
    s.cloudInitPath = dir + "/instance-data.json";
    s.ignitionPath = dir + "/coreos";
    return s;
  }
  // The VM is filled in whatever the count, so GetNodeInfo has to judge by the count. The
  // functions capture this and must not outlive the fixture.
  NodeLookups lookups(int byNameCount = 1) {
    NodeLookups l;
    l.byID = [this](const std::string& id) -> base::Result<VM> {
      byIDCalls.push_back(id);
      return VM{id, "zone-from-id"};
    };
    l.byName = [this, byNameCount](const std::string& name) -> base::Result<std::pair<int, VM>> {
      byNameCalls.push_back(name);
      return std::pair<int, VM>{byNameCount, VM{"vm-by-name", "zone-n"}};
    };
    return l;
  }
  std::vector<std::string> byIDCalls, byNameCalls;
};

// The cloud-init file is valid and names another id, so the result shows that NODE_ID takes
// precedence and not just that the file was missing.
TEST_F(Metadata, EnvironmentWins) {
  write("instance-data.json", R"({"v1":{"cloud_name":"ombrix","instance_id":"from-cloud-init"}})");
  auto vm = GetNodeInfo(kCtx, "node-1", sources("env-id"), lookups());
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->ID, "env-id");
  EXPECT_TRUE(byNameCalls.empty());
}

// The cloud name is matched without case, and another cloud's id is passed over in favour of
// ignition, as is broken JSON. An ignition line may end in a carriage return, and the last of
// several assignments wins. An empty value, or one holding a second equals sign, gives no id.
TEST_F(Metadata, Sources) {
  struct Case {
    std::string cloudInit;  // empty: no file
    std::string ignition;   // empty: no file
    std::string want;       // empty: no id
  };
  for (const auto& c : std::vector<Case>{
           {R"({"v1":{"cloud_name":"OMBRIX","instance_id":"ci-1","availability_zone":"z"}})", "", "ci-1"},
           {R"({"v1":{"cloud_name":"othercloud","instance_id":"ci-1"}})", "COREOS_OMBRIX_INSTANCE_ID=ig-1\n", "ig-1"},
           {"{not json", "COREOS_OMBRIX_INSTANCE_ID=ig-2\r\n", "ig-2"},
           {"", "A=1\nCOREOS_OMBRIX_INSTANCE_ID=old\nCOREOS_OMBRIX_INSTANCE_ID=new\n", "new"},
           {"", "COREOS_OMBRIX_INSTANCE_ID=a=b\n", ""},
           {"", "COREOS_OMBRIX_INSTANCE_ID=\n", ""},
           {"", "", ""},
       }) {
    // Files left by the previous row would otherwise supply its id to this one. Removing a file
    // that is not there is no error.
    fs::remove(dir + "/instance-data.json");
    fs::remove(dir + "/coreos");
    if (!c.cloudInit.empty()) write("instance-data.json", c.cloudInit);
    if (!c.ignition.empty()) write("coreos", c.ignition);
    EXPECT_EQ(metadataInstanceID(kCtx, sources()), c.want) << c.cloudInit << " | " << c.ignition;
  }
}

// With broken JSON and no ignition file there is no id left, so the node is looked up by name. The
// bad file shows only in the log and does not fail the call.
TEST_F(Metadata, BadCloudInitLogsAndFallsBack) {
  write("instance-data.json", "{not json");
  log::ScopedCapture cap;
  auto vm = GetNodeInfo(kCtx, "node-1", sources(), lookups());
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->ID, "vm-by-name");
  EXPECT_EQ(byNameCalls, std::vector<std::string>{"node-1"});
  std::string logs = cap.All();
  for (const char* want : {"Cannot parse JSON file ", "Cannot read cloud-init instance data",
                           "cloud-init instance ID is not provided", "Trying with ignition"}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want;
  }
}

TEST_F(Metadata, ByNameCounts) {
  EXPECT_TRUE(GetNodeInfo(kCtx, "n", sources(), lookups(2)).error().Is(ErrTooManyResults()));
  auto none = GetNodeInfo(kCtx, "n", sources(), lookups(0));
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
  // What to fix: the node, the name looked up and where an id would have come from.
  EXPECT_EQ(none.error().Message(), "node n: no VM named n (without a VM id in NODE_ID, " + dir +
                                        "/instance-data.json or " + dir + "/coreos, the VM is looked up by the "
                                        "node's name)");
}

// The line of 70000 characters ends the scan with a logged error, but the id found before it is
// kept. Without that line "late" would win, as the last assignment does.
TEST_F(Metadata, OverlongIgnitionLineStopsScanKeepsEarlierID) {
  write("coreos", "COREOS_OMBRIX_INSTANCE_ID=early\n" + std::string(70000, 'x') + "\nCOREOS_OMBRIX_INSTANCE_ID=late\n");
  log::ScopedCapture cap;
  auto id = readIgnition(kCtx, dir + "/coreos");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "early");
  EXPECT_NE(cap.All().find("Error scanning ignition metadata"), std::string::npos);
}

}  // namespace
}  // namespace csi::cloud

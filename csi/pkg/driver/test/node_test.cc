/*
 * Drives the node service through its gRPC methods and compares status codes, exact messages,
 * mounts and recorded calls with what each request should produce. Most tests run on a mounter
 * that keeps its state in memory: a test seeds its maps, sets, or failures keyed by operation
 * name, calls the server, then reads the state back. The last fixture keeps the real mount layer
 * and replaces the system tools below it, with a temporary directory standing for the host's
 * devices and mount table. Many tests call the server several times on the same state, so the
 * order of their steps matters: a mount left by one call decides what the next one does.
 */
#include "pkg/driver/node.h"
#include "pkg/driver/test/fake_mounter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "pkg/cloud/fake/fake.h"
#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::driver {
namespace {

using grpc::StatusCode;
using Mode = v1::VolumeCapability::AccessMode;
const base::Context kCtx = base::Context::Background();

using testing::FakeMounter;

// Builds a mount capability. An empty `fs` still counts as a mount, because `mutable_mount()`
// alone selects that access type. Flags are copied in order with duplicates kept, so a test can
// see what the server does with them. A `mode` of nullopt leaves the access mode unset.
v1::VolumeCapability mountCap(const std::string& fs = "ext4", std::vector<std::string> flags = {},
                              std::optional<Mode::Mode> mode = Mode::SINGLE_NODE_WRITER) {
  v1::VolumeCapability c;
  c.mutable_mount()->set_fs_type(fs);
  for (auto& f : flags) c.mutable_mount()->add_mount_flags(f);
  if (mode) c.mutable_access_mode()->set_mode(*mode);
  return c;
}
v1::VolumeCapability blockCap() {
  v1::VolumeCapability c;
  // The call is made for its side effect: touching the empty block message is what selects block
  // access.
  c.mutable_block();
  c.mutable_access_mode()->set_mode(Mode::SINGLE_NODE_WRITER);
  return c;
}

// Compares the whole message, so changed wording or spacing in the server fails here. EXPECT
// rather than ASSERT lets the callers' case loops run on after a mismatch.
void expectStatus(const grpc::Status& st, StatusCode code, const std::string& msg) {
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_EQ(st.error_message(), msg);
}

// A server on in-memory fakes with one volume, vol-1, attached as /dev/sdb. The device is 5 GiB
// while the cloud records 1 GiB, so a 5 GiB answer shows that the size was read from the device.
class NodeTest : public ::testing::Test {
 protected:
  // Replaces all three members, so a test may call it again in its body to get clean state. The
  // server comes last because it is built from the other two.
  void SetUp() override {
    cloud = std::make_shared<cloud::fake::FakeCloud>();
    m = std::make_shared<FakeMounter>();
    // This entry is how a stage finds the device. An ID without one, such as vol-missing below,
    // ends in "Cannot find device path".
    m->devices["vol-1"] = "/dev/sdb";
    m->paths.insert("/dev/sdb");
    m->blockDevices["/dev/sdb"] = 5 * util::kGiB;
    cloud->AddVolume({"vol-1", "n", util::kGiB});
    Options o;
    o.Mode = NodeMode;
    o.NodeName = "node-1";
    o.VolumeAttachLimit = 16;
    ns = NewNodeServer(cloud, m, o);
  }
  // A request that passes all checks; tests spoil one field of it at a time.
  v1::NodeStageVolumeRequest stageReq(v1::VolumeCapability cap = mountCap()) {
    v1::NodeStageVolumeRequest r;
    r.set_volume_id("vol-1");
    r.set_staging_target_path("/stage/vol-1");
    *r.mutable_volume_capability() = cap;
    return r;
  }
  // Names the same staging path as `stageReq`, which becomes the source of a filesystem bind.
  // Tests publish without staging first, as the fake accepts that path unmounted.
  v1::NodePublishVolumeRequest publishReq(v1::VolumeCapability cap = mountCap()) {
    v1::NodePublishVolumeRequest r;
    r.set_volume_id("vol-1");
    r.set_staging_target_path("/stage/vol-1");
    r.set_target_path("/pods/p1/vol");
    *r.mutable_volume_capability() = cap;
    return r;
  }
  std::shared_ptr<cloud::fake::FakeCloud> cloud;
  std::shared_ptr<FakeMounter> m;
  std::shared_ptr<nodeServer> ns;
};

// Each case starts from a valid request and breaks one thing, so the message shows which check
// answered.
TEST_F(NodeTest, StageRequestChecks) {
  struct Case {
    std::function<void(v1::NodeStageVolumeRequest&)> edit;
    StatusCode code;
    std::string msg;
  };
  // `clear_mount` leaves the capability and its access mode in place but with no access type, so
  // it gets past the two checks before it and is refused by a later one. The last case is well
  // formed and fails only at the device lookup, hence INTERNAL instead of INVALID_ARGUMENT.
  std::vector<Case> cases = {
      {[](auto& r) { r.clear_volume_id(); }, StatusCode::INVALID_ARGUMENT, "Volume ID not provided"},
      {[](auto& r) { r.clear_staging_target_path(); }, StatusCode::INVALID_ARGUMENT, "Staging target not provided"},
      {[](auto& r) { r.clear_volume_capability(); }, StatusCode::INVALID_ARGUMENT, "Volume capability not provided"},
      {[](auto& r) { *r.mutable_volume_capability() = mountCap("ext4", {}, Mode::MULTI_NODE_MULTI_WRITER); },
       StatusCode::INVALID_ARGUMENT, "Volume capability not supported"},
      {[](auto& r) { r.mutable_volume_capability()->clear_mount(); }, StatusCode::INVALID_ARGUMENT,
       "NodeStageVolume: mount volume capability not found"},
      {[](auto& r) { *r.mutable_volume_capability() = mountCap("btrfs"); }, StatusCode::INVALID_ARGUMENT,
       "NodeStageVolume: invalid fstype btrfs"},
      {[](auto& r) { r.set_volume_id("../../sda"); }, StatusCode::INVALID_ARGUMENT,
       "Volume ID \"../../sda\" is not valid: volume id must not contain \"/\""},
      {[](auto& r) { r.set_volume_id(".."); }, StatusCode::INVALID_ARGUMENT,
       "Volume ID \"..\" is not valid: volume id must not be a path component"},
      {[](auto& r) { r.set_staging_target_path("-o/x"); }, StatusCode::INVALID_ARGUMENT,
       "Staging target \"-o/x\" must be an absolute path"},
      {[](auto& r) { r.set_volume_id("vol-missing"); }, StatusCode::INTERNAL,
       "Cannot find device path for volume vol-missing: failed to find device for the volumeID: \"vol-missing\" "
       "within the alloted time"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = stageReq();
    cases[i].edit(req);
    v1::NodeStageVolumeResponse resp;
    // Adds the index of the case to a failure's output, since the cases have no names.
    SCOPED_TRACE(i);
    expectStatus(ns->NodeStageVolume(kCtx, req, &resp), cases[i].code, cases[i].msg);
  }
  // Holds for the last case too, which gets beyond validation before it fails.
  EXPECT_TRUE(m->mounts.empty());
}

// "EXT4" is accepted and handed on in the caller's spelling, so the type check ignores case
// without rewriting the value. Repeated flags collapse to their first occurrence: noatime,
// noatime, discard becomes noatime, discard.
TEST_F(NodeTest, StageFormatsMountsAndIsIdempotent) {
  auto req = stageReq(mountCap("EXT4", {"noatime", "noatime", "discard"}));
  v1::NodeStageVolumeResponse resp;
  ASSERT_TRUE(ns->NodeStageVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(m->mounts.at("/stage/vol-1"), "/dev/sdb");
  EXPECT_EQ(m->lastFsType, "EXT4");
  EXPECT_EQ(m->lastOptions, (std::vector<std::string>{"noatime", "discard"}));
  EXPECT_TRUE(m->paths.contains("/stage/vol-1"));
  // Empties the call log but not the mounts: the count below then covers only the repeats, and the
  // mount that remains is what makes them skip formatting.
  m->calls.clear();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ns->NodeStageVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "FormatAndMount"), 0);
}

// An empty filesystem type becomes ext4. `needResize` stays set for the whole test, so the second
// stage also reaches the resize that is made to fail.
TEST_F(NodeTest, StageDefaultsAndResize) {
  m->needResize = true;
  v1::NodeStageVolumeResponse resp;
  ASSERT_TRUE(ns->NodeStageVolume(kCtx, stageReq(mountCap("")), &resp).ok());
  EXPECT_EQ(m->lastFsType, "ext4");
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Resize"), 1);
  // Without this the next stage would find the volume already staged and not format and mount it
  // again.
  m->mounts.clear();
  m->failures.emplace("Resize", base::Error::New("grow failed"));
  // The two spaces after the colon belong to the expected text.
  expectStatus(ns->NodeStageVolume(kCtx, stageReq(), &resp), StatusCode::INTERNAL,
               "could not resize volume \"vol-1\" (\"/dev/sdb\"):  grow failed");
  m->mounts.clear();
  m->failures.clear();
  m->failures.emplace("NeedResize", base::Error::New("dumpe2fs"));
  expectStatus(ns->NodeStageVolume(kCtx, stageReq(), &resp), StatusCode::INTERNAL,
               "Could not determine if volume \"vol-1\" (\"/dev/sdb\") needs to be resized:  dumpe2fs");
}

TEST_F(NodeTest, StageBlockDoesNothing) {
  // With no device to find, a block stage that looked for one would fail; success and an empty
  // call log show that it returns before using the mounter.
  m->devices.clear();
  v1::NodeStageVolumeResponse resp;
  ASSERT_TRUE(ns->NodeStageVolume(kCtx, stageReq(blockCap()), &resp).ok());
  EXPECT_TRUE(m->calls.empty());
  v1::NodeUnstageVolumeRequest un;
  un.set_volume_id("vol-1");
  un.set_staging_target_path("/stage/vol-1");
  v1::NodeUnstageVolumeResponse uresp;
  // A block volume has no staging mount, so its unstage must succeed with nothing to unmount.
  EXPECT_TRUE(ns->NodeUnstageVolume(kCtx, un, &uresp).ok());
}

// Shows the per-volume guard on a single thread: the second stage runs inside the first, while the
// first still holds vol-1. The guard must therefore refuse at once; one that waited would hang
// here.
TEST_F(NodeTest, StageBusyVolumeAborted) {
  // The device wait of the first call runs the second one.
  class Slow : public FakeMounter {
   public:
    std::function<void()> during;
    base::Result<std::string> GetDevicePath(const base::Context& c, const std::string& id) override {
      // The hook is taken out before it runs, so a nested call that got as far as this lookup
      // would not start it again.
      if (during) std::exchange(during, nullptr)();
      return FakeMounter::GetDevicePath(c, id);
    }
  };
  auto slow = std::make_shared<Slow>();
  slow->devices["vol-1"] = "/dev/sdb";
  Options o;
  o.NodeName = "n";
  // A server of its own, because the fixture's is already bound to the plain fake.
  auto server = NewNodeServer(cloud, slow, o);
  // Starts as OK, so the ABORTED check below also fails if the hook never ran.
  grpc::Status inner;
  slow->during = [&] {
    v1::NodeStageVolumeResponse r;
    inner = server->NodeStageVolume(kCtx, stageReq(), &r);
  };
  v1::NodeStageVolumeResponse resp;
  EXPECT_TRUE(server->NodeStageVolume(kCtx, stageReq(), &resp).ok());
  expectStatus(inner, StatusCode::ABORTED, "an operation with the given Volume ID vol-1 already exists");
}

// The request is filled in one field at a time, each refusal naming the next missing field, until
// it is complete.
TEST_F(NodeTest, Unstage) {
  v1::NodeUnstageVolumeRequest req;
  v1::NodeUnstageVolumeResponse resp;
  expectStatus(ns->NodeUnstageVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  req.set_volume_id("vol-1");
  expectStatus(ns->NodeUnstageVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Staging target not provided");
  req.set_staging_target_path("/stage/vol-1");
  m->paths.insert("/stage/vol-1");
  EXPECT_TRUE(ns->NodeUnstageVolume(kCtx, req, &resp).ok());  // not mounted: directory stays
  EXPECT_TRUE(m->paths.contains("/stage/vol-1"));
  m->mounts["/stage/vol-1"] = "/dev/sdb";
  // A second mount of the same device brings the count to 2. That is only logged: the unstage
  // still succeeds and removes the staging mount.
  m->mounts["/elsewhere"] = "/dev/sdb";
  // Must exist before the call whose log lines it collects.
  log::ScopedCapture cap;
  EXPECT_TRUE(ns->NodeUnstageVolume(kCtx, req, &resp).ok());
  EXPECT_NE(cap.All().find("refCount=2"), std::string::npos);
  EXPECT_FALSE(m->mounts.contains("/stage/vol-1"));
  // The unstage above removed this mount. Unless it is put back, the call would succeed as "not
  // mounted" and never reach the failing operation.
  m->mounts["/stage/vol-1"] = "/dev/sdb";
  m->failures.emplace("Unstage", base::Error::New("busy"));
  expectStatus(ns->NodeUnstageVolume(kCtx, req, &resp), StatusCode::INTERNAL,
               "failed to unmount target \"/stage/vol-1\": busy");
}

// Same scheme as the stage checks, with the wording that publish uses. The btrfs case is refused
// here because the target is not mounted yet; once it is, the type is no longer examined.
TEST_F(NodeTest, PublishRequestChecks) {
  struct Case {
    std::function<void(v1::NodePublishVolumeRequest&)> edit;
    StatusCode code;
    std::string msg;
  };
  std::vector<Case> cases = {
      {[](auto& r) { r.clear_volume_id(); }, StatusCode::INVALID_ARGUMENT, "Volume ID missing in request"},
      {[](auto& r) { r.clear_staging_target_path(); }, StatusCode::INVALID_ARGUMENT,
       "Staging target path missing in request"},
      {[](auto& r) { r.clear_target_path(); }, StatusCode::INVALID_ARGUMENT, "Target path missing in request"},
      {[](auto& r) { r.clear_volume_capability(); }, StatusCode::INVALID_ARGUMENT, "Volume capability missing in request"},
      {[](auto& r) { r.mutable_volume_capability()->mutable_access_mode()->set_mode(Mode::MULTI_NODE_READER_ONLY); },
       StatusCode::INVALID_ARGUMENT, "Volume capability not supported"},
      {[](auto& r) { r.set_target_path("relative/target"); }, StatusCode::INVALID_ARGUMENT,
       "Target path \"relative/target\" must be an absolute path"},
      {[](auto& r) { *r.mutable_volume_capability() = mountCap("btrfs"); }, StatusCode::INVALID_ARGUMENT,
       "NodePublishVolume: invalid fstype btrfs"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = publishReq();
    cases[i].edit(req);
    v1::NodePublishVolumeResponse resp;
    SCOPED_TRACE(i);
    expectStatus(ns->NodePublishVolume(kCtx, req, &resp), cases[i].code, cases[i].msg);
  }
}

// "bind" comes first, then "ro" for the readonly field, then the flags. The flags also hold "ro",
// which must not appear twice: readonly plus ro, noatime gives bind, ro, noatime.
TEST_F(NodeTest, PublishMountBindsAndIsIdempotent) {
  auto req = publishReq(mountCap("xfs", {"ro", "noatime"}));
  req.set_readonly(true);
  v1::NodePublishVolumeResponse resp;
  ASSERT_TRUE(ns->NodePublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(m->mounts.at("/pods/p1/vol"), "/stage/vol-1");
  EXPECT_EQ(m->lastOptions, (std::vector<std::string>{"bind", "ro", "noatime"}));
  m->calls.clear();
  auto bad = req;
  *bad.mutable_volume_capability() = mountCap("btrfs");  // already mounted: not looked at
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ns->NodePublishVolume(kCtx, bad, &resp).ok());
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Mount"), 0);
}

// A block publish binds the device itself, not the staging path, and passes no filesystem type.
// The target and its parent directory do not exist beforehand and have to be created.
TEST_F(NodeTest, PublishBlockMakesParentAndFile) {
  v1::NodePublishVolumeResponse resp;
  ASSERT_TRUE(ns->NodePublishVolume(kCtx, publishReq(blockCap()), &resp).ok());
  EXPECT_TRUE(m->paths.contains("/pods/p1"));
  EXPECT_TRUE(m->paths.contains("/pods/p1/vol"));
  EXPECT_EQ(m->mounts.at("/pods/p1/vol"), "/dev/sdb");
  EXPECT_EQ(m->lastOptions, (std::vector<std::string>{"bind"}));
  EXPECT_EQ(m->lastFsType, "");
  // Read-only: the device is bound with "ro" and nothing after it (a block capability carries
  // no mount flags).
  auto ro = publishReq(blockCap());
  // A new target is needed: the first one is mounted, so publishing there again would be a repeat
  // and make no new bind to inspect.
  ro.set_target_path("/pods/p2/vol");
  ro.set_readonly(true);
  ASSERT_TRUE(ns->NodePublishVolume(kCtx, ro, &resp).ok());
  EXPECT_EQ(m->lastOptions, (std::vector<std::string>{"bind", "ro"}));
}

// A publish that finds its target mounted keeps a read-only one read-only: a target left
// writable (a publish cut short between its bind and its remount, or by an earlier version)
// is remounted read-only with the publish's flags, and the call fails when that fails. A
// target found read-only, or one where read-only was not asked, is left as it is.
TEST_F(NodeTest, RepeatedPublishKeepsReadOnly) {
  struct Case {
    std::string name;
    bool block;
    // The request's own readonly field. An "ro" among the flags asks for the same thing, so the
    // table covers the two separately.
    bool readonlyField;
    std::vector<std::string> flags;
    bool foundReadOnly;
    std::string failing;  // mount-layer operation that fails, "" for none
    // Whether a remount is attempted, which is true also for the cases where it then fails.
    bool remounted;
    // Compared only when the remount is expected to succeed.
    std::vector<std::string> remountOptions;
    std::string error;  // "" when the call succeeds
  };
  const std::string refused = "Could not make the published target \"/pods/p1/vol\" read-only: remount refused";
  // The flag "noatime,ro" is one string: its "ro" is recognised, yet it is passed on whole and no
  // separate "ro" is added. When the read-only check itself fails, the target counts as not known
  // to be read-only, so the remount goes ahead and the publish succeeds.
  const std::vector<Case> cases = {
      {"mount, writable", false, true, {"noatime"}, false, "", true, {"bind", "ro", "noatime"}, ""},
      {"mount, ro from the flags", false, false, {"noatime,ro"}, false, "", true, {"bind", "noatime,ro"}, ""},
      {"mount, already read-only", false, true, {}, true, "", false, {}, ""},
      {"mount, read-only not asked", false, false, {"noatime"}, false, "", false, {}, ""},
      {"mount, check fails", false, true, {}, true, "IsReadOnly", true, {"bind", "ro"}, ""},
      {"mount, remount fails", false, true, {}, false, "RemountReadOnly", true, {}, refused},
      {"block, writable", true, true, {}, false, "", true, {"bind", "ro"}, ""},
      {"block, already read-only", true, true, {}, true, "", false, {}, ""},
      {"block, read-only not asked", true, false, {}, false, "", false, {}, ""},
      {"block, remount fails", true, true, {}, false, "RemountReadOnly", true, {}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case new fakes and a new server; otherwise mounts, failures and call counts would
    // carry over from the case before.
    SetUp();
    const std::string source = c.block ? "/dev/sdb" : "/stage/vol-1";
    // Sets the state an earlier publish leaves: parent and target exist, and the target is mounted
    // from the source that fits the volume's kind.
    m->paths.insert({"/pods/p1", "/pods/p1/vol"});
    m->mounts["/pods/p1/vol"] = source;
    if (c.foundReadOnly) m->readOnly.insert("/pods/p1/vol");
    // The text is shared by all failing operations, but only a failed remount brings it into the
    // status; a failed check is absorbed.
    if (!c.failing.empty()) m->failures.emplace(c.failing, base::Error::New("remount refused"));
    auto req = publishReq(c.block ? blockCap() : mountCap("ext4", c.flags));
    req.set_readonly(c.readonlyField);
    v1::NodePublishVolumeResponse resp;
    auto st = ns->NodePublishVolume(kCtx, req, &resp);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      expectStatus(st, StatusCode::INTERNAL, c.error);
    }
    EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "RemountReadOnly"), c.remounted ? 1 : 0);
    EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Mount"), 0);
    if (c.remounted && c.error.empty()) {
      EXPECT_EQ(m->lastSource, source);
      EXPECT_EQ(m->lastOptions, c.remountOptions);
    }
    // Compares with the one flag list in the table that contains "ro". A new case that spells it
    // differently must be added here too.
    bool readOnlyAsked = c.readonlyField || c.flags == std::vector<std::string>{"noatime,ro"};
    // For "mount, remount fails", read-only was asked but an error is expected and the target was
    // found writable, so it must still be writable. For "mount, check fails" it was found
    // read-only and stays so.
    EXPECT_EQ(m->readOnly.contains("/pods/p1/vol"), (readOnlyAsked && c.error.empty()) || c.foundReadOnly);
    EXPECT_EQ(m->mounts.at("/pods/p1/vol"), source);  // a target found mounted stays mounted
  }
}

// ENOTCONN is what stat reports for a mount whose server has gone away. The publish has to clear
// such a mount before mounting again; here the new mount fails as well, so the call ends in an
// error.
TEST_F(NodeTest, PublishOntoCorruptedMountUnmountsThenFails) {
  m->paths.insert("/pods/p1/vol");
  m->failures.emplace("IsLikelyNotMountPoint", mount::ErrnoError("stat: transport endpoint is not connected", ENOTCONN));
  m->failures.emplace("PathExists", mount::ErrnoError("stat: transport endpoint is not connected", ENOTCONN));
  m->failures.emplace("Mount", base::Error::New("mount point does not exist"));
  v1::NodePublishVolumeResponse resp;
  expectStatus(ns->NodePublishVolume(kCtx, publishReq(), &resp), StatusCode::INTERNAL,
               "failed to mount \"/stage/vol-1\" at \"/pods/p1/vol\": mount point does not exist");
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Unpublish"), 1);
  // With the failures lifted, the same request succeeds: the failed attempt left nothing that
  // blocks a retry.
  m->failures.clear();
  ASSERT_TRUE(ns->NodePublishVolume(kCtx, publishReq(), &resp).ok());
}

TEST_F(NodeTest, Unpublish) {
  v1::NodeUnpublishVolumeRequest req;
  v1::NodeUnpublishVolumeResponse resp;
  expectStatus(ns->NodeUnpublishVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  req.set_volume_id("vol-1");
  expectStatus(ns->NodeUnpublishVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Target path missing in request");
  req.set_target_path("/pods/p1/vol");
  m->mounts["/pods/p1/vol"] = "/stage/vol-1";
  // The first round unmounts; the other nine find nothing mounted and must succeed as well.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ns->NodeUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_TRUE(m->mounts.empty());
}

// The node's record is completed step by step: no VM, then one without a zone, then one without an
// ID, then a full one. The limit of 16 comes from the options in `SetUp`, not from the cloud.
TEST_F(NodeTest, GetInfo) {
  v1::NodeGetInfoResponse resp;
  expectStatus(ns->NodeGetInfo(kCtx, {}, &resp), StatusCode::INTERNAL, "not found");
  cloud->SetNodeVM(cloud::VM{"vm-1", ""});
  expectStatus(ns->NodeGetInfo(kCtx, {}, &resp), StatusCode::INTERNAL, "Node zone ID not found");
  cloud->SetNodeVM(cloud::VM{"", "z"});
  expectStatus(ns->NodeGetInfo(kCtx, {}, &resp), StatusCode::INTERNAL, "Node with no ID");
  cloud->SetNodeVM(cloud::VM{"vm-1", "zone-a"});
  ASSERT_TRUE(ns->NodeGetInfo(kCtx, {}, &resp).ok());
  EXPECT_EQ(resp.node_id(), "vm-1");
  EXPECT_EQ(resp.max_volumes_per_node(), 16);
  EXPECT_EQ(resp.accessible_topology().segments().at(ZoneKey), "zone-a");
  EXPECT_EQ(resp.accessible_topology().segments().size(), 1u);

  Options noName;
  // The cloud still holds a complete VM here, so the missing name alone causes the refusal.
  auto anonymous = NewNodeServer(cloud, m, noName);
  expectStatus(anonymous->NodeGetInfo(kCtx, {}, &resp), StatusCode::INTERNAL, "Missing node name");
}

TEST_F(NodeTest, ExpandVolume) {
  v1::NodeExpandVolumeRequest req;
  v1::NodeExpandVolumeResponse resp;
  expectStatus(ns->NodeExpandVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  req.set_volume_id("vol-1");
  expectStatus(ns->NodeExpandVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume path not provided");
  req.set_volume_path("/stage/vol-1");
  ASSERT_TRUE(ns->NodeExpandVolume(kCtx, req, &resp).ok());
  // The size of the device; the cloud's record says 1 GiB.
  EXPECT_EQ(resp.capacity_bytes(), 5 * util::kGiB);
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Resize"), 1);

  *req.mutable_volume_capability() = blockCap();
  // The response still holds 5 GiB from the call before, which would hide whether this one answers
  // 0.
  resp.Clear();
  ASSERT_TRUE(ns->NodeExpandVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(resp.capacity_bytes(), 0);
  // Left in place, the block capability would also make the calls below answer without expanding.
  req.clear_volume_capability();

  // A raw block device path: its size, without the lock or a resize.
  m->blockDevices["/dev/block-vol"] = 7;
  // A copy, so that `req` keeps its filesystem path for the checks that follow.
  auto blockReq = req;
  blockReq.set_volume_path("/dev/block-vol");
  m->calls.clear();
  ASSERT_TRUE(ns->NodeExpandVolume(kCtx, blockReq, &resp).ok());
  EXPECT_EQ(resp.capacity_bytes(), 7);
  EXPECT_EQ(std::count(m->calls.begin(), m->calls.end(), "Resize"), 0);

  req.set_volume_id("gone");
  expectStatus(ns->NodeExpandVolume(kCtx, req, &resp), StatusCode::NOT_FOUND, "Volume with ID gone not found");
  *req.mutable_volume_capability() = mountCap("ext4", {}, Mode::MULTI_NODE_MULTI_WRITER);
  // The ID is still the unknown "gone", yet the answer is about the capability: that check comes
  // before the volume lookup.
  auto st = ns->NodeExpandVolume(kCtx, req, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
  // `rfind` at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(st.error_message().rfind("VolumeCapability is invalid: ", 0), 0u);
}

// Used bytes are 80 although total minus available is 90: the figure is passed on as the mounter
// reports it, not computed from the other two.
TEST_F(NodeTest, VolumeStats) {
  v1::NodeGetVolumeStatsRequest req;
  v1::NodeGetVolumeStatsResponse resp;
  expectStatus(ns->NodeGetVolumeStats(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  req.set_volume_id("vol-1");
  expectStatus(ns->NodeGetVolumeStats(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume path not provided");
  req.set_volume_path("/pods/p1/vol");
  expectStatus(ns->NodeGetVolumeStats(kCtx, req, &resp), StatusCode::NOT_FOUND, "path /pods/p1/vol does not exist");
  m->paths.insert("/pods/p1/vol");
  ASSERT_TRUE(ns->NodeGetVolumeStats(kCtx, req, &resp).ok());
  ASSERT_EQ(resp.usage_size(), 2);
  EXPECT_EQ(resp.usage(0).unit(), v1::VolumeUsage::BYTES);
  EXPECT_EQ(resp.usage(0).available(), 10);
  EXPECT_EQ(resp.usage(0).total(), 100);
  EXPECT_EQ(resp.usage(0).used(), 80);
  EXPECT_EQ(resp.usage(1).unit(), v1::VolumeUsage::INODES);
  EXPECT_EQ(resp.usage(1).used(), 45);
  // For a device there are no inodes or used bytes to tell, so one entry with the total is
  // expected. The path exists because `SetUp` added it.
  req.set_volume_path("/dev/sdb");
  resp.Clear();
  ASSERT_TRUE(ns->NodeGetVolumeStats(kCtx, req, &resp).ok());
  ASSERT_EQ(resp.usage_size(), 1);
  EXPECT_EQ(resp.usage(0).total(), 5 * util::kGiB);
}

TEST_F(NodeTest, Capabilities) {
  v1::NodeGetCapabilitiesResponse resp;
  ASSERT_TRUE(ns->NodeGetCapabilities(kCtx, {}, &resp).ok());
  using T = v1::NodeServiceCapability::RPC;
  std::vector<int> got;
  for (const auto& c : resp.capabilities()) got.push_back(c.rpc().type());
  // Comparing whole vectors fixes the order and the number of capabilities, so adding one to the
  // server means adding it here.
  EXPECT_EQ(got, (std::vector<int>{T::STAGE_UNSTAGE_VOLUME, T::EXPAND_VOLUME, T::GET_VOLUME_STATS}));
}

// The node service over the real mount layer with fake system tools: a host whose disks are
// /dev/sdb (another volume's) and /dev/sdc (ours, known only by its udev serial), and whose
// mount tool writes the mount table.
class NodeOnFakeTools : public ::testing::Test {
 protected:
  // Stands in for the programs the mount layer starts. It logs each command line, then imitates
  // the few tools whose output or effect matters; others succeed with no output. Formatting and
  // mounting leave traces that later blkid and grep calls see.
  class Tools : public mount::ProcessRunner {
   public:
    explicit Tools(std::string mounts) : mounts_(std::move(mounts)) {}
    base::Status Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                     mount::ProcessResult* out) override {
      std::lock_guard l(mu);
      calls.push_back(program + " " + fmt::format("{}", fmt::join(args, " ")));
      mount::ProcessResult ignored;
      // A caller that wants no output passes null; the branches below can then write without
      // checking.
      if (out == nullptr) out = &ignored;
      if (program == "blockdev") out->Stdout = "2147483648\n";
      if (program == "grep") {  // grep DEVICE MOUNTS
        std::ifstream in(args[1]);
        for (std::string line; std::getline(in, line);) {
          if (line.find(args[0]) != std::string::npos) out->Stdout += line + "\n";
        }
        // Like the real grep, finding no line is a failure, not an empty success.
        if (out->Stdout.empty()) return base::Fail("exit status 1");
      }
      if (program == "udevadm" && args[0] == "info") {
        // Only the path ending in /sdc gets the serial derived from the volume's ID, so a scan has
        // to reject sdb and choose sdc.
        out->Stdout = "DEVNAME=" + args[2] + "\nID_SERIAL_SHORT=" +
                      (args[2].ends_with("/sdc") ? mount::DeviceSerial(kVolume) : "ffffffffffffffffffff") + "\n";
      }
      if (program == "blkid") {
        // A blank disk makes blkid fail, which leads the mount layer to run mkfs. From then on the
        // disk is in `formatted` and reports ext4, so it is not formatted again.
        if (!formatted.contains(args.back())) return base::Fail("exit status 2");
        out->Stdout = "TYPE=ext4\n";
      }
      if (program == "mkfs.ext4") formatted.insert(args.back());
      if (program == "mount") {  // mount -t TYPE -o OPTS -- SOURCE TARGET
        // Appends, so earlier mounts stay listed. The line has the layout of /proc/mounts, since
        // the mount layer reads this file in its place.
        std::ofstream(mounts_, std::ios::app) << args[args.size() - 2] << " " << args.back() << " ext4 rw 0 0\n";
      }
      // 524288 blocks of 4096 bytes are 2147483648 bytes, the size blockdev reports above: the
      // filesystem already fills its disk.
      if (program == "dumpe2fs") out->Stdout = "Block count: 524288\nBlock size: 4096\n";
      return base::Ok();
    }
    // Takes a program name or a longer start of a command line. The space after the name keeps
    // "mount" from also counting a program whose name merely begins with it; full equality serves
    // a complete command such as resize2fs with its device. It takes the same mutex as `Run`.
    int count(const std::string& program) {
      std::lock_guard l(mu);
      auto named = [&](const std::string& c) { return c == program || c.rfind(program + " ", 0) == 0; };
      return static_cast<int>(std::count_if(calls.begin(), calls.end(), named));
    }
    std::mutex mu;  // guards calls and formatted
    std::vector<std::string> calls;
    std::set<std::string> formatted;

   private:
    std::string mounts_;
  };

  // `Tools` derives sdc's serial from this ID and the cloud knows the volume by it, so both must
  // use the same value.
  static constexpr const char* kVolume = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

  // Builds the host as a directory tree. The by-id directory stays empty, so the disk can be found
  // only by scanning dev. `roots` must be complete before `tools` and a server take their copies
  // of its paths.
  void SetUp() override {
    char tmpl[] = "/tmp/csi-node-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/dev/disk/by-id");
    std::filesystem::create_directories(dir + "/scsi_host");
    for (const char* d : {"sdb", "sdc"}) std::ofstream(dir + "/dev/" + d) << "";
    std::ofstream(dir + "/mounts") << "";
    roots.dev = dir + "/dev";
    roots.byID = dir + "/dev/disk/by-id";
    roots.scsiHost = dir + "/scsi_host/";
    roots.procMounts = dir + "/mounts";
    // Answering false ends the wait for a device, so a search that finds nothing fails at once.
    // The counter shows whether a search had to wait.
    roots.sleep = [this](const base::Context&, std::chrono::nanoseconds) {
      ++sleeps;
      return false;  // one search only
    };
    // The disks are ordinary files here, so a real check would say no; their paths are recognised
    // by "/dev/sd" instead.
    roots.isBlockDevice = [](const std::string& p) -> base::Result<bool> {
      return p.find("/dev/sd") != std::string::npos;
    };
    tools = std::make_shared<Tools>(roots.procMounts);
    cloud = std::make_shared<cloud::fake::FakeCloud>();
    cloud->AddVolume({kVolume, "pvc", 2 * util::kGiB});
    stagePath = dir + "/stage";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A node service as a (re)started driver builds it: nothing kept from an earlier one.
  std::shared_ptr<nodeServer> start() {
    // The tools, roots and cloud are shared between servers, so the mount table and the formatted
    // disks outlive a restart, as they would on a host.
    Options o;
    o.NodeName = "node-1";
    return NewNodeServer(cloud, mount::NewWith(tools, roots), o);
  }
  // Uses the same staging path whatever the volume ID, which lets a test stage a second volume
  // where the first is mounted.
  grpc::Status stage(nodeServer& ns, const std::string& volumeID = kVolume) {
    v1::NodeStageVolumeRequest r;
    r.set_volume_id(volumeID);
    r.set_staging_target_path(stagePath);
    *r.mutable_volume_capability() = mountCap();
    v1::NodeStageVolumeResponse resp;
    return ns.NodeStageVolume(kCtx, r, &resp);
  }

  std::string dir, stagePath;
  mount::Roots roots;
  int sleeps = 0;
  std::shared_ptr<Tools> tools;
  std::shared_ptr<cloud::fake::FakeCloud> cloud;
};

TEST_F(NodeOnFakeTools, DiskFoundByScanIsFoundAgainThroughItsStagingMount) {
  auto st = stage(*start());
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(tools->count("mount"), 1);
  // sdc and not sdb: formatting the other one would destroy another volume's data.
  EXPECT_TRUE(tools->formatted.contains(dir + "/dev/sdc"));

  // The driver restarts; the kubelet stages again and later grows the filesystem. The disk is
  // mounted now, so the device search refuses it: its staging mount proves it.
  auto restarted = start();
  st = stage(*restarted);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(tools->count("mount"), 1);
  EXPECT_EQ(tools->count("mkfs.ext4"), 1);
  EXPECT_EQ(sleeps, 0);

  v1::NodeExpandVolumeRequest ereq;
  ereq.set_volume_id(kVolume);
  ereq.set_staging_target_path(stagePath);
  // Nothing is mounted at this path, so the staging path is what leads to the disk.
  ereq.set_volume_path(dir + "/pods/p1/vol");
  v1::NodeExpandVolumeResponse eresp;
  st = restarted->NodeExpandVolume(kCtx, ereq, &eresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The 2147483648 bytes that the fake blockdev prints.
  EXPECT_EQ(eresp.capacity_bytes(), 2 * util::kGiB);
  EXPECT_EQ(tools->count("resize2fs " + dir + "/dev/sdc"), 1);
  EXPECT_EQ(sleeps, 0);

  // The same mount is no proof for another volume: its stage searches, and finds nothing.
  st = stage(*restarted, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL) << st.error_message();
  EXPECT_NE(st.error_message().find("Cannot find device path"), std::string::npos) << st.error_message();
  // Still the mount from the first stage: the other volume was refused before anything was mounted
  // for it.
  EXPECT_EQ(tools->count("mount"), 1);
}

}  // namespace
}  // namespace csi::driver

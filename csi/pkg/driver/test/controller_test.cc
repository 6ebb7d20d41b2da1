/*
 * Drives the controller service through its request handlers against an in-memory fake cloud, and
 * checks the exact status code and text, the response fields, and what the cloud was asked to do.
 * The fixture gives each test a new fake and a new server on top of it, so volumes, snapshots and
 * call counts start empty. Tests plant state with the Add methods, inject errors with FailNext,
 * and use CallCount to tell a repeated request answered from existing state from one that did the
 * work again. Locking is tested without threads: a subclass of the fake calls back into the server
 * from inside a cloud call, while the outer request still holds its lock.
 */
#include "pkg/driver/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "pkg/cloud/fake/fake.h"
#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::driver {
namespace {

using cloud::fake::FakeCloud;
using grpc::StatusCode;
using Mode = v1::VolumeCapability::AccessMode;

// Handed to each handler that takes a context. No test here cancels it or sets a deadline, so an
// ABORTED answer in these tests comes from a held lock or a bad paging token, not from the
// context.
const base::Context kCtx = base::Context::Background();

// The default mode is the one the controller accepts. Tests pass MULTI_NODE_MULTI_WRITER when they
// want the capability refused.
v1::VolumeCapability mountCap(Mode::Mode mode = Mode::SINGLE_NODE_WRITER) {
  v1::VolumeCapability c;
  c.mutable_mount()->set_fs_type("ext4");
  c.mutable_access_mode()->set_mode(mode);
  return c;
}

// The smallest request that CreateVolume accepts; the refusal tests break one part of it at a
// time. It names no capacity, zone or source, so the volume gets 1 GiB and a zone taken from the
// cloud's list. Creation is idempotent by name, so a test that wants a new volume must pass a new
// name.
v1::CreateVolumeRequest createReq(const std::string& name = "pvc-1") {
  v1::CreateVolumeRequest r;
  r.set_name(name);
  *r.add_volume_capabilities() = mountCap();
  (*r.mutable_parameters())[DiskOfferingKey] = "offering-1";
  return r;
}

// Sets the zone segment alone. A topology with only a host segment is refused, as the request
// checks show, so tests that need the host add it by hand.
v1::Topology zoneTopo(const std::string& zone) {
  v1::Topology t;
  (*t.mutable_segments())[ZoneKey] = zone;
  return t;
}

class ControllerTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object. The server is built last, over the same fake
  // that the tests go on to change through the shared pointer, so a later SetZones or AddVolume is
  // seen by the next call.
  void SetUp() override {
    fake = std::make_shared<FakeCloud>();
    fake->SetZones({"zone-a"});
    fake->AddVM({"vm-1", "zone-a"});
    fake->AddVM({"vm-2", "zone-a"});
    cs = NewControllerServer(fake);
  }
  std::shared_ptr<FakeCloud> fake;
  std::shared_ptr<controllerServer> cs;
};

// Compares the whole message, so a change of wording in the controller breaks the tests that quote
// it. It uses EXPECT rather than ASSERT, so a loop over cases goes on after a mismatch; gtest then
// reports this helper's line, which is why the table loops add a SCOPED_TRACE.
void expectStatus(const grpc::Status& st, StatusCode code, const std::string& msg) {
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_EQ(st.error_message(), msg);
}

// Each case takes a valid request, spoils one thing and names the refusal. The final check on the
// fake makes sure that no refused request left a volume behind.
TEST_F(ControllerTest, CreateVolumeRequestChecks) {
  struct Case {
    std::function<void(v1::CreateVolumeRequest&)> edit;
    StatusCode code;
    std::string msg;
  };
  // The unsupported capability is added next to the valid one from createReq, so that case passes
  // only if the whole list is checked and not just its first entry.
  std::vector<Case> cases = {
      {[](auto& r) { r.clear_name(); }, StatusCode::INVALID_ARGUMENT, "Volume name missing in request"},
      {[](auto& r) { r.clear_volume_capabilities(); }, StatusCode::INVALID_ARGUMENT,
       "Volume capabilities missing in request"},
      {[](auto& r) { *r.add_volume_capabilities() = mountCap(Mode::MULTI_NODE_MULTI_WRITER); },
       StatusCode::INVALID_ARGUMENT, "Volume capabilities not supported. Only SINGLE_NODE_WRITER supported."},
      {[](auto& r) { r.clear_parameters(); }, StatusCode::INVALID_ARGUMENT, "Volume parameters missing in request"},
      {[](auto& r) { (*r.mutable_parameters())[DiskOfferingKey] = ""; }, StatusCode::INVALID_ARGUMENT,
       "Missing parameter csi.ombrix.io/disk-offering-id"},
      {[](auto& r) {
         // Zero required bytes falls back to the smallest size, 1 GiB = 1073741824 bytes. The
         // limit is 100 MiB = 104857600 bytes, so the rounded size is over it even though the
         // requested size is not.
         r.mutable_capacity_range()->set_required_bytes(0);
         r.mutable_capacity_range()->set_limit_bytes(104857600);
       },
       StatusCode::INVALID_ARGUMENT, "after round-up, volume size 1 GB exceeds the limit specified of 104857600 bytes"},
      {[](auto& r) {
         *r.mutable_accessibility_requirements()->add_requisite() = zoneTopo("a");
         *r.mutable_accessibility_requirements()->add_requisite() = zoneTopo("b");
       },
       StatusCode::INVALID_ARGUMENT, "Too many topology requirements"},
      {[](auto& r) { r.mutable_accessibility_requirements()->add_requisite(); }, StatusCode::INVALID_ARGUMENT,
       "Cannot parse topology requirements"},
      {[](auto& r) {
         (*r.mutable_accessibility_requirements()->add_requisite()->mutable_segments())[HostKey] = "h";
       },
       StatusCode::INVALID_ARGUMENT, "Cannot parse topology requirements"},
      {[](auto& r) { r.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("missing"); },
       StatusCode::NOT_FOUND, "Snapshot missing not found"},
      // Sizes no volume can have are refused, not wrapped into a negative capacity.
      {[](auto& r) { r.mutable_capacity_range()->set_required_bytes(INT64_MAX); }, StatusCode::OUT_OF_RANGE,
       "Volume size of 9223372036854775807 bytes is not supported"},
      {[](auto& r) { r.mutable_capacity_range()->set_required_bytes(util::kMaxGigaBytes * util::kGiB + 1); },
       StatusCode::OUT_OF_RANGE, "Volume size of 9223372035781033985 bytes is not supported"},
      {[](auto& r) { r.mutable_capacity_range()->set_required_bytes(-util::kGiB); }, StatusCode::OUT_OF_RANGE,
       "Volume size of -1073741824 bytes is not supported"},
  };
  // Each case gets its own name, pvc-0, pvc-1 and so on. If one were wrongly accepted, its volume
  // could not change the answer of the cases after it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = createReq("pvc-" + std::to_string(i));
    cases[i].edit(req);
    v1::CreateVolumeResponse resp;
    SCOPED_TRACE(i);
    expectStatus(cs->CreateVolume(kCtx, req, &resp), cases[i].code, cases[i].msg);
  }
  EXPECT_TRUE(fake->Volumes().empty());
}

// Sizes are rounded up to whole GiB with a minimum of one. No range, 0 bytes, 1 byte and exactly 1
// GiB all give 1 GiB; one byte more, 1073741825, gives 2 GiB.
TEST_F(ControllerTest, CreateVolumeSizes) {
  struct Case {
    bool range;
    std::int64_t required, gib;
  };
  int n = 0;
  // The first case leaves the capacity range out altogether, while the last sends a range whose
  // required size is 0. Both must give the default size.
  for (auto c : {Case{false, 0, 1}, Case{true, 1, 1}, Case{true, util::kGiB, 1}, Case{true, util::kGiB + 1, 2},
                 Case{true, 0, 1}}) {
    auto req = createReq("size-" + std::to_string(n++));
    if (c.range) req.mutable_capacity_range()->set_required_bytes(c.required);
    v1::CreateVolumeResponse resp;
    ASSERT_TRUE(cs->CreateVolume(kCtx, req, &resp).ok());
    EXPECT_EQ(resp.volume().capacity_bytes(), c.gib * util::kGiB);
    // The size is checked in the cloud as well as in the response, so an answer that reports the
    // rounded size but creates another one fails.
    EXPECT_EQ(fake->FindVolume(resp.volume().volume_id())->Size, c.gib * util::kGiB);
  }
}

// Repeats of one request must return the first volume, and a request that reuses the name with
// different needs must be refused with the reason. Eleven equal calls reach the cloud's
// CreateVolume once.
TEST_F(ControllerTest, CreateVolumeIdempotentByName) {
  auto req = createReq();
  (*req.mutable_secrets())["k"] = "v";
  v1::CreateVolumeResponse first;
  ASSERT_TRUE(cs->CreateVolume(kCtx, req, &first).ok());
  // The request asked for no zone, so this one comes from the fake's list, which SetUp filled with
  // zone-a.
  EXPECT_EQ(first.volume().accessible_topology(0).segments().at(ZoneKey), "zone-a");
  EXPECT_EQ(first.volume().volume_context().at(DiskOfferingKey), "offering-1");
  for (int i = 0; i < 10; ++i) {
    v1::CreateVolumeResponse again;
    ASSERT_TRUE(cs->CreateVolume(kCtx, req, &again).ok());
    EXPECT_EQ(again.volume().volume_id(), first.volume().volume_id());
    EXPECT_EQ(again.volume().capacity_bytes(), util::kGiB);
    EXPECT_FALSE(again.volume().has_content_source());
  }
  EXPECT_EQ(fake->CallCount("CreateVolume"), 1);

  auto other = req;
  (*other.mutable_parameters())[DiskOfferingKey] = "offering-2";
  v1::CreateVolumeResponse resp;
  expectStatus(cs->CreateVolume(kCtx, other, &resp), StatusCode::ALREADY_EXISTS,
               "Volume pvc-1 already exists but does not satisfy request: Disk offering offering-1; requested disk "
               "offering offering-2");
  // Starting again from the original request keeps each refusal down to a single difference: first
  // the offering, then the size (1 GiB present, 2 GiB required), then the zone.
  other = req;
  other.mutable_capacity_range()->set_required_bytes(2 * util::kGiB);
  expectStatus(cs->CreateVolume(kCtx, other, &resp), StatusCode::ALREADY_EXISTS,
               "Volume pvc-1 already exists but does not satisfy request: Disk size 1073741824 bytes < requested "
               "required size 2147483648 bytes");
  other = req;
  *other.mutable_accessibility_requirements()->add_requisite() = zoneTopo("zone-b");
  expectStatus(cs->CreateVolume(kCtx, other, &resp), StatusCode::ALREADY_EXISTS,
               "Volume pvc-1 already exists but does not satisfy request: Volume in zone zone-a, requested zone is "
               "zone-b");
}

// Covers where the zone comes from and how cloud failures during creation are reported. A zone in
// the request wins; without one the cloud's list is asked.
TEST_F(ControllerTest, CreateVolumeZones) {
  auto req = createReq("topo");
  // zone-z is not in the fake's list, yet the volume must land there: a requested zone is taken as
  // it is. The host segment beside it is accepted, although a host segment alone is refused.
  auto* t = req.mutable_accessibility_requirements()->add_requisite();
  (*t->mutable_segments())[ZoneKey] = "zone-z";
  (*t->mutable_segments())[HostKey] = "host-1";
  v1::CreateVolumeResponse resp;
  ASSERT_TRUE(cs->CreateVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->FindVolume(resp.volume().volume_id())->ZoneID, "zone-z");

  // An empty zone list is an INTERNAL error, while a failed listing is INVALID_ARGUMENT and
  // carries the cloud's own text. Reusing the name nozone also shows that the first failure
  // released it, or the second call would be ABORTED.
  fake->SetZones({});
  expectStatus(cs->CreateVolume(kCtx, createReq("nozone"), &resp), StatusCode::INTERNAL, "No zone available");
  fake->FailNext("ListZonesID", base::Error::New("boom"));
  expectStatus(cs->CreateVolume(kCtx, createReq("nozone"), &resp), StatusCode::INVALID_ARGUMENT, "boom");
  // More than one volume under a name must stop the creation. Picking one of them or adding
  // another would break the rule that a name leads to one volume.
  fake->FailNext("GetVolumeByName", cloud::ErrTooManyResults());
  expectStatus(cs->CreateVolume(kCtx, createReq("dup"), &resp), StatusCode::INTERNAL, "Ombrix error: too many results");
  fake->SetZones({"zone-a"});
  fake->FailNext("CreateVolume", base::Error::New("quota"));
  expectStatus(cs->CreateVolume(kCtx, createReq("q"), &resp), StatusCode::INTERNAL, "Cannot create volume q: quota");
}

// A restore is as large as the bigger of the two sizes: asking 5 GiB from a 10 GiB snapshot gives
// 10, asking 20 gives 20. Zone and project are also taken from the snapshot.
TEST_F(ControllerTest, CreateVolumeFromSnapshotTakesAtLeastSnapshotSize) {
  fake->AddVolume({"src", "src", 10 * util::kGiB, "offering-1", "", "", "zone-s"});
  // The fields are filled by position: the fifth is the project and the sixth the zone. zone-s
  // differs from the fixture's zone-a, so the zone check below fails if the volume is placed from
  // the cloud's list instead.
  fake->AddSnapshot({"snap-1", "s", 10 * util::kGiB, "", "proj", "zone-s", "src", "2024-03-05T14:07:09+0100"});
  struct Case {
    std::int64_t askGiB, wantGiB;
  };
  for (auto c : {Case{5, 10}, Case{20, 20}}) {
    auto req = createReq("restore-" + std::to_string(c.askGiB));
    req.mutable_capacity_range()->set_required_bytes(c.askGiB * util::kGiB);
    req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("snap-1");
    v1::CreateVolumeResponse resp;
    ASSERT_TRUE(cs->CreateVolume(kCtx, req, &resp).ok());
    EXPECT_EQ(resp.volume().capacity_bytes(), c.wantGiB * util::kGiB);
    EXPECT_EQ(resp.volume().content_source().snapshot().snapshot_id(), "snap-1");
    auto vol = fake->FindVolume(resp.volume().volume_id());
    EXPECT_EQ(vol->ZoneID, "zone-s");
    EXPECT_EQ(vol->ProjectID, "proj");
  }
}

// A repeated restore is answered as the first one, content source included; a volume of the
// name made otherwise does not satisfy it.
TEST_F(ControllerTest, CreateVolumeRepeatedRestore) {
  // The two snapshots share size, zone and source volume, so the snapshot ID is the one thing that
  // can tell a restore of snap-1 from a restore of snap-2.
  fake->AddVolume({"src", "src", util::kGiB, "offering-1", "", "", "zone-s"});
  for (const char* id : {"snap-1", "snap-2"}) {
    fake->AddSnapshot({id, id, util::kGiB, "", "", "zone-s", "src", "2024-03-05T14:07:09+0100"});
  }
  // An empty snapshot ID builds a plain request with no content source, for the volume that is not
  // a restore.
  auto restore = [&](const std::string& name, const std::string& snapshotID) {
    auto req = createReq(name);
    if (!snapshotID.empty()) req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(snapshotID);
    return req;
  };
  v1::CreateVolumeResponse first, again;
  ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-r", "snap-1"), &first).ok());
  ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-r", "snap-1"), &again).ok());
  EXPECT_EQ(again.volume().volume_id(), first.volume().volume_id());
  EXPECT_EQ(again.volume().content_source().snapshot().snapshot_id(), "snap-1");
  EXPECT_EQ(fake->CallCount("CreateVolumeFromSnapshot"), 1);

  expectStatus(cs->CreateVolume(kCtx, restore("pvc-r", "snap-2"), &again), StatusCode::ALREADY_EXISTS,
               "Volume pvc-r already exists but does not satisfy request: Volume made from snapshot snap-1; "
               "requested snapshot snap-2");
  // A plain volume must not satisfy a restore request, because its caller would get an empty disk
  // in place of the snapshot's data. The refusal names the existing volume's snapshot as none.
  ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-empty", ""), &first).ok());
  expectStatus(cs->CreateVolume(kCtx, restore("pvc-empty", "snap-1"), &again), StatusCode::ALREADY_EXISTS,
               "Volume pvc-empty already exists but does not satisfy request: Volume made from snapshot none; "
               "requested snapshot snap-1");
  EXPECT_EQ(fake->CallCount("CreateVolumeFromSnapshot"), 1);
}

// A restore makes its volume in the snapshot's project, and a repeat looks the name up
// there. Without the snapshot the name is looked up as for any volume, so that a repeat after
// the snapshot went still finds the volume the first call made.
TEST_F(ControllerTest, CreateVolumeRestoreLooksTheNameUpInTheSnapshotsProject) {
  fake->AddVolume({"src", "src", util::kGiB, "offering-1", "", "proj-b", "zone-s"});
  fake->AddSnapshot({"snap-b", "s", util::kGiB, "", "proj-b", "zone-s", "src", "2024-03-05T14:07:09+0100"});
  auto restore = [&](const std::string& name, const std::string& snapshotID) {
    auto req = createReq(name);
    req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(snapshotID);
    return req;
  };
  // One creation and two repeats make three look-ups in the project and none by name alone. A
  // look-up outside the project would miss the volume in proj-b and lead to a second copy.
  v1::CreateVolumeResponse first, again;
  ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-b", "snap-b"), &first).ok());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-b", "snap-b"), &again).ok());
    EXPECT_EQ(again.volume().volume_id(), first.volume().volume_id());
  }
  EXPECT_EQ(fake->CallCount("CreateVolumeFromSnapshot"), 1);
  EXPECT_EQ(fake->CallCount("GetVolumeByNameInProject"), 3);
  EXPECT_EQ(fake->CallCount("GetVolumeByName"), 0);
  EXPECT_EQ(fake->FindVolume(first.volume().volume_id())->ProjectID, "proj-b");

  // The snapshot is gone by the repeat: the volume the first call made is answered.
  fake->AddVolume({"vol-old", "pvc-old", util::kGiB, "offering-1", "", "proj-b", "zone-s", "", "0", "snap-gone"});
  // With snap-gone missing from the cloud, the plain look-up by name finds vol-old, and the answer
  // still names the snapshot it was made from. The next call has neither a volume nor a snapshot
  // to go on, so it gets NOT_FOUND.
  ASSERT_TRUE(cs->CreateVolume(kCtx, restore("pvc-old", "snap-gone"), &again).ok());
  EXPECT_EQ(again.volume().volume_id(), "vol-old");
  EXPECT_EQ(again.volume().content_source().snapshot().snapshot_id(), "snap-gone");
  expectStatus(cs->CreateVolume(kCtx, restore("pvc-new", "snap-gone"), &again), StatusCode::NOT_FOUND,
               "Snapshot snap-gone not found");
  // Only a snapshot known to be missing leads to the fallback. Another look-up failure is answered
  // as INTERNAL, since treating it as gone would look the name up in the wrong place.
  fake->FailNext("GetSnapshotByID", base::Error::New("boom"));
  expectStatus(cs->CreateVolume(kCtx, restore("pvc-new", "snap-b"), &again), StatusCode::INTERNAL, "Error boom");
  EXPECT_EQ(fake->CallCount("CreateVolumeFromSnapshot"), 1);

  // The copies that retries of an earlier version made in the snapshot's project are found,
  // and no further one is made.
  for (const char* id : {"dup-1", "dup-2"}) {
    fake->AddVolume({id, "pvc-dup", util::kGiB, "offering-1", "", "proj-b", "zone-s", "", "0", "snap-b"});
  }
  expectStatus(cs->CreateVolume(kCtx, restore("pvc-dup", "snap-b"), &again), StatusCode::INTERNAL,
               "Ombrix error: too many results");
  EXPECT_EQ(fake->CallCount("CreateVolumeFromSnapshot"), 1);
}

// Two creations of one name must not overlap, since both could find nothing and each make a
// volume. The second is refused at once rather than made to wait: here it runs on the first one's
// thread, so waiting would hang the test.
TEST_F(ControllerTest, CreateVolumeNameBusyIsAborted) {
  // Hold the name from inside the cloud: the second call finds it busy.
  class Blocking : public FakeCloud {
   public:
    std::function<void()> onLookup;
    // The callback runs before the real look-up, at a point where the outer CreateVolume has taken
    // the name and not yet given it back.
    base::Result<cloud::Volume> GetVolumeByName(const base::Context& c, const std::string& n) override {
      if (onLookup) onLookup();
      return FakeCloud::GetVolumeByName(c, n);
    }
  };
  auto blocking = std::make_shared<Blocking>();
  blocking->SetZones({"z"});
  auto server = NewControllerServer(blocking);
  grpc::Status inner;
  bool once = false;
  blocking->onLookup = [&] {
    // The first look-up sets the flag and goes on to start the nested call; later look-ups return
    // here. Without the flag, a server that failed to refuse the nested call would recurse without
    // end.
    if (std::exchange(once, true)) return;
    v1::CreateVolumeResponse r;
    // Only stored here; it is checked after the outer call returns, so the outer call runs to its
    // end whatever the nested one answered.
    inner = server->CreateVolume(kCtx, createReq("same"), &r);
  };
  // Must be in place before the call, as the refusal is also expected in the log. The log entry
  // carries the name under volumeName, next to a message without it, while the status has the name
  // in its text.
  log::ScopedCapture cap;
  v1::CreateVolumeResponse resp;
  EXPECT_TRUE(server->CreateVolume(kCtx, createReq("same"), &resp).ok());
  expectStatus(inner, StatusCode::ABORTED, "an operation with the given Volume ID same already exists");
  EXPECT_NE(cap.All().find("an operation with the given Volume name already exists"), std::string::npos);
  EXPECT_NE(cap.All().find("volumeName=\"same\""), std::string::npos);
  // The name was released: a later call goes through.
  EXPECT_TRUE(server->CreateVolume(kCtx, createReq("same"), &resp).ok());
}

// Deleting is idempotent: the first of the ten calls removes the volume and the other nine still
// answer OK.
TEST_F(ControllerTest, DeleteVolume) {
  v1::DeleteVolumeResponse resp;
  v1::DeleteVolumeRequest req;
  expectStatus(cs->DeleteVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID missing in request");
  fake->AddVolume({"v1", "n"});
  req.set_volume_id("v1");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cs->DeleteVolume(kCtx, req, &resp).ok());  // gone: still OK
  EXPECT_TRUE(fake->Volumes().empty());
  // v1 is already gone at this point, so the expected failure shows that a delete goes to the
  // cloud even then, and that a real cloud error is not mistaken for an absent volume.
  fake->FailNext("DeleteVolume", base::Error::New("Ombrix API error 530 (OXExceptionErrorCode: 4250): in use"));
  expectStatus(cs->DeleteVolume(kCtx, req, &resp), StatusCode::INTERNAL,
               "Cannot delete volume v1: Ombrix API error 530 (OXExceptionErrorCode: 4250): in use");
}

// Checks the refusals first, then that repeated publishing attaches once, then that a volume held
// by one node is not handed to another.
TEST_F(ControllerTest, PublishChecksAndAttach) {
  fake->AddVolume({"vol", "n", util::kGiB, "o", "", "", "zone-a"});
  struct Case {
    std::function<void(v1::ControllerPublishVolumeRequest&)> edit;
    StatusCode code;
    std::string msg;
  };
  std::vector<Case> cases = {
      {[](auto& r) { r.clear_volume_id(); }, StatusCode::INVALID_ARGUMENT, "Volume ID missing in request"},
      {[](auto& r) { r.clear_node_id(); }, StatusCode::INVALID_ARGUMENT, "Node ID missing in request"},
      {[](auto& r) { r.set_readonly(true); }, StatusCode::INVALID_ARGUMENT, "Readonly not possible"},
      {[](auto& r) { r.clear_volume_capability(); }, StatusCode::INVALID_ARGUMENT, "Volume capability missing in request"},
      {[](auto& r) { r.mutable_volume_capability()->clear_access_mode(); }, StatusCode::INVALID_ARGUMENT,
       "Access mode not accepted"},
      {[](auto& r) { r.set_volume_id("nope"); }, StatusCode::NOT_FOUND, "Volume nope not found"},
      {[](auto& r) { r.set_node_id("vm-x"); }, StatusCode::NOT_FOUND, "VM vm-x not found"},
  };
  // Built anew for each use, so the edit of one case does not leak into the next. vm-1 comes from
  // the fixture and vol from the top of this test.
  auto base = [] {
    v1::ControllerPublishVolumeRequest r;
    r.set_volume_id("vol");
    r.set_node_id("vm-1");
    *r.mutable_volume_capability() = mountCap();
    return r;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto req = base();
    cases[i].edit(req);
    v1::ControllerPublishVolumeResponse resp;
    SCOPED_TRACE(i);
    expectStatus(cs->ControllerPublishVolume(kCtx, req, &resp), cases[i].code, cases[i].msg);
  }
  // The first call attaches the volume and the nine others find it attached to vm-1. They must
  // return the same deviceID as the first, with no second AttachVolume.
  for (int i = 0; i < 10; ++i) {
    v1::ControllerPublishVolumeResponse resp;
    ASSERT_TRUE(cs->ControllerPublishVolume(kCtx, base(), &resp).ok());
    EXPECT_EQ(resp.publish_context().at("deviceID"), "1");
  }
  EXPECT_EQ(fake->CallCount("AttachVolume"), 1);
  auto other = base();
  other.set_node_id("vm-2");
  v1::ControllerPublishVolumeResponse resp;
  // Taken just before the call, so the comparison below shows that the conflict is found from the
  // volume alone, without looking up vm-2.
  int vmLookups = fake->CallCount("GetVMByID");
  expectStatus(cs->ControllerPublishVolume(kCtx, other, &resp), StatusCode::ALREADY_EXISTS,
               "Volume already assigned to another node");
  EXPECT_EQ(fake->CallCount("GetVMByID"), vmLookups);
}

// Unpublishing gives OK when there is nothing to do: the volume is on another node, already
// detached, or gone. Over the whole test the cloud sees a single detach, the one for the node that
// really holds the volume.
TEST_F(ControllerTest, Unpublish) {
  fake->AddVolume({"vol", "n", util::kGiB, "o", "", "", "zone-a", "vm-1", "3"});
  v1::ControllerUnpublishVolumeResponse resp;
  v1::ControllerUnpublishVolumeRequest req;
  expectStatus(cs->ControllerUnpublishVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT,
               "Volume ID missing in request");
  req.set_volume_id("vol");
  // Detaching here would pull the disk from vm-1, which still uses it, on a request meant for
  // vm-2.
  req.set_node_id("vm-2");  // not the holder: nothing detached
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->CallCount("DetachVolume"), 0);
  req.set_node_id("vm-1");
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->FindVolume("vol")->VirtualMachineID, "");
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());  // repeat: not attached there
  req.set_volume_id("gone");
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->CallCount("DetachVolume"), 1);
}

// An empty node ID means detach from whichever node holds the volume. The holder is read from the
// volume itself, so no VM look-up is needed, and a volume that is attached nowhere is a success
// without a detach.
TEST_F(ControllerTest, UnpublishWithoutNodeIDDetachesWithoutListingVMs) {
  fake->AddVolume({"vol", "n", util::kGiB, "o", "", "", "zone-a", "vm-1", "3"});
  fake->AddVolume({"free", "f", util::kGiB, "o", "", "", "zone-a"});
  v1::ControllerUnpublishVolumeRequest req;
  v1::ControllerUnpublishVolumeResponse resp;
  req.set_volume_id("vol");
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  req.set_volume_id("free");
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->CallCount("GetVMByID"), 0);
  EXPECT_EQ(fake->CallCount("DetachVolume"), 1);
  EXPECT_EQ(fake->FindVolume("vol")->VirtualMachineID, "");
}

// The volume still names vm-9 as its holder, but the fake has no such VM. The answer is OK with no
// DetachVolume call, so a node that was removed does not block the unpublish.
TEST_F(ControllerTest, UnpublishVMGoneIsSuccess) {
  fake->AddVolume({"vol", "n", util::kGiB, "o", "", "", "zone-a", "vm-9", "3"});
  v1::ControllerUnpublishVolumeRequest req;
  req.set_volume_id("vol");
  req.set_node_id("vm-9");
  v1::ControllerUnpublishVolumeResponse resp;
  EXPECT_TRUE(cs->ControllerUnpublishVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(fake->CallCount("DetachVolume"), 0);
}

// Unsupported capabilities are not an error here: the call succeeds, leaves confirmed unset and
// gives a message. An error status is kept for missing arguments and unknown volumes.
TEST_F(ControllerTest, ValidateVolumeCapabilities) {
  fake->AddVolume({"vol", "n"});
  v1::ValidateVolumeCapabilitiesRequest req;
  v1::ValidateVolumeCapabilitiesResponse resp;
  expectStatus(cs->ValidateVolumeCapabilities(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  req.set_volume_id("vol");
  expectStatus(cs->ValidateVolumeCapabilities(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT,
               "Volume capabilities not provided");
  *req.add_volume_capabilities() = mountCap(Mode::MULTI_NODE_MULTI_WRITER);
  ASSERT_TRUE(cs->ValidateVolumeCapabilities(kCtx, req, &resp).ok());
  EXPECT_FALSE(resp.has_confirmed());
  EXPECT_EQ(resp.message(), "Requested VolumeCapabilities are invalid");
  req.clear_volume_capabilities();
  // A capability without an access mode is confirmed here, whereas ControllerPublishVolume refuses
  // one.
  req.add_volume_capabilities()->mutable_block();  // no access mode: passes
  (*req.mutable_parameters())["p"] = "1";
  // The response object is reused, and the message of the refused check would otherwise still be
  // in it.
  resp.Clear();
  ASSERT_TRUE(cs->ValidateVolumeCapabilities(kCtx, req, &resp).ok());
  EXPECT_EQ(resp.confirmed().parameters().at("p"), "1");
  EXPECT_EQ(resp.confirmed().volume_capabilities_size(), 1);
  req.set_volume_id("nope");
  expectStatus(cs->ValidateVolumeCapabilities(kCtx, req, &resp), StatusCode::NOT_FOUND, "Volume nope not found");
}

// Follows one volume from 1 GiB to 2 GiB. The steps build on each other through the shared
// request, so their order matters.
TEST_F(ControllerTest, ExpandVolume) {
  fake->AddVolume({"vol", "n", util::kGiB});
  v1::ControllerExpandVolumeRequest req;
  v1::ControllerExpandVolumeResponse resp;
  expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Volume ID not provided");
  req.set_volume_id("vol");
  expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT,
               "Capacity range not provided");
  // 1.5 GiB is 1610612736 bytes and rounds up to 2 GiB = 2147483648, above the 1 GiB limit. With
  // the limit cleared, the same request succeeds and both the answer and the cloud show
  // 2147483648.
  req.mutable_capacity_range()->set_required_bytes(3 * util::kGiB / 2);
  req.mutable_capacity_range()->set_limit_bytes(util::kGiB);
  expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::OUT_OF_RANGE,
               "Volume size exceeds the limit specified");
  req.mutable_capacity_range()->clear_limit_bytes();
  ASSERT_TRUE(cs->ControllerExpandVolume(kCtx, req, &resp).ok());
  EXPECT_EQ(resp.capacity_bytes(), 2147483648LL);
  EXPECT_TRUE(resp.node_expansion_required());
  EXPECT_EQ(fake->FindVolume("vol")->Size, 2147483648LL);
  // A mounted file system has to be grown on the node after the disk, but a raw block volume has
  // none, so no node step is asked for. The volume already has 2 GiB by now, and asking for the
  // same size again succeeds.
  req.mutable_volume_capability()->mutable_block();
  ASSERT_TRUE(cs->ControllerExpandVolume(kCtx, req, &resp).ok());
  EXPECT_FALSE(resp.node_expansion_required());
  // The message gives the size in GiB, here 2, not in bytes. The failure also shows that the cloud
  // is asked to resize even when the size already fits.
  fake->FailNext("ExpandVolume", base::Error::New("not ready"));
  expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::INTERNAL,
               "Could not resize volume \"vol\" to size 2: not ready");
  req.set_volume_id("nope");
  expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::NOT_FOUND, "Volume nope not found");
  req.set_volume_id("vol");
  // kMaxGigaBytes is the largest whole number of GiB whose byte count fits in a signed 64-bit
  // integer, 9223372035781033984 bytes. One byte more would round up past that range, so it is
  // refused, like a negative size. The check after the loop shows that the volume kept its 2 GiB.
  for (std::int64_t bytes : {INT64_MAX, util::kMaxGigaBytes * util::kGiB + 1, std::int64_t{-1}}) {
    req.mutable_capacity_range()->set_required_bytes(bytes);
    expectStatus(cs->ControllerExpandVolume(kCtx, req, &resp), StatusCode::OUT_OF_RANGE,
                 fmt::format("Volume size of {} bytes is not supported", bytes));
  }
  EXPECT_EQ(fake->FindVolume("vol")->Size, 2147483648LL);
}

TEST_F(ControllerTest, CapabilitiesAndUnimplemented) {
  v1::ControllerGetCapabilitiesResponse caps;
  ASSERT_TRUE(cs->ControllerGetCapabilities(kCtx, {}, &caps).ok());
  using T = v1::ControllerServiceCapability::RPC;
  std::vector<int> got;
  for (const auto& c : caps.capabilities()) got.push_back(c.rpc().type());
  // Compares order as well as content, so adding or moving a capability in the controller means
  // changing this list too.
  EXPECT_EQ(got, (std::vector<int>{T::CREATE_DELETE_VOLUME, T::PUBLISH_UNPUBLISH_VOLUME, T::EXPAND_VOLUME,
                                   T::CREATE_DELETE_SNAPSHOT, T::LIST_SNAPSHOTS}));
  // Null arguments are enough because these methods answer without reading them. A method that
  // gets a real implementation must leave this list, or the null request would be dereferenced.
  expectStatus(cs->ListVolumes(nullptr, nullptr, nullptr), StatusCode::UNIMPLEMENTED, "method ListVolumes not implemented");
  expectStatus(cs->GetCapacity(nullptr, nullptr, nullptr), StatusCode::UNIMPLEMENTED, "method GetCapacity not implemented");
  expectStatus(cs->ControllerGetVolume(nullptr, nullptr, nullptr), StatusCode::UNIMPLEMENTED,
               "method ControllerGetVolume not implemented");
  expectStatus(cs->ControllerModifyVolume(nullptr, nullptr, nullptr), StatusCode::UNIMPLEMENTED,
               "method ControllerModifyVolume not implemented");
}

// --- snapshots ---

TEST(ParseCreatedAt, Forms) {
  // The offset is taken off to reach UTC: 14:07:09 at +0100 is 13:07:09 UTC, which is 1709644029
  // seconds since 1970.
  auto ts = parseCreatedAt("2024-03-05T14:07:09+0100");
  ASSERT_TRUE(ts.has_value());
  EXPECT_EQ(ts->seconds(), 1709644029);
  EXPECT_EQ(ts->nanos(), 0);
  // A negative offset is added: midnight at -0130 is 01:30 UTC, so 90 minutes = 5400 seconds. This
  // also covers the minutes part of the offset.
  EXPECT_EQ(parseCreatedAt("1970-01-01T00:00:00-0130")->seconds(), 5400);
  // The form is strict: a T between date and time, and a four-digit offset without Z or colon.
  // Values are checked against the calendar too: 30 February is refused although 2024 is a leap
  // year, as are month 13 and hour 24.
  for (const char* bad : {"", "2024-03-05 14:07:09+0100", "2024-03-05T14:07:09Z", "2024-13-05T14:07:09+0100",
                          "2024-02-30T14:07:09+0100", "2024-03-05T24:07:09+0100", "2024-03-05T14:07:09+01:00"}) {
    EXPECT_FALSE(parseCreatedAt(bad).has_value()) << bad;
  }
}

// Goes from the argument checks through idempotent creation to the failures. An unknown source
// volume is refused before the cloud is asked to cut anything.
TEST_F(ControllerTest, CreateSnapshot) {
  fake->AddVolume({"vol", "n", util::kGiB});
  fake->AddVolume({"vol2", "n2", util::kGiB});
  v1::CreateSnapshotRequest req;
  v1::CreateSnapshotResponse resp;
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Snapshot name missing in request");
  req.set_name("snap");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "SourceVolumeId missing in request");
  req.set_source_volume_id("nope");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::NOT_FOUND, "Volume nope not found");
  EXPECT_EQ(fake->CallCount("CreateSnapshot"), 0);
  req.set_source_volume_id("vol");
  // Keeps the ID of the first round; the other nine must return the same one, and the cloud must
  // have cut a single snapshot.
  std::string id;
  for (int i = 0; i < 10; ++i) {
    resp.Clear();
    ASSERT_TRUE(cs->CreateSnapshot(kCtx, req, &resp).ok());
    if (id.empty()) id = resp.snapshot().snapshot_id();
    EXPECT_EQ(resp.snapshot().snapshot_id(), id);
    EXPECT_EQ(resp.snapshot().source_volume_id(), "vol");
    EXPECT_TRUE(resp.snapshot().ready_to_use());
    EXPECT_EQ(resp.snapshot().size_bytes(), 0);
    EXPECT_EQ(resp.snapshot().creation_time().seconds(), 1709644029);
  }
  EXPECT_EQ(fake->CallCount("CreateSnapshot"), 1);
  req.set_source_volume_id("vol2");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::ALREADY_EXISTS,
               "Snapshot name conflict: already exists for a different source volume");
  // The snapshot itself is cut here and only its time cannot be read. Creation reports that as an
  // error, while ListSnapshots keeps such an entry and gives it a placeholder time.
  fake->SetCreatedAt("yesterday");
  req.set_name("snap-bad-time");
  auto st = cs->CreateSnapshot(kCtx, req, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(st.error_message().rfind("Failed to parse snapshot creation time: ", 0), 0u);
  // The fake still hands out the unreadable time, but the creation fails before a time is there to
  // parse, so this other error is the one expected.
  fake->FailNext("CreateSnapshot", base::Error::New("rpc error: code = Internal desc = Error boom"));
  req.set_name("snap-fail");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::INTERNAL,
               "Failed to create snapshot for volume vol2: rpc error: code = Internal desc = Error boom");
}

// A snapshot is ready only once the cloud has backed it up; until then a repeat answers it
// not ready instead of cutting another. (A failed one: SnapshotFailedInTheCloudIsAnError.)
TEST_F(ControllerTest, SnapshotReadyOnlyOnceBackedUp) {
  fake->AddVolume({"vol", "n", util::kGiB});
  for (const char* state : {"Allocated", "Creating", "CreatedOnPrimary", "BackingUp", "BackedUp"}) {
    SCOPED_TRACE(state);
    std::string name = std::string("snap-") + state;
    // Planted before the call, so CreateSnapshot finds it by name and takes the path of a repeat.
    // That is why the count of cloud creations stays at zero for all five states.
    fake->AddSnapshot({"id-" + name, name, util::kGiB, "", "", "", "vol", "2024-03-05T14:07:09+0100", state});
    const bool ready = std::string(state) == "BackedUp";
    v1::CreateSnapshotRequest req;
    req.set_name(name);
    req.set_source_volume_id("vol");
    v1::CreateSnapshotResponse resp;
    ASSERT_TRUE(cs->CreateSnapshot(kCtx, req, &resp).ok());
    EXPECT_EQ(resp.snapshot().snapshot_id(), "id-" + name);
    EXPECT_EQ(resp.snapshot().ready_to_use(), ready);
    // Creation and listing must agree on readiness, since a caller may create through one and then
    // wait for the snapshot through the other.
    v1::ListSnapshotsRequest list;
    list.set_snapshot_id("id-" + name);
    v1::ListSnapshotsResponse listed;
    ASSERT_TRUE(cs->ListSnapshots(kCtx, list, &listed).ok());
    ASSERT_EQ(listed.entries_size(), 1);
    EXPECT_EQ(listed.entries(0).snapshot().ready_to_use(), ready);
  }
  EXPECT_EQ(fake->CallCount("CreateSnapshot"), 0);
}

// A snapshot the cloud failed ("Error") is answered with an error naming it and its state,
// never as not ready: a repeat of its creation deletes it (the next one cuts a new snapshot),
// a listing by its id answers the error, a wider listing leaves it out.
TEST_F(ControllerTest, SnapshotFailedInTheCloudIsAnError) {
  fake->AddVolume({"vol", "n", util::kGiB});
  fake->AddSnapshot({"id-bad", "snap-bad", util::kGiB, "", "", "", "vol", "2024-03-05T14:07:09+0100", "Error"});
  fake->AddSnapshot({"id-good", "snap-good", util::kGiB, "", "", "", "vol", "2024-03-05T14:07:09+0100", "BackedUp"});
  const std::string failed = "Snapshot snap-bad (id-bad) of volume vol is in state Error";

  v1::ListSnapshotsRequest byID;
  byID.set_snapshot_id("id-bad");
  v1::ListSnapshotsResponse listed;
  expectStatus(cs->ListSnapshots(kCtx, byID, &listed), StatusCode::INTERNAL, failed);
  // The empty ID lists everything and vol lists by source volume. Both must leave out id-bad, so
  // that one failed snapshot does not make the whole listing fail.
  for (const std::string volume : {"", "vol"}) {
    v1::ListSnapshotsRequest wide;
    wide.set_source_volume_id(volume);
    v1::ListSnapshotsResponse all;
    ASSERT_TRUE(cs->ListSnapshots(kCtx, wide, &all).ok());
    ASSERT_EQ(all.entries_size(), 1) << volume;
    EXPECT_EQ(all.entries(0).snapshot().snapshot_id(), "id-good");
  }

  v1::CreateSnapshotRequest req;
  req.set_name("snap-bad");
  req.set_source_volume_id("vol");
  v1::CreateSnapshotResponse resp;
  // The deletion fails: the snapshot stays, and the next repeat tries again.
  fake->FailNext("DeleteSnapshot", base::Error::New("busy"));
  // The injected failure is used up by this call. The same request right after it reaches the real
  // deletion, and the third one cuts the new snapshot.
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::INTERNAL, failed + "; deleting it failed: busy");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::INTERNAL,
               failed + "; deleted it, a retry cuts a new snapshot");
  EXPECT_EQ(fake->CallCount("CreateSnapshot"), 0);
  // What is left is id-good; the failed snapshot is gone and nothing has replaced it yet.
  ASSERT_EQ(fake->Snapshots().size(), 1u);
  ASSERT_TRUE(cs->CreateSnapshot(kCtx, req, &resp).ok());
  EXPECT_TRUE(resp.snapshot().ready_to_use());
  EXPECT_NE(resp.snapshot().snapshot_id(), "id-bad");
  EXPECT_EQ(fake->CallCount("CreateSnapshot"), 1);
  // Only a snapshot of this request's source volume is ours to delete.
  fake->AddSnapshot({"id-other", "snap-other", util::kGiB, "", "", "", "vol2", "2024-03-05T14:07:09+0100", "Error"});
  req.set_name("snap-other");
  expectStatus(cs->CreateSnapshot(kCtx, req, &resp), StatusCode::ALREADY_EXISTS,
               "Snapshot name conflict: already exists for a different source volume");
  // The three are id-good, the new snapshot and id-other. The last one is failed as well, but
  // belongs to vol2, so the request for vol must refuse the name without deleting it.
  EXPECT_EQ(fake->Snapshots().size(), 3u);
}

// A creation whose job fails deletes the snapshot that the failed job left ("Error"), under
// the conditions of a repeat (this name, this source volume, failed), and answers the
// creation's failure, naming the snapshot, whatever the clean-up gives; what it could not
// delete, a repeat deletes.
TEST_F(ControllerTest, SnapshotWhoseJobFailsIsDeletedAtOnce) {
  // Stands in for a cloud whose snapshot job fails after it has registered the snapshot. Each case
  // chooses what is left behind and whether the clean-up that follows can look it up and delete
  // it.
  class FailingJob : public FakeCloud {
   public:
    bool failing = true;
    std::string leftState, leftVolume = "vol";  // what the failed job leaves ("" nothing)
    std::optional<std::string> lookupFails, deleteFails;
    base::Result<cloud::Snapshot> CreateSnapshot(const base::Context& ctx, const std::string& volumeID,
                                                 const std::string& name) override {
      // Turned off for the repeat, which then behaves like the plain fake with whatever the failed
      // job left.
      if (!failing) return FakeCloud::CreateSnapshot(ctx, volumeID, name);
      if (!leftState.empty()) {
        AddSnapshot({"id-left", name, util::kGiB, "", "", "", leftVolume, "2024-03-05T14:07:09+0100", leftState});
      }
      // Armed here, inside the creation, so that it hits the look-up of the clean-up. Armed before
      // the request, it would fail the look-up that comes ahead of the creation, and the job would
      // never run.
      if (lookupFails) FailNext("GetSnapshotByName", base::Error::New(*lookupFails));
      if (deleteFails) FailNext("DeleteSnapshot", base::Error::New(*deleteFails));
      return base::Fail("Error Failed to create snapshot: backup store unreachable");
    }
  };
  struct Case {
    std::string name;
    std::function<void(FailingJob&)> setup;
    bool deleted;
    std::string answered;   // after the creation's failure
    StatusCode repeatCode;  // the answer of a repeat once the job fails no more
    std::string repeat;
  };
  // These texts are appended to the creation's own error, hence the leading semicolon and space. A
  // repeat answers the same text on its own, so the table cuts those two characters off with
  // substr(2).
  const std::string failed = "; Snapshot snap (id-left) of volume vol is in state Error";
  const std::string deletedNow = failed + "; deleted it, a retry cuts a new snapshot";
  const std::vector<Case> cases = {
      {"left failed", [](FailingJob& f) { f.leftState = "Error"; }, true, deletedNow, StatusCode::OK, ""},
      {"delete refused",
       [](FailingJob& f) {
         f.leftState = "Error";
         f.deleteFails = "busy";
       },
       false, failed + "; deleting it failed: busy", StatusCode::INTERNAL, deletedNow.substr(2)},
      {"look-up fails",
       [](FailingJob& f) {
         f.leftState = "Error";
         f.lookupFails = "timeout";
       },
       false, "", StatusCode::INTERNAL, deletedNow.substr(2)},
      {"nothing left", [](FailingJob&) {}, false, "", StatusCode::OK, ""},
      {"left backing up", [](FailingJob& f) { f.leftState = "BackingUp"; }, false, "", StatusCode::OK, ""},
      {"left of another volume",
       [](FailingJob& f) {
         f.leftState = "Error";
         f.leftVolume = "vol2";
       },
       false, "", StatusCode::ALREADY_EXISTS, "Snapshot name conflict: already exists for a different source volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = std::make_shared<FailingJob>();
    cloud->AddVolume({"vol", "n", util::kGiB});
    c.setup(*cloud);
    v1::CreateSnapshotRequest req;
    req.set_name("snap");
    req.set_source_volume_id("vol");
    v1::CreateSnapshotResponse resp;
    // The creation's failure stays the main answer in each case. Where the look-up fails, nothing
    // was left, or what was left is not a failed snapshot of vol, nothing is added to it.
    expectStatus(NewControllerServer(cloud)->CreateSnapshot(kCtx, req, &resp), StatusCode::INTERNAL,
                 "Failed to create snapshot for volume vol: Error Failed to create snapshot: backup store unreachable" +
                     c.answered);
    // The condition covers both sides of the or, since ?: binds more loosely. A refused deletion
    // counts as a call too, so that case expects 1 although the snapshot is still there.
    EXPECT_EQ(cloud->CallCount("DeleteSnapshot"), c.deleted || c.name == "delete refused" ? 1 : 0);
    // The cloud ends up empty in two ways: the clean-up removed the snapshot, or the job left
    // none.
    EXPECT_EQ(cloud->Snapshots().empty(), c.deleted || cloud->leftState.empty());
    // The driver restarts and the job fails no more: the repeat settles what is left.
    cloud->failing = false;
    auto st = NewControllerServer(cloud)->CreateSnapshot(kCtx, req, &resp);
    // An empty text means the repeat succeeds: it cuts a new snapshot, or for the one still
    // backing up it returns that one.
    if (c.repeat.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      expectStatus(st, c.repeatCode, c.repeat);
    }
  }
}

// A retry whose look-up would overlap the first call's is refused while the name is held.
TEST_F(ControllerTest, CreateSnapshotNameBusyIsAborted) {
  class Blocking : public FakeCloud {
   public:
    std::function<void()> onLookup;
    base::Result<cloud::Snapshot> GetSnapshotByName(const base::Context& c, const std::string& n) override {
      // The callback is taken out before it runs, so it fires once. A nested call that got as far
      // as the look-up would find no callback and could not recurse.
      if (auto f = std::exchange(onLookup, nullptr)) f();
      return FakeCloud::GetSnapshotByName(c, n);
    }
  };
  auto blocking = std::make_shared<Blocking>();
  blocking->AddVolume({"vol", "n", util::kGiB});
  auto server = NewControllerServer(blocking);
  v1::CreateSnapshotRequest req;
  req.set_name("snap-busy");
  req.set_source_volume_id("vol");
  grpc::Status inner;
  blocking->onLookup = [&] {
    v1::CreateSnapshotResponse r;
    inner = server->CreateSnapshot(kCtx, req, &r);
  };
  v1::CreateSnapshotResponse resp;
  ASSERT_TRUE(server->CreateSnapshot(kCtx, req, &resp).ok());
  expectStatus(inner, StatusCode::ABORTED, "an operation with the given Snapshot name snap-busy already exists");
  ASSERT_TRUE(server->CreateSnapshot(kCtx, req, &resp).ok());  // released: the retry finds the snapshot
  // The outer call cut this snapshot, and the refused call and the retry added none.
  EXPECT_EQ(blocking->Snapshots().size(), 1u);
  // A failed creation releases the name too.
  blocking->FailNext("CreateSnapshot", base::Error::New("boom"));
  // The same name is used twice in a row. The second call succeeds only if the failed first one
  // gave the name back.
  req.set_name("snap-fails");
  EXPECT_EQ(server->CreateSnapshot(kCtx, req, &resp).error_code(), StatusCode::INTERNAL);
  EXPECT_TRUE(server->CreateSnapshot(kCtx, req, &resp).ok());
}

// The token is an offset into the list. With five snapshots and pages of two, the tokens go from
// empty to 2 to 4, and the last page holds s5 with no next token. A maximum of 0 means no limit.
TEST_F(ControllerTest, ListSnapshotsPaging) {
  for (int i = 1; i <= 5; ++i) {
    // s3 gets a time that cannot be parsed, to show that one bad entry does not break a listing.
    fake->AddSnapshot({"s" + std::to_string(i), "n", 0, "", "", "", "vol", i == 3 ? "garbage" : "2024-03-05T14:07:09+0100"});
  }
  struct Case {
    std::string token;
    int max;
    std::vector<std::string> ids;
    std::string next;
  };
  // The token 5 equals the number of snapshots and gives an empty page, not an error. 6 is past
  // the end and is refused below.
  for (const auto& c : std::vector<Case>{{"", 2, {"s1", "s2"}, "2"},
                                         {"2", 2, {"s3", "s4"}, "4"},
                                         {"4", 2, {"s5"}, ""},
                                         {"", 0, {"s1", "s2", "s3", "s4", "s5"}, ""},
                                         {"5", 0, {}, ""}}) {
    v1::ListSnapshotsRequest req;
    req.set_starting_token(c.token);
    req.set_max_entries(c.max);
    v1::ListSnapshotsResponse resp;
    ASSERT_TRUE(cs->ListSnapshots(kCtx, req, &resp).ok());
    std::vector<std::string> ids;
    for (const auto& e : resp.entries()) {
      ids.push_back(e.snapshot().snapshot_id());
      EXPECT_TRUE(e.snapshot().ready_to_use());
      EXPECT_EQ(e.snapshot().source_volume_id(), "vol");
      // The placeholder for an unreadable time is the start of year 1 in UTC, -62135596800
      // seconds, the smallest value a protobuf Timestamp allows.
      if (e.snapshot().snapshot_id() == "s3") { EXPECT_EQ(e.snapshot().creation_time().seconds(), -62135596800LL); }
    }
    EXPECT_EQ(ids, c.ids) << c.token;
    EXPECT_EQ(resp.next_token(), c.next) << c.token;
  }
  // Besides offsets out of range, a token must be a number from start to end: 1x is refused and
  // not read as 1.
  for (const char* bad : {"6", "-1", "x", "1x"}) {
    v1::ListSnapshotsRequest req;
    req.set_starting_token(bad);
    v1::ListSnapshotsResponse resp;
    expectStatus(cs->ListSnapshots(kCtx, req, &resp), StatusCode::ABORTED, "Invalid startingToken");
  }
  // An unknown ID gives an empty list with OK, unlike a failed snapshot, whose ID is answered with
  // an error.
  v1::ListSnapshotsRequest byID;
  byID.set_snapshot_id("unknown");
  v1::ListSnapshotsResponse resp;
  ASSERT_TRUE(cs->ListSnapshots(kCtx, byID, &resp).ok());
  EXPECT_EQ(resp.entries_size(), 0);
}

// Deleting is idempotent here too: the nine calls after the first find nothing and still answer
// OK. A cloud error is passed on as INTERNAL with its text.
TEST_F(ControllerTest, DeleteSnapshot) {
  fake->AddSnapshot({"s1", "n"});
  v1::DeleteSnapshotRequest req;
  v1::DeleteSnapshotResponse resp;
  expectStatus(cs->DeleteSnapshot(kCtx, req, &resp), StatusCode::INVALID_ARGUMENT, "Snapshot ID missing in request");
  req.set_snapshot_id("s1");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cs->DeleteSnapshot(kCtx, req, &resp).ok());
  fake->FailNext("DeleteSnapshot", base::Error::New("busy"));
  expectStatus(cs->DeleteSnapshot(kCtx, req, &resp), StatusCode::INTERNAL, "Error busy");
}

// Delete and expand lock the same volume ID, so a resize cannot start on a volume that is being
// removed. The expand is started from inside the cloud's delete, when the lock is held, and must
// be refused at once.
TEST_F(ControllerTest, DeleteAndExpandExcludeEachOther) {
  fake->AddVolume({"vol", "n", util::kGiB});
  class Hook : public FakeCloud {
   public:
    std::function<void()> onDelete;
    base::Status DeleteVolume(const base::Context& c, const std::string& id) override {
      if (onDelete) onDelete();
      return FakeCloud::DeleteVolume(c, id);
    }
  };
  auto hook = std::make_shared<Hook>();
  hook->AddVolume({"vol", "n", util::kGiB});
  auto server = NewControllerServer(hook);
  grpc::Status inner;
  // Keeps the nested status for the check at the end. The volume still exists at this moment, so
  // without the lock the expand would go through and not fail for another reason.
  hook->onDelete = [&] {
    v1::ControllerExpandVolumeRequest req;
    req.set_volume_id("vol");
    req.mutable_capacity_range()->set_required_bytes(2 * util::kGiB);
    v1::ControllerExpandVolumeResponse r;
    inner = server->ControllerExpandVolume(kCtx, req, &r);
  };
  v1::DeleteVolumeRequest del;
  del.set_volume_id("vol");
  v1::DeleteVolumeResponse resp;
  EXPECT_TRUE(server->DeleteVolume(kCtx, del, &resp).ok());
  expectStatus(inner, StatusCode::ABORTED, "an operation with the given Volume ID vol already exists");
}

}  // namespace
}  // namespace csi::driver

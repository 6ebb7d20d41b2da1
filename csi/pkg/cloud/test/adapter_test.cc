/*
 * Drives the adapter returned by NewAdapter against an in-memory API and checks both the
 * parameters it sends and how it turns answers and failures into results. The fixture builds two
 * adapters over one shared fake, one with a project and one without. A test fills the fake's
 * tables or plants a failure, calls an adapter, and then compares the recorded command. Both
 * adapters write to the same record, so it has to be read right after the call under test.
 */
#include "pkg/cloud/adapter.h"

#include <gtest/gtest.h>

#include "pkg/util/logging.h"

namespace csi::cloud {
namespace {

const base::Context kCtx = base::Context::Background();

// Records every command with its parameters and answers from its tables.
class FakeAPI : public API {
 public:
  // Kept in call order and including the commands that fail, since each method records before it
  // looks at failNext.
  std::vector<std::pair<std::string, Params>> sent;
  // ListVolumes hands this back as it stands, without filtering by the parameters. The count and
  // the entries are set separately, so a test can make them disagree.
  APIList<APIVolume> volumes;
  APIList<APISnapshot> snapshots;
  APIList<APIVirtualMachine> vms;
  std::vector<std::string> zones;
  // A one-shot failure: the next command takes it and clears it, and the command after that
  // succeeds again. It has to be set anew before each call that should fail.
  std::optional<base::Error> failNext;

  // Records the command, then gives either the pending failure or the prepared value. The caller
  // has already built the value by then, and it is dropped when the failure wins.
  template <class T>
  base::Result<T> answer(const std::string& cmd, const Params& p, T value) {
    sent.emplace_back(cmd, p);
    // std::exchange reads the old failure and leaves nullopt in one step; the test before it makes
    // the dereference valid.
    if (failNext) return base::Fail(*std::exchange(failNext, std::nullopt));
    return value;
  }
  base::Status status(const std::string& cmd, const Params& p) {
    sent.emplace_back(cmd, p);
    if (failNext) return base::Fail(*std::exchange(failNext, std::nullopt));
    return base::Ok();
  }
  base::Result<APIList<APIVolume>> ListVolumes(const Params& p) override { return answer("listVolumes", p, volumes); }
  // Takes the first entry whatever id was asked for, and goes by the entries alone, not by the
  // count. With no entry it fails with an error text instead of giving an empty list.
  base::Result<APIVolume> GetVolumeByID(const std::string& id) override {
    sent.emplace_back("listVolumes(lookup)", Params{{"id", id}});
    if (failNext) return base::Fail(*std::exchange(failNext, std::nullopt));
    if (volumes.Items.empty()) return base::Fail("No match found for " + id + ": {Count:0 Volumes:[]}");
    return volumes.Items.front();
  }
  base::Result<APIVolume> CreateVolume(const Params& p) override {
    APIVolume v;
    v.Id = "new-vol";
    // Echoes the zone asked for. The contains() test is needed because at() throws on a missing
    // key.
    v.Zoneid = p.contains("zoneid") ? p.at("zoneid") : "";
    return answer("createVolume", p, v);
  }
  base::Status DeleteVolume(const Params& p) override { return status("deleteVolume", p); }
  base::Result<APIVolume> AttachVolume(const Params& p) override {
    APIVolume v;
    // ParametersByOperation expects this number back from the adapter as the text "4".
    v.Deviceid = 4;
    return answer("attachVolume", p, v);
  }
  base::Status DetachVolume(const Params& p) override { return status("detachVolume", p); }
  base::Status ResizeVolume(const Params& p) override { return status("resizeVolume", p); }
  base::Result<APIList<APISnapshot>> ListSnapshots(const Params& p) override {
    return answer("listSnapshots", p, snapshots);
  }
  base::Result<APISnapshot> CreateSnapshot(const Params& p) override {
    APISnapshot s;
    s.Id = "snap";
    // at() throws when the adapter sends no volumeid, so leaving that parameter out makes the test
    // fail.
    s.Volumeid = p.at("volumeid");
    return answer("createSnapshot", p, s);
  }
  base::Status DeleteSnapshot(const Params& p) override { return status("deleteSnapshot", p); }
  base::Result<APIList<APIVirtualMachine>> ListVirtualMachines(const Params& p) override {
    return answer("listVirtualMachines", p, vms);
  }
  base::Result<std::vector<std::string>> ListZones(const Params& p) override { return answer("listZones", p, zones); }
};

// Gives sources in which each environment lookup is empty and the two paths name files that should
// not exist. No instance id then comes from the machine running the tests, and GetNodeInfo has to
// look the node up by name.
MetadataSources noMetadata() {
  MetadataSources s;
  s.getenv = [](const char*) { return std::optional<std::string>(); };
  s.cloudInitPath = "/nonexistent/instance-data.json";
  s.ignitionPath = "/nonexistent/coreos";
  return s;
}

class Adapter : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so no record, table entry or pending failure
  // carries over from one test to the next.
  void SetUp() override {
    api = std::make_shared<FakeAPI>();
    // The two keys are given so that ErrorTexts can look for them in an error message.
    withProject = NewAdapter(api, "proj-1", {"the-api-key", "the-secret-key"}, noMetadata());
    noProject = NewAdapter(api, "", {}, noMetadata());
  }
  // Needs at least one recorded command, since back() on an empty vector is undefined. The
  // reference points into the record, so another call may invalidate it.
  const Params& last() { return api->sent.back().second; }
  std::shared_ptr<FakeAPI> api;
  std::shared_ptr<Interface> withProject, noProject;
};

// A count of 2 is too many and a count of 0 is not found. A count of 1 without an entry must also
// be not found, as there is nothing to read from the list.
TEST_F(Adapter, LookupCounts) {
  api->volumes = {2, {APIVolume{.Id = "a"}, APIVolume{.Id = "b"}}};
  EXPECT_TRUE(withProject->GetVolumeByID(kCtx, "a").error().Is(ErrTooManyResults()));
  api->volumes = {0, {}};
  EXPECT_TRUE(withProject->GetVolumeByID(kCtx, "a").error().Is(ErrNotFound()));
  api->volumes = {1, {}};  // a count of 1 without an entry
  EXPECT_TRUE(withProject->GetVolumeByID(kCtx, "a").error().Is(ErrNotFound()));
  api->volumes = {1, {APIVolume{.Id = "a", .Size = 5}}};
  auto v = withProject->GetVolumeByID(kCtx, "a");
  ASSERT_TRUE(v.has_value());
  // A volume without a VM gives an empty VM id, while a device number that was not set still comes
  // back as the text "0".
  EXPECT_EQ(v->VirtualMachineID, "");
  EXPECT_EQ(v->DeviceID, "0");
  EXPECT_EQ(last(), (Params{{"id", "a"}, {"projectid", "proj-1"}}));
  // A name is looked up in the project where CreateVolume makes the volume.
  ASSERT_TRUE(withProject->GetVolumeByName(kCtx, "pvc").has_value());
  EXPECT_EQ(last(), (Params{{"name", "pvc"}, {"projectid", "proj-1"}}));
  ASSERT_TRUE(noProject->GetVolumeByName(kCtx, "pvc").has_value());
  EXPECT_EQ(last(), (Params{{"name", "pvc"}}));
  // In a given project, whatever is configured; an empty one sends none, as the creation.
  ASSERT_TRUE(noProject->GetVolumeByNameInProject(kCtx, "pvc", "proj-2").has_value());
  EXPECT_EQ(last(), (Params{{"name", "pvc"}, {"projectid", "proj-2"}}));
  ASSERT_TRUE(withProject->GetVolumeByNameInProject(kCtx, "pvc", "").has_value());
  EXPECT_EQ(last(), (Params{{"name", "pvc"}}));
}

// An id the server never issued is refused with an error, not answered with an empty list. The
// adapter has to turn this into ErrNotFound for the single lookups and into a successful empty
// list for ListSnapshots.
TEST_F(Adapter, NeverIssuedIDIsNotFound) {
  auto refusal = [](const std::string& id) {
    return base::Error::New("Ombrix API error 431 (OXExceptionErrorCode: 4350): Unable to execute API command "
                            "listvolumes due to invalid value. Invalid parameter id value=" + id +
                            " due to incorrect long value format, or entity does not exist or due to incorrect "
                            "parameter annotation for the field in api cmd class.");
  };
  api->failNext = refusal("x-1");
  EXPECT_TRUE(withProject->GetVolumeByID(kCtx, "x-1").error().Is(ErrNotFound()));
  api->failNext = refusal("x-1");
  EXPECT_TRUE(withProject->GetVMByID(kCtx, "x-1").error().Is(ErrNotFound()));
  api->failNext = refusal("x-1");
  EXPECT_TRUE(withProject->GetSnapshotByID(kCtx, "x-1").error().Is(ErrNotFound()));
  api->failNext = refusal("x-1");
  auto listed = withProject->ListSnapshots(kCtx, "", "x-1");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // The refusal of another value stays the server's error.
  api->failNext = refusal("x-2");
  // The code and wording are the same as before, but the text names x-2 while x-1 was asked for.
  // The adapter therefore has to compare the refused value with the requested id, not just the
  // code.
  auto other = withProject->GetVolumeByID(kCtx, "x-1");
  EXPECT_FALSE(other.error().Is(ErrNotFound()));
  EXPECT_NE(other.error().Message().find("x-2"), std::string::npos);
}

// Deleting something that is gone still fails, but the error is ErrNotFound, which a caller can
// treat as done. The second row shows that 4350 anywhere in the text is enough, and the third that
// another code leaves the message unchanged.
TEST_F(Adapter, DeletionRule) {
  struct Case {
    std::string err;
    bool gone;
  };
  for (const auto& c : std::vector<Case>{{"Ombrix API error 431 (OXExceptionErrorCode: 4350): no such volume", true},
                                         {"some text with 4350 inside", true},
                                         {"Ombrix API error 530 (OXExceptionErrorCode: 4250): attached", false}}) {
    api->failNext = base::Error::New(c.err);
    auto st = withProject->DeleteVolume(kCtx, "v");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Is(ErrNotFound()), c.gone) << c.err;
    if (!c.gone) {
      EXPECT_EQ(st.error().Message(), c.err);
    }
    // The volume's deletion has used up the failure, so it is set again for the snapshot's.
    api->failNext = base::Error::New(c.err);
    EXPECT_EQ(withProject->DeleteSnapshot(kCtx, "s").error().Is(ErrNotFound()), c.gone);
  }
  EXPECT_TRUE(withProject->DeleteVolume(kCtx, "v").has_value());
}

// The maps are compared whole, so a parameter too many fails as surely as a missing one. Empty
// arguments are left out of the request and not sent as empty values.
TEST_F(Adapter, ParametersByOperation) {
  ASSERT_TRUE(withProject->ListSnapshots(kCtx, "", "").has_value());
  EXPECT_EQ(last(), (Params{{"projectid", "proj-1"}}));
  ASSERT_TRUE(noProject->ListSnapshots(kCtx, "vol", "snap").has_value());
  EXPECT_EQ(last(), (Params{{"id", "snap"}, {"volumeid", "vol"}}));
  // The project argument is empty and no projectid goes out, although this adapter is configured
  // with proj-1. A restore uses the project it is given, while the plain creation below sends the
  // configured one.
  ASSERT_TRUE(withProject->CreateVolumeFromSnapshot(kCtx, "z", "n", "", "s", 3).has_value());
  EXPECT_EQ(last(), (Params{{"zoneid", "z"}, {"name", "n"}, {"size", "3"}, {"snapshotid", "s"}}));
  ASSERT_TRUE(withProject->CreateVolume(kCtx, "off", "z", "n", 2).has_value());
  EXPECT_EQ(last(), (Params{{"diskofferingid", "off"}, {"zoneid", "z"}, {"name", "n"}, {"size", "2"},
                           {"projectid", "proj-1"}}));
  EXPECT_EQ(*withProject->AttachVolume(kCtx, "v", "vm"), "4");
  EXPECT_EQ(last(), (Params{{"id", "v"}, {"virtualmachineid", "vm"}}));
  ASSERT_TRUE(withProject->CreateSnapshot(kCtx, "v", "").has_value());
  EXPECT_EQ(last(), (Params{{"volumeid", "v"}}));
  ASSERT_TRUE(withProject->ListZonesID(kCtx)->empty());
  EXPECT_EQ(last(), (Params{{"available", "true"}}));
  // An unchanged number of records shows that the empty name is answered without asking the
  // server.
  std::size_t before = api->sent.size();
  EXPECT_TRUE(withProject->GetSnapshotByName(kCtx, "").error().Is(ErrNotFound()));
  EXPECT_EQ(api->sent.size(), before);
}

// The state is compared with case, so "ready" is refused although "Ready" is accepted.
TEST_F(Adapter, ExpandOnlyAllocatedOrReady) {
  for (const std::string state : {"Allocated", "Ready", "ready", "Expunging"}) {
    // The size is 3 * 2^30 / 2 = 1610612736 bytes, or 1.5 GiB, which the log line must show
    // rounded up as current_size:2.
    api->volumes = {1, {APIVolume{.Id = "v", .Name = "pvc", .State = state, .Size = 3 * (std::int64_t{1} << 30) / 2}}};
    // Cleared so that the counts below cover this state's commands only.
    api->sent.clear();
    log::ScopedCapture cap(2);
    auto st = withProject->ExpandVolume(kCtx, "v", 4);
    bool ok = state == "Allocated" || state == "Ready";
    EXPECT_EQ(st.has_value(), ok) << state;
    if (ok) {
      // An accepted state sends two commands, the lookup and then the resize; a refused one stops
      // after the lookup.
      ASSERT_EQ(api->sent.size(), 2u);
      EXPECT_EQ(last(), (Params{{"id", "v"}, {"size", "4"}}));
      EXPECT_NE(cap.All().find("current_size:2"), std::string::npos) << cap.All();
    } else {
      EXPECT_EQ(api->sent.size(), 1u);
      EXPECT_EQ(st.error().Message(), "volume 'v' is not in 'Allocated' or 'Ready' state to get resized");
    }
  }
  // This failure hits the lookup, the first of the two commands, so the message carries the
  // retrieval prefix and no resize is tried.
  api->failNext = base::Error::New("No match found for v");
  EXPECT_EQ(withProject->ExpandVolume(kCtx, "v", 4).error().Message(), "failed to retrieve volume 'v': No match found for v");
}

TEST_F(Adapter, ErrorTexts) {
  api->failNext = base::Error::New("job failed");
  EXPECT_EQ(withProject->CreateVolumeFromSnapshot(kCtx, "z", "n", "p", "s", 1).error().Message(),
            "failed to create volume from snapshot 's': job failed");
  api->failNext = base::Error::New("quota");
  EXPECT_EQ(withProject->CreateSnapshot(kCtx, "v", "n").error().Message(),
            "rpc error: code = Internal desc = Error quota");
  api->failNext = base::Error::New(
      "Get \"https://ombrix.example/client/api?apiKey=the-api-key&command=listVolumes&signature=abc%3D\": dial tcp: "
      "connection refused (secret the-secret-key)");
  // The API key sits in the URL's query and the secret in the free text behind it, so cutting off
  // the query alone would not be enough. Host and path must stay, to show which server was called.
  auto err = withProject->GetVolumeByName(kCtx, "n").error().Message();
  EXPECT_EQ(err.find("the-api-key"), std::string::npos) << err;
  EXPECT_EQ(err.find("the-secret-key"), std::string::npos) << err;
  EXPECT_EQ(err.find("signature"), std::string::npos) << err;
  EXPECT_NE(err.find("https://ombrix.example/client/api"), std::string::npos) << err;
}

TEST_F(Adapter, LogLinesAndNodeLookupByName) {
  log::ScopedCapture cap(2);
  api->vms = {1, {APIVirtualMachine{"vm-7", "zone-7"}}};
  auto vm = withProject->GetVMByID(kCtx, "vm-7");
  ASSERT_TRUE(vm.has_value());
  EXPECT_EQ(vm->ZoneID, "zone-7");
  // The sources from noMetadata give no id, so the node's name is what reaches
  // ListVirtualMachines.
  auto node = withProject->GetNodeInfo(kCtx, "worker-1");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(last(), (Params{{"name", "worker-1"}}));  // never the project
  std::string logs = cap.All();
  // The log writes the key as projectID, unlike the projectid found in the recorded parameters, so
  // the two are checked as separate texts.
  EXPECT_NE(logs.find("\"Ombrix API call\" command=\"ListVirtualMachines\" params=\"map[id:vm-7 projectID:proj-1]\""),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\"Returning VM\" vmID=\"vm-7\" zoneID=\"zone-7\""), std::string::npos) << logs;
  // With two VMs of the same name the adapter must refuse and not take the first.
  api->vms = {2, {APIVirtualMachine{"a", "z"}, APIVirtualMachine{"b", "z"}}};
  EXPECT_TRUE(withProject->GetNodeInfo(kCtx, "worker-1").error().Is(ErrTooManyResults()));
}

}  // namespace
}  // namespace csi::cloud

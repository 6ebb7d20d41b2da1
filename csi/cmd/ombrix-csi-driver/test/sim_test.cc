// Runs the driver binary in the controller role against the stand-in management server and
// drives it over its unix socket: the road of a volume, repeats, faults and its logs.
#include <grpcpp/grpcpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "testsupport/eventually.h"
#include "base/process.h"
#include "csi.grpc.pb.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"

namespace {

namespace v1 = csi::v1;
using grpc::StatusCode;
using ombrix_sim::Json;

constexpr const char* kAPIKey = "csi-sim-api-key-7a1f";
constexpr const char* kSecretKey = "csi-sim-secret-key-93bd";
constexpr const char* kRequestSecret = "request-secret-5e2c";
constexpr const char* kZone = "9a1c5d7e-3b2f-4e8a-8c1d-2f4b6a8c0001";
constexpr const char* kOffering = "5e2b7c9d-6a4f-4d3b-9e1a-7c5d3b1a0001";
constexpr const char* kVM = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001";
constexpr const char* kProject = "7d3f1b9e-2c4a-4e6b-8d1f-3a5c7e9b0001";
const std::string kOfferingKey = "csi.ombrix.io/disk-offering-id";
const std::string kZoneKey = "topology.csi.ombrix.io/zone";
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

Json seed() {
  return Json::parse(fmt::format(R"({{
    "accounts": [{{"name": "admin", "domain": "ROOT", "apikey": "{}", "secretkey": "{}"}}],
    "projects": [{{"id": "{}", "name": "team"}}],
    "zones": [{{"id": "{}", "name": "zone-1"}}],
    "serviceofferings": [{{"name": "small", "cpunumber": 1, "memory": 1024}}],
    "diskofferings": [{{"id": "{}", "name": "Custom", "iscustomized": true}}],
    "vms": [{{"id": "{}", "name": "node-1", "zone": "zone-1", "serviceoffering": "small"}}]
  }})",
                                 kAPIKey, kSecretKey, kProject, kZone, kOffering, kVM));
}

class DriverOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/csi-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto c = ombrix_sim::Cloud::FromSeed(seed());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cloud = std::move(*c);
    server = std::make_unique<ombrix_sim::Server>(*cloud, serverOptions);
    ASSERT_TRUE(server->Start().has_value());
    config = dir + "/cloud-config";
    writeConfig(extraConfig);
    if (startController) startDriver({"controller"});
  }

  // The driver's cloud-config: the stand-in's address and keys, then `extra` lines.
  void writeConfig(const std::string& extra) {
    std::ofstream(config) << "[Global]\napi-url = " << server->ApiUrl() << "\napi-key = " << kAPIKey
                          << "\nsecret-key = " << kSecretKey << "\n" << extra;
  }

  // Starts the driver with `args` before the common flags; the environment lacks NODE_ID.
  void startDriver(std::vector<std::string> args) {
    std::string socket = dir + "/csi.sock";
    std::filesystem::remove(socket);  // left by an earlier run in this test
    args.insert(args.end(), {"--endpoint=unix://" + socket, "--ombrix-config=" + config, "--v=6"});
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("NODE_ID=", 0) != 0) env.emplace_back(*e);
    }
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    stop = cancel;
    runner = std::thread([this, ctx, args, env] {
      base::Command cmd{.program = CSI_DRIVER_BINARY, .args = args, .env = env, .merge_stderr = true};
      auto r = base::SpawnProcessRunner().Run(ctx, cmd);
      logs = r.value.combined;
    });
    // The server is up once its socket exists.
    ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(socket); }))
        << "the driver did not start";
    // A channel of its own connections: one shared with the channel to a driver that ended may
    // still count as connected, and the first call after a restart would fail on it.
    grpc::ChannelArguments channelArgs;
    channelArgs.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), channelArgs);
    // The socket file exists from its bind on, a moment before the server listens on it.
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)))
        << "the driver does not answer on its socket";
    controller = v1::Controller::NewStub(channel);
    identity = v1::Identity::NewStub(channel);
    node = v1::Node::NewStub(channel);
  }

  // Ends the driver and returns everything it wrote.
  std::string finish() {
    if (stop) stop();
    stop = nullptr;
    if (runner.joinable()) runner.join();
    return logs;
  }

  void TearDown() override {
    finish();
    if (server) server->Stop();
    std::filesystem::remove_all(dir);
  }

  template <class Req, class Resp>
  grpc::Status call(grpc::Status (v1::Controller::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return (controller.get()->*fn)(&ctx, req, resp);
  }

  // Sends `req`, ends the driver while the call waits on the cloud's job, then starts it again.
  void restartWhileCreating(const v1::CreateSnapshotRequest& req) {
    grpc::Status first;
    std::thread caller([&] {
      v1::CreateSnapshotResponse r;
      first = call(&v1::Controller::Stub::CreateSnapshot, req, &r);
    });
    auto sent = [&] {
      for (const auto& r : cloud->RequestsJson()) {
        if (r.value("command", "") == "createSnapshot") return true;
      }
      return false;
    };
    for (int i = 0; i < 3000 && !sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool wasSent = sent();
    finish();
    caller.join();
    ASSERT_TRUE(wasSent);
    EXPECT_FALSE(first.ok());
    startDriver({"controller"});
  }

  static v1::CreateVolumeRequest volumeRequest(const std::string& name, std::int64_t bytes) {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(bytes);
    auto* cap = req.add_volume_capabilities();
    cap->mutable_mount();
    cap->mutable_access_mode()->set_mode(v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
    (*req.mutable_parameters())[kOfferingKey] = kOffering;
    (*req.mutable_secrets())["password"] = kRequestSecret;
    return req;
  }

  Json volumeState(const std::string& id) {
    Json state = cloud->State();
    for (const auto& v : state["volumes"]) {
      if (v.value("id", "") == id) return v;
    }
    return Json();
  }

  bool startController = true;
  ombrix_sim::ServerOptions serverOptions;
  std::string extraConfig;  // more lines of the Global section
  std::atomic<std::chrono::system_clock::duration> cloudSkew{};  // how far a test moved the cloud's clock
  std::string dir, config;
  std::unique_ptr<ombrix_sim::Cloud> cloud;
  std::unique_ptr<ombrix_sim::Server> server;
  base::Context::CancelFunc stop;
  std::thread runner;
  std::string logs;  // written by the runner thread before it ends; read after the join
  std::unique_ptr<v1::Controller::Stub> controller;
  std::unique_ptr<v1::Identity::Stub> identity;
  std::unique_ptr<v1::Node::Stub> node;
};

TEST_F(DriverOnSim, RoadOfAVolume) {
  // Create (fractional GiB rounds up), repeated with the same answer.
  v1::CreateVolumeResponse created;
  auto req = volumeRequest("pvc-road", 3 * kGiB / 2);
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, req, &created).ok());
  const std::string volID = created.volume().volume_id();
  EXPECT_EQ(created.volume().capacity_bytes(), 2 * kGiB);
  ASSERT_EQ(created.volume().accessible_topology_size(), 1);
  EXPECT_EQ(created.volume().accessible_topology(0).segments().at(kZoneKey), kZone);
  EXPECT_EQ(volumeState(volID)["size"], 2 * kGiB);
  for (int i = 0; i < 10; ++i) {
    v1::CreateVolumeResponse again;
    ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, req, &again).ok());
    EXPECT_EQ(again.volume().volume_id(), volID);
  }
  EXPECT_EQ(cloud->State()["volumes"].size(), 2u);  // the VM's root volume and ours

  // Attach; a repeat answers the same device.
  v1::ControllerPublishVolumeRequest pub;
  pub.set_volume_id(volID);
  pub.set_node_id(kVM);
  pub.mutable_volume_capability()->mutable_mount();
  pub.mutable_volume_capability()->mutable_access_mode()->set_mode(
      v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  v1::ControllerPublishVolumeResponse published, republished;
  ASSERT_TRUE(call(&v1::Controller::Stub::ControllerPublishVolume, pub, &published).ok());
  EXPECT_EQ(published.publish_context().at("deviceID"), "1");
  ASSERT_TRUE(call(&v1::Controller::Stub::ControllerPublishVolume, pub, &republished).ok());
  EXPECT_EQ(republished.publish_context().at("deviceID"), "1");
  EXPECT_EQ(volumeState(volID)["virtualmachineid"], kVM);

  // Expand.
  v1::ControllerExpandVolumeRequest expand;
  expand.set_volume_id(volID);
  expand.mutable_capacity_range()->set_required_bytes(5 * kGiB);
  v1::ControllerExpandVolumeResponse expanded;
  ASSERT_TRUE(call(&v1::Controller::Stub::ControllerExpandVolume, expand, &expanded).ok());
  EXPECT_EQ(expanded.capacity_bytes(), 5 * kGiB);
  EXPECT_TRUE(expanded.node_expansion_required());
  EXPECT_EQ(volumeState(volID)["size"], 5 * kGiB);

  // Snapshot, by name idempotent; listed with paging.
  v1::CreateSnapshotRequest snapReq;
  snapReq.set_name("snap-road");
  snapReq.set_source_volume_id(volID);
  (*snapReq.mutable_secrets())["token"] = kRequestSecret;
  v1::CreateSnapshotResponse snap, snapAgain;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).ok());
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snapAgain).ok());
  const std::string snapID = snap.snapshot().snapshot_id();
  EXPECT_EQ(snapAgain.snapshot().snapshot_id(), snapID);
  EXPECT_EQ(snap.snapshot().source_volume_id(), volID);
  EXPECT_TRUE(snap.snapshot().ready_to_use());
  EXPECT_GT(snap.snapshot().creation_time().seconds(), 1'600'000'000);
  EXPECT_EQ(cloud->State()["snapshots"].size(), 1u);
  v1::CreateSnapshotRequest second = snapReq;
  second.set_name("snap-road-2");
  v1::CreateSnapshotResponse snap2;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, second, &snap2).ok());

  v1::ListSnapshotsRequest list;
  list.set_max_entries(1);
  v1::ListSnapshotsResponse page1, page2;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, list, &page1).ok());
  ASSERT_EQ(page1.entries_size(), 1);
  ASSERT_EQ(page1.next_token(), "1");
  list.set_starting_token(page1.next_token());
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, list, &page2).ok());
  ASSERT_EQ(page2.entries_size(), 1);
  EXPECT_TRUE(page2.next_token().empty());
  EXPECT_NE(page1.entries(0).snapshot().snapshot_id(), page2.entries(0).snapshot().snapshot_id());
  v1::ListSnapshotsRequest byID;
  byID.set_snapshot_id(snapID);
  v1::ListSnapshotsResponse one;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, byID, &one).ok());
  ASSERT_EQ(one.entries_size(), 1);
  EXPECT_EQ(one.entries(0).snapshot().source_volume_id(), volID);

  // Restore: made in the snapshot's zone with at least its size.
  v1::CreateVolumeRequest restore = volumeRequest("pvc-restored", kGiB);
  restore.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(snapID);
  v1::CreateVolumeResponse restored;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, restore, &restored).ok());
  EXPECT_EQ(restored.volume().capacity_bytes(), 5 * kGiB);  // the volume's size when it was cut
  EXPECT_EQ(restored.volume().content_source().snapshot().snapshot_id(), snapID);
  EXPECT_EQ(restored.volume().accessible_topology(0).segments().at(kZoneKey), kZone);
  v1::CreateVolumeResponse restoredAgain;  // a repeat is answered as the first call was
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, restore, &restoredAgain).ok());
  EXPECT_EQ(restoredAgain.volume().volume_id(), restored.volume().volume_id());
  EXPECT_EQ(restoredAgain.volume().content_source().snapshot().snapshot_id(), snapID);

  // Tear down: every step also answers OK when repeated.
  for (const auto& id : {snapID, snap2.snapshot().snapshot_id()}) {
    v1::DeleteSnapshotRequest del;
    del.set_snapshot_id(id);
    v1::DeleteSnapshotResponse none;
    EXPECT_TRUE(call(&v1::Controller::Stub::DeleteSnapshot, del, &none).ok());
    EXPECT_TRUE(call(&v1::Controller::Stub::DeleteSnapshot, del, &none).ok());
  }
  EXPECT_TRUE(cloud->State()["snapshots"].empty());
  v1::ControllerUnpublishVolumeRequest unpub;
  unpub.set_volume_id(volID);
  unpub.set_node_id(kVM);
  v1::ControllerUnpublishVolumeResponse unpublished;
  EXPECT_TRUE(call(&v1::Controller::Stub::ControllerUnpublishVolume, unpub, &unpublished).ok());
  EXPECT_TRUE(call(&v1::Controller::Stub::ControllerUnpublishVolume, unpub, &unpublished).ok());
  EXPECT_FALSE(volumeState(volID).contains("virtualmachineid"));
  for (const auto& id : {volID, restored.volume().volume_id()}) {
    v1::DeleteVolumeRequest del;
    del.set_volume_id(id);
    v1::DeleteVolumeResponse none;
    EXPECT_TRUE(call(&v1::Controller::Stub::DeleteVolume, del, &none).ok());
    EXPECT_TRUE(call(&v1::Controller::Stub::DeleteVolume, del, &none).ok());
  }
  EXPECT_EQ(cloud->State()["volumes"].size(), 1u);

  // Every command went out as GET without signature version.
  for (const auto& r : cloud->RequestsJson()) {
    EXPECT_EQ(r.value("method", ""), "GET") << r.dump();
    EXPECT_FALSE(r["params"].contains("signatureversion")) << r.dump();
  }

  std::string out = finish();
  EXPECT_NE(out.find("Ombrix API call"), std::string::npos);
  EXPECT_NE(out.find("CreateVolume: called"), std::string::npos);
  EXPECT_NE(out.find("***stripped***"), std::string::npos);
  for (const char* secret : {kSecretKey, kAPIKey, kRequestSecret}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DriverOnSim, FaultsBecomeStatuses) {
  v1::CreateVolumeResponse created;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-faults", kGiB), &created).ok());
  const std::string volID = created.volume().volume_id();

  // The server refuses the creation: Internal, with the server's text and no URL.
  cloud->AddFault({.command = "createVolume", .errorcode = 530, .errortext = "no capacity left"});
  v1::CreateVolumeResponse none;
  auto st = call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-refused", kGiB), &none);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("no capacity left"), std::string::npos) << st.error_message();

  // A failed attach job.
  cloud->PlanJobs("attachVolume", {.fail = true, .errortext = "hypervisor busy"}, 1);
  v1::ControllerPublishVolumeRequest pub;
  pub.set_volume_id(volID);
  pub.set_node_id(kVM);
  pub.mutable_volume_capability()->mutable_block();
  pub.mutable_volume_capability()->mutable_access_mode()->set_mode(
      v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  v1::ControllerPublishVolumeResponse published;
  st = call(&v1::Controller::Stub::ControllerPublishVolume, pub, &published);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("hypervisor busy"), std::string::npos) << st.error_message();

  // The connection drops: the message carries no URL nor keys.
  cloud->AddFault({.kind = ombrix_sim::FaultKind::kDrop, .command = "listVolumes"});
  v1::ControllerExpandVolumeRequest expand;
  expand.set_volume_id(volID);
  expand.mutable_capacity_range()->set_required_bytes(2 * kGiB);
  v1::ControllerExpandVolumeResponse expanded;
  st = call(&v1::Controller::Stub::ControllerExpandVolume, expand, &expanded);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  for (const char* part : {"apiKey", "signature", kAPIKey, "/client/api?"}) {
    EXPECT_EQ(st.error_message().find(part), std::string::npos) << st.error_message();
  }

  // Unknown ids.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  pub.set_volume_id(unknown);
  EXPECT_EQ(call(&v1::Controller::Stub::ControllerPublishVolume, pub, &published).error_code(), StatusCode::NOT_FOUND);
  pub.set_volume_id(volID);
  pub.set_node_id(unknown);
  EXPECT_EQ(call(&v1::Controller::Stub::ControllerPublishVolume, pub, &published).error_code(), StatusCode::NOT_FOUND);
  v1::CreateSnapshotRequest snapReq;
  snapReq.set_name("snap-of-nothing");
  snapReq.set_source_volume_id(unknown);
  v1::CreateSnapshotResponse snap;
  EXPECT_EQ(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).error_code(), StatusCode::NOT_FOUND);
  v1::ListSnapshotsRequest listUnknown;
  listUnknown.set_snapshot_id(unknown);
  v1::ListSnapshotsResponse nothing;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, listUnknown, &nothing).ok());
  EXPECT_EQ(nothing.entries_size(), 0);
  listUnknown.set_snapshot_id("");
  listUnknown.set_source_volume_id(unknown);
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, listUnknown, &nothing).ok());
  EXPECT_EQ(nothing.entries_size(), 0);
  v1::CreateVolumeRequest restore = volumeRequest("pvc-from-nothing", kGiB);
  restore.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(unknown);
  EXPECT_EQ(call(&v1::Controller::Stub::CreateVolume, restore, &none).error_code(), StatusCode::NOT_FOUND);

  // A second snapshot name on another volume conflicts.
  v1::CreateVolumeResponse other;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-other", kGiB), &other).ok());
  snapReq.set_name("snap-shared-name");
  snapReq.set_source_volume_id(volID);
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).ok());
  snapReq.set_source_volume_id(other.volume().volume_id());
  EXPECT_EQ(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).error_code(), StatusCode::ALREADY_EXISTS);

  // Deleting an attached volume is refused by the server.
  pub.set_node_id(kVM);
  ASSERT_TRUE(call(&v1::Controller::Stub::ControllerPublishVolume, pub, &published).ok());
  v1::DeleteVolumeRequest del;
  del.set_volume_id(volID);
  v1::DeleteVolumeResponse deleted;
  EXPECT_EQ(call(&v1::Controller::Stub::DeleteVolume, del, &deleted).error_code(), StatusCode::INTERNAL);

  // Unpublish without a node detaches from the VM that holds the volume.
  v1::ControllerUnpublishVolumeRequest unpub;
  unpub.set_volume_id(volID);
  v1::ControllerUnpublishVolumeResponse unpublished;
  EXPECT_TRUE(call(&v1::Controller::Stub::ControllerUnpublishVolume, unpub, &unpublished).ok());
  EXPECT_FALSE(volumeState(volID).contains("virtualmachineid"));
  cloud->ClearRequests();
  EXPECT_TRUE(call(&v1::Controller::Stub::ControllerUnpublishVolume, unpub, &unpublished).ok());
  for (const auto& r : cloud->RequestsJson()) EXPECT_NE(r.value("command", ""), "listVirtualMachines") << r.dump();

  std::string out = finish();
  EXPECT_NE(out.find("GRPC method failed"), std::string::npos);
  for (const char* secret : {kSecretKey, kAPIKey, kRequestSecret}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DriverOnSim, ConcurrentCallsOnOneVolumeAbort) {
  // Whichever creation takes the name first waits on a slow lookup while it holds it; the
  // other is refused at once.
  cloud->AddFault({.kind = ombrix_sim::FaultKind::kLatency,
                   .command = "listVolumes",
                   .latency = std::chrono::milliseconds(2000)});
  grpc::Status st[2];
  std::thread calls[2];
  for (int i = 0; i < 2; ++i) {
    calls[i] = std::thread([&, i] {
      v1::CreateVolumeResponse r;
      st[i] = call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-busy", kGiB), &r);
    });
  }
  for (auto& t : calls) t.join();
  std::multiset<StatusCode> codes{st[0].error_code(), st[1].error_code()};
  EXPECT_EQ(codes, (std::multiset<StatusCode>{StatusCode::OK, StatusCode::ABORTED}))
      << st[0].error_message() << " / " << st[1].error_message();
  EXPECT_EQ(cloud->State()["volumes"].size(), 2u);  // the VM's root volume and one new volume
}

// Two creations of one snapshot name whose look-ups overlap cut one snapshot.
TEST_F(DriverOnSim, OverlappingCreateSnapshotsCutOneSnapshot) {
  v1::CreateVolumeResponse created;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-snap", kGiB), &created).ok());
  cloud->AddFault({.kind = ombrix_sim::FaultKind::kLatency,
                   .command = "listSnapshots",
                   .count = 2,
                   .latency = std::chrono::milliseconds(2000)});
  v1::CreateSnapshotRequest req;
  req.set_name("snap-overlap");
  req.set_source_volume_id(created.volume().volume_id());
  grpc::Status st[2];
  std::thread calls[2];
  for (int i = 0; i < 2; ++i) {
    calls[i] = std::thread([&, i] {
      v1::CreateSnapshotResponse r;
      st[i] = call(&v1::Controller::Stub::CreateSnapshot, req, &r);
    });
  }
  for (auto& t : calls) t.join();
  // Mostly the second call finds the name held and is refused; on a slow machine it may come
  // after the first one ended and find its snapshot. Never is a second one cut.
  for (const auto& s : st) {
    EXPECT_TRUE(s.ok() || s.error_code() == StatusCode::ABORTED) << s.error_message();
  }
  EXPECT_TRUE(st[0].ok() || st[1].ok());
  EXPECT_EQ(cloud->State()["snapshots"].size(), 1u);
  cloud->ClearFaults();
  v1::CreateSnapshotResponse again;  // the sidecar's retry finds the one snapshot
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, req, &again).ok());
  EXPECT_TRUE(again.snapshot().ready_to_use());
  EXPECT_EQ(cloud->State()["snapshots"].size(), 1u);
}

// A snapshot still being backed up when the driver restarts is answered not ready, so that
// the sidecar polls; once backed up it is answered ready. No second snapshot is cut.
TEST_F(DriverOnSim, SnapshotBackingUpIsAnsweredNotReady) {
  v1::CreateVolumeResponse created;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-slow-snap", kGiB), &created).ok());
  cloud->SetClock([this] { return std::chrono::system_clock::now() + cloudSkew.load(); });
  cloud->PlanJobs("createSnapshot", {.duration = std::chrono::hours(1)}, 1);  // due only once the clock is moved
  v1::CreateSnapshotRequest req;
  req.set_name("snap-slow");
  req.set_source_volume_id(created.volume().volume_id());

  ASSERT_NO_FATAL_FAILURE(restartWhileCreating(req));

  v1::CreateSnapshotResponse pending;
  auto st = call(&v1::Controller::Stub::CreateSnapshot, req, &pending);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(pending.snapshot().ready_to_use());
  Json snaps = cloud->State()["snapshots"];
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(pending.snapshot().snapshot_id(), snaps[0]["id"]);
  v1::ListSnapshotsRequest byID;
  byID.set_snapshot_id(pending.snapshot().snapshot_id());
  v1::ListSnapshotsResponse listed;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, byID, &listed).ok());
  ASSERT_EQ(listed.entries_size(), 1);
  EXPECT_FALSE(listed.entries(0).snapshot().ready_to_use());

  cloudSkew = std::chrono::hours(2);
  v1::CreateSnapshotResponse done;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, req, &done).ok());
  EXPECT_TRUE(done.snapshot().ready_to_use());
  EXPECT_EQ(done.snapshot().snapshot_id(), pending.snapshot().snapshot_id());
  EXPECT_EQ(cloud->State()["snapshots"].size(), 1u);
}

// A snapshot whose job fails after it was listed "BackingUp" (the driver restarted while it
// waited) stays listed in "Error", as the real server leaves it. Not ready while backing up;
// then the failure is answered naming the snapshot and its state, by a listing of its id and
// by a repeat of its creation, which deletes it; the next repeat cuts a new snapshot.
TEST_F(DriverOnSim, SnapshotFailedAfterBackingUpIsAnError) {
  v1::CreateVolumeResponse created;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-failing-snap", kGiB), &created).ok());
  const std::string volID = created.volume().volume_id();
  cloud->SetClock([this] { return std::chrono::system_clock::now() + cloudSkew.load(); });
  cloud->PlanJobs("createSnapshot",
                  {.duration = std::chrono::hours(1), .fail = true, .errortext = "backup store unreachable",
                   .failed_state = "Error"},
                  1);
  v1::CreateSnapshotRequest req;
  req.set_name("snap-failing");
  req.set_source_volume_id(volID);

  ASSERT_NO_FATAL_FAILURE(restartWhileCreating(req));

  v1::CreateSnapshotResponse pending;
  auto st = call(&v1::Controller::Stub::CreateSnapshot, req, &pending);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(pending.snapshot().ready_to_use());
  const std::string snapID = pending.snapshot().snapshot_id();
  v1::ListSnapshotsRequest byID;
  byID.set_snapshot_id(snapID);
  v1::ListSnapshotsResponse listed;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, byID, &listed).ok());
  ASSERT_EQ(listed.entries_size(), 1);
  EXPECT_FALSE(listed.entries(0).snapshot().ready_to_use());

  cloudSkew = std::chrono::hours(2);  // the job fails
  Json snaps = cloud->State()["snapshots"];
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["state"], "Error");
  const std::string failed =
      fmt::format("Snapshot snap-failing ({}) of volume {} is in state Error", snapID, volID);
  st = call(&v1::Controller::Stub::ListSnapshots, byID, &listed);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), failed);
  v1::ListSnapshotsRequest ofVolume;
  ofVolume.set_source_volume_id(volID);
  v1::ListSnapshotsResponse none;
  ASSERT_TRUE(call(&v1::Controller::Stub::ListSnapshots, ofVolume, &none).ok());
  EXPECT_EQ(none.entries_size(), 0);

  v1::CreateSnapshotResponse again;
  st = call(&v1::Controller::Stub::CreateSnapshot, req, &again);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), failed + "; deleted it, a retry cuts a new snapshot");
  EXPECT_TRUE(cloud->State()["snapshots"].empty());
  st = call(&v1::Controller::Stub::CreateSnapshot, req, &again);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(again.snapshot().ready_to_use());
  EXPECT_NE(again.snapshot().snapshot_id(), snapID);
  snaps = cloud->State()["snapshots"];
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0]["state"], "BackedUp");
}

// A snapshot whose job fails while the driver waits for it is deleted by that call, which
// answers the failure naming it; the sidecar may never repeat the call (its VolumeSnapshot
// deleted meanwhile). When the deletion is refused too, the answer stays the failure and a
// repeat deletes the snapshot.
TEST_F(DriverOnSim, SnapshotWhoseJobFailsIsDeletedByTheCall) {
  v1::CreateVolumeResponse created;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-failed-job", kGiB), &created).ok());
  const std::string volID = created.volume().volume_id();
  v1::CreateSnapshotRequest req;
  req.set_name("snap-failed-job");
  req.set_source_volume_id(volID);
  const ombrix_sim::JobPlan failing{.fail = true, .errortext = "backup store unreachable", .failed_state = "Error"};
  const std::string failedText = "Failed to create snapshot for volume " + volID + ": ";
  for (bool deleteRefused : {false, true}) {
    SCOPED_TRACE(deleteRefused);
    cloud->PlanJobs("createSnapshot", failing, 1);
    if (deleteRefused) {
      cloud->AddFault({.command = "deleteSnapshot", .count = 1, .errortext = "snapshot store busy"});
    }
    v1::CreateSnapshotResponse resp;
    auto st = call(&v1::Controller::Stub::CreateSnapshot, req, &resp);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message().rfind(failedText, 0), 0u) << st.error_message();
    EXPECT_NE(st.error_message().find("backup store unreachable"), std::string::npos) << st.error_message();
    EXPECT_NE(st.error_message().find(" is in state Error; "), std::string::npos) << st.error_message();
    Json snaps = cloud->State()["snapshots"];
    if (!deleteRefused) {
      EXPECT_TRUE(st.error_message().ends_with("; deleted it, a retry cuts a new snapshot")) << st.error_message();
      EXPECT_TRUE(snaps.empty()) << snaps.dump();
      continue;
    }
    EXPECT_NE(st.error_message().find("; deleting it failed: "), std::string::npos) << st.error_message();
    EXPECT_NE(st.error_message().find("snapshot store busy"), std::string::npos) << st.error_message();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0]["state"], "Error");
    st = call(&v1::Controller::Stub::CreateSnapshot, req, &resp);  // the repeat deletes it
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_TRUE(st.error_message().ends_with("; deleted it, a retry cuts a new snapshot")) << st.error_message();
    EXPECT_TRUE(cloud->State()["snapshots"].empty());
  }
  v1::CreateSnapshotResponse done;
  auto st = call(&v1::Controller::Stub::CreateSnapshot, req, &done);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(done.snapshot().ready_to_use());
  EXPECT_EQ(cloud->State()["snapshots"].size(), 1u);
}

class ProjectOnSim : public DriverOnSim {
 protected:
  ProjectOnSim() { extraConfig = fmt::format("project-id = {}\n", kProject); }
};

// In project mode every retry of a name lands on the one volume made in the project, also
// for a restore, which answers its content source each time.
TEST_F(ProjectOnSim, RepeatedCreateVolumeMakesOneVolume) {
  auto req = volumeRequest("pvc-in-project", kGiB);
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    v1::CreateVolumeResponse r;
    auto st = call(&v1::Controller::Stub::CreateVolume, req, &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ids.insert(r.volume().volume_id());
  }
  ASSERT_EQ(ids.size(), 1u);

  v1::CreateSnapshotRequest snapReq;
  snapReq.set_name("snap-in-project");
  snapReq.set_source_volume_id(*ids.begin());
  v1::CreateSnapshotResponse snap;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).ok());
  v1::CreateVolumeRequest restore = volumeRequest("pvc-restored-in-project", kGiB);
  restore.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(snap.snapshot().snapshot_id());
  for (int i = 0; i < 3; ++i) {
    v1::CreateVolumeResponse r;
    auto st = call(&v1::Controller::Stub::CreateVolume, restore, &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ids.insert(r.volume().volume_id());
    EXPECT_EQ(r.volume().content_source().snapshot().snapshot_id(), snap.snapshot().snapshot_id());
  }
  EXPECT_EQ(ids.size(), 2u);

  std::map<std::string, int> named;
  Json state = cloud->State();
  for (const auto& v : state["volumes"]) {
    if (v.value("type", "") == "ROOT") continue;
    ++named[v.value("name", "")];
    EXPECT_EQ(v.value("projectid", ""), kProject) << v.dump();
  }
  EXPECT_EQ(named, (std::map<std::string, int>{{"pvc-in-project", 1}, {"pvc-restored-in-project", 1}}));
}

// A snapshot cut in a project and restored by a driver configured with no project: the
// volume is made in the snapshot's project, where every retry finds it again.
TEST_F(ProjectOnSim, RestoreFromAnotherProjectMakesOneVolume) {
  v1::CreateVolumeResponse source;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateVolume, volumeRequest("pvc-source", kGiB), &source).ok());
  v1::CreateSnapshotRequest snapReq;
  snapReq.set_name("snap-of-project");
  snapReq.set_source_volume_id(source.volume().volume_id());
  v1::CreateSnapshotResponse snap;
  ASSERT_TRUE(call(&v1::Controller::Stub::CreateSnapshot, snapReq, &snap).ok());
  const std::string snapID = snap.snapshot().snapshot_id();
  finish();
  writeConfig("");
  startDriver({"controller"});

  v1::CreateVolumeRequest restore = volumeRequest("pvc-restored-elsewhere", kGiB);
  restore.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id(snapID);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    v1::CreateVolumeResponse r;
    auto st = call(&v1::Controller::Stub::CreateVolume, restore, &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ids.insert(r.volume().volume_id());
    EXPECT_EQ(r.volume().content_source().snapshot().snapshot_id(), snapID);
  }
  EXPECT_EQ(ids.size(), 1u);
  int restored = 0;
  Json state = cloud->State();
  for (const auto& v : state["volumes"]) {
    if (v.value("name", "") != "pvc-restored-elsewhere") continue;
    ++restored;
    EXPECT_EQ(v.value("projectid", ""), kProject) << v.dump();
  }
  EXPECT_EQ(restored, 1);
  // The retries looked the name up in the snapshot's project.
  for (const auto& r : cloud->RequestsJson()) {
    if (r.value("command", "") == "listVolumes" && r["params"].value("name", "") == "pvc-restored-elsewhere") {
      EXPECT_EQ(r["params"].value("projectid", ""), kProject) << r.dump();
    }
  }
}

class NodeOnSim : public DriverOnSim {
 protected:
  NodeOnSim() { startController = false; }
};

// The node role finds its VM by the node name when no metadata names it.
TEST_F(NodeOnSim, ReportsItsVM) {
  if (std::filesystem::exists("/run/cloud-init/instance-data.json") || std::filesystem::exists("/run/metadata/coreos")) {
    GTEST_SKIP() << "this host's own instance metadata would name the VM";
  }
  startDriver({"node", "--node-name=node-1", "--volume-attach-limit=7"});
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v1::NodeGetInfoResponse info;
  auto st = node->NodeGetInfo(&ctx, v1::NodeGetInfoRequest(), &info);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(info.node_id(), kVM);
  EXPECT_EQ(info.max_volumes_per_node(), 7);
  EXPECT_EQ(info.accessible_topology().segments().at(kZoneKey), kZone);
  bool byName = false;
  for (const auto& r : cloud->RequestsJson()) {
    if (r.value("command", "") == "listVirtualMachines") {
      byName = true;
      EXPECT_EQ(r["params"].value("name", ""), "node-1") << r.dump();
      EXPECT_FALSE(r["params"].contains("projectid")) << r.dump();
    }
  }
  EXPECT_TRUE(byName);
}

// Over TLS with a self-signed certificate: refused while certificates are checked, served
// with ssl-no-verify.
class TLSOnSim : public DriverOnSim {
 protected:
  TLSOnSim() {
    serverOptions.tls = true;
    startController = false;
  }
  bool creates(const std::string& name) {
    v1::CreateVolumeResponse created;
    auto st = call(&v1::Controller::Stub::CreateVolume, volumeRequest(name, kGiB), &created);
    if (!st.ok()) {
      EXPECT_EQ(st.error_message().find(kAPIKey), std::string::npos) << st.error_message();
    }
    return st.ok();
  }
};

TEST_F(TLSOnSim, CertificateCheckFollowsTheConfig) {
  startDriver({"controller"});
  EXPECT_FALSE(creates("pvc-checked"));
  finish();
  std::ofstream(config, std::ios::app) << "ssl-no-verify = true\n";
  startDriver({"controller"});
  EXPECT_TRUE(creates("pvc-unchecked"));
}

}  // namespace

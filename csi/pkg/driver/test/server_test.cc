// Drives the real gRPC server over a unix socket, with the cloud faked.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/cloud/fake/fake.h"
#include "pkg/driver/diagnostics.h"
#include "testsupport/eventually.h"
#include "pkg/driver/driver.h"
#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::driver {
namespace {

namespace v1 = csi::v1;
using grpc::StatusCode;

// Answers every tool call with success and leaves the process result as it was. A tool that should
// print something thus seems to print nothing: GetBlockSizeBytes in mount.cc cannot parse the
// empty text, so no scanned disk passes for a volume's device.
class NullRunner : public mount::ProcessRunner {
 public:
  base::Status Run(const base::Context&, const std::string&, const std::vector<std::string>&,
                   mount::ProcessResult*) override {
    return base::Ok();
  }
};

// SetUp prepares the directory and the fake cloud but no driver: each test picks a mode and calls
// start itself. A test may call start again on the same fake and opts once it has shut down and
// reset drv.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/csi-server-XXXXXX";
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array. A
    // directory of its own keeps each test's socket path apart from the others.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fake = std::make_shared<cloud::fake::FakeCloud>();
    fake->SetZones({"zone-a"});
    fake->AddVM({"vm-1", "zone-a"});
    // The identity the cloud gives this node. NodeGetInfo is expected to report "vm-1" from here,
    // not the "node-1" that start puts in NodeName.
    fake->SetNodeVM(cloud::VM{"vm-1", "zone-a"});
  }
  void TearDown() override {
    // drv is null when a test has already reset it or never called start. The shutdown comes
    // before the directory is removed because the socket lives in there.
    if (drv) drv->Shutdown();
    drv.reset();
    std::filesystem::remove_all(dir);
  }
  // Builds a driver for the mode, serves it on the socket in dir and connects the stubs. An
  // earlier driver must be shut down first, since the socket path is the same each time. With no
  // sleep given, the mounter falls back to its own real wait.
  void start(const std::string& mode, std::shared_ptr<mount::ProcessRunner> tools = std::make_shared<NullRunner>(),
             decltype(mount::Roots::sleep) sleep = nullptr) {
    opts.Mode = mode;
    opts.Endpoint = "unix://" + dir + "/csi.sock";
    opts.NodeName = "node-1";
    mount::Roots roots;  // a host without disks: every device search finds nothing
    roots.dev = dir + "/dev";
    roots.byID = dir + "/by-id";
    // The trailing slash matters: probeVolume appends the host name directly to this string.
    roots.scsiHost = dir + "/scsi_host/";
    roots.procMounts = dir + "/mounts";
    roots.sleep = std::move(sleep);
    auto got = New(base::Context::Background(), fake, opts, mount::NewWith(std::move(tools), roots));
    ASSERT_TRUE(got.has_value());
    drv = *got;
    auto addr = drv->Start(base::Context::Background());
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    // Start returns the bare socket path without the scheme, which is why the gRPC target below
    // puts "unix:" in front of it again.
    EXPECT_EQ(*addr, dir + "/csi.sock");
    channel = grpc::CreateChannel("unix:" + *addr, grpc::InsecureChannelCredentials());
    // Stubs are made for all three services whatever the mode, so a test can also call a service
    // that the mode leaves out and check the refusal.
    identity = v1::Identity::NewStub(channel);
    controller = v1::Controller::NewStub(channel);
    node = v1::Node::NewStub(channel);
  }
  // Req and Resp are deduced from the method pointer and the response, so callers can pass {} for
  // an empty request. The deadline of 30 seconds turns a hanging server into a failed call instead
  // of a stuck test run.
  template <class Stub, class Req, class Resp>
  grpc::Status call(Stub* stub, grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                    Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return (stub->*fn)(&ctx, req, resp);
  }

  std::string dir;
  Options opts;
  std::shared_ptr<cloud::fake::FakeCloud> fake;
  std::shared_ptr<ombrixDriver> drv;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::Identity::Stub> identity;
  std::unique_ptr<v1::Controller::Stub> controller;
  std::unique_ptr<v1::Node::Stub> node;
};

TEST_F(Server, IdentityInEveryMode) {
  for (const char* mode : {"all", "node", "controller"}) {
    start(mode);
    v1::GetPluginInfoResponse info;
    ASSERT_TRUE(call(identity.get(), &v1::Identity::Stub::GetPluginInfo, {}, &info).ok());
    EXPECT_EQ(info.name(), "csi.ombrix.io");
    EXPECT_EQ(info.vendor_version(), driverVersion);
    v1::GetPluginCapabilitiesResponse caps;
    ASSERT_TRUE(call(identity.get(), &v1::Identity::Stub::GetPluginCapabilities, {}, &caps).ok());
    ASSERT_EQ(caps.capabilities_size(), 2);
    EXPECT_EQ(caps.capabilities(0).service().type(), v1::PluginCapability::Service::CONTROLLER_SERVICE);
    EXPECT_EQ(caps.capabilities(1).service().type(), v1::PluginCapability::Service::VOLUME_ACCESSIBILITY_CONSTRAINTS);
    v1::ProbeResponse probe;
    ASSERT_TRUE(call(identity.get(), &v1::Identity::Stub::Probe, {}, &probe).ok());
    // In the CSI protocol an absent ready field counts as ready, so a successful Probe need not
    // set it.
    EXPECT_FALSE(probe.has_ready());
    // Stops the server before the next mode, which binds the same socket path.
    drv->Shutdown();
    drv.reset();
  }
}

// One mux is kept through the whole life of the driver. The health check has to follow the driver
// from absent to serving to stopped, so its result cannot be fixed when the mux is made.
TEST_F(Server, DiagnosticsProbeTheDriverThroughItsSocket) {
  auto get = [](base::http::Mux& mux, const std::string& path) {
    base::http::Request req;
    req.method = "GET";
    req.path = path;
    base::http::Response resp;
    mux.Serve(req, resp);
    return resp;
  };
  // Before the driver serves, and after it stopped: the health check fails with the reason.
  auto mux = NewDiagnosticsMux("unix://" + dir + "/csi.sock", std::chrono::milliseconds(500));
  auto r = get(*mux, "/healthz");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("CSI Probe failed"), std::string::npos) << r.body;
  start("node");
  r = get(*mux, "/healthz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "ok");
  drv->Shutdown();
  drv.reset();
  EXPECT_EQ(get(*mux, "/healthz").status, 500);

  r = get(*mux, "/metrics");
  EXPECT_EQ(r.status, 200);
  // The leading newline and the trailing space pin the match to the start of a sample line. A "#
  // HELP" or "# TYPE" line that mentions the same metric name does not satisfy it.
  EXPECT_NE(r.body.find("\nprocess_open_fds "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nprocess_start_time_seconds "), std::string::npos);
  EXPECT_EQ(get(*mux, "/other").status, 404);
  // An endpoint that does not parse answers with the parse error, never a crash.
  auto bad = NewDiagnosticsMux("udp://x");
  r = get(*bad, "/healthz");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("unsupported protocol: udp"), std::string::npos) << r.body;
}

// gRPC answers UNIMPLEMENTED for a service that was not registered, so calling the other mode's
// service shows what the server left out. The second half repeats this the other way round on a
// fresh driver.
TEST_F(Server, ServicesRegisteredByMode) {
  start("node");
  v1::ControllerGetCapabilitiesResponse ccaps;
  EXPECT_EQ(call(controller.get(), &v1::Controller::Stub::ControllerGetCapabilities, {}, &ccaps).error_code(),
            StatusCode::UNIMPLEMENTED);
  v1::NodeGetInfoResponse info;
  ASSERT_TRUE(call(node.get(), &v1::Node::Stub::NodeGetInfo, {}, &info).ok());
  EXPECT_EQ(info.node_id(), "vm-1");
  // opts sets no attach limit here, so this is the default, which is also the upper bound that
  // AttachLimitRange checks.
  EXPECT_EQ(info.max_volumes_per_node(), 256);
  drv->Shutdown();
  drv.reset();
  start("controller");
  v1::NodeGetCapabilitiesResponse ncaps;
  EXPECT_EQ(call(node.get(), &v1::Node::Stub::NodeGetCapabilities, {}, &ncaps).error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(call(controller.get(), &v1::Controller::Stub::ControllerGetCapabilities, {}, &ccaps).ok());
}

// The message text is what matters here. The generated C++ service base returns UNIMPLEMENTED with
// an empty message, so these texts show that the driver answers the calls itself.
TEST_F(Server, UnimplementedTextsOnTheWire) {
  start("all");
  v1::ListVolumesResponse lv;
  auto st = call(controller.get(), &v1::Controller::Stub::ListVolumes, {}, &lv);
  EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method ListVolumes not implemented");
  v1::GetCapacityResponse gc;
  EXPECT_EQ(call(controller.get(), &v1::Controller::Stub::GetCapacity, {}, &gc).error_message(),
            "method GetCapacity not implemented");
  v1::ControllerGetVolumeResponse gv;
  EXPECT_EQ(call(controller.get(), &v1::Controller::Stub::ControllerGetVolume, {}, &gv).error_message(),
            "method ControllerGetVolume not implemented");
  v1::ControllerModifyVolumeResponse mv;
  EXPECT_EQ(call(controller.get(), &v1::Controller::Stub::ControllerModifyVolume, {}, &mv).error_message(),
            "method ControllerModifyVolume not implemented");
}

TEST_F(Server, FailedCallsLoggedOnceWithMethodAndNoSecrets) {
  start("all");
  log::ScopedCapture cap(10);
  // Has a secret but no name or capabilities, so it is refused while still carrying a value that
  // must not reach the log.
  v1::CreateVolumeRequest bad;
  (*bad.mutable_secrets())["password"] = "topsecret-1";
  v1::CreateVolumeResponse resp;
  auto st = call(controller.get(), &v1::Controller::Stub::CreateVolume, bad, &resp);
  EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);

  v1::CreateVolumeRequest good;
  good.set_name("pvc-x");
  good.add_volume_capabilities()->mutable_mount();
  (*good.mutable_parameters())[DiskOfferingKey] = "off";
  (*good.mutable_secrets())["password"] = "topsecret-2";
  // Repeats one request: each call must succeed with the volume id of the first answer, and none
  // of the ten may add a failure line to the count below.
  for (int i = 0; i < 10; ++i) {
    v1::CreateVolumeResponse r;
    ASSERT_TRUE(call(controller.get(), &v1::Controller::Stub::CreateVolume, good, &r).ok());
    if (i == 0) resp = r;
    EXPECT_EQ(r.volume().volume_id(), resp.volume().volume_id());
  }
  v1::NodeStageVolumeRequest stage;
  stage.set_volume_id("v");
  (*stage.mutable_secrets())["token"] = "topsecret-3";
  v1::NodeStageVolumeResponse sresp;
  EXPECT_EQ(call(node.get(), &v1::Node::Stub::NodeStageVolume, stage, &sresp).error_code(),
            StatusCode::INVALID_ARGUMENT);

  std::string logs = cap.All();
  int failed = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find("GRPC method failed") != std::string::npos) {
      ++failed;
      EXPECT_TRUE(l.find("/csi.v1.Controller/CreateVolume") != std::string::npos ||
                  l.find("/csi.v1.Node/NodeStageVolume") != std::string::npos)
          << l;
    }
  }
  // One line for the refused CreateVolume and one for the refused NodeStageVolume. A failure
  // logged in two places would give more than 2.
  EXPECT_EQ(failed, 2);
  EXPECT_NE(logs.find("CreateVolume: called"), std::string::npos);
  // The marker shows that requests are logged with their secrets replaced. Without this check, a
  // log that left requests out altogether would also pass the search for secrets below.
  EXPECT_NE(logs.find("***stripped***"), std::string::npos);
  for (const char* secret : {"topsecret-1", "topsecret-2", "topsecret-3"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// A stage that its client cancels (no deadline) ends its device wait and frees its volume.
TEST_F(Server, CancelledStageEndsItsWaitAndReleasesItsLock) {
  // Signals each device search that found nothing (it ends with a udev trigger).
  class Searches : public mount::ProcessRunner {
   public:
    base::Status Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                     mount::ProcessResult*) override {
      // probeVolume runs this command once at the end of each search that found nothing. The
      // "udevadm info" queries have other arguments and are not counted.
      if (program == "udevadm" && args == std::vector<std::string>{"trigger"}) {
        std::lock_guard l(mu);
        ++count;
        cv.notify_all();
      }
      return base::Ok();
    }
    std::mutex mu;  // guards count
    std::condition_variable cv;
    int count = 0;
  };
  auto searches = std::make_shared<Searches>();
  // Creates an empty mount table. Without the file, List in mount.cc fails to open it and returns
  // an error instead of an empty list.
  std::ofstream(dir + "/mounts") << "";
  // The waits between searches last as long as in production, but end with the test too, so
  // that a wait the cancellation misses cannot hold the server's shutdown for hours.
  auto [testCtx, endTest] = base::Context::Background().WithCancel();
  // Calls the cancel function on every way out of the test body. That is before TearDown shuts the
  // server down, so a wait still running has been told to end by then.
  struct End {
    base::Context::CancelFunc fn;
    ~End() { fn(); }
  } endWaits{endTest};
  // Each wait gets a context derived from the call's own, and the test's context cancels that one
  // as well. Either can therefore end the sleep. The registration is held in reg until the sleep
  // returns.
  start("node", searches, [testCtx](const base::Context& call, std::chrono::nanoseconds d) {
    auto [wait, stop] = call.WithCancel();
    auto reg = testCtx.OnCancel(stop);
    return wait.SleepFor(std::chrono::duration_cast<base::Context::Clock::duration>(d));
  });

  const std::string volumeID = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
  v1::NodeStageVolumeRequest req;
  req.set_volume_id(volumeID);
  req.set_staging_target_path(dir + "/stage");
  req.mutable_volume_capability()->mutable_mount()->set_fs_type("ext4");
  grpc::ClientContext stageCtx;  // no deadline: only the cancellation can end the wait
  grpc::Status staged;
  // Runs in its own thread because the stage blocks until it is cancelled. It uses the stub
  // directly, since call() would add a deadline.
  std::thread caller([&] {
    v1::NodeStageVolumeResponse resp;
    staged = node->NodeStageVolume(&stageCtx, req, &resp);
  });
  {
    std::unique_lock l(searches->mu);
    // The predicate also covers a search that finished before this wait began. EXPECT rather than
    // ASSERT: returning here would destroy a thread that has not been joined, which terminates the
    // process.
    EXPECT_TRUE(searches->cv.wait_for(l, std::chrono::minutes(1), [&] { return searches->count > 0; }));
  }
  stageCtx.TryCancel();
  caller.join();
  EXPECT_EQ(staged.error_code(), StatusCode::CANCELLED) << staged.error_message();

  // The volume is free again once the stage has ended: an unstage takes the same lock.
  // Without the cancellation reaching the wait it would stay busy for hours.
  v1::NodeUnstageVolumeRequest unstage;
  unstage.set_volume_id(volumeID);
  unstage.set_staging_target_path(dir + "/stage");
  grpc::Status st;
  // The client sees CANCELLED without waiting for the handler to finish, so the volume may still
  // be locked for a moment. ABORTED is taken as "still busy" and retried every 20 ms for up to a
  // minute.
  testsupport::Eventually(
      [&] {
        v1::NodeUnstageVolumeResponse resp;
        st = call(node.get(), &v1::Node::Stub::NodeUnstageVolume, unstage, &resp);
        return st.error_code() != StatusCode::ABORTED;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(20));
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::lock_guard l(searches->mu);
  // One search is normal. A second is allowed because the first wait lasts 2 seconds and may run
  // out before the cancellation arrives.
  EXPECT_LE(searches->count, 2);  // the wait did not search on
}

TEST_F(Server, TcpEndpointAndBadSchemes) {
  opts.Mode = "controller";
  // The scheme is accepted in capitals. Port 0 lets the kernel choose a free port, and Start has
  // to return the chosen one, as the two checks on addr show.
  opts.Endpoint = "TCP://127.0.0.1:0";
  auto got = New(base::Context::Background(), fake, opts, nullptr);
  ASSERT_TRUE(got.has_value());
  auto addr = (*got)->Start(base::Context::Background());
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  EXPECT_EQ(addr->rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(*addr, "127.0.0.1:0");
  (*got)->Shutdown();

  // New accepts the bad scheme, as the endpoint is first parsed when the driver runs. The error
  // therefore comes from Run.
  opts.Endpoint = "udp://127.0.0.1:1";
  auto bad = New(base::Context::Background(), fake, opts, nullptr);
  auto st = (*bad)->Run(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unsupported protocol: udp (want unix:///path/to/socket or tcp://host:port)");
}

TEST(DriverNew, RejectsUnknownMode) {
  Options o;
  o.Mode = "bogus";
  auto got = New(base::Context::Background(), std::make_shared<cloud::fake::FakeCloud>(), o, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "invalid driver options: mode is not supported (actual: bogus, supported: [all controller node])");
}

// Tries both edges of the range: 0 and 257 are refused, 1 and 256 are accepted.
TEST(Options, AttachLimitRange) {
  for (auto [limit, ok] : std::vector<std::pair<std::int64_t, bool>>{{0, false}, {1, true}, {256, true}, {257, false}}) {
    Options o;
    o.Mode = NodeMode;
    o.VolumeAttachLimit = limit;
    EXPECT_EQ(o.Validate().has_value(), ok) << limit;
  }
  // The limit belongs to the node service, so controller mode accepts the same 0 that node mode
  // refuses.
  Options c;
  c.Mode = ControllerMode;
  c.VolumeAttachLimit = 0;
  EXPECT_TRUE(c.Validate().has_value());
}

TEST(Version, JSONKeysInOrder) {
  auto j = GetVersionJSON();
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys = {"driverVersion", "gitCommit", "buildDate", "compilerVersion", "compiler", "platform"};
  std::size_t pos = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key out of order is not found. The
    // closing quote is part of the pattern, which keeps "compiler" from matching
    // "compilerVersion".
    auto at = j->find("\"" + k + "\"", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  EXPECT_NE(j->find("\n  \"driverVersion\""), std::string::npos);
  EXPECT_NE(j->find("\"linux/"), std::string::npos);
}

}  // namespace
}  // namespace csi::driver

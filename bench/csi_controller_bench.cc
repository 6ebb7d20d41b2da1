// The CSI controller of ombrix-csi-driver against an in-process ombrix-sim: CreateVolume and
// DeleteVolume over the driver's socket, then the same management-server commands sent
// directly through the driver's platform adapter in this process (the lookup by name, the
// zone listing, the creation with its job; the deletion). Prints milliseconds per call of
// both and what the driver adds.
//   csi_controller_bench [volumes=50]
#include <grpcpp/grpcpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child.h"
#include "csi.grpc.pb.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"
#include "pkg/cloud/cloud.h"

namespace {

namespace v1 = csi::v1;
using Clock = std::chrono::steady_clock;
using ombrix_sim::Json;

// The keys go into both the simulator's account and the driver's config file, so the two agree by
// construction.
constexpr const char* kAPIKey = "bench-api-key";
constexpr const char* kSecretKey = "bench-secret-key";
constexpr const char* kOffering = "5e2b7c9d-6a4f-4d3b-9e1a-7c5d3b1a0001";
// The StorageClass-style parameter under which the request hands the driver the offering id. The
// direct calls pass that id as an argument instead.
const std::string kOfferingKey = "csi.ombrix.io/disk-offering-id";

// Doubled braces are fmt's escape for literal ones. The three single pairs take the API key, the
// secret key and the offering id, in that order.
Json Seed() {
  return Json::parse(fmt::format(R"({{
    "accounts": [{{"name": "admin", "domain": "ROOT", "apikey": "{}", "secretkey": "{}"}}],
    "zones": [{{"id": "9a1c5d7e-3b2f-4e8a-8c1d-2f4b6a8c0001", "name": "zone-1"}}],
    "serviceofferings": [{{"name": "small", "cpunumber": 1, "memory": 1024}}],
    "diskofferings": [{{"id": "{}", "name": "Custom", "iscustomized": true}}],
    "vms": [{{"id": "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0001", "name": "node-1", "zone": "zone-1", "serviceoffering": "small"}}]
  }})",
                                 kAPIKey, kSecretKey, kOffering));
}

// A floating-point duration keeps the fraction: 1,500 microseconds give 1.5, where a cast to whole
// milliseconds would give 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Times {
  std::vector<double> create, del;
  // Takes a copy because it sorts, which leaves the caller's samples in call order. For an even
  // count it returns the upper of the two middle values: with 50 samples, index 25, the 26th
  // smallest.
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  static double Mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    // The test for an empty vector avoids dividing zero by zero.
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/csi-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  auto cloud = ombrix_sim::Cloud::FromSeed(Seed());
  if (!cloud) {
    std::fprintf(stderr, "%s\n", cloud.error().Message().c_str());
    return 1;
  }
  ombrix_sim::Server server(**cloud, {});
  if (!server.Start()) return 1;
  const std::string config = dir + "/cloud-config";
  std::ofstream(config) << "[Global]\napi-url = " << server.ApiUrl() << "\napi-key = " << kAPIKey
                        << "\nsecret-key = " << kSecretKey << "\n";

  const std::string socket = dir + "/csi.sock";
  bench::Child driver({CSI_DRIVER_BINARY, "controller", "--endpoint=unix://" + socket, "--ombrix-config=" + config,
                       "--v=0"},
                      {}, {});
  // The socket file appearing is taken as the sign that the driver listens. On the early return,
  // Child's destructor kills the process and joins its reader.
  if (!driver.Started() || !bench::WaitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the driver did not start\n");
    return 1;
  }
  // Creating a channel does not connect yet. The connection is made on first use, which is one
  // reason for the uncounted round below.
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  auto controller = v1::Controller::NewStub(channel);

  auto request = [](const std::string& name) {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    // 1 << 30 bytes is 1 GiB, the counterpart of the final argument 1 in the direct CreateVolume
    // call. Both have to change together for the comparison to hold.
    req.mutable_capacity_range()->set_required_bytes(std::int64_t{1} << 30);
    auto* cap = req.add_volume_capabilities();
    cap->mutable_mount();
    cap->mutable_access_mode()->set_mode(v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
    (*req.mutable_parameters())[kOfferingKey] = kOffering;
    return req;
  };

  // Through the driver; the first call opens the connections and is not counted.
  Times viaDriver;
  // Read once the driver is up, so that its start-up work stays out of the difference.
  const double cpu0 = driver.CpuSeconds();
  // Starting at -1 adds the warm-up round: with n = 50 the loop runs 51 times and records 50
  // samples. Each round deletes the volume it created, so volumes do not pile up in the simulator
  // and slow later rounds.
  for (int i = -1; i < n; ++i) {
    v1::CreateVolumeResponse created;
    // A gRPC ClientContext serves a single call, so creation and deletion each get a fresh one.
    grpc::ClientContext cctx;
    auto t0 = Clock::now();
    auto st = controller->CreateVolume(&cctx, request(fmt::format("pvc-driver-{}", i)), &created);
    auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "CreateVolume: %s\n", st.error_message().c_str());
      return 1;
    }
    v1::DeleteVolumeRequest dreq;
    dreq.set_volume_id(created.volume().volume_id());
    v1::DeleteVolumeResponse deleted;
    grpc::ClientContext dctx;
    auto t2 = Clock::now();
    st = controller->DeleteVolume(&dctx, dreq, &deleted);
    auto t3 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "DeleteVolume: %s\n", st.error_message().c_str());
      return 1;
    }
    // Skipped only here, after the deletion, so the warm-up volume is removed like the others.
    if (i < 0) continue;
    viaDriver.create.push_back(Ms(t1 - t0));
    viaDriver.del.push_back(Ms(t3 - t2));
  }
  // Must come before Stop, which reaps the process and with it the /proc files that CpuSeconds
  // reads.
  const double driverCpu = driver.CpuSeconds() - cpu0;
  // Stopped before the direct calls, so the driver does not compete with them for CPU.
  driver.Stop();

  // The same commands from this process, through the same adapter and client library.
  auto cfg = csi::cloud::ReadConfig(config);
  if (!cfg) return 1;
  auto adapter = csi::cloud::New(*cfg);
  if (!adapter) return 1;
  const auto ctx = base::Context::Background();
  Times direct;
  // The adapter in this process has its own connections to open, so this loop discards a first
  // round too. The different name prefix keeps its volumes apart from the driver's.
  for (int i = -1; i < n; ++i) {
    const std::string name = fmt::format("pvc-direct-{}", i);
    // The lookup, the zone listing and the creation all fall within one timed span, to match what
    // a single CreateVolume call covers. The lookup's result is dropped because only its cost
    // matters here.
    auto t0 = Clock::now();
    (void)(*adapter)->GetVolumeByName(ctx, name);
    auto zones = (*adapter)->ListZonesID(ctx);
    // The creation below takes the first zone, so an empty list has to end the run here.
    if (!zones || zones->empty()) return 1;
    auto id = (*adapter)->CreateVolume(ctx, kOffering, zones->front(), name, 1);
    auto t1 = Clock::now();
    if (!id) {
      std::fprintf(stderr, "createVolume: %s\n", id.error().Message().c_str());
      return 1;
    }
    // A new reading instead of t1, so checking the creation's result is not charged to the
    // deletion.
    auto t2 = Clock::now();
    auto st = (*adapter)->DeleteVolume(ctx, *id);
    auto t3 = Clock::now();
    if (!st) return 1;
    if (i < 0) continue;
    direct.create.push_back(Ms(t1 - t0));
    direct.del.push_back(Ms(t3 - t2));
  }
  server.Stop();
  std::filesystem::remove_all(dir);

  std::printf("%d volumes, median (mean) ms per call\n", n);
  // The added column is the difference of the two medians, not a median of paired differences:
  // 12.50 through the driver and 10.00 direct give 2.50. Medians keep a few slow calls from
  // deciding it, though noise can still turn a small difference negative.
  std::printf("  CreateVolume  driver %7.2f (%7.2f)  direct %7.2f (%7.2f)  added %6.2f\n", Times::Median(viaDriver.create),
              Times::Mean(viaDriver.create), Times::Median(direct.create), Times::Mean(direct.create),
              Times::Median(viaDriver.create) - Times::Median(direct.create));
  std::printf("  DeleteVolume  driver %7.2f (%7.2f)  direct %7.2f (%7.2f)  added %6.2f\n", Times::Median(viaDriver.del),
              Times::Mean(viaDriver.del), Times::Median(direct.del), Times::Mean(direct.del),
              Times::Median(viaDriver.del) - Times::Median(direct.del));
  std::printf("  driver cpu per create and delete  %.3f ms\n", driverCpu * 1000 / n);
  return 0;
}

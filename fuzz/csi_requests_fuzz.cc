// The CSI services end to end, as the sidecars and the kubelet reach them: the first byte
// picks a call of the controller, node or identity service, the rest is its request in
// protobuf wire form. The services run over a fake cloud and an in-memory host. Every answer
// must be a CSI status code, nothing may crash, and the host may only be touched at the
// paths the request names (and the volume's device).
#include <grpcpp/grpcpp.h>

#include <google/protobuf/stubs/logging.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "../csi/pkg/driver/test/fake_mounter.h"
#include "fuzz_input.h"
#include "pkg/cloud/fake/fake.h"
#include "pkg/driver/controller.h"
#include "pkg/driver/node.h"
#include "pkg/util/util.h"
#include "quiet_logs.h"

namespace {

namespace v1 = csi::v1;
using csi::driver::testing::FakeMounter;
using grpc::StatusCode;

struct World {
  std::shared_ptr<csi::cloud::fake::FakeCloud> cloud = std::make_shared<csi::cloud::fake::FakeCloud>();
  std::shared_ptr<FakeMounter> host = std::make_shared<FakeMounter>();
  std::shared_ptr<csi::driver::controllerServer> controller;
  std::shared_ptr<csi::driver::nodeServer> node;

  World() {
    namespace util = csi::util;
    cloud->SetZones({"zone-a"});
    cloud->AddVM({"vm-1", "zone-a"});
    cloud->AddVolume({"vol-1", "data", util::kGiB});
    cloud->AddSnapshot({"snap-1", "s", util::kGiB, "", "", "zone-a", "vol-1"});
    host->devices["vol-1"] = "/dev/sdb";
    host->paths.insert("/dev/sdb");
    host->blockDevices["/dev/sdb"] = 5 * util::kGiB;
    controller = csi::driver::NewControllerServer(cloud);
    csi::driver::Options o;
    o.Mode = csi::driver::NodeMode;
    o.NodeName = "node-1";
    o.VolumeAttachLimit = 16;
    node = csi::driver::NewNodeServer(cloud, host, o);
  }
};

bool IsCsiCode(StatusCode c) {
  switch (c) {
    case StatusCode::OK:
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::ABORTED:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::INTERNAL:
    case StatusCode::UNIMPLEMENTED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::RESOURCE_EXHAUSTED:
      return true;
    default:
      return false;
  }
}

// A path as the driver names it ("/a//b/" is "/a/b").
std::string Normal(const std::string& p) {
  std::string n = std::filesystem::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// Paths a request names; the host may be changed there and nowhere else.
template <class Req>
std::set<std::string> NamedPaths(const Req& r) {
  std::set<std::string> out;
  if constexpr (requires { r.staging_target_path(); }) out.insert(Normal(r.staging_target_path()));
  if constexpr (requires { r.target_path(); }) {
    out.insert(Normal(r.target_path()));
    // A block publish makes the target's parent directory first.
    out.insert(Normal(std::filesystem::path(Normal(r.target_path())).parent_path().string()));
  }
  if constexpr (requires { r.volume_path(); }) out.insert(Normal(r.volume_path()));
  return out;
}

template <class Req, class Resp, class Server>
void Call(std::string_view wire, World& w, Server& server,
          grpc::Status (Server::*method)(const base::Context&, const Req&, Resp*)) {
  Req req;
  if (!req.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return;
  auto before_paths = w.host->paths;
  auto before_mounts = w.host->mounts;
  Resp resp;
  grpc::Status st = (server.*method)(base::Context::Background(), req, &resp);
  FUZZ_CHECK(IsCsiCode(st.error_code()));
  if (st.ok()) {
    if constexpr (requires { resp.volume().capacity_bytes(); }) FUZZ_CHECK(resp.volume().capacity_bytes() >= 0);
    if constexpr (requires { resp.capacity_bytes(); }) FUZZ_CHECK(resp.capacity_bytes() >= 0);
  }
  auto allowed = NamedPaths(req);
  allowed.insert("/dev/sdb");
  for (const auto& p : w.host->paths)
    if (!before_paths.contains(p)) FUZZ_CHECK(allowed.contains(Normal(p)));
  for (const auto& [target, device] : w.host->mounts)
    if (!before_mounts.contains(target)) FUZZ_CHECK(allowed.contains(Normal(target)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace csi::driver;
  fuzz::QuietLogs();
  static google::protobuf::LogSilencer quiet_protobuf;  // invalid UTF-8 in text fields is logged
  auto in = fuzz::Split(data, size);
  World w;
  auto& c = *w.controller;
  auto& n = *w.node;
  switch (in.selector % 17) {
    case 0: Call(in.text, w, c, &controllerServer::CreateVolume); break;
    case 1: Call(in.text, w, c, &controllerServer::DeleteVolume); break;
    case 2: Call(in.text, w, c, &controllerServer::ControllerPublishVolume); break;
    case 3: Call(in.text, w, c, &controllerServer::ControllerUnpublishVolume); break;
    case 4: Call(in.text, w, c, &controllerServer::ValidateVolumeCapabilities); break;
    case 5: Call(in.text, w, c, &controllerServer::ControllerExpandVolume); break;
    case 6: Call(in.text, w, c, &controllerServer::ControllerGetCapabilities); break;
    case 7: Call(in.text, w, c, &controllerServer::CreateSnapshot); break;
    case 8: Call(in.text, w, c, &controllerServer::ListSnapshots); break;
    case 9: Call(in.text, w, c, &controllerServer::DeleteSnapshot); break;
    case 10: Call(in.text, w, n, &nodeServer::NodeStageVolume); break;
    case 11: Call(in.text, w, n, &nodeServer::NodeUnstageVolume); break;
    case 12: Call(in.text, w, n, &nodeServer::NodePublishVolume); break;
    case 13: Call(in.text, w, n, &nodeServer::NodeUnpublishVolume); break;
    case 14: Call(in.text, w, n, &nodeServer::NodeExpandVolume); break;
    case 15: Call(in.text, w, n, &nodeServer::NodeGetVolumeStats); break;
    case 16: Call(in.text, w, n, &nodeServer::NodeGetInfo); break;
  }
  return 0;
}

// The CSI driver: constants, options, the driver object with its identity service, and
// the helpers shared by the controller and node services.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "csi.grpc.pb.h"
#include "pkg/cloud/cloud.h"
#include "pkg/mount/mount.h"

namespace csi::driver {

inline constexpr const char* DriverName = "csi.ombrix.io";
inline const std::string DiskOfferingKey = std::string(DriverName) + "/disk-offering-id";
inline const std::string ZoneKey = std::string("topology.") + DriverName + "/zone";
inline const std::string HostKey = std::string("topology.") + DriverName + "/host";
inline constexpr auto supportedAccessMode = csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER;
const std::set<std::string>& supportedFSTypes();
inline constexpr const char* defaultFSType = "ext4";

// Build-time strings.
extern const char* const driverVersion;
extern const char* const gitCommit;
extern const char* const buildDate;

using Mode = std::string;
inline constexpr const char* ControllerMode = "controller";
inline constexpr const char* NodeMode = "node";
inline constexpr const char* AllMode = "all";

struct Options {
  driver::Mode Mode = AllMode;
  std::string Endpoint = "unix://tmp/csi.sock";
  std::string OmbrixConfig = "./cloud-config";
  std::string NodeName;
  std::int64_t VolumeAttachLimit = 256;

  // Registers the driver flags (node-only flags only in modes node and all), writing the
  // defaults into the record.
  void AddFlags(base::flags::FlagSet& fs);
  // Checks the attach limit (modes node and all).
  base::Status Validate() const;
};

base::Status validateMode(const Mode& mode);

struct VersionInfo {
  std::string DriverVersion, GitCommit, BuildDate, CompilerVersion, Compiler, Platform;
};
VersionInfo GetVersion();
base::Result<std::string> GetVersionJSON();

// --- helpers shared by both services ---------------------------------------
bool isValidVolumeCapabilities(const google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability>& caps);
bool isValidVolumeCapability(const csi::v1::VolumeCapability& cap);

struct Topology {
  std::string ZoneID;
  std::string HostID;
  csi::v1::Topology ToCSI() const;
};
base::Result<Topology> NewTopology(const csi::v1::Topology& t);

// Builds a gRPC status.
grpc::Status Status(grpc::StatusCode code, std::string message);
// The text a gRPC status error prints: "rpc error: code = X desc = msg".
std::string StatusText(const grpc::Status& s);
// A call context for the service code: the gRPC call's deadline, when it has one.
base::Context CallContext(const grpc::ServerContext* ctx);

// Ends the contexts of calls that their client cancelled. The synchronous gRPC server tells
// a handler of a cancellation only when asked, so the calls being served are polled.
class CallWatcher {
 public:
  explicit CallWatcher(std::chrono::milliseconds period = std::chrono::milliseconds(50));
  ~CallWatcher();  // stops and joins the polling thread
  CallWatcher(const CallWatcher&) = delete;
  CallWatcher& operator=(const CallWatcher&) = delete;

  // One served call; its context is done at the call's deadline or once the client cancels.
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    operator const base::Context&() const { return ctx_; }

   private:
    friend class CallWatcher;
    Scope(CallWatcher* watcher, std::uint64_t id, base::Context ctx)
        : watcher_(watcher), id_(id), ctx_(std::move(ctx)) {}
    CallWatcher* watcher_;
    std::uint64_t id_;  // 0: not watched
    base::Context ctx_;
  };
  // Watches the call until the scope ends; the scope must end before the call does.
  Scope Watch(const grpc::ServerContext* call);

 private:
  void loop();
  struct Watched {
    const grpc::ServerContext* call;
    base::Context::CancelFunc cancel;
  };
  const std::chrono::milliseconds period_;
  std::mutex mu_;  // guards calls_, next_, stop_ and the start of thread_
  std::condition_variable cv_;
  std::map<std::uint64_t, Watched> calls_;
  std::uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;  // started with the first watched call
};

// --- the driver -------------------------------------------------------------
class controllerServer;
class nodeServer;

class Interface {
 public:
  virtual ~Interface() = default;
  // Serves CSI until serving fails; returns only with an error.
  virtual base::Status Run(const base::Context& ctx) = 0;
};

// The driver object; answers the identity service itself.
class ombrixDriver : public Interface, public csi::v1::Identity::Service {
 public:
  ombrixDriver(const Options& options, std::shared_ptr<controllerServer> controller,
               std::shared_ptr<nodeServer> node);
  ~ombrixDriver() override { Shutdown(); }

  base::Status Run(const base::Context& ctx) override;
  // Starts serving on a listener and reports the bound address (tests use tcp port 0 or a
  // socket path); Wait() blocks until the server stops.
  base::Result<std::string> Start(const base::Context& ctx);
  void Shutdown();

  grpc::Status GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                             csi::v1::GetPluginInfoResponse*) override;
  grpc::Status Probe(grpc::ServerContext*, const csi::v1::ProbeRequest*, csi::v1::ProbeResponse*) override;
  grpc::Status GetPluginCapabilities(grpc::ServerContext*, const csi::v1::GetPluginCapabilitiesRequest*,
                                     csi::v1::GetPluginCapabilitiesResponse*) override;

  controllerServer* controller() { return controller_.get(); }
  nodeServer* node() { return node_.get(); }

 private:
  std::shared_ptr<controllerServer> controller_;  // absent in mode node
  std::shared_ptr<nodeServer> node_;              // absent in mode controller
  const Options options_;
  std::unique_ptr<grpc::Server> server_;
};

// Builds the driver with the services of the options' mode. With no mount layer the node
// service makes the default one.
base::Result<std::shared_ptr<ombrixDriver>> New(const base::Context& ctx, std::shared_ptr<cloud::Interface> connector,
                                                const Options& options, std::shared_ptr<mount::Interface> mounter);

}  // namespace csi::driver

/*
 * Builds and serves the driver's gRPC server and holds the helpers that its services share. New
 * checks the mode, makes the services that mode needs and hands them to ombrixDriver; Start then
 * parses the endpoint, registers the services and binds, and Run does the same and blocks until
 * the server stops. ombrixDriver answers the identity calls itself, while an interceptor logs
 * calls that end with an error status. CallContext turns a gRPC deadline into a base::Context, and
 * CallWatcher adds client cancellation to it through one polling thread whose state a single mutex
 * guards.
 */
#include "pkg/driver/driver.h"

#include <fmt/format.h>
#include <grpcpp/support/server_interceptor.h>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "pkg/driver/controller.h"
#include "pkg/driver/node.h"
#include "pkg/util/logging.h"
#include "pkg/util/util.h"
#include "protosanitizer/protosanitizer.h"

#ifndef CSI_DRIVER_VERSION
#define CSI_DRIVER_VERSION "v0.0.0-dev"
#endif
#ifndef CSI_GIT_COMMIT
#define CSI_GIT_COMMIT "unknown"
#endif
#ifndef CSI_BUILD_DATE
#define CSI_BUILD_DATE "1970-01-01T00:00:00+0000"
#endif

namespace csi::driver {

const char* const driverVersion = base::build::kVersion;
const char* const gitCommit = base::build::kGitCommit;
const char* const buildDate = base::build::kDate;

// The set is built on the first call and lives until the process ends, so the reference stays
// valid. Names are lower case and lookups are exact: callers lower-case their input first.
const std::set<std::string>& supportedFSTypes() {
  static const std::set<std::string> types = {"ext2", "ext3", "ext4", "xfs"};
  return types;
}

// Mode decides which flags exist, so it must be set before this call. The flag set receives the
// addresses of this record's fields.
void Options::AddFlags(base::flags::FlagSet& fs) {
  fs.StringVar(&Endpoint, "endpoint", "unix://tmp/csi.sock", "Endpoint for the CSI driver server");
  fs.StringVar(&OmbrixConfig, "ombrix-config", "./cloud-config", "Path to Ombrix configuration file");
  if (Mode == NodeMode || Mode == AllMode) {
    fs.StringVar(&NodeName, "node-name", "", "Node name used to look up instance ID in case metadata lookup fails");
    fs.Int64Var(&VolumeAttachLimit, "volume-attach-limit", 256,
                "Value for the maximum number of volumes attachable per node.");
  }
}

base::Status Options::Validate() const {
  if (Mode == NodeMode || Mode == AllMode) {
    // Both ends are allowed: 1 and 256 pass, 0 and 257 fail. In mode controller the limit has no
    // flag and is not checked.
    if (VolumeAttachLimit < 1 || VolumeAttachLimit > 256) {
      return base::Fail("invalid --volume-attach-limit specified, allowed range is 1 to 256");
    }
  }
  return base::Ok();
}

// The comparison is exact, so "Node" or an empty mode is refused.
base::Status validateMode(const Mode& mode) {
  if (mode == AllMode || mode == ControllerMode || mode == NodeMode) return base::Ok();
  return base::Fail(fmt::format("mode is not supported (actual: {}, supported: [{} {} {}])", mode, AllMode,
                                ControllerMode, NodeMode));
}

VersionInfo GetVersion() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
#if defined(__clang__)
  const char* compiler = "clang";
#else
  const char* compiler = "gcc";
#endif
  return VersionInfo{driverVersion, gitCommit, buildDate, __VERSION__, compiler, std::string("linux/") + arch};
}

base::Result<std::string> GetVersionJSON() {
  VersionInfo v = GetVersion();
  nlohmann::ordered_json j;
  j["driverVersion"] = v.DriverVersion;
  j["gitCommit"] = v.GitCommit;
  j["buildDate"] = v.BuildDate;
  j["compilerVersion"] = v.CompilerVersion;
  j["compiler"] = v.Compiler;
  j["platform"] = v.Platform;
  // ordered_json keeps the keys in the order set above. dump throws on text that is not valid
  // UTF-8, and the catch turns that into an error result.
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// A capability that names no access mode is accepted; one that does must name SINGLE_NODE_WRITER.
bool isValidVolumeCapability(const csi::v1::VolumeCapability& cap) {
  return !cap.has_access_mode() || cap.access_mode().mode() == supportedAccessMode;
}

// An empty list passes, so a caller that needs at least one capability has to check that itself.
bool isValidVolumeCapabilities(const google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability>& caps) {
  for (const auto& c : caps) {
    if (!isValidVolumeCapability(c)) return false;
  }
  return true;
}

// Writes the zone segment alone; HostID is not carried over.
csi::v1::Topology Topology::ToCSI() const {
  csi::v1::Topology t;
  (*t.mutable_segments())[ZoneKey] = ZoneID;
  return t;
}

// The zone segment is required, the host segment optional: without it HostID stays empty.
base::Result<Topology> NewTopology(const csi::v1::Topology& t) {
  if (t.segments().empty()) return base::Fail("topology has no segments");
  auto zone = t.segments().find(ZoneKey);
  if (zone == t.segments().end()) return base::Fail("topology has no zone segment");
  Topology out{zone->second, ""};
  if (auto host = t.segments().find(HostKey); host != t.segments().end()) out.HostID = host->second;
  return out;
}

grpc::Status Status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

std::string StatusText(const grpc::Status& s) {
  static const char* kNames[] = {"OK",
                                 "Canceled",
                                 "Unknown",
                                 "InvalidArgument",
                                 "DeadlineExceeded",
                                 "NotFound",
                                 "AlreadyExists",
                                 "PermissionDenied",
                                 "ResourceExhausted",
                                 "FailedPrecondition",
                                 "Aborted",
                                 "OutOfRange",
                                 "Unimplemented",
                                 "Internal",
                                 "Unavailable",
                                 "DataLoss",
                                 "Unauthenticated"};
  int c = static_cast<int>(s.error_code());
  // The table is indexed by the numeric code, so its order must follow grpc::StatusCode. Code 5
  // gives "NotFound"; a code outside 0 to 16, such as 17, is printed as "Code(17)" instead of
  // reading past the table.
  std::string name = c >= 0 && c <= 16 ? kNames[c] : fmt::format("Code({})", c);
  return fmt::format("rpc error: code = {} desc = {}", name, s.error_message());
}

base::Context CallContext(const grpc::ServerContext* ctx) {
  base::Context bg = base::Context::Background();
  if (ctx == nullptr) return bg;
  auto deadline = ctx->deadline();
  // A call without a deadline reports a time at the far end of the clock's range. Anything within
  // a year of that end counts as no deadline, which also keeps the arithmetic below away from
  // overflow.
  if (deadline >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) return bg;
  // The gRPC deadline is on the system clock and the context has its own clock, so the time left
  // is carried over, not the time point. A deadline already past gives a negative rest and thus a
  // context that is already due.
  auto left = deadline - std::chrono::system_clock::now();
  auto [c, cancel] = bg.WithDeadline(base::Context::Clock::now() +
                                     std::chrono::duration_cast<base::Context::Clock::duration>(left));
  (void)cancel;
  return c;
}

CallWatcher::CallWatcher(std::chrono::milliseconds period) : period_(period) {}

CallWatcher::~CallWatcher() {
  {
    // stop_ is set under the mutex so that the loop cannot check it, miss the notification and
    // then go to sleep. The thread exists only if a call was ever watched, hence the joinable
    // test.
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CallWatcher::Scope CallWatcher::Watch(const grpc::ServerContext* call) {
  auto [ctx, cancel] = CallContext(call).WithCancel();
  // Id 0 marks a scope with nothing to poll. next_ starts at 1, so no watched call gets that id.
  if (call == nullptr) return Scope(this, 0, ctx);
  std::lock_guard l(mu_);
  std::uint64_t id = next_++;
  calls_.emplace(id, Watched{call, std::move(cancel)});
  // Started under mu_, so two first calls cannot both start a thread. The new thread blocks on mu_
  // until this method returns; the notification wakes a loop that was idle.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
  return Scope(this, id, ctx);
}

// The loop asks the gRPC context for its state only with mu_ held, so once this erase is done the
// call is no longer touched and may end. Erasing an id that the loop already removed does nothing.
CallWatcher::Scope::~Scope() {
  if (id_ == 0) return;
  std::lock_guard l(watcher_->mu_);
  watcher_->calls_.erase(id_);
}

// Holds mu_ except while waiting. With no calls it sleeps until notified; otherwise it polls once
// per period, so with the default of 50 ms a cancellation is seen after about 50 ms at the latest.
void CallWatcher::loop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (calls_.empty()) {
      cv_.wait(l);
      continue;
    }
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->second.call->IsCancelled()) {
        // Runs with mu_ held: nothing it triggers on this thread may call Watch or end a Scope, or
        // it would deadlock. The entry is then dropped, so a call is cancelled once.
        it->second.cancel();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    cv_.wait_for(l, period_);
  }
}

// --- identity -----------------------------------------------------------------

ombrixDriver::ombrixDriver(const Options& options, std::shared_ptr<controllerServer> controller,
                           std::shared_ptr<nodeServer> node)
    : controller_(std::move(controller)), node_(std::move(node)), options_(options) {}

grpc::Status ombrixDriver::GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest* req,
                                         csi::v1::GetPluginInfoResponse* resp) {
  log::InfoV(6, "GetPluginInfo: called", {{"args", protosanitizer::StripSecrets(*req)}});
  resp->set_name(DriverName);
  resp->set_vendor_version(driverVersion);
  return grpc::Status::OK;
}

// The OK status is the whole answer: neither the cloud connection nor the mount layer is checked.
grpc::Status ombrixDriver::Probe(grpc::ServerContext*, const csi::v1::ProbeRequest* req, csi::v1::ProbeResponse*) {
  log::InfoV(6, "Probe: called", {{"args", protosanitizer::StripSecrets(*req)}});
  return grpc::Status::OK;
}

grpc::Status ombrixDriver::GetPluginCapabilities(grpc::ServerContext*, const csi::v1::GetPluginCapabilitiesRequest* req,
                                                 csi::v1::GetPluginCapabilitiesResponse* resp) {
  log::InfoV(6, "GetPluginCapabilities: called", {{"args", protosanitizer::StripSecrets(*req)}});
  using T = csi::v1::PluginCapability::Service;
  for (auto t : {T::CONTROLLER_SERVICE, T::VOLUME_ACCESSIBILITY_CONSTRAINTS}) {
    resp->add_capabilities()->mutable_service()->set_type(t);
  }
  return grpc::Status::OK;
}

// --- serving ----------------------------------------------------------------

namespace {

namespace gx = grpc::experimental;

// Logs every failed call once, with its full method name.
class LoggingInterceptor : public gx::Interceptor {
 public:
  explicit LoggingInterceptor(gx::ServerRpcInfo* info) : method_(info->method() ? info->method() : "") {}
  void Intercept(gx::InterceptorBatchMethods* methods) override {
    // Acts just before the status goes out, when the handler's result is final.
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = methods->GetSendStatus();
      if (!st.ok()) log::Error("GRPC method failed", base::Error::New(StatusText(st)), {{"method", method_}});
    }
    // Needed at each hook point, also those not handled here; without it the call would not go on.
    methods->Proceed();
  }

 private:
  std::string method_;
};

class LoggingInterceptorFactory : public gx::ServerInterceptorFactoryInterface {
 public:
  // gRPC takes ownership of the returned interceptor and deletes it with the call.
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override { return new LoggingInterceptor(info); }
};

}  // namespace

base::Result<std::string> ombrixDriver::Start(const base::Context&) {
  auto ep = util::ParseEndpoint(options_.Endpoint);
  if (!ep) return base::Fail(ep.error());
  grpc::ServerBuilder builder;
  int port = 0;
  std::string uri = ep->network == "unix" ? "unix:" + ep->address : ep->address;
  // For tcp, BuildAndStart stores the bound port in port and leaves 0 if binding failed, which the
  // check below relies on. A unix socket has no port to report.
  builder.AddListeningPort(uri, grpc::InsecureServerCredentials(), ep->network == "tcp" ? &port : nullptr);
  std::vector<std::unique_ptr<gx::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<LoggingInterceptorFactory>());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(static_cast<csi::v1::Identity::Service*>(this));
  if (controller_ && (options_.Mode == ControllerMode || options_.Mode == AllMode)) {
    builder.RegisterService(controller_.get());
  }
  if (node_ && (options_.Mode == NodeMode || options_.Mode == AllMode)) builder.RegisterService(node_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || (ep->network == "tcp" && port == 0)) {
    server_.reset();
    auto cause = base::Error::New(fmt::format("listen {} {}: cannot bind the address", ep->network, ep->address));
    return base::Fail(base::Error::Wrap("failed to listen", cause));
  }
  std::string address = ep->address;
  if (ep->network == "tcp") {
    auto colon = address.rfind(':');
    address = (colon == std::string::npos ? address : address.substr(0, colon)) + ":" + std::to_string(port);
  }
  log::Info("Listening for connections", {{"address", address}});
  return address;
}

// Blocks until Shutdown is called from another thread; even that orderly end is returned as an
// error.
base::Status ombrixDriver::Run(const base::Context& ctx) {
  auto addr = Start(ctx);
  if (!addr) return base::Fail(addr.error());
  server_->Wait();
  return base::Fail("serving stopped");
}

// Does nothing before a successful Start. Otherwise it lets running calls finish before it
// returns; the destructor relies on this, since the handlers use this object.
void ombrixDriver::Shutdown() {
  if (server_) {
    server_->Shutdown();
    server_->Wait();
  }
}

base::Result<std::shared_ptr<ombrixDriver>> New(const base::Context&, std::shared_ptr<cloud::Interface> connector,
                                                const Options& options, std::shared_ptr<mount::Interface> mounter) {
  log::Info("Driver starting", {{"Driver", DriverName}, {"Version", driverVersion}});
  // Checked first, because an unknown mode would match neither test below and give a driver with
  // no controller or node service.
  if (auto st = validateMode(options.Mode); !st) {
    return base::Fail(base::Error::Wrap("invalid driver options", st.error()));
  }
  std::shared_ptr<controllerServer> controller;
  std::shared_ptr<nodeServer> node;
  if (options.Mode == ControllerMode || options.Mode == AllMode) controller = NewControllerServer(connector);
  if (options.Mode == NodeMode || options.Mode == AllMode) node = NewNodeServer(connector, mounter, options);
  return std::make_shared<ombrixDriver>(options, std::move(controller), std::move(node));
}

}  // namespace csi::driver

#include "pkg/driver/diagnostics.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/metrics.h"
#include "csi.grpc.pb.h"
#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::driver {

namespace {

// Calls Probe over a new connection to the driver's own endpoint, so that every check also
// proves the socket takes connections.
class Prober {
 public:
  Prober(const std::string& endpoint, std::chrono::milliseconds timeout) : timeout_(timeout) {
    auto ep = util::ParseEndpointAddress(endpoint);
    if (!ep) {
      error_ = ep.error().Message();
      return;
    }
    target_ = ep->network == "unix" ? "unix:" + ep->address : ep->address;
  }

  base::Status Probe() const {
    if (target_.empty()) return base::Fail(error_);
    auto stub = csi::v1::Identity::NewStub(grpc::CreateChannel(target_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
    csi::v1::ProbeRequest req;
    csi::v1::ProbeResponse resp;
    grpc::Status st = stub->Probe(&ctx, req, &resp);
    if (!st.ok()) return base::Fail(fmt::format("CSI Probe failed: {} ({})", st.error_message(), int(st.error_code())));
    if (resp.has_ready() && !resp.ready().value()) return base::Fail("CSI Probe answered not ready");
    return base::Ok();
  }

 private:
  std::chrono::milliseconds timeout_;
  std::string target_, error_;
};

}  // namespace

std::shared_ptr<base::http::Mux> NewDiagnosticsMux(const std::string& csiEndpoint,
                                                   std::chrono::milliseconds probeTimeout) {
  auto mux = std::make_shared<base::http::Mux>();
  auto process = std::make_shared<base::metrics::Registry>();
  for (auto& c : base::metrics::NewProcessCollectors()) (void)process->Register(std::move(c));
  (void)mux->Handle("/metrics", base::http::MetricsHandler([process] {
    return base::metrics::GatherAll({process.get(), &base::metrics::DefaultRegistry()});
  }));
  auto prober = std::make_shared<Prober>(csiEndpoint, probeTimeout);
  (void)mux->Handle("/healthz", [prober](const base::http::Request&, base::http::Response& r) {
    if (auto st = prober->Probe(); !st) {
      log::Error("Health check failed", st.error());
      r.status = 500;
      r.body = st.error().Message() + "\n";
      return;
    }
    r.body = "ok";
  });
  return mux;
}

base::Result<std::unique_ptr<base::http::Server>> StartDiagnostics(const std::string& address,
                                                                   const std::string& csiEndpoint) {
  auto srv = base::http::Server::Listen(address, NewDiagnosticsMux(csiEndpoint));
  if (!srv) return base::Fail(srv.error());
  (*srv)->Start([address](base::Status st) {
    if (!st && !st.error().SameAs(base::http::ErrServerClosed()))
      log::Error("Diagnostics server failed", st.error(), {{"address", address}});
  });
  log::Info("Serving diagnostics", {{"address", (*srv)->Address()}});
  return srv;
}

}  // namespace csi::driver

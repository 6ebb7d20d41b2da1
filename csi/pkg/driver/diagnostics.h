// The driver's optional diagnostics HTTP server: /metrics (the process's series and the
// management-server request metrics) and /healthz, which calls the CSI Probe of the driver
// through its own endpoint, as a kubelet-side liveness check would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http_server.h"

namespace csi::driver {

// The mux of the diagnostics server for a driver serving CSI at `csiEndpoint`.
std::shared_ptr<base::http::Mux> NewDiagnosticsMux(const std::string& csiEndpoint,
                                                   std::chrono::milliseconds probeTimeout = std::chrono::seconds(3));

// Listens on `address` ("host:port" or ":port") and serves the mux until the process ends.
base::Result<std::unique_ptr<base::http::Server>> StartDiagnostics(const std::string& address,
                                                                   const std::string& csiEndpoint);

}  // namespace csi::driver

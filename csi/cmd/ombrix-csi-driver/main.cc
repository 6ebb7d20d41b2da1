// ombrix-csi-driver: the CSI plug-in of the Ombrix cloud, serving the controller role, the
// node role or both.
#include <cstdio>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/log_flags.h"
#include "base/signals.h"
#include "pkg/cloud/cloud.h"
#include "pkg/driver/diagnostics.h"
#include "pkg/driver/driver.h"
#include "pkg/util/logging.h"

namespace {

using namespace csi;

// Turns the command line into a running driver: an optional first argument picks the role, the
// flag set parses the rest, and the results flow through options and cloud configuration into the
// connector and the driver. Each stage logs its own error and leaves through exitWith, so a later
// stage can rely on the earlier ones having passed. Status 2 means the flags did not parse or help
// was asked for; a failure at another stage gives 1, and a printed version gives 0.
[[noreturn]] void exitWith(int status) { base::log::FlushAndExit(status); }

}  // namespace

int main(int argc, char** argv) {
  // No orderly stop: a termination signal ends the driver at once, also as PID 1; the socket
  // file stays and the next start removes it.
  base::EndOnTerminationSignals();
  // Parse returns its error instead of ending the process, which leaves the choice of status to
  // main.
  base::flags::FlagSet fs("ombrix-csi-driver", base::flags::ErrorHandling::kContinueOnError);
  fs.SetInterspersed(true);
  fs.SetErrorOutput([](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
  bool version = false;
  fs.BoolVar(&version, "version", false, "Show version");
  std::string httpEndpoint;
  fs.StringVar(&httpEndpoint, "http-endpoint", "",
               "The TCP network address where the HTTP server for diagnostics, with /metrics and /healthz, will "
               "listen (example: :8080). The default is empty string, which means the server is disabled.");
  base::log::LogFlags logf;
  logf.AddStructuredFlags(fs);

  std::vector<std::string> args(argv + 1, argv + argc);
  driver::Options options;
  // The mode is removed from args so that Parse sees flags only: "controller --v=6" gives the mode
  // controller and {"--v=6"}. An empty first argument counts as a mode and is refused below;
  // testing empty() first also guards the [0].
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    options.Mode = args[0];
    args.erase(args.begin());
  } else {
    options.Mode = driver::AllMode;
  }
  if (!driver::validateMode(options.Mode)) {
    log::Error(fmt::format("Unknown driver mode {}: Expected {}, {}, or {}", options.Mode, driver::ControllerMode,
                           driver::NodeMode, driver::AllMode));
    exitWith(1);
  }
  // Needs options.Mode set, as the accepted flags depend on the role: --volume-attach-limit parses
  // for node but not for controller.
  options.AddFlags(fs);
  fs.SetUsage([&fs] {
    fs.Print(fmt::format("Usage of {0}:\n  {0} [controller|node|all] [flags]\n\n"
                         "The mode, the first argument, is controller (the CSI controller service), node "
                         "(the CSI node service) or all (both; also when the first argument is a flag).\n\n"
                         "Flags:\n",
                         fs.name()));
    fs.Print(fs.Defaults());
  });
  if (auto st = fs.Parse(args); !st) {
    // The parser has printed the error, or the help request's usage text; both end with status 2.
    exitWith(2);
  }

  // Comes before logf.Apply, so an option error is reported without the logging flags in effect.
  if (auto st = options.Validate(); !st) {
    log::Error("Invalid options", st.error());
    exitWith(1);
  }
  if (auto st = logf.Apply("ombrix-csi-driver"); !st) {
    log::Error("LoggingConfiguration is invalid", st.error());
    exitWith(1);
  }

  // Placed before ReadConfig so that --version works without a cloud-config; bad options still end
  // with 1.
  if (version) {
    auto text = driver::GetVersionJSON();
    if (!text) {
      log::Error("failed to get version", text.error());
      exitWith(1);
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    exitWith(0);
  }

  log::Info("Build", {{"program", "ombrix-csi-driver"},
                      {"version", base::build::kVersion},
                      {"commit", base::build::kGitCommit},
                      {"buildDate", base::build::kDate}});
  auto cfg = cloud::ReadConfig(options.OmbrixConfig);
  if (!cfg) {
    log::Error("Cannot read Ombrix configuration", cfg.error());
    exitWith(1);
  }
  // Without these every request would fail; refused here, naming the file.
  if (auto st = cloud::CheckRequiredKeys(*cfg); !st) {
    // CheckRequiredKeys gets the parsed values, not the path, so the path is added here.
    log::Error("Cannot read Ombrix configuration",
               base::Error::New(fmt::format("{} (cloud-config file {})", st.error().Message(), options.OmbrixConfig)));
    exitWith(1);
  }
  log::Info("Successfully read Ombrix configuration", {{"ombrixconfig", options.OmbrixConfig}});

  base::Context ctx = base::Context::Background();
  // Sends no request yet, so an unreachable api-url is not noticed here.
  auto connector = cloud::New(*cfg);
  if (!connector) {
    log::Error("Failed to initialize driver", connector.error());
    exitWith(1);
  }
  auto drv = driver::New(ctx, *connector, options, nullptr);
  if (!drv) {
    log::Error("Failed to initialize driver", drv.error());
    exitWith(1);
  }
  // Declared outside the if so that the server lives on while Run is serving.
  std::unique_ptr<base::http::Server> diagnostics;
  if (!httpEndpoint.empty()) {
    auto srv = driver::StartDiagnostics(httpEndpoint, options.Endpoint);
    if (!srv) {
      log::Error("Failed to start the diagnostics server", srv.error(), {{"address", httpEndpoint}});
      exitWith(1);
    }
    diagnostics = std::move(*srv);
  }
  if (auto st = (*drv)->Run(ctx); !st) {
    log::Error("Failed to run driver", st.error());
    exitWith(1);
  }
  exitWith(1);
}

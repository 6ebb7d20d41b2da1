// The command lines of ombrix-ccm and ombrix-csi-driver: the first byte picks the program,
// the rest is its argument vector with words cut at NUL bytes. Every vector is read into the
// flags and checked as the program does at start, acting on nothing; it either passes or
// gives an error.
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log_flags.h"
#include "cloudprovider/app.h"
#include "fuzz_input.h"
#include "pkg/driver/driver.h"

namespace {

// ombrix-csi-driver's start: the mode word, then its flags, the log flags and the checks.
void DriverCommandLine(std::vector<std::string> args) {
  namespace driver = csi::driver;
  base::flags::FlagSet fs("ombrix-csi-driver", base::flags::ErrorHandling::kContinueOnError);
  fs.SetInterspersed(true);
  fs.SetOutput([](std::string_view) {});
  fs.SetErrorOutput([](std::string_view) {});
  fs.SetUsage([] {});
  bool version = false;
  fs.BoolVar(&version, "version", false, "Show version");
  base::log::LogFlags logf;
  logf.AddStructuredFlags(fs);
  driver::Options options;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    options.Mode = args[0];
    args.erase(args.begin());
  }
  if (!driver::validateMode(options.Mode)) return;
  options.AddFlags(fs);
  if (auto st = fs.Parse(args); !st) {
    FUZZ_CHECK(!st.error().Message().empty());
    return;
  }
  (void)options.Validate();
  (void)logf.Validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  std::vector<std::string> args;
  if (!in.text.empty())
    for (auto part : fuzz::Parts(in.text)) args.emplace_back(part);
  if (in.selector % 2 == 0) {
    auto st = cloudprovider::app::CheckCommandLine("ombrix-ccm", args);
    if (!st) FUZZ_CHECK(!st.error().Message().empty());
  } else {
    DriverCommandLine(std::move(args));
  }
  return 0;
}

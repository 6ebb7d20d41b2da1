// The mount layer's process runner over the platform's child-process runner.
#include "base/process.h"

#include "pkg/mount/mount.h"

namespace csi::mount {
namespace {

class processRunner : public ProcessRunner {
 public:
  base::Status Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   ProcessResult* out) override {
    base::Command cmd{.program = program, .args = args};
    auto r = base::DefaultProcessRunner()->Run(ctx, cmd);
    // Output is moved out before the error is checked, so a caller still gets what a failing tool
    // printed, for example to quote it in its own error. A null out drops the output but still
    // returns the status.
    if (out) {
      out->Stdout = std::move(r.value.stdout_text);
      out->Stderr = std::move(r.value.stderr_text);
      out->Combined = std::move(r.value.combined);
    }
    if (r.error) return base::Fail(*r.error);
    return base::Ok();
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> NewProcessRunner() { return std::make_shared<processRunner>(); }

}  // namespace csi::mount

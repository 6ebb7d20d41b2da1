// Kubeconfig reading, YAML block style or JSON: every text gives a configuration or an error.
#include "fuzz_input.h"
#include "kube/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = kube::ParseKubeconfig(text, "/nonexistent-dir");
  if (c) FUZZ_CHECK(!c->host.empty());
  (void)kube::ParseKubeconfig(text, "", "other");
  return 0;
}

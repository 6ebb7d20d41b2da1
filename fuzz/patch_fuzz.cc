// Patch application, the client's and kube-sim's: the first byte picks the patch kind, the
// text holds the document and the patch cut at a NUL byte. Every pair gives a patched
// document or an error. The client's patch builders must also turn any document into any
// other: creating a patch from two documents and applying it gives the second.
#include <string>
#include <type_traits>

#include "fuzz_input.h"
#include "kube/patch.h"
#include "patch.h"

namespace {

// kube-sim keeps members sorted, the client keeps their order: each reads its own form, both
// within the nesting limit of every document the client reads.
template <class J>
bool Parse(std::string_view doc_text, std::string_view patch_text, J& doc, J& patch) {
  kube::Json d = kube::ParseJson(doc_text), p = kube::ParseJson(patch_text);
  if (d.is_discarded() || p.is_discarded()) return false;
  if constexpr (std::is_same_v<J, kube::Json>) {
    doc = std::move(d);
    patch = std::move(p);
  } else {
    doc = J::parse(doc_text);
    patch = J::parse(patch_text);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  auto parts = fuzz::Parts(in.text, 2);
  if (parts.size() != 2) return 0;
  unsigned kind = in.selector % 6;
  if (kind >= 2 && kind <= 4) {
    nlohmann::json doc, patch;
    if (!Parse(parts[0], parts[1], doc, patch)) return 0;
    if (kind == 2) (void)kubesim::ApplyJsonPatch(doc, patch);
    if (kind == 3) (void)kubesim::ApplyMergePatch(doc, patch);
    if (kind == 4) (void)kubesim::ApplyStrategicMergePatch(doc, patch);
    return 0;
  }
  kube::Json doc, patch;
  if (!Parse(parts[0], parts[1], doc, patch)) return 0;
  if (kind == 0) (void)kube::ApplyJsonPatch(doc, patch);
  if (kind == 1) (void)kube::ApplyMergePatch(doc, patch);
  if (kind == 5) {
    // Builders: both documents are arbitrary; `patch` plays the modified document.
    // Member order is no part of a JSON object: compare in kube-sim's sorted form.
    auto same = [](const kube::Json& a, const kube::Json& b) {
      return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
    };
    kube::Json jp = kube::CreateJsonPatch(doc, patch);
    auto applied = kube::ApplyJsonPatch(doc, jp);
    FUZZ_CHECK(applied);
    FUZZ_CHECK(same(*applied, patch));
    if (doc.is_object() && patch.is_object()) {
      kube::Json mp = kube::CreateMergePatch(doc, patch);
      // A merge patch cannot carry null members: compare only where none is set.
      if (patch.dump().find("null") == std::string::npos) FUZZ_CHECK(same(kube::ApplyMergePatch(doc, mp), patch));
    }
  }
  return 0;
}

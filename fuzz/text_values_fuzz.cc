// Short texts from outside with a grammar of their own: the first byte picks the reader.
// Resource quantities (the snapshot client's and the sidecars'), label selectors (the
// client's and kube-sim's), field selectors, RFC 3339 times (the client's and the snapshot
// client's) and the management server's version texts. Whatever reads must print back to a
// text that reads the same.
#include <string>

#include "ccm/version.h"
#include "csisidecars/sidecars.h"
#include "fuzz_input.h"
#include "kube/meta.h"
#include "kube/selector.h"
#include "selectors.h"
#include "kube/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::Split(data, size);
  const std::string text(in.text);
  switch (in.selector % 8) {
    case 0: {
      auto q = kube::runtime::Quantity::Parse(text);
      if (q) {
        auto again = kube::runtime::Quantity::Parse(q->String());
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->Value() == q->Value());
      }
      break;
    }
    case 1: {
      auto b = csisidecars::ParseQuantity(text);
      if (b && *b >= 0) {
        auto again = csisidecars::ParseQuantity(csisidecars::FormatQuantity(*b));
        FUZZ_CHECK(again && *again == *b);
      }
      break;
    }
    case 2: {
      auto s = kube::LabelSelector::Parse(text);
      if (s) {
        auto again = kube::LabelSelector::Parse(s->String());
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->String() == s->String());
        (void)s->Matches({{"a", "b"}, {"app", "web"}});
      }
      break;
    }
    case 3: {
      auto s = kubesim::LabelSelector::Parse(text);
      if (s) (void)s->Matches(nlohmann::json::parse(R"({"metadata":{"labels":{"a":"b","app":"web"}}})"));
      break;
    }
    case 4: {
      auto s = kubesim::FieldSelector::Parse(text, {"spec.nodeName", "status.phase"});
      if (s) {
        (void)s->Matches(nlohmann::json::parse(R"({"metadata":{"name":"a"},"spec":{"nodeName":"n"}})"));
        (void)s->PinnedName();
      }
      break;
    }
    case 5: {
      auto t = kube::ParseTime(text);
      if (t) {
        auto again = kube::ParseTime(kube::FormatMicroTime(*t));
        FUZZ_CHECK(again);
        FUZZ_CHECK(*again == *t);
      }
      break;
    }
    case 6: {
      auto t = kube::runtime::ParseRFC3339(text);
      if (t) {
        auto again = kube::runtime::ParseRFC3339(kube::runtime::FormatRFC3339(*t));
        FUZZ_CHECK(again);
        FUZZ_CHECK(*again == *t);
      }
      break;
    }
    case 7: {
      (void)ccm::FirstThreeParts(text);
      auto v = ccm::ParseTolerant(text);
      auto strict = ccm::ParseSemVer(text);
      if (strict) {
        auto again = ccm::ParseSemVer(strict->String());
        FUZZ_CHECK(again);
        FUZZ_CHECK(*again == *strict);
        FUZZ_CHECK(v);
      }
      break;
    }
  }
  return 0;
}

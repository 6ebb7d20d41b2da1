// Query encoding of deleteTags: a tag's value is sent only when it is not empty, while the
// index still counts every key.
#include <fmt/format.h>

#include "ombrix/ombrix.h"

namespace ombrix::hooks {

void encodeDeleteTags(const ParamsBase& p, Values& out) {
  for (const auto& [key, v] : p.values_()) {
    if (key != "tags") {
      if (const auto* m = p.meta_().Find(key)) detail::EncodeParam(*m, v, out);
      continue;
    }
    const auto* tags = std::get_if<StringMap>(&v);
    if (!tags) continue;
    std::size_t i = 0;
    for (const auto& [k, val] : *tags) {  // ascending byte order of the keys
      SetValue(out, fmt::format("tags[{}].key", i), k);
      if (!val.empty()) SetValue(out, fmt::format("tags[{}].value", i), val);
      ++i;
    }
  }
}

}  // namespace ombrix::hooks

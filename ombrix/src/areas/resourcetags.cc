// deleteTags: its `tags` map names the tags to remove. Every key is sent as tags[i].key, its
// value as tags[i].value only when the value is not empty; i counts every key in ascending
// byte order. The other parameters encode as usual.
#include <string>

#include "ombrix/ombrix.h"

namespace ombrix::hooks {

void encodeDeleteTags(const ParamsBase& p, Values& out) {
  const auto& meta = p.meta_();
  for (const auto& [key, value] : p.values_()) {
    const auto* m = meta.Find(key);
    if (!m) continue;
    const auto* tags = std::get_if<StringMap>(&value);
    if (key != "tags" || !tags) {
      detail::EncodeParam(*m, value, out);
      continue;
    }
    std::size_t i = 0;
    for (const auto& [k, v] : *tags) {  // std::map: ascending byte order
      const std::string at = "tags[" + std::to_string(i) + "]";
      SetValue(out, at + ".key", k);
      if (!v.empty()) SetValue(out, at + ".value", v);
      ++i;
    }
  }
}

}  // namespace ombrix::hooks

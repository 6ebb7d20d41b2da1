// JSON text written straight from values, byte for byte as the Json tree's dump() writes it:
// no spaces, texts escaped as dump escapes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

class JsonWriter {
 public:
  std::string out;
  // Turns false on a text that is not UTF-8, where dump() decides what happens.
  bool ok = true;

  void String(std::string_view s);
  // An object member's key, after a comma unless it is the object's first.
  void Key(std::string_view k) {
    if (out.back() != '{') out += ',';
    String(k);
    out += ':';
  }
  void Int(std::int64_t v);
  void StringMap(const std::map<std::string, std::string>& m) {
    out += '{';
    for (const auto& [k, v] : m) {
      Key(k);
      String(v);
    }
    out += '}';
  }
  void StringList(const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      String(v[i]);
    }
    out += ']';
  }
};

}  // namespace kube

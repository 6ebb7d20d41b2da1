// JSON text written straight from values, byte for byte as the Json tree's dump() writes it:
// no spaces, texts escaped as dump escapes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
};

}  // namespace kube

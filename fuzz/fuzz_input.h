// Small helpers shared by the fuzz entries: an input is a selector byte followed by text,
// and some entries cut the text into parts at NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace fuzz {

struct Input {
  unsigned selector = 0;  // the first byte (0 for an empty input)
  std::string_view text;  // everything after it
};

inline Input Split(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// The parts of `text` between NUL bytes (always at least one).
inline std::vector<std::string_view> Parts(std::string_view text, std::size_t max = 64) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (out.size() + 1 < max) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// Aborts so that the fuzzer (and the corpus test) reports a broken expectation as a crash.
#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_abort();                                                             \
    }                                                                                \
  } while (0)

}  // namespace fuzz

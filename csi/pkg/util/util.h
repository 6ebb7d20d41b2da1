// Small helpers of the driver: size conversions and endpoint parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace csi::util {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Bytes to GiB, rounding up at each of three divisions by 1024.
constexpr std::int64_t RoundUpBytesToGB(std::int64_t bytes) {
  for (int i = 0; i < 3; ++i) bytes = (bytes + 1023) / 1024;
  return bytes;
}
constexpr std::int64_t GigaBytesToBytes(std::int64_t gib) { return gib * kGiB; }

struct Endpoint {
  std::string network;  // "unix" or "tcp"
  std::string address;
};

// Parses "unix://path" or "tcp://host:port". For unix endpoints, removes a stale file at the
// socket path (a missing file is no error).
base::Result<Endpoint> ParseEndpoint(std::string_view endpoint);
// The same without touching the file system.
base::Result<Endpoint> ParseEndpointAddress(std::string_view endpoint);

// Go-style %q: the text in double quotes with escapes.
std::string Quote(std::string_view s);

}  // namespace csi::util

// Small helpers of the driver: size conversions and endpoint parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace csi::util {

inline constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The largest size in GiB whose byte count a signed 64-bit number holds.
inline constexpr std::int64_t kMaxGigaBytes = INT64_MAX / kGiB;

// Bytes to GiB, rounding up at each of three divisions by 1024; exact over the whole range.
constexpr std::int64_t RoundUpBytesToGB(std::int64_t bytes) {
  for (int i = 0; i < 3; ++i) bytes = bytes / 1024 + (bytes % 1024 > 0 ? 1 : 0);
  return bytes;
}
// GiB to bytes, saturating beyond ±kMaxGigaBytes (callers refuse such sizes first).
constexpr std::int64_t GigaBytesToBytes(std::int64_t gib) {
  if (gib > kMaxGigaBytes) return INT64_MAX;
  if (gib < -kMaxGigaBytes) return INT64_MIN;
  return gib * kGiB;
}
// Whether a requested byte count can be a volume's size: not negative, and its round-up to
// whole GiB still countable in bytes.
constexpr bool IsSupportedSize(std::int64_t bytes) {
  return bytes >= 0 && RoundUpBytesToGB(bytes) <= kMaxGigaBytes;
}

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

/*
 * Converts Kubernetes storage sizes to byte counts and back, for the sizes exchanged between
 * claims, volumes and the driver.
 */
#include <cctype>
#include <limits>
#include <string>
#include <utility>

#include "csisidecars/sidecars.h"

namespace csisidecars {

base::Result<std::int64_t> ParseQuantity(const std::string& q) {
  static const std::pair<const char*, std::int64_t> kSuffixes[] = {
      {"Ki", 1LL << 10}, {"Mi", 1LL << 20}, {"Gi", 1LL << 30}, {"Ti", 1LL << 40}, {"Pi", 1LL << 50},
      {"k", 1000LL},     {"M", 1000000LL},  {"G", 1000000000LL}, {"T", 1000000000000LL},
      {"P", 1000000000000000LL}, {"", 1}};
  std::size_t i = 0;
  while (i < q.size() && std::isdigit(static_cast<unsigned char>(q[i]))) ++i;
  if (i == 0) return base::Fail("invalid quantity \"" + q + "\"");
  std::string suffix = q.substr(i);
  // The whole rest must equal a suffix: "1.5Gi" leaves ".5Gi" and is refused.
  for (const auto& [s, mult] : kSuffixes) {
    if (suffix != s) continue;
    std::int64_t n = 0;
    for (std::size_t k = 0; k < i; ++k) {
      int d = q[k] - '0';
      // Tested before multiplying, because signed overflow is undefined.
      if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return base::Fail("quantity \"" + q + "\" is too large");
      n = n * 10 + d;
    }
    if (n > std::numeric_limits<std::int64_t>::max() / mult) return base::Fail("quantity \"" + q + "\" is too large");
    return n * mult;
  }
  return base::Fail("invalid quantity \"" + q + "\"");
}

std::string FormatQuantity(std::int64_t bytes) {
  static const std::pair<const char*, std::int64_t> kUnits[] = {
      {"Pi", 1LL << 50}, {"Ti", 1LL << 40}, {"Gi", 1LL << 30}, {"Mi", 1LL << 20}, {"Ki", 1LL << 10}};
  // The largest unit that divides evenly wins, so nothing is rounded: 1610612736 is no whole Gi
  // and prints as "1536Mi". Zero prints as "0".
  if (bytes > 0)
    for (const auto& [s, mult] : kUnits)
      if (bytes % mult == 0) return std::to_string(bytes / mult) + s;
  return std::to_string(bytes);
}

}  // namespace csisidecars

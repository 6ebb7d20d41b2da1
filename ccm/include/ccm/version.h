// Semantic versions (2.0.0 precedence) and the tolerant reading of server version texts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ccm {

struct SemVer {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::vector<std::variant<std::uint64_t, std::string>> Pre;  // pre-release identifiers
  std::vector<std::string> Build;                             // ignored by comparisons

  std::string String() const;
};

// Precedence order; build identifiers do not count.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

// Strict MAJOR.MINOR.PATCH[-pre][+build].
base::Result<SemVer> ParseSemVer(std::string_view text);
// Tolerant: white space and one leading "v" dropped, leading zeros removed, missing minor and
// patch filled with 0 (a short version may not carry "-" or "+").
base::Result<SemVer> ParseTolerant(std::string_view text);

// The first three dot-separated parts of a server version text ("4.22.0.1" -> "4.22.0").
std::string FirstThreeParts(std::string_view text);

// Every piece of `s` between the separators, empty ones included ("" gives one empty piece).
std::vector<std::string> SplitAll(std::string_view s, char sep);

// The version from which a rule's source CIDR list can be updated in place.
const SemVer& CidrUpdateVersion();  // 4.22.0

}  // namespace ccm

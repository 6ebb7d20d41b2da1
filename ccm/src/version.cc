/*
 * Parses, prints and orders semantic versions. ParseTolerant tidies loosely written text and hands
 * it to the strict ParseSemVer, which splits off build and pre-release parts before it reads the
 * three numbers. Pre-release identifiers are stored as either numbers or texts, and the ordering
 * depends on that distinction. Failures come back as error results, and no state is kept apart
 * from one constant version.
 */
#include "ccm/version.h"

#include <charconv>

#include <fmt/format.h>

namespace ccm {

// Returns one part more than there are separators, empty ones included: "4..2" gives "4", "" and
// "2", and empty input gives one empty string. The parsers rely on this to notice missing parts.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::uint64_t> Number(std::string_view s, std::string_view what) {
  if (!AllDigits(s)) return base::Fail(fmt::format("Invalid character(s) found in {} \"{}\"", what, std::string(s)));
  // A lone "0" passes, while "04" is refused. ParseTolerant strips such zeros beforehand.
  if (s.size() > 1 && s[0] == '0') return base::Fail(fmt::format("{} number must not contain leading zeroes \"{}\"", what, std::string(s)));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // All characters are digits here, so this catches values above 18446744073709551615, the largest
  // that 64 bits hold.
  if (ec != std::errc() || p != s.data() + s.size()) return base::Fail(fmt::format("{} number out of range \"{}\"", what, std::string(s)));
  return v;
}

}  // namespace

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  for (std::size_t i = 0; i < Pre.size(); ++i) {
    out += i == 0 ? "-" : ".";
    if (auto* n = std::get_if<std::uint64_t>(&Pre[i])) out += std::to_string(*n);
    else out += std::get<std::string>(Pre[i]);
  }
  for (std::size_t i = 0; i < Build.size(); ++i) out += (i == 0 ? "+" : ".") + Build[i];
  return out;
}

// Build is not compared, so versions that differ only there rank as equal. In rising order:
// 1.0.0-alpha, 1.0.0-alpha.1, 1.0.0.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.Major <=> b.Major; c != 0) return c;
  if (auto c = a.Minor <=> b.Minor; c != 0) return c;
  if (auto c = a.Patch <=> b.Patch; c != 0) return c;
  if (a.Pre.empty() && b.Pre.empty()) return std::strong_ordering::equal;
  if (a.Pre.empty()) return std::strong_ordering::greater;  // a release ranks above its pre-releases
  if (b.Pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); ++i) {
    const auto& x = a.Pre[i];
    const auto& y = b.Pre[i];
    if (x.index() != y.index()) return x.index() <=> y.index();  // numbers rank below texts
    if (x.index() == 0) {
      if (auto c = std::get<0>(x) <=> std::get<0>(y); c != 0) return c;
    } else {
      int c = std::get<1>(x).compare(std::get<1>(y));
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // All shared identifiers are equal at this point, so the version with more of them ranks higher.
  return a.Pre.size() <=> b.Pre.size();
}

base::Result<SemVer> ParseSemVer(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view build, pre;
  // Build data must come off first because it may contain hyphens: in "1.2.3+a-b" the hyphen does
  // not start a pre-release.
  if (auto p = core.find('+'); p != std::string_view::npos) {
    build = core.substr(p + 1);
    core = core.substr(0, p);
    if (build.empty()) return base::Fail("Build meta data can not be empty");
  }
  if (auto p = core.find('-'); p != std::string_view::npos) {
    pre = core.substr(p + 1);
    core = core.substr(0, p);
    if (pre.empty()) return base::Fail("Prerelease meta data can not be empty");
  }
  auto parts = SplitAll(core, '.');
  if (parts.size() != 3) return base::Fail("No Major.Minor.Patch elements found");
  auto major = Number(parts[0], "Major");
  if (!major) return base::Fail(major.error());
  auto minor = Number(parts[1], "Minor");
  if (!minor) return base::Fail(minor.error());
  auto patch = Number(parts[2], "Patch");
  if (!patch) return base::Fail(patch.error());
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  if (!pre.empty()) {
    for (auto& id : SplitAll(pre, '.')) {
      if (!IdentChars(id)) return base::Fail(fmt::format("Invalid character(s) found in prerelease \"{}\"", id));
      // Digit-only identifiers are stored as numbers so that rc.2 ranks below rc.10; as text the
      // order would be reversed. Number also refuses "01" here, whereas build identifiers stay
      // text and may have leading zeros.
      if (AllDigits(id)) {
        auto n = Number(id, "Prerelease");
        if (!n) return base::Fail(n.error());
        v.Pre.emplace_back(*n);
      } else {
        v.Pre.emplace_back(id);
      }
    }
  }
  if (!build.empty()) {
    for (auto& id : SplitAll(build, '.')) {
      if (!IdentChars(id)) return base::Fail(fmt::format("Invalid character(s) found in build meta data \"{}\"", id));
      v.Build.push_back(id);
    }
  }
  return v;
}

// Accepts surrounding whitespace, one leading "v", zero-padded numbers and missing parts, so "
// v4.09" reads as 4.9.0. Four-part text still fails, because its extra dot reaches ParseSemVer.
base::Result<SemVer> ParseTolerant(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // At most three parts: the third keeps any further dots.
  std::vector<std::string> parts;
  std::string_view rest = text;
  for (int i = 0; i < 2; ++i) {
    auto p = rest.find('.');
    if (p == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, p));
    rest = rest.substr(p + 1);
  }
  parts.emplace_back(rest);
  for (auto& part : parts) {
    if (part.size() <= 1) continue;
    auto nz = part.find_first_not_of('0');
    part = nz == std::string::npos ? std::string() : part.substr(nz);
    // Stripping zeros can remove the number itself: "00" becomes empty and "0-rc1" becomes "-rc1".
    // Putting one zero back restores "0" and "0-rc1".
    if (part.empty() || part[0] < '0' || part[0] > '9') part = "0" + part;
  }
  if (parts.size() < 3) {
    // Padding goes at the end, so "1.2-rc1" would otherwise turn into "1.2-rc1.0", with the added
    // zero inside the pre-release.
    if (parts.back().find_first_of("+-") != std::string::npos)
      return base::Fail("Short version cannot contain PreRelease/Build meta data");
    while (parts.size() < 3) parts.emplace_back("0");
  }
  return ParseSemVer(fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]));
}

std::string FirstThreeParts(std::string_view text) {
  auto parts = SplitAll(text, '.');
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) out += (i ? "." : "") + parts[i];
  return out;
}

// Built on first use and kept until the program ends, so the reference stays valid. Pre-releases
// of 4.22.0 compare below it.
const SemVer& CidrUpdateVersion() {
  static const SemVer v{4, 22, 0, {}, {}};
  return v;
}

}  // namespace ccm

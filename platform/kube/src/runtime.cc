/*
 * Converts Kubernetes API values between their text, JSON and C++ forms: times, quantities,
 * group/version/kind names, object metadata and references. The parsers for times and quantities
 * report failure through base::Result, while the JSON readers throw DecodeError and put the
 * offending key in front of the parser's message. A Scheme ties C++ types to kinds, and
 * GetReference falls back on it when an object does not carry its own kind. Times are kept as
 * whole seconds since the Unix epoch, so a fraction of a second does not survive a round trip.
 */
#include "kube/runtime.h"

#include "kube/fields.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>


namespace kube::runtime {

namespace {

// Reads exactly n decimal digits at pos. The length test comes first, so callers may probe past
// the end of s, and out is written only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnixNanos(std::int64_t nanos) {
  std::int64_t secs = nanos / 1000000000;
  // Division truncates toward zero, so negative times need one step down to round to the earlier
  // second: -1 ns gives 0 with remainder -1 and becomes second -1.
  if (nanos % 1000000000 < 0) --secs;
  return Time{secs};
}

std::string FormatRFC3339(const Time& t) {
  std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return base::Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s));
  };
  int y, mo, d, h, mi, se;
  // The size test must come before the direct indexing of s[4] to s[16]. Twenty characters is the
  // shortest valid form, "2024-01-02T03:04:05Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is accepted for leap seconds; the sum below simply carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  // February is listed with 29 days, and the leap test then refuses day 29 in ordinary years: 2000
  // is a leap year, 1900 is not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  std::size_t pos = 19;
  // Fraction digits are checked and skipped but not kept, so "05.9Z" reads as second 5. A point
  // without a digit after it is refused.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The bound on pos + 3 must precede the read of the colon, since the first Digits call proves
    // only that the two hour digits exist.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset says how far local time is ahead of UTC, so it is subtracted later: 12:00 with
    // "+02:00" gives 7200 and ends as 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  std::int64_t secs = DaysFromCivil(y, mo, d) * 86400 +
                      h * 3600 + mi * 60 + se - offset;
  // An offset can carry the time out of the four-digit years, which the text form (and so
  // every write back) cannot hold.
  static const std::int64_t kFirst = DaysFromCivil(0, 1, 1) * 86400;
  static const std::int64_t kEnd = DaysFromCivil(10000, 1, 1) * 86400;
  // The upper bound is exclusive. For example, 9999-12-31T23:59:59-01:00 passes the field checks
  // but lands in year 10000 and fails here.
  if (secs < kFirst || secs >= kEnd)
    return base::Fail(fmt::format("parsing time \"{}\" as RFC 3339: year outside of range [0,9999]", s));
  return Time{secs};
}

// --- Quantity ---------------------------------------------------------------------------

base::Result<Quantity> Quantity::Parse(std::string_view text) {
  auto bad = [&] { return base::Fail(fmt::format("quantity \"{}\": unable to parse quantity's suffix", text)); };
  std::string_view s = text;
  if (s.empty()) return base::Fail("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    ++i;
  }
  // The number is held as an integer without its point, and frac counts the digits after the
  // point. "1.5Gi" becomes num 15 and frac 1, then 15 * 1024^3 / 10 = 1610612736, with no floating
  // point involved.
  __int128 num = 0;
  int frac = 0, digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (dot) return bad();
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    // Counting starts at the first nonzero digit, so leading zeros are free. Thirty digits keep
    // num well inside 128 bits; past that, a further digit before the point is an error, while one
    // after it is skipped.
    if (digits < 30) {
      num = num * 10 + (c - '0');
      if (dot) ++frac;
      if (num != 0) ++digits;
    } else if (!dot) {
      return base::Fail(fmt::format("quantity \"{}\" is too large", text));
    }
  }
  // Refuses text without a number, such as "Ki" or "+". A plain "0" also leaves digits at 0, so
  // the position i is what tells the two apart.
  if (digits == 0 && num == 0 && (i == 0 || (i == 1 && (s[0] == '+' || s[0] == '-')))) return bad();
  std::string_view suffix = s.substr(i);
  __int128 mulNum = 1, mulDen = 1;
  Format format = Format::DecimalSI;
  // b^e, or 0 when it passes 128 bits.
  auto pow = [](__int128 b, int e) {
    __int128 r = 1;
    while (e-- > 0)
      if (__builtin_mul_overflow(r, b, &r)) return __int128{0};
    return r;
  };
  static const std::pair<std::string_view, int> kBin[] = {{"Ki", 1}, {"Mi", 2}, {"Gi", 3},
                                                          {"Ti", 4}, {"Pi", 5}, {"Ei", 6}};
  // The empty suffix stands for a plain number. "E" alone matches here as 10^18, so only an "e" or
  // "E" followed by more text, as in "1E3", gets to the exponent branch.
  static const std::pair<std::string_view, int> kDec[] = {{"n", -9}, {"u", -6}, {"m", -3}, {"", 0},
                                                          {"k", 3},  {"M", 6},  {"G", 9},  {"T", 12},
                                                          {"P", 15}, {"E", 18}};
  bool found = false;
  for (auto& [sfx, e] : kBin) {
    if (suffix == sfx) {
      mulNum = pow(1024, e);
      format = Format::BinarySI;
      found = true;
    }
  }
  for (auto& [sfx, e] : kDec) {
    if (!found && suffix == sfx) {
      // Negative powers go into the denominator so that the arithmetic stays in integers: "100m"
      // is 100 / 1000.
      if (e >= 0) mulNum = pow(10, e); else mulDen = pow(10, -e);
      found = true;
    }
  }
  if (!found && !suffix.empty() && (suffix[0] == 'e' || suffix[0] == 'E')) {
    int e = 0;
    // std::from_chars accepts a minus sign but no plus, so a plus is stepped over first. A bare
    // "e" leaves an empty range and fails.
    auto r = std::from_chars(suffix.data() + 1 + (suffix.size() > 1 && suffix[1] == '+'),
                             suffix.data() + suffix.size(), e);
    if (r.ec != std::errc() || r.ptr != suffix.data() + suffix.size() || e > 30 || e < -30) return bad();
    if (e >= 0) mulNum = pow(10, e); else mulDen = pow(10, -e);
    found = true;
  }
  if (!found) return bad();
  // Thirty digits times a suffix of up to 10^30 can pass even 128 bits.
  const __int128 scale = pow(10, frac);
  // Zeros right after the point raise frac without raising digits, so frac can pass 38, where
  // 10^frac no longer fits and pow returns 0.
  if (scale == 0 || __builtin_mul_overflow(mulDen, scale, &mulDen))
    return base::Fail(fmt::format("quantity \"{}\" has too many digits", text));
  __int128 n = 0;
  // The magnitude is checked before the sign is applied, so "8Ei" (2^63) is too large and "-8Ei"
  // is refused as well.
  if (__builtin_mul_overflow(num, mulNum, &n) || n / mulDen > static_cast<__int128>(INT64_MAX)) {
    return base::Fail(fmt::format("quantity \"{}\" is too large", text));
  }
  Quantity q;
  q.format_ = format;
  // The value is cut toward zero: "2.5" stores 2 and "-0.5" stores 0. In such cases exact_ is
  // false, raw_ keeps the text for String, and fracSign_ keeps the sign that a stored 0 would
  // lose.
  q.value_ = static_cast<std::int64_t>(n / mulDen) * (neg ? -1 : 1);
  q.exact_ = n % mulDen == 0;
  if (!q.exact_) {
    q.raw_ = std::string(text);
    q.fracSign_ = neg ? -1 : 1;
  }
  return q;
}

std::string Quantity::String() const {
  // An inexact value cannot be rebuilt from value_, so the text it was parsed from is returned
  // unchanged.
  if (!exact_) return raw_;
  // Zero divides by each unit, so without this case the loop below would give it the largest
  // suffix.
  if (value_ == 0) return "0";
  const std::int64_t v = value_;
  static const char* const kBinary[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  static const char* const kDecimal[] = {"k", "M", "G", "T", "P", "E"};
  const bool binary = format_ == Format::BinarySI;
  const std::int64_t base = binary ? 1024 : 1000;
  // The largest unit that divides the value exactly.
  int best = -1;
  std::int64_t unit = 1;
  std::int64_t div = 1;
  // If one unit does not divide the value, no larger one does, so the loop can stop there. Binary
  // 1610612736 divides by Ki and Mi but not Gi and prints as "1536Mi"; 1536 prints without a
  // suffix. The sixth unit, 2^60 or 10^18, still fits 64 bits.
  for (int k = 0; k < 6; ++k) {
    unit *= base;
    if (v % unit != 0) break;
    best = k;
    div = unit;
  }
  if (best < 0) return fmt::format("{}", v);
  return fmt::format("{}{}", v / div, (binary ? kBinary : kDecimal)[best]);
}

// --- Group, version, kind ----------------------------------------------------------------

std::string GroupVersion::String() const {
  // The core group has an empty name and is written as the version alone, "v1" rather than "/v1".
  if (group.empty()) return version;
  return group + "/" + version;
}

std::string GroupResource::String() const {
  if (group.empty()) return resource;
  return resource + "." + group;
}

// Inverse of GroupVersion::String: "apps/v1" splits into group "apps" and version "v1", while "v1"
// has no slash and leaves the group empty.
GroupVersionKind GroupVersionKindOf(const TypeMeta& t) {
  GroupVersionKind gvk;
  gvk.kind = t.kind;
  auto slash = t.apiVersion.find('/');
  if (slash == std::string::npos) {
    gvk.version = t.apiVersion;
  } else {
    gvk.group = t.apiVersion.substr(0, slash);
    gvk.version = t.apiVersion.substr(slash + 1);
  }
  return gvk;
}

void SetGroupVersionKind(TypeMeta& t, const GroupVersionKind& gvk) {
  t.apiVersion = GroupVersion{gvk.group, gvk.version}.String();
  if (gvk.group.empty() && gvk.version.empty()) t.apiVersion.clear();
  t.kind = gvk.kind;
}

// --- Scheme ----------------------------------------------------------------------------

void Scheme::AddKnownType(const GroupVersion& gv, const std::string& kind, std::type_index type) {
  GroupVersionKind gvk{gv.group, gv.version, kind};
  // A type maps to the kind registered last, whereas known_ keeps each kind it was ever registered
  // under, so Recognizes still accepts the earlier ones.
  kinds_.insert_or_assign(type, gvk);
  known_.insert(gvk);
}

// Makes Recognizes accept a kind that has no C++ type; ObjectKind cannot find it by type.
void Scheme::AddKnownKind(const GroupVersion& gv, const std::string& kind) {
  known_.insert(GroupVersionKind{gv.group, gv.version, kind});
}

base::Result<GroupVersionKind> Scheme::ObjectKind(std::type_index type) const {
  auto it = kinds_.find(type);
  if (it == kinds_.end()) {
    return base::Fail(fmt::format("no kind is registered for the type {}", type.name()));
  }
  return it->second;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return known_.contains(gvk); }

base::Result<ObjectReference> GetReference(const Scheme& scheme, const Object& obj) {
  const ObjectMeta* m = obj.GetObjectMeta();
  if (m == nullptr) return base::Fail("object has no meta");
  GroupVersionKind gvk = GroupVersionKindOf(obj.GetObjectKind());
  // Only an empty kind triggers the lookup, and the scheme's answer then replaces the group and
  // version too, even if the object had an apiVersion.
  if (gvk.kind.empty()) {
    auto k = scheme.ObjectKind(obj.Type());
    if (!k) return std::unexpected(k.error());
    gvk = *k;
  }
  ObjectReference ref;
  ref.kind = gvk.kind;
  ref.apiVersion = GroupVersion{gvk.group, gvk.version}.String();
  ref.name = m->name;
  ref.namespace_ = m->namespace_;
  ref.uid = m->uid;
  ref.resourceVersion = m->resourceVersion;
  return ref;
}

// Builds "namespace/name", or the bare name for an object without a namespace.
std::string MetaNamespaceKey(const ObjectMeta& m) {
  if (m.namespace_.empty()) return m.name;
  return m.namespace_ + "/" + m.name;
}

// --- JSON ------------------------------------------------------------------------------

const Json& ObjectMember(const Json& j, std::string_view key) {
  // A static empty object stands in for a missing member, so the returned reference stays valid
  // and callers can read on without a null check.
  static const Json kEmpty = Json::object();
  const Json* m = Member(j, key);
  if (m == nullptr) return kEmpty;
  if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
  return *m;
}

// A missing key gives nullopt, while a string or a fraction under the key throws, so callers can
// tell unset from malformed.
std::optional<std::int64_t> OptInt64(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  }
  throw DecodeError(fmt::format("{}: expected a 64-bit integer", key));
}

Json EncodeTime(const Time& t) {
  if (t.IsZero()) return nullptr;
  return FormatRFC3339(t);
}

std::optional<Time> DecodeOptionalTime(const Json& j, std::string_view key) {
  auto s = GetOptString(j, key);
  if (!s) return std::nullopt;
  auto t = ParseRFC3339(*s);
  if (!t) throw DecodeError(fmt::format("{}: {}", key, t.error().Message()));
  // A zero time counts as unset, in line with EncodeTime, which writes it as null.
  if (t->IsZero()) return std::nullopt;
  return *t;
}

Quantity Codec<Quantity>::Read(const Json& j, std::string_view key, unsigned) {
  const Json* q = Member(j, key);
  if (q == nullptr) return Quantity{};
  std::string text;
  if (q->is_string()) {
    text = q->get<std::string>();
  } else if (q->is_number()) {
    // JSON numbers go through the same text parser as strings, so 2 and "2" give the same
    // quantity.
    text = q->dump();
  } else {
    throw DecodeError(fmt::format("{}: expected a quantity", key));
  }
  auto parsed = Quantity::Parse(text);
  if (!parsed) throw DecodeError(fmt::format("{}: {}", key, parsed.error().Message()));
  return *parsed;
}

std::map<std::string, std::string> Codec<std::map<std::string, std::string>>::Read(const Json& j,
                                                                                   std::string_view key,
                                                                                   unsigned) {
  std::map<std::string, std::string> out;
  const Json* m = Member(j, key);
  if (m == nullptr) return out;
  if (!m->is_object()) throw DecodeError(fmt::format("{}: expected an object", key));
  for (auto& [k, v] : m->items()) {
    // One value of the wrong type fails the whole map, and the message names the entry as key.k.
    if (!v.is_string()) throw DecodeError(fmt::format("{}.{}: expected a string", key, k));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

std::vector<std::string> Codec<std::vector<std::string>>::Read(const Json& j, std::string_view key, unsigned) {
  std::vector<std::string> out;
  const Json* m = Member(j, key);
  if (m == nullptr) return out;
  if (!m->is_array()) throw DecodeError(fmt::format("{}: expected an array", key));
  for (auto& v : *m) {
    if (!v.is_string()) throw DecodeError(fmt::format("{}: expected strings", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json EncodeObjectMeta(const ObjectMeta& m) { return EncodeFields(m); }

ObjectMeta DecodeObjectMeta(const Json& j) {
  if (!j.is_object()) throw DecodeError("metadata: expected an object");
  return DecodeFields<ObjectMeta>(j);
}

Json EncodeListMeta(const ListMeta& m) { return EncodeFields(m); }
ListMeta DecodeListMeta(const Json& j) { return DecodeFields<ListMeta>(j); }

}  // namespace kube::runtime

namespace kube {

ObjectReference DecodeObjectReference(const Json& j) { return runtime::DecodeFields<ObjectReference>(j); }
Json EncodeObjectReference(const ObjectReference& r) { return runtime::EncodeFields(r); }

}  // namespace kube

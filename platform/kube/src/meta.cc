/*
 * Converts Kubernetes object metadata, timestamps and keys between their text or JSON form and C++
 * values. Text is parsed by simdjson where that gives the same value as the reference parser,
 * which handles the rest. Typed getters read members from the resulting tree and throw DecodeError
 * on a wrong type; the setters write members back and remove those without a value. The metadata
 * decoders and encoder are built on these helpers. Small documents share one parser per thread, so
 * an element handed out by ReadDocument lasts only until that thread's next small parse.
 */
#include "kube/meta.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/cpu.h"
#include "kube/json_text.h"
#include "kube/json_view.h"

namespace kube {
namespace {

std::string FormatWithFraction(WallTime t, bool micros) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so that the fraction is not negative before 1970: half a second
  // before the epoch gives second -1 and 500000 microseconds, printed as 23:59:59.500000.
  auto secs = floor<seconds>(t);
  auto us = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  if (micros)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool IsLeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseTime checks that before it calls.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Being noreturn, it can end a function that returns a value, as in GetOptInt.
[[noreturn]] void WrongType(std::string_view key, const char* want) {
  throw DecodeError(fmt::format("member \"{}\" is not {}", key, want));
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division towards zero would put year -1 into era 0; the shift by 399 makes it era -1, with
  // year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The fraction gives the days before each month counted from March: 0 for March, 31 for April,
  // 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, the era 4 and the year of the era 369, so doe is 135080;
  // 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

std::string FormatTime(WallTime t) { return FormatWithFraction(t, false); }
std::string FormatMicroTime(WallTime t) { return FormatWithFraction(t, true); }

// Reads a date and time with a required zone, "Z" or an offset such as "+01:00", and returns the
// moment in UTC. Text after the zone is refused.
base::Result<WallTime> ParseTime(std::string_view s) {
  auto bad = [&] { return base::Fail(fmt::format("invalid time \"{}\"", s)); };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the fixed positions are indexed, and the order of these
  // conditions matters for that. Twenty characters are the 19 up to the seconds and at least a
  // zone letter.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  // The day gets a rough check here and its exact one below, once the month is known to be valid.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the sixth are read but dropped, not rounded: ".1234567" gives 123456.
      if (digits < 6) micros = micros * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to microseconds: ".5" was read as 5 and becomes 500000.
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    // Local time with "+" is ahead of UTC, so the offset is subtracted later:
    // 2024-03-01T00:30:00+01:00 is 2024-02-29T23:30:00Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (d > DaysInMonth(y, mo)) return bad();
  // Whole seconds in 64 bits first: the time point's own range (nanoseconds) is narrower
  // than four-digit years, and a value outside it must not wrap into another date.
  std::int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr std::int64_t kMin = duration_cast<seconds>(WallTime::min().time_since_epoch()).count();
  constexpr std::int64_t kMax = duration_cast<seconds>(WallTime::max().time_since_epoch()).count();
  // The bounds themselves are refused too, which leaves room to add the microseconds without
  // passing the end of the range.
  if (secs <= kMin || secs >= kMax)
    return base::Fail(fmt::format("time \"{}\" is out of the supported range", s));
  return WallTime(seconds(secs)) + std::chrono::microseconds(micros);
}

namespace {

// The reference parser's value for one element: non-negative integers are unsigned, a key that
// comes twice keeps its first place and takes the last value.
Json FromElement(simdjson::dom::element e, bool check_utf8) {
  using Type = simdjson::dom::element_type;
  // The switch has settled the type, so the unchecked value accessors below match it. Strings and
  // keys are copied, and the tree does not depend on the parser's buffers afterwards.
  switch (e.type()) {
    case Type::OBJECT: {
      simdjson::dom::object o = e.get_object().value_unsafe();
      Json j(Json::value_t::object);
      auto& members = j.get_ref<Json::object_t&>();
      members.reserve(o.size());
      for (auto field : o) {
        Json v = FromElement(field.value, check_utf8);
        // NotExact hands the whole document over to the reference parser in ParseJson.
        if (check_utf8 && !simdjson::validate_utf8(field.key.data(), field.key.size())) throw NotExact{};
        auto [it, added] = members.emplace(std::string(field.key), std::move(v));
        if (!added) it->second = std::move(v);
      }
      return j;
    }
    case Type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      Json j(Json::value_t::array);
      auto& items = j.get_ref<Json::array_t&>();
      items.reserve(a.size());
      for (auto item : a) items.push_back(FromElement(item, check_utf8));
      return j;
    }
    case Type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case Type::UINT64: return Json(e.get_uint64().value_unsafe());
    case Type::DOUBLE: {
      const double v = e.get_double().value_unsafe();
      if (v == 0 && std::signbit(v)) throw NotExact{};  // "-0" is an integer to the reference parser
      return Json(v);
    }
    case Type::STRING: {
      const std::string_view v = e.get_string().value_unsafe();
      if (check_utf8 && !simdjson::validate_utf8(v.data(), v.size())) throw NotExact{};
      return Json(std::string(v));
    }
    case Type::BOOL: return Json(e.get_bool().value_unsafe());
    case Type::NULL_VALUE: return Json(nullptr);
  }
  // An element type not handled above is left to the reference parser as well.
  throw NotExact{};
}

// Documents up to this size are read with the thread's parser, which keeps its buffers; a
// larger one gets a parser of its own, so that no thread holds memory for its largest reply.
constexpr std::size_t kKeptParserLimit = 1 << 20;

// What the reader reads is nested no deeper than kMaxJsonDepth (an empty innermost bracket
// does not count to its limit, so it may refuse a document at the limit: the tree path decides).
constexpr std::size_t kReaderDepth = kMaxJsonDepth;

// Made on a thread's first use. The nesting limit is set here, while the buffers grow with the
// documents parsed. If the allocation throws, the parser stays uninitialized and the next call
// tries again.
simdjson::dom::parser& KeptParser() {
  thread_local simdjson::dom::parser parser = [] {
    (void)base::cpu::ChosenJsonKernel();  // a parser keeps the kernel it was made with
    simdjson::dom::parser p;
    if (p.allocate(4096, kReaderDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    return p;
  }();
  return parser;
}

// Scans the text without building anything, so deep nesting costs no stack. A depth of exactly
// kMaxJsonDepth still passes.
bool TooDeep(std::string_view text) {
  JsonNesting nesting;
  for (char c : text) {
    if (nesting.Step(c) > 0 && nesting.depth > kMaxJsonDepth) return true;
  }
  return false;
}

}  // namespace

// Does not throw for malformed text: an empty, too deeply nested or invalid document gives a
// discarded value, which callers have to test for.
Json ParseJson(std::string_view text) {
  // No text is no document; a view without storage must not reach the fast reader's copy.
  if (text.empty()) return Json(Json::value_t::discarded);
  // The fast reader builds the same value as the reference parser; what it refuses or cannot
  // give exactly goes to the reference parser, which decides.
  try {
    // Declared outside the branch because root points into the parser's memory and is read after
    // the branch ends.
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &KeptParser();
    if (text.size() > kKeptParserLimit) {
      (void)base::cpu::ChosenJsonKernel();
      parser = &own.emplace();
      if (parser->allocate(text.size(), kReaderDepth) != simdjson::SUCCESS) throw std::bad_alloc();
    }
    simdjson::dom::element root;
    const auto err = parser->parse(text.data(), text.size()).get(root);
    if (err == simdjson::SUCCESS) {
      // Escaped code points are the one way to a text that is not UTF-8.
      return FromElement(root, text.find("\\u") != std::string_view::npos);
    }
  } catch (const NotExact&) {
  } catch (const std::bad_alloc&) {
  }
  // The reference parser has no depth limit of its own.
  if (TooDeep(text)) return Json(Json::value_t::discarded);
  // The last argument turns parse errors into a discarded value instead of an exception.
  return Json::parse(text, nullptr, false);
}

// False does not mean invalid, just that the caller should take ParseJson, which decides. On
// success *root points into the thread's kept parser and is void after the next document parsed
// with it, including one given to ParseJson. Refusing escaped code points is what lets ToJson skip
// the UTF-8 check.
bool ReadDocument(std::string_view text, JsonElement* root) {
  if (text.empty() || text.size() > kKeptParserLimit || text.find("\\u") != std::string_view::npos) return false;
  try {
    return KeptParser().parse(text.data(), text.size()).get(*root) == simdjson::SUCCESS;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Copies the element, which must still be backed by its parser. Nothing here catches NotExact,
// which a negative zero raises, so it reaches the caller.
Json ToJson(JsonElement e) { return FromElement(e, false); }

// A null member counts as absent, and so does any member of a value that is not an object. The
// pointer leads into j and lasts no longer than the tree does unchanged.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null member gives an empty string, but a member of another type throws; GetInt
// treats its zero the same way.
std::string GetString(const Json& j, std::string_view key) {
  return GetOptString(j, key).value_or("");
}

std::optional<std::string> GetOptString(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m) return std::nullopt;
  if (!m->is_string()) WrongType(key, "a string");
  return m->get<std::string>();
}

std::int64_t GetInt(const Json& j, std::string_view key) { return GetOptInt(j, key).value_or(0); }

std::optional<std::int64_t> GetOptInt(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  if (m->is_number_float()) {
    double v = m->get<double>();
    // A float with a whole value is accepted, so 30.0 reads as 30 while 1.5 throws.
    if (v == static_cast<double>(static_cast<std::int64_t>(v))) return static_cast<std::int64_t>(v);
  }
  WrongType(key, "an integer");
}

std::optional<bool> GetOptBool(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m) return std::nullopt;
  if (!m->is_boolean()) WrongType(key, "a boolean");
  return m->get<bool>();
}

std::map<std::string, std::string> GetStringMap(const Json& j, std::string_view key) {
  std::map<std::string, std::string> out;
  const Json* m = Member(j, key);
  if (!m) return out;
  if (!m->is_object()) WrongType(key, "an object");
  for (auto it = m->begin(); it != m->end(); ++it) {
    // One bad value fails the whole map, and the error names the entry, not the map. A null entry
    // is an error too, unlike a null member.
    if (!it->is_string()) WrongType(it.key(), "a string");
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

std::vector<std::string> GetStringList(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  const Json* m = Member(j, key);
  if (!m) return out;
  if (!m->is_array()) WrongType(key, "an array");
  for (const auto& e : *m) {
    if (!e.is_string()) WrongType(key, "an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Unset removes the key, so that encoding over an existing document clears what was there before.
// The object test is needed because erasing by key from another JSON type throws; this holds for
// the setters below as well.
void SetOpt(Json& j, std::string_view key, const std::optional<std::string>& v) {
  if (v) j[std::string(key)] = *v;
  else if (j.is_object()) j.erase(std::string(key));
}
void SetOpt(Json& j, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) j[std::string(key)] = *v;
  else if (j.is_object()) j.erase(std::string(key));
}
void SetOpt(Json& j, std::string_view key, const std::optional<bool>& v) {
  if (v) j[std::string(key)] = *v;
  else if (j.is_object()) j.erase(std::string(key));
}
void SetNonEmpty(Json& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j[std::string(key)] = v;
  else if (j.is_object()) j.erase(std::string(key));
}
// Replaces the whole map instead of merging: a label missing from m disappears from the document.
void SetMap(Json& j, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    if (j.is_object()) j.erase(std::string(key));
    return;
  }
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  j[std::string(key)] = std::move(o);
}
void SetList(Json& j, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) {
    if (j.is_object()) j.erase(std::string(key));
    return;
  }
  j[std::string(key)] = v;
}

// A missing or null "metadata" gives a default ObjectMeta, while a wrong type anywhere in the
// fields read throws DecodeError.
ObjectMeta DecodeObjectMeta(const Json& j) {
  ObjectMeta m;
  const Json* md = Member(j, "metadata");
  if (!md) return m;
  if (!md->is_object()) WrongType("metadata", "an object");
  m.name = GetString(*md, "name");
  m.generateName = GetString(*md, "generateName");
  m.namespace_ = GetString(*md, "namespace");
  m.uid = GetString(*md, "uid");
  m.resourceVersion = GetString(*md, "resourceVersion");
  m.generation = GetInt(*md, "generation");
  m.creationTimestamp = GetOptString(*md, "creationTimestamp");
  m.deletionTimestamp = GetOptString(*md, "deletionTimestamp");
  m.deletionGracePeriodSeconds = GetOptInt(*md, "deletionGracePeriodSeconds");
  m.labels = GetStringMap(*md, "labels");
  m.annotations = GetStringMap(*md, "annotations");
  m.finalizers = GetStringList(*md, "finalizers");
  if (const Json* refs = Member(*md, "ownerReferences")) {
    if (!refs->is_array()) WrongType("ownerReferences", "an array");
    for (const auto& r : *refs) {
      if (!r.is_object()) WrongType("ownerReferences", "an array of objects");
      m.ownerReferences.push_back(OwnerReference{GetString(r, "apiVersion"), GetString(r, "kind"),
                                                 GetString(r, "name"), GetString(r, "uid"),
                                                 GetOptBool(r, "controller"),
                                                 GetOptBool(r, "blockOwnerDeletion")});
    }
  }
  return m;
}

// Writes into the metadata already present in j, so members that ObjectMeta has no field for
// survive decoding, changing and encoding. The value j must be an object or null for the member
// access to work.
void EncodeObjectMeta(const ObjectMeta& m, Json& j) {
  Json& md = j["metadata"];
  if (!md.is_object()) md = Json::object();
  SetNonEmpty(md, "name", m.name);
  SetNonEmpty(md, "generateName", m.generateName);
  SetNonEmpty(md, "namespace", m.namespace_);
  SetNonEmpty(md, "uid", m.uid);
  SetNonEmpty(md, "resourceVersion", m.resourceVersion);
  // Zero stands for absent, matching what GetInt returns for a missing generation.
  SetOpt(md, "generation", m.generation ? std::optional<std::int64_t>(m.generation) : std::nullopt);
  SetOpt(md, "creationTimestamp", m.creationTimestamp);
  SetOpt(md, "deletionTimestamp", m.deletionTimestamp);
  SetOpt(md, "deletionGracePeriodSeconds", m.deletionGracePeriodSeconds);
  SetMap(md, "labels", m.labels);
  SetMap(md, "annotations", m.annotations);
  SetList(md, "finalizers", m.finalizers);
  if (m.ownerReferences.empty()) {
    // Needs no object test, since md was made an object above.
    md.erase("ownerReferences");
  } else {
    // The list is built anew from the struct's fields; unlike the metadata around it, nothing else
    // from an old entry is kept. The four strings are written even when empty, the two flags only
    // when set.
    Json refs = Json::array();
    for (const auto& r : m.ownerReferences) {
      Json o = {{"apiVersion", r.apiVersion}, {"kind", r.kind}, {"name", r.name}, {"uid", r.uid}};
      SetOpt(o, "controller", r.controller);
      SetOpt(o, "blockOwnerDeletion", r.blockOwnerDeletion);
      refs.push_back(std::move(o));
    }
    md["ownerReferences"] = std::move(refs);
  }
}

ListMeta DecodeListMeta(const Json& j) {
  ListMeta m;
  const Json* md = Member(j, "metadata");
  if (!md) return m;
  if (!md->is_object()) WrongType("metadata", "an object");
  m.resourceVersion = GetString(*md, "resourceVersion");
  // An empty token means there is no further page to ask for.
  m.continue_ = GetString(*md, "continue");
  m.remainingItemCount = GetOptInt(*md, "remainingItemCount");
  return m;
}

// Gives "default/web" for a namespaced object and plain "node1" for one without a namespace;
// SplitMetaNamespaceKey reverses it.
std::string MetaNamespaceKey(const ObjectMeta& m) {
  if (m.namespace_.empty()) return m.name;
  return m.namespace_ + "/" + m.name;
}

base::Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(), std::string(key)};
  // A second slash leaves the split undecided, so "a/b/c" is refused. No slash at all means an
  // empty namespace.
  if (key.find('/', slash + 1) != std::string_view::npos)
    return base::Fail(fmt::format("unexpected key format: \"{}\"", key));
  return std::pair{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// Appends s as a quoted JSON string. Invalid UTF-8 appends nothing and clears ok, so the caller
// has to check ok before using out, which then lacks this value.
void JsonWriter::String(std::string_view s) {
  if (!simdjson::validate_utf8(s.data(), s.size())) {
    ok = false;
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Characters that need no escape stay in a pending run, copied in one go at the next escape or
    // the end. Bytes from 0x80 up pass through, as the text was validated. For a"b the run "a" is
    // copied, then the escaped quote, then "b".
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void JsonWriter::Int(std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace kube

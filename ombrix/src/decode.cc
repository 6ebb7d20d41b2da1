/*
 * Decodes JSON replies into C++ records described by field tables, and renders such records as
 * text. DecodeReply takes the wanted value out of the outer object and fills a record from it; the
 * direct readers go first, and where they give up, the reference path checks the grammar and walks
 * the text with simdjson's on-demand parser. On that path DecodeObject matches keys to fields and
 * DecodeField switches on the field's kind, recursing into nested records, while the first error
 * is kept in a Ctx and ends the walk. The parser and its buffer belong to the thread, so a view
 * into the buffer must be mapped back or copied before the next Iterate.
 */
#include "ombrix/decode.h"

#include "kernels.h"
#include "reader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <new>

#include <fmt/format.h>
#include <simdjson.h>

namespace ombrix {
namespace od = simdjson::ondemand;
namespace detail {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kStringList: return "string list";
    case Kind::kInt64List: return "int64 list";
    case Kind::kFloat64List: return "float64 list";
    case Kind::kMap: return "string map";
    case Kind::kMapList: return "list of string maps";
    case Kind::kAny: return "any";
    case Kind::kAnyList: return "list of any";
    case Kind::kAnyMap: return "map of any";
    case Kind::kRaw: return "raw JSON";
    case Kind::kUuid: return "UUID";
    case Kind::kRecord: return "record";
    case Kind::kOptRecord: return "record";
    case Kind::kList: return "list of records";
  }
  return "?";
}

namespace {

// Folds ASCII letters only, whatever the locale; other bytes are copied as they are. buf needs
// room for key.size() bytes, gets no terminator, and may be the key's own storage, as in the
// RecordDesc constructor.
void LowerInto(std::string_view key, char* buf) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Serials are dense from 0 because DecodeObject uses them as indexes into a per-thread table.
// Relaxed order is enough: the numbers have to be distinct, but they publish no other data.
std::size_t NextSerial() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The acquire load pairs with the release store in Build, so a thread that sees the pointer also
// sees the finished description. After the first call this is one load and no lock.
const RecordDesc& LazyRecordDesc::Get() {
  if (const RecordDesc* d = desc_.load(std::memory_order_acquire)) [[likely]]
    return *d;
  return Build();
}

const RecordDesc& LazyRecordDesc::Build() {
  // One thread builds the description inside storage_ while others that arrive meanwhile wait
  // here, so the load that follows finds the pointer set. If the constructor throws, call_once
  // lets a later call try again.
  std::call_once(once_, [this] {
    desc_.store(new (storage_) RecordDesc(name_, fields_, lenient_, make_, destroy_), std::memory_order_release);
  });
  return *desc_.load(std::memory_order_acquire);
}

// Builds all lookup tables up front: member offsets, an exact and a case-folded key index, and the
// slots that guess the next key. The fields span is borrowed, so the table behind it must outlive
// this object.
RecordDesc::RecordDesc(std::string_view n, std::span<const FieldDesc> f, bool len, void* (*mk)(),
                       void (*ds)(void*))
    : name(n), fields(f), lenient(len), make(mk), destroy(ds), serial(NextSerial()) {
  if (!fields.empty()) {
    // Offsets are measured on a real object: the address of each member in the probe less the
    // address of the probe itself. A record without fields needs no probe, so make is not called
    // for it.
    void* probe = make();
    offsets_.reserve(fields.size());
    for (const auto& fd : fields) {
      offsets_.push_back(static_cast<std::uint32_t>(static_cast<char*>(fd.addr(probe)) -
                                                    static_cast<char*>(probe)));
    }
    destroy(probe);
  }
  // The reserve keeps the folded strings from moving while the vector grows, so that views of them
  // stay valid. For the same reason folded_ is filled in a loop of its own, once all strings are
  // in place.
  foldedKeys_.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    exact_.emplace(fields[i].key, static_cast<int>(i));
    std::string low(fields[i].key);
    LowerInto(low, low.data());
    foldedKeys_.push_back(std::move(low));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    folded_.emplace(foldedKeys_[i], static_cast<int>(i));  // first field in order wins
  }
  const std::size_t nf = fields.size();
  // One slot more than there are fields; the extra one has no key. With three fields the next
  // links run 0 to 1, 1 to 2, 2 to 0, and the extra slot 3 points to 0, so following them stays in
  // range.
  slots_ = std::make_unique<FieldSlot[]>(nf + 1);
  for (std::size_t i = 0; i <= nf; ++i) {
    FieldSlot& s = slots_[i];
    std::memset(s.key, 0, sizeof s.key);
    // This length stays on the extra slot and on fields whose key is too long or repeated; a quick
    // key overwrites it below.
    s.len = 0xFF;
    s.next.store(i + 1 < nf ? static_cast<std::int32_t>(i + 1) : 0, std::memory_order_relaxed);
    s.other.store(s.next.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (i == nf) break;
    const FieldDesc& fd = fields[i];
    s.kind = fd.kind;
    s.offset = offsets_[i];
    // A key given twice matches its first field only: the later ones take the lookup.
    // The key is kept with its closing quote, which the reader compares along with it.
    if (fd.key.size() < FieldSlot::kQuickKey && exact_.at(fd.key) == static_cast<int>(i)) {
      std::memcpy(s.key, fd.key.data(), fd.key.size());
      s.key[fd.key.size()] = '"';
      s.len = static_cast<std::uint8_t>(fd.key.size());
    }
    s.flags = 0;
    if (lenient && (fd.key == "success" || fd.key == "ostypeid")) s.flags |= FieldSlot::kLenient;
    if (fd.kind == Kind::kInt && fd.key == "count") s.flags |= FieldSlot::kCount;
  }
  slots_[nf].next.store(0, std::memory_order_relaxed);
  slots_[nf].other.store(0, std::memory_order_relaxed);
}

// Tries the hinted field, then the exact index, then the folded one, and returns -1 for an unknown
// key. Exact goes before folded, so if fields "id" and "ID" both exist, each spelling finds its
// own field, while "Id" finds whichever comes first.
int RecordDesc::Find(std::string_view key, int hint) const {
  // The hint is only a guess and may lie outside the table, for instance one past the last field;
  // it is checked for range and spelling before use.
  if (hint >= 0 && static_cast<std::size_t>(hint) < fields.size() && fields[hint].key == key) {
    return hint;
  }
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  // Keys of up to 128 bytes are folded on the stack; a longer one takes a heap buffer, so key
  // length has no limit here.
  char small[128];
  std::string big;
  char* buf = small;
  if (key.size() > sizeof small) {
    big.resize(key.size());
    buf = big.data();
  }
  LowerInto(key, buf);
  if (auto it = folded_.find(std::string_view(buf, key.size())); it != folded_.end()) {
    return it->second;
  }
  return -1;
}

namespace {

const char* TypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "?";
}

// Decoding state: the first error wins; texts name the record and member, never the data.
struct Ctx {
  std::string err;
  // Returns false so that a decoder can fail in one statement, as in return c.Fail(...). Later
  // messages are discarded, which keeps the innermost cause when callers fail in turn.
  bool Fail(std::string msg) {
    if (err.empty()) err = std::move(msg);
    return false;
  }
  bool Json(simdjson::error_code e) { return Fail(fmt::format("invalid JSON: {}", simdjson::error_message(e))); }
};

// Identifies the member being decoded for error texts. Both pointers are borrowed and last for the
// call.
struct Where {
  const RecordDesc* rec;
  const FieldDesc* field;
};

// For an array that meets a bool member F of record R the text is "cannot decode JSON array into
// R.F (bool)".
bool Wrong(Ctx& c, const Where& w, od::json_type got) {
  return c.Fail(fmt::format("cannot decode JSON {} into {}.{} ({})", TypeName(got), w.rec->name,
                            w.field->name, KindName(w.field->kind)));
}

// Needed because simdjson's raw token of a scalar can run on over the white space that follows it,
// which would upset the exact comparisons made on tokens.
std::string_view TrimWS(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

// Whether a number token too large or too small for a double is too large: its first digit
// other than 0 stands at a power of ten of 0 or more.
bool BeyondLargestDouble(std::string_view tok) {
  auto digit = [&](std::size_t i) { return i < tok.size() && tok[i] >= '0' && tok[i] <= '9'; };
  std::size_t i = tok.starts_with('-') ? 1 : 0;
  const std::size_t from = i;
  while (digit(i)) ++i;
  long long lead = 0;  // the power of ten of the first digit other than 0
  bool found = false;
  for (std::size_t j = from; j < i && !found; ++j) {
    if (tok[j] != '0') lead = static_cast<long long>(i - j - 1), found = true;
  }
  if (i < tok.size() && tok[i] == '.') {
    // The increment in the condition first steps over the point, so the first digit after it has
    // place -1, the next -2 and so on.
    for (long long place = -1; digit(++i); --place) {
      if (!found && tok[i] != '0') lead = place, found = true;
    }
  }
  // With no digit other than 0 the value is zero, whatever the exponent says.
  if (!found) return false;
  long long exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    const bool neg = ++i < tok.size() && tok[i] == '-';
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
    // The cap is applied at each step, so a very long exponent cannot overflow; it remains far
    // beyond the range of a double and leaves the answer as it was.
    for (; digit(i); ++i) exp = std::min<long long>(exp * 10 + (tok[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  // For 0.5e309 lead is -1 and exp 309, and the sum of 308 means too large. For 3e-400 lead is 0,
  // and -400 means too small.
  return lead + exp >= 0;
}

// A number as a double. The on-demand parser misreads some numbers of more than 19 digits
// (0.00000000000800000000000000000000 as 6.79e-14, 0.5000000000000000000001e309 as 9.3e304)
// and refuses exponents of many digits (1e000000000000000000000); the token is read again,
// correctly rounded. A number beyond the largest double is refused as the parser refuses
// 5e308; one below the smallest is a zero of its sign.
simdjson::error_code GetDouble(od::value& v, double& out) {
  const auto e = v.get_double().get(out);
  // Only a number error is worth a second reading; a value of another type fails at once.
  if (e && e != simdjson::NUMBER_ERROR) return e;
  const std::string_view tok = TrimWS(v.raw_json_token());
  // std::from_chars also accepts texts that JSON does not, such as inf and nan, so the token's
  // grammar is tested first.
  if (!IsNumberToken(tok)) return e ? e : simdjson::NUMBER_ERROR;
  double exact;
  const auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), exact);
  if (ec == std::errc::result_out_of_range) {
    if (BeyondLargestDouble(tok)) return simdjson::NUMBER_ERROR;
    // from_chars leaves exact unset when the value is out of range, so the zero is assigned here;
    // -1e-400 becomes -0.0.
    exact = tok.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != tok.data() + tok.size()) {
    return e ? e : simdjson::NUMBER_ERROR;
  }
  out = exact;
  return simdjson::SUCCESS;
}

// The raw JSON text of a value, a view into the document's buffer (objects and arrays are
// consumed).
bool RawView(Ctx& c, od::value& v, std::string_view& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  std::string_view raw;
  if (t == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return c.Json(e);
    if (auto e = o.raw_json().get(raw)) return c.Json(e);
  } else if (t == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return c.Json(e);
    if (auto e = a.raw_json().get(raw)) return c.Json(e);
  } else {
    raw = TrimWS(v.raw_json_token());
    if (t == od::json_type::null) {
      bool isnull = false;
      if (auto e = v.is_null().get(isnull)) return c.Json(e);
    }
  }
  out = raw;
  return true;
}

bool RawText(Ctx& c, od::value& v, std::string& out) {
  std::string_view raw;
  if (!RawView(c, v, raw)) return false;
  // Copied, because the view ends with the next Iterate on this thread.
  out.assign(raw.data(), raw.size());
  return true;
}

// Builds a free-form value by recursion; depth counts the enclosing levels and bounds the stack
// used. Callers that are already inside a record pass their own depth on, so those levels count
// too.
bool ToAny(Ctx& c, od::value v, Any& out, int depth = 0);

bool ToAny(Ctx& c, od::value v, Any& out, int depth) {
  if (depth > 512) return c.Fail("JSON nested too deeply");
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return c.Json(e);
      out = Any::object();
      for (auto fr : o) {
        od::field f;
        if (auto e = std::move(fr).get(f)) return c.Json(e);
        std::string_view k;
        if (auto e = f.unescaped_key().get(k)) return c.Json(e);
        std::string key(k);
        Any sub;
        if (!ToAny(c, f.value(), sub, depth + 1)) return false;
        // Assigning through the key lets the last of several equal keys win.
        out[key] = std::move(sub);
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return c.Json(e);
      out = Any::array();
      for (auto er : a) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return c.Json(e);
        Any sub;
        if (!ToAny(c, ev, sub, depth + 1)) return false;
        out.push_back(std::move(sub));
      }
      return true;
    }
    case od::json_type::number: {
      double d;
      if (auto e = GetDouble(v, d)) return c.Json(e);
      // Numbers become doubles even when written as integers, so beyond 2^53 digits can change:
      // 9007199254740993 is stored as 9007199254740992.
      out = d;
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return c.Json(e);
      out = std::string(s);
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return c.Json(e);
      out = b;
      return true;
    }
    case od::json_type::null: {
      bool n;
      if (auto e = v.is_null().get(n)) return c.Json(e);
      out = nullptr;
      return true;
    }
  }
  return c.Fail("unknown JSON type");
}

}  // namespace

// The decimal text of the integer part of a JSON number token, cut toward zero, digits as
// written (no trip through a double).
bool TruncatedNumberText(std::string_view tok, std::string& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < tok.size() && tok[i] == '-') {
    neg = true;
    ++i;
  }
  // Collects integer and fraction digits in one string; intLen remembers where the point stood, so
  // that the exponent can simply shift it.
  std::string digits;
  long long intLen = 0;
  while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') {
    digits.push_back(tok[i++]);
    ++intLen;
  }
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') digits.push_back(tok[i++]);
  }
  long long exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) eneg = tok[i++] == '-';
    while (i < tok.size() && tok[i] >= '0' && tok[i] <= '9') {
      exp = exp * 10 + (tok[i++] - '0');
      // Stops before the sum can overflow; an exponent of this size is refused, not clamped.
      if (exp > 100000) return false;
    }
    if (eneg) exp = -exp;
  }
  if (i != tok.size() || digits.empty()) return false;
  // Number of leading digits that belong to the integer part. For 12.34e1 digits is "1234", intLen
  // 2 and point 3, giving "123"; for 5e2 point is 3 with one digit, so two zeros are added to make
  // "500". For 5e-3 point is -2, ip stays empty and the result is "0".
  long long point = intLen + exp;
  std::string ip;
  if (point > 0) {
    if (point > 400) return false;  // beyond any double
    if (static_cast<std::size_t>(point) <= digits.size()) {
      ip = digits.substr(0, static_cast<std::size_t>(point));
    } else {
      ip = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    }
  }
  std::size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  // A negative number cut to zero loses its sign: -0.5 gives "0", not "-0".
  out = (neg && ip != "0") ? "-" + ip : ip;
  return true;
}

namespace {

bool DecodeObject(Ctx& c, od::value v, void* rec, const RecordDesc& d, int depth);

// True means the value needs no further work: it was null, or reading it failed and c.err is set.
// Callers tell the two apart by testing c.err.empty().
bool IsNull(Ctx& c, od::value& v, od::json_type t) {
  if (t != od::json_type::null) return false;
  bool n;
  if (auto e = v.is_null().get(n)) return !c.Json(e);  // error: treat as handled (err set)
  return true;
}

// Decodes one element of a record list. A null element succeeds and leaves the record as grow made
// it, so the list keeps its length and positions.
bool DecodeSubRecord(Ctx& c, od::value v, void* rec, const RecordDesc& d, const Where& w,
                     int depth) {
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  if (IsNull(c, v, t)) return c.err.empty();
  if (t != od::json_type::object) return Wrong(c, w, t);
  return DecodeObject(c, v, rec, d, depth + 1);
}

// Shared loop for lists of strings, integers and doubles; get reads one element whose type has
// already been checked. The list is cleared first, so a repeated key replaces the earlier list
// instead of adding to it. After an error the elements read so far remain in out.
template <class T, class Get>
bool DecodeScalarList(Ctx& c, od::value v, std::vector<T>& out, od::json_type want, const Where& w,
                      Get get) {
  od::array a;
  if (auto e = v.get_array().get(a)) return c.Json(e);
  out.clear();
  for (auto er : a) {
    od::value ev;
    if (auto e = std::move(er).get(ev)) return c.Json(e);
    od::json_type t;
    if (auto e = ev.type().get(t)) return c.Json(e);
    // The slot is added before the null test, so a null keeps its place with a default value:
    // [1,null,3] becomes 1, 0, 3.
    T& slot = out.emplace_back();
    if (IsNull(c, ev, t)) {
      if (!c.err.empty()) return false;
      continue;
    }
    if (t != want) return Wrong(c, w, t);
    if (!get(ev, slot)) return false;
  }
  return true;
}

// Adds to the map without clearing it: entries already there stay unless the object names them
// again.
bool DecodeStringMap(Ctx& c, od::value v, StringMap& m, const Where& w) {
  od::object o;
  if (auto e = v.get_object().get(o)) return c.Json(e);
  for (auto fr : o) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return c.Json(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return c.Json(e);
    std::string key(k);
    od::value fv = f.value();
    od::json_type t;
    if (auto e = fv.type().get(t)) return c.Json(e);
    if (IsNull(c, fv, t)) {
      if (!c.err.empty()) return false;
      // The lookup alone creates the entry, so a null value shows up as a key with an empty text.
      m[key];
      continue;
    }
    if (t != od::json_type::string) return Wrong(c, w, t);
    std::string_view s;
    if (auto e = fv.get_string().get(s)) return c.Json(e);
    m[key] = std::string(s);
  }
  return true;
}

bool DecodeUuid(Ctx& c, od::value v, UUID& out, const Where& w) {
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  // Null is refused here, unlike for other kinds, because an identifier has to be a string or a
  // number.
  if (t != od::json_type::string && t != od::json_type::number) {
    if (t == od::json_type::null) {
      bool n;
      if (v.is_null().get(n)) n = false;
    }
    return c.Fail(fmt::format("cannot decode JSON {} into {}.{} (UUID)", TypeName(t), w.rec->name,
                              w.field->name));
  }
  // The token goes on with its quotes, since UnmarshalJSON tells a string from a number by the
  // leading quote.
  std::string_view raw = TrimWS(v.raw_json_token());
  if (auto st = out.UnmarshalJSON(raw); !st) {
    return c.Fail(fmt::format("{}.{}: {}", w.rec->name, w.field->name, st.error().Message()));
  }
  return true;
}

// Stores one value in the member that f describes; the kind must match the member's real type, as
// the pointer is cast on its word. The order of the first checks matters: a UUID refuses null and
// a raw member keeps it as the text null, so both are handled before the general rule for null.
bool DecodeField(Ctx& c, od::value v, void* rec, const RecordDesc& d, const FieldDesc& f,
                 int depth) {
  Where w{&d, &f};
  void* m = f.addr(rec);
  if (f.kind == Kind::kUuid) return DecodeUuid(c, v, *static_cast<UUID*>(m), w);
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  if (f.kind == Kind::kRaw) return RawText(c, v, *static_cast<std::string*>(m));
  // For the remaining kinds null succeeds and leaves the member with the value it had.
  if (IsNull(c, v, t)) return c.err.empty();
  switch (f.kind) {
    case Kind::kString: {
      if (t != od::json_type::string) return Wrong(c, w, t);
      // A text without escapes is taken straight from the document.
      std::string_view tok = v.raw_json_token();
      std::string_view s;
      if (tok.size() >= 2 && tok.front() == '"') {
        const char* b = tok.data() + 1;
        // The scan has no bound of its own: the text passed ValidJson before the walk began, so a
        // closing quote is there to stop it.
        const char* e = b;
        while (*e != '"' && *e != '\\') ++e;
        if (*e == '"') s = std::string_view(b, static_cast<std::size_t>(e - b));
      }
      // Tests the pointer and not the length: an empty text "" has a pointer into the document and
      // needs no second reading. The pointer is null only if a backslash was met, and then
      // simdjson decodes the escapes.
      if (!s.data()) {
        if (auto e = v.get_string().get(s)) return c.Json(e);
      }
      // The limit applies to the decoded text, after escapes have been replaced.
      if (s.size() > Text::kMax) {
        return c.Fail(fmt::format("cannot decode a text of more than {} bytes into {}.{}",
                                  Text::kMax, d.name, f.name));
      }
      static_cast<Text*>(m)->assign(s.data(), s.size());
      return true;
    }
    case Kind::kBool: {
      if (t != od::json_type::boolean) return Wrong(c, w, t);
      if (auto e = v.get_bool().get(*static_cast<bool*>(m))) return c.Json(e);
      return true;
    }
    case Kind::kInt: {
      if (t != od::json_type::number) return Wrong(c, w, t);
      std::int64_t n;
      // Fails for a fraction, an exponent or a value outside 64 bits, so 1.0 is refused as well as
      // 1.5.
      if (v.get_int64().get(n)) {
        return c.Fail(fmt::format("cannot decode number {} into {}.{} (int)",
                                  TrimWS(v.raw_json_token()).substr(0, 32), d.name, f.name));
      }
      *static_cast<std::int64_t*>(m) = n;
      return true;
    }
    case Kind::kFloat: {
      if (t != od::json_type::number) return Wrong(c, w, t);
      if (auto e = GetDouble(v, *static_cast<double*>(m))) return c.Json(e);
      return true;
    }
    case Kind::kStringList: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      return DecodeScalarList<std::string>(
          c, v, *static_cast<std::vector<std::string>*>(m), od::json_type::string, w,
          [&](od::value& ev, std::string& s) {
            std::string_view sv;
            if (auto e = ev.get_string().get(sv)) return c.Json(e);
            s.assign(sv.data(), sv.size());
            return true;
          });
    }
    case Kind::kInt64List: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      return DecodeScalarList<std::int64_t>(
          c, v, *static_cast<std::vector<std::int64_t>*>(m), od::json_type::number, w,
          [&](od::value& ev, std::int64_t& n) {
            if (ev.get_int64().get(n)) {
              return c.Fail(fmt::format("cannot decode number into {}.{} (int64 list)", d.name, f.name));
            }
            return true;
          });
    }
    case Kind::kFloat64List: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      return DecodeScalarList<double>(c, v, *static_cast<std::vector<double>*>(m),
                                      od::json_type::number, w, [&](od::value& ev, double& x) {
                                        if (auto e = GetDouble(ev, x)) return c.Json(e);
                                        return true;
                                      });
    }
    case Kind::kMap: {
      if (t != od::json_type::object) return Wrong(c, w, t);
      return DecodeStringMap(c, v, *static_cast<StringMap*>(m), w);
    }
    case Kind::kMapList: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      auto& out = *static_cast<std::vector<StringMap>*>(m);
      out.clear();
      od::array a;
      if (auto e = v.get_array().get(a)) return c.Json(e);
      for (auto er : a) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return c.Json(e);
        od::json_type et;
        if (auto e = ev.type().get(et)) return c.Json(e);
        // Added before the null test, so that a null element remains as an empty map.
        StringMap& slot = out.emplace_back();
        if (IsNull(c, ev, et)) {
          if (!c.err.empty()) return false;
          continue;
        }
        if (et != od::json_type::object) return Wrong(c, w, et);
        if (!DecodeStringMap(c, ev, slot, w)) return false;
      }
      return true;
    }
    case Kind::kAny:
      return ToAny(c, v, *static_cast<Any*>(m), depth);
    case Kind::kAnyList: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      auto& out = *static_cast<std::vector<Any>*>(m);
      out.clear();
      od::array a;
      if (auto e = v.get_array().get(a)) return c.Json(e);
      for (auto er : a) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return c.Json(e);
        if (!ToAny(c, ev, out.emplace_back(), depth + 1)) return false;
      }
      return true;
    }
    case Kind::kAnyMap: {
      if (t != od::json_type::object) return Wrong(c, w, t);
      auto& out = *static_cast<std::map<std::string, Any>*>(m);
      od::object o;
      if (auto e = v.get_object().get(o)) return c.Json(e);
      for (auto fr : o) {
        od::field fl;
        if (auto e = std::move(fr).get(fl)) return c.Json(e);
        std::string_view k;
        if (auto e = fl.unescaped_key().get(k)) return c.Json(e);
        std::string key(k);
        // Writes straight into the entry. ToAny assigns its result, so a repeated key ends with
        // its last value; keys from before this call are kept.
        if (!ToAny(c, fl.value(), out[key], depth + 1)) return false;
      }
      return true;
    }
    case Kind::kRecord:
      if (t != od::json_type::object) return Wrong(c, w, t);
      // Decodes in place: members that the object does not mention keep their values.
      return DecodeObject(c, v, m, f.sub(), depth + 1);
    case Kind::kOptRecord: {
      if (t != od::json_type::object) return Wrong(c, w, t);
      // grow runs only when the value is known to be an object, so a null has already returned
      // above and left the optional record untouched.
      return DecodeObject(c, v, f.grow(m), f.sub(), depth + 1);
    }
    case Kind::kList: {
      if (t != od::json_type::array) return Wrong(c, w, t);
      od::array a;
      if (auto e = v.get_array().get(a)) return c.Json(e);
      const RecordDesc& sd = f.sub();
      f.clear(m);
      // Records are large: room for every element up front saves moving them as the list grows.
      std::size_t n = 0;
      // A failed count only means that no room is reserved; the loop works without it.
      if (f.reserve && !a.count_elements().get(n)) f.reserve(m, n);
      for (auto er : a) {
        od::value ev;
        if (auto e = std::move(er).get(ev)) return c.Json(e);
        // The pointer is used for this element alone, since the next grow may move the elements.
        void* elem = f.grow(m);
        if (!DecodeSubRecord(c, ev, elem, sd, w, depth)) return false;
      }
      return true;
    }
    case Kind::kRaw:
    // Both kinds returned before the switch; the labels are here to complete it.
    case Kind::kUuid:
      break;
  }
  return c.Fail("unsupported member kind");
}


// Lenient members: a textual "success" becomes a boolean, a numeric "ostypeid" the text of
// its integer part. Only these exact keys, as the record's own members, are converted.
bool DecodeLenient(Ctx& c, od::value v, void* rec, const RecordDesc& d, const FieldDesc& f,
                   std::string_view key, bool& handled) {
  // With handled still false and a true result, the caller passes the same value on to
  // DecodeField. That works because asking for the type does not consume the value.
  handled = false;
  od::json_type t;
  if (auto e = v.type().get(t)) return c.Json(e);
  Where w{&d, &f};
  void* m = f.addr(rec);
  if (key == "success" && t == od::json_type::string) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return c.Json(e);
    // Only the exact text "true" counts; "True" or "1" gives false and no error.
    bool b = s == "true";
    handled = true;
    if (f.kind == Kind::kBool) {
      *static_cast<bool*>(m) = b;
    } else if (f.kind == Kind::kAny) {
      *static_cast<Any*>(m) = b;
    } else {
      // Names a bool as the JSON type, since the text stands for one by now.
      return Wrong(c, w, od::json_type::boolean);
    }
    return true;
  }
  if (key == "ostypeid" && t == od::json_type::number) {
    std::string text;
    // Works on the token's own digits, so a long number keeps them all, and 12.9 gives "12".
    if (!TruncatedNumberText(TrimWS(v.raw_json_token()), text)) {
      return c.Fail(fmt::format("{}.{}: number out of range", d.name, f.name));
    }
    handled = true;
    if (f.kind == Kind::kString) {
      *static_cast<Text*>(m) = text;
    } else if (f.kind == Kind::kAny) {
      *static_cast<Any*>(m) = std::move(text);
    } else if (f.kind == Kind::kUuid) {
      *static_cast<UUID*>(m) = UUID(std::move(text));
    } else {
      return Wrong(c, w, od::json_type::string);
    }
    return true;
  }
  return true;
}

// The key of `f` straight from the document when it holds no escape; else null (the caller
// unescapes it). Saves copying every key of every record.
std::string_view PlainKey(od::field& f) {
  const char* b = f.key().raw();
  const char* e = b;
  while (*e != '"' && *e != '\\') ++e;
  // The empty view has a null pointer, while an empty key "" gives a pointer with length 0. The
  // caller must therefore test data() and not empty().
  if (*e != '"') return {};
  return {b, static_cast<std::size_t>(e - b)};
}

// Fills rec from one JSON object, key by key in document order, and stops at the first error,
// leaving what was stored so far. If a key is repeated, its value is decoded again into the same
// member.
bool DecodeObject(Ctx& c, od::value v, void* rec, const RecordDesc& d, int depth) {
  if (depth > 256) return c.Fail("JSON nested too deeply");
  od::object o;
  if (auto e = v.get_object().get(o)) return c.Json(e);
  // Replies of one kind repeat their key order: remember, per thread, which field followed
  // which, and try that field first.
  // A deque: growing it keeps the references of the enclosing records' calls valid.
  thread_local std::deque<std::vector<int>> learned;
  if (learned.size() <= d.serial) learned.resize(d.serial + 1);
  std::vector<int>& next = learned[d.serial];
  // One entry for the start of the object and one after each field: entry 0 holds the first key's
  // field, entry k+1 the field that followed field k. -1 means nothing learned yet.
  if (next.empty()) next.assign(d.fields.size() + 1, -1);
  int prev = -1;
  for (auto fr : o) {
    od::field f;
    if (auto e = std::move(fr).get(f)) return c.Json(e);
    std::string_view key = PlainKey(f);
    if (key.data() == nullptr) {
      if (auto e = f.unescaped_key().get(key)) return c.Json(e);
    }
    // With fields a, b, c and a reply ordered c, a, the first pass misses on a and looks c up,
    // storing 2 in entry 0; then it stores 0 in entry 3. The next such reply finds both keys at
    // the hint.
    int& slot = next[static_cast<std::size_t>(prev + 1)];
    // Until something is learned, the guess is the field declared after the previous one.
    int idx = d.Find(key, slot >= 0 ? slot : prev + 1);
    // prev does not move either, so the next known key is still learned as the follower of the
    // last known one.
    if (idx < 0) continue;  // unknown key: its value is skipped
    slot = idx;
    prev = idx;
    const FieldDesc& fd = d.fields[static_cast<std::size_t>(idx)];
    od::value fv = f.value();
    if (d.lenient && (key == "success" || key == "ostypeid")) {
      bool handled = false;
      if (!DecodeLenient(c, fv, rec, d, fd, key, handled)) return false;
      if (handled) continue;
    }
    if (!DecodeField(c, fv, rec, d, fd, depth)) return false;
  }
  return true;
}

// Parser and text buffer of one thread, kept between calls so that their memory is reused.
struct Doc {
  od::parser parser;
  std::string buf;
  unsigned epoch = 0;  // JsonKernelEpoch() when the parser was made
};

Doc& ThreadDoc() {
  thread_local Doc d;
  // A parser made before the epoch changed is replaced before anyone uses it. Documents still open
  // on the old parser must not be read after that.
  if (const unsigned now = JsonKernelEpoch(); d.epoch != now) [[unlikely]] {
    d.parser = od::parser();
    d.epoch = now;
  }
  return d;
}

// Where a view into the thread's document buffer stands in the text that buffer copies.
std::string_view InText(std::string_view text, std::string_view inBuf) {
  // The buffer is a byte-for-byte copy, so offsets agree: a 4-byte view at offset 10 of the buffer
  // becomes text.substr(10, 4). text must be the one last given to Iterate on this thread.
  return text.substr(static_cast<std::size_t>(inBuf.data() - ThreadDoc().buf.data()), inBuf.size());
}

// Parses `json` with padding; the document lives until the next Iterate on this thread.
simdjson::error_code Iterate(std::string_view json, od::document& doc) {
  Doc& d = ThreadDoc();
  // simdjson reads past the end of the text, so the buffer needs spare capacity behind it.
  // Reserving first puts the padding in place, and the capacity passed to iterate shows the parser
  // that it is there.
  d.buf.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  d.buf.assign(json.data(), json.size());
  return d.parser.iterate(d.buf.data(), d.buf.size(), d.buf.capacity()).get(doc);
}

// simdjson reports an error for the current location once the document is used up, so here an
// error means the end and success means that text is left.
bool AtEnd(od::document& doc) {
  const char* loc = nullptr;
  return doc.current_location().get(loc) != simdjson::SUCCESS;
}

}  // namespace

// A refusal by the direct reader is not reported as an error: the reference reader then decides
// the outcome and words the message.
base::Status DecodeRecord(std::string_view json, void* rec, const RecordDesc& d) {
  if (DecodeRecordDirect(json, rec, d)) return base::Ok();
  return DecodeRecordReference(json, rec, d);
}

base::Status DecodeRecordReference(std::string_view json, void* rec, const RecordDesc& d) {
  Ctx c;
  // The on-demand reader steps over what it does not decode (unknown members among others)
  // without checking it, and how far it checks depends on its kernel: the grammar of the
  // whole text is checked first.
  if (!ValidJson(json, &c.err)) return base::Fail(std::move(c.err));
  od::document doc;
  if (auto e = Iterate(json, doc)) {
    c.Json(e);
    return base::Fail(std::move(c.err));
  }
  od::json_type t;
  if (auto e = doc.type().get(t)) {
    c.Json(e);
    return base::Fail(std::move(c.err));
  }
  // A null document succeeds and leaves rec as it was.
  if (t == od::json_type::null) {
    bool n;
    if (auto e = doc.is_null().get(n)) c.Json(e);
  } else if (t != od::json_type::object) {
    c.Fail(fmt::format("cannot decode JSON {} into {}", TypeName(t), d.name));
  } else {
    od::value root;
    if (auto e = doc.get_value().get(root)) {
      c.Json(e);
    } else {
      // The result can be ignored, since a failure has left its text in c.err, which is tested
      // below.
      DecodeObject(c, root, rec, d, 0);
    }
  }
  if (c.err.empty() && !AtEnd(doc)) c.Fail("invalid JSON: trailing content");
  if (!c.err.empty()) return base::Fail(std::move(c.err));
  return base::Ok();
}

namespace {

// m must point to a member of the type that k stands for. Kinds without a short text form are
// shown as dots.
void RenderScalar(std::string& out, const void* m, Kind k) {
  switch (k) {
    case Kind::kString: out += *static_cast<const Text*>(m); break;
    case Kind::kBool: out += *static_cast<const bool*>(m) ? "true" : "false"; break;
    case Kind::kInt: out += std::to_string(*static_cast<const std::int64_t*>(m)); break;
    case Kind::kUuid: out += static_cast<const UUID*>(m)->String(); break;
    default: out += "..."; break;
  }
}

// Members whose values never appear in an error text.
bool IsSecretKey(std::string_view k) {
  static constexpr std::string_view kSecret[] = {"password",  "currentpassword", "usersecretkey", "secretkey",
                                                 "codefor2fa", "secretcode",      "sessionkey",    "bindpass",
                                                 "truststorepass", "privatekey",  "userdata"};
  // Compared in lower case because key matching ignores case as well, so "SecretKey" is recognised
  // too.
  std::string lower(k);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto s : kSecret) {
    if (lower == s) return true;
  }
  return false;
}

// An item: only its Id and Name, which never hold secrets.
void RenderItem(std::string& out, const void* rec, const RecordDesc& d) {
  out += '{';
  bool first = true;
  for (const auto& f : d.fields) {
    if (f.name != "Id" && f.name != "Name") continue;
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += ':';
    RenderScalar(out, f.addr(const_cast<void*>(rec)), f.kind);
  }
  // An item with neither an Id nor a Name is shown as {...}.
  if (first) out += "...";
  out += '}';
}

}  // namespace

// Writes the record in one line, such as &{Count:1 Items:[{Id:7 Name:a}] Extra:...}. List items
// show just their Id and Name, and nested records are not opened, so the text does not grow with
// depth.
std::string Render(const void* rec, const RecordDesc& d) {
  if (!rec) return "<nil>";
  std::string out = "&{";
  bool first = true;
  for (const auto& f : d.fields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += ':';
    void* m = f.addr(const_cast<void*>(rec));
    switch (f.kind) {
      case Kind::kInt:
      case Kind::kBool:
      case Kind::kUuid:
        RenderScalar(out, m, f.kind);
        break;
      case Kind::kList: {
        out += '[';
        const auto& sd = f.sub();
        for (std::size_t n = 0;; ++n) {
          // item returns null past the last element, which is the only end the loop has.
          const void* it = f.item(m, n);
          if (!it) break;
          if (n) out += ' ';
          RenderItem(out, it, sd);
        }
        out += ']';
        break;
      }
      case Kind::kRecord:
      case Kind::kOptRecord:
        out += "{...}";
        break;
      case Kind::kString:
        // For a secret the name still appears, with nothing after the colon.
        if (!IsSecretKey(f.key)) out += *static_cast<const Text*>(m);
        break;
      default:
        out += "...";
        break;
    }
  }
  out += '}';
  return out;
}

}  // namespace detail

// Accepts a quoted string or a whole 64-bit integer and stores its text: "ab" gives ab and 42
// gives 42. An unquoted 1.5, null or empty input is refused, and the stored value then stays as it
// was.
base::Status UUID::UnmarshalJSON(std::string_view json) {
  std::string_view s = json;
  bool isString = !s.empty() && s.front() == '"';
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (isString) {
    s_.assign(s.data(), s.size());
    return base::Ok();
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Comparing p with the end refuses a number followed by other characters, such as 12x, of which
  // from_chars reads only the start.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return base::Fail(fmt::format("invalid identifier: not a string or a 64-bit integer: {}",
                                  s.substr(0, 32)));
  }
  s_.assign(s.data(), s.size());
  return base::Ok();
}

// The result is a JSON string even if the identifier arrived as a number: 42 goes out as "42".
std::string UUID::MarshalJSON() const { return nlohmann::json(s_).dump(); }

namespace detail {
namespace {

std::string JsonError(simdjson::error_code e) {
  return fmt::format("invalid JSON: {}", simdjson::error_message(e));
}

// The outer object's members of `json`, each value a view of its place in `json`.
base::Result<std::vector<std::pair<std::string, std::string_view>>> MemberViews(std::string_view json) {
  Ctx c;
  std::vector<std::pair<std::string, std::string_view>> out;
  if (!ValidJson(json, &c.err)) return base::Fail(std::move(c.err));
  od::document doc;
  if (auto e = Iterate(json, doc)) return base::Fail(JsonError(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return base::Fail(JsonError(e));
  if (t == od::json_type::null) {
    bool n;
    if (auto e = doc.is_null().get(n)) return base::Fail(JsonError(e));
  } else if (t != od::json_type::object) {
    return base::Fail(fmt::format("cannot decode JSON {} into an object", TypeName(t)));
  } else {
    od::object o;
    if (auto e = doc.get_object().get(o)) return base::Fail(JsonError(e));
    for (auto fr : o) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return base::Fail(JsonError(e));
      std::string_view k;
      if (auto e = f.unescaped_key().get(k)) return base::Fail(JsonError(e));
      auto& slot = out.emplace_back(std::string(k), std::string_view());
      od::value v = f.value();
      if (!RawView(c, v, slot.second)) return base::Fail(std::move(c.err));
      // Moves the view from the thread's buffer to the caller's text, because the next Iterate
      // overwrites the buffer.
      slot.second = InText(json, slot.second);
    }
  }
  if (!AtEnd(doc)) return base::Fail("invalid JSON: trailing content");
  return out;
}

}  // namespace
}  // namespace detail

base::Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view json) {
  auto views = detail::MemberViews(json);
  if (!views) return base::Fail(views.error());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(views->size());
  // Copies each value, so the result no longer depends on the input text.
  for (auto& [k, v] : *views) out.emplace_back(std::move(k), std::string(v));
  return out;
}

namespace {

// Blanks secret members at any depth and reports whether it changed something. A secret that holds
// an object or array is replaced whole; one that is null stays null.
bool BlankSecrets(nlohmann::json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (detail::IsSecretKey(it.key()) && !it->is_null()) {
        *it = "";
        changed = true;
      } else {
        // The call stands before the || on purpose: the other way round, it would be skipped after
        // the first change and later secrets would stay.
        changed = BlankSecrets(*it) || changed;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed = BlankSecrets(e) || changed;
  }
  return changed;
}

// The reply text for an error: as it came, unless it holds secret members, which are blanked.
// Collections nested deeper than decoding accepts are left out of the shown text, so that
// neither blanking nor rendering recurses without bound.
std::string ShownReply(std::string_view b) {
  constexpr int kMaxShownDepth = 512;
  bool cut = false;
  auto v = nlohmann::json::parse(
      b,
      [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
        if ((ev == nlohmann::json::parse_event_t::object_start ||
             ev == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxShownDepth) {
          cut = true;
          // Returning false makes the parser drop this collection with its contents and carry on
          // with the rest.
          return false;
        }
        return true;
      },
      false);
  if (v.is_discarded()) return std::string(b);
  // BlankSecrets stands first so that it also runs when something was cut. If nothing changed, the
  // original text is shown with its own spacing and key order, which dump would not keep.
  if (!BlankSecrets(v) && !cut) return std::string(b);
  return v.dump();
}

}  // namespace

base::Result<RawValue> getRawValue(std::string_view b) {
  if (std::string_view v; detail::RawValueDirect(b, v)) return RawValue(v);
  auto r = detail::RawValueReference(b);
  if (!r) return base::Fail(r.error());
  return RawValue(*r);
}

base::Status detail::DecodeReply(std::string& body, void* rec, const RecordDesc& d,
                                 void (*reset)(void*)) {
  // With reset, the reply is first read straight into rec in one pass. A failed attempt may have
  // filled part of rec, so it is reset before the slower route; without reset there is no way
  // back, and that attempt is skipped.
  if (reset) {
    if (ReplyDirect(body, rec, d)) return base::Ok();
    reset(rec);
  }
  if (auto st = UnwrapInPlace(body); !st) return st;
  return DecodeRecord(body, rec, d);
}

// Reduces body to the value it wraps, reusing its memory. On failure body is left as it came, at
// least by the reference route.
base::Status detail::UnwrapInPlace(std::string& body) {
  if (UnwrapDirect(body)) return base::Ok();
  std::string_view v;
  if (!RawValueDirect(body, v)) {
    auto r = RawValueReference(body);
    if (!r) return base::Fail(r.error());
    v = *r;
  }
  // The offset is taken before body changes, since v points into it. For {"a":{"id":1}} from is 5
  // and the size 8: resizing to 13 cuts the last brace, then erasing 5 bytes leaves {"id":1}.
  // Afterwards v must not be used.
  const auto from = static_cast<std::size_t>(v.data() - body.data());
  body.resize(from + v.size());
  body.erase(0, from);
  return base::Ok();
}

// Without a "count" member the result is the value of the first member; with one, it is the first
// element of the first other member's list. So {"count":2,"vm":[{"id":1},{"id":2}]} gives
// {"id":1}. The result is a view into b and is valid as long as b is unchanged.
base::Result<std::string_view> detail::RawValueReference(std::string_view b) {
  auto members = MemberViews(b);
  if (!members) return base::Fail(members.error());
  auto extractErr = [&] {
    return base::Fail(fmt::format("Unable to extract the raw value from:\n\n{}\n\n", ShownReply(b)));
  };
  const auto& ms = *members;
  bool hasCount = false;
  for (const auto& [k, v] : ms) hasCount = hasCount || k == "count";
  // The first member in document order (not "count"); a repeated key keeps its last value.
  const std::pair<std::string, std::string_view>* pick = nullptr;
  for (const auto& m : ms) {
    if (hasCount && m.first == "count") continue;
    pick = &m;
    break;
  }
  // Reached for null, for an empty object and for one that holds nothing but "count".
  if (!pick) return extractErr();
  for (const auto& m : ms) {
    // Moving pick inside the loop is harmless, as the key compared stays the same:
    // {"a":1,"b":2,"a":3} gives 3.
    if (m.first == pick->first) pick = &m;
  }
  const std::string_view list = pick->second;
  if (!hasCount) return list;
  // The list member: its first element.
  od::document doc;
  // This overwrites the thread's buffer. list survives because MemberViews mapped its views back
  // to b.
  if (auto e = Iterate(list, doc)) return base::Fail(JsonError(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return base::Fail(JsonError(e));
  // A null list gets the same error as an empty one, which falls through the loop below.
  if (t == od::json_type::null) return extractErr();
  if (t != od::json_type::array) {
    return base::Fail(fmt::format("cannot decode JSON {} into a list", TypeName(t)));
  }
  od::array a;
  if (auto e = doc.get_array().get(a)) return base::Fail(JsonError(e));
  for (auto er : a) {
    od::value ev;
    if (auto e = std::move(er).get(ev)) return base::Fail(JsonError(e));
    std::string_view raw;
    Ctx c;
    if (!RawView(c, ev, raw)) return base::Fail(std::move(c.err));
    // Returns in the first pass, so later elements are not looked at. The buffer now copies list
    // and not b, so the view is mapped back against list.
    return InText(list, raw);
  }
  return extractErr();
}

}  // namespace ombrix

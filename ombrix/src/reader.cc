// The single-pass reply reader: decodes straight from the reply text into the records, by the
// records' descriptions, with no copy of the text and no document in between. It takes only
// input it is sure of: valid JSON (UTF-8 checked, escapes resolved) whose every value has the
// kind its member wants, nested no deeper than kMaxDepth. Anything else makes it give up, and
// the caller hands the input to the table-driven decoder, whose record and first error stand;
// that decoder checks the whole text's grammar first (JsonValueEnd), whatever kernel simdjson
// runs, so the two cannot differ, and error texts come from one place. The unwrapping step
// checks the grammar of a member's object or array in full (in place, after moving it there
// as its extent is found: extent.h).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "extent.h"
#include "ombrix/decode.h"
#include "parallel_decode.h"
#include "reader.h"

namespace ombrix {
namespace detail {
namespace {

// Nesting beyond this (records, any-values and skipped members alike) goes to the reference.
constexpr int kMaxDepth = 128;
struct In {
  const char* p;
  const char* e;
};

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline void Ws(In& r) {
  while (r.p < r.e && IsWs(*r.p)) ++r.p;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after `p` that is a quote, a backslash, a control byte or not ASCII.
inline const char* NextSpecial(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1f);
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
    const int bits = _mm_movemask_epi8(m) | _mm_movemask_epi8(v);
    if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < e) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) return p;
    ++p;
  }
  return p;
}

// Length of the well-formed UTF-8 sequence at `p` (its first byte is not ASCII), else 0.
inline int Utf8Len(const char* sp, const char* se) {
  const auto* p = reinterpret_cast<const unsigned char*>(sp);
  const auto* e = reinterpret_cast<const unsigned char*>(se);
  const unsigned c = p[0];
  auto cont = [&](int i) { return p + i < e && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

inline bool Hex4(const char* p, const char* e, std::uint32_t& out) {
  if (e - p < 4) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      v |= static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

template <class Out>
void AppendUtf8(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a text of n bytes fits `Out` (a record's Text has a limit; longer texts are left to
// the reference, which reports them).
template <class Out>
inline bool Fits(std::size_t n) {
  if constexpr (std::is_same_v<Out, Text>) {
    return n <= Text::kMax;
  } else {
    return true;
  }
}

// A string at r.p (its opening quote); with kWrite its text, escapes resolved, goes to `out`
// (a std::string or a Text), which is assigned once when the text holds no escape. With
// kPairs a \u escape of a surrogate must be half of a pair; without, the grammar alone holds.
template <bool kWrite, class Out = std::string, bool kPairs = true>
bool String(In& r, Out* out) {
  static_assert(kPairs || !kWrite, "a text is checked, not written, by the grammar alone");
  const char* p = r.p + 1;
  const char* start = p;
  bool pieces = false;  // `out` already holds the text before `start`
  for (;;) {
    p = NextSpecial(p, r.e);
    if (p >= r.e) return false;
    const auto ch = static_cast<unsigned char>(*p);
    if (ch == '"') {
      if constexpr (kWrite) {
        if (!Fits<Out>(static_cast<std::size_t>(p - r.p))) return false;
        if (pieces) {
          out->append(start, static_cast<std::size_t>(p - start));
        } else {
          out->assign(start, static_cast<std::size_t>(p - start));
        }
      }
      r.p = p + 1;
      return true;
    }
    if (ch >= 0x80) {
      const int n = Utf8Len(p, r.e);
      if (n == 0) return false;
      p += n;
      continue;
    }
    if (ch < 0x20) return false;
    if constexpr (kWrite) {
      if (pieces) {
        out->append(start, static_cast<std::size_t>(p - start));
      } else {
        // The first escape: room, once, for the text up to its closing quote (escapes only
        // shorten it).
        const char* q = p;
        while ((q = NextSpecial(q, r.e)) < r.e && *q != '"') q += *q == '\\' ? 2 : 1;
        if (!Fits<Out>(static_cast<std::size_t>(std::min(q, r.e) - start))) return false;
        out->clear();
        out->reserve(static_cast<std::size_t>(std::min(q, r.e) - start));
        out->assign(start, static_cast<std::size_t>(p - start));
        pieces = true;
      }
    }
    if (++p >= r.e) return false;
    char one;
    switch (*p++) {
      case '"': one = '"'; break;
      case '\\': one = '\\'; break;
      case '/': one = '/'; break;
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!Hex4(p, r.e, cp)) return false;
        p += 4;
        if constexpr (!kPairs) {
          start = p;
          continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (r.e - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, r.e, lo) || lo < 0xDC00 ||
              lo > 0xDFFF) {
            return false;
          }
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if constexpr (kWrite) AppendUtf8(*out, cp);
        start = p;
        continue;
      }
      default:
        return false;
    }
    if constexpr (kWrite) out->push_back(one);
    start = p;
  }
}

// An object key at r.p: straight from the text when it holds no escape, else unescaped into
// the thread's scratch text (valid until the next escaped key).
inline bool Key(In& r, std::string_view& key) {
  const char* b = r.p + 1;
  const char* q = NextSpecial(b, r.e);
  if (q < r.e && *q == '"') {
    key = std::string_view(b, static_cast<std::size_t>(q - b));
    r.p = q + 1;
    return true;
  }
  thread_local std::string scratch;
  if (!String<true>(r, &scratch)) return false;
  key = scratch;
  return true;
}

// A JSON number token at r.p; `integral` when it has neither fraction nor exponent.
inline bool Number(In& r, std::string_view& tok, bool& integral) {
  const char* s = r.p;
  const char* p = s;
  const char* e = r.e;
  if (p < e && *p == '-') ++p;
  if (p >= e) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < e && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  integral = true;
  if (p < e && *p == '.') {
    integral = false;
    ++p;
    if (p >= e || !IsDigit(*p)) return false;
    while (p < e && IsDigit(*p)) ++p;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p >= e || !IsDigit(*p)) return false;
    while (p < e && IsDigit(*p)) ++p;
  }
  tok = std::string_view(s, static_cast<std::size_t>(p - s));
  r.p = p;
  return true;
}

inline bool Int(In& r, std::int64_t& out) {
  std::string_view tok;
  bool integral;
  if (!Number(r, tok, integral) || !integral) return false;
  const char* b = tok.data();
  if (*b == '-' && tok.size() == 2 && b[1] == '0') return false;  // "-0": the reference decides
  auto [ptr, ec] = std::from_chars(b, b + tok.size(), out);
  return ec == std::errc() && ptr == b + tok.size();
}

inline bool Double(In& r, double& out) {
  std::string_view tok;
  bool integral;
  if (!Number(r, tok, integral)) return false;
  auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return ec == std::errc() && ptr == tok.data() + tok.size();
}

inline bool Word(In& r, const char* w, std::size_t n) {
  if (static_cast<std::size_t>(r.e - r.p) < n || std::memcmp(r.p, w, n) != 0) return false;
  r.p += n;
  return true;
}

inline bool Null(In& r) { return Word(r, "null", 4); }

// The end of the raw text of the value that began at `s` and ends at r.p: an object or an
// array keeps the whitespace after it, as the on-demand reader gives it.
inline const char* RawEnd(const In& r, const char* s) {
  const char* end = r.p;
  if (*s == '{' || *s == '[') {
    while (end < r.e && IsWs(*end)) ++end;
  }
  return end;
}

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Key equality, with the short keys of records compared in two loads.
inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    return Load8(a.data()) == Load8(b.data()) && Load8(a.data() + n - 8) == Load8(b.data() + n - 8);
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// The entries of the object or array at r.p, up to `kClose`: `item()` reads each one (r.p at
// its first byte).
template <char kClose, class F>
bool Sequence(In& r, int depth, F&& item) {
  if (depth >= kMaxDepth) return false;
  ++r.p;
  Ws(r);
  if (r.p < r.e && *r.p == kClose) {
    ++r.p;
    return true;
  }
  for (;;) {
    if (r.p >= r.e || !item()) return false;
    Ws(r);
    if (r.p >= r.e) return false;
    if (*r.p == ',') {
      ++r.p;
      Ws(r);
      continue;
    }
    if (*r.p != kClose) return false;
    ++r.p;
    return true;
  }
}

// The members of the object at r.p: `f(key)` reads each value (r.p at its first byte).
template <class F>
bool Members(In& r, int depth, F&& f) {
  return Sequence<'}'>(r, depth, [&] {
    if (*r.p != '"') return false;
    std::string_view key;
    if (!Key(r, key)) return false;
    Ws(r);
    if (r.p >= r.e || *r.p != ':') return false;
    ++r.p;
    Ws(r);
    return r.p < r.e && f(key);
  });
}

// The elements of the array at r.p: `f()` reads each (r.p at its first byte).
template <class F>
bool Elements(In& r, int depth, F&& f) {
  return Sequence<']'>(r, depth, f);
}

// Checks and steps over any value.
bool Skip(In& r, int depth) {
  switch (*r.p) {
    case '"': return String<false, std::string>(r, nullptr);
    case '{':
      return Members(r, depth, [&](std::string_view) { return Skip(r, depth + 1); });
    case '[': return Elements(r, depth, [&] { return Skip(r, depth + 1); });
    case 't': return Word(r, "true", 4);
    case 'f': return Word(r, "false", 5);
    case 'n': return Null(r);
    default: {
      std::string_view tok;
      bool integral;
      return Number(r, tok, integral);
    }
  }
}

bool ToAny(In& r, Any& out, int depth) {
  switch (*r.p) {
    case '{':
      out = Any::object();
      return Members(r, depth, [&](std::string_view k) {
        std::string key(k);
        Any sub;
        if (!ToAny(r, sub, depth + 1)) return false;
        out[key] = std::move(sub);
        return true;
      });
    case '[':
      out = Any::array();
      return Elements(r, depth, [&] {
        Any sub;
        if (!ToAny(r, sub, depth + 1)) return false;
        out.push_back(std::move(sub));
        return true;
      });
    case '"': {
      std::string s;
      if (!String<true>(r, &s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
      out = true;
      return Word(r, "true", 4);
    case 'f':
      out = false;
      return Word(r, "false", 5);
    case 'n':
      out = nullptr;
      return Null(r);
    default: {
      double d;
      if (!Double(r, d)) return false;
      out = d;
      return true;
    }
  }
}

bool StringMapValue(In& r, StringMap& m, int depth) {
  return Members(r, depth, [&](std::string_view k) {
    std::string& slot = m[std::string(k)];
    if (*r.p == 'n') return Null(r);
    return *r.p == '"' && String<true>(r, &slot);
  });
}

template <class T, class F>
bool ScalarList(In& r, std::vector<T>& out, int depth, F&& one) {
  out.clear();
  return Elements(r, depth, [&] {
    T& slot = out.emplace_back();
    if (*r.p == 'n') return Null(r);
    return one(slot);
  });
}

bool Object(In& r, char* rec, const RecordDesc& d, int depth);

bool List(In& r, char* m, const FieldDesc& f, int depth, std::int64_t count,
          const FieldSlot* slot = nullptr);

bool Field(In& r, char* m, const FieldDesc& f, int depth, std::int64_t count) {
  const char c = *r.p;
  if (f.kind == Kind::kUuid) {
    const char* s = r.p;
    if (c == '"') {
      if (!String<false, std::string>(r, nullptr)) return false;
    } else {
      std::string_view tok;
      bool integral;
      if (!Number(r, tok, integral)) return false;
    }
    return reinterpret_cast<UUID*>(m)
        ->UnmarshalJSON(std::string_view(s, static_cast<std::size_t>(r.p - s)))
        .has_value();
  }
  if (f.kind == Kind::kRaw) {
    const char* s = r.p;
    if (!Skip(r, depth + 1)) return false;
    reinterpret_cast<std::string*>(m)->assign(s, static_cast<std::size_t>(RawEnd(r, s) - s));
    return true;
  }
  if (c == 'n') return Null(r);  // null leaves the member alone
  switch (f.kind) {
    case Kind::kString:
      return c == '"' && String<true>(r, reinterpret_cast<Text*>(m));
    case Kind::kBool:
      if (c == 't' && Word(r, "true", 4)) {
        *reinterpret_cast<bool*>(m) = true;
        return true;
      }
      if (c == 'f' && Word(r, "false", 5)) {
        *reinterpret_cast<bool*>(m) = false;
        return true;
      }
      return false;
    case Kind::kInt:
      return Int(r, *reinterpret_cast<std::int64_t*>(m));
    case Kind::kFloat:
      return Double(r, *reinterpret_cast<double*>(m));
    case Kind::kStringList:
      return c == '[' &&
             ScalarList(r, *reinterpret_cast<std::vector<std::string>*>(m), depth,
                        [&](std::string& s) { return *r.p == '"' && String<true>(r, &s); });
    case Kind::kInt64List:
      return c == '[' && ScalarList(r, *reinterpret_cast<std::vector<std::int64_t>*>(m), depth,
                                    [&](std::int64_t& n) { return Int(r, n); });
    case Kind::kFloat64List:
      return c == '[' && ScalarList(r, *reinterpret_cast<std::vector<double>*>(m), depth,
                                    [&](double& x) { return Double(r, x); });
    case Kind::kMap:
      return c == '{' && StringMapValue(r, *reinterpret_cast<StringMap*>(m), depth + 1);
    case Kind::kMapList: {
      if (c != '[') return false;
      auto& out = *reinterpret_cast<std::vector<StringMap>*>(m);
      out.clear();
      return Elements(r, depth + 1, [&] {
        StringMap& slot = out.emplace_back();
        if (*r.p == 'n') return Null(r);
        return *r.p == '{' && StringMapValue(r, slot, depth + 2);
      });
    }
    case Kind::kAny:
      return ToAny(r, *reinterpret_cast<Any*>(m), depth + 1);
    case Kind::kAnyList: {
      if (c != '[') return false;
      auto& out = *reinterpret_cast<std::vector<Any>*>(m);
      out.clear();
      return Elements(r, depth + 1, [&] { return ToAny(r, out.emplace_back(), depth + 2); });
    }
    case Kind::kAnyMap: {
      if (c != '{') return false;
      auto& out = *reinterpret_cast<std::map<std::string, Any>*>(m);
      return Members(r, depth + 1, [&](std::string_view k) {
        return ToAny(r, out[std::string(k)], depth + 2);
      });
    }
    case Kind::kRecord:
      return c == '{' && Object(r, m, f.sub(), depth + 1);
    case Kind::kOptRecord:
      return c == '{' && Object(r, static_cast<char*>(f.grow(m)), f.sub(), depth + 1);
    case Kind::kList:
      return c == '[' && List(r, m, f, depth, count);
    case Kind::kRaw:
    case Kind::kUuid:
      break;
  }
  return false;
}

// The lenient members: a textual "success", a numeric "ostypeid". `handled` stays false for
// any other value, which then decodes by the ordinary rules.
bool Lenient(In& r, char* m, const FieldDesc& f, std::string_view key, bool& handled) {
  handled = false;
  const char c = *r.p;
  if (key == "success" && c == '"') {
    std::string s;
    if (!String<true>(r, &s)) return false;
    handled = true;
    const bool b = s == "true";
    if (f.kind == Kind::kBool) {
      *reinterpret_cast<bool*>(m) = b;
    } else if (f.kind == Kind::kAny) {
      *reinterpret_cast<Any*>(m) = b;
    } else {
      return false;
    }
    return true;
  }
  if (key == "ostypeid" && (c == '-' || IsDigit(c))) {
    std::string_view tok;
    bool integral;
    std::string text;
    if (!Number(r, tok, integral) || !TruncatedNumberText(tok, text)) return false;
    handled = true;
    if (f.kind == Kind::kString) {
      *reinterpret_cast<Text*>(m) = text;
    } else if (f.kind == Kind::kAny) {
      *reinterpret_cast<Any*>(m) = std::move(text);
    } else if (f.kind == Kind::kUuid) {
      *reinterpret_cast<UUID*>(m) = UUID(std::move(text));
    } else {
      return false;
    }
    return true;
  }
  return true;
}

// Whitespace at `p` skipped.
inline const char* SkipWs(const char* p, const char* e) {
  while (p < e && static_cast<unsigned char>(*p) <= ' ' && IsWs(*p)) ++p;
  return p;
}

// The key at `p` (its opening quote) is exactly the key of `s`, with no escape in it: the key
// and its closing quote, as the slot holds them, are compared in one or two blocks.
inline bool KeyIs(const char* p, const char* e, const FieldSlot& s) {
  const std::size_t n = s.len + std::size_t{1};
  if (n > FieldSlot::kQuickKey || e - p <= static_cast<std::ptrdiff_t>(FieldSlot::kQuickKey)) {
    return false;
  }
  const char* k = p + 1;
#if defined(__SSE2__)
  const __m128i head = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.key)));
  if (n <= 16) {
    const unsigned need = (1u << n) - 1;
    return (static_cast<unsigned>(_mm_movemask_epi8(head)) & need) == need;
  }
  const __m128i tail =
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + n - 16)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.key + n - 16)));
  return _mm_movemask_epi8(_mm_and_si128(head, tail)) == 0xFFFF;
#else
  return std::memcmp(k, s.key, n) == 0;
#endif
}

#if defined(__SSE2__)
// The 16 bytes at `b` of a text: a bit for each quote, and one for each escape, control or
// non-ASCII byte.
[[gnu::always_inline]] inline std::pair<unsigned, unsigned> TextBlock(const char* b) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const auto quote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
  return {quote, static_cast<unsigned>(_mm_movemask_epi8(m) | _mm_movemask_epi8(v))};
}
#endif

// A text member: an unescaped ASCII text is copied in one step, any other goes the long way.
inline bool TextAt(const char*& p, const char* e, Text& out) {
  const char* b = p + 1;
#if defined(__SSE2__)
  // A text shorter than 16 bytes: its one block is checked and moved as it is.
  if (e - b >= 16) {
    const auto [quote, other] = TextBlock(b);
    if (quote != 0 && (other & (quote ^ (quote - 1))) == 0) {  // a quote before any other
      const auto n = static_cast<std::size_t>(__builtin_ctz(quote));
      if (!out.AssignBlock(b, n)) out.assign(b, n);
      p = b + n + 1;
      return true;
    }
  }
#endif
  const char* q = NextSpecial(b, e);
  if (q < e && *q == '"') [[likely]] {
    const auto n = static_cast<std::size_t>(q - b);
    if (n > Text::kMax) return false;
    out.assign(b, n);
    p = q + 1;
    return true;
  }
  In r{p, e};
  if (!String<true>(r, &out)) return false;
  p = r.p;
  return true;
}

// An integer of up to 17 digits read in place; longer ones, and any token the short form does
// not settle, go through Int.
inline bool IntAt(const char*& p, const char* e, std::int64_t& out) {
  const bool neg = *p == '-';
  const char* s = p + (neg ? 1 : 0);
  const char* d = s;
  std::uint64_t v = 0;
  const char* lim = e - s > 18 ? s + 18 : e;
  while (d < lim && IsDigit(*d)) v = v * 10 + static_cast<unsigned>(*d++ - '0');
  const std::ptrdiff_t n = d - s;
  if (n == 0 || n == 18 || (n > 1 && *s == '0') || (neg && v == 0) ||
      (d < e && (*d == '.' || *d == 'e' || *d == 'E'))) {
    In r{p, e};
    if (!Int(r, out)) return false;
    p = r.p;
    return true;
  }
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  p = d;
  return true;
}

inline bool WordAt(const char*& p, const char* e, const char (&w)[5]) {
  if (e - p < 4 || std::memcmp(p, w, 4) != 0) return false;
  p += 4;
  return true;
}

bool Object(In& r, char* rec, const RecordDesc& d, int depth) {
  if (depth >= kMaxDepth) return false;
  const char* e = r.e;
  const char* p = SkipWs(r.p + 1, e);
  if (p < e && *p == '}') {
    r.p = p + 1;
    return true;
  }
  // Replies of one kind repeat their key order: each slot remembers the field that followed
  // it, whose key is tried first; the lookup (exact, then without case) is the slow path.
  const FieldSlot* slots = d.Slots();
  const FieldSlot* last = slots + d.fields.size();  // its `next`: the field that came first
  std::int64_t count = -1;                          // the record's "count", for its list
  for (;;) {
    if (p >= e || *p != '"') return false;
    int idx = last->next.load(std::memory_order_relaxed);
    bool lenient;
    std::string_view key;  // set on the slow path only
    bool quick = KeyIs(p, e, slots[idx]);
    if (!quick) [[unlikely]] {  // items of two shapes take turns: try the field of the other
      const int other = last->other.load(std::memory_order_relaxed);
      quick = KeyIs(p, e, slots[other]);
      if (quick) idx = other;
    }
    if (quick) [[likely]] {
      p += slots[idx].len + 2;
      lenient = slots[idx].flags & FieldSlot::kLenient;
    } else {
      r.p = p;
      if (!Key(r, key)) return false;
      p = r.p;
      const int hint = idx;
      idx = d.Find(key, -1);
      if (idx >= 0) {
        last->other.store(hint, std::memory_order_relaxed);
        last->next.store(idx, std::memory_order_relaxed);
      }
      lenient = d.lenient && (key == "success" || key == "ostypeid");
    }
    if (p >= e || *p != ':') {  // a server that spaces its text
      p = SkipWs(p, e);
      if (p >= e || *p != ':') return false;
    }
    p = SkipWs(p + 1, e);
    if (p >= e) return false;
    if (idx < 0) {  // unknown key: its value is checked and skipped
      r.p = p;
      if (!Skip(r, depth + 1)) return false;
      p = r.p;
    } else {
      const FieldSlot& s = slots[idx];
      last = &s;
      char* m = rec + s.offset;
      const FieldDesc& fd = d.fields[static_cast<std::size_t>(idx)];
      bool handled = false;
      if (lenient) [[unlikely]] {
        r.p = p;
        if (!Lenient(r, m, fd, key.data() ? key : fd.key, handled)) return false;
        p = r.p;
      }
      if (!handled) {
        const char c = *p;
        switch (s.kind) {
          case Kind::kString:
            if (c == '"') {
              if (!TextAt(p, e, *reinterpret_cast<Text*>(m))) return false;
            } else if (!WordAt(p, e, "null")) {
              return false;
            }
            break;
          case Kind::kInt:
            if (c == 'n') {
              if (!WordAt(p, e, "null")) return false;
            } else if (!IntAt(p, e, *reinterpret_cast<std::int64_t*>(m))) {
              return false;
            }
            if (s.flags & FieldSlot::kCount) count = *reinterpret_cast<std::int64_t*>(m);
            break;
          case Kind::kBool:
            if (c == 't' && WordAt(p, e, "true")) {
              *reinterpret_cast<bool*>(m) = true;
            } else if (c == 'f' && e - p >= 5 && std::memcmp(p, "false", 5) == 0) {
              p += 5;
              *reinterpret_cast<bool*>(m) = false;
            } else if (!WordAt(p, e, "null")) {
              return false;
            }
            break;
          case Kind::kList:
            r.p = p;
            if (c == 'n' ? !Null(r) : c != '[' || !List(r, m, fd, depth, count, &s)) return false;
            p = r.p;
            break;
          default:
            r.p = p;
            if (!Field(r, m, fd, depth, count)) return false;
            p = r.p;
            break;
        }
      }
    }
    if (p < e && *p == ',') [[likely]] {
      ++p;
      if (p < e && *p == '"') [[likely]] continue;
      p = SkipWs(p, e);
      continue;
    }
    p = SkipWs(p, e);
    if (p >= e) return false;
    if (*p == ',') {
      p = SkipWs(p + 1, e);
      continue;
    }
    if (*p != '}') return false;
    r.p = p + 1;
    return true;
  }
}

bool Item(In& r, void* elem, const RecordDesc& sd, int depth) {
  if (*r.p == 'n') return Null(r);
  return *r.p == '{' && Object(r, static_cast<char*>(elem), sd, depth + 1);
}

bool List(In& r, char* m, const FieldDesc& f, int depth, std::int64_t count,
          const FieldSlot* slot) {
  if (depth + 1 >= kMaxDepth) return false;
  f.clear(m);
  if (depth == 0) {
    const ParallelRead pr = ParallelList(r.p, r.e, m, f, depth);
    if (pr != ParallelRead::kNotTaken) return pr == ParallelRead::kDone;
  }
  const auto left = static_cast<std::size_t>(r.e - r.p);
  // Room from the reply's count when the text left could hold that many items; else, once the
  // list proves not empty, from the items of the last such list of this field.
  std::size_t room = 0;
  if (count > 0 && static_cast<std::size_t>(count) <= left / 64) {
    room = static_cast<std::size_t>(count);
  } else if (slot) {
    room = std::min<std::size_t>(slot->items.load(std::memory_order_relaxed), left / 4);
  }
  const RecordDesc& sd = f.sub();
  std::size_t n = 0;
  const bool ok = Elements(r, depth, [&] {
    if (n++ == 0 && room > 1 && f.reserve) f.reserve(m, room);
    return Item(r, f.grow(m), sd, depth);
  });
  if (ok && slot && n > 0 && slot->items.load(std::memory_order_relaxed) != n) {
    slot->items.store(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
  }
  return ok;
}

}  // namespace

bool ReadListItem(const char* b, const char* e, void* elem, const RecordDesc& sd, int depth) {
  In item{b, e};
  Ws(item);
  if (item.p >= item.e || !Item(item, elem, sd, depth)) return false;
  Ws(item);
  return item.p == item.e;
}

bool DecodeRecordDirect(std::string_view json, void* rec, const RecordDesc& d) {
  In r{json.data(), json.data() + json.size()};
  Ws(r);
  // A document that is not an object (null among them) is left to the reference, whose
  // answer for scalar documents stands.
  if (r.p >= r.e || *r.p != '{' || !Object(r, static_cast<char*>(rec), d, 0)) return false;
  Ws(r);
  return r.p == r.e;
}

namespace {
// Steps from the start of a reply text to the value of its first member, whose key must not
// be "count".
bool FirstValue(In& r) {
  Ws(r);
  if (r.p >= r.e || *r.p != '{') return false;
  ++r.p;
  Ws(r);
  std::string_view key;
  if (r.p >= r.e || *r.p != '"' || !Key(r, key) || key == "count") return false;
  Ws(r);
  if (r.p >= r.e || *r.p != ':') return false;
  ++r.p;
  Ws(r);
  return true;
}
}  // namespace

bool IsNumberToken(std::string_view tok) {
  In r{tok.data(), tok.data() + tok.size()};
  std::string_view got;
  bool integral;
  return Number(r, got, integral) && r.p == r.e;
}

namespace {
// A text at `p` (its opening quote), checked by the grammar alone: every \uXXXX escape
// stands, a lone surrogate too (what it decodes to is the decoder's matter). A short plain
// text is settled by one block.
[[gnu::noinline]] bool CheckLongText(const char*& p, const char* e) {
  In r{p, e};
  if (!String<false, std::string, false>(r, nullptr)) return false;
  p = r.p;
  return true;
}

[[gnu::always_inline]] inline bool CheckText(const char*& p, const char* e) {
#if defined(__SSE2__)
  // Block by block while the text holds only plain ASCII.
  for (const char* b = p + 1; e - b >= 16; b += 16) {
    const auto [quote, other] = TextBlock(b);
    if (other & (quote ? quote ^ (quote - 1) : 0xFFFFu)) break;  // an escape or other byte first
    if (quote != 0) {
      p = b + __builtin_ctz(quote) + 1;
      return true;
    }
  }
#endif
  return CheckLongText(p, e);
}
}  // namespace

const char* JsonValueEnd(const char* p, const char* e, const char** at) {
  // The closing bracket of each container entered: in place, on the heap beyond that depth.
  char inPlace[64];
  std::string deep;
  std::size_t depth = 0;
  auto push = [&](char close) {
    if (depth < sizeof inPlace) {
      inPlace[depth] = close;
    } else {
      deep.push_back(close);
    }
    ++depth;
  };
  auto top = [&] { return depth <= sizeof inPlace ? inPlace[depth - 1] : deep.back(); };
  auto pop = [&] {
    if (depth > sizeof inPlace) deep.pop_back();
    --depth;
  };
  auto ws = [&] { p = SkipWs(p, e); };
  for (;;) {
    // A value.
    ws();
    if (p >= e) break;
    const char c = *p;
    bool ok = true;
    if (c == '{' || c == '[') {
      ++p;
      ws();
      const char close = c == '{' ? '}' : ']';
      if (p < e && *p == close) {
        ++p;
      } else {
        push(close);
        if (c == '[') continue;
        // A key and its colon.
        if (p >= e || *p != '"' || !CheckText(p, e)) break;
        ws();
        if (p >= e || *p != ':') break;
        ++p;
        continue;
      }
    } else if (c == '"') {
      ok = CheckText(p, e);
    } else if (c == 't' || c == 'f' || c == 'n') {
      In r{p, e};
      ok = c == 't' ? Word(r, "true", 4) : c == 'f' ? Word(r, "false", 5) : Null(r);
      p = r.p;
    } else {
      In r{p, e};
      std::string_view tok;
      bool integral;
      ok = Number(r, tok, integral);
      p = r.p;
    }
    if (!ok) break;
    // After a value: a comma and the next entry, or closing brackets.
    for (;;) {
      if (depth == 0) return p;
      ws();
      if (p >= e) break;
      if (*p == ',') {
        ++p;
        if (top() == '}') {
          ws();
          if (p >= e || *p != '"' || !CheckText(p, e)) {
            ok = false;
            break;
          }
          ws();
          if (p >= e || *p != ':') {
            ok = false;
            break;
          }
          ++p;
        }
        break;
      }
      if (*p != top()) {
        ok = false;
        break;
      }
      ++p;
      pop();
    }
    if (!ok || p >= e) break;
  }
  if (at) *at = std::min(p, e);
  return nullptr;
}

bool ValidJson(std::string_view json, std::string* err) {
  const char* b = json.data();
  const char* e = b + json.size();
  const char* at = e;
  if (const char* end = JsonValueEnd(b, e, &at)) {
    In r{end, e};
    Ws(r);
    if (r.p == e) return true;
    if (err) *err = "invalid JSON: trailing content";
    return false;
  }
  if (err) {
    const auto where = static_cast<std::size_t>(at - b);
    *err = at >= e ? std::string(json.empty() ? "invalid JSON: no JSON found" : "invalid JSON: the text ends early")
                   : "invalid JSON: malformed at byte " + std::to_string(where);
  }
  return false;
}

bool ReplyDirect(std::string_view body, void* rec, const RecordDesc& d) {
  In r{body.data(), body.data() + body.size()};
  if (!FirstValue(r)) return false;
  // The value runs to the object's closing brace: the reader then proves it is one value.
  const char* e = r.e;
  while (e > r.p && IsWs(e[-1])) --e;
  if (e == r.p || e[-1] != '}') return false;
  --e;
  while (e > r.p && IsWs(e[-1])) --e;
  return DecodeRecordDirect(std::string_view(r.p, static_cast<std::size_t>(e - r.p)), rec, d);
}

bool RawValueDirect(std::string_view json, std::string_view& out) {
  In r{json.data(), json.data() + json.size()};
  Ws(r);
  if (r.p >= r.e || *r.p != '{') return false;
  struct Member {
    std::string key;
    std::string_view value;
  };
  std::vector<Member> members;
  bool hasCount = false;
  const bool ok = Members(r, 0, [&](std::string_view k) {
    // The key is taken before its value is skipped: an escaped key inside the value reuses
    // the scratch text that `k` may point into.
    Member& m = members.emplace_back(Member{std::string(k), {}});
    hasCount = hasCount || m.key == "count";
    const char* s = r.p;
    if (*s == '{' || *s == '[') {
      // A member's object or array, its grammar checked in full as its end is found.
      if (!(r.p = JsonValueEnd(s, r.e))) return false;
    } else if (!Skip(r, 1)) {
      return false;
    }
    m.value = std::string_view(s, static_cast<std::size_t>(RawEnd(r, s) - s));
    return true;
  });
  if (!ok) return false;
  Ws(r);
  if (r.p != r.e) return false;
  // The first member in document order (not "count"); a repeated key keeps its last value.
  const Member* pick = nullptr;
  for (const auto& m : members) {
    if (hasCount && m.key == "count") continue;
    pick = &m;
    break;
  }
  if (!pick) return false;
  for (const auto& m : members) {
    if (m.key == pick->key) pick = &m;
  }
  if (!hasCount) {
    out = pick->value;
    return true;
  }
  // The list member: its first element. The reference reads the list again as a document of
  // its own, so here the whole list must be valid JSON.
  In v{pick->value.data(), pick->value.data() + pick->value.size()};
  if (*v.p != '[') return false;
  if (In all = v; !Skip(all, 1)) return false;
  ++v.p;
  Ws(v);
  if (v.p >= v.e || *v.p == ']') return false;
  const char* s = v.p;
  if (!Skip(v, 1)) return false;
  out = std::string_view(s, static_cast<std::size_t>(RawEnd(v, s) - s));
  return true;
}

bool UnwrapDirect(std::string& body) {
  // The value of a reply object's only member, an object or array, moves to the front while
  // its extent is scanned: the text is read once. Any other shape is left to the caller.
  constexpr std::size_t kMaxLead = 256;
  In r{body.data(), body.data() + body.size()};
  if (!FirstValue(r) || r.p >= r.e || (*r.p != '{' && *r.p != '[')) return false;
  const auto lead = static_cast<std::size_t>(r.p - body.data());
  if (lead > kMaxLead) return false;
  char saved[kMaxLead];
  std::memcpy(saved, body.data(), lead);
  std::size_t copied = 0;
  const char* end = ContainerEnd(r.p, r.e, body.data(), &copied);
  const char* close = end;
  if (end) {
    while (close < r.e && IsWs(*close)) ++close;
  }
  const char* rest = close && close < r.e && *close == '}' ? close + 1 : nullptr;
  while (rest && rest < r.e && IsWs(*rest)) ++rest;
  // The moved value's grammar is checked in full where it now stands.
  if (rest != r.e || JsonValueEnd(body.data(), body.data() + copied) != body.data() + copied) {
    // Not the one shape: the text as it was.
    std::memmove(body.data() + lead, body.data(), copied);
    std::memcpy(body.data(), saved, lead);
    return false;
  }
  // The whitespace after the value belongs to it, as the on-demand reader gives it.
  std::memmove(body.data() + copied, end, static_cast<std::size_t>(close - end));
  body.resize(copied + static_cast<std::size_t>(close - end));
  return true;
}

}  // namespace detail
}  // namespace ombrix

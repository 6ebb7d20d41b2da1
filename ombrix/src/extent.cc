// The extent of a reply's value, 64 bytes at a time: bit masks of the quotes, backslashes and
// brackets of each block; the escaped bytes and the bytes inside texts follow from them by
// carries across blocks, and the nesting from the counts of the brackets outside texts. The
// kernels: AVX2, SSE with PCLMUL for the carries, and the baseline SSE2 (each wider one in
// functions of its own target, run only where the CPU has it).
#include "extent.h"

#include "kernels.h"

#include "ombrix/decode.h"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OMBRIX_EXTENT_X86 1
#endif

namespace ombrix::detail {
namespace {

using U = std::uint64_t;

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* SkipWs(const char* p, const char* e) {
  while (p < e && IsWs(*p)) ++p;
  return p;
}

// One past the closing quote of the text opened at `p`, a backslash taking the byte after it
// along; null when the text does not close.
const char* TextEnd(const char* p, const char* e) {
  for (++p; p < e; ++p) {
    if (*p == '\\') {
      if (++p == e) break;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return nullptr;
}

// Whether the on-demand reader steps over the first member or element of the container at
// `p` as the bracket count does. It reads that entry token by token: an object's first key
// must be a text and a ':' must follow it; an entry that begins with ',', ':' or a closing
// bracket, or a text followed by ':', would move its count off by one.
bool FirstEntryTaken(const char* p, const char* e) {
  const bool object = *p == '{';
  const char* q = SkipWs(p + 1, e);
  if (q == e) return false;
  if (*q == (object ? '}' : ']')) return true;
  if (object) {
    if (*q != '"' || !(q = TextEnd(q, e))) return false;
    q = SkipWs(q, e);
    if (q == e || *q != ':') return false;
    q = SkipWs(q + 1, e);
    if (q == e) return false;
  }
  switch (*q) {
    case ',': case ':': case ']': case '}': return false;
    case '"':
      if (!(q = TextEnd(q, e))) return false;
      q = SkipWs(q, e);
      return q != e && *q != ':';
    default: return true;
  }
}

// Bit i: byte i is escaped, the byte after an odd run of backslashes. `carry` (in and out): byte
// 0 of the block is escaped. A run that starts on an odd bit escapes the even bits after its
// start, and the other way round; adding each odd-started run's first bit to the backslashes
// clears that run, which tells the two kinds apart.
inline U Escaped(U slash, U& carry) {
  constexpr U kEven = 0x5555555555555555ULL;
  slash &= ~carry;
  const U follows = slash << 1 | carry;
  const U oddStarts = slash & ~kEven & ~follows;
  U runs;
  carry = __builtin_add_overflow(oddStarts, slash, &runs) ? 1 : 0;
  return (kEven ^ (runs << 1)) & follows;
}

// Bit i: an odd number of the bits 0..i of x are set.
inline U PrefixXor(U x) {
  for (int s = 1; s < 64; s <<= 1) x ^= x << s;
  return x;
}

#if defined(OMBRIX_EXTENT_X86)
#define OMBRIX_TARGET_CLMUL __attribute__((target("sse4.2,pclmul,popcnt")))
#define OMBRIX_AVX2 __attribute__((target("avx2,pclmul,popcnt")))
// The same by one carry-less multiplication with all ones.
OMBRIX_TARGET_CLMUL inline U PrefixXorClmul(U x) {
  const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
  return static_cast<U>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), all, 0)));
}
#endif

// The classes of one block's bytes.
struct Block {
  U quote, slash, open, close;
  bool odd;  // it holds a control byte or one beyond ASCII
};

// The bytes of a block that need a closer look: control bytes, those among them that are
// whitespace, and whether any byte is beyond ASCII.
struct Odd {
  U ctl = 0, ws = 0;
  bool high = false;
};

#if !defined(OMBRIX_EXTENT_X86)
struct Scalar {
  struct V {
    const char* p;
  };
  static V Load(const char* p) { return {p}; }
  static Block Classify(const V& v) {
    Block b{0, 0, 0, 0, false};
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(v.p[i]);
      const U bit = U{1} << i;
      if (c == '"') b.quote |= bit;
      if (c == '\\') b.slash |= bit;
      if (c == '{' || c == '[') b.open |= bit;
      if (c == '}' || c == ']') b.close |= bit;
      if (c < 0x20 || c >= 0x80) b.odd = true;
    }
    return b;
  }
  static Odd Bytes(const V& v) {
    Odd o;
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(v.p[i]);
      if (c < 0x20) o.ctl |= U{1} << i;
      if (c == '\t' || c == '\n' || c == '\r') o.ws |= U{1} << i;
      o.high = o.high || c >= 0x80;
    }
    return o;
  }
  static void Store(char* to, const V& v) { std::memmove(to, v.p, 64); }
  static U Carries(U x) { return PrefixXor(x); }
  static int Count(U x) { return __builtin_popcountll(x); }
};
#endif

#if defined(OMBRIX_EXTENT_X86)
// Brackets by one compare each: '[' and ']' with bit 5 set are '{' and '}', and no other byte
// turns into either.
struct Sse {
  struct V {
    __m128i x[4];
  };
  static V Load(const char* p) {
    V v;
    for (int i = 0; i < 4; ++i) v.x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return v;
  }
  static Block Classify(const V& v) {
    Block b;
    U quote = 0, slash = 0, open = 0, close = 0;
    __m128i odd = _mm_setzero_si128();
    const __m128i ctl = _mm_set1_epi8(0x1f);
    for (int i = 0; i < 4; ++i) {
      const __m128i x = v.x[i];
      const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
      const int s = 16 * i;
      quote |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))))) << s;
      slash |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))))) << s;
      open |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lower, _mm_set1_epi8('{'))))) << s;
      close |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lower, _mm_set1_epi8('}'))))) << s;
      odd = _mm_or_si128(odd, _mm_or_si128(x, _mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x)));
    }
    b.quote = quote;
    b.slash = slash;
    b.open = open;
    b.close = close;
    b.odd = _mm_movemask_epi8(odd) != 0;
    return b;
  }
  static Odd Bytes(const V& v) {
    Odd o;
    const __m128i ctl = _mm_set1_epi8(0x1f);
    for (int i = 0; i < 4; ++i) {
      const __m128i x = v.x[i];
      const int s = 16 * i;
      o.ctl |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x)))) << s;
      const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')),
                                                   _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
      o.ws |= static_cast<U>(static_cast<std::uint16_t>(_mm_movemask_epi8(ws))) << s;
      o.high = o.high || _mm_movemask_epi8(x) != 0;
    }
    return o;
  }
  static void Store(char* to, const V& v) {
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * i), v.x[i]);
  }
  static U Carries(U x) { return PrefixXor(x); }
  static int Count(U x) { return __builtin_popcountll(x); }
};

// The SSE2 classification with the carries and counts of SSE4.2-era CPUs.
struct Clmul : Sse {
  OMBRIX_TARGET_CLMUL static U Carries(U x) { return PrefixXorClmul(x); }
  OMBRIX_TARGET_CLMUL static int Count(U x) { return __builtin_popcountll(x); }
};

struct Avx2 {
  struct V {
    __m256i a, b;
  };
  OMBRIX_AVX2 static U Mask(const V& v, char c) {
    const __m256i k = _mm256_set1_epi8(c);
    const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v.a, k)));
    const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v.b, k)));
    return static_cast<U>(hi) << 32 | lo;
  }
  OMBRIX_AVX2 static V Load(const char* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
  }
  OMBRIX_AVX2 static Block Classify(const V& v) {
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const V lower{_mm256_or_si256(v.a, bit5), _mm256_or_si256(v.b, bit5)};
    const __m256i odd = _mm256_or_si256(_mm256_or_si256(v.a, Ctl(v.a)), _mm256_or_si256(v.b, Ctl(v.b)));
    return {Mask(v, '"'), Mask(v, '\\'), Mask(lower, '{'), Mask(lower, '}'),
            _mm256_movemask_epi8(odd) != 0};
  }
  OMBRIX_AVX2 static U Bits(__m256i a, __m256i b) {
    return static_cast<U>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b))) << 32 |
           static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
  }
  OMBRIX_AVX2 static __m256i Ctl(__m256i x) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1f)), x);
  }
  OMBRIX_AVX2 static __m256i Ws(__m256i x) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\t')),
                                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))),
                           _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\r')));
  }
  OMBRIX_AVX2 static Odd Bytes(const V& v) {
    Odd o;
    o.ctl = Bits(Ctl(v.a), Ctl(v.b));
    o.ws = Bits(Ws(v.a), Ws(v.b));
    o.high = Bits(v.a, v.b) != 0;
    return o;
  }
  OMBRIX_AVX2 static void Store(char* to, const V& v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v.a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), v.b);
  }
  OMBRIX_AVX2 static U Carries(U x) { return PrefixXorClmul(x); }
  OMBRIX_AVX2 static int Count(U x) { return __builtin_popcountll(x); }
};
#endif

template <class Isa>
inline const char* Scan(const char* p, const char* e, char* to, std::size_t* copied) {
  alignas(64) char pad[64];
  U inText = 0;    // all ones: the block before ended inside a text
  U escCarry = 0;  // byte 0 of the block is escaped
  std::int64_t depth = 0;
  bool high = false;
  const char* base = p;
  const char* end = nullptr;
  for (;; base += 64) {
    const auto left = static_cast<std::size_t>(e - base);
    const char* src = base;
    if (left < 64) {
      if (left == 0) break;
      std::memset(pad, ' ', sizeof pad);
      std::memcpy(pad, base, left);
      src = pad;
    }
    const typename Isa::V v = Isa::Load(src);
    const Block b = Isa::Classify(v);
    const U esc = (b.slash | escCarry) ? Escaped(b.slash, escCarry) : 0;
    // Opening quotes and the bytes inside texts; a closing quote is outside.
    const U in = Isa::Carries(b.quote & ~esc) ^ inText;
    inText = static_cast<U>(static_cast<std::int64_t>(in) >> 63);
    if (b.odd) [[unlikely]] {
      const Odd o = Isa::Bytes(v);
      if (o.ctl & (in | ~o.ws)) break;
      high = high || o.high;
    }
    const U open = b.open & ~in, close = b.close & ~in;
    const int closes = Isa::Count(close);
    if (closes >= depth) {  // the value may end in this block
      for (U m = open | close; m; m &= m - 1) {
        const int j = __builtin_ctzll(m);
        if (open >> j & 1) {
          ++depth;
        } else if (--depth == 0) {
          end = base + j + 1;
          break;
        }
      }
      if (end) break;
    } else {
      depth += Isa::Count(open) - closes;
    }
    if (left <= 64) break;
    if (to) Isa::Store(to + (base - p), v);
  }
  if (to) {
    // The block the value ends in goes by its own bytes: a whole block could reach past them.
    if (end) std::memmove(to + (base - p), base, static_cast<std::size_t>(end - base));
    *copied = static_cast<std::size_t>((end ? end : base) - p);
  }
  if (!end) return nullptr;
  // The value's bytes are in `to` by now, and the text at `p` may be overwritten.
  if (high && !simdjson::validate_utf8(to ? to : p, static_cast<std::size_t>(end - p))) return nullptr;
  return end;
}

#if defined(OMBRIX_EXTENT_X86)
__attribute__((target("avx2,pclmul,popcnt"), flatten)) const char* ScanAvx2(const char* p, const char* e,
                                                                            char* to, std::size_t* copied) {
  return Scan<Avx2>(p, e, to, copied);
}
__attribute__((target("sse4.2,pclmul,popcnt"), flatten)) const char* ScanClmul(const char* p, const char* e,
                                                                               char* to, std::size_t* copied) {
  return Scan<Clmul>(p, e, to, copied);
}
#endif

}  // namespace

const char* ContainerEnd(const char* p, const char* e, char* to, std::size_t* copied) {
  if (to) *copied = 0;
  if (p >= e || (*p != '{' && *p != '[') || !FirstEntryTaken(p, e)) return nullptr;
#if defined(OMBRIX_EXTENT_X86)
  switch (ActiveKernel()) {
    case Kernel::kAvx2: return ScanAvx2(p, e, to, copied);
    case Kernel::kClmul: return ScanClmul(p, e, to, copied);
    case Kernel::kBaseline: break;
  }
  return Scan<Sse>(p, e, to, copied);
#else
  return Scan<Scalar>(p, e, to, copied);
#endif
}

}  // namespace ombrix::detail

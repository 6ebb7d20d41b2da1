/*
 * Turns floats, durations, lists and maps into text, parses durations, escapes strings and finds
 * UTF-8 boundaries. No function keeps state between calls. The duration formatter builds its text
 * from right to left, with FmtFrac and FmtInt both inserting at the front of the string.
 * Utf8SequenceLength holds the rules for well-formed sequences, on which ValidUtf8 and CutUtf8
 * rely.
 */
#include "base/strconv.h"

#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace base {

// to_chars without a precision yields the fewest digits that read back as the same value, at float
// width when bits is 32. Digits and exponent are then split and laid out anew: 1234.5 arrives as
// "1.2345e+03", becomes digits "12345" with exp 3, and prints as "1234.5".
std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v,
                                                      std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // e.g. "-1.2345e+06"
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") exp = 0;

  std::string out = neg ? "-" : "";
  // Exponents from -4 to 5 print in plain notation: 123456 stays as it is and 1000000 becomes
  // "1e+06"; 0.0001 stays and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // For 0.00123 the digits are "123" and exp is -3, so dp is -2 and two zeros follow "0.".
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    // 1200 has digits "12" and dp 4, so two zeros are appended.
    out.append(digits);
    out.append(dp - digits.size(), '0');
  } else {
    out.append(digits, 0, dp);
    out.push_back('.');
    out.append(digits, dp);
  }
  return out;
}

namespace {
const char kHex[] = "0123456789abcdef";
}

// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable but also lets
// malformed bytes through. Other control bytes become two hex digits, so 0x1b gives \x1b.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped; returns v/10^prec.
std::uint64_t FmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, and print turns true at the first one that is not zero. With v
    // 1500 and prec 3, the two zeros are skipped, ".5" is inserted and 1 is returned; 2000 inserts
    // no point at all.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void FmtInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

// Below one second a single unit is used, as in "1.5ms". From one second up, a larger unit brings
// all the smaller ones with it: 90.5 seconds gives "1m30.5s" and one hour gives "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000) {
      // prec is the number of decimal places between a nanosecond and the chosen unit.
      prec = 3;
      out = "\xc2\xb5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  return neg ? "-" + out : out;
}

// Sums number and unit pairs as an unsigned magnitude and applies the sign at the end, so "-1h30m"
// is minus ninety minutes. A bare "0" is the one number accepted without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest int64, leaving room for the magnitude of the smallest one.
  constexpr std::uint64_t kMax = 1ULL << 63;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond what f can hold are consumed but dropped; unlike in the integer
        // part, they are no error.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first, and the sign in
    // "1h-5m" makes the unknown unit "h-".
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      // Accepts a plain u, the micro sign U+00B5 and the Greek mu U+03BC.
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.25h", f is 25 and scale is 100, so 25 times a hundredth of an hour adds 15 minutes.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) {
    // The magnitude 2^63 does not fit in a positive int64, so it cannot be reached by negation.
    return std::chrono::nanoseconds(d == kMax ? INT64_MIN : -static_cast<std::int64_t>(d));
  }
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// Entries come out in key order, for example "map[a:1 b:2]". Nothing is escaped, so the text
// cannot be parsed back reliably.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

std::string ListText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string WithoutUserinfo(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  return std::string(url.substr(0, from)) + std::string(url.substr(at + 1));
}

// Gives the byte length of the sequence at the front of s, or 0 when s is empty, malformed or cut
// short. Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass
// U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;        // no overlong forms
    else if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;   // up to U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      // U+FFFD replaces one byte at a time, so a three-byte sequence missing its last byte yields
      // two of them, and the output can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Returns a view into s of at most n bytes that does not split a valid sequence. For "a€" (61 E2
// 82 AC) and n 3, start moves back from 3 to 1; the sequence there needs 3 bytes but only 2 fit,
// so "a" is returned.
std::string_view CutUtf8(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  // Back over at most three continuation bytes to the start of the sequence that holds byte n.
  std::size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // A malformed sequence has length 0 and never moves the cut, which then stays at n.
  if (start < n && Utf8SequenceLength(s.substr(start)) > n - start) return s.substr(0, start);
  return s.substr(0, n);
}

}  // namespace base

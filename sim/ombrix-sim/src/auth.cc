/*
 * Turns request parameters into the text that gets signed, signs it, and reads query text and
 * expiry times back in. ParseQueryText decodes incoming text into the ordered multimap;
 * CanonicalQuery walks such a map and escapes the values afresh, so the result does not depend on
 * how a sender escaped them or ordered different names. Sign keys the HMAC over that text and
 * SignaturesEqual compares two results. The functions keep no state between calls.
 */
#include "ombrix_sim/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace ombrix_sim {

namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";  // the form rules give "+", which the canonical text turns into %20
    } else if (c == '*') {
      out.push_back('*');  // %2A is written back as "*"
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Names go in unescaped, only values pass through EscapeValue. The multimap supplies the order, so
// {b: "x y", a: "1"} gives "a=1&b=x%20y".
std::string CanonicalQuery(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += EscapeValue(value);
  }
  return out;
}

std::string Sign(std::string_view secret, std::string_view canonical_query) {
  std::string lower(canonical_query);
  // The whole text is lowered, escapes included, so "%2F" is signed as "%2f".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), mac, &mac_len);
  // SHA-1 gives 20 bytes, so this is 4 * ((20 + 2) / 3) + 1 = 29: 28 characters and the NUL that
  // EVP_EncodeBlock writes, which the resize cuts off.
  std::string b64(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

// The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both.
bool SignaturesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::chrono::system_clock::time_point> ParseExpires(std::string_view text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  std::string t(text);
  // The count of consumed characters must be 19, so fields without their leading zeros, as in
  // "2030-1-5T...", are turned away.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::string_view zone = text.substr(19);
  long offset = 0;
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 || zone.size() == 6) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    std::string digits;
    for (size_t i = 1; i < zone.size(); ++i) {
      if (zone.size() == 6 && i == 3) {
        if (zone[i] != ':') return std::nullopt;
        continue;
      }
      if (!std::isdigit(static_cast<unsigned char>(zone[i]))) return std::nullopt;
      digits.push_back(zone[i]);
    }
    // The offset is in seconds: "+0130" gives (60 + 30) * 60 = 5400. It is subtracted below, so
    // 10:00 at +0100 becomes 09:00 UTC.
    offset = (std::stol(digits.substr(0, 2)) * 60 + std::stol(digits.substr(2, 2))) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the host's time zone has no effect.
  time_t utc = timegm(&tm);
  return std::chrono::system_clock::from_time_t(utc - offset);
}

std::string DecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" without two hex digits after it is kept as an ordinary character instead of failing
    // the text.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void ParseQueryText(std::string_view text, Params& out) {
  size_t pos = 0;
  // With pos equal to the size the pair is empty and skipped, and the next pos ends the loop. Only
  // the first "=" splits, so "a=b=c" gives the value "b=c".
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace(DecodeComponent(pair), "");
      } else {
        out.emplace(DecodeComponent(pair.substr(0, eq)), DecodeComponent(pair.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
}

}  // namespace ombrix_sim

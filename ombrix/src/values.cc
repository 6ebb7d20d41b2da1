/*
 * Percent-encodes strings and joins multi-valued parameters into key=value text separated by '&'.
 * Keys come out in the map's ascending byte order and values in their stored order, so equal input
 * gives equal text. The encoders differ only in how they escape: the form variant writes a space
 * as '+', while the two built on Join write values with "%20" and a bare '*'.
 */
#include "ombrix/values.h"

namespace ombrix {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The high four bits come first: '/' is 0x2F and becomes "%2F".
void AppendPct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Escapes a name for the sent query: API names pass unchanged.
std::string EscapeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps those from 0x80 up non-negative, so the shift in AppendPct
  // stays within kHex.
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '[' || c == ']') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPct(out, c);
    }
  }
  return out;
}

template <class NameFn>
std::string Join(const Values& v, NameFn name) {
  std::string out;
  for (const auto& [k, vals] : v) {  // std::map: ascending byte order
    // A key with no values adds nothing, not even its name.
    for (const auto& val : vals) {
      // A written pair holds at least '=', so empty text means this is the first.
      if (!out.empty()) out.push_back('&');
      out += name(k);
      out.push_back('=');
      out += EscapeValue(val);
    }
  }
  return out;
}

}  // namespace

// "a b*" becomes "a+b%2A" here and "a%20b*" in EscapeValue.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPct(out, c);
    }
  }
  return out;
}

std::string EscapeValue(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out += "%20";
    } else if (c == '*') {
      out.push_back('*');
    } else {
      AppendPct(out, c);
    }
  }
  return out;
}

// Names go out raw and only values are escaped; EncodeQuery escapes names as well.
std::string EncodeValues(const Values& v) {
  return Join(v, [](const std::string& k) -> const std::string& { return k; });
}

std::string EncodeQuery(const Values& v) {
  return Join(v, [](const std::string& k) { return EscapeName(k); });
}

std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& val : vals) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(val);
    }
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes outside A-Z, UTF-8 sequences included, stay as they are.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ombrix

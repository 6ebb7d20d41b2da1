// Server side of request signing: the canonical query text, its HMAC-SHA1 signature and the
// expiry time of signature version 3.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix_sim {

// Query parameters in name order; a name may carry several values (kept in arrival order).
using Params = std::multimap<std::string, std::string>;

// Escapes one value: form rules (unreserved bytes kept, space as "+", others "%XX"), then
// "+" becomes "%20" and "%2A" becomes "*".
std::string EscapeValue(std::string_view value);

// name=escaped-value pairs in ascending byte order of names, joined with "&".
std::string CanonicalQuery(const Params& params);

// Standard Base64 (with padding) of HMAC-SHA1 over the lower-cased text.
std::string Sign(std::string_view secret, std::string_view canonical_query);

// Constant-time comparison of two signatures.
bool SignaturesEqual(std::string_view a, std::string_view b);

// Parses "YYYY-MM-DDTHH:MM:SSZ" (or a numeric offset such as +0100 / +01:00 in place of Z).
std::optional<std::chrono::system_clock::time_point> ParseExpires(std::string_view text);

// Decodes %XX escapes and "+" (as a space) of one form or query component.
std::string DecodeComponent(std::string_view text);

// Splits "a=1&b=2" into params, decoding names and values.
void ParseQueryText(std::string_view text, Params& out);

}  // namespace ombrix_sim

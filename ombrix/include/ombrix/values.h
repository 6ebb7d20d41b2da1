// Query parameter sets and their canonical text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

// The query parameters of one request: name -> values in order. Names are held as the API
// (or a caller's map key) spells them; escaping happens only when a text is written.
using Values = std::map<std::string, std::vector<std::string>>;

// Replaces the values of `name` by the one value `v`.
inline void SetValue(Values& vs, std::string name, std::string v) {
  vs[std::move(name)] = std::vector<std::string>{std::move(v)};
}

// Form escaping: unreserved bytes kept, space as '+', everything else %XX (upper case).
std::string QueryEscape(std::string_view s);
// The value escaping of the canonical text: QueryEscape, then "+" -> "%20", "%2A" -> "*".
std::string EscapeValue(std::string_view s);

// The canonical query text that is signed: names in ascending byte order, written as they
// are, values escaped by EscapeValue, pairs joined with '&'. An empty set gives "".
std::string EncodeValues(const Values& v);
inline std::string EncodeValues(const Values* v) { return v ? EncodeValues(*v) : std::string(); }

// The query text that is sent in a GET: EncodeValues, except that a name byte outside the
// characters of API parameter names (letters, digits, "-_.~[]") is %XX-escaped, so that a
// map key written into a name can never add or split parameters.
std::string EncodeQuery(const Values& v);

// The application/x-www-form-urlencoded body: names ascending, names and values escaped
// by QueryEscape.
std::string EncodeForm(const Values& v);

// Lower-cases ASCII letters (the signed text is the canonical text in lower case).
std::string ToLowerASCII(std::string_view s);

}  // namespace ombrix

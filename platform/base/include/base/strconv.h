// Number and text renderings shared by the logger, the flag parser and the metrics text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Shortest text that reads back as the same number, in the 'g' layout: exponent form when
// the decimal exponent is below -4 or at least 6 ("1e+06", "0.1", "600", "1.5e-05"),
// "+Inf", "-Inf", "NaN". With bits = 32 the value is taken as a float.
std::string FormatFloat(double v, int bits = 64);

// A string map as "map[k:v k:v]" (keys in order) and a string list as "[a b]".
std::string MapText(const std::map<std::string, std::string>& m);
std::string ListText(const std::vector<std::string>& v);

// `s` in double quotes with backslash escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s);

// `s` as the body of a JSON string (no surrounding quotes).
std::string JsonEscape(std::string_view s);

// The length of the valid UTF-8 sequence at the start of `s` (shortest form, no surrogates,
// at most U+10FFFF); 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view s);

// `s` with every byte that begins no valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// The first `n` bytes of `s`, or fewer so that a valid UTF-8 sequence is not cut in two.
std::string_view CutUtf8(std::string_view s, std::size_t n);

// `url` without its user information: what lies between "://" (or the start, when there is
// none) and the last '@' goes, since a password may hold '@', '/', '?' or '#'.
std::string WithoutUserinfo(std::string_view url);

// A span of time as "1h2m3.5s", "15m0s", "300ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "[-+]" then one or more "<decimal><unit>" parts with the units ns, us (or µs), ms,
// s, m, h; "0" alone is allowed. Errors read `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base

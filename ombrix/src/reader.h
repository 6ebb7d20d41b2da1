// Pieces the table-driven decoder and the single-pass reader share.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::detail {

struct RecordDesc;

// The decimal text of the integer part of a JSON number token, cut toward zero, digits as
// written (no trip through a double). False for a token that is no number or is beyond any
// double.
bool TruncatedNumberText(std::string_view tok, std::string& out);

// Whether `tok` is, whole, one JSON number.
bool IsNumberToken(std::string_view tok);

// The end of the one JSON value at `p` (whitespace before it skipped), checked in full, to any
// depth: texts (closed, valid UTF-8, no control byte, escapes as the grammar has them, lone
// surrogates too), numbers, literals, commas and colons. Null when [p, e) holds no such value
// there; `*at` then gets the byte where the check stopped.
const char* JsonValueEnd(const char* p, const char* e, const char** at = nullptr);

// Whether `json` is one JSON value with whitespace around it; else the decoding error.
bool ValidJson(std::string_view json, std::string* err);

// A reply object of one member (not "count") whose value the reader decodes in full into
// `rec`; false for any other text (the record may then hold part of it).
bool ReplyDirect(std::string_view body, void* rec, const RecordDesc& d);

// getRawValue in place for a reply object whose only member (not "count") is an object or
// array: true with that value in the text's place, the answer getRawValue gives; false, the
// text as it was, for any other text.
bool UnwrapDirect(std::string& body);

}  // namespace ombrix::detail

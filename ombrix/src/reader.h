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

// A reply object of one member (not "count") whose value the reader decodes in full into
// `rec`; false for any other text (the record may then hold part of it).
bool ReplyDirect(std::string_view body, void* rec, const RecordDesc& d);

// getRawValue in place for a reply object whose only member (not "count") is an object or
// array: true with that value in the text's place, the answer getRawValue gives; false, the
// text as it was, for any other text.
bool UnwrapDirect(std::string& body);

}  // namespace ombrix::detail

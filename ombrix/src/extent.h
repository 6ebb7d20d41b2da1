// Where an object or array inside a reply ends, found at memory speed: the unwrapping step
// needs the extent of a reply's value, not its grammar.
#pragma once

#include <cstddef>

namespace ombrix::detail {

// The end (one past its closing bracket) of the object or array at `p` (its '{' or '['),
// when the on-demand reader, stepping over that value as a member of a reply object, ends it
// at the same byte and takes the text: its texts are closed and hold no control byte, no
// control byte but whitespace stands outside them, its bytes are valid UTF-8, its brackets
// balance (of either kind: that reader counts them alike), and its first member or element
// is one that reader steps over as it does the rest. Null when not sure: the caller then
// leaves the text to the reader itself.
//
// With `to` (at most `p`), the value's bytes are copied there as they are read (the two
// ranges may overlap); `*copied` then gets the number of bytes written, also with null.
const char* ContainerEnd(const char* p, const char* e, char* to = nullptr,
                         std::size_t* copied = nullptr);

}  // namespace ombrix::detail

// Generic JSON trees for the reply converters: integers stay exact 64-bit values, whole
// floating-point numbers are written back as plain digits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ombrix::areas {

using Tree = nlohmann::json;

// Parses `text` as one JSON value (nesting limited); the error names what was wrong.
base::Result<Tree> ParseTree(std::string_view text);

// Encodes `t` compactly; a whole number held as floating point comes out as an integer.
std::string DumpTree(Tree t);

// The member of `obj` under `key`: the exact key, else one equal without regard to ASCII
// case. Null when there is none.
const Tree* FindMember(const Tree& obj, std::string_view key);
Tree* FindMember(Tree& obj, std::string_view key);

const char* TreeKindName(const Tree& t);

}  // namespace ombrix::areas

/*
 * Checks that a Text acts like the std::string it was made from, at lengths on both sides of the
 * limit up to which it keeps its bytes in place. For each length a sample text is built, put
 * through construction, copies, moves, growth and comparisons, and compared with the expected
 * string after the changes. Several steps reuse the object the step before left behind, so their
 * order matters.
 */
#include "ombrix/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace ombrix {
namespace {

// Texts around the in-place limit, each with an embedded NUL where it has room for one.
std::string Sample(std::size_t n, char seed) {
  std::string s;
  // The letters run from the seed over 23 places, 'a' to 'w', so neighbouring bytes differ and a
  // shifted copy shows.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(seed + i % 23));
  // Length 16 gets its NUL at index 8; lengths 0 to 2 get none.
  if (n > 2) s[n / 2] = '\0';
  return s;
}

void ExpectHolds(const Text& t, const std::string& want, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(t.size(), want.size());
  EXPECT_EQ(t.empty(), want.empty());
  // Views compare by length, so bytes after an embedded NUL count too.
  EXPECT_EQ(std::string_view(t), want);
  EXPECT_EQ(std::string(t), want);
  EXPECT_EQ(t.c_str()[t.size()], '\0');
  EXPECT_EQ(std::string(t.begin(), t.end()), want);
  EXPECT_GE(t.capacity(), t.size());
}

TEST(Text, BehavesAsItsStringAcrossThePlaceLimit) {
  for (std::size_t n : {0, 1, 2, 14, 15, 16, 17, 31, 32, 100}) {
    const std::string s = Sample(n, 'a');
    const std::string where = "length " + std::to_string(n);
    SCOPED_TRACE(where);

    const Text fromString = s;
    const Text fromView = std::string_view(s);
    const Text fromChars(s.data(), s.size());
    ExpectHolds(fromString, s, "from std::string");
    ExpectHolds(fromView, s, "from std::string_view");
    ExpectHolds(fromChars, s, "from bytes");
    // A text of exactly kInline bytes still stays in place.
    EXPECT_EQ(fromString.IsInline(), n <= Text::kInline);
    if (n > 2) {
      EXPECT_EQ(Text(s.c_str()), s.substr(0, n / 2));  // a C text ends at the NUL
    }

    Text copy = fromString;
    ExpectHolds(copy, s, "copy");
    Text moved = std::move(copy);
    ExpectHolds(moved, s, "moved to");
    ExpectHolds(copy, "", "moved from");  // NOLINT: a moved-from text is empty
    // The target was just moved from, so this also shows that such a text can be assigned again.
    copy = std::move(moved);
    ExpectHolds(copy, s, "move-assigned");

    Text self = s;
    Text& alias = self;
    self = alias;
    ExpectHolds(self, s, "self-assigned");
    self = std::move(alias);
    ExpectHolds(self, s, "self-moved");
    // Source and target overlap: at length 17 the 12 bytes from offset 5 must move to the front
    // before anything overwrites or frees them.
    self = std::string_view(self).substr(n / 3);  // a piece of itself
    ExpectHolds(self, s.substr(n / 3), "assigned a piece of itself");
    self = s;
    // The view points into the text's own bytes, so if appending needs a new block, the old one
    // must live until they are copied.
    self.append(std::string_view(self));
    ExpectHolds(self, s + s, "appended to itself");

    // Growth one byte at a time across the limit, and a long text shrunk in its block.
    Text grown;
    for (char c : s) grown.push_back(c);
    ExpectHolds(grown, s, "grown byte by byte");
    grown += "tail";
    ExpectHolds(grown, s + "tail", "appended");
    Text big = Sample(40, 'A');
    big = s;
    ExpectHolds(big, s, "assigned into a heap block");
    // The 40-byte text's block is kept even when the new content would fit in place.
    EXPECT_FALSE(big.IsInline());
    big.resize(n + 3, 'x');
    ExpectHolds(big, s + "xxx", "resized");
    big.clear();
    ExpectHolds(big, "", "cleared");
    Text over;
    // Overwrite sets the size and hands out the bytes to fill, so the copy must write all n of
    // them.
    std::memcpy(over.Overwrite(n), s.data(), n);
    ExpectHolds(over, s, "overwritten");

    // Comparisons against every kind of text, both ways round.
    const std::string more = s + "z";
    const Text tmore = more;
    EXPECT_TRUE(fromString == s && s == fromString && fromString == fromView);
    EXPECT_TRUE(fromString == std::string_view(s) && std::string_view(s) == fromString);
    EXPECT_TRUE(fromString != more && more != fromString && fromString != tmore);
    EXPECT_TRUE(fromString < more && more > fromString && fromString < tmore);
    EXPECT_TRUE(Text(s.c_str()) == s.c_str() && s.c_str() == Text(s.c_str()));
    // The C text ends at its NUL where there is one: at length 16 just 8 letters are compared.
    // Shorter samples differ by the "z".
    EXPECT_FALSE(fromString == more.c_str());
    EXPECT_EQ(fromString <=> s, std::strong_ordering::equal);
    EXPECT_EQ(std::hash<Text>{}(fromString), std::hash<std::string_view>{}(s));
    EXPECT_EQ(fmt::format("{}", fromString), s);
    EXPECT_EQ(fromString + "!", s + "!");
    EXPECT_EQ("!" + fromString, "!" + s);
  }
}

}  // namespace
}  // namespace ombrix

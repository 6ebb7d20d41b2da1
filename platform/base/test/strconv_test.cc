#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

TEST(FormatFloat, GoStyleShortest) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {0, 64, "0"},          {1, 64, "1"},           {0.1, 64, "0.1"},
      {600, 64, "600"},      {100000, 64, "100000"}, {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"}, {0.0001, 64, "0.0001"}, {0.00001, 64, "1e-05"},
      {1.5e-5, 64, "1.5e-05"}, {-2.5, 64, "-2.5"},   {5.0, 32, "5"},
      {0.1f, 32, "0.1"},     {0.1f, 64, "0.10000000149011612"}, {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"}, {0.005, 64, "0.005"},   {2.5, 64, "2.5"},
      {std::numeric_limits<double>::infinity(), 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 64, "-Inf"},
      {std::nan(""), 64, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.bits), c.want) << c.want;
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\"");
  EXPECT_EQ(JsonEscape("a\"b\\\n\x01"), "a\\\"b\\\\\\n\\u0001");
}

TEST(Utf8, BadBytesReplacedAndCutsAtCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, valid;
  } texts[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xC3", "a" + fffd},                                  // cut after a lead byte
      {"\xE2\x82", fffd + fffd},                               // cut in a three-byte sequence
      {"\xC0\xAF", fffd + fffd},                               // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},                   // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},       // past U+10FFFF
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + fffd},
  };
  for (const auto& t : texts) EXPECT_EQ(ValidUtf8(t.in), t.valid) << t.in;
  const std::string s = "ab\xC3\xA9\xF0\x9F\x98\x80";  // a b é 😀
  const std::pair<std::size_t, std::string_view> cuts[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {5, "ab\xC3\xA9"}, {7, "ab\xC3\xA9"},
      {8, s}, {100, s},
  };
  for (const auto& [n, want] : cuts) EXPECT_EQ(CutUtf8(s, n), want) << n;
  // Bytes that are no character are cut as bytes.
  EXPECT_EQ(CutUtf8("a\x80\x80\x80\x80b", 3), "a\x80\x80");
}

TEST(MapAndListText, GoStyle) {
  EXPECT_EQ(MapText({}), "map[]");
  EXPECT_EQ(MapText({{"b", "2"}, {"a", "x y"}}), "map[a:x y b:2]");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");
}

TEST(WithoutUserinfo, CutsAtTheLastAt) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://host:8080/client/api", "https://host:8080/client/api"},
      {"https://user:secret@host/client/api", "https://host/client/api"},
      {"https://user:p@ss@host/client/api", "https://host/client/api"},
      {"user:p@ss@host/client/api", "host/client/api"},
      {"https://user:p/a?b#c@host/client/api", "https://host/client/api"},
      {"https://@host/", "https://host/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserinfo(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace base

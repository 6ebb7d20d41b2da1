#include "ombrix_sim/auth.h"

#include <gtest/gtest.h>

namespace ombrix_sim {
namespace {

TEST(OsimCanonicalQuery, EscapesAndOrdersLikeTheClient) {
  struct Case {
    Params params;
    std::string want;
  };
  const Case cases[] = {
      {{{"command", "listZones"}, {"name", "a b*c+d~"}, {"response", "json"}},
       "command=listZones&name=a%20b*c%2Bd~&response=json"},
      // Byte order of names: upper case before lower case, apiKey before command.
      {{{"command", "x"}, {"apiKey", "k"}, {"B", "1"}, {"a", "2"}}, "B=1&a=2&apiKey=k&command=x"},
      // Two values under one name keep their order.
      {{{"id", "2"}, {"id", "1"}}, "id=2&id=1"},
      // Multi-byte characters and reserved bytes are escaped byte by byte.
      {{{"name", "é/=&?%"}}, "name=%C3%A9%2F%3D%26%3F%25"},
      {{{"empty", ""}}, "empty="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.params), c.want);
}

TEST(OsimSign, MatchesIndependentHmac) {
  // Reference values computed with an external HMAC-SHA1 tool over the lower-cased text.
  EXPECT_EQ(Sign("secret", "command=listZones&name=a%20b*c%2Bd~&response=json"), "QFTZzjxhSd1jJzFO361Bq8jNJnI=");
  EXPECT_EQ(Sign("S3cr3t", "apiKey=key1&command=listZones&response=json"), "tuKxW+BOl8PLZ09YBjerIX7rzIg=");
  // The key is not lower-cased.
  EXPECT_NE(Sign("s3cr3t", "apiKey=key1&command=listZones&response=json"), "tuKxW+BOl8PLZ09YBjerIX7rzIg=");
  EXPECT_TRUE(SignaturesEqual("abc=", "abc="));
  EXPECT_FALSE(SignaturesEqual("abc=", "abd="));
  EXPECT_FALSE(SignaturesEqual("abc=", "abc"));
}

TEST(OsimExpires, ParsesUtcAndOffsets) {
  using namespace std::chrono;
  const auto base = sys_days{2026y / March / 1} + hours(9) + minutes(5);
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> want;
  };
  const Case cases[] = {
      {"2026-03-01T09:05:00Z", base},
      {"2026-03-01T10:05:00+0100", base},
      {"2026-03-01T08:05:00-01:00", base},
      {"2026-03-01T09:05:00", std::nullopt},
      {"2026-03-01 09:05:00Z", std::nullopt},
      {"2026-13-01T09:05:00Z", std::nullopt},
      {"2026-03-01T09:05:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseExpires(c.text), c.want) << c.text;
}

TEST(OsimQueryText, DecodesComponents) {
  Params p;
  ParseQueryText("a=1+2&b=%2B%2f%3D&c&d=%zz&e=50%&a=3", p);
  std::multimap<std::string, std::string> want = {
      {"a", "1 2"}, {"a", "3"}, {"b", "+/="}, {"c", ""}, {"d", "%zz"}, {"e", "50%"}};
  EXPECT_EQ(p, want);
}

}  // namespace
}  // namespace ombrix_sim

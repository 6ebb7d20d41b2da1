// getRawValue's extent scanner against the on-demand reference: valid values, values whose
// extent alone looks whole though they are no valid JSON (both refuse them), the faults the
// scan itself refuses, every place of a byte in a 64-byte block, and mutated replies; each on
// the text, on the text handed over, and on every kernel of the scanner this CPU runs (see
// RawValueDisagreement), the first ones with every kernel simdjson can choose.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../fuzz/ombrix_decode_driver.h"
#include "reader.h"

namespace ombrix {
namespace {

// The text with its control and non-ASCII bytes written as escapes, for failure messages.
std::string Shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The envelopes a value can stand in: the only member (moved in the scan), among others, a
// repeated key, and the list of a counted reply.
std::vector<std::string> Envelopes(const std::string& v) {
  return {
      R"({"a":)" + v + "}",
      " \n{ \"a\" :\t" + v + " \r} ",
      R"({"a":)" + v + R"(,"b":1})",
      R"({"b":1,"a":)" + v + "}",
      R"({"a":)" + v + R"(,"a":[2]})",
      R"({"a":[2],"a":)" + v + "}",
      R"({"count":1,"a":[)" + v + "]}",
      R"({"count":1,"a":)" + v + "}",
      R"({"c\u006funt":1,"a":)" + v + "}",
  };
}

TEST(Unwrap, ValuesAgreeWithTheReference) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string cases[] = {
      // Valid.
      "{}", "[]", "{ }", "[ ]", R"([1,{"x":[2,{"y":"}"}]},"]"])", R"({"k":"a\"b\\"})",
      R"(["\\\\","\\\""])", R"({"k":"\u00e9\ud83d\ude00"})", "{\"k\":\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\"}",
      "{\n\t\"k\" :\r\n [ 1 , 2 ] }", deep,
      // No valid JSON, though brackets and quotes balance.
      R"({"k":1,})", "[1,2,]", R"({"k":1,"j" 2})", "[}", "{\"k\":1]", R"({"k":[1}})",
      R"({"k":{"j":1]]})", R"({"k":"\q"})", R"({"k":01})", R"({"k":tru})", R"({"k":1:2})",
      R"(["a" "b"])", "[1 2]", R"({"k":1 "j":2})", R"({"k":{"j":"v":1}})", "[\x7f]",
      std::string(200, '[') + std::string(200, '}'),
      // Malformed in the first entry.
      "{1}", R"({"k" 1})", R"({"k":})", R"({"k":,1})", R"({"k":])", R"({"k":"v":1})",
      R"({"k":"v" :1})", R"(["x":1])", "[,1]", "[:]", "{]", "[}]", R"({"k":"v" "w"})",
      R"({k:1})", R"({"k":[]:1})",
      // Refused.
      "{\"k\":\"\x01\"}", "{\"k\":1\x01}", "{\"k\":\"\t\"}", "{\"k\":\"\xff\"}", "{\"k\":\"\xc3\"}",
      "{\"k\":\xc3\xa9}", "{\"k\":\"\xc0\xaf\"}", "{\"k\":\"\xed\xa0\x80\"}", R"({"k":"open})",
      R"({"k":[1,2})", R"({"k":"a\"})", std::string(300, '[') + std::string(299, ']'), "[", "{",
      std::string("[\0]", 3),
  };
  fuzz::ForEachJsonKernel([&](const std::string& kernel) {
    SCOPED_TRACE("simdjson kernel " + kernel);
    for (const std::string& v : cases) {
      for (const std::string& text : Envelopes(v)) EXPECT_EQ(fuzz::RawValueDisagreement(text), "") << Shown(text);
    }
  });
}

// A feature at every offset of the scanner's blocks, behind keys of several lengths (the moved
// value then overlaps its old place by more or less than a block, or is not moved at all).
TEST(Unwrap, EveryOffsetInABlock) {
  const std::string features[] = {
      R"("a\\\"b")", R"("\\")", R"("\\\\\\")", R"("[{")", R"("}]")", "\"\x01\"", "\"\xc3\xa9\"",
      "\"\xe2\x82\"", "[[[]]]", R"({"x":{"y":[]}})", "\"\\", R"(])", R"("")", "\"\\\"", "\n",
  };
  for (int lead : {1, 40, 70, 300}) {
    const std::string key(static_cast<std::size_t>(lead), 'k');
    for (const std::string& f : features) {
      for (int at = 0; at < 140; ++at) {
        const std::string v = R"({"pad":")" + std::string(static_cast<std::size_t>(at), 'x') +
                              R"(","f":)" + f + R"(,"z":[1,"q"]})";
        for (const std::string& text : {"{\"" + key + "\":" + v + "}", "{\"" + key + "\":" + v + ",\"b\":1}"}) {
          ASSERT_EQ(fuzz::RawValueDisagreement(text), "") << Shown(text);
        }
      }
    }
  }
}

// A reply with the texts servers send (escapes, UTF-8, nesting), mutated a few bytes at a time.
TEST(Unwrap, MutatedRepliesAgree) {
  std::string vms;
  for (int i = 0; i < 3; ++i) {
    vms += std::string(i ? "," : "") + R"({"id":"vm-)" + std::to_string(i) +
           R"(","name":"n\"ode \\ \u00e9)" + std::to_string(i) +
           "\",\"displayname\":\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\",\"cpunumber\":4,\"haenable\":false,"
           R"("nic":[{"id":"n1","ipaddress":"10.0.0.1","isdefault":true},{"id":"n2","secondaryip":[]}],)"
           R"("tags":[{"key":"k","value":"[v]"}],"details":{"a":"}","b":null}})";
  }
  const std::string base = R"({"listvirtualmachinesresponse":{"count":3,"virtualmachine":[)" + vms + "]}}";
  ASSERT_EQ(fuzz::RawValueDisagreement(base), "");
  const std::string alphabet = "{}[]\":,\\ a1\n\x01\xc3\xa9\xff\x80";
  std::mt19937 rng(20261229);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 30000; ++round) {
    std::string text = base;
    const std::size_t edits = 1 + pick(3);
    for (std::size_t k = 0; k < edits; ++k) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2: text.erase(at, 1 + pick(3)); break;
        default: text.insert(at, text.substr(pick(text.size()), 1 + pick(8))); break;
      }
      if (text.empty()) text = "{";
    }
    ASSERT_EQ(fuzz::RawValueDisagreement(text), "") << Shown(text);
  }
}

// The shape unwrapped in one pass, and the text as it was after any other.
TEST(Unwrap, OnePassTakesOnlyTheOnlyMembersContainer) {
  struct Case {
    std::string in;
    bool taken;
    std::string value;
  };
  const Case cases[] = {
      {R"({"r":{"count":1,"x":[1]}})", true, R"({"count":1,"x":[1]})"},
      {" {\"r\" : [1, 2] \n} \n", true, "[1, 2] \n"},
      {R"({"r":{"a":1},"s":2})", false, ""},
      {R"({"count":[1]})", false, ""},
      {R"({"r":"text"})", false, ""},
      {R"({"r":{"a":"\u0001"}})", true, R"({"a":"\u0001"})"},
      {"{\"r\":{\"a\":\"\x01\"}}", false, ""},
      {R"({"r":{"a":1}} x)", false, ""},
      {"{\"" + std::string(300, 'k') + R"(":[1]})", false, ""},
  };
  for (const Case& c : cases) {
    std::string body = c.in;
    EXPECT_EQ(detail::UnwrapDirect(body), c.taken) << c.in;
    EXPECT_EQ(body, c.taken ? c.value : c.in) << c.in;
  }
}

// The grammar check that the reference and the unwrapping step share, on its own: each feature
// behind every length of plain text before it (a text is read in blocks of 16 bytes), and
// malformed values of every other kind, deep nesting included.
TEST(Unwrap, TheGrammarCheckRefusesWhatJsonRefuses) {
  const struct {
    std::string feature;
    bool valid;
  } inText[] = {
      {R"(\")", true}, {R"(\\)", true}, {R"(\/\b\f\n\r\t)", true}, {R"(\u00e9)", true},
      {R"(\ud800)", true}, {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true}, {"", true},
      {R"(\q)", false}, {R"(\u12g4)", false}, {R"(\u12)", false}, {"\x01", false}, {"\t", false},
      {"\xff", false}, {"\xc3", false}, {"\xed\xa0\x80", false}, {"\xc0\xaf", false}, {"\\", false},
  };
  for (const auto& f : inText) {
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string text = R"({"k":[")" + std::string(pad, 'x') + f.feature + (f.feature == "\\" ? "" : "\"") + "]}";
      EXPECT_EQ(detail::ValidJson(text, nullptr), f.valid) << Shown(text);
      const std::string key = "{\"" + std::string(pad, 'x') + f.feature + (f.feature == "\\" ? "" : "\"") + ":1}";
      EXPECT_EQ(detail::ValidJson(key, nullptr), f.valid) << Shown(key);
    }
  }
  const std::string deep = std::string(200, '[') + R"({"a":[1,{"b":null}]})" + std::string(200, ']');
  const struct {
    std::string text;
    bool valid;
  } values[] = {
      {"0", true}, {"-0.5e+7", true}, {"1E-2", true}, {" true ", true}, {"null", true}, {R"("")", true},
      {"{}", true}, {"[ ]", true}, {R"({"a" : [ 1 , { } ] , "b":false})", true}, {deep, true},
      {"01", false}, {"1.", false}, {"-", false}, {"1e", false}, {".5", false}, {"+1", false},
      {"tru", false}, {"nulll", false}, {"True", false}, {"[1,]", false}, {R"({"a":1,})", false},
      {R"({"a" 1})", false}, {R"({"a":})", false}, {"{1:2}", false}, {"[}", false}, {"{]", false},
      {"[1 2]", false}, {R"({"a":1 "b":2})", false}, {"[1]]", false}, {"[[1]", false}, {"", false},
      {" ", false}, {"1 2", false}, {R"({"a":1}})", false}, {deep.substr(1), false},
      {deep.substr(0, deep.size() - 1), false}, {"\xef\xbb\xbf{}", false},
  };
  for (const auto& v : values) {
    std::string err;
    EXPECT_EQ(detail::ValidJson(v.text, &err), v.valid) << Shown(v.text);
    if (!v.valid) {
      EXPECT_EQ(err.rfind("invalid JSON: ", 0), 0u) << err;
    }
  }
}

// On a text the caller keeps, the value is a view of the text's own bytes on every road, the
// reference's too: nothing in it owns bytes that a plain std::string_view kept from it would
// outlive.
TEST(Unwrap, TheValueOfAKeptTextStandsInIt) {
  static_assert(sizeof(RawValue) == sizeof(std::string_view), "a RawValue owns nothing");
  const struct {
    std::string text, value;
  } cases[] = {
      {R"({"listvirtualmachinesresponse":{"count":1,"virtualmachine":[{"id":"v"}]}})",
       R"({"count":1,"virtualmachine":[{"id":"v"}]})"},
      {R"({"a": "\ud800"})", R"("\ud800")"},                    // the reference road
      {R"({"count":1,"a":[ "\ud800" , 2]})", R"("\ud800")"},     // the same, in a counted list
      {R"({"count":1,"a":[{"k":"\udc00"} ]})", R"({"k":"\udc00"} )"},
      {R"({"a": [1], "a": {"b":"\ud800"}})", R"({"b":"\ud800"})"},  // a repeated key
  };
  // A view kept from the answer, as a caller may write it.
  auto inner = [](std::string_view s) -> std::string_view { return *getRawValue(s); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = getRawValue(c.text);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(v->data(), c.text.data() + c.text.rfind(c.value));
    EXPECT_EQ(inner(c.text).data(), v->data());
    const std::string copy = *v;
    EXPECT_EQ(copy, c.value);
  }
}

}  // namespace
}  // namespace ombrix

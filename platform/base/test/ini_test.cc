/*
 * Checks the reader for sectioned key-value text against a schema that ties keys to variables.
 * Each table row parses a short text with a new fixture, then looks either at the filled fields or
 * at the error message with its line number. Values reach the bound variables only when the whole
 * text is valid, which the error table confirms for each row. The last test does the same through
 * a real file.
 */
#include "base/ini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace base::ini {
namespace {

using ::testing::HasSubstr;

struct Cfg {
  std::string url, key, zone;
  bool no_verify = false;
  std::int64_t n = 0;
};

// The cloud-config layout: one section Global.
struct Fixture {
  // The schema keeps the addresses of the fields in cfg and Read writes through them, so the
  // fixture must stay where it was built; a copy would still write into the original.
  Fixture() {
    schema.Section("Global")
        .String("api-url", &cfg.url)
        .String("api-key", &cfg.key)
        .String("zone", &cfg.zone)
        .Bool("ssl-no-verify", &cfg.no_verify)
        .Int("count", &cfg.n);
  }
  Cfg cfg;
  Schema schema;
};

TEST(Ini, Reads) {
  struct Case {
    const char* text;
    std::function<void(const Cfg&)> check;
  };
  // Section and key names ignore case. A boolean key without '=' means true. '#' and ';' start a
  // comment unless quoted, so a;b gives "a" while " s#e;c " keeps everything, spaces included. A
  // backslash at the end of a line joins it to the next, and of two equal keys the last one wins.
  // A byte order mark, CRLF line ends and a missing final newline are all accepted.
  const Case cases[] = {
      {"[Global]\napi-url = http://h:8080/client/api\napi-key=k1\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.url, "http://h:8080/client/api");
         EXPECT_EQ(c.key, "k1");
       }},
      {"[global]\nAPI-URL = u\nApi-Key = k\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.url, "u");
         EXPECT_EQ(c.key, "k");
       }},
      {"[Global]\nssl-no-verify\n", [](const Cfg& c) { EXPECT_TRUE(c.no_verify); }},
      {"[Global]\nssl-no-verify   # bare\n", [](const Cfg& c) { EXPECT_TRUE(c.no_verify); }},
      {"[Global]\nssl-no-verify = Yes\n", [](const Cfg& c) { EXPECT_TRUE(c.no_verify); }},
      {"[Global]\nssl-no-verify = OFF\n", [](const Cfg& c) { EXPECT_FALSE(c.no_verify); }},
      {"[Global]\nssl-no-verify = 1\n", [](const Cfg& c) { EXPECT_TRUE(c.no_verify); }},
      {"# top\n; also\n\n[Global] ; c\n  zone = z1 # comment\napi-key = a;b\n",
       [](const Cfg& c) {
         EXPECT_EQ(c.zone, "z1");
         EXPECT_EQ(c.key, "a");
       }},
      {"[Global]\napi-key = \" s#e;c \"\n", [](const Cfg& c) { EXPECT_EQ(c.key, " s#e;c "); }},
      {"[Global]\napi-key = \"a\\\"b\\\\c\\nd\\te\"\n",
       [](const Cfg& c) { EXPECT_EQ(c.key, "a\"b\\c\nd\te"); }},
      {"[Global]\napi-key = one two  \n", [](const Cfg& c) { EXPECT_EQ(c.key, "one two"); }},
      {"[Global]\napi-key = ab\\\ncd\n", [](const Cfg& c) { EXPECT_EQ(c.key, "abcd"); }},
      {"[Global]\napi-key = first\napi-key = second\n",
       [](const Cfg& c) { EXPECT_EQ(c.key, "second"); }},
      {"[Global]\napi-key =\n", [](const Cfg& c) { EXPECT_EQ(c.key, ""); }},
      {"[Global]\r\napi-key = k\r\n", [](const Cfg& c) { EXPECT_EQ(c.key, "k"); }},
      {"\xEF\xBB\xBF[Global]\ncount = -42", [](const Cfg& c) { EXPECT_EQ(c.n, -42); }},
      {"", [](const Cfg& c) { EXPECT_EQ(c.url, ""); }},
      {"[ Global ]\n[Global]\nzone=z\n", [](const Cfg& c) { EXPECT_EQ(c.zone, "z"); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = Read(c.text, f.schema);
    ASSERT_TRUE(st.has_value()) << c.text << "\n-> " << st.error().Message();
    c.check(f.cfg);
  }
}

TEST(Ini, Errors) {
  struct Case {
    const char* text;
    const char* msg;
  };
  const Case cases[] = {
      {"[Global]\ntimeout = 5\n", "line 2: unknown key \"timeout\" in section \"Global\""},
      {"[Global]\nzone = a\n[Other]\n", "line 3: unknown section \"Other\""},
      {"[Other]", "line 1: unknown section \"Other\""},
      {"zone = a\n", "line 1: key \"zone\" outside any section"},
      {"[Global]\nssl-no-verify = maybe\n",
       "line 2: invalid boolean value \"maybe\" for key \"ssl-no-verify\""},
      {"[Global]\nssl-no-verify =\n", "line 2: invalid boolean value \"\" for key \"ssl-no-verify\""},
      {"[Global]\napi-url\n", "line 2: key \"api-url\" needs a value"},
      {"[Global]\napi-key = \"abc\n", "line 2: unterminated quoted value"},
      {"[Global]\napi-key = a\\qb\n", "line 2: invalid escape sequence \"\\\\q\""},
      {"[Global\n", "line 1: section header lacks its closing ']'"},
      {"[]\n", "line 1: empty section name"},
      {"[Global \"sub\"]\n", "line 1: invalid section name"},
      {"[Global] x\n", "line 1: unexpected text after section header"},
      {"[Global]\n=x\n", "line 2: unexpected character \"=\""},
      {"[Global]\nzone x\n", "line 2: expected '=' after key \"zone\""},
      {"[Global]\ncount = 1.5\n", "line 2: invalid integer value \"1.5\" for key \"count\""},
      {"[Global]\napi-key = a\\\n b\nbad\n", "line 4: unknown key \"bad\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cfg.zone = "untouched";
    auto st = Read(c.text, f.schema);
    ASSERT_FALSE(st.has_value()) << c.text;
    // A substring match leaves room for other text around the message, such as a prefix.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.msg)) << c.text;
    EXPECT_EQ(f.cfg.zone, "untouched") << "targets are written only on success";
  }
}

TEST(Ini, ReadFile) {
  char tmpl[] = "/tmp/ini-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/cloud-config";
  Fixture f;
  // The directory is new and empty, so the open fails; the error has to name the path. The same
  // schema is then used again, which shows that a failed read leaves it usable.
  auto missing = ReadFile(path, f.schema);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("open " + path + ": "));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadFile opens it.
  std::ofstream(path) << "[Global]\nzone = z9\n";
  ASSERT_TRUE(ReadFile(path, f.schema).has_value());
  EXPECT_EQ(f.cfg.zone, "z9");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace base::ini

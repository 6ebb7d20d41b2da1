// The INI-style cloud-config reader.
//
//   struct { std::string url; bool no_verify = false; } cfg;
//   base::ini::Schema schema;
//   schema.Section("Global").String("api-url", &cfg.url).Bool("ssl-no-verify", &cfg.no_verify);
//   if (auto st = base::ini::ReadFile(path, schema); !st) ...
//
// Syntax: "[Section]" headers; "key = value" lines; "#" or ";" outside double quotes starts a
// comment; section and key names are matched without regard to case; white space around a
// value is dropped; double quotes keep white space, "#" and ";"; the escapes \\ \" \n \t are
// read in and out of quotes; a backslash at the end of a line continues the value; a boolean
// key written alone means true (any other key written alone is an error). Boolean values are
// true/yes/on/1 and false/no/off/0 in any case. A section or key the schema lacks is an error;
// a key given twice keeps its last value. Errors name the line: "line 3: ...". Targets are
// written only when the whole text reads without error.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base::ini {

class Schema {
 public:
  class SectionSpec {
   public:
    SectionSpec& String(std::string name, std::string* target);
    SectionSpec& Bool(std::string name, bool* target);
    SectionSpec& Int(std::string name, std::int64_t* target);

   private:
    friend class Schema;
    friend struct Reader;
    using Target = std::variant<std::string*, bool*, std::int64_t*>;
    struct Key {
      std::string name;
      Target target;
    };
    std::string name_;
    std::vector<Key> keys_;
  };

  // The section's spec, added when new (names compare without regard to case).
  SectionSpec& Section(std::string name);

 private:
  friend struct Reader;
  std::deque<SectionSpec> sections_;  // a deque keeps handed-out references valid
};

// Reads `text` into the schema's targets.
Status Read(std::string_view text, Schema& schema);
// Reads the file at `path`; an unreadable file gives "open <path>: <reason>".
Status ReadFile(const std::string& path, Schema& schema);

}  // namespace base::ini

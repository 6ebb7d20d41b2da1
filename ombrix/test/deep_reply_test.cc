// Replies nested far deeper than decoding accepts: every path that reads or shows them
// answers an error instead of recursing until the stack ends.
#include <gtest/gtest.h>

#include <string>

#include "ombrix/ombrix.h"

namespace ombrix {
namespace {

TEST(DeepReply, ErrorsWithoutRecursingAndWithoutSecrets) {
  const std::string deep(100000, '[');
  struct {
    std::string reply;
    const char* shows;  // part of the error text
  } cases[] = {
      {R"({"count":)" + deep, "invalid JSON"},
      {R"({"count":)" + deep + std::string(100000, ']') + "}", "Unable to extract"},
      // A secret beside the deep part is blanked in the shown reply; the deep part is left out.
      {R"({"count":1,"x":null,"password":"hunter2","y":)" + deep + std::string(100000, ']') + "}",
       R"("password":"")"},
  };
  for (const auto& c : cases) {
    auto r = getRawValue(c.reply);
    ASSERT_FALSE(r);
    const std::string& m = r.error().Message();
    EXPECT_NE(m.find(c.shows), std::string::npos) << m.substr(0, 200);
    EXPECT_EQ(m.find("hunter2"), std::string::npos);
    EXPECT_LT(m.size(), 4096u);
  }
}

}  // namespace
}  // namespace ombrix

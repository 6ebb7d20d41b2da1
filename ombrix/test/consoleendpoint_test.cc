// Console endpoints and instance groups: a nested lenient reply with a map of free values,
// and a create reply read from its top level.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// The record is nested under "consoleendpoint" and its success may be text. Unlike a strict
// record, it takes any of the texts below without an error.
TEST(ConsoleEndpoint, NestedReply) {
  struct Case {
    std::string reply;
    bool success;
    std::string url;
  };
  // Only the text "true" sets the flag; "false" and "yes" both leave it unset. In the last row the
  // expected member is absent, which gives an empty record and not a failure.
  const Case cases[] = {
      {R"({"consoleendpoint":{"success":"true","url":"https://c/1","websocket":{"token":"t","port":8080,"path":["a",{"b":null}]}}})",
       true, "https://c/1"},
      {R"({"consoleendpoint":{"success":"false"}})", false, ""},
      {R"({"consoleendpoint":{"success":"yes"}})", false, ""},
      {R"({"other":{"url":"x"}})", false, ""},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("createConsoleEndpoint", c.reply);
    auto r = f.client->ConsoleEndpoint->CreateConsoleEndpoint(f.client->ConsoleEndpoint->NewCreateConsoleEndpointParams("vm1"));
    ASSERT_TRUE(r) << c.reply << ": " << r.error().Message();
    EXPECT_EQ(r->Success, c.success) << c.reply;
    EXPECT_EQ(r->Url, c.url) << c.reply;
    EXPECT_EQ(CommandFixture::Params(f.Sent("createConsoleEndpoint")[0]), (Params{{"virtualmachineid", "vm1"}}));
    // Only the first row has a url, and only that row has a websocket map. Its values keep their
    // own JSON types: a text, a number and an array.
    if (!c.url.empty()) {
      ASSERT_EQ(r->Websocket.size(), 3u);
      EXPECT_EQ(r->Websocket.at("token"), "t");
      EXPECT_EQ(r->Websocket.at("port"), 8080);
      EXPECT_TRUE(r->Websocket.at("path").is_array());
    } else {
      EXPECT_TRUE(r->Websocket.empty());
    }
  }
}

TEST(VMGroup, CreateReadsTopLevel) {
  CommandFixture f;
  auto& g = *f.client->VMGroup;
  f.On("createInstanceGroup", R"({"id":"g1","name":"web"})");
  auto r = g.CreateInstanceGroup(g.NewCreateInstanceGroupParams("web"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id, "g1");
  // The same group, now wrapped in a member. Create reads only the top level, so the wrapper is
  // skipped as unknown and Id stays empty.
  f.On("createInstanceGroup", R"({"instancegroup":{"id":"g1","name":"web"}})");
  r = g.CreateInstanceGroup(g.NewCreateInstanceGroupParams("web"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id, "");

  // Two groups share the name: the lookup gives the id of the first, and the count of 2 shows that
  // there were more.
  f.On("listInstanceGroups", R"({"count":2,"instancegroup":[{"id":"a","name":"web"},{"id":"b","name":"web"}]})");
  auto id = g.GetInstanceGroupID("web");
  EXPECT_EQ(id.value, "a");
  EXPECT_EQ(id.count, 2);
  auto none = g.GetInstanceGroupID("db");
  EXPECT_EQ(none.value, "");
  EXPECT_FALSE(none.ok());

  f.On("deleteInstanceGroup", R"({"success":"true"})");
  auto d = g.DeleteInstanceGroup(g.NewDeleteInstanceGroupParams("g1"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Success);
  // No reply is set for the update, so the fixture's empty object has to count as success.
  ASSERT_TRUE(g.UpdateInstanceGroup(g.NewUpdateInstanceGroupParams("g1")));
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateInstanceGroup")[0]), (Params{{"id", "g1"}}));
}

}  // namespace
}  // namespace ombrix

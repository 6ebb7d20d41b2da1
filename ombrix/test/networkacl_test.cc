// Network ACL entries as the cloud provider opens ports with them: ports travel as numbers
// and come back as texts.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(NetworkACL, CreateEntry) {
  CommandFixture f;
  auto& acl = *f.client->NetworkACL;
  f.On("createNetworkACL", R"({"jobid":"j1"})");
  f.Done("j1", R"({"networkacl":{"id":"e1","startport":"80","endport":"80","number":3}})");
  auto p = acl.NewCreateNetworkACLParams("");
  p.SetAclid("l1");
  p.SetAction("Allow");
  p.SetCidrlist({"0.0.0.0/0"});
  p.SetStartport(80);
  p.SetEndport(80);
  p.SetIcmpcode(-1);
  auto r = acl.CreateNetworkACL(p);
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->Startport, "80");
  EXPECT_EQ(r->Number, 3);
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createNetworkACL")[0]),
            (Params{{"protocol", ""}, {"aclid", "l1"}, {"action", "Allow"}, {"cidrlist", "0.0.0.0/0"},
                    {"startport", "80"}, {"endport", "80"}, {"icmpcode", "-1"}}));
}

TEST(NetworkACL, ListDecoding) {
  struct Case {
    std::string item;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"e1","startport":"22","endport":"23","icmpcode":0,"number":1})", true},
      {R"({"id":"e1","startport":22})", false},
      {R"({"id":"e1","icmptype":"8"})", false},
      {R"({"id":"e1","number":"1"})", false},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listNetworkACLs", R"({"count":1,"networkacl":[)" + c.item + "]}");
    auto r = f.client->NetworkACL->ListNetworkACLs(f.client->NetworkACL->NewListNetworkACLsParams());
    EXPECT_EQ(r.has_value(), c.ok) << c.item;
    if (r) {
      ASSERT_EQ(r->NetworkACLs.size(), 1u);
      EXPECT_EQ(r->NetworkACLs[0].Endport, "23");
    }
    EXPECT_EQ(f.Sent("listNetworkACLs")[0].method, "GET");
    EXPECT_TRUE(CommandFixture::Params(f.Sent("listNetworkACLs")[0]).empty());
  }
  CommandFixture f;
  f.On("listNetworkACLs", R"({"count":1,"networkacl":[]})");
  auto l = f.client->NetworkACL->GetNetworkACLByID("e1");
  EXPECT_EQ(l.count, 0);
  EXPECT_FALSE(l.value.has_value());
}


TEST(NetworkACL, Lists) {
  CommandFixture f;
  auto& acl = *f.client->NetworkACL;
  f.On("createNetworkACLList", R"({"jobid":"j1"})");
  f.Done("j1", R"({"networkacllist":{"id":"l1","name":"web","vpcid":"vpc1"}})");
  auto c = acl.CreateNetworkACLList(acl.NewCreateNetworkACLListParams("web", "vpc1"));
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->Id, "l1");
  EXPECT_EQ(c->JobID, "j1");

  // Replace, delete and update decode their job result straight and strictly.
  f.On("replaceNetworkACLList", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":true,"displaytext":"ok"})");
  auto r = acl.ReplaceNetworkACLList(acl.NewReplaceNetworkACLListParams("l1"));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->Displaytext, "ok");
  EXPECT_EQ(CommandFixture::Params(f.Sent("replaceNetworkACLList")[0]), (Params{{"aclid", "l1"}}));
  f.On("deleteNetworkACLList", R"({"jobid":"j3"})");
  f.Done("j3", R"({"success":"true"})");
  EXPECT_FALSE(acl.DeleteNetworkACLList(acl.NewDeleteNetworkACLListParams("l1")).ok());

  struct Case {
    std::string reply;
    std::string id;
    int count;
  };
  const Case cases[] = {
      {R"({"count":1,"networkacllist":[{"id":"a","name":"other"}]})", "a", 1},
      {R"({"count":3,"networkacllist":[{"id":"a","name":"Web"},{"id":"b","name":"WEB"},{"id":"c","name":"wEb"}]})", "", 3},
  };
  for (const auto& cs : cases) {
    f.On("listNetworkACLLists", cs.reply);
    auto id = acl.GetNetworkACLListID("web");
    EXPECT_EQ(id.value, cs.id) << cs.reply;
    EXPECT_EQ(id.count, cs.count) << cs.reply;
  }
}

}  // namespace
}  // namespace ombrix

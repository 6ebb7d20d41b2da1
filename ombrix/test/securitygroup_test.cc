// The authorize commands of security groups: a job result with exactly one new rule decodes
// from that rule, any other job result from the whole group.
#include <gtest/gtest.h>

#include <mutex>

#include "command_fixture.h"
#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

// A server that answers a job query with the stored job text and any other command with job id j1,
// so an authorize call runs through both replies. Members are destroyed in reverse order: first
// the client, then the server, then the state its handler reads.
struct AuthorizeFixture {
  // The handler's state comes before the server, so that its thread stops before the state goes.
  std::mutex mu;  // guards job
  std::string job;
  TestServer server;
  // The initializer calls server.URL(), so this member has to stay below server.
  std::unique_ptr<OmbrixClient> client =
      newClient(server.URL(), "k", "test-secret", true, true, {WithClock(std::make_shared<FakeClock>())});

  AuthorizeFixture() {
    server.OnRequest([this](const Request& r) {
      // The handler runs on the server's thread while the test thread may call Job, so both take
      // the lock before touching job.
      std::lock_guard<std::mutex> l(mu);
      if (r.Command() == "queryAsyncJobResult") {
        // The job text is spliced in unquoted and must therefore be a complete JSON value. Job
        // status 1 makes the client take it as the finished result.
        return Reply{200, R"({"queryasyncjobresultresponse":{"jobstatus":1,"jobresult":)" + job + "}}"};
      }
      // The envelope key is the command in lower case followed by response, so
      // authorizeSecurityGroupIngress is answered under authorizesecuritygroupingressresponse.
      return Reply{200, "{\"" + ToLowerASCII(r.Command()) + R"(response":{"jobid":"j1"}})"};
    });
  }
  // Call this before the authorize command, since the handler reads the text when the job query
  // arrives.
  void Job(std::string j) {
    std::lock_guard<std::mutex> l(mu);
    job = std::move(j);
  }
};

// An empty argument leaves its member out, whereas "[]" and "null" are written into the group as
// they stand. This lets the cases tell an absent list from an empty or null one.
std::string Group(const std::string& ingress, const std::string& egress = "") {
  std::string g = R"({"securitygroup":{"id":"g1","name":"web","account":"a1","tags":[{"key":"k","value":"v"}])";
  if (!ingress.empty()) g += R"(,"ingressrule":)" + ingress;
  if (!egress.empty()) g += R"(,"egressrule":)" + egress;
  return g + "}}";
}

constexpr const char* kRule = R"({"ruleid":"r1","protocol":"tcp","startport":22,"endport":22,"cidr":"10.0.0.0/8"})";
constexpr const char* kRule2 = R"({"ruleid":"r2","protocol":"udp"})";

TEST(SecurityGroupAuthorize, RuleOrGroup) {
  struct Case {
    bool egress;
    std::string job;
    std::string ruleid;   // expected Ruleid; empty: the whole group was decoded
    std::string account;  // expected Account
  };
  const std::string one = std::string("[") + kRule + "]";
  const std::string two = std::string("[") + kRule + "," + kRule2 + "]";
  // With one rule the id is r1 and the account is empty, since kRule has no account. With the
  // whole group the account is a1 and the rule id is empty. The row with one ingress and two
  // egress rules still gives the group, because only the list of the requested direction is
  // counted.
  const Case cases[] = {
      {false, Group(one), "r1", ""},
      {false, Group(two), "", "a1"},
      {false, Group("[]"), "", "a1"},
      {false, Group("null"), "", "a1"},
      {false, Group(""), "", "a1"},
      {false, Group("", one), "", "a1"},  // the other direction's list plays no part
      {true, Group("", one), "r1", ""},
      {true, Group(one), "", "a1"},
      {true, Group(one, two), "", "a1"},
      {false, Group("[null]"), "", ""},  // a null rule leaves the first reply as it was
      {false, R"({"securitygroup":null})", "", ""},
  };
  for (const auto& c : cases) {
    AuthorizeFixture f;
    f.Job(c.job);
    auto& sg = *f.client->SecurityGroup;
    AsyncResult<AuthorizeSecurityGroupIngressResponse> r;
    if (c.egress) {
      // The two directions return different types, so the egress result is copied into the ingress
      // one, limited to the members compared below. The copy waits for a value, as a failed call
      // has none to read.
      auto e = sg.AuthorizeSecurityGroupEgress(sg.NewAuthorizeSecurityGroupEgressParams());
      r.error = e.error;
      if (e.value) {
        r.value.emplace();
        r.value->Ruleid = e->Ruleid, r.value->Account = e->Account, r.value->JobID = e->JobID;
        r.value->Startport = e->Startport, r.value->Tags = e->Tags;
      }
    } else {
      r = sg.AuthorizeSecurityGroupIngress(sg.NewAuthorizeSecurityGroupIngressParams());
    }
    ASSERT_TRUE(r) << c.job << ": " << r.error->Message();
    EXPECT_EQ(r->Ruleid, c.ruleid) << c.job;
    EXPECT_EQ(r->Account, c.account) << c.job;
    // The job id comes from the first reply and must survive the decoding of the job result,
    // including the results that fill in nothing else.
    EXPECT_EQ(r->JobID, "j1") << c.job;
    if (c.ruleid == "r1") {
      EXPECT_EQ(r->Startport, 22);
      // The group has a tag and the rule has none, so empty tags show that nothing of the group
      // was mixed in.
      EXPECT_TRUE(r->Tags.empty());
    }
    if (c.account == "a1") {
      EXPECT_EQ(r->Tags.size(), 1u) << c.job;
    }
  }
}

// The job itself succeeds in these cases; it is the shape of its result that cannot be used. The
// call must then report an error and hand back no half-filled value.
TEST(SecurityGroupAuthorize, Failures) {
  const std::string jobs[] = {
      Group(R"({"ruleid":"r1"})"),  // a list member that holds an object
      Group(R"(["r1"])"),           // a single rule that is a text
      R"({"securitygroup":[1,2]})",
      R"({"securitygroup":"g"})",
      R"({})",                      // nothing to unwrap
      Group(R"([{"ruleid":"r1","startport":"22"}])"),  // a port text does not decode
  };
  for (const auto& j : jobs) {
    AuthorizeFixture f;
    f.Job(j);
    auto r = f.client->SecurityGroup->AuthorizeSecurityGroupIngress(
        f.client->SecurityGroup->NewAuthorizeSecurityGroupIngressParams());
    EXPECT_FALSE(r.ok()) << j;
    EXPECT_FALSE(r.value.has_value()) << j;
  }
}

TEST(SecurityGroupAuthorize, SingleRuleKeepsExactIntegers) {
  // The hook is called directly, without a server. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it would change if the rule passed through floating point. The 80.0 must still
  // decode into an integer member as 80.
  auto conv = hooks::convertAuthorizeSecurityGroupEgressResponse(
      R"({"g":{"egressrule":[{"ruleid":"r","icmptype":9007199254740993,"endport":80.0}]}})");
  ASSERT_TRUE(conv) << conv.error().Message();
  AuthorizeSecurityGroupEgressResponse r;
  ASSERT_TRUE(Unmarshal(*conv, r).has_value()) << *conv;
  EXPECT_EQ(r.Icmptype, 9007199254740993);
  EXPECT_EQ(r.Endport, 80);
  // Anything but a single rule is handed on byte for byte.
  const std::string whole = R"({"id":"g","ingressrule":[],"n":1.50})";
  EXPECT_EQ(*hooks::convertAuthorizeSecurityGroupIngressResponse("{\"g\":" + whole + "}"), whole);
}


TEST(SecurityGroup, EncodingsAndDecodings) {
  testing::CommandFixture f;
  auto& sg = *f.client->SecurityGroup;
  f.On("authorizeSecurityGroupIngress", R"({"jobid":"j1"})");
  f.Done("j1", R"({"securitygroup":{"id":"g1"}})");
  auto a = sg.NewAuthorizeSecurityGroupIngressParams();
  // Map entries are numbered in key order, and an upper-case B sorts before a lower-case a, so B
  // gets index 0 although a was given first.
  a.SetUsersecuritygrouplist({{"a", "db"}, {"B", "web"}});
  a.SetCidrlist({});
  a.SetIcmptype(-1);
  ASSERT_TRUE(sg.AuthorizeSecurityGroupIngress(a).ok());
  EXPECT_EQ(testing::CommandFixture::Params(f.Sent("authorizeSecurityGroupIngress")[0]),
            (std::map<std::string, std::string>{{"usersecuritygrouplist[0].account", "B"},
                                                {"usersecuritygrouplist[0].group", "web"},
                                                {"usersecuritygrouplist[1].account", "a"},
                                                {"usersecuritygrouplist[1].group", "db"},
                                                {"cidrlist", ""},
                                                {"icmptype", "-1"}}));

  struct Case {
    std::string success;
    bool ok;
    bool want;
  };
  // Only the bool true and the exact text "true" count as success. Other texts and null decode to
  // false without an error, while a number is a decoding error.
  const Case cases[] = {{R"("true")", true, true}, {"true", true, true}, {R"("TRUE")", true, false},
                        {R"("1")", true, false},   {R"("")", true, false}, {"null", true, false},
                        {"1", false, false}};
  for (const auto& c : cases) {
    f.On("deleteSecurityGroup", R"({"success":)" + c.success + "}");
    auto d = sg.DeleteSecurityGroup(sg.NewDeleteSecurityGroupParams());
    ASSERT_EQ(d.has_value(), c.ok) << c.success;
    if (d) {
      EXPECT_EQ(d->Success, c.want) << c.success;
    }
  }

  // The revoke commands send their id only and decode their job result strictly.
  f.On("revokeSecurityGroupIngress", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":"true"})");
  auto rv = sg.NewRevokeSecurityGroupIngressParams("r1");
  // The text "true", which deleteSecurityGroup accepts above, is an error in a job result.
  EXPECT_FALSE(sg.RevokeSecurityGroupIngress(rv).ok());
  EXPECT_EQ(testing::CommandFixture::Params(f.Sent("revokeSecurityGroupIngress")[0]),
            (std::map<std::string, std::string>{{"id", "r1"}}));
  f.Done("j2", R"({"success":true})");
  // Resetting removes the parameter altogether, so the second request, at index 1, has none. The
  // failed call before it was sent too and holds index 0.
  rv.ResetId();
  EXPECT_TRUE(sg.RevokeSecurityGroupIngress(rv).ok());
  EXPECT_TRUE(testing::CommandFixture::Params(f.Sent("revokeSecurityGroupIngress")[1]).empty());

  // An object under an unexpected key is not searched: the call succeeds, but the id inside it is
  // ignored and Id stays empty.
  f.On("updateSecurityGroup", R"({"other":{"id":"g1"}})");
  auto u = sg.UpdateSecurityGroup(sg.NewUpdateSecurityGroupParams("g1"));
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Id, "");

  // Only the second item equals web exactly; the first differs in case and the third merely begins
  // with it.
  f.On("listSecurityGroups", R"({"count":3,"securitygroup":[{"id":"1","name":"Web"},{"id":"2","name":"web"},{"id":"3","name":"web2"}]})");
  EXPECT_EQ(sg.GetSecurityGroupID("web").value, "2");
  // The count claims one item while the array is empty. Both lookups must go by the array and
  // return 0.
  f.On("listSecurityGroups", R"({"count":1,"securitygroup":[]})");
  EXPECT_EQ(sg.GetSecurityGroupID("web").count, 0);
  EXPECT_EQ(sg.GetSecurityGroupByID("g1").count, 0);
}

}  // namespace
}  // namespace ombrix

// VLAN IP ranges and guest VLAN ranges, NIC secondary addresses and IP forwarding.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Drives the VLAN, Nic and NAT services against canned replies and checks both the arguments sent
// and the values decoded. Each test registers a reply for a command, plus a job result where the
// call waits for one, before it makes the call. A later On for the same command takes the place of
// the earlier one, which lets one fixture run several cases in turn.
TEST(VLAN, RangesAndNumericIds) {
  CommandFixture f;
  auto& v = *f.client->VLAN;
  f.On("createVlanIpRange", R"({"vlan":{"id":"r1"}})");
  ASSERT_TRUE(v.CreateVlanIpRange(v.NewCreateVlanIpRangeParams()));
  EXPECT_TRUE(CommandFixture::Params(f.Sent("createVlanIpRange")[0]).empty());
  f.On("createVlanIpRange", "{}");
  auto empty = v.CreateVlanIpRange(v.NewCreateVlanIpRangeParams());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("Unable to extract the raw value from:\n\n{}\n\n"), std::string::npos)
      << empty.error().Message();

  struct Case {
    std::string item;
    bool ok;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so an id read through floating point
  // would come back changed. Numeric ids sent as text are refused, and the lookup then reports
  // count -1 instead of 0.
  for (const Case& c : {Case{R"({"id":"g1","physicalnetworkid":7,"zoneid":9007199254740993})", true},
                        Case{R"({"id":"g1","physicalnetworkid":"7"})", false},
                        Case{R"({"id":"g1","zoneid":"9"})", false}}) {
    f.On("listDedicatedGuestVlanRanges", R"({"count":1,"dedicatedguestvlanrange":[)" + c.item + "]}");
    auto r = v.GetDedicatedGuestVlanRangeByID("g1");
    EXPECT_EQ(r.ok(), c.ok) << c.item;
    EXPECT_EQ(r.count, c.ok ? 1 : -1) << c.item;
    if (c.ok) {
      EXPECT_EQ(r.value->Zoneid, 9007199254740993);
    }
  }

  f.On("deleteVlanIpRange", R"({"success":"TRUE"})");
  auto d = v.DeleteVlanIpRange(v.NewDeleteVlanIpRangeParams("r1"));
  ASSERT_TRUE(d);
  // The text "TRUE" is read as false without an error, whereas EnableStaticNat below reads "true"
  // as true.
  EXPECT_FALSE(d->Success);
}

TEST(Nic, SecondaryAddresses) {
  CommandFixture f;
  auto& n = *f.client->Nic;
  f.On("addIpToNic", R"({"jobid":"j1"})");
  f.Done("j1", R"({"nicsecondaryip":{"id":"s1","ipaddress":"10.0.0.7"}})");
  auto a = n.AddIpToNic(n.NewAddIpToNicParams("nic1"));
  ASSERT_TRUE(a) << a.error->Message();
  EXPECT_EQ(a->Ipaddress, "10.0.0.7");
  EXPECT_EQ(CommandFixture::Params(f.Sent("addIpToNic")[0]), (Params{{"nicid", "nic1"}}));

  f.On("removeIpFromNic", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":false})");
  auto rm = n.RemoveIpFromNic(n.NewRemoveIpFromNicParams("s1"));
  ASSERT_TRUE(rm) << rm.error->Message();
  // The job itself finished, so the result holds a value, and the refusal shows only in Success.
  EXPECT_FALSE(rm->Success);

  f.On("listNics", "{}");
  auto l = n.ListNics(n.NewListNicsParams("vm1"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Count, 0);
}

TEST(NAT, ForwardingAndStaticNat) {
  // With false the call returns as soon as it has the job id: no result is registered for j1, and
  // the server counts one request.
  CommandFixture f(false);
  auto& nat = *f.client->NAT;
  f.On("createIpForwardingRule", R"({"jobid":"j1"})");
  auto p = nat.NewCreateIpForwardingRuleParams("ip1", "tcp", 22);
  p.SetCidrlist({"10.0.0.0/8", "10.1.0.0/16"});
  p.SetOpenfirewall(false);
  auto r = nat.CreateIpForwardingRule(p);
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(f.server.Count(), 1u);
  EXPECT_EQ(CommandFixture::Params(f.Sent("createIpForwardingRule")[0]),
            (Params{{"ipaddressid", "ip1"}, {"protocol", "tcp"}, {"startport", "22"},
                    {"cidrlist", "10.0.0.0/8,10.1.0.0/16"}, {"openfirewall", "false"}}));
  f.On("enableStaticNat", R"({"success":"true"})");
  auto e = nat.EnableStaticNat(nat.NewEnableStaticNatParams("ip1", "vm1"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Success);
}

}  // namespace
}  // namespace ombrix

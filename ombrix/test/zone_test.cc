// Zones: the storage driver's listing, the spelling differences between parameters and
// replies, and the keyword lookup of datacenters with its zone filter.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Checks zone listing, zone creation, datacenter lookup and IPv4 subnet commands by comparing the
// exact arguments sent and the values decoded from canned replies. Listings keep the count from
// the reply, while lookups count the decoded entries and accept a single one as it is. Each test
// registers the reply before the call, and a registered reply serves later calls until it is
// replaced.
TEST(Zone, ListAvailable) {
  CommandFixture f;
  f.client->HTTPGETOnly = true;
  f.On("listZones", R"({"count":5,"zone":[{"id":"z1","securitygroupsenabled":true,"storageaccessgroups":"a,b"},{"id":"z2"}]})");
  auto p = f.client->Zone->NewListZonesParams();
  p.SetAvailable(true);
  auto r = f.client->Zone->ListZones(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 5);  // taken as sent
  ASSERT_EQ(r->Zones.size(), 2u);
  EXPECT_EQ(r->Zones[0].Id, "z1");
  EXPECT_EQ(r->Zones[1].Id, "z2");
  EXPECT_TRUE(r->Zones[0].Securitygroupsenabled);
  EXPECT_EQ(r->Zones[0].Storageaccessgroups, "a,b");
  auto sent = f.Sent("listZones");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(CommandFixture::Params(sent[0]), (Params{{"available", "true"}}));
}

// The request key is securitygroupenabled and the reply key securitygroupsenabled. The request
// sends false and the reply says true, so a value copied from the request would be noticed.
TEST(Zone, CreateSpellsItsOwnKeys) {
  CommandFixture f;
  auto p = f.client->Zone->NewCreateZoneParams("8.8.8.8", "10.0.0.1", "z", "Advanced");
  p.SetSecuritygroupenabled(false);
  p.SetStorageaccessgroups({"a", "b"});
  f.On("createZone", R"({"zone":{"id":"z","securitygroupsenabled":true}})");
  auto r = f.client->Zone->CreateZone(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Securitygroupsenabled);
  EXPECT_EQ(CommandFixture::Params(f.Sent("createZone")[0]),
            (Params{{"dns1", "8.8.8.8"}, {"internaldns1", "10.0.0.1"}, {"name", "z"}, {"networktype", "Advanced"},
                    {"securitygroupenabled", "false"}, {"storageaccessgroups", "a,b"}}));
}

TEST(Zone, VmwareDcLookupByKeyword) {
  struct Case {
    std::string reply;
    std::string id;
    int count;
    bool ok;
  };
  // A single entry is taken whatever its name, so "other" gives d1. Among several, the name must
  // match "dc" in exact case: DC and dc give d2, while DC and Dc give no id and count 2. An empty
  // or absent list gives 0, and a reply that cannot be decoded gives -1.
  const Case cases[] = {
      {R"({"count":1,"vmwaredc":[{"id":"d1","name":"other","zoneid":4}]})", "d1", 1, true},
      {R"({"count":2,"vmwaredc":[{"id":"d1","name":"DC"},{"id":"d2","name":"dc"}]})", "d2", 2, true},
      {R"({"count":2,"vmwaredc":[{"id":"d1","name":"DC"},{"id":"d2","name":"Dc"}]})", "", 2, false},
      {R"({"count":1,"vmwaredc":[]})", "", 0, false},
      {R"({"count":0})", "", 0, false},
      {R"({"count":1,"vmwaredc":[{"id":"d1","zoneid":"4"}]})", "", -1, false},  // zoneid must be a number
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listVmwareDcs", c.reply);
    auto r = f.client->Zone->GetVmwareDcID("dc", "z9");
    EXPECT_EQ(r.value, c.id) << c.reply;
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.ok(), c.ok) << c.reply;
    // The filter is the same in each case, including those where the lookup fails afterwards.
    EXPECT_EQ(CommandFixture::Params(f.Sent("listVmwareDcs")[0]), (Params{{"keyword", "dc"}, {"zoneid", "z9"}}));
  }
}


TEST(Zone, Ipv4Subnets) {
  CommandFixture f(false);
  auto& zs = *f.client->Zone;
  auto cp = zs.NewCreateIpv4SubnetForZoneParams("10.0.0.0/16", "z1");
  cp.SetAccount("a");
  // Resetting must remove the argument, so account is missing from the expected request instead of
  // being empty.
  cp.ResetAccount();
  f.On("createIpv4SubnetForZone", R"({"jobid":"j1"})");
  auto c = zs.CreateIpv4SubnetForZone(cp);
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->JobID, "j1");
  EXPECT_EQ(f.server.Count(), 1u);
  EXPECT_EQ(CommandFixture::Params(f.Sent("createIpv4SubnetForZone")[0]),
            (Params{{"subnet", "10.0.0.0/16"}, {"zoneid", "z1"}}));
  auto l = zs.NewListIpv4SubnetsForZoneParams();
  l.SetPage(2);
  l.SetPagesize(50);
  f.On("listIpv4SubnetsForZone", R"({"count":1,"ipv4subnetsforzone":[{"id":"other"}]})");
  ASSERT_TRUE(zs.ListIpv4SubnetsForZone(l));
  EXPECT_EQ(CommandFixture::Params(f.Sent("listIpv4SubnetsForZone")[0]), (Params{{"page", "2"}, {"pagesize", "50"}}));
  // Asks for s1 and gets "other": a single entry is returned without comparing its id with the one
  // requested.
  auto one = zs.GetIpv4SubnetsForZoneByID("s1");
  ASSERT_TRUE(one.value.has_value());
  EXPECT_EQ(one.value->Id, "other");
  f.On("listIpv4SubnetsForZone", R"({"count":2,"ipv4subnetsforzone":[{"id":"a"},{"id":"b"}]})");
  auto two = zs.GetIpv4SubnetsForZoneByID("s1");
  ASSERT_TRUE(two.error);
  // The message is compared whole, so a change to its wording or to the type name in it breaks
  // this check.
  EXPECT_EQ(two.error->Message(), "There is more then one result for Ipv4SubnetsForZone UUID: s1!");
}

}  // namespace
}  // namespace ombrix

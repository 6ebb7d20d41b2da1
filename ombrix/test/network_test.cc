// Networks and network offerings: the synchronous create that carries a job id, name and
// device-network lookups, and the three map encodings of one offering record.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(Network, CreateNeverWaits) {
  struct Case {
    std::string reply;
    std::string id;  // empty: the operation fails
  };
  const Case cases[] = {
      {R"({"network":{"id":"n1","jobid":"j1","jobstatus":0,"sentbytes":9007199254740993}})", "n1"},
      {R"({"count":2,"network":[{"id":"n2"},{"id":"n3"}]})", "n2"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("createNetwork", c.reply);
    auto r = f.client->Network->CreateNetwork(f.client->Network->NewCreateNetworkParams("web", "off1", "z1"));
    ASSERT_EQ(r.has_value(), !c.id.empty()) << c.reply;
    if (r) {
      EXPECT_EQ(r->Id, c.id);
      if (c.id == "n1") {
        EXPECT_EQ(r->JobID, "j1");
        EXPECT_EQ(r->Sentbytes, 9007199254740993);
      }
    }
    EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty()) << c.reply;
    EXPECT_EQ(CommandFixture::Params(f.Sent("createNetwork")[0]),
              (Params{{"name", "web"}, {"networkofferingid", "off1"}, {"zoneid", "z1"}}));
  }
}

TEST(Network, NameLookup) {
  struct Case {
    std::string reply;
    std::string id;
    int count;
    bool ok;
  };
  const Case cases[] = {
      {R"({"count":1,"network":[{"id":"a","name":"other"}]})", "a", 1, true},
      {R"({"count":3,"network":[{"id":"a","name":"Web"},{"id":"b","name":"web"},{"id":"c","name":"web"}]})", "b", 3, true},
      {R"({"count":2,"network":[{"id":"a","name":"Web"},{"id":"b","name":"WEB"}]})", "", 2, false},
      {R"({"count":1,"network":[]})", "", 0, false},
      {R"({})", "", 0, false},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listNetworks", c.reply);
    auto r = f.client->Network->GetNetworkID("web");
    EXPECT_EQ(r.value, c.id) << c.reply;
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.ok(), c.ok) << c.reply;
  }
  CommandFixture f;
  f.Fail("listNetworks", 431, 4350, "Invalid parameter id value=n9 due to incorrect long value format, or entity does not exist");
  auto byID = f.client->Network->GetNetworkByID("n9");
  EXPECT_EQ(byID.count, 0);
  ASSERT_TRUE(byID.error);
  EXPECT_NE(byID.error->Message().find("No match found for n9"), std::string::npos) << byID.error->Message();
  byID = f.client->Network->GetNetworkByID("n8");  // the sentence names another id
  EXPECT_EQ(byID.count, -1);
}

TEST(Network, DeviceNetworkLookupsAlwaysSendBothFilters) {
  CommandFixture f;
  f.On("listNiciraNvpDeviceNetworks", R"({"count":1,"niciranvpdevicenetwork":[{"id":"n1","name":"x"}]})");
  auto r = f.client->Network->GetNiciraNvpDeviceNetworkID("web", "");
  EXPECT_EQ(r.value, "n1");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(CommandFixture::Params(f.Sent("listNiciraNvpDeviceNetworks")[0]),
            (Params{{"keyword", "web"}, {"nvpdeviceid", ""}}));

  f.On("listPaloAltoFirewallNetworks", R"({"count":2,"paloaltofirewallnetwork":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
  auto p = f.client->Network->GetPaloAltoFirewallNetworkID("", "dev1");
  EXPECT_EQ(p.count, 2);
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("listPaloAltoFirewallNetworks")[0]),
            (Params{{"keyword", ""}, {"lbdeviceid", "dev1"}}));
}

TEST(NetworkOffering, ThreeMapSchemesInOneRecord) {
  CommandFixture f;
  f.On("createNetworkOffering", R"({"networkoffering":{"id":"o1"}})");
  auto p = f.client->NetworkOffering->NewCreateNetworkOfferingParams("d", "Isolated", "n", "Guest");
  StringMap details;
  for (int i = 0; i <= 10; ++i) details["k" + std::to_string(i)] = std::to_string(i);
  p.SetDetails(details);
  p.SetServiceproviderlist({{"dhcp", "VirtualRouter"}, {"Lb", "Netscaler"}});
  p.SetServicecapabilitylist({{"b", "2"}, {"a", "1"}});
  p.SetSupportedservices({});
  ASSERT_TRUE(f.client->NetworkOffering->CreateNetworkOffering(p));
  Params want{{"displaytext", "d"}, {"guestiptype", "Isolated"}, {"name", "n"}, {"traffictype", "Guest"},
              {"serviceproviderlist[0].service", "Lb"}, {"serviceproviderlist[0].provider", "Netscaler"},
              {"serviceproviderlist[1].service", "dhcp"}, {"serviceproviderlist[1].provider", "VirtualRouter"},
              {"servicecapabilitylist[0].key", "a"}, {"servicecapabilitylist[0].value", "1"},
              {"servicecapabilitylist[1].key", "b"}, {"servicecapabilitylist[1].value", "2"},
              {"supportedservices", ""}};
  // Keys numbered in byte order: k0 k1 k10 k2 ... k9.
  const char* order[] = {"k0", "k1", "k10", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"};
  for (int i = 0; i <= 10; ++i) want["details[" + std::to_string(i) + "]." + order[i]] = details[order[i]];
  EXPECT_EQ(CommandFixture::Params(f.Sent("createNetworkOffering")[0]), want);

  // Empty maps send nothing.
  auto q = f.client->NetworkOffering->NewCreateNetworkOfferingParams("d", "Isolated", "n", "Guest");
  q.SetDetails({});
  q.SetServiceproviderlist({});
  ASSERT_TRUE(f.client->NetworkOffering->CreateNetworkOffering(q));
  EXPECT_EQ(CommandFixture::Params(f.Sent("createNetworkOffering")[1]).size(), 4u);
}


TEST(Network, PhysicalNetworksAndRanges) {
  CommandFixture f;
  auto& ns = *f.client->Network;
  auto cp = ns.NewCreatePhysicalNetworkParams("phy", "z1");
  cp.SetTags({"a", "b"});
  f.On("createPhysicalNetwork", R"({"jobid":"j1","name":"first"})");
  f.Done("j1", R"({"physicalnetwork":{"id":"p1","tags":"a,b","isolationmethods":"VLAN"}})");
  auto c = ns.CreatePhysicalNetwork(cp);
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->Tags, "a,b");
  EXPECT_EQ(c->Name, "first");  // kept: the job result does not hold it
  EXPECT_EQ(f.Sent("createPhysicalNetwork")[0].Param("tags"), "a,b");
  f.Done("j1", R"({"physicalnetwork":{"id":"p1","tags":["a","b"]}})");
  EXPECT_FALSE(ns.CreatePhysicalNetwork(cp).ok());

  auto sr = ns.NewCreateStorageNetworkIpRangeParams("10.0.0.1", "255.0.0.0", "pod1", "10.0.0.2");
  sr.SetVlan(0);
  f.On("createStorageNetworkIpRange", R"({"jobid":"j2"})");
  f.Done("j2", R"({"storagenetworkiprange":{"id":"s1","vlan":0}})");
  ASSERT_TRUE(ns.CreateStorageNetworkIpRange(sr).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("createStorageNetworkIpRange")[0]),
            (Params{{"gateway", "10.0.0.1"}, {"netmask", "255.0.0.0"}, {"podid", "pod1"}, {"startip", "10.0.0.2"},
                    {"vlan", "0"}}));
  f.Done("j2", R"({"storagenetworkiprange":{"id":"s1","vlan":"0"}})");
  EXPECT_FALSE(ns.CreateStorageNetworkIpRange(sr).ok());

  // The dedicated range is read from the value as the core returns it.
  f.On("dedicatePublicIpRange", R"({"id":"r1","vlan":"vlan://5"})");
  auto d = ns.DedicatePublicIpRange(ns.NewDedicatePublicIpRangeParams("dom", "r1"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Vlan, "vlan://5");
  f.On("dedicatePublicIpRange", R"({"vlan":{"id":"r1"}})");
  EXPECT_FALSE(ns.DedicatePublicIpRange(ns.NewDedicatePublicIpRangeParams("dom", "r1")).has_value());

  f.On("releasePublicIpRange", R"({"success":""})");
  auto rel = ns.ReleasePublicIpRange(ns.NewReleasePublicIpRangeParams("r1"));
  ASSERT_TRUE(rel);
  EXPECT_FALSE(rel->Success);

  f.On("listGuestNetworkIpv6Prefixes", R"({"count":1,"guestnetworkipv6prefixe":[{"id":"x"}]})");
  auto px = ns.ListGuestNetworkIpv6Prefixes(ns.NewListGuestNetworkIpv6PrefixesParams());
  ASSERT_TRUE(px);
  EXPECT_EQ(px->GuestNetworkIpv6Prefixes.size(), 1u);
  f.On("listGuestNetworkIpv6Prefixes", R"({"count":1})");
  EXPECT_EQ(ns.GetGuestNetworkIpv6PrefixeByID("x").count, 0);

  auto perm = ns.NewCreateNetworkPermissionsParams("n1");
  perm.SetAccountids({"a,b", "c"});
  f.On("createNetworkPermissions", R"({"success":true})");
  ASSERT_TRUE(ns.CreateNetworkPermissions(perm));
  EXPECT_EQ(f.Sent("createNetworkPermissions")[0].Param("accountids"), "a,b,c");
}


TEST(Network, PhysicalNetworkAndControllerLookups) {
  CommandFixture f;
  auto& ns = *f.client->Network;
  f.On("listPhysicalNetworks", R"({"count":1,"physicalnetwork":[{"id":"p1","name":"other"}]})");
  auto one = ns.GetPhysicalNetworkID("phy");
  EXPECT_EQ(one.value, "p1");
  EXPECT_EQ(one.count, 1);
  f.On("listPhysicalNetworks", R"({"count":2,"physicalnetwork":[{"id":"p1"},{"id":"p2"}]})");
  auto two = ns.GetPhysicalNetworkByID("p1");
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->Message(), "There is more then one result for PhysicalNetwork UUID: p1!");
  EXPECT_EQ(two.count, 2);
  auto bad = ns.GetPhysicalNetworkID("phy", {[](OmbrixClient&, ParamsBase&) -> base::Status {
                                         return base::Fail("option failed");
                                       }});
  EXPECT_EQ(bad.count, -1);
  EXPECT_EQ(f.Sent("listPhysicalNetworks").size(), 2u);  // the failing option sent nothing

  f.On("listOpenDaylightControllers", R"({"count":1,"opendaylightcontroller":[]})");
  auto odl = ns.GetOpenDaylightControllerByID("c1");
  EXPECT_EQ(odl.count, 0);
  EXPECT_FALSE(odl.value.has_value());
  ASSERT_TRUE(ns.ListOpenDaylightControllers(ns.NewListOpenDaylightControllersParams()));
  EXPECT_TRUE(CommandFixture::Params(f.Sent("listOpenDaylightControllers").back()).empty());

  f.On("updateNetworkServiceProvider", R"({"jobid":"j1"})");
  f.Done("j1", R"({"networkserviceprovider":{"id":"sp1"}})");
  ASSERT_TRUE(ns.UpdateNetworkServiceProvider(ns.NewUpdateNetworkServiceProviderParams("sp1")).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateNetworkServiceProvider")[0]), (Params{{"id", "sp1"}}));
}

}  // namespace
}  // namespace ombrix

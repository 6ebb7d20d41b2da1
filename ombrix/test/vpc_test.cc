// VPCs, routers, VPNs, BGP peers and AS numbers: which replies take a textual success, wide
// AS numbers, synchronous commands that carry a job id, lookups by keyword, secrets in errors.
#include <gtest/gtest.h>

#include <set>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using testing::Err;
using Params = std::map<std::string, std::string>;

// Exercises the VPC, Router, VPN, BGPPeer, ASNumber and ASNumberRange services, first through
// their type descriptions and then through calls against canned replies. The first test walks the
// registered records and needs no server; the others register replies, make a call and check the
// request, the decoded value or the error text. Err gives the error text of a result, which the
// tests print on failure and search for secret values that must not be in it.
TEST(VPC, OnlyTheTwoAsNumberRepliesTakeTextualSuccess) {
  const std::set<std::string_view> areas{"VPC", "Router", "VPN", "BGPPeer", "ASNumber", "ASNumberRange"};
  std::set<std::string> lenient;
  int seen = 0;
  for (const auto* area : detail::AllAreas()) {
    if (!areas.count(area->area)) continue;
    ++seen;
    for (auto fn : area->records) {
      const auto& d = fn();
      if (d.lenient) lenient.insert(std::string(d.name));
    }
  }
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(lenient, (std::set<std::string>{"DeleteASNRangeResponse", "ReleaseASNumberResponse"}));
}

// Covers how maps and lists are flattened into parameters, then how nested and loosely typed
// members of list replies are decoded.
TEST(VPC, OfferingMapsAndLists) {
  CommandFixture f;
  auto p = f.client->VPC->NewCreateVPCOfferingParams("d", "off");
  // The map is numbered in key order, not in the order given: Lb comes first here, yet Dns becomes
  // entry 0 and Lb entry 1. Lists such as domainid are joined with commas instead.
  p.SetServiceproviderlist({{"Lb", "VpcVirtualRouter"}, {"Dns", "VpcVirtualRouter"}});
  p.SetDomainid({"d1", "d2"});
  p.SetZoneid({"z1"});
  Params flat;
  // Each key holds a list of values; only the first is compared.
  for (const auto& [k, v] : p.toURLValues()) flat[k] = v.front();
  EXPECT_EQ(flat, (Params{{"displaytext", "d"},
                          {"name", "off"},
                          {"domainid", "d1,d2"},
                          {"zoneid", "z1"},
                          {"serviceproviderlist[0].service", "Dns"},
                          {"serviceproviderlist[0].provider", "VpcVirtualRouter"},
                          {"serviceproviderlist[1].service", "Lb"},
                          {"serviceproviderlist[1].provider", "VpcVirtualRouter"}}));

  // The capital L inside supportsregionLevelvpc is part of the key and must be matched as written.
  f.On("listVPCOfferings", R"({"count":1,"vpcoffering":[{"id":"o1","supportsregionLevelvpc":true}]})");
  auto l = f.client->VPC->ListVPCOfferings(f.client->VPC->NewListVPCOfferingsParams());
  ASSERT_TRUE(l) << Err(l);
  ASSERT_EQ(l->VPCOfferings.size(), 1u);
  EXPECT_TRUE(l->VPCOfferings[0].SupportsregionLevelvpc);

  // 4294967296 is 2^32, one more than 32 bits can hold, and 9007199254740993 is 2^53 + 1, which a
  // double would round. The bgppeers array mixes an object with the number 7, and both entries
  // must be kept.
  f.On("listVPCs", R"({"count":1,"vpc":[{"id":"v1","asnumber":4294967296,"icon":{"base64image":"x"},)"
                   R"("bgppeers":[{"id":"p"},7],"network":[{"id":"n1","sentbytes":9007199254740993}]}]})");
  auto v = f.client->VPC->ListVPCs(f.client->VPC->NewListVPCsParams());
  ASSERT_TRUE(v) << Err(v);
  ASSERT_EQ(v->VPCs.size(), 1u);
  EXPECT_EQ(v->VPCs[0].Asnumber, 4294967296);
  EXPECT_EQ(v->VPCs[0].Bgppeers.size(), 2u);
  ASSERT_EQ(v->VPCs[0].Network.size(), 1u);
  EXPECT_EQ(v->VPCs[0].Network[0].Sentbytes, 9007199254740993);
}

// Sets a command that returns at once, even with a job id in its reply, against one that waits for
// its job and unwraps the result.
TEST(Router, SyncCommandsSendOneRequest) {
  CommandFixture f;
  f.On("changeServiceForRouter", R"({"id":"r1","jobid":"j1"})");
  auto r = f.client->Router->ChangeServiceForRouter(f.client->Router->NewChangeServiceForRouterParams("r1", "so1"));
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(f.Sent("changeServiceForRouter")[0].method, "POST");
  // No result is registered for j1, and none may be asked for: the job id is merely passed on to
  // the caller.
  EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());

  f.On("configureVirtualRouterElement", R"({"jobid":"j2"})");
  f.Done("j2", R"({"virtualrouterelement":{"id":"e1","enabled":true}})");
  auto e = f.client->Router->ConfigureVirtualRouterElement(f.client->Router->NewConfigureVirtualRouterElementParams(true, "e1"));
  ASSERT_TRUE(e) << Err(e);
  EXPECT_EQ(e->Id, "e1");
  EXPECT_TRUE(e->Enabled);
  EXPECT_EQ(CommandFixture::Params(f.Sent("configureVirtualRouterElement")[0]),
            (Params{{"enabled", "true"}, {"id", "e1"}}));
}

// 4200000000 is above 2147483647, the largest signed 32-bit value, so it must stay positive and
// exact both in the request and in the reply.
TEST(BGPPeer, WideAsNumbersAndPeerReplies) {
  CommandFixture f;
  auto c = f.client->BGPPeer->NewCreateBgpPeerParams(4200000000, "z1");
  c.SetPassword("bgp-secret");
  Params flat;
  for (const auto& [k, v] : c.toURLValues()) flat[k] = v.front();
  EXPECT_EQ(flat, (Params{{"asnumber", "4200000000"}, {"zoneid", "z1"}, {"password", "bgp-secret"}}));

  f.On("changeBgpPeersForVpc", R"({"jobid":"j1"})");
  f.Done("j1", R"({"bgppeer":{"id":"p1","asnumber":4200000000,"password":"bgp-secret"}})");
  auto ch = f.client->BGPPeer->ChangeBgpPeersForVpc(f.client->BGPPeer->NewChangeBgpPeersForVpcParams("v1"));
  ASSERT_TRUE(ch) << Err(ch);
  EXPECT_EQ(ch->Asnumber, 4200000000);
  // The password is decoded for the caller like other members; it is only error text that must not
  // contain it.
  EXPECT_EQ(ch->Password, "bgp-secret");

  // A member of the wrong kind beside the password: the error names neither.
  f.On("createBgpPeer", R"({"jobid":"j2"})");
  f.Done("j2", R"({"bgppeer":{"id":"p2","password":"bgp-secret","asnumber":"many"}})");
  // The parameters from above are reused, so the password is in the request as well as in the
  // reply, and the error may repeat neither.
  auto bad = f.client->BGPPeer->CreateBgpPeer(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Err(bad).find("bgp-secret"), std::string::npos) << Err(bad);
}

// Sends the same body to both commands. Only the text "true" in lower case or a real true counts
// as success; "TRUE" and a missing member give false, without an error.
TEST(ASNumber, NoCommandWaitsAndReleaseIsLenient) {
  struct {
    const char* success;
    bool want;
  } cases[] = {{R"("true")", true}, {R"("TRUE")", false}, {"true", true}, {"", false}};
  for (const auto& tc : cases) {
    CommandFixture f;
    // The success text is pasted in as raw JSON. The first case gives
    // {"jobid":"j1","success":"true"}, and the empty one leaves the member out, giving
    // {"jobid":"j1"}.
    std::string body = std::string(R"({"jobid":"j1")") + (*tc.success ? std::string(R"(,"success":)") + tc.success : "") + "}";
    f.On("releaseASNumber", body);
    f.On("deleteASNRange", body);
    // 4294967297 is 2^32 + 1, which would be sent as 1 if it were cut to 32 bits.
    auto r = f.client->ASNumber->ReleaseASNumber(f.client->ASNumber->NewReleaseASNumberParams(4294967297, "z1"));
    ASSERT_TRUE(r) << Err(r);
    EXPECT_EQ(r->Success, tc.want) << body;
    EXPECT_EQ(CommandFixture::Params(f.Sent("releaseASNumber")[0]).at("asnumber"), "4294967297");
    auto d = f.client->ASNumberRange->DeleteASNRange(f.client->ASNumberRange->NewDeleteASNRangeParams("r1"));
    ASSERT_TRUE(d) << Err(d);
    EXPECT_EQ(d->Success, tc.want) << body;
    EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());
  }
}

// Looks up a gateway id by name, then makes a lookup and a create fail while the replies hold a
// key, to check that the errors do not repeat it.
TEST(VPN, GatewayLookupAndSecrets) {
  CommandFixture f;
  f.On("listVpnCustomerGateways", R"({"count":1,"vpncustomergateway":[{"id":"g1","name":"gw","ipsecpsk":"psk-secret"}]})");
  auto id = f.client->VPN->GetVpnCustomerGatewayID("gw");
  EXPECT_EQ(id.value, "g1");
  auto p = CommandFixture::Params(f.Sent("listVpnCustomerGateways")[0]);
  // The name goes out as a keyword filter and not as "name", so the server may return near matches
  // and the lookup has to choose among them.
  EXPECT_EQ(p.at("keyword"), "gw");
  EXPECT_FALSE(p.count("name"));
  // Neither of the two entries is named "other", so the lookup has to fail, with both keys already
  // decoded.
  f.On("listVpnCustomerGateways", R"({"count":2,"vpncustomergateway":[{"id":"g1","name":"gw","ipsecpsk":"psk-secret"},)"
                                    R"({"id":"g3","name":"gw3","ipsecpsk":"psk-secret"}]})");
  auto miss = f.client->VPN->GetVpnCustomerGatewayID("other");
  ASSERT_TRUE(miss.error);
  EXPECT_EQ(miss.error->Message().find("psk-secret"), std::string::npos) << miss.error->Message();

  f.On("createVpnCustomerGateway", R"({"jobid":"j1"})");
  // The array in ikelifetime is there to make decoding fail while the key is present in the same
  // object.
  f.Done("j1", R"({"vpncustomergateway":{"id":"g2","ipsecpsk":"psk-secret","ikelifetime":[1]}})");
  auto bad = f.client->VPN->CreateVpnCustomerGateway(
      f.client->VPN->NewCreateVpnCustomerGatewayParams("10.0.0.0/8", "esp", "gw", "ike", "psk-secret"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Err(bad).find("psk-secret"), std::string::npos) << Err(bad);
}

TEST(VPC, StaticRoutesListAndLookup) {
  CommandFixture f;
  f.On("listStaticRoutes", R"({"count":1,"staticroute":[{"id":"s1","cidr":"10.1.0.0/16","nexthop":"10.0.0.1",)"
                           R"("tags":[{"key":"k","value":"v"}]}]})");
  auto l = f.client->VPC->ListStaticRoutes(f.client->VPC->NewListStaticRoutesParams());
  ASSERT_TRUE(l) << Err(l);
  ASSERT_EQ(l->StaticRoutes.size(), 1u);
  EXPECT_EQ(l->StaticRoutes[0].Cidr, "10.1.0.0/16");
  EXPECT_EQ(l->StaticRoutes[0].Nexthop, "10.0.0.1");
  ASSERT_EQ(l->StaticRoutes[0].Tags.size(), 1u);
  // The registered reply answers repeated calls, so the lookup reads the same single route as the
  // listing did.
  auto byID = f.client->VPC->GetStaticRouteByID("s1");
  ASSERT_FALSE(byID.error) << byID.error->Message();
  EXPECT_EQ(byID.value->Nexthop, "10.0.0.1");
}

}  // namespace
}  // namespace ombrix

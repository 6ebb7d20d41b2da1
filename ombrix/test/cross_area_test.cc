// Records that one area takes from another, list keys and parameter lists: replies in the
// server's shape decode into the named records, and requests carry exactly their parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "command_fixture.h"
#include "command_meta.h"
#include "ombrix/ombrix.h"

namespace ombrix {
namespace {

using testing::CommandByWord;
using testing::CommandFixture;
using testing::Err;

// The element type of a list member. std::optional has a value_type as well, so Elem cannot tell
// an optional from a list; where that matters, the whole type is compared instead.
template <class V>
using Elem = typename V::value_type;

// A member that names another area's record has that record's type, not a copy.
static_assert(std::is_same_v<Elem<decltype(GuestVlan::Network)>, Network>);
static_assert(std::is_same_v<Elem<decltype(VPC::Network)>, Network>);
// The host records hold this one directly, neither as a list nor as an optional, so the member's
// whole type is compared.
static_assert(std::is_same_v<decltype(Host::Outofbandmanagement), OutOfBandManagementResponse>);
static_assert(std::is_same_v<decltype(HostsMetric::Outofbandmanagement), OutOfBandManagementResponse>);
static_assert(std::is_same_v<decltype(HostForMigration::Outofbandmanagement), OutOfBandManagementResponse>);
static_assert(std::is_same_v<decltype(UpdateHostResponse::Outofbandmanagement), OutOfBandManagementResponse>);
static_assert(std::is_same_v<decltype(AddHostResponse::Outofbandmanagement), OutOfBandManagementResponse>);
// Registering returns at most one configuration and listing returns several, but both use the same
// UserData record.
static_assert(std::is_same_v<decltype(RegisterCniConfigurationResponse::CniConfiguration), std::optional<UserData>>);
static_assert(std::is_same_v<Elem<decltype(ListCniConfigurationResponse::CniConfiguration)>, UserData>);
// Egress and ingress rules share one record type, so code written for one direction also takes the
// other.
static_assert(std::is_same_v<Elem<decltype(ResetSSHKeyForVirtualMachineResponseSecuritygroup::Egressrule)>,
                             ResetSSHKeyForVirtualMachineResponseSecuritygroupRule>);
static_assert(std::is_same_v<Elem<decltype(ResetSSHKeyForVirtualMachineResponseSecuritygroup::Ingressrule)>,
                             ResetSSHKeyForVirtualMachineResponseSecuritygroupRule>);

// Lists that take only some of the scope filters have no accessors for the others; only a
// record with projectid takes the project option.
template <class P>
concept HasScopeFlags = requires(P p) {
  // These calls are only checked for whether they compile; nothing runs. The concept needs both,
  // so its negation already holds when just one of the two accessors is missing.
  p.SetIsrecursive(true);
  p.SetListall(true);
};
// This positive case gives the negative ones below their meaning: if the concept could not be met
// at all, they would hold for every record.
static_assert(HasScopeFlags<ListVolumesParams>);
static_assert(!HasScopeFlags<ListVlanIpRangesParams>);
static_assert(!HasScopeFlags<ListDedicatedZonesParams>);
static_assert(!HasScopeFlags<ListIpv4SubnetsForZoneParams>);
// The project option depends on this base class. It has to agree with the keys in ParameterLists
// below, where listDedicatedZones has no projectid and the other two lists have one.
static_assert(!std::is_base_of_v<ProjectIDSetter, ListDedicatedZonesParams>);
static_assert(std::is_base_of_v<ProjectIDSetter, ListIpv4SubnetsForZoneParams>);
static_assert(std::is_base_of_v<ProjectIDSetter, ListVlanIpRangesParams>);

// Replies in the server's shape fill the other area's record, sub-records included.
TEST(CrossArea, NamedRecordsDecode) {
  CommandFixture f;
  // One network text serves both the VLAN and the VPC reply. Its service and capability lists
  // check that records two levels further down are filled too.
  const std::string network =
      R"({"id":"n1","name":"tier","service":[{"name":"Dns","capability":[{"name":"AllowDnsSuffixModification","value":"true"}]}]})";
  f.On("listGuestVlans", R"({"count":1,"guestvlan":[{"id":7,"network":[)" + network + "]}]}");
  auto gv = f.client->VLAN->ListGuestVlans(f.client->VLAN->NewListGuestVlansParams());
  ASSERT_TRUE(gv) << Err(gv);
  ASSERT_EQ(gv->GuestVlans.size(), 1u);
  ASSERT_EQ(gv->GuestVlans[0].Network.size(), 1u);
  // Binding to a plain Network reference uses the other area's type by name, so the member cannot
  // quietly become a separate record.
  const Network& n = gv->GuestVlans[0].Network[0];
  EXPECT_EQ(n.Id, "n1");
  ASSERT_EQ(n.Service.size(), 1u);
  EXPECT_EQ(n.Service[0].Capability.at(0).Name, "AllowDnsSuffixModification");

  f.On("listVPCs", R"({"count":1,"vpc":[{"id":"v1","network":[)" + network + "]}]}");
  auto vpcs = f.client->VPC->ListVPCs(f.client->VPC->NewListVPCsParams());
  ASSERT_TRUE(vpcs) << Err(vpcs);
  ASSERT_EQ(vpcs->VPCs.at(0).Network.size(), 1u);
  EXPECT_EQ(vpcs->VPCs[0].Network[0].Name, "tier");

  // The port is sent as text and stays text in the record.
  f.On("listHosts", R"({"count":1,"host":[{"id":"h1","outofbandmanagement":{"enabled":true,"powerstate":"On","port":"623"}}]})");
  auto hosts = f.client->Host->ListHosts(f.client->Host->NewListHostsParams());
  ASSERT_TRUE(hosts) << Err(hosts);
  const OutOfBandManagementResponse& oob = hosts->Hosts.at(0).Outofbandmanagement;
  EXPECT_TRUE(oob.Enabled);
  EXPECT_EQ(oob.Powerstate, "On");
  EXPECT_EQ(oob.Port, "623");

  // The list arrives under the key "cniconfig", which is not the name of the C++ member it fills.
  f.On("listCniConfiguration", R"({"count":1,"cniconfig":[{"id":"c1","name":"calico","userdata":"eA=="}]})");
  auto cni = f.client->Configuration->GetCniConfigurationByID("c1");
  ASSERT_FALSE(cni.error) << cni.error->Message();
  // The lookup returns its record as an optional, which must be checked before it is dereferenced
  // below.
  ASSERT_TRUE(cni.value.has_value());
  const UserData& ud = *cni.value;
  EXPECT_EQ(ud.Name, "calico");
  // The user data is kept just as it was sent; decoding the Base64 would give "x".
  EXPECT_EQ(ud.Userdata, "eA==");
  // The same key as in the list reply, but holding a single object instead of an array.
  f.On("registerCniConfiguration", R"({"cniconfig":{"id":"c2","name":"flannel"}})");
  auto reg = f.client->Configuration->RegisterCniConfiguration(
      f.client->Configuration->NewRegisterCniConfigurationParams("flannel"));
  ASSERT_TRUE(reg) << Err(reg);
  ASSERT_TRUE(reg->CniConfiguration.has_value());
  EXPECT_EQ(reg->CniConfiguration->Id, "c2");

  // The children arrive under "domain", not under a key made from the command's name.
  f.On("listDomainChildren", R"({"count":2,"domain":[{"id":"d1","name":"a"},{"id":"d2","name":"b"}]})");
  auto kids = f.client->Domain->ListDomainChildren(f.client->Domain->NewListDomainChildrenParams());
  ASSERT_TRUE(kids) << Err(kids);
  ASSERT_EQ(kids->DomainChildren.size(), 2u);
  EXPECT_EQ(kids->DomainChildren[1].Id, "d2");
  // The match is the second item on purpose: a lookup that simply took the first one would give
  // "d1".
  auto byName = f.client->Domain->GetDomainChildrenID("b");
  EXPECT_EQ(byName.value, "d2");
}

// Constructors take the parameters their command requires, and send nothing else of their own.
TEST(CrossArea, ConstructorsTakeTheRequiredParameters) {
  // The client is created with its async argument false. The replies below name job j1, for which
  // no result is set, and the fixture would report such a job as pending for as long as it was
  // asked.
  CommandFixture f(false);
  auto& vpc = *f.client->VPC;
  using Sent = std::map<std::string, std::string>;
  // Each row pairs a call with the complete set of parameters it may send. The values are all
  // different, so two constructor arguments in the wrong order show up as a mismatch.
  struct Case {
    std::string word;
    std::function<bool()> run;
    Sent want;
  } cases[] = {
      {"createPrivateGateway",
       [&] { return vpc.CreatePrivateGateway(vpc.NewCreatePrivateGatewayParams("10.1.0.1", "10.1.0.5", "255.255.255.0", "v1")).ok(); },
       {{"gateway", "10.1.0.1"}, {"ipaddress", "10.1.0.5"}, {"netmask", "255.255.255.0"}, {"vpcid", "v1"}}},
      {"createStaticRoute", [&] { return vpc.CreateStaticRoute(vpc.NewCreateStaticRouteParams("10.9.0.0/16")).ok(); },
       {{"cidr", "10.9.0.0/16"}}},
      {"deletePrivateGateway", [&] { return vpc.DeletePrivateGateway(vpc.NewDeletePrivateGatewayParams("g1")).ok(); },
       {{"id", "g1"}}},
      {"deleteStaticRoute", [&] { return vpc.DeleteStaticRoute(vpc.NewDeleteStaticRouteParams("r1")).ok(); },
       {{"id", "r1"}}},
  };
  // The rows share one fixture, and its requests add up. The check for exactly one request
  // therefore needs a different command word in each row.
  for (const auto& c : cases) {
    f.On(c.word, R"({"jobid":"j1"})");
    EXPECT_TRUE(c.run()) << c.word;
    auto sent = f.Sent(c.word);
    ASSERT_EQ(sent.size(), 1u) << c.word;
    EXPECT_EQ(CommandFixture::Params(sent[0]), c.want) << c.word;
  }
  // An optional parameter set on top of the required one: the bool goes out as the text "true",
  // next to the id taken by the constructor.
  auto vm = f.client->VirtualMachine->NewRemoveVirtualMachineFromBackupOfferingParams("vm1");
  vm.SetForced(true);
  ASSERT_TRUE(f.client->VirtualMachine->RemoveVirtualMachineFromBackupOffering(vm).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("removeVirtualMachineFromBackupOffering").at(0)),
            (Sent{{"forced", "true"}, {"virtualmachineid", "vm1"}}));
}

// The parameter lists of these commands hold exactly what their command takes: no reply member,
// no scope filter the command does not have.
TEST(CrossArea, ParameterLists) {
  // The keys of a row must be written in alphabetical order, because the keys found are sorted
  // before the comparison. A new row in any other order fails even when its set of keys is right.
  struct {
    const char* word;
    std::vector<std::string> keys;
  } cases[] = {
      {"deletePortableIpRange", {"id"}},
      {"updateFirewallRule", {"customid", "fordisplay", "id"}},
      {"listPaloAltoFirewalls", {"fwdeviceid", "keyword", "page", "pagesize", "physicalnetworkid"}},
      {"listDedicatedGuestVlanRanges",
       {"account", "domainid", "guestvlanrange", "id", "keyword", "page", "pagesize", "physicalnetworkid", "projectid",
        "zoneid"}},
      {"listKubernetesSupportedVersions",
       {"arch", "id", "keyword", "minimumkubernetesversionid", "minimumsemanticversion", "page", "pagesize", "zoneid"}},
      {"listResourceIcon", {"resourceids", "resourcetype"}},
      {"deleteResourceIcon", {"resourceids", "resourcetype"}},
      {"uploadResourceIcon", {"base64image", "resourceids", "resourcetype"}},
      {"removeVirtualMachineFromBackupOffering", {"forced", "virtualmachineid"}},
      {"listVlanIpRanges",
       {"account", "domainid", "forvirtualnetwork", "id", "keyword", "networkid", "page", "pagesize",
        "physicalnetworkid", "podid", "projectid", "vlan", "zoneid"}},
      {"listDedicatedZones", {"account", "affinitygroupid", "domainid", "keyword", "page", "pagesize", "zoneid"}},
      {"listIpv4SubnetsForZone",
       {"account", "domainid", "id", "keyword", "page", "pagesize", "projectid", "subnet", "zoneid"}},
      {"createPrivateGateway",
       {"aclid", "associatednetworkid", "bypassvlanoverlapcheck", "gateway", "ipaddress", "netmask", "networkofferingid",
        "physicalnetworkid", "sourcenatsupported", "vlan", "vpcid"}},
  };
  for (const auto& c : cases) {
    const auto* cmd = CommandByWord(c.word);
    // CommandByWord has already recorded a failure for an unknown word; this stops the test before
    // the null pointer is used.
    ASSERT_NE(cmd, nullptr);
    std::vector<std::string> got;
    // The keys come from the command's description and not from a request, so optional parameters
    // that no test sets are covered as well.
    for (const auto& p : cmd->params().params) got.emplace_back(p.key);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.keys) << c.word;
  }
  // The lists above compare keys only, so the type of "forced" is checked separately. The row for
  // this command has already shown that it exists, so the pointer is not null here.
  EXPECT_EQ(CommandByWord("removeVirtualMachineFromBackupOffering")->params().Find("forced")->type, ParamType::kBool);
}

}  // namespace
}  // namespace ombrix

// Irregular commands of the administrative areas: constructors whose arguments are easy to
// swap, map parameters with schemes of their own, the deleteTags encoding, lookups that count
// the items they receive, and list replies kept whole or cut to their first element.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

using Flat = std::map<std::string, std::string>;

// Turns multi-valued parameters into a plain map that can be compared in one step. A key with
// several values fails the test but still yields its first one; a key with none fails too and is
// left out.
Flat Flatten(const Values& v) {
  Flat out;
  for (const auto& [k, vals] : v) {
    EXPECT_EQ(vals.size(), 1u) << k;
    if (!vals.empty()) out[k] = vals.front();
  }
  return out;
}

// The default address is for tests that only build parameters and send nothing; tests that make
// calls pass the URL of their own TestServer.
std::shared_ptr<OmbrixClient> Client(const std::string& url = "http://127.0.0.1:1/client/api") {
  return NewAsyncClient(url, "k", "test-secret", true, {WithClock(std::make_shared<FakeClock>())});
}

// The arguments within a case all differ, so two swapped strings would land under the wrong keys
// and break the comparison, though the code would still compile.
TEST(AdminAreas, ConstructorsStoreEachArgumentUnderItsKey) {
  auto c = Client();
  // CreateASNRange takes the end before the start, so 4200000001 must land under endasn. Both
  // numbers are above 2147483647, so passing them through a signed 32-bit integer would show up
  // here as well.
  struct {
    const char* what;
    Values got;
    Flat want;
  } cases[] = {
      {"AddVpnUser", c->VPN->NewAddVpnUserParams("pw-1", "user-1").toURLValues(),
       {{"password", "pw-1"}, {"username", "user-1"}}},
      {"UpdateVpnCustomerGateway",
       c->VPN->NewUpdateVpnCustomerGatewayParams("10.0.0.0/8", "esp", "gw", "id-1", "ike", "psk").toURLValues(),
       {{"cidrlist", "10.0.0.0/8"}, {"esppolicy", "esp"}, {"gateway", "gw"}, {"id", "id-1"}, {"ikepolicy", "ike"},
        {"ipsecpsk", "psk"}}},
      {"CreateVpnConnection", c->VPN->NewCreateVpnConnectionParams("cgw", "vgw").toURLValues(),
       {{"s2scustomergatewayid", "cgw"}, {"s2svpngatewayid", "vgw"}}},
      {"CreateASNRange", c->ASNumberRange->NewCreateASNRangeParams(4200000001, 4200000000, "z-1").toURLValues(),
       {{"endasn", "4200000001"}, {"startasn", "4200000000"}, {"zoneid", "z-1"}}},
      {"RunDiagnostics", c->Diagnostics->NewRunDiagnosticsParams("10.0.0.1", "vm-1", "ping").toURLValues(),
       {{"ipaddress", "10.0.0.1"}, {"targetid", "vm-1"}, {"type", "ping"}}},
      {"CreateAffinityGroup", c->AffinityGroup->NewCreateAffinityGroupParams("g", "host anti-affinity").toURLValues(),
       {{"name", "g"}, {"type", "host anti-affinity"}}},
      {"LinkDomainToLdap", c->LDAP->NewLinkDomainToLdapParams(2, "d-1", "GROUP").toURLValues(),
       {{"accounttype", "2"}, {"domainid", "d-1"}, {"type", "GROUP"}}},
      {"AddBrocadeVcsDevice", c->BrocadeVCS->NewAddBrocadeVcsDeviceParams("h", "pw", "pn", "u").toURLValues(),
       {{"hostname", "h"}, {"password", "pw"}, {"physicalnetworkid", "pn"}, {"username", "u"}}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, each labelled by its
  // what text.
  for (const auto& tc : cases) EXPECT_EQ(Flatten(tc.got), tc.want) << tc.what;
}

// Searches the command tables of all areas for an exact word. It returns a reference and so has
// nothing to give for an unknown word: it records the failure and then aborts, which ends the
// whole test program, not just this test.
const detail::CommandMeta& Command(std::string_view word) {
  for (const auto* area : detail::AllAreas()) {
    for (const auto& cmd : area->commands) {
      if (cmd.word == word) return cmd;
    }
  }
  ADD_FAILURE() << "no command " << word;
  std::abort();
}

// The map {b: 2, a: 1} through map parameters whose scheme differs between commands.
TEST(AdminAreas, MapParametersByScheme) {
  // Written with b first, while the expected maps below number a before b, so the output has to
  // follow key order.
  const StringMap m{{"b", "2"}, {"a", "1"}};
  // Each entry gets its own index, with its key and value under the fixed names "key" and "value".
  auto kv = [](const std::string& k) {
    return Flat{{k + "[0].key", "a"}, {k + "[0].value", "1"}, {k + "[1].key", "b"}, {k + "[1].value", "2"}};
  };
  // The map key becomes the last part of the name and the index still advances: details[0].a=1,
  // details[1].b=2.
  auto indexed = [](const std::string& k) { return Flat{{k + "[0].a", "1"}, {k + "[1].b", "2"}}; };
  // Like indexed, but all entries share index 0: details[0].a=1, details[0].b=2.
  auto first = [](const std::string& k) { return Flat{{k + "[0].a", "1"}, {k + "[0].b", "2"}}; };
  // Like kv, but with names chosen by the parameter: for nodeofferings, entry a=1 becomes
  // nodeofferings[0].node=a and nodeofferings[0].offering=1.
  auto pair = [](const std::string& k, const std::string& x, const std::string& y) {
    return Flat{{k + "[0]." + x, "a"}, {k + "[0]." + y, "1"}, {k + "[1]." + x, "b"}, {k + "[1]." + y, "2"}};
  };
  // The scheme belongs to the command and key together, not to the key alone: "details" puts
  // everything at index 0 for registerTemplate, counts up for createTemplate and uses key/value
  // pairs for addResourceDetail. Changing one command's scheme must leave the others as they are.
  struct {
    const char* word;
    const char* key;
    Flat want;
  } cases[] = {
      {"registerTemplate", "details", first("details")},
      {"registerTemplate", "externaldetails", first("externaldetails")},
      {"updateTemplate", "details", first("details")},
      {"createTemplate", "details", indexed("details")},
      {"getUploadParamsForTemplate", "details", indexed("details")},
      {"updateIso", "details", indexed("details")},
      {"createAccount", "accountdetails", first("accountdetails")},
      {"updateAccount", "accountdetails", first("accountdetails")},
      {"importLdapUsers", "accountdetails", kv("accountdetails")},
      {"ldapCreateAccount", "accountdetails", kv("accountdetails")},
      {"importRole", "rules", kv("rules")},
      {"createKubernetesCluster", "nodeofferings", pair("nodeofferings", "node", "offering")},
      {"scaleKubernetesCluster", "nodeofferings", pair("nodeofferings", "node", "offering")},
      {"createKubernetesCluster", "nodetemplates", pair("nodetemplates", "node", "template")},
      {"createKubernetesCluster", "cniconfigdetails", indexed("cniconfigdetails")},
      {"createAutoScaleVmProfile", "otherdeployparams", pair("otherdeployparams", "name", "value")},
      {"updateAutoScaleVmProfile", "otherdeployparams", pair("otherdeployparams", "name", "value")},
      {"createAutoScaleVmProfile", "userdatadetails", indexed("userdatadetails")},
      {"createVMFromBackup", "datadiskofferinglist", pair("datadiskofferinglist", "disk", "diskOffering")},
      {"createVMFromBackup", "nicnetworklist", pair("nicnetworklist", "nic", "network")},
      {"deployVnfAppliance", "datadiskofferinglist", pair("datadiskofferinglist", "disk", "diskOffering")},
      {"deployVnfAppliance", "nicnetworklist", pair("nicnetworklist", "nic", "network")},
      {"deployVnfAppliance", "dhcpoptionsnetworklist", kv("dhcpoptionsnetworklist")},
      {"deployVnfAppliance", "iptonetworklist", kv("iptonetworklist")},
      {"deployVnfAppliance", "userdatadetails", indexed("userdatadetails")},
      {"createVPCOffering", "serviceproviderlist", pair("serviceproviderlist", "service", "provider")},
      {"addCustomAction", "details", indexed("details")},
      {"addCustomAction", "parameters", kv("parameters")},
      {"updateStoragePool", "details", indexed("details")},
      {"addResourceDetail", "details", kv("details")},
  };
  for (const auto& tc : cases) {
    const auto& cmd = Command(tc.word);
    // A new parameter object for each case keeps values set by an earlier one out of the
    // comparison.
    auto p = cmd.newParams();
    // Setting by name returns false when the key or value type is not accepted; the ASSERT then
    // ends the test, since the encoding below would mean nothing.
    ASSERT_TRUE(p->setValue_(tc.key, m)) << tc.word << " " << tc.key;
    // Only the map was set, so required parameters left unset must not appear in the output
    // either.
    EXPECT_EQ(Flatten(p->toURLValues()), tc.want) << tc.word << " " << tc.key;
  }
}

// An empty value drops only the ".value" entry. The key is still sent and still uses up an index,
// so {a: "", b: "x"} gives tags[0].key=a, then tags[1].key=b with tags[1].value=x.
TEST(AdminAreas, DeleteTagsSendsOnlyNonEmptyValues) {
  auto c = Client();
  // In the byte order case 'Z' (0x5A) comes before 'a' (0x61), so Z gets index 0. The awkward key
  // stays unescaped because toURLValues holds raw text.
  struct {
    const char* what;
    StringMap tags;
    Flat want;
  } cases[] = {
      {"empty then set", {{"a", ""}, {"b", "x"}}, {{"tags[0].key", "a"}, {"tags[1].key", "b"}, {"tags[1].value", "x"}}},
      {"byte order", {{"a", "1"}, {"Z", ""}}, {{"tags[0].key", "Z"}, {"tags[1].key", "a"}, {"tags[1].value", "1"}}},
      {"awkward key", {{"k&x=1", "v w"}}, {{"tags[0].key", "k&x=1"}, {"tags[0].value", "v w"}}},
      {"empty map", {}, {}},
  };
  for (const auto& tc : cases) {
    auto p = c->Resourcetags->NewDeleteTagsParams({"r-1", "r-2"}, "UserVm");
    p.SetTags(tc.tags);
    // The table lists only the tag entries; the two constructor arguments, the same in each case,
    // are added to a copy. The id list is expected as one comma-joined value.
    Flat want = tc.want;
    want["resourceids"] = "r-1,r-2";
    want["resourcetype"] = "UserVm";
    EXPECT_EQ(Flatten(p.toURLValues()), want) << tc.what;
  }
  // createTags and addResourceDetail keep empty values.
  auto create = c->Resourcetags->NewCreateTagsParams({"r-1"}, "UserVm", {{"a", ""}});
  EXPECT_EQ(Flatten(create.toURLValues()),
            (Flat{{"resourceids", "r-1"}, {"resourcetype", "UserVm"}, {"tags[0].key", "a"}, {"tags[0].value", ""}}));
  // The details map comes first here, ahead of the resource id and type, unlike in
  // NewCreateTagsParams.
  auto detail = c->Resourcemetadata->NewAddResourceDetailParams({{"a", ""}}, "r-1", "UserVm");
  EXPECT_EQ(Flatten(detail.toURLValues()),
            (Flat{{"resourceid", "r-1"}, {"resourcetype", "UserVm"}, {"details[0].key", "a"}, {"details[0].value", ""}}));
}

// The affinity-group lookups count the items they received, not the server's count.
TEST(AdminAreas, AffinityLookupsCountReceivedItems) {
  TestServer s;
  // Gives the same reply to each request: a count of 3 with only two items, so the two possible
  // sources of a count can be told apart.
  s.OnRequest([](const Request&) {
    return Reply{200, R"({"r":{"count":3,"affinitygroup":[{"id":"g-1","name":"one"},{"id":"g-2","name":"two"}]}})"};
  });
  auto c = Client(s.URL());
  // No group has this name, so the lookup fails, and its message must also name the 2 items
  // received.
  auto id = c->AffinityGroup->GetAffinityGroupID("three");
  EXPECT_EQ(id.count, 2);
  ASSERT_TRUE(id.error);
  EXPECT_NE(id.error->Message().find("Count:2"), std::string::npos) << id.error->Message();
  // Two items came back, but one has exactly this name, so its id is returned while count stays 2.
  auto exact = c->AffinityGroup->GetAffinityGroupID("two");
  EXPECT_EQ(exact.count, 2);
  EXPECT_EQ(exact.value, "g-2");
  // The by-id lookup is stricter: g-1 is among the items, yet receiving two of them is still an
  // error.
  auto byID = c->AffinityGroup->GetAffinityGroupByID("g-1");
  EXPECT_EQ(byID.count, 2);
  EXPECT_TRUE(byID.error);
}

// registerTemplate keeps the whole list; registerIso keeps only its first element.
TEST(AdminAreas, RegisterTemplateKeepsListRegisterIsoTakesFirst) {
  TestServer s;
  std::string reply;
  std::mutex mu;  // guards reply
  // Reads the reply text when a request arrives, so one handler serves the whole test and each
  // call gets whatever was set last.
  s.OnRequest([&](const Request&) {
    std::lock_guard<std::mutex> l(mu);
    return Reply{200, reply};
  });
  // Must run before the call it is meant for, as the handler would otherwise answer with the
  // previous text.
  auto set = [&](std::string r) {
    std::lock_guard<std::mutex> l(mu);
    reply = std::move(r);
  };
  auto c = Client(s.URL());
  // Both parameter objects are reused for the second round, so only the reply differs between the
  // calls.
  auto tp = c->Template->NewRegisterTemplateParams("d", "QCOW2", "KVM", "n", "http://x/t.qcow2");
  auto ip = c->ISO->NewRegisterIsoParams("d", "n", "http://x/i.iso", "z-1");

  set(R"({"r":{"count":2,"template":[{"id":"t-1","ostypeid":7},{"id":"t-2"}]}})");
  auto t2 = c->Template->RegisterTemplate(tp);
  ASSERT_TRUE(t2) << t2.error().Message();
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(t2->RegisterTemplate.size(), 2u);
  // The reply holds the bare number 7, which the string field takes as its digits.
  EXPECT_EQ(t2->RegisterTemplate[0].Ostypeid, "7");
  EXPECT_EQ(t2->RegisterTemplate[1].Id, "t-2");
  set(R"({"r":{"count":2,"iso":[{"id":"i-1"},{"id":"i-2"}]}})");
  auto i2 = c->ISO->RegisterIso(ip);
  ASSERT_TRUE(i2) << i2.error().Message();
  // The second item, i-2, is dropped without an error.
  EXPECT_EQ(i2->Id, "i-1");

  set(R"({"r":{"count":0,"template":[]}})");
  // An empty list is a valid result here, since the list is handed over whole.
  auto t0 = c->Template->RegisterTemplate(tp);
  ASSERT_TRUE(t0) << t0.error().Message();
  EXPECT_TRUE(t0->RegisterTemplate.empty());
  set(R"({"r":{"count":0,"iso":[]}})");
  // With no first element to return, the same empty list makes this call fail.
  auto i0 = c->ISO->RegisterIso(ip);
  EXPECT_FALSE(i0);
}

}  // namespace
}  // namespace ombrix

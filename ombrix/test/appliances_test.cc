// Network appliances, device plug-ins and network functions: credential constructors, lookups
// with a fixed device filter, synchronous commands that carry a job id, lenient template and
// appliance records and the maps of a network-function deployment.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using testing::Err;
using Params = std::map<std::string, std::string>;

// Reduces the list of values under each key to one, so that a whole request can be compared with a
// plain map. A key with no value or several is reported as a failure and the loop goes on; the
// emptiness test keeps front() off an empty list. EXPECT is needed because a gtest ASSERT cannot
// be used in a function that returns a value.
Params Flat(const Values& v) {
  Params out;
  for (const auto& [k, vals] : v) {
    EXPECT_EQ(vals.size(), 1u) << k;
    if (!vals.empty()) out[k] = vals.front();
  }
  return out;
}

// The constructors take their required arguments in alphabetical order of the parameter names, for
// example ipaddress, numretries, password, username. Most are strings, so swapping two would still
// compile; the distinct values in each row are what reveal it.
TEST(Appliances, CredentialConstructors) {
  CommandFixture f;
  auto& c = *f.client;
  // Each row keeps the values built by the constructor beside the expected map. The label names
  // the failing command, because the loop below reports the same source line for every row.
  struct {
    const char* what;
    Values got;
    Params want;
  } cases[] = {
      {"RegisterNetscalerControlCenter",
       c.Netscaler->NewRegisterNetscalerControlCenterParams("10.0.0.9", 3, "pw-ns", "user-ns").toURLValues(),
       {{"ipaddress", "10.0.0.9"}, {"numretries", "3"}, {"password", "pw-ns"}, {"username", "user-ns"}}},
      {"AddNsxController",
       c.Nsx->NewAddNsxControllerParams("ec", "n", "nsx.host", "pw-nsx", "t0", "tz", "user-nsx", "z1").toURLValues(),
       {{"edgecluster", "ec"}, {"name", "n"}, {"nsxproviderhostname", "nsx.host"}, {"password", "pw-nsx"},
        {"tier0gateway", "t0"}, {"transportzone", "tz"}, {"username", "user-nsx"}, {"zoneid", "z1"}}},
      {"AddNetrisProvider",
       c.Netris->NewAddNetrisProviderParams("n", "tag", "http://netris", "pw-ne", "site", "ten", "user-ne", "z1")
           .toURLValues(),
       {{"name", "n"}, {"netristag", "tag"}, {"netrisurl", "http://netris"}, {"password", "pw-ne"},
        {"sitename", "site"}, {"tenantname", "ten"}, {"username", "user-ne"}, {"zoneid", "z1"}}},
      {"AddUcsManager", c.UCS->NewAddUcsManagerParams("pw-ucs", "http://ucs", "user-ucs", "z1").toURLValues(),
       {{"password", "pw-ucs"}, {"url", "http://ucs"}, {"username", "user-ucs"}, {"zoneid", "z1"}}},
      {"AddBaremetalPxePingServer",
       c.Baremetal->NewAddBaremetalPxePingServerParams("pw-bm", "pn", "/ping", "10.1.1.1", "PING", "/tftp", "http://pxe",
                                                        "user-bm")
           .toURLValues(),
       {{"password", "pw-bm"}, {"physicalnetworkid", "pn"}, {"pingdir", "/ping"}, {"pingstorageserverip", "10.1.1.1"},
        {"pxeservertype", "PING"}, {"tftpdir", "/tftp"}, {"url", "http://pxe"}, {"username", "user-bm"}}},
      {"AddBigSwitchBcfDevice",
       c.BigSwitchBCF->NewAddBigSwitchBcfDeviceParams("bcf.host", false, "pw-bcf", "pn", "user-bcf").toURLValues(),
       {{"hostname", "bcf.host"}, {"nat", "false"}, {"password", "pw-bcf"}, {"physicalnetworkid", "pn"},
        {"username", "user-bcf"}}},
  };
  // Whole maps are compared, so a constructor that adds a default of its own fails too. A false
  // flag must be present as "false" and not left out, as the nat entry shows.
  for (const auto& tc : cases) EXPECT_EQ(Flat(tc.got), tc.want) << tc.what;
}

TEST(Appliances, DeviceNetworkLookupsSendBothFilters) {
  // The second round passes an empty device id, which must still be sent as an empty filter. A
  // fresh fixture in each round makes index 0 the request of that round.
  for (const char* device : {"dev-1", ""}) {
    CommandFixture f;
    f.On("listNetscalerLoadBalancerNetworks",
         R"({"count":1,"netscalerloadbalancernetwork":[{"id":"n1","name":"net","strechedl2subnet":true}]})");
    f.On("listBrocadeVcsDeviceNetworks", R"({"count":1,"brocadevcsdevicenetwork":[{"id":"n2","name":"net"}]})");
    // The network name is sent as "keyword", and the device goes under a key that differs by
    // plug-in: lbdeviceid here, vcsdeviceid for the next call.
    EXPECT_EQ(f.client->Netscaler->GetNetscalerLoadBalancerNetworkID("net", device).value, "n1");
    EXPECT_EQ(f.client->BrocadeVCS->GetBrocadeVcsDeviceNetworkID("net", device).value, "n2");
    EXPECT_EQ(CommandFixture::Params(f.Sent("listNetscalerLoadBalancerNetworks")[0]),
              (Params{{"keyword", "net"}, {"lbdeviceid", device}}));
    EXPECT_EQ(CommandFixture::Params(f.Sent("listBrocadeVcsDeviceNetworks")[0]),
              (Params{{"keyword", "net"}, {"vcsdeviceid", device}}));
  }
  CommandFixture f;
  // The flag is read from the key with the spelling shown, so changing that spelling on the
  // record's side alone would leave the flag unset.
  f.On("listNetscalerLoadBalancerNetworks",
       R"({"count":1,"netscalerloadbalancernetwork":[{"id":"n1","strechedl2subnet":true}]})");
  auto l = f.client->Netscaler->ListNetscalerLoadBalancerNetworks(
      f.client->Netscaler->NewListNetscalerLoadBalancerNetworksParams("d"));
  ASSERT_TRUE(l) << Err(l);
  ASSERT_EQ(l->NetscalerLoadBalancerNetworks.size(), 1u);
  EXPECT_TRUE(l->NetscalerLoadBalancerNetworks[0].Strechedl2subnet);

  f.On("listUcsManagers", R"({"count":1,"ucsmanager":[{"id":"u1","name":"ucs"}]})");
  // This lookup takes no device argument; the name alone is sent, again under "keyword".
  EXPECT_EQ(f.client->UCS->GetUcsManagerID("ucs").value, "u1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listUcsManagers")[0]).at("keyword"), "ucs");
}

// Synchronous commands whose reply carries a job id: one request, the id kept, records returned.
TEST(Appliances, SyncCommandsWithJobIdNeverWait) {
  CommandFixture f;
  auto& c = *f.client;
  // No finished job is registered for any of these ids. The calls must build their results from
  // these replies directly and treat the job id as one more field.
  f.On("addNsxController", R"({"name":"nsx","jobid":"j1"})");
  f.On("deleteNsxController", R"({"name":"gone","jobid":"j2"})");
  f.On("deleteNetrisProvider", R"({"name":"gone","jobid":"j3"})");
  f.On("addUcsManager", R"({"id":"u1","jobid":"j4"})");
  f.On("addStratosphereSsp", R"({"hostid":"h1","jobid":"j5"})");
  f.On("addNetworkDevice", R"({"id":"d1","jobid":"j6"})");
  auto nsx = c.Nsx->AddNsxController(c.Nsx->NewAddNsxControllerParams("ec", "n", "h", "pw", "t0", "tz", "u", "z1"));
  ASSERT_TRUE(nsx) << Err(nsx);
  EXPECT_EQ(nsx->Name, "nsx");
  EXPECT_EQ(nsx->JobID, "j1");
  // The delete reply is decoded as a record with a name, not as a bare success flag, and the
  // Netris delete below behaves the same way.
  auto dn = c.Nsx->DeleteNsxController(c.Nsx->NewDeleteNsxControllerParams("x"));
  ASSERT_TRUE(dn) << Err(dn);
  EXPECT_EQ(dn->Name, "gone");
  auto dr = c.Netris->DeleteNetrisProvider(c.Netris->NewDeleteNetrisProviderParams("x"));
  ASSERT_TRUE(dr) << Err(dr);
  EXPECT_EQ(dr->Name, "gone");
  auto ucs = c.UCS->AddUcsManager(c.UCS->NewAddUcsManagerParams("pw", "http://u", "u", "z1"));
  ASSERT_TRUE(ucs) << Err(ucs);
  EXPECT_EQ(ucs->JobID, "j4");
  auto ssp = c.StratosphereSSP->AddStratosphereSsp(c.StratosphereSSP->NewAddStratosphereSspParams("s", "http://s", "z1"));
  ASSERT_TRUE(ssp) << Err(ssp);
  EXPECT_EQ(ssp->Hostid, "h1");
  EXPECT_EQ(ssp->JobID, "j5");
  // This command has no required arguments, so its constructor takes none, and the reply is still
  // decoded in full.
  auto dev = c.NetworkDevice->AddNetworkDevice(c.NetworkDevice->NewAddNetworkDeviceParams());
  ASSERT_TRUE(dev) << Err(dev);
  EXPECT_EQ(dev->JobID, "j6");
  // All six calls share one fixture, so this single check covers them all: a poll by any of them
  // would show up here.
  EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());
}

TEST(Appliances, ListRepliesAndSecrets) {
  CommandFixture f;
  f.On("listBaremetalDhcp", R"({"count":1,"baremetaldhcp":[{"id":"b1","url":"http://d"}]})");
  auto p = f.client->Baremetal->NewListBaremetalDhcpParams("pn");
  // The filter is a 64-bit integer although the returned records carry textual ids such as "b1".
  // Its digits must reach the request unchanged.
  p.SetId(9007199254740993);
  auto l = f.client->Baremetal->ListBaremetalDhcp(p);
  ASSERT_TRUE(l) << Err(l);
  ASSERT_EQ(l->BaremetalDhcp.size(), 1u);
  EXPECT_EQ(CommandFixture::Params(f.Sent("listBaremetalDhcp")[0]).at("id"), "9007199254740993");

  f.On("registerNetscalerControlCenter", R"({"jobid":"j1"})");
  // Here the job id does mean waiting. The result is found under "netscalerloadbalancer" inside
  // the finished job and returned unwrapped, and the capacity of 2^53 + 1 shows that job results
  // keep wide integers exact as well.
  f.Done("j1", R"({"netscalerloadbalancer":{"lbdeviceid":"lb1","lbdevicecapacity":9007199254740993}})");
  auto reg = f.client->Netscaler->RegisterNetscalerControlCenter(
      f.client->Netscaler->NewRegisterNetscalerControlCenterParams("10.0.0.9", 3, "pw-ns", "u"));
  ASSERT_TRUE(reg) << Err(reg);
  EXPECT_EQ(reg->Lbdeviceid, "lb1");
  EXPECT_EQ(reg->Lbdevicecapacity, 9007199254740993);

  f.On("addBigSwitchBcfDevice", R"({"jobid":"j2"})");
  // The job itself finishes, but "sometimes" is not a boolean, so decoding its result fails. The
  // payload holds the password next to the bad field, which is how an error message that quotes
  // the payload would expose it.
  f.Done("j2", R"({"bigswitchbcfdevice":{"password":"pw-bcf","nat":"sometimes"}})");
  auto bad = f.client->BigSwitchBCF->AddBigSwitchBcfDevice(
      f.client->BigSwitchBCF->NewAddBigSwitchBcfDeviceParams("h", true, "pw-bcf", "pn", "u"));
  ASSERT_FALSE(bad);
  // The same password was also sent in the request, so the message may quote neither the request
  // nor the reply.
  EXPECT_EQ(Err(bad).find("pw-bcf"), std::string::npos) << Err(bad);
}

TEST(VirtualNetworkFunctions, DeployMaps) {
  CommandFixture f;
  auto p = f.client->VirtualNetworkFunctions->NewDeployVnfApplianceParams("so1", "z1");
  // The keys are given out of order on purpose. Indexes follow byte order, in which capitals
  // precede small letters, so "Alpha" gets index 0 and "zeta" index 1.
  p.SetDetails({{"zeta", "1"}, {"Alpha", "2"}});
  p.SetUserdatadetails({{"k", "v"}});
  p.SetDhcpoptionsnetworklist({{"n1", "opt"}});
  p.SetIptonetworklist({{"n2", "10.0.0.5"}});
  p.SetNicnetworklist({{"nic0", "net-a"}});
  p.SetDatadiskofferinglist({{"disk0", "off-a"}});
  // The maps do not share one layout. The two detail maps put the key into the parameter name, the
  // next two send separate key and value entries, and the last two use names of their own: nic
  // with network, and disk with diskOffering.
  EXPECT_EQ(Flat(p.toURLValues()),
            (Params{{"serviceofferingid", "so1"},
                    {"zoneid", "z1"},
                    {"details[0].Alpha", "2"},
                    {"details[1].zeta", "1"},
                    {"userdatadetails[0].k", "v"},
                    {"dhcpoptionsnetworklist[0].key", "n1"},
                    {"dhcpoptionsnetworklist[0].value", "opt"},
                    {"iptonetworklist[0].key", "n2"},
                    {"iptonetworklist[0].value", "10.0.0.5"},
                    {"nicnetworklist[0].nic", "nic0"},
                    {"nicnetworklist[0].network", "net-a"},
                    {"datadiskofferinglist[0].disk", "disk0"},
                    {"datadiskofferinglist[0].diskOffering", "off-a"}}));

  // Eleven detail entries: numbered in byte order, "10" after "1" and before "2".
  StringMap eleven;
  for (int i = 0; i < 11; ++i) eleven["k" + std::to_string(i)] = std::to_string(i);
  auto q = f.client->VirtualNetworkFunctions->NewDeployVnfApplianceParams("so1", "z1");
  q.SetDetails(eleven);
  auto flat = Flat(q.toURLValues());
  EXPECT_EQ(flat.at("details[1].k1"), "1");
  // The sorted keys run k0, k1, k10, k2 and so on to k9. So k10 takes index 2, k2 moves to 3 and
  // k9 ends at 10. Code that pairs an index with the number in the key would break here.
  EXPECT_EQ(flat.at("details[2].k10"), "10");
  EXPECT_EQ(flat.at("details[10].k9"), "9");

  // A key with separators travels escaped: the server sees it whole and no extra parameter.
  auto r = f.client->VirtualNetworkFunctions->NewDeployVnfApplianceParams("so1", "z1");
  // Sent raw, the "&" would end the parameter after "a" and start a second one named "b". The
  // space needs escaping as well.
  r.SetDetails({{"a&b=c d", "v"}});
  f.On("deployVnfAppliance", R"({"jobid":"j1"})");
  // The deployment is a job whose result is wrapped in "virtualmachine", and the call returns the
  // inner record.
  f.Done("j1", R"({"virtualmachine":{"id":"vm1"}})");
  auto d = f.client->VirtualNetworkFunctions->DeployVnfAppliance(r);
  ASSERT_TRUE(d) << Err(d);
  EXPECT_EQ(d->Id, "vm1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("deployVnfAppliance")[0]),
            (Params{{"serviceofferingid", "so1"}, {"zoneid", "z1"}, {"details[0].a&b=c d", "v"}}));

  auto la = f.client->VirtualNetworkFunctions->NewListVnfAppliancesParams();
  // For the list, userdata is a boolean switch, sent as "true", and not the user data itself.
  la.SetUserdata(true);
  EXPECT_EQ(Flat(la.toURLValues()).at("userdata"), "true");
}

// Templates and appliances take a numeric ostypeid and a textual success; wide numbers beside
// them keep every digit, and an ostypeid beyond any integer is handled without harm.
TEST(VirtualNetworkFunctions, LenientTemplatesAndAppliances) {
  CommandFixture f;
  // The first record has a numeric ostypeid, the second a string one and a textual success, so
  // both forms must pass within one reply.
  f.On("listVnfTemplates",
       R"({"count":2,"vnftemplate":[{"id":"t1","name":"fw","ostypeid":7,"size":9007199254740993,)"
       R"("physicalsize":9223372036854775807,"crossZones":true,"downloaddetails":[{"state":"ok"},{"state":"up"}]},)"
       R"({"id":"t2","ostypeid":"os-2","success":"true"}]})");
  auto l = f.client->VirtualNetworkFunctions->ListVnfTemplates(
      f.client->VirtualNetworkFunctions->NewListVnfTemplatesParams("executable"));
  ASSERT_TRUE(l) << Err(l);
  ASSERT_EQ(l->VnfTemplates.size(), 2u);
  const auto& t = l->VnfTemplates[0];
  EXPECT_EQ(t.Ostypeid, "7");
  EXPECT_EQ(t.Size, 9007199254740993);
  // This is the largest signed 64-bit value. A double would round it up to 9223372036854775808,
  // which no longer fits the type.
  EXPECT_EQ(t.Physicalsize, 9223372036854775807);
  EXPECT_TRUE(t.CrossZones);
  ASSERT_EQ(t.Downloaddetails.size(), 2u);
  EXPECT_EQ(t.Downloaddetails[1].at("state"), "up");
  EXPECT_EQ(l->VnfTemplates[1].Ostypeid, "os-2");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listVnfTemplates")[0]), (Params{{"templatefilter", "executable"}}));

  // The first number needs more than 64 bits, the second is one below the smallest signed 64-bit
  // value, and the third exceeds the range of a double. All three are well-formed JSON numbers, so
  // the parser cannot refuse them on syntax.
  for (const char* huge : {"123456789012345678901234567890", "-9223372036854775809", "1e400"}) {
    f.On("listVnfAppliances", std::string(R"({"count":1,"vnfappliance":[{"id":"a1","ostypeid":)") + huge +
                                  R"(,"password":"vnf-secret"}]})");
    auto a = f.client->VirtualNetworkFunctions->ListVnfAppliances(
        f.client->VirtualNetworkFunctions->NewListVnfAppliancesParams());
    // Either outcome is accepted. On success the rest of the record must be intact, password
    // included; on failure the message must not contain that password. The resulting ostypeid is
    // left unchecked.
    if (a) {
      ASSERT_EQ(a->VnfAppliances.size(), 1u) << huge;
      EXPECT_EQ(a->VnfAppliances[0].Password, "vnf-secret");
    } else {
      EXPECT_EQ(Err(a).find("vnf-secret"), std::string::npos) << Err(a);
    }
  }

  // As with the device lookups, an empty filter is still sent. The name travels as "name" here,
  // not as "keyword". A new fixture is needed because the outer one already has a listVnfTemplates
  // request at index 0.
  for (const char* filter : {"featured", ""}) {
    CommandFixture g;
    g.On("listVnfTemplates", R"({"count":1,"vnftemplate":[{"id":"t1","name":"fw"}]})");
    EXPECT_EQ(g.client->VirtualNetworkFunctions->GetVnfTemplateID("fw", filter).value, "t1");
    EXPECT_EQ(CommandFixture::Params(g.Sent("listVnfTemplates")[0]),
              (Params{{"name", "fw"}, {"templatefilter", filter}}));
  }
}

}  // namespace
}  // namespace ombrix

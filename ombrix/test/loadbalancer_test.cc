// Load-balancer rules as the cloud provider drives them: encodings, ports as texts, job
// results over the first reply, and the member lookup over a two-list reply.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// The rule is built from the job result, with jobid kept from the first reply. Both ports are
// texts in the record though the request takes them as integers.
TEST(LoadBalancer, CreateAndUpdateRule) {
  CommandFixture f;
  auto& lb = *f.client->LoadBalancer;
  f.On("createLoadBalancerRule", R"({"jobid":"j1","id":"r1"})");
  f.Done("j1", R"({"loadbalancer":{"id":"r1","name":"a1","privateport":"31000","publicport":"80",)"
               R"("cidrlist":"10.0.0.0/8,192.168.0.0/16","publicip":"1.2.3.4"}})");
  // The integers follow the order of the parameter names: 31000 is the private port and 80 the
  // public one. Swapping them would still compile.
  auto p = lb.NewCreateLoadBalancerRuleParams("roundrobin", "a1", 31000, 80);
  p.SetOpenfirewall(false);
  // A list goes out as one parameter with its entries joined by commas, in the order given.
  p.SetCidrlist({"10.0.0.0/8", "192.168.0.0/16"});
  p.SetProtocol("tcp-proxy");
  auto r = lb.CreateLoadBalancerRule(p);
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(r->Privateport, "31000");
  EXPECT_EQ(r->Publicport, "80");
  EXPECT_EQ(r->Cidrlist, "10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createLoadBalancerRule")[0]),
            (Params{{"algorithm", "roundrobin"}, {"name", "a1"}, {"privateport", "31000"}, {"publicport", "80"},
                    {"openfirewall", "false"}, {"cidrlist", "10.0.0.0/8,192.168.0.0/16"}, {"protocol", "tcp-proxy"}}));

  // A port sent as a number is a decoding error.
  f.On("updateLoadBalancerRule", R"({"jobid":"j2"})");
  f.Done("j2", R"({"loadbalancer":{"id":"r1","privateport":8080}})");
  auto u = lb.UpdateLoadBalancerRule(lb.NewUpdateLoadBalancerRuleParams("r1"));
  EXPECT_FALSE(u.ok());
  // The first reply was good, but once the job result fails to decode nothing of it is returned.
  EXPECT_FALSE(u.value.has_value());
}

TEST(LoadBalancer, MemberEncodings) {
  CommandFixture f;
  auto& lb = *f.client->LoadBalancer;
  f.On("assignToLoadBalancerRule", R"({"jobid":"j1"})");
  f.Done("j1", R"({"success":true})");
  auto p = lb.NewAssignToLoadBalancerRuleParams("r1");
  // A map is sent as numbered key and value pairs, sorted by key so that the request does not
  // depend on the order of entry: a gets index 0 although b was given first.
  p.SetVmidipmap({{"b", "2"}, {"a", "1"}});
  // An empty list that was set is still sent, as an empty text. An empty map, as in the removal
  // below, sends nothing at all, since it has no pairs to number.
  p.SetVirtualmachineids({});
  auto r = lb.AssignToLoadBalancerRule(p);
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(CommandFixture::Params(f.Sent("assignToLoadBalancerRule")[0]),
            (Params{{"id", "r1"}, {"virtualmachineids", ""}, {"vmidipmap[0].key", "a"}, {"vmidipmap[0].value", "1"},
                    {"vmidipmap[1].key", "b"}, {"vmidipmap[1].value", "2"}}));

  f.On("removeFromLoadBalancerRule", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":"true"})");  // job results are not decoded leniently
  auto rm = lb.NewRemoveFromLoadBalancerRuleParams("r1");
  rm.SetVmidipmap({});
  EXPECT_FALSE(lb.RemoveFromLoadBalancerRule(rm).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("removeFromLoadBalancerRule")[0]), (Params{{"id", "r1"}}));
}

// The reply holds two lists of different lengths. The count is the server's own number and says
// nothing about the length of either list: here it is 2, with two address entries and one
// instance.
TEST(LoadBalancer, RuleInstances) {
  CommandFixture f;
  f.On("listLoadBalancerRuleInstances",
       R"({"count":2,"lbrulevmidip":[{"lbvmipaddresses":["10.0.0.5"],"loadbalancerruleinstance":{"id":"vm1"}},{}],)"
       R"("loadbalancerruleinstance":[{"id":"vm1","name":"n1"}]})");
  auto r = f.client->LoadBalancer->ListLoadBalancerRuleInstances(
      f.client->LoadBalancer->NewListLoadBalancerRuleInstancesParams("r1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 2);
  ASSERT_EQ(r->LBRuleVMIDIPs.size(), 2u);
  ASSERT_TRUE(r->LBRuleVMIDIPs[0].Loadbalancerruleinstance.has_value());
  EXPECT_EQ(r->LBRuleVMIDIPs[0].Loadbalancerruleinstance->Id, "vm1");
  // An entry without the nested instance leaves it unset, so callers must test it before use.
  EXPECT_FALSE(r->LBRuleVMIDIPs[1].Loadbalancerruleinstance.has_value());
  EXPECT_EQ(r->LBRuleVMIDIPs[0].Lbvmipaddresses, (std::vector<std::string>{"10.0.0.5"}));
  ASSERT_EQ(r->LoadBalancerRuleInstances.size(), 1u);
}

// The lookup takes the rule's ID and returns the VM behind it, judging by the
// loadbalancerruleinstance list. One entry is a match, two are an error that still reports the
// count, and none is a failure with count 0.
TEST(LoadBalancer, RuleInstanceLookup) {
  struct Case {
    std::string reply;
    std::string vm;  // the VM found; empty: none
    int count;
    std::string err;
  };
  const Case cases[] = {
      {R"({"count":1,"loadbalancerruleinstance":[{"id":"vm1"}]})", "vm1", 1, ""},
      {R"({"count":2,"loadbalancerruleinstance":[{"id":"vm1"},{"id":"vm2"}]})", "", 2,
       "There is more then one result for LoadBalancerRuleInstance UUID: r1!"},
      // The other list never yields the result.
      {R"({"count":1,"lbrulevmidip":[{"loadbalancerruleinstance":{"id":"vm1"}}]})", "", 0, "No match found for r1"},
      {R"({"count":0})", "", 0, "No match found for r1"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listLoadBalancerRuleInstances", c.reply);
    auto r = f.client->LoadBalancer->GetLoadBalancerRuleInstanceByID("r1");
    // In the third case the server says 1, but the list that matters is missing, so the lookup
    // must report 0.
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.value ? r.value->Id : "", c.vm) << c.reply;
    if (c.err.empty()) {
      EXPECT_FALSE(r.error) << c.reply;
    } else {
      ASSERT_TRUE(r.error) << c.reply;
      EXPECT_NE(r.error->Message().find(c.err), std::string::npos) << r.error->Message();
    }
    // The record has no project, so the project option cannot reach it.
    EXPECT_EQ(CommandFixture::Params(f.Sent("listLoadBalancerRuleInstances")[0]), (Params{{"id", "r1"}}));
  }
  CommandFixture f;
  // The server rejects an unknown ID with this text rather than with an empty list. The lookup
  // must turn it into the same no-match error that an empty list gives.
  f.Fail("listLoadBalancerRuleInstances", 431, 9999,
         "Invalid parameter id value=r1 due to incorrect long value format, or entity does not exist");
  auto r = f.client->LoadBalancer->GetLoadBalancerRuleInstanceByID("r1");
  EXPECT_EQ(r.count, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Message().find("No match found for r1"), std::string::npos) << r.error->Message();
}


// The replies and jobs of several commands share one fixture here, so the count of status queries
// further down depends on the commands run before it.
TEST(LoadBalancer, PoliciesCertificatesAndAppliances) {
  CommandFixture f;
  auto& lb = *f.client->LoadBalancer;
  auto sp = lb.NewCreateLBStickinessPolicyParams("r1", "LbCookie", "s");
  sp.SetParam({{"b", "2"}, {"a", "1"}});
  f.On("createLBStickinessPolicy", R"({"jobid":"j1"})");
  f.Done("j1", R"({"stickinesspolicies":{"lbruleid":"r1"}})");
  ASSERT_TRUE(lb.CreateLBStickinessPolicy(sp).ok());
  // Clearing the map takes the param entries out of the next request; what is left are the three
  // required parameters.
  sp.SetParam({});
  ASSERT_TRUE(lb.CreateLBStickinessPolicy(sp).ok());
  auto sent = f.Sent("createLBStickinessPolicy");
  EXPECT_EQ(CommandFixture::Params(sent[0]),
            (Params{{"lbruleid", "r1"}, {"methodname", "LbCookie"}, {"name", "s"}, {"param[0].key", "a"},
                    {"param[0].value", "1"}, {"param[1].key", "b"}, {"param[1].value", "2"}}));
  EXPECT_EQ(CommandFixture::Params(sent[1]).size(), 3u);

  // The server's spelling of the threshold key is kept.
  f.On("listLBHealthCheckPolicies",
       R"({"count":1,"lbhealthcheckpolicy":[{"healthcheckpolicy":[{"healthcheckthresshold":3},{"healthcheckthreshold":4}]}]})");
  auto hc = lb.ListLBHealthCheckPolicies(lb.NewListLBHealthCheckPoliciesParams());
  ASSERT_TRUE(hc) << hc.error().Message();
  ASSERT_EQ(hc->LBHealthCheckPolicies.at(0).Healthcheckpolicy.size(), 2u);
  EXPECT_EQ(hc->LBHealthCheckPolicies[0].Healthcheckpolicy[0].Healthcheckthresshold, 3);
  // The second policy uses the ordinary spelling, which is not the key that is read, so its value
  // 4 is ignored and the field stays 0.
  EXPECT_EQ(hc->LBHealthCheckPolicies[0].Healthcheckpolicy[1].Healthcheckthresshold, 0);
  f.On("listLBStickinessPolicies", R"({"count":1,"lbstickinesspolicy":[{"stickinesspolicy":[{"params":{"a":1}}]}]})");
  // The value of a is a number where a text is needed, and one such value makes the whole list
  // fail.
  EXPECT_FALSE(lb.ListLBStickinessPolicies(lb.NewListLBStickinessPoliciesParams()).has_value());

  // Synchronous certificate commands never query a job, and their success is lenient.
  f.On("deleteSslCert", R"({"success":"True","jobid":"jx"})");
  auto dc = lb.DeleteSslCert(lb.NewDeleteSslCertParams("c1"));
  ASSERT_TRUE(dc);
  EXPECT_FALSE(dc->Success);
  EXPECT_EQ(f.Sent("queryAsyncJobResult").size(), 2u);  // the two stickiness jobs only

  // The required rule list is empty and still goes out as an empty text. The weights are numbered
  // by sorted key, so r1 comes first although r2 was given first.
  auto gp = lb.NewAssignToGlobalLoadBalancerRuleParams("g1", {});
  gp.SetGslblbruleweightsmap({{"r2", "5"}, {"r1", "10"}});
  f.On("assignToGlobalLoadBalancerRule", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":true})");
  ASSERT_TRUE(lb.AssignToGlobalLoadBalancerRule(gp).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("assignToGlobalLoadBalancerRule")[0]),
            (Params{{"id", "g1"}, {"loadbalancerrulelist", ""}, {"gslblbruleweightsmap[0].key", "r1"},
                    {"gslblbruleweightsmap[0].value", "10"}, {"gslblbruleweightsmap[1].key", "r2"},
                    {"gslblbruleweightsmap[1].value", "5"}}));

  f.On("stopNetScalerVpx", R"({"jobid":"j3"})");
  // The appliance comes back inside a loadbalancer member, and its nic and health check entries
  // must be kept as lists with each element in place.
  f.Done("j3", R"({"loadbalancer":{"id":"vpx","nic":[{"id":"n1"},{"id":"n2"}],"healthcheckresults":[{"id":"h"}]}})");
  auto vpx = lb.StopNetScalerVpx(lb.NewStopNetScalerVpxParams("vpx"));
  ASSERT_TRUE(vpx) << vpx.error->Message();
  ASSERT_EQ(vpx->Nic.size(), 2u);
  EXPECT_EQ(vpx->Nic[1].Id, "n2");
  EXPECT_EQ(vpx->Healthcheckresults.size(), 1u);
  EXPECT_FALSE(f.Sent("stopNetScalerVpx")[0].Has("forced"));
}


// This client does not wait for jobs, so the asynchronous commands succeed on their first reply
// and no job results are set up.
TEST(LoadBalancer, ObjectsCertificatesAndNames) {
  CommandFixture f(false);
  auto& lb = *f.client->LoadBalancer;
  f.On("createLoadBalancer", R"({"jobid":"j1"})");
  // The arguments follow the alphabetical order of the parameter names, which puts instance port
  // 8080 second and source port 80 last. The expected map below shows which value belongs to which
  // name.
  auto c = lb.CreateLoadBalancer(lb.NewCreateLoadBalancerParams("source", 8080, "ilb", "n1", "Internal", "n2", 80));
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->JobID, "j1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createLoadBalancer")[0]),
            (Params{{"algorithm", "source"}, {"instanceport", "8080"}, {"name", "ilb"}, {"networkid", "n1"},
                    {"scheme", "Internal"}, {"sourceipaddressnetworkid", "n2"}, {"sourceport", "80"}}));

  auto ac = lb.NewAssignCertToLoadBalancerParams("cert", "r1");
  f.On("assignCertToLoadBalancer", R"({"jobid":"j2"})");
  ASSERT_TRUE(lb.AssignCertToLoadBalancer(ac).ok());
  // Set to false, the flag must appear in the second request, while the first must hold only the
  // two IDs.
  ac.SetForced(false);
  ASSERT_TRUE(lb.AssignCertToLoadBalancer(ac).ok());
  auto sent = f.Sent("assignCertToLoadBalancer");
  EXPECT_EQ(CommandFixture::Params(sent[0]), (Params{{"certid", "cert"}, {"lbruleid", "r1"}}));
  EXPECT_EQ(sent[1].Param("forced"), "false");

  // With several results the name must match exactly, case included: web picks b and passes over
  // Web. The count stays at the 2 results the server sent, not the one that matched.
  f.On("listLoadBalancerRules", R"({"count":2,"loadbalancerrule":[{"id":"a","name":"Web"},{"id":"b","name":"web"}]})");
  auto id = lb.GetLoadBalancerRuleID("web");
  EXPECT_EQ(id.value, "b");
  EXPECT_EQ(id.count, 2);
  // Neither Web nor web2 equals web, so there is no ID to give. The error comes with the count of
  // 2, which tells this case from an empty list.
  f.On("listLoadBalancerRules", R"({"count":2,"loadbalancerrule":[{"id":"a","name":"Web"},{"id":"b","name":"web2"}]})");
  id = lb.GetLoadBalancerRuleID("web");
  EXPECT_EQ(id.count, 2);
  ASSERT_TRUE(id.error);
  // Finding the text at position 0 means that the message starts with it; what follows is left
  // open.
  EXPECT_EQ(id.error->Message().rfind("Could not find an exact match for web: ", 0), 0u) << id.error->Message();
}

}  // namespace
}  // namespace ombrix

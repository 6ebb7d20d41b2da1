// Internal load balancers, portable IP ranges and quarantined IPs: flags sent only when set,
// required integers sent also when zero, and a project option that has nothing to scope.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(InternalLB, FlagsAndProjectOption) {
  CommandFixture f;
  auto& il = *f.client->InternalLB;
  f.On("stopInternalLoadBalancerVM", R"({"jobid":"j1"})");
  f.Done("j1", R"({"domainrouter":{"id":"vm1","state":"Stopped"}})");
  // The same parameters are sent twice, first with forced untouched and then with it set to false.
  // Only the second request may carry the flag: unset and false are different things to the
  // server.
  auto p = il.NewStopInternalLoadBalancerVMParams("vm1");
  ASSERT_TRUE(il.StopInternalLoadBalancerVM(p));
  p.SetForced(false);
  auto r = il.StopInternalLoadBalancerVM(p);
  ASSERT_TRUE(r) << r.error->Message();
  // The state is read from the domainrouter member of the job result, not from the first reply,
  // which holds just the job's ID.
  EXPECT_EQ(r->State, "Stopped");
  auto sent = f.Sent("stopInternalLoadBalancerVM");
  EXPECT_EQ(CommandFixture::Params(sent[0]), (Params{{"id", "vm1"}}));
  EXPECT_EQ(CommandFixture::Params(sent[1]), (Params{{"forced", "false"}, {"id", "vm1"}}));

  // The element list has no project: a project name is never resolved.
  f.On("listInternalLoadBalancerElements", R"({"count":1,"internalloadbalancerelement":[{"id":"e1"}]})");
  auto e = il.GetInternalLoadBalancerElementByID("e1", {WithProject("team")});
  EXPECT_TRUE(e.ok()) << e.error->Message();
  EXPECT_TRUE(f.Sent("listProjects").empty());
  EXPECT_EQ(CommandFixture::Params(f.Sent("listInternalLoadBalancerElements")[0]), (Params{{"id", "e1"}}));
}

TEST(PortableIP, RegionAndDelete) {
  CommandFixture f;
  auto& pi = *f.client->PortableIP;
  f.On("createPortableIpRange", R"({"jobid":"j1"})");
  f.Done("j1", R"({"portableiprange":{"id":"r1","regionid":0}})");
  // Region 0 is a real value of a required parameter, so it must go out as 0 and not be dropped as
  // empty. The optional vlan was never set and must be absent.
  ASSERT_TRUE(pi.CreatePortableIpRange(pi.NewCreatePortableIpRangeParams("10.0.0.9", "10.0.0.1", "255.0.0.0", 0, "10.0.0.2")));
  EXPECT_EQ(f.Sent("createPortableIpRange")[0].Param("regionid"), "0");
  EXPECT_FALSE(f.Sent("createPortableIpRange")[0].Has("vlan"));

  f.On("deletePortableIpRange", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":true,"displaytext":"gone"})");
  auto d = pi.DeletePortableIpRange(pi.NewDeletePortableIpRangeParams("r1"));
  ASSERT_TRUE(d) << d.error->Message();
  // The job result has no jobid of its own, so the ID of the first reply is kept beside the fields
  // of the result.
  EXPECT_EQ(d->JobID, "j2");
  EXPECT_EQ(d->Displaytext, "gone");
  // Job j2 now ends with success as a text. Job results take only a real boolean, so the same
  // deletion that passed above must fail.
  f.Done("j2", R"({"success":"true"})");
  EXPECT_FALSE(pi.DeletePortableIpRange(pi.NewDeletePortableIpRangeParams("r1")).ok());
}

// Each request must hold just what the caller gave: the reason handed to the constructor in one,
// the single flag that was set in the other.
TEST(IPQuarantine, OnlyWhatIsSet) {
  CommandFixture f;
  auto& q = *f.client->IPQuarantine;
  f.On("removeQuarantinedIp", R"({"success":true})");
  ASSERT_TRUE(q.RemoveQuarantinedIp(q.NewRemoveQuarantinedIpParams("done")));
  EXPECT_EQ(CommandFixture::Params(f.Sent("removeQuarantinedIp")[0]), (Params{{"removalreason", "done"}}));
  auto l = q.NewListQuarantinedIpsParams();
  l.SetShowremoved(true);
  ASSERT_TRUE(q.ListQuarantinedIps(l));
  EXPECT_EQ(CommandFixture::Params(f.Sent("listQuarantinedIps")[0]), (Params{{"showremoved", "true"}}));
}

}  // namespace
}  // namespace ombrix

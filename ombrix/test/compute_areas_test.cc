// Offerings, affinity groups, SSH key pairs, Kubernetes clusters and autoscaling: list and
// text parameters, item-counted lookups, lenient VM replies and strict cluster records.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Only the requests matter here, so the results are discarded: no reply is set, and the fixture
// answers each command with an empty object. Params drops the keys that every request carries and
// the rest is compared as a whole map, so a parameter that goes out without having been set fails
// the test as surely as a missing one.
TEST(ComputeAreas, ParameterKeysAndTypes) {
  CommandFixture f(/*async=*/false);
  auto& so = *f.client->ServiceOffering;
  auto c = so.NewCreateServiceOfferingParams("d", "n");
  // The create parameters take lists, which go out joined by commas: {"d1", "d2"} is sent as
  // "d1,d2", and the single zone as plain "z1".
  c.SetDomainid({"d1", "d2"});
  c.SetZoneid({"z1"});
  (void)so.CreateServiceOffering(c);
  auto u = so.NewUpdateServiceOfferingParams("s1");
  // The update command takes the same domainid as ready-made text. It must reach the server
  // unchanged, so that both forms give the same value on the wire.
  u.SetDomainid("d1,d2");
  (void)so.UpdateServiceOffering(u);
  EXPECT_EQ(CommandFixture::Params(f.Sent("createServiceOffering")[0]),
            (Params{{"displaytext", "d"}, {"name", "n"}, {"domainid", "d1,d2"}, {"zoneid", "z1"}}));
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateServiceOffering")[0]), (Params{{"id", "s1"}, {"domainid", "d1,d2"}}));

  (void)f.client->AffinityGroup->CreateAffinityGroup(f.client->AffinityGroup->NewCreateAffinityGroupParams("g", "host anti-affinity"));
  EXPECT_EQ(CommandFixture::Params(f.Sent("createAffinityGroup")[0]), (Params{{"name", "g"}, {"type", "host anti-affinity"}}));
  (void)f.client->SSH->DeleteSSHKeyPair(f.client->SSH->NewDeleteSSHKeyPairParams("key1"));
  EXPECT_EQ(CommandFixture::Params(f.Sent("deleteSSHKeyPair")[0]), (Params{{"name", "key1"}}));

  auto& as = *f.client->AutoScale;
  (void)as.CreateCondition(as.NewCreateConditionParams("c1", "GT", 9007199254740993));
  // 9007199254740993 is 2^53 + 1, the smallest positive integer a double cannot hold. If the
  // threshold passed through a double anywhere, it would go out as 9007199254740992.
  EXPECT_EQ(f.Sent("createCondition")[0].Param("threshold"), "9007199254740993");
  auto l = as.NewListAutoScaleVmProfilesParams();
  // As a list filter this parameter is plain text, although the field of the same name in the
  // reply is a map; AutoScaleProfileTextAndMapFields covers that side.
  l.SetOtherdeployparams("a=1");
  (void)as.ListAutoScaleVmProfiles(l);
  EXPECT_EQ(CommandFixture::Params(f.Sent("listAutoScaleVmProfiles")[0]), (Params{{"otherdeployparams", "a=1"}}));
}

// The affinity lookups count the items received, not the server's count.
TEST(ComputeAreas, AffinityLookupsCountItems) {
  CommandFixture f;
  // The count of 3 disagrees with the two items on purpose: a result of 2 can then only come from
  // counting the items.
  f.On("listAffinityGroups", R"({"count":3,"affinitygroup":[{"id":"a","name":"web"},{"id":"b","name":"db"}]})");
  auto& ag = *f.client->AffinityGroup;
  auto id = ag.GetAffinityGroupID("web");
  EXPECT_EQ(id.value, "a");
  EXPECT_EQ(id.count, 2);
  // A miss still reports how many items were looked at, both in the count and in the error text.
  auto none = ag.GetAffinityGroupID("cache");
  EXPECT_EQ(none.count, 2);
  ASSERT_TRUE(none.error);
  EXPECT_NE(none.error->Message().find("Count:2"), std::string::npos) << none.error->Message();
  // The fixture does not filter by id, so both groups come back. More than one item is an error
  // for the lookup by id, even though just one of them has the id "a".
  auto byID = ag.GetAffinityGroupByID("a");
  EXPECT_EQ(byID.count, 2);
  EXPECT_FALSE(byID.ok());
  ASSERT_TRUE(byID.error);
  // The message is matched exactly as the client spells it, so a change of its wording has to be
  // made here too.
  EXPECT_NE(byID.error->Message().find("more then one result"), std::string::npos) << byID.error->Message();
}

// A text `success` and a numeric `ostypeid` decode only into records that have the lenient step.
TEST(ComputeAreas, TextSuccessStrictAndLenient) {
  // One command with the outcome expected of it. A new row needs a call that returns false both
  // when the result holds an error and when Success is unset, since the loop compares that single
  // bool with `lenient`.
  struct Case {
    const char* word;
    bool lenient;
    std::function<bool(OmbrixClient&)> call;  // true when it succeeded with Success set
  };
  const Case cases[] = {
      {"deleteSSHKeyPair", true,
       [](OmbrixClient& c) {
         auto r = c.SSH->DeleteSSHKeyPair(c.SSH->NewDeleteSSHKeyPairParams("k"));
         return static_cast<bool>(r) && r->Success;
       }},
      {"deleteServiceOffering", true,
       [](OmbrixClient& c) {
         auto r = c.ServiceOffering->DeleteServiceOffering(c.ServiceOffering->NewDeleteServiceOfferingParams("s"));
         return static_cast<bool>(r) && r->Success;
       }},
      {"addVirtualMachinesToKubernetesCluster", true,
       [](OmbrixClient& c) {
         auto r = c.Kubernetes->AddVirtualMachinesToKubernetesCluster(
             c.Kubernetes->NewAddVirtualMachinesToKubernetesClusterParams("k", {"vm1"}));
         return static_cast<bool>(r) && r->Success;
       }},
      {"deleteKubernetesCluster", false,
       [](OmbrixClient& c) {
         auto r = c.Kubernetes->DeleteKubernetesCluster(c.Kubernetes->NewDeleteKubernetesClusterParams("k"));
         return static_cast<bool>(r) && r->Success;
       }},
      {"deleteCondition", false,
       [](OmbrixClient& c) {
         auto r = c.AutoScale->DeleteCondition(c.AutoScale->NewDeleteConditionParams("c"));
         return static_cast<bool>(r) && r->Success;
       }},
      {"deleteAffinityGroup", false,
       [](OmbrixClient& c) {
         auto r = c.AffinityGroup->DeleteAffinityGroup(c.AffinityGroup->NewDeleteAffinityGroupParams());
         return static_cast<bool>(r) && r->Success;
       }},
  };
  // A fresh fixture for each row keeps the replies and recorded requests of one command away from
  // the next.
  for (const auto& c : cases) {
    CommandFixture f(/*async=*/false);
    // Success is the JSON text "true", not the literal true. A lenient record turns it into a set
    // flag; a strict one does not, and its call returns false.
    f.On(c.word, R"({"success":"true","displaytext":"ok"})");
    EXPECT_EQ(c.call(*f.client), c.lenient) << c.word;
  }
}

// The finished job's machine. Its ostypeid is a number with a fraction and its success is text, so
// a strict decode would refuse it.
constexpr const char* kVM =
    R"({"id":"vm1","name":"n","ostypeid":42.9,"success":"true","password":"vm-secret-pw","affinitygroup":[{"id":"g1"}]})";

// The reply is decoded twice: first the command's own answer, which names job j1, then the result
// of that job. Both carry values of the lenient kinds, so either decode fails if its lenient step
// is left out.
TEST(ComputeAreas, VMRepliesDecodeLenientlyBothTimes) {
  for (bool affinity : {true, false}) {
    CommandFixture f;
    std::string word = affinity ? "updateVMAffinityGroup" : "resetSSHKeyForVirtualMachine";
    // The ostypeid of 7 differs from the 42.9 in the job result, so the final value shows which of
    // the two replies it came from.
    f.On(word, R"({"jobid":"j1","success":"true","ostypeid":7})");
    // The job result wraps the machine in a "virtualmachine" member, which the client has to
    // remove before it decodes the record.
    f.Done("j1", std::string(R"({"virtualmachine":)") + kVM + "}");
    if (affinity) {
      auto r = f.client->AffinityGroup->UpdateVMAffinityGroup(f.client->AffinityGroup->NewUpdateVMAffinityGroupParams("vm1"));
      ASSERT_TRUE(r) << r.error->Message();
      // The fraction is cut off, not rounded: 42.9 gives "42", where rounding would give "43". It
      // also replaces the 7 of the first reply.
      EXPECT_EQ(r->Ostypeid, "42");
      // The machine in the job result has no jobid, so this value must survive from the first
      // reply.
      EXPECT_EQ(r->JobID, "j1");
      ASSERT_EQ(r->Affinitygroup.size(), 1u);
      EXPECT_EQ(r->Affinitygroup[0].Id, "g1");
    } else {
      auto r = f.client->SSH->ResetSSHKeyForVirtualMachine(f.client->SSH->NewResetSSHKeyForVirtualMachineParams("vm1"));
      ASSERT_TRUE(r) << r.error->Message();
      EXPECT_EQ(r->Ostypeid, "42");
      EXPECT_EQ(r->JobID, "j1");
      ASSERT_EQ(r->Affinitygroup.size(), 1u);
    }
  }
}

// The cluster record itself is strict: cpunumber must be text, and a number there fails the whole
// list. The machines nested in it are still lenient.
TEST(ComputeAreas, KubernetesClusterRecord) {
  struct Case {
    std::string cluster;
    bool ok;
  };
  // The rows are, in order, a full cluster that decodes, one refused for a numeric cpunumber, and
  // one with a member the record does not know, which is skipped whatever its type.
  const Case cases[] = {
      {R"({"id":"k1","name":"c","cpunumber":"4","memory":"8192","size":9007199254740993,)"
       R"("virtualmachines":[{"id":"vm1","ostypeid":12,"password":"vm-secret-pw"}]})",
       true},
      {R"({"id":"k1","cpunumber":4})", false},
      {R"({"id":"k1","success":"true"})", true},  // the cluster has no success field
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listKubernetesClusters", R"({"count":1,"kubernetescluster":[)" + c.cluster + "]}");
    auto r = f.client->Kubernetes->ListKubernetesClusters(f.client->Kubernetes->NewListKubernetesClustersParams());
    ASSERT_EQ(r.has_value(), c.ok) << c.cluster;
    if (!r) {
      // The error has to name the member that failed, so that a caller can tell which field was
      // refused.
      EXPECT_NE(r.error().Message().find("Cpunumber"), std::string::npos) << r.error().Message();
      continue;
    }
    // The row with the unknown member only has to decode; the values below belong to the full
    // cluster.
    if (c.cluster.find("virtualmachines") == std::string::npos) continue;
    const auto& k = r->KubernetesClusters.at(0);
    EXPECT_EQ(k.Cpunumber, "4");
    EXPECT_EQ(k.Memory, "8192");
    EXPECT_EQ(k.Size, 9007199254740993);
    ASSERT_EQ(k.Virtualmachines.size(), 1u);
    // The numeric 12 becomes text here, so the lenient step also runs for machines inside a strict
    // record.
    EXPECT_EQ(k.Virtualmachines[0].Ostypeid, "12");
  }
}

// The configuration sits one level down, under "clusterconfig". A reply without that member is no
// error and gives an empty record.
TEST(ComputeAreas, ClusterConfigIsNested) {
  for (const char* reply : {R"({"clusterconfig":{"id":"k1","configdata":"apiVersion: v1"}})", R"({})"}) {
    CommandFixture f;
    f.On("getKubernetesClusterConfig", reply);
    auto p = f.client->Kubernetes->NewGetKubernetesClusterConfigParams();
    p.SetId("k1");
    auto r = f.client->Kubernetes->GetKubernetesClusterConfig(p);
    ASSERT_TRUE(r) << r.error().Message();
    // The length tells the two replies apart: "{}" has exactly two characters and must leave Id
    // empty, while the longer one must give "k1".
    EXPECT_EQ(r->Id, std::string(reply).size() > 2 ? "k1" : "") << reply;
  }
  CommandFixture f;
  f.On("listKubernetesSupportedVersions", R"({"count":1,"kubernetessupportedversion":[{"id":"v1","name":"1.30"}]})");
  EXPECT_EQ(f.client->Kubernetes->GetKubernetesSupportedVersionID("1.30").value, "v1");
  // The lookup by name sends the name as the keyword filter and nothing else.
  EXPECT_EQ(CommandFixture::Params(f.Sent("listKubernetesSupportedVersions")[0]), (Params{{"keyword", "1.30"}}));
}

// A condition may come without a counter. The optional then stays empty, so callers must test it
// before reading the name.
TEST(ComputeAreas, ConditionCounterOptionalAndThresholdWide) {
  CommandFixture f;
  f.On("listConditions", R"({"count":2,"condition":[{"id":"c1","threshold":9007199254740993,)"
                         R"("counter":{"id":"n1","name":"cpu"}},{"id":"c2"}]})");
  auto r = f.client->AutoScale->ListConditions(f.client->AutoScale->NewListConditionsParams());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Conditions.size(), 2u);
  // This is 2^53 + 1 again, now on the way in: reading it through a double would give
  // 9007199254740992.
  EXPECT_EQ(r->Conditions[0].Threshold, 9007199254740993);
  ASSERT_TRUE(r->Conditions[0].Counter.has_value());
  EXPECT_EQ(r->Conditions[0].Counter->Name, "cpu");
  EXPECT_FALSE(r->Conditions[1].Counter.has_value());
}

TEST(ComputeAreas, AutoScaleProfileTextAndMapFields) {
  CommandFixture f;
  // The userdatadetails value looks like a map but is sent as text, and must be kept as it stands.
  // The otherdeployparams value is a real JSON object and fills a StringMap.
  f.On("listAutoScaleVmProfiles", R"({"count":1,"autoscalevmprofile":[{"id":"p1","userdatadetails":"{a=1}",)"
                                  R"("otherdeployparams":{"b":"2"}}]})");
  auto r = f.client->AutoScale->ListAutoScaleVmProfiles(f.client->AutoScale->NewListAutoScaleVmProfilesParams());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->AutoScaleVmProfiles.at(0).Userdatadetails, "{a=1}");
  EXPECT_EQ(r->AutoScaleVmProfiles.at(0).Otherdeployparams, (StringMap{{"b", "2"}}));
}

TEST(ComputeAreas, CamelCaseOfferingKeys) {
  CommandFixture f;
  // The large read rate does not fit a double exactly, so it also checks that this field is read
  // as an integer.
  f.On("listServiceOfferings", R"({"count":1,"serviceoffering":[{"id":"s1","cachemode":"none",)"
                               R"("diskIopsReadRate":9007199254740993,"diskBytesWriteRateMaxLength":5}]})");
  auto r = f.client->ServiceOffering->ListServiceOfferings(f.client->ServiceOffering->NewListServiceOfferingsParams());
  ASSERT_TRUE(r) << r.error().Message();
  const auto& o = r->ServiceOfferings.at(0);
  EXPECT_EQ(o.CacheMode, "none");  // matched without regard to case
  EXPECT_EQ(o.DiskIopsReadRate, 9007199254740993);
  EXPECT_EQ(o.DiskBytesWriteRateMaxLength, 5);
}

}  // namespace
}  // namespace ombrix

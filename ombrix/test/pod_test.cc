// Pods and clusters: list-typed address members, lenient deletes and the name lookups.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// The first case gives all four address members as lists and decodes. The other four each give one
// member as a bare text, and that single mismatch must fail the entire listing instead of leaving
// the member empty.
TEST(Pod, AddressMembersAreLists) {
  struct Case {
    std::string pod;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"p1","startip":["10.0.0.2"],"endip":["10.0.0.9"],"forsystemvms":["0"],"vlanid":["5"]})", true},
      {R"({"id":"p1","startip":"10.0.0.2"})", false},
      {R"({"id":"p1","endip":"10.0.0.9"})", false},
      {R"({"id":"p1","forsystemvms":"0"})", false},
      {R"({"id":"p1","vlanid":"5"})", false},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listPods", R"({"count":1,"pod":[)" + c.pod + "]}");
    auto r = f.client->Pod->ListPods(f.client->Pod->NewListPodsParams());
    ASSERT_EQ(r.has_value(), c.ok) << c.pod;
    if (r) {
      EXPECT_EQ(r->Pods.at(0).Endip, (std::vector<std::string>{"10.0.0.9"}));
    }
  }
}

TEST(Pod, EncodingsAndLookups) {
  CommandFixture f;
  auto& ps = *f.client->Pod;
  auto c = ps.NewCreatePodParams("p", "z1");
  // An empty list that was set is still sent, as a parameter with an empty value; a parameter that
  // was never set does not appear in the request at all.
  c.SetStorageaccessgroups({});
  f.On("createPod", R"({"pod":{"id":"p1"}})");
  ASSERT_TRUE(ps.CreatePod(c));
  EXPECT_EQ(CommandFixture::Params(f.Sent("createPod")[0]),
            (Params{{"name", "p"}, {"zoneid", "z1"}, {"storageaccessgroups", ""}}));

  // The names differ only in case, so the lookup must take the exact match, b, although a comes
  // first. The count it returns is the listing's 2, not the number of matches.
  f.On("listPods", R"({"count":2,"pod":[{"id":"a","name":"POD"},{"id":"b","name":"pod"}]})");
  auto id = ps.GetPodID("pod");
  EXPECT_EQ(id.value, "b");
  EXPECT_EQ(id.count, 2);
  f.On("listPods", R"({"count":0})");
  auto byName = ps.GetPodByName("pod");
  EXPECT_EQ(byName.count, 0);
  EXPECT_FALSE(byName.value.has_value());
  // The two requests are one from GetPodID above and one from GetPodByName.
  EXPECT_EQ(f.Sent("listPods").size(), 2u);  // no second request after the name failed

  // The plain delete accepts the text "true" as a success flag.
  f.On("deletePod", R"({"success":"true"})");
  auto d = ps.DeletePod(ps.NewDeletePodParams("p1"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Success);
}

TEST(Pod, DedicateWithoutWaiting) {
  // With false the fixture's client does not wait for jobs: the result holds just the job id, and
  // the server sees one request with no job query after it.
  CommandFixture f(false);
  f.On("dedicatePod", R"({"jobid":"j1"})");
  auto r = f.client->Pod->DedicatePod(f.client->Pod->NewDedicatePodParams("d1", "p1"));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(f.server.Count(), 1u);
}

TEST(Cluster, LookupsAndFlags) {
  CommandFixture f;
  auto& cs = *f.client->Cluster;
  // A sole item is taken even though its name, other, is not the one asked for.
  f.On("listClusters", R"({"count":1,"cluster":[{"id":"c1","name":"other"}]})");
  auto one = cs.GetClusterID("web");
  EXPECT_EQ(one.value, "c1");
  EXPECT_EQ(one.count, 1);
  // Two items make a lookup by id fail, even though c1 is among them. The message is compared in
  // full, so a change of its wording breaks this test.
  f.On("listClusters", R"({"count":2,"cluster":[{"id":"c1"},{"id":"c2"}]})");
  auto two = cs.GetClusterByID("c1");
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->Message(), "There is more then one result for Cluster UUID: c1!");
  f.On("listClustersMetrics", R"({"count":2,"cluster":[{"id":"c1"},{"id":"c2"}]})");
  auto metric = cs.GetClustersMetricByID("c1");
  ASSERT_TRUE(metric.error);
  EXPECT_NE(metric.error->Message().find("ClustersMetric UUID"), std::string::npos) << metric.error->Message();

  auto l = cs.NewListClustersParams();
  l.SetShowcapacities(false);
  ASSERT_TRUE(cs.ListClusters(l));
  // The two lookups above also sent listClusters, so only the last request carries the flag. A
  // false that was set goes out as "false" and is not dropped.
  EXPECT_EQ(f.Sent("listClusters").back().Param("showcapacities"), "false");
}

}  // namespace
}  // namespace ombrix

// Volume snapshots as the storage driver uses them.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Follows a snapshot from creation through listing to deletion, with HTTPGETOnly set throughout.
// Creation and deletion run as jobs, while the listing is answered directly.
TEST(Snapshot, CreateListDelete) {
  CommandFixture f;
  f.client->HTTPGETOnly = true;
  auto& ss = *f.client->Snapshot;
  f.On("createSnapshot", R"({"jobid":"j1","id":"s1"})");
  // The job result holds the snapshot but no job id, so the JobID checked below can come only from
  // the first reply. The size, 10 times 2^30, does not fit in 32 bits.
  f.Done("j1", R"({"snapshot":{"id":"s1","name":"snap","virtualsize":10737418240,"volumeid":"v1",)"
               R"("zoneid":"z1","projectid":"p1","domainid":"d1","created":"2026-12-26T10:00:00+0000"}})");
  auto cp = ss.NewCreateSnapshotParams("v1");
  cp.SetName("snap");
  auto c = ss.CreateSnapshot(cp);
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->JobID, "j1");
  EXPECT_EQ(c->Virtualsize, 10737418240);
  EXPECT_EQ(c->Created, "2026-12-26T10:00:00+0000");
  EXPECT_EQ(c->Volumeid, "v1");
  // The complete parameter set is compared, so a parameter that nobody set would fail this check
  // as well.
  EXPECT_EQ(CommandFixture::Params(f.Sent("createSnapshot")[0]), (Params{{"name", "snap"}, {"volumeid", "v1"}}));

  f.On("listSnapshots", R"({"count":1,"snapshot":[{"id":"s1","virtualsize":5,"zoneid":"z1"}]})");
  auto lp = ss.NewListSnapshotsParams();
  lp.SetVolumeid("v1");
  lp.SetProjectid("p1");
  auto l = ss.ListSnapshots(lp);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->Snapshots.size(), 1u);
  EXPECT_EQ(l->Snapshots[0].Virtualsize, 5);
  EXPECT_EQ(CommandFixture::Params(f.Sent("listSnapshots")[0]), (Params{{"projectid", "p1"}, {"volumeid", "v1"}}));

  // A failed deletion job carries the server's exception code in its error.
  f.On("deleteSnapshot", R"({"jobid":"j2"})");
  // The request for the deletion succeeds and the failure comes only with the job result, so the
  // error has to be built from that second reply.
  f.Failed("j2", 4350, "snapshot gone");
  auto d = ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1"));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error->Message().find("4350"), std::string::npos) << d.error->Message();
  // This replaces the failed outcome of j2. The deleteSnapshot reply registered above stays in
  // force, so the next call gets the same job id and a different result.
  f.Done("j2", R"({"success":true})");
  EXPECT_TRUE(ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1")).ok());
  f.Done("j2", R"({"success":"true"})");  // a job result is not decoded leniently
  EXPECT_FALSE(ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1")).ok());
}


TEST(Snapshot, ListingAndExtract) {
  struct Case {
    std::string item;
    bool ok;
    std::string ostypeid;
  };
  // Ostypeid is a text member that also takes a number, so 12 and "12" both give "12". Virtualsize
  // does not work the other way round: a text there fails the listing.
  const Case cases[] = {{R"({"id":"s1","ostypeid":12})", true, "12"},
                        {R"({"id":"s1","ostypeid":"12"})", true, "12"},
                        {R"({"id":"s1","virtualsize":"5"})", false, ""}};
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listSnapshots", R"({"count":1,"snapshot":[)" + c.item + "]}");
    auto r = f.client->Snapshot->ListSnapshots(f.client->Snapshot->NewListSnapshotsParams());
    ASSERT_EQ(r.has_value(), c.ok) << c.item;
    if (r) {
      EXPECT_EQ(r->Snapshots.at(0).Ostypeid, c.ostypeid);
    }
  }
  CommandFixture f;
  auto& ss = *f.client->Snapshot;
  auto cp = ss.NewCreateSnapshotParams("v1");
  // Tags are numbered in key order, so a becomes tags[0] although b was given first. A plain list
  // such as zoneids is joined with commas into one parameter instead.
  cp.SetTags({{"b", "2"}, {"a", "1"}});
  cp.SetZoneids({"z1", "z2"});
  f.On("createSnapshot", R"({"jobid":"j1"})");
  f.Done("j1", R"({"snapshot":{"id":"s1"}})");
  ASSERT_TRUE(ss.CreateSnapshot(cp).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("createSnapshot")[0]),
            (Params{{"volumeid", "v1"}, {"tags[0].key", "a"}, {"tags[0].value", "1"}, {"tags[1].key", "b"},
                    {"tags[1].value", "2"}, {"zoneids", "z1,z2"}}));

  f.On("extractSnapshot", R"({"jobid":"j2"})");
  // These keys have capitals inside them, unlike most snapshot members, and must be matched as the
  // server spells them.
  f.Done("j2", R"({"snapshot":{"extractId":"e1","extractMode":"HTTP_DOWNLOAD","uploadpercentage":50}})");
  auto e = ss.ExtractSnapshot(ss.NewExtractSnapshotParams("s1", "z1"));
  ASSERT_TRUE(e) << e.error->Message();
  EXPECT_EQ(e->ExtractId, "e1");
  EXPECT_EQ(e->ExtractMode, "HTTP_DOWNLOAD");

  // The name ab comes first and contains the wanted a, but only an exact match counts, so y is
  // chosen.
  f.On("listSnapshots", R"({"count":2,"snapshot":[{"id":"x","name":"ab"},{"id":"y","name":"a"}]})");
  EXPECT_EQ(ss.GetSnapshotID("a").value, "y");
}

TEST(Snapshot, PoliciesAndVMSnapshots) {
  CommandFixture f;
  auto& ss = *f.client->Snapshot;
  f.On("createSnapshotPolicy", R"({"id":"p1","intervaltype":2,"maxsnaps":8})");  // decoded straight
  auto cp = ss.CreateSnapshotPolicy(ss.NewCreateSnapshotPolicyParams("DAILY", 8, "00:10", "UTC", "v1"));
  ASSERT_TRUE(cp) << cp.error().Message();
  // The request names the interval as DAILY, but replies carry it as a number. The listing below
  // therefore fails when it holds the text.
  EXPECT_EQ(cp->Intervaltype, 2);
  EXPECT_EQ(CommandFixture::Params(f.Sent("createSnapshotPolicy")[0]),
            (Params{{"intervaltype", "DAILY"}, {"maxsnaps", "8"}, {"schedule", "00:10"}, {"timezone", "UTC"},
                    {"volumeid", "v1"}}));
  f.On("listSnapshotPolicies", R"({"count":1,"snapshotpolicy":[{"id":"p1","intervaltype":"DAILY"}]})");
  EXPECT_FALSE(ss.ListSnapshotPolicies(ss.NewListSnapshotPoliciesParams()).has_value());

  auto dp = ss.NewDeleteSnapshotPoliciesParams();
  // The setters for ids and id fill separate parameters, and neither replaces the other. The list
  // goes out as p1,p2.
  dp.SetIds({"p1", "p2"});
  dp.SetId("p0");
  f.On("deleteSnapshotPolicies", R"({"success":"true"})");
  auto d = ss.DeleteSnapshotPolicies(dp);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Success);
  EXPECT_EQ(CommandFixture::Params(f.Sent("deleteSnapshotPolicies")[0]), (Params{{"id", "p0"}, {"ids", "p1,p2"}}));

  auto vp = ss.NewCreateVMSnapshotParams("vm1");
  f.On("createVMSnapshot", R"({"jobid":"j1"})");
  f.Done("j1", R"({"vmsnapshot":{"id":"vs1"}})");
  ASSERT_TRUE(ss.CreateVMSnapshot(vp).ok());
  // Left unset, the flag is missing from the first request; set to false, it is sent in the
  // second. The server can thus tell no choice from a refusal.
  vp.SetQuiescevm(false);
  ASSERT_TRUE(ss.CreateVMSnapshot(vp).ok());
  EXPECT_EQ(CommandFixture::Params(f.Sent("createVMSnapshot")[0]), (Params{{"virtualmachineid", "vm1"}}));
  EXPECT_EQ(f.Sent("createVMSnapshot")[1].Param("quiescevm"), "false");

  f.On("revertToVMSnapshot", R"({"jobid":"j2"})");
  // Reverting answers with a virtual machine, not with a snapshot, and here too a numeric ostypeid
  // becomes a text.
  f.Done("j2", R"({"virtualmachine":{"id":"vm1","ostypeid":12}})");
  auto rv = ss.RevertToVMSnapshot(ss.NewRevertToVMSnapshotParams("vs1"));
  ASSERT_TRUE(rv) << rv.error->Message();
  EXPECT_EQ(rv->Ostypeid, "12");

  f.On("deleteVMSnapshot", R"({"jobid":"j3"})");
  // The policy deletion above takes "true" as a text because it is answered directly; this one
  // goes through a job, whose result must hold a real bool.
  f.Done("j3", R"({"success":"true"})");
  EXPECT_FALSE(ss.DeleteVMSnapshot(ss.NewDeleteVMSnapshotParams("vs1")).ok());
}

}  // namespace
}  // namespace ombrix

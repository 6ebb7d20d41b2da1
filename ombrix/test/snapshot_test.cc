// Volume snapshots as the storage driver uses them.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(Snapshot, CreateListDelete) {
  CommandFixture f;
  f.client->HTTPGETOnly = true;
  auto& ss = *f.client->Snapshot;
  f.On("createSnapshot", R"({"jobid":"j1","id":"s1"})");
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
  f.Failed("j2", 4350, "snapshot gone");
  auto d = ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1"));
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error->Message().find("4350"), std::string::npos) << d.error->Message();
  f.Done("j2", R"({"success":true})");
  EXPECT_TRUE(ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1")).ok());
  f.Done("j2", R"({"success":"true"})");  // a job result is not decoded leniently
  EXPECT_FALSE(ss.DeleteSnapshot(ss.NewDeleteSnapshotParams("s1")).ok());
}

}  // namespace
}  // namespace ombrix

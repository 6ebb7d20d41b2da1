// The volume commands the storage driver drives, and the nested and odd-keyed replies.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Checks the Volume service from parameters through the sent request to the decoded reply, for
// synchronous and job-based commands. kVolume is the item the tests share: wrapped as
// {"volume":...} it serves as a job result, and inside an array as a list reply. A waiting call
// takes the job id from the first reply and then the result registered under that id with Done or
// Failed, so both must be in place before the call. Job-based results expose value and error as
// members, while synchronous command results are read through error().
constexpr const char* kVolume =
    R"({"id":"v1","name":"pvc-1","size":10737418240,"diskofferingid":"d1","domainid":"dom","projectid":"p1",)"
    R"("zoneid":"z1","virtualmachineid":"vm1","deviceid":3,"state":"Ready"})";

// Runs the same call with two sets of arguments and compares the whole parameter map, so an
// optional argument that was never set must not appear in the request.
TEST(Volume, CreateEmptyAndFromSnapshot) {
  struct Case {
    bool fromSnapshot;
    Params want;
  };
  const Case cases[] = {
      {false, {{"diskofferingid", "d1"}, {"name", "pvc-1"}, {"size", "10"}, {"zoneid", "z1"}, {"projectid", "p1"}}},
      {true, {{"name", "pvc-1"}, {"size", "10"}, {"snapshotid", "s1"}, {"zoneid", "z1"}}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the request log separate, which the check for exactly one
    // createVolume below depends on.
    CommandFixture f;
    // This turns the request into a GET; without it the Router test sees a POST.
    f.client->HTTPGETOnly = true;
    // The job id is only in this first reply and the volume only in the job result, so the checks
    // on JobID and Size together show that both were merged into one value.
    f.On("createVolume", R"({"jobid":"j1","id":"v1"})");
    f.Done("j1", std::string(R"({"volume":)") + kVolume + "}");
    auto& vs = *f.client->Volume;
    auto p = vs.NewCreateVolumeParams();  // nothing is required
    p.SetName("pvc-1");
    p.SetSize(10);
    p.SetZoneid("z1");
    if (c.fromSnapshot) {
      p.SetSnapshotid("s1");
    } else {
      p.SetDiskofferingid("d1");
      p.SetProjectid("p1");
    }
    auto r = vs.CreateVolume(p);
    ASSERT_TRUE(r) << r.error->Message();
    auto sent = f.Sent("createVolume");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(CommandFixture::Params(sent[0]), c.want);
    // The job result, one level removed, is decoded over the first reply.
    EXPECT_EQ(r->JobID, "j1");
    EXPECT_EQ(r->Id, "v1");
    // The request says 10 and the reply 10737418240, which is 10 * 1073741824: the reply value is
    // kept as sent, and it needs more than 32 bits.
    EXPECT_EQ(r->Size, 10737418240);
    EXPECT_EQ(r->Deviceid, 3);
    EXPECT_EQ(r->Virtualmachineid, "vm1");
    // This comes from the reply, so it holds in the snapshot case too, where no projectid was
    // sent.
    EXPECT_EQ(r->Projectid, "p1");
  }
}

TEST(Volume, AttachDetachResize) {
  CommandFixture f;
  f.On("attachVolume", R"({"jobid":"ja"})");
  f.Done("ja", std::string(R"({"volume":)") + kVolume + "}");
  auto& vs = *f.client->Volume;
  auto a = vs.AttachVolume(vs.NewAttachVolumeParams("v1", "vm1"));
  ASSERT_TRUE(a) << a.error->Message();
  EXPECT_EQ(a->Deviceid, 3);
  EXPECT_EQ(CommandFixture::Params(f.Sent("attachVolume")[0]), (Params{{"id", "v1"}, {"virtualmachineid", "vm1"}}));

  f.On("detachVolume", R"({"jobid":"jd"})");
  // Registers a failure for the job, so the command is accepted at first and fails only when its
  // job is looked up.
  f.Failed("jd", 4350, "volume gone");
  auto d = vs.NewDetachVolumeParams();  // nothing is required
  d.SetId("v1");
  auto dr = vs.DetachVolume(d);
  ASSERT_FALSE(dr.ok());
  // The first reply was decoded before the job failed, yet no partial value is left beside the
  // error.
  EXPECT_FALSE(dr.value.has_value());
  EXPECT_NE(dr.error->Message().find("4350"), std::string::npos) << dr.error->Message();

  f.On("resizeVolume", R"({"jobid":"jr"})");
  // 21474836480 is 20 * 1073741824, matching the 20 sent as the new size. The wrapper around the
  // volume has to be removed here as well.
  f.Done("jr", R"({"volume":{"id":"v1","size":21474836480}})");
  auto rp = vs.NewResizeVolumeParams("v1");
  rp.SetSize(20);
  auto rr = vs.ResizeVolume(rp);
  ASSERT_TRUE(rr) << rr.error->Message();
  EXPECT_EQ(rr->Size, 21474836480);
  EXPECT_EQ(f.Sent("resizeVolume")[0].Param("size"), "20");
}

// Covers a command refused at once, without a job. The message must carry both the code 4350 and
// the server's text; the 431 is not checked.
TEST(Volume, DeleteErrorCarriesExceptionCode) {
  CommandFixture f;
  f.Fail("deleteVolume", 431, 4350, "Unable to find volume");
  auto r = f.client->Volume->DeleteVolume(f.client->Volume->NewDeleteVolumeParams("v1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("4350"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("Unable to find volume"), std::string::npos);
}

// Lists by id with and without a project. The projectid key must be missing altogether when it was
// not set, not sent with an empty value.
TEST(Volume, ListByIDWithAndWithoutProject) {
  for (bool withProject : {false, true}) {
    CommandFixture f;
    f.On("listVolumes", std::string(R"({"count":1,"volume":[)") + kVolume + "]}");
    auto& vs = *f.client->Volume;
    auto p = vs.NewListVolumesParams();
    p.SetId("v1");
    if (withProject) p.SetProjectid("p1");
    auto r = vs.ListVolumes(p);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Count, 1);
    ASSERT_EQ(r->Volumes.size(), 1u);
    EXPECT_EQ(r->Volumes[0].Size, 10737418240);
    EXPECT_EQ(r->Volumes[0].Deviceid, 3);
    Params want{{"id", "v1"}};
    if (withProject) want["projectid"] = "p1";
    EXPECT_EQ(CommandFixture::Params(f.Sent("listVolumes")[0]), want);
  }
}

// A lookup succeeds only when the decoded list holds exactly one entry, and it reports the length
// of that list as its count.
TEST(Volume, LookupByID) {
  struct Case {
    std::string reply;
    int count;
    bool found;
  };
  // Traced: one entry gives count 1 and a value; an empty or absent list gives count 0 and an
  // error, even where the reply claims 1; two entries give count 2 and an error, although both are
  // the same volume.
  const Case cases[] = {
      {std::string(R"({"count":1,"volume":[)") + kVolume + "]}", 1, true},
      {R"({"count":1,"volume":[]})", 0, false},  // the list decides, not the count
      {R"({})", 0, false},
      {std::string(R"({"count":2,"volume":[)") + kVolume + "," + kVolume + "]}", 2, false},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listVolumes", c.reply);
    auto r = f.client->Volume->GetVolumeByID("v1");
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.value.has_value(), c.found) << c.reply;
    EXPECT_EQ(r.ok(), c.found) << c.reply;
    if (c.found) {
      EXPECT_EQ(r.value->State, "Ready");
      EXPECT_EQ(r.value->Name, "pvc-1");
    }
  }
}

TEST(Volume, NestedAndOddKeyedReplies) {
  CommandFixture f;
  auto& vs = *f.client->Volume;
  // The outer "path" is a decoy: the value must come from inside apipathforvolume, so "/p/v1" is
  // expected and "wrong" would mean the wrapper was ignored.
  f.On("getPathForVolume", R"({"apipathforvolume":{"path":"/p/v1"},"path":"wrong"})");
  auto path = vs.GetPathForVolume(vs.NewGetPathForVolumeParams("v1"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(path->Path, "/p/v1");
  // Without the wrapper the call still succeeds and Path stays empty, unlike the commands that
  // fail when there is nothing to unwrap.
  f.On("getPathForVolume", R"({"path":"wrong"})");
  path = vs.GetPathForVolume(vs.NewGetPathForVolumeParams("v1"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(path->Path, "");

  // The key postURL has capitals in the middle, and the member must be filled from that exact
  // spelling.
  f.On("getUploadParamsForVolume", R"({"getuploadparams":{"id":"u1","postURL":"https://h/up","signature":"s"}})");
  auto up = vs.GetUploadParamsForVolume(vs.NewGetUploadParamsForVolumeParams("QCOW2", "n", "z1"));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->PostURL, "https://h/up");
  EXPECT_EQ(up->Id, "u1");

  // A job id in a synchronous nested reply is not waited for.
  f.On("assignVolume", R"({"volume":{"id":"v1","jobid":"jx","size":1}})");
  auto as = vs.AssignVolume(vs.NewAssignVolumeParams("v1"));
  ASSERT_TRUE(as) << as.error().Message();
  EXPECT_EQ(as->Size, 1);
  EXPECT_EQ(as->JobID, "jx");
  EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());

  f.On("getVolumeiScsiName", R"({"volumeiScsiName":"iqn.2010-01.com:v1"})");
  auto iq = vs.GetVolumeiScsiName(vs.NewGetVolumeiScsiNameParams("v1"));
  ASSERT_TRUE(iq) << iq.error().Message();
  EXPECT_EQ(iq->VolumeiScsiName, "iqn.2010-01.com:v1");

  // The metrics item holds two members more than a volume.
  f.On("listVolumesMetrics", R"({"count":1,"volumesmetric":[{"id":"v1","diskiopstotal":7,"sizegb":"10.00 GB","size":5}]})");
  // The array key here is "volumesmetric", not "volume". The size in sizegb is text with a unit
  // and is kept as such, while size beside it is a number.
  auto m = vs.ListVolumesMetrics(vs.NewListVolumesMetricsParams());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->VolumesMetrics.size(), 1u);
  EXPECT_EQ(m->VolumesMetrics[0].Diskiopstotal, 7);
  EXPECT_EQ(m->VolumesMetrics[0].Sizegb, "10.00 GB");
  EXPECT_EQ(m->VolumesMetrics[0].Size, 5);
}

TEST(Volume, UpdateTakesNoArguments) {
  // The fixture does not wait for jobs, so the call returns with only the job id and needs no
  // registered result for "ju".
  CommandFixture f(false);
  f.On("updateVolume", R"({"jobid":"ju"})");
  auto r = f.client->Volume->UpdateVolume(f.client->Volume->NewUpdateVolumeParams());
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "ju");
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateVolume")[0]), Params{});
}


// Walks through several commands on one fixture. The order matters, because the number of job
// queries is checked part of the way through.
TEST(Volume, LifecycleJobShapes) {
  CommandFixture f;
  auto& vs = *f.client->Volume;
  // An empty job result cannot be unwrapped for a migration, but is decoded as it is for an unmanage.
  f.On("migrateVolume", R"({"jobid":"jm"})");
  f.Done("jm", "{}");
  auto m = vs.MigrateVolume(vs.NewMigrateVolumeParams("p2", "v1"));
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error->Message().find("Unable to extract the raw value from:\n\n{}\n\n"), std::string::npos)
      << m.error->Message();
  f.On("unmanageVolume", R"({"jobid":"ju"})");
  f.Done("ju", "{}");
  auto u = vs.UnmanageVolume(vs.NewUnmanageVolumeParams("v1"));
  ASSERT_TRUE(u) << u.error->Message();
  EXPECT_EQ(u->JobID, "ju");
  // Only the job result is replaced; the reply that names job "ju" still stands. This time success
  // is text, which this command refuses, so the call fails where the empty result passed.
  f.Done("ju", R"({"success":"true"})");
  EXPECT_FALSE(vs.UnmanageVolume(vs.NewUnmanageVolumeParams("v1")).ok());

  // A job id in a synchronous reply is not waited for.
  f.On("recoverVolume", R"({"id":"v1","jobid":"jr"})");
  ASSERT_TRUE(vs.RecoverVolume(vs.NewRecoverVolumeParams("v1")));
  // The three are jm once and ju twice. The check must stay ahead of destroyVolume, which waits
  // for a job of its own.
  EXPECT_EQ(f.Sent("queryAsyncJobResult").size(), 3u);  // only the three job runs above

  auto dp = vs.NewDestroyVolumeParams("v1");
  // An argument set to false must still be sent as "false", since leaving it out would be the same
  // as never setting it.
  dp.SetExpunge(false);
  f.On("destroyVolume", R"({"jobid":"jd"})");
  f.Done("jd", R"({"volume":{"id":"v1","state":"Destroy"}})");
  auto d = vs.DestroyVolume(dp);
  ASSERT_TRUE(d) << d.error->Message();
  EXPECT_EQ(d->State, "Destroy");
  EXPECT_EQ(f.Sent("destroyVolume")[0].Param("expunge"), "false");

  // A count without a list is accepted and gives an empty list, so callers cannot take the count
  // as the number of entries.
  f.On("listVolumesForImport", R"({"count":4})");
  auto fi = vs.ListVolumesForImport(vs.NewListVolumesForImportParams("p1"));
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->VolumesForImport.empty());

  // A null for stats is accepted, while the array of objects further down makes the whole call
  // fail.
  f.On("listVolumesUsageHistory", R"({"count":1,"volume":[{"id":"v1","stats":null}]})");
  auto h = vs.ListVolumesUsageHistory(vs.NewListVolumesUsageHistoryParams());
  ASSERT_TRUE(h) << h.error().Message();
  f.On("listVolumesUsageHistory", R"({"count":1,"volume":[{"id":"v1","stats":[{"a":1}]}]})");
  EXPECT_FALSE(vs.ListVolumesUsageHistory(vs.NewListVolumesUsageHistoryParams()).has_value());
}

}  // namespace
}  // namespace ombrix

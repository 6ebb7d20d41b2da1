// Disk offerings: create unwraps its reply, update does not; lenient delete replies; lookups.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// The tests drive the client's disk offering calls against canned replies, then check both the
// decoded result and the request that was sent. CommandFixture holds one reply body per command
// name, and a later On for the same command replaces the earlier one. Parameters are built by the
// New...Params calls, extended through setters and read back from the recorded request.
TEST(DiskOffering, CreateAndUpdateShapes) {
  CommandFixture f;
  auto& ds = *f.client->DiskOffering;
  auto p = ds.NewCreateDiskOfferingParams("Gold", "gold");
  // Given out of order on purpose: the indexes follow sorted keys, so a is sent as details[0] and
  // b as details[1].
  p.SetDetails({{"b", "2"}, {"a", "1"}});
  p.SetDomainid({"d1", "d2"});
  p.SetCustomized(false);
  // Zero and false are still sent once set, because presence decides and not the value.
  p.SetDisksize(0);
  f.On("createDiskOffering", R"({"diskoffering":{"id":"o1","cacheMode":"writeback","disksize":5}})");
  auto c = ds.CreateDiskOffering(p);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Id, "o1");
  EXPECT_EQ(c->CacheMode, "writeback");
  EXPECT_EQ(f.Sent("createDiskOffering")[0].method, "POST");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createDiskOffering")[0]),
            (Params{{"displaytext", "Gold"}, {"name", "gold"}, {"details[0].a", "1"}, {"details[1].b", "2"},
                    {"domainid", "d1,d2"}, {"customized", "false"}, {"disksize", "0"}}));
  // Unwrapping needs a member to descend into, so an empty object is an error here and not an
  // empty offering.
  f.On("createDiskOffering", "{}");
  EXPECT_FALSE(ds.CreateDiskOffering(ds.NewCreateDiskOfferingParams("Gold", "gold")));

  auto u = ds.NewUpdateDiskOfferingParams("o1");
  u.SetDomainid("d1,d2");
  f.On("updateDiskOffering", R"({"diskoffering":{"id":"o1","name":"gold"}})");
  auto ur = ds.UpdateDiskOffering(u);
  ASSERT_TRUE(ur) << ur.error().Message();
  EXPECT_EQ(ur->Id, "");  // the offering under one member is not unwrapped
  EXPECT_EQ(f.Sent("updateDiskOffering")[0].Param("domainid"), "d1,d2");
  // With the fields at the top level, the same call fills the result.
  f.On("updateDiskOffering", R"({"id":"o1","name":"gold"})");
  ur = ds.UpdateDiskOffering(u);
  ASSERT_TRUE(ur) << ur.error().Message();
  EXPECT_EQ(ur->Name, "gold");
}

TEST(DiskOffering, DeleteAndLookups) {
  struct Case {
    // Raw JSON pasted into the reply, so the inner quotes make a text of it. The text "true"
    // counts as true, while "yes" gives false without an error.
    std::string success;
    bool want;
  };
  for (const Case& c : {Case{R"("true")", true}, Case{R"("yes")", false}, Case{"true", true}, Case{"false", false}}) {
    CommandFixture f;
    f.On("deleteDiskOffering", R"({"success":)" + c.success + "}");
    auto r = f.client->DiskOffering->DeleteDiskOffering(f.client->DiskOffering->NewDeleteDiskOfferingParams("o1"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Success, c.want) << c.success;
  }
  CommandFixture f;
  f.On("listDiskOfferings", R"({"count":2,"diskoffering":[{"id":"a","name":"gold-2"},{"id":"b","name":"gold"}]})");
  auto id = f.client->DiskOffering->GetDiskOfferingID("gold");
  // The exact name wins over list order: b is picked although gold-2 comes first.
  EXPECT_EQ(id.value, "b");
  EXPECT_EQ(id.count, 2);
  auto two = f.client->DiskOffering->GetDiskOfferingByID("a");
  EXPECT_EQ(two.count, 2);
  // Two results are an error for an ID lookup even though one of them has the ID asked for.
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->Message(), "There is more then one result for DiskOffering UUID: a!");
  f.On("listDiskOfferings", R"({"count":1,"diskoffering":[{"id":"a","name":"gold-2"}]})");
  id = f.client->DiskOffering->GetDiskOfferingID("gold");
  // A single result is taken without comparing its name, so asking for gold yields gold-2.
  EXPECT_EQ(id.value, "a");
  EXPECT_EQ(id.count, 1);
  f.On("listDiskOfferings", "{}");
  auto none = f.client->DiskOffering->ListDiskOfferings(f.client->DiskOffering->NewListDiskOfferingsParams());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->DiskOfferings.empty());
}

}  // namespace
}  // namespace ombrix

// Out-of-band management, rolling maintenance and hypervisor capabilities.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(OutofbandManagement, ConfigureAndPower) {
  CommandFixture f;
  auto& ob = *f.client->OutofbandManagement;
  auto c = ob.NewConfigureOutOfBandManagementParams("10.0.0.5", "ipmitool", "h1", "pw", "623", "admin");
  f.On("configureOutOfBandManagement", R"({"outofbandmanagement":{"hostid":"h1","port":"623"}})");
  ASSERT_TRUE(ob.ConfigureOutOfBandManagement(c));
  c.ResetPassword();
  ASSERT_TRUE(ob.ConfigureOutOfBandManagement(c));
  auto sent = f.Sent("configureOutOfBandManagement");
  EXPECT_EQ(CommandFixture::Params(sent[0]).size(), 6u);
  EXPECT_EQ(sent[0].Param("port"), "623");
  EXPECT_EQ(CommandFixture::Params(sent[1]).size(), 5u);
  EXPECT_FALSE(sent[1].Has("password"));

  f.On("issueOutOfBandManagementPowerAction", R"({"jobid":"j1"})");
  f.Done("j1", R"({"outofbandmanagement":{"hostid":"h1","powerstate":"On"}})");
  auto r = ob.IssueOutOfBandManagementPowerAction(ob.NewIssueOutOfBandManagementPowerActionParams("STATUS", "h1"));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->Powerstate, "On");
  EXPECT_EQ(r->JobID, "j1");

  f.On("changeOutOfBandManagementPassword", R"({"jobid":"j2"})");
  f.Done("j2", R"({"outofbandmanagement":{"hostid":"h1"}})");
  ASSERT_TRUE(ob.ChangeOutOfBandManagementPassword(ob.NewChangeOutOfBandManagementPasswordParams("h1")));
  EXPECT_EQ(CommandFixture::Params(f.Sent("changeOutOfBandManagementPassword")[0]), (Params{{"hostid", "h1"}}));
}

TEST(RollingMaintenance, HostLists) {
  CommandFixture f;
  f.On("startRollingMaintenance", R"({"jobid":"j1"})");
  f.Done("j1", R"({"rollingmaintenance":{"success":true,"hostsupdated":[{"hostid":"h1"},{"hostid":"h2"}]}})");
  auto p = f.client->RollingMaintenance->NewStartRollingMaintenanceParams();
  p.SetHostids({"a", "b"});
  p.SetForced(false);
  auto r = f.client->RollingMaintenance->StartRollingMaintenance(p);
  ASSERT_TRUE(r) << r.error->Message();
  ASSERT_EQ(r->Hostsupdated.size(), 2u);
  EXPECT_EQ(r->Hostsupdated[1].Hostid, "h2");
  EXPECT_TRUE(r->Hostsskipped.empty());
  EXPECT_EQ(CommandFixture::Params(f.Sent("startRollingMaintenance")[0]),
            (Params{{"forced", "false"}, {"hostids", "a,b"}}));
}

TEST(Hypervisor, CapabilitiesAndList) {
  CommandFixture f;
  auto& hv = *f.client->Hypervisor;
  auto u = hv.NewUpdateHypervisorCapabilitiesParams();
  u.SetVmsnapshotenabled(false);
  f.On("updateHypervisorCapabilities", R"({"hypervisorcapabilities":{"id":"c1"}})");
  ASSERT_TRUE(hv.UpdateHypervisorCapabilities(u));
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateHypervisorCapabilities")[0]), (Params{{"vmsnapshotenabled", "false"}}));

  f.On("listHypervisors", R"({"count":3})");
  auto l = hv.ListHypervisors(hv.NewListHypervisorsParams());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Count, 3);
  EXPECT_TRUE(l->Hypervisors.empty());

  f.On("listHypervisorCapabilities", R"({"count":0})");
  auto none = hv.GetHypervisorCapabilityByID("c9");
  EXPECT_EQ(none.count, 0);
  ASSERT_TRUE(none.error);
  EXPECT_NE(none.error->Message().find("No match found for c9"), std::string::npos);
}

}  // namespace
}  // namespace ombrix

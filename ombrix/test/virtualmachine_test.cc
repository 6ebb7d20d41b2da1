// Virtual machines: the encodings of the deploy record (list maps with gaps, pair maps,
// 64-bit sizes), lenient reply decoding and the name lookup.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(VirtualMachine, DeployEncodings) {
  // With false the client doesn't wait for jobs, so the call returns the first reply with its job
  // id.
  CommandFixture f(false);
  f.On("deployVirtualMachine", R"({"jobid":"j1","id":"vm1"})");
  auto& vms = *f.client->VirtualMachine;
  auto p = vms.NewDeployVirtualMachineParams("so", "t", "z");
  // The empty second map sends no parameter but keeps its index, so the entry added next is
  // numbered 2, not 1.
  p.SetNicnetworklist({{{"nic", "n0"}, {"network", "red"}}, {}});
  p.AddNicnetworklist({{"nic", "n2"}});
  // A pair map is numbered in key order, not in the order written: d1 gets index 0 though d2
  // stands first.
  p.SetDatadiskofferinglist({{"d2", "o2"}, {"d1", "o1"}});
  // Keys sort by byte value, which puts the upper-case Z before a and b.
  p.SetDetails({{"b", "2"}, {"a", "1"}, {"Z", "0"}});
  p.SetProperties({{"x", "y"}});
  // This is 2^53 + 1, which a double can't hold: a detour through floating point would send
  // 9007199254740992.
  p.SetRootdisksize(9007199254740993);
  // A field that was set is sent even when its value is false or, as with networkids below, an
  // empty list.
  p.SetStartvm(false);
  p.SetNetworkids({});
  auto r = vms.DeployVirtualMachine(p);
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(f.server.Count(), 1u);  // no job polled with a client that does not wait
  Params want{{"serviceofferingid", "so"}, {"templateid", "t"}, {"zoneid", "z"},
              {"nicnetworklist[0].nic", "n0"}, {"nicnetworklist[0].network", "red"}, {"nicnetworklist[2].nic", "n2"},
              {"datadiskofferinglist[0].disk", "d1"}, {"datadiskofferinglist[0].diskOffering", "o1"},
              {"datadiskofferinglist[1].disk", "d2"}, {"datadiskofferinglist[1].diskOffering", "o2"},
              {"details[0].Z", "0"}, {"details[1].a", "1"}, {"details[2].b", "2"},
              {"properties[0].key", "x"}, {"properties[0].value", "y"},
              {"rootdisksize", "9007199254740993"}, {"startvm", "false"}, {"networkids", ""}};
  // The whole maps are compared, so an extra parameter fails the test just as a missing one does.
  EXPECT_EQ(CommandFixture::Params(f.Sent("deployVirtualMachine")[0]), want);

  auto q = vms.NewDeployVirtualMachineParams("so", "t", "z");
  // Adding to a list that was never set starts it, and the second call appends instead of
  // replacing.
  q.AddNicnetworklist({{"nic", "a"}});
  q.AddNicnetworklist({{"nic", "b"}});
  ASSERT_EQ(q.GetNicnetworklist().first.size(), 2u);
}

TEST(VirtualMachine, ImportPairWithUpperCaseLetter) {
  CommandFixture f(false);
  f.On("importUnmanagedInstance", R"({"jobid":"j1"})");
  auto p = f.client->VirtualMachine->NewImportUnmanagedInstanceParams("c", "vm", "so");
  // Given in reverse, so the indexes below show the sorting by key: nic0 comes first and takes its
  // address along.
  p.SetNicipaddresslist({{"nic1", "10.0.0.2"}, {"nic0", "10.0.0.1"}});
  ASSERT_TRUE(f.client->VirtualMachine->ImportUnmanagedInstance(p));
  auto sent = CommandFixture::Params(f.Sent("importUnmanagedInstance")[0]);
  // Indexing the map yields an empty string for an absent name, so a misspelt parameter, such as
  // ip4address in lower case, fails the comparison.
  EXPECT_EQ(sent["nicipaddresslist[0].nic"], "nic0");
  EXPECT_EQ(sent["nicipaddresslist[0].ip4Address"], "10.0.0.1");
  EXPECT_EQ(sent["nicipaddresslist[1].ip4Address"], "10.0.0.2");
}

TEST(VirtualMachine, ListDecodesLeniently) {
  struct Case {
    std::string vm;
    bool ok;
    std::string ostypeid;
  };
  // Numbers become text cut toward zero: 42.7 gives "42" and -1.5 gives "-1", where rounding down
  // would give "-2". A null leaves the field empty. A boolean for a text field is refused, as is a
  // number inside details, while the text "yes" passes for success.
  const Case cases[] = {
      {R"({"id":"a","ostypeid":42})", true, "42"},
      {R"({"id":"a","ostypeid":42.7})", true, "42"},
      {R"({"id":"a","ostypeid":-1.5})", true, "-1"},
      {R"({"id":"a","ostypeid":"42"})", true, "42"},
      {R"({"id":"a","ostypeid":null})", true, ""},
      {R"({"id":"a","ostypeid":true})", false, ""},
      {R"({"id":"a","success":"yes"})", true, ""},
      {R"({"id":"a","details":{"k":1}})", false, ""},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listVirtualMachines", R"({"count":1,"virtualmachine":[)" + c.vm + "]}");
    auto r = f.client->VirtualMachine->ListVirtualMachines(f.client->VirtualMachine->NewListVirtualMachinesParams());
    // One field that can't be decoded fails the whole list call, not just its own machine.
    ASSERT_EQ(r.has_value(), c.ok) << c.vm;
    if (r) {
      ASSERT_EQ(r->VirtualMachines.size(), 1u);
      EXPECT_EQ(r->VirtualMachines[0].Ostypeid, c.ostypeid) << c.vm;
    }
  }
}

TEST(VirtualMachine, NameLookup) {
  struct Case {
    std::string names;
    std::string id;
    int count;
  };
  // The match is case-sensitive and the first exact one wins: with Web, web and web the id is "2",
  // while the count stays 3 for the whole list. With Web and WEB nothing matches, yet the count
  // still says 2.
  const Case cases[] = {
      {R"({"count":1,"virtualmachine":[{"id":"1","name":"web-01"}]})", "1", 1},
      {R"({"count":3,"virtualmachine":[{"id":"1","name":"Web"},{"id":"2","name":"web"},{"id":"3","name":"web"}]})", "2", 3},
      {R"({"count":2,"virtualmachine":[{"id":"1","name":"Web"},{"id":"2","name":"WEB"}]})", "", 2},
      {R"({})", "", 0},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("listVirtualMachines", c.names);
    auto r = f.client->VirtualMachine->GetVirtualMachineID("web");
    EXPECT_EQ(r.value, c.id) << c.names;
    EXPECT_EQ(r.count, c.count) << c.names;
    // The lookup is ok exactly when an id was found; several exact matches are no error.
    EXPECT_EQ(r.ok(), !c.id.empty()) << c.names;
  }
}


TEST(VirtualMachine, Operations) {
  // This client waits for jobs: a reply with a jobid is followed until the result given to Done
  // arrives.
  CommandFixture f;
  auto& vms = *f.client->VirtualMachine;
  // Two map encodings in one record: details always at index 0, userdatadetails numbered.
  f.On("updateVirtualMachine", R"({"virtualmachine":{"id":"vm1"},"displayname":"top"})");
  auto u = vms.NewUpdateVirtualMachineParams("vm1");
  u.SetDetails({{"b", "2"}, {"a", "1"}});
  u.SetUserdatadetails({{"b", "2"}, {"a", "1"}});
  auto ur = vms.UpdateVirtualMachine(u);
  ASSERT_TRUE(ur) << ur.error().Message();
  EXPECT_EQ(ur->Id, "");  // read from the top level: the wrapping member is unknown
  EXPECT_EQ(ur->Displayname, "top");
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateVirtualMachine")[0]),
            (Params{{"id", "vm1"}, {"details[0].a", "1"}, {"details[0].b", "2"},
                    {"userdatadetails[0].a", "1"}, {"userdatadetails[1].b", "2"}}));

  auto m = vms.NewMigrateVirtualMachineWithVolumeParams("vm1");
  // As in the deploy record, the empty first map sends nothing and the second keeps index 1.
  m.SetMigrateto({{}, {{"a", "1"}}});
  f.On("migrateVirtualMachineWithVolume", R"({"jobid":"jm"})");
  // Unlike the direct update reply above, a job's result is read from inside its virtualmachine
  // member. The -12.9 is cut toward zero to "-12".
  f.Done("jm", R"({"virtualmachine":{"id":"vm1","ostypeid":-12.9}})");
  auto mr = vms.MigrateVirtualMachineWithVolume(m);
  ASSERT_TRUE(mr) << mr.error->Message();
  EXPECT_EQ(mr->Ostypeid, "-12");
  EXPECT_EQ(CommandFixture::Params(f.Sent("migrateVirtualMachineWithVolume")[0]),
            (Params{{"virtualmachineid", "vm1"}, {"migrateto[1].a", "1"}}));

  // A job that outlasts the wait limit gives the first reply with the timeout.
  f.client->AsyncTimeout(5);
  // No Done is registered for this job, so waiting can end only by the limit.
  f.On("startVirtualMachine", R"({"jobid":"never","id":"vm1"})");
  auto st = vms.StartVirtualMachine(vms.NewStartVirtualMachineParams("vm1"));
  EXPECT_TRUE(st.TimedOut());
  // A timeout sets the error and the value together, so the caller still has the job id to follow
  // up.
  ASSERT_TRUE(st.value.has_value());
  EXPECT_EQ(st->JobID, "never");

  // Sent as GET whatever the request form.
  f.On("getVMPassword", R"({"password":{"encryptedpassword":"x"}})");
  ASSERT_TRUE(vms.GetVMPassword(vms.NewGetVMPasswordParams("vm1")));
  EXPECT_EQ(f.Sent("getVMPassword")[0].method, "GET");
  f.On("cleanVMReservations", R"({"jobid":"jc"})");
  // The job's success is a text here and the call reports failure, whereas the direct reply of
  // deleteVMSchedule below may carry it as a text.
  f.Done("jc", R"({"success":"true"})");
  EXPECT_FALSE(vms.CleanVMReservations(vms.NewCleanVMReservationsParams()).ok());
  // A record with nothing set adds no parameters of its own to the request.
  EXPECT_TRUE(CommandFixture::Params(f.Sent("cleanVMReservations")[0]).empty());
}


TEST(VirtualMachine, MetricsSchedulesAndHistory) {
  CommandFixture f;
  auto& vms = *f.client->VirtualMachine;
  f.On("listVirtualMachinesMetrics",
       R"({"count":2,"virtualmachine":[{"id":"a","name":"Web","cputotal":"2 x 1.00 Ghz","ostypeid":12},)"
       R"({"id":"b","name":"web","diskread":"1.5 MiB"}]})");
  auto m = vms.ListVirtualMachinesMetrics(vms.NewListVirtualMachinesMetricsParams());
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->VirtualMachinesMetrics.size(), 2u);
  EXPECT_EQ(m->VirtualMachinesMetrics[0].Cputotal, "2 x 1.00 Ghz");
  EXPECT_EQ(m->VirtualMachinesMetrics[0].Ostypeid, "12");
  EXPECT_EQ(m->VirtualMachinesMetrics[1].Diskread, "1.5 MiB");
  EXPECT_TRUE(CommandFixture::Params(f.Sent("listVirtualMachinesMetrics")[0]).empty());
  // The lookup sends the list command again and gets the same registered reply. Web differs in
  // case, so b is chosen out of two.
  auto id = vms.GetVirtualMachinesMetricID("web");
  EXPECT_EQ(id.value, "b");
  EXPECT_EQ(id.count, 2);

  // An unknown wrapping member is no error: the call succeeds with an empty Id, so success alone
  // doesn't prove that the record was found.
  f.On("createVMSchedule", R"({"other":{"id":"s1"}})");
  auto cs = vms.CreateVMSchedule(vms.NewCreateVMScheduleParams("START", "0 * * * *", "UTC", "vm1"));
  ASSERT_TRUE(cs) << cs.error().Message();
  EXPECT_EQ(cs->Id, "");
  // Registering the command again replaces its earlier reply.
  f.On("createVMSchedule", R"({"vmschedule":{"id":"s1"}})");
  cs = vms.CreateVMSchedule(vms.NewCreateVMScheduleParams("START", "0 * * * *", "UTC", "vm1"));
  ASSERT_TRUE(cs) << cs.error().Message();
  EXPECT_EQ(cs->Id, "s1");
  auto ds = vms.NewDeleteVMScheduleParams("vm1");
  // A plain list travels as one comma-separated parameter, not as indexed ones.
  ds.SetIds({"s1", "s2"});
  f.On("deleteVMSchedule", R"({"success":"false"})");
  auto d = vms.DeleteVMSchedule(ds);
  // The call itself succeeds although the server answered false, so callers have to look at
  // Success too.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Success);
  EXPECT_EQ(CommandFixture::Params(f.Sent("deleteVMSchedule")[0]), (Params{{"ids", "s1,s2"}, {"virtualmachineid", "vm1"}}));

  {
    // A server of its own, since the reply has to depend on the request. Declared before the
    // client, it is destroyed after it. Its default secret must equal the one passed to newClient,
    // or signatureOK would be false.
    testing::TestServer byID;
    auto c = newClient(byID.URL(), "k", "test-secret", true, true, {});
    byID.OnRequest([](const testing::Request& r) {
      std::string body = r.Has("id") ? R"({"count":1,"virtualmachine":[{"id":"h1","name":"db"}]})"
                                     : R"({"count":2,"virtualmachine":[{"id":"h1","name":"db"},{"id":"h2","name":"db"}]})";
      // Here the handler writes the outer response member itself; replies given to the fixture's
      // On leave it out.
      return testing::Reply{200, R"({"listvirtualmachinesusagehistoryresponse":)" + body + "}"};
    });
    auto h = c->VirtualMachine->GetVirtualMachinesUsageHistoryByName("db");
    ASSERT_TRUE(h.ok()) << h.error->Message();
    // The count comes from the second request, by id, not from the two machines the name search
    // found.
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.value->Id, "h1");
    auto reqs = byID.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Param("id"), "h1");  // the first exact match, looked up again by its id
  }

  // An empty reply is a valid empty list, with count 0 and no error.
  f.On("listUnmanagedInstances", "{}");
  auto un = vms.NewListUnmanagedInstancesParams("c1");
  un.SetPage(2);
  auto ul = vms.ListUnmanagedInstances(un);
  ASSERT_TRUE(ul);
  EXPECT_EQ(ul->Count, 0);
  EXPECT_EQ(f.Sent("listUnmanagedInstances")[0].Param("page"), "2");

  f.On("removeVirtualMachineFromBackupOffering", R"({"jobid":"jb"})");
  f.Done("jb", R"({"success":"true"})");
  // Another job whose success is a text, with the same outcome as cleanVMReservations.
  EXPECT_FALSE(vms.RemoveVirtualMachineFromBackupOffering(vms.NewRemoveVirtualMachineFromBackupOfferingParams("vm1")).ok());
  // A field that was never set is left out of the request, unlike startvm in the deploy test,
  // which was set to false and sent.
  EXPECT_FALSE(f.Sent("removeVirtualMachineFromBackupOffering")[0].Has("forced"));
}

}  // namespace
}  // namespace ombrix

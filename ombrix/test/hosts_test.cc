// Hosts, system VMs, diagnostics, GPUs and extensions: reply shapes that differ between
// neighbouring commands, lookups with fixed extra filters, map schemes of custom actions and
// secrets that must stay out of error texts.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using testing::Err;
using Params = std::map<std::string, std::string>;

// Both commands return a host record but read different levels of the reply. addHost looks inside
// the wrapping host member, while addBaremetalHost reads its fields from the top level.
TEST(Hosts, AddHostUnwrapsAddBaremetalHostDoesNot) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A decoder that went
  // through floating point would yield 9007199254740992 and fail the check below.
  const std::string one = R"({"host":{"id":"h1","memorytotal":9007199254740993}})";
  const std::string list = R"({"count":1,"host":[{"id":"h2"}]})";
  CommandFixture f;
  f.On("addHost", one);
  f.On("addBaremetalHost", list);
  auto add = f.client->Host->AddHost(f.client->Host->NewAddHostParams("KVM", "p1", "http://h", "z1"));
  ASSERT_TRUE(add) << Err(add);
  EXPECT_EQ(add->Id, "h1");
  EXPECT_EQ(add->Memorytotal, 9007199254740993);
  // A count and list decodes as a plain record: nothing of it is a host field.
  auto bm = f.client->Host->AddBaremetalHost(f.client->Host->NewAddBaremetalHostParams("BareMetal", "p1", "http://b", "z1"));
  ASSERT_TRUE(bm) << Err(bm);
  // The id h2 sits one level down, inside the host array. Finding it here would mean that the
  // reply had been unwrapped.
  EXPECT_EQ(bm->Id, "");
  // The whole map is compared, so an additional command parameter fails as surely as a missing
  // one.
  EXPECT_EQ(CommandFixture::Params(f.Sent("addHost")[0]),
            (Params{{"hypervisor", "KVM"}, {"podid", "p1"}, {"url", "http://h"}, {"zoneid", "z1"}}));
}

TEST(Hosts, MetricsAndMigrationRecords) {
  CommandFixture f;
  // The reply names its array in the singular, hostsmetric, while the decoded field is
  // HostsMetrics. The record mixes text (cpuusedghz), a bool, a number, a list within a list and
  // two nested objects, so one reply covers each kind of field.
  f.On("listHostsMetrics",
       R"({"count":1,"hostsmetric":[{"id":"h1","cpuusedghz":"1.5","memorythreshold":true,"gputotal":4,)"
       R"("gpugroup":[{"gpugroupname":"g","vgpu":[{"vgputype":"t"}]}],"hostha":{"haenable":true},)"
       R"("outofbandmanagement":{"driver":"ipmitool"}}]})");
  // requiresStorageMotion is spelt in mixed case in the reply, unlike the lower-case keys above.
  // The two hosts carry opposite values, so a field left at its default or carried over from its
  // neighbour is noticed.
  f.On("findHostsForMigration",
       R"({"count":2,"host":[{"id":"h2","requiresStorageMotion":true},{"id":"h3","requiresStorageMotion":false}]})");
  auto m = f.client->Host->ListHostsMetrics(f.client->Host->NewListHostsMetricsParams());
  ASSERT_TRUE(m) << Err(m);
  ASSERT_EQ(m->HostsMetrics.size(), 1u);
  const auto& h = m->HostsMetrics[0];
  EXPECT_EQ(h.Cpuusedghz, "1.5");
  EXPECT_TRUE(h.Memorythreshold);
  EXPECT_EQ(h.Gputotal, 4);
  // The sizes are asserted before indexing, because an empty vector would make the next lines
  // undefined behaviour.
  ASSERT_EQ(h.Gpugroup.size(), 1u);
  ASSERT_EQ(h.Gpugroup[0].Vgpu.size(), 1u);
  EXPECT_EQ(h.Gpugroup[0].Vgpu[0].Vgputype, "t");
  EXPECT_TRUE(h.Hostha.Haenable);
  EXPECT_EQ(h.Outofbandmanagement.Driver, "ipmitool");

  auto mig = f.client->Host->FindHostsForMigration(f.client->Host->NewFindHostsForMigrationParams("vm-1"));
  ASSERT_TRUE(mig) << Err(mig);
  ASSERT_EQ(mig->Host.size(), 2u);
  EXPECT_TRUE(mig->Host[0].RequiresStorageMotion);
  EXPECT_FALSE(mig->Host[1].RequiresStorageMotion);
  EXPECT_EQ(mig->Count, 2);
}

TEST(Hosts, SelectorRepliesAndLookups) {
  CommandFixture f;
  // The member heuristics holds a single object in the create reply and an array in the list
  // reply, so the two commands need different decoding for the same key.
  f.On("createSecondaryStorageSelector", R"({"heuristics":{"id":"s1","type":"ISO"}})");
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, so the check on Hostid proves a
  // 64-bit field.
  f.On("listHostTags", R"({"count":1,"hosttag":[{"id":"t1","name":"ssd","hostid":4294967297}]})");
  f.On("listSecondaryStorageSelectors", R"({"count":1,"heuristics":[{"id":"s2","name":"sel"}]})");
  auto sel = f.client->Host->CreateSecondaryStorageSelector(
      f.client->Host->NewCreateSecondaryStorageSelectorParams("d", "rule", "n", "ISO", "z1"));
  ASSERT_TRUE(sel) << Err(sel);
  EXPECT_EQ(sel->Id, "s1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createSecondaryStorageSelector")[0]),
            (Params{{"description", "d"}, {"heuristicrule", "rule"}, {"name", "n"}, {"type", "ISO"}, {"zoneid", "z1"}}));

  auto tags = f.client->Host->ListHostTags(f.client->Host->NewListHostTagsParams());
  ASSERT_TRUE(tags) << Err(tags);
  ASSERT_EQ(tags->HostTags.size(), 1u);
  EXPECT_EQ(tags->HostTags[0].Hostid, 4294967297);

  // The lookup runs once with a zone and once with an empty one. The empty zone must still go out
  // as an empty zoneid, not be dropped as an unset option.
  struct {
    const char* zone;
  } zones[] = {{"z1"}, {""}};
  for (const auto& z : zones) {
    // A new fixture for each zone keeps index 0 of the sent requests pointing at the current case.
    CommandFixture g;
    g.On("listSecondaryStorageSelectors", R"({"count":1,"heuristics":[{"id":"s2","name":"sel"}]})");
    auto id = g.client->Host->GetSecondaryStorageSelectorID("sel", z.zone);
    EXPECT_EQ(id.value, "s2") << z.zone;
    auto p = CommandFixture::Params(g.Sent("listSecondaryStorageSelectors")[0]);
    EXPECT_EQ(p.at("keyword"), "sel");
    // This stops the test before at() would throw on a missing name.
    ASSERT_TRUE(p.count("zoneid")) << "zoneid is always sent";
    EXPECT_EQ(p.at("zoneid"), z.zone);
  }
  auto tag = f.client->Host->GetHostTagID("ssd");
  EXPECT_EQ(tag.value, "t1");
  // The last request is the one to inspect, since ListHostTags above already sent the same command
  // without going through the lookup.
  EXPECT_EQ(CommandFixture::Params(f.Sent("listHostTags").back()).at("keyword"), "ssd");
}

// Out-of-band settings and the host password: a reply that fails to decode and a failing
// transport name neither the password nor the user name sent or echoed.
TEST(Hosts, SecretsStayOutOfErrors) {
  CommandFixture f;
  f.On("enableOutOfBandManagementForHost", R"({"jobid":"j1"})");
  // The port is an array where the record wants text, so decoding fails on a body that also holds
  // the password. An error that quoted the body would expose it.
  f.Done("j1", R"({"outofbandmanagement":{"password":"oob-secret","port":["x"]}})");
  auto oob = f.client->Host->EnableOutOfBandManagementForHost(f.client->Host->NewEnableOutOfBandManagementForHostParams("h1"));
  ASSERT_FALSE(oob);
  EXPECT_EQ(Err(oob).find("oob-secret"), std::string::npos) << Err(oob);

  // Registering the command again replaces its earlier answer, so the second call gets job j2 and
  // a body that decodes.
  f.On("enableOutOfBandManagementForHost", R"({"jobid":"j2"})");
  f.Done("j2", R"({"outofbandmanagement":{"password":"oob-secret","port":"623"}})");
  auto ok = f.client->Host->EnableOutOfBandManagementForHost(f.client->Host->NewEnableOutOfBandManagementForHostParams("h1"));
  ASSERT_TRUE(ok) << Err(ok);
  // Only error texts withhold the password. A successful call still hands it to the caller in the
  // record.
  EXPECT_EQ(ok->Password, "oob-secret");
  // The job result has no job id, so JobID has to be carried over from the first reply.
  EXPECT_EQ(ok->JobID, "j2");

  // The test expects no server at port 1 of the loopback address, so the request fails in
  // transport and no reply is ever decoded.
  auto dead = NewAsyncClient("http://127.0.0.1:1/client/api", "k", "s", true,
                             {WithClock(std::make_shared<testing::FakeClock>())});
  // With GET the parameters travel in the URL, which makes a transport error that quotes the URL a
  // way for the password to get out.
  dead->HTTPGETOnly = true;
  auto pw = dead->Host->UpdateHostPassword(dead->Host->NewUpdateHostPasswordParams("host-secret", "root"));
  ASSERT_FALSE(pw);
  EXPECT_EQ(Err(pw).find("host-secret"), std::string::npos) << Err(pw);
}

TEST(SystemVM, PatchTakesNothingAndKeepsItsJobResultPlain) {
  CommandFixture f;
  f.On("patchSystemVm", R"({"jobid":"j1"})");
  // The patch result has its fields at the top level, whereas the stop result below wraps them in
  // systemvm. Both are delivered through a job.
  f.Done("j1", R"({"success":true,"displaytext":"patched"})");
  f.On("stopSystemVm", R"({"jobid":"j2"})");
  f.Done("j2", R"({"systemvm":{"id":"v1","state":"Stopped"}})");
  auto patch = f.client->SystemVM->PatchSystemVm(f.client->SystemVM->NewPatchSystemVmParams());
  ASSERT_TRUE(patch) << Err(patch);
  EXPECT_TRUE(patch->Success);
  EXPECT_EQ(patch->Displaytext, "patched");
  // Nothing but the common request parameters may be sent, because the command has no arguments.
  EXPECT_TRUE(CommandFixture::Params(f.Sent("patchSystemVm")[0]).empty());
  auto stop = f.client->SystemVM->StopSystemVm(f.client->SystemVM->NewStopSystemVmParams("v1"));
  ASSERT_TRUE(stop) << Err(stop);
  EXPECT_EQ(stop->Id, "v1");
  EXPECT_EQ(stop->State, "Stopped");
}

TEST(Diagnostics, DataIsFetchedByGetAndWaitedFor) {
  CommandFixture f;
  f.On("getDiagnosticsData", R"({"jobid":"j1"})");
  // The finished job wraps the url in diagnostics, and the caller receives the inner record.
  f.Done("j1", R"({"diagnostics":{"url":"http://x/d.zip"}})");
  auto r = f.client->Diagnostics->GetDiagnosticsData(f.client->Diagnostics->NewGetDiagnosticsDataParams("vm-1"));
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->Url, "http://x/d.zip");
  ASSERT_EQ(f.Sent("getDiagnosticsData").size(), 1u);
  EXPECT_EQ(f.Sent("getDiagnosticsData")[0].method, "GET");
  // One poll is enough, since the job is already done when it is first asked for.
  EXPECT_EQ(f.Sent("queryAsyncJobResult").size(), 1u);
}

TEST(GPU, CommandsAreSyncAndCardLookupUsesKeyword) {
  CommandFixture f;
  // The reply carries a jobid, yet no job result is registered for j9. The call must return this
  // reply as its record and never poll.
  f.On("discoverGpuDevices", R"({"id":"d1","jobid":"j9"})");
  auto d = f.client->GPU->DiscoverGpuDevices(f.client->GPU->NewDiscoverGpuDevicesParams("h1"));
  ASSERT_TRUE(d) << Err(d);
  EXPECT_EQ(d->Id, "d1");
  EXPECT_EQ(d->JobID, "j9");
  EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());

  // The keyword search may return near matches, and here A100x comes first. The lookup has to
  // compare full names and choose c2, not take the first card.
  f.On("listGpuCards", R"({"count":2,"gpucard":[{"id":"c1","name":"A100x"},{"id":"c2","name":"A100"}]})");
  auto id = f.client->GPU->GetGpuCardID("A100");
  EXPECT_EQ(id.value, "c2");
  auto p = CommandFixture::Params(f.Sent("listGpuCards").back());
  EXPECT_EQ(p.at("keyword"), "A100");
  EXPECT_FALSE(p.count("name"));
}

TEST(Extension, CustomActionMapsAndRecords) {
  CommandFixture f;
  auto p = f.client->Extension->NewAddCustomActionParams("e1", "act");
  // Entries are numbered in byte order of their keys, where upper case precedes lower case. Alpha
  // therefore becomes index 0 and zeta index 1, although zeta was given first.
  p.SetDetails({{"zeta", "1"}, {"Alpha", "2"}});
  // This map uses the other scheme: each entry becomes a pair of parameters ending in .key and
  // .value, instead of having its key in the parameter name.
  p.SetParameters({{"b", "x"}, {"a", "y"}});
  auto got = p.toURLValues();
  const Params want{{"extensionid", "e1"},        {"name", "act"},
                    {"details[0].Alpha", "2"},     {"details[1].zeta", "1"},
                    {"parameters[0].key", "a"},    {"parameters[0].value", "y"},
                    {"parameters[1].key", "b"},    {"parameters[1].value", "x"}};
  Params flat;
  // Each name maps to a list of values, and only the first is kept for the comparison.
  for (const auto& [k, v] : got) flat[k] = v.front();
  EXPECT_EQ(flat, want);

  auto l = f.client->Extension->NewListExtensionsParams();
  // Here details is a list of words, not a map, and goes out as one comma-separated value.
  l.SetDetails({"all", "resource"});
  EXPECT_EQ(l.toURLValues().at("details").front(), "all,resource");

  f.On("listExtensions", R"({"count":1,"extension":[{"id":"e1","name":"ext","details":{"k":"v"}}]})");
  auto list = f.client->Extension->ListExtensions(f.client->Extension->NewListExtensionsParams());
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->Extensions.size(), 1u);
  EXPECT_EQ(list->Extensions[0].Details.at("k"), "v");
  EXPECT_EQ(f.client->Extension->GetExtensionID("ext").value, "e1");

  // The deleted extension comes back as a full record at the top level, so its details map must
  // decode as it does in the list.
  f.On("deleteExtension", R"({"id":"e1","name":"ext","details":{"a":"b"}})");
  auto del = f.client->Extension->DeleteExtension(f.client->Extension->NewDeleteExtensionParams());
  ASSERT_TRUE(del) << Err(del);
  EXPECT_EQ(del->Id, "e1");
  EXPECT_EQ(del->Details.at("a"), "b");
}

// updateCustomAction takes a textual success; the job result of runCustomAction does not.
TEST(Extension, UpdateSuccessLenientRunStrict) {
  struct {
    // This is raw JSON pasted into both replies, so the quotes are part of the value when the case
    // is textual.
    const char* success;
    bool update;  // the decoded value; the run result refuses any text
  } cases[] = {{R"("true")", true}, {R"("TRUE")", false}, {"true", true}, {"false", false}};
  for (const auto& c : cases) {
    CommandFixture f;
    // For the case "TRUE" the body is {"success":"TRUE"}. The update accepts it without an error
    // but yields false, because only the exact text true counts as success.
    f.On("updateCustomAction", std::string(R"({"success":)") + c.success + "}");
    f.On("runCustomAction", R"({"jobid":"j1"})");
    f.Done("j1", std::string(R"({"customactionresult":{"id":"r1","success":)") + c.success + "}}");
    auto u = f.client->Extension->UpdateCustomAction(f.client->Extension->NewUpdateCustomActionParams("a1"));
    ASSERT_TRUE(u) << Err(u);
    EXPECT_EQ(u->Success, c.update) << c.success;
    auto r = f.client->Extension->RunCustomAction(f.client->Extension->NewRunCustomActionParams("a1", "vm-1"));
    // A leading quote marks the textual cases, which the strict run result must refuse.
    const bool text = c.success[0] == '"';
    EXPECT_EQ(static_cast<bool>(r), !text) << c.success;
    if (r) { EXPECT_EQ(r->Success, c.update); }
  }
  // With no success member at all the update still decodes, and the flag stays false.
  CommandFixture f;
  f.On("updateCustomAction", R"({"displaytext":"x"})");
  auto missing = f.client->Extension->UpdateCustomAction(f.client->Extension->NewUpdateCustomActionParams("a1"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Success);
}

TEST(GPU, DeviceAndCustomActionListsReadTheirSingularMember) {
  CommandFixture f;
  f.On("listGpuDevices", R"({"count":2,"gpudevice":[{"id":"d1"},{"id":"d2"}]})");
  f.On("listCustomActions", R"({"count":1,"customaction":[{"id":"a1","name":"run"}]})");
  auto d = f.client->GPU->ListGpuDevices(f.client->GPU->NewListGpuDevicesParams());
  ASSERT_TRUE(d) << Err(d);
  ASSERT_EQ(d->GpuDevices.size(), 2u);
  EXPECT_EQ(d->GpuDevices[1].Id, "d2");
  auto a = f.client->Extension->ListCustomActions(f.client->Extension->NewListCustomActionsParams());
  ASSERT_TRUE(a) << Err(a);
  ASSERT_EQ(a->CustomActions.size(), 1u);
  // The lookup sends the list command again and finds the action by its name.
  EXPECT_EQ(f.client->Extension->GetCustomActionID("run").value, "a1");
}

}  // namespace
}  // namespace ombrix

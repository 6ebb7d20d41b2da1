// Every text-map parameter of the image, offering, cluster, autoscaling, pool and backup
// commands, each with its own scheme and attribute names.
#include <gtest/gtest.h>

#include <functional>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using testing::Request;
using Params = std::map<std::string, std::string>;

// The sent parameters whose names start with `key` and "[".
Params MapParams(const Request& r, const std::string& key) {
  Params out;
  for (const auto& [k, v] : CommandFixture::Params(r)) {
    // The search is anchored at position 0, so this is a prefix test: asking for "details" does
    // not pick up "externaldetails[0].a". The "[" also leaves out a plain parameter called just
    // `key`.
    if (k.rfind(key + "[", 0) == 0) out[k] = v;
  }
  return out;
}

// One row of the table: sending {b: 2, a: 1} as the map parameter `key` of the command `word` must
// produce exactly `want`. A command with several map parameters has one row for each, so neither
// `word` nor `key` identifies a row alone.
struct MapCase {
  const char* word;
  const char* key;
  Params want;  // for {b: 2, a: 1}
  // Builds the parameters, sets the one map and sends the command. Nothing is returned, because
  // the tests judge the request the fixture recorded and not the command's reply.
  std::function<void(OmbrixClient&, const StringMap&)> send;
};

// Each entry takes its own index and is spread over two parameters. Entries are numbered in key
// order, so "a" gets 0 and "b" gets 1: details[0].key=a, details[0].value=1, details[1].key=b,
// details[1].value=2.
Params KV(const std::string& k) {
  return {{k + "[0].key", "a"}, {k + "[0].value", "1"}, {k + "[1].key", "b"}, {k + "[1].value", "2"}};
}
// Here the map's key becomes the attribute name and the index rises with each entry:
// details[0].a=1, details[1].b=2.
Params Indexed(const std::string& k) { return {{k + "[0].a", "1"}, {k + "[1].b", "2"}}; }
// As above, but the index stays at 0 for both entries: details[0].a=1, details[0].b=2. A
// single-entry map cannot tell this scheme from the rising one, which is why the table sends two
// entries.
Params FirstIndex(const std::string& k) { return {{k + "[0].a", "1"}, {k + "[0].b", "2"}}; }

// The scheme cannot be worked out from the parameter name: "details" has a rising index in
// createTemplate, a fixed index in registerTemplate and key/value pairs in addGuestOs. That is why
// each row states its own expectation.
std::vector<MapCase> Cases() {
  return {
      {"createTemplate", "details", Indexed("details"),
       [](OmbrixClient& c, const StringMap& m) {
         // The arguments here and in the rows below are placeholders. MapParams drops everything
         // outside the map under test, so their values do not affect the comparison.
         auto p = c.Template->NewCreateTemplateParams("d", "n", "os");
         p.SetDetails(m);
         (void)c.Template->CreateTemplate(p);
       }},
      {"getUploadParamsForTemplate", "details", Indexed("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.Template->NewGetUploadParamsForTemplateParams("d", "QCOW2", "KVM", "n", "z");
         p.SetDetails(m);
         (void)c.Template->GetUploadParamsForTemplate(p);
       }},
      {"listTemplates", "tags", KV("tags"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.Template->NewListTemplatesParams("all");
         p.SetTags(m);
         (void)c.Template->ListTemplates(p);
       }},
      {"registerTemplate", "details", FirstIndex("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.Template->NewRegisterTemplateParams("d", "QCOW2", "KVM", "n", "http://u");
         p.SetDetails(m);
         (void)c.Template->RegisterTemplate(p);
       }},
      {"registerTemplate", "externaldetails", FirstIndex("externaldetails"),
       [](OmbrixClient& c, const StringMap& m) {
         // The same command as the row before, with fresh parameters and only the other map set,
         // so each row shows one map on its own.
         auto p = c.Template->NewRegisterTemplateParams("d", "QCOW2", "KVM", "n", "http://u");
         p.SetExternaldetails(m);
         (void)c.Template->RegisterTemplate(p);
       }},
      {"updateTemplate", "details", FirstIndex("details"),
       [](OmbrixClient& c, const StringMap& m) {
         // updateTemplate keeps index 0 for both entries, while updateIso further down counts
         // upwards. The two are not interchangeable although both call the parameter "details".
         auto p = c.Template->NewUpdateTemplateParams("t1");
         p.SetDetails(m);
         (void)c.Template->UpdateTemplate(p);
       }},
      {"listIsos", "tags", KV("tags"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ISO->NewListIsosParams();
         p.SetTags(m);
         (void)c.ISO->ListIsos(p);
       }},
      {"updateIso", "details", Indexed("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ISO->NewUpdateIsoParams("i1");
         p.SetDetails(m);
         (void)c.ISO->UpdateIso(p);
       }},
      {"addGuestOs", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         // AmpersandInKeyPerScheme looks this row up by its word and key to borrow `send`, so
         // changing either text here must be matched there.
         auto p = c.GuestOS->NewAddGuestOsParams("cat", "Linux");
         p.SetDetails(m);
         (void)c.GuestOS->AddGuestOs(p);
       }},
      {"updateGuestOs", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.GuestOS->NewUpdateGuestOsParams("g1", "Linux");
         p.SetDetails(m);
         (void)c.GuestOS->UpdateGuestOs(p);
       }},
      {"addImageStore", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ImageStore->NewAddImageStoreParams("NFS");
         p.SetDetails(m);
         (void)c.ImageStore->AddImageStore(p);
       }},
      {"createSecondaryStagingStore", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ImageStore->NewCreateSecondaryStagingStoreParams("nfs://x");
         p.SetDetails(m);
         (void)c.ImageStore->CreateSecondaryStagingStore(p);
       }},
      {"updateCloudToUseObjectStore", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ImageStore->NewUpdateCloudToUseObjectStoreParams("S3");
         p.SetDetails(m);
         (void)c.ImageStore->UpdateCloudToUseObjectStore(p);
       }},
      {"createServiceOffering", "externaldetails", KV("externaldetails"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ServiceOffering->NewCreateServiceOfferingParams("d", "n");
         p.SetExternaldetails(m);
         (void)c.ServiceOffering->CreateServiceOffering(p);
       }},
      {"createServiceOffering", "serviceofferingdetails", KV("serviceofferingdetails"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ServiceOffering->NewCreateServiceOfferingParams("d", "n");
         p.SetServiceofferingdetails(m);
         (void)c.ServiceOffering->CreateServiceOffering(p);
       }},
      {"updateServiceOffering", "externaldetails", KV("externaldetails"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ServiceOffering->NewUpdateServiceOfferingParams("s1");
         p.SetExternaldetails(m);
         (void)c.ServiceOffering->UpdateServiceOffering(p);
       }},
      {"createKubernetesCluster", "cniconfigdetails", Indexed("cniconfigdetails"),
       [](OmbrixClient& c, const StringMap& m) {
         // The scheme belongs to the parameter, not to the command: this map uses its keys as
         // attribute names, while the next two maps of the same command use a pair of fixed names.
         auto p = c.Kubernetes->NewCreateKubernetesClusterParams("d", "v", "n", "so", 3, "z");
         p.SetCniconfigdetails(m);
         (void)c.Kubernetes->CreateKubernetesCluster(p);
       }},
      {"createKubernetesCluster", "nodeofferings",
       {{"nodeofferings[0].node", "a"}, {"nodeofferings[0].offering", "1"},
        {"nodeofferings[1].node", "b"}, {"nodeofferings[1].offering", "2"}},
       [](OmbrixClient& c, const StringMap& m) {
         // The map's key travels as "node" and its value as "offering", so {b: 2, a: 1} becomes
         // node=a with offering=1 at index 0, then node=b with offering=2 at index 1.
         auto p = c.Kubernetes->NewCreateKubernetesClusterParams("d", "v", "n", "so", 3, "z");
         p.SetNodeofferings(m);
         (void)c.Kubernetes->CreateKubernetesCluster(p);
       }},
      {"createKubernetesCluster", "nodetemplates",
       {{"nodetemplates[0].node", "a"}, {"nodetemplates[0].template", "1"},
        {"nodetemplates[1].node", "b"}, {"nodetemplates[1].template", "2"}},
       [](OmbrixClient& c, const StringMap& m) {
         // The first attribute is "node" again, but the second is "template", so the expectation
         // of nodeofferings cannot be reused here.
         auto p = c.Kubernetes->NewCreateKubernetesClusterParams("d", "v", "n", "so", 3, "z");
         p.SetNodetemplates(m);
         (void)c.Kubernetes->CreateKubernetesCluster(p);
       }},
      {"scaleKubernetesCluster", "nodeofferings",
       {{"nodeofferings[0].node", "a"}, {"nodeofferings[0].offering", "1"},
        {"nodeofferings[1].node", "b"}, {"nodeofferings[1].offering", "2"}},
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.Kubernetes->NewScaleKubernetesClusterParams("k1");
         p.SetNodeofferings(m);
         (void)c.Kubernetes->ScaleKubernetesCluster(p);
       }},
      {"createAutoScaleVmProfile", "counterparam", KV("counterparam"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.AutoScale->NewCreateAutoScaleVmProfileParams("so", "t", "z");
         p.SetCounterparam(m);
         (void)c.AutoScale->CreateAutoScaleVmProfile(p);
       }},
      {"createAutoScaleVmProfile", "otherdeployparams",
       {{"otherdeployparams[0].name", "a"}, {"otherdeployparams[0].value", "1"},
        {"otherdeployparams[1].name", "b"}, {"otherdeployparams[1].value", "2"}},
       [](OmbrixClient& c, const StringMap& m) {
         // This pair is name/value and not key/value. KV() would expect otherdeployparams[0].key
         // and the row would fail, so the names are written out.
         auto p = c.AutoScale->NewCreateAutoScaleVmProfileParams("so", "t", "z");
         p.SetOtherdeployparams(m);
         (void)c.AutoScale->CreateAutoScaleVmProfile(p);
       }},
      {"createAutoScaleVmProfile", "userdatadetails", Indexed("userdatadetails"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.AutoScale->NewCreateAutoScaleVmProfileParams("so", "t", "z");
         p.SetUserdatadetails(m);
         (void)c.AutoScale->CreateAutoScaleVmProfile(p);
       }},
      {"updateAutoScaleVmProfile", "counterparam", KV("counterparam"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.AutoScale->NewUpdateAutoScaleVmProfileParams("p1");
         p.SetCounterparam(m);
         (void)c.AutoScale->UpdateAutoScaleVmProfile(p);
       }},
      {"updateAutoScaleVmProfile", "otherdeployparams",
       {{"otherdeployparams[0].name", "a"}, {"otherdeployparams[0].value", "1"},
        {"otherdeployparams[1].name", "b"}, {"otherdeployparams[1].value", "2"}},
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.AutoScale->NewUpdateAutoScaleVmProfileParams("p1");
         p.SetOtherdeployparams(m);
         (void)c.AutoScale->UpdateAutoScaleVmProfile(p);
       }},
      {"updateAutoScaleVmProfile", "userdatadetails", Indexed("userdatadetails"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.AutoScale->NewUpdateAutoScaleVmProfileParams("p1");
         p.SetUserdatadetails(m);
         (void)c.AutoScale->UpdateAutoScaleVmProfile(p);
       }},
      {"addObjectStoragePool", "details", KV("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.StoragePool->NewAddObjectStoragePoolParams("n", "Simulator", "http://u");
         p.SetDetails(m);
         (void)c.StoragePool->AddObjectStoragePool(p);
       }},
      {"createStoragePool", "details", Indexed("details"),
       [](OmbrixClient& c, const StringMap& m) {
         // Unlike addObjectStoragePool above, which sends its "details" as key/value pairs, this
         // command puts the map's keys into the parameter names.
         auto p = c.Pool->NewCreateStoragePoolParams("n", "nfs://u", "z");
         p.SetDetails(m);
         (void)c.Pool->CreateStoragePool(p);
       }},
      {"updateStoragePool", "details", Indexed("details"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.Pool->NewUpdateStoragePoolParams("sp1");
         p.SetDetails(m);
         (void)c.Pool->UpdateStoragePool(p);
       }},
      {"listBuckets", "tags", KV("tags"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.ObjectStore->NewListBucketsParams();
         p.SetTags(m);
         (void)c.ObjectStore->ListBuckets(p);
       }},
      {"listSharedFileSystems", "tags", KV("tags"),
       [](OmbrixClient& c, const StringMap& m) {
         auto p = c.SharedFileSystem->NewListSharedFileSystemsParams();
         p.SetTags(m);
         (void)c.SharedFileSystem->ListSharedFileSystems(p);
       }},
  };
}

// The nine maps of a VM created from a backup.
std::vector<MapCase> BackupCases() {
  // The rows of this command differ only in key, expectation and setter, so the setter comes in as
  // a member pointer. It has to take a StringMap by value to match the pointer type.
  auto row = [](const char* key, Params want, void (CreateVMFromBackupParams::*set)(StringMap)) {
    // `set` is captured by value because the lambda is stored in the returned MapCase and runs
    // after this call has ended; a captured reference would dangle.
    return MapCase{"createVMFromBackup", key, std::move(want), [set](OmbrixClient& c, const StringMap& m) {
                     auto p = c.Backup->NewCreateVMFromBackupParams("b1", "z1");
                     (p.*set)(m);
                     (void)c.Backup->CreateVMFromBackup(p);
                   }};
  };
  // Attribute names are compared exactly, including case: "diskOffering" has a capital O although
  // the parameter name itself is all lower case.
  return {
      row("datadiskofferinglist",
          {{"datadiskofferinglist[0].disk", "a"}, {"datadiskofferinglist[0].diskOffering", "1"},
           {"datadiskofferinglist[1].disk", "b"}, {"datadiskofferinglist[1].diskOffering", "2"}},
          &CreateVMFromBackupParams::SetDatadiskofferinglist),
      row("datadisksdetails", KV("datadisksdetails"), &CreateVMFromBackupParams::SetDatadisksdetails),
      row("details", Indexed("details"), &CreateVMFromBackupParams::SetDetails),
      row("dhcpoptionsnetworklist", KV("dhcpoptionsnetworklist"), &CreateVMFromBackupParams::SetDhcpoptionsnetworklist),
      row("externaldetails", KV("externaldetails"), &CreateVMFromBackupParams::SetExternaldetails),
      row("iptonetworklist", KV("iptonetworklist"), &CreateVMFromBackupParams::SetIptonetworklist),
      row("nicnetworklist",
          {{"nicnetworklist[0].nic", "a"}, {"nicnetworklist[0].network", "1"},
           {"nicnetworklist[1].nic", "b"}, {"nicnetworklist[1].network", "2"}},
          &CreateVMFromBackupParams::SetNicnetworklist),
      row("properties", KV("properties"), &CreateVMFromBackupParams::SetProperties),
      row("userdatadetails", Indexed("userdatadetails"), &CreateVMFromBackupParams::SetUserdatadetails),
  };
}

TEST(AreaMaps, EveryMapParameterByItsScheme) {
  auto cases = Cases();
  // The temporary vector lives until the loop ends, so its rows can be moved out one by one.
  for (auto& c : BackupCases()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    // Several rows send the same word, and the size check below expects one request, so each row
    // gets a fixture of its own.
    CommandFixture f(/*async=*/false);
    // "b" is listed before "a" on purpose: the expected index 0 for "a" then shows that numbering
    // follows the keys and not the order of listing.
    c.send(*f.client, StringMap{{"b", "2"}, {"a", "1"}});
    auto sent = f.Sent(c.word);
    // This must stop the test, since sent[0] below would be out of range for an empty result.
    ASSERT_EQ(sent.size(), 1u) << c.word;
    // The whole map is compared, so a missing, additional or wrongly numbered parameter fails as
    // well as a wrong value.
    EXPECT_EQ(MapParams(sent[0], c.key), c.want) << c.word << " " << c.key;
  }
}

// A key holding "&" stays one parameter under each scheme.
TEST(AreaMaps, AmpersandInKeyPerScheme) {
  // MapCase::want holds only for {b: 2, a: 1}. These cases send {x&y: v}, so they carry their own
  // expectation and borrow just `send` from the tables.
  struct Case {
    const char* word;
    const char* key;
    Params want;
    std::function<void(OmbrixClient&, const StringMap&)> send;
  };
  auto all = Cases();
  auto backups = BackupCases();
  // Both texts are turned into std::string because == on two const char* would compare addresses.
  // Without a match the result is an empty function, which the test checks before calling.
  auto pick = [](const std::vector<MapCase>& v, const char* word, const char* key) {
    for (const auto& c : v) {
      if (std::string(c.word) == word && std::string(c.key) == key) return c.send;
    }
    return std::function<void(OmbrixClient&, const StringMap&)>{};
  };
  // One command for each way of writing a map: key/value pairs, rising index, fixed index and a
  // named pair. In the two middle ones the "&" lands in the parameter name, in the others in its
  // value.
  const Case cases[] = {
      {"addGuestOs", "details", {{"details[0].key", "x&y"}, {"details[0].value", "v"}},
       pick(all, "addGuestOs", "details")},
      {"updateIso", "details", {{"details[0].x&y", "v"}}, pick(all, "updateIso", "details")},
      {"registerTemplate", "details", {{"details[0].x&y", "v"}}, pick(all, "registerTemplate", "details")},
      {"createVMFromBackup", "nicnetworklist", {{"nicnetworklist[0].nic", "x&y"}, {"nicnetworklist[0].network", "v"}},
       pick(backups, "createVMFromBackup", "nicnetworklist")},
  };
  for (const auto& c : cases) {
    // Calling an empty std::function throws std::bad_function_call; this reports the word whose
    // row was not found instead.
    ASSERT_TRUE(c.send) << c.word;
    CommandFixture f(/*async=*/false);
    c.send(*f.client, StringMap{{"x&y", "v"}});
    auto sent = f.Sent(c.word);
    ASSERT_EQ(sent.size(), 1u) << c.word;
    EXPECT_EQ(MapParams(sent[0], c.key), c.want) << c.word;
    // An unescaped "&" would cut "details[0].x&y=v" into "details[0].x" and a separate parameter
    // "y", so "y" must not arrive.
    EXPECT_EQ(sent[0].params.count("y"), 0u) << c.word;
  }
}

// A stored map is the record's own copy: later changes to the caller's map are not sent.
TEST(AreaMaps, StoredMapIsACopy) {
  CommandFixture f(/*async=*/false);
  auto& ks = *f.client->Kubernetes;
  auto p = ks.NewScaleKubernetesClusterParams("k1");
  StringMap m{{"worker", "so1"}};
  p.SetNodeofferings(m);
  // The change has to come after the setter and before the send; only then could a record that
  // shared the caller's map reveal it.
  m["control"] = "so2";
  auto got = p.GetNodeofferings();
  // The getter returns the map together with a flag, which must be true once the setter has run.
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.first, (StringMap{{"worker", "so1"}}));
  (void)ks.ScaleKubernetesCluster(p);
  // The request is checked as well as the getter: one entry at index 0, and nothing at index 1 for
  // "control".
  EXPECT_EQ(MapParams(f.Sent("scaleKubernetesCluster")[0], "nodeofferings"),
            (Params{{"nodeofferings[0].node", "worker"}, {"nodeofferings[0].offering", "so1"}}));
}

}  // namespace
}  // namespace ombrix

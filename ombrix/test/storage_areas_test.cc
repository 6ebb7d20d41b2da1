// Storage pools, object stores and buckets, backups and the storage plug-in commands; and the
// secrets that pass through these areas, which no error text may show.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// No replies are registered here. The results are discarded on purpose, and only the recorded
// requests are examined.
TEST(StorageAreas, ParameterTypes) {
  CommandFixture f(/*async=*/false);
  auto c = f.client->Pool->NewCreateStoragePoolParams("n", "nfs://u", "z");
  // Creating a pool takes the tags as one text that already holds the comma, while updating takes
  // a list. Both must look the same on the wire.
  c.SetTags("ssd,fast");
  (void)f.client->Pool->CreateStoragePool(c);
  auto u = f.client->Pool->NewUpdateStoragePoolParams("sp1");
  u.SetTags({"ssd", "fast"});
  (void)f.client->Pool->UpdateStoragePool(u);
  EXPECT_EQ(f.Sent("createStoragePool")[0].Param("tags"), "ssd,fast");
  EXPECT_EQ(f.Sent("updateStoragePool")[0].Param("tags"), "ssd,fast");
  auto e = f.client->Pool->NewListElastistorPoolParams();
  // This id is 2^53 + 1. Its last digit would be lost if the parameter were formatted by way of a
  // double, so the digits are compared as text; the Swift id below gets the same check.
  e.SetId(9007199254740993);
  (void)f.client->Pool->ListElastistorPool(e);
  EXPECT_EQ(f.Sent("listElastistorPool")[0].Param("id"), "9007199254740993");
  auto s = f.client->Swift->NewListSwiftsParams();
  s.SetId(9007199254740993);
  (void)f.client->Swift->ListSwifts(s);
  EXPECT_EQ(f.Sent("listSwifts")[0].Param("id"), "9007199254740993");
  (void)f.client->Backup->AddBackupRepository(f.client->Backup->NewAddBackupRepositoryParams("10.0.0.1:/b", "r", "nfs", "z"));
  // The third constructor argument, after the address and the name, is the one sent as type.
  EXPECT_EQ(f.Sent("addBackupRepository")[0].Param("type"), "nfs");
  (void)f.client->StoragePool->ListStorageProviders(f.client->StoragePool->NewListStorageProvidersParams("primary"));
  EXPECT_EQ(CommandFixture::Params(f.Sent("listStorageProviders")[0]), (Params{{"type", "primary"}}));
}

TEST(StorageAreas, LookupFilters) {
  CommandFixture f;
  f.On("listAffectedVmsForStorageScopeChange", R"({"count":1,"affectedvmsforstoragescopechange":[{"id":"vm1","name":"a"}]})");
  f.On("listBackupOfferings", R"({"count":1,"backupoffering":[{"id":"o1","name":"gold","externalid":"x1"}]})");
  f.On("listBackupProviderOfferings", R"({"count":1,"backupprovideroffering":[{"id":"p1","name":"gold","externalid":"x2"}]})");
  // The name is sent as keyword, and the two further arguments go out as clusterid and storageid.
  // Comparing the full set shows that the lookup adds nothing else.
  EXPECT_EQ(f.client->StoragePool->GetAffectedVmsForStorageScopeChangeID("a", "c1", "sp1").value, "vm1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listAffectedVmsForStorageScopeChange")[0]),
            (Params{{"keyword", "a"}, {"clusterid", "c1"}, {"storageid", "sp1"}}));
  // Both offering listings hold an item called gold, under different keys and with different ids,
  // so each lookup must read its own key: o1 here and p1 below.
  EXPECT_EQ(f.client->Backup->GetBackupOfferingID("gold").value, "o1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listBackupOfferings")[0]), (Params{{"keyword", "gold"}}));
  // An empty zone id is still sent as an empty parameter, because it is an argument of the lookup
  // and not an option left unset.
  EXPECT_EQ(f.client->Backup->GetBackupProviderOfferingID("gold", "").value, "p1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listBackupProviderOfferings")[0]), (Params{{"keyword", "gold"}, {"zoneid", ""}}));
}

TEST(StorageAreas, ReplyShapes) {
  CommandFixture f;
  // One pool record, not a list.
  f.On("findStoragePoolsForMigration", R"({"id":"sp1","name":"p","capacityiops":9007199254740993})");
  auto m = f.client->Pool->FindStoragePoolsForMigration(f.client->Pool->NewFindStoragePoolsForMigrationParams("v1"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Id, "sp1");
  // Object stores nested under "objectstore", also in the listing.
  for (const char* reply : {R"({"objectstore":{"id":"os1","name":"o"}})", R"({})"}) {
    f.On("addObjectStoragePool", reply);
    auto a = f.client->StoragePool->AddObjectStoragePool(f.client->StoragePool->NewAddObjectStoragePoolParams("o", "Simulator", "http://u"));
    ASSERT_TRUE(a) << a.error().Message();
    // The text {} is two characters long, so a longer reply is the one that holds an object store.
    EXPECT_EQ(a->Id, std::string(reply).size() > 2 ? "os1" : "");
  }
  // The same key holds a single object in the reply to the add command and an array here, so the
  // two need different decoding.
  f.On("listObjectStoragePools", R"({"count":1,"objectstore":[{"id":"os1","name":"o"}]})");
  auto l = f.client->StoragePool->ListObjectStoragePools(f.client->StoragePool->NewListObjectStoragePoolsParams());
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->ObjectStoragePools.size(), 1u);
  // Flat plug-in replies with wide integers.
  f.On("getSolidFireAccountId", R"({"solidFireAccountId":9007199254740993})");
  auto sf = f.client->SolidFire->GetSolidFireAccountId(f.client->SolidFire->NewGetSolidFireAccountIdParams("a", "s"));
  ASSERT_TRUE(sf) << sf.error().Message();
  EXPECT_EQ(sf->SolidFireAccountId, 9007199254740993);
  f.On("getSolidFireVolumeAccessGroupIds", R"({"solidFireVolumeAccessGroupIds":[1,9007199254740993]})");
  auto g = f.client->SolidFire->GetSolidFireVolumeAccessGroupIds(
      f.client->SolidFire->NewGetSolidFireVolumeAccessGroupIdsParams("c", "s"));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->SolidFireVolumeAccessGroupIds, (std::vector<std::int64_t>{1, 9007199254740993}));
  // Backup schedules answer with the backup's fields.
  f.On("createBackupSchedule", R"({"id":"b1","virtualmachineid":"vm1","size":9007199254740993})");
  auto bs = f.client->Backup->CreateBackupSchedule(f.client->Backup->NewCreateBackupScheduleParams("DAILY", "00:01", "UTC", "vm1"));
  ASSERT_TRUE(bs) << bs.error().Message();
  EXPECT_EQ(bs->Virtualmachineid, "vm1");
  EXPECT_EQ(bs->Size, 9007199254740993);
}

TEST(StorageAreas, CreateBucketWaitsForItsJob) {
  CommandFixture f;
  f.On("createBucket", R"({"jobid":"j1"})");
  // The bucket arrives only with the job result, which has no job id of its own, so the JobID
  // below must have been kept from the first reply.
  f.Done("j1", R"({"bucket":{"id":"bk1","name":"b"}})");
  auto r = f.client->ObjectStore->CreateBucket(f.client->ObjectStore->NewCreateBucketParams("b", "os1", 10));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->Id, "bk1");
  EXPECT_EQ(r->JobID, "j1");
}

// Secrets sent or received by these commands appear in no error text.
TEST(StorageAreas, SecretsStayOutOfErrors) {
  // The values differ from one another, so a failure shows by its text which secret got through.
  const std::string secrets[] = {"S3CRETKEY", "ACC3SSKEY", "SW1FTKEY", "D0CKERPW", "VMB4CKUPPW",
                                 "PR1VKEY", "C0NFIGDATA", "BUCK3TSECRET", "BUCK3TACCESS", "VMPASSW0RD"};
  // Each message is searched for the whole list, not just for the secret its own call carried. The
  // label in what tells which call produced it.
  auto check = [&](const std::string& what, const std::string& text) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << what << ": " << text;
  };
  // Waiting is off, so the cluster and backup commands, which run as jobs, need no job results
  // registered here.
  CommandFixture f(/*async=*/false);
  // Failing calls carrying secret parameters.
  for (const char* w : {"addImageStoreS3", "addSwift", "createKubernetesCluster", "createVMFromBackup"}) {
    f.Fail(w, 431, 4350, "rejected");
  }
  // The first and last constructor arguments are both secrets; the other three commands get theirs
  // through a setter.
  auto s3 = f.client->ImageStore->AddImageStoreS3(
      f.client->ImageStore->NewAddImageStoreS3Params("ACC3SSKEY", "b", "http://e", "S3CRETKEY"));
  // The error may be read only after a failure, so the assertion has to come before the check.
  ASSERT_FALSE(s3);
  check("addImageStoreS3", s3.error().Message());
  auto sw = f.client->Swift->NewAddSwiftParams("http://s");
  sw.SetKey("SW1FTKEY");
  auto swr = f.client->Swift->AddSwift(sw);
  ASSERT_FALSE(swr);
  check("addSwift", swr.error().Message());
  auto kp = f.client->Kubernetes->NewCreateKubernetesClusterParams("d", "v", "n", "so", 1, "z");
  kp.SetDockerregistrypassword("D0CKERPW");
  auto kr = f.client->Kubernetes->CreateKubernetesCluster(kp);
  ASSERT_FALSE(kr);
  // Commands that run as jobs return a result whose error is an optional member, while the plain
  // ones above return it from a function. That is why the two are read differently.
  check("createKubernetesCluster", kr.error->Message());
  auto bp = f.client->Backup->NewCreateVMFromBackupParams("b1", "z1");
  bp.SetPassword("VMB4CKUPPW");
  auto br = f.client->Backup->CreateVMFromBackup(bp);
  ASSERT_FALSE(br);
  check("createVMFromBackup", br.error->Message());

  // Lookups that fail on a listing whose items hold secrets.
  f.On("listBuckets", R"({"count":2,"bucket":[{"id":"a","name":"b","accesskey":"BUCK3TACCESS","usersecretkey":"BUCK3TSECRET"},)"
                      R"({"id":"c","name":"b","accesskey":"BUCK3TACCESS","usersecretkey":"BUCK3TSECRET"}]})");
  f.On("listKubernetesClusters",
       R"({"count":2,"kubernetescluster":[{"id":"a","name":"k","virtualmachines":[{"id":"v","password":"VMPASSW0RD"}]},)"
       R"({"id":"c","name":"k","virtualmachines":[{"id":"v","password":"VMPASSW0RD"}]}]})");
  // The private key sits directly in the item here, while the cluster items above hold their
  // password one level deeper, inside a list of machines.
  f.On("listSSHKeyPairs", R"({"count":2,"sshkeypair":[{"id":"a","name":"x","privatekey":"PR1VKEY"},{"id":"c","name":"x","privatekey":"PR1VKEY"}]})");
  for (const auto& r : {f.client->ObjectStore->GetBucketID("none"), f.client->ObjectStore->GetBucketID("b"),
                        f.client->Kubernetes->GetKubernetesClusterID("none"), f.client->Kubernetes->GetKubernetesClusterID("k"),
                        f.client->SSH->GetSSHKeyPairID("none")}) {
    // A lookup in this loop may succeed or fail; only the text of an error matters. The two checks
    // after the loop make sure that at least the lookups for none do fail.
    if (r.error) check("lookup", r.error->Message());
  }
  EXPECT_TRUE(f.client->ObjectStore->GetBucketID("none").error);
  EXPECT_TRUE(f.client->Kubernetes->GetKubernetesClusterID("none").error);
  // The listing has two items, so looking up by id fails even though one of them is a. The error
  // must not quote the records it could not choose between.
  auto bb = f.client->ObjectStore->GetBucketByID("a");
  ASSERT_TRUE(bb.error);
  check("GetBucketByID", bb.error->Message());
  auto kb = f.client->Kubernetes->GetKubernetesClusterByID("a");
  ASSERT_TRUE(kb.error);
  check("GetKubernetesClusterByID", kb.error->Message());

  // Decoding errors name the member, never a value beside it.
  f.On("createSSHKeyPair", R"({"keypair":{"privatekey":"PR1VKEY","jobstatus":"x"}})");
  auto ck = f.client->SSH->CreateSSHKeyPair(f.client->SSH->NewCreateSSHKeyPairParams("x"));
  ASSERT_FALSE(ck);
  check("createSSHKeyPair", ck.error().Message());
  // The same arrangement for the cluster configuration: the bad member stands next to the secret
  // one, inside the same nested object.
  f.On("getKubernetesClusterConfig", R"({"clusterconfig":{"configdata":"C0NFIGDATA","jobstatus":"x"}})");
  auto cc = f.client->Kubernetes->GetKubernetesClusterConfig(f.client->Kubernetes->NewGetKubernetesClusterConfigParams());
  ASSERT_FALSE(cc);
  check("getKubernetesClusterConfig", cc.error().Message());
  // This replaces the broken reply with one that decodes. Secrets are kept out of error texts
  // only: the caller still receives the private key unchanged.
  f.On("createSSHKeyPair", R"({"keypair":{"privatekey":"PR1VKEY","name":"x"}})");
  auto ok = f.client->SSH->CreateSSHKeyPair(f.client->SSH->NewCreateSSHKeyPairParams("x"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Privatekey, "PR1VKEY");  // the wire stays as sent
}

}  // namespace
}  // namespace ombrix

// Template, ISO, guest OS and image-store commands: lookup filters, reply shapes and the
// commands that never wait.
#include <gtest/gtest.h>

#include "command_fixture.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// Three lookups give four requests: the ID lookup and the by-ID lookup send one each, and the
// by-name lookup sends two, first name to ID and then ID to record. The indexes into sent follow
// that order.
TEST(Images, TemplateLookupsSendTheirFiltersEvenEmpty) {
  CommandFixture f;
  f.On("listTemplates", R"({"count":1,"template":[{"id":"t1","name":"base"}]})");
  auto& ts = *f.client->Template;
  auto id = ts.GetTemplateID("base", "", "");
  EXPECT_EQ(id.value, "t1");
  auto byID = ts.GetTemplateByID("t1", "");
  ASSERT_TRUE(byID.value.has_value());
  auto byName = ts.GetTemplateByName("base", "executable", "z1");
  ASSERT_TRUE(byName.value.has_value()) << (byName.error ? byName.error->Message() : "");
  EXPECT_EQ(byName.value->Id, "t1");
  auto sent = f.Sent("listTemplates");
  ASSERT_EQ(sent.size(), 4u);
  // Empty texts passed to a lookup still go out as parameters with an empty value. The whole map
  // is compared, so an extra parameter fails the check just as a missing one does.
  EXPECT_EQ(CommandFixture::Params(sent[0]), (Params{{"name", "base"}, {"templatefilter", ""}, {"zoneid", ""}}));
  EXPECT_EQ(CommandFixture::Params(sent[1]), (Params{{"id", "t1"}, {"templatefilter", ""}}));
  // By name: the first step with both extras, the second without the zone.
  EXPECT_EQ(CommandFixture::Params(sent[2]), (Params{{"name", "base"}, {"templatefilter", "executable"}, {"zoneid", "z1"}}));
  EXPECT_EQ(CommandFixture::Params(sent[3]), (Params{{"id", "t1"}, {"templatefilter", "executable"}}));
}

TEST(Images, IsoAndOsTypeLookupFilters) {
  CommandFixture f;
  f.On("listIsos", R"({"count":1,"iso":[{"id":"i1","name":"boot"}]})");
  f.On("listOsTypes", R"({"count":1,"ostype":[{"id":"o1","name":"Debian"}]})");
  EXPECT_TRUE(f.client->ISO->GetIsoByID("i1").value.has_value());
  EXPECT_EQ(CommandFixture::Params(f.Sent("listIsos")[0]), (Params{{"id", "i1"}}));
  EXPECT_EQ(f.client->GuestOS->GetOsTypeID("Debian").value, "o1");
  // The OS type's name goes out as keyword, not as name, while the ID returned is the one of the
  // record in the reply.
  EXPECT_EQ(CommandFixture::Params(f.Sent("listOsTypes")[0]), (Params{{"keyword", "Debian"}}));
  f.On("listImageStoreObjects", R"({"count":1,"imagestoreobject":[{"name":"f.qcow2"}]})");
  (void)f.client->ImageStore->GetImageStoreObjectByID("s1");
  // The reply's object carries no id and the lookup's result is dropped, so the only thing checked
  // is that the ID went out as the id filter.
  EXPECT_EQ(CommandFixture::Params(f.Sent("listImageStoreObjects")[0]), (Params{{"id", "s1"}}));
}

// The template registration keeps the whole list; the ISO registration only element 0.
TEST(Images, RegisterTemplateKeepsListRegisterIsoFirst) {
  // One pair of replies and what each registration makes of it. isoID is read only when isoOK is
  // true, so the failing case leaves it empty.
  struct Case {
    std::string tmpl, iso;
    std::size_t templates;
    bool isoOK;
    std::string isoID;
  };
  const Case cases[] = {
      {R"({"count":2,"template":[{"id":"t1"},{"id":"t2"}]})", R"({"count":2,"iso":[{"id":"i1"},{"id":"i2"}]})", 2,
       true, "i1"},
      {R"({"count":0,"template":[]})", R"({"count":0,"iso":[]})", 0, false, ""},
  };
  // A new fixture for each case keeps the replies and the recorded requests of one case out of the
  // next.
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("registerTemplate", c.tmpl);
    f.On("registerIso", c.iso);
    auto t = f.client->Template->RegisterTemplate(
        f.client->Template->NewRegisterTemplateParams("d", "QCOW2", "KVM", "n", "http://u"));
    ASSERT_TRUE(t) << t.error().Message();
    // This has to stop the test on a mismatch, because element 1 is indexed below.
    ASSERT_EQ(t->RegisterTemplate.size(), c.templates);
    EXPECT_EQ(t->Count, static_cast<std::int64_t>(c.templates));
    if (c.templates == 2) { EXPECT_EQ(t->RegisterTemplate[1].Id, "t2"); }
    auto i = f.client->ISO->RegisterIso(f.client->ISO->NewRegisterIsoParams("d", "n", "http://u", "z"));
    EXPECT_EQ(i.has_value(), c.isoOK);
    if (c.isoOK) {
      EXPECT_EQ(i->Id, c.isoID);
    } else {
      // The same empty list that gives the template registration a successful reply with no
      // entries is an error here: there is no element 0 to take the ISO from.
      EXPECT_NE(i.error().Message().find("Unable to extract the raw value"), std::string::npos) << i.error().Message();
    }
  }
}

// Each of the three replies names a job, which would tempt a waiting client to poll. No job result
// is set up for j1, j2 or j3, and the last check shows that no status query was sent for them.
TEST(Images, CommandsThatNeverWait) {
  CommandFixture f;  // a client that waits for jobs
  f.On("upgradeRouterTemplate", R"({"jobid":"j1","jobstatus":0})");
  f.On("createSecondaryStagingStore", R"({"id":"s1","jobid":"j2"})");
  // The success flag is a text here, and this direct reply still decodes it as true. The same text
  // inside a job result is a decoding error.
  f.On("deleteSecondaryStagingStore", R"({"success":"true","jobid":"j3"})");
  auto u = f.client->Template->UpgradeRouterTemplate(f.client->Template->NewUpgradeRouterTemplateParams());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->JobID, "j1");
  EXPECT_EQ(u->Jobstatus, 0);
  auto c = f.client->ImageStore->CreateSecondaryStagingStore(
      f.client->ImageStore->NewCreateSecondaryStagingStoreParams("nfs://x"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Id, "s1");
  auto d = f.client->ImageStore->DeleteSecondaryStagingStore(
      f.client->ImageStore->NewDeleteSecondaryStagingStoreParams("s1"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->Success);
  EXPECT_TRUE(f.Sent("queryAsyncJobResult").empty());
}

// The command goes out as a GET but is answered with a job, so the client must poll before it has
// a record. The result is taken out of its guestosnames member, and as it has no jobid, the j1 of
// the first reply stays. The job is finished at the first status query, hence exactly one.
TEST(Images, GuestOsNamesIsAsyncOverGet) {
  CommandFixture f;
  f.On("getHypervisorGuestOsNames", R"({"jobid":"j1"})");
  f.Done("j1", R"({"guestosnames":{"hypervisor":"KVM"}})");
  auto r = f.client->GuestOS->GetHypervisorGuestOsNames(
      f.client->GuestOS->NewGetHypervisorGuestOsNamesParams("KVM", "8.0"));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->JobID, "j1");
  EXPECT_EQ(f.Sent("getHypervisorGuestOsNames")[0].method, "GET");
  EXPECT_EQ(f.Sent("queryAsyncJobResult").size(), 1u);
}

// Unwrapped, plain and nested replies of the image-store commands; a nested reply without
// its member is an empty record.
TEST(Images, ImageStoreReplyShapes) {
  CommandFixture f;
  auto& is = *f.client->ImageStore;
  // This command's record sits inside an imagestore member, whereas the S3 variant below has its
  // fields at the top level of the reply.
  f.On("addImageStore", R"({"imagestore":{"id":"s1","name":"a"}})");
  auto a = is.AddImageStore(is.NewAddImageStoreParams("NFS"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Id, "s1");
  f.On("addImageStoreS3", R"({"id":"s2","name":"b"})");
  auto s3 = is.AddImageStoreS3(is.NewAddImageStoreS3Params("ak", "bucket", "http://e", "sk"));
  ASSERT_TRUE(s3) << s3.error().Message();
  EXPECT_EQ(s3->Id, "s2");
  // Setting the reply again for the same command replaces the earlier one, so each round sees its
  // own text. A missing member and a null member must both succeed with an empty record.
  for (const char* reply : {R"({"imagestore":{"id":"s3","name":"c"}})", R"({})", R"({"imagestore":null})"}) {
    f.On("updateImageStore", reply);
    auto u = is.UpdateImageStore(is.NewUpdateImageStoreParams("s3"));
    ASSERT_TRUE(u) << reply << u.error().Message();
    // The expected ID comes from the reply text itself: the first reply contains s3 and must yield
    // it, the other two do not and must yield an empty ID.
    EXPECT_EQ(u->Id, std::string(reply).find("s3") != std::string::npos ? "s3" : "") << reply;
  }
  // The id lies inside a member the command does not know. It must not be picked up from there,
  // and the unknown member is no error either.
  f.On("getUploadParamsForTemplate", R"({"other":{"id":"x"}})");
  auto up = f.client->Template->GetUploadParamsForTemplate(
      f.client->Template->NewGetUploadParamsForTemplateParams("d", "QCOW2", "KVM", "n", "z"));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Id, "");
  f.On("getUploadParamsForIso", R"({"id":"u1","postURL":"http://p"})");
  auto ui = f.client->ISO->GetUploadParamsForIso(f.client->ISO->NewGetUploadParamsForIsoParams("d", "n", "z"));
  ASSERT_TRUE(ui) << ui.error().Message();
  EXPECT_EQ(ui->PostURL, "http://p");
}

// The parameter's spelling differs by command: addGuestOs wants forDisplay with a capital D,
// listOsTypes wants fordisplay. The setters differ in the same way. No replies are set up and the
// results are dropped, as only the requests matter.
TEST(Images, ForDisplaySpelling) {
  CommandFixture f(/*async=*/false);
  auto& gs = *f.client->GuestOS;
  auto add = gs.NewAddGuestOsParams("c", "Linux");
  add.SetForDisplay(false);
  (void)gs.AddGuestOs(add);
  auto list = gs.NewListOsTypesParams();
  list.SetFordisplay(true);
  (void)gs.ListOsTypes(list);
  // A flag set to false is sent as the text false; it is not treated as if it had been left unset.
  EXPECT_EQ(f.Sent("addGuestOs")[0].Param("forDisplay"), "false");
  EXPECT_EQ(f.Sent("listOsTypes")[0].Param("fordisplay"), "true");
}

}  // namespace
}  // namespace ombrix

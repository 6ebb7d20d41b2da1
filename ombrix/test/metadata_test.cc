// Resource tags, resource details, webhooks and certificates.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "command_meta.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

TEST(Metadata, TagMaps) {
  struct Case {
    StringMap tags;
    Params deleteSent;  // besides resourceids and resourcetype
    Params createSent;
  };
  const Case cases[] = {
      {{{"a", ""}, {"b", "x"}},
       {{"tags[0].key", "a"}, {"tags[1].key", "b"}, {"tags[1].value", "x"}},
       {{"tags[0].key", "a"}, {"tags[0].value", ""}, {"tags[1].key", "b"}, {"tags[1].value", "x"}}},
      {{{"a", "1"}, {"Z", ""}, {"k &=%", "v w"}},
       {{"tags[0].key", "Z"}, {"tags[1].key", "a"}, {"tags[1].value", "1"}, {"tags[2].key", "k &=%"},
        {"tags[2].value", "v w"}},
       {{"tags[0].key", "Z"}, {"tags[0].value", ""}, {"tags[1].key", "a"}, {"tags[1].value", "1"},
        {"tags[2].key", "k &=%"}, {"tags[2].value", "v w"}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.client->HTTPGETOnly = true;  // the query text must carry the escaped keys too
    auto& ts = *f.client->Resourcetags;
    f.On("deleteTags", R"({"jobid":"j1"})");
    f.On("createTags", R"({"jobid":"j1"})");
    f.Done("j1", R"({"success":true})");
    auto dp = ts.NewDeleteTagsParams({"r1", "r2"}, "UserVm");
    dp.SetTags(c.tags);
    auto d = ts.DeleteTags(dp);
    ASSERT_TRUE(d) << d.error->Message();
    EXPECT_TRUE(d->Success);
    Params want = c.deleteSent;
    want["resourceids"] = "r1,r2";
    want["resourcetype"] = "UserVm";
    EXPECT_EQ(CommandFixture::Params(f.Sent("deleteTags")[0]), want);
    EXPECT_TRUE(f.Sent("deleteTags")[0].signatureOK);

    auto d2 = ts.DeleteTags(ts.NewDeleteTagsParams({"r1"}, "UserVm"));
    ASSERT_TRUE(d2) << d2.error->Message();
    EXPECT_EQ(CommandFixture::Params(f.Sent("deleteTags")[1]), (Params{{"resourceids", "r1"}, {"resourcetype", "UserVm"}}));

    ASSERT_TRUE(ts.CreateTags(ts.NewCreateTagsParams({"r1", "r2"}, "UserVm", c.tags)).ok());
    want = c.createSent;
    want["resourceids"] = "r1,r2";
    want["resourcetype"] = "UserVm";
    EXPECT_EQ(CommandFixture::Params(f.Sent("createTags")[0]), want);

    auto& rm = *f.client->Resourcemetadata;
    f.On("addResourceDetail", R"({"jobid":"j1"})");
    ASSERT_TRUE(rm.AddResourceDetail(rm.NewAddResourceDetailParams(c.tags, "r1", "Volume")).ok());
    Params details;
    for (const auto& [k, v] : c.createSent) details["details" + k.substr(4)] = v;
    details["resourceid"] = "r1";
    details["resourcetype"] = "Volume";
    EXPECT_EQ(CommandFixture::Params(f.Sent("addResourceDetail")[0]), details);
  }
  // The record holds its own map: later changes to the caller's map are not sent.
  CommandFixture f;
  auto& ts = *f.client->Resourcetags;
  StringMap m = {{"env", "prod"}};
  auto cp = ts.NewCreateTagsParams({"r1"}, "UserVm", m);
  m["app"] = "web";
  EXPECT_EQ(cp.GetTags().first, (StringMap{{"env", "prod"}}));
  // A job result with a textual success is refused.
  f.On("createTags", R"({"jobid":"j1"})");
  f.Done("j1", R"({"success":"true"})");
  EXPECT_FALSE(ts.CreateTags(cp).ok());
}

TEST(Metadata, TagRecords) {
  CommandFixture f;
  auto& ts = *f.client->Resourcetags;
  f.On("listTags", R"({"count":1,"tag":[{"key":"k","value":"v","domainpath":"/","jobid":"j","jobstatus":1,"customer":"c"}]})");
  auto l = ts.ListTags(ts.NewListTagsParams());
  ASSERT_TRUE(l) << l.error().Message();
  const Tag& t = l->Tags.at(0);
  EXPECT_EQ(t.Key, "k");
  EXPECT_EQ(t.Customer, "c");
  EXPECT_EQ(t.JobID, "j");
  EXPECT_EQ(t.Jobstatus, 1);
  const auto& fields = DescOf<Tag>().fields;
  ASSERT_EQ(fields.size(), 13u);
  EXPECT_EQ(fields[4].key, "domainpath");
  EXPECT_EQ(fields[5].key, "jobid");
  EXPECT_EQ(fields[6].key, "jobstatus");
  EXPECT_EQ(fields[7].key, "key");

  f.On("listStorageTags", R"({"count":2,"storagetag":[{"id":"t1","name":"gold-ssd","poolid":9007199254740993},)"
                          R"({"id":"t2","name":"gold","poolid":1}]})");
  auto s = ts.ListStorageTags(ts.NewListStorageTagsParams());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->StorageTags.at(0).Poolid, 9007199254740993);
  auto id = ts.GetStorageTagID("gold");
  ASSERT_TRUE(id.ok()) << id.error->Message();
  EXPECT_EQ(id.value, "t2");
  EXPECT_EQ(id.count, 2);
  id = ts.GetStorageTagID("old");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.count, 2);
  EXPECT_NE(id.error->Message().find("Could not find an exact match for old: "), std::string::npos);
}

// The icon commands take only their required parameters: no projectid, so a project option
// leaves their records alone.
TEST(Metadata, ResourceIcons) {
  CommandFixture f;
  auto& ri = *f.client->ResourceIcon;
  auto up = ri.NewUploadResourceIconParams("", {"r1", "r2"}, "UserVm");
  auto del = ri.NewDeleteResourceIconParams({}, "UserVm");
  auto lp = ri.NewListResourceIconParams({"r1"}, "UserVm");
  for (ParamsBase* p : std::initializer_list<ParamsBase*>{&up, &del, &lp}) {
    EXPECT_EQ(dynamic_cast<ProjectIDSetter*>(p), nullptr);
    ASSERT_TRUE(WithProject("p1")(*f.client, *p).has_value());
  }
  f.On("uploadResourceIcon", R"({"success":"true"})");
  auto u = ri.UploadResourceIcon(up);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_TRUE(u->Success);
  EXPECT_EQ(CommandFixture::Params(f.Sent("uploadResourceIcon")[0]),
            (Params{{"base64image", ""}, {"resourceids", "r1,r2"}, {"resourcetype", "UserVm"}}));
  f.On("deleteResourceIcon", R"({"success":"TRUE"})");
  auto d = ri.DeleteResourceIcon(del);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE(d->Success);
  EXPECT_EQ(CommandFixture::Params(f.Sent("deleteResourceIcon")[0]), (Params{{"resourceids", ""}, {"resourcetype", "UserVm"}}));
  f.On("listResourceIcon", R"({"count":1,"resourceicon":[{"base64image":"aGk=","resourceid":"r1","resourcetype":"UserVm"}]})");
  auto l = ri.ListResourceIcon(lp);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->ResourceIcon.size(), 1u);
  EXPECT_EQ(l->ResourceIcon[0].Base64image, "aGk=");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listResourceIcon")[0]), (Params{{"resourceids", "r1"}, {"resourcetype", "UserVm"}}));
}

TEST(Metadata, Webhooks) {
  CommandFixture f;
  auto& ws = *f.client->Webhook;
  // Integers beyond 2^53 survive the lenient pass digit for digit.
  f.On("executeWebhookDelivery",
       R"({"success":"true","managementserverid":9007199254740993,"payload":"p","headers":"h"})");
  auto e = ws.ExecuteWebhookDelivery(ws.NewExecuteWebhookDeliveryParams());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(e->Success);
  EXPECT_EQ(e->Managementserverid.String(), "9007199254740993");
  EXPECT_EQ(e->Payload, "p");

  auto lp = ws.NewListWebhookDeliveriesParams();
  lp.SetManagementserverid(UUID("ms1"));
  f.On("listWebhookDeliveries", R"({"count":0,"webhookdelivery":[]})");
  ASSERT_TRUE(ws.ListWebhookDeliveries(lp).has_value());
  EXPECT_EQ(f.Sent("listWebhookDeliveries")[0].Param("managementserverid"), "ms1");

  f.On("listWebhookDeliveries",
       R"({"count":2,"webhookdelivery":[{"id":"d1","name":"hook-a"},{"id":"d2","name":"hook"}]})");
  auto id = ws.GetWebhookDeliveryID("hook");
  ASSERT_TRUE(id.ok()) << id.error->Message();
  EXPECT_EQ(id.value, "d2");
  EXPECT_EQ(f.Sent("listWebhookDeliveries")[1].Param("keyword"), "hook");

  // The secret key is sent as given and kept as it came back; nothing is derived from it.
  auto cp = ws.NewCreateWebhookParams("hook", "https://h/x");
  cp.SetSecretkey("sk");
  f.On("createWebhook", R"({"id":"w1","secretkey":"sk","sslverification":true})");
  auto c = ws.CreateWebhook(cp);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Secretkey, "sk");
  EXPECT_EQ(CommandFixture::Params(f.Sent("createWebhook")[0]),
            (Params{{"name", "hook"}, {"payloadurl", "https://h/x"}, {"secretkey", "sk"}}));
}

TEST(Metadata, CertificateServiceOrder) {
  for (const auto* area : detail::AllAreas()) {
    if (area->area != "Certificate") continue;
    auto order = area->interfaceOrder;
    auto at = [&](std::string_view n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("ListCAProviders"), at("ListCaCertificate"));
    EXPECT_LT(at("ListCaCertificate"), static_cast<long>(order.size()));
  }
}

}  // namespace
}  // namespace ombrix

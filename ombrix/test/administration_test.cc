// Configuration, usage, traffic, quotas, events, alerts, limits, annotations and metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "command_fixture.h"
#include "command_meta.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// A reply is set before the call that needs it, and setting one again for the same command must
// take over from the earlier one. The steps below therefore run strictly in order on one fixture.
TEST(Administration, ConfigurationAndCni) {
  CommandFixture f;
  auto& cs = *f.client->Configuration;
  f.On("listCapabilities", R"({"capability":{"allowusercreateprojects":true}})");
  auto c = cs.ListCapabilities(cs.NewListCapabilitiesParams());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Capabilities.has_value());
  // A reply with no "capability" member still counts as success and leaves only the optional
  // empty, so callers must test Capabilities before reading it.
  f.On("listCapabilities", "{}");
  c = cs.ListCapabilities(cs.NewListCapabilitiesParams());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->Capabilities.has_value());

  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992.
  // The check fails as soon as the decoder passes integers through floating point.
  f.On("listConfigurations", R"({"count":1,"configuration":[{"id":9007199254740993,"name":"a","value":"1"}]})");
  auto l = cs.ListConfigurations(cs.NewListConfigurationsParams());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Configurations.at(0).Id, 9007199254740993);

  // The required name goes in through the constructor and the optional store through a setter.
  // Whole maps are compared, so an unexpected extra parameter fails the test just as a missing one
  // does.
  auto up = cs.NewUpdateConfigurationParams("n");
  up.SetImagestoreuuid("is1");
  f.On("updateConfiguration", R"({"configuration":{"name":"n","value":"2"}})");
  ASSERT_TRUE(cs.UpdateConfiguration(up).has_value());
  EXPECT_EQ(CommandFixture::Params(f.Sent("updateConfiguration")[0]), (Params{{"imagestoreuuid", "is1"}, {"name", "n"}}));

  auto rp = cs.NewResetConfigurationParams("n");
  rp.SetImagestoreid("is1");
  // The reset reply has its fields at the top level, while the update reply above wraps them in
  // "configuration". The two commands need different unwrapping, and here only the success of each
  // decode is checked.
  f.On("resetConfiguration", R"({"name":"n"})");
  ASSERT_TRUE(cs.ResetConfiguration(rp).has_value());
  EXPECT_EQ(CommandFixture::Params(f.Sent("resetConfiguration")[0]), (Params{{"imagestoreid", "is1"}, {"name", "n"}}));

  // Registration returns one object under "cniconfig", whereas the list below returns an array
  // under the same key. Userdata must come back as exactly the text in the reply, without being
  // decoded.
  f.On("registerCniConfiguration", R"({"cniconfig":{"id":"c1","userdata":"I2Nsb3Vk","name":"cni"}})");
  auto r = cs.RegisterCniConfiguration(cs.NewRegisterCniConfigurationParams("cni"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->CniConfiguration.has_value());
  EXPECT_EQ(r->CniConfiguration->Userdata, "I2Nsb3Vk");
  f.On("listCniConfiguration", R"({"count":2,"cniconfig":[{"id":"c1","name":"cni"},{"id":"c2","name":"cni2"}]})");
  // Two records come back, so the lookup has to choose by name: "cni2" must give "c2", not the
  // first entry "c1".
  auto id = cs.GetCniConfigurationID("cni2");
  // Lookups return a struct with ok(), an error pointer and a value, unlike the command calls
  // above, which are tested directly and report through error().
  ASSERT_TRUE(id.ok()) << id.error->Message();
  EXPECT_EQ(id.value, "c2");

  // The lookup hands back the user-data record; a member of the wrong JSON type fails the list.
  f.On("listCniConfiguration", R"({"count":1,"cniconfig":[{"id":"c3","name":"cni3","params":"p","hasannotations":true}]})");
  auto one = cs.GetCniConfigurationByID("c3");
  ASSERT_TRUE(one.ok()) << one.error->Message();
  ASSERT_TRUE(one.value.has_value());
  EXPECT_EQ(one.value->Params, "p");
  EXPECT_TRUE(one.value->Hasannotations);
  f.On("listCniConfiguration", R"({"count":1,"cniconfig":[{"id":"c3","hasannotations":"yes"}]})");
  EXPECT_FALSE(cs.ListCniConfiguration(cs.NewListCniConfigurationParams()).has_value());
}

TEST(Administration, UsageAndTraffic) {
  CommandFixture f;
  auto& us = *f.client->Usage;
  // Each element is normalised on its own; integers beyond 2^53 keep every digit.
  f.On("listUsageRecords", R"({"count":2,"usagerecord":[{"ostypeid":12,"size":9007199254740993},)"
                           R"({"ostypeid":"x","virtualsize":-9007199254740995}]})");
  auto l = us.ListUsageRecords(us.NewListUsageRecordsParams("2026-12-31", "2026-12-01"));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->UsageRecords.size(), 2u);
  // The number 12 becomes the text "12", and the second record's string "x" is accepted in the
  // same list, so this field takes either JSON type.
  EXPECT_EQ(l->UsageRecords[0].Ostypeid, "12");
  EXPECT_EQ(l->UsageRecords[0].Size, 9007199254740993);
  // The negative side needs its own check: as a double, -9007199254740995 would round to
  // -9007199254740996.
  EXPECT_EQ(l->UsageRecords[1].Virtualsize, -9007199254740995);
  f.On("listUsageRecords", R"({"count":"1","usagerecord":[]})");  // the list reply itself is strict
  EXPECT_FALSE(us.ListUsageRecords(us.NewListUsageRecordsParams("b", "a")).has_value());

  f.On("listTrafficTypes", R"({"count":1,"traffictype":[{"id":"t1","name":"x"}]})");
  // Empty arguments are still sent as empty parameters instead of being dropped. The single record
  // is accepted although its name "x" differs from the name asked for; compare the two-record
  // lookup of "cni2", which has to match by name.
  auto t = us.GetTrafficTypeID("", "");
  ASSERT_TRUE(t.ok()) << t.error->Message();
  EXPECT_EQ(CommandFixture::Params(f.Sent("listTrafficTypes")[0]), (Params{{"keyword", ""}, {"physicalnetworkid", ""}}));
}

TEST(Administration, Float64Texts) {
  struct Case {
    double v;
    std::string text;
  };
  // Doubles are written with just the digits needed and never with an exponent: 1.5e-7 becomes
  // "0.00000015" and 1e21 a 1 followed by 21 zeros. Negative zero keeps its sign, and positive
  // infinity carries an explicit plus.
  const Case cases[] = {{0.1, "0.1"},
                        {1.5e-7, "0.00000015"},
                        {1e21, "1000000000000000000000"},
                        {-0.0, "-0"},
                        {12.5, "12.5"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"}};
  CommandFixture f;
  auto& qs = *f.client->Quota;
  // Each value travels by three routes: a constructor argument, an optional setter and the
  // constructor of another command. All must give the same text. Comparing text also makes the NaN
  // row work, since NaN never equals itself as a number.
  for (const auto& c : cases) {
    auto p = qs.NewQuotaCreditsParams("acc", "d1", c.v);
    p.SetMin_balance(c.v);
    p.SetQuota_enforce(true);
    auto v = p.toURLValues();
    EXPECT_EQ(v.at("value").at(0), c.text);
    EXPECT_EQ(v.at("min_balance").at(0), c.text);
    EXPECT_EQ(v.at("quota_enforce").at(0), "true");
    auto tp = qs.NewQuotaTariffCreateParams("t", 1, c.v);
    EXPECT_EQ(tp.toURLValues().at("value").at(0), c.text);
  }
  auto p = qs.NewQuotaCreditsParams("acc", "d1", 2.0);
  // Getters return a pair of the value and a flag that says whether it was set. Min_balance was
  // never set here, so only the flag is checked; Value was set by the constructor.
  EXPECT_EQ(p.GetMin_balance().second, false);
  EXPECT_EQ(p.GetValue().first, 2.0);
}

TEST(Administration, QuotaReplies) {
  CommandFixture f;
  auto& qs = *f.client->Quota;
  // The object under "balance" is decoded into Statement. The reply also has a "credits" list
  // holding a string, which the test does not read back but which must not make the decode fail.
  f.On("quotaBalance", R"({"balance":{"startquota":1.5,"currency":"$","credits":["a"],"startdate":"d0"}})");
  auto b = qs.QuotaBalance(qs.NewQuotaBalanceParams("acc", "d1"));
  ASSERT_TRUE(b) << b.error().Message();
  // Exact comparison of doubles works here because 1.5, like the 2.5 and 2.25 used below, is a sum
  // of powers of two and has no rounding error.
  EXPECT_EQ(b->Statement.StartQuota, 1.5);
  EXPECT_EQ(b->Statement.StartDate, "d0");
  EXPECT_EQ(b->Statement.Currency, "$");
  // The line break inside this raw string falls between two JSON members, where whitespace is
  // allowed, so the reply stays valid JSON.
  f.On("quotaStatement", R"({"statement":{"quotausage":[{"accountid":5,"quota":2.5,"name":"x"}],"totalquota":3,
                            "startdate":"a","enddate":"b"}})");
  auto s = qs.QuotaStatement(qs.NewQuotaStatementParams("acc", "d1", "e", "s"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Statement.QuotaUsage.at(0).Accountid, 5);
  EXPECT_EQ(s->Statement.TotalQuota, 3);
  EXPECT_EQ(s->Statement.StartDate, "a");
  EXPECT_EQ(s->Statement.EndDate, "b");
  // The string "5" is refused for accountid, although usage records accept either type for
  // ostypeid. Leniency belongs to particular fields, and one bad field deep in the nested list
  // fails the whole reply.
  f.On("quotaStatement", R"({"statement":{"quotausage":[{"accountid":"5"}]}})");
  EXPECT_FALSE(qs.QuotaStatement(qs.NewQuotaStatementParams("acc", "d1", "e", "s")).has_value());
  // The created tariff comes back at the top level with mixed-case keys, with no wrapper object
  // around it.
  f.On("quotaTariffCreate", R"({"tariffValue":2.25,"usageType":3,"activationRule":"r","name":"t"})");
  auto t = qs.QuotaTariffCreate(qs.NewQuotaTariffCreateParams("t", 3, 2.25));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->TariffValue, 2.25);
  EXPECT_EQ(t->UsageType, 3);
  EXPECT_EQ(t->ActivationRule, "r");
}

// The summary and the tariff list are list replies: their items decode under "summary" and
// "quotatariff"; a reply without the list member gives the count and no items.
TEST(Administration, QuotaLists) {
  CommandFixture f;
  auto& qs = *f.client->Quota;
  // The second item leaves out most fields and must still decode, so a missing member is not an
  // error in a summary record.
  f.On("quotaSummary", R"({"count":2,"summary":[{"account":"a","accountid":"a1","balance":-1.5,"currency":"$",)"
                       R"("domain":"d","domainid":"d1","enddate":"e","quota":2.25,"quotaenabled":true,)"
                       R"("startdate":"s","state":"ENABLED"},{"account":"b","balance":0}]})");
  auto s = qs.QuotaSummary(qs.NewQuotaSummaryParams());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Count, 2);
  ASSERT_EQ(s->QuotaSummary.size(), 2u);
  // This reference points into the current reply. It must not be used after s is assigned again
  // below, because that replaces the list it refers to.
  const QuotaSummary& a = s->QuotaSummary[0];
  EXPECT_EQ(a.Accountid, "a1");
  EXPECT_EQ(a.Balance, -1.5);
  EXPECT_EQ(a.Quota, 2.25);
  EXPECT_TRUE(a.Quotaenabled);
  EXPECT_EQ(a.Startdate, "s");
  EXPECT_EQ(a.Enddate, "e");
  EXPECT_EQ(a.State, "ENABLED");
  EXPECT_EQ(s->QuotaSummary[1].Account, "b");
  f.On("quotaSummary", R"({"count":0})");
  s = qs.QuotaSummary(qs.NewQuotaSummaryParams());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Count, 0);
  EXPECT_TRUE(s->QuotaSummary.empty());
  // Quoted numbers are not converted: balance "1" fails the whole list even though its count is
  // valid. The tariff list gets the same check at the end with tariffValue "1.25".
  f.On("quotaSummary", R"({"count":1,"summary":[{"balance":"1"}]})");
  EXPECT_FALSE(qs.QuotaSummary(qs.NewQuotaSummaryParams()).has_value());

  auto lp = qs.NewQuotaTariffListParams();
  // One filter is set, and the whole-map comparison below shows that no other optional parameter
  // goes out with a default value.
  lp.SetListonlyremoved(true);
  f.On("quotaTariffList", R"({"count":2,"quotatariff":[{"id":"t1","name":"a","tariffValue":1.25,"usageType":1,)"
                          R"("endDate":"e","effectiveDate":"s","position":2},{"id":"t2","usagetype":7}]})");
  auto t = qs.QuotaTariffList(lp);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(CommandFixture::Params(f.Sent("quotaTariffList")[0]), (Params{{"listonlyremoved", "true"}}));
  ASSERT_EQ(t->QuotaTariffList.size(), 2u);
  EXPECT_EQ(t->QuotaTariffList[0].Name, "a");
  EXPECT_EQ(t->QuotaTariffList[0].TariffValue, 1.25);
  EXPECT_EQ(t->QuotaTariffList[0].EndDate, "e");
  EXPECT_EQ(t->QuotaTariffList[0].Position, 2);
  EXPECT_EQ(t->QuotaTariffList[1].UsageType, 7);  // keys match without regard to case
  f.On("quotaTariffList", R"({"count":0})");
  t = qs.QuotaTariffList(qs.NewQuotaTariffListParams());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->QuotaTariffList.empty());
  f.On("quotaTariffList", R"({"count":1,"quotatariff":[{"tariffValue":"1.25"}]})");
  EXPECT_FALSE(qs.QuotaTariffList(qs.NewQuotaTariffListParams()).has_value());
}

TEST(Administration, AlertsLimitsAnnotations) {
  CommandFixture f;
  auto& al = *f.client->Alert;
  // This command is asynchronous: its first reply carries only a job id, and the outcome comes
  // from the finished job "j1". Both must be in place before the call, because the call itself
  // waits for the job.
  f.On("generateAlert", R"({"jobid":"j1"})");
  f.Done("j1", R"({"success":true})");
  auto g = al.GenerateAlert(al.NewGenerateAlertParams("desc", "n", 14));
  ASSERT_TRUE(g) << g.error->Message();
  EXPECT_EQ(CommandFixture::Params(f.Sent("generateAlert")[0]), (Params{{"description", "desc"}, {"name", "n"}, {"type", "14"}}));
  auto lp = al.NewListAlertsParams();
  // The alert type is a number when an alert is generated, text when it filters the list, and a
  // number again in the returned record.
  lp.SetType("14");
  f.On("listAlerts", R"({"count":1,"alert":[{"id":"a1","type":14}]})");
  auto l = al.ListAlerts(lp);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Alerts.at(0).Type, 14);

  auto& li = *f.client->Limit;
  auto rp = li.NewListResourceLimitsParams();
  // The id is passed as an integer and must reach the request with every digit, so it cannot be
  // formatted through a double, which would end it in 2 instead of 3.
  rp.SetId(9007199254740993);
  rp.SetResourcetype(2);
  // The request takes resourcetype as a number while the record holds it as text. This field is
  // strict: "2" decodes here, and the bare number 2 further down fails the list.
  f.On("listResourceLimits", R"({"count":1,"resourcelimit":[{"resourcetype":"2","max":-1}]})");
  auto r = li.ListResourceLimits(rp);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ResourceLimits.at(0).Resourcetype, "2");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listResourceLimits")[0]), (Params{{"id", "9007199254740993"}, {"resourcetype", "2"}}));

  f.On("listResourceLimits", R"({"count":1,"resourcelimit":[{"resourcetype":2}]})");
  EXPECT_FALSE(li.ListResourceLimits(rp).has_value());

  auto& an = *f.client->Annotation;
  // The wrapper and the text inside it share the key "annotation". The decoder has to unwrap the
  // outer object first and then read the inner member, giving "note".
  f.On("addAnnotation", R"({"annotation":{"id":"n1","annotation":"note","adminsonly":true}})");
  auto a = an.AddAnnotation(an.NewAddAnnotationParams());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Annotation, "note");
  // The record has a member with the same name as its type. C++ allows that only while the class
  // declares no constructor of its own, so adding one would stop this from compiling.
  Annotation rec;
  rec.Annotation = "x";
  EXPECT_EQ(rec.Annotation, "x");

  auto& rs = *f.client->Resource;
  auto pp = rs.NewPurgeExpungedResourcesParams();
  pp.SetBatchsize(9007199254740993);
  // The purge runs as a job too, so its success comes from the result stored for "j2" and not from
  // this first reply.
  f.On("purgeExpungedResources", R"({"jobid":"j2"})");
  f.Done("j2", R"({"success":true})");
  ASSERT_TRUE(rs.PurgeExpungedResources(pp).ok());
  EXPECT_EQ(f.Sent("purgeExpungedResources")[0].Param("batchsize"), "9007199254740993");
}

TEST(Administration, MetricsAndIdentifier) {
  CommandFixture f;
  // Despite the count, "infrastructure" is a single object and not an array. When it is absent, as
  // in the second reply, the call succeeds with an empty optional.
  f.On("listInfrastructure", R"({"count":1,"infrastructure":{"hosts":3}})");
  auto i = f.client->Metrics->ListInfrastructure(f.client->Metrics->NewListInfrastructureParams());
  ASSERT_TRUE(i) << i.error().Message();
  ASSERT_TRUE(i->Infrastructure.has_value());
  f.On("listInfrastructure", R"({"count":0})");
  i = f.client->Metrics->ListInfrastructure(f.client->Metrics->NewListInfrastructureParams());
  ASSERT_TRUE(i) << i.error().Message();
  EXPECT_FALSE(i->Infrastructure.has_value());

  auto& iu = *f.client->InfrastructureUsage;
  // A null "replicas" must decode to an empty container instead of failing. The wrapper key is
  // "dbMetrics" here and "dbmetrics" in the next reply, and both must be found.
  f.On("listDbMetrics", R"({"dbMetrics":{"hostname":"db","connections":4,"dbloadaverages":[0.5,1.25],"replicas":null}})");
  auto d = iu.ListDbMetrics(iu.NewListDbMetricsParams());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->DbMetrics.Hostname, "db");
  EXPECT_EQ(d->DbMetrics.Dbloadaverages, (std::vector<double>{0.5, 1.25}));
  EXPECT_TRUE(d->DbMetrics.Replicas.empty());
  f.On("listDbMetrics", R"({"dbmetrics":{"hostname":"db2"}})");
  d = iu.ListDbMetrics(iu.NewListDbMetricsParams());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->DbMetrics.Hostname, "db2");

  auto& ci = *f.client->CloudIdentifier;
  // Wrapper and inner field share a name again, so the result must be the inner text "CID" and not
  // the enclosing object.
  f.On("getCloudIdentifier", R"({"cloudidentifier":{"cloudidentifier":"CID","signature":"sig","userid":"u1"}})");
  auto c = ci.GetCloudIdentifier(ci.NewGetCloudIdentifierParams("u1"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Cloudidentifier, "CID");
  EXPECT_EQ(c->Signature, "sig");
}

}  // namespace
}  // namespace ombrix

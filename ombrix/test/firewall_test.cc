// The firewall reply conversion: port texts become integers, lists keep only their count and
// rules, other numbers keep their exact value; and the operations that run it.
#include <gtest/gtest.h>

#include <mutex>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using hooks::convertFirewallServiceResponse;
using hooks::convertFirewallServiceUnwrappedResponse;
using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

// The conversion works on JSON text before typed decoding: it turns port texts into integers and
// trims rule lists, and Unmarshal then fills the records. ConvertRule chains these two steps for a
// single rule, so the first tests can check values directly. The later tests run the same steps
// through the client, with FirewallFixture serving a first reply and a job result. Lists convert
// the first reply, while operations that wait for a job convert the job's result.
FirewallRule ConvertRule(const std::string& json) {
  auto conv = convertFirewallServiceResponse(json);
  EXPECT_TRUE(conv) << json << ": " << conv.error().Message();
  FirewallRule r;
  if (conv) {
    auto st = Unmarshal(*conv, r);
    EXPECT_TRUE(st) << *conv << ": " << st.error().Message();
  }
  return r;
}

TEST(FirewallConversion, PortTexts) {
  struct Case {
    std::string text;
    // The full 64-bit range is accepted, from INT64_MIN to INT64_MAX, with no limit to real port
    // numbers.
    std::int64_t want;
  };
  // Texts are read as decimal with an optional sign, so "080" is 80 and not octal. Leading zeros
  // do not count toward overflow: 24 zeros before 443 still give 443.
  const Case good[] = {{"80", 80},
                       {"+80", 80},
                       {"080", 80},
                       {"-1", -1},
                       {"0", 0},
                       {"9223372036854775807", INT64_MAX},
                       {"-9223372036854775808", INT64_MIN},
                       {"000000000000000000000000443", 443}};
  for (const auto& c : good) {
    // Both ports get the same text, because each member is converted on its own.
    auto r = ConvertRule(R"({"id":"r","endport":")" + c.text + R"(","startport":")" + c.text + "\"}");
    EXPECT_EQ(r.Endport, c.want) << c.text;
    EXPECT_EQ(r.Startport, c.want) << c.text;
  }
  // The whole text must be a number; an empty text is an error and not 0. The last three are well
  // formed but lie outside 64 bits, the first of them by exactly one.
  const char* bad[] = {"", " 80", "80 ", "8.0", "1e2", "0x50", "+", "-", "+-1", "abc",
                       "9223372036854775808", "-9223372036854775809", "99999999999999999999999"};
  for (const char* t : bad) {
    auto conv = convertFirewallServiceResponse(std::string(R"({"startport":")") + t + "\"}");
    ASSERT_FALSE(conv) << "'" << t << "' converted to " << *conv;
    // The message has to name the member and quote the text as received, so that a bad reply can
    // be traced.
    EXPECT_NE(conv.error().Message().find("startport"), std::string::npos) << conv.error().Message();
    EXPECT_NE(conv.error().Message().find(std::string("\"") + t + "\""), std::string::npos)
        << conv.error().Message();
  }
  // Overflow is told apart from malformed text by the word "range".
  auto range = convertFirewallServiceResponse(R"({"endport":"9223372036854775808"})");
  ASSERT_FALSE(range);
  EXPECT_NE(range.error().Message().find("range"), std::string::npos) << range.error().Message();
}

TEST(FirewallConversion, EndportFailsFirstAndOtherKindsStay) {
  // Both ports are bad and startport comes first in the reply, yet endport is reported: the order
  // of checks is fixed and does not follow the reply.
  auto both = convertFirewallServiceResponse(R"({"startport":"x","endport":"y"})");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Message().find("endport \"y\""), std::string::npos) << both.error().Message();

  // Numbers, booleans, objects and null are not texts: they pass as they are.
  auto kept = convertFirewallServiceResponse(
      R"({"startport":443,"endport":null,"icmptype":8,"icmpcode":0,"x":[true,{"a":"1"}]})");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*kept),
            nlohmann::json::parse(R"({"startport":443,"endport":null,"icmptype":8,"icmpcode":0,"x":[true,{"a":"1"}]})"));

  // Absent ports decode to 0, so a rule without ports looks the same as one with port 0. A code of
  // -1 is kept.
  auto icmp = ConvertRule(R"({"protocol":"icmp","icmptype":8,"icmpcode":-1})");
  EXPECT_EQ(icmp.Startport, 0);
  EXPECT_EQ(icmp.Endport, 0);
  EXPECT_EQ(icmp.Icmptype, 8);
  EXPECT_EQ(icmp.Icmpcode, -1);
}

TEST(FirewallConversion, NumbersKeepTheirValue) {
  // A whole number written with a fraction comes back as digits; a fraction stays one.
  EXPECT_EQ(ConvertRule(R"({"endport":80.0,"startport":1e2})").Endport, 80);
  // 1e2 as a number is 100, whereas the text "1e2" is refused.
  EXPECT_EQ(ConvertRule(R"({"endport":80.0,"startport":1e2})").Startport, 100);
  // The conversion itself lets 80.5 through; it is the decoding into an integer field that fails.
  auto half = convertFirewallServiceResponse(R"({"endport":80.5})");
  ASSERT_TRUE(half);
  FirewallRule r;
  EXPECT_FALSE(Unmarshal(*half, r).has_value()) << *half;

  // Integers beyond 2^53 survive exactly, at the top and inside listed rules.
  EXPECT_EQ(ConvertRule(R"({"jobstatus":9007199254740993,"startport":"1"})").Jobstatus,
            9007199254740993);
  // A double could not hold this value: -9223372036854775807 would round to -9223372036854775808.
  // The text "2" beside it shows that port conversion and exact numbers work together in one rule.
  auto list = convertFirewallServiceResponse(
      R"({"count":1,"firewallrule":[{"jobstatus":-9223372036854775807,"endport":"2"}]})");
  ASSERT_TRUE(list) << list.error().Message();
  ListFirewallRulesResponse lr;
  ASSERT_TRUE(Unmarshal(*list, lr).has_value()) << *list;
  ASSERT_EQ(lr.FirewallRules.size(), 1u);
  EXPECT_EQ(lr.FirewallRules[0].Jobstatus, -9223372036854775807);
  EXPECT_EQ(lr.FirewallRules[0].Endport, 2);
}

TEST(FirewallConversion, ListStep) {
  // Exactly one of out and err is set in each case, and a null out selects the error branch below.
  struct Case {
    const char* in;
    const char* out;  // exact JSON value expected; null: an error containing `err`
    const char* err;
  };
  // A count of 3 with two rules stays 3, and a missing or null count is written as 0. A count must
  // be an integer literal: "3", 3.0 and 1e1 are refused, even though a port may be written as
  // 80.0. A null element passes through, but any text in place of a rule is an error.
  const Case cases[] = {
      // The count is taken as sent, the elements drive the loop, other members go.
      {R"({"count":3,"firewallrule":[{"startport":"80"},{"endport":"443","startport":443}],"extra":{"a":1}})",
       R"({"count":3,"firewallrule":[{"startport":80},{"endport":443,"startport":443}]})", nullptr},
      {R"({"firewallrule":null})", R"({"count":0,"firewallrule":null})", nullptr},
      {R"({"count":null,"firewallrule":[]})", R"({"count":0,"firewallrule":[]})", nullptr},
      {R"({"count":"3","firewallrule":[]})", nullptr, "count"},
      {R"({"count":3.0,"firewallrule":[]})", nullptr, "count"},
      {R"({"count":1e1,"firewallrule":[]})", nullptr, "count"},
      {R"({"count":1,"firewallrule":{"startport":"1"}})", nullptr, "firewallrule"},
      {R"({"count":1,"firewallrule":["r1"]})", nullptr, "firewallrule"},
      {R"({"count":1,"firewallrule":[null,{"endport":"+9"}]})", R"({"count":1,"firewallrule":[null,{"endport":9}]})", nullptr},
      // The first bad rule in list order decides the error.
      {R"({"count":2,"firewallrule":[{"startport":"a1"},{"endport":"a2"}]})", nullptr, "\"a1\""},
  };
  for (const auto& c : cases) {
    auto conv = convertFirewallServiceResponse(c.in);
    if (c.out) {
      ASSERT_TRUE(conv) << c.in << ": " << conv.error().Message();
      // Parsed values are compared, so member order and spacing in the converted text do not
      // matter.
      EXPECT_EQ(nlohmann::json::parse(*conv), nlohmann::json::parse(c.out)) << c.in << " -> " << *conv;
    } else {
      ASSERT_FALSE(conv) << c.in << " -> " << *conv;
      EXPECT_NE(conv.error().Message().find(c.err), std::string::npos) << conv.error().Message();
    }
  }
}

TEST(FirewallConversion, TopLevelShapes) {
  // Null is the one top-level value besides an object that passes.
  EXPECT_EQ(*convertFirewallServiceResponse("null"), "null");
  // Surrounding blanks disappear because the result is written anew from the parsed value.
  EXPECT_EQ(*convertFirewallServiceResponse(" {} "), "{}");
  // Other top-level kinds, an empty or cut-off text, trailing characters and the literal 01 are
  // refused. So is 1e400, which is larger than a double can hold.
  for (const char* bad : {"[]", "\"x\"", "1", "true", "", "{", "{\"a\":1} x", "{\"a\":01}", "{\"a\":1e400}"}) {
    EXPECT_FALSE(convertFirewallServiceResponse(bad).has_value()) << bad;
  }
  // Deep nesting is refused, not followed.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so the text is valid JSON and depth alone is the reason for the
  // error.
  EXPECT_FALSE(convertFirewallServiceResponse(deep).has_value());

  // Lists under other keys take the top-level step only: their items keep their texts.
  auto pf = convertFirewallServiceResponse(
      R"({"count":1,"portforwardingrule":[{"privateport":"22","startport":"x"}],"startport":"7"})");
  ASSERT_TRUE(pf) << pf.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*pf),
            nlohmann::json::parse(R"({"count":1,"portforwardingrule":[{"privateport":"22","startport":"x"}],"startport":7})"));

  // An empty list reply decodes to nothing.
  ListFirewallRulesResponse lr;
  // The null text is decoded successfully and leaves the record at its defaults.
  ASSERT_TRUE(Unmarshal(*convertFirewallServiceResponse("null"), lr).has_value());
  EXPECT_EQ(lr.Count, 0);
  EXPECT_TRUE(lr.FirewallRules.empty());
}

TEST(FirewallConversion, UnwrappedLosesOneLevel) {
  // The value of the single member replaces the object around it, and the port step then runs on
  // that inner rule.
  auto conv = convertFirewallServiceUnwrappedResponse(R"({"firewallrule":{"id":"r1","startport":"22","endport":"+23"}})");
  ASSERT_TRUE(conv) << conv.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*conv), nlohmann::json::parse(R"({"id":"r1","startport":22,"endport":23})"));
  // Without a member there is nothing to unwrap, which is an error.
  EXPECT_FALSE(convertFirewallServiceUnwrappedResponse("{}").has_value());
  // The name of the wrapping member does not matter, but a bad port inside it still fails the
  // conversion.
  EXPECT_FALSE(convertFirewallServiceUnwrappedResponse(R"({"r":{"endport":""}})").has_value());
}

// A server whose every command answers with `first` and whose job query answers with `job`.
struct FirewallFixture {
  // The handler's state comes before the server, so that its thread stops before the state goes.
  std::mutex mu;  // guards first, job
  // JSON text placed unquoted into the reply, so it must be a valid value unless a test wants a
  // malformed reply.
  std::string first;
  // JSON text sent as the job's result, under the same rule.
  std::string job;
  TestServer server;
  // Declared last and so destroyed first, while the server it talks to still exists.
  std::unique_ptr<OmbrixClient> client;

  // The async flag decides whether operations wait for their job: with false, the first reply is
  // returned and the job is not queried. The fake clock replaces real time in the client.
  explicit FirewallFixture(bool async = true) {
    client = newClient(server.URL(), "k", "test-secret", async, true,
                       {WithClock(std::make_shared<FakeClock>())});
    server.OnRequest([this](const Request& r) {
      std::lock_guard<std::mutex> l(mu);
      // Job queries get their own envelope with status 1, which the client treats as success.
      // Other commands get `first` under their lower-cased name plus "response", for example
      // listfirewallrulesresponse.
      if (r.Command() == "queryAsyncJobResult") {
        return Reply{200, R"({"queryasyncjobresultresponse":{"jobstatus":1,"jobresult":)" + job + "}}"};
      }
      return Reply{200, "{\"" + ToLowerASCII(r.Command()) + "response\":" + first + "}"};
    });
  }
  // Replaces both texts under one lock, so the handler cannot pair a new first reply with an old
  // job result. Leaving out the second argument resets the job result to null.
  void Answer(std::string f, std::string j = "null") {
    std::lock_guard<std::mutex> l(mu);
    first = std::move(f);
    job = std::move(j);
  }
};

TEST(FirewallService, ListConvertsEveryRule) {
  FirewallFixture f;
  // The second rule mixes a number and a text, and both must end up as integers.
  f.Answer(R"({"count":2,"firewallrule":[{"id":"a","startport":"80","endport":"80"},
                                          {"id":"b","startport":443,"endport":"443"}],"more":1})");
  auto r = f.client->Firewall->ListFirewallRules(f.client->Firewall->NewListFirewallRulesParams());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Count, 2);
  ASSERT_EQ(r->FirewallRules.size(), 2u);
  EXPECT_EQ(r->FirewallRules[0].Startport, 80);
  EXPECT_EQ(r->FirewallRules[0].Endport, 80);
  EXPECT_EQ(r->FirewallRules[1].Startport, 443);
  EXPECT_EQ(r->FirewallRules[1].Endport, 443);
  EXPECT_EQ(f.server.Requests().back().method, "GET");

  // The same reply is still in place: egress rules also arrive under the firewallrule member.
  auto eg = f.client->Firewall->ListEgressFirewallRules(f.client->Firewall->NewListEgressFirewallRulesParams());
  ASSERT_TRUE(eg) << eg.error().Message();
  ASSERT_EQ(eg->EgressFirewallRules.size(), 2u);
  EXPECT_EQ(eg->EgressFirewallRules[1].Endport, 443);

  // One bad port fails the whole list; no partial result is returned.
  f.Answer(R"({"count":1,"firewallrule":[{"id":"a","startport":"8 0"}]})");
  EXPECT_FALSE(f.client->Firewall->ListFirewallRules(f.client->Firewall->NewListFirewallRulesParams()).has_value());
  auto byID = f.client->Firewall->GetFirewallRuleByID("a");
  // The lookup reports the failed reply as a count of -1 and leaves the value empty.
  EXPECT_EQ(byID.count, -1);
  EXPECT_FALSE(byID.value.has_value());
}

TEST(FirewallService, JobResults) {
  FirewallFixture f;
  // The first reply carries the job ID that makes the client query the job. The job's result is
  // unwrapped, converted and laid over the fields of the first reply.
  f.Answer(R"({"jobid":"j1","id":"r1","protocol":"tcp"})",
           R"({"firewallrule":{"id":"r1","startport":"22","endport":"023"}})");
  auto c = f.client->Firewall->CreateFirewallRule(f.client->Firewall->NewCreateFirewallRuleParams("ip1", "tcp"));
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->Startport, 22);
  EXPECT_EQ(c->Endport, 23);
  EXPECT_EQ(c->JobID, "j1");       // absent from the job result: the first reply's value stays
  EXPECT_EQ(c->Protocol, "tcp");

  f.Answer(R"({"jobid":"j2"})", R"({"firewallrule":{"id":"r1","startport":"1e2"}})");
  auto bad = f.client->Firewall->UpdateFirewallRule(f.client->Firewall->NewUpdateFirewallRuleParams("r1"));
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.value.has_value());  // the job succeeded, but only the error comes back

  // Delete converts the whole job result; success must be a boolean.
  f.Answer(R"({"jobid":"j3"})", R"({"success":true,"displaytext":"done"})");
  auto d = f.client->Firewall->DeleteFirewallRule(f.client->Firewall->NewDeleteFirewallRuleParams("r1"));
  ASSERT_TRUE(d) << d.error->Message();
  EXPECT_TRUE(d->Success);
  EXPECT_EQ(d->Displaytext, "done");
  // The last request is the job query, so the delete itself is the one before it.
  EXPECT_EQ(f.server.Requests()[f.server.Count() - 2].Param("id"), "r1");
  // The conversion touches port texts and not this one, so decoding "true" into a boolean fails,
  // unlike the lenient delete reply of disk offerings.
  f.Answer(R"({"jobid":"j4"})", R"({"success":"true"})");
  EXPECT_FALSE(f.client->Firewall->DeleteFirewallRule(f.client->Firewall->NewDeleteFirewallRuleParams("r1")).ok());
}

TEST(FirewallService, NoWaitReturnsFirstReplyUnconverted) {
  FirewallFixture f(false);
  // The job result holds a bad port on purpose: had it been read, the call would fail.
  f.Answer(R"({"jobid":"j1","id":"r1"})", R"({"firewallrule":{"startport":"bad"}})");
  auto c = f.client->Firewall->CreateFirewallRule(f.client->Firewall->NewCreateFirewallRuleParams("ip1", "tcp"));
  ASSERT_TRUE(c) << c.error->Message();
  EXPECT_EQ(c->JobID, "j1");
  EXPECT_EQ(c->Startport, 0);
  // One request in total shows that the job was not queried.
  EXPECT_EQ(f.server.Count(), 1u);
}


TEST(FirewallService, OtherRuleKinds) {
  FirewallFixture f;
  auto& fw = *f.client->Firewall;
  // Port-forwarding ports stay texts in both directions of the conversion.
  f.Answer(R"({"count":2,"portforwardingrule":[{"id":"a","privateport":"22","publicport":"2222"},{"id":"b"}]})");
  auto pf = fw.ListPortForwardingRules(fw.NewListPortForwardingRulesParams());
  ASSERT_TRUE(pf) << pf.error().Message();
  ASSERT_EQ(pf->PortForwardingRules.size(), 2u);
  EXPECT_EQ(pf->PortForwardingRules[0].Publicport, "2222");
  // The private port is a text field, so the number 22 cannot be decoded into it. Numbers are not
  // turned into texts.
  f.Answer(R"({"jobid":"j1"})", R"({"portforwardingrule":{"id":"a","privateport":22}})");
  auto pc = fw.CreatePortForwardingRule(fw.NewCreatePortForwardingRuleParams("ip1", 22, "tcp", 2222, "vm1"));
  EXPECT_FALSE(pc.ok());
  // The call fails only after the job query, so the create request is again the one before the
  // last.
  auto sent = f.server.Requests()[f.server.Count() - 2];
  EXPECT_EQ(sent.Param("privateport"), "22");
  EXPECT_EQ(sent.Param("publicport"), "2222");
  EXPECT_EQ(sent.method, "POST");

  // Routing rules carry no ports, yet a malformed port text still fails the operation.
  f.Answer(R"({"jobid":"j2"})", R"({"routingfirewallrule":{"id":"r","startport":"1000"}})");
  // The same parameters serve both calls below; what changes is the job result alone.
  auto rp = fw.NewCreateRoutingFirewallRuleParams("n1", "tcp");
  rp.SetStartport(1000);
  rp.SetIcmptype(-1);
  ASSERT_TRUE(fw.CreateRoutingFirewallRule(rp).ok());
  f.Answer(R"({"jobid":"j2"})", R"({"routingfirewallrule":{"id":"r","startport":"abc"}})");
  auto bad = fw.CreateRoutingFirewallRule(rp);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error->Message().find("\"abc\""), std::string::npos) << bad.error->Message();
  // ... while in a list the item ports are left alone.
  f.Answer(R"({"count":2,"routingfirewallrule":[{"id":"a","startport":"x"},{"id":"b","endport":"y"}]})");
  auto rl = fw.ListRoutingFirewallRules(fw.NewListRoutingFirewallRulesParams());
  ASSERT_TRUE(rl) << rl.error().Message();
  EXPECT_EQ(rl->RoutingFirewallRules.size(), 2u);

  // Appliance capacities written with a zero fraction decode as integers.
  f.Answer(R"({"jobid":"j3"})", R"({"paloaltofirewall":{"fwdeviceid":"d","fwdevicecapacity":10.0,"timeout":"30"}})");
  // 10.0 comes back from the conversion as 10 and fits the integer field, while the timeout is a
  // text field and keeps "30".
  auto cfg = fw.ConfigurePaloAltoFirewall(fw.NewConfigurePaloAltoFirewallParams("d"));
  ASSERT_TRUE(cfg) << cfg.error->Message();
  EXPECT_EQ(cfg->Fwdevicecapacity, 10);
  EXPECT_EQ(cfg->Timeout, "30");
  // 10.5 stays a fraction, so decoding the list fails instead of rounding the capacity.
  f.Answer(R"({"count":1,"paloaltofirewall":[{"fwdevicecapacity":10.5}]})");
  EXPECT_FALSE(fw.ListPaloAltoFirewalls(fw.NewListPaloAltoFirewallsParams()).has_value());
  // Here the capacity is fine and the numeric timeout is what fails, since that field takes a
  // text.
  f.Answer(R"({"count":1,"paloaltofirewall":[{"fwdevicecapacity":10.0,"timeout":30}]})");
  EXPECT_FALSE(fw.ListPaloAltoFirewalls(fw.NewListPaloAltoFirewallsParams()).has_value());

  auto up = fw.NewUpdateIpv6FirewallRuleParams("r6");
  up.SetProtocol("udp");
  up.SetStartport(53);
  f.Answer(R"({"jobid":"j4"})", R"({"ipv6firewallrule":{"id":"r6"}})");
  ASSERT_TRUE(fw.UpdateIpv6FirewallRule(up).ok());
  auto u6 = f.server.Requests()[f.server.Count() - 2];
  EXPECT_EQ(u6.Param("startport"), "53");
  // A field that was not set is left out of the request entirely, not sent empty.
  EXPECT_FALSE(u6.Has("networkid"));
}

}  // namespace
}  // namespace ombrix

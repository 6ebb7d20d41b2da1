/*
 * Drives a Cloud in process, with no socket between, and checks the replies, the job flow and the
 * state left behind. Every test builds its own Cloud with NewCloud, so nothing carries over from
 * one test to another. A command that starts a job is either sent with Call, which returns the
 * job's id for the test to poll, or run with RunJob, which hands back the finished job. SetClock,
 * PlanJobs and AddFault shape time, job length and failures, and have to come before the calls
 * they are meant to affect.
 */
#include "ombrix_sim/cloud.h"

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"

namespace ombrix_sim {
namespace {

using namespace ombrix_sim::testing;
using std::chrono::seconds;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7f can have.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives UTC with whole seconds, since the conversion to time_t carries no fraction. The text is 20
// characters, such as 2026-03-01T09:05:00Z, and fits the buffer with its terminator. gmtime_r
// writes to the local tm instead of a shared one.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(OsimEnvelope, ListsAndEmptyLists) {
  auto cloud = NewCloud();
  Answer zones = Call(*cloud, "listZones", {{"available", "true"}});
  ASSERT_EQ(zones.status, 200);
  // The envelope's single key is the command in lower case followed by "response".
  EXPECT_EQ(zones.key, "listzonesresponse");
  EXPECT_EQ(zones.body["count"], 1);
  EXPECT_EQ(zones.body["zone"][0]["id"], kZone);

  // An empty list is an empty object, as the real server sends it.
  Answer snaps = Call(*cloud, "listSnapshots");
  ASSERT_EQ(snaps.status, 200);
  EXPECT_EQ(snaps.body, Json::object());

  Answer ms = Call(*cloud, "listManagementServersMetrics");
  EXPECT_EQ(ms.body["managementserver"][0]["version"], "4.22.0.0");

  // Paging keeps the total count.
  Answer page = Call(*cloud, "listVirtualMachines", {{"listall", "true"}, {"page", "2"}, {"pagesize", "1"}});
  EXPECT_EQ(page.body["count"], 2);
  ASSERT_EQ(page.body["virtualmachine"].size(), 1u);
  EXPECT_EQ(page.body["virtualmachine"][0]["id"], kVm2);
}

TEST(OsimErrors, ShapesOfErrorReplies) {
  auto cloud = NewCloud();
  struct Case {
    std::string command;
    std::map<std::string, std::string> params;
    int status;
    int oxcode;
    std::string text;  // a part of errortext
  };
  // In this table 432 marks an unknown command and 431 a bad parameter. Within 431, oxerrorcode
  // tells a required parameter that is missing (9999) from a value that was given and refused
  // (4350).
  const Case cases[] = {
      {"noSuchCommand", {}, 432, 9999, "does not exist"},
      {"listVolumes", {{"id", "never-seen"}}, 431, 4350,
       "Invalid parameter id value=never-seen due to incorrect long value format, or entity does not exist"},
      {"createVolume", {{"diskofferingid", kCustomOffering}, {"size", "1"}}, 431, 9999, "missing parameter zoneid"},
      {"createVolume", {{"zoneid", kZone}, {"diskofferingid", kCustomOffering}, {"size", "ten"}}, 431, 4350,
       "Invalid parameter size value=ten"},
      {"createVolume", {{"zoneid", kZone}, {"diskofferingid", kFixedOffering}, {"size", "3"}}, 431, 4350,
       "does not allow custom size"},
      {"listVirtualMachines", {{"listall", "maybe"}}, 431, 4350, "Invalid parameter listall value=maybe"},
      {"createLoadBalancerRule",
       {{"algorithm", "random"}, {"name", "x"}, {"privateport", "1"}, {"publicport", "1"}}, 431, 4350,
       "Invalid parameter algorithm"},
      {"createLoadBalancerRule", {{"algorithm", "source"}, {"name", "x"}, {"privateport", "70000"}, {"publicport", "1"}},
       431, 4350, "Invalid parameter privateport value=70000"},
      {"queryAsyncJobResult", {{"jobid", "nope"}}, 431, 4350, "Invalid parameter jobid value=nope"},
  };
  for (const auto& c : cases) {
    Answer a = Call(*cloud, c.command, c.params);
    EXPECT_EQ(a.status, c.status) << c.command << " " << a.raw;
    // The key is formed the same way for a command that does not exist: noSuchCommand answers
    // under "nosuchcommandresponse".
    EXPECT_EQ(a.key, Lower(c.command) + "response");
    // The body repeats the HTTP status as errorcode, so a client can read it from either place.
    EXPECT_EQ(a.body["errorcode"], c.status);
    EXPECT_EQ(a.body["oxerrorcode"], c.oxcode) << c.command;
    EXPECT_NE(a.body["errortext"].get<std::string>().find(c.text), std::string::npos) << a.raw;
  }
  // Nothing was created by the failed calls.
  EXPECT_EQ(cloud->State()["volumes"].size(), 3u);  // the root disks
}

// Each request differs from a good one in one respect, so its status can be put down to that
// respect alone. Where a parameter is changed and the signature is not what is being tested, the
// request is signed again.
TEST(OsimAuth, RejectsWhatARealServerRejects) {
  auto cloud = NewCloud();
  const auto now = std::chrono::system_clock::now();
  // The clock is frozen at now, so an expiry one second back is past and one 900 seconds ahead is
  // not, however long the test takes.
  cloud->SetClock([now] { return now; });
  auto signedWith = [](Request r, const std::string& secret) {
    // The old signature has to go first. Params can hold several values under one name, so it
    // would otherwise stay in the request and become part of the signed text.
    r.params.erase("signature");
    r.params.emplace("signature", Sign(secret, CanonicalQuery(r.params)));
    return r;
  };
  Request good = Signed("listZones", {});
  Request wrongSecret = Signed("listZones", {}, "GET", "other");
  Request tampered = good;
  // The parameter is added after signing, so the signature no longer matches the text it should
  // cover.
  tampered.params.emplace("name", "zone-1");
  Request noSig = good;
  noSig.params.erase("signature");
  Request noKey = good;
  noKey.params.erase("apiKey");
  Request unknownKey = good;
  unknownKey.params.find("apiKey")->second = "key2";
  // Signing again with the right secret leaves the unknown apiKey as the only ground for refusal.
  unknownKey = signedWith(unknownKey, kSecret);
  Request v3future = signedWith(Signed("listZones", {{"signatureversion", "3"}, {"expires", Rfc3339(now + seconds(900))}}), kSecret);
  Request v3past = signedWith(Signed("listZones", {{"signatureversion", "3"}, {"expires", Rfc3339(now - seconds(1))}}), kSecret);
  // The signature is good here, so the 401 comes from version 3 lacking an expires value. The
  // version 2 request below carries a future expiry, which leaves its version as the ground.
  Request v3noExpiry = Signed("listZones", {{"signatureversion", "3"}});
  Request v2 = Signed("listZones", {{"signatureversion", "2"}, {"expires", Rfc3339(now + seconds(900))}});
  Request post = Signed("listZones", {}, "POST");
  Request put = Signed("listZones", {}, "PUT");
  Request xml = Signed("listZones", {});
  xml.params.find("response")->second = "xml";
  // Without a new signature the changed response value would give 401. With it the call passes
  // authentication and is refused as a bad parameter, 431.
  xml = signedWith(xml, kSecret);
  struct Case {
    const char* name;
    const Request* req;
    int status;
  };
  const Case cases[] = {
      {"good", &good, 200},          {"wrong secret", &wrongSecret, 401}, {"tampered", &tampered, 401},
      {"no signature", &noSig, 401}, {"no api key", &noKey, 401},         {"unknown key", &unknownKey, 401},
      {"v3 future", &v3future, 200}, {"v3 expired", &v3past, 401},        {"v3 no expiry", &v3noExpiry, 401},
      {"version 2", &v2, 401},       {"post", &post, 200},                {"put", &put, 405},
      {"xml", &xml, 431},
  };
  for (const auto& c : cases) {
    Answer a = Call(*cloud, *c.req);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    // All refusals share one text that does not say which check failed. The particular reason is
    // found in the request log, as checked below for the expired request.
    if (c.status == 401) {
      EXPECT_EQ(a.body["errortext"], "unable to verify user credentials and/or request signature");
    }
  }
  // The log records every call with its form.
  auto log = cloud->Requests();
  // Refused calls are logged too, in call order, so a log index is a row of the table: 6 is "v3
  // future", 7 is "v3 expired" and 10 is "post".
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_TRUE(log[0].signed_request);
  // The log notes that the request was signed but leaves the signature itself out of the
  // parameters.
  EXPECT_EQ(log[0].params.count("signature"), 0u);
  EXPECT_EQ(log[6].signatureversion, "3");
  EXPECT_EQ(log[7].error, "request expired at " + Rfc3339(now - seconds(1)));
  EXPECT_EQ(log[10].method, "POST");
}

TEST(OsimJobs, FinishesAfterPlannedPolls) {
  auto cloud = NewCloud();
  // The last argument limits the plan to one job. The two pending polls mean that polls 1 and 2
  // answer jobstatus 0 and poll 3 answers 1.
  cloud->PlanJobs("createVolume", JobPlan{.pending_polls = 2}, 1);
  Answer first = Call(*cloud, "createVolume",
                      {{"zoneid", kZone}, {"diskofferingid", kCustomOffering}, {"size", "2"}, {"name", "pvc-1"}}, "POST");
  ASSERT_EQ(first.status, 200) << first.raw;
  std::string jobid = first.body["jobid"];
  // The volume's id is handed out with the job id, before the volume can be listed.
  std::string volid = first.body["id"];
  for (int poll = 1; poll <= 3; ++poll) {
    Answer job = Call(*cloud, "queryAsyncJobResult", {{"jobid", jobid}});
    ASSERT_EQ(job.status, 200);
    if (poll < 3) {
      EXPECT_EQ(job.body["jobstatus"], 0) << poll;
      EXPECT_FALSE(job.body.contains("jobresult"));
      // The listing is asked after each pending poll to show that the work is applied at the job's
      // end, not at its start.
      EXPECT_EQ(Call(*cloud, "listVolumes", {{"id", volid}}).body, Json::object()) << "applied before the job ended";
    } else {
      EXPECT_EQ(job.body["jobstatus"], 1);
      EXPECT_EQ(job.body["jobresulttype"], "object");
      EXPECT_EQ(job.body["jobresult"]["volume"]["id"], volid);
      // Sizes are sent in GiB and returned in bytes: "2" becomes 2 << 30, or 2147483648.
      EXPECT_EQ(job.body["jobresult"]["volume"]["size"], int64_t{2} << 30);
      EXPECT_EQ(job.body["jobresult"]["volume"]["state"], "Allocated");
    }
  }
  // The plan was used up: the next job is done at once.
  Json next = RunJob(*cloud, "createVolume", {{"zoneid", kZone}, {"diskofferingid", kFixedOffering}});
  EXPECT_EQ(next["jobstatus"], 1);
  // No size was sent, so the 5 GiB come from the fixed offering.
  EXPECT_EQ(next["jobresult"]["volume"]["size"], int64_t{5} << 30);
}

TEST(OsimJobs, FailingNeverEndingAndTimedJobs) {
  auto cloud = NewCloud();
  auto now = std::chrono::system_clock::now();
  // The lambda captures now by reference, so adding to the variable below moves the Cloud's time
  // forward. Capturing by value, as the authentication test does, would freeze it.
  cloud->SetClock([&now] { return now; });
  const std::map<std::string, std::string> vol = {{"zoneid", kZone}, {"diskofferingid", kFixedOffering}};

  // The plan is stored under a lower-case name and still meets createVolume, so plans match
  // commands without regard to case. The "%s" must come back untouched, which shows that the text
  // is not used as a format string.
  cloud->PlanJobs("createvolume", JobPlan{.fail = true, .errorcode = 530, .errortext = "disk %s full"}, 1);
  Json failed = RunJob(*cloud, "createVolume", vol);
  EXPECT_EQ(failed["jobstatus"], 2);
  EXPECT_EQ(failed["jobresulttype"], "object");
  EXPECT_EQ(failed["jobresult"], (Json{{"errorcode", 530}, {"errortext", "disk %s full"}}));

  cloud->PlanJobs("", JobPlan{.fail = true, .errortext = "plain words", .text_result = true}, 1);
  Json text = RunJob(*cloud, "createVolume", vol);
  // With text_result the result is a bare string of type "text" instead of an object holding
  // errorcode and errortext.
  EXPECT_EQ(text["jobresulttype"], "text");
  EXPECT_EQ(text["jobresult"], "plain words");
  EXPECT_EQ(cloud->State()["volumes"].size(), 3u) << "a failed job changes nothing";

  cloud->PlanJobs("createVolume", JobPlan{.never_finish = true}, 1);
  Answer first = Call(*cloud, "createVolume", vol, "POST");
  // Neither a day of simulated time nor repeated polls end a job planned never to finish.
  now += std::chrono::hours(24);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(*cloud, "queryAsyncJobResult", {{"jobid", first.body["jobid"]}}).body["jobstatus"], 0);
  }

  // This applies to jobs without a plan, and the plans above have been used up, each by its one
  // job. The next job is therefore due 5000 ms after it starts.
  cloud->SetDefaultJobDuration(std::chrono::milliseconds(5000));
  Answer timed = Call(*cloud, "createVolume", vol, "POST");
  EXPECT_EQ(Call(*cloud, "queryAsyncJobResult", {{"jobid", timed.body["jobid"]}}).body["jobstatus"], 0);
  // Reaching the due time exactly is enough. The volume count goes from the three root disks to
  // four, because the failed jobs and the one that never finishes add nothing.
  now += seconds(5);
  // The effect shows up at the due time even without a poll.
  EXPECT_EQ(cloud->State()["volumes"].size(), 4u);
  EXPECT_EQ(Call(*cloud, "queryAsyncJobResult", {{"jobid", timed.body["jobid"]}}).body["jobstatus"], 1);
}

TEST(OsimJobs, WorkFailingAtItsEndFailsTheJob) {
  auto cloud = NewCloud();
  // Two attachments of one volume queued behind a slow first job: the second fails at its end.
  cloud->PlanJobs("attachVolume", JobPlan{.pending_polls = 1}, 2);
  // The plan names attachVolume, so creating the volume neither follows it nor uses up one of its
  // two jobs.
  Json vol = RunJob(*cloud, "createVolume", {{"zoneid", kZone}, {"diskofferingid", kFixedOffering}});
  std::string id = vol["jobresult"]["volume"]["id"];
  Answer a = Call(*cloud, "attachVolume", {{"id", id}, {"virtualmachineid", kVm1}}, "POST");
  // This start is accepted although another attachment is under way: that job has not ended, so
  // the volume still counts as unattached.
  Answer b = Call(*cloud, "attachVolume", {{"id", id}, {"virtualmachineid", kVm2}}, "POST");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  // With one pending poll, the first poll answers 0 and the second ends the job, which attaches
  // the volume to kVm1. This has to happen before the other job is polled to its end.
  for (int i = 0; i < 2; ++i) {
    Call(*cloud, "queryAsyncJobResult", {{"jobid", a.body["jobid"]}});
  }
  Call(*cloud, "queryAsyncJobResult", {{"jobid", b.body["jobid"]}});
  // The first poll of this job was the pending one; this second poll runs its work. By now the
  // volume belongs to kVm1, so the job ends with status 2 instead of moving it.
  Json jb = Call(*cloud, "queryAsyncJobResult", {{"jobid", b.body["jobid"]}}).body;
  EXPECT_EQ(jb["jobstatus"], 2);
  EXPECT_NE(jb["jobresult"]["errortext"].get<std::string>().find("already attached"), std::string::npos);
}

TEST(OsimFaults, InjectedRepliesForTheNextCalls) {
  auto cloud = NewCloud();
  // A count of 2 fails two calls, and the third is served normally. The faults below name other
  // commands, so they stay in place while these calls are made.
  cloud->AddFault({.kind = FaultKind::kError, .command = "listZones", .count = 2, .errorcode = 530,
                   .oxerrorcode = 4250, .errortext = "injected"});
  cloud->AddFault({.kind = FaultKind::kHtml, .command = "listVolumes", .count = 1, .http_status = 503});
  // The upper-case name still hits listSnapshots, so faults match commands without regard to case.
  cloud->AddFault({.kind = FaultKind::kDrop, .command = "LISTSNAPSHOTS", .count = 1});
  for (int i = 0; i < 2; ++i) {
    Answer a = Call(*cloud, "listZones");
    EXPECT_EQ(a.status, 530);
    EXPECT_EQ(a.body["oxerrorcode"], 4250);
  }
  EXPECT_EQ(Call(*cloud, "listZones").status, 200);
  // The raw Reply is examined because this body is an HTML page and not the usual JSON envelope.
  Reply html = cloud->Handle(Signed("listVolumes", {}));
  EXPECT_EQ(html.status, 503);
  EXPECT_EQ(html.content_type, "text/html");
  EXPECT_EQ(html.body.rfind("<html>", 0), 0u);
  // A dropped reply is only a flag at this level; the HTTP server turns it into a connection that
  // closes in the middle of the body.
  EXPECT_TRUE(cloud->Handle(Signed("listSnapshots", {})).drop);
  EXPECT_EQ(Call(*cloud, "listVolumes").status, 200);
  EXPECT_EQ(Call(*cloud, "listSnapshots").status, 200);
  // Added latency delays the call and otherwise serves it.
  cloud->AddFault({.kind = FaultKind::kLatency, .command = "listZones", .count = 1,
                   .latency = std::chrono::milliseconds(1)});
  EXPECT_EQ(Call(*cloud, "listZones").body["count"], 1);
  // An unauthenticated call does not use up a fault.
  cloud->AddFault({.kind = FaultKind::kError, .command = "", .count = 1});
  EXPECT_EQ(cloud->Handle(Signed("listZones", {}, "GET", "bad")).status, 401);
  EXPECT_EQ(Call(*cloud, "listZones").status, 530);
  // An unknown kind and a count of zero are refused. A count of -1, used in the next test, is
  // accepted and stands for no limit.
  EXPECT_EQ(cloud->ApplyFaultJson({{"kind", "explode"}}).has_value(), false);
  EXPECT_EQ(cloud->ApplyFaultJson({{"kind", "error"}, {"count", 0}}).has_value(), false);
}

TEST(OsimFaults, RateHitsAShareOfTheCalls) {
  auto cloud = NewCloud();
  // The fixed seed makes the choice of failing calls repeatable from run to run.
  ASSERT_TRUE(cloud->ApplyFaultJson({{"kind", "error"}, {"count", -1}, {"rate", 0.2}, {"seed", 7}}).has_value());
  int failed = 0;
  for (int i = 0; i < 500; ++i) failed += Call(*cloud, "listZones").status != 200;
  // A rate of 0.2 over 500 calls gives 100 failures on average with a standard deviation of about
  // 9, so the bounds lie more than four deviations away on either side.
  EXPECT_GT(failed, 60);
  EXPECT_LT(failed, 140);
  // A rated fault with a count is used up by the calls it hits only.
  cloud->ClearFaults();
  cloud->AddFault({.kind = FaultKind::kError, .command = "listZones", .count = 3, .rate = 0.5});
  failed = 0;
  for (int i = 0; i < 100; ++i) failed += Call(*cloud, "listZones").status != 200;
  // At a rate of 0.5, a hundred calls leave ample room for three hits. Exactly three failures
  // shows that calls the fault passes over do not lower its count; otherwise it would be spent
  // after three calls.
  EXPECT_EQ(failed, 3);
  for (double bad : {0.0, -0.5, 1.5}) {
    EXPECT_FALSE(cloud->ApplyFaultJson({{"kind", "error"}, {"rate", bad}}).has_value()) << bad;
  }
}

TEST(OsimAddresses, AssociateAndRelease) {
  auto cloud = NewCloud();
  Json assoc = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}});
  ASSERT_EQ(assoc["jobstatus"], 1) << assoc;
  Json ip = assoc["jobresult"]["ipaddress"];
  std::string ipid = ip["id"];
  EXPECT_EQ(ip["ipaddress"], "198.51.100.10");
  EXPECT_EQ(ip["associatednetworkid"], kGuestNet);
  EXPECT_FALSE(ip["allocated"].get<std::string>().empty());
  EXPECT_FALSE(ip["networkid"].get<std::string>().empty());

  // A requested address that is taken, and one outside the pool.
  Answer taken = Call(*cloud, "associateIpAddress", {{"networkid", kGuestNet}, {"ipaddress", "198.51.100.10"}}, "POST");
  // A taken address conflicts with the current state and gives 530. An address outside the pool
  // and a call that names no network are parameter errors and give 431.
  EXPECT_EQ(taken.status, 530);
  EXPECT_EQ(Call(*cloud, "associateIpAddress", {{"networkid", kGuestNet}, {"ipaddress", "192.0.2.1"}}, "POST").status, 431);
  EXPECT_EQ(Call(*cloud, "associateIpAddress", {}, "POST").status, 431);

  // Free addresses are listed only when asked for.
  EXPECT_EQ(Call(*cloud, "listPublicIpAddresses", {{"listall", "true"}}).body["count"], 1);
  Answer all = Call(*cloud, "listPublicIpAddresses", {{"allocatedonly", "false"}, {"ipaddress", "198.51.100.11"}});
  // The free address appears because allocatedonly is false, and it carries no "allocated" time,
  // unlike the one acquired above.
  EXPECT_EQ(all.body["count"], 1);
  EXPECT_FALSE(all.body["publicipaddress"][0].contains("allocated"));

  // In use by a rule: no release.
  Json rule = RunJob(*cloud, "createLoadBalancerRule",
                     {{"algorithm", "roundrobin"}, {"name", "r1"}, {"privateport", "31000"}, {"publicport", "80"},
                      {"publicipid", ipid}, {"networkid", kGuestNet}});
  ASSERT_EQ(rule["jobstatus"], 1) << rule;
  // The refusal comes from the call itself with status 530, not from a job that fails later. The
  // rule has to be deleted before the release can succeed.
  Answer busy = Call(*cloud, "disassociateIpAddress", {{"id", ipid}}, "POST");
  EXPECT_EQ(busy.status, 530);
  EXPECT_NE(busy.body["errortext"].get<std::string>().find("still used by load balancer rule r1"), std::string::npos);
  EXPECT_EQ(RunJob(*cloud, "deleteLoadBalancerRule", {{"id", rule["jobresult"]["loadbalancer"]["id"]}})["jobresult"],
            (Json{{"success", true}}));
  Json released = RunJob(*cloud, "disassociateIpAddress", {{"id", ipid}});
  EXPECT_EQ(released["jobresult"], (Json{{"success", true}}));
  // Gone: the exception code that callers take for "already released".
  Answer again = Call(*cloud, "disassociateIpAddress", {{"id", ipid}}, "POST");
  EXPECT_EQ(again.status, 431);
  EXPECT_EQ(again.body["oxerrorcode"], 4350);
  // Looking up an address the account no longer holds is an empty listing, while releasing it
  // again is an error.
  EXPECT_EQ(Call(*cloud, "listPublicIpAddresses", {{"id", ipid}}).body, Json::object());
}

TEST(OsimTags, OnAddressesFilterListingsAndGoWithTheRelease) {
  auto cloud = NewCloud();
  Json assoc = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}});
  std::string ipid = assoc["jobresult"]["ipaddress"]["id"];
  // List parameters are flattened into indexed names, so "tags[0].key" and "tags[0].value"
  // together describe one tag.
  std::map<std::string, std::string> tag = {{"resourceids", ipid}, {"resourcetype", "PublicIpAddress"},
                {"tags[0].key", "owner"}, {"tags[0].value", "svc-1"}};
  EXPECT_EQ(RunJob(*cloud, "createTags", tag)["jobstatus"], 1);
  EXPECT_EQ(Call(*cloud, "createTags", tag, "POST").status, 431);  // the key is taken
  // A tag filter matches only when key and value both agree: the second row has the wrong value,
  // the third the wrong key.
  struct Case {
    std::map<std::string, std::string> params;
    int count;
  } cases[] = {
      {{{"tags[0].key", "owner"}, {"tags[0].value", "svc-1"}}, 1},
      {{{"tags[0].key", "owner"}, {"tags[0].value", "svc-2"}}, 0},
      {{{"tags[0].key", "other"}, {"tags[0].value", "svc-1"}}, 0},
  };
  for (const auto& c : cases) {
    Json r = Call(*cloud, "listPublicIpAddresses", c.params).body;
    // An empty listing is an empty object with no count field, hence the default of 0. For the
    // same reason the tag is looked at only where a match is expected.
    EXPECT_EQ(r.value("count", 0), c.count) << r;
    if (c.count) {
      EXPECT_EQ(r["publicipaddress"][0]["tags"][0]["value"], "svc-1");
    }
  }
  Json listed = Call(*cloud, "listTags", {{"resourcetype", "PublicIpAddress"}, {"key", "owner"}}).body;
  EXPECT_EQ(listed["tag"][0]["resourceid"], ipid);
  EXPECT_EQ(Call(*cloud, "createTags", {{"resourceids", "no-such"}, {"resourcetype", "PublicIpAddress"},
                                        {"tags[0].key", "k"}, {"tags[0].value", "v"}}, "POST").status, 431);
  // Releasing the address removes its tags as well, so the listing that follows finds none.
  EXPECT_EQ(RunJob(*cloud, "disassociateIpAddress", {{"id", ipid}})["jobstatus"], 1);
  EXPECT_EQ(Call(*cloud, "listTags", {{"resourcetype", "PublicIpAddress"}}).body, Json::object());
}

TEST(OsimTags, AnAccountWhoseRoleLacksTheTagCommandsIsRefusedThem) {
  Json seed = SeedJson();
  // These names are given in mixed case and kept in lower case, as the state dump shows at the
  // end. The spelling "listtags" in the loop is refused too, so the comparison ignores case.
  seed["accounts"][0]["refusedcommands"] = {"createTags", "deleteTags", "listTags"};
  auto cloud = NewCloud(seed);
  Json assoc = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}});
  std::string ipid = assoc["jobresult"]["ipaddress"]["id"];
  std::map<std::string, std::string> tag = {{"resourceids", ipid}, {"resourcetype", "PublicIpAddress"},
                                            {"tags[0].key", "owner"}, {"tags[0].value", "svc-1"}};
  for (const char* command : {"createTags", "deleteTags", "listtags"}) {
    Answer a = Call(*cloud, command, tag, "POST");
    // A refused command gets 432, the status of a command that does not exist, and the text
    // repeats the name as the caller spelled it.
    EXPECT_EQ(a.status, 432) << command;
    EXPECT_EQ(a.body.value("errortext", ""),
              fmt::format("The given command:{} does not exist or it is not available for user", command));
  }
  // The rest of the role works, and a tag filter simply finds nothing.
  EXPECT_EQ(Call(*cloud, "listPublicIpAddresses", {{"tags[0].key", "owner"}, {"tags[0].value", "svc-1"}}).body,
            Json::object());
  EXPECT_EQ(RunJob(*cloud, "disassociateIpAddress", {{"id", ipid}})["jobstatus"], 1);
  EXPECT_EQ(cloud->State()["accounts"][0]["refusedcommands"],
            Json::array({"createtags", "deletetags", "listtags"}));

  // Granted again at run time; an unknown account is an error.
  ASSERT_TRUE(cloud->RefuseCommands("admin", {}));
  assoc = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}});
  // The first address was released above, so the tag has to point at the new one.
  tag["resourceids"] = assoc["jobresult"]["ipaddress"]["id"];
  EXPECT_EQ(RunJob(*cloud, "createTags", tag)["jobstatus"], 1);
  EXPECT_FALSE(cloud->RefuseCommands("nobody", {"createTags"}));
  // A list holding a number instead of a command name makes the whole seed invalid.
  seed["accounts"][0]["refusedcommands"] = {7};
  EXPECT_FALSE(Cloud::FromSeed(seed));
}

TEST(OsimAddresses, VpcAddressJoinsTheTierOfItsFirstRule) {
  auto cloud = NewCloud();
  // The address is acquired for the VPC as a whole, with no network named, so it has no
  // associatednetworkid yet.
  Json ip = RunJob(*cloud, "associateIpAddress", {{"vpcid", kVpc}, {"projectid", kProject}})["jobresult"]["ipaddress"];
  EXPECT_EQ(ip["vpcid"], kVpc);
  EXPECT_FALSE(ip.contains("associatednetworkid"));
  EXPECT_EQ(ip["projectid"], kProject);
  // Firewall rules do not exist on VPC addresses.
  EXPECT_EQ(Call(*cloud, "createFirewallRule", {{"ipaddressid", ip["id"]}, {"protocol", "tcp"}, {"startport", "80"}},
                 "POST").status, 530);
  // The networkid names the tier. Once this job is done, the address is listed with that tier as
  // its associatednetworkid.
  Json rule = RunJob(*cloud, "createLoadBalancerRule",
                     {{"algorithm", "source"}, {"name", "r"}, {"privateport", "30080"}, {"publicport", "80"},
                      {"publicipid", ip["id"]}, {"networkid", kTierNet}, {"protocol", "tcp-proxy"}});
  ASSERT_EQ(rule["jobstatus"], 1) << rule;
  // The call above sent no projectid; the rule takes the project of its address.
  EXPECT_EQ(rule["jobresult"]["loadbalancer"]["projectid"], kProject);
  Answer listed = Call(*cloud, "listPublicIpAddresses", {{"id", ip["id"]}, {"projectid", kProject}});
  EXPECT_EQ(listed.body["publicipaddress"][0]["associatednetworkid"], kTierNet);
  // Rules in a project are listed only within it.
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"listall", "true"}}).body, Json::object());
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"projectid", kProject}}).body["count"], 1);
}

TEST(OsimLoadBalancer, RulesAndMembers) {
  auto cloud = NewCloud();
  std::string ipid = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}})["jobresult"]["ipaddress"]["id"];
  // The map is kept and changed field by field below, so each later call differs from this one
  // only in the fields reassigned before it.
  std::map<std::string, std::string> create = {{"algorithm", "roundrobin"}, {"name", "a1b2-tcp-80"},
                                               {"privateport", "31000"},   {"publicport", "80"},
                                               {"publicipid", ipid},       {"networkid", kGuestNet},
                                               {"protocol", "tcp"},        {"cidrlist", "10.0.0.0/8,192.168.0.0/16"},
                                               {"openfirewall", "false"}};
  Json job = RunJob(*cloud, "createLoadBalancerRule", create);
  ASSERT_EQ(job["jobstatus"], 1) << job;
  Json rule = job["jobresult"]["loadbalancer"];
  // Ports come back as strings, and the commas of the cidrlist that was sent become spaces in the
  // reply.
  EXPECT_EQ(rule["privateport"], "31000");
  EXPECT_EQ(rule["publicport"], "80");
  EXPECT_EQ(rule["cidrlist"], "10.0.0.0/8 192.168.0.0/16");
  EXPECT_EQ(rule["publicip"], "198.51.100.10");
  // Member bookkeeping under "_members" must not reach a client; members are read through
  // listLoadBalancerRuleInstances.
  EXPECT_FALSE(rule.contains("_members"));
  std::string id = rule["id"];

  // Same address and port: refused, also as tcp-proxy; udp on that port is fine.
  Answer dup = Call(*cloud, "createLoadBalancerRule", create, "POST");
  EXPECT_EQ(dup.status, 537);
  create["protocol"] = "tcp-proxy";
  // The proxy variant runs over TCP and so occupies the same port as the first rule, while udp has
  // port numbers of its own.
  EXPECT_EQ(Call(*cloud, "createLoadBalancerRule", create, "POST").status, 537);
  create["protocol"] = "udp";
  create["name"] = "a1b2-udp-80";
  EXPECT_EQ(RunJob(*cloud, "createLoadBalancerRule", create)["jobstatus"], 1);

  // A keyword matches part of a name and finds both rules. The name filter below takes the whole
  // name, without regard to case, and finds one.
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"keyword", "a1b2"}, {"listall", "true"}}).body["count"], 2);
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"name", "A1B2-TCP-80"}}).body["count"], 1);
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"publicipid", ipid}}).body["count"], 2);

  // Members.
  std::string both = std::string(kVm1) + "," + kVm2;
  EXPECT_EQ(RunJob(*cloud, "assignToLoadBalancerRule", {{"id", id}, {"virtualmachineids", both}})["jobresult"],
            (Json{{"success", true}}));
  Answer members = Call(*cloud, "listLoadBalancerRuleInstances", {{"id", id}});
  ASSERT_EQ(members.body["count"], 2);
  EXPECT_EQ(members.body["loadbalancerruleinstance"][1]["id"], kVm2);
  Answer withIps = Call(*cloud, "listLoadBalancerRuleInstances", {{"id", id}, {"lbvmips", "true"}});
  // Asking for addresses changes the shape of the reply: entries sit under lbrulevmidip, each with
  // its own address list, and not under loadbalancerruleinstance.
  EXPECT_EQ(withIps.body["lbrulevmidip"][0]["lbvmipaddresses"], Json::array({"10.1.1.11"}));
  EXPECT_EQ(Call(*cloud, "assignToLoadBalancerRule", {{"id", id}, {"virtualmachineids", kVm1}}, "POST").status, 530);
  // A VM without a NIC in the rule's network cannot join.
  EXPECT_EQ(Call(*cloud, "assignToLoadBalancerRule", {{"id", id}, {"virtualmachineids", kVmProject}}, "POST").status, 530);
  // Leaving out the machines is a parameter error, 431, whereas the two refusals above concern
  // machines that cannot be added and give 530.
  EXPECT_EQ(Call(*cloud, "assignToLoadBalancerRule", {{"id", id}}, "POST").status, 431);
  EXPECT_EQ(RunJob(*cloud, "removeFromLoadBalancerRule", {{"id", id}, {"virtualmachineids", kVm1}})["jobstatus"], 1);
  members = Call(*cloud, "listLoadBalancerRuleInstances", {{"id", id}});
  EXPECT_EQ(members.body["count"], 1);
  EXPECT_EQ(members.body["loadbalancerruleinstance"][0]["id"], kVm2);
  // Removing a machine that is no longer a member is an error, so this command cannot simply be
  // repeated.
  EXPECT_EQ(Call(*cloud, "removeFromLoadBalancerRule", {{"id", id}, {"virtualmachineids", kVm1}}, "POST").status, 530);
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"virtualmachineid", kVm2}}).body["count"], 1);

  // Deleted: gone from lists, a second delete carries 4350.
  EXPECT_EQ(RunJob(*cloud, "deleteLoadBalancerRule", {{"id", id}})["jobstatus"], 1);
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRules", {{"id", id}}).body, Json::object());
  // Listing the members of a deleted rule gives an empty object, not an error; only the second
  // delete fails.
  EXPECT_EQ(Call(*cloud, "listLoadBalancerRuleInstances", {{"id", id}}).body, Json::object());
  EXPECT_EQ(Call(*cloud, "deleteLoadBalancerRule", {{"id", id}}, "POST").body["oxerrorcode"], 4350);
}

TEST(OsimLoadBalancer, UpdateTakesCidrsOnlyFrom422) {
  struct Case {
    std::string version;
    std::string want_cidrs;
  };
  // The last row shows an older server: its update succeeds but leaves the cidrlist as created.
  // The 4.23 row makes sure that the check is "from 4.22 on" and not an exact match.
  const Case cases[] = {{"4.22.0.0", "10.0.0.0/8"}, {"4.23.1.0", "10.0.0.0/8"}, {"4.20.1.0", "0.0.0.0/0"}};
  for (const auto& c : cases) {
    auto cloud = NewCloud(SeedJson(c.version));
    std::string ipid = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}})["jobresult"]["ipaddress"]["id"];
    std::string id = RunJob(*cloud, "createLoadBalancerRule",
                            {{"algorithm", "roundrobin"}, {"name", "r"}, {"privateport", "1"}, {"publicport", "2"},
                             {"publicipid", ipid}, {"cidrlist", "0.0.0.0/0"}})["jobresult"]["loadbalancer"]["id"];
    Json up = RunJob(*cloud, "updateLoadBalancerRule",
                     {{"id", id}, {"algorithm", "source"}, {"protocol", "tcp"}, {"cidrlist", "10.0.0.0/8"}});
    ASSERT_EQ(up["jobstatus"], 1) << up;
    // The algorithm changes at every version, which shows that the update was applied even where
    // the cidrlist was ignored.
    EXPECT_EQ(up["jobresult"]["loadbalancer"]["algorithm"], "source");
    EXPECT_EQ(up["jobresult"]["loadbalancer"]["cidrlist"], c.want_cidrs) << c.version;
  }
}

TEST(OsimFirewallAndAcl, RulesOnAddressesAndTiers) {
  auto cloud = NewCloud();
  std::string ipid = RunJob(*cloud, "associateIpAddress", {{"networkid", kGuestNet}})["jobresult"]["ipaddress"]["id"];
  std::map<std::string, std::string> fw = {{"ipaddressid", ipid}, {"protocol", "tcp"}, {"startport", "80"},
                                           {"endport", "80"},     {"cidrlist", "10.0.0.0/8"}};
  Json made = RunJob(*cloud, "createFirewallRule", fw);
  ASSERT_EQ(made["jobstatus"], 1) << made;
  EXPECT_EQ(made["jobresult"]["firewallrule"]["startport"], "80");
  EXPECT_EQ(made["jobresult"]["firewallrule"]["ipaddress"], "198.51.100.10");
  // The same address, protocol, ports and source range make a duplicate, 537. Changing only the
  // source range, as below, makes a separate rule.
  EXPECT_EQ(Call(*cloud, "createFirewallRule", fw, "POST").status, 537);
  fw["cidrlist"] = "192.168.0.0/16";
  EXPECT_EQ(RunJob(*cloud, "createFirewallRule", fw)["jobstatus"], 1);
  fw["cidrlist"] = "300.0.0.0/8";
  // No part of an IPv4 address may exceed 255, so this range is a parameter error. The count of 2
  // below confirms that neither refused call left a rule.
  EXPECT_EQ(Call(*cloud, "createFirewallRule", fw, "POST").status, 431);
  Answer listed = Call(*cloud, "listFirewallRules", {{"ipaddressid", ipid}, {"listall", "true"}});
  ASSERT_EQ(listed.body["count"], 2);
  std::string fwid = listed.body["firewallrule"][0]["id"];
  EXPECT_EQ(RunJob(*cloud, "deleteFirewallRule", {{"id", fwid}})["jobresult"], (Json{{"success", true}}));
  EXPECT_EQ(Call(*cloud, "deleteFirewallRule", {{"id", fwid}}, "POST").body["oxerrorcode"], 4350);
  // Releasing the address takes its remaining firewall rules with it.
  EXPECT_EQ(RunJob(*cloud, "disassociateIpAddress", {{"id", ipid}})["jobstatus"], 1);
  // Two rules were made and one was deleted by hand, so exactly one was left for the release to
  // remove.
  EXPECT_EQ(cloud->State()["firewallrules"].size(), 0u);

  // ACL lists: the defaults and the tier's own.
  Answer lists = Call(*cloud, "listNetworkACLLists", {{"networkid", kTierNet}});
  ASSERT_EQ(lists.body["count"], 1);
  EXPECT_EQ(lists.body["networkacllist"][0]["name"], "tier-acl");
  EXPECT_EQ(Call(*cloud, "listNetworkACLLists", {{"name", "default_deny"}}).body["count"], 1);
  std::map<std::string, std::string> acl = {{"protocol", "tcp"},         {"aclid", kTierAcl},     {"action", "Allow"},
                                            {"cidrlist", "0.0.0.0/0"},   {"startport", "443"},    {"endport", "443"},
                                            {"networkid", kTierNet},     {"traffictype", "Ingress"}};
  Json item = RunJob(*cloud, "createNetworkACL", acl);
  ASSERT_EQ(item["jobstatus"], 1) << item;
  EXPECT_EQ(item["jobresult"]["networkacl"]["startport"], "443");
  // The call gave no number; as the first item of its list it is given 1.
  EXPECT_EQ(item["jobresult"]["networkacl"]["number"], 1);
  Answer items = Call(*cloud, "listNetworkACLs", {{"networkid", kTierNet}, {"listall", "true"}});
  EXPECT_EQ(items.body["count"], 1);
  std::string defaultAllow = Call(*cloud, "listNetworkACLLists", {{"name", "default_allow"}}).body["networkacllist"][0]["id"];
  acl["aclid"] = defaultAllow;
  // The tier's networkid is dropped so that the call names the default list alone.
  acl.erase("networkid");
  Answer refused = Call(*cloud, "createNetworkACL", acl, "POST");
  EXPECT_EQ(refused.status, 530);
  EXPECT_EQ(refused.body["errortext"], "Default ACL cannot be modified");
  std::string itemid = item["jobresult"]["networkacl"]["id"];
  EXPECT_EQ(RunJob(*cloud, "deleteNetworkACL", {{"id", itemid}})["jobstatus"], 1);
  EXPECT_EQ(Call(*cloud, "listNetworkACLs", {{"aclid", kTierAcl}}).body, Json::object());
}

TEST(OsimVolumes, AttachDetachResizeDelete) {
  auto cloud = NewCloud();
  // The return type is spelled out because the expression is a Json value; without it the lambda
  // would return Json and not the id as a string.
  auto newVolume = [&](const std::string& name) -> std::string {
    Json j = RunJob(*cloud, "createVolume",
                    {{"zoneid", kZone}, {"diskofferingid", kCustomOffering}, {"size", "1"}, {"name", name}});
    return j["jobresult"]["volume"]["id"];
  };
  std::vector<std::string> ids;
  // Four volumes are made but only the first three are attached in the loop; the last is kept to
  // show that a freed device id is used again.
  for (int i = 0; i < 4; ++i) ids.push_back(newVolume("pvc-" + std::to_string(i)));
  // Device ids count up from 1 and skip 3, which the CD-ROM drive holds.
  const int64_t want[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    Json att = RunJob(*cloud, "attachVolume", {{"id", ids[i]}, {"virtualmachineid", kVm1}});
    ASSERT_EQ(att["jobstatus"], 1) << att;
    EXPECT_EQ(att["jobresult"]["volume"]["deviceid"], want[i]);
    EXPECT_EQ(att["jobresult"]["volume"]["virtualmachineid"], kVm1);
    // A volume is "Allocated" after creation and becomes "Ready" once it has been attached.
    EXPECT_EQ(att["jobresult"]["volume"]["state"], "Ready");
  }
  Answer twice = Call(*cloud, "attachVolume", {{"id", ids[0]}, {"virtualmachineid", kVm2}}, "POST");
  EXPECT_EQ(twice.status, 530);
  EXPECT_NE(twice.body["errortext"].get<std::string>().find("already attached"), std::string::npos);
  // Deleting an attached volume fails with a code that does not read as "gone".
  Answer attached = Call(*cloud, "deleteVolume", {{"id", ids[1]}}, "POST");
  EXPECT_EQ(attached.status, 530);
  EXPECT_NE(attached.body["oxerrorcode"], 4350);
  // The raw text is searched as well, so that the code callers read as "gone" appears nowhere in
  // the reply, not even inside a message.
  EXPECT_EQ(attached.raw.find("4350"), std::string::npos);

  // This volume held device id 2, so detaching it frees that number for ids[3] below.
  Json det = RunJob(*cloud, "detachVolume", {{"id", ids[1]}});
  EXPECT_FALSE(det["jobresult"]["volume"].contains("virtualmachineid"));
  EXPECT_EQ(Call(*cloud, "detachVolume", {{"id", ids[1]}}, "POST").status, 530);
  // The freed device id is handed out again.
  EXPECT_EQ(RunJob(*cloud, "attachVolume", {{"id", ids[3]}, {"virtualmachineid", kVm1}})["jobresult"]["volume"]["deviceid"], 2);

  Json grown = RunJob(*cloud, "resizeVolume", {{"id", ids[1]}, {"size", "3"}});
  EXPECT_EQ(grown["jobresult"]["volume"]["size"], int64_t{3} << 30);
  // Going from 3 to 2 shrinks the volume, which is refused unless shrinkok is set, as in the next
  // call.
  EXPECT_EQ(Call(*cloud, "resizeVolume", {{"id", ids[1]}, {"size", "2"}}, "POST").status, 431);
  EXPECT_EQ(RunJob(*cloud, "resizeVolume", {{"id", ids[1]}, {"size", "2"}, {"shrinkok", "true"}})["jobstatus"], 1);

  Answer del = Call(*cloud, "deleteVolume", {{"id", ids[1]}});
  EXPECT_EQ(del.status, 200);
  // Deleting a volume answers at once without a job, and success is the string "true" here,
  // whereas jobs report the boolean true.
  EXPECT_EQ(del.body, (Json{{"success", "true"}}));
  Answer gone = Call(*cloud, "deleteVolume", {{"id", ids[1]}});
  EXPECT_EQ(gone.status, 431);
  EXPECT_EQ(gone.body["oxerrorcode"], 4350);
  EXPECT_EQ(Call(*cloud, "listVolumes", {{"id", ids[1]}}).body, Json::object());

  // Names are not unique; lookups by name see both.
  newVolume("pvc-0");
  EXPECT_EQ(Call(*cloud, "listVolumes", {{"name", "pvc-0"}}).body["count"], 2);
  // The machine holds ids[0], ids[2] and ids[3] besides its root disk, which makes four.
  EXPECT_EQ(Call(*cloud, "listVolumes", {{"virtualmachineid", kVm1}}).body["count"], 4);  // root disk too
}

TEST(OsimSnapshots, CreateListRestoreDelete) {
  auto cloud = NewCloud();
  std::string vol = RunJob(*cloud, "createVolume", {{"zoneid", kZone}, {"diskofferingid", kCustomOffering},
                                                    {"size", "4"}, {"name", "data"}})["jobresult"]["volume"]["id"];
  Json snap = RunJob(*cloud, "createSnapshot", {{"volumeid", vol}, {"name", "snap-1"}})["jobresult"]["snapshot"];
  // The snapshot takes its size from the volume, 4 GiB, expressed in bytes.
  EXPECT_EQ(snap["virtualsize"], int64_t{4} << 30);
  EXPECT_EQ(snap["volumeid"], vol);
  EXPECT_EQ(snap["zoneid"], kZone);
  // The time has a numeric offset without a colon, as in 2026-03-01T09:05:00+0000; a trailing Z
  // would not match.
  EXPECT_TRUE(std::regex_match(snap["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})")))
      << snap["created"];
  EXPECT_EQ(Call(*cloud, "listSnapshots", {{"volumeid", vol}}).body["count"], 1);
  EXPECT_EQ(Call(*cloud, "listSnapshots", {{"name", "SNAP-1"}}).body["count"], 1);

  // Neither zone nor offering is sent; both come from the snapshot. The requested size of 1 is
  // below the snapshot's 4 GiB, and the new volume gets the full 4.
  Json restored = RunJob(*cloud, "createVolume", {{"snapshotid", snap["id"]}, {"name", "copy"}, {"size", "1"}});
  ASSERT_EQ(restored["jobstatus"], 1) << restored;
  EXPECT_EQ(restored["jobresult"]["volume"]["size"], int64_t{4} << 30);
  EXPECT_EQ(restored["jobresult"]["volume"]["diskofferingid"], kCustomOffering);
  EXPECT_EQ(restored["jobresult"]["volume"]["zoneid"], kZone);

  EXPECT_EQ(RunJob(*cloud, "deleteSnapshot", {{"id", snap["id"]}})["jobresult"], (Json{{"success", true}}));
  Answer again = Call(*cloud, "deleteSnapshot", {{"id", snap["id"]}}, "POST");
  EXPECT_EQ(again.status, 431);
  EXPECT_EQ(again.body["oxerrorcode"], 4350);
}

// While its job runs a snapshot is listed, not yet backed up; a failed job leaves none.
TEST(OsimSnapshots, ListedBackingUpWhileTheJobRuns) {
  auto cloud = NewCloud();
  std::string vol = RunJob(*cloud, "createVolume", {{"zoneid", kZone}, {"diskofferingid", kCustomOffering},
                                                    {"size", "1"}, {"name", "data"}})["jobresult"]["volume"]["id"];
  cloud->PlanJobs("createSnapshot", {.never_finish = true}, 1);
  Answer first = Call(*cloud, "createSnapshot", {{"volumeid", vol}, {"name", "snap-slow"}}, "POST");
  ASSERT_EQ(first.status, 200) << first.body;
  Answer listed = Call(*cloud, "listSnapshots", {{"name", "snap-slow"}});
  ASSERT_EQ(listed.body["count"], 1) << listed.body;
  // The id from the first reply already names the listed snapshot, so a caller can follow it by id
  // or by name before the job ends.
  EXPECT_EQ(listed.body["snapshot"][0]["id"], first.body["id"]);
  EXPECT_EQ(listed.body["snapshot"][0]["state"], "BackingUp");
  EXPECT_EQ(listed.body["snapshot"][0]["volumeid"], vol);

  // The plan was good for one job, so this one runs normally even though the first is still
  // unfinished.
  Json done = RunJob(*cloud, "createSnapshot", {{"volumeid", vol}, {"name", "snap-fast"}});
  EXPECT_EQ(done["jobresult"]["snapshot"]["state"], "BackedUp");
  EXPECT_EQ(Call(*cloud, "listSnapshots", {{"name", "snap-fast"}}).body["snapshot"][0]["state"], "BackedUp");

  cloud->PlanJobs("createSnapshot", {.fail = true}, 1);
  EXPECT_EQ(RunJob(*cloud, "createSnapshot", {{"volumeid", vol}, {"name", "snap-failed"}})["jobstatus"], 2);
  EXPECT_EQ(Call(*cloud, "listSnapshots", {{"name", "snap-failed"}}).body, Json::object());

  // As the real server does, a plan may leave the failed snapshot listed in "Error".
  cloud->PlanJobs("createSnapshot", {.fail = true, .failed_state = "Error"}, 1);
  Json failed = RunJob(*cloud, "createSnapshot", {{"volumeid", vol}, {"name", "snap-error"}});
  EXPECT_EQ(failed["jobstatus"], 2);
  Answer kept = Call(*cloud, "listSnapshots", {{"name", "snap-error"}});
  ASSERT_EQ(kept.body["count"], 1) << kept.body;
  EXPECT_EQ(kept.body["snapshot"][0]["state"], "Error");
  // The failed job still names its snapshot in jobinstanceid, which lets a caller find the
  // leftover and delete it, as the next step does.
  EXPECT_EQ(kept.body["snapshot"][0]["id"], failed["jobinstanceid"]);
  EXPECT_EQ(RunJob(*cloud, "deleteSnapshot", {{"id", kept.body["snapshot"][0]["id"]}})["jobstatus"], 1);
}

TEST(OsimListing, VirtualMachinesByNameIdAndProject) {
  auto cloud = NewCloud();
  // Names compare without case, as the server's database does.
  Answer byName = Call(*cloud, "listVirtualMachines", {{"name", "node-2"}, {"listall", "true"}, {"details", "min,nics"}});
  ASSERT_EQ(byName.body["count"], 1);
  EXPECT_EQ(byName.body["virtualmachine"][0]["name"], "Node-2");
  EXPECT_EQ(byName.body["virtualmachine"][0]["nic"][0]["networkid"], kGuestNet);
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"id", kVm1}}).body["virtualmachine"][0]["zoneid"], kZone);
  // An empty id matches nothing rather than everything.
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"id", ""}}).body, Json::object());
  // Without projectid, a listing skips project resources, a lookup by id does not.
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"name", "tier-1"}}).body, Json::object());
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"id", kVmProject}}).body["count"], 1);
  // Adding projectid to a lookup by id narrows it: the project's machine is found, but kVm1, which
  // lies outside the project, is not.
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"id", kVmProject}, {"projectid", kProject}}).body["count"], 1);
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"id", kVm1}, {"projectid", kProject}}).body, Json::object());
  // The value -1 covers the projects but not the account's own machines, so one machine is found
  // and not all three.
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"projectid", "-1"}}).body["count"], 1);
  // A project that does not exist is a parameter error, unlike a name or id that merely matches
  // nothing.
  EXPECT_EQ(Call(*cloud, "listVirtualMachines", {{"projectid", "nope"}}).status, 431);
  EXPECT_EQ(Call(*cloud, "listProjects", {{"name", "proj"}}).body["project"][0]["id"], kProject);
  Answer nets = Call(*cloud, "listNetworks", {{"id", kTierNet}, {"listall", "true"}});
  EXPECT_EQ(nets.body["network"][0]["aclid"], kTierAcl);
  EXPECT_EQ(nets.body["network"][0]["vpcid"], kVpc);
  EXPECT_EQ(nets.body["network"][0]["service"][1]["name"], "NetworkACL");
}

TEST(OsimConcurrency, ParallelClientsNeverShareAnAddress) {
  // Twice as many threads as addresses compete, so exactly half of them must lose.
  constexpr int kPool = 8;
  auto cloud = NewCloud(SeedJson("4.22.0.0", kPool));
  // No count is given, and the plan has to serve all the jobs here. The pending poll keeps each
  // job open for a while, so that requests overlap.
  cloud->PlanJobs("", JobPlan{.pending_polls = 1});
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kPool; ++t) {
    threads.emplace_back([&] {
      Answer first = Call(*cloud, "associateIpAddress", {{"networkid", kGuestNet}}, "POST");
      // A client can lose in two ways, refused at the call or by a job that ends in failure. Both
      // count as lost, so the totals do not depend on timing.
      if (first.status != 200) {
        ++lost;
        return;
      }
      // Polls without sleeping, which is short because the plan ends a job on its second poll.
      for (;;) {
        Json job = Call(*cloud, "queryAsyncJobResult", {{"jobid", first.body["jobid"]}}).body;
        if (job["jobstatus"] == 0) continue;
        (job["jobstatus"] == 1 ? won : lost)++;
        return;
      }
    });
  }
  // The counters and the state are read only after all threads are done.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), kPool);
  EXPECT_EQ(lost.load(), kPool);
  std::set<std::string> owned;
  // The dump is kept in a variable because looping over an element of a temporary would leave a
  // dangling reference.
  const Json state = cloud->State();
  for (const auto& ip : state["publicips"]) {
    if (ip["state"] == "Allocated") {
      // Inserting into the set reports false for an address already seen, so one handed out twice
      // would fail here.
      EXPECT_TRUE(owned.insert(ip["ipaddress"]).second);
    }
  }
  EXPECT_EQ(owned.size(), static_cast<size_t>(kPool));
}

TEST(OsimSeed, RejectsBrokenSeeds) {
  struct Case {
    const char* name;
    Json seed;
    const char* text;
  };
  // Each seed starts from a valid one and breaks a single thing, so the message can be tied to
  // that change.
  Json noKeys = SeedJson();
  noKeys["accounts"][0].erase("secretkey");
  Json badRef = SeedJson();
  badRef["vms"][0]["nics"][0]["network"] = "nowhere";
  Json dupId = SeedJson();
  dupId["zones"].push_back({{"id", kZone}, {"name", "again"}});
  Json wrongType = SeedJson();
  wrongType["zones"] = "zone-1";
  const Case cases[] = {
      {"no secret", noKeys, "needs apikey and secretkey"},
      {"bad reference", badRef, "unknown network \"nowhere\""},
      {"duplicate id", dupId, "duplicate id"},
      {"wrong type", wrongType, "zones must be an array"},
      {"not an object", Json::array(), "must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = Cloud::FromSeed(c.seed);
    // This has to stop the test on failure: the error is read next, and a seed that was accepted
    // has none.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << c.name << ": " << r.error().Message();
  }
  // The state dump never shows secret keys.
  auto cloud = NewCloud();
  // Searching the whole dump as text finds the secret under any field name, not only the one used
  // in the seed.
  EXPECT_EQ(cloud->State().dump().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace ombrix_sim

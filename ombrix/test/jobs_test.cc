// Asynchronous jobs: the poll schedule, job failures, the timeout with the first reply, and
// the retries of the job-status query. The clock is fake: nothing sleeps for real.
#include <gtest/gtest.h>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

// Runs a client against a local test server with a fake clock. Creating or deleting a project is
// answered with job-1, and any other command is taken for a job-status query and answered from
// statuses.
struct JobFixture {
  // The handler's state comes before the server, so that its thread stops before the state goes.
  std::mutex mu;
  // Needs at least one entry before the first status query, as at() throws on an empty list. An
  // entry that starts with HTTP stands for a failed request instead of a job status.
  std::vector<std::string> statuses;  // the job-status replies in turn; the last one repeats
  int queries = 0;
  TestServer server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<OmbrixClient> client;

  explicit JobFixture(bool async = true) {
    client = newClient(server.URL(), "k", "test-secret", async, true, {WithClock(clock)});
    // The handler runs on the server's thread. The outer key of a reply need not match the
    // command: deleteProject gets the same createprojectresponse wrapper and the client still
    // reads its contents.
    server.OnRequest([this](const Request& r) {
      if (r.Command() == "createProject" || r.Command() == "deleteProject") {
        return Reply{200, R"({"createprojectresponse":{"jobid":"job-1","name":"first"}})"};
      }
      std::lock_guard<std::mutex> l(mu);
      // Stops at the last entry: with two statuses, queries 0, 1 and 2 get entries 0, 1 and 1.
      std::string body = statuses.at(std::min<std::size_t>(queries, statuses.size() - 1));
      ++queries;
      if (body.rfind("HTTP", 0) == 0) {
        return Reply{530, R"({"queryasyncjobresultresponse":{"errorcode":530,"errortext":"busy"}})"};
      }
      return Reply{200, R"({"queryasyncjobresultresponse":)" + body + "}"};
    });
  }
};

std::vector<milliseconds> Seconds(std::initializer_list<int> s) {
  std::vector<milliseconds> out;
  for (int x : s) out.push_back(milliseconds(x * 1000));
  return out;
}

// Four status queries with pauses of 1, 2 and 3 seconds between them; together with the creation
// that makes five requests. Status 3 is neither success nor failure here and is polled again like
// status 0. Fields in the job result are laid over the first reply, so a name the result lacks
// keeps its earlier value.
TEST(Jobs, SucceedsAfterPolls) {
  JobFixture f;
  f.statuses = {R"({"jobstatus":0})", R"({"jobstatus":3})", R"({"jobstatus":0})",
                R"({"jobstatus":1,"jobresult":{"project":{"id":"p1","vmrunning":2}}})"};
  auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
  ASSERT_TRUE(r) << r.error->Message();
  EXPECT_EQ(r->Id, "p1");
  EXPECT_EQ(r->Vmrunning, 2);
  EXPECT_EQ(r->JobID, "job-1");  // the job result has no jobid: the first reply's stays
  EXPECT_EQ(r->Name, "first");
  EXPECT_EQ(f.clock->Sleeps(), Seconds({1, 2, 3}));
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].Param("jobid"), "job-1");
}

TEST(Jobs, ImmediateSuccessDoesNotPause) {
  JobFixture f;
  f.statuses = {R"({"jobstatus":1,"jobresult":{"success":true,"displaytext":"ok"}})"};
  auto r = f.client->Project->DeleteProject(f.client->Project->NewDeleteProjectParams("x"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  // The first query is sent straight after the first reply, and the pause comes only after a
  // pending answer, so a finished job costs no sleep.
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(Jobs, PollScheduleAndTimeoutKeepsFirstReply) {
  JobFixture f;
  f.statuses = {R"({"jobstatus":0})"};
  // The limit is in seconds.
  f.client->AsyncTimeout(130);
  auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.TimedOut());
  EXPECT_TRUE(r.error->SameAs(AsyncTimeoutErr()));
  EXPECT_EQ(r.error->Message(), "Timeout while waiting for async job to finish");
  // A timeout is the one failure here that carries a value as well as an error: the caller still
  // gets the job's ID and can follow the job later.
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r->JobID, "job-1");
  EXPECT_EQ(r->Name, "first");
  // 1..15 s, then 15 s: pending at 120 s is not past 130; at 135 s it is.
  EXPECT_EQ(f.clock->Sleeps(), Seconds({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}));
}

TEST(Jobs, ZeroAndNegativeLimits) {
  // Time is compared in whole seconds of the clock, after each pending answer. With limit 0, the
  // first query ends at second 0, which is not past the limit; one pause later it is, so there are
  // two queries. If the first query moves the clock from 999 to 1001 ms, second 1 is already past
  // 0 and one query is enough. With limit -1, even second 0 is past.
  for (auto [limit, crossSecond, wantQueries] :
       {std::tuple{0, false, 2}, std::tuple{0, true, 1}, std::tuple{-1, false, 1}}) {
    JobFixture f;
    if (crossSecond) {
      // The first query crosses a whole second of the clock.
      f.clock->Advance(milliseconds(999));
    }
    f.statuses = {R"({"jobstatus":0})"};
    auto* clock = f.clock.get();
    // Takes the place of the fixture's handler, so that the clock can move while a status query is
    // being answered.
    f.server.OnRequest([&, clock, crossSecond](const Request& r) {
      if (r.Command() == "createProject") return Reply{200, R"({"r":{"jobid":"j"}})"};
      if (crossSecond) clock->Advance(milliseconds(2));
      std::lock_guard<std::mutex> l(f.mu);
      ++f.queries;
      return Reply{200, R"({"r":{"jobstatus":0}})"};
    });
    f.client->AsyncTimeout(limit);
    auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
    EXPECT_TRUE(r.TimedOut());
    EXPECT_EQ(f.queries, wantQueries) << limit << " " << crossSecond;
  }
}

// How each kind of failed job is worded. A text result is quoted as raw JSON, percent signs
// untouched; an object or an absent result follows the words Undefined error. A job reported as
// succeeded also fails if its result is absent or empty.
TEST(Jobs, FailedJobs) {
  struct {
    const char* status;
    // Part of the message to look for, not the whole of it.
    const char* want;
  } cases[] = {
      {R"({"jobstatus":2,"jobresulttype":"text","jobresult":"%d failed %s"})", R"("%d failed %s")"},
      {R"({"jobstatus":2,"jobresulttype":"object","jobresult":{"errorcode":530,"errortext":"no"}})",
       R"(Undefined error: {"errorcode":530,"errortext":"no"})"},
      {R"({"jobstatus":2})", "Undefined error: "},
      {R"({"jobstatus":1})", "invalid JSON"},  // succeeded without a result
      {R"({"jobstatus":1,"jobresult":{}})", "Unable to extract the raw value from:\n\n{}\n\n"},
  };
  for (const auto& c : cases) {
    JobFixture f;
    f.statuses = {c.status};
    auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
    ASSERT_FALSE(r.ok()) << c.status;
    // Unlike a timeout, a failed job does not hand back the first reply.
    EXPECT_FALSE(r.value.has_value()) << c.status;
    EXPECT_FALSE(r.TimedOut());
    EXPECT_NE(r.error->Message().find(c.want), std::string::npos) << r.error->Message();
  }
}

TEST(Jobs, TextualSuccessInJobResultFails) {
  JobFixture f;
  f.statuses = {R"({"jobstatus":1,"jobresult":{"success":"true"}})"};
  auto r = f.client->Project->DeleteProject(f.client->Project->NewDeleteProjectParams("x"));
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.value.has_value());
}

// A failed status query is tried up to three times, with 500 ms after each failure, the last
// included: three failures give three sleeps. These pauses are apart from the poll schedule, which
// starts at one second.
TEST(Jobs, StatusQueryRetries) {
  struct {
    std::vector<std::string> statuses;
    bool ok;
    std::vector<milliseconds> sleeps;
  } cases[] = {
      {{"HTTP", R"({"jobstatus":1,"jobresult":{"project":{}}})"}, true, {milliseconds(500)}},
      {{"HTTP", "HTTP", R"({"jobstatus":1,"jobresult":{"project":{}}})"}, true,
       {milliseconds(500), milliseconds(500)}},
      {{"HTTP"}, false, {milliseconds(500), milliseconds(500), milliseconds(500)}},
  };
  for (const auto& c : cases) {
    JobFixture f;
    f.statuses = c.statuses;
    auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(f.clock->Sleeps(), c.sleeps);
    if (!c.ok) {
      EXPECT_EQ(r.error->Message(), "Ombrix API error 530 (OXExceptionErrorCode: 0): busy");
      EXPECT_EQ(f.queries, 3);
    }
  }
  // A reply that does not decode is not retried.
  JobFixture f;
  // The status is a text where a number is needed. Asking again would bring the same answer, so
  // the error is returned after one query and without a pause.
  f.statuses = {R"({"jobstatus":"1"})"};
  auto r = f.client->Asyncjob->QueryAsyncJobResult(f.client->Asyncjob->NewQueryAsyncJobResultParams("j"));
  EXPECT_FALSE(r);
  EXPECT_EQ(f.queries, 1);
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

TEST(Jobs, ClientThatDoesNotWait) {
  JobFixture f(/*async=*/false);
  f.statuses = {R"({"jobstatus":0})"};
  auto r = f.client->Project->CreateProject(f.client->Project->NewCreateProjectParams("d", "n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->JobID, "job-1");
  // Only the creation reached the server: no status query followed, and the first reply is the
  // result.
  EXPECT_EQ(f.server.Count(), 1u);
}

// The ID is sent as a text but comes back as the number 3, and the field must accept that and give
// it as the text 3.
TEST(Jobs, ListAsyncJobsSendsManagementServerID) {
  JobFixture f;
  f.server.OnRequest([](const Request&) {
    return Reply{200, R"({"r":{"count":1,"asyncjobs":[{"jobid":"a","managementserverid":3}]}})"};
  });
  auto p = f.client->Asyncjob->NewListAsyncJobsParams();
  p.SetManagementserverid(UUID("ms-1"));
  auto r = f.client->Asyncjob->ListAsyncJobs(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AsyncJobs.at(0).Managementserverid.String(), "3");
  EXPECT_EQ(f.server.Requests().at(0).Param("managementserverid"), "ms-1");
}

}  // namespace
}  // namespace ombrix

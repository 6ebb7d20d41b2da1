// Lookup helpers (counts -1/0/1/N and their texts) and the project option.
#include <gtest/gtest.h>

#include <thread>

#include "ombrix/ombrix.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::Reply;
using testing::Request;
using testing::TestServer;

const char* kPid = "0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

struct Fixture {
  TestServer server;
  std::unique_ptr<OmbrixClient> client = NewAsyncClient(server.URL(), "k", "test-secret", true);
  void Answer(int status, std::string body) {
    server.OnRequest([=](const Request&) { return Reply{status, body}; });
  }
};

TEST(Lookup, ProjectIDCounts) {
  struct {
    const char* reply;
    std::string id;
    int count;
    std::string err;
  } cases[] = {
      {R"({"r":{}})", "", 0, "No match found for web: &{Count:0 Projects:[]}"},
      {R"({"r":{"count":0,"project":[]}})", "", 0, "No match found for web: &{Count:0 Projects:[]}"},
      {R"({"r":{"count":1,"project":[{"id":"1","name":"web-1"}]}})", "1", 1, ""},
      {R"({"r":{"count":1,"project":[]}})", "", 0, "No match found for web: &{Count:1 Projects:[]}"},
      {R"({"r":{"count":2,"project":[{"id":"1","name":"web-1"},{"id":"2","name":"web"}]}})", "2", 2, ""},
      {R"({"r":{"count":2,"project":[{"id":"1","name":"web-1"},{"id":"2","name":"Web"}]}})", "", 2,
       "Could not find an exact match for web: &{Count:2 Projects:[{Id:1 Name:web-1} {Id:2 Name:Web}]}"},
      {R"({"r":{"count":-1,"project":[{"id":"2","name":"web"}]}})", "", -1,
       "Could not find an exact match for web: &{Count:-1 Projects:[{Id:2 Name:web}]}"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Answer(200, c.reply);
    auto r = f.client->Project->GetProjectID("web");
    EXPECT_EQ(r.value, c.id) << c.reply;
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.error ? r.error->Message() : "", c.err) << c.reply;
    auto req = f.server.Requests().at(0);
    EXPECT_EQ(req.Param("name"), "web");
    EXPECT_FALSE(req.Has("keyword"));
  }
  // Two items named "web" and "Web": the exact one, case-sensitive.
  Fixture f;
  f.Answer(200, R"({"r":{"count":2,"project":[{"id":"1","name":"web"},{"id":"2","name":"Web"}]}})");
  EXPECT_EQ(f.client->Project->GetProjectID("Web").value, "2");
  // A failed request: count -1.
  f.Answer(530, R"({"r":{"errorcode":530,"errortext":"down"}})");
  auto r = f.client->Project->GetProjectID("web");
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.error->Message(), "Ombrix API error 530 (OXExceptionErrorCode: 0): down");
}

TEST(Lookup, ByIDCounts) {
  const std::string malformed =
      std::string("Invalid parameter id value=") + kPid +
      " due to incorrect long value format, or entity does not exist";
  struct {
    int status;
    std::string reply;
    bool found;
    int count;
    std::string err;
  } cases[] = {
      {200, R"({"r":{"count":1,"project":[{"id":"p","name":"n","vmtotal":4}]}})", true, 1, ""},
      {200, R"({"r":{"count":0}})", false, 0, std::string("No match found for ") + kPid + ": &{Count:0 Projects:[]}"},
      {200, R"({"r":{"count":2,"project":[{"id":"a"},{"id":"b"}]}})", false, 2,
       std::string("There is more then one result for Project UUID: ") + kPid + "!"},
      {431, R"({"r":{"errorcode":431,"errortext":")" + malformed + R"("}})", false, 0,
       std::string("No match found for ") + kPid + ": <nil>"},
      {431, R"({"r":{"errorcode":431,"errortext":"Invalid parameter id value=other due to incorrect long value format, or entity does not exist"}})",
       false, -1,
       "Ombrix API error 431 (OXExceptionErrorCode: 0): Invalid parameter id value=other due to incorrect long value format, or entity does not exist"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Answer(c.status, c.reply);
    auto r = f.client->Project->GetProjectByID(kPid);
    EXPECT_EQ(r.value.has_value(), c.found) << c.reply;
    EXPECT_EQ(r.count, c.count) << c.reply;
    EXPECT_EQ(r.error ? r.error->Message() : "", c.err) << c.reply;
    if (c.found) { EXPECT_EQ(r.value->Vmtotal, 4); }
    EXPECT_EQ(f.server.Requests().at(0).Param("id"), kPid);
  }
  Fixture f;
  f.Answer(200, R"({"r":{"count":2,"managementserver":[{"id":"a"},{"id":"b"}]}})");
  EXPECT_EQ(f.client->Management->GetManagementServerByID("m").error->Message(),
            "There is more then one result for ManagementServer UUID: m!");
}

TEST(Lookup, ByNameRunsBothLookups) {
  Fixture f;
  f.server.OnRequest([](const Request& r) {
    if (r.Has("name")) return Reply{200, R"({"r":{"count":1,"managementserver":[{"id":"m1","name":"a"}]}})"};
    return Reply{200, R"({"r":{"count":1,"managementserver":[{"id":"m1","name":"a","version":"4"}]}})"};
  });
  auto r = f.client->Management->GetManagementServerByName("a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->Version, "4");
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Param("id"), "m1");

  Fixture g;
  g.Answer(200, R"({"r":{"count":0}})");
  auto miss = g.client->Project->GetProjectByName("nope");
  EXPECT_EQ(miss.count, 0);
  EXPECT_EQ(miss.error->Message(), "No match found for nope: &{Count:0 Projects:[]}");
  EXPECT_EQ(g.server.Count(), 1u);
}

TEST(Lookup, OptionsRunFirstAndFailuresStopTheRequest) {
  Fixture f;
  f.Answer(200, R"({"r":{"count":1,"project":[{"id":"1","name":"web"}]}})");
  std::vector<std::string> order;
  f.client->DefaultOptions({[&](OmbrixClient&, ParamsBase&) {
    order.push_back("default");
    return base::Ok();
  }});
  auto r = f.client->Project->GetProjectID("web", {[&](OmbrixClient&, ParamsBase& p) {
                                              order.push_back("call");
                                              return p.setValue_("keyword", std::string("k"));
                                            }});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"default", "call"}));
  EXPECT_EQ(f.server.Requests().at(0).Param("keyword"), "k");
  EXPECT_EQ(f.client->Options().size(), 1u);  // per-call options are not kept

  f.client->DefaultOptions({[](OmbrixClient&, ParamsBase&) { return base::Fail("option broke"); }});
  std::size_t before = f.server.Count();
  auto bad = f.client->Project->GetProjectByID(kPid);
  EXPECT_EQ(bad.count, -1);
  EXPECT_EQ(bad.error->Message(), "option broke");
  auto bad2 = f.client->Management->GetManagementServerID("x");
  EXPECT_EQ(bad2.count, -1);
  EXPECT_EQ(f.server.Count(), before);
}

TEST(WithProject, ResolvesANameOnceAcrossThreads) {
  Fixture f;
  f.server.OnRequest([](const Request& r) {
    if (r.Command() == "listProjects") {
      return Reply{200, std::string(R"({"r":{"count":1,"project":[{"id":")") + kPid + R"(","name":"team"}]}})"};
    }
    return Reply{200, R"({"r":{"count":1,"projectinvitation":[{"id":"i1"}]}})"};
  });
  auto opt = WithProject("team");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (f.client->Project->GetProjectInvitationByID("i1", {opt}).ok()) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 24);
  int projectLookups = 0;
  for (const auto& r : f.server.Requests()) {
    if (r.Command() == "listProjects") {
      ++projectLookups;
      EXPECT_EQ(r.Param("name"), "team");
    } else {
      EXPECT_EQ(r.Param("projectid"), kPid);
    }
  }
  EXPECT_EQ(projectLookups, 1);
}

TEST(WithProject, IdsEmptyAndRecordsWithoutProject) {
  Fixture f;
  f.Answer(200, R"({"r":{"count":1,"projectinvitation":[{"id":"i1"}],"project":[{"id":"p","name":"p"}]}})");
  EXPECT_TRUE(f.client->Project->GetProjectInvitationByID("i1", {WithProject(kPid)}).ok());
  EXPECT_TRUE(f.client->Project->GetProjectInvitationByID("i1", {WithProject("")}).ok());
  EXPECT_TRUE(f.client->Project->GetProjectID("p", {WithProject("some-name")}).ok());
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // no project lookup for an id, an empty text or a foreign record
  EXPECT_EQ(reqs[0].Param("projectid"), kPid);
  EXPECT_FALSE(reqs[1].Has("projectid"));
  EXPECT_FALSE(reqs[2].Has("projectid"));

  // A failed lookup is the option's error; the option keeps its text and tries again later.
  Fixture g;
  g.Answer(200, R"({"r":{"count":0}})");
  auto opt = WithProject("ghost");
  ListProjectInvitationsParams p;
  auto st = opt(*g.client, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "No match found for ghost: &{Count:0 Projects:[]}");
  EXPECT_FALSE(p.GetProjectid().second);
  EXPECT_FALSE(opt(*g.client, p));
  EXPECT_EQ(g.server.Count(), 2u);
}

}  // namespace
}  // namespace ombrix

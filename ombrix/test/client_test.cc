// The client against a local test server: request forms, signatures, error replies,
// connection reuse, cookies and free-form commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/metrics.h"
#include "ombrix/ombrix.h"
#include "ombrix_sim/cloud.h"
#include "ombrix_sim/server.h"
#include "http.h"
#include "test_server.h"

namespace ombrix {
namespace {

using testing::FakeClock;
using testing::Reply;
using testing::Request;
using testing::TestServer;

// Signature checks in the tests rest on this key and secret: requests are compared with
// "the-api-key" and judged by the test server's signatureOK. The true is the certificate check
// flag, the same argument that TLSWithAndWithoutVerification varies, and it has no effect on the
// plain http URL used here.
std::unique_ptr<OmbrixClient> Client(const TestServer& s, std::vector<ClientOption> opts = {}) {
  return NewAsyncClient(s.URL(), "the-api-key", "test-secret", true, std::move(opts));
}

TEST(Client, NewClientDefaults) {
  // The address only has to be well formed, because this test sends no request.
  auto c = NewAsyncClient("http://127.0.0.1:1/", "k", "s", false);
  EXPECT_FALSE(c->HTTPGETOnly);
  EXPECT_FALSE(c->SignatureVersion3);
  EXPECT_TRUE(c->Async());
  EXPECT_EQ(c->JobTimeout(), 300);
  EXPECT_TRUE(c->Options().empty());
  int n = 0;
// M is both the member's name and, with Service appended, the type it is cast to, so a pointer
// stored under the wrong name shows up in review of the list. ASSERT_NE comes first because the
// next line dereferences the member. Each service must point back at the client that owns it, and
// n counts the expansions, so adding or removing a service means changing the 97 below.
#define CHECK_MEMBER(M)                                                   \
  ASSERT_NE(c->M, nullptr) << #M;                                         \
  EXPECT_EQ(static_cast<M##Service*>(c->M.get())->ox, c.get()) << #M;     \
  ++n;
  OMBRIX_SERVICE_MEMBERS(CHECK_MEMBER)
#undef CHECK_MEMBER
  EXPECT_EQ(n, 97);
  // With false as the fourth argument newClient gives a client that reports itself as not
  // asynchronous, unlike the ones from NewAsyncClient.
  EXPECT_FALSE(newClient("", "", "", false, true)->Async());

  // DefaultOptions replaces the list instead of adding to it: one option gives a size of 1, and a
  // call with no arguments leaves the list empty again.
  c->DefaultOptions({[](OmbrixClient&, ParamsBase&) { return base::Ok(); }});
  EXPECT_EQ(c->Options().size(), 1u);
  c->DefaultOptions();
  EXPECT_TRUE(c->Options().empty());
  c->AsyncTimeout(7);
  EXPECT_EQ(c->JobTimeout(), 7);
}

TEST(Client, OptionsRunBeforeServices) {
  TestServer s;
  // Starts as true so that the test also fails if the option is never run.
  bool sawService = true;
  auto c = Client(s, {[&](OmbrixClient& oc) {
                        oc.HTTPGETOnly = true;
                        // The option runs while the client is still being built, when the service
                        // pointers are null. An option may therefore set fields such as
                        // HTTPGETOnly but must not call a service.
                        sawService = oc.Project != nullptr;
                      }});
  EXPECT_FALSE(sawService);
  s.OnRequest([](const Request&) { return Reply{200, R"({"r":{"id":"p","projectid":"x"}})"}; });
  auto r = c->Project->CreateProjectRolePermission(
      c->Project->NewCreateProjectRolePermissionParams("allow", "x", "r", "listZones"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id, "p");
  // The option set HTTPGETOnly before the services existed, and the GET shows that the setting
  // outlived the rest of the construction.
  EXPECT_EQ(s.Requests().at(0).method, "GET");
}

// Awkward values in both request forms, with and without the signature version.
TEST(Client, SignedRoundTripBothForms) {
  TestServer s;
  // The clock is fixed so that the expiry time in the version 3 requests can be compared as exact
  // text.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(
      std::chrono::seconds(1772355900)));  // 2026-03-01T09:05:00Z
  // The two replies differ in depth: the list reply has its fields directly under the outer key,
  // while the create reply wraps the role once more in "projectrole", which the client must also
  // remove for Id to be "r1".
  s.OnRequest([](const Request& r) {
    if (r.Command() == "listProjects") return Reply{200, R"({"listprojectsresponse":{"count":0}})"};
    return Reply{200, R"({"createprojectroleresponse":{"projectrole":{"id":"r1"}}})"};
  });
  const std::string awkward = "a b*c+d~ü/=&?%'x";
  struct Case {
    bool getOnly, sv3;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& cs : cases) {
    auto c = Client(s, {WithClock(clock)});
    c->HTTPGETOnly = cs.getOnly;
    c->SignatureVersion3 = cs.sv3;
    // One server serves all four rounds and its record keeps growing, so this round's two requests
    // are found at before and before + 1.
    std::size_t before = s.Count();

    auto lp = c->Project->NewListProjectsParams();
    lp.SetName(awkward);
    // Each pair is sent as two indexed parameters, tags[i].key and tags[i].value, so a key travels
    // as a value and needs the same escaping.
    lp.SetTags({{"a&b=c d", "v&w"}, {"ü", "*"}});
    ASSERT_TRUE(c->Project->ListProjects(lp));
    auto role = c->Project->NewCreateProjectRoleParams(awkward, "pid");
    role.SetDescription("  leading and trailing  ");
    auto rr = c->Project->CreateProjectRole(role);
    ASSERT_TRUE(rr) << rr.error().Message();
    EXPECT_EQ(rr->Id, "r1");

    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const Request& get = reqs[before];
    const Request& post = reqs[before + 1];
    EXPECT_EQ(get.method, "GET");
    // The list command goes out as GET in every round, while the create command is a POST unless
    // HTTPGETOnly is set.
    EXPECT_EQ(post.method, cs.getOnly ? "GET" : "POST");
    for (const Request* r : {&get, &post}) {
      // The parameters are in the query for GET and in the body for POST, so the failure text
      // prints both.
      EXPECT_TRUE(r->signatureOK) << r->method << " " << r->rawQuery << r->body;
      EXPECT_EQ(r->Param("apiKey"), "the-api-key");
      EXPECT_EQ(r->Param("response"), "json");
      EXPECT_EQ(r->Has("signatureversion"), cs.sv3);
      EXPECT_EQ(r->Has("expires"), cs.sv3);
      if (cs.sv3) {
        EXPECT_EQ(r->Param("signatureversion"), "3");
        // The expiry is 15 minutes after the fixed clock: 09:05:00 becomes 09:20:00.
        EXPECT_EQ(r->Param("expires"), "2026-03-01T09:20:00Z");
      }
      EXPECT_TRUE(r->expect.empty());
    }
    EXPECT_EQ(get.Param("name"), awkward);
    // The map keys arrive as keys: they added no parameter of their own.
    EXPECT_EQ(get.Param("tags[0].key"), "a&b=c d");
    EXPECT_EQ(get.Param("tags[0].value"), "v&w");
    EXPECT_EQ(get.Param("tags[1].key"), "ü");
    // With the "&" left unescaped, the key "a&b=c d" would have been split and "b" would have
    // arrived as a parameter with the value "c d".
    EXPECT_FALSE(get.Has("b"));
    // rfind with position 0 is a prefix test. Parameters are sent sorted by name, which puts
    // apiKey and then command at the front.
    EXPECT_EQ(get.rawQuery.rfind("apiKey=the-api-key&command=listProjects", 0), 0u) << get.rawQuery;
    EXPECT_EQ(post.Param("name"), awkward);
    EXPECT_EQ(post.Param("description"), "  leading and trailing  ");
    EXPECT_EQ(post.Param("command"), "createProjectRole");
  }
}

// Fixed vectors worked out apart from the library: the exact text sent and its signature, for
// both forms, with and without the signature version, over values that every escaping rule
// touches (space, "+", "~", "*", brackets in names and values, reserved and non-ASCII bytes).
TEST(Client, SignatureVectors) {
  // HMAC-SHA1 itself (RFC 2202, cases 1 and 2), in Base64.
  EXPECT_EQ(Sign(std::string(20, '\x0b'), "Hi There"), "thcxhlUFcmTii8C2+zeMjvFGvgA=");
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  // This is the encoding of the GET query: a space becomes %20 and "+" becomes %2B, while "*" and
  // "~" stay as they are.
  EXPECT_EQ(EncodeValues({{"command", {"listZones"}}, {"name", {"a b*c+d~"}}, {"response", {"json"}}}),
            "command=listZones&name=a%20b*c%2Bd~&response=json");

  TestServer s;
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(
      std::chrono::seconds(1772355900)));  // 2026-03-01T09:05:00Z
  // The two forms differ in more than the method. GET leaves the brackets in names alone, writes a
  // space as %20, keeps "*" and appends the signature after the sorted parameters. POST escapes
  // the brackets as %5B and %5D, writes a space as "+" and "*" as %2A, and sorts the signature in
  // with the rest, so it lands between response and signatureversion or tags. In both, the Base64
  // signature is itself escaped, for example "=" as %3D.
  struct {
    bool post, sv3;
    const char* sent;
  } cases[] = {
      {false, false,
       "apiKey=the-api-key&command=listZones&details[0].value=%2F%3D%26%3F%25&keyword=%C3%BC%E6%97%A5%20%5Bx%5D"
       "&name=a%20b*c%2Bd~&response=json&tags[0].key=k%281%29%21%27&signature=yc9FS4aCCA%2F7brd%2B9lfKoug7zJQ%3D"},
      {false, true,
       "apiKey=the-api-key&command=listZones&details[0].value=%2F%3D%26%3F%25&expires=2026-03-01T09%3A20%3A00Z"
       "&keyword=%C3%BC%E6%97%A5%20%5Bx%5D&name=a%20b*c%2Bd~&response=json&signatureversion=3"
       "&tags[0].key=k%281%29%21%27&signature=JYer3yB42ns9VjOR9ZgDndyorl4%3D"},
      {true, false,
       "apiKey=the-api-key&command=createZone&details%5B0%5D.value=%2F%3D%26%3F%25&keyword=%C3%BC%E6%97%A5+%5Bx%5D"
       "&name=a+b%2Ac%2Bd~&response=json&signature=x17J5YrNqgWVQz5kJfpzNICzCMk%3D&tags%5B0%5D.key=k%281%29%21%27"},
      {true, true,
       "apiKey=the-api-key&command=createZone&details%5B0%5D.value=%2F%3D%26%3F%25&expires=2026-03-01T09%3A20%3A00Z"
       "&keyword=%C3%BC%E6%97%A5+%5Bx%5D&name=a+b%2Ac%2Bd~&response=json&signature=6LG%2F8MsXfDp%2FYLfYRvZG334aclU%3D"
       "&signatureversion=3&tags%5B0%5D.key=k%281%29%21%27"},
  };
  for (const auto& c : cases) {
    auto cl = Client(s, {WithClock(clock)});
    cl->SignatureVersion3 = c.sv3;
    // The names are given out of order, and the expected texts have them sorted. The bytes in
    // keyword are UTF-8 and are escaped one by one, so the first character becomes %C3%BC.
    // Brackets inside a value are escaped even in the GET form, which spares only those in names.
    Values v{{"name", {"a b*c+d~"}},
             {"keyword", {"\xc3\xbc\xe6\x97\xa5 [x]"}},
             {"tags[0].key", {"k(1)!'"}},
             {"details[0].value", {"/=&?%"}}};
    std::size_t before = s.Count();
    ASSERT_TRUE(c.post ? cl->newPostRequest("createZone", v) : cl->newRequest("listZones", v));
    const Request r = s.Requests().at(before);
    EXPECT_EQ(r.method, c.post ? "POST" : "GET");
    // The comparison is of the raw text, not the decoded parameters, so a change of order or
    // escaping fails here even if a server would still accept the request.
    EXPECT_EQ(c.post ? r.body : r.rawQuery, c.sent);
  }
}

TEST(Client, RawRequestSignatureParameterAndDuplicates) {
  TestServer s;
  auto c = Client(s);
  Values get{{"n", {"x y", "x+y"}}, {"a", {"*"}}};
  ASSERT_TRUE(c->newRequest("listZones", get));
  // Both calls write into the caller's Values, but not alike: after a GET it has gained the
  // command and no signature, while after a POST it holds the signature too. This matters to a
  // caller that uses the same Values again.
  EXPECT_FALSE(get.contains("signature"));
  EXPECT_EQ(get.at("command"), std::vector<std::string>{"listZones"});
  Values post{{"n", {"1", "2"}}};
  ASSERT_TRUE(c->newPostRequest("createZone", post));
  EXPECT_TRUE(post.contains("signature"));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r.signatureOK) << r.rawQuery << r.body;
  // A name with two values is sent as two parameters in the order of the list, and the signature
  // must cover both.
  EXPECT_EQ(reqs[0].params.count("n"), 2u);
  EXPECT_NE(reqs[0].rawQuery.find("n=x%20y&n=x%2By"), std::string::npos) << reqs[0].rawQuery;
  EXPECT_EQ(reqs[1].method, "POST");
}

// Index of the map key escaping: an attempt to smuggle a parameter through a key.
TEST(Client, MapKeyCannotAddParameter) {
  TestServer s;
  auto c = Client(s);
  // GET is the form that leaves brackets in names unescaped, so it has to show that "&" and "=" in
  // a name are still escaped.
  c->HTTPGETOnly = true;
  CustomServiceParams p;
  p.SetParam("details", std::map<std::string, std::string>{{"x&command=deleteZone&y", "1"}});
  Any out;
  ASSERT_TRUE(c->Custom->CustomRequest("listZones", p, out));
  auto r = s.Requests().at(0);
  EXPECT_TRUE(r.signatureOK);
  EXPECT_EQ(r.Command(), "listZones");
  EXPECT_EQ(r.params.count("command"), 1u);
  // For details the map key becomes part of the parameter name, after the index, instead of a
  // value of its own as with tags. The whole key comes back as one name, so the embedded command
  // stayed text.
  EXPECT_EQ(r.Param("details[0].x&command=deleteZone&y"), "1");
}

TEST(Client, ErrorReplies) {
  TestServer s;
  auto c = Client(s);
  // The cases cover an error with both codes; a key in another letter case, with no oxerrorcode
  // (shown as 0) and with "%d %s" in the text, which must come through unformatted; an object with
  // no outer key to unwrap; a reply that is not JSON; and an error code of the wrong JSON type, a
  // string, which is reported as a decoding failure and not read as 431.
  struct Case {
    Reply reply;
    std::string want;  // exact text, or a part of it when `part`
    bool part;
  } cases[] = {
      {{431, R"({"listzonesresponse":{"errorcode":431,"oxerrorcode":4350,"errortext":"x"}})"},
       "Ombrix API error 431 (OXExceptionErrorCode: 4350): x", false},
      {{530, R"({"r":{"ErrorCode":530,"errortext":"%d %s"}})"},
       "Ombrix API error 530 (OXExceptionErrorCode: 0): %d %s", false},
      {{200, "{}"}, "Unable to extract the raw value from:\n\n{}\n\n", false},
      {{500, "<html><body>Bad gateway</body></html>", "text/html"}, "invalid JSON", true},
      {{530, R"({"r":{"errorcode":"431"}})"}, "cannot decode JSON string into OXError.ErrorCode", true},
  };
  for (const auto& cs : cases) {
    // Capturing cs by reference works because the request is finished before the loop moves on,
    // and the next round installs a new handler.
    s.OnRequest([&](const Request&) { return cs.reply; });
    Values v;
    auto r = c->newRequest("listZones", v);
    ASSERT_FALSE(r) << cs.want;
    if (cs.part) {
      EXPECT_NE(r.error().Message().find(cs.want), std::string::npos) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), cs.want);
    }
  }
  // A 200 reply is returned whatever it holds.
  s.OnRequest([](const Request&) { return Reply{200, R"({"r":{"errorcode":1}})"}; });
  Values v;
  // The text returned is the value under the outer key, with the "r" wrapper already removed.
  EXPECT_EQ(*c->newRequest("listZones", v), R"({"errorcode":1})");
}

TEST(Client, APageInsteadOfTheApiNamesTheStatusAndTheUrl) {
  TestServer s;
  auto c = Client(s);
  struct Case {
    Reply reply;
    std::string want;  // a part of the message
  } cases[] = {
      {{404, "<html><body>Not Found</body></html>", "text/html"}, "HTTP 404 with a reply that is not an API answer: "},
      {{200, "\n  <!DOCTYPE html><html>Console</html>", "text/html"}, "HTTP 200 with a reply"},
      {{502, "<html>Bad Gateway</html>", "text/html"}, "HTTP 502 with a reply that is not an API answer: the "
                                                        "management server, or a proxy in front of it, failed"},
  };
  // The 200 case starts with a line break and spaces, so a page must be recognised behind leading
  // white space and whatever the status. The handler is replaced for each round.
  for (const auto& cs : cases) {
    s.OnRequest([&](const Request&) { return cs.reply; });
    Values v;
    auto r = c->newRequest("listZones", v);
    ASSERT_FALSE(r);
    const std::string m = r.error().Message();
    EXPECT_NE(m.find(cs.want), std::string::npos) << m;
    // A 502 points to a failing server or proxy and not to a wrong address, so the hint to check
    // api-url is expected for the other statuses only.
    if (cs.reply.status != 502) {
      EXPECT_NE(m.find(s.URL() + " is not the management server's API endpoint (check api-url)"), std::string::npos) << m;
    }
    EXPECT_NE(m.find("invalid JSON"), std::string::npos) << m;
    // A GET carries the key and signature in its URL, so the message may name the endpoint but not
    // the query. Looking for the parameter names as well as the values catches a query that was
    // copied in part.
    for (const char* secret : {"the-api-key", "test-secret", "signature", "apiKey"}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << secret << ": " << m;
    }
  }
}

TEST(Client, ShownUrlsLeaveOutTheWholePassword) {
  // A refused api-url, and a reply from a server that is not the API, both name the URL.
  for (const char* userinfo : {"user:secret@", "user:p@ss@", "user:p/?#@s@", "user@"}) {
    SCOPED_TRACE(userinfo);
    for (const char* url : {"%shost/client/api", "ftp://%shost/client/api"}) {
      auto st = CheckAPIURL(fmt::format(fmt::runtime(url), userinfo));
      ASSERT_FALSE(st);
      const std::string m = st.error().Message();
      EXPECT_NE(m.find("host/client/api"), std::string::npos) << m;
      EXPECT_EQ(m.find('@'), std::string::npos) << m;
      EXPECT_EQ(m.find("user"), std::string::npos) << m;
    }
    // curl takes only a percent-encoded '@' or '/' in the user information.
    std::string_view u(userinfo);
    // The first "@" must also be the last character and there must be no "/". Of the four values,
    // "user:secret@" and "user@" go on to a real request.
    if (u.find('/') != std::string_view::npos || u.find('@') != u.size() - 1) continue;
    TestServer s;
    const std::string base = s.URL();
    const std::string withUser = base.substr(0, 7) + userinfo + base.substr(7);
    auto c = NewAsyncClient(withUser, "the-api-key", "test-secret", true, {});
    s.OnRequest([](const Request&) { return Reply{404, "<html>Not Found</html>", "text/html"}; });
    Values v;
    auto r = c->newRequest("listZones", v);
    ASSERT_FALSE(r);
    const std::string m = r.error().Message();
    // The message must show the URL as it was before the user information was put in, still naming
    // the host and path.
    EXPECT_NE(m.find(base + " is not the management server's API endpoint"), std::string::npos) << m;
    EXPECT_EQ(m.find('@'), std::string::npos) << m;
  }
}

TEST(Client, UserAgentCarriesTheReleaseVersionAndCommit) {
  TestServer s;
  auto c = Client(s);
  s.OnRequest([](const Request&) { return Reply{200, R"({"r":{"count":0}})"}; });
  Values v;
  ASSERT_TRUE(c->newRequest("listZones", v));
  // program_invocation_short_name is the C library's name of the running program, so the expected
  // text follows the name of the test binary.
  EXPECT_EQ(s.Requests().at(0).userAgent, base::build::UserAgent(program_invocation_short_name));
  // The equality above would hold even if UserAgent itself left something out, so the version and
  // the commit are looked for separately, each with the punctuation around it.
  EXPECT_NE(s.Requests().at(0).userAgent.find(std::string("/") + base::build::kVersion + " (linux/"), std::string::npos);
  EXPECT_NE(s.Requests().at(0).userAgent.find(std::string(") ombrix/") + base::build::kGitCommit), std::string::npos);
}

TEST(Client, RequestMetricsByCommand) {
  TestServer s;
  auto c = Client(s);
  // Reads one value out of the text export. The line break in front and the space behind make the
  // match cover a whole series name with its labels, and the + 2 skips those two characters to
  // reach the number. A series that has not been recorded yet counts as 0.
  auto sample = [](const std::string& series) {
    std::string text = base::metrics::DefaultRegistry().Gather();
    auto pos = text.find("\n" + series + " ");
    return pos == std::string::npos ? 0.0 : std::stod(text.substr(pos + series.size() + 2));
  };
  // The registry is shared by the whole process, so values are taken before the requests and
  // compared as differences. The command name is made up for this test to keep other tests out of
  // its series.
  const double ok0 = sample(R"(ombrix_api_requests_total{code="200",command="listMetricsProbe"})");
  const double err0 = sample(R"(ombrix_api_request_errors_total{command="listMetricsProbe"})");
  s.OnRequest([](const Request&) { return Reply{200, R"({"r":{"count":0}})"}; });
  Values v;
  ASSERT_TRUE(c->newRequest("listMetricsProbe", v));
  s.OnRequest([](const Request&) { return Reply{431, R"({"r":{"errorcode":431,"errortext":"x"}})"}; });
  Values w;
  ASSERT_FALSE(c->newRequest("listMetricsProbe", w));
  EXPECT_EQ(sample(R"(ombrix_api_requests_total{code="200",command="listMetricsProbe"})"), ok0 + 1);
  EXPECT_EQ(sample(R"(ombrix_api_requests_total{code="431",command="listMetricsProbe"})"), 1);
  // An error reply is counted twice, under its status code among the requests and again among the
  // errors, while the duration is recorded for the successful and the failed request alike.
  EXPECT_EQ(sample(R"(ombrix_api_request_errors_total{command="listMetricsProbe"})"), err0 + 1);
  EXPECT_EQ(sample(R"(ombrix_api_request_duration_seconds_count{command="listMetricsProbe"})"), ok0 + 2);
}

TEST(Client, TransportErrorsNeverShowTheRequest) {
  int port;
  {
    TestServer s;  // a port that is closed once the server is gone
    port = std::stoi(s.URL().substr(17, s.URL().find('/', 17) - 17));
  }
  auto c = NewAsyncClient("http://127.0.0.1:" + std::to_string(port) + "/client/api", "secret-api-key",
                          "s", true);
  // GET has the key, command and signature in the URL and POST has them in the body, so a
  // transport error could repeat them in different ways and both are tried.
  for (bool post : {false, true}) {
    Values v{{"name", {"x"}}};
    auto r = c->newRawRequest("listZones", post, v);
    ASSERT_FALSE(r);
    const auto& m = r.error().Message();
    EXPECT_EQ(m.find("secret-api-key"), std::string::npos) << m;
    EXPECT_EQ(m.find("signature"), std::string::npos) << m;
    EXPECT_EQ(m.find("listZones"), std::string::npos) << m;
  }
}

TEST(Client, ConnectionsAreReused) {
  TestServer s;
  auto c = Client(s);
  // Even rounds are POST and odd ones GET, so the single connection must survive a change of
  // method as well as repeated use.
  for (int i = 0; i < 20; ++i) {
    Values v;
    ASSERT_TRUE(c->newRawRequest("listZones", i % 2 == 0, v));
  }
  EXPECT_EQ(s.Connections(), 1u);

  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // The client is shared by the threads but each request has its own Values, because the
        // call writes the command into it.
        Values v;
        if (c->newRequest("listZones", v)) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
  // At most one connection for each of the 8 threads, plus the one left from the first loop.
  EXPECT_LE(s.Connections(), 9u);
}

TEST(Client, CookiesAreKept) {
  TestServer s;
  s.OnRequest([](const Request& r) {
    Reply rep{200, R"({"x":{}})"};
    // The cookie is offered only to a request that came without one, so the second request can
    // have it only if the client kept it.
    if (r.cookie.empty()) rep.headers.push_back({"Set-Cookie", "sessionkey=abc; Path=/"});
    return rep;
  });
  auto c = Client(s);
  for (int i = 0; i < 2; ++i) {
    Values v;
    ASSERT_TRUE(c->newRequest("listZones", v));
  }
  auto reqs = s.Requests();
  EXPECT_EQ(reqs.at(0).cookie, "");
  EXPECT_EQ(reqs.at(1).cookie, "sessionkey=abc");
}

TEST(Client, ProxyFromEnvironment) {
  // The fields are the proxy for http, the proxy for https and the list of exceptions. The blank
  // after the comma must not become part of the ".corp" entry.
  detail::ProxyEnv env{"http://proxy:3128", "http://sproxy:3128", "internal.example, .corp"};
  EXPECT_EQ(env.For("http://mgmt.example:8080/client/api"), "http://proxy:3128");
  EXPECT_EQ(env.For("https://mgmt.example/client/api"), "http://sproxy:3128");
  // An empty result means a direct connection. A plain name in the list also covers the hosts
  // below it.
  EXPECT_EQ(env.For("https://a.internal.example/x"), "");
  EXPECT_EQ(env.For("https://x.corp/x"), "");
  // Loopback addresses and localhost go direct although the list does not name them.
  EXPECT_EQ(env.For("http://127.0.0.1:8080/x"), "");
  EXPECT_EQ(env.For("http://localhost/x"), "");
}

TEST(Client, NoProxyEntries) {
  struct {
    const char* list;
    const char* url;
    bool direct;
  } cases[] = {
      {"*", "https://mgmt.example/x", true},
      {" * ", "http://10.1.2.3/x", true},
      {"10.0.0.0/8", "http://10.200.3.4:8080/x", true},
      {"10.0.0.0/8", "http://11.0.0.1/x", false},
      {"10.0.0.0/8", "http://10.example/x", false},  // a range matches IP hosts only
      {"192.168.1.0/24", "http://192.168.1.255/x", true},
      {"192.168.1.0/24", "http://192.168.2.1/x", false},
      {"172.16.0.0/12", "http://172.31.255.1/x", true},
      {"172.16.0.0/12", "http://172.32.0.1/x", false},
      {"fd00::/8", "http://[fd12::1]:8080/x", true},
      {"fd00::/8", "http://[fe80::1]/x", false},
      {"10.0.0.0/8", "http://[::ffff:10.0.0.9]/x", true},
      {"10.0.0.0/33", "http://10.0.0.1/x", false},  // malformed ranges match nothing
      {"10.0.0.0/x", "http://10.0.0.1/x", false},
      {"10.1.2.3", "http://10.1.2.3/x", true},
      {"10.1.2.3", "http://10.1.2.30/x", false},
      {"example.com", "https://example.com/x", true},
      {"example.com", "https://api.example.com/x", true},
      {"example.com", "https://badexample.com/x", false},
      {".example.com", "https://api.example.com/x", true},
      {".example.com", "https://example.com/x", false},
      {"*.example.com", "https://a.b.example.com/x", true},
      {"EXAMPLE.com", "https://Api.Example.COM/x", true},
      {"example.com:8443", "https://api.example.com:8443/x", true},
      {"example.com:8443", "https://api.example.com/x", false},
      {"example.com:443", "https://api.example.com/x", true},  // the scheme's port
      {"example.com:80", "https://api.example.com/x", false},
      {"10.1.2.3:8080", "http://10.1.2.3:8080/x", true},
      {"10.1.2.3:8080", "http://10.1.2.3:9090/x", false},
      {"[fd00::1]:8080", "http://[fd00::1]:8080/x", true},
      {"[fd00::1]:8080", "http://[fd00::1]/x", false},
      {"fd00::1", "http://[fd00::1]:8080/x", true},
      {"other.org, ,10.0.0.0/8,\texample.com ", "https://x.example.com/x", true},
      {"other.org,10.0.0.0/8", "https://x.example.com/x", false},
      {"", "https://x.example.com/x", false},
  };
  for (const auto& c : cases) {
    // Both schemes get the same proxy, so an empty result can come only from the exception list
    // and not from a missing proxy.
    detail::ProxyEnv env{"http://proxy:3128", "http://proxy:3128", c.list};
    EXPECT_EQ(env.For(c.url).empty(), c.direct) << "NO_PROXY=" << c.list << " " << c.url;
  }
}

// A server that takes the connection and never answers the TLS hello: the request ends with
// the handshake limit, apart from the connect limit (the connect itself succeeded).
TEST(Client, TLSHandshakeHasItsOwnLimit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port is left at 0, which makes the system pick a free one; getsockname below reads it back
  // into the same structure for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> held;
  std::mutex mu;
  // Accepted sockets are kept open and left unread. Closing them would end the handshake with a
  // lost connection instead of letting the limit run out.
  std::thread acceptor([&] {
    for (;;) {
      // accept fails once the listening socket is shut down at the end of the test, and that is
      // how the thread leaves its loop.
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu);
      held.push_back(c);
    }
  });
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/client/api";
  {
    // An empty ProxyEnv keeps proxy settings of the machine running the test out of the way. The
    // inner scope destroys the client before the listener is taken down.
    detail::HTTPClient http(false, detail::ProxyEnv{});
    // Short enough to keep the test quick; each of the two requests waits this long.
    http.SetHandshakeTimeout(std::chrono::milliseconds(300));
    for (bool post : {false, true}) {
      auto r = http.Do(post, url, "a=b");
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("TLS handshake timeout"), std::string::npos) << r.error().Message();
    }
  }
  // On Linux, shutdown wakes a thread that is blocked in accept, which close alone does not do
  // reliably, so it has to come before the join.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  // After the join no other thread touches held, so the loop below can read it without the lock.
  acceptor.join();
  for (int c : held) close(c);
}

// The handshake limit leaves a real handshake alone: a self-signed server is reached without
// certificate checks and refused with them.
TEST(Client, TLSWithAndWithoutVerification) {
  // The account's key pair must be the one passed to the client below, or the request without
  // certificate checks would fail for another reason.
  auto cloud = ombrix_sim::Cloud::FromSeed(
      {{"accounts", {{{"name", "admin"}, {"apikey", "key1"}, {"secretkey", "S3cr3t"}}}},
       {"zones", {{{"id", "aaaaaaaa-0000-4000-8000-000000000001"}, {"name", "zone-1"}}}}});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  ombrix_sim::Server server(**cloud, ombrix_sim::ServerOptions{.tls = true});
  ASSERT_TRUE(server.Start().has_value());
  ASSERT_EQ(server.ApiUrl().rfind("https://", 0), 0u);
  for (bool verify : {false, true}) {
    auto c = NewAsyncClient(server.ApiUrl(), "key1", "S3cr3t", verify);
    auto zones = c->Zone->ListZones(c->Zone->NewListZonesParams());
    if (!verify) {
      ASSERT_TRUE(zones) << zones.error().Message();
      ASSERT_EQ(zones->Zones.size(), 1u);
      EXPECT_EQ(zones->Zones[0].Name, "zone-1");
    } else {
      ASSERT_FALSE(zones);
      // The refusal has to come from the certificate check, not from the handshake limit running
      // out.
      EXPECT_EQ(zones.error().Message().find("TLS handshake timeout"), std::string::npos) << zones.error().Message();
    }
  }
}

TEST(Custom, RequestsAndDecoding) {
  TestServer s;
  s.OnRequest([](const Request&) {
    return Reply{200, R"({"listzonesresponse":{"count":1,"zone":[{"id":"z"}]}})"};
  });
  auto c = Client(s);
  // The same empty parameters serve all three requests, which lets the check at the end show that
  // a call adds nothing beyond the standard names.
  CustomServiceParams none;
  Any out;
  ASSERT_TRUE(c->Custom->CustomRequest("listZones", none, out));
  EXPECT_EQ(out["zone"][0]["id"], "z");
  ListProjectsResponse rec;  // any record with JSON keys will do
  // The outer key is removed whatever it is called, and the zone list does not stop the count from
  // being decoded into a projects record.
  ASSERT_TRUE(c->Custom->CustomPostRequest("listZones", none, rec));
  EXPECT_EQ(rec.Count, 1);
  c->HTTPGETOnly = true;
  ASSERT_TRUE(c->Custom->CustomPostRequest("listZones", none, out));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Both calls use POST by default, CustomRequest included, and HTTPGETOnly turns even
  // CustomPostRequest into a GET.
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[2].method, "GET");
  std::set<std::string> names;
  for (const auto& [k, v] : reqs[0].params) names.insert(k);
  // The exact set is compared, so an extra parameter sent by default would fail the test.
  EXPECT_EQ(names, (std::set<std::string>{"apiKey", "command", "response", "signature"}));
}

TEST(Management, ShapesAndMethods) {
  TestServer s;
  s.OnRequest([](const Request& r) {
    if (r.Command() == "readyForShutdown") {
      // The wrapper object is absent here, and the client is expected to return a record with
      // default values instead of an error.
      if (r.Param("managementserverid") == "missing") return Reply{200, R"({"r":{"other":{}}})"};
      // The object and the flag inside it share one name, so the client must unwrap exactly one
      // level. The id is a JSON number here and is still read into a UUID, giving "7".
      return Reply{200, R"({"r":{"readyforshutdown":{"readyforshutdown":true,"managementserverid":7}}})"};
    }
    if (r.Command() == "listManagementServersMetrics") {
      return Reply{200, R"({"r":{"count":1,"managementserver":[{"version":"4.20.1","systemloadaverages":[0.5,1]}]}})"};
    }
    return Reply{200, R"({"r":{"state":"Up","managementserverid":"abc"}})"};
  });
  auto c = Client(s);
  auto ready = c->Management->ReadyForShutdown(c->Management->NewReadyForShutdownParams(UUID("5")));
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(ready->Readyforshutdown);
  EXPECT_EQ(ready->Managementserverid.String(), "7");
  auto missing = c->Management->ReadyForShutdown(c->Management->NewReadyForShutdownParams(UUID("missing")));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Readyforshutdown);
  auto cancel = c->Management->CancelShutdown(c->Management->NewCancelShutdownParams(UUID("5")));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->State, "Up");
  auto m = c->Management->ListManagementServersMetrics(c->Management->NewListManagementServersMetricsParams());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ManagementServersMetrics.at(0).Version, "4.20.1");
  // The reply mixes 0.5 with the integer 1, and both must be read as doubles.
  EXPECT_EQ(m->ManagementServersMetrics[0].Systemloadaverages, (std::vector<double>{0.5, 1}));
  // This command has no branch of its own in the handler and gets the last reply, which has no
  // list in it; the call must still succeed.
  auto apis = c->APIDiscovery->ListApis(c->APIDiscovery->NewListApisParams());
  ASSERT_TRUE(apis);
  auto reqs = s.Requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Param("managementserverid"), "5");
  // Requests are recorded in call order: 0 and 1 are the two readiness calls, 2 the cancel, 3 the
  // metrics and 4 the API list. The query is a GET and the cancel a POST.
  EXPECT_EQ(reqs[2].method, "POST");
  // A parameter that was not set must be left out altogether, not sent empty.
  EXPECT_FALSE(reqs[4].Has("name"));
}

}  // namespace
}  // namespace ombrix

// Accounts, domains, users, roles, login, OAuth providers and LDAP.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "command_meta.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Params = std::map<std::string, std::string>;

// One value per name.
Params Flat(const Values& v) {
  // Each name must have at least one value, since at(0) throws on an empty list.
  Params out;
  for (const auto& [k, vs] : v) out[k] = vs.at(0);
  return out;
}

// Passed to WithProject below and expected in the request unchanged.
constexpr char kUUID[] = "0b4e1c5a-1111-4222-8333-944455556666";

// One-object replies: the record arrives either under one more object level or straight.
TEST(Identity, OneObjectReplyShapes) {
  // kPlain reads the record from the top level, kUnwrapped from inside whatever member wraps it,
  // and kNested only from inside its fixed key.
  enum Shape { kPlain, kUnwrapped, kNested };
  struct Case {
    const char* word;
    Shape shape;
    const char* key;  // the wrapping member (unwrapped: any name; nested: the fixed key)
    bool async;
    // The default lets a row omit this unless its record has no usable id, as with the certificate
    // and configuration commands.
    const char* field = "Id";  // a text field of the record, sent under its key in lower case
  };
  // To cover another one-object command, add a row with the shape its reply is decoded by.
  // Neighbours do differ: createDomain is unwrapped while moveDomain is plain.
  const Case cases[] = {
      {"createAccount", kUnwrapped, "account", false},
      {"createDomain", kUnwrapped, "domain", false},
      {"updateDomain", kUnwrapped, "domain", false},
      {"createUser", kUnwrapped, "user", false},
      {"enableUser", kUnwrapped, "user", false},
      {"lockUser", kUnwrapped, "user", false},
      {"disableAccount", kUnwrapped, "account", true},
      {"markDefaultZoneForAccount", kUnwrapped, "account", true},
      {"disableUser", kUnwrapped, "user", true},
      {"enableAccount", kPlain, "account", false},
      {"lockAccount", kPlain, "account", false},
      {"updateAccount", kPlain, "account", false},
      {"moveDomain", kPlain, "domain", false},
      {"getUser", kPlain, "user", false},
      {"updateUser", kPlain, "user", false},
      {"ldapCreateAccount", kPlain, "account", false},
      {"setupUserTwoFactorAuthentication", kNested, "setup2fa", false},
      {"registerUserData", kNested, "userdata", false},
      {"createRole", kNested, "role", false},
      {"createRolePermission", kNested, "rolepermission", false},
      {"updateOauthProvider", kNested, "oauthprovider", false},
      {"updateRole", kPlain, "role", false},
      {"importRole", kPlain, "role", false},
      {"updateConfiguration", kUnwrapped, "configuration", false, "Name"},
      {"resetConfiguration", kPlain, "configuration", false, "Name"},
      {"addAnnotation", kUnwrapped, "annotation", false},
      {"removeAnnotation", kUnwrapped, "annotation", false},
      {"updateAnnotationVisibility", kPlain, "annotation", false},
      {"issueCertificate", kUnwrapped, "certificates", true, "Certificate"},
      {"uploadCustomCertificate", kUnwrapped, "customcertificate", true, "Message"},
  };
  for (const auto& c : cases) {
    const auto* m = testing::CommandByWord(c.word);
    ASSERT_NE(m, nullptr);
    std::string idField = c.field;
    // For createAccount this gives {"id":"X1","jobstatus":0}, and the wrapped form is
    // {"account":{"id":"X1","jobstatus":0}}.
    std::string rec = "{\"" + ToLowerASCII(idField) + R"(":"X1","jobstatus":0})";
    std::string wrapped = std::string("{\"") + c.key + "\":" + rec + "}";
    // Each command is given both forms, the one it expects and the other one, so that a decoder
    // accepting either shape would fail.
    for (bool giveWrapped : {true, false}) {
      CommandFixture f;
      const std::string& body = giveWrapped ? wrapped : rec;
      if (c.async) {
        // For an asynchronous command the first reply holds just the job id, and the body under
        // test arrives as the job's result.
        f.On(c.word, R"({"jobid":"j1"})");
        f.Done("j1", body);
      } else {
        f.On(c.word, body);
      }
      auto r = testing::Invoke(*f.client, *m);
      // The wrapped form fits kUnwrapped and kNested, the bare record fits only kPlain.
      bool fits = giveWrapped == (c.shape != kPlain);
      if (fits) {
        ASSERT_FALSE(r.error) << c.word << ": " << r.error->Message();
        EXPECT_EQ(testing::TextField(*m, r, idField), "X1") << c.word << (giveWrapped ? " wrapped" : " plain");
      } else {
        // A form that does not fit may be refused or may decode to an empty record. The one wrong
        // outcome is X1 reaching the field.
        EXPECT_TRUE(r.error || testing::TextField(*m, r, idField) != "X1")
            << c.word << (giveWrapped ? " wrapped" : " plain");
      }
    }
  }
  // A nested reply under another key leaves the record empty.
  CommandFixture f;
  // The key is roles where createRole reads role. Unlike an unwrapping command, a nested one does
  // not accept another name for the wrapper, and the mismatch is not an error.
  f.On("createRole", R"({"roles":{"id":"X1"}})");
  auto r = f.client->Role->CreateRole(f.client->Role->NewCreateRoleParams("r"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id, "");
}

TEST(Identity, RecordSizes) {
  // These totals pin the record descriptions, so adding or removing a field means changing the
  // number here as well.
  EXPECT_EQ(DescOf<Account>().fields.size(), 78u);
  EXPECT_EQ(DescOf<Domain>().fields.size(), 67u);
  EXPECT_EQ(DescOf<UsageRecord>().fields.size(), 38u);
  // The two user types are separate records that must keep the same number of fields, so they are
  // compared with each other and not with a constant.
  EXPECT_EQ(DescOf<AccountUser>().fields.size(), DescOf<LdapCreateAccountResponseUser>().fields.size());
  EXPECT_EQ(DescOf<LdapCreateAccountResponse>().fields.size(), 78u);
}

TEST(Identity, ProjectAccountLookup) {
  CommandFixture f;
  auto& as = *f.client->Account;
  f.On("listProjectAccounts", R"({"count":1,"projectaccount":[{"id":"a1","name":"x"}]})");
  // The project id given as an argument goes out as projectid beside the keyword, as the
  // comparison below shows.
  auto r = as.GetProjectAccountID("kw", "p-given");
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.value, "a1");
  EXPECT_EQ(CommandFixture::Params(f.Sent("listProjectAccounts")[0]), (Params{{"keyword", "kw"}, {"projectid", "p-given"}}));
  // The option runs after the lookup stored its own values, so it replaces projectid.
  ASSERT_TRUE(as.GetProjectAccountID("kw", "p-given", {WithProject(kUUID)}).ok());
  // Index 1 is the second lookup. Its projectid is the one from the option, not p-given.
  EXPECT_EQ(f.Sent("listProjectAccounts")[1].Param("projectid"), kUUID);
  // A record without projectid is left as it is.
  f.On("listStorageTags", R"({"count":1,"storagetag":[{"id":"t1","name":"gold"}]})");
  auto t = f.client->Resourcetags->GetStorageTagID("gold", {WithProject(kUUID)});
  ASSERT_TRUE(t.ok()) << t.error->Message();
  // The exact comparison shows that the option added no projectid to a command that has none, and
  // that it caused no error either.
  EXPECT_EQ(CommandFixture::Params(f.Sent("listStorageTags")[0]), (Params{{"keyword", "gold"}}));
}

TEST(Identity, MapParameters) {
  // Keys out of byte order, empty values and caller keys holding query syntax.
  const StringMap m = {{"a", "1"}, {"Z", ""}, {"k&=%", "v w"}};
  CommandFixture f;
  f.On("importRole", R"({"id":"r1"})");
  ASSERT_TRUE(f.client->Role->ImportRole(f.client->Role->NewImportRoleParams("r", m)).has_value());
  // Indexes follow byte order: Z is 0x5A, a is 0x61 and k is 0x6B, giving 0, 1 and 2. The empty
  // value of Z is still sent, as an empty parameter.
  EXPECT_EQ(CommandFixture::Params(f.Sent("importRole")[0]),
            (Params{{"name", "r"},
                    {"rules[0].key", "Z"},
                    {"rules[0].value", ""},
                    {"rules[1].key", "a"},
                    {"rules[1].value", "1"},
                    {"rules[2].key", "k&=%"},
                    {"rules[2].value", "v w"}}));
  // The key k&=% is part of a parameter name, so it has to be escaped alike in the query and in
  // the text that is signed, or the signature would not match.
  EXPECT_TRUE(f.Sent("importRole")[0].signatureOK);

  auto cp = f.client->Account->NewCreateAccountParams("e", "f", "l", "pw", "u");
  // createAccount puts the caller's key into the parameter name and keeps index 0 for every entry.
  // The same map therefore gives accountdetails[0].Z, accountdetails[0].a and
  // accountdetails[0].k&=%, and index 1 never appears.
  cp.SetAccountdetails(m);
  f.On("createAccount", R"({"account":{"id":"a1"}})");
  ASSERT_TRUE(f.client->Account->CreateAccount(cp).has_value());
  auto sent = CommandFixture::Params(f.Sent("createAccount")[0]);
  EXPECT_EQ(sent["accountdetails[0].Z"], "");
  EXPECT_EQ(sent["accountdetails[0].a"], "1");
  EXPECT_EQ(sent["accountdetails[0].k&=%"], "v w");
  EXPECT_EQ(sent.count("accountdetails[1].a"), 0u);

  auto lp = f.client->LDAP->NewLdapCreateAccountParams("u");
  // The LDAP command has a parameter of the same name but sends it as numbered key and value
  // pairs, so the two setters cannot share one encoding.
  lp.SetAccountdetails(m);
  f.On("ldapCreateAccount", R"({"id":"a1"})");
  ASSERT_TRUE(f.client->LDAP->LdapCreateAccount(lp).has_value());
  sent = CommandFixture::Params(f.Sent("ldapCreateAccount")[0]);
  EXPECT_EQ(sent["accountdetails[0].key"], "Z");
  EXPECT_EQ(sent["accountdetails[2].key"], "k&=%");
  EXPECT_EQ(sent["accountdetails[2].value"], "v w");

  // An empty map sends nothing for its parameter.
  auto up = f.client->Account->NewUpdateAccountParams();
  up.SetAccountdetails({});
  f.On("updateAccount", R"({"id":"a1"})");
  ASSERT_TRUE(f.client->Account->UpdateAccount(up).has_value());
  // No other argument was set either, so the request has no command parameters left.
  EXPECT_TRUE(CommandFixture::Params(f.Sent("updateAccount")[0]).empty());

  // Details list: an empty element keeps its place.
  auto rp = f.client->Registration->NewRegisterOauthProviderParams("c", "d", "google", "https://r", "s");
  rp.AddDetails({{"a", "1"}});
  rp.AddDetails({});
  rp.AddDetails({{"b", "2"}, {"c", ""}});
  f.On("registerOauthProvider", R"({"success":"true"})");
  auto rr = f.client->Registration->RegisterOauthProvider(rp);
  ASSERT_TRUE(rr) << rr.error().Message();
  EXPECT_TRUE(rr->Success);
  // Each AddDetails call uses up one index, and all entries of one call share it. The empty second
  // call produces no parameter, so the indexes go from 0 straight to 2.
  EXPECT_EQ(CommandFixture::Params(f.Sent("registerOauthProvider")[0]),
            (Params{{"clientid", "c"},
                    {"description", "d"},
                    {"provider", "google"},
                    {"redirecturi", "https://r"},
                    {"secretkey", "s"},
                    {"details[0].a", "1"},
                    {"details[2].b", "2"},
                    {"details[2].c", ""}}));
}

TEST(Identity, LoginLeavesTheClientAsItWas) {
  CommandFixture f;
  // This handler answers in place of the registered replies because the test needs a Set-Cookie
  // header. It therefore has to write the outer loginresponse and logoutresponse members itself.
  f.server.OnRequest([&](const testing::Request& r) {
    if (r.Command() == "login") {
      return testing::Reply{200,
                            R"({"loginresponse":{"sessionkey":"S","domainid":"d1","managementserverid":7,)"
                            R"("is2faenabled":"false","registered":"true","timeout":1800}})",
                            "application/json",
                            {{"Set-Cookie", "SESSIONID=abc; Path=/"}}};
    }
    return testing::Reply{200, R"({"logoutresponse":{"description":"success"}})"};
  });
  auto& au = *f.client->Authentication;
  auto lp = au.NewLoginParams("pw", "u");
  // The numeric domain id is sent under domainId, with a capital I, and the spelling matters
  // because names are compared exactly.
  lp.SetDomainId(42);
  auto r = au.Login(lp);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sessionkey, "S");
  // The reply holds the number 7 without quotes. The field keeps either a number or a text and
  // gives it back as text.
  EXPECT_EQ(r->Managementserverid.String(), "7");
  // These flags are text in the reply and stay text, so they are compared with strings and not
  // tested as bools.
  EXPECT_EQ(r->Is2faenabled, "false");
  EXPECT_EQ(r->Registered, "true");
  EXPECT_EQ(r->Timeout, 1800);
  auto out = au.Logout(au.NewLogoutParams());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Description, "success");
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(CommandFixture::Params(reqs[0]), (Params{{"domainId", "42"}, {"password", "pw"}, {"username", "u"}}));
  // Login goes out as a POST, which keeps the password out of the URL.
  EXPECT_EQ(reqs[0].method, "POST");
  // Logging in must not switch the client to session authentication: the logout that follows is
  // still signed with the API key and does not send the session key S.
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Param("apiKey"), "k");
    EXPECT_TRUE(q.signatureOK);
    EXPECT_FALSE(q.Has("sessionkey"));
  }
  EXPECT_TRUE(CommandFixture::Params(reqs[1]).empty());
  // The cookie is the one thing that carries over, since both requests go through the same client
  // and its cookie store.
  EXPECT_NE(reqs[1].cookie.find("SESSIONID=abc"), std::string::npos);
  // Resetting removes the parameter altogether instead of sending an empty or zero value.
  lp.ResetDomainId();
  EXPECT_EQ(lp.toURLValues().count("domainId"), 0u);

  auto op = au.NewOauthloginParams("e@x", "github");
  // An optional argument that was never set must not appear in the request.
  EXPECT_EQ(op.toURLValues().count("secretcode"), 0u);
}

TEST(Identity, LoginReplyKinds) {
  struct Case {
    std::string reply;
    bool ok;
  };
  // The login record is strict about types: is2faenabled must be text, timeout must be a number,
  // and managementserverid may be text or a number but not null. Absent members are no error, as
  // the last two rows show.
  const Case cases[] = {{R"({"is2faenabled":true})", false},
                        {R"({"timeout":"1800"})", false},
                        {R"({"managementserverid":null})", false},
                        {R"({"managementserverid":"m1"})", true},
                        {R"({"domainid":"d"})", true}};
  for (const auto& c : cases) {
    CommandFixture f;
    f.On("login", c.reply);
    auto r = f.client->Authentication->Login(f.client->Authentication->NewLoginParams("p", "u"));
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
  }
}

TEST(Identity, OAuthAndLdap) {
  CommandFixture f;
  // Always GET, with the code in the query.
  auto vp = f.client->User->NewVerifyOAuthCodeAndGetUserParams("github");
  // The setter is needed because the constructor takes only the provider.
  vp.SetSecretcode("code1");
  f.On("verifyOAuthCodeAndGetUser", R"({"id":"o1","provider":"github","clientid":"c","enabled":true})");
  auto v = f.client->User->VerifyOAuthCodeAndGetUser(vp);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Clientid, "c");
  EXPECT_TRUE(v->Enabled);
  EXPECT_EQ(f.Sent("verifyOAuthCodeAndGetUser")[0].method, "GET");

  // github-x also matches the keyword and comes first, so the lookup must go on to the exact name
  // and return o2.
  f.On("listOauthProvider",
       R"({"count":2,"oauthprovider":[{"id":"o1","name":"github-x"},{"id":"o2","name":"github"}]})");
  auto id = f.client->Oauth->GetOauthProviderID("github");
  ASSERT_TRUE(id.ok()) << id.error->Message();
  EXPECT_EQ(id.value, "o2");
  // The count covers both listed providers, not just the one whose name matched.
  EXPECT_EQ(id.count, 2);
  EXPECT_EQ(CommandFixture::Params(f.Sent("listOauthProvider")[0]), (Params{{"keyword", "github"}}));

  // The numeric account type is turned into the text 2 in the request.
  auto lp = f.client->LDAP->NewLinkDomainToLdapParams(2, "d1", "GROUP");
  EXPECT_EQ(Flat(lp.toURLValues()),
            (Params{{"accounttype", "2"}, {"domainid", "d1"}, {"type", "GROUP"}}));

  struct Case {
    std::string word, reply;
    bool ok;
  };
  // The two commands disagree about port: ldapConfig wants text and refuses 389 as a number,
  // addLdapConfiguration wants the number and refuses the text.
  const Case cases[] = {{"ldapConfig", R"({"port":"389","ssl":"true"})", true},
                        {"ldapConfig", R"({"port":389})", false},
                        {"addLdapConfiguration", R"({"port":389})", true},
                        {"addLdapConfiguration", R"({"port":"389"})", false}};
  for (const auto& c : cases) {
    CommandFixture g;
    g.On(c.word, c.reply);
    auto r = testing::Invoke(*g.client, *testing::CommandByWord(c.word));
    EXPECT_EQ(!r.error, c.ok) << c.word << " " << c.reply;
  }
}

// Success as text or as bool, in the lenient and the strict success records.
TEST(Identity, SuccessTextAndBool) {
  struct Case {
    const char* word;
    bool async;
    bool lenient;
  };
  // In this table the synchronous commands are lenient and the asynchronous ones strict. The flags
  // are still separate columns, so a command that breaks the pattern can be added.
  const Case cases[] = {
      {"deleteUser", false, true},         {"deleteRole", false, true},
      {"deleteOauthProvider", false, true}, {"registerOauthProvider", false, true},
      {"deleteAccount", true, false},      {"deleteDomain", true, false},
      {"deleteTrafficMonitor", false, true}, {"deleteTrafficType", true, false},
      {"generateAlert", true, false},      {"createTags", true, false},
      {"deleteTags", true, false},         {"addResourceDetail", true, false},
      {"removeResourceDetail", true, false}, {"provisionCertificate", true, false},
      {"revokeCertificate", true, false},  {"purgeExpungedResources", true, false},
      {"deleteWebhook", false, true},      {"removeRegion", false, true},
  };
  // Strict records accept only a JSON bool. Lenient ones accept all three bodies, including the
  // text yes.
  const struct {
    const char* body;
    bool strictOK;
  } bodies[] = {{R"({"success":true})", true}, {R"({"success":"true"})", false}, {R"({"success":"yes"})", false}};
  for (const auto& c : cases) {
    const auto* m = testing::CommandByWord(c.word);
    ASSERT_NE(m, nullptr);
    for (const auto& b : bodies) {
      CommandFixture f;
      if (c.async) {
        f.On(c.word, R"({"jobid":"j1"})");
        // The job itself is reported as done, so an error here comes from decoding its result.
        f.Done("j1", b.body);
      } else {
        f.On(c.word, b.body);
      }
      auto r = testing::Invoke(*f.client, *m);
      EXPECT_EQ(!r.error, c.lenient || b.strictOK) << c.word << " " << b.body;
      if (!r.error) {
        bool success = false;
        // The record's type is known only at run time, so the flag is found by its key in the
        // description and read through the field's address. The cast requires that the field is a
        // bool.
        for (const auto& fd : m->response().fields) {
          if (fd.key == "success") success = *static_cast<bool*>(fd.addr(r.record.get()));
        }
        // Searching for true covers both the bool and the quoted text. The text yes contains
        // neither, so a lenient record must decode it to false without an error.
        EXPECT_EQ(success, std::string(b.body).find("true") != std::string::npos) << c.word << " " << b.body;
      }
    }
  }
}

}  // namespace
}  // namespace ombrix

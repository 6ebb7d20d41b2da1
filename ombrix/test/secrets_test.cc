// No secret of the identity, administration and metadata areas reaches an error text or a
// rendering: every operation and lookup runs against replies seeded with a marker, against
// server errors and against a transport that fails.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "command_meta.h"

namespace ombrix {
namespace {

using testing::CommandFixture;
using Json = nlohmann::json;

// The text is distinctive enough that finding it in a message means seeded data got there. It also
// serves as the secret key of the client whose transport fails.
constexpr char kMarker[] = "MARK3R-s3cr3t";

// The names are compared exactly with the area field of the metadata; a name that no area bears
// selects nothing and raises no error.
const std::set<std::string_view> kAreas = {
    "Account", "Authentication", "Domain", "LDAP", "Oauth", "Registration", "Role", "User",
    "Alert", "Annotation", "Certificate", "CloudIdentifier", "Configuration", "Event",
    "InfrastructureUsage", "Limit", "Metrics", "Quota", "Region", "Resource", "ResourceIcon",
    "Resourcemetadata", "Resourcetags", "SystemCapacity", "Usage", "Webhook"};

std::vector<const detail::AreaMeta*> Areas() {
  std::vector<const detail::AreaMeta*> out;
  for (const auto* a : detail::AllAreas()) {
    if (kAreas.count(a->area)) out.push_back(a);
  }
  return out;
}

// Every parameter set, each text, key and value holding the marker.
std::unique_ptr<ParamsBase> MarkedParams(const detail::CommandMeta& c) {
  // The command's own metadata builds the parameter object and lists its keys and types, so a new
  // command in a selected area is covered without a change here.
  auto p = c.newParams();
  for (const auto& m : c.params().params) {
    ParamValue v;
    switch (m.type) {
      case ParamType::kString: v = std::string(kMarker); break;
      case ParamType::kBool: v = true; break;
      // Both integer widths are set through the same 64-bit alternative. Numbers and bools cannot
      // hold the marker, so they get plain values just to be present in the request.
      case ParamType::kInt:
      case ParamType::kInt64: v = std::int64_t{7}; break;
      case ParamType::kFloat64: v = 0.5; break;
      case ParamType::kStringList: v = StringList{kMarker}; break;
      case ParamType::kMap: v = StringMap{{kMarker, kMarker}}; break;
      case ParamType::kMapList: v = StringMapList{{{kMarker, kMarker}}}; break;
      case ParamType::kUuid: v = UUID(kMarker); break;
    }
    // This has to be an EXPECT, because a fatal ASSERT can be used only in a function that returns
    // void. A refused value means that the listed type and the setter disagree.
    EXPECT_TRUE(p->setValue_(m.key, std::move(v)).has_value()) << c.word << " " << m.key;
  }
  return p;
}

// A record whose texts hold the marker (ids and names excepted, which lookups compare and
// show). `bad` puts the marker into every number and bool as well, so decoding fails.
Json Seeded(const detail::RecordDesc& d, bool bad, int depth = 0) {
  using detail::Kind;
  // Starting from an explicit object makes a record without fields dump as {}; a default Json
  // value would dump as null.
  Json o = Json::object();
  for (const auto& f : d.fields) {
    std::string key(f.key);
    switch (f.kind) {
      // The comparison is exact, so a field whose name merely ends in Id or Name still gets the
      // marker.
      case Kind::kString: o[key] = (f.name == "Id" || f.name == "Name") ? Json("n1") : Json(kMarker); break;
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kBool:
        // In good mode these members are left out, because a marker there would make the record
        // undecodable.
        if (bad) o[key] = kMarker;
        break;
      // A UUID is read from a text, so the bad form has to be an object, with the marker inside
      // it.
      case Kind::kUuid: o[key] = bad ? Json{{"k", kMarker}} : Json(kMarker); break;
      case Kind::kStringList: o[key] = Json::array({kMarker}); break;
      case Kind::kMap: o[key] = Json{{kMarker, kMarker}}; break;
      case Kind::kAny:
      case Kind::kRaw: o[key] = kMarker; break;
      case Kind::kRecord:
      case Kind::kOptRecord:
        // The outer record has depth 0 and nested ones reach depth 2, where further records are
        // left out. The bound ends the recursion even if a description leads back to itself.
        if (depth < 2) o[key] = Seeded(f.sub(), bad, depth + 1);
        break;
      case Kind::kList:
        if (depth < 2) o[key] = Json::array({Seeded(f.sub(), bad, depth + 1)});
        break;
      default: break;
    }
  }
  return o;
}

// Puts the record where the command's decoder looks for it: under an arbitrary single key for an
// unwrapped reply, under the command's own nestedKey for a nested one, and otherwise at the top
// level.
std::string Shaped(const detail::CommandMeta& c, const Json& rec) {
  switch (c.shape) {
    case ReplyShape::UnwrappedReply: return Json{{"item", rec}}.dump();
    case ReplyShape::NestedReply: return Json{{std::string(c.nestedKey), rec}}.dump();
    default: return rec.dump();
  }
}

// A leak is recorded without ending the test, so one run reports the other leaking commands too.
void ExpectClean(const std::string& text, const std::string& where) {
  EXPECT_EQ(text.find(kMarker), std::string::npos) << where << ": " << text;
}

// Each command runs four times against seeded replies, for good and bad bodies with HTTPGETOnly
// off and on, then once against a refusing server and twice against a dead address.
TEST(Secrets, OperationsKeepMarkersOutOfErrors) {
  int ran = 0;
  for (const auto* area : Areas()) {
    for (const auto& c : area->commands) {
      for (bool bad : {false, true}) {
        for (bool getOnly : {false, true}) {
          CommandFixture f;
          f.client->HTTPGETOnly = getOnly;
          std::string body = Shaped(c, Seeded(c.response(), bad));
          // An async command first gets only a job id; the seeded body then arrives as the result
          // of job j1, so the decoding of job results is what gets tested.
          if (c.async) {
            f.On(std::string(c.word), R"({"jobid":"j1"})");
            f.Done("j1", body);
          } else {
            f.On(std::string(c.word), body);
          }
          auto p = MarkedParams(c);
          auto r = c.invoke(*f.client, *p);
          std::string where = std::string(c.word) + (bad ? " bad" : " good");
          // A good body need not produce an error, so the text is checked only when there is one.
          // A bad body must fail, or its check would prove nothing.
          if (r.error) ExpectClean(r.error->Message(), where);
          if (bad) {
            // This relies on each response having a number, bool or UUID that Seeded can reach.
            // Without one, the good and the bad body would be identical.
            EXPECT_TRUE(r.error.has_value()) << where;
          }
          ++ran;
        }
      }
      // The server refuses, and the transport fails.
      CommandFixture f;
      f.Fail(std::string(c.word), 431, 9999, "refused");
      auto p = MarkedParams(c);
      auto r = c.invoke(*f.client, *p);
      ASSERT_TRUE(r.error) << c.word;
      ExpectClean(r.error->Message(), std::string(c.word) + " refused");
      // The server's own words must still show. This also keeps an empty message from passing the
      // marker check.
      EXPECT_NE(r.error->Message().find("refused"), std::string::npos);
      for (bool getOnly : {false, true}) {
        // Here the marker is both the client's secret key and the content of p, so neither signing
        // data nor request parameters may turn up in the transport's message. Nothing is expected
        // to listen on port 1, so the connection fails.
        auto dead = newClient("http://127.0.0.1:1/client/api", "k", kMarker, true, true);
        dead->HTTPGETOnly = getOnly;
        auto d = c.invoke(*dead, *p);
        ASSERT_TRUE(d.error) << c.word;
        ExpectClean(d.error->Message(), std::string(c.word) + " transport");
      }
    }
  }
  // With four runs for each command, this demands more than 150 commands. It keeps the test from
  // passing when the area filter selects little or nothing.
  EXPECT_GT(ran, 4 * 150);
}

TEST(Secrets, LookupsKeepMarkersOutOfErrors) {
  // A list reply whose items carry every secret, by the item's list key.
  auto list = [](const std::string& key, const detail::RecordDesc& item, int count) {
    // Good mode is used because the listing has to decode: the error must come from the lookup,
    // not from the decoder. Both records get the same name and id, and neither is the "x" that
    // most lookups ask for.
    Json rec = Seeded(item, false);
    rec["name"] = "other";
    rec["id"] = "i1";
    // The array holds two records even when count is 0, so the secrets are in the reply in both
    // runs.
    return Json{{"count", count}, {key, Json::array({rec, rec})}}.dump();
  };
  using Lookup = std::function<std::optional<base::Error>(OmbrixClient&)>;
  struct Case {
    std::string word, key;
    // The table keeps a reference, so the description that DescOf returns must outlive the cases.
    const detail::RecordDesc& item;
    Lookup run;
  };
  // Each row joins a list command, the key its items sit under, the description used to seed them
  // and the lookup to run. The cniconfig items are seeded from the UserData description.
  const Case cases[] = {
      {"listAccounts", "account", DescOf<Account>(), [](OmbrixClient& c) { return c.Account->GetAccountID("x").error; }},
      {"listAccounts", "account", DescOf<Account>(),
       [](OmbrixClient& c) { return c.Account->GetAccountByName("x").error; }},
      {"listUsers", "user", DescOf<User>(),
       [](OmbrixClient& c) { return c.User->GetUserByID("0b4e1c5a-1111-4222-8333-944455556666").error; }},
      {"listUserData", "userdata", DescOf<UserData>(), [](OmbrixClient& c) { return c.User->GetUserDataID("x").error; }},
      {"listUserData", "userdata", DescOf<UserData>(),
       [](OmbrixClient& c) { return c.User->GetUserDataByName("x").error; }},
      {"listOauthProvider", "oauthprovider", DescOf<OauthProvider>(),
       [](OmbrixClient& c) { return c.Oauth->GetOauthProviderID("x").error; }},
      {"listOauthProvider", "oauthprovider", DescOf<OauthProvider>(),
       [](OmbrixClient& c) { return c.Oauth->GetOauthProviderByName("x").error; }},
      {"listWebhooks", "webhook", DescOf<Webhook>(), [](OmbrixClient& c) { return c.Webhook->GetWebhookID("x").error; }},
      {"listWebhooks", "webhook", DescOf<Webhook>(),
       [](OmbrixClient& c) { return c.Webhook->GetWebhookByName("x").error; }},
      {"listWebhookDeliveries", "webhookdelivery", DescOf<WebhookDelivery>(),
       [](OmbrixClient& c) { return c.Webhook->GetWebhookDeliveryID("x").error; }},
      {"listWebhookDeliveries", "webhookdelivery", DescOf<WebhookDelivery>(),
       [](OmbrixClient& c) { return c.Webhook->GetWebhookDeliveryByName("x").error; }},
      {"listCniConfiguration", "cniconfig", DescOf<UserData>(),
       [](OmbrixClient& c) { return c.Configuration->GetCniConfigurationID("x").error; }},
      {"listLdapConfigurations", "ldapconfiguration", DescOf<LdapConfiguration>(),
       [](OmbrixClient& c) { return c.LDAP->GetLdapConfigurationByID("x").error; }},
      {"listDomains", "domain", DescOf<Domain>(), [](OmbrixClient& c) { return c.Domain->GetDomainID("x").error; }},
      {"listRoles", "role", DescOf<Role>(), [](OmbrixClient& c) { return c.Role->GetRoleID("x").error; }},
  };
  for (const auto& c : cases) {
    // Count 0 leads to the error for nothing found. Count 2 leads to the one for several items, of
    // which none fits the name or a lookup by id cannot choose. Both must be errors.
    for (int count : {0, 2}) {
      CommandFixture f;
      f.On(c.word, list(c.key, c.item, count));
      auto err = c.run(*f.client);
      ASSERT_TRUE(err.has_value()) << c.word << " " << count;
      ExpectClean(err->Message(), c.word + " " + std::to_string(count));
    }
    // Here the list request itself is refused, so the error reaches the caller through the lookup
    // without any items having been decoded.
    CommandFixture f;
    f.Fail(c.word, 431, 9999, "refused");
    auto err = c.run(*f.client);
    ASSERT_TRUE(err.has_value()) << c.word;
    ExpectClean(err->Message(), c.word + " refused");
  }
}

// The secret member keeps its label and loses just its value, while Apikey is shown in full. The
// login rendering is checked for the marker alone, so its other members may change freely.
TEST(Secrets, RenderingBlanksSecretMembers) {
  GetUserKeysResponse keys;
  keys.Apikey = "a1";
  keys.Secretkey = kMarker;
  EXPECT_EQ(detail::Render(&keys, DescOf<GetUserKeysResponse>()), "&{Apikey:a1 Apikeyaccess:false JobID: Jobstatus:0 Secretkey:}");
  LoginResponse login;
  login.Sessionkey = kMarker;
  ExpectClean(detail::Render(&login, DescOf<LoginResponse>()), "login");
}

// A reply that cannot be unwrapped is shown in the error with its secret members blanked.
TEST(Secrets, UnextractableReply) {
  struct Case {
    std::string word, reply, shown;
  };
  // The shown text has its keys in alphabetical order, not as sent: apikey comes before count.
  // Blanking also reaches nested objects, as UserData inside y shows. The last case has no secret
  // and must come back unchanged.
  const Case cases[] = {
      {"getUserKeys", std::string(R"({"count":1,"userkeys":null,"secretkey":")") + kMarker + R"(","apikey":"a"})",
       R"({"apikey":"a","count":1,"secretkey":"","userkeys":null})"},
      {"getVirtualMachineUserData", std::string(R"({"count":1,"x":[],"y":{"UserData":")") + kMarker + R"("}})",
       R"({"count":1,"x":[],"y":{"UserData":""}})"},
      {"getUserKeys", R"({"count":0,"userkeys":[]})", R"({"count":0,"userkeys":[]})"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    f.On(c.word, c.reply);
    auto r = testing::Invoke(*f.client, *testing::CommandByWord(c.word)).error;
    ASSERT_TRUE(r.has_value()) << c.word;
    EXPECT_EQ(r->Message(), "Unable to extract the raw value from:\n\n" + c.shown + "\n\n");
  }
}

}  // namespace
}  // namespace ombrix

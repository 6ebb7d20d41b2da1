// Canonical query text, signing, parameter records and the map schemes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ombrix/ombrix.h"

namespace ombrix {
namespace {

// The tests cover how a request becomes text. Parameter records turn their set fields into Values,
// a map from name to a list of texts, with maps spread over indexed names by scheme. EncodeValues
// writes that map as canonical text, which is lower-cased and then signed, while EncodeQuery and
// EncodeForm write the forms that differ in how names or spaces are escaped. The rest checks the
// free-form parameters and the test for ID-shaped text.
TEST(EncodeValues, CanonicalTextAndSignature) {
  Values v{{"command", {"listZones"}}, {"name", {"a b*c+d~"}}, {"response", {"json"}}};
  EXPECT_EQ(EncodeValues(v), "command=listZones&name=a%20b*c%2Bd~&response=json");
  EXPECT_EQ(ToLowerASCII(EncodeValues(v)), "command=listzones&name=a%20b*c%2bd~&response=json");
  // HMAC-SHA1 keyed "test-secret" over the lower-cased text, standard Base64.
  EXPECT_EQ(Sign("test-secret", ToLowerASCII(EncodeValues(v))), "sOyRp8Dii5Lnow6QvP3N5OnKqa3=");
}

// Names sort by byte, so B (0x42) comes before a (0x61). A name with an empty list vanishes, while
// a name holding one empty text still writes "m=". Escapes work on UTF-8 bytes: ü becomes the two
// escapes %C3%BC.
TEST(EncodeValues, OrderRepeatsAndEscapes) {
  struct Case {
    Values in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"b", {"2"}}, {"a", {"1"}}, {"B", {"0"}}}, "B=0&a=1&b=2"},  // byte order: upper first
      {{{"n", {"x", "y"}}}, "n=x&n=y"},                             // repeats in list order
      {{{"n", {}}, {"m", {""}}}, "m="},                              // empty list writes nothing
      {{{"v", {"ü/=&?%"}}}, "v=%C3%BC%2F%3D%26%3F%25"},
      {{{"v", {"-_.~*'()!"}}}, "v=-_.~*%27%28%29%21"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeValues(c.in), c.want);
  // The cast gives the null a pointer type, which selects the pointer form of the call; null
  // encodes like an empty map.
  EXPECT_EQ(EncodeValues(static_cast<const Values*>(nullptr)), "");
}

TEST(EncodeQuery, MapKeysInNamesCannotAddParameters) {
  Values v{{"details[0].a&b=c", {"v"}}, {"details[0].ok_Key-1.x", {"w"}}};
  // The sent query escapes the name; the signed text keeps the name as the server decodes it.
  EXPECT_EQ(EncodeQuery(v), "details[0].a%26b%3Dc=v&details[0].ok_Key-1.x=w");
  EXPECT_EQ(EncodeValues(v), "details[0].a&b=c=v&details[0].ok_Key-1.x=w");
  // Form text writes a space as + and must therefore escape a real + as %2B, or the two could not
  // be told apart when decoded.
  EXPECT_EQ(EncodeForm({{"a b", {"c+d e"}}}), "a+b=c%2Bd+e");
}

// Numbers are written without an exponent at both ends of the scale: 1e21 is spelled out as 22
// digits and 0.000001 keeps its zeros. Whole values carry no ".0".
TEST(FormatFloat64, PlainShortest) {
  struct {
    double v;
    const char* want;
  } cases[] = {{0.1, "0.1"}, {-3, "-3"}, {2.5, "2.5"}, {100, "100"}, {0.000001, "0.000001"},
               {1e21, "1000000000000000000000"}, {std::nan(""), "NaN"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(detail::FormatFloat64(c.v), c.want) << c.v;
}

// Runs one value through EncodeParam into an empty map, so each expectation below is compared with
// the complete output and a stray parameter would fail it.
Values Encode(const detail::ParamMeta& m, ParamValue v) {
  Values out;
  detail::EncodeParam(m, v, out);
  return out;
}

TEST(MapSchemes, EachScheme) {
  using detail::ParamMeta;
  // Both maps are written out of key order, so the expected indexes show that numbering follows
  // the sorted keys.
  StringMap tags{{"team", "blue"}, {"env", "test"}};
  StringMap details{{"memory", "512"}, {"cpu", "2"}, {"B", "x"}};
  // Each entry takes two parameters under one index: env sorts first and fills tags[0].key and
  // tags[0].value.
  EXPECT_EQ(Encode(ParamMeta{"tags", ParamType::kMap, MapScheme::KeyValueMap}, tags),
            (Values{{"tags[0].key", {"env"}}, {"tags[0].value", {"test"}}, {"tags[1].key", {"team"}},
                    {"tags[1].value", {"blue"}}}));
  // The key moves into the name and the index counts entries; upper-case B sorts before cpu.
  EXPECT_EQ(Encode(ParamMeta{"details", ParamType::kMap, MapScheme::IndexedMap}, details),
            (Values{{"details[0].B", {"x"}}, {"details[1].cpu", {"2"}}, {"details[2].memory", {"512"}}}));
  // The index stays 0 throughout, so the key alone keeps the entries apart.
  EXPECT_EQ(Encode(ParamMeta{"details", ParamType::kMap, MapScheme::FirstIndexMap}, details),
            (Values{{"details[0].B", {"x"}}, {"details[0].cpu", {"2"}}, {"details[0].memory", {"512"}}}));
  // The last two fields of the record name the members for key and value. nic0 is listed second
  // but gets index 0.
  EXPECT_EQ(Encode(ParamMeta{"nicnetworklist", ParamType::kMap, MapScheme::PairMap, "nic", "network"},
                   StringMap{{"nic1", "net-a"}, {"nic0", "net-b"}}),
            (Values{{"nicnetworklist[0].nic", {"nic0"}}, {"nicnetworklist[0].network", {"net-b"}},
                    {"nicnetworklist[1].nic", {"nic1"}}, {"nicnetworklist[1].network", {"net-a"}}}));
  // The index is the position in the list. The empty map at position 1 writes nothing yet still
  // uses its number, so the next one is l[2].
  EXPECT_EQ(Encode(ParamMeta{"l", ParamType::kMapList, MapScheme::MapList},
                   StringMapList{{{"nic", "left"}, {"network", "red"}}, {}, {{"nic", "right"}}}),
            (Values{{"l[0].nic", {"left"}}, {"l[0].network", {"red"}}, {"l[2].nic", {"right"}}}));
  // Empty maps and map lists leave no parameter behind, unlike an empty list of texts, which is
  // sent as an empty value.
  EXPECT_TRUE(Encode(ParamMeta{"tags", ParamType::kMap, MapScheme::KeyValueMap}, StringMap{}).empty());
  EXPECT_TRUE(Encode(ParamMeta{"l", ParamType::kMapList, MapScheme::MapList}, StringMapList{}).empty());
}

TEST(ParamsRecord, AccessorsAndEncoding) {
  ListProjectsParams p;
  EXPECT_TRUE(p.toURLValues().empty());
  // Getters return the value and whether it was set; for an unset name the value is just the
  // default.
  auto [name0, found0] = p.GetName();
  EXPECT_EQ(name0, "");
  EXPECT_FALSE(found0);

  // Empty, false and negative values are sent as they are once set, including the empty list,
  // which becomes one empty text.
  p.SetName("");
  p.SetShowicon(false);
  p.SetPage(-12);
  p.SetDetails({});
  p.SetTags({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(p.toURLValues(), (Values{{"name", {""}},
                                     {"showicon", {"false"}},
                                     {"page", {"-12"}},
                                     {"details", {""}},
                                     {"tags[0].key", {"a"}},
                                     {"tags[0].value", {"1"}},
                                     {"tags[1].key", {"b"}},
                                     {"tags[1].value", {"2"}}}));
  // Setting again replaces the earlier value, and the list is joined with a bare comma.
  p.SetDetails({"min", "stats"});
  EXPECT_EQ(p.toURLValues().at("details"), std::vector<std::string>{"min,stats"});
  p.ResetName();
  auto [name1, found1] = p.GetName();
  EXPECT_FALSE(found1);
  EXPECT_FALSE(p.toURLValues().contains("name"));
  p.ResetName();  // absent: no effect

  // Typed generic access refuses a value of the wrong type or an unknown key.
  EXPECT_FALSE(p.setValue_("page", std::string("1")));
  EXPECT_FALSE(p.setValue_("nosuch", std::string("1")));
  EXPECT_TRUE(p.setValue_("page", std::int64_t{3}));
  EXPECT_EQ(p.GetPage().first, 3);
}

TEST(ParamsRecord, ConstructorsStoreOnlyRequired) {
  // The client serves just to build parameter records here; the test sends no request.
  auto ox = NewAsyncClient("http://127.0.0.1:1/", "k", "s", true);
  auto p = ox->Project->NewAddUserToProjectParams("pid", "bob");
  EXPECT_EQ(p.toURLValues(), (Values{{"projectid", {"pid"}}, {"username", {"bob"}}}));
  auto q = ox->Asyncjob->NewQueryAsyncJobResultParams("j-1");
  EXPECT_EQ(q.GetJobID().first, "j-1");
  // The ID type takes "42" as it is, without requiring the UUID form.
  auto r = ox->Management->NewReadyForShutdownParams(UUID("42"));
  EXPECT_EQ(r.toURLValues(), (Values{{"managementserverid", {"42"}}}));
  auto d = ox->Project->NewDeleteProjectParams("x");
  d.SetCleanup(false);
  EXPECT_EQ(d.toURLValues().at("cleanup"), std::vector<std::string>{"false"});
  UpdateProjectRolePermissionParams u = ox->Project->NewUpdateProjectRolePermissionParams("p", "r");
  u.SetRuleorder({"a", "b", "c"});
  EXPECT_EQ(u.toURLValues().at("ruleorder"), std::vector<std::string>{"a,b,c"});
  // An empty list overwrites the earlier value with an empty text instead of removing the
  // parameter.
  u.SetRuleorder({});
  EXPECT_EQ(u.toURLValues().at("ruleorder"), std::vector<std::string>{""});
}

// Whether a request can take a project ID is found at run time by casting its base to the
// ProjectIDSetter interface. Listing invitations offers that interface, while listing projects
// does not, so the cast yields null.
TEST(ParamsRecord, ProjectIDSetter) {
  ListProjectInvitationsParams inv;
  EXPECT_NE(dynamic_cast<ProjectIDSetter*>(static_cast<ParamsBase*>(&inv)), nullptr);
  ListProjectsParams lp;
  EXPECT_EQ(dynamic_cast<ProjectIDSetter*>(static_cast<ParamsBase*>(&lp)), nullptr);
}

// The whole text must match: lower-case hex digits in the dashed layout, or exactly "-1".
// Surrounding spaces, braces, a trailing newline or one missing digit make it something else.
TEST(IsID, Forms) {
  struct {
    const char* s;
    bool want;
  } cases[] = {{"0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", true},
               {"-1", true},
               {"0E2F4A6C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", false},
               {"-2", false},
               {"", false},
               {"0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b\n", false},
               {" 0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", false},
               {"{0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b}", false},
               {"0e2f4a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5", false},
               {"web", false}};
  for (const auto& c : cases) EXPECT_EQ(IsID(c.s), c.want) << c.s;
}

TEST(CustomParams, FreeFormEncoding) {
  CustomServiceParams p;
  EXPECT_TRUE(p.toURLValues().empty());
  // Free-form lists are joined with a comma and a space, unlike the bare comma of the typed
  // records.
  p.SetParam("names", std::vector<std::string>{"a", "b"});
  // Maps use one index per sorted key: "a&b" comes before "zone". The name stays unescaped at this
  // stage.
  p.SetParam("details", std::map<std::string, std::string>{{"zone", "z1"}, {"a&b", "2"}});
  p.SetParam("flag", false);
  p.SetParam("n", 7);
  // 2^40 does not fit 32 bits, so this shows that the wide integer type is kept.
  p.SetParam("big", std::int64_t{1} << 40);
  p.SetParam("s", "text");
  p.SetParam("f", 1.5);               // dropped
  p.SetParam("u", UUID("5"));         // dropped
  p.SetParam("nothing", std::any());  // dropped
  Values v = p.toURLValues();
  EXPECT_EQ(v, (Values{{"names", {"a, b"}},
                       {"details[0].a&b", {"2"}},
                       {"details[1].zone", {"z1"}},
                       {"flag", {"false"}},
                       {"n", {"7"}},
                       {"big", {"1099511627776"}},
                       {"s", {"text"}}}));
  EXPECT_NE(EncodeValues(v).find("names=a%2C%20b"), std::string::npos);
  // A dropped value is not stored at all, so it reads like a name that was never set. For flag the
  // second member is true because the name is present, although its value is false.
  EXPECT_FALSE(p.GetParam("nothing").second);
  EXPECT_FALSE(p.GetParam("missing").second);
  EXPECT_TRUE(p.GetParam("flag").second);
}

}  // namespace
}  // namespace ombrix

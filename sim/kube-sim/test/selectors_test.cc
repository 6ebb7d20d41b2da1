/*
 * Checks how label and field selector strings are parsed and then matched against JSON objects.
 * Each table row goes through Parse first and Matches second, so a row can fail either as bad
 * syntax or as a wrong answer. Malformed and unsupported selectors must come back from Parse as
 * errors, never as selectors that match nothing.
 */
#include "selectors.h"

#include <gtest/gtest.h>

namespace kubesim {
namespace {

using json = nlohmann::json;

TEST(LabelSelector, Matching) {
  const json obj = json::parse(R"({"metadata":{"labels":{"app":"web","tier":"front","empty":""}}})");
  const json bare = json::parse(R"({"metadata":{"name":"x"}})");
  struct Case {
    const char* sel;
    bool on_obj;
    bool on_bare;
  } cases[] = {
      {"", true, true},
      {"app=web", true, false},
      {"app==web", true, false},
      {"app!=web", false, true},
      {"app!=db", true, true},
      {"app in (db, web)", true, false},
      {"app notin (db,web)", false, true},
      {"tier", true, false},
      {"!tier", false, true},
      {"app=web,tier=back", false, false},
      {"app=web, !missing", true, false},
      {"empty=", true, false},
  };
  // An object without labels satisfies the negative forms: app!=web, app notin (db,web) and !tier
  // all match bare, because a missing key counts as not having the value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel);
    auto s = LabelSelector::Parse(c.sel);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Matches(obj), c.on_obj);
    EXPECT_EQ(s->Matches(bare), c.on_bare);
  }
}

TEST(LabelSelector, RejectsMalformed) {
  for (const char* bad : {"app in (web", "a b c", "app=we b", ",", "x in", "=v"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad).has_value()) << bad;
  }
}

TEST(FieldSelector, NameNamespaceAndAllowedFields) {
  const json obj = json::parse(R"({"metadata":{"name":"n1","namespace":"ns1"},"spec":{"nodeName":"w1"}})");
  struct Case {
    const char* sel;
    bool match;
  } cases[] = {
      {"metadata.name=n1", true},
      {"metadata.name==n1", true},
      {"metadata.name!=n1", false},
      {"metadata.name=n2", false},
      {"metadata.namespace=ns1,metadata.name=n1", true},
      {"spec.nodeName=w1", true},
      {"spec.nodeName=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel);
    auto s = FieldSelector::Parse(c.sel, {"spec.nodeName"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Matches(obj), c.match);
  }
  // Fields beyond metadata.name and metadata.namespace must be listed by the caller, and the error
  // names the refused one.
  auto unsupported = FieldSelector::Parse("spec.other=x", {"spec.nodeName"});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(), "field label not supported: spec.other");
  // Unlike a label selector, where tier alone tests presence, a field selector needs an operator.
  EXPECT_FALSE(FieldSelector::Parse("metadata.name", {}).has_value());
  EXPECT_EQ(FieldSelector::Parse("metadata.name=a", {})->PinnedName(), "a");
}

}  // namespace
}  // namespace kubesim

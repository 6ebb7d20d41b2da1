/*
 * Checks the three patch functions directly, without a server: JSON patch, merge patch and
 * strategic merge patch. Each takes a document and a patch, and returns either the patched
 * document or an error. The error's kind tells a patch that is badly formed (kPatchMalformed) from
 * a well-formed one that does not fit the document (kPatchFailed). The JSON patch and merge patch
 * tests share one constant document, while the strategic cases bring their own. Most cases are
 * rows of JSON text in a table, run by one loop per test.
 */
#include "patch.h"

#include <gtest/gtest.h>

namespace kubesim {
namespace {

using json = nlohmann::json;

// The cases depend on this shape: three list elements make index 3 the end and 5 out of range, and
// the key "a/b" can be reached only with its slash escaped as ~1. Changing it means going through
// the rows below.
const json kDoc = json::parse(R"({
  "metadata": {"name": "c1", "labels": {"a": "1"}, "finalizers": ["f1"]},
  "spec": {"list": [1, 2, 3], "ref": {"name": "s1"}, "a/b": 5}
})");

// One row of the table. fail_kind is read only when `want` is null, so rows that succeed leave it
// at 0.
struct JsonPatchCase {
  const char* name;
  const char* patch;
  const char* want;  // expected document, or nullptr for a failure
  int fail_kind = 0;
};

// The rows fix some edges. An add at index 3 of the three-element list appends, while index 5
// fails. A replace of a missing object member adds it, as with /spec/ref/uid, but its parent must
// exist, so /spec/nope/uid fails, and so does a replace at array index 3.
TEST(JsonPatch, Operations) {
  const JsonPatchCase cases[] = {
      {"add member", R"([{"op":"add","path":"/spec/new","value":"x"}])", R"({"spec":{"new":"x"}})"},
      {"append with -", R"([{"op":"add","path":"/metadata/finalizers/-","value":"f2"}])",
       R"({"metadata":{"finalizers":["f1","f2"]}})"},
      {"insert at index", R"([{"op":"add","path":"/spec/list/0","value":0}])",
       R"({"spec":{"list":[0,1,2,3]}})"},
      {"insert at end index", R"([{"op":"add","path":"/spec/list/3","value":4}])",
       R"({"spec":{"list":[1,2,3,4]}})"},
      {"index past end", R"([{"op":"add","path":"/spec/list/5","value":4}])", nullptr, kPatchFailed},
      {"remove", R"([{"op":"remove","path":"/metadata/finalizers/0"}])",
       R"({"metadata":{"finalizers":[]}})"},
      {"remove missing", R"([{"op":"remove","path":"/spec/missing"}])", nullptr, kPatchFailed},
      {"replace existing", R"([{"op":"replace","path":"/spec/ref/name","value":"s2"}])",
       R"({"spec":{"ref":{"name":"s2"}}})"},
      {"replace missing member acts as add",
       R"([{"op":"replace","path":"/spec/ref/uid","value":"u1"}])",
       R"({"spec":{"ref":{"name":"s1","uid":"u1"}}})"},
      {"replace under missing parent", R"([{"op":"replace","path":"/spec/nope/uid","value":"u"}])",
       nullptr, kPatchFailed},
      {"replace past array end", R"([{"op":"replace","path":"/spec/list/3","value":9}])", nullptr,
       kPatchFailed},
      {"append to missing array", R"([{"op":"add","path":"/metadata/annotations/-","value":"x"}])",
       nullptr, kPatchFailed},
      {"test passes", R"([{"op":"test","path":"/metadata/name","value":"c1"},
                          {"op":"add","path":"/spec/t","value":1}])",
       R"({"spec":{"t":1}})"},
      {"test fails", R"([{"op":"test","path":"/metadata/name","value":"c2"}])", nullptr, kPatchFailed},
      {"escaped pointer", R"([{"op":"replace","path":"/spec/a~1b","value":6}])", R"({"spec":{"a/b":6}})"},
      {"move", R"([{"op":"move","from":"/spec/ref","path":"/spec/moved"}])",
       R"({"spec":{"moved":{"name":"s1"}}})"},
      {"copy", R"([{"op":"copy","from":"/metadata/name","path":"/spec/copied"}])",
       R"({"spec":{"copied":"c1"}})"},
      {"not a list", R"({"op":"add"})", nullptr, kPatchMalformed},
      {"unknown op", R"([{"op":"frob","path":"/a"}])", nullptr, kPatchMalformed},
      {"missing value", R"([{"op":"add","path":"/a"}])", nullptr, kPatchMalformed},
      {"bad pointer", R"([{"op":"add","path":"a","value":1}])", nullptr, kPatchMalformed},
      {"failure keeps earlier ops out", R"([{"op":"add","path":"/spec/x","value":1},
                                           {"op":"remove","path":"/nope"}])",
       nullptr, kPatchFailed},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    auto got = ApplyJsonPatch(kDoc, json::parse(c.patch));
    // A failed patch yields an error and no document, so the first operation of "failure keeps
    // earlier ops out" cannot show in a result.
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      // The kind matters as much as the failure: an unknown op or a missing value is malformed
      // whatever the document holds, while removing a missing member fails only because of this
      // document.
      EXPECT_EQ(got.error().Kind(), c.fail_kind) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Starting from the whole document means that a change to any part the row does not name fails
    // the comparison.
    json want = kDoc;
    // The expected texts name only what changes (as a merge patch over the document).
    if (std::string(c.name) == "move") want["spec"].erase("ref");
    // This is the JSON library's own merge, not the ApplyMergePatch under test. It replaces arrays
    // whole, which is why the row that inserts 0 at the front spells out [0,1,2,3]. The move row's
    // text names only the new member, so the old one is erased beforehand.
    want.merge_patch(json::parse(c.want));
    if (std::string(c.name) == "remove") want["metadata"]["finalizers"] = json::array();
    EXPECT_EQ(*got, want) << got->dump();
  }
}

// One patch covers the rules together: null removes a member (label a, spec.ref), a new member is
// added (label b), an array is replaced and not merged ([1,2,3] becomes [9]), and what the patch
// does not name, such as the finalizers, stays.
TEST(MergePatch, RfcRules) {
  auto got = ApplyMergePatch(kDoc, json::parse(R"({"metadata":{"labels":{"a":null,"b":"2"}},
                                                   "spec":{"list":[9],"ref":null}})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["metadata"]["labels"], json::parse(R"({"b":"2"})"));
  EXPECT_EQ((*got)["spec"]["list"], json::parse("[9]"));
  EXPECT_FALSE((*got)["spec"].contains("ref"));
  EXPECT_EQ((*got)["metadata"]["finalizers"], json::parse(R"(["f1"])"));
  // A patch that is not an object is refused instead of replacing the whole document with a list.
  auto bad = ApplyMergePatch(kDoc, json::parse("[1]"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Kind(), kPatchMalformed);
}

// There is no failure field: every row must succeed, and refused patches have a test of their own
// below.
struct SmpCase {
  const char* name;
  const char* doc;
  const char* patch;
  const char* want;
};

// Whether a list merges, and by which key, depends on the field and where it sits: ports go by
// containerPort inside a container but by port in a service's spec. Tolerations have no key here,
// so the patch's list replaces the old one. In the containers row, b matches and its image goes
// from i2 to i3, a stays, and c is appended.
TEST(StrategicMergePatch, CommonCases) {
  // Members starting with $ are instructions and must not end up in the result. $retainKeys with
  // ["type"] drops `rolling` although the patch never names it, and a {"$patch":"replace"} element
  // makes the other elements of its list the entire new list.
  const SmpCase cases[] = {
      {"maps merge and null deletes", R"({"metadata":{"labels":{"a":"1","b":"2"}}})",
       R"({"metadata":{"labels":{"a":null,"c":"3"}}})", R"({"metadata":{"labels":{"b":"2","c":"3"}}})"},
      {"containers merge by name",
       R"({"spec":{"containers":[{"name":"a","image":"i1"},{"name":"b","image":"i2"}]}})",
       R"({"spec":{"containers":[{"name":"b","image":"i3"},{"name":"c","image":"i4"}]}})",
       R"({"spec":{"containers":[{"name":"a","image":"i1"},{"name":"b","image":"i3"},{"name":"c","image":"i4"}]}})"},
      {"delete element by key",
       R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})",
       R"({"spec":{"containers":[{"name":"a","$patch":"delete"}]}})",
       R"({"spec":{"containers":[{"name":"b"}]}})"},
      {"nested container ports by containerPort",
       R"({"spec":{"containers":[{"name":"a","ports":[{"containerPort":80,"name":"h"}]}]}})",
       R"({"spec":{"containers":[{"name":"a","ports":[{"containerPort":443}]}]}})",
       R"({"spec":{"containers":[{"name":"a","ports":[{"containerPort":80,"name":"h"},{"containerPort":443}]}]}})"},
      {"service ports by port",
       R"({"spec":{"ports":[{"port":80,"targetPort":8080,"nodePort":30000}]}})",
       R"({"spec":{"ports":[{"port":80,"targetPort":9090}]}})",
       R"({"spec":{"ports":[{"port":80,"targetPort":9090,"nodePort":30000}]}})"},
      {"conditions by type",
       R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"Disk","status":"False"}]}})",
       R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})",
       R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"Disk","status":"False"}]}})"},
      {"finalizers as a set", R"({"metadata":{"finalizers":["a","b"]}})",
       R"({"metadata":{"finalizers":["b","c"]}})", R"({"metadata":{"finalizers":["a","b","c"]}})"},
      {"delete from primitive list", R"({"metadata":{"finalizers":["a","b"]}})",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})", R"({"metadata":{"finalizers":["b"]}})"},
      {"lists without a key are replaced", R"({"spec":{"tolerations":[{"key":"a"}]}})",
       R"({"spec":{"tolerations":[{"key":"b"}]}})", R"({"spec":{"tolerations":[{"key":"b"}]}})"},
      {"set element order is dropped",
       R"({"spec":{"ports":[{"port":80}]}})",
       R"({"spec":{"$setElementOrder/ports":[{"port":80}],"ports":[{"port":80,"name":"h"}]}})",
       R"({"spec":{"ports":[{"port":80,"name":"h"}]}})"},
      {"replace a map", R"({"spec":{"selector":{"a":"1","b":"2"}}})",
       R"({"spec":{"selector":{"$patch":"replace","c":"3"}}})", R"({"spec":{"selector":{"c":"3"}}})"},
      {"retain keys", R"({"spec":{"strategy":{"type":"A","rolling":{"x":1}}}})",
       R"({"spec":{"strategy":{"$retainKeys":["type"],"type":"B"}}})", R"({"spec":{"strategy":{"type":"B"}}})"},
      {"replace a keyed list", R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})",
       R"({"spec":{"containers":[{"name":"c"},{"$patch":"replace"}]}})", R"({"spec":{"containers":[{"name":"c"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyStrategicMergePatch(json::parse(c.doc), json::parse(c.patch));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Arrays compare in order, so element positions are checked too: finalizers [a,b] patched with
    // [b,c] must give [a,b,c]. The order of object members does not matter.
    EXPECT_EQ(*got, json::parse(c.want)) << got->dump();
  }
}

// The patches are, in turn, not an object, a container without the name it merges by, an unknown
// $patch word, and $patch values that are not strings. All count as malformed, not as failing on
// this document.
TEST(StrategicMergePatch, RejectsBadDocuments) {
  const char* bad[] = {
      "[1]",
      R"({"spec":{"containers":[{"image":"no-name"}]}})",
      R"({"spec":{"$patch":"frob"}})",
      R"({"spec":{"$patch":1}})",
      R"({"spec":{"containers":[{"name":"a","$patch":1}],"$patch":[]}})",
  };
  for (const char* p : bad) {
    // The document has an empty containers list, so the element without a name is refused for its
    // own shape and not for lack of a match.
    auto got = ApplyStrategicMergePatch(json::parse(R"({"spec":{"containers":[]}})"), json::parse(p));
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().Kind(), kPatchMalformed) << p;
  }
}

}  // namespace
}  // namespace kubesim

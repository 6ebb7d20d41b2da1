/*
 * Pins down the snapshot helpers: which version of an object a store keeps, how secret references
 * are resolved from templates, what the snapshot predicates answer, and how JSON patches are
 * written. Several tests run a table of cases, with a null pointer marking that nothing is stored
 * or which outcome is expected. Error texts are compared in full, so rewording a message in the
 * helpers breaks these tests. Content and StoredVersion serve the store tests, which go through
 * the real Store and key function.
 */
#include "snapshot/pkg/utils/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "snapshot/client/errors.h"

namespace tarnwick::utils {
namespace {

// Sets no namespace, so the object's store key is its bare name. The version is taken as text and
// may be something that is not a number.
std::shared_ptr<v1::VolumeSnapshotContent> Content(const std::string& name, const std::string& rv) {
  auto c = std::make_shared<v1::VolumeSnapshotContent>();
  c->metadata.name = name;
  c->metadata.resourceVersion = rv;
  return c;
}

std::string StoredVersion(const Store& store, const std::string& key) {
  auto got = store.GetByKey(key);
  if (!got || !*got) return "<none>";
  return (**got)->GetObjectMeta()->resourceVersion;
}

// An equal or higher version is stored. A lower one is refused without an error, and a version
// that does not parse, on either side, is an error. In the last two situations the stored object
// must be left as it was, which the kept column checks.
TEST(StoreObjectUpdateTest, VersionRules) {
  // ok says whether the call succeeds, accepted whether the object was stored. accepted means
  // something only when ok is true.
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* incoming;
    bool ok;
    bool accepted;
    const char* kept;
  };
  // The row with 9 and 10 would fail under text comparison, where "10" sorts before "9". The row
  // with "old" shows that the stored version has to parse as well, not just the incoming one.
  const Case cases[] = {
      {nullptr, "abc", true, true, "abc"},  // a new key accepts any version text
      {"15", "15", true, true, "15"},
      {"15", "16", true, true, "16"},
      {"15", "14", true, false, "15"},
      {"15", "x1", false, false, "15"},
      {"15", "", false, false, "15"},
      {"old", "3", false, false, "old"},
      {"9", "10", true, true, "10"},  // numeric, not text, comparison
  };
  for (const auto& c : cases) {
    Store store(keyFunc);
    if (c.stored) {
      // Added directly, not through StoreObjectUpdate, so the starting version can be any text.
      ASSERT_TRUE(store.Add(Content("c1", c.stored)).has_value());
    }
    auto r = StoreObjectUpdate(store, Content("c1", c.incoming), "content");
    EXPECT_EQ(r.has_value(), c.ok) << c.incoming;
    if (r) {
      EXPECT_EQ(*r, c.accepted) << c.incoming;
    }
    EXPECT_EQ(StoredVersion(store, "c1"), c.kept) << c.incoming;
  }
  Store store(keyFunc);
  ASSERT_TRUE(store.Add(Content("c1", "15")).has_value());
  auto r = StoreObjectUpdate(store, Content("c1", "x1"), "content");
  ASSERT_FALSE(r.has_value());
  // The message names the version, the kind of object and its key, and ends with the number
  // parser's own error.
  EXPECT_EQ(r.error().Message(),
            "error parsing ResourceVersion \"x1\" of content \"c1\": strconv.ParseInt: parsing "
            "\"x1\": invalid syntax");
}

// Eight threads store versions 1 to 2000 in mixed order, and 2000 must remain. If comparing and
// writing were not one step, a thread holding a lower version could compare, be overtaken by 2000
// and then overwrite it.
TEST(StoreObjectUpdateTest, ConcurrentStoresKeepTheHighest) {
  Store store(keyFunc);
  constexpr int kVersions = 2000;
  std::vector<int> order(kVersions);
  for (int i = 0; i < kVersions; ++i) order[i] = i + 1;
  // The fixed seed gives the same order in each run with a given standard library; only the thread
  // timing varies.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and lives until the joins.
    threads.emplace_back([&, t] {
      // Thread 0 takes the indices 0, 8, 16 and so on, thread 1 takes 1, 9, 17, so together they
      // cover each index once.
      for (int i = t; i < kVersions; i += kThreads) {
        // Checks only that the call succeeded. A refused update is normal here, since a higher
        // version may already be stored.
        ASSERT_TRUE(StoreObjectUpdate(store, Content("c1", std::to_string(order[i])), "content"));
      }
    });
  }
  // The store may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(StoredVersion(store, "c1"), std::to_string(kVersions));
}

// A namespaced object is stored under "ns/a", one without a namespace under its name alone, "c".
TEST(StoreTest, KeysNamespacedAndClusterScoped) {
  Store store(keyFunc);
  auto s = std::make_shared<v1::VolumeSnapshot>();
  s->metadata.name = "a";
  s->metadata.namespace_ = "ns";
  ASSERT_TRUE(store.Add(s).has_value());
  ASSERT_TRUE(store.Add(Content("c", "1")).has_value());
  auto keys = store.ListKeys();
  // Sorted first so that the test does not depend on the order in which the store lists its keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "ns/a"}));
  ASSERT_TRUE(store.Delete(*s).has_value());
  // A missing key is a successful lookup with an empty result, not an error, hence the check
  // through the arrow.
  EXPECT_FALSE(store.GetByKey("ns/a")->has_value());
}

// Resolves the secret's name and namespace from class parameters, for a fixed content name and
// with or without a snapshot.
TEST(SecretReferenceTest, Table) {
  v1::VolumeSnapshot snap;
  snap.metadata.name = "snap-1";
  snap.metadata.namespace_ = "team-a";
  const std::string nameKey = PrefixedSnapshotterSecretNameKey;
  const std::string nsKey = PrefixedSnapshotterSecretNamespaceKey;
  struct Case {
    const char* desc;
    std::map<std::string, std::string> params;
    bool withSnapshot;
    // When err is null, want decides between a resolved reference and nullopt, which stands for
    // success without a secret.
    const char* err;  // nullptr: success
    std::optional<SecretReference> want;
  };
  // With neither key there is no secret and no error, but one key alone or an empty value is an
  // error. The snapshot's name may be used in the name template, not in the namespace template.
  // Without braces a token stops at the dot, so "$volumesnapshot.namespace" is looked up as
  // "volumesnapshot" and rejected. Validity is checked on the expanded text:
  // "${volumesnapshot.name}_x" becomes "snap-1_x", which fails because of the underscore, and the
  // message then quotes both forms.
  const Case cases[] = {
      {"no keys", {}, true, nullptr, std::nullopt},
      {"only name", {{nameKey, "s"}}, true,
       "failed to get name and namespace template from params: either name and namespace for "
       "Snapshotter secrets specified, Both must be specified",
       std::nullopt},
      {"empty namespace value", {{nameKey, "s"}, {nsKey, ""}}, true,
       "failed to get name and namespace template from params: Snapshotter secrets specified in "
       "parameters but value of either namespace or name is empty",
       std::nullopt},
      {"literal", {{nameKey, "secret"}, {nsKey, "kube-system"}}, true, nullptr,
       SecretReference{"secret", "kube-system"}},
      {"namespace token in braces", {{nameKey, "s"}, {nsKey, "${volumesnapshot.namespace}"}}, true,
       nullptr, SecretReference{"s", "team-a"}},
      {"namespace token without braces", {{nameKey, "s"}, {nsKey, "$volumesnapshot.namespace"}},
       true, "error resolving value \"$volumesnapshot.namespace\": invalid tokens: [\"volumesnapshot\"]",
       std::nullopt},
      {"snapshot name token in namespace", {{nameKey, "s"}, {nsKey, "${volumesnapshot.name}"}}, true,
       "error resolving value \"${volumesnapshot.name}\": invalid tokens: [\"volumesnapshot.name\"]",
       std::nullopt},
      {"name tokens", {{nameKey, "${volumesnapshot.name}-${volumesnapshotcontent.name}"}, {nsKey, "ns"}},
       true, nullptr, SecretReference{"snap-1-snapcontent-u1", "ns"}},
      {"name token without snapshot", {{nameKey, "${volumesnapshot.name}"}, {nsKey, "ns"}}, false,
       "error resolving value \"${volumesnapshot.name}\": invalid tokens: [\"volumesnapshot.name\"]",
       std::nullopt},
      {"invalid literal name", {{nameKey, "bad_name"}, {nsKey, "ns"}}, true,
       "\"bad_name\" is not a valid secret name", std::nullopt},
      {"invalid resolved name", {{nameKey, "${volumesnapshot.name}_x"}, {nsKey, "ns"}}, true,
       "\"${volumesnapshot.name}_x\" resolved to \"snap-1_x\" which is not a valid secret name",
       std::nullopt},
      {"invalid literal namespace", {{nameKey, "s"}, {nsKey, "a.b"}}, true,
       "\"a.b\" is not a valid namespace name", std::nullopt},
      {"invalid resolved namespace", {{nameKey, "s"}, {nsKey, "${volumesnapshotcontent.name}.x"}},
       true, "\"${volumesnapshotcontent.name}.x\" resolved to \"snapcontent-u1.x\" which is not a valid namespace name",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A null snapshot makes the token volumesnapshot.name unknown, which the row "name token
    // without snapshot" expects as an error.
    auto got = GetSecretReference(SnapshotterSecretParams, c.params, "snapcontent-u1",
                                  c.withSnapshot ? &snap : nullptr);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.desc;
      EXPECT_EQ(got.error().Message(), c.err) << c.desc;
    } else {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(got.has_value()) << c.desc << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.desc;
    }
  }
}

// Covers the expansion itself, with parameters that do not depend on any snapshot.
TEST(ResolveTemplateTest, ExpansionRules) {
  std::map<std::string, std::string> params{{"x", "1"}, {"a.b", "2"}};
  struct Case {
    const char* tmpl;
    const char* want;  // nullptr: error
    const char* err;
  };
  // In "$x-${a.b}" the bare name ends at the '-', while a name with a dot needs braces. A '$' that
  // starts no name stays in the text, "${}" vanishes, and an unclosed "${x" loses its "${" and
  // leaves the letter x, not the value 1. Unknown tokens are collected, not reported at the first
  // one: "$b-$a-$b" lists a and b once each, in sorted order.
  const Case cases[] = {
      {"plain", "plain", nullptr},
      {"$x-${a.b}", "1-2", nullptr},
      {"${x}y", "1y", nullptr},
      {"cost$", "cost$", nullptr},
      {"a$%b", "a$%b", nullptr},
      {"${}z", "z", nullptr},
      {"${x", "x", nullptr},
      {"$b-$a-$b", nullptr, "invalid tokens: [\"a\" \"b\"]"},
  };
  for (const auto& c : cases) {
    auto got = resolveTemplate(c.tmpl, params);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.tmpl;
      EXPECT_EQ(*got, c.want) << c.tmpl;
    } else {
      ASSERT_FALSE(got.has_value()) << c.tmpl;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The snapshot s is built up step by step, and each check depends on the fields set before it, so
// the order of the lines matters.
TEST(UtilTest, PredicatesAndTexts) {
  v1::VolumeSnapshot s;
  s.metadata.name = "snap";
  s.metadata.namespace_ = "ns";
  s.metadata.uid = "u1";
  // A snapshot without a status is reported as unbound and not completed.
  EXPECT_EQ(GetSnapshotStatusForLogging(s), "bound to: \"\", Completed: false");
  EXPECT_FALSE(IsBoundVolumeSnapshotContentNameSet(s));
  EXPECT_TRUE(NeedToAddSnapshotAsSourceFinalizer(s));
  EXPECT_FALSE(NeedToAddSnapshotBoundFinalizer(s));
  s.status.emplace();
  s.status->boundVolumeSnapshotContentName = "";
  // A content name that is present but empty counts as not set, just like a missing status.
  EXPECT_FALSE(IsBoundVolumeSnapshotContentNameSet(s));
  s.status->boundVolumeSnapshotContentName = "c";
  s.status->readyToUse = true;
  EXPECT_EQ(GetSnapshotStatusForLogging(s), "bound to: \"c\", Completed: true");
  EXPECT_TRUE(NeedToAddSnapshotBoundFinalizer(s));
  EXPECT_TRUE(IsSnapshotReady(s));
  // Ready does not imply created: readyToUse alone leaves this false.
  EXPECT_FALSE(IsSnapshotCreated(s));
  EXPECT_EQ(SnapshotKey(s), "ns/snap");
  EXPECT_EQ(GetDynamicSnapshotContentNameForSnapshot(s), "snapcontent-u1");
  // The slash is written even when both namespace and name are empty.
  EXPECT_EQ(SnapshotRefKey(meta::ObjectReference{}), "/");

  // The next three checks show that a deletion timestamp alone is not enough; the snapshot becomes
  // a candidate once it also carries the bound finalizer.
  EXPECT_FALSE(IsSnapshotDeletionCandidate(s));
  s.metadata.deletionTimestamp = meta::Time::Unix(1);
  EXPECT_FALSE(IsSnapshotDeletionCandidate(s));
  s.metadata.finalizers = {VolumeSnapshotBoundFinalizer};
  EXPECT_TRUE(IsSnapshotDeletionCandidate(s));
  EXPECT_FALSE(NeedToAddSnapshotAsSourceFinalizer(s));

  v1::VolumeSnapshotContent c;
  c.spec.volumeSnapshotRef = {"", "ns", "snap", "", "", "", ""};
  EXPECT_FALSE(IsVolumeSnapshotRefSet(s, c));  // an empty reference UID does not match
  // Only the UID changes between the two checks, so a matching namespace and name do not suffice.
  c.spec.volumeSnapshotRef.uid = "u1";
  EXPECT_TRUE(IsVolumeSnapshotRefSet(s, c));
  EXPECT_TRUE(NeedToAddContentFinalizer(c));
  c.metadata.deletionTimestamp = meta::Time::Unix(1);
  // A content that is already being deleted must not be given a finalizer.
  EXPECT_FALSE(NeedToAddContentFinalizer(c));

  // Every occurrence is removed, not just the first.
  EXPECT_EQ(RemoveString({"a", "b", "a"}, "a"), std::vector<std::string>{"b"});
  EXPECT_TRUE(RemoveString({"a"}, "a").empty());

  meta::ObjectMeta m;
  // Of these values only the exact text "true" marks a default class; m is reused, and each round
  // overwrites the annotation.
  for (auto [value, want] : {std::pair{"true", true}, {"True", false}, {"yes", false}, {"", false}}) {
    m.annotations[IsDefaultSnapshotClassAnnotation] = value;
    EXPECT_EQ(IsDefaultAnnotation(m), want) << value;
  }

  auto err = newControllerUpdateError("ns/snap", "the object has been modified");
  EXPECT_EQ(err.Message(), "tarnwick failed to update ns/snap on API server: the object has been modified");
  // The error is not classed as a conflict even though its text speaks of a modified object, so
  // callers cannot use IsConflict to recognise it.
  EXPECT_FALSE(apierrors::IsConflict(err));
}

// First compares a patch with its literal text, then compares others with what the JSON library
// writes for the same content.
TEST(UtilTest, PatchDocument) {
  std::vector<PatchOp> patch{
      {"test", "/metadata/resourceVersion", meta::Json("7")},
      {"add", "/metadata/annotations/" + EscapeJSONPointer(AnnVolumeSnapshotBeingDeleted), meta::Json("yes")},
      {"remove", "/x", std::nullopt}};
  // The slash inside the annotation name appears as "~1", because a plain one would split the
  // path. An operation without a value has no "value" member at all.
  EXPECT_EQ(EncodePatch(patch),
            R"([{"op":"test","path":"/metadata/resourceVersion","value":"7"},)"
            R"({"op":"add","path":"/metadata/annotations/snapshot.storage.kubernetes.io~1volumesnapshot-being-deleted","value":"yes"},)"
            R"({"op":"remove","path":"/x"}])");
  // The tilde has to be replaced before the slash: the other way round, the "~1" made from the
  // slash would turn into "~01".
  EXPECT_EQ(EscapeJSONPointer("a~b/c"), "a~0b~1c");
  // As the tree writes the document: escapes, values of every kind, an empty patch.
  const std::vector<std::vector<PatchOp>> more{
      {},
      {{"add", "/metadata/finalizers", meta::Json::array({"a\"b", "c\\d\n\x01"})},
       {"replace", "/status", meta::Json{{"readyToUse", true}, {"restoreSize", 5}}},
       {"add", "/x", meta::Json(nullptr)},
       {"test", "/\xc3\xa9\t", meta::Json(-1.5)}}};
  for (const auto& p : more) {
    // Made an array explicitly so that the empty patch is expected as "[]" and not as null.
    meta::Json doc = meta::Json::array();
    for (const auto& op : p) {
      meta::Json o = {{"op", op.Op}, {"path", op.Path}};
      // A missing value is left out, while a JSON null is a value and is written as "value":null;
      // the "/x" case above depends on this difference.
      if (op.Value) o["value"] = *op.Value;
      doc.push_back(std::move(o));
    }
    // Compares text, not parsed documents, so member order, number format and escapes must agree
    // as well.
    EXPECT_EQ(EncodePatch(p), doc.dump());
  }
  // A text that is not UTF-8 fails as the tree's writer fails.
  EXPECT_THROW(EncodePatch({{"add", "/\xff", std::nullopt}}), std::exception);
}

}  // namespace
}  // namespace tarnwick::utils

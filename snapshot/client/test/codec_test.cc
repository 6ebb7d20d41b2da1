/*
 * Checks the snapshot codec from both sides: the exact text that records are written as, and the
 * records or errors that text is read into. Two groups hold a fast path to the plain one, reading
 * from text against decoding a JSON tree, and wire text against the dumped tree. What runs through
 * most cases is presence: an absent member, a null and an empty value are told apart where the API
 * does so. Deep copies are checked last.
 */
#include "snapshot/client/codec.h"

#include <gtest/gtest.h>

#include "snapshot/client/register.h"

namespace tarnwick::v1 {
namespace {

// Meant for well-formed JSON only; cases with broken text go through ParseJson, which reports an
// error as a result.
Json J(const char* text) { return Json::parse(text); }

// Each case encodes a record and compares the exact text (member order included).
TEST(CodecTest, WrittenForms) {
  struct Case {
    const char* name;
    Json encoded;
    const char* want;
  };
  // The base for the snapshot cases. Its typeMeta is left empty, so the expected texts have no
  // kind or apiVersion.
  VolumeSnapshot plain;
  plain.metadata.name = "s";
  VolumeSnapshot emptyClass = plain;
  // Set to an empty string, not left absent: both members must appear as "" in the text, while
  // plain omits them.
  emptyClass.spec.volumeSnapshotClassName = "";
  emptyClass.spec.source.persistentVolumeClaimName = "";
  VolumeSnapshot withStatus = plain;
  // A status with nothing set is still written, as {}, whereas an absent one leaves out the key.
  withStatus.status.emplace();
  VolumeSnapshot full = plain;
  full.typeMeta = {"VolumeSnapshot", "snapshot.storage.k8s.io/v1"};
  full.status = VolumeSnapshotStatus{};
  full.status->boundVolumeSnapshotContentName = "c";
  // The text has whole seconds only: 1700000000.123456789 s is written as 2023-11-14T22:13:20Z.
  full.status->creationTime = Time::FromUnixNanos(1'700'000'000'123'456'789);
  full.status->readyToUse = false;
  // 10737418240 is 10 times 1024^3, so the binary format writes "10Gi".
  full.status->restoreSize = Quantity(10737418240, Quantity::Format::BinarySI);
  // The time is present but zero, which is written as null; an absent time would leave out the
  // key.
  full.status->error = VolumeSnapshotError{Time{}, std::string("boom")};

  VolumeSnapshotContent content;
  content.metadata.name = "c";
  VolumeSnapshotContent contentFull = content;
  // Gives kind, namespace, name and uid in that order. The three empty strings after them must not
  // show up in the text.
  contentFull.spec.volumeSnapshotRef = {"VolumeSnapshot", "ns", "s", "u", "", "", ""};
  contentFull.spec.deletionPolicy = "Delete";
  contentFull.spec.driver = "d";
  contentFull.spec.source.snapshotHandle = "h";
  contentFull.spec.sourceVolumeMode = "Block";
  contentFull.status = VolumeSnapshotContentStatus{};
  // On a content the creation time is a plain integer of nanoseconds, so all its digits survive,
  // unlike the snapshot's timestamp text.
  contentFull.status->creationTime = 1'700'000'000'123'456'789;
  // Zero is a set value and must be written as 0; presence decides, not the number.
  contentFull.status->restoreSize = 0;
  contentFull.status->readyToUse = true;

  VolumeSnapshotClass cls;
  cls.metadata.name = "k";
  VolumeSnapshotClass clsEmptyParams = cls;
  // An empty map counts as nothing to write, so this case expects the same text as the one without
  // parameters.
  clsEmptyParams.parameters.emplace();
  VolumeSnapshotClass clsParams = cls;
  clsParams.parameters = std::map<std::string, std::string>{{"a", "b"}};

  VolumeSnapshotList list;
  VolumeSnapshotList listEmpty;
  // Items that are present but empty give [], and absent items give null. The key itself is
  // written in both cases.
  listEmpty.items.emplace();

  // The texts are compared byte for byte, so moving a member in the encoder breaks these cases
  // even when the JSON means the same.
  const Case cases[] = {
      {"snapshot without status", Encode(plain),
       R"({"metadata":{"name":"s","creationTimestamp":null},"spec":{"source":{}}})"},
      {"present empty class and claim", Encode(emptyClass),
       R"({"metadata":{"name":"s","creationTimestamp":null},"spec":{"source":{"persistentVolumeClaimName":""},"volumeSnapshotClassName":""}})"},
      {"present empty status", Encode(withStatus),
       R"({"metadata":{"name":"s","creationTimestamp":null},"spec":{"source":{}},"status":{}})"},
      {"full status, zero error time as null", Encode(full),
       R"({"kind":"VolumeSnapshot","apiVersion":"snapshot.storage.k8s.io/v1","metadata":{"name":"s","creationTimestamp":null},"spec":{"source":{}},"status":{"boundVolumeSnapshotContentName":"c","creationTime":"2023-11-14T22:13:20Z","readyToUse":false,"restoreSize":"10Gi","error":{"time":null,"message":"boom"}}})"},
      {"content without mode, empty driver, no status", Encode(content),
       R"({"metadata":{"name":"c","creationTimestamp":null},"spec":{"volumeSnapshotRef":{},"deletionPolicy":"","driver":"","source":{},"sourceVolumeMode":null}})"},
      {"content full", Encode(contentFull),
       R"({"metadata":{"name":"c","creationTimestamp":null},"spec":{"volumeSnapshotRef":{"kind":"VolumeSnapshot","namespace":"ns","name":"s","uid":"u"},"deletionPolicy":"Delete","driver":"d","source":{"snapshotHandle":"h"},"sourceVolumeMode":"Block"},"status":{"creationTime":1700000000123456789,"restoreSize":0,"readyToUse":true}})"},
      {"class without parameters", Encode(cls),
       R"({"metadata":{"name":"k","creationTimestamp":null},"driver":"","deletionPolicy":""})"},
      {"class with empty parameters", Encode(clsEmptyParams),
       R"({"metadata":{"name":"k","creationTimestamp":null},"driver":"","deletionPolicy":""})"},
      {"class with parameters", Encode(clsParams),
       R"({"metadata":{"name":"k","creationTimestamp":null},"driver":"","parameters":{"a":"b"},"deletionPolicy":""})"},
      {"list without items", Encode(list), R"({"metadata":{},"items":null})"},
      {"list with empty items", Encode(listEmpty), R"({"metadata":{},"items":[]})"},
  };
  // The case name is printed on failure, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.encoded.dump(), c.want) << c.name;
}

// Reads one object that mixes empty strings, nulls, unknown keys and keys that differ from known
// ones only in case, then writes it back.
TEST(CodecTest, ReadsPresenceNullsAndDropsUnknownKeys) {
  auto s = DecodeVolumeSnapshot(J(R"({
    "kind":"VolumeSnapshot","apiVersion":"snapshot.storage.k8s.io/v1",
    "metadata":{"name":"s","namespace":"ns","uid":"u","resourceVersion":"5",
                "labels":{"a":"b"},"finalizers":["f"],"deletionTimestamp":"2023-11-14T22:13:20Z",
                "ownerReferences":[{"kind":"X","name":"y"}]},
    "spec":{"source":{"persistentVolumeClaimName":"","VolumeSnapshotContentName":"x"},
            "volumeSnapshotClassName":"", "surprise": 1},
    "status":{"boundVolumeSnapshotContentName":null,"creationTime":null,"readyToUse":true,
              "restoreSize":"1Gi","ReadyToUse":false,"error":{"message":"m"}},
    "extra":{"a":1}})"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // An empty string stays present, so it can be told from a claim name that was not given.
  EXPECT_EQ(s->spec.source.persistentVolumeClaimName, std::optional<std::string>(""));
  // The input has this key with a capital V. Keys match by exact case, so the member stays unset.
  EXPECT_FALSE(s->spec.source.volumeSnapshotContentName.has_value());
  EXPECT_EQ(s->spec.volumeSnapshotClassName, std::optional<std::string>(""));
  ASSERT_TRUE(s->status.has_value());
  // An explicit null reads the same as a missing key.
  EXPECT_FALSE(s->status->boundVolumeSnapshotContentName.has_value());
  EXPECT_FALSE(s->status->creationTime.has_value());
  // The later "ReadyToUse":false differs in case and must not overwrite the true read before it.
  EXPECT_EQ(s->status->readyToUse, std::optional<bool>(true));
  // "1Gi" is 1024^3, which is 1073741824 bytes.
  EXPECT_EQ(s->status->restoreSize->Value(), 1073741824);
  // The error object has a message only; its missing time must be absent and not zero.
  EXPECT_FALSE(s->status->error->time.has_value());
  EXPECT_EQ(s->metadata.finalizers, std::vector<std::string>{"f"});
  ASSERT_TRUE(s->metadata.deletionTimestamp.has_value());

  // Written back, the unknown and case-differing keys are gone; known ones survive.
  std::string out = Encode(*s).dump();
  EXPECT_EQ(out.find("surprise"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
  // The search would also hit boundVolumeSnapshotContentName, which contains this text. It works
  // because that member is null in the input and so is not written; giving it a value there would
  // break this line.
  EXPECT_EQ(out.find("VolumeSnapshotContentName"), std::string::npos);
  // The search is case-sensitive, so the valid readyToUse key in the output does not match.
  EXPECT_EQ(out.find("ReadyToUse"), std::string::npos);
  // Owner references come back with their members in the order they were read.
  EXPECT_NE(out.find(R"("ownerReferences":[{"kind":"X","name":"y"}])"), std::string::npos);
  EXPECT_NE(out.find(R"("deletionTimestamp":"2023-11-14T22:13:20Z")"), std::string::npos);
}

// A zero time is written as null, and null reads as absent, so a present zero does not survive the
// round trip.
TEST(CodecTest, ZeroTimeReadsBackAbsent) {
  VolumeSnapshot s;
  s.status = VolumeSnapshotStatus{};
  s.status->creationTime = Time{};
  auto back = DecodeVolumeSnapshot(Encode(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->status->creationTime.has_value());
}

// Compares a fully filled content with its own re-read form, using the record's equality, so a
// member lost on either side shows up.
TEST(CodecTest, RoundTripContentAndClass) {
  auto c = DecodeVolumeSnapshotContent(J(R"({"metadata":{"name":"c","resourceVersion":"3"},
    "spec":{"volumeSnapshotRef":{"kind":"VolumeSnapshot","namespace":"ns","name":"s","uid":"u",
            "apiVersion":"snapshot.storage.k8s.io/v1","resourceVersion":"2","fieldPath":"f"},
            "deletionPolicy":"Retain","driver":"d","volumeSnapshotClassName":"",
            "source":{"volumeHandle":"v"},"sourceVolumeMode":null},
    "status":{"snapshotHandle":"h","creationTime":5,"restoreSize":7,"readyToUse":false,
              "error":{"time":"2023-11-14T22:13:20Z","message":"x"},"volumeGroupSnapshotContentName":"g"}})"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // This null is read as absent and written as null again, which keeps the two records equal
  // below.
  EXPECT_FALSE(c->spec.sourceVolumeMode.has_value());
  EXPECT_EQ(c->spec.volumeSnapshotClassName, std::optional<std::string>(""));
  // One of the reference members that the written-form cases leave empty.
  EXPECT_EQ(c->spec.volumeSnapshotRef.fieldPath, "f");
  auto again = DecodeVolumeSnapshotContent(Encode(*c));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *c);

  // An empty parameters object reads as a present, empty map. Encode leaves such a map out, so the
  // difference is checked on the reading side only.
  auto k = DecodeVolumeSnapshotClass(J(R"({"metadata":{"name":"k"},"driver":"d",
     "parameters":{},"deletionPolicy":"Delete"})"));
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(k->parameters.has_value());
  EXPECT_TRUE(k->parameters->empty());
}

// Every entry is valid JSON that does not fit the record: a time that is no timestamp, a date
// without a time of day, a number for a name, a string for a flag, a quantity that is none, and an
// array in place of the object.
TEST(CodecTest, MalformedObjectsFail) {
  const char* bad[] = {
      R"({"metadata":{"name":"s","creationTimestamp":"yesterday"}})",
      R"({"metadata":{"name":"s"},"status":{"creationTime":"2023-11-14"}})",
      R"({"metadata":{"name":7}})",
      R"({"metadata":{"name":"s"},"status":{"readyToUse":"yes"}})",
      R"({"metadata":{"name":"s"},"status":{"restoreSize":"lots"}})",
      R"([1,2])",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeVolumeSnapshot(J(text)).has_value()) << text;
  // The content's creation time is an integer of nanoseconds, so a fraction is refused instead of
  // rounded.
  EXPECT_FALSE(DecodeVolumeSnapshotContent(
                   J(R"({"metadata":{"name":"c"},"status":{"creationTime":1.5}})"))
                   .has_value());
}

// Reading an object straight from its text gives what parsing and decoding the tree gives:
// the same record or the same error; where it could differ the fast reader declines.
TEST(CodecTest, ObjectsReadFromTextAsFromTheTree) {
  struct Case {
    std::string text;
    bool fast;  // the fast reader must take it (else it may decline)
  };
  // Fills nearly every part of the record: zero times, an offset of +02:00, raw owner references
  // and managed fields, and a null class name. The fast reader has to take all of it.
  const std::string full = R"({"kind":"VolumeSnapshot","apiVersion":"snapshot.storage.k8s.io/v1",
      "metadata":{"name":"s","namespace":"ns","uid":"u","resourceVersion":"7","generation":3,
        "creationTimestamp":"2024-05-01T10:00:00Z","deletionTimestamp":"0001-01-01T00:00:00Z",
        "labels":{"a":"b"},"annotations":{"x":"y"},"finalizers":["f1","f2"],
        "ownerReferences":[{"kind":"K","name":"o","uid":"1","controller":true}],
        "managedFields":[{"manager":"m","fieldsV1":{"f:spec":{}}}]},
      "spec":{"source":{"persistentVolumeClaimName":"data"},"volumeSnapshotClassName":null},
      "status":{"boundVolumeSnapshotContentName":"c","creationTime":"2024-05-01T10:00:01+02:00",
        "readyToUse":true,"restoreSize":"1Gi","error":{"time":"0001-01-01T00:00:00Z","message":"m"}}})";
  // Covers the places where two JSON readers may disagree: integers at the unsigned 64-bit limit
  // (18446744073709551615 must be taken, one more may be declined), repeated keys, negative zero
  // and escapes. The -0 under an ignored key must still be taken, since its value reaches no
  // member.
  const Case cases[] = {
      {full, true},
      {R"({"metadata":{"name":"s","generation":18446744073709551615},"status":{"restoreSize":1073741824}})", true},
      {R"({"metadata":{"name":"a","name":"b","uid":7,"uid":"u"}})", true},  // a repeated key: its last value
      {R"({"metadata":{"labels":{"a":1,"a":"x"}}})", false},
      {R"({"metadata":{"labels":{"a":"1","a":"x"}}})", false},
      {R"({"metadata":{"generation":-0}})", false},
      {R"({"metadata":{"generation":-0.0}})", false},
      {R"({"status":{"restoreSize":-0}})", false},
      {R"({"metadata":{"name":"\u00e9"}})", false},
      {R"({"metadata":{"name":"s"},"ignored":-0})", true},
      // Wrong members: the same error.
      {R"({"metadata":"x"})", true},
      {R"({"metadata":{"name":7}})", true},
      {R"({"metadata":{"generation":1.5}})", true},
      {R"({"metadata":{"generation":"1"}})", true},
      {R"({"metadata":{"labels":{"a":1}}})", true},
      {R"({"metadata":{"labels":[]}})", true},
      {R"({"metadata":{"finalizers":"f"}})", true},
      {R"({"metadata":{"finalizers":["f",2]}})", true},
      {R"({"metadata":{"creationTimestamp":"yesterday"}})", true},
      {R"({"spec":{"source":[]}})", true},
      {R"({"status":{"readyToUse":"yes"}})", true},
      {R"({"status":{"restoreSize":"lots"}})", true},
      {R"({"status":{"restoreSize":true}})", true},
      {R"({"status":{"restoreSize":1.5}})", true},
      {R"([1,2])", true},
      {R"("text")", true},
      // Not JSON, or not for the fast reader: the tree path decides.
      {"", false},
      {"{", false},
      {R"({"a":1} x)", false},
      {R"({"metadata":{"generation":18446744073709551616}})", false},
  };
  // The reference path: parse to a tree, then decode. A parse error and a decode error come back
  // through the same result, so one comparison serves both.
  auto viaTree = [](std::string_view text) -> base::Result<VolumeSnapshot> {
    auto j = ParseJson(text);
    if (!j) return base::Fail(j.error().Message());
    return DecodeVolumeSnapshot(*j);
  };
  for (const auto& c : cases) {
    // The outer optional is empty when the reader declines; the inner result holds the record or
    // the error. This is why the comparisons below dereference twice.
    auto fast = DecodeFromText<VolumeSnapshot>(c.text);
    if (c.fast) {
      ASSERT_TRUE(fast.has_value()) << c.text;
    }
    // A declined text leaves nothing to compare, as callers then take the tree path.
    if (!fast) continue;
    auto want = viaTree(c.text);
    // This has to stop on a mismatch: the lines below look only at want to decide whether fast
    // holds a record or an error.
    ASSERT_EQ(fast->has_value(), want.has_value()) << c.text;
    if (want) EXPECT_EQ(**fast, *want) << c.text;
    else EXPECT_EQ(fast->error().Message(), want.error().Message()) << c.text;
  }
  const std::string content = R"({"metadata":{"name":"c"},"spec":{"volumeSnapshotRef":{"name":"s","namespace":"ns"},
      "deletionPolicy":"Delete","driver":"d","source":{"volumeHandle":"h"}},
      "status":{"snapshotHandle":"sh","creationTime":1700000000000000000,"restoreSize":5,"readyToUse":false}})";
  // One valid content and one with a fractional creation time, so that both the record and the
  // error text are compared for this kind.
  for (const std::string& text : {content, std::string(R"({"status":{"creationTime":1.5}})")}) {
    auto fast = DecodeFromText<VolumeSnapshotContent>(text);
    ASSERT_TRUE(fast.has_value()) << text;
    // Dereferenced without a check, which holds because both texts are valid JSON.
    auto want = DecodeVolumeSnapshotContent(*ParseJson(text));
    ASSERT_EQ(fast->has_value(), want.has_value()) << text;
    if (want) EXPECT_EQ(**fast, *want);
    else EXPECT_EQ(fast->error().Message(), want.error().Message());
  }
  const std::string cls = R"({"metadata":{"name":"k"},"driver":"d","parameters":{"p":"v"},"deletionPolicy":"Retain"})";
  auto fast = DecodeFromText<VolumeSnapshotClass>(cls);
  // Two checks in order: the reader took the text, and what it read was valid.
  ASSERT_TRUE(fast.has_value() && fast->has_value());
  EXPECT_EQ(**fast, *DecodeVolumeSnapshotClass(*ParseJson(cls)));
}

// The middle item has a bad timestamp. It is reported and dropped, and the list still succeeds
// with the other two in order.
TEST(CodecTest, ListSkipsUndecodableItems) {
  std::vector<std::size_t> skipped;
  auto l = DecodeVolumeSnapshotList(
      J(R"({"metadata":{"resourceVersion":"9"},"items":[
        {"metadata":{"name":"a"}},
        {"metadata":{"name":"b","creationTimestamp":"not a time"}},
        {"metadata":{"name":"c"}}]})"),
      [&](std::size_t i, const base::Error&) { skipped.push_back(i); });
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->items->size(), 2u);
  EXPECT_EQ((*l->items)[0].metadata.name, "a");
  // "c" was third in the input and is second here; there is no gap where the dropped item stood.
  EXPECT_EQ((*l->items)[1].metadata.name, "c");
  EXPECT_EQ(skipped, std::vector<std::size_t>{1});
  // The list's resource version must survive a skipped item.
  EXPECT_EQ(l->metadata.resourceVersion, "9");
}

TEST(CodecTest, WireFormCarriesKindFromScheme) {
  VolumeSnapshotContent c;
  c.metadata.name = "c";
  // The record has no kind of its own, so both type members in the text come from the scheme's
  // entry for its C++ type.
  auto wire = EncodeForWire(c, ClientScheme());
  ASSERT_TRUE(wire.has_value());
  auto j = Json::parse(*wire);
  EXPECT_EQ(j["kind"], "VolumeSnapshotContent");
  EXPECT_EQ(j["apiVersion"], "snapshot.storage.k8s.io/v1");
  // The kind is the first key, which also shows that Json keeps the order in which members were
  // read.
  EXPECT_EQ(j.begin().key(), "kind");
  // Encoding fills in the kind in the text only; the caller's record is not changed.
  EXPECT_TRUE(c.typeMeta.kind.empty());
  EXPECT_TRUE(c.typeMeta.apiVersion.empty());
  // With no entry for the type there is no kind to write, and that is a returned error, not an
  // exception.
  meta::Scheme empty;
  EXPECT_FALSE(EncodeForWire(c, empty).has_value());
}

// The wire text is written straight from the record: the very text of its encoded tree.
TEST(CodecTest, WireTextIsTheEncodedTreesText) {
  // Builds the expected text from the tree: kind and apiVersion first, then the other members in
  // their encoded order. The tree's own two are skipped, so a stale value in the record cannot
  // overwrite the expected ones.
  auto treeText = [](const Json& encoded, const std::string& kind) {
    Json wire = Json::object();
    wire["kind"] = kind;
    wire["apiVersion"] = "snapshot.storage.k8s.io/v1";
    for (auto& [k, v] : encoded.items())
      if (k != "kind" && k != "apiVersion") wire[k] = v;
    return wire.dump();
  };
  VolumeSnapshot s;
  // These values must not reach the wire, where the scheme's names replace them.
  s.typeMeta = {"Stale", "old/v0"};
  // Covers the classes of characters a JSON writer treats differently: quote and backslash, the
  // plain slash, the short escapes, other control characters, 0x7f, and UTF-8 of two and four
  // bytes.
  s.metadata.name = "quote\" back\\ slash/ \n\t\b\f\r \x01\x1f \x7f é 😀";
  s.metadata.namespace_ = "ns";
  s.metadata.generation = -3;
  s.metadata.creationTimestamp = meta::Time::Unix(1700000000);
  // Present but zero, so the direct writer has to treat it as the tree encoder does.
  s.metadata.deletionTimestamp = meta::Time{};
  // Given out of alphabetical order, so both writers must agree on the order of the labels.
  s.metadata.labels = {{"b", "2"}, {"a", "1"}};
  s.metadata.annotations = {{"k", "v\"w"}};
  s.metadata.finalizers = {"f1", "f2"};
  // Kept as raw JSON with a boolean and a fraction, so nested values of several types pass through
  // the writer.
  s.metadata.ownerReferences = Json::parse(R"([{"kind":"K","name":"n","controller":true,"x":1.5}])");
  // An empty array, not an absent one.
  s.metadata.managedFields = Json::array();
  s.spec.source.persistentVolumeClaimName = "data";
  s.status.emplace();
  s.status->readyToUse = false;
  // 1 << 30 is 1073741824, or 1Gi, and still fits in a 32-bit int.
  s.status->restoreSize = meta::Quantity(1 << 30, meta::Quantity::Format::BinarySI);
  s.status->error = VolumeSnapshotError{meta::Time{}, "m"};
  // Nothing is set, which checks the members that are written even when empty.
  VolumeSnapshot empty;
  VolumeSnapshotContent c;
  c.metadata.name = "c";
  c.spec.volumeSnapshotRef.name = "s";
  c.status.emplace();
  c.status->creationTime = 1700000000000000000;
  // A zero that is set must be written as it is in the tree form.
  c.status->restoreSize = 0;
  VolumeSnapshotClass k;
  k.metadata.name = "k";
  // Here the parameters are present but empty, while k2 has one entry; only the second should put
  // the key in the text.
  k.parameters.emplace();
  VolumeSnapshotClass k2 = k;
  k2.parameters = std::map<std::string, std::string>{{"p", "v"}};
  // Each row points to a local record through the base type, so EncodeForWire has to find the
  // concrete kind by itself. The second part holds the tree form and the expected kind.
  const std::pair<const meta::Object*, std::pair<Json, std::string>> cases[] = {
      {&s, {Encode(s), "VolumeSnapshot"}},       {&empty, {Encode(empty), "VolumeSnapshot"}},
      {&c, {Encode(c), "VolumeSnapshotContent"}}, {&k, {Encode(k), "VolumeSnapshotClass"}},
      {&k2, {Encode(k2), "VolumeSnapshotClass"}},
  };
  for (const auto& [obj, want] : cases) {
    auto wire = EncodeForWire(*obj, ClientScheme());
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(*wire, treeText(want.first, want.second));
  }
  VolumeSnapshot bad;
  bad.metadata.name = "\xc3\x28";  // not UTF-8: the tree's encoder refuses it
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. The failure is an exception, not
  // an error result, so callers that must not throw have to catch it.
  EXPECT_THROW((void)EncodeForWire(bad, ClientScheme()), std::exception);
}

// Changes each copy and then looks at the source, so any storage shared between them would show.
TEST(DeepCopyTest, CopiesShareNothingAndKeepPresence) {
  VolumeSnapshot s;
  s.metadata.labels["a"] = "b";
  s.spec.volumeSnapshotClassName = "k";
  // Taken before the status is set, so the copy must keep it absent and not create an empty one.
  auto c1 = s.DeepCopy();
  EXPECT_FALSE(c1->status.has_value());
  s.status.emplace();
  // A second copy, now with a present but empty status, which must stay present.
  auto c2 = s.DeepCopy();
  ASSERT_TRUE(c2->status.has_value());
  // From here only the copy changes: a flag, a nested error, a cleared optional and a label. The
  // checks that follow read the source, which must keep its earlier values.
  c2->status->readyToUse = true;
  c2->status->error = VolumeSnapshotError{Time::Unix(5), std::string("m")};
  c2->spec.volumeSnapshotClassName.reset();
  c2->metadata.labels["a"] = "z";
  EXPECT_FALSE(s.status->readyToUse.has_value());
  EXPECT_FALSE(s.status->error.has_value());
  EXPECT_EQ(s.spec.volumeSnapshotClassName, std::optional<std::string>("k"));
  EXPECT_EQ(s.metadata.labels["a"], "b");

  VolumeSnapshotClass k;
  EXPECT_FALSE(k.DeepCopy()->parameters.has_value());
  k.parameters.emplace();
  auto k2 = k.DeepCopy();
  // The copied map is present and empty. The entry added to it next must not appear in the
  // source's map.
  ASSERT_TRUE(k2->parameters.has_value());
  (*k2->parameters)["x"] = "y";
  EXPECT_TRUE(k.parameters->empty());

  // Goes through the three states of a list: items absent, present but empty, and filled.
  VolumeSnapshotContentList l;
  EXPECT_FALSE(l.DeepCopy()->items.has_value());
  l.items.emplace();
  EXPECT_TRUE(l.DeepCopy()->items->empty());
  VolumeSnapshotContent item;
  item.metadata.name = "one";
  l.items->push_back(item);
  item.metadata.name = "two";
  // The same local item is pushed again under a new name. push_back copies it, so the first
  // element is still "one".
  l.items->push_back(item);
  // The copy comes back through the base type; the cast proves that the concrete list type was
  // kept. The pointer typed borrows from copy and is valid only while that lives.
  auto copy = l.DeepCopyObject();
  auto* typed = dynamic_cast<VolumeSnapshotContentList*>(copy.get());
  ASSERT_NE(typed, nullptr);
  ASSERT_EQ(typed->items->size(), 2u);
  EXPECT_EQ((*typed->items)[1].metadata.name, "two");

  const VolumeSnapshot* none = nullptr;
  // The free functions accept a null pointer and return null, so callers may copy an optional
  // object without a check.
  EXPECT_EQ(DeepCopy(none), nullptr);
  EXPECT_EQ(DeepCopyObject(none), nullptr);
}

}  // namespace
}  // namespace tarnwick::v1

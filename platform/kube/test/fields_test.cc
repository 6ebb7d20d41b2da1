/*
 * Exercises a table-driven JSON codec: a struct's FieldsOf overload lists its members and their
 * flags, EncodeFields writes JSON from that list, and DecodeFields reads it back or throws
 * DecodeError. Sample mixes plain, optional, time, quantity, map, array, raw and nested members,
 * with Note as the nested record. The tests pin which empty members are left out, the order of the
 * keys, the round trip, the error texts, and how missing or null input reads.
 */
#include "kube/fields.h"

#include <gtest/gtest.h>

namespace kube::runtime {
namespace {

struct Note {
  std::optional<std::string> text;
  friend bool operator==(const Note&, const Note&) = default;
};
constexpr auto FieldsOf(std::type_identity<Note>) { return KUBE_FIELDS(Note, text); }

struct Sample {
  TypeMeta typeMeta;
  std::string name;
  // The trailing underscore is dropped from the key: the full record is expected to hold
  // "namespace".
  std::string namespace_;
  std::int64_t count = 0;
  std::optional<bool> ready;
  Time created;
  std::optional<Time> deleted;
  std::optional<Time> finished;
  std::optional<Quantity> size;
  std::map<std::string, std::string> labels;
  std::optional<std::map<std::string, std::string>> params;
  std::vector<std::string> tags;
  Json raw;
  Note note;
  std::optional<Note> extra;
  std::string policy;
  std::optional<std::string> mode;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto FieldsOf(std::type_identity<Sample>) {
  // Keys come out in the order of this list. The inlined typeMeta puts kind and apiVersion
  // straight into the parent object.
  return KUBE_FIELDS(Sample, typeMeta, name, namespace_, count, ready, created, deleted, finished, size, labels,
                     params, tags, raw, note, extra, policy, mode)
      .With(kInline, {"typeMeta"})
      .With(kAlways, {"policy", "mode"})
      .With(kKeepZeroTime, {"deleted"});
}

TEST(FieldsTest, EmptyMembersAreLeftOutUnlessAlwaysWritten) {
  Sample s;
  s.params.emplace();  // present but empty: left out like an empty map
  s.raw = Json::object();  // not an array: left out
  // created and note carry no flag and are still written, as null and {}; policy and mode appear
  // through kAlways.
  EXPECT_EQ(EncodeFields(s).dump(), R"({"created":null,"note":{},"policy":"","mode":null})");
}

TEST(FieldsTest, FullRecordKeepsDeclaredOrderAndRoundTrips) {
  Sample s;
  s.typeMeta = {"Sample", "v1"};
  s.name = "a";
  s.namespace_ = "ns";
  s.count = 3;
  s.ready = false;
  s.created = Time::Unix(86400);
  // A present zero time is written as null, the same text as an absent one.
  s.deleted = Time{};
  s.size = Quantity(1 << 30, Quantity::Format::BinarySI);
  s.labels = {{"k", "v"}};
  s.params = std::map<std::string, std::string>{{"p", ""}};
  s.tags = {"t"};
  // "z" before "a" shows that raw objects keep insertion order and are not sorted.
  s.raw = Json::array({Json{{"z", 1}, {"a", 2}}});
  s.note.text = "";
  s.extra = Note{"x"};
  s.policy = "Delete";
  s.mode = "Block";
  const Json j = EncodeFields(s);
  EXPECT_EQ(j.dump(),
            R"({"kind":"Sample","apiVersion":"v1","name":"a","namespace":"ns","count":3,"ready":false,)"
            R"("created":"1970-01-02T00:00:00Z","deleted":null,"size":"1Gi","labels":{"k":"v"},)"
            R"("params":{"p":""},"tags":["t"],"raw":[{"z":1,"a":2}],"note":{"text":""},)"
            R"("extra":{"text":"x"},"policy":"Delete","mode":"Block"})");
  // The zero time reads back as absent except where it is kept.
  Json in = Json::parse(j.dump());
  // Both keys get the zero time: deleted must read back as a present Time{}, as set in s, while
  // finished must end up absent, or the comparison with s fails.
  in["deleted"] = in["finished"] = "0001-01-01T00:00:00Z";
  Sample back = DecodeFields<Sample>(in);
  EXPECT_EQ(back, s);
  EXPECT_FALSE(back.finished.has_value());
}

TEST(FieldsTest, WrongTypesAreRefusedNamingTheKey) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":1})", R"(member "name" is not a string)"},
      {R"({"count":1.5})", "count: expected a 64-bit integer"},
      {R"({"ready":"yes"})", R"(member "ready" is not a boolean)"},
      {R"({"created":"yesterday"})", "created: parsing time \"yesterday\" as RFC 3339: cannot parse"},
      {R"({"size":true})", "size: expected a quantity"},
      {R"({"size":"1Zi"})", "size: quantity \"1Zi\": unable to parse quantity's suffix"},
      {R"({"labels":[]})", "labels: expected an object"},
      {R"({"params":{"a":1}})", "params.a: expected a string"},
      {R"({"tags":"t"})", "tags: expected an array"},
      {R"({"tags":[1]})", "tags: expected strings"},
      {R"({"note":[]})", "note: expected an object"},
      {R"({"extra":"x"})", "extra: expected an object"},
      {R"({"kind":2})", R"(member "kind" is not a string)"},
  };
  for (const auto& c : cases) {
    try {
      (void)DecodeFields<Sample>(Json::parse(c.json));
      ADD_FAILURE() << c.json << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.json;
    }
  }
}

TEST(FieldsTest, MissingAndNullReadAsEmpty) {
  for (const char* text : {"{}", R"({"name":null,"note":null,"extra":null,"size":null,"raw":null})"}) {
    EXPECT_EQ(DecodeFields<Sample>(Json::parse(text)), Sample{}) << text;
  }
}

}  // namespace
}  // namespace kube::runtime

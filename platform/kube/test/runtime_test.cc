/*
 * Checks the time, quantity and group/version/kind helpers against literal inputs and expected
 * results. Most tests walk a table whose rows pair an input with what it must give, and the loops
 * print the failing input so that its row can be found. No server is contacted and the tests share
 * no state, so they can run in whatever order.
 */
#include "kube/runtime.h"

#include <gtest/gtest.h>

namespace kube::runtime {
namespace {

TEST(TimeTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
  };
  // The four rows that expect 1700000000 name one instant: a fraction is dropped, and an offset is
  // taken off, so 23:13:20+01:00 is 22:13:20Z. February 29 is accepted in 2024 and refused in
  // 2023, which is no leap year.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", true, 1700000000},
      {"2023-11-14T22:13:20.987654321Z", true, 1700000000},
      {"2023-11-14T23:13:20+01:00", true, 1700000000},
      {"2023-11-14T21:13:20-01:00", true, 1700000000},
      {"1970-01-01T00:00:00Z", true, 0},
      {"0001-01-01T00:00:00Z", true, Time::kZeroSeconds},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2023-11-14 22:13:20Z", false, 0},
      {"2023-11-14T22:13:20", false, 0},
      {"yesterday", false, 0},
      {"2023-11-14T22:13:20Zjunk", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // A text that is wrongly accepted fails once, on has_value, and not a second time on seconds
    // that mean nothing.
    if (t && c.ok) {
      EXPECT_EQ(t->seconds, c.seconds) << c.text;
    }
  }
}

TEST(TimeTest, FormatAndNanos) {
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(1'700'000'000'123'456'789)), "2023-11-14T22:13:20Z");
  // One nanosecond before the epoch belongs to second -1, so the conversion rounds down; plain
  // integer division would give 0.
  EXPECT_EQ(Time::FromUnixNanos(-1).seconds, -1);
  EXPECT_EQ(FormatRFC3339(Time::Unix(0)), "1970-01-01T00:00:00Z");
  // The zero time is the default value, not the Unix epoch, and it encodes as null.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_TRUE(EncodeTime(Time{}).is_null());
}

TEST(QuantityTest, BinaryFromBytes) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // A suffix is used only when it divides evenly: 3145728 is 3 * 1024 * 1024 and gives 3Mi, while
  // 1536 is 1.5Ki and stays a plain number.
  const Case cases[] = {{0, "0"},
                        {1073741824, "1Gi"},
                        {10737418240, "10Gi"},
                        {1536, "1536"},
                        {1048576 * 3, "3Mi"},
                        {1000, "1000"},
                        {5 * 1099511627776LL, "5Ti"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Quantity(c.bytes, Quantity::Format::BinarySI).String(), c.text) << c.bytes;
  }
}

TEST(QuantityTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
    const char* canonical;
  };
  // 1.5Gi is 1610612736 bytes, not a whole number of Gi but exactly 1536Mi, so the canonical text
  // steps down one unit.
  const Case cases[] = {
      {"10Gi", true, 10737418240, "10Gi"}, {"1024Mi", true, 1073741824, "1Gi"},
      {"1G", true, 1000000000, "1G"},      {"100", true, 100, "100"},
      {"1.5Gi", true, 1610612736, "1536Mi"}, {"0", true, 0, "0"},
      {"500m", true, 0, "500m"},
      {"12Qi", false, 0, ""},              {"", false, 0, ""},
      {"Gi", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.text);
    EXPECT_EQ(q.has_value(), c.ok) << c.text;
    if (q && c.ok) {
      EXPECT_EQ(q->Value(), c.value) << c.text;
      EXPECT_EQ(q->String(), c.canonical) << c.text;
    }
  }
  // Value() gives 0 for 500m, so zero and sign must be judged from the exact amount.
  EXPECT_FALSE(Quantity::Parse("500m")->IsZero());
  EXPECT_EQ(Quantity::Parse("500m")->Sign(), 1);
  EXPECT_TRUE(Quantity::Parse("0Gi")->IsZero());
}

TEST(GroupVersionKindTest, SetAndRead) {
  TypeMeta t;
  SetGroupVersionKind(t, {"snapshot.storage.k8s.io", "v1", "VolumeSnapshot"});
  EXPECT_EQ(t.apiVersion, "snapshot.storage.k8s.io/v1");
  EXPECT_EQ(t.kind, "VolumeSnapshot");
  // The core group is the empty string, and then apiVersion has no slash.
  SetGroupVersionKind(t, {"", "v1", "Pod"});
  EXPECT_EQ(t.apiVersion, "v1");
  SetGroupVersionKind(t, {"", "", ""});
  EXPECT_EQ(t.apiVersion, "");
  EXPECT_EQ(t.kind, "");
  auto gvk = GroupVersionKindOf(TypeMeta{});
  EXPECT_EQ(gvk, (GroupVersionKind{"", "", ""}));
  gvk = GroupVersionKindOf(TypeMeta{"VolumeSnapshot", "snapshot.storage.k8s.io/v1"});
  EXPECT_EQ(gvk, (GroupVersionKind{"snapshot.storage.k8s.io", "v1", "VolumeSnapshot"}));
}

}  // namespace
}  // namespace kube::runtime

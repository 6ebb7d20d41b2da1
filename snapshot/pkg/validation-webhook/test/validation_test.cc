/*
 * Runs both validators over small tables: each case fills the checked fields of an otherwise empty
 * object, and the outcome and the exact message are compared. A null expected text means that the
 * object must pass. The null pointer is tried after each table, as the tables pass the address of
 * a live object.
 */
#include "snapshot/pkg/validation-webhook/validation.h"

#include <gtest/gtest.h>

namespace tarnwick::validation {
namespace {

TEST(ValidationTest, Snapshot) {
  struct Case {
    std::optional<std::string> cls;
    const char* err;
  };
  // Absent and empty differ here: nullopt passes, while a present empty string is refused.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"gold", nullptr},
      {"", "Spec.VolumeSnapshotClassName must not be the empty string"},
  };
  for (const auto& c : cases) {
    v1::VolumeSnapshot s;
    s.spec.volumeSnapshotClassName = c.cls;
    auto st = ValidateV1Snapshot(&s);
    EXPECT_EQ(st.has_value(), c.err == nullptr);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  EXPECT_EQ(ValidateV1Snapshot(nullptr).error().Message(), "VolumeSnapshot is nil");
}

TEST(ValidationTest, Content) {
  struct Case {
    const char* name;
    const char* ns;
    const char* err;
  };
  // An empty value is still printed between its spaces, so the second case has two of them before
  // "must".
  const Case cases[] = {
      {"s", "ns", nullptr},
      {"s", "", "both Spec.VolumeSnapshotRef.Name = s and Spec.VolumeSnapshotRef.Namespace =  must be set"},
      {"", "ns", "both Spec.VolumeSnapshotRef.Name =  and Spec.VolumeSnapshotRef.Namespace = ns must be set"},
  };
  for (const auto& c : cases) {
    v1::VolumeSnapshotContent content;
    content.spec.volumeSnapshotRef.name = c.name;
    content.spec.volumeSnapshotRef.namespace_ = c.ns;
    auto st = ValidateV1SnapshotContent(&content);
    EXPECT_EQ(st.has_value(), c.err == nullptr);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  EXPECT_EQ(ValidateV1SnapshotContent(nullptr).error().Message(), "VolumeSnapshotContent is nil");
}

}  // namespace
}  // namespace tarnwick::validation

/*
 * Checks that a reference to a snapshot can be built only through a scheme that knows its type,
 * and that one AddToScheme call also makes the watch event and the content list kind known to that
 * scheme.
 */
#include "snapshot/client/register.h"

#include <gtest/gtest.h>

#include "snapshot/client/types.h"

namespace tarnwick::v1 {
namespace {

using meta::Scheme;

TEST(SchemeTest, ReferenceNeedsRegistration) {
  VolumeSnapshot s;
  s.metadata.name = "snap-1";
  s.metadata.namespace_ = "ns1";
  s.metadata.uid = "u1";
  s.metadata.resourceVersion = "7";
  // The snapshot's typeMeta is left unset, so the kind and apiVersion expected below have to come
  // from the registration.
  Scheme empty;
  EXPECT_FALSE(GetReference(empty, s).has_value());

  Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  auto ref = GetReference(scheme, s);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->kind, "VolumeSnapshot");
  EXPECT_EQ(ref->apiVersion, "snapshot.storage.k8s.io/v1");
  EXPECT_EQ(ref->name, "snap-1");
  EXPECT_EQ(ref->namespace_, "ns1");
  EXPECT_EQ(ref->uid, "u1");
  EXPECT_EQ(ref->resourceVersion, "7");
  EXPECT_EQ(ref->fieldPath, "");
  EXPECT_TRUE(scheme.Recognizes({"snapshot.storage.k8s.io", "v1", "WatchEvent"}));
  EXPECT_EQ(scheme.ObjectKind(typeid(VolumeSnapshotContentList))->kind,
            "VolumeSnapshotContentList");
  EXPECT_EQ(Resource("volumesnapshot").String(), "volumesnapshot.snapshot.storage.k8s.io");
}

}  // namespace
}  // namespace tarnwick::v1

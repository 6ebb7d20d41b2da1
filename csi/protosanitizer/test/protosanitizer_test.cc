/*
 * Checks the JSON text of sanitized messages by exact comparison, using the driver's real CSI
 * message types. Covered are the blanking itself, omitted empty fields, rounding of large
 * integers, a caller's own secret test, the secret marks in the schema, and use as a log value.
 * Since whole strings are compared, a change in key order or number format also fails here.
 */
#include "protosanitizer/protosanitizer.h"

#include <gtest/gtest.h>

#include "csi.pb.h"
#include "pkg/util/logging.h"

namespace csi::protosanitizer {
namespace {

TEST(StripSecrets, StageRequestSecretsBlanked) {
  csi::v1::NodeStageVolumeRequest req;
  req.set_volume_id("vol-1");
  req.set_staging_target_path("/stage");
  (*req.mutable_secrets())["password"] = "hunter2";
  (*req.mutable_volume_context())["k"] = "v";
  req.mutable_volume_capability()->mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  req.mutable_volume_capability()->mutable_mount()->set_fs_type("ext4");
  std::string got = StripSecrets(req).String();
  // Keys come out in byte order, not in the order they were set, so upper-case "AccessType"
  // precedes "access_mode". The access mode appears as its enum number 1.
  EXPECT_EQ(got,
            R"({"secrets":"***stripped***","staging_target_path":"/stage",)"
            R"("volume_capability":{"AccessType":{"Mount":{"fs_type":"ext4"}},"access_mode":{"mode":1}},)"
            R"("volume_context":{"k":"v"},"volume_id":"vol-1"})");
  EXPECT_EQ(got.find("hunter2"), std::string::npos);
}

TEST(StripSecrets, EmptyCases) {
  csi::v1::CreateSnapshotRequest req;
  req.set_name("snap");
  // Touching the map adds no entry, so the field is left out and no marker appears for it.
  req.mutable_secrets();  // empty map
  EXPECT_EQ(StripSecrets(req).String(), R"({"name":"snap"})");
  csi::v1::ProbeRequest probe;
  EXPECT_EQ(StripSecrets(probe).String(), "{}");
}

TEST(StripSecrets, LargeIntegersRoundedToDouble) {
  csi::v1::CreateVolumeRequest req;
  // 2^53 + 1 has no exact double and rounds to the even neighbour 9007199254740992.
  req.mutable_capacity_range()->set_required_bytes((std::int64_t{1} << 53) + 1);
  EXPECT_EQ(StripSecrets(req).String(), R"({"capacity_range":{"required_bytes":9007199254740992}})");
}

TEST(StripSecrets, CustomTestDescendsSubMessagesButNotChoiceMembers) {
  csi::v1::CreateVolumeRequest req;
  req.set_name("n");
  req.mutable_capacity_range()->set_limit_bytes(5);
  req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("s");
  // Both names count as secret, but the result differs by place. limit_bytes is found under its
  // declared name and blanked, while the snapshot sits under "Type" and "Snapshot", keys the
  // descent by declared names does not look up, so its id stays.
  auto test = [](const google::protobuf::FieldDescriptor* f) {
    return f->name() == "limit_bytes" || f->name() == "snapshot_id";
  };
  std::string got = stripSecrets(&req, test).String();
  EXPECT_EQ(got, R"({"capacity_range":{"limit_bytes":"***stripped***"},"name":"n",)"
                 R"("volume_content_source":{"Type":{"Snapshot":{"snapshot_id":"s"}}}})");
}

// Goes through the top-level messages of the schema file. The fixed count makes a schema update
// that adds or drops a secret field fail here until the number is adjusted.
TEST(StripSecrets, EverySecretFieldOfTheSchemaIsKnown) {
  int secret = 0;
  const auto* file = csi::v1::CreateVolumeRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      if (isCSI1Secret(m->field(j))) {
        ++secret;
        EXPECT_EQ(m->field(j)->name(), "secrets") << m->full_name();
      }
    }
  }
  EXPECT_EQ(secret, 16);
}

TEST(StripSecrets, LazyInLogLines) {
  csi::v1::DeleteVolumeRequest req;
  req.set_volume_id("v");
  (*req.mutable_secrets())["token"] = "s3cr3t";
  // The capture is set to level 5, so the entry at 6 leaves no output and the one at 5 is written.
  // req has to live through both calls, because the log value holds only a pointer to it.
  log::ScopedCapture cap(5);
  log::InfoV(6, "DeleteVolume: called", {{"args", StripSecrets(req)}});
  EXPECT_EQ(cap.All(), "");
  log::InfoV(5, "DeleteVolume: called", {{"args", StripSecrets(req)}});
  EXPECT_NE(cap.All().find("***stripped***"), std::string::npos);
  EXPECT_EQ(cap.All().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace csi::protosanitizer

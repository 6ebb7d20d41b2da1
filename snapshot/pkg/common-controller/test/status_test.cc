/*
 * Checks how the controller writes a VolumeSnapshot's status: merging in the content's status,
 * deciding whether a merge is needed, and storing an error together with its event. The tests call
 * the controller's methods directly on a Harness, whose cluster holds the stored snapshots and
 * keeps the writes and events. Tests that write compare the status read back, the number of writes
 * and the events, since a write can leave the status equal and an event can be recorded although
 * the write failed.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "kube/errors.h"
#include "snapshot/client/codec.h"

namespace tarnwick::controller::testing {
namespace {

using Status = v1::VolumeSnapshotStatus;
using CStatus = v1::VolumeSnapshotContentStatus;
using Err = v1::VolumeSnapshotError;

meta::Quantity Q(std::int64_t bytes) { return meta::Quantity(bytes, meta::Quantity::Format::BinarySI); }

// Content times are in nanoseconds and the snapshot's in whole seconds, so this value must arrive
// as Unix(1'700'000'000), with the last 123'456'789 ns cut off.
constexpr std::int64_t kNanos = 1'700'000'000'123'456'789;

// updateSnapshotStatus: the snapshot's status on the server before, the content's status, and
// the status after (nullopt: no write at all).
TEST(UpdateSnapshotStatusTest, MergeRules) {
  // `before` goes both to the server and into the object handed to the controller. `events` is the
  // exact list in order, so an empty one means that none may be recorded.
  struct Case {
    const char* desc;
    std::optional<Status> before;
    std::optional<CStatus> content;
    std::optional<Status> after;  // nullopt: nothing written
    std::vector<std::string> events;
  };
  // In these cases the time decides what may happen to an error already in the snapshot: one with
  // a time can be replaced or cleared, one without stays even when the content reports its own.
  const Err contentErr{meta::Time::Unix(50), std::string("csi failed")};
  const Err ownErr{meta::Time::Unix(40), std::string("Snapshot status update failed, x")};
  const Err noTimeErr{std::nullopt, std::string("no time")};
  const std::string created = "Normal SnapshotCreated Snapshot ns/snap was successfully created by the CSI driver.";
  const std::string ready = "Normal SnapshotReady Snapshot ns/snap is ready to use.";
  // Fields are positional and the two types order them differently: Status has ready third and
  // size fourth, CStatus has size third and ready fourth. A size of 0 may grow to 10737418240, but
  // 10737418240 is not changed to 5. An absent ready flag becomes false on the first copy. The
  // "same timed error" case ends as it began yet expects one write, so the status alone would not
  // show it.
  const std::vector<Case> cases = {
      {"first copy, content without ready flag", std::nullopt, CStatus{},
       Status{"c", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}, {}},
      {"first copy, content with zero size", std::nullopt, CStatus{std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt},
       Status{"c", std::nullopt, false, Q(0), std::nullopt, std::nullopt}, {}},
      {"first copy, everything, both events", std::nullopt, CStatus{"h", kNanos, 1073741824, true, std::nullopt, std::nullopt},
       Status{"c", meta::Time::Unix(1'700'000'000), true, Q(1073741824), std::nullopt, std::nullopt}, {created, ready}},
      {"size from zero to positive", Status{"c", std::nullopt, false, Q(0), std::nullopt, std::nullopt},
       CStatus{std::nullopt, std::nullopt, 10737418240, false, std::nullopt, std::nullopt},
       Status{"c", std::nullopt, false, Q(10737418240), std::nullopt, std::nullopt}, {}},
      {"non-zero size is kept", Status{"c", std::nullopt, false, Q(10737418240), std::nullopt, std::nullopt},
       CStatus{std::nullopt, std::nullopt, 5, false, std::nullopt, std::nullopt}, std::nullopt, {}},
      {"present empty bound name is kept", Status{"", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}, std::nullopt, {}},
      {"creation time set once", Status{"c", meta::Time::Unix(5), false, std::nullopt, std::nullopt, std::nullopt},
       CStatus{std::nullopt, kNanos, std::nullopt, false, std::nullopt, std::nullopt}, std::nullopt, {}},
      {"creation time first seen", Status{"c", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
       CStatus{std::nullopt, kNanos, std::nullopt, false, std::nullopt, std::nullopt},
       Status{"c", meta::Time::Unix(1'700'000'000), false, std::nullopt, std::nullopt, std::nullopt}, {created}},
      {"same timed error still written", Status{"c", std::nullopt, false, std::nullopt, contentErr, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, false, contentErr, std::nullopt},
       Status{"c", std::nullopt, false, std::nullopt, contentErr, std::nullopt}, {}},
      {"ready clears the controller's error", Status{"c", std::nullopt, false, std::nullopt, ownErr, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
       Status{"c", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt}, {ready}},
      {"ready keeps the content's error", Status{"c", std::nullopt, false, std::nullopt, ownErr, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, true, contentErr, std::nullopt},
       Status{"c", std::nullopt, true, std::nullopt, contentErr, std::nullopt}, {ready}},
      {"timeless error stays", Status{"c", std::nullopt, false, std::nullopt, noTimeErr, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, false, contentErr, std::nullopt}, std::nullopt, {}},
      {"content error replaces timed error", Status{"c", std::nullopt, false, std::nullopt, ownErr, std::nullopt},
       CStatus{std::nullopt, std::nullopt, std::nullopt, false, contentErr, std::nullopt},
       Status{"c", std::nullopt, false, std::nullopt, contentErr, std::nullopt}, {}},
      {"ready flag follows back to false", Status{"c", std::nullopt, true, std::nullopt, std::nullopt, "group"},
       CStatus{std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
       Status{"c", std::nullopt, false, std::nullopt, std::nullopt, "group"}, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto snap = MakeDynamicSnapshot("ns", "snap", "data");
    snap.status = c.before;
    h.cluster.AddSnapshot(snap);
    v1::VolumeSnapshotContent content;
    content.metadata.name = "c";
    content.spec.driver = kDriver;
    content.status = c.content;
    auto result = h.ctrl->updateSnapshotStatus(std::make_shared<v1::VolumeSnapshot>(snap),
                                               std::make_shared<v1::VolumeSnapshotContent>(content));
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT checks below
    // carry on.
    ASSERT_TRUE(result.has_value()) << c.desc;
    auto writes = h.cluster.Writes();
    EXPECT_EQ(writes.size(), c.after ? 1u : 0u) << c.desc;
    auto now = h.cluster.Snapshot("ns/snap")->status;
    EXPECT_EQ(now, c.after ? c.after : c.before) << c.desc;
    EXPECT_EQ(h.cluster.recorder.Events(), c.events) << c.desc;
  }
}

// The event and the metric are recorded whether or not the write goes through, so a retry repeats
// both. The first pass meets an injected conflict; the second succeeds with the same two objects.
TEST(UpdateSnapshotStatusTest, FailedWriteRecordsEventsAndMetricsEachPass) {
  Harness h;
  auto snap = MakeDynamicSnapshot("ns", "snap", "data");
  h.cluster.AddSnapshot(snap);
  v1::VolumeSnapshotContent content;
  content.metadata.name = "c";
  content.spec.driver = kDriver;
  // The creation time brings about the SnapshotCreated event; ready is false, so SnapshotReady
  // does not join it.
  content.status = CStatus{std::nullopt, kNanos, std::nullopt, false, std::nullopt, std::nullopt};
  auto snapPtr = std::make_shared<v1::VolumeSnapshot>(snap);
  auto contentPtr = std::make_shared<v1::VolumeSnapshotContent>(content);
  h.metricsManager->OperationStart({metrics::CreateSnapshotOperationName, snap.metadata.uid},
                                   metrics::NewOperationValue(kDriver, metrics::DynamicSnapshotType));
  h.cluster.FailNext("updatestatus", "snapshot",
                     apierrors::NewConflict(v1::Resource("volumesnapshots"), "snap", "the object has been modified"));
  auto r = h.ctrl->updateSnapshotStatus(snapPtr, contentPtr);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
  // the end of the message open.
  EXPECT_EQ(r.error().Message().rfind("tarnwick failed to update ns/snap on API server: Operation cannot be fulfilled", 0), 0u);
  // The conflict's text is kept but not its kind, so a caller cannot recognise it through
  // IsConflict.
  EXPECT_FALSE(apierrors::IsConflict(r.error()));  // wraps nothing
  // These 3 s fall between the failed pass and the new start and must not count: measured from the
  // first start, the second observation would be 5 s instead of 2 s.
  h.steady += std::chrono::seconds(3);
  h.metricsManager->OperationStart({metrics::CreateSnapshotOperationName, snap.metadata.uid},
                                   metrics::NewOperationValue(kDriver, metrics::DynamicSnapshotType));
  h.steady += std::chrono::seconds(2);
  ASSERT_TRUE(h.ctrl->updateSnapshotStatus(snapPtr, contentPtr).has_value());
  auto events = h.cluster.recorder.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "Normal SnapshotCreated Snapshot ns/snap was successfully created by the CSI driver."),
            2);
  std::string text = h.metricsManager->GetRegistry().Gather();
  // Two observations: 0 s on the failed pass, then 2 s from the retried pass's start.
  EXPECT_NE(text.find("operation_name=\"CreateSnapshot\",operation_status=\"success\",snapshot_type=\"dynamic\"} 2\n"),
            std::string::npos)
      << text;
}

// A snapshot without a status or bound name needs an update, while a missing content status leaves
// nothing to copy. Two ready flags that are both true still give true. For sizes, 0 against 7
// gives true and 5 against 7 gives false, in line with the merge, which keeps a positive size.
TEST(NeedsUpdateSnapshotStatusTest, Table) {
  struct Case {
    const char* desc;
    std::optional<Status> snapshot;
    std::optional<CStatus> content;
    bool want;
  };
  // Ready is absent here, not false; the three variants below each add a single field to this
  // base.
  const Status bound{"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Status boundReady = bound;
  boundReady.readyToUse = true;
  Status sized = bound;
  sized.restoreSize = Q(0);
  Status sizedPositive = bound;
  sizedPositive.restoreSize = Q(5);
  // A present status with no fields set differs from nullopt: an unbound snapshot still needs the
  // update, a bound one has nothing to take from it.
  CStatus empty{};
  CStatus readyC{};
  readyC.readyToUse = true;
  CStatus timed{};
  timed.creationTime = 5;
  CStatus withSize{};
  withSize.restoreSize = 7;
  const Case cases[] = {
      {"no snapshot status, content status", std::nullopt, empty, true},
      {"no content status", bound, std::nullopt, false},
      {"no bound name", Status{}, empty, true},
      {"creation time new", bound, timed, true},
      {"ready flag new", bound, readyC, true},
      {"both ready flags", boundReady, readyC, true},
      {"no restore size, content has one", bound, withSize, true},
      {"no restore size anywhere", bound, empty, false},
      {"zero to positive", sized, withSize, true},
      {"positive stays", sizedPositive, withSize, false},
  };
  Harness h;
  for (const auto& c : cases) {
    v1::VolumeSnapshot s;
    s.status = c.snapshot;
    v1::VolumeSnapshotContent content;
    content.status = c.content;
    EXPECT_EQ(h.ctrl->needsUpdateSnapshotStatus(s, content), c.want) << c.desc;
  }
}

TEST(ErrorStatusTest, SameMessageWritesOnce) {
  Harness h;
  auto snap = MakeDynamicSnapshot("ns", "snap", "data");
  h.cluster.AddSnapshot(snap);
  // Reads the snapshot back for each call, so the second call sees the error stored by the first.
  // Passing `snap` itself would show a snapshot with no error yet.
  auto cur = [&] { return std::make_shared<v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/snap")); };
  ASSERT_TRUE(h.ctrl->updateSnapshotErrorStatusWithEvent(cur(), true, "Warning", "R", "boom").has_value());
  // Finding the same message already stored counts as success, with neither a write nor an event.
  ASSERT_TRUE(h.ctrl->updateSnapshotErrorStatusWithEvent(cur(), true, "Warning", "R", "boom").has_value());
  EXPECT_EQ(h.cluster.Writes().size(), 1u);
  EXPECT_EQ(h.cluster.recorder.Events(), std::vector<std::string>{"Warning R boom"});
  auto st = h.cluster.Snapshot("ns/snap")->status;
  EXPECT_EQ(st->readyToUse, false);
  EXPECT_EQ(st->error->time, h.cluster.now);
  ASSERT_TRUE(h.ctrl->updateSnapshotErrorStatusWithEvent(cur(), false, "Warning", "R", "other").has_value());
  EXPECT_EQ(h.cluster.Writes().size(), 2u);

  // Without the request, readyToUse keeps its absence.
  Harness h2;
  // `snap` still has no status, because the calls above worked on copies read from the server.
  h2.cluster.AddSnapshot(snap);
  ASSERT_TRUE(h2.ctrl->updateSnapshotErrorStatusWithEvent(std::make_shared<v1::VolumeSnapshot>(snap), false,
                                                          "Warning", "R", "m")
                  .has_value());
  EXPECT_FALSE(h2.cluster.Snapshot("ns/snap")->status->readyToUse.has_value());

  // A snapshot deleted meanwhile: the write fails, the event is still recorded.
  Harness h3;
  auto r = h3.ctrl->updateSnapshotErrorStatusWithEvent(std::make_shared<v1::VolumeSnapshot>(snap), true, "Warning",
                                                       "R", "m");
  ASSERT_FALSE(r.has_value());
  // Here the API error keeps its kind, unlike the conflict that updateSnapshotStatus returns.
  EXPECT_TRUE(apierrors::IsNotFound(r.error()));
  EXPECT_EQ(h3.cluster.recorder.Events(), std::vector<std::string>{"Warning R m"});
}

// An error text from outside (a proxy's page cut in a character, stray bytes) is stored, and
// recorded as an event, made UTF-8; the stored snapshot encodes.
TEST(ErrorStatusTest, OutsideTextIsStoredAsUtf8) {
  Harness h;
  auto snap = MakeDynamicSnapshot("ns", "snap", "data");
  h.cluster.AddSnapshot(snap);
  // The length places the cut inside a character: 6 bytes of tag and 505 of x make 511, so the
  // first two-byte character takes bytes 512 and 513. The expected text ends after byte 511, with
  // the half character dropped, not replaced.
  const std::string page = "<html>" + std::string(505, 'x') + "\xC3\xA9t\xC3\xA9";
  // The byte FF cannot occur in UTF-8. Appended after the message is built, it reaches the
  // controller raw and must be stored as U+FFFD, the bytes EF BF BD.
  const std::string text = kube::ApiErrorFromReply(502, page).Message() + " \xFF";
  const std::string want =
      "the server responded with the status code 502 (<html>" + std::string(505, 'x') + ") \xEF\xBF\xBD";
  for (int i = 0; i < 2; ++i) {  // the second finds the same error set
    ASSERT_TRUE(h.ctrl->updateSnapshotErrorStatusWithEvent(
                          std::make_shared<v1::VolumeSnapshot>(*h.cluster.Snapshot("ns/snap")), true, "Warning", "R", text)
                    .has_value());
  }
  // One write for two calls shows that the comparison allows for the clean-up: `text` ends in the
  // raw byte and the stored message in U+FFFD, so comparing them directly would write on every
  // pass.
  EXPECT_EQ(h.cluster.Writes().size(), 1u);
  auto stored = *h.cluster.Snapshot("ns/snap");
  EXPECT_EQ(stored.status->error->message, want);
  EXPECT_EQ(h.cluster.recorder.Events(), std::vector<std::string>{"Warning R " + want});
  // Declared outside the macro so that the result can be examined afterwards; wire->has_value()
  // then asks the Result, not the optional.
  std::optional<base::Result<std::string>> wire;
  ASSERT_NO_THROW(wire = v1::EncodeForWire(stored, v1::ClientScheme()));
  EXPECT_TRUE(wire->has_value());
}

}  // namespace
}  // namespace tarnwick::controller::testing

/*
 * Exercises two lock tables through their public calls: one that holds a plain key at most once,
 * and one that weighs a new operation on an id against those already running on that id. The
 * conflict rules sit in one table of cases, run by a parameterized test that takes the running
 * operations in order and then tries one more. The remaining tests cover how many releases each
 * kind of operation needs and what releasing something not held does. Every test builds its own
 * lock object, so no state passes between them.
 */
#include "pkg/util/locks.h"

#include <gtest/gtest.h>

#include "pkg/util/logging.h"

namespace csi::util {
namespace {

// Walks one object through take, refuse, release and take again. The last check shows that
// releasing an unknown key leaves the other held keys alone: vol-2 is still refused.
TEST(VolumeLocks, HeldKeyRefusedUntilReleased) {
  VolumeLocks locks;
  EXPECT_TRUE(locks.TryAcquire("vol-1"));
  EXPECT_FALSE(locks.TryAcquire("vol-1"));
  EXPECT_TRUE(locks.TryAcquire("vol-2"));  // keys are independent
  EXPECT_TRUE(locks.TryAcquire("Vol-1"));  // exact text comparison
  locks.Release("vol-1");
  EXPECT_TRUE(locks.TryAcquire("vol-1"));
  locks.Release("never-taken");  // ignored
  EXPECT_FALSE(locks.TryAcquire("vol-2"));
}

// One row: the operations in running are taken on id v1 in the listed order, then op is tried on
// the same id. The refusal text in want is compared in full, so rewording a message means changing
// the rows.
struct Conflict {
  std::vector<std::string> running;
  std::string op;
  std::string want;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Conflict. A failing row then reads like "delete while restore expand: refused" instead of a dump
// of raw bytes.
void PrintTo(const Conflict& c, std::ostream* os) {
  *os << c.op << " while";
  for (const auto& r : c.running) *os << " " << r;
  *os << (c.want.empty() ? ": accepted" : ": refused");
}

class OperationLockConflicts : public ::testing::TestWithParam<Conflict> {};

TEST_P(OperationLockConflicts, RefusesInOrder) {
  OperationLock ol;
  const auto& c = GetParam();
  // The running set must itself be free of conflicts, such as restore then expand. A refusal here
  // ends the test, as the attempt below would then be judged against the wrong state.
  for (const auto& r : c.running) ASSERT_TRUE(ol.tryAcquire(r, "v1").has_value()) << r;
  auto got = ol.tryAcquire(c.op, "v1");
  if (c.want.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() is not read from
    // a successful result.
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Another id is never affected.
  EXPECT_TRUE(ol.tryAcquire(c.op == "bogus" ? "create" : c.op, "other").has_value());
}

// The rows also fix which conflict is named when several apply: delete reports Expand although
// restore was taken first, and expand reports Clone although create was taken first. The relation
// is not symmetric: a running create refuses expand, while a running expand lets create through.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationLockConflicts,
    ::testing::Values(
        Conflict{{"expand"}, "delete", "an Expand operation with given id v1 already exists"},
        Conflict{{"restore"}, "delete", "a Restore operation with given id v1 already exists"},
        Conflict{{"restore", "expand"}, "delete", "an Expand operation with given id v1 already exists"},
        Conflict{{"delete"}, "expand", "a Delete operation with given id v1 already exists"},
        Conflict{{"clone"}, "expand", "a Clone operation with given id v1 already exists"},
        Conflict{{"create"}, "expand", "a Create operation with given id v1 already exists"},
        Conflict{{"create", "clone"}, "expand", "a Clone operation with given id v1 already exists"},
        Conflict{{"expand"}, "clone", "an Expand operation with given id v1 already exists"},
        Conflict{{"delete"}, "restore", "a Delete operation with given id v1 already exists"},
        Conflict{{"create", "clone"}, "create", ""}, Conflict{{"expand"}, "create", ""},
        Conflict{{"delete"}, "delete", ""}, Conflict{{"expand"}, "expand", ""},
        Conflict{{"create", "clone"}, "delete", ""},
        Conflict{{}, "bogus", "bogus operation not supported"}));

// Two acquires bring the count to 2. After one release a single holder is left and expand is still
// refused; only the second release brings the count to 0 and lets expand in.
TEST(OperationLock, CountingKindsNeedOneReleasePerAcquire) {
  OperationLock ol;
  ASSERT_TRUE(ol.GetSnapshotCreateLock("v").has_value());
  ASSERT_TRUE(ol.GetSnapshotCreateLock("v").has_value());
  EXPECT_EQ(ol.Count("create", "v"), 2);
  ol.ReleaseSnapshotCreateLock("v");
  EXPECT_FALSE(ol.GetExpandLock("v").has_value());
  ol.ReleaseSnapshotCreateLock("v");
  EXPECT_EQ(ol.Count("create", "v"), 0);
  EXPECT_TRUE(ol.GetExpandLock("v").has_value());
}

// A second delete lock succeeds but leaves the count at 1, so one release is enough for expand to
// be granted.
TEST(OperationLock, DeleteAndExpandDoNotCount) {
  OperationLock ol;
  ASSERT_TRUE(ol.GetDeleteLock("v").has_value());
  ASSERT_TRUE(ol.GetDeleteLock("v").has_value());
  EXPECT_EQ(ol.Count("delete", "v"), 1);
  ol.ReleaseDeleteLock("v");
  EXPECT_TRUE(ol.GetExpandLock("v").has_value());
  ol.ReleaseExpandLock("v");
  ol.ReleaseExpandLock("v");  // not held: ignored
  // Restore was never taken here. The acquire that follows shows that an early release leaves
  // nothing behind that would block it.
  ol.ReleaseRestoreLock("v");
  EXPECT_TRUE(ol.GetRestoreLock("v").has_value());
}

// The failure is looked for in the log, so the capture has to exist before release is called.
TEST(OperationLock, ReleaseOfUnknownKindIsLogged) {
  log::ScopedCapture cap;
  OperationLock ol;
  ol.release("bogus", "v");
  EXPECT_NE(cap.All().find("Lock release failed, operation bogus not supported"), std::string::npos);
}

}  // namespace
}  // namespace csi::util

// In-memory lock tables: a call claims a volume (or a volume name) for as long as it runs;
// a second claim fails at once, nothing ever waits.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"

namespace csi::util {

// A set of busy keys (volume ids, and in the controller's table also volume names).
class VolumeLocks {
 public:
  // True when the key was free and is now held.
  bool TryAcquire(const std::string& key);
  // Frees the key; a key that is not held is ignored.
  void Release(const std::string& key);

 private:
  std::set<std::string> locks_;  // guarded by mux_
  std::mutex mux_;               // guards locks_
};

// Kinds of operation tracked by OperationLock.
inline constexpr const char* kOpCreate = "create";
inline constexpr const char* kOpDelete = "delete";
inline constexpr const char* kOpClone = "clone";
inline constexpr const char* kOpRestore = "restore";
inline constexpr const char* kOpExpand = "expand";

// For each kind of operation, the volume ids on which it runs, with a count. Refuses an
// operation whose kind conflicts with one already running on the same volume.
class OperationLock {
 public:
  OperationLock();

  base::Status GetSnapshotCreateLock(const std::string& volumeID) { return tryAcquire(kOpCreate, volumeID); }
  void ReleaseSnapshotCreateLock(const std::string& volumeID) { release(kOpCreate, volumeID); }
  base::Status GetCloneLock(const std::string& volumeID) { return tryAcquire(kOpClone, volumeID); }
  void ReleaseCloneLock(const std::string& volumeID) { release(kOpClone, volumeID); }
  base::Status GetDeleteLock(const std::string& volumeID) { return tryAcquire(kOpDelete, volumeID); }
  void ReleaseDeleteLock(const std::string& volumeID) { release(kOpDelete, volumeID); }
  base::Status GetRestoreLock(const std::string& volumeID) { return tryAcquire(kOpRestore, volumeID); }
  void ReleaseRestoreLock(const std::string& volumeID) { release(kOpRestore, volumeID); }
  base::Status GetExpandLock(const std::string& volumeID) { return tryAcquire(kOpExpand, volumeID); }
  void ReleaseExpandLock(const std::string& volumeID) { release(kOpExpand, volumeID); }

  base::Status tryAcquire(const std::string& op, const std::string& volumeID);
  void release(const std::string& op, const std::string& volumeID);

  // Count held by `op` for the id (0 when absent); for tests and diagnostics.
  int Count(const std::string& op, const std::string& volumeID);

 private:
  bool heldLocked(const std::string& op, const std::string& volumeID) const;

  std::map<std::string, std::map<std::string, int>> locks_;  // guarded by mux_
  std::mutex mux_;                                           // guards both levels of locks_
};

}  // namespace csi::util

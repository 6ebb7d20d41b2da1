/*
 * Keeps two in-memory tables of running work, each guarded by its own mutex. VolumeLocks holds
 * plain busy keys, while OperationLock counts running operations by kind and volume and refuses
 * conflicting kinds. A claim that succeeds must be paired with a release of the same key or kind.
 */
#include "pkg/util/locks.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "pkg/util/logging.h"

namespace csi::util {

bool VolumeLocks::TryAcquire(const std::string& key) {
  std::lock_guard lock(mux_);
  return locks_.insert(key).second;
}

void VolumeLocks::Release(const std::string& key) {
  std::lock_guard lock(mux_);
  locks_.erase(key);
}

OperationLock::OperationLock() {
  // Indexing creates an empty entry for each kind, so release can tell a known kind with nothing
  // held from an unknown one.
  for (const char* op : {kOpCreate, kOpDelete, kOpClone, kOpRestore, kOpExpand}) locks_[op];
}

// The caller must hold mux_; locking it again here would deadlock.
bool OperationLock::heldLocked(const std::string& op, const std::string& volumeID) const {
  auto it = locks_.find(op);
  return it != locks_.end() && it->second.contains(volumeID);
}

namespace {

std::string refusal(const std::string& found, const std::string& id) {
  static const std::map<std::string, std::string> kArticle = {
      {kOpExpand, "an Expand"}, {kOpRestore, "a Restore"}, {kOpDelete, "a Delete"},
      {kOpClone, "a Clone"},    {kOpCreate, "a Create"}};
  return fmt::format("{} operation with given id {} already exists", kArticle.at(found), id);
}

}  // namespace

base::Status OperationLock::tryAcquire(const std::string& op, const std::string& volumeID) {
  // Which running kinds refuse `op`, in the order they are checked.
  static const std::map<std::string, std::vector<std::string>> kConflicts = {
      {kOpCreate, {}},
      {kOpClone, {kOpExpand}},
      {kOpDelete, {kOpExpand, kOpRestore}},
      {kOpRestore, {kOpDelete}},
      {kOpExpand, {kOpDelete, kOpClone, kOpCreate}},
  };
  auto rule = kConflicts.find(op);
  if (rule == kConflicts.end()) return base::Fail(fmt::format("{} operation not supported", op));
  std::lock_guard lock(mux_);
  // The check and the count share one lock, so no conflicting claim slips between. The rules are
  // not symmetric: Expand is refused during Create, but Create may start during Expand.
  for (const auto& found : rule->second) {
    if (heldLocked(found, volumeID)) return base::Fail(refusal(found, volumeID));
  }
  auto& counts = locks_[op];
  if (op == kOpDelete || op == kOpExpand) {
    // Repeated Delete or Expand claims stay at 1, so one release ends them; two Clones need two
    // releases.
    counts[volumeID] = 1;
  } else {
    counts[volumeID] += 1;
  }
  return base::Ok();
}

void OperationLock::release(const std::string& op, const std::string& volumeID) {
  {
    std::lock_guard lock(mux_);
    auto it = locks_.find(op);
    if (it != locks_.end()) {
      auto entry = it->second.find(volumeID);
      // Entries are erased at zero because heldLocked tests only for presence.
      if (entry != it->second.end() && --entry->second <= 0) it->second.erase(entry);
      return;
    }
  }
  log::Error(fmt::format("Lock release failed, operation {} not supported", op));
}

int OperationLock::Count(const std::string& op, const std::string& volumeID) {
  std::lock_guard lock(mux_);
  auto it = locks_.find(op);
  if (it == locks_.end()) return 0;
  auto entry = it->second.find(volumeID);
  return entry == it->second.end() ? 0 : entry->second;
}

}  // namespace csi::util

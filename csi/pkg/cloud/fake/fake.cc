/*
 * Keeps cloud objects in plain vectors and maps and answers the cloud operations from them, so
 * that a test can prepare state, run the code under test and inspect the result. Each operation
 * passes through FAKE_ENTER, which takes the mutex, logs the operation name and may return an
 * injected error before any state is touched. Lookups scan the stored records and hand out copies,
 * so a caller's changes never reach the fake. Set-up methods take the same mutex but are not
 * logged as calls.
 */
#include "pkg/cloud/fake/fake.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/util/util.h"

namespace csi::cloud::fake {

FakeCloud::FakeCloud() = default;

void FakeCloud::AddVolume(const Volume& v) {
  std::lock_guard l(mu_);
  volumes_.push_back(v);
}
void FakeCloud::AddSnapshot(const Snapshot& s) {
  std::lock_guard l(mu_);
  snapshots_.push_back(s);
  // A snapshot added without a state counts as ready to use; a test that needs a pending one must
  // set State itself.
  if (snapshots_.back().State.empty()) snapshots_.back().State = "BackedUp";
}
void FakeCloud::AddVM(const VM& vm, const std::string& name) {
  std::lock_guard l(mu_);
  // Adding the same ID again replaces the VM, while each non-empty name adds one more entry to the
  // multimap, so several VMs can share a name.
  vms_[vm.ID] = vm;
  if (!name.empty()) vmNames_.emplace(name, vm.ID);
}
void FakeCloud::SetZones(std::vector<std::string> zones) {
  std::lock_guard l(mu_);
  zones_ = std::move(zones);
}
void FakeCloud::SetNodeVM(std::optional<VM> vm) {
  std::lock_guard l(mu_);
  nodeVM_ = std::move(vm);
}
void FakeCloud::FailNext(const std::string& op, base::Error err, int times) {
  std::lock_guard l(mu_);
  // Errors queue up behind those already waiting for the operation. Zero or negative times adds
  // nothing.
  for (int i = 0; i < times; ++i) failures_[op].push_back(err);
}
std::optional<Volume> FakeCloud::FindVolume(const std::string& id) {
  std::lock_guard l(mu_);
  for (const auto& v : volumes_) {
    if (v.ID == id) return v;
  }
  return std::nullopt;
}
std::vector<Volume> FakeCloud::Volumes() {
  std::lock_guard l(mu_);
  return volumes_;
}
std::vector<Snapshot> FakeCloud::Snapshots() {
  std::lock_guard l(mu_);
  return snapshots_;
}
std::vector<std::string> FakeCloud::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}
int FakeCloud::CallCount(const std::string& op) {
  std::lock_guard l(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), op));
}
void FakeCloud::SetCreatedAt(std::string createdAt) {
  std::lock_guard l(mu_);
  createdAt_ = std::move(createdAt);
}

// Logs the call before looking for an error, so CallCount includes the calls that fail by
// injection. Errors leave in the order they were queued: after FailNext(op, a) and FailNext(op,
// b), the first call gets a, the second b and the third runs normally.
std::optional<base::Error> FakeCloud::enter(const std::string& op) {
  calls_.push_back(op);
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  base::Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

// Volumes and snapshots draw on one counter, so their generated IDs never coincide. The number is
// padded to twelve digits: the first ID ends in 000000000001. Caller holds mu_.
std::string FakeCloud::newID() {
  return fmt::format("00000000-0000-4000-8000-{:012d}", nextID_++);
}

// The lock is declared in the method's own scope, so it is held until the method returns. This is
// why the macro is not wrapped in a block, and why no operation may call another locking method:
// mu_ is not recursive. The last statement has no semicolon; the place of use supplies it.
#define FAKE_ENTER(op)                                  \
  std::lock_guard lock(mu_);                            \
  if (auto injected = enter(op)) return base::Fail(*injected)

base::Result<std::string> FakeCloud::AttachVolume(const base::Context&, const std::string& volumeID,
                                                  const std::string& vmID) {
  FAKE_ENTER("AttachVolume");
  // The VM is checked before the volume, so an unknown VM is what gets reported when both are
  // unknown. The 4350 in the text makes IsGoneError true for this error.
  if (!vms_.contains(vmID)) return base::Fail(fmt::format("Ombrix API error 431 (OXExceptionErrorCode: 4350): VM {} not found", vmID));
  for (auto& v : volumes_) {
    if (v.ID != volumeID) continue;
    if (!v.VirtualMachineID.empty()) return base::Fail("volume is already attached");
    int used = 0;
    // Counted before this volume is assigned, so it does not count itself. With two volumes
    // already on the VM, used is 2 and the new device number is "3".
    for (const auto& o : volumes_) used += o.VirtualMachineID == vmID ? 1 : 0;
    v.VirtualMachineID = vmID;
    v.DeviceID = std::to_string(used + 1);
    return v.DeviceID;
  }
  return base::Fail("Ombrix API error 431 (OXExceptionErrorCode: 4350): volume not found");
}

base::Result<Snapshot> FakeCloud::CreateSnapshot(const base::Context&, const std::string& volumeID,
                                                 const std::string& name) {
  FAKE_ENTER("CreateSnapshot");
  for (const auto& v : volumes_) {
    if (v.ID != volumeID) continue;
    // The fields are set by position, so their order must follow the Snapshot struct. Size,
    // domain, project and zone come from the source volume, and the state is ready at once. Names
    // are not checked for duplicates, which lets a test provoke ErrTooManyResults from
    // GetSnapshotByName.
    Snapshot s{newID(), name, v.Size, v.DomainID, v.ProjectID, v.ZoneID, v.ID, createdAt_, "BackedUp"};
    snapshots_.push_back(s);
    return s;
  }
  return base::Fail("volume not found");
}

base::Result<std::string> FakeCloud::CreateVolume(const base::Context&, const std::string& diskOfferingID,
                                                  const std::string& zoneID, const std::string& name,
                                                  std::int64_t sizeInGB) {
  FAKE_ENTER("CreateVolume");
  // ProjectID stays empty, so GetVolumeByNameInProject finds this volume only when asked for the
  // empty project.
  Volume v;
  v.ID = newID();
  v.Name = name;
  v.Size = util::GigaBytesToBytes(sizeInGB);
  v.DiskOfferingID = diskOfferingID;
  v.ZoneID = zoneID;
  volumes_.push_back(v);
  return v.ID;
}

base::Result<Volume> FakeCloud::CreateVolumeFromSnapshot(const base::Context&, const std::string& zoneID,
                                                         const std::string& name, const std::string& projectID,
                                                         const std::string& snapshotID, std::int64_t sizeInGB) {
  FAKE_ENTER("CreateVolumeFromSnapshot");
  auto s = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const Snapshot& x) { return x.ID == snapshotID; });
  if (s == snapshots_.end()) {
    return base::Fail(fmt::format("failed to create volume from snapshot '{}': snapshot not found", snapshotID));
  }
  // The new volume takes the disk offering of the snapshot's source volume. If that volume has
  // been deleted meanwhile, the offering stays empty and the call still succeeds.
  std::string offering;
  for (const auto& v : volumes_) {
    if (v.ID == s->VolumeID) offering = v.DiskOfferingID;
  }
  Volume v;
  v.ID = newID();
  v.Name = name;
  // The size comes from the request alone; the snapshot's own size plays no part.
  v.Size = util::GigaBytesToBytes(sizeInGB);
  v.DiskOfferingID = offering;
  v.ProjectID = projectID;
  v.ZoneID = zoneID;
  v.SnapshotID = snapshotID;
  volumes_.push_back(v);
  return v;
}

base::Status FakeCloud::DeleteSnapshot(const base::Context&, const std::string& snapshotID) {
  FAKE_ENTER("DeleteSnapshot");
  auto it = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const Snapshot& x) { return x.ID == snapshotID; });
  if (it == snapshots_.end()) return base::Fail(ErrNotFound());
  snapshots_.erase(it);
  return base::Ok();
}

base::Status FakeCloud::DeleteVolume(const base::Context&, const std::string& volumeID) {
  FAKE_ENTER("DeleteVolume");
  auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const Volume& x) { return x.ID == volumeID; });
  if (it == volumes_.end()) return base::Fail(ErrNotFound());
  // An attached volume must be detached first. This text carries 4250, not 4350, so IsGoneError
  // does not take it for a volume that is already gone.
  if (!it->VirtualMachineID.empty()) return base::Fail("Ombrix API error 530 (OXExceptionErrorCode: 4250): volume is attached");
  volumes_.erase(it);
  return base::Ok();
}

base::Status FakeCloud::DetachVolume(const base::Context&, const std::string& volumeID) {
  FAKE_ENTER("DetachVolume");
  for (auto& v : volumes_) {
    if (v.ID != volumeID) continue;
    // Detaching a volume that is not attached succeeds too and leaves it unchanged if its device
    // number is already "0", the value Volume starts with.
    v.VirtualMachineID.clear();
    v.DeviceID = std::string(1, '0');
    return base::Ok();
  }
  return base::Fail("volume not found");
}

base::Status FakeCloud::ExpandVolume(const base::Context&, const std::string& volumeID, std::int64_t newSizeInGB) {
  FAKE_ENTER("ExpandVolume");
  for (auto& v : volumes_) {
    if (v.ID != volumeID) continue;
    v.Size = util::GigaBytesToBytes(newSizeInGB);
    return base::Ok();
  }
  return base::Fail(fmt::format("failed to retrieve volume '{}': not found", volumeID));
}

// The node name is ignored: the answer is whatever SetNodeVM stored last.
base::Result<VM> FakeCloud::GetNodeInfo(const base::Context&, const std::string&) {
  FAKE_ENTER("GetNodeInfo");
  if (!nodeVM_) return base::Fail(ErrNotFound());
  return *nodeVM_;
}

base::Result<Snapshot> FakeCloud::GetSnapshotByID(const base::Context&, const std::string& snapshotID) {
  FAKE_ENTER("GetSnapshotByID");
  for (const auto& s : snapshots_) {
    if (s.ID == snapshotID) return s;
  }
  return base::Fail(ErrNotFound());
}

base::Result<Snapshot> FakeCloud::GetSnapshotByName(const base::Context&, const std::string& name) {
  // An empty name is answered before FAKE_ENTER, so it is neither logged in Calls nor uses up an
  // injected error.
  if (name.empty()) return base::Fail(ErrNotFound());
  FAKE_ENTER("GetSnapshotByName");
  std::vector<Snapshot> found;
  for (const auto& s : snapshots_) {
    if (s.Name == name) found.push_back(s);
  }
  if (found.empty()) return base::Fail(ErrNotFound());
  // A name shared by several snapshots is an error rather than a pick of the first one.
  if (found.size() > 1) return base::Fail(ErrTooManyResults());
  return found.front();
}

base::Result<VM> FakeCloud::GetVMByID(const base::Context&, const std::string& vmID) {
  FAKE_ENTER("GetVMByID");
  auto it = vms_.find(vmID);
  if (it == vms_.end()) return base::Fail(ErrNotFound());
  return it->second;
}

base::Result<Volume> FakeCloud::GetVolumeByID(const base::Context&, const std::string& volumeID) {
  FAKE_ENTER("GetVolumeByID");
  for (const auto& v : volumes_) {
    if (v.ID == volumeID) return v;
  }
  return base::Fail(ErrNotFound());
}

// Searches across all projects, so equal names in two projects give ErrTooManyResults here, while
// GetVolumeByNameInProject can still tell them apart.
base::Result<Volume> FakeCloud::GetVolumeByName(const base::Context&, const std::string& name) {
  FAKE_ENTER("GetVolumeByName");
  std::vector<Volume> found;
  for (const auto& v : volumes_) {
    if (v.Name == name) found.push_back(v);
  }
  if (found.empty()) return base::Fail(ErrNotFound());
  if (found.size() > 1) return base::Fail(ErrTooManyResults());
  return found.front();
}

base::Result<Volume> FakeCloud::GetVolumeByNameInProject(const base::Context&, const std::string& name,
                                                         const std::string& projectID) {
  FAKE_ENTER("GetVolumeByNameInProject");
  std::vector<Volume> found;
  for (const auto& v : volumes_) {
    if (v.Name == name && v.ProjectID == projectID) found.push_back(v);
  }
  if (found.empty()) return base::Fail(ErrNotFound());
  if (found.size() > 1) return base::Fail(ErrTooManyResults());
  return found.front();
}

base::Result<std::vector<Snapshot>> FakeCloud::ListSnapshots(const base::Context&, const std::string& volumeID,
                                                             const std::string& snapshotID) {
  FAKE_ENTER("ListSnapshots");
  std::vector<Snapshot> out;
  for (const auto& s : snapshots_) {
    // An empty filter lets everything pass and two filters must both match. No match gives an
    // empty list, not an error.
    if (!volumeID.empty() && s.VolumeID != volumeID) continue;
    if (!snapshotID.empty() && s.ID != snapshotID) continue;
    out.push_back(s);
  }
  return out;
}

base::Result<std::vector<std::string>> FakeCloud::ListZonesID(const base::Context&) {
  FAKE_ENTER("ListZonesID");
  return zones_;
}

}  // namespace csi::cloud::fake

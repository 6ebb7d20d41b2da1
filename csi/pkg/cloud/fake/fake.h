// An in-memory cloud for tests: volumes, snapshots, VMs and zones, with injectable errors
// and a record of the operations called.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"

namespace csi::cloud::fake {

class FakeCloud : public Interface {
 public:
  FakeCloud();

  // Test set-up and inspection (all thread-safe).
  void AddVolume(const Volume& v);
  void AddSnapshot(const Snapshot& s);
  void AddVM(const VM& vm, const std::string& name = "");
  void SetZones(std::vector<std::string> zones);
  void SetNodeVM(std::optional<VM> vm);  // what GetNodeInfo answers (nullopt: ErrNotFound)
  // The next calls of `op` (an operation name such as "CreateVolume") fail with `err`.
  void FailNext(const std::string& op, base::Error err, int times = 1);
  std::optional<Volume> FindVolume(const std::string& id);
  std::vector<Volume> Volumes();
  std::vector<Snapshot> Snapshots();
  std::vector<std::string> Calls();  // operation names in call order
  int CallCount(const std::string& op);
  // Every created snapshot gets this creation time text.
  void SetCreatedAt(std::string createdAt);

  base::Result<std::string> AttachVolume(const base::Context&, const std::string& volumeID,
                                         const std::string& vmID) override;
  base::Result<Snapshot> CreateSnapshot(const base::Context&, const std::string& volumeID,
                                        const std::string& name) override;
  base::Result<std::string> CreateVolume(const base::Context&, const std::string& diskOfferingID,
                                         const std::string& zoneID, const std::string& name,
                                         std::int64_t sizeInGB) override;
  base::Result<Volume> CreateVolumeFromSnapshot(const base::Context&, const std::string& zoneID,
                                                const std::string& name, const std::string& projectID,
                                                const std::string& snapshotID, std::int64_t sizeInGB) override;
  base::Status DeleteSnapshot(const base::Context&, const std::string& snapshotID) override;
  base::Status DeleteVolume(const base::Context&, const std::string& volumeID) override;
  base::Status DetachVolume(const base::Context&, const std::string& volumeID) override;
  base::Status ExpandVolume(const base::Context&, const std::string& volumeID, std::int64_t newSizeInGB) override;
  base::Result<VM> GetNodeInfo(const base::Context&, const std::string& nodeName) override;
  base::Result<Snapshot> GetSnapshotByID(const base::Context&, const std::string& snapshotID) override;
  base::Result<Snapshot> GetSnapshotByName(const base::Context&, const std::string& name) override;
  base::Result<VM> GetVMByID(const base::Context&, const std::string& vmID) override;
  base::Result<Volume> GetVolumeByID(const base::Context&, const std::string& volumeID) override;
  base::Result<Volume> GetVolumeByName(const base::Context&, const std::string& name) override;
  // Only the volumes whose ProjectID is the given one.
  base::Result<Volume> GetVolumeByNameInProject(const base::Context&, const std::string& name,
                                                const std::string& projectID) override;
  base::Result<std::vector<Snapshot>> ListSnapshots(const base::Context&, const std::string& volumeID,
                                                    const std::string& snapshotID) override;
  base::Result<std::vector<std::string>> ListZonesID(const base::Context&) override;

 private:
  // Records the call and returns the injected error for it, if any. Caller holds mu_.
  std::optional<base::Error> enter(const std::string& op);
  std::string newID();

  std::mutex mu_;  // guards every member below
  std::vector<Volume> volumes_;
  std::vector<Snapshot> snapshots_;
  std::map<std::string, VM> vms_;
  std::multimap<std::string, std::string> vmNames_;  // name -> id
  std::vector<std::string> zones_;
  std::optional<VM> nodeVM_;
  std::map<std::string, std::vector<base::Error>> failures_;
  std::vector<std::string> calls_;
  std::string createdAt_ = "2024-03-05T14:07:09+0100";
  int nextID_ = 1;
};

}  // namespace csi::cloud::fake

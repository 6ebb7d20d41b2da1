// The driver's view of the Ombrix cloud: its records, its errors and the sixteen operations
// the CSI services need. The real adapter over the API client and the test fake both
// implement Interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace csi::cloud {

// The adapter configuration, read from the cloud-config file.
struct Config {
  std::string APIURL;
  std::string APIKey;
  std::string SecretKey;
  bool VerifySSL = true;
  std::string ProjectID;
};

struct Volume {
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;  // bytes
  std::string DiskOfferingID;
  std::string DomainID;
  std::string ProjectID;
  std::string ZoneID;
  std::string VirtualMachineID;  // empty when not attached
  std::string DeviceID = "0";    // decimal device number
  std::string SnapshotID;        // the snapshot it was made from, empty for an empty volume
};

struct Snapshot {
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;  // bytes
  std::string DomainID;
  std::string ProjectID;
  std::string ZoneID;
  std::string VolumeID;   // the source volume
  std::string CreatedAt;  // e.g. 2024-03-05T14:07:09+0100
  std::string State;      // "BackedUp" once the snapshot can be used
};

struct VM {
  std::string ID;
  std::string ZoneID;
};

// Sentinels, compared by identity (base::Error::Is).
const base::Error& ErrNotFound();        // "not found"
const base::Error& ErrTooManyResults();  // "too many results"
const base::Error& ErrAlreadyExists();   // "already exists"

class Interface {
 public:
  virtual ~Interface() = default;

  virtual base::Result<std::string> AttachVolume(const base::Context& ctx, const std::string& volumeID,
                                                 const std::string& vmID) = 0;
  virtual base::Result<Snapshot> CreateSnapshot(const base::Context& ctx, const std::string& volumeID,
                                                const std::string& name) = 0;
  virtual base::Result<std::string> CreateVolume(const base::Context& ctx, const std::string& diskOfferingID,
                                                 const std::string& zoneID, const std::string& name,
                                                 std::int64_t sizeInGB) = 0;
  virtual base::Result<Volume> CreateVolumeFromSnapshot(const base::Context& ctx, const std::string& zoneID,
                                                        const std::string& name, const std::string& projectID,
                                                        const std::string& snapshotID, std::int64_t sizeInGB) = 0;
  virtual base::Status DeleteSnapshot(const base::Context& ctx, const std::string& snapshotID) = 0;
  virtual base::Status DeleteVolume(const base::Context& ctx, const std::string& volumeID) = 0;
  virtual base::Status DetachVolume(const base::Context& ctx, const std::string& volumeID) = 0;
  virtual base::Status ExpandVolume(const base::Context& ctx, const std::string& volumeID,
                                    std::int64_t newSizeInGB) = 0;
  virtual base::Result<VM> GetNodeInfo(const base::Context& ctx, const std::string& nodeName) = 0;
  virtual base::Result<Snapshot> GetSnapshotByID(const base::Context& ctx, const std::string& snapshotID) = 0;
  virtual base::Result<Snapshot> GetSnapshotByName(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<VM> GetVMByID(const base::Context& ctx, const std::string& vmID) = 0;
  virtual base::Result<Volume> GetVolumeByID(const base::Context& ctx, const std::string& volumeID) = 0;
  virtual base::Result<Volume> GetVolumeByName(const base::Context& ctx, const std::string& name) = 0;
  // The same lookup in the given project (none when empty) instead of the configured one:
  // where CreateVolumeFromSnapshot makes the volume.
  virtual base::Result<Volume> GetVolumeByNameInProject(const base::Context& ctx, const std::string& name,
                                                        const std::string& projectID) = 0;
  virtual base::Result<std::vector<Snapshot>> ListSnapshots(const base::Context& ctx, const std::string& volumeID,
                                                            const std::string& snapshotID) = 0;
  virtual base::Result<std::vector<std::string>> ListZonesID(const base::Context& ctx) = 0;
};

// Reads the cloud-config file (section Global; unknown sections or keys are refused).
base::Result<Config> ReadConfig(const std::string& path);
// The same over the file's text.
base::Result<Config> ParseConfig(std::string_view text);
// Refuses a configuration without the keys that every request needs: "the cloud-config's
// [Global] section has no api-key" (the missing ones of api-url, api-key and secret-key).
base::Status CheckRequiredKeys(const Config& cfg);

// Builds the adapter over the one Ombrix API client of the program; sends nothing.
base::Result<std::shared_ptr<Interface>> New(const Config& config);

// True when the deletion error means the object is already gone (exception code 4350).
bool IsGoneError(const base::Error& err);

}  // namespace csi::cloud

// The platform adapter: the sixteen operations of Interface over the Ombrix API commands
// the driver sends. The commands are reached through API, which the binding over the API
// client implements (and tests fake).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cloud/cloud.h"
#include "pkg/cloud/metadata.h"

namespace csi::cloud {

// API parameter names to their values as text.
using Params = std::map<std::string, std::string>;

// A volume as the server's reply record holds it (the fields the driver reads).
struct APIVolume {
  std::string Id, Name, Diskofferingid, Domainid, Projectid, Zoneid, Virtualmachineid, State;
  std::int64_t Size = 0;
  std::int64_t Deviceid = 0;
  std::string Snapshotid;
};
struct APISnapshot {
  std::string Id, Name, Domainid, Projectid, Zoneid, Volumeid, Created;
  std::int64_t Virtualsize = 0;
  std::string State;
};
struct APIVirtualMachine {
  std::string Id, Zoneid;
};
template <class T>
struct APIList {
  int Count = 0;
  std::vector<T> Items;
};

// The commands of the API client the adapter uses. Each sends one command (GET) and, for
// the asynchronous ones, waits for its job; errors carry the client's texts.
class API {
 public:
  virtual ~API() = default;
  virtual base::Result<APIList<APIVolume>> ListVolumes(const Params& p) = 0;
  // The client's lookup helper (listVolumes by id, no options): its own texts for no match
  // and for several matches.
  virtual base::Result<APIVolume> GetVolumeByID(const std::string& id) = 0;
  virtual base::Result<APIVolume> CreateVolume(const Params& p) = 0;
  virtual base::Status DeleteVolume(const Params& p) = 0;
  virtual base::Result<APIVolume> AttachVolume(const Params& p) = 0;
  virtual base::Status DetachVolume(const Params& p) = 0;
  virtual base::Status ResizeVolume(const Params& p) = 0;
  virtual base::Result<APIList<APISnapshot>> ListSnapshots(const Params& p) = 0;
  virtual base::Result<APISnapshot> CreateSnapshot(const Params& p) = 0;
  virtual base::Status DeleteSnapshot(const Params& p) = 0;
  virtual base::Result<APIList<APIVirtualMachine>> ListVirtualMachines(const Params& p) = 0;
  virtual base::Result<std::vector<std::string>> ListZones(const Params& p) = 0;
};

// Builds the adapter over `api`. `secrets` are texts that must never appear in an error
// handed up (the API and secret keys).
std::shared_ptr<Interface> NewAdapter(std::shared_ptr<API> api, const std::string& projectID,
                                      std::vector<std::string> secrets = {},
                                      MetadataSources metadata = DefaultMetadataSources());

// The command interface over the Ombrix API client built from `config`: job waiting on,
// every command sent as GET, no signature version.
std::shared_ptr<API> NewClientAPI(const Config& config);

// Removes query strings of URLs and the given secret texts from an error text.
std::string scrubText(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace csi::cloud

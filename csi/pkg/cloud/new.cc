// Builds the adapter over the Ombrix API client. This build carries no API client with the
// volume, snapshot, zone and VM commands yet, so construction fails with a clear error.
#include "pkg/cloud/cloud.h"

namespace csi::cloud {

base::Result<std::shared_ptr<Interface>> New(const Config&) {
  return base::Fail(
      "the Ombrix API adapter is not available in this build (the API client lacks the volume, snapshot, zone "
      "and virtual machine commands)");
}

namespace {

class unavailable : public Interface {
 public:
  explicit unavailable(base::Error why) : why_(std::move(why)) {}
  base::Result<std::string> AttachVolume(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<Snapshot> CreateSnapshot(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<std::string> CreateVolume(const base::Context&, const std::string&, const std::string&,
                                         const std::string&, std::int64_t) override {
    return base::Fail(why_);
  }
  base::Result<Volume> CreateVolumeFromSnapshot(const base::Context&, const std::string&, const std::string&,
                                                const std::string&, const std::string&, std::int64_t) override {
    return base::Fail(why_);
  }
  base::Status DeleteSnapshot(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Status DeleteVolume(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Status DetachVolume(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Status ExpandVolume(const base::Context&, const std::string&, std::int64_t) override {
    return base::Fail(why_);
  }
  base::Result<VM> GetNodeInfo(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Result<Snapshot> GetSnapshotByID(const base::Context&, const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<Snapshot> GetSnapshotByName(const base::Context&, const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<VM> GetVMByID(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Result<Volume> GetVolumeByID(const base::Context&, const std::string&) override { return base::Fail(why_); }
  base::Result<Volume> GetVolumeByName(const base::Context&, const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<std::vector<Snapshot>> ListSnapshots(const base::Context&, const std::string&,
                                                    const std::string&) override {
    return base::Fail(why_);
  }
  base::Result<std::vector<std::string>> ListZonesID(const base::Context&) override { return base::Fail(why_); }

 private:
  base::Error why_;
};

}  // namespace

std::shared_ptr<Interface> NewUnavailable(base::Error why) { return std::make_shared<unavailable>(std::move(why)); }

}  // namespace csi::cloud

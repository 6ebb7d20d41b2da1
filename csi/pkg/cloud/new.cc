// The adapter's command interface over the Ombrix API client: one client, built with job
// waiting on and every command sent as GET without signature version.
#include <fmt/format.h>

#include <charconv>

#include "ombrix/areas/Snapshot.h"
#include "ombrix/areas/VirtualMachine.h"
#include "ombrix/areas/Volume.h"
#include "ombrix/areas/Zone.h"
#include "ombrix/core.h"
#include "ombrix/shared.h"
#include "pkg/cloud/adapter.h"
#include "pkg/cloud/cloud.h"

namespace csi::cloud {
namespace {

// Writes the adapter's text parameters into a client parameter record, each converted to
// the type the record declares for it.
base::Status fill(ombrix::ParamsBase& rec, const Params& p) {
  // Stops at the first parameter that does not fit. The record may then be partly filled, so the
  // callers below return without sending it.
  for (const auto& [key, text] : p) {
    // The name is looked up in the record's own description, so a misspelt parameter fails here
    // instead of being sent.
    const auto* m = rec.meta_().Find(key);
    if (!m) return base::Fail(fmt::format("{} has no parameter {}", rec.meta_().record, key));
    base::Status st = base::Ok();
    switch (m->type) {
      case ombrix::ParamType::kInt:
      // Both integer types are parsed as 64 bits and handed to setValue_ in that form.
      case ombrix::ParamType::kInt64: {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be consumed: "12" passes, while "12GB" stops at the G and is
        // refused. Empty text and numbers beyond 64 bits are reported through ec.
        if (ec != std::errc() || end != text.data() + text.size()) {
          return base::Fail(fmt::format("parameter {}: '{}' is not a number", key, text));
        }
        st = rec.setValue_(key, n);
        break;
      }
      case ombrix::ParamType::kBool:
        // Only these two spellings count; "True" or "1" is refused rather than read as false.
        if (text != "true" && text != "false") return base::Fail(fmt::format("parameter {}: '{}' is not a boolean", key, text));
        st = rec.setValue_(key, text == "true");
        break;
      default:
        st = rec.setValue_(key, text);
        break;
    }
    if (!st) return st;
  }
  return base::Ok();
}

// A template because the list, create and attach commands each pass their own response record. The
// fields are set by position, so this order and that of APIVolume must change together.
template <class R>
APIVolume toAPIVolume(const R& v) {
  return APIVolume{v.Id,       v.Name,   v.Diskofferingid, v.Domainid, v.Projectid, v.Zoneid,
                   v.Virtualmachineid, v.State, v.Size,    v.Deviceid, v.Snapshotid};
}

// Serves both listed and newly created snapshots. The order is positional here too, and the size
// is taken from Virtualsize.
template <class R>
APISnapshot toAPISnapshot(const R& s) {
  return APISnapshot{s.Id, s.Name, s.Domainid, s.Projectid, s.Zoneid, s.Volumeid, s.Created, s.Virtualsize, s.State};
}

// Reduces an asynchronous result to its error and drops the value. Callers that need the value
// read it only after this returned Ok.
template <class T>
base::Status failure(const ombrix::AsyncResult<T>& r) {
  if (r.error) return base::Fail(*r.error);
  return base::Ok();
}

// Each command taking Params runs the same way: make the client's parameter record, fill it from
// the text parameters, send it, and convert the response into the adapter's own types. An error at
// one step ends the command and is passed up unchanged.
class clientAPI : public API {
 public:
  explicit clientAPI(std::unique_ptr<ombrix::OmbrixClient> c) : c_(std::move(c)) {}

  base::Result<APIList<APIVolume>> ListVolumes(const Params& p) override {
    auto rec = c_->Volume->NewListVolumesParams();
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Volume->ListVolumes(rec);
    if (!r) return base::Fail(r.error());
    // Count is the number the response states, not the length of Items, so the two may differ and
    // callers must choose which one they mean.
    APIList<APIVolume> out{static_cast<int>(r->Count), {}};
    for (const auto& v : r->Volumes) out.Items.push_back(toAPIVolume(v));
    return out;
  }

  // Tells three outcomes apart: a failed request, a request that succeeded without a volume, and a
  // volume. The middle one must be caught before the value is dereferenced.
  base::Result<APIVolume> GetVolumeByID(const std::string& id) override {
    auto r = c_->Volume->GetVolumeByID(id);
    if (!r.ok()) return base::Fail(*r.error);
    if (!r.value) return base::Fail(fmt::format("No match found for {}", id));
    return toAPIVolume(*r.value);
  }

  base::Result<APIVolume> CreateVolume(const Params& p) override {
    auto rec = c_->Volume->NewCreateVolumeParams();
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Volume->CreateVolume(rec);
    if (auto st = failure(r); !st) return base::Fail(st.error());
    return toAPIVolume(*r);
  }

  base::Status DeleteVolume(const Params& p) override {
    // The id is given when the record is made and written again by fill, because p holds it as
    // well; both come from the same entry. Without an "id" entry the record starts with an empty
    // string.
    auto rec = c_->Volume->NewDeleteVolumeParams(idOf(p));
    if (auto st = fill(rec, p); !st) return st;
    auto r = c_->Volume->DeleteVolume(rec);
    // The response is tested directly, as for the list commands, since no value from it is needed.
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Result<APIVolume> AttachVolume(const Params& p) override {
    // Two values are needed up front here, the volume's id and the VM's, each taken from p by its
    // parameter name.
    auto rec = c_->Volume->NewAttachVolumeParams(idOf(p), valueOf(p, "virtualmachineid"));
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Volume->AttachVolume(rec);
    if (auto st = failure(r); !st) return base::Fail(st.error());
    return toAPIVolume(*r);
  }

  base::Status DetachVolume(const Params& p) override {
    // Made without an id, unlike delete and resize, so the volume to detach is known only from
    // what fill copies out of p.
    auto rec = c_->Volume->NewDetachVolumeParams();
    if (auto st = fill(rec, p); !st) return st;
    return failure(c_->Volume->DetachVolume(rec));
  }

  base::Status ResizeVolume(const Params& p) override {
    auto rec = c_->Volume->NewResizeVolumeParams(idOf(p));
    if (auto st = fill(rec, p); !st) return st;
    // Only success or failure is passed on; the resized volume in the result is not returned, so a
    // caller wanting the new size must fetch it.
    return failure(c_->Volume->ResizeVolume(rec));
  }

  base::Result<APIList<APISnapshot>> ListSnapshots(const Params& p) override {
    auto rec = c_->Snapshot->NewListSnapshotsParams();
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Snapshot->ListSnapshots(rec);
    if (!r) return base::Fail(r.error());
    APIList<APISnapshot> out{static_cast<int>(r->Count), {}};
    for (const auto& s : r->Snapshots) out.Items.push_back(toAPISnapshot(s));
    return out;
  }

  base::Result<APISnapshot> CreateSnapshot(const Params& p) override {
    // The record starts from the source volume under "volumeid", not from "id", as the snapshot
    // has no id yet.
    auto rec = c_->Snapshot->NewCreateSnapshotParams(valueOf(p, "volumeid"));
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Snapshot->CreateSnapshot(rec);
    if (auto st = failure(r); !st) return base::Fail(st.error());
    return toAPISnapshot(*r);
  }

  base::Status DeleteSnapshot(const Params& p) override {
    auto rec = c_->Snapshot->NewDeleteSnapshotParams(idOf(p));
    if (auto st = fill(rec, p); !st) return st;
    return failure(c_->Snapshot->DeleteSnapshot(rec));
  }

  base::Result<APIList<APIVirtualMachine>> ListVirtualMachines(const Params& p) override {
    auto rec = c_->VirtualMachine->NewListVirtualMachinesParams();
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->VirtualMachine->ListVirtualMachines(rec);
    if (!r) return base::Fail(r.error());
    APIList<APIVirtualMachine> out{static_cast<int>(r->Count), {}};
    // Only the id and the zone are kept of each VM, the two fields that the driver's VM record
    // has.
    for (const auto& vm : r->VirtualMachines) out.Items.push_back(APIVirtualMachine{vm.Id, vm.Zoneid});
    return out;
  }

  base::Result<std::vector<std::string>> ListZones(const Params& p) override {
    auto rec = c_->Zone->NewListZonesParams();
    if (auto st = fill(rec, p); !st) return base::Fail(st.error());
    auto r = c_->Zone->ListZones(rec);
    if (!r) return base::Fail(r.error());
    // Returns bare zone ids without the response's count, so an empty list is the only sign that
    // no zone matched.
    std::vector<std::string> ids;
    for (const auto& z : r->Zones) ids.push_back(z.Id);
    return ids;
  }

 private:
  // A missing key gives an empty string instead of an error, so a required parameter left out is
  // not noticed here.
  static std::string valueOf(const Params& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  }
  static std::string idOf(const Params& p) { return valueOf(p, "id"); }

  // Set up once before any request; the client is safe for concurrent calls.
  std::unique_ptr<ombrix::OmbrixClient> c_;
};

}  // namespace

std::shared_ptr<API> NewClientAPI(const Config& config) {
  auto c = ombrix::NewAsyncClient(config.APIURL, config.APIKey, config.SecretKey, config.VerifySSL);
  // The flags are set while the client is still held here; afterwards clientAPI owns it and offers
  // no way to reach it.
  c->HTTPGETOnly = true;
  c->SignatureVersion3 = false;
  return std::make_shared<clientAPI>(std::move(c));
}

// The config is taken as it is. A caller that wants missing keys refused runs CheckRequiredKeys
// first.
base::Result<std::shared_ptr<Interface>> New(const Config& config) {
  return NewAdapter(NewClientAPI(config), config.ProjectID, {config.APIKey, config.SecretKey});
}

}  // namespace csi::cloud

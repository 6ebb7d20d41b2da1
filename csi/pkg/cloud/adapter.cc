/*
 * Turns volume, snapshot, VM and zone operations into API commands with text parameters, and turns
 * the replies into the driver's own types. A typical call builds its Params, logs them, sends the
 * command through api_, strips URL queries and secrets from a failure, then reduces a listing to
 * one record or converts the reply. Absence can show up as a zero count, as a refusal of the id or
 * as a failed deletion, and lookups and deletions fold these into ErrNotFound so that callers test
 * for one error. The client object keeps nothing between calls beyond what its constructor was
 * given.
 */
#include "pkg/cloud/adapter.h"

#include <fmt/format.h>

#include <regex>

#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::cloud {
namespace {

// The values are positional, so their order has to follow the fields of Volume. The device number
// becomes text, and a record left at its default of 0 yields "0", not an empty string. State is
// not carried over, which is why ExpandVolume works on the API record.
Volume toVolume(const APIVolume& v) {
  return Volume{v.Id,       v.Name,     v.Size, v.Diskofferingid, v.Domainid, v.Projectid, v.Zoneid,
                v.Virtualmachineid, std::to_string(v.Deviceid), v.Snapshotid};
}

Snapshot toSnapshot(const APISnapshot& s) {
  return Snapshot{s.Id, s.Name, s.Virtualsize, s.Domainid, s.Projectid, s.Zoneid, s.Volumeid, s.Created, s.State};
}

// The server's refusal of an id it never handed out, in a lookup by that id: the object
// does not exist, as for a listing that counts nothing.
bool unknownID(const base::Error& err, const std::string& id, const char* param = "id") {
  // An empty id never matches, so a failed listing that had no such filter stays a failure. The
  // match needs the parameter name, the id and the server's wording exactly; a change to this text
  // would make unknown ids surface as plain errors again.
  return !id.empty() &&
         err.Message().find(fmt::format(
             "Invalid parameter {} value={} due to incorrect long value format, or entity does not exist", param,
             id)) != std::string::npos;
}

void logCall(const std::string& command, const Params& params) {
  log::InfoV(2, "Ombrix API call", {{"command", command}, {"params", params}});
}

class client : public Interface {
 public:
  client(std::shared_ptr<API> api, std::string projectID, std::vector<std::string> secrets, MetadataSources metadata)
      : api_(std::move(api)),
        projectID_(std::move(projectID)),
        secrets_(std::move(secrets)),
        metadata_(std::move(metadata)) {}

  // Errors of the client leave the adapter without URLs or keys in their text.
  base::Error scrub(const base::Error& err) const {
    // An error with nothing to remove is returned as it is, with its cause intact. Otherwise a new
    // one is built whose cause also holds the cleaned text, because keeping the old error as cause
    // would leave the secret reachable through the chain. The kind survives either way.
    std::string clean = scrubText(err.Message(), secrets_);
    if (clean == err.Message()) return err;
    return base::Error::WithCause(clean, base::Error::New(clean), err.Kind());
  }
  template <class T>
  base::Result<T> pass(base::Result<T> r) const {
    if (!r) return base::Fail(scrub(r.error()));
    return r;
  }
  base::Status pass(base::Status s) const {
    if (!s) return base::Fail(scrub(s.error()));
    return s;
  }

  // An empty project leaves the parameter out altogether instead of sending it with an empty
  // value.
  void project(Params& p) const {
    if (!projectID_.empty()) p["projectid"] = projectID_;
  }

  // Count decides before Items is looked at: a count of 2 gives ErrTooManyResults even if one
  // entry came along. The check for an empty list has to precede front(), which is undefined on an
  // empty vector.
  template <class T>
  static base::Result<T> one(const APIList<T>& list) {
    if (list.Count == 0) return base::Fail(ErrNotFound());
    if (list.Count > 1) return base::Fail(ErrTooManyResults());
    if (list.Items.empty()) return base::Fail(ErrNotFound());  // a count of 1 with no entry
    return list.Items.front();
  }

  base::Result<std::string> AttachVolume(const base::Context&, const std::string& volumeID,
                                         const std::string& vmID) override {
    Params p{{"id", volumeID}, {"virtualmachineid", vmID}};
    logCall("AttachVolume", p);
    auto r = pass(api_->AttachVolume(p));
    if (!r) return base::Fail(r.error());
    // The result is the device number from the reply, as text: 3 comes back as "3".
    return std::to_string(r->Deviceid);
  }

  base::Result<Snapshot> CreateSnapshot(const base::Context&, const std::string& volumeID,
                                        const std::string& name) override {
    Params p{{"volumeid", volumeID}};
    if (!name.empty()) p["name"] = name;
    logCall("CreateSnapshot", Params{{"volumeid", volumeID}, {"name", name}});
    auto r = pass(api_->CreateSnapshot(p));
    if (!r) {
      // The new error takes over the scrubbed text only; the kind and cause of the API error are
      // not passed on.
      return base::Fail(base::Error::New(fmt::format("rpc error: code = Internal desc = Error {}", r.error().Message())));
    }
    return toSnapshot(*r);
  }

  base::Result<std::string> CreateVolume(const base::Context&, const std::string& diskOfferingID,
                                         const std::string& zoneID, const std::string& name,
                                         std::int64_t sizeInGB) override {
    Params p{{"diskofferingid", diskOfferingID}, {"zoneid", zoneID}, {"name", name}, {"size", std::to_string(sizeInGB)}};
    project(p);
    Params logged = p;
    // emplace does not overwrite, so a projectid already set stays. Without a project the log
    // shows an empty value while the request itself carries none.
    logged.emplace("projectid", projectID_);
    logCall("CreateVolume", logged);
    auto r = pass(api_->CreateVolume(p));
    if (!r) return base::Fail(r.error());
    return r->Id;
  }

  base::Result<Volume> CreateVolumeFromSnapshot(const base::Context&, const std::string& zoneID,
                                                const std::string& name, const std::string& projectID,
                                                const std::string& snapshotID, std::int64_t sizeInGB) override {
    Params p{{"zoneid", zoneID}, {"name", name}, {"size", std::to_string(sizeInGB)}, {"snapshotid", snapshotID}};
    // The project comes from the caller here, not from projectID_, so the new volume can be placed
    // in a different project from the one CreateVolume uses.
    if (!projectID.empty()) p["projectid"] = projectID;
    logCall("CreateVolume", Params{{"name", name},
                                   {"size", std::to_string(sizeInGB)},
                                   {"snapshotid", snapshotID},
                                   {"projectid", projectID},
                                   {"zoneid", zoneID}});
    auto r = pass(api_->CreateVolume(p));
    if (!r) {
      // r.error() has already been through pass, so both the message and the attached cause are
      // scrubbed.
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to create volume from snapshot '{}': {}", snapshotID, r.error().Message()), r.error()));
    }
    return toVolume(*r);
  }

  // The test for a vanished object runs on the error as the API returned it, before scrubbing can
  // replace its text and cause. The outcome is still a failure, ErrNotFound, and it is left to the
  // caller whether a repeated deletion counts as done.
  base::Status deletion(base::Status st) const {
    if (!st && IsGoneError(st.error())) return base::Fail(ErrNotFound());
    return pass(std::move(st));
  }

  base::Status DeleteSnapshot(const base::Context&, const std::string& snapshotID) override {
    return deletion(api_->DeleteSnapshot(Params{{"id", snapshotID}}));
  }

  base::Status DeleteVolume(const base::Context&, const std::string& volumeID) override {
    Params p{{"id", volumeID}};
    logCall("DeleteVolume", p);
    return deletion(api_->DeleteVolume(p));
  }

  base::Status DetachVolume(const base::Context&, const std::string& volumeID) override {
    Params p{{"id", volumeID}};
    logCall("DetachVolume", p);
    // Detaching does not go through deletion(), so a failure here is not translated to
    // ErrNotFound.
    return pass(api_->DetachVolume(p));
  }

  base::Status ExpandVolume(const base::Context&, const std::string& volumeID, std::int64_t newSizeInGB) override {
    // This is the API's own lookup, not the method of the same name below: it returns the raw
    // record, whose State is needed next, and sends no projectid.
    auto vol = pass(api_->GetVolumeByID(volumeID));
    if (!vol) {
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to retrieve volume '{}': {}", volumeID, vol.error().Message()), vol.error()));
    }
    // Any other state stops here, before a resize command is sent.
    if (vol->State != "Allocated" && vol->State != "Ready") {
      return base::Fail(fmt::format("volume '{}' is not in 'Allocated' or 'Ready' state to get resized", volumeID));
    }
    Params p{{"id", volumeID}, {"size", std::to_string(newSizeInGB)}};
    logCall("ExpandVolume", Params{{"name", vol->Name},
                                   {"volumeid", volumeID},
                                   {"current_size", std::to_string(util::RoundUpBytesToGB(vol->Size))},
                                   {"requested_size", std::to_string(newSizeInGB)}});
    auto st = pass(api_->ResizeVolume(p));
    if (!st) {
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to expand volume '{}': {}", volumeID, st.error().Message()), st.error()));
    }
    return base::Ok();
  }

  base::Result<VM> GetNodeInfo(const base::Context& ctx, const std::string& nodeName) override {
    NodeLookups lookups;
    // The lambdas capture ctx and this by reference, so they are valid only while this call runs.
    // The lookup by id goes through GetVMByID and so includes the project; the one by name sends
    // the name alone.
    lookups.byID = [&](const std::string& id) { return GetVMByID(ctx, id); };
    lookups.byName = [&](const std::string& name) -> base::Result<std::pair<int, VM>> {
      Params p{{"name", name}};
      logCall("ListVirtualMachines", p);
      auto r = pass(api_->ListVirtualMachines(p));
      if (!r) return base::Fail(r.error());
      VM first;
      if (!r->Items.empty()) first = VM{r->Items.front().Id, r->Items.front().Zoneid};
      // The count is handed over unjudged, with a default VM when there are no entries, so the
      // shared routine decides what zero or several matches mean.
      return std::pair<int, VM>{r->Count, first};
    };
    // The cloud:: qualifier is needed, since the bare name would find this member function instead
    // of the free one.
    return cloud::GetNodeInfo(ctx, nodeName, metadata_, lookups);
  }

  base::Result<Snapshot> GetSnapshotByID(const base::Context&, const std::string& snapshotID) override {
    Params p;
    if (!snapshotID.empty()) p["id"] = snapshotID;
    project(p);
    logCall("ListSnapshots", Params{{"id", snapshotID}, {"projectid", projectID_}});
    auto r = pass(api_->ListSnapshots(p));
    // This has to come before the general failure check, so that a refused id and an empty listing
    // give the caller the same ErrNotFound.
    if (!r && unknownID(r.error(), snapshotID)) return base::Fail(ErrNotFound());
    if (!r) return base::Fail(r.error());
    auto s = one(*r);
    if (!s) return base::Fail(s.error());
    return toSnapshot(*s);
  }

  base::Result<Snapshot> GetSnapshotByName(const base::Context&, const std::string& name) override {
    // An empty name is answered without a request.
    if (name.empty()) return base::Fail(ErrNotFound());
    Params p{{"name", name}};
    project(p);
    logCall("ListSnapshots", Params{{"name", name}, {"projectid", projectID_}});
    auto r = pass(api_->ListSnapshots(p));
    if (!r) return base::Fail(r.error());
    auto s = one(*r);
    if (!s) return base::Fail(s.error());
    return toSnapshot(*s);
  }

  base::Result<VM> GetVMByID(const base::Context&, const std::string& vmID) override {
    Params p{{"id", vmID}};
    project(p);
    logCall("ListVirtualMachines", Params{{"id", vmID}, {"projectID", projectID_}});
    auto r = pass(api_->ListVirtualMachines(p));
    if (!r && unknownID(r.error(), vmID)) return base::Fail(ErrNotFound());
    if (!r) return base::Fail(r.error());
    auto vm = one(*r);
    if (!vm) return base::Fail(vm.error());
    log::InfoV(2, "Returning VM", {{"vmID", vm->Id}, {"zoneID", vm->Zoneid}});
    return VM{vm->Id, vm->Zoneid};
  }

  base::Result<Volume> GetVolumeByID(const base::Context&, const std::string& volumeID) override {
    Params p{{"id", volumeID}};
    project(p);
    logCall("ListVolumes", Params{{"id", volumeID}, {"projectid", projectID_}});
    auto r = pass(api_->ListVolumes(p));
    if (!r && unknownID(r.error(), volumeID)) return base::Fail(ErrNotFound());
    if (!r) return base::Fail(r.error());
    auto v = one(*r);
    if (!v) return base::Fail(v.error());
    return toVolume(*v);
  }

  // Looked up in the project where CreateVolume makes volumes: a listing without projectid
  // leaves out the volumes of projects, so a repeated creation would not find its volume.
  base::Result<Volume> GetVolumeByName(const base::Context& ctx, const std::string& name) override {
    return GetVolumeByNameInProject(ctx, name, projectID_);
  }

  // Names need not be unique: two volumes of the same name in the listing give ErrTooManyResults
  // instead of an arbitrary pick. An empty projectID lists without a project filter.
  base::Result<Volume> GetVolumeByNameInProject(const base::Context&, const std::string& name,
                                                const std::string& projectID) override {
    Params p{{"name", name}};
    if (!projectID.empty()) p["projectid"] = projectID;
    logCall("ListVolumes", Params{{"name", name}, {"projectid", projectID}});
    auto r = pass(api_->ListVolumes(p));
    if (!r) return base::Fail(r.error());
    auto v = one(*r);
    if (!v) return base::Fail(v.error());
    return toVolume(*v);
  }

  base::Result<std::vector<Snapshot>> ListSnapshots(const base::Context&, const std::string& volumeID,
                                                    const std::string& snapshotID) override {
    Params p;
    if (!snapshotID.empty()) p["id"] = snapshotID;
    if (!volumeID.empty()) p["volumeid"] = volumeID;
    project(p);
    logCall("ListSnapshots", Params{{"id", snapshotID}, {"volumeid", volumeID}, {"projectid", projectID_}});
    auto r = pass(api_->ListSnapshots(p));
    std::vector<Snapshot> out;
    // For a listing, an unknown snapshot or volume is a successful empty result, unlike the
    // lookups by id. The volume filter is sent as "volumeid", so the refusal is matched under that
    // parameter name.
    if (!r && (unknownID(r.error(), snapshotID) || unknownID(r.error(), volumeID, "volumeid"))) return out;
    if (!r) return base::Fail(r.error());
    if (r->Count == 0) return out;
    for (const auto& s : r->Items) out.push_back(toSnapshot(s));
    return out;
  }

  base::Result<std::vector<std::string>> ListZonesID(const base::Context&) override {
    Params p{{"available", "true"}};
    logCall("ListZones", p);
    return pass(api_->ListZones(p));
  }

 private:
  // Shared with whoever else holds it; calls go through it without a null check, so it must be
  // set.
  std::shared_ptr<API> api_;
  std::string projectID_;
  // Read by scrub() for each error that goes through pass.
  std::vector<std::string> secrets_;
  MetadataSources metadata_;
};

}  // namespace

std::string scrubText(const std::string& text, const std::vector<std::string>& secrets) {
  // Group 1 keeps the URL up to the question mark; the rest is dropped up to the next space or
  // quote. In a quoted URL ending in /api?key=k, the part up to /api, the closing quote and the
  // text after it remain. Removing the query first also removes secrets that are percent-encoded
  // there, which the plain search below would not find.
  static const std::regex kQuery(R"((https?://[^\s?"'#]*)\?[^\s"']*)", std::regex::icase);
  std::string out = std::regex_replace(text, kQuery, "$1");
  for (const auto& s : secrets) {
    // find matches an empty string at every position, so the loop below would insert asterisks
    // without end.
    if (s.empty()) continue;
    for (auto pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos)) {
      out.replace(pos, s.size(), "***");
      // The search resumes after the replacement, otherwise a secret such as "*" would be found
      // again in its own mask forever. With the secret "ab", "xabab" becomes "x***ab", and the
      // search from position 4 then gives "x******".
      pos += 3;
    }
  }
  return out;
}

std::shared_ptr<Interface> NewAdapter(std::shared_ptr<API> api, const std::string& projectID,
                                      std::vector<std::string> secrets, MetadataSources metadata) {
  return std::make_shared<client>(std::move(api), projectID, std::move(secrets), std::move(metadata));
}

}  // namespace csi::cloud

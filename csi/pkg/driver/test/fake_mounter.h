// An in-memory host for node-service tests: paths, mounts, block devices, attached disks.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/mount/mount.h"

namespace csi::driver::testing {

// A host in memory: paths, mounts, block devices and attached disks.
class FakeMounter : public mount::Interface {
 public:
  // Kept apart from mounts: mounting does not add the target here, so a test must create the path
  // through MakeDir or MakeFile, or insert it directly, before IsLikelyNotMountPoint will accept
  // it.
  std::set<std::string> paths;                          // existing paths
  // One entry per target, so a second mount on the same target replaces the first instead of
  // stacking on it.
  std::map<std::string, std::string> mounts;            // target -> device
  std::set<std::string> readOnly;                       // read-only mounts among them
  std::map<std::string, std::int64_t> blockDevices;     // path -> size
  std::map<std::string, std::string> devices;           // volume id -> device path
  // Keys are the exact strings passed to fail(). An entry is not used up: the operation keeps
  // failing until the test removes it.
  std::map<std::string, base::Error> failures;          // operation -> error
  // Operations in call order, failed ones included. Methods that do not go through fail(), such as
  // Unmount and IsMountPoint, leave no trace here.
  std::vector<std::string> calls;
  bool needResize = false;
  std::vector<std::string> lastOptions;
  // Set by RemountReadOnly alone; the source of an ordinary mount is found in mounts.
  std::string lastSource;
  std::string lastFsType;

  // Records the call before looking for a planned error, so failed attempts are logged too.
  // Callers run it first, which leaves the host state unchanged when an error is returned.
  std::optional<base::Error> fail(const std::string& op) {
    calls.push_back(op);
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }

  bool CanSafelySkipMountPointCheck() override { return false; }
  base::Status FormatAndMount(const std::string& s, const std::string& t, const std::string& fs,
                              const std::vector<std::string>& o) override {
    if (auto e = fail("FormatAndMount")) return base::Fail(*e);
    mounts[t] = s;
    lastOptions = o;
    lastFsType = fs;
    return base::Ok();
  }
  base::Result<std::int64_t> GetBlockSizeBytes(const std::string& p) override {
    if (auto e = fail("GetBlockSizeBytes")) return base::Fail(*e);
    // The contains check keeps operator[] from inserting an unknown path, which would make
    // IsBlockDevice report it as a device afterwards. An unknown path gives size 0, not an error.
    return blockDevices.contains(p) ? blockDevices[p] : 0;
  }
  base::Result<std::pair<std::string, int>> GetDeviceName(const std::string& p) override {
    if (auto e = fail("GetDeviceName")) return base::Fail(*e);
    auto it = mounts.find(p);
    // A path that is not mounted is a success with an empty device name and zero references.
    if (it == mounts.end()) return std::pair<std::string, int>{"", 0};
    int refs = 0;
    // Counts the targets that share the device, p itself included: with /a and /b both on /dev/x,
    // asking for either gives 2.
    for (const auto& [t, d] : mounts) refs += d == it->second ? 1 : 0;
    return std::pair<std::string, int>{it->second, refs};
  }
  base::Result<std::string> GetDevicePath(const base::Context&, const std::string& id) override {
    if (auto e = fail("GetDevicePath")) return base::Fail(*e);
    auto it = devices.find(id);
    if (it == devices.end()) return base::Fail("failed to find device for the volumeID: \"" + id + "\" within the alloted time");
    return it->second;
  }
  base::Result<std::vector<std::string>> GetMountRefs(const std::string&) override { return std::vector<std::string>{}; }
  base::Result<mount::volumeStatistics> GetStatistics(const std::string&) override {
    if (auto e = fail("GetStatistics")) return base::Fail(*e);
    return mount::volumeStatistics{10, 100, 80, 5, 50, 45};
  }
  base::Result<bool> IsBlockDevice(const std::string& p) override {
    if (auto e = fail("IsBlockDevice")) return base::Fail(*e);
    return blockDevices.contains(p);
  }
  // To simulate a broken mount, plan an error carrying ENOTCONN in failures, for example under
  // PathExists.
  bool IsCorruptedMnt(const base::Error& err) override { return mount::ErrnoOf(err) == ENOTCONN; }
  base::Result<bool> IsLikelyNotMountPoint(const std::string& p) override {
    if (auto e = fail("IsLikelyNotMountPoint")) return base::Fail(*e);
    // The path must exist before its mount state is considered. ENOENT travels in the error, so
    // callers can tell a missing path from other failures.
    if (!paths.contains(p)) return base::Fail(mount::ErrnoError("stat " + p + ": no such file", ENOENT));
    return !mounts.contains(p);
  }
  base::Result<bool> IsMountPoint(const std::string& p) override { return mounts.contains(p); }
  base::Result<std::vector<mount::MountPoint>> List() override { return std::vector<mount::MountPoint>{}; }
  base::Status MakeDir(const std::string& p) override {
    if (auto e = fail("MakeDir")) return base::Fail(*e);
    paths.insert(p);
    return base::Ok();
  }
  base::Status MakeFile(const std::string& p) override {
    if (auto e = fail("MakeFile")) return base::Fail(*e);
    // Files and directories are stored alike, so only calls shows which one was made.
    paths.insert(p);
    return base::Ok();
  }
  base::Status Mount(const std::string& s, const std::string& t, const std::string& fs,
                     const std::vector<std::string>& o) override {
    if (auto e = fail("Mount")) return base::Fail(*e);
    mounts[t] = s;
    if (mount::ReadOnlyAsked(o)) readOnly.insert(t);
    else readOnly.erase(t);
    lastOptions = o;
    lastFsType = fs;
    return base::Ok();
  }
  base::Status MountSensitive(const std::string& s, const std::string& t, const std::string& fs,
                              const std::vector<std::string>& o, const std::vector<std::string>&) override {
    // Shows up in calls as "Mount" and fails through the "Mount" key; the sensitive options are
    // dropped.
    return Mount(s, t, fs, o);
  }
  base::Status MountSensitiveWithoutSystemd(const std::string& s, const std::string& t, const std::string& fs,
                                            const std::vector<std::string>& o,
                                            const std::vector<std::string>&) override {
    return Mount(s, t, fs, o);
  }
  base::Status MountSensitiveWithoutSystemdWithMountFlags(const std::string& s, const std::string& t,
                                                          const std::string& fs, const std::vector<std::string>& o,
                                                          const std::vector<std::string>&,
                                                          const std::vector<std::string>&) override {
    return Mount(s, t, fs, o);
  }
  base::Result<bool> NeedResize(const std::string&, const std::string&) override {
    if (auto e = fail("NeedResize")) return base::Fail(*e);
    return needResize;
  }
  base::Result<bool> PathExists(const std::string& p) override {
    if (auto e = fail("PathExists")) return base::Fail(*e);
    return paths.contains(p);
  }
  base::Result<bool> Resize(const std::string&, const std::string&) override {
    if (auto e = fail("Resize")) return base::Fail(*e);
    // needResize stays as the test set it, so NeedResize gives the same answer after a resize.
    return true;
  }
  base::Status Unmount(const std::string& t) override {
    // Cannot be made to fail, and succeeds on a target that is not mounted. The path itself stays,
    // unlike in Unpublish.
    mounts.erase(t);
    readOnly.erase(t);
    return base::Ok();
  }
  base::Status Unpublish(const std::string& p) override {
    if (auto e = fail("Unpublish")) return base::Fail(*e);
    mounts.erase(p);
    readOnly.erase(p);
    paths.erase(p);
    return base::Ok();
  }
  base::Result<bool> IsReadOnly(const std::string& p) override {
    if (auto e = fail("IsReadOnly")) return base::Fail(*e);
    // Looks at mounts, not paths: an existing directory with nothing mounted on it also gives
    // ENOENT.
    if (!mounts.contains(p)) return base::Fail(mount::ErrnoError("statvfs " + p + ": no such file", ENOENT));
    return readOnly.contains(p);
  }
  base::Status RemountReadOnly(const std::string& s, const std::string& t, const std::vector<std::string>& o) override {
    if (auto e = fail("RemountReadOnly")) return base::Fail(*e);
    // Only an existing mount can be remounted. The device held in mounts is not changed; the
    // source given is just kept in lastSource.
    if (!mounts.contains(t)) return base::Fail("mount: " + t + ": not mounted");
    readOnly.insert(t);
    lastSource = s;
    lastOptions = o;
    return base::Ok();
  }
  base::Result<bool> IsVolumeDevice(const std::string& device, const std::string& id) override {
    if (auto e = fail("IsVolumeDevice")) return base::Fail(*e);
    auto it = devices.find(id);
    // An unknown volume id answers false, whereas GetDevicePath returns an error for it.
    return it != devices.end() && it->second == device;
  }
  base::Status Unstage(const std::string& p) override {
    if (auto e = fail("Unstage")) return base::Fail(*e);
    // Erasing a missing key does nothing, so unstaging the same path twice succeeds.
    mounts.erase(p);
    paths.erase(p);
    return base::Ok();
  }
};

}  // namespace csi::driver::testing

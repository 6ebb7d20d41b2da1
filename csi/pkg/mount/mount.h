// The node-side mount and device layer: finds the block device of an attached volume,
// formats and mounts it, grows filesystems, reports usage and cleans mount points up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace csi::mount {

struct MountPoint {
  std::string Device;
  std::string Path;
  std::string Type;
  std::vector<std::string> Opts;
  int Freq = 0;
  int Pass = 0;
};

struct volumeStatistics {
  std::int64_t AvailableBytes = 0, TotalBytes = 0, UsedBytes = 0;
  std::int64_t AvailableInodes = 0, TotalInodes = 0, UsedInodes = 0;
};

// System error numbers travel in base::Error kinds as (kErrnoKind + errno).
inline constexpr int kErrnoKind = 100000;
base::Error ErrnoError(const std::string& message, int err);
// The errno carried by the error or its causes, 0 when none.
int ErrnoOf(const base::Error& err);
bool IsNotExist(const base::Error& err);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual bool CanSafelySkipMountPointCheck() = 0;
  virtual base::Status FormatAndMount(const std::string& source, const std::string& target,
                                      const std::string& fsType, const std::vector<std::string>& options) = 0;
  virtual base::Result<std::int64_t> GetBlockSizeBytes(const std::string& devicePath) = 0;
  // (device, reference count)
  virtual base::Result<std::pair<std::string, int>> GetDeviceName(const std::string& mountPath) = 0;
  virtual base::Result<std::string> GetDevicePath(const base::Context& ctx, const std::string& volumeID) = 0;
  virtual base::Result<std::vector<std::string>> GetMountRefs(const std::string& path) = 0;
  virtual base::Result<volumeStatistics> GetStatistics(const std::string& path) = 0;
  virtual base::Result<bool> IsBlockDevice(const std::string& path) = 0;
  virtual bool IsCorruptedMnt(const base::Error& err) = 0;
  virtual base::Result<bool> IsLikelyNotMountPoint(const std::string& path) = 0;
  virtual base::Result<bool> IsMountPoint(const std::string& path) = 0;
  virtual base::Result<std::vector<MountPoint>> List() = 0;
  virtual base::Status MakeDir(const std::string& path) = 0;
  virtual base::Status MakeFile(const std::string& path) = 0;
  virtual base::Status Mount(const std::string& source, const std::string& target, const std::string& fsType,
                             const std::vector<std::string>& options) = 0;
  virtual base::Status MountSensitive(const std::string& source, const std::string& target,
                                      const std::string& fsType, const std::vector<std::string>& options,
                                      const std::vector<std::string>& sensitiveOptions) = 0;
  virtual base::Status MountSensitiveWithoutSystemd(const std::string& source, const std::string& target,
                                                    const std::string& fsType,
                                                    const std::vector<std::string>& options,
                                                    const std::vector<std::string>& sensitiveOptions) = 0;
  virtual base::Status MountSensitiveWithoutSystemdWithMountFlags(
      const std::string& source, const std::string& target, const std::string& fsType,
      const std::vector<std::string>& options, const std::vector<std::string>& sensitiveOptions,
      const std::vector<std::string>& mountFlags) = 0;
  virtual base::Result<bool> NeedResize(const std::string& devicePath, const std::string& deviceMountPath) = 0;
  virtual base::Result<bool> PathExists(const std::string& path) = 0;
  virtual base::Result<bool> Resize(const std::string& devicePath, const std::string& deviceMountPath) = 0;
  virtual base::Status Unmount(const std::string& target) = 0;
  virtual base::Status Unpublish(const std::string& path) = 0;
  virtual base::Status Unstage(const std::string& path) = 0;
  // True when the device's udev serial proves it to be the volume's disk, mounted or not.
  virtual base::Result<bool> IsVolumeDevice(const std::string& devicePath, const std::string& volumeID) = 0;
  // True when writes through the mount at `path` are refused (its own flag or its filesystem's).
  virtual base::Result<bool> IsReadOnly(const std::string& path) = 0;
  // Makes the bind mount at `target` read-only, setting the other per-mount flags of
  // `options` with it: the read-only step of a bind `Mount` with "ro".
  virtual base::Status RemountReadOnly(const std::string& source, const std::string& target,
                                       const std::vector<std::string>& options) = 0;
};

// True when a mount with these options is read-only: an "ro" among them, also inside an entry
// that holds several options ("noatime,ro"); a "rw" beside it does not count.
bool ReadOnlyAsked(const std::vector<std::string>& options);

// Output of a child process.
struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  std::string Combined;  // both streams in arrival order
};

// Starts system tools as child processes with an argument vector (never a shell). A tool
// that exits non-zero gives an error whose text holds "exit status N"; its output is still
// handed back through `out`.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual base::Status Run(const base::Context& ctx, const std::string& program,
                           const std::vector<std::string>& args, ProcessResult* out) = 0;
};

std::shared_ptr<ProcessRunner> NewProcessRunner();

// Host roots and time, injectable so that tests can lay out fake trees.
struct Roots {
  std::string dev = "/dev";
  std::string byID = "/dev/disk/by-id";
  std::string scsiHost = "/sys/class/scsi_host/";
  std::string procMounts = "/proc/mounts";
  // Sleeps between device searches; returns false when the context ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep;
  // Replaces the block-device test (tests cannot make device nodes).
  std::function<base::Result<bool>(const std::string&)> isBlockDevice;
};

// The device serial of a volume: dashes removed, cut to 20 characters.
std::string DeviceSerial(const std::string& volumeID);
// Refuses volume ids that could name another path ("/", "..", NUL, empty).
base::Status ValidateVolumeID(const std::string& volumeID);

// The default layer over the host's tools.
std::shared_ptr<Interface> New();
std::shared_ptr<Interface> NewWith(std::shared_ptr<ProcessRunner> runner, Roots roots);

}  // namespace csi::mount

/*
 * Finds, formats, mounts, grows and cleans up volumes on a node by running system tools through a
 * ProcessRunner and reading the paths given in Roots. The mounter keeps no state beyond those two,
 * so each answer comes from a fresh look at the mount table, the device or udev. A volume normally
 * passes from GetDevicePath to FormatAndMount, is then bound elsewhere with Mount, and ends with
 * Unpublish and Unstage. Errors of system calls carry their errno in the error kind, which lets
 * the clean-up tell a broken mount from a missing path.
 */
#include "pkg/mount/mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/util/logging.h"
#include "pkg/util/util.h"

namespace csi::mount {

// Stores the errno as an offset above kErrnoKind, so it travels inside the ordinary error kind.
// ErrnoOf undoes this by subtraction.
base::Error ErrnoError(const std::string& message, int err) { return base::Error::New(message, kErrnoKind + err); }

// Gives 0 for an error that was not made from an errno. No real errno is 0, so callers can compare
// the result directly.
int ErrnoOf(const base::Error& err) {
  int k = err.Kind();
  return k > kErrnoKind ? k - kErrnoKind : 0;
}

bool IsNotExist(const base::Error& err) { return ErrnoOf(err) == ENOENT; }

// Derives the serial under which a disk shows the volume: the id without dashes, cut to 20
// characters, which is the length of a virtio block serial. For example
// "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d" becomes "0a1b2c3d4e5f6a7b8c9d". A shorter id is kept
// whole.
std::string DeviceSerial(const std::string& volumeID) {
  std::string s;
  for (char c : volumeID) {
    if (c != '-') s.push_back(c);
  }
  if (s.size() >= 20) s.resize(20);
  return s;
}

// Ids end up in file names such as the by-id links, so whatever could change the path is refused.
// A slash or ".." would lead elsewhere, and a NUL would cut the name short at c_str().
base::Status ValidateVolumeID(const std::string& volumeID) {
  if (volumeID.empty()) return base::Fail("volume id is empty");
  if (volumeID.find('/') != std::string::npos) return base::Fail("volume id must not contain \"/\"");
  if (volumeID.find('\0') != std::string::npos) return base::Fail("volume id must not contain NUL");
  if (volumeID == "." || volumeID == "..") return base::Fail("volume id must not be a path component");
  return base::Ok();
}

namespace {

std::string errnoText(const std::string& op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, std::strerror(e));
}

// Must be called right after the failing system call, and saves errno before formatting, since
// later library calls may overwrite it.
base::Error statError(const std::string& op, const std::string& path) {
  int e = errno;
  return ErrnoError(errnoText(op, path, e), e);
}

// Unescapes the octal sequences (\040 and so on) of a mount-table field.
std::string unescapeOctal(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash, so a cut-off sequence at the end of the
    // field stays as it is.
    if (s[i] == '\\' && i + 4 <= s.size()) {
      const char* p = s.data() + i + 1;
      // The first digit stops at 3 because \377 is 255, the largest value of a byte. For \040 the
      // sum is 0*64 + 4*8 + 0 = 32, a space.
      if (p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
        out.push_back(static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0')));
        // Skips the three digits; the loop's own increment steps past the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Empty fields in the middle are kept, but getline yields nothing after a final separator: "a,,b"
// gives three fields, "a," gives one and an empty string none. deviceProperties has to work around
// this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::string joinOpts(const std::vector<std::string>& opts) {
  std::string out;
  for (const auto& o : opts) {
    if (!out.empty()) out += ",";
    out += o;
  }
  return out;
}

// The single options of a list whose entries may each hold several, split at the commas
// outside double quotes (a quoted value such as context="a,b" stays whole).
std::vector<std::string> splitOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    std::string cur;
    bool quoted = false;
    for (char c : o) {
      // The quotes stay in the output, since only the split depends on them. An entry
      // noatime,context="a,b" gives two options: noatime and context="a,b".
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) {
        out.push_back(cur);
        cur.clear();
        continue;
      }
      cur.push_back(c);
    }
    out.push_back(cur);
  }
  return out;
}

// The mount table holds resolved paths, so callers resolve symlinks before comparing. When
// realpath fails, as for a path that does not exist, the path is compared as given.
std::string resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

std::string lower(std::string s) {
  // Takes unsigned char because tolower is undefined for negative values, which a plain char can
  // hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isExt(const std::string& fs) { return fs == "ext2" || fs == "ext3" || fs == "ext4"; }

// Refuses an empty path too. Besides avoiding dependence on the working directory, this keeps a
// path starting with "-" from being read as an option by tools that are called without "--".
base::Status requireAbsolute(const std::string& what, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return base::Fail(fmt::format("{} {} must be an absolute path", what, util::Quote(path)));
  }
  return base::Ok();
}

class mounter : public Interface {
 public:
  mounter(std::shared_ptr<ProcessRunner> runner, Roots roots) : runner_(std::move(runner)), roots_(std::move(roots)) {
    // GetDevicePath calls sleep without checking it, so an empty one is replaced here. The default
    // takes the caller's context, so that a cancelled call does not have to sit out its wait.
    if (!roots_.sleep) {
      roots_.sleep = [](const base::Context& ctx, std::chrono::nanoseconds d) {
        return ctx.SleepFor(std::chrono::duration_cast<base::Context::Clock::duration>(d));
      };
    }
  }

  // --- process helpers ---
  base::Status run(const std::string& tool, const std::vector<std::string>& args, ProcessResult* out) {
    // Tools run under the background context, so cancelling a request does not stop a mount or
    // mkfs halfway. Cancellation takes effect between the steps of GetDevicePath instead.
    return runner_->Run(base::Context::Background(), tool, args, out);
  }

  bool CanSafelySkipMountPointCheck() override { return false; }

  // Reads the table anew on each call. Entries keep the order of the file, on which the searches
  // for the last entry of a path rely.
  base::Result<std::vector<MountPoint>> List() override {
    std::ifstream in(roots_.procMounts);
    if (!in) return base::Fail(statError("open", roots_.procMounts));
    std::vector<MountPoint> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string dev, path, type, opts;
      int freq = 0, pass = 0;
      // The first four fields are required. The last two numbers may be missing and then count as
      // 0. Blank lines are skipped, but any other short line fails the whole listing, so that
      // callers do not act on an incomplete table.
      if (!(f >> dev >> path >> type >> opts)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        return base::Fail(fmt::format("wrong number of fields (expected 6, got fewer): {}", line));
      }
      f >> freq >> pass;
      out.push_back(MountPoint{unescapeOctal(dev), unescapeOctal(path), unescapeOctal(type), split(opts, ','), freq,
                               pass});
    }
    return out;
  }

  // Answers false for a mount point. A device number that differs from the parent directory's
  // settles it cheaply; only equal numbers need the table. If the table cannot be read, the device
  // comparison alone decides, unlike in IsMountPoint, which returns the error.
  base::Result<bool> IsLikelyNotMountPoint(const std::string& path) override {
    struct stat st {}, parent {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(statError("stat", path));
    std::string resolved = resolve(path);
    // The parent is taken from the resolved path. For a symlink, the directory holding the link
    // may lie on another filesystem than its target and give a false difference.
    std::string up = std::filesystem::path(resolved).parent_path().string();
    if (up.empty()) up = "/";
    if (::lstat(up.c_str(), &parent) != 0) return base::Fail(statError("lstat", up));
    if (st.st_dev != parent.st_dev) return false;
    // Bind mounts of one filesystem share the device: ask the mount table as well.
    if (auto mps = List()) {
      for (const auto& mp : *mps) {
        if (mp.Path == resolved) return false;
      }
    }
    return true;
  }

  base::Result<bool> IsMountPoint(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(statError("stat", path));
    auto mps = List();
    if (!mps) return base::Fail(mps.error());
    std::string resolved = resolve(path);
    for (const auto& mp : *mps) {
      if (mp.Path == resolved) return true;
    }
    return false;
  }

  base::Result<std::vector<std::string>> GetMountRefs(const std::string& path) override {
    auto mps = List();
    if (!mps) return base::Fail(mps.error());
    std::string resolved = resolve(path);
    std::string device;
    for (const auto& mp : *mps) {
      // No break here: with several mounts stacked on one path, the last entry wins, which is the
      // mount that is visible.
      if (mp.Path == resolved) device = mp.Device;
    }
    std::vector<std::string> refs;
    if (device.empty()) return refs;
    for (const auto& mp : *mps) {
      // Lists the other places where the same device is mounted; the path itself is left out. A
      // path that is not mounted gives an empty list, not an error.
      if (mp.Device == device && mp.Path != resolved) refs.push_back(mp.Path);
    }
    return refs;
  }

  // The options of the mount itself and, for a read-only bind, of the remount that makes
  // it read-only (empty otherwise).
  struct mountPlan {
    std::vector<std::string> first, remount;
  };
  // Turns the caller's options into one or two mount calls. For {"bind", "ro", "noatime,rw"} the
  // first call gets bind,noatime and the remount gets bind,remount,ro,noatime. Without both "bind"
  // and "ro", remount stays empty and one call is enough.
  static mountPlan planMount(const std::vector<std::string>& options) {
    // One entry may carry several options ("noatime,rw"): each is judged on its own.
    mountPlan plan{splitOptions(options), {}};
    auto& opts = plan.first;
    bool bind = std::find(opts.begin(), opts.end(), "bind") != opts.end();
    bool ro = std::find(opts.begin(), opts.end(), "ro") != opts.end();
    // mount(8) takes the last of "ro" and "rw": a read-only mount keeps no "rw" that could
    // come after its "ro".
    if (ro) opts.erase(std::remove(opts.begin(), opts.end(), "rw"), opts.end());
    if (bind) {
      // A bind mount takes "ro" only on a remount, which sets every per-mount flag anew:
      // the other options (nosuid, nodev, noexec, ...) go with it.
      opts.erase(std::remove(opts.begin(), opts.end(), "ro"), opts.end());
      if (ro) {
        plan.remount = {"bind", "remount", "ro"};
        for (const auto& o : opts) {
          // "bind" and "remount" already head the list, so copies from the caller are not added
          // again.
          if (o != "bind" && o != "remount") plan.remount.push_back(o);
        }
      }
    }
    return plan;
  }

  base::Status mountOnce(const std::string& source, const std::string& target, const std::string& fsType,
                         const std::vector<std::string>& opts) {
    std::vector<std::string> args;
    if (!fsType.empty()) args.insert(args.end(), {"-t", fsType});
    if (!opts.empty()) args.insert(args.end(), {"-o", joinOpts(opts)});
    // "--" ends the options, so neither path can be taken for one. A typical call is: mount -t
    // ext4 -o noatime -- /dev/sdb /target.
    args.insert(args.end(), {"--", source, target});
    ProcessResult out;
    if (auto st = run("mount", args, &out); !st) {
      return base::Fail(fmt::format("mount failed: {}\nMounting command: mount\nMounting arguments: {}\nOutput: {}",
                                    st.error().Message(), fmt::join(args, " "), out.Combined));
    }
    return base::Ok();
  }

  base::Status doMount(const std::string& source, const std::string& target, const std::string& fsType,
                       const std::vector<std::string>& options) {
    // tmpfs has no backing device, so its source may be any name; other types need an absolute
    // source. The target has to be absolute in every case.
    if (auto st = requireAbsolute("mount source", source); !st && fsType != "tmpfs") return st;
    if (auto st = requireAbsolute("mount target", target); !st) return st;
    auto plan = planMount(options);
    if (auto st = mountOnce(source, target, fsType, plan.first); !st) return st;
    // An empty remount list means that the first call already did everything.
    if (plan.remount.empty()) return base::Ok();
    auto st = mountOnce(source, target, fsType, plan.remount);
    if (st) return base::Ok();
    // The bind is writable until the remount succeeds: it does not stay.
    if (auto undo = Unmount(target); !undo) {
      return base::Fail(fmt::format("{}; undoing the writable bind mount at {} failed too: {}", st.error().Message(),
                                    util::Quote(target), undo.error().Message()));
    }
    return st;
  }

  // Expects target to be a bind mount already and changes only its flags. Adding "bind" and "ro"
  // makes planMount produce a remount list, and its first list is ignored. Options {"nosuid",
  // "rw"} thus become bind,remount,ro,nosuid.
  base::Status RemountReadOnly(const std::string& source, const std::string& target,
                               const std::vector<std::string>& options) override {
    if (auto st = requireAbsolute("mount source", source); !st) return st;
    if (auto st = requireAbsolute("mount target", target); !st) return st;
    std::vector<std::string> opts = options;
    opts.insert(opts.end(), {"bind", "ro"});
    return mountOnce(source, target, "", planMount(opts).remount);
  }

  // Asks the kernel for the flags in force at the path instead of trusting the options that were
  // once requested.
  base::Result<bool> IsReadOnly(const std::string& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return base::Fail(statError("statvfs", path));
    return (s.f_flag & ST_RDONLY) != 0;
  }

  base::Status Mount(const std::string& source, const std::string& target, const std::string& fsType,
                     const std::vector<std::string>& options) override {
    return doMount(source, target, fsType, options);
  }
  base::Status MountSensitive(const std::string& source, const std::string& target, const std::string& fsType,
                              const std::vector<std::string>& options,
                              const std::vector<std::string>& sensitive) override {
    std::vector<std::string> all = options;
    all.insert(all.end(), sensitive.begin(), sensitive.end());
    return doMount(source, target, fsType, all);
  }
  base::Status MountSensitiveWithoutSystemd(const std::string& source, const std::string& target,
                                            const std::string& fsType, const std::vector<std::string>& options,
                                            const std::vector<std::string>& sensitive) override {
    return MountSensitive(source, target, fsType, options, sensitive);
  }
  base::Status MountSensitiveWithoutSystemdWithMountFlags(const std::string& source, const std::string& target,
                                                          const std::string& fsType,
                                                          const std::vector<std::string>& options,
                                                          const std::vector<std::string>& sensitive,
                                                          const std::vector<std::string>&) override {
    return MountSensitive(source, target, fsType, options, sensitive);
  }

  base::Status Unmount(const std::string& target) override {
    if (auto st = requireAbsolute("unmount target", target); !st) return st;
    ProcessResult out;
    if (auto st = run("umount", {"--", target}, &out); !st) {
      return base::Fail(fmt::format("unmount failed: {}\nUnmounting arguments: {}\nOutput: {}", st.error().Message(),
                                    target, out.Combined));
    }
    return base::Ok();
  }

  // --- the layer's own operations ---

  base::Result<std::int64_t> GetBlockSizeBytes(const std::string& devicePath) override {
    if (auto st = requireAbsolute("device path", devicePath); !st) return base::Fail(st.error());
    ProcessResult out;
    auto st = run("blockdev", {"--getsize64", devicePath}, &out);
    if (!st) {
      return base::Fail(base::Error::WithCause(
          fmt::format("error when getting size of block volume at path {}: output: {}, err: {}", devicePath,
                      out.Stdout, st.error().Message()),
          st.error()));
    }
    std::string text = out.Stdout;
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    std::int64_t size = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), size);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || size < 0) {
      return base::Fail(fmt::format("failed to parse size {} as int", text));
    }
    return size;
  }

  // The count includes the given path itself, unlike GetMountRefs: a device mounted there and at
  // two other places gives 3. A path that is not mounted gives an empty name and 0, without an
  // error.
  base::Result<std::pair<std::string, int>> GetDeviceName(const std::string& mountPath) override {
    auto mps = List();
    if (!mps) return base::Fail(mps.error());
    std::string resolved = resolve(mountPath);
    std::string device;
    for (const auto& mp : *mps) {
      if (mp.Path == resolved) device = mp.Device;
    }
    if (device.empty()) return std::pair<std::string, int>{"", 0};
    int refs = 0;
    for (const auto& mp : *mps) refs += mp.Device == device ? 1 : 0;
    return std::pair<std::string, int>{device, refs};
  }

  base::Result<bool> PathExists(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    int e = errno;
    if (e == ENOENT) {
      // stat says the path is missing while access can reach it, so the two disagree about a
      // mount. ESTALE makes IsCorruptedMnt recognise this, and cleanup then unmounts instead of
      // taking the path as already gone.
      if (::access(path.c_str(), F_OK) == 0) return base::Fail(ErrnoError(errnoText("stat", path, ESTALE), ESTALE));
      return false;
    }
    auto err = ErrnoError(errnoText("stat", path, e), e);
    if (IsCorruptedMnt(err)) return base::Fail(err);
    return base::Fail(err);
  }

  base::Result<bool> IsBlockDevice(const std::string& path) override {
    // Roots may supply its own check, which then replaces the stat entirely.
    if (roots_.isBlockDevice) return roots_.isBlockDevice(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(statError("stat", path));
    return S_ISBLK(st.st_mode);
  }

  bool IsCorruptedMnt(const base::Error& err) override {
    // Follows the chain of causes, so an errno still counts after callers have wrapped it with a
    // message of their own.
    for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
      switch (ErrnoOf(*e)) {
        case ENOTCONN:
        case ESTALE:
        case EIO:
        case EACCES:
        case EHOSTDOWN:
        case EWOULDBLOCK: return true;
        default: break;
      }
    }
    return false;
  }

  // Creates each missing directory of the path with mode 0755 whatever the umask; what
  // exists is left as it is.
  base::Status MakeDir(const std::string& path) override {
    std::filesystem::path built;
    // Builds the path one component at a time, so each parent exists before its child. The root
    // and the empty component left by a trailing slash need no mkdir.
    for (const auto& part : std::filesystem::path(path)) {
      built /= part;
      if (part.empty() || part == "/") continue;
      if (::mkdir(built.c_str(), 0755) == 0) {
        // mkdir applies the umask to its mode, so the exact 0755 is set afterwards. Only a
        // directory created here gets it.
        if (::chmod(built.c_str(), 0755) != 0) return base::Fail(statError("chmod", built.string()));
        continue;
      }
      int e = errno;
      struct stat st {};
      // mkdir is tried first and EEXIST examined later, so a directory made by someone else in
      // between is no error. stat follows links, so a symlink to a directory is accepted; anything
      // else of that name is reported as ENOTDIR.
      if (e == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Fail(ErrnoError(errnoText("mkdir", built.string(), e == EEXIST ? ENOTDIR : e),
                                   e == EEXIST ? ENOTDIR : e));
    }
    return base::Ok();
  }

  base::Status MakeFile(const std::string& path) override {
    // O_CREAT without O_EXCL or O_TRUNC makes repeated calls harmless: an existing file keeps its
    // content.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(statError("open", path));
    if (::close(fd) != 0) return base::Fail(statError("close", path));
    return base::Ok();
  }

  base::Result<volumeStatistics> GetStatistics(const std::string& path) override {
    auto block = IsBlockDevice(path);
    if (!block) {
      return base::Fail(base::Error::WithCause(
          fmt::format("failed to determine if volume {} is block device: {}", path, block.error().Message()),
          block.error()));
    }
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return base::Fail(statError("statfs", path));
    std::int64_t bs = static_cast<std::int64_t>(s.f_bsize);
    volumeStatistics v;
    // Available uses f_bavail, which leaves out blocks reserved for root, while used is counted
    // from f_bfree. With 1000 blocks of 4096 bytes, 200 free and 150 available, used is 3276800
    // and available 614400, which together stay below the total of 4096000.
    v.AvailableBytes = static_cast<std::int64_t>(s.f_bavail) * bs;
    v.TotalBytes = static_cast<std::int64_t>(s.f_blocks) * bs;
    v.UsedBytes = static_cast<std::int64_t>(s.f_blocks - s.f_bfree) * bs;
    v.AvailableInodes = static_cast<std::int64_t>(s.f_ffree);
    v.TotalInodes = static_cast<std::int64_t>(s.f_files);
    v.UsedInodes = static_cast<std::int64_t>(s.f_files - s.f_ffree);
    return v;
  }

  // --- format, check and resize ---

  // The filesystem type on a device ("" when blank); fails for a device holding only a
  // partition table, so that it is never formatted over.
  base::Result<std::string> diskFormat(const std::string& device) {
    ProcessResult out;
    auto st = run("blkid", {"-p", "-s", "TYPE", "-s", "PTTYPE", "-o", "export", device}, &out);
    if (!st) {
      // The runner reports exit codes only as message text, so the comparison is on the exact
      // words. Any other failure is returned as an error and not as a blank disk, because
      // FormatAndMount formats whatever is reported blank.
      if (st.error().Message() == "exit status 2") return std::string();  // no signature found
      return base::Fail(fmt::format("blkid failed on {}: {} ({})", device, st.error().Message(), out.Combined));
    }
    std::string type, ptType;
    for (const auto& line : split(out.Stdout, '\n')) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      // With both keys present the filesystem type wins; the partition table matters only when
      // TYPE is missing.
      if (k == "TYPE") type = v;
      if (k == "PTTYPE") ptType = v;
    }
    if (type.empty() && !ptType.empty()) {
      return base::Fail(fmt::format("disk {} holds a partition table ({}) and no filesystem; refusing to format it",
                                    device, ptType));
    }
    return type;
  }

  base::Status FormatAndMount(const std::string& source, const std::string& target, const std::string& fsTypeIn,
                              const std::vector<std::string>& options) override {
    if (auto st = requireAbsolute("device path", source); !st) return st;
    if (auto st = requireAbsolute("mount target", target); !st) return st;
    // Defaults to ext4 and is lowercased, so that "EXT4" equals the name blkid prints and selects
    // the right mkfs program.
    std::string fsType = lower(fsTypeIn.empty() ? "ext4" : fsTypeIn);
    auto existing = diskFormat(source);
    if (!existing) return base::Fail(existing.error());
    // mkfs runs only in this branch, after diskFormat has succeeded and found no signature. A disk
    // with any filesystem takes the other branch and keeps its data.
    if (existing->empty()) {
      std::vector<std::string> args;
      // -F stops mkfs from asking for confirmation, which nobody could answer here. -m0 reserves
      // no blocks for root, so the whole space is usable.
      if (isExt(fsType)) args = {"-F", "-m0"};
      args.push_back(source);
      ProcessResult out;
      log::Info("Disk appears to be unformatted, attempting to format", {{"source", source}, {"fstype", fsType}});
      if (auto st = run("mkfs." + fsType, args, &out); !st) {
        return base::Fail(fmt::format("format of disk {} failed: type:({}) target:({}) options:({}) errcode:({}) output:({})",
                                      util::Quote(source), util::Quote(fsType), util::Quote(target),
                                      util::Quote(joinOpts(options)), st.error().Message(), out.Combined));
      }
    } else {
      // The types have to match exactly: a disk holding ext3 is refused when ext4 is asked for,
      // and is neither converted nor formatted.
      if (*existing != fsType) {
        return base::Fail(fmt::format("failed to mount the volume as {}, it already contains {}. Mount error: "
                                      "filesystem type mismatch",
                                      util::Quote(fsType), *existing));
      }
      if (isExt(fsType)) {
        ProcessResult out;
        // Only the ext family is checked before mounting. Exit status 1 means that errors were
        // corrected and 4 that some remain, so only 4 stops the mount. Other failures, such as a
        // missing fsck, are logged and the mount is still tried.
        auto st = run("fsck", {"-a", source}, &out);
        if (!st) {
          const std::string& m = st.error().Message();
          if (m == "exit status 4") {
            return base::Fail(fmt::format("'fsck' found errors on device {} but could not correct them: {}", source,
                                          out.Combined));
          }
          if (m != "exit status 1") log::Info("`fsck` error", {{"source", source}, {"error", m}});
        }
      }
    }
    return doMount(source, target, fsType, options);
  }

  // The size comes from the filesystem's own metadata, as block count times block size. ext is
  // read from the device, xfs through its mount path, so xfs has to be mounted.
  base::Result<std::int64_t> fsSize(const std::string& device, const std::string& mountPath, const std::string& fs,
                                    std::int64_t* blockSize) {
    ProcessResult out;
    std::int64_t count = 0, bs = 0;
    auto field = [](const std::string& text, const std::string& key) -> std::int64_t {
      for (const auto& line : split(text, '\n')) {
        auto p = line.find(key);
        if (p == std::string::npos) continue;
        std::string v = line.substr(p + key.size());
        // Drops the separators of both tools, ":" with padding and " = ". A value that is not a
        // number stays 0, which the check at the end of fsSize turns into an error.
        v.erase(0, v.find_first_not_of(" \t=:"));
        std::int64_t n = 0;
        std::from_chars(v.data(), v.data() + v.size(), n);
        return n;
      }
      return 0;
    };
    if (isExt(fs)) {
      if (auto st = run("dumpe2fs", {"-h", device}, &out); !st) {
        return base::Fail(fmt::format("failed to read size of filesystem on {}: {}: {}", device, st.error().Message(),
                                      out.Combined));
      }
      // The search is case-sensitive, so the line "Reserved block count:" does not match. A count
      // of 262144 with a size of 4096 gives 1073741824 bytes.
      count = field(out.Stdout, "Block count:");
      bs = field(out.Stdout, "Block size:");
    } else if (fs == "xfs") {
      if (auto st = requireAbsolute("mount path", mountPath); !st) return base::Fail(st.error());
      if (auto st = run("xfs_io", {"-c", "statfs", mountPath}, &out); !st) {
        return base::Fail(fmt::format("failed to read size of filesystem on {}: {}: {}", device, st.error().Message(),
                                      out.Combined));
      }
      count = field(out.Stdout, "geom.datablocks");
      bs = field(out.Stdout, "geom.bsize");
    } else {
      return base::Fail(fmt::format("resize of format {} is not supported for device {} mounted at {}", fs, device,
                                    mountPath));
    }
    std::int64_t bytes = 0;
    if (count <= 0 || bs <= 0 || __builtin_mul_overflow(count, bs, &bytes))
      return base::Fail(fmt::format("could not read the size of the filesystem on {}", device));
    *blockSize = bs;
    return bytes;
  }

  base::Result<bool> NeedResize(const std::string& devicePath, const std::string& deviceMountPath) override {
    auto devSize = GetBlockSizeBytes(devicePath);
    if (!devSize) return base::Fail(devSize.error());
    auto fs = diskFormat(devicePath);
    if (!fs) return base::Fail(fs.error());
    // A blank device has no filesystem to grow, so the answer is no, not an error.
    if (fs->empty()) return false;
    std::int64_t bs = 0;
    auto size = fsSize(devicePath, deviceMountPath, *fs, &bs);
    if (!size) return base::Fail(size.error());
    // A remainder of up to one block is ignored, since the filesystem cannot use part of a block.
    // A device of 2147483648 bytes with a filesystem of 1073741824 needs a resize; one that is
    // just 4096 bytes larger, with blocks of 4096, does not.
    return *devSize - *size > bs;
  }

  // Grows the filesystem to fill the device. resize2fs works on the device, xfs_growfs on the
  // mounted path. True means that the tool succeeded, even if there was nothing to grow. A blank
  // device ends in the error below, unlike in NeedResize.
  base::Result<bool> Resize(const std::string& devicePath, const std::string& deviceMountPath) override {
    if (auto st = requireAbsolute("device path", devicePath); !st) return base::Fail(st.error());
    auto fs = diskFormat(devicePath);
    if (!fs) return base::Fail(fs.error());
    ProcessResult out;
    if (isExt(*fs)) {
      if (auto st = run("resize2fs", {devicePath}, &out); !st) {
        return base::Fail(fmt::format("resize of device {} failed: {}. resize2fs output: {}", devicePath,
                                      st.error().Message(), out.Combined));
      }
      return true;
    }
    if (*fs == "xfs") {
      if (auto st = requireAbsolute("mount path", deviceMountPath); !st) return base::Fail(st.error());
      if (auto st = run("xfs_growfs", {"-d", deviceMountPath}, &out); !st) {
        return base::Fail(fmt::format("resize of device {} failed: {}. xfs_growfs output: {}", devicePath,
                                      st.error().Message(), out.Combined));
      }
      return true;
    }
    return base::Fail(fmt::format("resize of format {} is not supported for device {} mounted at {}", *fs, devicePath,
                                  deviceMountPath));
  }

  // --- clean-up ---

  base::Status cleanup(const std::string& path) {
    auto exists = PathExists(path);
    bool corrupted = false;
    if (!exists) {
      if (!IsCorruptedMnt(exists.error())) return base::Fail(exists.error());
      corrupted = true;
    } else if (!*exists) {
      return base::Ok();
    }
    // For a broken mount stat fails, so IsMountPoint would fail too. It is skipped and the path is
    // unmounted on the evidence of the error alone.
    bool mounted = corrupted;
    if (!corrupted) {
      auto mp = IsMountPoint(path);
      if (!mp) return base::Fail(mp.error());
      mounted = *mp;
    }
    if (mounted) {
      if (auto st = Unmount(path); !st) return st;
    }
    // remove deletes a file or an empty directory only. Should the unmount have left content
    // visible, the call fails and the content stays.
    if (::remove(path.c_str()) != 0 && errno != ENOENT) return base::Fail(statError("remove", path));
    return base::Ok();
  }

  base::Status Unstage(const std::string& path) override { return cleanup(path); }
  base::Status Unpublish(const std::string& path) override { return cleanup(path); }

  // --- device search ---

  std::map<std::string, std::string> deviceProperties(const std::string& device, base::Status* err) {
    ProcessResult out;
    std::map<std::string, std::string> props;
    if (auto st = run("udevadm", {"info", "--query=property", device}, &out); !st) {
      *err = st;
      return props;
    }
    for (const auto& line : split(out.Stdout, '\n')) {
      if (line.empty()) continue;
      // split drops an empty last field, so "ID_SERIAL=" alone would give one part. With the
      // marker it gives two, and the value is empty once the marker is removed.
      auto parts = split(line + "\x01", '=');
      if (parts.size() != 2) continue;
      std::string v = parts[1];
      v.pop_back();  // the marker keeps a trailing empty value
      props[parts[0]] = v;
    }
    *err = base::Ok();
    return props;
  }

  // Accepts only a device whose udev serial names the volume.
  bool verifyDevice(const std::string& device, const std::string& volumeID) {
    auto size = GetBlockSizeBytes(device);
    if (!size) {
      log::InfoV(4, "Failed to get device size",
                 {{"devicePath", device}, {"volumeID", volumeID}, {"error", size.error().Message()}});
      return false;
    }
    log::InfoV(5, "Device size retrieved", {{"devicePath", device}, {"volumeID", volumeID}, {"sizeBytes", *size}});
    ProcessResult out;
    // grep finds the name anywhere in a line, so /dev/sdb is also passed over when only /dev/sdb1
    // is mounted. Exit status 1 means no match, which is the wanted result here.
    auto st = run("grep", {device, roots_.procMounts}, &out);
    if (!st && st.error().Message().find("exit status 1") == std::string::npos) {
      log::InfoV(4, "Failed to check if device is mounted",
                 {{"devicePath", device}, {"volumeID", volumeID}, {"error", st.error().Message()}});
      return false;
    }
    if (st && !out.Stdout.empty()) {
      log::InfoV(4, "Device is already mounted", {{"devicePath", device}, {"volumeID", volumeID}});
      return false;
    }
    base::Status perr;
    auto props = deviceProperties(device, &perr);
    if (!perr) {
      log::InfoV(4, "Failed to get device properties",
                 {{"devicePath", device}, {"volumeID", volumeID}, {"error", perr.error().Message()}});
      return false;
    }
    log::InfoV(5, "Device properties retrieved", {{"devicePath", device}, {"volumeID", volumeID}, {"properties", props}});
    return serialNames(props, volumeID);
  }

  // True when a udev serial of the device is the volume's device serial (or the volume id).
  static bool serialNames(const std::map<std::string, std::string>& props, const std::string& volumeID) {
    const std::string serial = DeviceSerial(volumeID);
    for (const char* key : {"ID_SERIAL_SHORT", "ID_SERIAL", "ID_SCSI_SERIAL"}) {
      auto it = props.find(key);
      if (it == props.end() || it->second.empty()) continue;
      const std::string& v = it->second;
      if (v == serial || v == volumeID) return true;
      // Accepts a vendor prefix that ends in an underscore, as in
      // "0QEMU_QEMU_HARDDISK_0a1b2c3d4e5f6a7b8c9d". The strict size comparison makes sure there is
      // a character before the serial to look at; without the underscore a longer serial with the
      // same ending is refused.
      if (v.size() > serial.size() && v.compare(v.size() - serial.size(), serial.size(), serial) == 0 &&
          v[v.size() - serial.size() - 1] == '_') {
        return true;
      }
    }
    return false;
  }

  // Compares serials only. Unlike verifyDevice it does not reject a mounted device, so it can
  // confirm one that is in use. A udev failure is an error here, not a "no".
  base::Result<bool> IsVolumeDevice(const std::string& devicePath, const std::string& volumeID) override {
    if (auto st = requireAbsolute("device path", devicePath); !st) return base::Fail(st.error());
    if (auto st = ValidateVolumeID(volumeID); !st) return base::Fail(st.error());
    base::Status perr;
    auto props = deviceProperties(devicePath, &perr);
    if (!perr) return base::Fail(perr.error());
    return serialNames(props, volumeID);
  }

  base::Result<std::string> nameScan(const std::string& pattern, const char* family, const std::string& volumeID) {
    // Tries the single letters b to z, so a disk ending in "a" or in two letters, such as sdaa, is
    // not found by this scan. The first verified disk is returned.
    for (char c = 'b'; c <= 'z'; ++c) {
      std::string dev = roots_.dev + "/" + pattern + c;
      log::InfoV(5, fmt::format("Checking {} device path", family), {{"devicePath", dev}, {"volumeID", volumeID}});
      struct stat st {};
      if (::stat(dev.c_str(), &st) != 0) continue;
      auto block = IsBlockDevice(dev);
      if (!block || !*block) continue;
      if (!verifyDevice(dev, volumeID)) continue;
      log::InfoV(4, fmt::format("Found and verified {} device", family), {{"devicePath", dev}, {"volumeID", volumeID}});
      return dev;
    }
    return base::Fail(fmt::format("device not found for volume {}", volumeID));
  }

  // One search: "" when nothing was found.
  base::Result<std::string> searchOnce(const std::string& volumeID) {
    // The name scans come first and check each disk with verifyDevice. Their failures are only
    // logged, since the by-id links may still find the volume.
    if (auto d = nameScan("xvd", "XenServer", volumeID)) return *d;
    else log::InfoV(4, "Failed to get XenServer device path", {{"volumeID", volumeID}, {"error", d.error().Message()}});
    if (auto d = nameScan("sd", "VMware", volumeID)) return *d;
    else log::InfoV(4, "Failed to get VMware device path", {{"volumeID", volumeID}, {"error", d.error().Message()}});
    const std::string serial = DeviceSerial(volumeID);
    for (const char* prefix : {"virtio-", "scsi-", "scsi-0QEMU_QEMU_HARDDISK_"}) {
      std::string link = roots_.byID + "/" + prefix + serial;
      struct stat st {};
      // The link name already contains the serial, so no further check follows. For the example id
      // the first link tried is virtio-0a1b2c3d4e5f6a7b8c9d. The link itself is returned, not the
      // device it points to.
      if (::stat(link.c_str(), &st) == 0) return link;
      // A missing link just means trying the next prefix. Any other error is returned, and
      // GetDevicePath then gives up instead of trying again.
      if (errno == ENOENT) continue;
      auto err = statError("stat", link);
      log::Error("Failed to stat device path", err, {{"path", link}});
      return base::Fail(err);
    }
    return std::string();
  }

  // Asks the kernel and udev to look for new disks, so that the next search may find one. Nothing
  // is returned: failures are logged, and the search goes on without the rescan.
  void probeVolume() {
    log::InfoV(2, "Scanning SCSI host");
    const std::string dir = roots_.scsiHost;
    if (DIR* d = ::opendir(dir.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) {
        std::string scan = dir + n + "/scan";
        log::InfoV(2, "Triggering SCSI host rescan");
        int fd = ::open(scan.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // The three dashes are wildcards for channel, target and LUN, so the whole host is
        // scanned.
        bool ok = fd >= 0 && ::write(fd, "- - -", 5) == 5;
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (!ok) log::Error("Failed to rescan scsi host ", statError("write", scan), {{"dirName", scan}});
      }
    } else {
      log::Error("Failed to read dir ", statError("open", dir), {{"dirName", dir}});
    }
    // Runs whether or not the host directory could be read, because disks that are not SCSI need
    // the udev events as well.
    if (auto st = run("udevadm", {"trigger"}, nullptr); !st) log::Error("Error running udevadm trigger", st.error());
  }

  // Searches up to 20 times with growing waits. The context is checked around the waits, not
  // within a search, so a cancelled call ends at the next check.
  base::Result<std::string> GetDevicePath(const base::Context& ctx, const std::string& volumeID) override {
    if (auto st = ValidateVolumeID(volumeID); !st) return base::Fail(st.error());
    constexpr int kAttempts = 20;
    std::chrono::nanoseconds wait = std::chrono::seconds(2);
    std::string found;
    bool searchFailed = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        if (!roots_.sleep(ctx, wait)) break;
        // The waits are 2 s, 3 s, 4.5 s and so on. The 19 waits between 20 attempts add up to
        // about 8860 s, nearly two and a half hours, so callers that cannot wait that long need a
        // context that ends.
        wait = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * 1.5));
      }
      // Catches a context that ended before the first search or during the wait.
      if (ctx.Done()) break;
      auto got = searchOnce(volumeID);
      if (!got) {
        searchFailed = true;
        break;
      }
      if (!got->empty()) {
        found = *got;
        log::InfoV(4, "Device path found", {{"volumeID", volumeID}, {"devicePath", found}});
        return found;
      }
      // The rescan follows a failed search, so the wait of the next round gives the new device
      // time to appear.
      probeVolume();
    }
    // Separates a search that broke off with an error from one that ran out of time. A cancelled
    // context gets the time message below too, so a caller that needs the cause has to look at its
    // context.
    if (searchFailed) return base::Fail(fmt::format("device path was empty for volumeID: {}", util::Quote(volumeID)));
    return base::Fail(
        fmt::format("failed to find device for the volumeID: {} within the alloted time", util::Quote(volumeID)));
  }

 private:
  std::shared_ptr<ProcessRunner> runner_;
  Roots roots_;
};

}  // namespace

// Splits the options the same way as planMount, so both agree on what is read-only. {"noatime,ro"}
// gives true, while a quoted context="a,ro" does not count as "ro".
bool ReadOnlyAsked(const std::vector<std::string>& options) {
  auto opts = splitOptions(options);
  return std::find(opts.begin(), opts.end(), "ro") != opts.end();
}

std::shared_ptr<Interface> NewWith(std::shared_ptr<ProcessRunner> runner, Roots roots) {
  return std::make_shared<mounter>(std::move(runner), std::move(roots));
}

// Uses the real process runner and the default Roots; tests call NewWith to replace either.
std::shared_ptr<Interface> New() { return NewWith(NewProcessRunner(), Roots{}); }

}  // namespace csi::mount

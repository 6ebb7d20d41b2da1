// The node road on a real host: a loop device linked as the attached disk is formatted,
// mounted, bind-mounted, grown, reported and cleaned up. Needs root and loop devices.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/process.h"
#include "pkg/cloud/fake/fake.h"
#include "pkg/driver/node.h"
#include "pkg/mount/mount.h"
#include "pkg/util/util.h"

namespace csi::driver {
namespace {

namespace fs = std::filesystem;
using Mode = v1::VolumeCapability::AccessMode;
const base::Context kCtx = base::Context::Background();

base::ValueAndError<base::ProcessResult> sh(const std::string& program, std::vector<std::string> args) {
  return base::DefaultProcessRunner()->Run(kCtx, base::Command{.program = program, .args = std::move(args)});
}

class RootRoad : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool : {"losetup", "mkfs.ext4", "mkfs.xfs", "blkid", "mount", "umount", "resize2fs", "xfs_growfs"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " not installed";
    }
    char tmpl[] = "/tmp/csi-road-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    image = dir + "/disk.img";
    fs::resize_file((std::ofstream(image), image), 320LL << 20);
    auto lo = sh("losetup", {"--find", "--show", image});
    if (!lo.ok()) GTEST_SKIP() << "no loop device: " << lo.error->Message() << " " << lo.value.stderr_text;
    loop = lo.value.stdout_text;
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    fs::create_directories(dir + "/dev/disk/by-id");
    fs::create_directories(dir + "/scsi_host");
    fs::create_symlink(loop, dir + "/dev/disk/by-id/virtio-" + mount::DeviceSerial(volumeID));
    roots.dev = dir + "/dev";  // no /dev/sdX or /dev/xvdX of the host is ever scanned
    roots.byID = dir + "/dev/disk/by-id";
    roots.scsiHost = dir + "/scsi_host/";
    roots.sleep = [](const base::Context&, std::chrono::nanoseconds) { return false; };
    cloud = std::make_shared<cloud::fake::FakeCloud>();
    cloud->AddVolume({volumeID, "pvc", 320LL << 20});
    Options o;
    o.NodeName = "node";
    ns = NewNodeServer(cloud, mount::NewWith(mount::NewProcessRunner(), roots), o);
  }
  void TearDown() override {
    if (dir.empty()) return;
    for (const auto& p : {target, stage}) {
      if (!p.empty()) sh("umount", {"-l", p});
    }
    if (!loop.empty()) sh("losetup", {"-d", loop});
    fs::remove_all(dir);
  }
  v1::VolumeCapability cap() {
    v1::VolumeCapability c;
    c.mutable_mount()->set_fs_type(GetParam());
    c.mutable_access_mode()->set_mode(Mode::SINGLE_NODE_WRITER);
    return c;
  }
  grpc::Status publish() {
    v1::NodePublishVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_staging_target_path(stage);
    req.set_target_path(target);
    *req.mutable_volume_capability() = cap();
    v1::NodePublishVolumeResponse resp;
    return ns->NodePublishVolume(kCtx, req, &resp);
  }
  grpc::Status unpublish() {
    v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_target_path(target);
    v1::NodeUnpublishVolumeResponse resp;
    return ns->NodeUnpublishVolume(kCtx, req, &resp);
  }
  v1::NodeStageVolumeRequest stageReq() {
    v1::NodeStageVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_staging_target_path(stage);
    *req.mutable_volume_capability() = cap();
    return req;
  }
  grpc::Status unstage(nodeServer& node) {
    v1::NodeUnstageVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_staging_target_path(stage);
    v1::NodeUnstageVolumeResponse resp;
    return node.NodeUnstageVolume(kCtx, req, &resp);
  }
  // Grows the disk to 640 MiB and expands the volume. Growing a mounted ext filesystem needs
  // a capability that some containers lack: that refusal is answered as a skip reason.
  std::optional<std::string> growAndExpand(nodeServer& node, const std::string& volumePath) {
    fs::resize_file(image, 640LL << 20);
    EXPECT_TRUE(sh("losetup", {"-c", loop}).ok());
    v1::NodeExpandVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_volume_path(volumePath);
    req.set_staging_target_path(stage);
    v1::NodeExpandVolumeResponse resp;
    auto st = node.NodeExpandVolume(kCtx, req, &resp);
    if (!st.ok() && st.error_message().find("Permission denied to resize") != std::string::npos) {
      // resize2fs's own line first: the driver's error that carries it is long.
      const std::string& m = st.error_message();
      const auto from = m.rfind('\n', m.find("Permission denied to resize"));
      const auto line = m.substr(from == std::string::npos ? 0 : from + 1);
      return "online resize of " + GetParam() + " refused by this host (" + line.substr(0, line.find('\n')) +
             ", no CAP_SYS_RESOURCE?): " + m;
    }
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.capacity_bytes(), 640LL << 20);
    return std::nullopt;
  }
  std::int64_t fsTotal(const std::string& path) {
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return -1;
    return static_cast<std::int64_t>(s.f_blocks) * static_cast<std::int64_t>(s.f_bsize);
  }

  const std::string volumeID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::string dir, image, loop, stage, target;
  mount::Roots roots;
  std::shared_ptr<cloud::fake::FakeCloud> cloud;
  std::shared_ptr<nodeServer> ns;
};

TEST_P(RootRoad, StagePublishExpandStatsUnstage) {
  stage = dir + "/globalmount";
  target = dir + "/pods/p1/volumes/vol";

  auto sreq = stageReq();
  v1::NodeStageVolumeResponse sresp;
  auto st = ns->NodeStageVolume(kCtx, sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto blk = sh("blkid", {"-o", "value", "-s", "TYPE", loop});
  EXPECT_EQ(blk.value.stdout_text, GetParam() + "\n");
  st = ns->NodeStageVolume(kCtx, sreq, &sresp);  // repeated: already staged
  ASSERT_TRUE(st.ok()) << st.error_message();

  ASSERT_TRUE(publish().ok());
  std::ofstream(target + "/data.txt") << "survives";
  ASSERT_TRUE(publish().ok());  // already published
  ASSERT_TRUE(unpublish().ok());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(publish().ok());
  std::string data;
  std::ifstream(target + "/data.txt") >> data;
  EXPECT_EQ(data, "survives");

  std::int64_t before = fsTotal(stage);
  auto expandRefused = growAndExpand(*ns, target);
  if (!expandRefused) {
    EXPECT_GT(fsTotal(stage), before);
  }

  v1::NodeGetVolumeStatsRequest qreq;
  qreq.set_volume_id(volumeID);
  qreq.set_volume_path(target);
  v1::NodeGetVolumeStatsResponse qresp;
  ASSERT_TRUE(ns->NodeGetVolumeStats(kCtx, qreq, &qresp).ok());
  ASSERT_EQ(qresp.usage_size(), 2);
  EXPECT_EQ(qresp.usage(0).total(), fsTotal(target));
  EXPECT_GT(qresp.usage(0).used(), 0);
  EXPECT_GT(qresp.usage(1).total(), 0);

  ASSERT_TRUE(unpublish().ok());
  ASSERT_TRUE(unstage(*ns).ok());
  EXPECT_FALSE(fs::exists(stage));
  ASSERT_TRUE(unstage(*ns).ok());
  if (expandRefused) GTEST_SKIP() << *expandRefused;
}

// The options the mount table lists for `path`, empty when nothing is mounted there.
std::vector<std::string> mountOptionsAt(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, where, type, opts, rest;
  std::vector<std::string> found;
  while (in >> dev >> where >> type >> opts && std::getline(in, rest)) {
    if (where != path) continue;
    found.clear();
    std::stringstream split(opts);
    for (std::string o; std::getline(split, o, ',');) found.push_back(o);
  }
  return found;
}

// Writes a file under `dir`; the errno of the failure, 0 on success.
int writeErrno(const std::string& dir) {
  int fd = ::open((dir + "/written.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = ::write(fd, "x", 1) == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

// A read-only publish stays read-only whatever flags the volume carries: with the flags "rw"
// and "noatime" (a PersistentVolume's mountOptions) a write through the target is refused,
// the other flag is kept, and the staging path beneath stays writable.
TEST_P(RootRoad, ReadOnlyPublishWithRwFlagRefusesWrites) {
  stage = dir + "/globalmount";
  target = dir + "/pods/p1/volumes/vol";
  auto withFlags = [&](v1::VolumeCapability c) {
    c.mutable_mount()->add_mount_flags("rw");
    c.mutable_mount()->add_mount_flags("noatime");
    return c;
  };
  auto sreq = stageReq();
  *sreq.mutable_volume_capability() = withFlags(cap());
  v1::NodeStageVolumeResponse sresp;
  auto st = ns->NodeStageVolume(kCtx, sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  v1::NodePublishVolumeRequest req;
  req.set_volume_id(volumeID);
  req.set_staging_target_path(stage);
  req.set_target_path(target);
  req.set_readonly(true);
  *req.mutable_volume_capability() = withFlags(cap());
  v1::NodePublishVolumeResponse resp;
  st = ns->NodePublishVolume(kCtx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto opts = mountOptionsAt(target);
  EXPECT_NE(std::find(opts.begin(), opts.end(), "ro"), opts.end()) << fmt::format("{}", fmt::join(opts, ","));
  EXPECT_NE(std::find(opts.begin(), opts.end(), "noatime"), opts.end()) << fmt::format("{}", fmt::join(opts, ","));
  EXPECT_EQ(writeErrno(target), EROFS);
  EXPECT_EQ(writeErrno(stage), 0);
  ASSERT_TRUE(publish().ok());  // a repeat finds the target mounted and leaves it as it is
  EXPECT_EQ(writeErrno(target), EROFS);

  ASSERT_TRUE(unpublish().ok());
  ASSERT_TRUE(unstage(*ns).ok());
}

// `mount` and `umount` first on the PATH for as long as the guard lives: `mount` refuses its
// first remount and, when asked to, `umount` its first call; every other call goes on to the
// host's tool.
class RefusingTools {
 public:
  RefusingTools(const std::string& dir, bool refuseUmount) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    const std::string bin = dir + "/refusing-bin", marks = dir + "/refusing-marks";
    fs::remove_all(bin);
    fs::remove_all(marks);
    fs::create_directories(bin);
    fs::create_directories(marks);
    auto refuseOnce = fmt::format(
        "if mkdir {}/$(basename \"$0\") 2>/dev/null; then echo \"$(basename \"$0\"): refused by the test\" >&2; exit 32; fi",
        marks);
    write(bin, "mount", fmt::format("case \" $* \" in *remount*) {} ;; esac", refuseOnce));
    write(bin, "umount", refuseUmount ? refuseOnce : "");
    ::setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~RefusingTools() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  static void write(const std::string& bin, const std::string& name, const std::string& before) {
    auto real = base::LookPath(name);
    ASSERT_TRUE(real.has_value()) << name << " not found";
    std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << before << "\nexec " << *real << " \"$@\"\n";
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }
  std::string old_;
};

// A read-only publish whose remount the host refuses answers the failure and leaves no
// writable bind: the bind is undone and the repeat publishes read-only. When the undo is
// refused too, the answer says both, and the repeat finds the writable bind and makes it
// read-only, as it does with a bind that an earlier version left.
TEST_P(RootRoad, ReadOnlyPublishWhoseRemountFailsIsNotLeftWritable) {
  stage = dir + "/globalmount";
  auto sreq = stageReq();
  v1::NodeStageVolumeResponse sresp;
  auto st = ns->NodeStageVolume(kCtx, sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  struct Case {
    std::string name;
    bool block, umountRefused;
  };
  for (const auto& c : std::vector<Case>{
           {"mount", false, false},
           {"mount-undo-refused", false, true},
           {"block", true, false},
           {"block-undo-refused", true, true},
       }) {
    SCOPED_TRACE(c.name);
    target = dir + "/pods/" + c.name + "/vol";
    v1::NodePublishVolumeRequest req;
    req.set_volume_id(volumeID);
    req.set_staging_target_path(stage);
    req.set_target_path(target);
    req.set_readonly(true);
    if (c.block) {
      req.mutable_volume_capability()->mutable_block();
      req.mutable_volume_capability()->mutable_access_mode()->set_mode(Mode::SINGLE_NODE_WRITER);
    } else {
      *req.mutable_volume_capability() = cap();
    }
    v1::NodePublishVolumeResponse resp;
    {
      RefusingTools refusing(dir, c.umountRefused);
      st = ns->NodePublishVolume(kCtx, req, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
      EXPECT_NE(st.error_message().find("mount: refused by the test"), std::string::npos) << st.error_message();
      if (c.umountRefused) {
        EXPECT_NE(st.error_message().find("undoing the writable bind mount"), std::string::npos) << st.error_message();
        EXPECT_NE(st.error_message().find("umount: refused by the test"), std::string::npos) << st.error_message();
        auto opts = mountOptionsAt(target);
        EXPECT_NE(std::find(opts.begin(), opts.end(), "rw"), opts.end()) << fmt::format("{}", fmt::join(opts, ","));
      } else {
        EXPECT_TRUE(mountOptionsAt(target).empty()) << "a bind stays at " << target;
      }
      st = ns->NodePublishVolume(kCtx, req, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    auto opts = mountOptionsAt(target);
    EXPECT_NE(std::find(opts.begin(), opts.end(), "ro"), opts.end()) << fmt::format("{}", fmt::join(opts, ","));
    if (!c.block) {
      EXPECT_EQ(writeErrno(target), EROFS);
    }
    ASSERT_TRUE(unpublish().ok());
    EXPECT_TRUE(mountOptionsAt(target).empty());
  }
  EXPECT_EQ(writeErrno(stage), 0);
  ASSERT_TRUE(unstage(*ns).ok());
}

// The host's tools, except that udev knows the loop device by the volume's serial, as it
// knows an attached disk, and no udev trigger reaches the host.
class SerialOnLoop : public mount::ProcessRunner {
 public:
  SerialOnLoop(std::string loop, std::string serial) : loop_(std::move(loop)), serial_(std::move(serial)) {}
  base::Status Run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   mount::ProcessResult* out) override {
    std::error_code ec;
    auto real = [&](const std::string& p) { return fs::weakly_canonical(p, ec).string(); };
    if (program == "udevadm" && args.size() == 3 && args[0] == "info") {
      if (real(args[2]) == loop_) out->Stdout = "DEVNAME=" + loop_ + "\nID_SERIAL_SHORT=" + serial_ + "\n";
      return base::Ok();
    }
    if (program == "udevadm") return base::Ok();
    if (program == "grep" && args.size() == 2) {  // the mount table names the device itself
      return host_->Run(ctx, program, {real(args[0]), args[1]}, out);
    }
    return host_->Run(ctx, program, args, out);
  }

 private:
  std::string loop_, serial_;
  std::shared_ptr<mount::ProcessRunner> host_ = mount::NewProcessRunner();
};

// The disk is reached through the /dev/sdX scan (no serial link). After a driver restart the
// kubelet stages it again and grows it: the restarted driver finds it through the staging
// mount, though the scan refuses a mounted disk.
TEST_P(RootRoad, RestageAfterRestartFindsTheScannedDisk) {
  fs::remove(dir + "/dev/disk/by-id/virtio-" + mount::DeviceSerial(volumeID));
  fs::create_symlink(loop, dir + "/dev/sdb");
  auto tools = std::make_shared<SerialOnLoop>(loop, mount::DeviceSerial(volumeID));
  auto start = [&] {
    Options o;
    o.NodeName = "node";
    return NewNodeServer(cloud, mount::NewWith(tools, roots), o);
  };
  stage = dir + "/globalmount";
  auto sreq = stageReq();
  v1::NodeStageVolumeResponse sresp;
  auto st = start()->NodeStageVolume(kCtx, sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::ofstream(stage + "/data.txt") << "kept";

  auto restarted = start();
  st = restarted->NodeStageVolume(kCtx, sreq, &sresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::string data;
  std::ifstream(stage + "/data.txt") >> data;
  EXPECT_EQ(data, "kept");

  auto expandRefused = growAndExpand(*restarted, "");

  ASSERT_TRUE(unstage(*restarted).ok());
  EXPECT_FALSE(fs::exists(stage));
  if (expandRefused) GTEST_SKIP() << *expandRefused;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, RootRoad, ::testing::Values("ext4", "xfs"));

}  // namespace
}  // namespace csi::driver

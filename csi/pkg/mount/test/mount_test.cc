/*
 * Exercises the mount layer without touching the host's devices or mounts. A fixture builds a
 * temporary tree holding the device directory, by-id links, SCSI hosts and mount table, and passes
 * those paths in together with a fake sleep and a fake block-device check. Commands go to a fake
 * runner that records each call and answers from a per-test script, so tests check both the result
 * and the exact arguments and order of calls. The last test differs: it starts real child
 * processes through NewProcessRunner.
 */
#include "pkg/mount/mount.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "pkg/util/logging.h"

namespace csi::mount {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string program;
  std::vector<std::string> args;
};

// Records commands instead of running them. Without a script each command succeeds with empty
// output; with one, the script fills the output and chooses the status.
class FakeRunner : public ProcessRunner {
 public:
  using Script = std::function<base::Status(const Call&, ProcessResult*)>;
  explicit FakeRunner(Script s = nullptr) : script(std::move(s)) {}
  base::Status Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                   ProcessResult* out) override {
    Call c{program, args};
    {
      // The lock covers the recording alone and is released before the script runs, so a script
      // may call Count without deadlocking on this non-recursive mutex. Recording comes first, so
      // failing commands are counted too.
      std::lock_guard l(mu);
      calls.push_back(c);
    }
    ProcessResult local;
    // The caller may pass a null out. Pointing at a local result lets scripts write output without
    // checking for that.
    ProcessResult* o = out ? out : &local;
    if (!script) return base::Ok();
    return script(c, o);
  }
  int Count(const std::string& program) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& c : calls) n += c.program == program ? 1 : 0;
    return n;
  }
  Script script;
  std::mutex mu;  // guards calls
  std::vector<Call> calls;
};

// Gives each test its own directory tree, deleted afterwards. The hooks in roots capture this and
// read sleeps and cancelAfter when called, so a test can set cancelAfter before or after make().
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/csi-mount-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/dev/disk/by-id");
    fs::create_directories(root + "/sys/scsi_host/host0");
    fs::create_directories(root + "/sys/scsi_host/host1");
    std::ofstream(root + "/mounts") << "";
    roots.dev = root + "/dev";
    roots.byID = root + "/dev/disk/by-id";
    // The trailing slash matters: the tests build paths by appending "host0/scan" directly to this
    // value.
    roots.scsiHost = root + "/sys/scsi_host/";
    roots.procMounts = root + "/mounts";
    // No time passes here. The requested wait is recorded first and then compared, so with
    // cancelAfter = 2 the first wait gives 1 < 2 and returns true, and the second gives 2 < 2 and
    // returns false, which stands for a cancelled context.
    roots.sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      return !cancelAfter || static_cast<int>(sleeps.size()) < *cancelAfter;
    };
    // Files in the tree are plain files, so the answer comes from the path. A substring match is
    // needed because the tree's devices sit under the temporary root, as in root + "/dev/sdd".
    roots.isBlockDevice = [this](const std::string& p) -> base::Result<bool> {
      return p.find("/dev/sd") != std::string::npos || p.find("/dev/xvd") != std::string::npos;
    };
  }
  void TearDown() override { fs::remove_all(root); }
  // Replaces runner with a new fake, so call counts start at zero. Checks on an earlier fake's
  // calls must come before the next make(). Changes to roots must also precede the call that is
  // meant to use them.
  std::shared_ptr<Interface> make(FakeRunner::Script s = nullptr) {
    runner = std::make_shared<FakeRunner>(std::move(s));
    return NewWith(runner, roots);
  }
  std::string root;
  Roots roots;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::optional<int> cancelAfter;
  std::shared_ptr<FakeRunner> runner;
};

const base::Context kCtx = base::Context::Background();
const std::string kVol = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

TEST(DeviceSerial, Table) {
  // The dashes go first and the rest is cut to 20 characters: groups of 8, 4, 4 and 4 fill the
  // serial, and the last group of 12 is lost. Volume ids that differ only in that group therefore
  // share a serial.
  EXPECT_EQ(DeviceSerial(kVol), "0a1b2c3d4e5f6a7b8c9d");
  EXPECT_EQ(DeviceSerial("abcdefabcdef"), "abcdefabcdef");
  EXPECT_EQ(DeviceSerial("a-b"), "ab");
  // These ids are refused because an id becomes part of a path: a slash or a dot name could lead
  // out of the by-id directory.
  for (const char* bad : {"", "a/b", "..", ".", "../x"}) EXPECT_FALSE(ValidateVolumeID(bad).has_value()) << bad;
  EXPECT_TRUE(ValidateVolumeID(kVol).has_value());
}

TEST_F(Tree, SerialLinksInOrder) {
  auto m = make();
  std::ofstream(roots.byID + "/scsi-0QEMU_QEMU_HARDDISK_0a1b2c3d4e5f6a7b8c9d") << "";
  EXPECT_EQ(*m->GetDevicePath(kCtx, kVol), roots.byID + "/scsi-0QEMU_QEMU_HARDDISK_0a1b2c3d4e5f6a7b8c9d");
  // The virtio link is created second yet wins over the scsi link that is still there, so the
  // result follows a fixed order of names and not age.
  std::ofstream(roots.byID + "/virtio-0a1b2c3d4e5f6a7b8c9d") << "";
  EXPECT_EQ(*m->GetDevicePath(kCtx, kVol), roots.byID + "/virtio-0a1b2c3d4e5f6a7b8c9d");
  EXPECT_TRUE(sleeps.empty());
  // The id is checked before any search, so a bad one is an error at once and no backoff is run.
  EXPECT_FALSE(m->GetDevicePath(kCtx, "../../etc").has_value());
}

TEST_F(Tree, NoDeviceTwentySearchesWithBackoffAndRescans) {
  auto m = make();
  auto got = m->GetDevicePath(kCtx, kVol);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "failed to find device for the volumeID: \"" + kVol + "\" within the alloted time");
  // Waits lie between searches, so 20 searches make 19 waits. Each wait is 1.5 times the one
  // before: 2 s, 3 s, 4.5 s, 6.75 s.
  ASSERT_EQ(sleeps.size(), 19u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(2));
  EXPECT_EQ(sleeps[1], std::chrono::seconds(3));
  EXPECT_EQ(sleeps[2], std::chrono::milliseconds(4500));
  EXPECT_EQ(sleeps[3], std::chrono::microseconds(6750000));
  EXPECT_EQ(runner->Count("udevadm"), 20);  // one trigger after every search
  std::string scan;
  std::ifstream(roots.scsiHost + "host1/scan") >> std::noskipws >> scan;
  std::ifstream in(roots.scsiHost + "host0/scan");
  // The whole file is read through stream iterators because a formatted read into a string would
  // stop at the first blank of "- - -", the wildcard for channel, target and LUN.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "- - -");
}

TEST_F(Tree, CancelledWaitEndsAtOnce) {
  // The second wait reports cancellation. No third wait may follow, and the caller sees the same
  // message as after a full timeout.
  cancelAfter = 2;
  auto m = make();
  auto got = m->GetDevicePath(kCtx, kVol);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(got.error().Message(),
            "failed to find device for the volumeID: \"" + kVol + "\" within the alloted time");
}

TEST_F(Tree, SerialLinkStatFailureEndsSearch) {
  fs::remove_all(roots.byID);
  // With a plain file where the directory should be, a lookup below it fails with "not a
  // directory" rather than "not found". That is no reason to wait for a device, so the search ends
  // without a sleep and with a different message.
  std::ofstream(roots.byID) << "not a directory";
  auto m = make();
  auto got = m->GetDevicePath(kCtx, kVol);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "device path was empty for volumeID: \"" + kVol + "\"");
  EXPECT_TRUE(sleeps.empty());
}

// A host with /dev/sdb (other volume), /dev/sdc (mounted through a partition), /dev/sdd (ours).
FakeRunner::Script hostScript(std::string root, int grepStatus = 1) {
  return [root, grepStatus](const Call& c, ProcessResult* out) -> base::Status {
    if (c.program == "blockdev") {
      out->Stdout = "1073741824\n";
      return base::Ok();
    }
    // grep stands for the mount table lookup: success with output means mounted, exit status 1
    // means no match. The sdc answer names sdc1, so a mounted partition has to make the whole disk
    // count as in use.
    if (c.program == "grep") {
      if (c.args[0].ends_with("/dev/sdc")) {
        out->Stdout = c.args[0] + "1 /mnt ext4 rw 0 0\n";
        return base::Ok();
      }
      return base::Fail(fmt::format("exit status {}", grepStatus));
    }
    // Only a three-argument udevadm call gets properties, with the device taken from the third
    // argument. Other udevadm calls fall through to the end and succeed with no output.
    if (c.program == "udevadm" && c.args.size() == 3) {
      const std::string& dev = c.args[2];
      std::string serial = dev.ends_with("sdd") ? "0a1b2c3d4e5f6a7b8c9d" : "ffffffffffffffffffff";
      // The last three lines are odd on purpose: two equals signs, an empty value and no equals
      // sign. The parser has to get past them without losing the serial above.
      out->Stdout = "DEVNAME=" + dev + "\nID_SERIAL_SHORT=" + serial + "\nBROKEN=a=b\nEMPTY=\nnoequals\n";
      return base::Ok();
    }
    return base::Ok();
  };
}

TEST_F(Tree, NameScanHandsOutOnlyTheVolumesOwnUnmountedDisk) {
  // No by-id link is created, so the lookup has to fall back to scanning device names. sdb fails
  // on its serial, sdc on its mounted partition, and sdd passes both checks.
  for (const char* d : {"sdb", "sdc", "sdd"}) std::ofstream(roots.dev + "/" + d) << "";
  auto m = make(hostScript(root));
  // The capture must exist before the lookup, since the reasons for passing over a disk are
  // visible only in the log.
  log::ScopedCapture cap;
  auto got = m->GetDevicePath(kCtx, kVol);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, roots.dev + "/sdd");
  std::string logs = cap.All();
  EXPECT_NE(logs.find("Device is already mounted"), std::string::npos);
  EXPECT_NE(logs.find("EMPTY:"), std::string::npos);        // "EMPTY=" gives an empty property
  EXPECT_EQ(logs.find("BROKEN:"), std::string::npos);       // two "=" signs: skipped
  // Another volume's blank disk is never taken.
  auto other = m->GetDevicePath(kCtx, "11111111-2222-3333-4444-555555555555");
  EXPECT_FALSE(other.has_value());
}

// A disk is the volume's by its udev serial alone, mounted or not.
TEST_F(Tree, IsVolumeDeviceByUdevSerial) {
  auto m = make(hostScript(root));
  struct Case {
    std::string device, volume;
    bool want;
  };
  // sdd matches by its first 20 serial characters. The other volume id yields
  // 11111111222233334444, which differs, and sdb and sdc both report the serial of all f.
  for (const auto& c : std::vector<Case>{{"/dev/sdd", kVol, true},
                                         {"/dev/sdd", "11111111-2222-3333-4444-555555555555", false},
                                         {"/dev/sdb", kVol, false},
                                         {"/dev/sdc", kVol, false}}) {
    auto got = m->IsVolumeDevice(c.device, c.volume);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.device << " " << c.volume;
  }
  // No grep call means the mount table was not consulted. This has to be checked before the next
  // make() replaces the runner.
  EXPECT_EQ(runner->Count("grep"), 0);
  EXPECT_FALSE(m->IsVolumeDevice("sdd", kVol).has_value());
  EXPECT_FALSE(m->IsVolumeDevice("/dev/sdd", "../x").has_value());
  // A failing udevadm must surface as an error. Answering false would claim that the disk belongs
  // to another volume when that is not known.
  auto failing = make([](const Call&, ProcessResult*) -> base::Status { return base::Fail("exit status 2"); });
  EXPECT_FALSE(failing->IsVolumeDevice("/dev/sdd", kVol).has_value());
}

TEST_F(Tree, GrepFailureMakesCandidateFail) {
  std::ofstream(roots.dev + "/sdd") << "";
  // One wait is enough here: the first search rejects the only candidate, and the cancelled wait
  // then ends the lookup. grep status 2 means the check itself failed, so the disk must not pass
  // as unmounted.
  cancelAfter = 1;
  auto m = make(hostScript(root, 2));
  EXPECT_FALSE(m->GetDevicePath(kCtx, kVol).has_value());
}

TEST_F(Tree, BlockSize) {
  struct Case {
    std::string out;
    bool fail;
    std::string want;
  };
  // want holds the size as text when the call succeeds and the full error message when it does
  // not. The first row shows that surrounding blanks are trimmed, the last that a failed tool's
  // output is quoted in the error.
  for (const auto& c : std::vector<Case>{{" 4096\n", false, "4096"},
                                         {"abc\n", false, "failed to parse size abc as int"},
                                         {"oops", true, "error when getting size of block volume at path /dev/sdb: output: oops, err: exit status 1"}}) {
    auto m = make([&](const Call&, ProcessResult* out) -> base::Status {
      out->Stdout = c.out;
      if (c.fail) return base::Fail("exit status 1");
      return base::Ok();
    });
    auto got = m->GetBlockSizeBytes("/dev/sdb");
    if (got) {
      EXPECT_EQ(std::to_string(*got), c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    ASSERT_EQ(runner->calls.size(), 1u);
    // The exact arguments are pinned: --getsize64 asks blockdev for bytes, while other size
    // options count in sectors.
    EXPECT_EQ(runner->calls[0].args, (std::vector<std::string>{"--getsize64", "/dev/sdb"}));
  }
  EXPECT_FALSE(make()->GetBlockSizeBytes("--help").has_value());
}

TEST_F(Tree, MountTableWithEscapesAndDeviceName) {
  std::string stage = root + "/stage dir";
  fs::create_directories(stage);
  // The kernel writes a space in a mount path as \040, because spaces separate the fields of the
  // table. List must decode it, or the path would not match the real directory.
  std::string escaped = root + "/stage\\040dir";
  std::ofstream(roots.procMounts) << "/dev/sdd " << escaped << " ext4 rw,relatime 0 0\n"
                                  << "/dev/sdd " << root << "/pod ext4 rw 0 0\n"
                                  << "tmpfs /run tmpfs rw 0 0\n";
  auto m = make();
  auto list = m->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Path, stage);
  EXPECT_EQ((*list)[0].Opts, (std::vector<std::string>{"rw", "relatime"}));
  // The number beside the device is how often it is mounted: /dev/sdd appears at the stage
  // directory and at /pod, hence 2.
  auto dev = m->GetDeviceName(stage);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->first, "/dev/sdd");
  EXPECT_EQ(dev->second, 2);
  // A path that is not a mount point is no error; it yields an empty device and a count of 0.
  auto none = m->GetDeviceName(root);
  EXPECT_EQ(none->first, "");
  EXPECT_EQ(none->second, 0);
  EXPECT_TRUE(*m->IsMountPoint(stage));
  EXPECT_FALSE(*m->IsLikelyNotMountPoint(stage));  // bind-style mount on the same filesystem
  EXPECT_TRUE(*m->IsLikelyNotMountPoint(root));
}

TEST_F(Tree, FilesDirsAndCleanup) {
  auto m = make();
  std::string dir = root + "/a/b/c";
  ASSERT_TRUE(m->MakeDir(dir).has_value());
  // The second call on the same path must succeed, since a repeated request finds the directory
  // already there.
  ASSERT_TRUE(m->MakeDir(dir).has_value());
  std::string file = dir + "/f";
  std::ofstream(file) << "keep";
  // MakeFile on an existing file must not truncate it, which the content read back below confirms.
  ASSERT_TRUE(m->MakeFile(file).has_value());
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(*m->PathExists(file));
  EXPECT_FALSE(*m->PathExists(root + "/missing"));
  // Unstaging a path that is already gone counts as done, so a repeated call does not fail.
  EXPECT_TRUE(m->Unstage(root + "/missing").has_value());
  ASSERT_TRUE(m->Unpublish(file).has_value());  // not mounted: removed, no umount
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(runner->Count("umount"), 0);
  // Listing dir in the table makes it count as mounted, so this time umount runs before the
  // directory is removed. The directory is empty by now because Unpublish deleted the file; the
  // "--" keeps a path from being read as an option.
  std::ofstream(roots.procMounts) << "/dev/sdd " << dir << " ext4 rw 0 0\n";
  ASSERT_TRUE(m->Unstage(dir).has_value());
  EXPECT_EQ(runner->Count("umount"), 1);
  EXPECT_EQ(runner->calls.back().args, (std::vector<std::string>{"--", dir}));
  EXPECT_FALSE(fs::exists(dir));
}

// Missing directories are made 0755 whatever the umask; existing ones keep their mode.
TEST_F(Tree, MakeDirChangesNothingThatExists) {
  auto m = make();
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::mask; };
  std::string existing = root + "/kept";
  fs::create_directories(existing);
  fs::permissions(existing, fs::perms::owner_all);  // 0700
  // Two umasks are needed to prove the mode is set explicitly. Under 0 a directory created with
  // 0777 would stay 0777, and under 077 one created with 0755 would end as 0700; both must come
  // out as 0755.
  mode_t old = ::umask(0);
  auto st = m->MakeDir(existing + "/a/b");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ::umask(077);
  ASSERT_TRUE(m->MakeDir(existing + "/c/d").has_value());
  ASSERT_TRUE(m->MakeDir(existing).has_value());
  ::umask(old);
  const auto m755 = static_cast<fs::perms>(0755);
  // MakeDir ran on this directory and on paths below it, yet its 0700 must not be widened to 0755.
  EXPECT_EQ(mode(existing), fs::perms::owner_all);
  for (const char* p : {"/a", "/a/b", "/c", "/c/d"}) EXPECT_EQ(mode(existing + p), m755) << p;
  // A plain file in the way is an error both as a parent and as the target itself; it is neither
  // replaced nor taken for a directory.
  std::ofstream(root + "/file") << "";
  EXPECT_FALSE(m->MakeDir(root + "/file/x").has_value());
  EXPECT_FALSE(m->MakeDir(root + "/file").has_value());
}

TEST_F(Tree, Statistics) {
  // make() is called here for the runner it stores, which the second instance below is built with.
  auto m = make();
  roots.isBlockDevice = nullptr;
  auto real = NewWith(runner, roots);
  auto st = real->GetStatistics(root);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GT(st->TotalBytes, 0);
  // This is an inequality because a filesystem may hold back reserved blocks that are neither used
  // nor available to ordinary users.
  EXPECT_LE(st->AvailableBytes + st->UsedBytes, st->TotalBytes);
  EXPECT_EQ(st->UsedInodes, st->TotalInodes - st->AvailableInodes);
}

TEST_F(Tree, FormatOnlyBlankDevices) {
  struct Case {
    int blkidStatus;
    std::string blkidOut;
    std::string fs;
    bool wantMkfs, wantFsck, wantOK;
  };
  // blkid status 2 with no output is the one row that may be formatted. A matching filesystem is
  // mounted as it is, with fsck for ext4 but not for xfs. A partition table or a different
  // filesystem is refused with neither mkfs nor mount, because formatting would destroy data.
  for (const auto& c : std::vector<Case>{{2, "", "ext4", true, false, true},
                                         {0, "TYPE=ext4\n", "ext4", false, true, true},
                                         {0, "TYPE=xfs\n", "XFS", false, false, true},
                                         {0, "PTTYPE=gpt\n", "ext4", false, false, false},
                                         {0, "TYPE=xfs\n", "ext4", false, false, false}}) {
    auto m = make([&](const Call& call, ProcessResult* out) -> base::Status {
      if (call.program == "blkid") {
        out->Stdout = c.blkidOut;
        if (c.blkidStatus) return base::Fail(fmt::format("exit status {}", c.blkidStatus));
      }
      return base::Ok();
    });
    auto st = m->FormatAndMount("/dev/sdd", "/stage/x", c.fs, {"noatime"});
    SCOPED_TRACE(c.blkidOut);
    EXPECT_EQ(st.has_value(), c.wantOK);
    // The requested type is compared and passed on in lower case, so "XFS" matches a blkid answer
    // of "xfs" and is mounted with -t xfs.
    std::string lower = c.fs == "XFS" ? "xfs" : c.fs;
    EXPECT_EQ(runner->Count("mkfs." + lower), c.wantMkfs ? 1 : 0);
    EXPECT_EQ(runner->Count("fsck"), c.wantFsck ? 1 : 0);
    EXPECT_EQ(runner->Count("mount"), c.wantOK ? 1 : 0);
    if (c.wantMkfs) {
      for (const auto& call : runner->calls) {
        if (call.program == "mkfs.ext4") { EXPECT_EQ(call.args, (std::vector<std::string>{"-F", "-m0", "/dev/sdd"})); }
      }
    }
    if (c.wantOK) {
      // Mount has to be the last command, after any mkfs or fsck, since both need the device
      // unmounted.
      EXPECT_EQ(runner->calls.back().args,
                (std::vector<std::string>{"-t", lower, "-o", "noatime", "--", "/dev/sdd", "/stage/x"}));
    }
  }
}

// The read-only remount sets the per-mount flags anew: it keeps the publish's other flags.
TEST_F(Tree, BindMountReadOnlyRemountsWithTheOtherFlags) {
  struct Case {
    std::vector<std::string> options;
    std::string first, remount;  // "" when no remount runs
  };
  // A read-only bind takes two calls: the first binds without ro, the second remounts with ro and
  // repeats the other flags. For "noatime,rw" the entry is split and rw dropped, giving
  // "bind,noatime" and then "bind,remount,ro,noatime". The comma inside a quoted context value
  // does not split it. Without bind, a single call carries ro.
  for (const auto& c : std::vector<Case>{
           {{"bind", "ro", "noatime"}, "bind,noatime", "bind,remount,ro,noatime"},
           {{"bind", "ro", "nosuid", "nodev", "noexec"},
            "bind,nosuid,nodev,noexec",
            "bind,remount,ro,nosuid,nodev,noexec"},
           {{"bind", "ro"}, "bind", "bind,remount,ro"},
           {{"bind", "nosuid"}, "bind,nosuid", ""},
           // mount(8) takes the last of "ro" and "rw": no "rw" of the volume's flags may follow
           // the "ro", wherever it stands and also inside one entry holding several options.
           {{"bind", "ro", "rw", "noatime"}, "bind,noatime", "bind,remount,ro,noatime"},
           {{"bind", "ro", "noatime", "rw"}, "bind,noatime", "bind,remount,ro,noatime"},
           {{"bind", "ro", "noatime,rw"}, "bind,noatime", "bind,remount,ro,noatime"},
           {{"bind", "ro", "rw", "rw"}, "bind", "bind,remount,ro"},
           {{"bind", "ro", "context=\"a,rw\""}, "bind,context=\"a,rw\"", "bind,remount,ro,context=\"a,rw\""},
           {{"bind", "rw", "noatime"}, "bind,rw,noatime", ""},
           {{"rw", "ro"}, "ro", ""},
       }) {
    auto m = make();
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(m->Mount("/stage/x", "/pod/x", "ext4", c.options).has_value());
    // An empty remount text means exactly one mount call; otherwise the bind and the remount make
    // two.
    ASSERT_EQ(runner->calls.size(), c.remount.empty() ? 1u : 2u);
    EXPECT_EQ(runner->calls[0].args,
              (std::vector<std::string>{"-t", "ext4", "-o", c.first, "--", "/stage/x", "/pod/x"}));
    if (!c.remount.empty()) {
      EXPECT_EQ(runner->calls[1].args,
                (std::vector<std::string>{"-t", "ext4", "-o", c.remount, "--", "/stage/x", "/pod/x"}));
    }
  }
  // A relative target is refused, as it would depend on the working directory of the process.
  EXPECT_FALSE(make()->Mount("/stage/x", "relative", "", {"bind"}).has_value());
}

// A read-only bind whose remount fails is undone: no writable bind stays behind the error.
// When the undo fails too, the error says both.
TEST_F(Tree, ReadOnlyBindWhoseRemountFailsIsUndone) {
  struct Case {
    bool umountFails;
    std::string error;
  };
  const std::string refused = "mount failed: exit status 32\nMounting command: mount\nMounting arguments: -t ext4 -o "
                              "bind,remount,ro,noatime -- /stage/x /pod/x\nOutput: remount refused";
  for (const auto& c : std::vector<Case>{
           {false, refused},
           {true, refused + "; undoing the writable bind mount at \"/pod/x\" failed too: unmount failed: exit status "
                            "32\nUnmounting arguments: /pod/x\nOutput: target is busy"},
       }) {
    SCOPED_TRACE(c.umountFails);
    auto m = make([&](const Call& call, ProcessResult* out) -> base::Status {
      // Index 3 is the option string in "-t ext4 -o options". The program test must come first:
      // the umount call has just two arguments, so indexing it would run past the end.
      bool remount = call.program == "mount" && call.args[3].find("remount") != std::string::npos;
      if (remount) out->Combined = "remount refused";
      if (call.program == "umount" && c.umountFails) out->Combined = "target is busy";
      if (remount || (call.program == "umount" && c.umountFails)) return base::Fail("exit status 32");
      return base::Ok();
    });
    auto st = m->Mount("/stage/x", "/pod/x", "ext4", {"bind", "ro", "noatime"});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    // The three calls are the bind, the refused remount and the undo. The undo is tried in both
    // cases, and its own failure is appended to the first error rather than replacing it.
    ASSERT_EQ(runner->calls.size(), 3u);
    EXPECT_EQ(runner->calls[2].program, "umount");
    EXPECT_EQ(runner->calls[2].args, (std::vector<std::string>{"--", "/pod/x"}));
  }
  // A failed bind leaves nothing to undo; a writable bind has no second step to fail.
  for (const std::vector<std::string>& options : {std::vector<std::string>{"bind", "ro"}, {"bind"}}) {
    auto m = make([](const Call&, ProcessResult*) -> base::Status { return base::Fail("exit status 32"); });
    EXPECT_FALSE(m->Mount("/stage/x", "/pod/x", "ext4", options).has_value());
    // Had the failed bind been followed by a remount or an umount, there would be more than one
    // call here.
    EXPECT_EQ(runner->calls.size(), 1u);
  }
}

// The read-only step alone, as a repeated publish runs it on a bind it finds writable.
TEST_F(Tree, RemountReadOnlyKeepsTheOtherFlags) {
  struct Case {
    std::vector<std::string> options;
    std::string remount;
  };
  // The prefix "bind,remount,ro" is fixed, and bind, ro and rw are removed from the given options
  // before the rest is appended. So "noatime,rw" plus "nosuid" becomes
  // "bind,remount,ro,noatime,nosuid", and an empty list still gives a valid remount.
  for (const auto& c : std::vector<Case>{
           {{"bind", "ro", "noatime"}, "bind,remount,ro,noatime"},
           {{"bind", "ro"}, "bind,remount,ro"},
           {{"noatime,rw", "nosuid"}, "bind,remount,ro,noatime,nosuid"},
           {{}, "bind,remount,ro"},
       }) {
    auto m = make();
    SCOPED_TRACE(c.remount);
    ASSERT_TRUE(m->RemountReadOnly("/dev/sdb", "/pod/x", c.options).has_value());
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].args, (std::vector<std::string>{"-o", c.remount, "--", "/dev/sdb", "/pod/x"}));
  }
  EXPECT_FALSE(make()->RemountReadOnly("/dev/sdb", "relative", {}).has_value());
}

TEST(ReadOnlyAsked, Table) {
  struct Case {
    std::vector<std::string> options;
    bool ro;
  };
  // ro counts wherever it stands, even before an rw, which agrees with Mount dropping rw once ro
  // is asked. It must be a whole option: neither the quoted "a,ro" nor the ending of
  // errors=remount-ro qualifies.
  for (const auto& c : std::vector<Case>{
           {{"bind", "ro"}, true},
           {{"bind", "noatime,ro"}, true},
           {{"ro", "rw"}, true},
           {{"bind", "rw"}, false},
           {{"bind", "context=\"a,ro\""}, false},
           {{"bind", "errors=remount-ro"}, false},
           {{}, false},
       }) {
    EXPECT_EQ(ReadOnlyAsked(c.options), c.ro) << fmt::format("{}", fmt::join(c.options, " "));
  }
}

TEST_F(Tree, IsReadOnly) {
  auto m = make();
  auto writable = m->IsReadOnly(root);
  ASSERT_TRUE(writable.has_value()) << writable.error().Message();
  EXPECT_FALSE(*writable);
  auto missing = m->IsReadOnly(root + "/missing");
  ASSERT_FALSE(missing.has_value());
  // The error must keep its "not found" kind, so that callers can tell a missing path from a
  // failed check.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(Tree, ResizeByFilesystem) {
  for (const std::string type : {"ext4", "xfs"}) {
    auto m = make([&](const Call& call, ProcessResult* out) -> base::Status {
      if (call.program == "blkid") out->Stdout = "TYPE=" + type + "\n";
      if (call.program == "blockdev") out->Stdout = "2147483648\n";
      // The filesystem is 262144 blocks of 4096 bytes, which is 1 GiB, on a device of 2 GiB, so a
      // resize is needed. The xfs answer gives the same numbers in the format of xfs_io.
      if (call.program == "dumpe2fs") out->Stdout = "Block count:              262144\nBlock size:               4096\n";
      if (call.program == "xfs_io") out->Stdout = "geom.bsize = 4096\ngeom.datablocks = 262144\n";
      return base::Ok();
    });
    auto need = m->NeedResize("/dev/sdd", "/stage/x");
    ASSERT_TRUE(need.has_value()) << need.error().Message();
    EXPECT_TRUE(*need);
    ASSERT_TRUE(m->Resize("/dev/sdd", "/stage/x").has_value());
    if (type == "ext4") {
      EXPECT_EQ(runner->calls.back().program, "resize2fs");
    } else {
      // xfs is grown through its mount point, so the argument is the stage path and not the
      // device.
      EXPECT_EQ(runner->calls.back().program, "xfs_growfs");
      EXPECT_EQ(runner->calls.back().args, (std::vector<std::string>{"-d", "/stage/x"}));
    }
  }
}

// Tool output the layer cannot trust: sizes that overflow or are negative are refused, not
// multiplied or compared past 64 bits.
TEST_F(Tree, ResizeCheckRefusesImpossibleSizes) {
  struct Case {
    std::string blockdev, fsOutput;
    // The first row overflows when multiplied. The last is the largest that fits: 2251799813685247
    // * 4096 = 9223372036854771712, which is 4095 bytes below the device size. Adding one more
    // block would pass the 64-bit limit, so the comparison must not do that either.
    bool ok;
  } cases[] = {
      {"2147483648\n", "Block count: 9223372036854775807\nBlock size: 4096\n", false},
      {"2147483648\n", "Block count: -262144\nBlock size: 4096\n", false},
      {"2147483648\n", "Block count: 262144\nBlock size: 0\n", false},
      {"-2147483648\n", "Block count: 262144\nBlock size: 4096\n", false},
      {"9223372036854775807\n", "Block count: 2251799813685247\nBlock size: 4096\n", true},
  };
  for (const auto& c : cases) {
    auto m = make([&](const Call& call, ProcessResult* out) -> base::Status {
      if (call.program == "blkid") out->Stdout = "TYPE=ext4\n";
      if (call.program == "blockdev") out->Stdout = c.blockdev;
      if (call.program == "dumpe2fs") out->Stdout = c.fsOutput;
      return base::Ok();
    });
    auto need = m->NeedResize("/dev/sdd", "/stage/x");
    EXPECT_EQ(need.has_value(), c.ok) << c.blockdev << c.fsOutput;
    if (need) {
      // The accepted row is less than one block short of the device, so there is nothing to grow.
      EXPECT_FALSE(*need);
    }
  }
}

TEST(ProcessRunner, ExitStatusAndOutput) {
  auto r = NewProcessRunner();
  ProcessResult out;
  ASSERT_TRUE(r->Run(kCtx, "sh", {"-c", "echo hi; echo err >&2"}, &out).has_value());
  EXPECT_EQ(out.Stdout, "hi\n");
  EXPECT_EQ(out.Stderr, "err\n");
  auto st = r->Run(kCtx, "sh", {"-c", "exit 3"}, &out);
  ASSERT_FALSE(st.has_value());
  // This text is what the scripted failures in the other tests imitate, such as "exit status 2"
  // from blkid.
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_FALSE(r->Run(kCtx, "no-such-tool-here", {}, &out).has_value());
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The context is cancelled before Run starts. If Run ignored it, sleep would finish normally
  // after 30 seconds and the check below would fail.
  cancel();
  auto killed = r->Run(ctx, "sleep", {"30"}, &out);
  EXPECT_FALSE(killed.has_value());
}

}  // namespace
}  // namespace csi::mount

// What ombrix-csi-driver reads on a node: the mount table, the output of blockdev, blkid,
// udevadm, dumpe2fs and xfs_io, the cloud-init instance data and the ignition metadata. The
// first byte picks the reader; the text holds the tools' outputs cut at NUL bytes. Tools run
// through a fake runner and files live in a scratch directory: nothing on the host changes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_input.h"
#include "pkg/cloud/metadata.h"
#include "pkg/mount/mount.h"
#include "quiet_logs.h"

namespace {

namespace mount = csi::mount;

// Answers each tool with the output given for it; a tool whose output starts with "!" fails
// with the exit status that follows.
class FakeRunner : public mount::ProcessRunner {
 public:
  std::map<std::string, std::string> outputs;
  base::Status Run(const base::Context&, const std::string& program, const std::vector<std::string>&,
                   mount::ProcessResult* out) override {
    auto it = outputs.find(program);
    std::string text = it == outputs.end() ? "" : it->second;
    if (!text.empty() && text[0] == '!') {
      if (out) out->Combined = text;
      return base::Fail("exit status " + text.substr(1, 1));
    }
    if (out) {
      out->Stdout = text;
      out->Combined = text;
    }
    return base::Ok();
  }
};

// Memory-backed when the host has /dev/shm: rewriting a file on a disk filesystem flushes it
// at every close, which would cost more than the readers under test.
std::filesystem::path ScratchBase() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Left allocated: the clean-up at exit runs after static objects are gone.
const std::string& Scratch() {
  static const std::string& dir = *new std::string([] {
    std::string d = (ScratchBase() / ("host-output-fuzz-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d + "/dev");
    std::filesystem::create_directories(d + "/by-id");
    std::filesystem::create_directories(d + "/scsi_host");
    std::ofstream(d + "/dev/sdb").put('x');
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Scratch(), ec);
    });
    return d;
  }());
  return dir;
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  auto in = fuzz::Split(data, size);
  auto parts = fuzz::Parts(in.text, 4);
  parts.resize(4);
  const std::string& dir = Scratch();
  auto runner = std::make_shared<FakeRunner>();
  mount::Roots roots;
  roots.dev = dir + "/dev";
  roots.byID = dir + "/by-id";
  roots.scsiHost = dir + "/scsi_host/";
  roots.procMounts = dir + "/mounts";
  roots.sleep = [](const base::Context&, std::chrono::nanoseconds) { return false; };
  roots.isBlockDevice = [](const std::string&) -> base::Result<bool> { return true; };
  auto m = mount::NewWith(runner, roots);
  const auto ctx = base::Context::Background();
  const std::string dev = dir + "/dev/sdb";

  switch (in.selector % 7) {
    case 0: {  // the mount table
      WriteFile(roots.procMounts, in.text);
      if (auto l = m->List()) {
        for (const auto& mp : *l) FUZZ_CHECK(!mp.Path.empty());
      }
      (void)m->GetDeviceName(dir + "/mnt");
      (void)m->GetMountRefs(dir + "/mnt");
      break;
    }
    case 1:  // blockdev --getsize64
      runner->outputs["blockdev"] = std::string(in.text);
      (void)m->GetBlockSizeBytes(dev);
      break;
    case 2:  // blkid before formatting
      runner->outputs["blkid"] = std::string(parts[0]);
      (void)m->FormatAndMount(dev, dir + "/target", std::string(parts[1]), {"noatime"});
      break;
    case 3:  // blkid, blockdev and the filesystem's size for a resize check
      runner->outputs["blockdev"] = std::string(parts[0]);
      runner->outputs["blkid"] = std::string(parts[1]);
      runner->outputs["dumpe2fs"] = std::string(parts[2]);
      runner->outputs["xfs_io"] = std::string(parts[3]);
      (void)m->NeedResize(dev, dir + "/target");
      break;
    case 4: {  // the device search: blockdev, grep over the mount table and udevadm
      runner->outputs["blockdev"] = std::string(parts[0]);
      runner->outputs["grep"] = std::string(parts[1]);
      runner->outputs["udevadm"] = std::string(parts[2]);
      WriteFile(roots.procMounts, parts[3]);
      (void)m->GetDevicePath(ctx, "c1d2e3f4-0000-4000-8000-000000000001");
      break;
    }
    case 5:  // cloud-init instance data
      WriteFile(dir + "/instance-data.json", in.text);
      (void)csi::cloud::readCloudInit(ctx, dir + "/instance-data.json");
      break;
    case 6:  // ignition metadata
      WriteFile(dir + "/coreos", in.text);
      (void)csi::cloud::readIgnition(ctx, dir + "/coreos");
      break;
  }
  return 0;
}

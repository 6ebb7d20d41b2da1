/*
 * Works out which VM a node is by trying local sources in turn and then asking the cloud.
 * metadataInstanceID walks through the environment variable, the cloud-init file and the ignition
 * file, and stops at the first non-empty ID; a source that fails is logged and passed over.
 * GetNodeInfo looks that ID up through the caller's byID, and turns to byName only when no source
 * gave an ID. The two file readers return errors, which metadataInstanceID absorbs.
 */
#include "pkg/cloud/metadata.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/util/logging.h"

namespace csi::cloud {
namespace {

// Longest ignition line accepted, without its newline: 65536 bytes pass and the next one stops the
// scan.
constexpr std::size_t kMaxLine = 64 * 1024;

enum class Exists { kYes, kNo, kError };

// Keeps a missing file, which is normal, apart from one that cannot be examined, such as for lack
// of permission on a directory. err is written only for kError.
Exists statFile(const std::string& path, std::string* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Exists::kYes;
  if (errno == ENOENT) return Exists::kNo;
  *err = fmt::format("stat {}: {}", path, std::strerror(errno));
  return Exists::kError;
}

std::string lower(std::string s) {
  // Taking the character as unsigned char matters: tolower is undefined for negative values other
  // than EOF, which a signed char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

MetadataSources DefaultMetadataSources() {
  MetadataSources s;
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable becomes nullopt, since a std::string cannot be built from a null pointer.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return s;
}

base::Result<cloudInitInstanceData> readCloudInit(const base::Context&, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    auto err = base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    log::Error("Cannot read file " + path, err);
    return base::Fail(err);
  }
  cloudInitInstanceData data;
  try {
    auto j = nlohmann::json::parse(buf.str());
    // Thrown so that valid JSON of the wrong shape, such as a list, ends in the same handler as a
    // syntax error.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "instance data is not an object", nullptr);
    // A missing or null v1 is not a parse error; the fields stay empty and the cloud name check
    // below refuses the data.
    if (auto v1 = j.find("v1"); v1 != j.end() && !v1->is_null()) {
      auto text = [&](const char* key) -> std::string {
        auto it = v1->find(key);
        if (it == v1->end() || it->is_null()) return "";
        // A value that is present but not a string throws here and fails the whole read.
        return it->get<std::string>();
      };
      data.V1.CloudName = text("cloud_name");
      data.V1.InstanceID = text("instance_id");
      data.V1.Zone = text("availability_zone");
    }
  } catch (const std::exception& e) {
    auto err = base::Error::New(e.what());
    log::Error("Cannot parse JSON file " + path, err);
    return base::Fail(err);
  }
  // Case does not matter, so "Ombrix" and "OMBRIX" both pass. The message shows the name as it was
  // written.
  if (lower(data.V1.CloudName) != "ombrix") {
    auto err = base::Error::New(
        fmt::format("cloud name from cloud-init is {}, only {} is supported", data.V1.CloudName, "ombrix"));
    log::Error("Unsupported cloud name detected", err);
    return base::Fail(err);
  }
  return data;
}

// Scans line by line for the instance ID. A file without a matching line gives an empty ID and no
// error, which the caller must tell apart from a failed open.
base::Result<std::string> readIgnition(const base::Context&, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    auto err = base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    log::Error("Cannot read file " + path, err);
    return base::Fail(err);
  }
  std::string id;
  std::string line;
  std::optional<base::Error> scanErr;
  while (true) {
    line.clear();
    char c;
    bool gotAny = false, tooLong = false;
    while (in.get(c)) {
      gotAny = true;
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() > kMaxLine) {
        tooLong = true;
        break;
      }
    }
    if (tooLong) {
      scanErr = base::Error::New("bufio.Scanner: token too long");
      break;
    }
    if (in.bad()) {
      scanErr = base::Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
      break;
    }
    // Nothing was read, so the previous newline ended the file. A blank line does set gotAny and
    // the scan goes on.
    if (!gotAny) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The line needs exactly one '=': COREOS_OMBRIX_INSTANCE_ID=abc gives abc, while a second '='
    // makes the line ignored. A later match replaces an earlier one.
    if (line.find("COREOS_OMBRIX_INSTANCE_ID") != std::string::npos &&
        std::count(line.begin(), line.end(), '=') == 1) {
      id = line.substr(line.find('=') + 1);
    }
    if (in.eof()) break;
  }
  // A scan error is only logged; an ID found before it is still returned.
  if (scanErr) log::Error("Error scanning ignition metadata", *scanErr);
  return id;
}

std::string metadataInstanceID(const base::Context& ctx, const MetadataSources& src) {
  log::InfoV(4, "Attempting to retrieve metadata from envvar NODE_ID");
  // Calling an empty std::function would throw, so sources without a getenv skip this step.
  if (src.getenv) {
    if (auto v = src.getenv("NODE_ID"); v && !v->empty()) {
      log::Info("Found Ombrix VM ID from envvar NODE_ID", {{"nodeID", *v}});
      return *v;
    }
  }

  log::InfoV(4, "Environment variable NODE_ID not found, trying with cloud-init");
  std::string err;
  switch (statFile(src.cloudInitPath, &err)) {
    case Exists::kNo: log::InfoV(4, "File " + src.cloudInitPath + " does not exist"); break;
    case Exists::kError: log::Error("Cannot read file " + src.cloudInitPath, base::Error::New(err)); break;
    case Exists::kYes: {
      log::InfoV(4, "File " + src.cloudInitPath + " exists");
      auto data = readCloudInit(ctx, src.cloudInitPath);
      if (!data) log::Error("Cannot read cloud-init instance data", data.error());
      // Failed reads and data without an ID both fall through to ignition.
      if (data && !data->V1.InstanceID.empty()) {
        log::Info("Found Ombrix VM ID from cloud-init", {{"nodeID", data->V1.InstanceID}});
        return data->V1.InstanceID;
      }
      log::Error("cloud-init instance ID is not provided");
      break;
    }
  }

  log::InfoV(4, "Trying with ignition");
  switch (statFile(src.ignitionPath, &err)) {
    case Exists::kNo: log::InfoV(4, "File " + src.ignitionPath + " does not exist"); break;
    case Exists::kError: log::Error("Cannot read file " + src.ignitionPath, base::Error::New(err)); break;
    case Exists::kYes: {
      log::InfoV(4, "File " + src.ignitionPath + " exists");
      auto id = readIgnition(ctx, src.ignitionPath);
      if (!id) log::Error("Cannot read ignition metadata", id.error());
      if (id && !id->empty()) {
        log::Info("Found Ombrix VM ID from ignition", {{"nodeID", *id}});
        return *id;
      }
      log::Error("Failed to find instance ID in ignition metadata");
      break;
    }
  }

  log::Info("Ombrix VM ID not found in meta-data");
  return "";
}

base::Result<VM> GetNodeInfo(const base::Context& ctx, const std::string& nodeName, const MetadataSources& src,
                             const NodeLookups& lookups) {
  std::string id = metadataInstanceID(ctx, src);
  if (!id.empty()) {
    log::InfoV(4, "Looking up node info using VM ID found in metadata", {{"nodeID", id}});
    auto vm = lookups.byID(id);
    // An ID from the metadata is final: if the cloud does not know it, the node name is not tried.
    // ErrNotFound goes along as the cause, and other errors pass unchanged.
    if (!vm && vm.error().Is(ErrNotFound())) {
      return base::Fail(base::Error::WithCause(
          fmt::format("node {}: no VM with id {} (the id that NODE_ID or the instance data gives)", nodeName, id),
          vm.error()));
    }
    return vm;
  }
  log::InfoV(4, "Looking up node info using VM name", {{"nodeName", nodeName}});
  auto got = lookups.byName(nodeName);
  if (!got) return base::Fail(got.error());
  if (got->first == 0) {
    return base::Fail(base::Error::WithCause(
        fmt::format("node {}: no VM named {} (without a VM id in NODE_ID, {} or {}, the VM is looked up by the "
                    "node's name)",
                    nodeName, nodeName, src.cloudInitPath, src.ignitionPath),
        ErrNotFound()));
  }
  // Decided on the reported count, as byName hands over just the first VM: a count of 2 is refused
  // though one VM is at hand.
  if (got->first > 1) return base::Fail(ErrTooManyResults());
  return got->second;
}

}  // namespace csi::cloud

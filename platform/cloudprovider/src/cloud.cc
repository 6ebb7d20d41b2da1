/*
 * Maps provider names to factories in a process-wide table and turns a configured name into a
 * provider object. InitCloudProvider checks the name, opens the configuration file if a path was
 * given, and runs the factory through GetCloudProvider; a successful result may hold a null
 * pointer, meaning that no provider object is needed. Separately, nested OwnServiceAnnotations
 * scopes collect, per thread, the annotations noted while they are alive.
 */
#include "cloudprovider/cloud.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strconv.h"

namespace cloudprovider {

const base::Error& InstanceNotFound() {
  static const base::Error e = base::Error::New("instance not found");
  return e;
}

const base::Error& NotImplemented() {
  static const base::Error e = base::Error::New("unimplemented");
  return e;
}

namespace {
thread_local OwnServiceAnnotations* own_annotations = nullptr;
}  // namespace

OwnServiceAnnotations::OwnServiceAnnotations() : outer_(own_annotations) { own_annotations = this; }

// Puts the enclosing scope back, so scopes must end on the thread that opened them and in reverse
// order; local variables ensure both.
OwnServiceAnnotations::~OwnServiceAnnotations() { own_annotations = outer_; }

void NoteOwnServiceAnnotation(const std::string& key, const std::string& value) {
  // Only the innermost scope gets the note, and a later value for the same key replaces the
  // earlier one; with no scope open the call does nothing.
  if (own_annotations) own_annotations->noted_[key] = value;
}

base::Result<kube::RestConfig> SimpleControllerClientBuilder::Config(const std::string& name) const {
  return kube::AddUserAgent(config_, name);
}

base::Result<std::shared_ptr<kube::Clientset>> SimpleControllerClientBuilder::Client(
    const std::string& name) const {
  auto cfg = Config(name);
  if (!cfg) return base::Fail(cfg.error());
  return kube::Clientset::NewForConfig(*cfg);
}

namespace {

struct Registry {
  std::mutex mu;  // guards factories
  std::map<std::string, Factory> factories;
};

Registry& registry() {
  // Built on first use, so a registration made from another file's static initialiser finds it
  // ready.
  static Registry r;
  return r;
}

}  // namespace

void RegisterCloudProvider(const std::string& name, Factory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // The first registration of a name wins; a second one is logged and dropped.
  if (r.factories.count(name)) {
    LOG_ERROR("Cloud provider {} was registered twice", base::Quote(name));
    return;
  }
  LOG_V(1, "Registered cloud provider {}", base::Quote(name));
  r.factories.emplace(name, std::move(factory));
}

namespace {

// "unknown cloud provider %q", with the names this program registers so that the fix is plain.
std::string UnknownProvider(const std::string& name) {
  std::vector<std::string> names;
  {
    // Takes the registry mutex, which is not recursive, so no caller may hold it here.
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (const auto& [n, _] : r.factories) names.push_back(base::Quote(n));
  }
  if (names.empty()) return fmt::format("unknown cloud provider {}", base::Quote(name));
  return fmt::format("unknown cloud provider {} (this program provides {}; set --cloud-provider to it)",
                     base::Quote(name), fmt::join(names, ", "));
}

}  // namespace

bool IsCloudProviderRegistered(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  return r.factories.count(name) > 0;
}

base::Result<std::shared_ptr<Interface>> GetCloudProvider(const std::string& name,
                                                          std::istream* config) {
  Factory f;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.factories.find(name);
    // Copied out so that the factory runs without the lock and may itself use the registry.
    if (it != r.factories.end()) f = it->second;
  }
  if (!f) return base::Fail(UnknownProvider(name));
  return f(config);
}

base::Result<std::shared_ptr<Interface>> InitCloudProvider(const std::string& name,
                                                           const std::string& configFilePath) {
  if (name.empty()) return std::shared_ptr<Interface>();
  if (name == "external") {
    LOG_INFO("External cloud provider specified");
    return std::shared_ptr<Interface>();
  }
  // Checked before the file is opened, so a wrong name is reported ahead of a wrong path.
  if (!IsCloudProviderRegistered(name)) return base::Fail(UnknownProvider(name));
  base::Result<std::shared_ptr<Interface>> cloud;
  if (!configFilePath.empty()) {
    std::ifstream in(configFilePath, std::ios::binary);
    if (!in) {
      return base::Fail(base::Error::New(fmt::format(
          "couldn't open cloud provider configuration {}: {}", configFilePath, std::strerror(errno))));
    }
    // The stream ends with this block, so a factory must read what it needs before it returns and
    // not keep the pointer.
    cloud = GetCloudProvider(name, &in);
  } else {
    cloud = GetCloudProvider(name, nullptr);
  }
  if (!cloud) {
    // The file, when one was read, so that the message names what to fix.
    std::string file = configFilePath.empty() ? "" : fmt::format(" (cloud-config file {})", configFilePath);
    return base::Fail(base::Error::WithCause(
        fmt::format("could not init cloud provider {}: {}{}", base::Quote(name), cloud.error().Message(), file),
        cloud.error()));
  }
  // A factory that succeeds with a null pointer counts as a failure; a null result stays reserved
  // for the empty name and "external".
  if (!*cloud) return base::Fail(fmt::format("unknown cloud provider {}", base::Quote(name)));
  return cloud;
}

}  // namespace cloudprovider

// A scriptable provider for the framework's tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloudprovider/cloud.h"

namespace cloudprovider::testing {

// One object plays the provider, its load balancer and its instances, so the accessors hand out
// this same object and a caller must not delete what they return. A provider call is recorded
// first, then answered by its script if one is set, or else by a fixed default. The balancer calls
// that change something also pass through Enter and Leave, which measure how many of them run at
// once.
class FakeCloud : public Interface, public cloudprovider::LoadBalancer, public cloudprovider::InstancesV2 {
 public:
  // Each call is recorded as "<Method> <namespace>/<name>" or "<Method> <node>".
  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, so a test can read it while controller threads go on
    // recording.
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  int CountCalls(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Scripts: unset ones succeed.
  std::function<base::Result<LoadBalancerStatus>(const kube::Service&, const NodeList&)> ensure;
  std::function<base::Status(const kube::Service&, const NodeList&)> update;
  std::function<base::Status(const kube::Service&)> remove;
  std::function<base::Result<GetLoadBalancerResult>(const kube::Service&)> get;
  std::function<base::Result<bool>(const kube::Node&)> exists;
  std::function<base::Result<bool>(const kube::Node&)> shutdown;
  std::function<base::Result<cloudprovider::InstanceMetadata>(const kube::Node&)> metadata;
  // Called inside EnsureLoadBalancer/UpdateLoadBalancer to watch for overlapping calls.
  std::function<void()> during_call;
  // When false, the accessor returns a null pointer together with false, as for the interfaces
  // this fake doesn't offer.
  bool offer_load_balancer = true;
  bool offer_instances_v2 = true;

  std::atomic<int> initialized{0};
  std::atomic<int> in_flight{0};
  // Highest value in_flight has reached; it never goes down, so 1 at the end of a test means no
  // two tracked calls overlapped.
  std::atomic<int> max_in_flight{0};

  void Initialize(std::shared_ptr<ControllerClientBuilder>, const base::Context&) override { ++initialized; }
  std::pair<cloudprovider::LoadBalancer*, bool> LoadBalancer() override {
    return {offer_load_balancer ? this : nullptr, offer_load_balancer};
  }
  std::pair<cloudprovider::Instances*, bool> Instances() override { return {nullptr, false}; }
  std::pair<cloudprovider::InstancesV2*, bool> InstancesV2() override {
    return {offer_instances_v2 ? this : nullptr, offer_instances_v2};
  }
  std::pair<cloudprovider::Zones*, bool> Zones() override { return {nullptr, false}; }
  std::pair<cloudprovider::Clusters*, bool> Clusters() override { return {nullptr, false}; }
  std::pair<cloudprovider::Routes*, bool> Routes() override { return {nullptr, false}; }
  std::string ProviderName() override { return "fake"; }
  bool HasClusterID() override { return true; }

  base::Result<GetLoadBalancerResult> GetLoadBalancer(const base::Context&, const std::string&,
                                                      const kube::Service& s) override {
    Record("GetLoadBalancer " + Key(s));
    if (get) return get(s);
    // Without a script the balancer is reported as existing, with an empty status.
    return GetLoadBalancerResult{{}, true};
  }
  std::string GetLoadBalancerName(const base::Context&, const std::string&, const kube::Service& s) override {
    return "a" + s.meta.uid;
  }
  base::Result<LoadBalancerStatus> EnsureLoadBalancer(const base::Context&, const std::string&,
                                                      const kube::Service& s, const NodeList& nodes) override {
    Enter();
    Record("EnsureLoadBalancer " + Key(s) + Names(nodes));
    // The script runs without the mutex held, so it may call Calls or CountCalls itself. The
    // default status has one ingress with an IP and an empty host name.
    auto r = ensure ? ensure(s, nodes) : base::Result<LoadBalancerStatus>(LoadBalancerStatus{{{"203.0.113.7", ""}}});
    Leave();
    return r;
  }
  base::Status UpdateLoadBalancer(const base::Context&, const std::string&, const kube::Service& s,
                                  const NodeList& nodes) override {
    Enter();
    Record("UpdateLoadBalancer " + Key(s) + Names(nodes));
    auto r = update ? update(s, nodes) : base::Ok();
    Leave();
    return r;
  }
  base::Status EnsureLoadBalancerDeleted(const base::Context&, const std::string&,
                                         const kube::Service& s) override {
    Enter();
    Record("EnsureLoadBalancerDeleted " + Key(s));
    auto r = remove ? remove(s) : base::Ok();
    Leave();
    return r;
  }

  base::Result<bool> InstanceExists(const base::Context&, const kube::Node& n) override {
    Record("InstanceExists " + n.meta.name);
    return exists ? exists(n) : base::Result<bool>(true);
  }
  base::Result<bool> InstanceShutdown(const base::Context&, const kube::Node& n) override {
    Record("InstanceShutdown " + n.meta.name);
    if (shutdown) return shutdown(n);
    // Unlike the other calls, the unscripted answer here is an error, the one that stands for a
    // provider without this feature.
    return base::Fail(NotImplemented());
  }
  base::Result<cloudprovider::InstanceMetadata> InstanceMetadata(const base::Context&,
                                                                 const kube::Node& n) override {
    Record("InstanceMetadata " + n.meta.name);
    if (metadata) return metadata(n);
    return cloudprovider::InstanceMetadata{"fake://" + n.meta.name, "small", {{"InternalIP", "10.0.0.1"}}, "z1", "r1"};
  }

 private:
  static std::string Key(const kube::Service& s) { return s.meta.namespace_ + "/" + s.meta.name; }
  static std::string Names(const NodeList& nodes) {
    std::string out = " [";
    // Keeps the order of the list it is given, with a space before each name but the first: nodes
    // n1 and n2 give " [n1 n2]", and no nodes give " []". Tests compare this text, so the order
    // matters to them.
    for (size_t i = 0; i < nodes.size(); ++i) out += (i ? " " : "") + nodes[i]->meta.name;
    return out + "]";
  }
  void Record(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  void Enter() {
    int n = ++in_flight;
    int m = max_in_flight.load();
    // Raises the maximum to n unless another thread has already set it as high. A failed exchange
    // reloads m, so the condition is tested again with the current value. With m at 1 and n at 2
    // it stores 2; if another thread got to 3 first, the loop ends without a write.
    while (n > m && !max_in_flight.compare_exchange_weak(m, n)) {
    }
    // Runs for deletions too, as they also call Enter. The call is already counted in in_flight
    // but not yet recorded, so a hook that sleeps widens the window in which an overlap would
    // show.
    if (during_call) during_call();
  }
  void Leave() { --in_flight; }

  mutable std::mutex mu;  // guards calls
  std::vector<std::string> calls;
};

}  // namespace cloudprovider::testing

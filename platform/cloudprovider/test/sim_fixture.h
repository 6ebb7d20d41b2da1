// An in-process API server, clients and an event writer for the controllers' tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/eventually.h"
#include "testsupport/kube_sim.h"
#include "kube/cache.h"
#include "kube/client.h"
#include "kube/events.h"
#include "kubesim/server.h"

namespace cloudprovider::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using testsupport::Eventually;

// An empty `providerID` leaves the key out of the spec altogether, and the Ready condition carries
// the strings "True" or "False", not a JSON bool.
inline json NodeJson(const std::string& name, bool ready, json labels = json::object(),
                     json taints = json::array(), const std::string& providerID = "") {
  // The extra braces around the condition make `conditions` an array of one object; with one pair
  // fewer it would be a plain object.
  json j = {{"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", {{"taints", taints}}},
            {"status", {{"conditions", {{{"type", "Ready"}, {"status", ready ? "True" : "False"}}}}}}};
  if (!providerID.empty()) j["spec"]["providerID"] = providerID;
  return j;
}

// The service is in namespace "default", so `Get` finds it only when given that namespace.
inline json ServiceJson(const std::string& name, const std::string& type = "LoadBalancer") {
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"type", type}, {"ports", {{{"port", 80}, {"protocol", "TCP"}, {"nodePort", 30080}}}}}}};
}

// A test asks `informers` for what it needs, adds its objects and then calls `Start` once: the
// factory starts only the informers made by then, and after `Stop` the context is cancelled for
// good.
class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::Options o;
    o.bookmark_interval = std::chrono::hours(1);
    sim = std::make_unique<kubesim::Server>(o);
    ASSERT_TRUE(sim->Start());
    kube::RestConfig cfg = testsupport::SimConfig(*sim);
    auto cs = kube::Clientset::NewForConfig(cfg);
    ASSERT_TRUE(cs) << cs.error().Message();
    client = *cs;
    broadcaster = kube::EventBroadcaster::New();
    // Events are written through the same client, so they end up in `sim`, where `EventReasons`
    // reads them.
    broadcaster->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(client));
    recorder = broadcaster->NewRecorder({"test-controller", ""});
    // Each resync replays every cached object as an update; an hour keeps these replays out of a
    // short test.
    informers = std::make_unique<kube::SharedInformerFactory>(client, std::chrono::hours(1));
    auto [c, cancel] = base::Context::Background().WithCancel();
    ctx = c;
    cancel_ = cancel;
  }
  void TearDown() override {
    // The controller thread must end first, as it may record events until then.
    Stop();
    broadcaster->Shutdown();
  }
  // Runs `run(ctx)` on a thread after starting the informers.
  template <class F>
  void Start(F run) {
    informers->Start(ctx);
    thread_ = std::thread([run, c = ctx] { run(c); });
  }
  // Cancelling comes first because the informers run until `ctx` ends, and `run` must return then
  // too or the join hangs. A second call, as from `TearDown` after a guard, finds no cancel
  // function and no thread to join.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    informers->Shutdown();
    cancel_ = nullptr;
  }
  // Calls Stop when it goes. Declared after the locals that a test's hooks or controller use,
  // it stops everything before they go, also when an assertion ends the test early.
  [[nodiscard]] auto StopAtExit() {
    struct Guard {
      SimFixture* f;
      ~Guard() { f->Stop(); }
    };
    return Guard{this};
  }
  std::optional<json> Get(const std::string& resource, const std::string& name, const std::string& ns = "") {
    return sim->Get(resource, ns, name);
  }
  // Reasons of the events written about `name`.
  std::vector<std::string> EventReasons(const std::string& name) {
    // Recorded events are delivered in the background, so they are flushed before the server is
    // read.
    broadcaster->Flush();
    std::vector<std::string> out;
    for (const auto& e : sim->List("events", ""))
      if (e["involvedObject"].value("name", "") == name) out.push_back(e.value("reason", ""));
    return out;
  }
  bool HasEvent(const std::string& name, const std::string& reason) {
    auto r = EventReasons(name);
    return std::find(r.begin(), r.end(), reason) != r.end();
  }

  // Members are destroyed in reverse order, so the server outlives the client and informers that
  // talk to it.
  std::unique_ptr<kubesim::Server> sim;
  std::shared_ptr<kube::Clientset> client;
  std::shared_ptr<kube::EventBroadcaster> broadcaster;
  std::shared_ptr<kube::EventRecorder> recorder;
  std::unique_ptr<kube::SharedInformerFactory> informers;
  base::Context ctx = base::Context::Background();

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace cloudprovider::testing

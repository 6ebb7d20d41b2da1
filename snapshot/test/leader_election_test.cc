// Leader election over kube-sim: lock naming, hand-over, and the name rules.
#include "testsupport/eventually.h"
#include "testsupport/kube_sim.h"
#include "snapshot/pkg/leaderelection/leader_election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kube/client.h"
#include "kube/events.h"
#include "kube/meta.h"
#include "kubesim/server.h"

namespace tarnwick::leaderelection {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

// Checks how names are cleaned and a namespace is chosen, then runs two elections against an
// in-process kube-sim. The fixture starts the server, a client on it and an event broadcaster;
// each candidate runs its election on its own thread and reports through atomics that the test
// polls. Teardown has to end those threads before it frees what they use. Lease holders and times
// are read back from the server, so the test judges what was stored there.
TEST(SanitizeName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"tarnwick-leader", "tarnwick-leader"},
      {"node.a.example", "node-a-example"},
      {"host_1", "host-1"},
      {"ends.", "ends-X"},
      {"ends-", "ends-X"},
      {"\u00c4B.", "-B-X"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(in), want) << in;
}

TEST(InClusterNamespace, EnvironmentThenFileThenDefault) {
  const auto file =
      std::filesystem::temp_directory_path() / ("tarnwick-ns-" + std::to_string(getpid()));
  // Cleared first, since a value inherited from the test runner would win over both the file and
  // the default.
  unsetenv("POD_NAMESPACE");
  EXPECT_EQ(inClusterNamespace(file.string()), "default");
  // The temporary stream dies at the end of this statement, which flushes and closes the file
  // before the next call reads it. The padding and newline must not reach the result.
  std::ofstream(file) << "  from-file\n";
  EXPECT_EQ(inClusterNamespace(file.string()), "from-file");
  setenv("POD_NAMESPACE", "from-env", 1);
  EXPECT_EQ(inClusterNamespace(file.string()), "from-env");
  unsetenv("POD_NAMESPACE");
  std::filesystem::remove(file);
}

struct Candidate {
  std::unique_ptr<leaderElection> le;
  std::pair<base::Context, base::Context::CancelFunc> ctx =
      base::Context::Background().WithCancel();
  std::atomic<bool> leading{false};
  std::atomic<bool> stopped{false};
  std::thread thread;
};

class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    // kube-system may exist already.
    (void)sim_.Create(
        "namespaces",
        {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "kube-system"}}}});
    kube::RestConfig cfg = testsupport::SimConfig(sim_);
    client_ = *kube::Clientset::NewForConfig(cfg);
    broadcaster_ = kube::EventBroadcaster::New();
    broadcaster_->StartRecordingToSink(std::make_shared<kube::ClientEventSink>(client_));
  }
  // Cancels, joins, then frees the election: Run uses le until the thread ends, and destroying a
  // joinable std::thread would terminate the process. A candidate that was not started has no
  // thread to join.
  void TearDown() override {
    for (auto* c : {&a_, &b_}) {
      c->ctx.second();
      if (c->thread.joinable()) c->thread.join();
      c->le.reset();
    }
    broadcaster_->Shutdown();
    broadcaster_.reset();
    // Closing the client's connections first lets the server stop at once.
    client_.reset();
    sim_.Stop();
  }
  void Start(Candidate& c, const std::string& identity) {
    c.le = std::make_unique<leaderElection>(
        NewLeaderElection(client_, "tarnwick-leader", [&c](const base::Context& ctx) {
          c.leading = true;
          ctx.WaitUntilDone();
        }));
    c.le->WithIdentity(identity)
        .WithNamespace("kube-system")
        .WithLeaseDuration(1s)
        .WithRenewDeadline(500ms)
        .WithRetryPeriod(100ms)
        .WithContext(c.ctx.first)
        .WithBroadcaster(broadcaster_)
        .WithOnStoppedLeading([&c] { c.stopped = true; });
    c.thread = std::thread([&c] { ASSERT_TRUE(c.le->Run()); });
  }

  kubesim::Server sim_;
  std::shared_ptr<kube::Clientset> client_;
  std::shared_ptr<kube::EventBroadcaster> broadcaster_;
  Candidate a_, b_;
};

TEST_F(ElectionTest, OneLeadsAndTheOtherTakesOverAfterItStops) {
  Start(a_, "node.a");
  ASSERT_TRUE(Eventually([&] { return a_.leading.load(); }, 5s));
  Start(b_, "node.b");
  // Four of the second candidate's 100ms retry periods, so it has had time to try and be turned
  // away.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(b_.leading.load());
  auto lease = sim_.Get("leases", "kube-system", "tarnwick-leader");
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "node-a");

  // The first stops without releasing the Lease; the second waits for it to run out.
  a_.ctx.second();
  a_.thread.join();
  // Read after the join, when the first candidate can renew no more, so this is its final renewal.
  const auto lastRenew =
      (*sim_.Get("leases", "kube-system", "tarnwick-leader"))["spec"]["renewTime"];
  ASSERT_TRUE(Eventually([&] { return b_.leading.load(); }, 30s));
  const auto acquired =
      (*sim_.Get("leases", "kube-system", "tarnwick-leader"))["spec"]["acquireTime"];
  // With a last renewal at 10.0s, an acquisition at 11.2s passes and one at 10.8s fails, because
  // the 1s lease was still running.
  EXPECT_GE(*kube::ParseTime(acquired.get<std::string>()) -
                *kube::ParseTime(lastRenew.get<std::string>()),
            1s)
      << lastRenew << " " << acquired;
  EXPECT_EQ((*sim_.Get("leases", "kube-system", "tarnwick-leader"))["spec"]["holderIdentity"],
            "node-b");

  broadcaster_->Flush();
  bool sawSource = false;
  // The event source carries the identity as given, node.b, while the Lease holds the sanitized
  // node-b.
  for (const auto& e : sim_.List("events", "kube-system"))
    if (e["source"].value("component", "") == "tarnwick-leader/node.b") sawSource = true;
  EXPECT_TRUE(sawSource);
}

}  // namespace
}  // namespace tarnwick::leaderelection

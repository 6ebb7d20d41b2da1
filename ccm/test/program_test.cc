// The ombrix-ccm program against both stand-ins.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/eventually.h"
#include "base/process.h"
#include "fixture.h"

namespace ccm::testing {
namespace {

// Runs the ombrix-ccm binary as a child process and judges it by its exit code, its log and what
// it leaves in the simulated API server and cloud. The fixture writes a kubeconfig and a cloud
// config, and Cmd turns them into a command line that is either run to its end, for start
// failures, or kept going by Running. Tests change Nodes and Services through kube_ or clientset_,
// poll with WaitFor until the program has reacted, then look at the cloud through sim_, Items and
// IPState. SetUp drops cloud_, so tests here cannot call the provider directly. Whole-log checks
// come after Stop, when the output is complete.
class Program : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process reuse the name, which works because TearDown removes the directory each
    // time.
    dir_ = ::testing::TempDir() + "ccm-program-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    kubeconfig_ = dir_ + "/kubeconfig";
    ASSERT_TRUE(kube_->WriteKubeconfig(kubeconfig_));
    cloud_.reset();  // the program builds its own provider
    // The fixture's own provider has already talked to the server during its start. Without this,
    // those requests would be counted as the program's by the tests that read sim_->Requests().
    sim_->ClearRequests();
  }
  void TearDown() override {
    // The fixture is taken down first, the directory last, so the kubeconfig and cloud config
    // outlast whatever the base class still has to stop.
    ProviderFixture::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // There is one cloud.conf per test directory, so each call replaces the text of the one before;
  // a command must have finished before the next config is written. The temporary stream closes at
  // the end of its statement, so the text is on disk when the path is returned.
  std::string WriteConfig(const std::string& text) {
    std::string path = dir_ + "/cloud.conf";
    std::ofstream(path) << text;
    return path;
  }
  std::string GoodConfig() {
    return WriteConfig(fmt::format("[Global]\napi-url = {}\napi-key = test-api-key\nsecret-key = {}\n",
                                   server_->ApiUrl(), kSecret));
  }
  // The extra arguments come after the common ones. Stderr is merged because the tests search
  // `combined` for messages and must find them whichever stream they were written to.
  base::Command Cmd(std::vector<std::string> extra) {
    base::Command c;
    c.program = OMBRIX_CCM_BINARY;
    c.args = {"--kubeconfig=" + kubeconfig_, "--leader-elect=false", "--secure-port=0", "--v=4"};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    c.merge_stderr = true;
    return c;
  }

  // The program in the background until Stop(). A failed wait stops it and shows the end
  // of its log (a sanitizer's report included), which tells the step that stalled and why.
  class Running {
   public:
    explicit Running(base::Command cmd) {
      auto [ctx, cancel] = base::Context::Background().WithCancel();
      cancel_ = cancel;
      // The thread starts in the constructor's body, not in the initialiser list: thread_ is
      // declared before ended_ and result_, and the lambda writes to both, so they have to be
      // constructed first. The lambda also holds `this`, so a Running has to stay where it was
      // made.
      thread_ = std::thread([this, c = ctx, cmd = std::move(cmd)] {
        result_ = base::DefaultProcessRunner()->Run(c, cmd);
        // Set after result_ is stored. Other threads may poll this flag, but they read result_
        // only once Stop has joined the thread.
        ended_ = true;
      });
    }
    ~Running() { Stop(); }
    bool Ended() const { return ended_; }
    // May be called repeatedly: a test calls it, LogTail does and the destructor does again; after
    // the first join the thread is no longer joinable and the stored result is returned. The
    // reference points into this object and ends with it.
    const base::ProcessResult& Stop() {
      cancel_();
      if (thread_.joinable()) thread_.join();
      return result_.value;
    }
    std::string LogTail(size_t lines = 120) {
      // Read before Stop, because after the join ended_ is true in any case and the text could no
      // longer tell a crash from a program that was still running.
      bool ended = ended_;
      const auto& r = Stop();
      size_t at = r.combined.size();
      // Walks back from the end until it has met lines + 1 newlines, since the last line normally
      // ends with one itself. With lines = 1 and "a\nb\n" it passes the newline at index 3, stops
      // with `at` on the one at index 1, and the text from index 2, "b\n", is returned. If the log
      // is shorter, `at` reaches 0 and the whole log is returned.
      for (size_t n = 0; at > 0 && n <= lines; --at)
        if (r.combined[at - 1] == '\n') ++n;
      return fmt::format("\n--- the program {}; the end of its log:\n{}",
                         ended ? fmt::format("ended (exit code {}, signal {})", r.exit_code, r.signal)
                               : std::string("was still running"),
                         r.combined.substr(at == 0 ? 0 : at + 1));
    }

   private:
    base::Context::CancelFunc cancel_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    base::ValueAndError<base::ProcessResult> result_;
  };

  // The first ingress IP of the Service; empty when it has none (or is gone).
  std::string IngressIP(const std::string& name) {
    auto s = kube_->Get("services", "default", name);
    if (!s) return std::string();
    auto ing = (*s)["status"]["loadBalancer"]["ingress"];
    return ing.is_array() && !ing.empty() ? ing[0].value("ip", "") : std::string();
  }

  // Waits for `cond`, giving up at once when the program has ended.
  static bool WaitFor(Running& program, const std::function<bool()>& cond) {
    // Polls every 50 ms for up to 60 seconds. The end of the program counts as success for the
    // poll, so a crash at startup is reported at once instead of after the full minute.
    testsupport::Eventually([&] { return program.Ended() || cond(); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(50));
    // Evaluated once more because the poll may have stopped on the program's end or on the
    // timeout. The condition alone decides the result, so it must bear being called repeatedly,
    // also after it has held.
    return cond();
  }

  std::string dir_, kubeconfig_;
};

TEST_F(Program, StartFailuresNameTheCauseBeforeAnyRequest) {
  // An unset `config` leaves the --cloud-config flag out altogether. `want` is a part of the log,
  // not a whole line; the text about the missing secret-key stops just before the file's path,
  // which differs from run to run.
  struct Case {
    std::string provider;
    std::optional<std::string> config;
    std::string want;
  } cases[] = {
      {"external-ombrix", std::nullopt, "no cloud provider config given"},
      {"external-ombrix", "[Global]\napi-url = http://127.0.0.1:1/client/api\napi-key = k\n",
       "no cloud provider config given: the cloud-config's [Global] section has no secret-key (cloud-config file "},
      {"external-ombrix", "[Global]\napi-url = 127.0.0.1:1/client/api\napi-key = k\nsecret-key = s\n",
       "api-url \"127.0.0.1:1/client/api\" has no scheme: give the management server's API endpoint as https://"},
      {"external-ombrix", "[Global]\ntimeout = 5\n", "could not parse cloud provider config"},
      {"nope", std::nullopt, "unknown cloud provider \"nope\" (this program provides \"external-ombrix\"; set "
                             "--cloud-provider to it)"},
      {"external", std::nullopt, "Cloud provider is nil"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--cloud-provider=" + c.provider};
    if (c.config) args.push_back("--cloud-config=" + WriteConfig(*c.config));
    // Runs to the end before the next case, which may overwrite the same cloud.conf. The result is
    // read without looking at the error beside it, since a failing exit is what the case expects.
    auto r = base::DefaultProcessRunner()->Run(ctx_, Cmd(args));
    EXPECT_NE(r.value.exit_code, 0) << c.want;
    EXPECT_NE(r.value.combined.find(c.want), std::string::npos) << r.value.combined;
    EXPECT_NE(r.value.combined.find("Cloud provider"), std::string::npos) << r.value.combined;
  }
  // A path that was never written: a config file that cannot be opened must also end the program
  // with a failure.
  auto r = base::DefaultProcessRunner()->Run(ctx_, Cmd({"--cloud-provider=external-ombrix", "--cloud-config=" + dir_ + "/none"}));
  EXPECT_NE(r.value.exit_code, 0);
  EXPECT_TRUE(sim_->Requests().empty());
}

// A Ready Node as it looks before a cloud provider has seen it: no providerID, and the taint with
// which Kubernetes keeps pods away until the provider has initialised the Node. Tests that need an
// already initialised one replace the whole `spec`, which drops the taint too.
Json NodeObject(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Node"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"taints", {{{"key", "node.cloudprovider.kubernetes.io/uninitialized"}, {"value", "true"},
                         {"effect", "NoSchedule"}}}}}},
          {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

TEST_F(Program, ServiceGetsItsBalancerAndLosesItAgain) {
  ASSERT_TRUE(kube_->Create("nodes", NodeObject("node-1")));
  ASSERT_TRUE(kube_->Create("nodes", NodeObject("node-2")));
  Json svc = {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", "web"}, {"namespace", "default"}}},
              {"spec",
               {{"type", "LoadBalancer"},
                {"sessionAffinity", "None"},
                {"ports", {{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", 30080}}}}}}};
  ASSERT_TRUE(kube_->Create("services", svc));

  Running program(Cmd({"--cloud-provider=external-ombrix", "--cloud-config=" + GoodConfig(),
                       "--node-monitor-period=100ms"}));
  auto waitFor = [&](const std::function<bool()>& cond) { return WaitFor(program, cond); };
  std::string ip;
  // LogTail stops the program, yet it can stand in these messages: googletest evaluates what is
  // streamed into an assertion only when the assertion fails. The condition also stores the
  // address in `ip` for the checks further down.
  ASSERT_TRUE(waitFor([&] {
    auto s = kube_->Get("services", "default", "web");
    if (!s) return false;
    auto ing = (*s)["status"]["loadBalancer"]["ingress"];
    if (!ing.is_array() || ing.empty()) return false;
    ip = ing[0].value("ip", "");
    return !ip.empty();
  })) << "no ingress on the Service" << program.LogTail();
  // Initialisation has two visible halves, the providerID written and the taint removed, and the
  // wait asks for both in the same read of the Node.
  ASSERT_TRUE(waitFor([&] {
    auto n = kube_->Get("nodes", "", "node-1");
    return n && (*n)["spec"].value("providerID", "") == std::string("external-ombrix://") + kNode1 &&
           !(*n)["spec"].contains("taints");
  })) << "node-1 not initialised" << program.LogTail();
  EXPECT_EQ(IPState(ip), "Allocated");

  // Nodes not Ready: one without a VM goes, one whose VM runs under another name stays.
  Json ghost = NodeObject("ghost");
  // Assigning the whole spec removes the taint, so this looks like a Node initialised earlier
  // whose VM has since gone. The Ready condition is set to False because the lifecycle controller
  // asks the cloud only about Nodes that are not Ready.
  ghost["spec"] = {{"providerID", "external-ombrix://0b6f2d1e-0000-4000-8000-000000000000"}};
  ghost["status"]["conditions"][0]["status"] = "False";
  Json renamed = NodeObject("renamed.example.com");
  renamed["spec"] = {{"providerID", std::string("external-ombrix://") + kNode2}};
  renamed["status"]["conditions"][0]["status"] = "False";
  // Created before the ghost, so once the ghost has been removed this Node has been there for at
  // least as long, and its survival means something.
  ASSERT_TRUE(kube_->Create("nodes", renamed));
  ASSERT_TRUE(kube_->Create("nodes", ghost));
  ASSERT_TRUE(waitFor([&] { return !kube_->Get("nodes", "", "ghost").has_value(); }))
      << "the Node without a VM stays" << program.LogTail();
  // That a Node stays cannot be waited for as an event, so the test gives the program time to go
  // wrong: 300 ms is three periods of the 100 ms set by --node-monitor-period.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few more lifecycle passes
  EXPECT_TRUE(kube_->Get("nodes", "", "renamed.example.com").has_value());

  auto svcs = clientset_->Services("default");
  ASSERT_TRUE(svcs.Delete(ctx_, "web"));
  // The checks after this do not wait, so they also require that the Service object disappears
  // only after its rules are deleted and its address is released.
  ASSERT_TRUE(waitFor([&] { return !kube_->Get("services", "default", "web").has_value(); }))
      << "the Service is not deleted" << program.LogTail();
  EXPECT_TRUE(Items("lbrules").empty());
  EXPECT_EQ(IPState(ip), "Free");
  // Stopping first makes the log complete, shutdown included, and no further request can arrive
  // while the loop below goes through the list.
  EXPECT_EQ(program.Stop().combined.find(kSecret), std::string::npos);
  for (const auto& r : sim_->Requests()) EXPECT_EQ(r.signatureversion, "3") << r.command;
}

// An account whose role lacks the tag commands: both Services get their balancers with one
// association each, the refusal is told once, and the deletions release both addresses.
TEST_F(Program, TagCommandsRefusedServicesStillGetAndLoseTheirBalancers) {
  // Set before the program starts, so its first attempt to write a tag is already refused.
  ASSERT_TRUE(sim_->RefuseCommands("admin", {"createTags", "deleteTags", "listTags"}));
  ASSERT_TRUE(kube_->Create("nodes", NodeObject("node-1")));
  auto service = [](const std::string& name, int port, const std::string& requested) {
    Json svc = {{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec",
                 {{"type", "LoadBalancer"},
                  {"sessionAffinity", "None"},
                  {"ports", {{{"name", "http"}, {"protocol", "TCP"}, {"port", 80}, {"nodePort", port}}}}}}};
    if (!requested.empty()) svc["spec"]["loadBalancerIP"] = requested;
    return svc;
  };
  ASSERT_TRUE(kube_->Create("services", service("any", 30080, "")));
  ASSERT_TRUE(kube_->Create("services", service("requested", 30081, "203.0.113.15")));

  Running program(Cmd({"--cloud-provider=external-ombrix", "--cloud-config=" + GoodConfig()}));
  auto ingress = [&](const std::string& name) { return IngressIP(name); };
  ASSERT_TRUE(WaitFor(program, [&] { return !ingress("any").empty() && !ingress("requested").empty(); }))
      << "no ingress on the Services" << program.LogTail();
  const std::string ip = ingress("any");
  EXPECT_EQ(ingress("requested"), "203.0.113.15");
  auto calls = [&](const std::string& command) {
    int n = 0;
    for (const auto& r : sim_->Requests())
      if (r.command == command) ++n;
    return n;
  };
  // One association for each Service. A higher count would mean that a refused tag made a retry
  // fetch another address; a disassociation would mean that it gave one back.
  EXPECT_EQ(calls("associateIpAddress"), 2);
  EXPECT_EQ(calls("disassociateIpAddress"), 0);
  EXPECT_GE(calls("createTags"), 1);
  auto warnings = [&] {
    int n = 0;
    for (const auto& e : kube_->List("events", "default"))
      if (e.value("reason", "") == "OwnershipTagsUnavailable" && e.value("type", "") == "Warning") ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1);

  auto svcs = clientset_->Services("default");
  ASSERT_TRUE(svcs.Delete(ctx_, "any"));
  ASSERT_TRUE(svcs.Delete(ctx_, "requested"));
  ASSERT_TRUE(WaitFor(program, [&] {
    return !kube_->Get("services", "default", "any") && !kube_->Get("services", "default", "requested");
  })) << "the Services are not deleted" << program.LogTail();
  EXPECT_TRUE(Items("lbrules").empty());
  EXPECT_EQ(IPState(ip), "Free");
  EXPECT_EQ(IPState("203.0.113.15"), "Free");
  EXPECT_EQ(calls("associateIpAddress"), 2);
  // The deletions meet the refused tag commands as well, but must neither repeat the warning nor
  // associate anything new.
  EXPECT_EQ(warnings(), 1);
  // Taken after Stop so that a repetition during shutdown is counted too. The loop counts
  // occurrences of the phrase, resuming one character after each hit.
  auto log = program.Stop().combined;
  size_t lines = 0;
  for (size_t at = log.find("Ownership tags are unavailable"); at != std::string::npos;
       at = log.find("Ownership tags are unavailable", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

// Addresses along Services' lives, with tags written and refused: an address another
// Service's rules still use stays until the last of them goes; the user's address, requested
// by a Service that was ClusterIP before and dropped from its request since, stays.
class ProgramAddresses : public Program, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgramAddresses, SharedAndHeldAddressesAcrossTheServicesLives) {
  // The parameter true means the tag commands are refused. The steps and expectations below are
  // the same for both values, so ownership has to come out the same with and without tags.
  if (GetParam()) {
    ASSERT_TRUE(sim_->RefuseCommands("admin", {"createTags", "deleteTags", "listTags"}));
  }
  ASSERT_TRUE(kube_->Create("nodes", NodeObject("node-1")));
  // One address takes one rule per public port: each Service has a port of its own.
  auto service = [](const std::string& name, const std::string& type, int port, const std::string& requested) {
    Json svc = {{"apiVersion", "v1"},
                {"kind", "Service"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec",
                 {{"type", type},
                  {"sessionAffinity", "None"},
                  {"ports", {{{"name", "http"}, {"protocol", "TCP"}, {"port", port}, {"nodePort", 30000 + port}}}}}}};
    if (!requested.empty()) svc["spec"]["loadBalancerIP"] = requested;
    return svc;
  };
  ASSERT_TRUE(kube_->Create("services", service("first", "LoadBalancer", 80, "")));
  ASSERT_TRUE(kube_->Create("services", service("held", "ClusterIP", 8080, "")));
  Running program(Cmd({"--cloud-provider=external-ombrix", "--cloud-config=" + GoodConfig()}));
  auto ingress = [&](const std::string& name) { return IngressIP(name); };
  auto gone = [&](const std::string& name) { return !kube_->Get("services", "default", name).has_value(); };
  ASSERT_TRUE(WaitFor(program, [&] { return !ingress("first").empty(); })) << program.LogTail();
  const std::string shared = ingress("first");
  ASSERT_TRUE(kube_->Create("services", service("second", "LoadBalancer", 443, shared)));
  ASSERT_TRUE(WaitFor(program, [&] { return ingress("second") == shared; })) << program.LogTail();

  // The user's address, associated after the Service was made, then requested by it.
  const std::string users = "203.0.113.14";
  {
    // cloud_ is gone in this fixture, so the user gets a client of their own. It signs with the
    // program's keys, so the account cannot tell the two apart. The address is also younger than
    // the Service, so comparing creation times would not show it to be the user's either.
    auto user = ombrix::NewAsyncClient(server_->ApiUrl(), "test-api-key", kSecret, true,
                                       {ombrix::WithClock(std::make_shared<SteppingClock>())});
    auto p = user->Address->NewAssociateIpAddressParams();
    p.SetIpaddress(users);
    for (const auto& n : Items("networks"))
      if (n["name"] == "k8s-guest") p.SetNetworkid(n["id"].get<std::string>());
    ASSERT_TRUE(user->Address->AssociateIpAddress(p).ok());
  }
  auto svcs = clientset_->Services("default");
  ASSERT_TRUE(svcs.Patch(ctx_, "held", kube::PatchType::kMergePatch,
                         Json({{"spec", {{"type", "LoadBalancer"}, {"loadBalancerIP", users}}}}).dump()));
  ASSERT_TRUE(WaitFor(program, [&] { return ingress("held") == users; })) << program.LogTail();
  // In a merge patch null removes the field. Nothing waits for the program to act on this, so the
  // result below must hold whether or not it handled the change before the deletion.
  ASSERT_TRUE(
      svcs.Patch(ctx_, "held", kube::PatchType::kMergePatch, Json({{"spec", {{"loadBalancerIP", nullptr}}}}).dump()));

  ASSERT_TRUE(svcs.Delete(ctx_, "first"));
  ASSERT_TRUE(WaitFor(program, [&] { return gone("first"); })) << program.LogTail();
  EXPECT_EQ(IPState(shared), "Allocated");
  ASSERT_TRUE(svcs.Delete(ctx_, "second"));
  ASSERT_TRUE(svcs.Delete(ctx_, "held"));
  ASSERT_TRUE(WaitFor(program, [&] { return gone("second") && gone("held"); })) << program.LogTail();
  // The address was first obtained for "first", which is long gone; "second" merely requested it.
  // Its deletion still has to free the address, as no rule uses it any more.
  EXPECT_EQ(IPState(shared), "Free");
  EXPECT_EQ(IPState(users), "Allocated");
  EXPECT_TRUE(Items("lbrules").empty());
}

INSTANTIATE_TEST_SUITE_P(Tags, ProgramAddresses, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refused" : "Written"; });

}  // namespace
}  // namespace ccm::testing

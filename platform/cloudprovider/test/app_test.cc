// The program over the fake provider, started as a child process against an in-process API server.
#include "cloudprovider/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/process.h"
#include "kube/leaderelection.h"
#include "sim_fixture.h"

namespace cloudprovider::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Binds a loopback socket with the port left at zero, so the kernel picks an unused one, then
// reads the number back and closes the socket. This lets a test name the port on the child's
// command line before the child runs.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // getsockname reads this as the size of the buffer, so it has to be set before the call.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(a.sin_port);
}

// A child process that runs until it exits or is killed.
class Child {
 public:
  // Runs the program on a thread of its own, because Run returns only when the process has ended.
  // The 60s limit ends a child that hangs, so Wait cannot block a test for good.
  explicit Child(std::vector<std::string> args) {
    auto [c, cancel] = base::Context::Background().WithTimeout(60s);
    cancel_ = cancel;
    thread_ = std::thread([this, args, c = c] {
      base::Command cmd{FAKE_CCM_PATH, args};
      cmd.merge_stderr = true;
      auto r = base::SpawnProcessRunner().Run(c, cmd);
      // result_ and done_ change under one lock, so once Done() returns true the result is there.
      std::lock_guard<std::mutex> g(mu_);
      result_ = r.value;
      done_ = true;
    });
  }
  // Ends the process and joins the thread, so a test that stops at a failed assertion leaves no
  // child behind.
  ~Child() { Kill(); }
  // May be called again, or after Wait: the thread is joined only while joinable. The result is
  // kept, so Wait after Kill still returns the output.
  void Kill() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool Done() {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
  }
  // Returns a copy, which lets tests call it on a temporary Child.
  base::ProcessResult Wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(mu_);
    return result_;
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards result_, done_
  base::ProcessResult result_;
  bool done_ = false;
};

// Gives each test a simulated API server and a kubeconfig that points the child at it. The process
// id in the file name keeps test processes running side by side from sharing a file.
class AppTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    kubeconfig = ::testing::TempDir() + "/app_test_kubeconfig_" + std::to_string(::getpid());
    ASSERT_TRUE(sim->WriteKubeconfig(kubeconfig));
  }
  // Puts the kubeconfig flag first, so even a case with no arguments of its own passes one.
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--kubeconfig=" + kubeconfig};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Empty both when the Lease does not exist yet and when it names no holder, so callers can poll
  // it from the start.
  std::string LeaseHolder() {
    auto l = sim->Get("leases", "kube-system", "cloud-controller-manager");
    if (!l) return "";
    return (*l)["spec"].value("holderIdentity", "");
  }
  std::string kubeconfig;
};

TEST(EnabledControllers, Selection) {
  using V = std::vector<std::string>;
  // The result follows a fixed order, not that of the list: "route", "service" gives service, then
  // route. A "-name" entry wins wherever it stands, so "-route" before "*" still drops route, and
  // "service" with "-service" leaves nothing.
  struct Case {
    V list, want;
  } cases[] = {
      {{"*"}, {"cloud-node", "cloud-node-lifecycle", "service", "route"}},
      {{"*", "-route"}, {"cloud-node", "cloud-node-lifecycle", "service"}},
      {{"-route", "*"}, {"cloud-node", "cloud-node-lifecycle", "service"}},
      {{"route", "service"}, {"service", "route"}},
      {{"service", "-service"}, {}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    auto got = app::EnabledControllers(c.list);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.list);
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.list);
  }
  // An unknown name is refused even when it is only being switched off.
  EXPECT_FALSE(app::EnabledControllers({"*", "-nope"}));
}

TEST_F(AppTest, StartFailuresEndBeforeAnyRequest) {
  std::string bad_config = ::testing::TempDir() + "/app_test_bad_" + std::to_string(::getpid()) + ".conf";
  { std::ofstream(bad_config) << "fail"; }
  // Bad flags and arguments exit with 1, provider trouble with 255, and help with 0. The
  // --cloud_provider case shows that an underscore is read as a dash: it gets past the check for
  // an empty provider and fails later.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  } cases[] = {
      {{}, 1, "error: --cloud-provider cannot be empty\n"},
      {{"--cloud-provider=fake", "--controllers=service,bogus"}, 1, "\"bogus\" is not in the list of known controllers"},
      {{"--cloud-provider=fake", "--no-such-flag"}, 1, "error: flag provided but not defined"},
      {{"--cloud-provider=fake", "stray"}, 1, "does not take any arguments"},
      {{"--cloud-provider=nope"}, 255, "Cloud provider could not be initialized: unknown cloud provider \"nope\""},
      {{"--cloud_provider=external"}, 255, "Cloud provider is nil"},
      {{"--cloud-provider=fake", "--cloud-config=/nonexistent/cloud.conf"}, 255,
       "couldn't open cloud provider configuration /nonexistent/cloud.conf"},
      {{"--cloud-provider=fake", "--cloud-config=" + bad_config}, 255,
       "Cloud provider could not be initialized: could not init cloud provider \"fake\": config refused"},
      {{"--cloud-provider=fake", "--help"}, 0, "-leader-elect-renew-deadline"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the check for no requests below concerns this child alone.
    sim->ClearRequests();
    auto r = Child(Args(c.args)).Wait();
    EXPECT_EQ(r.exit_code, c.code) << c.text << "\n" << r.combined;
    EXPECT_THAT(r.combined, HasSubstr(c.text));
    EXPECT_TRUE(sim->Requests().empty()) << c.text;
  }
}

TEST_F(AppTest, HelpSaysWhatTheFlagsDo) {
  auto help = Child(Args({"--help"})).Wait().combined;
  EXPECT_THAT(help, HasSubstr("The port on which to serve /healthz, /readyz and /metrics over HTTPS, to any client: "
                              "no authentication or authorization."));
  EXPECT_THAT(help, HasSubstr("It runs only with a provider that offers routes"));
  // No help text sends the reader to a flag the program refuses.
  EXPECT_THAT(help, Not(HasSubstr("allocate-node-cidrs")));
}

TEST_F(AppTest, ServesDiagnosticsAndSkipsRoutes) {
  int port = FreePort();
  Child child(Args({"--cloud-provider=fake", "--leader-elect=false", "--bind-address=127.0.0.1",
                    "--secure-port=" + std::to_string(port)}));
  httplib::SSLClient cli("127.0.0.1", port);
  // The endpoint's certificate is self-signed, so the client could not verify it.
  cli.enable_server_certificate_verification(false);
  // Until the child listens, Get returns an empty result, so `r` is tested before it is read.
  ASSERT_TRUE(Eventually([&] {
    auto r = cli.Get("/healthz");
    return r && r->status == 200 && r->body == "ok";
  }));
  auto ready = cli.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "ok");
  auto metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The series is present with value 0 although leader election is off.
  EXPECT_THAT(metrics->body, HasSubstr("leader_election_master_status{name=\"cloud-controller-manager\"} 0"));
  // The controllers run: a Service gets its balancer.
  ASSERT_TRUE(sim->Create("services", ServiceJson("web")));
  // Also makes sure that the service queue and the API client have done work before the metrics
  // are read again.
  ASSERT_TRUE(Eventually([&] {
    auto s = sim->Get("services", "default", "web");
    return s && s->contains(json::json_pointer("/status/loadBalancer/ingress"));
  }));
  // Beside its own series: the process, the controllers' queues and the API client's requests.
  metrics = cli.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The leading newline ties each name to the start of a line, so the HELP and TYPE lines do not
  // match; the closing space means a value follows.
  for (const char* series : {"\nprocess_cpu_seconds_total ", "\nprocess_open_fds ", "\nprocess_start_time_seconds ",
                             "\nworkqueue_adds_total{name=\"service\"} ", "\nworkqueue_depth{name=\"service\"} ",
                             "\nworkqueue_work_duration_seconds_count{name=\"service\"} ",
                             "\nrest_client_requests_total{code=\"200\",verb=\"GET\"} ",
                             "\nrest_client_request_duration_seconds_count{code=\"200\",verb=\"GET\"} "}) {
    EXPECT_THAT(metrics->body, HasSubstr(series));
  }
  // The output becomes available only when the process has ended, so the child is stopped before
  // its log is read.
  child.Kill();
  auto out = child.Wait().combined;
  EXPECT_THAT(out, HasSubstr("configure-cloud-routes is set, but cloud provider does not support routes"));
  EXPECT_THAT(out, HasSubstr("Skipping \"route\""));
  EXPECT_THAT(out, HasSubstr("Started \"service\""));
}

TEST_F(AppTest, LeadershipHandsOverAndALostLeaseExitsOne) {
  // Short timings keep the test quick: a lease left unrenewed expires after 1s. Port 0 keeps the
  // two children from asking for the same port.
  std::vector<std::string> le = {"--cloud-provider=fake", "--secure-port=0", "--leader-elect-lease-duration=1s",
                                 "--leader-elect-renew-deadline=600ms", "--leader-elect-retry-period=100ms"};
  Child a(Args(le));
  ASSERT_TRUE(Eventually([&] { return !LeaseHolder().empty(); }));
  std::string first = LeaseHolder();
  Child b(Args(le));
  // 300ms spans about three retry periods, enough for b to have tried and failed to take the
  // lease.
  std::this_thread::sleep_for(300ms);  // b campaigns while a renews
  EXPECT_EQ(LeaseHolder(), first);
  EXPECT_FALSE(b.Done());
  a.Kill();
  auto out_a = a.Wait().combined;
  // An empty holder does not count as a handover; a name other than the first has to appear.
  ASSERT_TRUE(Eventually([&] { return !LeaseHolder().empty() && LeaseHolder() != first; }));

  // Initialize, then the controllers, only once leading.
  auto acquired = out_a.find("successfully acquired lease");
  auto init = out_a.find("fake cloud initialized");
  auto started = out_a.find("Started \"service\"");
  ASSERT_NE(acquired, std::string::npos) << out_a;
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(acquired, init);
  EXPECT_LT(init, started);

  // Renewals fail from now on: b gives up the lead and exits with status 1.
  sim->InjectFault({.type = kubesim::FaultType::kInternalError, .verb = "update", .resource = "leases", .times = -1});
  // Needs no Kill: the child has to end by itself once it cannot renew.
  auto rb = b.Wait();
  EXPECT_EQ(rb.exit_code, 1) << rb.combined;
  EXPECT_THAT(rb.combined, HasSubstr("leaderelection lost"));
}

}  // namespace
}  // namespace cloudprovider::testing

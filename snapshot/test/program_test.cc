// The tarnwick binary: flags, exit statuses, the wait for the snapshot group, diagnostics over
// HTTP, interrupts and leader election, against kube-sim.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testsupport/eventually.h"
#include "testsupport/spawn.h"
#include "kube/meta.h"
#include "kubesim/server.h"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the real tarnwick binary as a child process against an in-process kube-sim and judges it
// from outside: by exit status, log text, HTTP answers and the requests and Leases the server saw.
// A child's output goes to files that can be read while it still runs, so tests poll the log for a
// line before taking the next step. Children are locals of the test bodies and are killed and
// reaped there, before the fixture stops the server. Tests that change the server's state or send
// signals depend on that waiting, as the child gives no other sign of its progress.
class Program {
 public:
  // The process id and the counter together give each child its own directory, so two children in
  // one test, or two test processes at once, do not share output files.
  Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    dir_ = fs::temp_directory_path() /
           ("tarnwick-test-" + std::to_string(getpid()) + "-" + std::to_string(++seq_));
    fs::create_directories(dir_);
    std::vector<std::string> argv{TARNWICK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::SpawnArgs spawn(std::move(argv), env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The child must see SIGINT with its default action, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // posix_spawn ignores the default-signal set and the mask above unless these flags name them.
    // The empty mask matters as much as the default action: a blocked SIGINT would stay pending
    // and the interrupt tests would time out.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    EXPECT_EQ(posix_spawn(&pid_, TARNWICK_BINARY, &fa, &attr, spawn.argv(), spawn.envp()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // Kills only a child that has not been reaped, because the system may hand a reaped process id
  // to another process. The Wait after the kill collects the child so that no zombie is left, and
  // the output directory goes last, once nothing writes to it.
  ~Program() {
    if (!status_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status (-signal for a signal), or nullopt when still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A status is collected once and kept: waitpid cannot report the same child again, so later
    // calls skip the loop and return the stored value.
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // An exit with 255 gives 255, while death by SIGKILL, signal 9, gives -9. Exit statuses
        // are 0 to 255, so the two kinds cannot be confused.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        break;
      }
      // Tested after waitpid, so even a limit of zero polls the child once.
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  std::string Out() const { return Read("out"); }
  std::string Err() const { return Read("err"); }

 private:
  // Opens the file anew on each call and returns what the child has written so far, which lets
  // Eventually poll a growing log. A file that cannot be opened reads as empty.
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int seq_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Binds to port 0 on loopback, which makes the kernel pick an unused port, and asks the socket
// which one it got. The socket is closed before returning so that the program under test can bind
// the port itself, or a client can find it closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

using testsupport::Eventually;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    kubeconfig_ = fs::temp_directory_path() / ("tarnwick-kc-" + std::to_string(getpid()));
    ASSERT_TRUE(sim_.WriteKubeconfig(kubeconfig_));
  }
  void TearDown() override {
    sim_.Stop();
    std::error_code ec;
    fs::remove(kubeconfig_, ec);
  }
  // Counts list requests by the end of the path. The slash and the suffix match keep
  // volumesnapshots apart from volumesnapshotcontents, and a GET of a single object ends in that
  // object's name. Watches use the same path as lists, so they are told apart by the query.
  int ListsOf(const std::string& resource) const {
    int n = 0;
    for (const auto& r : sim_.Requests())
      if (r.method == "GET" && r.path.ends_with("/" + resource) &&
          r.query.find("watch") == std::string::npos)
        ++n;
    return n;
  }
  kubesim::Server sim_;
  std::string kubeconfig_;
};

TEST(ProgramFlags, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output, when checked
  };
  // One or two dashes introduce a flag alike, and a flag before -version does not stop it from
  // printing. An unknown flag and a value that is not a number both end with 2, whereas asking for
  // help counts as success.
  const std::vector<Case> cases{
      {{"-version"}, 0, std::string(TARNWICK_BINARY) + " v6.3.0\n"},
      {{"--worker-threads=3", "-version"}, 0, std::string(TARNWICK_BINARY) + " v6.3.0\n"},
      {{"-no-such-flag"}, 2, ""},
      {{"-worker-threads=many"}, 2, ""},
      {{"-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    Program p(c.args);
    EXPECT_EQ(p.Wait(20s), c.status) << c.args[0];
    // An empty expectation means that the output is not compared. Where it is compared, standard
    // error must be empty too, so the version goes to standard output alone.
    if (!c.out.empty()) {
      EXPECT_EQ(p.Out(), c.out);
      EXPECT_EQ(p.Err(), "");
    }
  }
}

TEST_F(ProgramTest, BurstOfZeroFailsTheStart) {
  Program p({"-kubeconfig", kubeconfig_, "-kube-api-burst=0"});
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(
      p.Err().find(
          "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to "
          "greater than 0"),
      std::string::npos)
      << p.Err();
}

TEST_F(ProgramTest, RefusedSettingsEndTheStartWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The health path is refused for metrics only in combination with -leader-election, since the
  // election's health check is served there. The two timing cases break the required order: lease
  // duration above renew deadline, and renew deadline above the retry period times its jitter
  // factor. Path errors end with 1, election errors with 255.
  const std::vector<Case> cases{
      {{"-http-endpoint=127.0.0.1:0", "-metrics-path="}, 1, "Failed to prepare metrics path: "},
      {{"-http-endpoint=127.0.0.1:0", "-metrics-path=metrics"},
       1,
       "Failed to prepare metrics path: "},
      {{"-leader-election", "-http-endpoint=127.0.0.1:0", "-metrics-path=/healthz/leader-election"},
       1,
       "Failed to prepare metrics path: "},
      {{"-leader-election", "-leader-election-renew-deadline=20s"},
       255,
       "failed to initialize leader election: leaseDuration must be greater than renewDeadline"},
      {{"-leader-election", "-leader-election-retry-period=9s"},
       255,
       "failed to initialize leader election: renewDeadline must be greater than "
       "retryPeriod*JitterFactor"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-kubeconfig", kubeconfig_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program p(args, {"POD_NAMESPACE=default"});
    EXPECT_EQ(p.Wait(20s), c.status) << c.args.back() << "\n" << p.Err();
    EXPECT_NE(p.Err().find(c.message), std::string::npos) << c.args.back() << "\n" << p.Err();
  }
}

TEST_F(ProgramTest, AbsentSnapshotGroupEndsTheStartAfterItsAttempts) {
  sim_.SetSnapshotGroupEnabled(false);
  Program p({"-kubeconfig", kubeconfig_, "-retry-crd-interval-max=1s"});
  EXPECT_EQ(p.Wait(30s), 1);
  // Counted after the program has ended, so no further request can arrive. The exact number pins
  // how many attempts are made before giving up; watches are left out of it.
  EXPECT_EQ(ListsOf("volumesnapshots"), 6);
  EXPECT_NE(
      p.Err().find(
          "Exiting due to failure to ensure CRDs exist during startup: timed out waiting for the "
          "condition"),
      std::string::npos)
      << p.Err();
}

// The texts of the log's error lines, without their headers.
std::vector<std::string> ErrorTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Takes the first "] " as the end of the header, so brackets later in the message survive. For
    // example "E0102 03:04:05.000000 7 main.cc:10] no [x] here" gives "no [x] here". Lines of
    // other severities, and lines without a header, are dropped.
    auto end = line.find("] ");
    if (line.rfind('E', 0) == 0 && end != std::string::npos) texts.push_back(line.substr(end + 2));
  }
  return texts;
}

TEST_F(ProgramTest, StartFailuresNameTheirCause) {
  const std::string last =
      "Exiting due to failure to ensure CRDs exist during startup: timed out waiting for the condition";
  const std::string cause = "The snapshot resources could not be listed: ";
  // A port that nothing listens on.
  const int port = FreePort();
  const std::string closed = kubeconfig_ + "-closed";
  // The stream is a temporary, so the file is complete and closed before a child reads it. It
  // differs from the normal kubeconfig in pointing at the port that has no listener.
  std::ofstream(closed) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: http://127.0.0.1:"
                        << port << "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\nusers:\n- name: u\n"
                        << "  user: {}\ncurrent-context: c\n";
  struct Case {
    std::string name;
    std::string kubeconfig;
    bool groupServed;
    std::optional<kubesim::FaultType> fault;  // on every list of `resource`
    std::string resource;
    std::string want;  // the line before the last; empty: a list error is the line before
  };
  const std::vector<Case> cases{
      {"unreachable", closed, true, std::nullopt, "",
       cause + "the API server could not be reached (GET http://127.0.0.1:" + std::to_string(port) +
           "/apis/snapshot.storage.k8s.io/v1/volumesnapshots: Couldn't connect to server); check the server of "
           "--kubeconfig, or the in-cluster configuration"},
      {"group not served", kubeconfig_, false, std::nullopt, "",
       cause + "the API server does not serve v1 volumesnapshots of snapshot.storage.k8s.io (the server could "
                "not find the requested resource); apply deploy/snapshot-crds.yaml"},
      {"forbidden", kubeconfig_, true, kubesim::FaultType::kForbidden, "volumesnapshotclasses",
       cause + "the API server refused to list v1 volumesnapshotclasses (volumesnapshotclasses.snapshot.storage."
                "k8s.io is forbidden: User \"system:anonymous\" cannot list resource \"volumesnapshotclasses\" in API "
                "group \"snapshot.storage.k8s.io\" at the cluster scope); grant the user of --kubeconfig, or the Pod's "
                "service account, list and watch on the snapshot.storage.k8s.io resources (deploy/tarnwick.yaml)"},
      {"another answer", kubeconfig_, true, kubesim::FaultType::kInternalError, "volumesnapshotcontents", ""},
  };
  for (const auto& c : cases) {
    // The server is shared by all cases, so both the group setting and the faults are set afresh
    // each time; otherwise the forbidden fault would still be in force for the case after it.
    sim_.SetSnapshotGroupEnabled(c.groupServed);
    sim_.ClearFaults();
    if (c.fault) {
      kubesim::Fault f;
      f.type = *c.fault;
      f.verb = "list";
      f.resource = c.resource;
      // The fault has to outlast every retry, or a later attempt would succeed and the program
      // would start.
      f.times = -1;
      sim_.InjectFault(f);
    }
    Program p({"-kubeconfig", c.kubeconfig, "-retry-crd-interval-max=150ms"});
    EXPECT_EQ(p.Wait(30s), 1) << c.name;
    const auto errors = ErrorTexts(p.Err());
    // Stops the test here when there are fewer than two error lines, because the index size() - 2
    // below would be out of range.
    ASSERT_GE(errors.size(), 2u) << c.name << "\n" << p.Err();
    EXPECT_EQ(errors.back(), last) << c.name;
    const std::string& before = errors[errors.size() - 2];
    // For an answer with no specific explanation, the line before the last must be the plain list
    // error, so only its start is compared; the rest depends on the server's reply.
    if (c.want.empty()) {
      EXPECT_EQ(before.rfind("Failed to list v1 volumesnapshotcontents with error=", 0), 0u) << c.name << ": " << before;
    } else {
      EXPECT_EQ(before, c.want) << c.name;
    }
  }
  fs::remove(closed);
}

TEST_F(ProgramTest, AppearingGroupThenMetricsAndInterrupt) {
  sim_.SetSnapshotGroupEnabled(false);
  const int port = FreePort();
  Program p({"-kubeconfig", kubeconfig_, "-http-endpoint", "127.0.0.1:" + std::to_string(port)});
  // Waits until the program has asked for the absent group at least once. Enabling the group
  // earlier could let the first attempt succeed, and the retry would go untested.
  ASSERT_TRUE(Eventually([&] { return ListsOf("volumesnapshots") >= 1; })) << p.Err();
  sim_.SetSnapshotGroupEnabled(true);
  httplib::Client http("127.0.0.1", port);
  std::string body;
  ASSERT_TRUE(Eventually([&] {
    auto r = http.Get("/metrics");
    if (!r || r->status != 200) return false;
    body = r->body;
    return true;
  }));
  EXPECT_NE(
      body.find(
          "# HELP tarnwick_operations_in_flight [ALPHA] Total number of operations in flight"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find("process_start_time_seconds"), std::string::npos);
  auto other = http.Get("/healthz/leader-election");
  ASSERT_TRUE(other);
  // Without -leader-election the health path is not registered, although the same server answers
  // /metrics.
  EXPECT_EQ(other->status, 404);
  // Let the controller start before the interrupt.
  ASSERT_TRUE(Eventually([&] { return p.Err().find("Starting tarnwick") != std::string::npos; }));
  // Beside the operation metrics: the process, both queues and the API client's requests, each
  // family once (the start time comes from the manager's own registry).
  ASSERT_TRUE(Eventually([&] {
    // Each poll replaces body, so the failure message shows the latest answer and the checks below
    // use the sample that satisfied the wait.
    auto r = http.Get("/metrics");
    body = r ? r->body : "";
    return body.find("rest_client_requests_total{code=\"200\",verb=\"GET\"}") != std::string::npos;
  })) << body;
  // The leading newline ties each match to the start of a sample line, so a HELP or TYPE line that
  // mentions the name does not count.
  for (const char* series : {"\nprocess_cpu_seconds_total ", "\nprocess_resident_memory_bytes ",
                             "\nworkqueue_depth{name=\"tarnwick-snapshot\"} ",
                             "\nworkqueue_depth{name=\"tarnwick-content\"} "}) {
    EXPECT_NE(body.find(series), std::string::npos) << series << "\n" << body;
  }
  for (const char* family : {"# TYPE process_start_time_seconds ", "# TYPE workqueue_depth "}) {
    auto first = body.find(family);
    EXPECT_NE(first, std::string::npos) << family;
    // Looks for a second copy just past the first. If the first search failed, npos + 1 wraps to 0
    // and this one finds nothing either, so only the check above reports it.
    EXPECT_EQ(body.find(family, first + 1), std::string::npos) << family << " twice";
  }
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  EXPECT_NE(p.Err().find("Metrics server successfully shutdown"), std::string::npos) << p.Err();
}

TEST_F(ProgramTest, BusyEndpointIsFatal) {
  httplib::Server blocker;
  int port = blocker.bind_to_any_port("127.0.0.1");
  // The blocker is declared before the child and so outlives it, holding the port for as long as
  // the child may try to listen there.
  Program p({"-kubeconfig", kubeconfig_, "-http-endpoint", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(p.Wait(20s), 255);
  EXPECT_NE(p.Err().find("failed to listen on address[127.0.0.1:" + std::to_string(port) + "]"),
            std::string::npos)
      << p.Err();
}

TEST_F(ProgramTest, LeaderKeepsTheLeaseAndHealthAfterAnInterrupt) {
  ASSERT_TRUE(sim_.Create(
      "namespaces",
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tarnwick-ns"}}}}));
  const int port = FreePort();
  Program p({"-kubeconfig", kubeconfig_, "-leader-election", "-leader-election-lease-duration=2s",
             "-leader-election-renew-deadline=1s", "-leader-election-retry-period=200ms",
             "-http-endpoint", "127.0.0.1:" + std::to_string(port)},
            {"POD_NAMESPACE=tarnwick-ns"});
  ASSERT_TRUE(Eventually([&] {
    return sim_.Get("leases", "tarnwick-ns", "tarnwick-leader").has_value();
  })) << p.Err();
  ASSERT_TRUE(Eventually([&] { return p.Err().find("Starting tarnwick") != std::string::npos; }));
  httplib::Client http("127.0.0.1", port);
  auto h = http.Get("/healthz/leader-election");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "ok");

  p.Signal(SIGINT);
  ASSERT_TRUE(Eventually([&] { return p.Err().find("Shutting tarnwick") != std::string::npos; }));
  // Read once the shutdown line is in the log, so a change seen later shows a renewal made after
  // the workers were told to stop.
  auto before = (*sim_.Get("leases", "tarnwick-ns", "tarnwick-leader"))["spec"]["renewTime"];
  p.Signal(SIGINT);
  // The wait serves two ends: the process must survive the second interrupt, and 1s covers five
  // retry periods of 200ms, enough for renewTime to move on. The destructor later kills the child,
  // which does not end by itself here.
  EXPECT_FALSE(p.Wait(1s).has_value()) << "an interrupt while leading ends nothing but the workers";
  auto after = (*sim_.Get("leases", "tarnwick-ns", "tarnwick-leader"))["spec"]["renewTime"];
  EXPECT_NE(before, after);
  h = http.Get("/healthz/leader-election");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST_F(ProgramTest, InterruptBeforeLeadingEndsTheProcess) {
  ASSERT_TRUE(sim_.Create(
      "namespaces",
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tarnwick-ns"}}}}));
  Program leader({"-kubeconfig", kubeconfig_, "-leader-election"},
                 {"POD_NAMESPACE=tarnwick-ns", "HOSTNAME=node-a"});
  // The first instance must hold the Lease before the second starts; otherwise the second could
  // win and would not be waiting when it is interrupted.
  ASSERT_TRUE(Eventually([&] { return leader.Err().find("Starting tarnwick") != std::string::npos; }))
      << leader.Err();
  Program waiting({"-kubeconfig", kubeconfig_, "-leader-election"},
                  {"POD_NAMESPACE=tarnwick-ns", "HOSTNAME=node-b"});
  ASSERT_TRUE(Eventually([&] {
    return waiting.Err().find("attempting to acquire leader lease") != std::string::npos;
  }));
  waiting.Signal(SIGINT);
  // A negative status means that the signal itself ended the process, here -2, unlike the orderly
  // exit with 0 that an interrupt brings when no election is used.
  EXPECT_EQ(waiting.Wait(5s), -SIGINT);
}

TEST_F(ProgramTest, SecondInstanceTakesOverWhenTheLeaderDies) {
  ASSERT_TRUE(sim_.Create(
      "namespaces",
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tarnwick-ns"}}}}));
  const std::vector<std::string> args{"-kubeconfig",
                                      kubeconfig_,
                                      "-leader-election",
                                      "-leader-election-lease-duration=1s",
                                      "-leader-election-renew-deadline=500ms",
                                      "-leader-election-retry-period=100ms"};
  auto a = std::make_unique<Program>(
      args, std::vector<std::string>{"POD_NAMESPACE=tarnwick-ns", "HOSTNAME=node.a"});
  // Gives an empty string both when the Lease does not exist yet and when it names no holder, so
  // the polls below can compare without checking first.
  auto holder = [&] {
    auto l = sim_.Get("leases", "tarnwick-ns", "tarnwick-leader");
    return l ? (*l)["spec"].value("holderIdentity", "") : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return holder() == "node-a"; })) << a->Err();
  Program b(args, {"POD_NAMESPACE=tarnwick-ns", "HOSTNAME=node.b"});
  ASSERT_TRUE(Eventually(
      [&] { return b.Err().find("attempting to acquire leader lease") != std::string::npos; }));
  // Three retry periods of 100ms, in which the second instance could have started its work if the
  // Lease did not hold it back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.Err().find("Starting tarnwick"), std::string::npos) << "only the leader acts";
  EXPECT_NE(a->Err().find("Starting tarnwick"), std::string::npos);

  // SIGKILL cannot be caught, so the leader has no chance to release the Lease and the second
  // instance has to wait for it to expire. Reaping the child then proves it dead, which makes the
  // renewTime read next its last.
  a->Signal(SIGKILL);
  ASSERT_EQ(a->Wait(5s), -SIGKILL);
  const auto lastRenew =
      (*sim_.Get("leases", "tarnwick-ns", "tarnwick-leader"))["spec"]["renewTime"];
  ASSERT_TRUE(Eventually([&] { return holder() == "node-b"; }, 30s)) << b.Err();
  // The other may only acquire once the dead leader's last renewal has run out.
  const auto acquired =
      (*sim_.Get("leases", "tarnwick-ns", "tarnwick-leader"))["spec"]["acquireTime"];
  EXPECT_GE(*kube::ParseTime(acquired.get<std::string>()) -
                *kube::ParseTime(lastRenew.get<std::string>()),
            1s)
      << lastRenew << " " << acquired;
  // Polled separately, because the holder changes on the server before the new leader has logged
  // that it starts.
  ASSERT_TRUE(Eventually([&] { return b.Err().find("Starting tarnwick") != std::string::npos; }));
}

}  // namespace

// Drives the server with the real kubectl, where it is installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "testsupport/eventually.h"
#include "kubesim/server.h"

// posix_spawn takes the child's environment as an argument, and passing this one gives kubectl the
// same environment as the test.
extern char** environ;

namespace kubesim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// KUBECTL (a path, or a name looked up on the PATH), else the kubectl on the PATH; empty when
// there is no such executable.
std::string FindKubectl() {
  const char* env = getenv("KUBECTL");
  // A KUBECTL that is set but empty counts as unset.
  std::string name = env && *env ? env : "kubectl";
  // A name with a slash is a path and gets no PATH lookup, so a wrong path in KUBECTL skips the
  // tests instead of running some other kubectl.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    // An empty PATH entry stands for the current directory: ":/usr/bin" tries "./kubectl" first,
    // then "/usr/bin/kubectl".
    std::string p = (d.empty() ? "." : d) + "/" + name;
    // Directories usually have the execute bit too, so access() alone would accept a directory
    // named kubectl.
    if (access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p)) return p;
  }
  return "";
}

// The status is kubectl's exit code, 128 when a signal ended it, or -1 when it could not be
// started or had to be killed. A check for "not 0" therefore passes for all three kinds of
// failure.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as empty text, so the watch test can poll an output file at
// any moment.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own server and temporary directory. The directory holds the kubeconfig, the
// manifests, kubectl's cache and its output; Spawn and Wait find the output files through a shared
// tag.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl = FindKubectl();
    // Skipping here also skips the test body, but TearDown still runs, with dir empty and no
    // server.
    if (kubectl.empty()) GTEST_SKIP() << "no kubectl (neither KUBECTL nor the PATH names an executable one)";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kubesim-kubectl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    StartServer({});
  }
  void TearDown() override {
    sim.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // SetUp calls this for the default server, and a test may call it again with other options: the
  // old server is destroyed and the kubeconfig overwritten, so later kubectl runs reach the new
  // one.
  void StartServer(Options o) {
    sim = std::make_unique<Server>(o);
    ASSERT_TRUE(sim->Start().has_value());
    kubeconfig = dir + "/kubeconfig";
    ASSERT_TRUE(sim->WriteKubeconfig(kubeconfig).has_value());
  }
  std::string File(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // kubectl is given the path.
    std::ofstream(p) << text;
    return p;
  }
  // Starts kubectl and returns without waiting, or returns -1. Output goes to <tag>.out and
  // <tag>.err in dir, so two processes running at once need different tags; Kubectl uses "run",
  // the watch test "watch".
  pid_t Spawn(std::vector<std::string> args, const std::string& tag) {
    // The private cache directory keeps discovery data from other clusters or earlier tests out of
    // this run, and leaves the user's own cache alone.
    std::vector<std::string> full = {kubectl, "--kubeconfig", kubeconfig, "--cache-dir", dir + "/cache"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `full`, so it must be complete by now and stay
    // unchanged until posix_spawn returns.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With /dev/null as its input, kubectl cannot block on a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC makes each run replace the output of the previous run with the same tag.
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // FindKubectl has already resolved the path, so no PATH search is needed here. Errors come
    // back as the return value, not in errno.
    int rc = posix_spawn(&pid, kubectl.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  // Polls without blocking, 6000 times with 10 ms between, so for about a minute at the least.
  // Then it reads whatever output there is, also for a process it had to kill.
  Outcome Wait(pid_t pid, const std::string& tag) {
    Outcome r;
    // A guard against a hung kubectl, not a timing check.
    for (int i = 0; i < 6000; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // A negative status means the process was never reaped. The blocking waitpid after the kill
    // leaves no zombie, and makes sure nothing is still writing to the files read below.
    if (r.status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    r.out = ReadFile(dir + "/" + tag + ".out");
    r.err = ReadFile(dir + "/" + tag + ".err");
    return r;
  }
  Outcome Kubectl(std::vector<std::string> args) {
    pid_t pid = Spawn(std::move(args), "run");
    // The empty Outcome has status -1, so a failed start shows up as a failed run in the caller's
    // checks.
    if (pid < 0) return {};
    return Wait(pid, "run");
  }
  // Whether this kubectl's patch writes subresources (`--subresource`, not in the oldest ones).
  bool PatchTakesSubresource() {
    // Goes by the help text rather than a version number; a help run that fails counts as no
    // support.
    Outcome h = Kubectl({"patch", "--help"});
    return h.status == 0 && h.out.find("--subresource") != std::string::npos;
  }
  std::string kubectl, dir, kubeconfig;
  std::unique_ptr<Server> sim;
};

// "8080" must occur just once in this text, because ApplyGetAndReapply changes the target port by
// replacing the first match.
const char* kServiceYaml = R"(apiVersion: v1
kind: Service
metadata:
  name: web
  labels: {app: web}
spec:
  type: LoadBalancer
  selector: {app: web}
  ports:
  - name: http
    port: 80
    targetPort: 8080
)";

// The node brings its status along at creation, and the test reads the Ready condition back from
// the stored object.
const char* kNodeYaml = R"(apiVersion: v1
kind: Node
metadata:
  name: node-1
  labels: {kubernetes.io/hostname: node-1}
spec:
  providerID: ""
status:
  conditions:
  - type: Ready
    status: "True"
)";

// Applies the same service three times: new, identical, then with another target port. kubectl
// must report created, unchanged and configured in turn.
TEST_F(KubectlTest, ApplyGetAndReapply) {
  auto svc = File("svc.yaml", kServiceYaml);
  Outcome a = Kubectl({"apply", "-f", svc});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "service/web created\n");
  Outcome n = Kubectl({"apply", "-f", File("node.yaml", kNodeYaml)});
  ASSERT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(n.out, "node/node-1 created\n");

  Outcome g = Kubectl({"get", "service", "web", "-o", "json"});
  ASSERT_EQ(g.status, 0) << g.err;
  json obj = json::parse(g.out);
  EXPECT_EQ(obj["spec"]["type"], "LoadBalancer");
  // kubectl apply keeps the applied manifest in this annotation and works out the next apply's
  // patch from it, so the server has to store it.
  EXPECT_TRUE(obj["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
  Outcome jp = Kubectl({"get", "nodes", "-o", "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(jp.out, "node-1");
  Outcome st = Kubectl({"get", "node", "node-1", "-o", "jsonpath={.status.conditions[0].type}"});
  EXPECT_EQ(st.out, "Ready");

  Outcome same = Kubectl({"apply", "-f", svc});
  EXPECT_EQ(same.out, "service/web unchanged\n") << same.err;
  std::string changed = kServiceYaml;
  changed.replace(changed.find("8080"), 4, "9090");
  // Forgets the requests so far, so that the loop below sees those of the third apply only.
  sim->ClearRequests();
  Outcome re = Kubectl({"apply", "-f", File("svc2.yaml", changed)});
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_EQ(re.out, "service/web configured\n");
  bool smp = false;
  for (const auto& r : sim->Requests())
    if (r.verb == "patch" && r.content_type.find("strategic-merge-patch") != std::string::npos) smp = true;
  EXPECT_TRUE(smp);
  auto stored = sim->Get("services", "default", "web").value();
  EXPECT_EQ(stored["spec"]["ports"][0]["targetPort"], 9090);
  // Creation gives generation 1, the identical apply must not raise it, and the one spec change
  // makes it 2.
  EXPECT_EQ(stored["metadata"]["generation"], 2);

  // Without -o, kubectl prints a table. Ages and column widths vary, so only single words are
  // looked for.
  Outcome table = Kubectl({"get", "services"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("NAME"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("AGE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("web"), std::string::npos) << table.out;
}

TEST_F(KubectlTest, SnapshotObjectsAndTheirAbsence) {
  auto file = File("vs.yaml", R"(apiVersion: snapshot.storage.k8s.io/v1
kind: VolumeSnapshotClass
metadata:
  name: fast
driver: disk.example.com
deletionPolicy: Delete
---
apiVersion: snapshot.storage.k8s.io/v1
kind: VolumeSnapshot
metadata:
  name: snap-1
spec:
  volumeSnapshotClassName: fast
  source:
    persistentVolumeClaimName: data
)");
  Outcome c = Kubectl({"apply", "-f", file});
  ASSERT_EQ(c.status, 0) << c.err;
  Outcome g = Kubectl({"get", "volumesnapshots", "-o", "jsonpath={.items[0].spec.source.persistentVolumeClaimName}"});
  EXPECT_EQ(g.out, "data") << g.err;
  // "vs" is a short name, which kubectl can resolve only through the server's discovery data.
  Outcome l = Kubectl({"label", "vs", "snap-1", "a=b"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(sim->Get("volumesnapshots", "default", "snap-1").value()["metadata"]["labels"]["a"], "b");
  Outcome t = Kubectl({"get", "volumesnapshotclasses"});
  EXPECT_NE(t.out.find("fast"), std::string::npos) << t.err;

  sim->SetSnapshotGroupEnabled(false);
  Outcome gone = Kubectl({"get", "volumesnapshots"});
  EXPECT_NE(gone.status, 0);
  // The exact error may depend on where the lookup fails, so the message only has to name the
  // resource.
  EXPECT_NE(gone.err.find("volumesnapshots"), std::string::npos) << gone.err;
}

TEST_F(KubectlTest, StatusPatchAndFinalizedDelete) {
  Outcome c = Kubectl({"create", "-f", File("svc.yaml", kServiceYaml)});
  ASSERT_EQ(c.status, 0) << c.err;
  const json status = json::parse(R"({"loadBalancer":{"ingress":[{"ip":"203.0.113.9"}]}})");
  sim->ClearRequests();
  if (PatchTakesSubresource()) {
    Outcome p = Kubectl({"patch", "service", "web", "--subresource=status", "--type=merge", "-p",
                         json{{"status", status}}.dump()});
    ASSERT_EQ(p.status, 0) << p.err;
  } else {
    // The same status goes in as a PUT of the whole object to the status subresource.
    std::cout << "note: " << kubectl << " has no `patch --subresource`; the status is written with "
              << "`kubectl replace --raw .../status`\n";
    RecordProperty("status_write", "replace --raw");
    Outcome g = Kubectl({"get", "service", "web", "-o", "json"});
    ASSERT_EQ(g.status, 0) << g.err;
    json obj = json::parse(g.out);
    obj["status"] = status;
    Outcome p = Kubectl({"replace", "--raw", "/api/v1/namespaces/default/services/web/status", "-f",
                         File("status.json", obj.dump())});
    ASSERT_EQ(p.status, 0) << p.err;
  }
  // Counts writes to the status subresource by either route; exactly one shows that the status did
  // not go in through the main object.
  int status_writes = 0;
  for (const auto& r : sim->Requests())
    if (r.subresource == "status" && (r.verb == "patch" || r.verb == "update")) ++status_writes;
  EXPECT_EQ(status_writes, 1);
  EXPECT_EQ(sim->Get("services", "default", "web").value()["status"]["loadBalancer"]["ingress"][0]["ip"], "203.0.113.9");
  Outcome ip = Kubectl({"get", "service", "web"});
  EXPECT_NE(ip.out.find("203.0.113.9"), std::string::npos) << ip.out;

  Outcome f = Kubectl({"patch", "service", "web", "--type=json", "-p",
                   R"([{"op":"add","path":"/metadata/finalizers","value":["example.com/hold"]}])"});
  ASSERT_EQ(f.status, 0) << f.err;
  // Without --wait=false kubectl would wait for the object to vanish, which the finalizer
  // prevents.
  Outcome d = Kubectl({"delete", "service", "web", "--wait=false"});
  ASSERT_EQ(d.status, 0) << d.err;
  Outcome ts = Kubectl({"get", "service", "web", "-o", "jsonpath={.metadata.deletionTimestamp}"});
  ASSERT_EQ(ts.status, 0) << ts.err;
  // The delete only marked the object: it can still be read and now has a deletion timestamp.
  EXPECT_FALSE(ts.out.empty());
  // Once deletion has begun, finalizers may be removed but not added.
  Outcome add = Kubectl({"patch", "service", "web", "--type=json", "-p",
                     R"([{"op":"add","path":"/metadata/finalizers/-","value":"example.com/late"}])"});
  EXPECT_NE(add.status, 0);
  EXPECT_NE(add.err.find("no new finalizers"), std::string::npos) << add.err;
  // Taking away the last finalizer completes the pending delete, with no second delete call.
  Outcome rm = Kubectl({"patch", "service", "web", "--type=json", "-p",
                    R"([{"op":"remove","path":"/metadata/finalizers/0"}])"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_FALSE(sim->Get("services", "default", "web").has_value());
  Outcome nf = Kubectl({"get", "service", "web"});
  EXPECT_NE(nf.status, 0);
  EXPECT_NE(nf.err.find("not found"), std::string::npos) << nf.err;
}

TEST_F(KubectlTest, WatchSeesEvents) {
  pid_t pid = Spawn({"get", "services", "-w", "-o", "name"}, "watch");
  ASSERT_GT(pid, 0);
  // The services are created only once the watch is open, so the expected lines come from watch
  // events and not from the initial list.
  testsupport::Eventually([&] { return sim->OpenWatches() != 0; }, 10s);
  ASSERT_EQ(sim->OpenWatches(), 1u);
  ASSERT_TRUE(sim->Create("services", json::parse(R"({"metadata":{"name":"a","namespace":"default"}})")).has_value());
  ASSERT_TRUE(sim->Create("services", json::parse(R"({"metadata":{"name":"b","namespace":"default"}})")).has_value());
  ASSERT_TRUE(sim->Create("services", json::parse(R"({"metadata":{"name":"c","namespace":"other"}})")).has_value());
  Outcome d = Kubectl({"delete", "service", "a"});
  ASSERT_EQ(d.status, 0) << d.err;
  // A dropped watch may lose what it had not yet sent (a client watches again from its last
  // version), so the watch ends once kubectl has printed every event.
  const std::string want = "service/a\nservice/b\nservice/a\n";
  testsupport::Eventually([&] { return ReadFile(dir + "/watch.out") == want; }, 10s);
  // Ending the stream on the server's side lets kubectl exit, so that Wait need not run to its
  // limit.
  sim->DropWatches();
  Outcome w = Wait(pid, "watch");
  EXPECT_EQ(w.out, want) << w.err;
}

// Swaps the fixture's server for one that demands a token, then checks both kubectl's message and
// the status of each recorded request.
TEST_F(KubectlTest, RequestsWithoutTheTokenAreRefused) {
  // kubectl sends a bearer token over TLS only, so here it goes without one.
  StartServer({.token = "tok-123"});
  Outcome r = Kubectl({"get", "namespaces"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("You must be logged in to the server"), std::string::npos) << r.err;
  for (const auto& q : sim->Requests()) EXPECT_EQ(q.status, 401) << q.path;
}

}  // namespace
}  // namespace kubesim

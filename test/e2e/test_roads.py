"""The three roads against the real programs, then faults, restarts, secrets and leader election."""

import ctypes
import datetime
import json
import os
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import crd  # noqa: E402
import harness  # noqa: E402
import rbac  # noqa: E402
import roads  # noqa: E402

QUIET = os.environ.get("OMBRIX_E2E_VERBOSE") != "1"


def say(text):
    if not QUIET:
        print("   ", text, flush=True)


def secrets_of_seed():
    acct = roads.SEED["accounts"][0]
    return {"api key": acct["apikey"], "secret key": acct["secretkey"], "CSI secret": roads.CSI_SECRET_VALUE}


# Grants that the programs' code uses on paths the roads do not take.
NOT_ON_THE_ROADS = [
    ("snapshot.storage.k8s.io", "volumesnapshotcontents", "update", ()),  # labelling an invalid content
]


class RoadCase(unittest.TestCase):
    """A fresh cloud and cluster per test."""

    refused_commands = ()  # commands the cloud account's role lacks

    def setUp(self):
        try:
            roads.need("ombrix-sim", "kube-sim")
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        if harness.no_kubectl():
            self.skipTest(harness.no_kubectl())
        self.stack = harness.Stack("e2e")
        self.addCleanup(self.stack.close)
        roads.start_stack(self.stack, say, refused=self.refused_commands)
        self.walk = roads.Walk(self.stack, say=say)

    def run_road(self, road, **kw):
        try:
            return road(self.walk, **kw)
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        except roads.RoadFailed as e:
            self.fail(f"{e}\n{self.program_logs()}")

    def program_logs(self):
        return "\n".join(f"--- {name}\n{harness.tail(text, 20)}" for name, text in self.stack.logs().items()
                         if name not in ("ombrix-sim", "kube-sim"))

    def assert_no_secrets(self):
        for name, text in self.stack.logs().items():
            for what, value in secrets_of_seed().items():
                self.assertNotIn(value, text, f"the {what} is in the log of {name}")

    def assert_requests_allowed(self, unused_for=()):
        """Every request a program made is allowed by its service account's rules in deploy/;
        for the accounts in unused_for, every verb granted was also used."""
        reqs = self.stack.kube.requests()
        by_user = {}
        for r in reqs:
            if r.get("user"):
                by_user.setdefault(r["user"], []).append(r)
        if not by_user:
            return "kube-sim's request log names no users"
        docs = rbac.load_deploy()
        for user, rs in by_user.items():
            parts = user.split(":")
            if parts[:2] != ["system", "serviceaccount"]:
                continue
            granted = rbac.rules_of(docs, parts[2], parts[3])
            denied = [(r["verb"], r["resource"], r.get("subresource"), r.get("namespace"), r.get("name"))
                      for r in rs if not rbac.allowed(granted, r)]
            self.assertEqual(denied, [], f"requests of {user} that deploy/ does not allow")
        for user in unused_for:
            parts = user.split(":")
            if user not in by_user:
                return f"kube-sim logged no request of {user}"
            unused = [u for u in rbac.unused(rbac.rules_of(docs, parts[2], parts[3]), by_user[user])
                      if u not in NOT_ON_THE_ROADS]
            self.assertEqual(unused, [], f"grants of {user} that no request used")
        return None


    def assert_snapshot_objects_valid(self):
        """Every snapshot object that was written (created, updated, its status set) and every
        one the cluster holds at the end validates against deploy/'s CRDs. Returns the count."""
        crds = crd.load()
        checked, faults = 0, []
        for r in self.stack.kube.requests():
            kind = crd.KIND_OF_RESOURCE.get(r.get("resource"))
            if r.get("group") != "snapshot.storage.k8s.io" or not kind or r.get("verb") not in ("create", "update"):
                continue
            if not 200 <= int(r.get("status") or 0) < 300 or not r.get("body"):
                continue
            obj = json.loads(r["body"])
            checked += 1
            for f in crd.validate_object(crds, obj, kind):
                faults.append(f"{r.get('user') or 'kubectl'} {r['verb']} {kind} {r.get('name') or ''}: {f}")
        for resource, kind in crd.KIND_OF_RESOURCE.items():
            scope = ["-A"] if kind == "VolumeSnapshot" else []
            listed = json.loads(self.stack.kubectl("get", resource, *scope, "-o", "json").stdout)
            for obj in listed.get("items", []):
                checked += 1
                faults += [f"{kind} {obj['metadata']['name']} as stored: {f}"
                           for f in crd.validate_object(crds, obj, kind)]
        self.assertEqual(faults, [])
        return checked


class Roads(RoadCase):
    def test_roads_then_secrets_and_rbac(self):
        ran, kept = [], None
        try:
            roads.road_load_balancer(self.walk)
            ran.append("ombrix-ccm")
            self.assertEqual(roads.leaks(self.walk), [])
        except roads.NotBuilt:
            pass
        except roads.RoadFailed as e:
            self.fail(f"road 1: {e}\n{self.program_logs()}")
        try:
            roads.road_volume(self.walk)
            kept = roads.road_snapshot(self.walk)
            ran.append("tarnwick")
            roads.clear_claims(self.walk)
            self.assertEqual(roads.leaks(self.walk, [kept["kept_snapshot"]], [kept["kept_content"]]), [])
        except roads.NotBuilt:
            pass
        except roads.RoadFailed as e:
            self.fail(f"roads 2 and 3: {e}\n{self.program_logs()}")
        if not ran:
            self.skipTest("no road's programs are built")
        if "tarnwick" in ran:
            self.assertGreater(self.assert_snapshot_objects_valid(), 3)
        self.assert_no_secrets()
        why = self.assert_requests_allowed(unused_for=[f"system:serviceaccount:{roads.NAMESPACE}:{p}" for p in ran])
        if why:
            self.skipTest(f"roads passed; RBAC not checked: {why}")


class WithoutTags(RoadCase):
    """The cloud account's role lacks the resource-tag commands: the balancer road is the same,
    every address goes with its Service, and the refusal is told once."""

    refused_commands = ("createTags", "deleteTags", "listTags")

    def test_load_balancer_road(self):
        self.run_road(roads.road_load_balancer)
        self.assertEqual(roads.leaks(self.walk), [])
        events = json.loads(self.stack.kubectl("get", "events", "-A", "-o", "json").stdout)["items"]
        warned = [(e["involvedObject"]["name"], e.get("count")) for e in events
                  if e.get("reason") == "OwnershipTagsUnavailable"]
        self.assertEqual(warned, [("web", 1)])
        refused = [r for r in self.stack.cloud.requests("createTags") if r["status"] == 432]
        self.assertGreater(len(refused), 0)
        # Every address associated went again: the Service's own with its deletion, those of
        # the refused SCTP Service with each failed attempt.
        self.assertEqual(len(self.stack.cloud.requests("associateIpAddress")),
                         len(self.stack.cloud.requests("disassociateIpAddress")))


class ControllerHalf(RoadCase):
    """Roads 2 and 3 as a host without root or loop devices runs them: no node agent."""

    def test_volume_and_snapshot_without_the_node(self):
        self.walk.node_half = False
        kept = None
        try:
            roads.road_volume(self.walk)
            kept = roads.road_snapshot(self.walk)
            roads.clear_claims(self.walk)
            self.assertGreater(self.assert_snapshot_objects_valid(), 3)
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        except roads.RoadFailed as e:
            self.fail(f"{e}\n{self.program_logs()}")
        self.assertEqual(self.walk.notes, ["controller half only (no root or loop devices)"])
        self.assertEqual(roads.leaks(self.walk, [kept["kept_snapshot"]], [kept["kept_content"]]), [])


class VpcTier(unittest.TestCase):
    """A Service whose nodes sit in a VPC tier gets network-ACL entries instead of firewall rules."""

    def test_ports_open_through_the_tier_acl(self):
        try:
            roads.need("ombrix-sim", "kube-sim", "ombrix-ccm")
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        if harness.no_kubectl():
            self.skipTest(harness.no_kubectl())
        stack = harness.Stack("e2e-vpc")
        self.addCleanup(stack.close)
        seed, tier = roads.vpc_seed(stack.dir / "vpc-seed.json")
        roads.start_stack(stack, say, seed=seed)
        walk = roads.Walk(stack, say=say)
        walk.start_ccm()

        def acl_ports():
            return sorted(int(a["startport"]) for a in walk.cloud("listNetworkACLs", "networkacl", listall="true",
                                                                    networkid=tier["id"]))
        try:
            stack.apply(roads.service())
            ip = walk.wait("Service web to get an external IP", lambda: roads.lb_ip(walk, "web"), 60)
            walk.wait("an ACL entry for port 80 in the tier's list", lambda: acl_ports() == [80], 30)
            self.assertEqual(roads.firewall_ports(walk, ip), [])
            entry = walk.cloud("listNetworkACLs", "networkacl", listall="true", networkid=tier["id"])[0]
            acl = [a for a in roads.SEED["acllists"] if a["name"] == tier["acl"]][0]
            self.assertEqual((entry["aclid"], entry["action"], entry["traffictype"], entry["cidrlist"]),
                             (acl["id"], "Allow", "Ingress", "0.0.0.0/0"))
            stack.kubectl("delete", "service", "web", "--wait=false")
            walk.wait("the ACL entry to go", lambda: acl_ports() == [], 60)
            walk.wait(f"{ip} to be released", lambda: ip not in roads.allocated_ips(walk), 30)
        except roads.RoadFailed as e:
            self.fail(f"{e}\n{harness.tail(stack.logs().get('ccm', ''), 30)}")
        self.assertEqual(roads.leaks(walk), [])


class Faults(RoadCase):
    """One in five API calls fails, watches drop and writes conflict: the roads still converge."""

    def setUp(self):
        super().setUp()
        self.stack.cloud.add_fault(kind="error", count=-1, rate=0.2, seed=11, errorcode=530,
                                   errortext="injected failure")
        self.stop = threading.Event()
        self.chaos = threading.Thread(target=self.kube_chaos, daemon=False)
        self.chaos.start()
        self.addCleanup(self.chaos.join)
        self.addCleanup(self.stop.set)
        self.walk.scale = 3.0
        self.walk.supervise = True
        self.stack.retry_conflicts = True

    def kube_chaos(self):
        tick = 0
        while not self.stop.wait(2):
            tick += 1
            try:
                self.stack.kube.drop_watches()
                # An unused conflict is cleared, since piled-up ones would fail every write, and
                # before the Nodes are touched, so that the touch does not use it up.
                self.stack.kube.clear_faults()
                # Kubelets touch their Nodes now and then; each touch lets the node controller retry.
                for node in ("node-1", "node-2"):
                    self.stack.kubectl("annotate", "node", node, f"e2e.example.com/heartbeat={tick}",
                                       "--overwrite", check=False)
                # Every third tick one write conflicts.
                if tick % 3 == 0:
                    self.stack.kube.add_fault(type="Conflict", verb=("update", "patch")[tick % 2], times=1)
            except Exception:
                pass  # kube-sim going away at the end of the test

    def assert_converged(self, kept=None):
        """With the faults stopped, nothing is left behind and no secret reached a log."""
        self.stop.set()
        self.stack.cloud.clear_faults()
        self.stack.kube.clear_faults()
        left = roads.leaks(self.walk, [kept["kept_snapshot"]] if kept else [],
                           [kept["kept_content"]] if kept else [])
        self.assertEqual(left, [])
        self.assert_no_secrets()

    def test_load_balancer_converges_and_leaks_nothing(self):
        self.run_road(roads.road_load_balancer)
        self.assert_converged()

    def test_volume_and_snapshot_converge_and_leak_nothing(self):
        self.run_road(roads.road_volume)
        kept = self.run_road(roads.road_snapshot)
        roads.clear_claims(self.walk)
        self.assert_converged(kept)


class Restarts(RoadCase):
    """Each program is killed and started again in the middle of its road."""

    def restart_on(self, key, step_prefix):
        def hook(text):
            p = self.walk.programs.get(key)
            if p and text.startswith(step_prefix) and p.starts == 1:
                p.kill()
                p.start()
        self.walk.on_step = hook

    def test_ccm_restart(self):
        self.restart_on("ccm", "change the Service port")
        self.run_road(roads.road_load_balancer)
        self.assertEqual(self.walk.programs["ccm"].starts, 2)
        self.assertEqual(roads.leaks(self.walk), [])

    def test_driver_and_tarnwick_restart(self):
        hooks = {"grow claim": "driver-controller", "delete snap-1": "tarnwick", "apply claim restored": "sidecars"}
        if self.walk.node_half:
            hooks["apply Pod app2"] = "driver-node"

        def hook(text):
            for prefix, key in hooks.items():
                p = self.walk.programs.get(key)
                if p and text.startswith(prefix) and p.starts == 1:
                    p.kill()
                    p.start()
        self.walk.on_step = hook
        self.run_road(roads.road_volume)
        kept = self.run_road(roads.road_snapshot)
        for key in hooks.values():
            self.assertEqual(self.walk.programs[key].starts, 2, key)
        roads.clear_claims(self.walk)
        self.assertEqual(roads.leaks(self.walk, [kept["kept_snapshot"]], [kept["kept_content"]]), [])


def micro_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")


def in_own_uts(hostname):
    """preexec_fn: the child gets a host name of its own (leader-election identities are host names)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def fn():
        if libc.unshare(0x04000000) != 0:  # CLONE_NEWUTS
            raise OSError(ctypes.get_errno(), "unshare")
        name = hostname.encode()
        if libc.sethostname(name, len(name)) != 0:
            raise OSError(ctypes.get_errno(), "sethostname")
    return fn


class LeaderElection(RoadCase):
    """Two replicas: only the Lease holder acts; the other takes over once the lease runs out."""
    LEASE = 3.0

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("two replicas on one host need host names of their own (root, UTS namespaces)")
        super().setUp()

    def replicas(self, keys, argv):
        for key in keys:
            self.walk.programs[key] = self.stack.spawn(key, argv, env={"POD_NAMESPACE": roads.NAMESPACE},
                                                       preexec_fn=in_own_uts(key))

    def holder(self, lease):
        obj = self.stack.get("lease", lease, namespace=roads.NAMESPACE)
        return (obj or {}).get("spec", {}).get("holderIdentity") or ""

    def leader_of(self, lease, keys):
        got = self.walk.wait(f"a holder of Lease {lease}", lambda: self.holder(lease), 30)
        leader = [k for k in keys if got.startswith(k)]
        self.assertEqual(len(leader), 1, f"holder {got} is none of {keys}")
        return leader[0], [k for k in keys if k != leader[0]][0]

    def take_over(self, lease, leader, other):
        self.walk.programs[leader].kill()
        last_renew = self.stack.get("lease", lease, namespace=roads.NAMESPACE)["spec"]["renewTime"]
        self.walk.wait(f"{other} to take Lease {lease}", lambda: self.holder(lease).startswith(other), 60)
        spec = self.stack.get("lease", lease, namespace=roads.NAMESPACE)["spec"]
        # The other replica may only acquire once the dead leader's last renewal has run out.
        waited = (micro_time(spec["acquireTime"]) - micro_time(last_renew)).total_seconds()
        self.assertGreaterEqual(waited, self.LEASE - 0.01, f"{other} took Lease {lease} before it ran out")
        # It tries once per retry period; twice the lease leaves room for a loaded machine.
        self.assertLess(waited, 2 * self.LEASE, f"{other} took Lease {lease} {waited:.1f}s after the last renewal")

    def test_ccm(self):
        try:
            roads.need("ombrix-ccm")
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        keys = ["ccm-a", "ccm-b"]
        self.replicas(keys, self.walk.ccm_argv(leader_elect=True, extra=[
            f"--leader-elect-lease-duration={self.LEASE:.0f}s", "--leader-elect-renew-deadline=2s",
            "--leader-elect-retry-period=500ms"]))
        leader, other = self.leader_of("cloud-controller-manager", keys)
        self.run_road(roads.road_load_balancer, start=False)
        self.assertIn("EnsureLoadBalancer(", self.walk.programs[leader].log())
        self.assertNotIn("EnsureLoadBalancer(", self.walk.programs[other].log())
        self.take_over("cloud-controller-manager", leader, other)
        self.stack.apply(roads.service("again", 81, 30081))
        self.walk.wait("Service again to get an IP from the new leader", lambda: roads.lb_ip(self.walk, "again"), 60)
        self.assertIn("EnsureLoadBalancer(", self.walk.programs[other].log())

    def test_tarnwick(self):
        try:
            roads.need("tarnwick", "ombrix-csi-driver", "csi-sidecars")
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        keys = ["tarnwick-a", "tarnwick-b"]
        self.replicas(keys, self.walk.tarnwick_argv(leader_election=True, extra=[
            f"--leader-election-lease-duration={self.LEASE:.0f}s", "--leader-election-renew-deadline=2s",
            "--leader-election-retry-period=500ms"]))
        leader, other = self.leader_of("tarnwick-leader", keys)
        self.run_road(roads.road_volume)
        self.run_road(roads.road_snapshot, start=False)
        self.assertIn("became leader, starting", self.walk.programs[leader].log())
        self.assertNotIn("snap-1", self.walk.programs[other].log())
        self.take_over("tarnwick-leader", leader, other)
        self.stack.apply(roads.SNAPSHOT.format(name="snap-3", cls="ombrix-delete", claim="data"))
        self.walk.wait("snap-3 to be ready under the new leader",
                       lambda: roads.snapshot_status(self.walk, "snap-3").get("readyToUse"), 60)
        self.assertIn("became leader, starting", self.walk.programs[other].log())


if __name__ == "__main__":
    unittest.main()


class FailedSnapshot(RoadCase):
    """A snapshot that the cloud fails after listing it backing up: the VolumeSnapshot says so."""

    def test_failed_snapshot_shows_its_error(self):
        self.walk.node_half = False  # no Pod mounts the claim
        self.run_road(roads.road_failed_snapshot)
        roads.clear_claims(self.walk, names=("data",))
        self.assertEqual(roads.leaks(self.walk), [])
        self.assert_no_secrets()

"""Each program as the first process (PID 1) of a PID namespace of its own, as in a container:
a termination signal ends it at once, a standby replica leads once the stopped leader's Lease
has run out, and a driver started again listens on its socket."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import roads  # noqa: E402
from test_roads import in_own_uts, micro_time  # noqa: E402

UNSHARE = shutil.which("unshare")
# Generous: the end is due at once; the bound only tells "ended" from "ignored the signal".
ENDS_WITHIN = 5.0
LEASE = 3.0


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class AsPid1:
    """A program run by `unshare --pid --fork`: the program is PID 1 of the new namespace."""

    def __init__(self, stack, name, argv, env=None, hostname=None):
        self.proc = stack.spawn(name, [UNSHARE, "--pid", "--fork", "--mount-proc", "--kill-child", *argv],
                                env=env, preexec_fn=in_own_uts(hostname) if hostname else None)
        self.name = name

    def pid(self):
        """The program's process id as this test sees it (unshare's only child)."""
        def child():
            p = self.proc.p.pid
            kids = [d for d in os.listdir("/proc") if d.isdigit() and parent_of(d) == p]
            if not kids:
                return None
            with open(f"/proc/{kids[0]}/status") as f:
                nspid = [line.split()[1:] for line in f if line.startswith("NSpid:")][0]
            return int(kids[0]) if nspid[-1] == "1" else None
        return harness.wait_for(f"{self.name} to run as PID 1", child, 10)

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def ended(self, within=ENDS_WITHIN):
        """unshare's status, which is the program's exit status; None while it runs."""
        try:
            return self.proc.p.wait(within)
        except subprocess.TimeoutExpired:
            return None

    def log(self):
        return self.proc.log()


class StopAsPid1(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a PID namespace of its own needs root")
        if not UNSHARE:
            self.skipTest("no unshare on the PATH")
        try:
            roads.need("ombrix-sim", "kube-sim", "ombrix-ccm", "ombrix-csi-driver", "tarnwick")
        except roads.NotBuilt as e:
            self.skipTest(str(e))
        self.stack = harness.Stack("stop")
        self.addCleanup(self.stack.close)
        self.cloud = self.stack.start_ombrix_sim()
        self.kube = self.stack.start_kube_sim(seed=roads.kube_seed())
        self.cfg = self.stack.cloud_config()
        self.runs = 0

    # --- the programs' command lines ---

    def ccm(self, leader_elect):
        return [harness.find_binary("ombrix-ccm"), "--cloud-provider=external-ombrix", f"--cloud-config={self.cfg}",
                f"--kubeconfig={self.kube.kubeconfig}", f"--leader-elect={'true' if leader_elect else 'false'}",
                f"--leader-elect-resource-namespace={roads.NAMESPACE}", f"--leader-elect-lease-duration={LEASE:.0f}s",
                "--leader-elect-renew-deadline=2s", "--leader-elect-retry-period=500ms", "--secure-port=0", "--v=2"]

    def tarnwick(self, leader_election):
        argv = [harness.find_binary("tarnwick"), f"--kubeconfig={self.kube.kubeconfig}", "--v=2"]
        if leader_election:
            argv += ["--leader-election", f"--leader-election-namespace={roads.NAMESPACE}",
                     f"--leader-election-lease-duration={LEASE:.0f}s", "--leader-election-renew-deadline=2s",
                     "--leader-election-retry-period=500ms"]
        return argv

    def driver(self, mode):
        sock = self.stack.dir / f"{mode}.sock"
        argv = [harness.find_binary("ombrix-csi-driver"), mode, f"--endpoint=unix://{sock}",
                f"--ombrix-config={self.cfg}"]
        if mode != "controller":
            argv.append("--node-name=node-1")
        return argv, sock

    def start(self, name, argv, ready, hostname=None):
        self.runs += 1
        p = AsPid1(self.stack, f"{name}-{self.runs}", argv, env={"POD_NAMESPACE": roads.NAMESPACE,
                                                                  "HOSTNAME": hostname or name,
                                                                  "NODE_ID": roads.VMS["node-1"]["id"]},
                   hostname=hostname)
        p.pid()
        if ready:
            p.proc.wait_log(ready, timeout=30)
        return p

    def holder(self, lease):
        try:
            obj = self.kube._req("GET", f"/apis/coordination.k8s.io/v1/namespaces/{roads.NAMESPACE}/leases/{lease}")
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return {}
            raise
        return obj.get("spec", {})

    def assert_ends(self, p, sig, status):
        p.signal(sig)
        got = p.ended()
        self.assertIsNotNone(got, f"{p.name} still runs {ENDS_WITHIN:.0f}s after {signal.Signals(sig).name}:\n"
                                  f"{harness.tail(p.log())}")
        self.assertEqual(got, status, f"{p.name} after {signal.Signals(sig).name}:\n{harness.tail(p.log())}")

    def assert_listens(self, sock):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(sock))
        finally:
            s.close()

    # --- the tests ---

    def test_each_program_ends_at_once(self):
        term, intr, hup, quit_ = signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT
        cases = [
            # name, argv, log line once ready, signal, exit status
            ("ombrix-ccm", self.ccm(False), r'Started "service"', term, 128 + term),
            ("ombrix-ccm", self.ccm(False), r'Started "service"', intr, 128 + intr),
            ("ombrix-ccm", self.ccm(False), r'Started "service"', hup, 128 + hup),
            ("tarnwick", self.tarnwick(False), "Starting tarnwick", term, 128 + term),
            # Its own interrupt handling: the orderly stop of direct mode.
            ("tarnwick", self.tarnwick(False), "Starting tarnwick", intr, 0),
            ("tarnwick", self.tarnwick(True), "Starting tarnwick", quit_, 128 + quit_),
        ]
        for name, argv, ready, sig, status in cases:
            with self.subTest(program=name, signal=sig.name, argv=argv[1:2]):
                self.assert_ends(self.start(name, argv, ready), sig, status)

        with self.subTest(program="tarnwick", signal="SIGINT while leading, then SIGTERM"):
            p = self.start("tarnwick", self.tarnwick(True), "Starting tarnwick")
            p.signal(intr)
            p.proc.wait_log("Shutting tarnwick")
            self.assertIsNone(p.proc.p.poll(), "an interrupt while leading stops only the workers")
            self.assert_ends(p, term, 128 + term)

        # The driver in each mode, stopped either way, then started again on the socket it left.
        for mode, sig in (("controller", term), ("controller", intr), ("node", term), ("all", intr)):
            with self.subTest(program="ombrix-csi-driver", mode=mode, signal=sig.name):
                argv, sock = self.driver(mode)
                p = self.start(f"driver-{mode}", argv, "Listening for connections")
                self.assert_ends(p, sig, 128 + sig)
                self.assertTrue(sock.is_socket(), "the socket file stays after the stop")
                again = self.start(f"driver-{mode}", argv, "Listening for connections")
                self.assert_listens(sock)
                self.assert_ends(again, term, 128 + term)

    def test_ccm_standby_leads_once_the_lease_ran_out(self):
        self.standby_leads("cloud-controller-manager", lambda: self.ccm(True), "ccm", signal.SIGTERM)

    def test_tarnwick_standby_leads_once_the_lease_ran_out(self):
        self.standby_leads("tarnwick-leader", lambda: self.tarnwick(True), "tarnwick", signal.SIGTERM)

    def standby_leads(self, lease, argv, name, sig):
        keys = [f"{name}-a", f"{name}-b"]
        a = self.start(keys[0], argv(), None, hostname=keys[0])
        harness.wait_for(f"{keys[0]} to hold Lease {lease}",
                         lambda: self.holder(lease).get("holderIdentity", "").startswith(keys[0]), 30)
        b = self.start(keys[1], argv(), "attempting to acquire leader lease", hostname=keys[1])
        self.assert_ends(a, sig, 128 + sig)
        # Not released: the Lease still names the stopped leader with its last renewal.
        last = self.holder(lease)
        self.assertTrue(last["holderIdentity"].startswith(keys[0]), last)
        harness.wait_for(f"{keys[1]} to take Lease {lease}",
                         lambda: self.holder(lease).get("holderIdentity", "").startswith(keys[1]), 60)
        spec = self.holder(lease)
        waited = (micro_time(spec["acquireTime"]) - micro_time(last["renewTime"])).total_seconds()
        self.assertGreaterEqual(waited, LEASE - 0.01, f"{keys[1]} took Lease {lease} before it ran out")
        # A standby stopped before it leads, by an interrupt too: the signal's default action.
        again = self.start(keys[0], argv(), "attempting to acquire leader lease", hostname=keys[0])
        self.assert_ends(again, signal.SIGINT, 128 + signal.SIGINT)
        self.assert_ends(b, sig, 128 + sig)


if __name__ == "__main__":
    unittest.main()

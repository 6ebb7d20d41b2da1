"""deploy/ against the code: names, references, program arguments and the RBAC evaluator."""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import miniyaml  # noqa: E402
import rbac  # noqa: E402
import roads  # noqa: E402

DEPLOY = rbac.DEPLOY
OUR_IMAGE = re.compile(r"^registry\.example\.com/ombrix/([a-z-]+):")


def all_docs():
    docs = []
    for p in sorted(DEPLOY.glob("*.yaml")) + sorted((DEPLOY / "examples").glob("*.yaml")):
        docs += [(p.name, d) for d in miniyaml.load_file(p) if d]
    return docs


def workloads(docs):
    return [(f, d) for f, d in docs if d["kind"] in ("Deployment", "DaemonSet")]


def our_containers(docs):
    """(file, workload, container, program) of every container running one of our programs."""
    out = []
    for f, d in workloads(docs):
        for c in d["spec"]["template"]["spec"]["containers"]:
            m = OUR_IMAGE.match(c["image"])
            if m:
                out.append((f, d, c, m.group(1)))
    return out


def expand_env(container, value):
    """Replaces $(VAR) by a stand-in value; fails on a variable the container does not define."""
    defined = {e["name"] for e in container.get("env") or []}

    def sub(m):
        if m.group(1) not in defined:
            raise AssertionError(f"{container['name']}: $({m.group(1)}) is not in its env")
        return "node-1" if "NODE" in m.group(1) else "ombrix-system"

    return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", sub, value)


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = all_docs()

    def by_kind(self, kind):
        return [d for _, d in self.docs if d["kind"] == kind]

    def test_every_object_the_operator_needs_is_there(self):
        have = {(d["kind"], d["metadata"]["name"]) for _, d in self.docs}
        for want in [("Namespace", "ombrix-system"), ("Secret", "ombrix-cloud-config"),
                     ("ServiceAccount", "ombrix-ccm"), ("ServiceAccount", "tarnwick"),
                     ("ServiceAccount", "ombrix-csi-controller"), ("ServiceAccount", "ombrix-csi-node"),
                     ("Deployment", "ombrix-ccm"), ("Deployment", "tarnwick"),
                     ("Deployment", "ombrix-csi-controller"), ("DaemonSet", "ombrix-csi-node"),
                     ("CSIDriver", harness.DRIVER_NAME), ("StorageClass", "ombrix-custom"),
                     ("VolumeSnapshotClass", "ombrix-snapshot")]:
            self.assertIn(want, have)

    def test_driver_name_matches_the_driver(self):
        header = (harness.ROOT / "csi/pkg/driver/driver.h").read_text()
        name = re.search(r'DriverName\s*=\s*"([^"]+)"', header).group(1)
        self.assertEqual(name, harness.DRIVER_NAME)
        sc = self.by_kind("StorageClass")[0]
        self.assertEqual(sc["provisioner"], name)
        self.assertIn(name + "/disk-offering-id", sc["parameters"])
        self.assertEqual(self.by_kind("VolumeSnapshotClass")[0]["driver"], name)
        registrar = [c for d in self.by_kind("DaemonSet") for c in d["spec"]["template"]["spec"]["containers"]
                     if c["name"] == "node-driver-registrar"][0]
        self.assertIn(f"--kubelet-registration-path=/var/lib/kubelet/plugins/{name}/csi.sock", registrar["args"])

    def test_references_resolve(self):
        accounts = {(d["metadata"]["namespace"], d["metadata"]["name"]) for d in self.by_kind("ServiceAccount")}
        secrets = {(d["metadata"]["namespace"], d["metadata"]["name"]) for d in self.by_kind("Secret")}
        for f, d in workloads(self.docs):
            ns, spec = d["metadata"]["namespace"], d["spec"]["template"]["spec"]
            self.assertIn((ns, spec["serviceAccountName"]), accounts, f)
            self.assertEqual(d["spec"]["selector"]["matchLabels"].items() - d["spec"]["template"]["metadata"]["labels"].items(), set())
            volumes = {v["name"]: v for v in spec.get("volumes") or []}
            for v in volumes.values():
                if "secret" in v:
                    self.assertIn((ns, v["secret"]["secretName"]), secrets, f)
            for c in spec["containers"]:
                for m in c.get("volumeMounts") or []:
                    self.assertIn(m["name"], volumes, f"{f}: {c['name']}")
                for a in c.get("args") or []:
                    expand_env(c, a)

    def test_sidecars_share_the_driver_socket(self):
        for d in workloads(self.docs):
            spec = d[1]["spec"]["template"]["spec"]
            driver = [c for c in spec["containers"] if OUR_IMAGE.match(c["image"]) and "csi-driver" in c["image"]]
            if not driver:
                continue
            endpoint = [a for a in driver[0]["args"] if a.startswith("--endpoint=unix://")][0]
            sock = endpoint[len("--endpoint=unix://"):]
            mount_of = lambda c: {m["mountPath"]: m["name"] for m in c.get("volumeMounts") or []}
            vol = mount_of(driver[0])[str(Path(sock).parent)]
            for c in spec["containers"]:
                if c is driver[0]:
                    continue
                self.assertIn(f"--csi-address={sock}", c["args"], c["name"])
                self.assertEqual(mount_of(c).get(str(Path(sock).parent)), vol, c["name"])

    def test_node_role_can_mount(self):
        ds = self.by_kind("DaemonSet")[0]["spec"]["template"]["spec"]
        driver = [c for c in ds["containers"] if "csi-driver" in c["image"]][0]
        self.assertTrue(driver["securityContext"]["privileged"])
        mounts = {m["mountPath"]: m for m in driver["volumeMounts"]}
        self.assertEqual(mounts["/var/lib/kubelet"].get("mountPropagation"), "Bidirectional")
        for path in ("/dev", "/sys"):
            self.assertIn(path, mounts)

    def test_named_lease_rules_do_not_grant_create(self):
        for d in self.by_kind("Role") + self.by_kind("ClusterRole"):
            for r in d["rules"]:
                if "leases" in r["resources"]:
                    if r.get("resourceNames"):
                        self.assertNotIn("create", r["verbs"], d["metadata"]["name"])
                    else:
                        self.assertEqual(r["verbs"], ["create"], d["metadata"]["name"])


class ProgramArguments(unittest.TestCase):
    """Each container's arguments go through the program's own flag parser."""

    def run_program(self, program, args, timeout=20):
        binary = harness.find_binary(program)
        if not binary:
            self.skipTest(f"{program} is not built")
        return subprocess.run([binary, *args], capture_output=True, text=True, timeout=timeout)

    def test_container_arguments_parse(self):
        containers = our_containers(all_docs())
        self.assertEqual(sorted({p for *_, p in containers}), ["ombrix-ccm", "ombrix-csi-driver", "tarnwick"])
        checked = 0
        for f, d, c, program in containers:
            with self.subTest(workload=d["metadata"]["name"], container=c["name"]):
                if not harness.find_binary(program) or not roads.has_command_line(program):
                    continue  # reported by the skip below
                args = [expand_env(c, a) for a in c.get("args") or []]
                if program == "ombrix-ccm":
                    # The framework's command line: every flag name must be one its help lists.
                    r = self.run_program(program, ["--help"])
                    listed = set(re.findall(r"(?m)^\s*--?([a-z0-9][a-z0-9_-]*)", r.stdout + r.stderr))
                    self.assertIn("cloud-provider", listed, "no flags found in the help text")
                    for a in args:
                        self.assertIn(a.lstrip("-").split("=")[0], listed, a)
                else:
                    # "--version" after the container's arguments: printed only when they all parse.
                    r = self.run_program(program, args + ["--version"])
                    self.assertEqual(r.returncode, 0, f"{args}: {r.stdout}{r.stderr}")
                    self.assertTrue(r.stdout.strip(), "no version printed")
                checked += 1
        missing = sorted({p for *_, p in containers
                          if not harness.find_binary(p) or not roads.has_command_line(p)})
        if missing:
            self.skipTest(f"checked {checked} containers; not built or without a command line: {', '.join(missing)}")

    def test_wrong_arguments_are_refused(self):
        # The check above would be blind if these passed.
        r = self.run_program("ombrix-csi-driver", ["controller", "--node-name=node-1", "--version"])
        self.assertEqual(r.returncode, 2)
        r = self.run_program("ombrix-csi-driver", ["node", "--no-such-flag", "--version"])
        self.assertEqual(r.returncode, 2)

    def test_driver_reads_the_cloud_config_template(self):
        binary = harness.find_binary("ombrix-csi-driver")
        if not binary:
            self.skipTest("ombrix-csi-driver is not built")
        secret = [d for _, d in all_docs() if d["kind"] == "Secret"][0]
        with tempfile.TemporaryDirectory() as tmp:
            cfg = Path(tmp) / "cloud-config"
            cfg.write_text(secret["stringData"]["cloud-config"])
            p = harness.Proc("ombrix-csi-driver", [binary, "controller", f"--endpoint=unix://{tmp}/csi.sock",
                                                   f"--ombrix-config={cfg}"], Path(tmp) / "log").start()
            try:
                harness.wait_for("the driver to read its config or stop",
                                 lambda: "Successfully read Ombrix configuration" in p.log() or not p.alive(), 10)
            finally:
                p.kill()
            self.assertIn("Successfully read Ombrix configuration", p.log())
            self.assertNotIn("REPLACE-WITH-SECRET-KEY", p.log())


class CcmStartsAsShipped(unittest.TestCase):
    """The Deployment's own arguments, with nothing writable but what the manifest mounts."""

    def test_manifest_arguments_on_a_read_only_temporary_directory(self):
        for program in ("ombrix-ccm", "ombrix-sim", "kube-sim"):
            if not harness.find_binary(program):
                self.skipTest(f"{program} is not built")
        [c] = [c for _, _, c, p in our_containers(all_docs()) if p == "ombrix-ccm"]
        mounted = {m["mountPath"] for m in c.get("volumeMounts") or []}
        self.assertTrue(c["securityContext"]["readOnlyRootFilesystem"])
        with harness.Stack("deploy") as stack:
            stack.start_ombrix_sim()
            kube = stack.start_kube_sim(seed=[{"apiVersion": "v1", "kind": "Namespace",
                                               "metadata": {"name": "ombrix-system"}}])
            args = []
            for a in (expand_env(c, a) for a in c["args"]):
                if a.startswith("--cloud-config="):
                    # The mounted Secret: its path must be one the manifest mounts.
                    self.assertIn(str(Path(a.split("=", 1)[1]).parent), mounted)
                    a = f"--cloud-config={stack.cloud_config()}"
                args.append(a)
            readonly = stack.dir / "read-only"
            readonly.mkdir()
            readonly.chmod(0o555)
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            # Only the in-cluster connection and the shared machine's free port differ from the Pod.
            argv = [harness.find_binary("ombrix-ccm"), *args, f"--kubeconfig={kube.kubeconfig}",
                    "--bind-address=127.0.0.1", f"--secure-port={port}"]
            p = harness.Proc("ombrix-ccm", argv, stack.dir / "ombrix-ccm.log", cwd=readonly,
                             env={"TMPDIR": str(readonly), "POD_NAMESPACE": "ombrix-system"})
            stack.procs.append(p.start())
            insecure = ssl.create_default_context()
            insecure.check_hostname = False
            insecure.verify_mode = ssl.CERT_NONE

            def healthy():
                if not p.alive():
                    raise AssertionError(f"ombrix-ccm ended:\n{harness.tail(p.log())}")
                try:
                    with urllib.request.urlopen(f"https://127.0.0.1:{port}/healthz", context=insecure,
                                                timeout=2) as r:
                        return r.status == 200
                except OSError:
                    return False

            harness.wait_for("ombrix-ccm to serve /healthz", healthy, 30)
            harness.wait_for("ombrix-ccm to lead", lambda: "successfully acquired lease" in p.log(), 30)
            self.assertTrue(p.alive())
            readonly.chmod(0o755)
            self.assertEqual(list(readonly.iterdir()), [], "ombrix-ccm wrote files")


class RbacEvaluator(unittest.TestCase):
    GRANTED = [
        (None, {"apiGroups": [""], "resources": ["services", "services/status"], "verbs": ["get", "patch"]}),
        ("ombrix-system", {"apiGroups": ["coordination.k8s.io"], "resources": ["leases"], "verbs": ["create"]}),
        ("ombrix-system", {"apiGroups": ["coordination.k8s.io"], "resources": ["leases"],
                           "resourceNames": ["tarnwick-leader"], "verbs": ["get", "update"]}),
    ]

    def test_requests(self):
        lease = {"group": "coordination.k8s.io", "resource": "leases", "namespace": "ombrix-system"}
        cases = [
            ({"verb": "get", "resource": "services", "namespace": "a", "name": "s"}, True),
            ({"verb": "patch", "resource": "services", "subresource": "status", "namespace": "a"}, True),
            ({"verb": "list", "resource": "services"}, False),
            ({"verb": "get", "resource": "services", "group": "apps"}, False),
            ({**lease, "verb": "create"}, True),
            ({**lease, "verb": "update", "name": "tarnwick-leader"}, True),
            ({**lease, "verb": "update", "name": "other"}, False),
            ({**lease, "verb": "get", "name": "tarnwick-leader", "namespace": "default"}, False),
            ({"verb": "", "resource": "", "path": "/apis"}, True),
        ]
        for req, want in cases:
            with self.subTest(req=req):
                self.assertEqual(rbac.allowed(self.GRANTED, req), want)

    def test_unused_grants(self):
        reqs = [{"verb": "get", "resource": "services", "namespace": "a", "name": "s"},
                {"verb": "update", "group": "coordination.k8s.io", "resource": "leases",
                 "namespace": "ombrix-system", "name": "tarnwick-leader"}]
        self.assertEqual(rbac.unused(self.GRANTED, reqs), [
            ("", "services", "patch", ()), ("", "services/status", "get", ()),
            ("", "services/status", "patch", ()), ("coordination.k8s.io", "leases", "create", ()),
            ("coordination.k8s.io", "leases", "get", ("tarnwick-leader",))])

    def test_bindings(self):
        granted = rbac.rules_of(rbac.load_deploy(), "ombrix-system", "tarnwick")
        scopes = {s for s, _ in granted}
        self.assertEqual(scopes, {None, "ombrix-system"})
        self.assertEqual(rbac.rules_of(rbac.load_deploy(), "default", "tarnwick"), [])


if __name__ == "__main__":
    unittest.main()

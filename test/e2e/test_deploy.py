"""deploy/ against the code: names, references, program arguments and the RBAC evaluator."""

import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import crd  # noqa: E402
import harness  # noqa: E402
import miniyaml  # noqa: E402
import rbac  # noqa: E402
import roads  # noqa: E402

DEPLOY = rbac.DEPLOY
OUR_IMAGE = re.compile(r"^ombrix/([a-z-]+):")
VERSION = "v" + re.search(r"project\(ombrix-k8s VERSION ([0-9.]+)", (harness.ROOT / "CMakeLists.txt").read_text()).group(1)
DOCKERFILE = harness.ROOT / "Dockerfile"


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


class DeployDocs(unittest.TestCase):
    """Every document of deploy/, read once per class."""

    @classmethod
    def setUpClass(cls):
        cls.docs = all_docs()

    def by_kind(self, kind):
        return [d for _, d in self.docs if d["kind"] == kind]

    def workload(self, kind, name):
        [d] = [d for d in self.by_kind(kind) if d["metadata"]["name"] == name]
        return d


class Manifests(DeployDocs):
    def test_every_object_the_operator_needs_is_there(self):
        have = {(d["kind"], d["metadata"]["name"]) for _, d in self.docs}
        for want in [("Namespace", "ombrix-system"), ("Secret", "ombrix-cloud-config"),
                     ("ServiceAccount", "ombrix-ccm"), ("ServiceAccount", "tarnwick"),
                     ("ServiceAccount", "ombrix-csi-controller"), ("ServiceAccount", "ombrix-csi-node"),
                     ("DaemonSet", "ombrix-ccm"), ("Deployment", "tarnwick"),
                     ("Deployment", "ombrix-csi-controller"), ("DaemonSet", "ombrix-csi-node"),
                     ("CSIDriver", harness.DRIVER_NAME), ("StorageClass", "ombrix-custom"),
                     ("VolumeSnapshotClass", "ombrix-snapshot"),
                     ("CustomResourceDefinition", "volumesnapshots.snapshot.storage.k8s.io"),
                     ("CustomResourceDefinition", "volumesnapshotcontents.snapshot.storage.k8s.io"),
                     ("CustomResourceDefinition", "volumesnapshotclasses.snapshot.storage.k8s.io"),
                     ("PodDisruptionBudget", "tarnwick")]:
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
        ds = self.workload("DaemonSet", "ombrix-csi-node")["spec"]["template"]["spec"]
        driver = [c for c in ds["containers"] if "csi-driver" in c["image"]][0]
        self.assertTrue(driver["securityContext"]["privileged"])
        mounts = {m["mountPath"]: m for m in driver["volumeMounts"]}
        self.assertEqual(mounts["/var/lib/kubelet"].get("mountPropagation"), "Bidirectional")
        for path in ("/dev", "/sys"):
            self.assertIn(path, mounts)

    def test_resizer_may_watch_pods(self):
        # It tells a volume in use by the Pods that mount its claim.
        granted = rbac.rules_of(rbac.load_deploy(), "ombrix-system", "ombrix-csi-controller")
        for verb in ("get", "list", "watch"):
            self.assertTrue(rbac.allowed(granted, {"verb": verb, "resource": "pods", "namespace": "default"}), verb)

    def test_named_lease_rules_do_not_grant_create(self):
        for d in self.by_kind("Role") + self.by_kind("ClusterRole"):
            for r in d["rules"]:
                if "leases" in r["resources"]:
                    if r.get("resourceNames"):
                        self.assertNotIn("create", r["verbs"], d["metadata"]["name"])
                    else:
                        self.assertEqual(r["verbs"], ["create"], d["metadata"]["name"])


def pod_specs(docs):
    return [(d["metadata"]["name"], d["spec"]["template"]) for _, d in workloads(docs)]


def flag(container, name):
    """The value of --name=value among the container's arguments, or None."""
    for a in container.get("args") or []:
        if a.startswith(f"--{name}="):
            return a.split("=", 1)[1]
    return None


def tolerated(tolerations, taint):
    for t in tolerations or []:
        if t.get("effect") and t["effect"] != taint["effect"]:
            continue
        if t.get("operator", "Equal") == "Exists":
            if not t.get("key") or t["key"] == taint["key"]:
                return True
        elif t.get("key") == taint["key"] and t.get("value", "") == taint.get("value", ""):
            return True
    return False


def selects(expression, labels):
    key, op, values = expression["key"], expression["operator"], expression.get("values") or []
    if op == "Exists":
        return key in labels
    if op == "DoesNotExist":
        return key not in labels
    if op == "In":
        return key in labels and labels[key] in values
    if op == "NotIn":
        return key not in labels or labels[key] not in values
    raise AssertionError(f"node selector operator {op} is not modelled")


def schedulable(spec, node):
    """Whether the scheduler may place a pod of this spec on the node ({"labels", "taints"}):
    its node selector, its required node affinity and its tolerations of the node's taints."""
    labels = node.get("labels") or {}
    if any(labels.get(k) != v for k, v in (spec.get("nodeSelector") or {}).items()):
        return False
    required = (((spec.get("affinity") or {}).get("nodeAffinity") or {})
                .get("requiredDuringSchedulingIgnoredDuringExecution") or {})
    terms = required.get("nodeSelectorTerms")
    if terms is not None and not any(all(selects(e, labels) for e in term.get("matchExpressions") or [])
                                     for term in terms):
        return False
    return all(tolerated(spec.get("tolerations"), taint) for taint in node.get("taints") or []
               if taint["effect"] in ("NoSchedule", "NoExecute"))


def scaled(value, of, round_up):
    """An int-or-percent of a rolling update, as the controllers resolve it."""
    if isinstance(value, str) and value.endswith("%"):
        share = int(value[:-1]) * of / 100
        return int(-(-share // 1)) if round_up else int(share)
    return int(value)


def rollout_and_drain(workload, budgets, nodes):
    """(an update completes, a drain may take one node's pod) for a workload that holds a host
    port, so at most one of its pods per node, on `nodes` Nodes that it may run on. The update
    replaces every pod by a new one, within the strategy's surge and unavailability bounds."""
    spec = workload["spec"]
    if workload["kind"] == "DaemonSet":
        rolling = (spec.get("updateStrategy") or {}).get("rollingUpdate") or {}
        surge = scaled(rolling.get("maxSurge", 0), nodes, True)
        unavailable = scaled(rolling.get("maxUnavailable", 1), nodes, False)
        # A surge pod waits for the port on its Node; without one the old pod goes first.
        completes = surge == 0 and unavailable >= 1
        # `kubectl drain --ignore-daemonsets` leaves the pod running; a budget must not select it.
        return completes, True
    replicas = spec.get("replicas", 1)
    strategy = spec.get("strategy") or {}
    rolling = strategy.get("rollingUpdate") or {}
    placed = min(replicas, nodes)
    if strategy.get("type") == "Recreate":
        completes = replicas <= nodes
    else:
        surge = scaled(rolling.get("maxSurge", "25%"), replicas, True)
        unavailable = scaled(rolling.get("maxUnavailable", "25%"), replicas, False)
        old_running, old_pending = placed, replicas - placed
        new_running, new_pending = 0, 0
        for _ in range(4 * replicas + 4):
            free = nodes - old_running - new_running
            if new_pending and free:
                new_pending, new_running = new_pending - 1, new_running + 1
            elif (new_running + new_pending < replicas and
                  old_running + old_pending + new_running + new_pending < replicas + surge):
                new_pending += 1
            elif old_pending:
                old_pending -= 1  # unavailable old pods go first, whatever the bound
            elif old_running and old_running + new_running - 1 >= replicas - unavailable:
                old_running -= 1
            else:
                break
        completes = new_running == replicas and not old_running + old_pending
    mine = [b for b in budgets if b["spec"]["selector"]["matchLabels"].items()
            <= spec["template"]["metadata"]["labels"].items()]
    drains = True
    for b in mine:
        if "minAvailable" in b["spec"]:
            allowed = placed - scaled(b["spec"]["minAvailable"], replicas, True)
        else:
            allowed = placed - (replicas - scaled(b["spec"]["maxUnavailable"], replicas, False))
        drains = drains and allowed >= 1
    return completes, drains


def holds_host_port(spec):
    return any(spec.get("hostNetwork") and c.get("ports") or any(p.get("hostPort") for p in c.get("ports") or [])
               for c in spec["containers"])


class Placement(DeployDocs):
    """What a cluster needs beyond the programs' arguments: images, probes, budgets, resources,
    the pod security of the namespace, tolerations, host paths and scraping."""

    def test_images_are_the_ones_the_build_file_makes(self):
        text = DOCKERFILE.read_text()
        targets = re.findall(r"(?m)^FROM \S+ AS ([a-z-]+)$", text)
        documented = dict(re.findall(r"(?m)^#\s+docker build --target (\S+)\s+-t (\S+) \.$", text))
        makefile = (harness.ROOT / "Makefile").read_text()
        self.assertIn("IMAGE_PREFIX ?= ombrix\n", makefile)
        self.assertIn("-t $(IMAGE_PREFIX)/$$p:$(VERSION)", makefile)
        for f, d, c, program in our_containers(self.docs):
            with self.subTest(container=c["name"], workload=d["metadata"]["name"]):
                self.assertEqual(c["image"], f"ombrix/{program}:{VERSION}")
                self.assertIn(program, targets)
                self.assertEqual(documented.get(program), c["image"])
        # Every image names a repository, never a registry host of ours.
        for _, d in workloads(self.docs):
            for c in d["spec"]["template"]["spec"]["containers"]:
                first = c["image"].split("/")[0]
                if OUR_IMAGE.match(c["image"]):
                    self.assertFalse("." in first or ":" in first or first == "localhost", c["image"])

    def test_every_container_has_resources_and_every_pod_a_seccomp_profile(self):
        for name, tmpl in pod_specs(self.docs):
            spec = tmpl["spec"]
            self.assertEqual(spec.get("securityContext", {}).get("seccompProfile", {}).get("type"), "RuntimeDefault", name)
            for c in spec["containers"]:
                with self.subTest(pod=name, container=c["name"]):
                    r = c.get("resources") or {}
                    self.assertTrue({"cpu", "memory"} <= set(r.get("requests") or {}), r)
                    self.assertIn("memory", r.get("limits") or {})

    def test_privileged_pods_are_admitted(self):
        ns = self.by_kind("Namespace")[0]
        privileged = [c["name"] for _, t in pod_specs(self.docs) for c in t["spec"]["containers"]
                      if (c.get("securityContext") or {}).get("privileged")]
        self.assertTrue(privileged)
        self.assertEqual(ns["metadata"]["labels"]["pod-security.kubernetes.io/enforce"], "privileged")

    def test_two_replica_deployments_have_a_budget(self):
        budgets = self.by_kind("PodDisruptionBudget")
        for d in self.by_kind("Deployment"):
            if d["spec"].get("replicas", 1) < 2:
                continue
            labels = d["spec"]["template"]["metadata"]["labels"]
            with self.subTest(deployment=d["metadata"]["name"]):
                mine = [b for b in budgets if b["metadata"]["namespace"] == d["metadata"]["namespace"] and
                        b["spec"]["selector"]["matchLabels"].items() <= labels.items()]
                self.assertEqual(len(mine), 1)
                # A budget that lets no pod go blocks every node drain.
                self.assertGreaterEqual(int(mine[0]["spec"].get("maxUnavailable", 0)), 1)

    def test_controller_manager_runs_before_nodes_are_ready(self):
        spec = self.workload("DaemonSet", "ombrix-ccm")["spec"]["template"]["spec"]
        tolerated = {t["key"] for t in spec["tolerations"]}
        self.assertTrue({"node.kubernetes.io/not-ready", "node.cloudprovider.kubernetes.io/uninitialized"} <= tolerated)
        # Without the pod network, and resolving the cloud's host name before the cluster's DNS runs
        # (it runs on initialised nodes only).
        self.assertIs(spec.get("hostNetwork"), True)
        self.assertEqual(spec.get("dnsPolicy"), "Default")

    def test_rollout_and_drain_model(self):
        budget = {"spec": {"maxUnavailable": 1, "selector": {"matchLabels": {"app": "x"}}}}
        template = {"metadata": {"labels": {"app": "x"}}}
        two = {"kind": "Deployment", "spec": {"replicas": 2, "template": template}}
        recreate = {"kind": "Deployment", "spec": {"replicas": 2, "strategy": {"type": "Recreate"},
                                                   "template": template}}
        in_place = {"kind": "Deployment", "spec": {"replicas": 2, "template": template, "strategy": {
            "type": "RollingUpdate", "rollingUpdate": {"maxSurge": 0, "maxUnavailable": 1}}}}
        daemons = {"kind": "DaemonSet", "spec": {"template": template, "updateStrategy": {
            "type": "RollingUpdate", "rollingUpdate": {"maxSurge": 0, "maxUnavailable": 1}}}}
        surging = {"kind": "DaemonSet", "spec": {"template": template, "updateStrategy": {
            "type": "RollingUpdate", "rollingUpdate": {"maxSurge": 1, "maxUnavailable": 0}}}}
        cases = [  # workload, budgets, nodes, (update completes, drain passes)
            (two, [budget], 1, (False, False)),  # the second replica stays Pending
            (two, [budget], 2, (False, True)),  # the surge pod finds no free port
            (two, [budget], 3, (True, True)),
            (two, [], 1, (False, True)),
            (recreate, [], 1, (False, True)),
            (recreate, [], 2, (True, True)),
            (in_place, [budget], 1, (False, False)),
            (in_place, [budget], 2, (True, True)),
            (daemons, [], 1, (True, True)),
            (daemons, [], 3, (True, True)),
            (surging, [], 2, (False, True)),
        ]
        for workload, budgets, nodes, want in cases:
            with self.subTest(workload=workload, budgets=len(budgets), nodes=nodes):
                self.assertEqual(rollout_and_drain(workload, budgets, nodes), want)

    def test_host_port_workloads_roll_out_and_drain_on_small_control_planes(self):
        budgets = self.by_kind("PodDisruptionBudget")
        bound = [d for _, d in workloads(self.docs) if holds_host_port(d["spec"]["template"]["spec"])]
        self.assertIn("ombrix-ccm", [d["metadata"]["name"] for d in bound])
        for d in bound:
            mine = [b for b in budgets if b["metadata"]["namespace"] == d["metadata"]["namespace"]]
            for nodes in (1, 2, 3):
                with self.subTest(workload=d["metadata"]["name"], nodes=nodes):
                    self.assertEqual(rollout_and_drain(d, mine, nodes), (True, True))

    def test_no_budget_selects_daemon_pods(self):
        # Drain leaves them running, so such a budget guards nothing and only stalls evicting tools.
        for b in self.by_kind("PodDisruptionBudget"):
            for d in self.by_kind("DaemonSet"):
                with self.subTest(budget=b["metadata"]["name"], daemonset=d["metadata"]["name"]):
                    self.assertFalse(b["spec"]["selector"]["matchLabels"].items()
                                     <= d["spec"]["template"]["metadata"]["labels"].items())

    def test_readme_removes_what_the_earlier_controller_manager_manifest_left(self):
        # Applying the DaemonSet leaves the earlier Deployment running and holding the host port.
        have = {(d["kind"], d["metadata"]["name"]) for _, d in self.docs}
        line = re.search(r"(?m)^\s+kubectl -n ombrix-system delete (.+)$", (DEPLOY / "README.md").read_text())
        self.assertIsNotNone(line)
        for kind, name in [("Deployment", "ombrix-ccm"), ("PodDisruptionBudget", "ombrix-ccm")]:
            with self.subTest(kind=kind):
                self.assertNotIn((kind, name), have)
                self.assertIn(f"{kind.lower()}/{name}", line.group(1).split())

    def test_controller_manager_runs_on_every_kind_of_control_plane_node(self):
        cp, master = "node-role.kubernetes.io/control-plane", "node-role.kubernetes.io/master"
        taint = lambda key, effect="NoSchedule", value=None: {"key": key, "effect": effect,
                                                            **({"value": value} if value else {})}
        fresh = [taint("node.cloudprovider.kubernetes.io/uninitialized", value="true"),
                 taint("node.kubernetes.io/not-ready"), taint("node.kubernetes.io/not-ready", "NoExecute")]
        cases = [  # labels, taints, schedulable
            ({cp: ""}, [taint(cp)], True),
            ({cp: "true"}, [taint(cp)], True),
            ({master: ""}, [taint(master)], True),
            ({cp: "", master: ""}, [taint(cp), taint(master)], True),
            ({cp: ""}, [taint(cp)] + fresh, True),
            ({cp: ""}, [], True),
            ({}, [], False),
            ({"node-role.kubernetes.io/worker": ""}, fresh, False),
            ({cp: ""}, [taint(cp), taint("dedicated", value="gpu")], False),
        ]
        spec = self.workload("DaemonSet", "ombrix-ccm")["spec"]["template"]["spec"]
        for labels, taints, want in cases:
            with self.subTest(labels=labels, taints=[t["key"] for t in taints]):
                self.assertEqual(schedulable(spec, {"labels": labels, "taints": taints}), want)

    def test_every_user_comes_with_its_group(self):
        """A container that names its user names its group too, else it runs with group 0 whatever
        the image says; a Secret it mounts must be readable by that user or group."""
        for name, tmpl in pod_specs(self.docs):
            spec = tmpl["spec"]
            volumes = {v["name"]: v for v in spec.get("volumes") or []}
            for c in spec["containers"]:
                ctx = security_context(spec, c)
                with self.subTest(pod=name, container=c["name"]):
                    if ctx.get("runAsUser") is not None:
                        self.assertIsNotNone(ctx.get("runAsGroup"), ctx)
                    if not ctx.get("runAsUser"):
                        continue
                    for m in c.get("volumeMounts") or []:
                        secret = volumes[m["name"]].get("secret")
                        if secret is None:
                            continue
                        mode = secret.get("defaultMode", 0o644)
                        readable = mode & 0o004 or (mode & 0o040 and spec.get("securityContext", {}).get("fsGroup"))
                        self.assertTrue(readable, f"{m['name']}: mode {oct(mode)}")

    def test_node_service_sees_the_instance_data(self):
        header = (harness.ROOT / "csi/pkg/cloud/metadata.h").read_text()
        paths = re.findall(r'k(?:CloudInit|Ignition)Path = "([^"]+)"', header)
        self.assertEqual(len(paths), 2)
        ds = self.workload("DaemonSet", "ombrix-csi-node")["spec"]["template"]["spec"]
        driver = [c for c in ds["containers"] if OUR_IMAGE.match(c["image"])][0]
        volumes = {v["name"]: v for v in ds["volumes"]}
        mounts = {m["mountPath"]: m for m in driver["volumeMounts"]}
        for p in paths:
            d = str(Path(p).parent)
            self.assertIn(d, mounts, p)
            self.assertTrue(mounts[d].get("readOnly"))
            self.assertEqual(volumes[mounts[d]["name"]]["hostPath"]["path"], d)

    def probe_port(self, container, probe):
        port = probe["httpGet"]["port"]
        if isinstance(port, int):
            return port
        named = {p["name"]: p["containerPort"] for p in container.get("ports") or []}
        self.assertIn(port, named, f"{container['name']}: probe port {port}")
        return named[port]

    def test_probes_point_at_what_the_programs_serve(self):
        for f, d, c, program in our_containers(self.docs):
            with self.subTest(container=c["name"], workload=d["metadata"]["name"]):
                live = c.get("livenessProbe")
                self.assertIsNotNone(live)
                port = self.probe_port(c, live)
                if program == "ombrix-ccm":
                    self.assertEqual(port, int(flag(c, "secure-port") or 10258))
                    self.assertEqual(live["httpGet"]["scheme"], "HTTPS")
                    self.assertEqual(live["httpGet"]["path"], "/healthz")
                    self.assertEqual(c["readinessProbe"]["httpGet"]["path"], "/readyz")
                elif program == "ombrix-csi-driver":
                    self.assertEqual(port, int(flag(c, "http-endpoint").rsplit(":", 1)[1]))
                    self.assertEqual(live["httpGet"]["path"], "/healthz")
                    self.assertEqual(self.probe_port(c, c["readinessProbe"]), port)
                else:
                    self.assertEqual(port, int(flag(c, "http-endpoint").rsplit(":", 1)[1]))
                    self.assertEqual(live["httpGet"]["path"], "/healthz/leader-election")
                    self.assertIn("--leader-election", c["args"])

    def test_metrics_are_exposed_for_scraping(self):
        services = self.by_kind("Service")
        for f, d, c, program in our_containers(self.docs):
            tmpl = d["spec"]["template"]
            with self.subTest(workload=d["metadata"]["name"]):
                ann = tmpl["metadata"].get("annotations") or {}
                self.assertEqual(ann.get("prometheus.io/scrape"), "true")
                self.assertEqual(ann.get("prometheus.io/path"), flag(c, "metrics-path") or "/metrics")
                named = {p["name"]: p["containerPort"] for p in c.get("ports") or []}
                self.assertIn(int(ann["prometheus.io/port"]), named.values())
                self.assertEqual(ann.get("prometheus.io/scheme", "http"), "https" if program == "ombrix-ccm" else "http")
                mine = [s for s in services if s["spec"]["selector"].items() <= tmpl["metadata"]["labels"].items()]
                self.assertEqual(len(mine), 1)
                self.assertEqual({p["targetPort"] for p in mine[0]["spec"]["ports"]} - set(named), set())


def dockerfile_packages(text):
    """{stage: [packages its apt-get install lines name]}"""
    out, stage = {}, None
    for block in re.split(r"(?m)^(?=FROM )", text):
        m = re.match(r"FROM \S+ AS ([a-z-]+)", block)
        if not m:
            continue
        stage = m.group(1)
        joined = block.replace("\\\n", " ")
        pkgs = []
        for cmd in re.findall(r"apt-get install ([^&\n]*)", joined):
            pkgs += [w for w in cmd.split() if not w.startswith("-")]
        out[stage] = pkgs
    return out


class Images(unittest.TestCase):
    """The run stages of the container build file against this Debian machine: every library the
    built programs link and every tool the node service runs comes from a package that the stage
    installs, one they pull in, or one every Debian base image holds."""

    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-query") or not shutil.which("ldd"):
            raise unittest.SkipTest("needs dpkg-query and ldd (a Debian machine)")
        cls.stages = dockerfile_packages(DOCKERFILE.read_text())
        rows = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Depends}, ${Pre-Depends}\t"
                               "${Provides}\t${Priority}\t${Essential}\n"],
                              capture_output=True, text=True, check=True).stdout.splitlines()
        cls.installed, cls.deps, cls.base = set(), {}, set()
        provides = {}
        for row in rows:
            name, status, deps, prov, prio, essential = row.split("\t")
            if not status.endswith(" installed"):
                continue
            cls.installed.add(name)
            cls.deps[name] = [[re.sub(r"[\s(:].*", "", alt.strip()) for alt in d.split("|")]
                              for d in deps.split(",") if d.strip()]
            for p in prov.split(","):
                if p.strip():
                    provides.setdefault(re.sub(r"[\s(].*", "", p.strip()), set()).add(name)
            if prio == "required" or essential == "yes":
                cls.base.add(name)
        cls.provides = provides

    def closure(self, roots):
        seen, todo = set(), list(roots) + list(self.base)
        while todo:
            p = todo.pop()
            if p in seen:
                continue
            seen.add(p)
            for alts in self.deps.get(p, []):
                for a in alts:
                    for real in ({a} & self.installed) | self.provides.get(a, set()):
                        todo.append(real)
        return seen

    @staticmethod
    def candidates(path):
        """The path as dpkg may have it recorded (merged /usr either way)."""
        cands = {path, os.path.realpath(path)}
        for c in list(cands):
            cands.add(c[4:] if c.startswith("/usr/") else "/usr" + c)
        return sorted(cands)

    def owners(self, paths):
        """{path: the installed package that holds it, or None}, from one dpkg call."""
        asked = {c: p for p in paths for c in self.candidates(p)}
        r = subprocess.run(["dpkg", "-S", *asked], capture_output=True, text=True)
        out = {p: None for p in paths}
        for line in r.stdout.splitlines():
            pkgs, _, file = line.partition(": ")
            if file in asked and out[asked[file]] is None:
                out[asked[file]] = pkgs.split(",")[0].split(":")[0].strip()
        return out

    def owner(self, path):
        return self.owners([path])[path]

    def test_stages_name_packages_this_debian_has(self):
        self.assertEqual(set(self.stages), {"build", "runtime", "ombrix-ccm", "tarnwick", "ombrix-csi-driver"})
        for stage, pkgs in self.stages.items():
            for p in pkgs:
                with self.subTest(stage=stage, package=p):
                    self.assertIn(p, self.installed)
        self.assertIn("ca-certificates", self.stages["runtime"])

    PROGRAMS = ("ombrix-ccm", "ombrix-csi-driver", "tarnwick")

    def linked(self, program):
        """{library path: the package that holds it} of what the built program links, or None."""
        binary = harness.find_binary(program)
        if not binary:
            return None
        out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
        # A sanitizer build links the sanitizers' runtimes, which no release image carries.
        libs = [l for l in re.findall(r"=> (/\S+)", out)
                if not re.search(r"/lib(asan|ubsan|tsan|lsan)\.so", l)]
        self.assertTrue(libs, out)
        return self.owners(libs)

    def test_linked_libraries_come_with_the_program_stage(self):
        checked = 0
        for program in self.PROGRAMS:
            owners = self.linked(program)
            if owners is None:
                continue
            have = self.closure(self.stages["runtime"] + self.stages[program])
            for lib, pkg in owners.items():
                with self.subTest(program=program, lib=lib):
                    self.assertIsNotNone(pkg, f"no package holds {lib}")
                    self.assertTrue(pkg in have, f"{lib} comes from {pkg}, which the {program} image does not install")
                checked += 1
        if not checked:
            self.skipTest("no program is built")

    def test_images_install_no_library_their_programs_do_not_link(self):
        linked = {p: self.linked(p) for p in self.PROGRAMS}
        if None in linked.values():
            self.skipTest(f"not built: {', '.join(p for p, o in linked.items() if o is None)}")
        uses = {p: set(o.values()) for p, o in linked.items()}
        for stage, pkgs in self.stages.items():
            if stage == "build":
                continue
            # The shared stage serves every program; a program's own stage serves it alone.
            users = self.PROGRAMS if stage == "runtime" else (stage,)
            for pkg in pkgs:
                if not re.match(r"lib|zlib", pkg):
                    continue  # certificates and the node service's tools
                for program in users:
                    with self.subTest(stage=stage, package=pkg, program=program):
                        self.assertIn(pkg, uses[program], f"{program} links nothing of {pkg}")

    def test_stages_clean_up_after_apt(self):
        # Lists and downloaded packages left in a layer stay in the image, even if a later one
        # removes them.
        for block in re.split(r"(?m)^(?=FROM )", DOCKERFILE.read_text()):
            stage = re.match(r"FROM \S+ AS ([a-z-]+)", block)
            if not stage or stage.group(1) == "build":
                continue
            for command in re.findall(r"(?m)^RUN ((?:.*\\\n)*.*)$", block):
                if "apt-get install" in command:
                    with self.subTest(stage=stage.group(1)):
                        self.assertIn("apt-get clean", command)
                        self.assertIn("rm -rf /var/lib/apt/lists/*", command)

    def test_node_tools_come_with_the_driver_image(self):
        mount = (harness.ROOT / "csi/pkg/mount/mount.cc").read_text()
        tools = set(re.findall(r'run\("([a-z0-9_.-]+[a-z0-9_])"', mount))
        self.assertIn('run("mkfs." + fsType', mount)
        driver = (harness.ROOT / "csi/pkg/driver/driver.cc").read_text()
        fstypes = re.search(r"supportedFSTypes\(\) \{\s*static const std::set<std::string> types = \{([^}]*)\}", driver)
        tools |= {"mkfs." + t for t in re.findall(r'"([a-z0-9]+)"', fstypes.group(1))}
        for must in ("mkfs.ext4", "mkfs.xfs", "blkid", "blockdev", "resize2fs", "xfs_growfs", "fsck", "udevadm",
                     "mount", "umount", "grep"):
            self.assertIn(must, tools)
        have = self.closure(self.stages["runtime"] + self.stages["ombrix-csi-driver"])
        paths = {t: shutil.which(t, path="/usr/sbin:/usr/bin:/sbin:/bin") for t in tools}
        owners = self.owners([p for p in paths.values() if p])
        for tool in sorted(tools):
            with self.subTest(tool=tool):
                path = paths[tool]
                self.assertIsNotNone(path, f"{tool} is not on this machine (scripts/bootstrap installs it)")
                pkg = owners[path]
                self.assertIsNotNone(pkg, f"no package holds {path}")
                self.assertTrue(pkg in have, f"{tool} comes from {pkg}, which the driver image does not install")

    def test_closure_is_not_blind(self):
        # A stage without the TLS client library would not cover libcurl.
        curl = self.owner("/usr/lib/x86_64-linux-gnu/libcurl.so.4")
        if not curl:
            self.skipTest("libcurl4 is not installed here")
        self.assertNotIn(curl, self.closure(["ca-certificates"]))
        self.assertIn(curl, self.closure(["libcurl4"]))


class SnapshotResources(unittest.TestCase):
    """deploy/'s CRDs against tarnwick's API objects, and the validator the roads use on them."""

    @classmethod
    def setUpClass(cls):
        cls.crds = crd.load()

    def schema(self, kind):
        return self.crds[kind][1]

    def test_the_three_kinds_as_tarnwick_reaches_them(self):
        rest = (harness.ROOT / "snapshot/client/rest.cc").read_text()
        served = dict(re.findall(r'"v1", "([a-z]+)", "([A-Za-z]+)", (?:true|false)', rest))
        self.assertEqual(sorted(served.values()), sorted(self.crds))
        for plural, kind in served.items():
            doc, schema = self.crds[kind]
            with self.subTest(kind=kind):
                spec = doc["spec"]
                self.assertEqual(doc["metadata"]["name"], f"{plural}.snapshot.storage.k8s.io")
                self.assertEqual(spec["group"], "snapshot.storage.k8s.io")
                self.assertEqual(spec["names"]["plural"], plural)
                self.assertEqual(spec["names"]["listKind"], kind + "List")
                self.assertTrue(spec["names"]["shortNames"])
                self.assertEqual(spec["scope"], "Namespaced" if kind == "VolumeSnapshot" else "Cluster")
                self.assertEqual([v["name"] for v in spec["versions"]], ["v1"])
                version = spec["versions"][0]
                self.assertEqual("status" in (version.get("subresources") or {}), kind != "VolumeSnapshotClass")
                self.assertEqual(crd.check_structural(schema), [])
                # Every printer column points at a member of the schema.
                for col in version["additionalPrinterColumns"]:
                    node, parts = schema, col["jsonPath"].lstrip(".").split(".")
                    if parts[0] == "metadata":
                        continue
                    for part in parts:
                        node = (node.get("properties") or {}).get(part)
                        self.assertIsNotNone(node, col["jsonPath"])

    def test_deletion_policy_and_required_members(self):
        s = self.schema("VolumeSnapshotContent")["properties"]["spec"]
        self.assertEqual(s["properties"]["deletionPolicy"]["enum"], ["Delete", "Retain"])
        self.assertEqual(sorted(s["required"]), ["deletionPolicy", "driver", "source", "volumeSnapshotRef"])
        self.assertEqual(self.schema("VolumeSnapshotClass")["required"], ["driver", "deletionPolicy"])
        self.assertEqual(self.schema("VolumeSnapshot")["properties"]["spec"]["required"], ["source"])

    def test_validator(self):
        ref = {"kind": "VolumeSnapshot", "name": "s", "namespace": "default", "uid": "u"}
        content = {"apiVersion": "snapshot.storage.k8s.io/v1", "kind": "VolumeSnapshotContent",
                   "metadata": {"name": "c", "finalizers": ["x"], "anything": {"goes": 1}},
                   "spec": {"volumeSnapshotRef": ref, "deletionPolicy": "Delete", "driver": "d",
                            "source": {"volumeHandle": "v"}, "sourceVolumeMode": None},
                   "status": {"creationTime": 1700000000000000000, "restoreSize": 1073741824, "readyToUse": True,
                              "error": {"time": "2026-01-02T03:04:05Z", "message": "m"}}}
        snap = {"kind": "VolumeSnapshot", "metadata": {"name": "s"},
                "spec": {"source": {"persistentVolumeClaimName": "data"}},
                "status": {"restoreSize": "1Gi", "creationTime": "2026-01-02T03:04:05Z", "readyToUse": False}}

        def change(obj, path, value):
            out = json.loads(json.dumps(obj))
            node = out
            for p in path[:-1]:
                node = node[p]
            if value is KeyError:
                del node[path[-1]]
            else:
                node[path[-1]] = value
            return out

        cases = [
            (content, []),
            (snap, []),
            (change(content, ["spec", "deletionPolicy"], "delete"), ["spec.deletionPolicy: 'delete' is not one of"]),
            (change(content, ["spec", "driver"], KeyError), ["spec: required member 'driver' is missing"]),
            (change(content, ["spec", "sourceVolumeMode"], "Raw"), ["spec.sourceVolumeMode: 'Raw' is not one of"]),
            (change(content, ["status", "restoreSize"], -1), ["status.restoreSize: -1 is below 0"]),
            (change(content, ["status", "creationTime"], "2026-01-02T03:04:05Z"), ["status.creationTime: '2026"]),
            (change(content, ["spec", "source", "volumeID"], "v"), ["spec.source.volumeID: not in the schema"]),
            (change(content, ["status", "error", "time"], "yesterday"), ["status.error.time: 'yesterday' is not an RFC"]),
            (change(content, ["status", "readyToUse"], "true"), ["status.readyToUse: 'true' is not of type boolean"]),
            (change(snap, ["status", "restoreSize"], 1024), []),
            (change(snap, ["status", "restoreSize"], "lots"), ["status.restoreSize: 'lots' does not match"]),
            (change(snap, ["status", "creationTime"], None), []),
            (change(snap, ["spec", "source"], None), ["spec.source: null is not allowed"]),
            (change(snap, ["spec"], KeyError), ["<root>: required member 'spec' is missing"]),
        ]
        for obj, want in cases:
            with self.subTest(obj=obj):
                got = crd.validate_object(self.crds, obj)
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), f"{g!r} does not start with {w!r}")
        self.assertEqual(crd.validate_object(self.crds, {"kind": "VolumeGroupSnapshot"}),
                         ["kind 'VolumeGroupSnapshot' has no CustomResourceDefinition"])
        self.assertEqual(crd.validate_object(self.crds, snap, "VolumeSnapshotContent"),
                         ["kind 'VolumeSnapshot' sent as a VolumeSnapshotContent"])

    def test_examples_validate_and_come_after_the_crds(self):
        for f, d in all_docs():
            if d["kind"] in self.crds:
                self.assertEqual(crd.validate_object(self.crds, d), [], f)
        readme = (DEPLOY / "README.md").read_text()
        applied = re.findall(r"kubectl apply (?:-f \S+ ?)+", readme)
        self.assertTrue(applied and "snapshot-crds.yaml" in applied[0], applied)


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

    def test_one_version_everywhere(self):
        """--version, the start-up line and the image tag carry one release version and commit;
        tarnwick's own version line keeps its fixed text. A start without a cluster says what to
        give."""
        commits = set()
        r = self.run_program("ombrix-ccm", ["--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        m = re.fullmatch(r"ombrix-ccm (v[0-9.]+) \(commit ([0-9a-f]+|unknown), built \S+, linux/\w+\)\n", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertEqual(m.group(1), VERSION)
        commits.add(m.group(2))
        r = self.run_program("ombrix-csi-driver", ["--version"])
        info = json.loads(r.stdout)
        self.assertEqual(info["driverVersion"], VERSION)
        commits.add(info["gitCommit"])
        binary = harness.find_binary("tarnwick")
        r = self.run_program("tarnwick", ["--version"])
        self.assertEqual(r.stdout, f"{binary} v6.3.0\n")

        # The start-up lines, then the failure that names what to fix.
        env_free = {k: v for k, v in os.environ.items() if not k.startswith("KUBERNETES_")}
        starts = [
            ("ombrix-ccm", ["--cloud-provider=external-ombrix"], r"Build: ombrix-ccm (v[0-9.]+) \(commit (\w+)",
             "name a kubeconfig file with --kubeconfig"),
            ("tarnwick", ["--kubeconfig=/nonexistent/kubeconfig"], r"Build: tarnwick (v[0-9.]+) \(commit (\w+)",
             "kubeconfig: stat /nonexistent/kubeconfig: no such file or directory"),
            ("ombrix-csi-driver", ["controller", "--ombrix-config=/nonexistent/cloud-config"],
             r'"Build" program="ombrix-csi-driver" version="(v[0-9.]+)" commit="(\w+)"', "Cannot read Ombrix configuration"),
        ]
        for program, args, line, fault in starts:
            with self.subTest(program=program):
                b = harness.find_binary(program)
                r = subprocess.run([b, *args], capture_output=True, text=True, timeout=20, env=env_free)
                self.assertNotEqual(r.returncode, 0)
                m = re.search(line, r.stdout + r.stderr)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertEqual(m.group(1), VERSION)
                commits.add(m.group(2))
                self.assertIn(fault, r.stdout + r.stderr)
        self.assertEqual(len(commits), 1, commits)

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


class DriverProbes(unittest.TestCase):
    """The CSI driver of both pods, started with its container's arguments (socket, config and
    diagnostics address moved into a temporary directory), answers its liveness probe and serves
    the metrics that deploy/ exposes."""

    def test_probe_and_metrics_of_each_driver_container(self):
        binary = harness.find_binary("ombrix-csi-driver")
        if not binary or not harness.find_binary("ombrix-sim"):
            self.skipTest("ombrix-csi-driver or ombrix-sim is not built")
        containers = [(d, c) for _, d, c, p in our_containers(all_docs()) if p == "ombrix-csi-driver"]
        self.assertEqual(len(containers), 2)
        with harness.Stack("deploy-probes") as stack:
            stack.start_ombrix_sim()
            cfg = stack.cloud_config()
            for d, c in containers:
                with self.subTest(workload=d["metadata"]["name"]):
                    probe = c["livenessProbe"]["httpGet"]
                    moved = {"endpoint": f"unix://{stack.dir}/{d['metadata']['name']}.sock",
                             "ombrix-config": str(cfg), "http-endpoint": "127.0.0.1:0"}
                    args = []
                    for a in c["args"]:
                        name = a[2:].split("=", 1)[0] if a.startswith("--") else None
                        args.append(f"--{name}={moved[name]}" if name in moved else expand_env(c, a))
                    p = stack.spawn(d["metadata"]["name"], [binary, *args])
                    m = p.wait_log(r'"Serving diagnostics" address="([^"]+)"', timeout=20)
                    base = f"http://{m.group(1)}"

                    def get(path):
                        try:
                            with urllib.request.urlopen(base + path, timeout=5) as r:
                                return r.status, r.read().decode()
                        except urllib.error.HTTPError as e:
                            return e.code, e.read().decode()

                    harness.wait_for("the driver's liveness probe to pass",
                                     lambda: get(probe["path"])[0] == 200 or not p.alive(), 20)
                    self.assertEqual(get(probe["path"]), (200, "ok"), p.log())
                    status, text = get(d["spec"]["template"]["metadata"]["annotations"]["prometheus.io/path"])
                    self.assertEqual(status, 200)
                    for series in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                                   "process_open_fds", "process_start_time_seconds"):
                        self.assertRegex(text, rf"(?m)^{series} \S+$")
                    # No user-facing secret in the text.
                    self.assertNotIn(stack.cloud.secret_key, text)
                    p.kill()


def security_context(spec, container):
    """The container's security context over its pod's."""
    pod = spec.get("securityContext") or {}
    own = container.get("securityContext") or {}
    return {k: own.get(k, pod.get(k)) for k in set(pod) | set(own)}


def setpriv_argv(ctx):
    """setpriv arguments that run a command as a container of this security context does. A
    container that names no user runs as its image's, taken as root here (the sidecars' images)."""
    argv = ["setpriv", f"--reuid={ctx.get('runAsUser') or 0}", f"--regid={ctx.get('runAsGroup') or 0}",
            "--clear-groups"]
    if not ctx.get("privileged"):
        # Root without capabilities: what a container that drops ALL keeps.
        if "ALL" in ((ctx.get("capabilities") or {}).get("drop") or []):
            argv += ["--inh-caps=-all", "--bounding-set=-all"]
        if ctx.get("allowPrivilegeEscalation") is False:
            argv.append("--no-new-privs")
    return argv


def runnable_by(ctx, binary, where):
    """binary, or a copy of it in `where` when the container's user cannot reach it (a checkout
    below a private directory)."""
    probe = setpriv_argv({**ctx, "capabilities": None}) + ["/usr/bin/test", "-x", str(binary)]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return binary
    copy = Path(where) / Path(binary).name
    if not copy.exists():
        shutil.copy(binary, copy)
        copy.chmod(0o755)
    return copy


class SocketUsers(unittest.TestCase):
    """Each pod's driver, started as its container's user in a directory like the pod's volume,
    and its socket opened by every other container of the pod with that container's user,
    group and capabilities."""

    CONNECT = ("import socket, sys\n"
               "s = socket.socket(socket.AF_UNIX)\n"
               "try:\n"
               "    s.connect(sys.argv[1])\n"
               "except OSError as e:\n"
               "    sys.exit(f'{e.strerror}')\n")

    def test_every_container_of_the_pod_may_connect(self):
        binary = harness.find_binary("ombrix-csi-driver")
        if not binary or not harness.find_binary("ombrix-sim"):
            self.skipTest("ombrix-csi-driver or ombrix-sim is not built")
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to take the containers' users")
        python = "/usr/bin/python3"  # a Python that every user may run
        if not os.access(python, os.X_OK):
            self.skipTest(f"no {python}")
        pods = [(d, c) for _, d, c, p in our_containers(all_docs()) if p == "ombrix-csi-driver"]
        self.assertEqual(len(pods), 2)
        with harness.Stack("deploy-socket") as stack:
            stack.start_ombrix_sim()
            stack.dir.chmod(0o711)
            secret = stack.dir / "secret"  # a Secret's files: 0644
            secret.mkdir()
            cfg = secret / "cloud-config"
            cfg.write_text(stack.cloud_config().read_text())
            cfg.chmod(0o644)
            for d, driver in pods:
                name = d["metadata"]["name"]
                spec = d["spec"]["template"]["spec"]
                with self.subTest(workload=name):
                    volume = stack.dir / name  # an emptyDir or a host directory: writable by all
                    volume.mkdir()
                    volume.chmod(0o777)
                    sock = volume / "csi.sock"
                    moved = {"endpoint": f"unix://{sock}", "ombrix-config": str(cfg), "http-endpoint": "127.0.0.1:0"}
                    args = []
                    for a in driver["args"]:
                        key = a[2:].split("=", 1)[0] if a.startswith("--") else None
                        args.append(f"--{key}={moved[key]}" if key in moved else expand_env(driver, a))
                    ctx = security_context(spec, driver)
                    p = stack.spawn(name, setpriv_argv(ctx) + [runnable_by(ctx, binary, secret), *args])
                    p.wait_log("Listening for connections", timeout=20)
                    st = sock.stat()
                    self.assertEqual((st.st_uid, st.st_gid), (ctx.get("runAsUser") or 0, ctx.get("runAsGroup") or 0))
                    for c in spec["containers"]:
                        if c is driver:
                            continue
                        sidecar = security_context(spec, c)
                        r = subprocess.run(setpriv_argv(sidecar) + [python, "-c", self.CONNECT, str(sock)],
                                           capture_output=True, text=True, timeout=20)
                        self.assertEqual(r.returncode, 0,
                                         f"{c['name']} as {sidecar.get('runAsUser')}:{sidecar.get('runAsGroup')} "
                                         f"on a socket {oct(st.st_mode & 0o777)} {st.st_uid}:{st.st_gid}: "
                                         f"{r.stderr.strip()}")
                    p.kill()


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

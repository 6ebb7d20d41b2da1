"""The three roads, walked with kubectl against kube-sim while the real programs run.

Each road is a function taking a Walk; it prints its steps through walk.say and raises
RoadFailed (with the reason) or NotBuilt (a program it needs has no binary yet)."""

import json
import os
import subprocess
import time
from pathlib import Path

import harness
from harness import find_binary, wait_for

SEED = json.loads(harness.DEMO_SEED.read_text())
VMS = {vm["name"]: vm for vm in SEED["vms"]}
ZONE = SEED["zones"][0]
CUSTOM_OFFERING = [o for o in SEED["diskofferings"] if o.get("iscustomized")][0]
NAMESPACE = "ombrix-system"
# The user each program talks to the API server as; the service accounts are those of deploy/.
# The sidecars stand in for several parties (sidecars and kubelet), so they have a user of their own.
USERS = {"ombrix-ccm": f"system:serviceaccount:{NAMESPACE}:ombrix-ccm",
         "tarnwick": f"system:serviceaccount:{NAMESPACE}:tarnwick",
         "csi-sidecars": "csi-sidecars"}
GIB = 1 << 30
# The value of the snapshotter secret that the snapshot class names; no log may show it.
CSI_SECRET_VALUE = "csi-secret-" + os.urandom(8).hex()


class RoadFailed(Exception):
    pass


class NotBuilt(Exception):
    pass


_usage = {}


def has_command_line(program):
    """Whether the built program answers -h with a usage text (a stub that only exits does not)."""
    if program not in _usage:
        try:
            r = subprocess.run([find_binary(program), "-h"], capture_output=True, text=True, timeout=20)
            _usage[program] = "-" in (r.stdout + r.stderr) and r.returncode in (0, 2)
        except (OSError, subprocess.TimeoutExpired):
            _usage[program] = False
    return _usage[program]


def need(*programs):
    missing = [p for p in programs if not find_binary(p)]
    if missing:
        raise NotBuilt(", ".join(missing) + " not built")
    stubs = [p for p in programs if not has_command_line(p)]
    if stubs:
        raise NotBuilt(", ".join(stubs) + " built without a command line yet")


UNINITIALIZED = "node.cloudprovider.kubernetes.io/uninitialized"
GONE_VM = "c2e4a6b8-1d3f-4a5c-9e7b-1a3c5e7b0999"  # a VM the cloud does not hold


def kube_seed():
    """Nodes named after the seeded VMs, with their internal addresses."""
    nodes = []
    for name, vm in VMS.items():
        nodes.append({
            "apiVersion": "v1", "kind": "Node",
            "metadata": {"name": name, "labels": {"kubernetes.io/hostname": name}},
            "spec": {},
            "status": {"addresses": [{"type": "InternalIP", "address": vm["nics"][0]["ipaddress"]},
                                     {"type": "Hostname", "address": name}],
                       "conditions": [{"type": "Ready", "status": "True"}]},
        })
    # node-1 waits for the cloud controller to initialise it; node-3 is NotReady and has no VM.
    nodes[0]["spec"]["taints"] = [{"key": UNINITIALIZED, "value": "true", "effect": "NoSchedule"}]
    nodes.append({
        "apiVersion": "v1", "kind": "Node", "metadata": {"name": "node-3"},
        "spec": {"providerID": "external-ombrix://" + GONE_VM},
        "status": {"addresses": [{"type": "InternalIP", "address": "10.1.1.13"}],
                   "conditions": [{"type": "Ready", "status": "False"}]},
    })
    ns = [{"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": n}} for n in (NAMESPACE,)]
    return {"apiVersion": "v1", "kind": "List", "items": ns + nodes}


class Walk:
    """One run of the roads: the stack, the output and the programs started for it."""

    def __init__(self, stack, say=print, progress=None, node_half=None, timeout_scale=1.0):
        self.stack = stack
        self._say = say
        self.on_step = None  # called with each step's text after it is printed (tests hook in here)
        self.progress = progress
        self.scale = timeout_scale
        self.node_half = can_run_node_half() if node_half is None else node_half
        self.programs = {}
        self.notes = []  # what a passed road could not show on this host
        self.supervise = False  # restart programs that exit (fault runs)

    def say(self, text):
        self._say(text)
        if self.on_step:
            self.on_step(text)

    def wait(self, what, probe, timeout):
        try:
            return wait_for(what, probe, timeout * self.scale, progress=self.progress)
        except harness.Timeout as e:
            raise RoadFailed(str(e))

    def check(self, cond, why):
        if not cond:
            raise RoadFailed(why)

    # --- programs with their real flags and config files ---

    def start(self, key, name, argv, env=None, ready=None):
        p = self.stack.spawn(name, argv, env=env)
        self.programs[key] = p
        if self.supervise:
            # A program that ends at start (the cloud failed it) is started again, as in a Pod.
            self.stack.supervise(p)
            return p
        if ready:
            try:
                p.wait_log(ready, timeout=20 * self.scale)
            except harness.Timeout as e:
                raise RoadFailed(str(e))
        elif not self.alive_after(p, 0.3):
            raise RoadFailed(f"{name} exited at start:\n{harness.tail(p.log())}")
        return p

    @staticmethod
    def alive_after(p, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not p.alive():
                return False
            time.sleep(0.05)
        return p.alive()

    def kubeconfig(self, program):
        return self.stack.kubeconfig_for(USERS[program])

    def ccm_argv(self, leader_elect=True, extra=()):
        cfg = self.stack.cloud_config("ccm-cloud-config")
        return [find_binary("ombrix-ccm"), "--cloud-provider=external-ombrix", f"--cloud-config={cfg}",
                f"--kubeconfig={self.kubeconfig('ombrix-ccm')}", f"--leader-elect={'true' if leader_elect else 'false'}",
                f"--leader-elect-resource-namespace={NAMESPACE}", "--configure-cloud-routes=false",
                "--secure-port=0", "--node-sync-period=2s", "--node-monitor-period=1s",
                "--service-sync-retry-min=200ms", "--service-sync-retry-max=2s",
                "--v=4", *extra]

    def start_ccm(self, key="ccm", leader_elect=True, extra=()):
        return self.start(key, key, self.ccm_argv(leader_elect, extra),
                          env={"POD_NAMESPACE": NAMESPACE, "HOSTNAME": key})

    def csi_dir(self):
        d = self.stack.dir / "csi"
        d.mkdir(exist_ok=True)
        return d

    def start_driver(self, mode):
        cfg = self.stack.cloud_config("csi-cloud-config")
        sock = self.csi_dir() / f"{mode}.sock"
        argv = [find_binary("ombrix-csi-driver"), mode, f"--endpoint=unix://{sock}",
                f"--ombrix-config={cfg}", "--v=6"]
        env = None
        if mode == "node":
            argv.append("--node-name=node-1")
            env = {"NODE_ID": VMS["node-1"]["id"]}
        self.start(f"driver-{mode}", f"ombrix-csi-driver-{mode}", argv, env=env, ready="Listening for connections")
        return sock

    def start_sidecars(self, controller_sock, node_sock=None):
        argv = [find_binary("csi-sidecars"), f"--kubeconfig={self.kubeconfig('csi-sidecars')}",
                f"--csi-address=unix://{controller_sock}", f"--driver-name={harness.DRIVER_NAME}",
                "--retry-interval-start=200ms", "--retry-interval-max=2s"]
        if node_sock:
            argv += [f"--node-csi-address=unix://{node_sock}", "--node-name=node-1",
                     f"--kubelet-dir={self.csi_dir() / 'kubelet'}"]
        return self.start("sidecars", "csi-sidecars", argv)

    def tarnwick_argv(self, leader_election=True, extra=()):
        argv = [find_binary("tarnwick"), f"--kubeconfig={self.kubeconfig('tarnwick')}", "--v=5",
                "--retry-interval-start=200ms", "--retry-interval-max=2s"]
        if leader_election:
            argv += ["--leader-election", f"--leader-election-namespace={NAMESPACE}"]
        return argv + list(extra)

    def start_tarnwick(self, key="tarnwick", leader_election=True, extra=()):
        return self.start(key, key, self.tarnwick_argv(leader_election, extra),
                          env={"POD_NAMESPACE": NAMESPACE, "HOSTNAME": key})

    # --- what the cluster and the cloud hold ---

    def cloud(self, command, member, **params):
        return self.stack.cloud.call(command, **params).get(member, [])

    def describe(self, kind, name, namespace="default"):
        return self.stack.kubectl("describe", kind, name, "-n", namespace).stdout


def can_run_node_half():
    """The node half mounts loop devices: root, losetup and a free loop device."""
    if os.geteuid() != 0:
        return False
    if not Path("/dev/loop-control").exists():
        return False
    return all(Path(p).exists() or any((Path(d) / Path(p).name).exists() for d in ("/usr/sbin", "/sbin"))
               for p in ("/usr/sbin/losetup", "/usr/sbin/mkfs.ext4"))


def can_grow_mounted_filesystems():
    """On-line ext4 growth needs CAP_SYS_RESOURCE, which some containers drop."""
    with open("/proc/self/status") as f:
        eff = int([l for l in f if l.startswith("CapEff:")][0].split()[1], 16)
    return bool(eff & (1 << 24))


def vpc_seed(path):
    """The demo cloud with both VMs in the VPC tier, whose ports open through network ACLs."""
    seed = json.loads(json.dumps(SEED))
    tier = [n for n in seed["networks"] if n.get("vpc")][0]
    for i, vm in enumerate(seed["vms"]):
        vm["nics"] = [{"network": tier["name"], "ipaddress": f"10.2.1.{11 + i}"}]
    Path(path).write_text(json.dumps(seed))
    return path, tier


def start_stack(stack, walk_say=print, seed=harness.DEMO_SEED, refused=()):
    """ombrix-sim with the demo seed (its account refusing the commands `refused`) and kube-sim
    with the seeded Nodes."""
    need("ombrix-sim", "kube-sim")
    if harness.no_kubectl():
        raise RuntimeError(harness.no_kubectl())
    cloud = stack.start_ombrix_sim(seed, refused=refused)
    walk_say(f"ombrix-sim serving {cloud.url}")
    tokens = {"e2e-" + p + "-" + os.urandom(6).hex(): u for p, u in USERS.items()}
    kube = stack.start_kube_sim(users=tokens, seed=kube_seed())
    walk_say(f"kube-sim serving {kube.url}")
    return cloud, kube


# ---------------------------------------------------------------- road 1

SERVICE = """apiVersion: v1
kind: Service
metadata:
  name: {name}
  namespace: default
spec:
  type: LoadBalancer
  selector:
    app: {name}
  ports:
  - name: http
    protocol: {protocol}
    port: {port}
    targetPort: 8080
    nodePort: {node_port}
"""


IP_ASSOCIATED = "service.beta.kubernetes.io/ombrix-load-balancer-ip-associated-by-controller"


def service(name="web", port=80, node_port=30080, protocol="TCP"):
    return SERVICE.format(name=name, port=port, node_port=node_port, protocol=protocol)


def lb_ip(walk, name):
    svc = walk.stack.get("service", name)
    ingress = (((svc or {}).get("status") or {}).get("loadBalancer") or {}).get("ingress") or []
    return ingress[0].get("ip") if ingress else None


def rules_on(walk, ip):
    return [r for r in walk.cloud("listLoadBalancerRules", "loadbalancerrule", listall="true")
            if r.get("publicip") == ip]


def firewall_ports(walk, ip):
    return sorted(int(r["startport"]) for r in walk.cloud("listFirewallRules", "firewallrule", listall="true")
                  if r.get("ipaddress") == ip)


def members(walk, rule_id):
    return sorted(vm["name"] for vm in walk.cloud("listLoadBalancerRuleInstances", "loadbalancerruleinstance",
                                                  id=rule_id))


def allocated_ips(walk):
    return {a["ipaddress"] for a in walk.cloud("listPublicIpAddresses", "publicipaddress", listall="true",
                                               allocatedonly="true") if not a.get("issourcenat")}


def road_load_balancer(walk, start=True):
    need("ombrix-ccm")
    say = walk.say
    if start:
        walk.start_ccm()
        say("started ombrix-ccm")
    before = allocated_ips(walk)

    def initialised():
        node = walk.stack.get("node", "node-1", namespace=None)
        taints = [t["key"] for t in node["spec"].get("taints") or []]
        return UNINITIALIZED not in taints and node["spec"].get("providerID") and node
    node = walk.wait("Node node-1 to be initialised", initialised, 30)
    labels = node["metadata"].get("labels") or {}
    walk.check(node["spec"]["providerID"] == "external-ombrix://" + VMS["node-1"]["id"],
               f"node-1 has provider ID {node['spec']['providerID']}")
    say(f"cluster: Node node-1 is {node['spec']['providerID']}, instance type "
        f"{labels.get('node.kubernetes.io/instance-type')}, zone {labels.get('topology.kubernetes.io/zone')}")
    walk.wait("Node node-3 (its VM is gone) to be removed",
              lambda: walk.stack.get("node", "node-3", namespace=None) is None, 30)
    say("cluster: Node node-3, whose VM the cloud does not hold, was removed")

    say("apply Service web (type LoadBalancer, port 80)")
    walk.stack.apply(service())
    ip = walk.wait("Service web to get an external IP", lambda: lb_ip(walk, "web"), 60)
    say(f"cluster: Service web has external IP {ip}")
    walk.stack.show("service", "web")
    rules = walk.wait(f"a load-balancer rule on {ip}", lambda: rules_on(walk, ip), 30)
    rule = rules[0]
    walk.check(rule["publicport"] == "80" and rule["privateport"] == "30080",
               f"rule forwards {rule['publicport']}->{rule['privateport']}, want 80->30080")
    walk.wait("both nodes as members", lambda: members(walk, rule["id"]) == ["node-1", "node-2"], 30)
    walk.wait("a firewall rule for port 80", lambda: firewall_ports(walk, ip) == [80], 30)
    say(f"cloud: rule {rule['name']} {ip}:80 -> node-1, node-2 :30080; firewall open for 80")

    say("change the Service port to 8080")
    walk.stack.kubectl("patch", "service", "web", "--type=json", "-p",
                       json.dumps([{"op": "replace", "path": "/spec/ports/0/port", "value": 8080}]))
    walk.wait("the rule to move to port 8080",
              lambda: [r["publicport"] for r in rules_on(walk, ip)] == ["8080"], 60)
    walk.wait("the firewall to open 8080 only", lambda: firewall_ports(walk, ip) == [8080], 30)
    walk.check(lb_ip(walk, "web") == ip, "the external IP changed with the port")
    say(f"cloud: rule now {ip}:8080, firewall open for 8080 only")

    say("remove Node node-2")
    walk.stack.kubectl("delete", "node", "node-2", "--wait=false")
    rid = rules_on(walk, ip)[0]["id"]
    walk.wait("node-2 to leave the rule", lambda: members(walk, rid) == ["node-1"], 120)
    say("cloud: rule members now node-1")

    say("delete Service web")
    walk.stack.kubectl("delete", "service", "web", "--wait=false")
    walk.wait("the rule to go", lambda: not rules_on(walk, ip), 60)
    walk.wait("the firewall rule to go", lambda: not firewall_ports(walk, ip), 30)
    walk.wait(f"{ip} to be released", lambda: ip not in allocated_ips(walk), 30)
    walk.check(allocated_ips(walk) == before, f"addresses left allocated: {allocated_ips(walk) - before}")
    walk.wait("Service web to go (its finalizer removed)", lambda: walk.stack.get("service", "web") is None, 30)
    say(f"cloud: no rule, no firewall rule, {ip} released")

    pinned = "203.0.113.14"
    say(f"apply Service pinned (loadBalancerIP {pinned}, not allocated yet)")
    walk.stack.apply(service("pinned", 81, 30081) + f"  loadBalancerIP: {pinned}\n")
    walk.wait(f"Service pinned to get {pinned}", lambda: lb_ip(walk, "pinned") == pinned, 60)
    annotations = walk.stack.get("service", "pinned")["metadata"].get("annotations") or {}
    walk.check(annotations.get(IP_ASSOCIATED) == "true", f"Service pinned is not marked: {annotations}")
    say(f"cluster: Service pinned has {pinned}, marked {IP_ASSOCIATED}=true")
    walk.stack.kubectl("delete", "service", "pinned", "--wait=false")
    walk.wait("Service pinned to go", lambda: walk.stack.get("service", "pinned") is None, 60)
    walk.wait(f"{pinned} to be released", lambda: pinned not in allocated_ips(walk), 30)
    say(f"cloud: {pinned}, which ombrix-ccm associated, released with the Service")

    say("apply Service bad-proto (SCTP, not supported)")
    walk.stack.apply(service("bad-proto", 5000, 30500, "SCTP"))
    text = walk.wait("the failure to show in kubectl describe",
                     lambda: "unsupported load balancer protocol" in walk.describe("service", "bad-proto")
                     and walk.describe("service", "bad-proto"), 60)
    line = [l for l in text.splitlines() if "unsupported load balancer protocol" in l][0]
    say("kubectl describe service bad-proto: " + " ".join(line.split()))
    walk.stack.kubectl("delete", "service", "bad-proto", "--wait=false")
    # Each failed attempt associated an address and released it again; none may stay.
    walk.wait("Service bad-proto to go", lambda: walk.stack.get("service", "bad-proto") is None, 30)
    walk.wait("the failed attempts' addresses to be released", lambda: allocated_ips(walk) == before, 30)
    say("cloud: the failed attempts left no address allocated")


# ---------------------------------------------------------------- road 2

STORAGE_CLASS = f"""apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata:
  name: ombrix-custom
provisioner: {harness.DRIVER_NAME}
parameters:
  {harness.DRIVER_NAME}/disk-offering-id: {CUSTOM_OFFERING['id']}
reclaimPolicy: Delete
volumeBindingMode: Immediate
allowVolumeExpansion: true
"""

CLAIM = """apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: {name}
  namespace: default
spec:
  accessModes: ["ReadWriteOnce"]
  storageClassName: {cls}
  resources:
    requests:
      storage: {size}
"""

SOURCE = """  dataSource:
    apiGroup: snapshot.storage.k8s.io
    kind: VolumeSnapshot
    name: {snapshot}
"""

POD = """apiVersion: v1
kind: Pod
metadata:
  name: {name}
  namespace: default
spec:
  nodeName: node-1
  containers:
  - name: app
    image: registry.example.com/busybox:1
    volumeMounts:
    - name: data
      mountPath: /data
  volumes:
  - name: data
    persistentVolumeClaim:
      claimName: {claim}
"""


def claim(name, size="1Gi", cls="ombrix-custom", snapshot=None):
    text = CLAIM.format(name=name, size=size, cls=cls)
    return text + (SOURCE.format(snapshot=snapshot) if snapshot else "")


def bound_volume(walk, name):
    pvc = walk.stack.get("pvc", name)
    if not pvc or (pvc.get("status") or {}).get("phase") != "Bound":
        return None
    pv = walk.stack.get("pv", pvc["spec"]["volumeName"], namespace=None)
    return pv and pv["spec"]["csi"]["volumeHandle"]


def cloud_volume(walk, vid):
    vols = walk.cloud("listVolumes", "volume", id=vid, listall="true")
    return vols[0] if vols else None


def device_serial(volume_id):
    """The serial under which the hypervisor shows a volume's disk: its id without dashes, 20 long."""
    return volume_id.replace("-", "")[:20]


def start_storage(walk):
    need("ombrix-csi-driver", "csi-sidecars")
    controller = walk.start_driver("controller")
    node = None
    if walk.node_half:
        disks = harness.Disks(walk.stack.cloud, VMS["node-1"]["id"], walk.csi_dir(), device_serial).start()
        walk.stack.cleanups.append(disks.close)
        node = walk.start_driver("node")
    walk.start_sidecars(controller, node)
    walk.say("started ombrix-csi-driver (controller" + (", node" if node else "") + ") and csi-sidecars")


def published(walk, pv):
    """The publish mount of the volume for a Pod, or None."""
    for mp in harness.mounts_under(walk.csi_dir() / "kubelet"):
        if "/pods/" in mp and pv in mp:
            return mp
    return None


def pv_of(walk, claim_name):
    return walk.stack.get("pvc", claim_name)["spec"]["volumeName"]


def attached_to_node1(walk, vid):
    return (cloud_volume(walk, vid) or {}).get("virtualmachineid") == VMS["node-1"]["id"]


def road_volume(walk, start=True):
    say = walk.say
    if start:
        start_storage(walk)
    if not walk.node_half:
        say("no root or loop devices here: this road runs the controller half only")
        walk.notes.append("controller half only (no root or loop devices)")
        # Without a node agent the attacher names the node by its provider ID, which ombrix-ccm
        # sets in road 1; standing alone, the road sets it the same way.
        node = walk.stack.get("node", "node-1", namespace=None)
        if not node["spec"].get("providerID"):
            walk.stack.kubectl("patch", "node", "node-1", "--type=merge", "-p", json.dumps(
                {"spec": {"providerID": "external-ombrix://" + VMS["node-1"]["id"]}}))
    say("apply StorageClass ombrix-custom and claim data (1Gi)")
    walk.stack.apply(STORAGE_CLASS)
    walk.stack.apply(claim("data"))
    vid = walk.wait("claim data to be bound", lambda: bound_volume(walk, "data"), 60)
    vol = cloud_volume(walk, vid)
    walk.check(vol and int(vol["size"]) == GIB, f"cloud volume {vid}: {vol and vol.get('size')} bytes, want 1 GiB")
    walk.check(vol["zoneid"] == ZONE["id"], "volume made outside the seeded zone")
    pv = pv_of(walk, "data")
    say(f"cluster: claim data Bound to {pv}; cloud: volume {vol['name']} {vid} 1 GiB in {ZONE['name']}")
    walk.stack.show("pvc", "data")

    say("apply Pod app on node-1 using claim data")
    walk.stack.apply(POD.format(name="app", claim="data"))
    walk.wait("the volume to attach to node-1", lambda: attached_to_node1(walk, vid), 60)
    say(f"cloud: volume attached to node-1 as device {cloud_volume(walk, vid).get('deviceid')}")
    if walk.node_half:
        target = walk.wait("the volume to be staged and published", lambda: published(walk, pv), 60)
        Path(target, "hello.txt").write_text("written by app\n")
        say(f"node-1: formatted, staged and published at {target}; wrote hello.txt")

    say("grow claim data to 2Gi")
    walk.stack.kubectl("patch", "pvc", "data", "--type=merge", "-p",
                       json.dumps({"spec": {"resources": {"requests": {"storage": "2Gi"}}}}))
    walk.wait("the cloud volume to grow to 2 GiB", lambda: int(cloud_volume(walk, vid)["size"]) == 2 * GIB, 60)
    if not walk.node_half:
        def pending():
            conds = (walk.stack.get("pvc", "data").get("status") or {}).get("conditions") or []
            return [c["type"] for c in conds if c.get("type") == "FileSystemResizePending"]
        walk.wait("the claim to wait for its node to grow the filesystem", pending, 60)
        say("cloud: volume 2 GiB; cluster: claim data FileSystemResizePending (no node half here)")
    elif not can_grow_mounted_filesystems():
        say("cloud: volume 2 GiB; this host refuses on-line filesystem growth (no CAP_SYS_RESOURCE), "
            "so the mounted filesystem and the claim's capacity stay at 1Gi")
        walk.notes.append("filesystem growth not shown (no CAP_SYS_RESOURCE)")
    else:
        walk.wait("the claim to report 2Gi", lambda: ((walk.stack.get("pvc", "data").get("status") or {})
                                                      .get("capacity") or {}).get("storage") == "2Gi", 60)
        say("cloud: volume 2 GiB; cluster: claim data capacity 2Gi")
    if walk.node_half and can_grow_mounted_filesystems():
        def fs_size():
            st = os.statvfs(published(walk, pv))
            return st.f_blocks * st.f_frsize
        walk.wait("the filesystem to grow", lambda: fs_size() > 1.5 * GIB, 60)
        say(f"node-1: filesystem now {fs_size() / GIB:.1f} GiB")

    say("delete Pod app")
    walk.stack.kubectl("delete", "pod", "app", "--wait=false")
    walk.wait("the volume to detach", lambda: not (cloud_volume(walk, vid) or {}).get("virtualmachineid"), 60)
    if walk.node_half:
        walk.check(not published(walk, pv), "the volume is still published after its Pod went")
    say("cloud: volume detached" + ("; node-1: unpublished and unstaged" if walk.node_half else ""))

    if walk.node_half:
        say("apply Pod app2 on node-1 using claim data")
        walk.stack.apply(POD.format(name="app2", claim="data"))
        target = walk.wait("the volume to be published again", lambda: published(walk, pv), 60)
        text = Path(target, "hello.txt").read_text()
        walk.check(text == "written by app\n", f"hello.txt holds {text!r} after republishing")
        say(f"node-1: republished at {target}; hello.txt still reads 'written by app'")
        walk.stack.kubectl("delete", "pod", "app2", "--wait=false")
        walk.wait("the volume to detach", lambda: not (cloud_volume(walk, vid) or {}).get("virtualmachineid"), 60)

    say("apply claim lost (class missing-class, which does not exist)")
    walk.stack.apply(claim("lost", cls="missing-class"))
    text = walk.wait("the failure to show in kubectl describe",
                     lambda: (lambda t: "missing-class" in t.split("Events:")[-1] and t)(walk.describe("pvc", "lost")),
                     30)
    walk.check(walk.stack.get("pvc", "lost")["status"].get("phase") == "Pending", "claim lost is not Pending")
    events = text.split("Events:")[-1].strip().splitlines()
    say("kubectl describe pvc lost: " + " ".join(events[-1].split()))
    walk.stack.kubectl("delete", "pvc", "lost", "--wait=false")


# ---------------------------------------------------------------- road 3

SNAPSHOT_CLASS = """apiVersion: snapshot.storage.k8s.io/v1
kind: VolumeSnapshotClass
metadata:
  name: {name}
driver: {driver}
deletionPolicy: {policy}
parameters:
  csi.storage.k8s.io/snapshotter-secret-name: snapshotter-secret
  csi.storage.k8s.io/snapshotter-secret-namespace: ombrix-system
"""

SNAPSHOTTER_SECRET = f"""apiVersion: v1
kind: Secret
metadata:
  name: snapshotter-secret
  namespace: {NAMESPACE}
type: Opaque
stringData:
  password: {CSI_SECRET_VALUE}
"""

SNAPSHOT = """apiVersion: snapshot.storage.k8s.io/v1
kind: VolumeSnapshot
metadata:
  name: {name}
  namespace: default
spec:
  volumeSnapshotClassName: {cls}
  source:
    persistentVolumeClaimName: {claim}
"""


def snapshot_status(walk, name):
    snap = walk.stack.get("volumesnapshot", name)
    return (snap or {}).get("status") or {}


def cloud_snapshots(walk):
    return {s["id"]: s for s in walk.cloud("listSnapshots", "snapshot", listall="true")}


def content(walk, name):
    return walk.stack.get("volumesnapshotcontent", name, namespace=None)


def road_snapshot(walk, start=True):
    need("tarnwick", "ombrix-csi-driver", "csi-sidecars")
    say = walk.say
    if start:
        walk.start_tarnwick()
        say("started tarnwick")
    if not bound_volume(walk, "data"):
        raise RoadFailed("claim data of the volume road is not bound")
    walk.stack.apply(SNAPSHOTTER_SECRET)
    for name, policy in (("ombrix-delete", "Delete"), ("ombrix-retain", "Retain")):
        walk.stack.apply(SNAPSHOT_CLASS.format(name=name, driver=harness.DRIVER_NAME, policy=policy))
    before = set(cloud_snapshots(walk))

    say("apply VolumeSnapshot snap-1 of claim data (class ombrix-delete)")
    walk.stack.apply(SNAPSHOT.format(name="snap-1", cls="ombrix-delete", claim="data"))
    st = walk.wait("snap-1 to be ready", lambda: snapshot_status(walk, "snap-1").get("readyToUse") and
                   snapshot_status(walk, "snap-1"), 60)
    vsc = content(walk, st["boundVolumeSnapshotContentName"])
    handle = (vsc.get("status") or {}).get("snapshotHandle")
    walk.check(handle in cloud_snapshots(walk), f"content {vsc['metadata']['name']} names snapshot {handle}, "
               "which the cloud does not hold")
    say(f"cluster: snap-1 readyToUse, bound to {vsc['metadata']['name']}; cloud: snapshot {handle}")
    walk.stack.show("volumesnapshot", "snap-1")

    say("apply claim restored from snap-1")
    walk.stack.apply(claim("restored", snapshot="snap-1"))
    rid = walk.wait("claim restored to be bound", lambda: bound_volume(walk, "restored"), 60)
    restored = cloud_volume(walk, rid)
    walk.check(restored.get("snapshotid") == handle, f"volume {rid} was not made from snapshot {handle}")
    say(f"cloud: volume {rid} made from snapshot {handle}")

    say("delete snap-1 (policy Delete)")
    walk.stack.kubectl("delete", "volumesnapshot", "snap-1", "--wait=false")
    walk.wait("snap-1 and its content to go", lambda: not walk.stack.get("volumesnapshot", "snap-1") and
              not content(walk, vsc["metadata"]["name"]), 60)
    walk.wait("the cloud snapshot to go", lambda: handle not in cloud_snapshots(walk), 60)
    say("cluster: snap-1 and its content gone; cloud: snapshot deleted")

    say("apply VolumeSnapshot snap-2 (class ombrix-retain), then delete it")
    walk.stack.apply(SNAPSHOT.format(name="snap-2", cls="ombrix-retain", claim="data"))
    st2 = walk.wait("snap-2 to be ready", lambda: snapshot_status(walk, "snap-2").get("readyToUse") and
                    snapshot_status(walk, "snap-2"), 60)
    kept = st2["boundVolumeSnapshotContentName"]
    walk.stack.kubectl("delete", "volumesnapshot", "snap-2", "--wait=false")
    walk.wait("snap-2 to go", lambda: not walk.stack.get("volumesnapshot", "snap-2"), 60)
    vsc2 = content(walk, kept)
    walk.check(vsc2 is not None, f"content {kept} was deleted under Retain")
    walk.check(vsc2["status"]["snapshotHandle"] in cloud_snapshots(walk), "cloud snapshot deleted under Retain")
    say(f"cluster: content {kept} kept; cloud: snapshot {vsc2['status']['snapshotHandle']} kept")

    say("apply VolumeSnapshot orphan of claim nowhere (which does not exist)")
    walk.stack.apply(SNAPSHOT.format(name="orphan", cls="ombrix-delete", claim="nowhere"))
    def error_in_yaml():
        out = walk.stack.kubectl("get", "volumesnapshot", "orphan", "-o", "yaml").stdout
        return [l.strip() for l in out.splitlines() if "cannot get claim from snapshot" in l]
    walk.wait("the error to show in kubectl get -o yaml", error_in_yaml, 30)
    err = (snapshot_status(walk, "orphan").get("error") or {}).get("message")
    say(f"kubectl get volumesnapshot orphan -o yaml: status.error.message: {err}")
    walk.stack.kubectl("delete", "volumesnapshot", "orphan", "--wait=false")
    return {"kept_content": kept, "kept_snapshot": vsc2["status"]["snapshotHandle"], "before": before}


ROADS = [
    ("1", "A Service gets a load balancer", road_load_balancer),
    ("2", "A claim gets a mounted volume", road_volume),
    ("3", "A snapshot becomes ready", road_snapshot),
]


def leaks(walk, kept_snapshots=(), kept_contents=()):
    """What the cloud and the cluster still hold that no road left there on purpose."""
    out = []
    ips = allocated_ips(walk)
    if ips:
        out.append(f"public IPs {sorted(ips)}")
    for command, member in (("listLoadBalancerRules", "loadbalancerrule"), ("listFirewallRules", "firewallrule")):
        got = walk.cloud(command, member, listall="true")
        if got:
            out.append(f"{member} {[g['id'] for g in got]}")
    for net in SEED["networks"]:
        if net.get("vpc"):
            got = walk.cloud("listNetworkACLs", "networkacl", listall="true", networkid=net["id"])
            if got:
                out.append(f"ACL entries {[g['id'] for g in got]}")
    vols = [v["id"] for v in walk.cloud("listVolumes", "volume", listall="true") if v.get("type") != "ROOT"]
    if vols:
        out.append(f"volumes {vols}")
    snaps = sorted(set(cloud_snapshots(walk)) - set(kept_snapshots))
    if snaps:
        out.append(f"snapshots {snaps}")
    contents = walk.stack.get("volumesnapshotcontents", namespace=None)
    names = sorted({c["metadata"]["name"] for c in (contents or {}).get("items", [])} - set(kept_contents))
    if names:
        out.append(f"contents {names}")
    return out


def clear_claims(walk, names=("data", "restored")):
    """Deletes the roads' claims; under reclaim policy Delete their volumes go too."""
    for n in names:
        walk.stack.kubectl("delete", "pvc", n, "--ignore-not-found", "--wait=false")
    walk.wait("the claims' volumes to go",
              lambda: not [v for v in walk.cloud("listVolumes", "volume", listall="true") if v.get("type") != "ROOT"],
              60)


def road_failed_snapshot(walk):
    """The cloud fails every snapshot after listing it "BackingUp" and keeps it in "Error": the
    VolumeSnapshot shows the failure, naming the snapshot and its state, and the failed snapshot
    is deleted, also when the VolumeSnapshot goes before any retry. Once the cloud backs
    snapshots up again the VolumeSnapshot becomes ready, and no failed snapshot is left."""
    need("tarnwick", "ombrix-csi-driver", "csi-sidecars")
    say = walk.say
    start_storage(walk)
    walk.start_tarnwick()
    walk.stack.apply(STORAGE_CLASS)
    walk.stack.apply(claim("data"))
    walk.wait("claim data to be bound", lambda: bound_volume(walk, "data"), 60)
    walk.stack.apply(SNAPSHOTTER_SECRET)
    walk.stack.apply(SNAPSHOT_CLASS.format(name="ombrix-delete", driver=harness.DRIVER_NAME, policy="Delete"))

    say("the cloud fails every snapshot after backing it up for a while, keeping it in state Error")
    walk.stack.cloud.plan_jobs(command="createSnapshot", count=-1, duration_ms=1500, fail=True,
                               errortext="backup store unreachable", failed_state="Error")

    def failure_shown(name):
        msg = (snapshot_status(walk, name).get("error") or {}).get("message") or ""
        return msg if "is in state Error" in msg else None

    say("apply VolumeSnapshot snap-dropped of claim data; delete it while its snapshot backs up")
    walk.stack.apply(SNAPSHOT.format(name="snap-dropped", cls="ombrix-delete", claim="data"))
    walk.wait("the cloud to list the snapshot backing up",
              lambda: [s for s in cloud_snapshots(walk).values() if s.get("state") == "BackingUp"], 30)
    walk.stack.kubectl("delete", "volumesnapshot", "snap-dropped", "--wait=false")
    walk.wait("snap-dropped to go", lambda: not walk.stack.get("volumesnapshot", "snap-dropped"), 60)
    walk.wait("its failed snapshot to go, though the call is not repeated", lambda: not cloud_snapshots(walk), 30)
    say("cloud: 0 snapshots, the failed one deleted by the call that saw it fail")

    say("apply VolumeSnapshot snap-failed of claim data")
    walk.stack.apply(SNAPSHOT.format(name="snap-failed", cls="ombrix-delete", claim="data"))
    walk.wait("the cloud to list the snapshot backing up",
              lambda: [s for s in cloud_snapshots(walk).values() if s.get("state") == "BackingUp"], 30)
    msg = walk.wait("the VolumeSnapshot to show the snapshot's failure", lambda: failure_shown("snap-failed"), 60)
    walk.check(not snapshot_status(walk, "snap-failed").get("readyToUse"), "a failed snapshot shows as ready")
    say(f"kubectl get volumesnapshot snap-failed: status.error.message: {msg}")

    say("the cloud backs snapshots up again")
    walk.stack.cloud.clear_job_plans()
    st = walk.wait("snap-failed to be ready", lambda: snapshot_status(walk, "snap-failed").get("readyToUse") and
                   snapshot_status(walk, "snap-failed"), 60)
    vsc = content(walk, st["boundVolumeSnapshotContentName"])
    handle = vsc["status"]["snapshotHandle"]
    walk.wait("the failed snapshots to go", lambda: list(cloud_snapshots(walk)) == [handle], 30)
    walk.check(cloud_snapshots(walk)[handle].get("state") == "BackedUp", f"snapshot {handle} is not backed up")
    say(f"cluster: snap-failed readyToUse; cloud: snapshot {handle} only, the failed ones deleted")

    walk.stack.kubectl("delete", "volumesnapshot", "snap-failed", "--wait=false")
    walk.wait("snap-failed and its cloud snapshot to go", lambda: not walk.stack.get("volumesnapshot", "snap-failed")
              and handle not in cloud_snapshots(walk), 60)

"""Starts the real programs and the stand-ins as child processes and talks to them.

Shared by the end-to-end tests and scripts/demo. Every process started here is stopped when
the Stack closes, also on SIGINT and SIGTERM (the handler raises, so `with` blocks unwind)."""

import base64
import contextlib
import http.client
import http.server
import hashlib
import hmac
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEMO_SEED = ROOT / "sim" / "ombrix-sim" / "seeds" / "demo.json"
DRIVER_NAME = "csi.ombrix.io"
# The kubectl on the PATH (scripts/bootstrap installs Debian's when there is none), or KUBECTL.
KUBECTL = os.environ.get("KUBECTL") or shutil.which("kubectl") or "kubectl"


def no_kubectl():
    """Why kubectl cannot be run here, or None."""
    if shutil.which(KUBECTL):
        return None
    return f"no kubectl ({KUBECTL} is not an executable; scripts/bootstrap installs one on the PATH)"

PROGRAMS = ("ombrix-ccm", "ombrix-csi-driver", "tarnwick")
STAND_INS = ("ombrix-sim", "kube-sim", "csi-sidecars")


def build_dir():
    d = os.environ.get("OMBRIX_BUILD_DIR")
    if d:
        return Path(d)
    for cand in ("build", "build-roads"):
        if (ROOT / cand).is_dir():
            return ROOT / cand
    return ROOT / "build"


_found = {}


def find_binary(name):
    """Path of the built program `name`, or None when it is not built."""
    if name in _found:
        return _found[name]
    path = None
    key = "OMBRIX_BIN_" + name.upper().replace("-", "_")
    if key in os.environ:  # set by CTest; empty when the program has no target yet
        env = os.environ[key]
        path = Path(env) if env and Path(env).is_file() else None
    else:
        base = build_dir()
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "CMakeFiles"]
            if name in filenames:
                p = Path(dirpath) / name
                if os.access(p, os.X_OK) and p.is_file():
                    path = p
                    break
    _found[name] = path
    return path


class Timeout(Exception):
    pass


def wait_for(what, probe, timeout, interval=0.05, progress=None):
    """Calls probe() until it answers something true; raises Timeout naming `what`."""
    deadline = time.monotonic() + timeout
    start = time.monotonic()
    last_err = None
    while True:
        try:
            got = probe()
            if got:
                if progress:
                    progress(what, time.monotonic() - start, timeout, True)
                return got
        except Timeout:
            raise
        except Exception as e:  # the probe's own failure counts as "not yet"
            last_err = e
        if progress:
            progress(what, time.monotonic() - start, timeout, False)
        if time.monotonic() >= deadline:
            extra = f" (last error: {last_err})" if last_err else ""
            raise Timeout(f"timed out after {timeout:.0f}s waiting for {what}{extra}")
        time.sleep(interval)
        interval = min(interval * 1.5, 0.5)


class Proc:
    """One child process; its output goes to a log file."""

    def __init__(self, name, argv, log_path, env=None, cwd=None, preexec_fn=None):
        self.name = name
        self.preexec_fn = preexec_fn
        self.argv = [str(a) for a in argv]
        self.log_path = Path(log_path)
        self.env = env
        self.cwd = cwd
        self.p = None
        self.starts = 0

    def start(self):
        # Each start appends to the same log, so a restarted program's logs stay together.
        log = open(self.log_path, "ab")
        env = dict(os.environ)
        if self.env:
            env.update(self.env)
        self.p = subprocess.Popen(self.argv, stdout=log, stderr=subprocess.STDOUT, env=env,
                                  cwd=self.cwd, start_new_session=True, preexec_fn=self.preexec_fn)
        log.close()
        self.starts += 1
        return self

    def alive(self):
        return self.p is not None and self.p.poll() is None

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=10):
        rx = re.compile(pattern)

        def probe():
            m = rx.search(self.log())
            if m:
                return m
            if not self.alive():
                raise Timeout(f"{self.name} exited with status {self.p.returncode} before "
                              f"printing /{pattern}/:\n{tail(self.log())}")
            return None

        return wait_for(f"{self.name} to print /{pattern}/", probe, timeout)

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        if not self.alive():
            return self.p.returncode if self.p else None
        try:
            os.killpg(self.p.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return self.p.wait(grace)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.p.pid, signal.SIGKILL)
            return self.p.wait()

    def kill(self):
        return self.stop(signal.SIGKILL, grace=5.0)


def tail(text, lines=15):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


class Interrupted(Exception):
    pass


@contextlib.contextmanager
def interruptible():
    """SIGINT and SIGTERM raise Interrupted, so cleanup runs in `finally` blocks."""
    def handler(signum, frame):
        raise Interrupted(signal.Signals(signum).name)

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, h in old.items():
            signal.signal(s, h)


class OmbrixSim:
    """The stand-in management server: signed API calls and its control path."""

    def __init__(self, proc, url, api_key, secret_key):
        self.proc = proc
        self.url = url  # .../client/api
        self.base = url.rsplit("/client/api", 1)[0]
        self.api_key = api_key
        self.secret_key = secret_key

    def call(self, command, **params):
        params = {k: str(v) for k, v in params.items()}
        params.update(apiKey=self.api_key, command=command, response="json")
        query = "&".join(f"{k}={urllib.parse.quote(params[k], safe='-_.~*')}" for k in sorted(params))
        sig = base64.b64encode(hmac.new(self.secret_key.encode(), query.lower().encode(),
                                        hashlib.sha1).digest()).decode()
        url = f"{self.url}?{query}&signature={urllib.parse.quote(sig, safe='')}"
        # The tests' own look-ups pass through faults injected for the programs.
        for attempt in range(30):
            try:
                with urllib.request.urlopen(url, timeout=10) as r:
                    return next(iter(json.load(r).values()))
            except urllib.error.HTTPError as e:
                body = json.loads(e.read() or b"{}")
                if "injected" in json.dumps(body) and attempt < 29:
                    continue
                raise RuntimeError(f"{command}: {e.code} {json.dumps(body)}")

    def _control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + "/control/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
            return json.loads(raw) if raw.strip() else None

    def state(self):
        return self._control("GET", "state")

    def requests(self, command=None):
        q = f"?command={urllib.parse.quote(command)}" if command else ""
        return self._control("GET", "requests" + q)

    def add_fault(self, **fault):
        return self._control("POST", "faults", fault)

    def clear_faults(self):
        return self._control("DELETE", "faults")

    def plan_jobs(self, **plan):
        return self._control("POST", "jobs", plan)

    def clear_job_plans(self):
        return self._control("DELETE", "jobs")


class KubeSim:
    def __init__(self, proc, url, token, kubeconfig):
        self.proc = proc
        self.url = url
        self.token = token
        self.kubeconfig = kubeconfig

    def _req(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json",
                                              **({"Authorization": f"Bearer {self.token}"} if self.token else {})})
        with urllib.request.urlopen(req, timeout=10) as r:
            raw = r.read()
            return json.loads(raw) if raw.strip() else None

    def requests(self):
        return self._req("GET", "/_kubesim/requests")

    def add_fault(self, **fault):
        return self._req("POST", "/_kubesim/faults", fault)

    def clear_faults(self):
        return self._req("DELETE", "/_kubesim/faults")

    def drop_watches(self):
        return self._req("POST", "/_kubesim/drop-watches")

    def seed(self, document):
        return self._req("POST", "/_kubesim/seed", document)


class KubectlError(Exception):
    pass


class Stack:
    """A temporary directory and the processes started for one run."""

    def __init__(self, name="e2e", keep=False, echo=None):
        self.dir = Path(tempfile.mkdtemp(prefix=f"ombrix-{name}-"))
        self.procs = []
        self.keep = keep
        self.echo = echo  # called with each kubectl command line (the demo prints them)
        self.retry_conflicts = False  # set where the test injects write conflicts
        self.cloud = None
        self.kube = None
        self.kube_users = {}
        self.cleanups = []  # extra callables run on close, last first

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        # A second Ctrl-C must not cut the cleanup short: hold the stop signals until it is done.
        stops = {signal.SIGINT, signal.SIGTERM}
        old = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        try:
            self._close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def _close(self):
        if hasattr(self, "_supervised"):
            self._stop_supervising.set()
            self._supervisor.join()
        for p in reversed(self.procs):
            with contextlib.suppress(Exception):
                p.stop()
        # OMBRIX_E2E_KEEP_LOGS=DIR keeps the run's logs in DIR/<run directory name>/, copied as
        # soon as the programs stopped, so that a cleanup cut short still leaves them.
        keep_logs = os.environ.get("OMBRIX_E2E_KEEP_LOGS")
        if keep_logs:
            with contextlib.suppress(OSError):
                dest = Path(keep_logs) / self.dir.name
                dest.mkdir(parents=True, exist_ok=True)
                for log in self.dir.glob("*.log"):
                    shutil.copy2(log, dest)
        with contextlib.suppress(Exception):
            unmount_all(self.dir)
        for fn in reversed(self.cleanups):
            with contextlib.suppress(Exception):
                fn()
        self.cleanups.clear()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        """All program logs of the run, by process name."""
        return {p.name: p.log() for p in self.procs}

    def supervise(self, proc):
        """Starts proc again whenever it exits, as a Pod's restart policy would, until close."""
        if not hasattr(self, "_supervised"):
            self._supervised = []
            self._stop_supervising = threading.Event()
            self._supervisor = threading.Thread(target=self._supervise_loop, name="supervisor")
            self._supervisor.start()
        self._supervised.append(proc)

    def _supervise_loop(self):
        while not self._stop_supervising.wait(0.5):
            for p in list(self._supervised):
                if not p.alive():
                    with contextlib.suppress(OSError):
                        p.start()

    def spawn(self, name, argv, env=None, preexec_fn=None):
        p = Proc(name, argv, self.dir / f"{name}.log", env=env, cwd=self.dir, preexec_fn=preexec_fn)
        self.procs.append(p)
        return p.start()

    # --- stand-ins ---

    def start_ombrix_sim(self, seed=DEMO_SEED, extra=(), refused=()):
        """refused: command words the account's role lacks; OMBRIX_E2E_REFUSED_COMMANDS (words
        separated by commas) adds to them for a whole run."""
        binary = find_binary("ombrix-sim")
        if not binary:
            raise RuntimeError("ombrix-sim is not built")
        seed_doc = json.loads(Path(seed).read_text())
        acct = seed_doc["accounts"][0]
        refused = list(refused) + [c for c in os.environ.get("OMBRIX_E2E_REFUSED_COMMANDS", "").split(",") if c]
        if refused:
            acct["refusedcommands"] = refused
            seed = self.dir / "ombrix-seed.json"
            seed.write_text(json.dumps(seed_doc))
        p = self.spawn("ombrix-sim", [binary, "--seed", seed, "--listen", "127.0.0.1:0", *extra])
        m = p.wait_log(r"serving (\S+)")
        self.cloud = OmbrixSim(p, m.group(1), acct["apikey"], acct["secretkey"])
        return self.cloud

    def start_kube_sim(self, users=None, seed=None, extra=()):
        """kube-sim. With users (token -> user name) every request must carry one of the tokens and
        is logged under its user; kubectl then goes through a local proxy that adds an admin token,
        since kubectl sends tokens over TLS only."""
        binary = find_binary("kube-sim")
        if not binary:
            raise RuntimeError("kube-sim is not built")
        kubeconfig = self.dir / "kubeconfig"
        argv = [binary, "--listen", "127.0.0.1:0", *extra]
        admin = None
        if users:
            admin = "e2e-admin-" + os.urandom(8).hex()
            auth = self.dir / "kube-tokens"
            auth.write_text("".join(f"{t},{u}\n" for t, u in {admin: "e2e-admin", **users}.items()))
            auth.chmod(0o600)
            argv += ["--token-auth-file", auth]
        else:
            argv += ["--kubeconfig", kubeconfig]
        if seed is not None:
            seed_path = self.dir / "kube-seed.json"
            seed_path.write_text(json.dumps(seed))
            argv += ["--seed", seed_path]
        p = self.spawn("kube-sim", argv)
        m = p.wait_log(r"(http://\S+)")
        url = m.group(1)
        if admin:
            proxy = AuthProxy(url, admin)
            self.cleanups.append(proxy.close)
            write_kubeconfig(kubeconfig, proxy.url)
        else:
            wait_for("kube-sim kubeconfig", kubeconfig.exists, 5)
        self.kube = KubeSim(p, url, admin, kubeconfig)
        self.kube_users = dict(users or {})
        return self.kube

    def kubeconfig_for(self, user):
        """A kubeconfig that authenticates as user (one of the users kube-sim was started with)."""
        token = [t for t, u in self.kube_users.items() if u == user]
        path = self.dir / f"kubeconfig-{user.split(':')[-1]}"
        write_kubeconfig(path, self.kube.url, token[0] if token else None)
        return path

    def cloud_config(self, name="cloud-config", extra=""):
        """The INI cloud-config of the programs, pointing at the running ombrix-sim."""
        c = self.cloud
        path = self.dir / name
        path.write_text("[Global]\n"
                        f"api-url = {c.url}\n"
                        f"api-key = {c.api_key}\n"
                        f"secret-key = {c.secret_key}\n" + extra)
        path.chmod(0o600)
        return path

    # --- kubectl ---

    def kubectl(self, *args, input=None, check=True, timeout=30):
        argv = [KUBECTL, "--kubeconfig", str(self.kube.kubeconfig), *map(str, args)]
        if self.echo and args and args[0] in ("patch", "delete"):
            # Quoted as a shell reads it, so that the line can be pasted.
            self.echo(shlex.join(["kubectl", *map(str, args)]))
        r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
        # Under injected write conflicts an operator's own write may draw one; like an operator,
        # retry it (a patch carries no resourceVersion, so the retry is the same write).
        for _ in range(5 if self.retry_conflicts else 0):
            if r.returncode == 0 or "(Conflict)" not in r.stderr:
                break
            time.sleep(0.2)
            r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise KubectlError(f"kubectl {' '.join(map(str, args))}: {r.stderr.strip() or r.stdout.strip()}")
        return r

    def apply(self, manifest):
        text = manifest if isinstance(manifest, str) else json.dumps(manifest)
        # kubectl validates as it does by default: kube-sim's OpenAPI v2 document, which older
        # kubectls fetch to validate on the client, defines no kind, so the check is the server's.
        out = self.kubectl("apply", "-f", "-", input=text).stdout
        if self.echo:
            self.echo("kubectl apply -f -   # " + out.strip())
        return out

    def show(self, *args):
        """Prints what `kubectl get ARGS` shows (the demo); returns it."""
        out = self.kubectl("get", *args).stdout.rstrip()
        if self.echo:
            self.echo(shlex.join(["kubectl", "get", *map(str, args)]))
            for line in out.splitlines():
                self.echo("  " + line, raw=True)
        return out

    def get(self, kind, name=None, namespace="default"):
        """The object as JSON, or None when it does not exist."""
        args = ["get", kind] + ([name] if name else []) + ["-o", "json"]
        if namespace:
            args += ["-n", namespace]
        r = self.kubectl(*args, check=False)
        if r.returncode != 0:
            if "NotFound" in r.stderr or "not found" in r.stderr:
                return None
            raise KubectlError(r.stderr.strip())
        return json.loads(r.stdout)


def run_tool(*argv):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))}: {r.stderr.strip()}")
    return r.stdout.strip()


def mounts_under(path):
    """Mount points at or below path, deepest first."""
    path = str(path)
    out = []
    with open("/proc/self/mounts") as f:
        for line in f:
            mp = line.split()[1].replace("\\040", " ")
            if mp == path or mp.startswith(path.rstrip("/") + "/"):
                out.append(mp)
    return sorted(out, key=len, reverse=True)


class Disks:
    """The hypervisor's side of attaching: a volume that the cloud attaches to `vm_id` shows up
    on this host as a loop device over a sparse file, linked under /dev/disk/by-id by its serial;
    detaching removes it, resizing grows the file. Needs root and loop devices."""

    BY_ID = Path("/dev/disk/by-id")

    def __init__(self, cloud, vm_id, workdir, serial):
        self.cloud = cloud
        self.vm_id = vm_id
        self.dir = Path(workdir)
        self.serial = serial  # volume id -> device serial
        self.attached = {}  # volume id -> (loop device, size)
        self.stop_ev = threading.Event()
        self.thread = None
        self.errors = []

    MARK = BY_ID.parent / ".made-by-ombrix-e2e"

    def start(self):
        # Directories made here carry a mark, so that the last run to close removes them again.
        for d in (self.BY_ID.parent, self.BY_ID):
            if not d.exists():
                d.mkdir(exist_ok=True)
                self.MARK.touch()
        self.thread = threading.Thread(target=self._loop, name="disks")
        self.thread.start()
        return self

    def _loop(self):
        while not self.stop_ev.wait(0.1):
            try:
                self.sync()
            except Exception as e:  # kept for the test's report; the loop goes on
                self.errors.append(str(e))

    def sync(self):
        vols = self.cloud.call("listVolumes", listall="true").get("volume", [])
        want = {v["id"]: int(v["size"]) for v in vols
                if v.get("virtualmachineid") == self.vm_id and v.get("type") != "ROOT"}
        for vid, size in want.items():
            image = self.dir / f"{vid}.img"
            if vid not in self.attached:
                with open(image, "ab") as f:
                    f.truncate(max(size, image.stat().st_size))
                loop = run_tool("losetup", "--find", "--show", image)
                self.attached[vid] = (loop, size)
                self.BY_ID.mkdir(parents=True, exist_ok=True)  # another run may have removed it
                link = self.BY_ID / f"virtio-{self.serial(vid)}"
                with contextlib.suppress(FileNotFoundError):
                    link.unlink()
                link.symlink_to(loop)
            elif self.attached[vid][1] != size:
                loop = self.attached[vid][0]
                os.truncate(image, size)
                run_tool("losetup", "-c", loop)
                self.attached[vid] = (loop, size)
        for vid in list(self.attached):
            if vid not in want:
                self._detach(vid)

    def _detach(self, vid):
        loop, _ = self.attached.pop(vid)
        with contextlib.suppress(FileNotFoundError):
            (self.BY_ID / f"virtio-{self.serial(vid)}").unlink()
        with contextlib.suppress(RuntimeError):
            run_tool("losetup", "-d", loop)

    def close(self):
        self.stop_ev.set()
        if self.thread:
            self.thread.join()
        for vid in list(self.attached):
            self._detach(vid)
        # Whatever loop device still reads an image of this run (a failed step) goes too.
        for image in self.dir.glob("*.img"):
            with contextlib.suppress(RuntimeError, subprocess.TimeoutExpired):
                for line in run_tool("losetup", "-j", image).splitlines():
                    with contextlib.suppress(RuntimeError):
                        run_tool("losetup", "-d", line.split(":")[0])
        if self.MARK.exists():
            with contextlib.suppress(OSError):
                self.BY_ID.rmdir()  # fails while another run still has disks attached
                self.MARK.unlink()
                self.BY_ID.parent.rmdir()


def unmount_all(path):
    """Lazily unmounts whatever is still mounted below path (a program killed mid-road)."""
    for mp in mounts_under(path):
        subprocess.run(["umount", "-l", mp], capture_output=True, timeout=30)


def write_kubeconfig(path, server, token=None):
    user = f"    token: {json.dumps(token)}\n" if token else "    {}\n"
    Path(path).write_text(
        "apiVersion: v1\nkind: Config\n"
        f"clusters:\n- name: sim\n  cluster:\n    server: {server}\n"
        "contexts:\n- name: sim\n  context:\n    cluster: sim\n    user: sim\n    namespace: default\n"
        "current-context: sim\n"
        f"users:\n- name: sim\n  user:\n{user}")
    Path(path).chmod(0o600)


class AuthProxy:
    """Forwards plain HTTP requests to kube-sim with a bearer token added (for kubectl). Answers
    are read whole, so watches do not pass: kubectl runs with --wait=false and the tests poll."""

    HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-authorization",
           "authorization", "host", "content-length"}

    def __init__(self, upstream, token):
        target = urllib.parse.urlsplit(upstream)
        hop = self.HOP

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                headers = {k: v for k, v in self.headers.items() if k.lower() not in hop}
                headers["Authorization"] = f"Bearer {token}"
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                try:
                    conn.request(self.command, self.path, body=body or None, headers=headers)
                    r = conn.getresponse()
                    data = r.read()
                finally:
                    conn.close()
                self.send_response(r.status, r.reason)
                for k, v in r.getheaders():
                    if k.lower() not in hop:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                with contextlib.suppress(BrokenPipeError, ConnectionResetError):
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = False
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, name="kube-proxy")
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

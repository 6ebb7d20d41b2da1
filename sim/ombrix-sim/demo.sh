#!/usr/bin/env bash
# Starts ombrix-sim with the demo seed, sends a few signed requests and stops it again.
# With --serve it keeps serving until interrupted.
set -euo pipefail
build=${1:-build}
serve=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(find "$build" -type f -name ombrix-sim -perm -u+x 2>/dev/null | head -n1)
if [[ -z "$bin" ]]; then
  echo "ombrix-sim is not built yet" >&2
  exit 1
fi
out=$(mktemp)
"$bin" --seed "$here/seeds/demo.json" --listen 127.0.0.1:0 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 50); do
  grep -q serving "$out" && break
  sleep 0.1
done
url=$(awk '/serving/ {print $3}' "$out")
echo "ombrix-sim serving $url (api key demo-api-key)"
python3 - "$url" <<'PY'
import base64, hashlib, hmac, json, sys, urllib.parse, urllib.request
url = sys.argv[1]
def call(command, **params):
    params.update(apiKey="demo-api-key", command=command, response="json")
    query = "&".join(f"{k}={urllib.parse.quote(str(params[k]), safe='-_.~*')}" for k in sorted(params))
    sig = base64.b64encode(hmac.new(b"demo-secret-key", query.lower().encode(), hashlib.sha1).digest()).decode()
    with urllib.request.urlopen(f"{url}?{query}&signature={urllib.parse.quote(sig, safe='')}") as r:
        return next(iter(json.load(r).values()))
ms = call("listManagementServersMetrics")["managementserver"][0]
print(f"  management server {ms['name']} version {ms['version']}")
for z in call("listZones", available="true").get("zone", []):
    print(f"  zone {z['name']} {z['id']}")
for n in call("listNetworks", listall="true").get("network", []):
    services = ",".join(s["name"] for s in n["service"])
    print(f"  network {n['name']} vpc={n.get('vpcid', '-')} services={services}")
for vm in call("listVirtualMachines", listall="true").get("virtualmachine", []):
    print(f"  vm {vm['name']} {vm['id']} {vm['nic'][0]['ipaddress']}")
PY
if [[ "$serve" == "--serve" ]]; then
  echo "serving until interrupted"
  wait "$pid"
fi

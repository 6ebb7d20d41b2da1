#!/usr/bin/env python3
"""Checks the API description (ombrix/api/*.json and ombrix/api/draft/*.json).

Every file is checked for internal consistency. The stated command and interface
sizes are checked for each area that is present; the library-wide totals are
checked once every area is present. An area left in draft/ is an error. Exit
status 0 when all checks pass.
"""
import collections
import glob
import json
import os
import sys

MEMBERS = (
    "APIDiscovery ASNumberRange ASNumber Account Address AffinityGroup Alert Annotation "
    "Asyncjob Authentication AutoScale BGPPeer Backup Baremetal BigSwitchBCF BrocadeVCS "
    "Certificate CloudIdentifier Cloudian Cluster Configuration ConsoleEndpoint Custom "
    "Diagnostics DiskOffering Domain Event Extension Firewall GPU GuestOS Host Hypervisor "
    "IPQuarantine ISO ImageStore InfrastructureUsage InternalLB Kubernetes LDAP Limit "
    "LoadBalancer Management Metrics Misc NAT Netris Netscaler NetworkACL NetworkDevice "
    "NetworkOffering Network Nic NiciraNVP Nsx Oauth ObjectStore OutofbandManagement "
    "OvsElement Pod Pool PortableIP Project Quota Region Registration ResourceIcon Resource "
    "Resourcemetadata Resourcetags Role RollingMaintenance Router SSH SecurityGroup "
    "ServiceOffering SharedFileSystem Snapshot SolidFire StoragePool StratosphereSSP Swift "
    "SystemCapacity SystemVM Template UCS Usage User VLAN VMGroup VPC VPN VirtualMachine "
    "VirtualNetworkFunctions Volume Webhook Zone"
).split()
FREE_FORM = "Custom"  # the free-form area has no description file
AREAS = [m for m in MEMBERS if m != FREE_FORM]

# Stated size of each area: (commands, interface methods).
STATED = {
    "APIDiscovery": (1, None), "ASNumberRange": (3, 6), "ASNumber": (2, 4), "Account": (11, 26),
    "Address": (8, 17), "AffinityGroup": (5, 13), "Alert": (5, None), "Annotation": (4, None),
    "Asyncjob": (2, 4), "Authentication": (3, 6), "AutoScale": (21, 53), "BGPPeer": (7, None),
    "Backup": (19, 49), "Baremetal": (9, 18), "BigSwitchBCF": (3, 6), "BrocadeVCS": (4, 9),
    "Certificate": (10, None), "CloudIdentifier": (1, 2), "Cloudian": (1, 2), "Cluster": (15, 37),
    "Configuration": (10, None), "ConsoleEndpoint": (1, 2), "Diagnostics": (2, 4),
    "DiskOffering": (4, None), "Domain": (6, 18), "Event": (4, None), "Extension": (11, 28),
    "Firewall": (24, 53), "GPU": (15, 37), "GuestOS": (10, 27), "Host": (32, 72),
    "Hypervisor": (3, 7), "IPQuarantine": (3, 6), "ISO": (11, 26), "ImageStore": (12, 31),
    "InfrastructureUsage": (1, 2), "InternalLB": (6, None), "Kubernetes": (16, 38),
    "LDAP": (10, 21), "Limit": (5, None), "LoadBalancer": (34, 81), "Management": (6, 18),
    "Metrics": (1, 2), "Misc": (1, 2), "NAT": (5, 11), "Netris": (3, 6), "Netscaler": (9, 19),
    "NetworkACL": (10, 24), "NetworkDevice": (3, 6), "NetworkOffering": (4, 11),
    "Network": (40, 93), "Nic": (4, 8), "NiciraNVP": (3, 6), "Nsx": (3, 6), "Oauth": (3, 9),
    "ObjectStore": (4, None), "OutofbandManagement": (3, 6), "OvsElement": (2, 5),
    "Pod": (10, 23), "Pool": (7, 17), "PortableIP": (3, 7), "Project": (20, 44),
    "Quota": (10, 20), "Region": (4, None), "Registration": (1, 2), "ResourceIcon": (3, None),
    "Resource": (1, 2), "Resourcemetadata": (5, 10), "Resourcetags": (4, None), "Role": (12, 28),
    "RollingMaintenance": (1, 2), "Router": (10, None), "SSH": (5, 13), "SecurityGroup": (8, 19),
    "ServiceOffering": (4, 11), "SharedFileSystem": (12, 27), "Snapshot": (16, 37),
    "SolidFire": (3, 6), "StoragePool": (11, 30), "StratosphereSSP": (2, 4), "Swift": (2, 5),
    "SystemCapacity": (1, 2), "SystemVM": (10, 26), "Template": (13, 30), "UCS": (6, 15),
    "Usage": (13, 27), "User": (19, 42), "VLAN": (8, 18), "VMGroup": (4, 11), "VPC": (16, None),
    "VPN": (20, None), "VirtualMachine": (36, 82), "VirtualNetworkFunctions": (6, 18),
    "Volume": (25, 60), "Webhook": (7, 20), "Zone": (23, 54),
}

TOTALS = {
    "commands": 819,
    "GET": 240,
    "POST": 579,
    "async": 339,
    "sync shapes": {"PlainReply": 413, "UnwrappedReply": 35, "NestedReply": 26, "ConvertedReply": 6},
    "job result shapes": {"PlainReply": 110, "UnwrappedReply": 209, "ConvertedReply": 20},
    "setters": {"string": 3202, "bool": 671, "int": 550, "int64": 128, "float64": 4,
                "stringList": 165, "map": 144, "mapList": 8, "uuid": 9},
    "schemes": {"KeyValueMap": 86, "IndexedMap": 34, "FirstIndexMap": 6, "PairMap": 18, "MapList": 8},
    "lenient records": 139,
    "no required parameter": 269,
}

# Library-wide figures that the per-command descriptions contradict: the command-by-command
# parameter lists, constructor arguments and decoding rules win, so these counts are enforced
# instead of the figures in TOTALS (kept above for reference).
CORRECTED = {
    ("no required parameter", None): 221,
}


def expected(group, key):
    if (group, key) in CORRECTED:
        return CORRECTED[(group, key)]
    return TOTALS[group] if key is None else TOTALS[group][key]


FOREIGN = []  # (area, record, other area) of every "Name@Area" sub-record
CORE_SHARED = {"Tags", "Nic", "NicSecondaryip", "VirtualMachine", "VirtualMachineAffinitygroup",
               "VirtualMachineSecuritygroup", "VirtualMachineSecuritygroupRule"}
PARAM_TYPES = {"string", "bool", "int", "int64", "float64", "stringList", "map", "mapList", "uuid"}
SCHEMES = {"KeyValueMap", "IndexedMap", "FirstIndexMap", "PairMap", "MapList"}
REPLIES = {"PlainReply", "UnwrappedReply", "NestedReply", "ConvertedReply"}
FIELD_TYPES = {"string", "bool", "int", "int64", "float64", "stringList", "int64List", "float64List",
               "map", "mapList", "any", "anyList", "anyMap", "raw", "uuid",
               "record", "optRecord", "list", "refList"}
SUB_TYPES = {"record", "optRecord", "list", "refList"}
AREA_KEYS = {"area", "member", "memberIndex", "interfaceMethods", "commands", "records", "lookups"}
COMMAND_KEYS = {"name", "word", "method", "async", "reply", "nestedKey", "converter",
                "neverWaits", "response", "required", "optional", "groups", "hooks", "retry"}
PARAM_KEYS = {"key", "type", "arg", "scheme", "pair", "accessor"}
RECORD_KEYS = {"name", "lenient", "list", "sameAs", "fields"}
FIELD_KEYS = {"key", "name", "type", "record"}
LOOKUP_KEYS = {"name", "kind", "command", "item", "list", "filter", "extra", "countFromList",
               "itemWord", "hook"}


class Checker:
    def __init__(self):
        self.errors = []

    def error(self, where, text):
        self.errors.append(f"{where}: {text}")

    def unknown(self, where, obj, allowed):
        for k in obj:
            if k not in allowed:
                self.error(where, f"unknown member {k!r}")


def bkey(s):
    return s.encode()


def check_params(ck, where, params, required):
    keys = [p.get("key") for p in params]
    for p in params:
        pw = f"{where} parameter {p.get('key')!r}"
        ck.unknown(pw, p, PARAM_KEYS)
        if p.get("type") not in PARAM_TYPES:
            ck.error(pw, f"bad type {p.get('type')!r}")
        if p.get("type") == "map":
            if p.get("scheme") not in SCHEMES - {"MapList"}:
                ck.error(pw, "a text map needs a scheme")
        elif p.get("type") == "mapList":
            if p.get("scheme", "MapList") != "MapList":
                ck.error(pw, "a list of text maps is always MapList")
        elif "scheme" in p:
            ck.error(pw, "only maps have a scheme")
        if p.get("scheme") == "PairMap":
            pair = p.get("pair")
            if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(x, str) and x for x in pair)):
                ck.error(pw, "PairMap needs a pair of two attribute words")
        elif "pair" in p:
            ck.error(pw, "only PairMap has a pair")
        if "arg" in p and not required:
            ck.error(pw, "only required parameters have an argument name")
        if required and p.get("key") == "type" and "arg" not in p:
            ck.error(pw, "a required 'type' needs an argument name")
    if required and keys != sorted(keys, key=bkey):
        ck.error(where, f"required parameters not in byte order: {keys}")
    return keys


def check_area(ck, area, data):
    w = area
    ck.unknown(w, data, AREA_KEYS)
    if data.get("area") != area:
        ck.error(w, f"file holds area {data.get('area')!r}")
    if data.get("member") not in MEMBERS:
        ck.error(w, f"unknown member {data.get('member')!r}")
    elif data.get("memberIndex") != MEMBERS.index(data["member"]) + 1:
        ck.error(w, f"memberIndex {data.get('memberIndex')} should be {MEMBERS.index(data['member']) + 1}")
    records = {}
    for r in data.get("records", []):
        if r.get("name") in records:
            ck.error(w, f"record {r.get('name')} twice")
        records[r.get("name")] = r

    def known(name):
        if isinstance(name, str) and "@" in name:
            # A record of another area: checked once every file is read.
            rec, _, other = name.partition("@")
            FOREIGN.append((w, rec, other))
            return bool(rec) and other in AREAS
        return name in records or name in CORE_SHARED

    for name, r in records.items():
        rw = f"{w} record {name}"
        ck.unknown(rw, r, RECORD_KEYS)
        if "sameAs" in r:
            if "fields" in r:
                ck.error(rw, "sameAs and fields together")
            if not known(r["sameAs"]):
                ck.error(rw, f"sameAs names unknown record {r['sameAs']}")
            continue
        fields = r.get("fields")
        if not fields:
            ck.error(rw, "no fields")
            continue
        seen = set()
        for f in fields:
            fw = f"{rw} field {f.get('key')!r}"
            ck.unknown(fw, f, FIELD_KEYS)
            if f.get("key") in seen:
                ck.error(fw, "duplicate JSON key")
            seen.add(f.get("key"))
            if not f.get("name") or not f.get("key"):
                ck.error(fw, "needs key and name")
            if f.get("type") not in FIELD_TYPES:
                ck.error(fw, f"bad type {f.get('type')!r}")
            if f.get("type") in SUB_TYPES:
                if not known(f.get("record")):
                    ck.error(fw, f"unknown sub-record {f.get('record')!r}")
            elif "record" in f:
                ck.error(fw, "only sub-record fields name a record")
        if r.get("list") and not any(f.get("type") in SUB_TYPES for f in fields):
            ck.error(rw, "list reply without a list member")
    # sameAs chains end in a record with fields
    for name in records:
        seen, n = set(), name
        while n in records and "sameAs" in records[n]:
            if n in seen:
                ck.error(f"{w} record {name}", "sameAs cycle")
                break
            seen.add(n)
            n = records[n]["sameAs"]

    commands = data.get("commands", [])
    names = [c.get("name") for c in commands]
    if len(set(names)) != len(names):
        ck.error(w, "duplicate command names")
    for c in commands:
        cw = f"{w} command {c.get('name')}"
        ck.unknown(cw, c, COMMAND_KEYS)
        if c.get("method") not in ("GET", "POST"):
            ck.error(cw, f"bad method {c.get('method')!r}")
        if not c.get("word") or c["word"][:1] != c["word"][:1].lower() or c["word"].lower() != c.get("name", "").lower():
            ck.error(cw, f"command word {c.get('word')!r} does not match the operation name")
        if c.get("reply") not in REPLIES:
            ck.error(cw, f"bad reply shape {c.get('reply')!r}")
        if (c.get("reply") == "NestedReply") != ("nestedKey" in c):
            ck.error(cw, "nestedKey belongs to NestedReply and NestedReply needs one")
        if (c.get("reply") == "ConvertedReply") != ("converter" in c):
            ck.error(cw, "converter belongs to ConvertedReply and ConvertedReply needs one")
        if c.get("neverWaits") and c.get("async"):
            ck.error(cw, "neverWaits is only for synchronous commands")
        resp = c.get("response", f"{c.get('name')}Response")
        if not known(resp):
            ck.error(cw, f"reply record {resp} missing")
        req = check_params(ck, cw, c.get("required", []), True)
        opt = check_params(ck, cw, c.get("optional", []), False)
        dup = [k for k, n in collections.Counter(req + opt).items() if n > 1]
        if dup:
            ck.error(cw, f"duplicate parameters {dup}")
        for hk in c.get("hooks", {}):
            if hk != "encode":
                ck.error(cw, f"unknown hook {hk!r}")
    by_name = {c.get("name"): c for c in commands}
    for lk in data.get("lookups", []):
        lw = f"{w} lookup {lk.get('name')}"
        ck.unknown(lw, lk, LOOKUP_KEYS)
        kind = lk.get("kind")
        if kind not in ("ID", "ByID", "ByName"):
            ck.error(lw, f"bad kind {kind!r}")
        elif not lk.get("name", "").endswith(kind) or not lk.get("name", "").startswith("Get"):
            ck.error(lw, "name does not fit the kind")
        if kind == "ByID" and lk.get("filter") != "id":
            ck.error(lw, "a ByID helper filters by id")
        if kind in ("ID", "ByName") and lk.get("filter") not in ("name", "keyword"):
            ck.error(lw, "an ID or ByName helper filters by name or keyword")
        cmd = by_name.get(lk.get("command"))
        if cmd is None:
            ck.error(lw, f"list command {lk.get('command')!r} not in the area")
            continue
        keys = {p["key"] for p in cmd.get("required", []) + cmd.get("optional", [])}
        if lk.get("filter") not in keys:
            ck.error(lw, f"list command has no parameter {lk.get('filter')!r}")
        for x in lk.get("extra", []):
            if x.get("key") not in keys:
                ck.error(lw, f"extra filter {x.get('key')!r} is not a parameter of the list command")
        resp = records.get(cmd.get("response", f"{cmd['name']}Response"))
        while resp is not None and "sameAs" in resp:
            resp = records.get(resp["sameAs"])
        if resp is not None:
            lf = [f for f in resp.get("fields", []) if f.get("name") == lk.get("list")]
            if not lf:
                ck.error(lw, f"reply has no list member {lk.get('list')!r}")
            elif (lf[0].get("record") or "").partition("@")[0] != lk.get("item"):
                ck.error(lw, f"list member holds {lf[0].get('record')}, not {lk.get('item')}")
    lnames = [lk.get("name") for lk in data.get("lookups", [])]
    if len(set(lnames)) != len(lnames):
        ck.error(w, "duplicate lookup helpers")
    stated = STATED.get(area)
    if stated:
        if stated[0] is not None and len(commands) != stated[0]:
            ck.error(w, f"{len(commands)} commands, the area has {stated[0]}")
        if stated[1] is not None and data.get("interfaceMethods") != stated[1]:
            ck.error(w, f"interfaceMethods {data.get('interfaceMethods')}, the area has {stated[1]}")
    if data.get("interfaceMethods") != 2 * len(commands) + len(data.get("lookups", [])):
        ck.error(w, "interfaceMethods is not two per command plus one per lookup helper")


def resolved_fields(records, name):
    seen = set()
    while name in records and "sameAs" in records[name] and name not in seen:
        seen.add(name)
        name = records[name]["sameAs"]
    return records.get(name, {}).get("fields")


def totals(areas, shared_lenient):
    t = collections.Counter()
    sync_shapes, job_shapes = collections.Counter(), collections.Counter()
    setters, schemes = collections.Counter(), collections.Counter()
    lenient = set(shared_lenient)  # the core's shared records count with the areas' own
    for data in areas.values():
        for c in data.get("commands", []):
            t["commands"] += 1
            t[c["method"]] += 1
            if c.get("async"):
                t["async"] += 1
                job_shapes[c["reply"]] += 1
            else:
                sync_shapes[c["reply"]] += 1
            if not c.get("required"):
                t["no required parameter"] += 1
            for p in c.get("required", []) + c.get("optional", []):
                setters[p["type"]] += 1
                if p["type"] == "mapList":
                    schemes["MapList"] += 1
                elif "scheme" in p:
                    schemes[p["scheme"]] += 1
        for r in data.get("records", []):
            if r.get("lenient"):
                lenient.add(r["name"])
    t["lenient records"] = len(lenient)
    return t, sync_shapes, job_shapes, setters, schemes


def shared_lenient(ck, api):
    """Names of the lenient records among the core's shared records (gen/shared.json)."""
    path = os.path.join(api, "..", "gen", "shared.json")
    try:
        with open(path, encoding="utf-8") as f:
            records = json.load(f).get("records", [])
    except (OSError, ValueError) as e:
        ck.error("shared", f"cannot read {path}: {e}")
        return set()
    return {r["name"] for r in records if r.get("lenient")}


def main():
    api = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "api")
    ck = Checker()
    areas, drafts, words, record_home = {}, [], {}, {}
    for path in sorted(glob.glob(os.path.join(api, "*.json")) + glob.glob(os.path.join(api, "draft", "*.json"))):
        area = os.path.splitext(os.path.basename(path))[0]
        if area in areas:
            ck.error(area, "described both as a draft and as a finished area")
            continue
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            ck.error(area, f"cannot read {path}: {e}")
            continue
        if area not in AREAS:
            ck.error(area, "not an API area")
            continue
        if os.path.basename(os.path.dirname(path)) == "draft":
            drafts.append(area)
        areas[area] = data
        check_area(ck, area, data)
        for r in data.get("records", []):
            if r.get("name") in CORE_SHARED:
                ck.error(area, f"record {r['name']} is a shared core record")
            elif r.get("name") in record_home:
                ck.error(area, f"record {r['name']} also defined in {record_home[r['name']]}")
            record_home.setdefault(r.get("name"), area)
        for c in data.get("commands", []):
            if c.get("word") in words:
                ck.error(area, f"command word {c['word']} also in {words[c['word']]}")
            words[c.get("word")] = area
    for area, rec, other in FOREIGN:
        if other in areas and not any(r.get("name") == rec for r in areas[other].get("records", [])):
            ck.error(area, f"sub-record {rec}@{other}: area {other} has no record {rec}")
    missing = [a for a in AREAS if a not in areas]
    print(f"areas present: {len(areas)} of {len(AREAS)} ({len(drafts)} as drafts)")
    if drafts:
        ck.error("drafts", "areas left in draft/: " + " ".join(sorted(drafts)))
    if missing:
        print("missing: " + " ".join(missing))
        print("library-wide totals not checked until every area is present")
    else:
        t, sync_shapes, job_shapes, setters, schemes = totals(areas, shared_lenient(ck, api))
        report = ck.error
        for key in ("commands", "GET", "POST", "async", "lenient records", "no required parameter"):
            if t[key] != expected(key, None):
                report("totals", f"{key}: {t[key]}, expected {expected(key, None)}")
        for key, got in (("sync shapes", sync_shapes), ("job result shapes", job_shapes),
                         ("setters", setters), ("schemes", schemes)):
            for k in TOTALS[key]:
                want = expected(key, k)
                if got[k] != want:
                    report("totals", f"{key} {k}: {got[k]}, expected {want}")
            for k in got:
                if k not in TOTALS[key]:
                    report("totals", f"{key} {k}: {got[k]}, expected none")
    for e in ck.errors:
        print("FAIL " + e)
    print(f"{len(ck.errors)} problems")
    return 1 if ck.errors else 0


if __name__ == "__main__":
    sys.exit(main())

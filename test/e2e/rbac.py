"""RBAC rules of deploy/ against the requests that the programs made (kube-sim's request log)."""

from pathlib import Path

import miniyaml

DEPLOY = Path(__file__).resolve().parents[2] / "deploy"


def load_deploy(paths=None):
    docs = []
    for p in paths or sorted(DEPLOY.glob("*.yaml")):
        docs += [d for d in miniyaml.load_file(p) if d]
    return docs


def rules_of(docs, namespace, account):
    """[(namespace or None for cluster-wide, rule)] granted to the service account."""
    roles = {}
    for d in docs:
        if d.get("kind") in ("Role", "ClusterRole"):
            md = d["metadata"]
            roles[(d["kind"], md.get("namespace"), md["name"])] = d.get("rules") or []
    out = []
    for d in docs:
        if d.get("kind") not in ("RoleBinding", "ClusterRoleBinding"):
            continue
        if not any(s.get("kind") == "ServiceAccount" and s.get("name") == account and
                   s.get("namespace") == namespace for s in d.get("subjects") or []):
            continue
        ref = d["roleRef"]
        bind_ns = d["metadata"].get("namespace") if d["kind"] == "RoleBinding" else None
        role_ns = bind_ns if ref["kind"] == "Role" else None
        for r in roles.get((ref["kind"], role_ns, ref["name"]), []):
            out.append((bind_ns, r))
    return out


def _resource(req):
    res = req.get("resource", "")
    return res + "/" + req["subresource"] if req.get("subresource") else res


def _matches(scope, rule, req, verb):
    if scope is not None and req.get("namespace") != scope:
        return False
    if req.get("group", "") not in rule.get("apiGroups", []) and "*" not in rule.get("apiGroups", []):
        return False
    res = _resource(req)
    if res not in rule.get("resources", []) and "*" not in rule.get("resources", []):
        return False
    if verb not in rule.get("verbs", []) and "*" not in rule.get("verbs", []):
        return False
    names = rule.get("resourceNames") or []
    # A create carries no name that RBAC could check, so named rules never grant it.
    return not names or (req.get("name") and verb != "create" and req["name"] in names)


def allowed(granted, req):
    """Whether a logged request is allowed; requests outside resources (discovery) always are."""
    if not req.get("verb") or not req.get("resource"):
        return True
    return any(_matches(scope, rule, req, req["verb"]) for scope, rule in granted)


def unused(granted, reqs):
    """Grants (group, resource, verb, names) that no request used."""
    out = []
    for scope, rule in granted:
        for group in rule.get("apiGroups", []):
            for res in rule.get("resources", []):
                for verb in rule.get("verbs", []):
                    probe = {"apiGroups": [group], "resources": [res], "verbs": [verb],
                             "resourceNames": rule.get("resourceNames")}
                    if not any(req.get("verb") == verb and _matches(scope, probe, req, verb) for req in reqs):
                        out.append((group, res, verb, tuple(rule.get("resourceNames") or ())))
    return out

"""The CustomResourceDefinitions of deploy/ and a small validator of objects against their
structural schemas: types, required members, enumerations, nullable, formats, int-or-string,
maps, and members the schema does not know (which an API server would silently drop)."""

import re
from datetime import datetime

import miniyaml
import rbac

CRD_FILE = rbac.DEPLOY / "snapshot-crds.yaml"

_RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")


def load(path=CRD_FILE):
    """{kind: (crd document, schema of the served version)}"""
    out = {}
    for d in miniyaml.load_file(path):
        if not d or d.get("kind") != "CustomResourceDefinition":
            continue
        version = [v for v in d["spec"]["versions"] if v.get("served") and v.get("storage")][0]
        out[d["spec"]["names"]["kind"]] = (d, version["schema"]["openAPIV3Schema"])
    return out


def _type_ok(t, v):
    if t == "object":
        return isinstance(v, dict)
    if t == "array":
        return isinstance(v, list)
    if t == "string":
        return isinstance(v, str)
    if t == "integer":
        return isinstance(v, int) and not isinstance(v, bool)
    if t == "number":
        return isinstance(v, (int, float)) and not isinstance(v, bool)
    if t == "boolean":
        return isinstance(v, bool)
    raise ValueError(f"schema type {t!r} is not handled")


def validate(schema, value, path="", errors=None):
    """The list of faults of value against schema, each naming the member's path."""
    errors = [] if errors is None else errors
    where = path or "<root>"
    if value is None:
        if not schema.get("nullable"):
            errors.append(f"{where}: null is not allowed")
        return errors
    if schema.get("x-kubernetes-int-or-string"):
        if not (_type_ok("integer", value) or _type_ok("string", value)):
            errors.append(f"{where}: {value!r} is neither an integer nor a string")
        elif isinstance(value, str) and "pattern" in schema and not re.search(schema["pattern"], value):
            errors.append(f"{where}: {value!r} does not match {schema['pattern']}")
        return errors
    t = schema.get("type")
    if t and not _type_ok(t, value):
        errors.append(f"{where}: {value!r} is not of type {t}")
        return errors
    if "enum" in schema and value not in schema["enum"]:
        errors.append(f"{where}: {value!r} is not one of {schema['enum']}")
    if t == "string":
        if schema.get("format") == "date-time" and not _RFC3339.match(value):
            errors.append(f"{where}: {value!r} is not an RFC 3339 time")
        elif schema.get("format") == "date-time":
            datetime.fromisoformat(value.replace("Z", "+00:00"))  # a real date, or an exception
        if "pattern" in schema and not re.search(schema["pattern"], value):
            errors.append(f"{where}: {value!r} does not match {schema['pattern']}")
    if t == "integer":
        if "minimum" in schema and value < schema["minimum"]:
            errors.append(f"{where}: {value} is below {schema['minimum']}")
        if schema.get("format") == "int64" and not -(2 ** 63) <= value < 2 ** 63:
            errors.append(f"{where}: {value} is outside int64")
    if t == "array" and "items" in schema:
        for i, item in enumerate(value):
            validate(schema["items"], item, f"{path}[{i}]", errors)
    if t == "object":
        props = schema.get("properties")
        for name in schema.get("required", []):
            if name not in value:
                errors.append(f"{where}: required member {name!r} is missing")
        if path == "metadata" or schema.get("x-kubernetes-preserve-unknown-fields"):
            return errors
        for name, member in value.items():
            sub = f"{path}.{name}" if path else name
            if props is not None and name in props:
                validate(props[name], member, sub, errors)
            elif "additionalProperties" in schema:
                validate(schema["additionalProperties"], member, sub, errors)
            else:
                errors.append(f"{sub}: not in the schema (the API server would drop it)")
    return errors


def check_structural(schema, path="", errors=None):
    """Faults that make a schema non-structural: a node without a type (outside int-or-string
    and preserve-unknown-fields), anyOf members that bring types of their own, or
    properties beside additionalProperties."""
    errors = [] if errors is None else errors
    where = path or "<root>"
    if schema.get("x-kubernetes-int-or-string"):
        for alt in schema.get("anyOf", []):
            if set(alt) - {"type"} or alt.get("type") not in ("integer", "string"):
                errors.append(f"{where}: int-or-string alternatives may only name integer or string")
        return errors
    if "type" not in schema and not schema.get("x-kubernetes-preserve-unknown-fields"):
        errors.append(f"{where}: no type")
    if "properties" in schema and "additionalProperties" in schema:
        errors.append(f"{where}: properties and additionalProperties together")
    for name, sub in (schema.get("properties") or {}).items():
        check_structural(sub, f"{path}.{name}" if path else name, errors)
    if isinstance(schema.get("additionalProperties"), dict):
        check_structural(schema["additionalProperties"], f"{path}.*", errors)
    if "items" in schema:
        check_structural(schema["items"], f"{path}[]", errors)
    return errors


KIND_OF_RESOURCE = {"volumesnapshots": "VolumeSnapshot", "volumesnapshotcontents": "VolumeSnapshotContent",
                    "volumesnapshotclasses": "VolumeSnapshotClass"}


def validate_object(crds, obj, kind=None):
    """Faults of a snapshot object against the CRD of its kind (the object's own when not
    given; objects may come without one); a kind without a CRD is a fault."""
    kind = kind or obj.get("kind")
    if obj.get("kind") and obj["kind"] != kind:
        return [f"kind {obj['kind']!r} sent as a {kind}"]
    if kind not in crds:
        return [f"kind {kind!r} has no CustomResourceDefinition"]
    return validate(crds[kind][1], obj)

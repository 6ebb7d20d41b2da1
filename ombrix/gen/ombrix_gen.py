#!/usr/bin/env python3
"""Generates the Ombrix API client code from the API description (ombrix/api/*.json).

Modes:
  check FILE...                      validate description files, print nothing on success
  shared --shared S --header H --source C
                                     the core's shared records (Tags, Nic, VirtualMachine, ...)
  area --shared S --in F --header H --source C [--part C2 ...]
                                     one area: records, parameter records, service, metadata;
                                     a large area is spread over C, C2, ... (unused ones empty)
  aggregate --members M --shared S --shells H --umbrella U --services C FILE...
                                     service shells of undescribed members, the umbrella
                                     header, the client's service construction and area list

Only the Python standard library is used. Files are rewritten only when their text changes.
"""

import argparse
import json
import os
import re
import sys

# ---------------------------------------------------------------------------------------------
# Errors and loading


class GenError(Exception):
    pass


def fail(where, msg):
    raise GenError(f"{where}: {msg}")


def _pairs_no_dups(where):
    def hook(pairs):
        out = {}
        for k, v in pairs:
            if k in out:
                fail(where, f"duplicate member '{k}'")
            out[k] = v
        return out

    return hook


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f, object_pairs_hook=_pairs_no_dups(path))
    except json.JSONDecodeError as e:
        fail(path, f"not valid JSON: {e}")
    except OSError as e:
        fail(path, f"cannot read: {e}")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# ---------------------------------------------------------------------------------------------
# The format

PARAM_TYPES = {
    "string": ("std::string", "kString"),
    "bool": ("bool", "kBool"),
    "int": ("std::int64_t", "kInt"),
    "int64": ("std::int64_t", "kInt64"),
    "float64": ("double", "kFloat64"),
    "stringList": ("::ombrix::StringList", "kStringList"),
    "map": ("::ombrix::StringMap", "kMap"),
    "mapList": ("::ombrix::StringMapList", "kMapList"),
    "uuid": ("::ombrix::UUID", "kUuid"),
}
SCHEMES = {"KeyValueMap", "IndexedMap", "FirstIndexMap", "PairMap", "MapList"}
SHAPES = {"PlainReply", "UnwrappedReply", "NestedReply", "ConvertedReply"}

FIELD_TYPES = {
    "string": ("::ombrix::Text", "kString", ""),
    "bool": ("bool", "kBool", " = false"),
    "int": ("std::int64_t", "kInt", " = 0"),
    "int64": ("std::int64_t", "kInt", " = 0"),
    "float64": ("double", "kFloat", " = 0"),
    "stringList": ("std::vector<std::string>", "kStringList", ""),
    "int64List": ("std::vector<std::int64_t>", "kInt64List", ""),
    "float64List": ("std::vector<double>", "kFloat64List", ""),
    "map": ("::ombrix::StringMap", "kMap", ""),
    "mapList": ("std::vector<::ombrix::StringMap>", "kMapList", ""),
    "any": ("::ombrix::Any", "kAny", ""),
    "anyList": ("std::vector<::ombrix::Any>", "kAnyList", ""),
    "anyMap": ("std::map<std::string, ::ombrix::Any>", "kAnyMap", ""),
    "raw": ("std::string", "kRaw", ""),
    "uuid": ("::ombrix::UUID", "kUuid", ""),
    "record": (None, "kRecord", ""),
    "optRecord": (None, "kOptRecord", ""),
    "list": (None, "kList", ""),
    "refList": (None, "kList", ""),
}

AREA_KEYS = {"area", "member", "memberIndex", "interfaceMethods", "commands", "records", "lookups"}
COMMAND_KEYS = {"name", "word", "method", "async", "reply", "nestedKey", "converter", "neverWaits",
                "response", "required", "optional", "groups", "hooks", "retry"}
PARAM_KEYS = {"key", "type", "arg", "scheme", "pair", "accessor"}
RECORD_KEYS = {"name", "lenient", "list", "sameAs", "fields"}
FIELD_KEYS = {"key", "name", "type", "record"}
LOOKUP_KEYS = {"name", "kind", "command", "item", "list", "filter", "extra", "countFromList",
               "itemWord", "hook"}
EXTRA_KEYS = {"key", "type"}
HOOK_KEYS = {"encode"}
RETRY_KEYS = {"attempts", "pauseMs"}

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override import module
""".split())

# Names the generated code or the core already uses in namespace ombrix.
RESERVED_RECORD_NAMES = {"UUID", "Any", "StringMap", "StringList", "StringMapList", "Values",
                         "OXError", "OmbrixClient", "Clock", "ParamsBase", "ProjectIDSetter",
                         "OptionFunc", "ClientOption", "AsyncResult", "LookupResult", "IDResult",
                         "ItemResult", "ReplyShape", "MapScheme", "ParamType", "ParamValue",
                         "CustomService", "CustomServiceParams", "CustomServiceIface"}

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def check_keys(where, obj, allowed, required=()):
    if not isinstance(obj, dict):
        fail(where, "must be an object")
    for k in obj:
        if k not in allowed:
            fail(where, f"unknown member '{k}' (allowed: {', '.join(sorted(allowed))})")
    for k in required:
        if k not in obj:
            fail(where, f"missing member '{k}'")


def want(where, obj, key, typ, default=None):
    if key not in obj:
        return default
    v = obj[key]
    if typ is bool and not isinstance(v, bool):
        fail(where, f"'{key}' must be true or false")
    if typ is int and (not isinstance(v, int) or isinstance(v, bool)):
        fail(where, f"'{key}' must be an integer")
    if typ is str and not isinstance(v, str):
        fail(where, f"'{key}' must be a string")
    if typ is list and not isinstance(v, list):
        fail(where, f"'{key}' must be a list")
    return v


def ident(where, name, what):
    if not isinstance(name, str) or not IDENT.match(name):
        fail(where, f"{what} '{name}' is not a valid identifier")
    if name in CPP_KEYWORDS:
        fail(where, f"{what} '{name}' is a C++ keyword")
    return name


def upper_first(s):
    return s[:1].upper() + s[1:]


def lower_first(s):
    return s[:1].lower() + s[1:]


def arg_name(s):
    s = re.sub(r"[^A-Za-z0-9_]", "_", s)
    if not s or s[0].isdigit():
        s = "_" + s
    if s in CPP_KEYWORDS or s in ("p", "opts", "ox", "std", "ombrix", "detail", "base"):
        s += "_"
    return s


def cstr(s):
    return json.dumps(s, ensure_ascii=True)


# ---------------------------------------------------------------------------------------------
# Model


class Field:
    def __init__(self, where, d):
        check_keys(where, d, FIELD_KEYS, ("key", "name", "type"))
        self.key = want(where, d, "key", str)
        self.name = ident(where, want(where, d, "name", str), "field name")
        self.type = want(where, d, "type", str)
        if self.type not in FIELD_TYPES:
            fail(where, f"unknown field type '{self.type}' (allowed: {', '.join(FIELD_TYPES)})")
        self.record = want(where, d, "record", str)
        needs = self.type in ("record", "optRecord", "list", "refList")
        if needs and not self.record:
            fail(where, f"field type '{self.type}' needs 'record'")
        if not needs and self.record is not None:
            fail(where, f"field type '{self.type}' takes no 'record'")
        # "Name@Area" names a record of another area.
        self.record_area = None
        if self.record is not None:
            if "@" in self.record:
                name, _, area = self.record.partition("@")
                ident(where, name, "record")
                ident(where, area, "area")
                self.record, self.record_area = name, area
            else:
                ident(where, self.record, "record")
        self.where = where


class Record:
    def __init__(self, where, d):
        check_keys(where, d, RECORD_KEYS, ("name",))
        self.name = ident(where, want(where, d, "name", str), "record name")
        if self.name in RESERVED_RECORD_NAMES:
            fail(where, f"record name '{self.name}' is taken by the core")
        self.where = f"{where} ({self.name})"
        self.lenient_given = "lenient" in d
        self.lenient = want(self.where, d, "lenient", bool, False)
        self.list = want(self.where, d, "list", bool, False)
        self.same_as = want(self.where, d, "sameAs", str)
        if self.same_as is not None and "fields" in d:
            fail(self.where, "'sameAs' and 'fields' exclude each other")
        if self.same_as is None and "fields" not in d:
            fail(self.where, "needs 'fields' or 'sameAs'")
        raw = want(self.where, d, "fields", list, [])
        self.fields = [Field(f"{self.where}.fields[{i}]", f) for i, f in enumerate(raw)]
        self.shared = False

    def resolve(self, lookup):
        if self.same_as is None:
            return
        src = lookup(self.same_as)
        if src is None:
            fail(self.where, f"'sameAs' names unknown record '{self.same_as}'")
        if src is self:
            fail(self.where, "'sameAs' names itself")
        src.resolve(lookup)
        self.fields = list(src.fields)
        if not self.lenient_given:
            self.lenient = src.lenient
        self.same_as = None

    def check(self, lookup, resolve=None):
        keys, names = set(), set()
        for f in self.fields:
            if f.key in keys:
                fail(f.where, f"duplicate key '{f.key}'")
            if f.name in names:
                fail(f.where, f"duplicate field name '{f.name}'")
            keys.add(f.key)
            names.add(f.name)
            if f.record is None:
                continue
            if resolve is not None:
                resolve(f)
            elif f.record_area is not None:
                fail(f.where, f"'{f.record}@{f.record_area}': the core's records name no other area")
            elif lookup(f.record) is None:
                fail(f.where, f"unknown record '{f.record}'")
        if self.list and "count" not in keys:
            fail(self.where, "a list reply needs a 'count' field")

    def field_by_key(self, key):
        for f in self.fields:
            if f.key == key:
                return f
        return None

    def field_by_name(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None


class Param:
    def __init__(self, where, d, required):
        check_keys(where, d, PARAM_KEYS, ("key", "type"))
        self.key = want(where, d, "key", str)
        if not self.key:
            fail(where, "empty parameter key")
        self.type = want(where, d, "type", str)
        if self.type not in PARAM_TYPES:
            fail(where, f"unknown parameter type '{self.type}' (allowed: {', '.join(PARAM_TYPES)})")
        self.scheme = want(where, d, "scheme", str)
        self.pair = want(where, d, "pair", list)
        self.accessor = want(where, d, "accessor", str) or upper_first(self.key)
        ident(where, "Set" + self.accessor, "accessor")
        self.arg = want(where, d, "arg", str)
        if self.arg is not None and not required:
            fail(where, "'arg' is only for required parameters")
        self.required = required
        if self.type == "map":
            if self.scheme not in SCHEMES - {"MapList"}:
                fail(where, f"a map parameter needs 'scheme' (one of {', '.join(sorted(SCHEMES - {'MapList'}))})")
        elif self.type == "mapList":
            if self.scheme not in (None, "MapList"):
                fail(where, "a mapList parameter is always MapList")
            self.scheme = "MapList"
        elif self.scheme is not None:
            fail(where, f"'scheme' is only for map parameters")
        if self.scheme == "PairMap":
            if not (isinstance(self.pair, list) and len(self.pair) == 2 and all(isinstance(x, str) and x for x in self.pair)):
                fail(where, "PairMap needs 'pair': [A, B]")
        elif self.pair is not None:
            fail(where, "'pair' is only for PairMap")
        self.where = where


class Command:
    def __init__(self, where, d):
        check_keys(where, d, COMMAND_KEYS, ("name", "word", "method", "reply"))
        self.name = ident(where, want(where, d, "name", str), "command name")
        self.where = where = f"{where} ({self.name})"
        self.word = want(where, d, "word", str)
        if not re.match(r"^[A-Za-z][A-Za-z0-9_]*$", self.word or ""):
            fail(where, f"bad command word '{self.word}'")
        self.method = want(where, d, "method", str)
        if self.method not in ("GET", "POST"):
            fail(where, "'method' must be GET or POST")
        self.async_ = want(where, d, "async", bool, False)
        self.reply = want(where, d, "reply", str)
        if self.reply not in SHAPES:
            fail(where, f"'reply' must be one of {', '.join(sorted(SHAPES))}")
        self.nested_key = want(where, d, "nestedKey", str)
        if (self.reply == "NestedReply") != (self.nested_key is not None):
            fail(where, "'nestedKey' goes with NestedReply, and only there")
        self.converter = want(where, d, "converter", str)
        if (self.reply == "ConvertedReply") != (self.converter is not None):
            fail(where, "'converter' goes with ConvertedReply, and only there")
        if self.converter is not None:
            ident(where, self.converter, "converter")
        self.never_waits = want(where, d, "neverWaits", bool, False)
        if self.never_waits and self.async_:
            fail(where, "'neverWaits' is for commands with async false")
        self.response = ident(where, want(where, d, "response", str) or f"{self.name}Response", "response")
        req = want(where, d, "required", list, [])
        opt = want(where, d, "optional", list, [])
        self.required = [Param(f"{where}.required[{i}]", p, True) for i, p in enumerate(req)]
        self.optional = [Param(f"{where}.optional[{i}]", p, False) for i, p in enumerate(opt)]
        groups = want(where, d, "groups", list, [])
        for g in groups:
            if not isinstance(g, str):
                fail(where, "'groups' must list names")
        hooks = {}
        if "hooks" in d:
            if not isinstance(d["hooks"], dict):
                fail(where, "'hooks' must be an object")
            check_keys(f"{where}.hooks", d["hooks"], HOOK_KEYS)
            hooks = d["hooks"]
        self.encode_hook = hooks.get("encode")
        if self.encode_hook is not None:
            ident(where, self.encode_hook, "encode hook")
        retry = d.get("retry")
        self.attempts, self.pause_ms = 1, 0
        if retry is not None:
            check_keys(f"{where}.retry", retry, RETRY_KEYS, ("attempts",))
            self.attempts = want(f"{where}.retry", retry, "attempts", int)
            self.pause_ms = want(f"{where}.retry", retry, "pauseMs", int, 0)
            if self.attempts < 1 or self.pause_ms < 0:
                fail(where, "'retry' needs attempts >= 1 and pauseMs >= 0")
        seen = {}
        for p in self.params():
            if p.key in seen:
                fail(p.where, f"duplicate parameter '{p.key}'")
            seen[p.key] = p
        accessors = set()
        for p in self.params():
            if p.accessor in accessors:
                fail(p.where, f"duplicate accessor '{p.accessor}'")
            accessors.add(p.accessor)
        args = set()
        for p in self.required:
            a = arg_name(p.arg or p.key)
            if a in args:
                fail(p.where, f"duplicate constructor argument '{a}'")
            args.add(a)

    def params(self):
        return self.required + self.optional

    @property
    def params_record(self):
        return f"{self.name}Params"


class Lookup:
    def __init__(self, where, d):
        check_keys(where, d, LOOKUP_KEYS, ("name", "kind", "command", "item", "list", "filter"))
        self.name = ident(where, want(where, d, "name", str), "lookup name")
        self.where = where = f"{where} ({self.name})"
        self.kind = want(where, d, "kind", str)
        if self.kind not in ("ID", "ByID", "ByName"):
            fail(where, "'kind' must be ID, ByID or ByName")
        suffix = {"ID": "ID", "ByID": "ByID", "ByName": "ByName"}[self.kind]
        if not (self.name.startswith("Get") and self.name.endswith(suffix)):
            fail(where, f"a {self.kind} helper is named Get{{Item}}{suffix}")
        self.base = self.name[: -len(suffix)]
        self.command = ident(where, want(where, d, "command", str), "command")
        self.item = ident(where, want(where, d, "item", str), "item")
        self.list = ident(where, want(where, d, "list", str), "list")
        self.filter = want(where, d, "filter", str)
        if self.kind == "ByID" and self.filter != "id":
            fail(where, "a ByID helper filters by 'id'")
        if self.kind != "ByID" and self.filter not in ("name", "keyword"):
            fail(where, "an ID or ByName helper filters by 'name' or 'keyword'")
        extra = want(where, d, "extra", list, [])
        self.extra = []
        for i, e in enumerate(extra):
            w = f"{where}.extra[{i}]"
            check_keys(w, e, EXTRA_KEYS, ("key", "type"))
            if e["type"] not in ("string", "bool", "int", "int64"):
                fail(w, "an extra filter is string, bool, int or int64")
            self.extra.append((e["key"], e["type"]))
        self.count_from_list = want(where, d, "countFromList", bool, False)
        self.item_word = want(where, d, "itemWord", str) or self.item
        self.hook = want(where, d, "hook", str)
        if self.hook is not None:
            ident(where, self.hook, "hook")


class AreaSet:
    """The area files of one description directory, loaded once each when a field names one
    of their records ("Name@Area"). Areas that name each other's records are refused: their
    headers would include each other."""

    def __init__(self, directory, shared):
        self.directory = directory
        self.shared = shared
        self.loaded = {}
        self.loading = []

    def path_of(self, name):
        return os.path.join(self.directory, f"{name}.json")

    def add(self, area):
        self.loaded.setdefault(area.area, area)

    def get(self, name, where):
        if name in self.loading:
            chain = self.loading[self.loading.index(name):] + [name]
            fail(where, "areas name each other's records: " + " -> ".join(chain))
        if name in self.loaded:
            return self.loaded[name]
        path = self.path_of(name)
        if not os.path.exists(path):
            fail(where, f"unknown area '{name}' (no {os.path.basename(path)} beside this file)")
        area = Area(path, load_json(path), self.shared, self)
        if area.area != name:
            fail(where, f"{path} describes area '{area.area}', not '{name}'")
        return self.loaded[name]


class Area:
    def __init__(self, path, d, shared, areas=None):
        where = path
        if areas is None:
            areas = AreaSet(os.path.dirname(os.path.abspath(path)), shared)
        check_keys(where, d, AREA_KEYS, ("area", "member", "memberIndex", "commands"))
        self.path = path
        self.area = ident(where, want(where, d, "area", str), "area")
        self.member = ident(where, want(where, d, "member", str), "member")
        self.member_index = want(where, d, "memberIndex", int)
        self.interface_methods = want(where, d, "interfaceMethods", int, -1)
        cmds = want(where, d, "commands", list, [])
        recs = want(where, d, "records", list, [])
        looks = want(where, d, "lookups", list, [])
        self.commands = [Command(f"{where}: commands[{i}]", c) for i, c in enumerate(cmds)]
        self.records = [Record(f"{where}: records[{i}]", r) for i, r in enumerate(recs)]
        self.lookups = [Lookup(f"{where}: lookups[{i}]", l) for i, l in enumerate(looks)]
        self.shared = shared
        self.areas = areas
        self.by_name = {}
        for r in self.records:
            if r.name in self.by_name:
                fail(r.where, f"duplicate record '{r.name}'")
            if r.name in shared.by_name:
                fail(r.where, f"record '{r.name}' is one of the core's shared records")
            self.by_name[r.name] = r
        self.imports = {}        # record name -> (area name, Record) for "Name@Area" fields
        self.import_areas = []   # the areas named, in first-use order
        areas.loading.append(self.area)
        try:
            self.check()
        finally:
            areas.loading.pop()
        areas.add(self)

    def record(self, name):
        got = self.by_name.get(name) or self.shared.by_name.get(name)
        if got is None and name in self.imports:
            got = self.imports[name][1]
        return got

    def resolve_field(self, f):
        """Resolves a field's sub-record: a bare name in this area or the core, "Name@Area" in
        the area named. A reference that fits more than one record is refused."""
        name, area = f.record, f.record_area
        if area is None or area == self.area:
            if self.by_name.get(name) or self.shared.by_name.get(name):
                return
            if name in self.imports:
                a = self.imports[name][0]
                fail(f.where, f"unknown record '{name}' (a record of area {a}: write '{name}@{a}')")
            fail(f.where, f"unknown record '{name}'" + (f" in area {area}" if area else ""))
        if name in self.by_name:
            fail(f.where, f"'{name}@{area}' is ambiguous: '{name}' is also a record of this area")
        if name in self.shared.by_name:
            fail(f.where, f"'{name}@{area}' is ambiguous: '{name}' is also a shared record of the core")
        if name in self.imports and self.imports[name][0] != area:
            fail(f.where, f"'{name}@{area}' is ambiguous: '{name}@{self.imports[name][0]}' is named too")
        other = self.areas.get(area, f.where)
        rec = other.by_name.get(name)
        if rec is None:
            fail(f.where, f"unknown record '{name}' in area {area}")
        self.imports[name] = (area, rec)
        if area not in self.import_areas:
            self.import_areas.append(area)

    def reply_aliases(self):
        """Per-record names of reused sub-records: [(alias, record)] in a stable order.

        A record that takes its sub-records from another record's field list (by 'sameAs' or by
        naming them in its fields) also gets them under its own name: the sub-record's name with
        the name of the record it belongs to replaced by the holder's, e.g.
        DeployVirtualMachineResponse (sameAs VirtualMachine) gets
        DeployVirtualMachineResponseSecuritygroupRule for VirtualMachineSecuritygroupRule. A
        sub-record belongs to the longest record name that prefixes it and holds it directly.
        "{X}ServiceInternal" (so named beside the {X}Service class) ends in "Service" there.
        """
        known = dict(self.shared.by_name)
        todo = list(self.import_areas)
        seen_areas = set()
        while todo:
            a = self.areas.loaded[todo.pop()]
            if a.area in seen_areas:
                continue
            seen_areas.add(a.area)
            known.update(a.by_name)
            known.update({n: r for n, (_, r) in a.imports.items()})
            todo += a.import_areas
        known.update(self.by_name)

        def subs(r):
            return [f.record for f in r.fields if f.record is not None]

        def owner(name):
            best = None
            for p, r in known.items():
                if p != name and name.startswith(p) and name in subs(r):
                    if best is None or len(p) > len(best):
                        best = p
            return best

        out = {}
        for r in self.records:
            for first in subs(r):
                base = owner(first)
                if base is None or base == r.name:
                    continue
                todo, seen = [first], {first}
                while todo:
                    s = todo.pop()
                    for n in subs(known[s]):
                        if n not in seen:
                            seen.add(n)
                            todo.append(n)
                for s in sorted(seen):
                    if not s.startswith(base):
                        continue
                    suffix = s[len(base):]
                    if suffix.startswith("ServiceInternal"):
                        suffix = "Service" + suffix[len("ServiceInternal"):]
                    alias = r.name + suffix
                    if alias in known or alias in RESERVED_RECORD_NAMES:
                        continue
                    if alias in out and out[alias] != s:
                        fail(r.where, f"sub-record name '{alias}' would stand for both {out[alias]} and {s}")
                    out[alias] = s
        return sorted(out.items())

    def check(self):
        for r in self.records:
            r.resolve(self.record)
        for r in self.records:
            r.check(self.record, self.resolve_field)
        names = {}
        for c in self.commands:
            if c.name in names:
                fail(c.where, "duplicate command")
            names[c.name] = c
            resp = self.record(c.response)
            if resp is None:
                fail(c.where, f"unknown response record '{c.response}'")
            if c.async_:
                jf = resp.field_by_key("jobid")
                if jf is None or jf.type != "string":
                    fail(c.where, f"an asynchronous command's record ({c.response}) needs a 'jobid' text field")
        self.cmd_by_name = names
        lnames = set()
        for l in self.lookups:
            if l.name in lnames or l.name in names or l.name in [f"New{c.params_record}" for c in self.commands]:
                fail(l.where, "duplicate operation name")
            lnames.add(l.name)
            cmd = names.get(l.command)
            if cmd is None:
                fail(l.where, f"unknown list command '{l.command}'")
            resp = self.record(cmd.response)
            lf = resp.field_by_name(l.list)
            if lf is None or lf.type not in ("list", "refList"):
                fail(l.where, f"'{l.list}' is not a list of records in {cmd.response}")
            if resp.field_by_key("count") is None:
                fail(l.where, f"{cmd.response} has no count")
            item = self.record(lf.record)
            if item is None:
                fail(l.where, f"unknown item record '{lf.record}'")
            if l.kind != "ByID" and l.hook is None:
                if item.field_by_name("Id") is None or item.field_by_name("Name") is None:
                    fail(l.where, f"item record '{item.name}' needs Id and Name for a name lookup")
            keys = {p.key: p for p in cmd.params()}
            if l.hook is None:
                if l.filter not in keys:
                    fail(l.where, f"{cmd.word} has no parameter '{l.filter}'")
                for k, t in l.extra:
                    if k not in keys:
                        fail(l.where, f"{cmd.word} has no parameter '{k}' (extra filter)")
                    if keys[k].type != t:
                        fail(l.where, f"extra filter '{k}' is of type {keys[k].type} in {cmd.word}")
            l.item_record = lf.record
            l.cmd = cmd
        for l in self.lookups:
            if l.kind == "ByName" and l.hook is None:
                for need in (l.base + "ID", l.base + "ByID"):
                    if need not in lnames:
                        fail(l.where, f"a ByName helper needs {need}")
        self.aliases = self.reply_aliases()
        # Interface order: bytewise ascending.
        ops = [c.name for c in self.commands] + [f"New{c.params_record}" for c in self.commands]
        ops += [l.name for l in self.lookups]
        if len(set(ops)) != len(ops):
            fail(self.path, "two operations of the interface share a name")
        self.interface = sorted(ops, key=lambda s: s.encode())


class Shared:
    def __init__(self, path):
        d = load_json(path)
        check_keys(path, d, {"records"}, ("records",))
        self.records = [Record(f"{path}: records[{i}]", r) for i, r in enumerate(d["records"])]
        self.by_name = {r.name: r for r in self.records}
        for r in self.records:
            r.shared = True
            r.resolve(self.by_name.get)
        for r in self.records:
            r.check(self.by_name.get)


# ---------------------------------------------------------------------------------------------
# C++ emission


def field_cpp_type(f):
    base = FIELD_TYPES[f.type][0]
    if base is not None:
        return base
    r = f"::ombrix::{f.record}"
    if f.type == "record":
        return r
    if f.type == "optRecord":
        return f"std::optional<{r}>"
    return f"std::vector<{r}>"


def order_records(records):
    """Orders records so that a by-value sub-record is complete before its holder."""
    local = {r.name: r for r in records}
    out, state = [], {}

    def visit(r, chain):
        s = state.get(r.name)
        if s == 2:
            return
        if s == 1:
            fail(r.where, "records hold each other by value: " + " -> ".join(chain + [r.name]))
        state[r.name] = 1
        for f in r.fields:
            if f.type in ("record", "optRecord") and f.record in local:
                visit(local[f.record], chain + [r.name])
        state[r.name] = 2
        out.append(r)

    for r in records:
        visit(r, [])
    return out


def emit_record_decls(records):
    lines = []
    for r in records:
        lines.append(f"struct {r.name};")
    lines.append("")
    for r in order_records(records):
        lines.append(f"struct {r.name} {{")
        for f in r.fields:
            lines.append(f"  {field_cpp_type(f)} {f.name}{FIELD_TYPES[f.type][2]};")
        lines.append("};")
        lines.append("")
    for r in records:
        lines.append(f"const detail::RecordDesc& ombrixDesc(const {r.name}*);")
    return lines


def emit_record_descs(records):
    lines = []
    for r in records:
        if r.fields:
            lines.append(f"constinit const detail::FieldDesc kFields_{r.name}[] = {{")
            for f in r.fields:
                kind = FIELD_TYPES[f.type][1]
                addr = f"&detail::MemberAddr<&{r.name}::{f.name}>"
                if f.type in ("record",):
                    extra = f", &DescOf<{f.record}>"
                elif f.type == "optRecord":
                    extra = (f", &DescOf<{f.record}>, &detail::EmplaceOptional<{f.record}>, nullptr, "
                             f"&detail::OptionalItem<{f.record}>")
                elif f.type in ("list", "refList"):
                    rr = f.record
                    extra = (f", &DescOf<{rr}>, &detail::GrowVector<{rr}>, &detail::ClearVector<{rr}>, "
                             f"&detail::VectorItem<{rr}>, &detail::ReserveVector<{rr}>")
                else:
                    extra = ""
                lines.append(f"    {{{cstr(f.key)}, {cstr(f.name)}, detail::Kind::{kind}, {addr}{extra}}},")
            lines.append("};")
            fields = f"kFields_{r.name}"
        else:
            fields = "std::span<const detail::FieldDesc>()"
        lines.append(f"constinit detail::LazyRecordDesc kDesc_{r.name}({cstr(r.name)}, {fields}, "
                     f"{'true' if r.lenient else 'false'}, &detail::MakeRecord<{r.name}>, "
                     f"&detail::DestroyRecord<{r.name}>);")
        lines.append(f"}}  // namespace")
        lines.append(f"const detail::RecordDesc& ombrixDesc(const {r.name}*) {{ return kDesc_{r.name}.Get(); }}")
        lines.append("namespace {")
    return lines


HEADER_PRELUDE = """// Generated by ombrix/gen/ombrix_gen.py from {src}. Do not edit.
#pragma once
"""


def gen_shared(shared, header, source):
    h = [HEADER_PRELUDE.format(src=os.path.basename(shared_path_for_msgs[0])),
         "#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
         "#include <vector>", "", '#include "ombrix/decode.h"', "", "namespace ombrix {", ""]
    h += emit_record_decls(shared.records)
    h += ["", "}  // namespace ombrix", ""]
    c = ["// Generated by ombrix/gen/ombrix_gen.py. Do not edit.", '#include "ombrix/shared.h"',
         "", "namespace ombrix {", "namespace {", ""]
    c += emit_record_descs(shared.records)
    c += ["}  // namespace", "}  // namespace ombrix", ""]
    write_if_changed(header, "\n".join(h))
    write_if_changed(source, "\n".join(c))


shared_path_for_msgs = [""]


def extra_args(extra):
    out = []
    for k, t in extra:
        ct = PARAM_TYPES[t][0]
        if t == "string":
            out.append(f"const std::string& {arg_name(k)}")
        else:
            out.append(f"{ct} {arg_name(k)}")
    return out


def lookup_sig(area, l, with_defaults):
    opts = "const std::vector<OptionFunc>& opts" + (" = {}" if with_defaults else "")
    first = "const std::string& name" if l.kind != "ByID" else "const std::string& id"
    args = [first] + extra_args(l.extra) + [opts]
    if l.kind == "ID":
        ret = "IDResult"
    else:
        ret = f"ItemResult<::ombrix::{l.item_record}>"
    return ret, ", ".join(args)


def ctor_args(c):
    out = []
    for p in c.required:
        ct = PARAM_TYPES[p.type][0]
        out.append(f"{ct} {arg_name(p.arg or p.key)}")
    return ", ".join(out)


def op_ret(c):
    if c.async_:
        return f"AsyncResult<::ombrix::{c.response}>"
    return f"base::Result<::ombrix::{c.response}>"


def gen_area(area, header, sources):
    A = area.area
    svc, iface = f"{A}Service", f"{A}ServiceIface"
    h = [HEADER_PRELUDE.format(src=os.path.basename(area.path)),
         "#include <cstdint>", "#include <map>", "#include <optional>", "#include <string>",
         "#include <utility>", "#include <vector>", "", '#include "ombrix/core.h"',
         '#include "ombrix/shared.h"']
    h += [f'#include "ombrix/areas/{a}.h"  // records this area names' for a in sorted(area.import_areas)]
    h += ["", "namespace ombrix {", ""]
    h += emit_record_decls(area.records)
    if area.aliases:
        h += ["", "// Sub-records a reply reuses, under the reply's own names."]
        h += [f"using {a} = {r};" for a, r in area.aliases]
    h.append("")
    # Parameter records.
    for c in area.commands:
        has_pid = any(p.key == "projectid" and p.type == "string" for p in c.params())
        bases = "public ParamsBase" + (", public ProjectIDSetter" if has_pid else "")
        h.append(f"class {c.params_record} final : {bases} {{")
        h.append(" public:")
        h.append("  const detail::ParamsMeta& meta_() const override;")
        for p in c.params():
            ct = PARAM_TYPES[p.type][0]
            acc, key = p.accessor, cstr(p.key)
            ov = " override" if (has_pid and p.key == "projectid") else ""
            h.append(f"  void Set{acc}({ct} v){ov} {{ set_({key}, std::move(v)); }}")
            h.append(f"  std::pair<{ct}, bool> Get{acc}() const {{ return get_<{ct}>({key}); }}")
            h.append(f"  void Reset{acc}() {{ reset_({key}); }}")
            if p.type == "mapList":
                h.append(f"  void Add{acc}(::ombrix::StringMap v) {{ add_({key}, std::move(v)); }}")
        h.append("};")
        h.append("")
    # Interface and service.
    decl = {}
    for c in area.commands:
        decl[c.name] = (op_ret(c), f"{c.name}(const {c.params_record}& p)")
        decl[f"New{c.params_record}"] = (c.params_record, f"New{c.params_record}({ctor_args(c)})")
    for l in area.lookups:
        ret, args = lookup_sig(area, l, True)
        decl[l.name] = (ret, f"{l.name}({args})")
    h.append(f"class {iface} {{")
    h.append(" public:")
    h.append(f"  virtual ~{iface}() = default;")
    for n in area.interface:
        ret, sig = decl[n]
        h.append(f"  virtual {ret} {sig} = 0;")
    h.append("};")
    h.append("")
    h.append(f"class {svc} : public {iface} {{")
    h.append(" public:")
    h.append(f"  explicit {svc}(OmbrixClient* c) : ox(c) {{}}")
    h.append("  OmbrixClient* ox;")
    for n in area.interface:
        ret, sig = decl[n]
        h.append(f"  {ret} {sig} override;")
    h.append("};")
    h.append("")
    h.append(f"namespace detail {{")
    h.append(f"const AreaMeta& {A}AreaMeta();")
    h.append(f"}}  // namespace detail")
    hooks = []
    for c in area.commands:
        if c.converter:
            hooks.append(f"base::Result<std::string> {c.converter}(std::string_view raw);")
        if c.encode_hook:
            hooks.append(f"void {c.encode_hook}(const ParamsBase& p, Values& out);")
    for l in area.lookups:
        if l.hook:
            ret, args = lookup_sig(area, l, False)
            hooks.append(f"{ret} {l.hook}({svc}& s, {args});")
    if hooks:
        h += ["", "// Hand-written in ombrix/src/areas/.", "namespace hooks {"] + sorted(set(hooks)) + ["}  // namespace hooks"]
    h += ["", "}  // namespace ombrix", ""]

    # Sources: the tables in the first file; records and operations spread over the parts.
    write_if_changed(header, "\n".join(h))
    parts = split_area(area, len(sources))
    ns = f"detail::gen_{A}"
    cmd_index = {c.name: i for i, c in enumerate(area.commands)}
    for k, path in enumerate(sources):
        recs, cmds = parts[k] if k < len(parts) else ([], [])
        if k > 0 and not recs and not cmds:
            write_if_changed(path, f"// Generated by ombrix/gen/ombrix_gen.py from {os.path.basename(area.path)}: "
                                   "this part is empty.\n")
            continue
        c_ = [f"// Generated by ombrix/gen/ombrix_gen.py from {os.path.basename(area.path)}. Do not edit.",
              f'#include "ombrix/areas/{A}.h"', "", "namespace ombrix {", ""]
        if area.commands:
            c_ += [f"namespace {ns} {{",
                   f"extern const detail::CommandMeta kCommands[{len(area.commands)}];"]
            c_ += [f"detail::InvokeResult Invoke_{c.name}(OmbrixClient& c, const ParamsBase& p);"
                   for c in (area.commands if k == 0 else cmds)]
            c_ += [f"}}  // namespace {ns}", ""]
        c_ += ["namespace {", ""]
        c_ += emit_record_descs(recs)
        c_ += ["", "}  // namespace", ""]
        if k == 0:
            c_ += emit_area_tables(area, ns)
        for c in cmds:
            i = cmd_index[c.name]
            run = "RunAsync" if c.async_ else "RunSync"
            c_.append(f"detail::InvokeResult {ns}::Invoke_{c.name}(OmbrixClient& c, const ParamsBase& p) {{")
            c_.append(f"  return detail::ToInvoke(c.{area.member}->{c.name}(static_cast<const {c.params_record}&>(p)));")
            c_.append("}")
            c_.append(f"{op_ret(c)} {svc}::{c.name}(const {c.params_record}& p) {{")
            c_.append(f"  return detail::{run}<{c.response}>(*ox, {ns}::kCommands[{i}], p);")
            c_.append("}")
            args = ctor_args(c)
            c_.append(f"{c.params_record} {svc}::New{c.params_record}({args}) {{")
            c_.append(f"  {c.params_record} rec_;")
            for p in c.required:
                c_.append(f"  rec_.Set{p.accessor}(std::move({arg_name(p.arg or p.key)}));")
            c_.append("  return rec_;")
            c_.append("}")
            c_.append("")
        if k == 0:
            c_ += emit_lookups(area, svc)
        c_ += ["", "}  // namespace ombrix", ""]
        write_if_changed(path, "\n".join(c_))


# Rough compile cost of the generated code, in fields: a record costs its fields (accessor
# instantiations, special members), a command its reply record's moves plus the call path.
# The first part also holds the area's tables and lookup helpers.
PART_WEIGHT = 1000


def split_area(area, most):
    """Spreads the records and commands of an area over at most `most` translation units."""
    rec_w = [(len(r.fields) + 4, "r", r) for r in area.records]
    cmd_w = [(24 + len(area.record(c.response).fields) // 2, "c", c) for c in area.commands]
    total = sum(w for w, _, _ in rec_w + cmd_w)
    n = max(1, min(most, -(-total // PART_WEIGHT)))
    load = [0] * n
    load[0] = 60 * len(area.lookups) + 15 * len(area.commands)  # the tables and lookups of part one
    where = {}
    for w, kind, x in sorted(rec_w + cmd_w, key=lambda t: -t[0]):
        k = min(range(n), key=lambda i: load[i])
        load[k] += w
        where[(kind, x.name)] = k
    return [([r for r in area.records if where[("r", r.name)] == k],
             [c for c in area.commands if where[("c", c.name)] == k]) for k in range(n)]


def emit_area_tables(area, ns):
    A = area.area
    c_ = ["namespace {", ""]
    for c in area.commands:
        ps = c.params()
        if ps:
            c_.append(f"constinit const detail::ParamMeta kParams_{c.name}[] = {{")
            for p in ps:
                scheme = f"MapScheme::{p.scheme}" if p.scheme else "MapScheme::kNone"
                pa, pb = (p.pair or ["", ""])
                c_.append(f"    {{{cstr(p.key)}, ParamType::{PARAM_TYPES[p.type][1]}, {scheme}, {cstr(pa)}, "
                          f"{cstr(pb)}, {'true' if p.required else 'false'}, {cstr(p.accessor)}}},")
            c_.append("};")
            plist = f"kParams_{c.name}"
        else:
            plist = "std::span<const detail::ParamMeta>()"
        enc = f"&hooks::{c.encode_hook}" if c.encode_hook else "nullptr"
        c_.append(f"const detail::ParamsMeta& ParamsMeta_{c.name}() {{")
        c_.append(f"  static const detail::ParamsMeta m{{{cstr(c.params_record)}, {plist}, {enc}}};")
        c_.append("  return m;")
        c_.append("}")
    c_.append("")
    c_.append("}  // namespace")
    c_.append("")
    for c in area.commands:
        c_.append(f"const detail::ParamsMeta& {c.params_record}::meta_() const {{ return ParamsMeta_{c.name}(); }}")
    c_.append("")
    if area.commands:
        c_.append(f"extern constinit const detail::CommandMeta {ns}::kCommands[{len(area.commands)}] = {{")
        for c in area.commands:
            conv = f"&hooks::{c.converter}" if c.converter else "nullptr"
            nk = cstr(c.nested_key or "")
            newp = f"[]() -> std::unique_ptr<ParamsBase> {{ return std::make_unique<{c.params_record}>(); }}"
            c_.append(f"    {{{cstr(c.name)}, {cstr(c.word)}, {'true' if c.method == 'POST' else 'false'}, "
                      f"{'true' if c.async_ else 'false'}, ReplyShape::{c.reply}, {nk}, {conv}, "
                      f"&ParamsMeta_{c.name}, &DescOf<{c.response}>, {c.attempts}, {c.pause_ms},")
            c_.append(f"     {newp},")
            c_.append(f"     &{ns}::Invoke_{c.name}}},")
        c_.append("};")
        cmds = f"{ns}::kCommands"
    else:
        cmds = "std::span<const detail::CommandMeta>()"
    c_.append("")
    c_.append("namespace {")
    c_.append("")
    recs = area.records
    if recs:
        c_.append(f"constinit const detail::RecordDescFn kRecords_{A}[] = {{")
        for r in recs:
            c_.append(f"    &DescOf<{r.name}>,")
        c_.append("};")
        recl = f"kRecords_{A}"
    else:
        recl = "std::span<const detail::RecordDescFn>()"
    lk = []
    for i, l in enumerate(area.lookups):
        if l.extra:
            c_.append(f"constinit const std::string_view kExtra_{l.name}[] = {{{', '.join(cstr(k) for k, _ in l.extra)}}};")
            ex = f"kExtra_{l.name}"
        else:
            ex = "std::span<const std::string_view>()"
        call_args = ", ".join(["a"] + [default_of(t) for _, t in l.extra])
        if l.kind == "ID":
            got = "r.value, !r.value.empty()"
        else:
            got = "std::string(), r.value.has_value()"
        run = (f"[](OmbrixClient& c, const std::string& a) -> detail::LookupRun {{ "
               f"auto r = c.{area.member}->{l.name}({call_args}); return {{r.count, r.error, {got}}}; }}")
        lk.append(f"    {{{cstr(l.name)}, {cstr(l.kind)}, {cstr(l.command)}, {cstr(l.item_record)}, {cstr(l.filter)}, {ex},")
        lk.append(f"     {cstr(l.list)}, {cstr(l.item_word)}, {'true' if l.hook else 'false'},")
        lk.append(f"     {run}}},")
    if lk:
        c_.append(f"constinit const detail::LookupMeta kLookups_{A}[] = {{")
        c_ += lk
        c_.append("};")
        lkl = f"kLookups_{A}"
    else:
        lkl = "std::span<const detail::LookupMeta>()"
    c_.append(f"constinit const std::string_view kInterface_{A}[] = {{")
    for n in area.interface:
        c_.append(f"    {cstr(n)},")
    c_.append('    ""};')
    c_.append("")
    c_.append("}  // namespace")
    c_.append("")
    c_.append("namespace detail {")
    c_.append(f"const AreaMeta& {A}AreaMeta() {{")
    c_.append(f"  static const AreaMeta m{{{cstr(A)}, {cstr(area.member)}, {area.member_index}, "
              f"{area.interface_methods}, {cmds}, {recl}, {lkl}, "
              f"std::span<const std::string_view>(kInterface_{A}, {len(area.interface)})}};")
    c_.append("  return m;")
    c_.append("}")
    c_.append("}  // namespace detail")
    c_.append("")
    return c_


def emit_lookups(area, svc):
    c_ = []
    for l in area.lookups:
        ret, args = lookup_sig(area, l, False)
        c_.append(f"{ret} {svc}::{l.name}({args}) {{")
        argnames = ["name" if l.kind != "ByID" else "id"] + [arg_name(k) for k, _ in l.extra] + ["opts"]
        if l.hook:
            c_.append(f"  return hooks::{l.hook}(*this, {', '.join(argnames)});")
            c_.append("}")
            continue
        cmd = l.cmd
        if l.kind == "ByName":
            idl = next(x for x in area.lookups if x.name == l.base + "ID")
            byid = next(x for x in area.lookups if x.name == l.base + "ByID")
            mine = {k for k, _ in l.extra}
            id_args = ["name"] + [arg_name(k) if k in mine else default_of(t) for k, t in idl.extra]
            by_args = ["r.value"] + [arg_name(k) if k in mine else default_of(t) for k, t in byid.extra]
            c_.append(f"  auto r = {idl.name}({', '.join(id_args)}, opts);")
            c_.append("  if (r.error) return {std::nullopt, r.count, r.error};")
            c_.append(f"  return {byid.name}({', '.join(by_args)}, opts);")
            c_.append("}")
            continue
        # The list record: its required parameters come from the filter and the extras.
        first = "name" if l.kind != "ByID" else "id"
        given = {l.filter: first}
        for k, _ in l.extra:
            given[k] = arg_name(k)
        cargs = []
        for p in cmd.required:
            cargs.append(given.get(p.key, default_of(p.type)))
        c_.append(f"  auto rec_ = New{cmd.params_record}({', '.join(cargs)});")
        facc = next(p.accessor for p in cmd.params() if p.key == l.filter)
        c_.append(f"  rec_.Set{facc}({first});")
        for k, _ in l.extra:
            acc = next(p.accessor for p in cmd.params() if p.key == k)
            c_.append(f"  rec_.Set{acc}({arg_name(k)});")
        call = f"[this](const {cmd.params_record}& q) {{ return {cmd.name}(q); }}"
        resp = cmd.response
        cfl = "true" if l.count_from_list else "false"
        if l.kind == "ID":
            c_.append(f"  return detail::FindID<{resp}, {l.item_record}>(*ox, rec_, name, opts, {call}, "
                      f"&{resp}::{l.list}, {cfl});")
        else:
            c_.append(f"  return detail::FindByID<{resp}, {l.item_record}>(*ox, rec_, id, opts, {call}, "
                      f"&{resp}::{l.list}, {cfl}, {cstr(l.item_word)});")
        c_.append("}")
    return c_


def default_of(t):
    return {"string": "std::string()", "bool": "false", "int": "0", "int64": "0", "float64": "0.0",
            "stringList": "::ombrix::StringList()", "map": "::ombrix::StringMap()",
            "mapList": "::ombrix::StringMapList()", "uuid": "::ombrix::UUID()"}[t]


def write_depfile(path, target, area):
    """The area's file and the other area files whose records it names, as a make-style
    dependency file (never empty: an empty one would leave the outputs always out of date)."""
    deps = [area.path]
    todo = list(area.import_areas)
    while todo:
        a = area.areas.loaded[todo.pop(0)]
        if a.path not in deps:
            deps.append(a.path)
            todo += a.import_areas
    esc = lambda s: os.path.abspath(s).replace(" ", "\\ ")
    write_if_changed(path, f"{esc(target)}: " + " ".join(esc(d) for d in deps) + "\n")


def read_members(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    names = re.findall(r"^\s*X\((\w+)\)", text, re.M)
    if len(names) != 97:
        fail(path, f"expected 97 service members, found {len(names)}")
    return names


def gen_aggregate(members_path, shared, files, shells, umbrella, services):
    members = read_members(members_path)
    described = {}
    record_owner = {}
    alias_owner = {}
    areas = None
    for path in files:
        if areas is None:
            areas = AreaSet(os.path.dirname(os.path.abspath(path)), shared)
        area = Area(path, load_json(path), shared, areas)
        stem = os.path.splitext(os.path.basename(path))[0]
        if area.area != stem:
            fail(path, f"'area' is '{area.area}' but the file is named {stem}.json")
        if area.member not in members:
            fail(path, f"member '{area.member}' is not one of the client's 97 members")
        if area.member == "Custom":
            fail(path, "the free-form area is hand-written")
        idx = members.index(area.member) + 1
        if area.member_index != idx:
            fail(path, f"memberIndex is {area.member_index}, the member stands at {idx}")
        if area.member in described:
            fail(path, f"member '{area.member}' is also described by {described[area.member].path}")
        if area.area != area.member:
            fail(path, f"area '{area.area}' must be named like its member '{area.member}'")
        for a, _ in area.aliases:
            alias_owner.setdefault(a, path)
        for r in area.records:
            if r.name in record_owner:
                fail(r.where, f"record '{r.name}' is also defined in {record_owner[r.name]}")
            record_owner[r.name] = path
        described[area.member] = area
    taken = {f"{m}Service" for m in members} | {f"{m}ServiceIface" for m in members}
    for a, path in sorted(alias_owner.items()):
        if a in record_owner or a in taken or a in shared.by_name:
            fail(path, f"sub-record name '{a}' is also a record or service of another area")
    sh = [HEADER_PRELUDE.format(src="the member list"), '#include "ombrix/core.h"', "",
          "namespace ombrix {", "", "// Areas not described yet: services without operations.", ""]
    for m in members:
        if m in described or m == "Custom":
            continue
        sh += [f"class {m}ServiceIface {{", " public:", f"  virtual ~{m}ServiceIface() = default;", "};",
               f"class {m}Service : public {m}ServiceIface {{", " public:",
               f"  explicit {m}Service(OmbrixClient* c) : ox(c) {{}}", "  OmbrixClient* ox;", "};", ""]
    sh += ["}  // namespace ombrix", ""]
    um = [HEADER_PRELUDE.format(src="the description"), '#include "ombrix/core.h"', '#include "ombrix/custom.h"',
          '#include "ombrix/shared.h"', '#include "ombrix/areas/shells.h"']
    for m in members:
        if m in described:
            um.append(f'#include "ombrix/areas/{m}.h"')
    um.append("")
    sv = ["// Generated by ombrix/gen/ombrix_gen.py. Do not edit.", '#include "ombrix/ombrix.h"', "",
          "namespace ombrix {", "",
          "void OmbrixClient::makeServices() {"]
    for m in members:
        sv.append(f"  {m} = std::make_unique<{m}Service>(this);")
    sv += ["}", "", "namespace detail {", "std::span<const AreaMeta* const> AllAreas() {"]
    if described:
        sv.append("  static const AreaMeta* const areas[] = {")
        for m in members:
            if m in described:
                sv.append(f"      &{m}AreaMeta(),")
        sv += ["  };", "  return areas;"]
    else:
        sv.append("  return {};")
    sv += ["}", "}  // namespace detail", "", "}  // namespace ombrix", ""]
    write_if_changed(shells, "\n".join(sh))
    write_if_changed(umbrella, "\n".join(um))
    write_if_changed(services, "\n".join(sv))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["check", "shared", "area", "aggregate"])
    ap.add_argument("--shared", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "shared.json"))
    ap.add_argument("--in", dest="input")
    ap.add_argument("--header")
    ap.add_argument("--source")
    ap.add_argument("--part", action="append", default=[],
                    help="area mode: a further source file the area's code may be spread over")
    ap.add_argument("--members")
    ap.add_argument("--shells")
    ap.add_argument("--umbrella")
    ap.add_argument("--services")
    ap.add_argument("--stamp")
    ap.add_argument("--depfile", help="area mode: write the area files it reads beside --in")
    ap.add_argument("files", nargs="*")
    a = ap.parse_intermixed_args(argv)
    try:
        shared_path_for_msgs[0] = a.shared
        shared = Shared(a.shared)
        if a.mode == "check":
            for p in a.files:
                Area(p, load_json(p), shared)
        elif a.mode == "shared":
            gen_shared(shared, a.header, a.source)
        elif a.mode == "area":
            area = Area(a.input, load_json(a.input), shared)
            gen_area(area, a.header, [a.source] + a.part)
            if a.depfile:
                write_depfile(a.depfile, a.header, area)
        else:
            gen_aggregate(a.members, shared, a.files, a.shells, a.umbrella, a.services)
        if a.stamp:
            with open(a.stamp, "w") as f:
                f.write("ok\n")
    except GenError as e:
        print(f"ombrix_gen: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Reads the YAML that deploy/ is written in: block mappings and sequences, plain and quoted
scalars, flow lists of scalars, literal block scalars, comments and '---' separators.
Anchors, tags and multi-line flow collections are refused rather than misread."""

import json
import re


class YamlError(ValueError):
    pass


def _strip_comment(line):
    out, quote = [], None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t"):
            break
        out.append(c)
    return "".join(out).rstrip()


def _scalar(text, where):
    t = text.strip()
    if t == "" or t == "~" or t == "null":
        return None
    if t[0] in "&*!":
        raise YamlError(f"{where}: anchors, aliases and tags are not supported: {t}")
    if t.startswith('"'):
        try:
            return json.loads(t)
        except json.JSONDecodeError as e:
            raise YamlError(f"{where}: bad double-quoted text {t}: {e}")
    if t.startswith("'"):
        if not t.endswith("'") or len(t) < 2:
            raise YamlError(f"{where}: unterminated single-quoted text {t}")
        return t[1:-1].replace("''", "'")
    if t.startswith("["):
        if not t.endswith("]"):
            raise YamlError(f"{where}: multi-line flow lists are not supported: {t}")
        inner = t[1:-1].strip()
        if not inner:
            return []
        parts = re.findall(r'"(?:[^"\\]|\\.)*"|\'(?:[^\']|\'\')*\'|[^,]+', inner)
        return [_scalar(p, where) for p in parts if p.strip() and p.strip() != ","]
    if t == "{}":
        return {}
    if t.startswith("{"):
        raise YamlError(f"{where}: flow mappings are not supported: {t}")
    if t in ("true", "True"):
        return True
    if t in ("false", "False"):
        return False
    if re.fullmatch(r"-?[0-9]+", t):
        return int(t)
    if re.fullmatch(r"-?[0-9]+\.[0-9]+", t):
        return float(t)
    return t


_KEY = re.compile(r"^([A-Za-z0-9_./-]+|\"[^\"]*\"):(?:\s+(.*))?$")


class _Parser:
    def __init__(self, text, name):
        self.name = name
        self.lines = []  # (number, indent, content, raw)
        for n, raw in enumerate(text.split("\n"), 1):
            if "\t" in raw[: len(raw) - len(raw.lstrip())]:
                raise YamlError(f"{name}:{n}: tab in indentation")
            self.lines.append((n, len(raw) - len(raw.lstrip(" ")), _strip_comment(raw), raw))
        self.i = 0

    def _skip_blank(self):
        while self.i < len(self.lines) and not self.lines[self.i][2].strip():
            self.i += 1

    def documents(self):
        docs, start = [], 0
        bounds = [k for k, l in enumerate(self.lines) if l[3].rstrip() == "---"] + [len(self.lines)]
        for end in bounds:
            self.i = start
            self._end = end
            self._skip_blank_until()
            if self.i < end:
                doc = self._node(self.lines[self.i][1])
                self._skip_blank_until()
                if self.i < end:
                    n = self.lines[self.i][0]
                    raise YamlError(f"{self.name}:{n}: unexpected indentation")
                docs.append(doc)
            start = end + 1
        return docs

    def _skip_blank_until(self):
        while self.i < self._end and not self.lines[self.i][2].strip():
            self.i += 1

    def _where(self):
        return f"{self.name}:{self.lines[self.i][0]}"

    def _node(self, indent):
        n, ind, content, _ = self.lines[self.i]
        if content.lstrip().startswith("- ") or content.strip() == "-":
            return self._seq(ind)
        return self._map(ind)

    def _value_after(self, rest, indent, key_indent):
        """Value of a key or item whose text after ':' or '- ' is rest."""
        if rest is None or rest.strip() == "":
            self.i += 1
            self._skip_blank_until()
            if self.i < self._end and (self.lines[self.i][1] > key_indent or (
                    self.lines[self.i][1] == key_indent and self.lines[self.i][2].lstrip().startswith("-"))):
                return self._node(self.lines[self.i][1])
            return None
        if rest.strip() in ("|", "|-"):
            keep_final = rest.strip() == "|"
            self.i += 1
            block, block_indent = [], None
            while self.i < self._end:
                raw = self.lines[self.i][3]
                if raw.strip() == "":
                    block.append("")
                    self.i += 1
                    continue
                ind = len(raw) - len(raw.lstrip(" "))
                if ind <= key_indent:
                    break
                if block_indent is None:
                    block_indent = ind
                if ind < block_indent:
                    raise YamlError(f"{self.name}:{self.lines[self.i][0]}: bad block indentation")
                block.append(raw[block_indent:])
                self.i += 1
            while block and block[-1] == "":
                block.pop()
            return "\n".join(block) + ("\n" if keep_final and block else "")
        where = self._where()
        self.i += 1
        return _scalar(rest, where)

    def _map(self, indent):
        out = {}
        while True:
            self._skip_blank_until()
            if self.i >= self._end:
                return out
            n, ind, content, _ = self.lines[self.i]
            if ind < indent:
                return out
            if ind > indent:
                raise YamlError(f"{self.name}:{n}: unexpected indentation")
            m = _KEY.match(content.strip())
            if not m:
                if content.strip().startswith("-"):
                    return out
                raise YamlError(f"{self.name}:{n}: expected 'key: value', got {content.strip()!r}")
            key = m.group(1).strip('"')
            if key in out:
                raise YamlError(f"{self.name}:{n}: duplicate key {key}")
            out[key] = self._value_after(m.group(2), indent, indent)

    def _seq(self, indent):
        out = []
        while True:
            self._skip_blank_until()
            if self.i >= self._end:
                return out
            n, ind, content, raw = self.lines[self.i]
            stripped = content.strip()
            if ind != indent or not (stripped.startswith("- ") or stripped == "-"):
                if ind > indent:
                    raise YamlError(f"{self.name}:{n}: unexpected indentation")
                return out
            rest = stripped[1:].strip()
            item_indent = ind + (len(content) - ind - len(content[ind + 1:].lstrip()))
            if _KEY.match(rest):
                # "- key: value" opens a mapping indented at the key's column.
                self.lines[self.i] = (n, item_indent, " " * item_indent + rest, raw)
                out.append(self._map(item_indent))
            else:
                out.append(self._value_after(rest, indent, indent))


def load_all(text, name="<text>"):
    return _Parser(text, name).documents()


def load_file(path):
    with open(path, encoding="utf-8") as f:
        return load_all(f.read(), str(path))

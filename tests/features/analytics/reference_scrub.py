#!/usr/bin/env python3
"""Reference scrub with Python's `re` and the path patterns verbatim, for comparison in tests.

Usage: reference_scrub.py TEXTS_JSON
Reads a JSON array of texts and prints the JSON array of their scrubbed forms.
"""
import json
import re
import sys

FILE_URL = re.compile(r"""(?i)\bfile://[^\s"'<>),;\]}]+""")
WINDOWS_PATH = re.compile(r"""\b[A-Za-z]:[\\/][^\s"'<>),;\]}]+""")
UNIX_PATH = re.compile(
    r"""/(?:Users|home|private|var|tmp|Volumes|mnt|media|run|Documents|Downloads|Desktop|Applications|opt|etc|usr)(?:/[^\s"'<>),;\]}]+)+"""
)
assert (len(FILE_URL.pattern), len(WINDOWS_PATH.pattern), len(UNIX_PATH.pattern)) == (29, 32, 128)
KEEP = set("-./\\_")


def punct(c):
    return c.isascii() and c.isprintable() and not c.isalnum() and c != " "


def redact(m):
    for scheme in ("file://", "FILE://"):
        if m.startswith(scheme):
            m = m[len(scheme):]
            break
    m = m.split("?", 1)[0].split("#", 1)[0]
    while m and punct(m[0]) and m[0] not in KEEP:
        m = m[1:]
    while m and punct(m[-1]) and m[-1] not in KEEP:
        m = m[:-1]
    parts = [p for p in m.split("/") if p not in ("", ".")]
    if not parts or parts[-1] == "..":
        return "file"
    name = parts[-1]
    dot = name.rfind(".")
    if dot <= 0:
        return "file"
    ext = name[dot + 1:].lower()
    if 1 <= len(ext.encode()) <= 16 and ext.isascii() and ext.isalnum():
        return "file." + ext
    return "file"


def scrub(text):
    for pattern in (FILE_URL, WINDOWS_PATH, UNIX_PATH):
        text = pattern.sub(lambda m: redact(m.group(0)), text)
    return text


texts = json.load(open(sys.argv[1], encoding="utf-8"))
json.dump([scrub(t) for t in texts], sys.stdout)

#!/usr/bin/env python3
"""Reference reading of a stack text with Python's `re`, for comparison in tests.

Usage: reference_frames.py PATTERN_FILE TEXT_FILE...
Prints one JSON object mapping each text file, as given, to
{"matches": [{group: text or null}], "frames": [frame]}.
The frame pattern is read verbatim (verbose and multi-line flags included).
"""
import json
import re
import sys

HASH = re.compile("(?x)\n        ^(.*)::h[a-f0-9]{16}$\n    ")
BRACKET_HASH = re.compile("(?x)\n        \\b(\\[[a-f0-9]{16}\\])\n    ")
ESCAPES = {
    "SP": "@", "BP": "*", "RF": "&", "LT": "<", "GT": ">", "LP": "(", "RP": ")", "C": ",",
    "u7e": "~", "u20": " ", "u27": "'", "u5b": "[", "u5d": "]", "u7b": "{", "u7d": "}",
    "u3b": ";", "u2b": "+", "u22": '"',
}
ESCAPE = re.compile(r"\$(" + "|".join(ESCAPES) + r")\$")
GROUPS = ("addr_old", "symbol", "addr_new", "path", "lineno", "colno")


def strip_hashes(s):
    m = HASH.search(s)
    if m:
        s = m.group(1)
    return BRACKET_HASH.sub("", s)


def u64(text):
    if not text.isascii():
        return None
    v = int(text, 10)
    return v if v < 2**64 else None


def read(frame_re, path):
    text = open(path, "rb").read().decode("utf-8", errors="replace")
    matches, frames, last = [], [], None
    for m in frame_re.finditer(text):
        g = {k: m.group(k) for k in GROUPS}
        matches.append(g)
        f = {}
        if g["path"] is not None:
            f["abs_path"] = g["path"]
            f["filename"] = re.split(r"[/\\]", g["path"])[-1]
        stripped = strip_hashes(g["symbol"])
        function = ESCAPE.sub(lambda e: ESCAPES[e.group(1)], stripped)
        f["function"] = function
        if function != stripped:
            f["symbol"] = stripped
        addr = g["addr_new"] if g["addr_new"] is not None else g["addr_old"]
        if addr is not None:
            v = int(addr[2:], 16)
            if v < 2**64:
                last = v
        if last is not None:
            f["instruction_addr"] = hex(last)
        for k in ("lineno", "colno"):
            if g[k] is not None and u64(g[k]) is not None:
                f[k] = u64(g[k])
        frames.append(f)
    return {"matches": matches, "frames": frames}


def main():
    frame_re = re.compile(open(sys.argv[1], encoding="utf-8").read())
    json.dump({path: read(frame_re, path) for path in sys.argv[2:]}, sys.stdout, ensure_ascii=True)


main()

#!/usr/bin/env python3
"""Reads one event body on stdin and prints its dedup key: the SHA-256 of the
compact, key-sorted JSON with the volatile members removed down to depth 10."""
import hashlib
import json
import sys

VOLATILE = {"timestamp", "duration_millis", "app_runtime_millis", "main_window_status"}


def strip(value, depth):
    if depth > 10:
        return value
    if isinstance(value, list):
        return [strip(v, depth + 1) for v in value]
    if isinstance(value, dict):
        return {k: strip(v, depth + 1) for k, v in value.items() if k not in VOLATILE}
    return value


body = json.loads(sys.stdin.buffer.read().decode("utf-8"))
text = json.dumps(strip(body, 0), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
print(hashlib.sha256(text.encode("utf-8")).hexdigest())

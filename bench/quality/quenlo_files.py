#!/usr/bin/env python3
"""Hands files to the real program and prints, as JSON, where each one ended.

Usage: quenlo_files.py BUILD_DIR WORK_DIR FILE...

Serves BUILD_DIR/content/www on the content port the build was made for
(nginx on loopback, as scripts/run does), starts BUILD_DIR's quenlo headless
in a home of its own under WORK_DIR (the passphrase in a file there), lets it
install its tools, adds the files with the default presets and waits until
every one has ended. Prints {input path: {"status", "output", "warning"}}.
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

DEADLINE_S = 3600


def content_port(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        host = re.search(r"^QUENLO_CONTENT_HOST:STRING=(.*)$", f.read(), re.M).group(1)
    return int(host.rsplit(":", 1)[1])


def start_nginx(build_dir, work, port):
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix, exist_ok=True)
    temps = "\n".join("  %s_temp_path %s/%s;" % (t, prefix, t) for t in
                      ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = """daemon off;
master_process off;
worker_processes 1;
error_log %(p)s/error.log warn;
pid %(p)s/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
%(temps)s
  default_type application/octet-stream;
  server { listen 127.0.0.1:%(port)d; root %(root)s; }
}
""" % {"p": prefix, "temps": temps, "port": port, "root": os.path.join(build_dir, "content", "www")}
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(conf)
    return subprocess.Popen(["nginx", "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"])


class Client:
    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX)
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        self.buffer = b""
        self.events = []
        self.next_id = 1
        self.deadline = deadline

    def line(self):
        while b"\n" not in self.buffer:
            self.sock.settimeout(max(1.0, self.deadline - time.time()))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the program closed its socket")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(text)

    def call(self, cmd, args):
        ident = self.next_id
        self.next_id += 1
        self.sock.sendall((json.dumps({"id": ident, "window": "main", "cmd": cmd, "args": args}) + "\n").encode())
        while True:
            value = self.line()
            if "event" in value and "id" not in value:
                self.events.append(value)
            elif value.get("id") == ident:
                return value

    def event(self, name):
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name:
                    return self.events.pop(i)["payload"]
            value = self.line()
            if "event" in value and "id" not in value:
                self.events.append(value)


def main():
    build_dir, work, files = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    port = content_port(build_dir)
    nginx = start_nginx(build_dir, work, port)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "QUENLO_TEST_CONFIG")}
    env.update({"HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CACHE_HOME": home + "/cache",
                "XDG_CONFIG_HOME": home + "/config", "QUENLO_IPC_DIR": home + "/ipc",
                "ASAN_OPTIONS": "detect_leaks=0"})
    stderr = open(os.path.join(work, "quenlo.stderr"), "w")
    program = subprocess.Popen([os.path.join(build_dir, "bin", "quenlo"), "--headless", "--password-store=basic"],
                               env=env, stderr=stderr, stdout=subprocess.DEVNULL)
    deadline = time.time() + DEADLINE_S
    try:
        client = Client(home + "/ipc/ipc.sock", deadline)
        while True:
            client.call("feature_bootstrap_initialise", {})
            status = client.event("bootstrapper-statuses")["type"]
            while status not in ("SUCCESS", "VALIDATION_CRITICAL_ERROR"):
                status = client.event("bootstrapper-statuses")["type"]
            if status == "SUCCESS":
                break
        answer = client.call("feature_mf_handle_files", {
            "files": [{"absolutePath": f} for f in files],
            "source": {"type": "MAIN_WINDOW", "alt_pressed": False}, "newFilesMode": "TRIGGER_IF_IDLE"})
        if "ok" not in answer:
            raise RuntimeError("adding the files failed: %s" % answer)
        ended = {}
        while len(ended) < len(files):
            listed = json.loads(client.event("media-handler-files"))
            for entry in listed.values():
                state = entry["status"]["type"]
                if entry["inputPath"] in files and state in ("completed", "error"):
                    outputs = entry.get("outputFiles") or []
                    ended[entry["inputPath"]] = {"status": state, "output": outputs[0]["path"] if outputs else None,
                                                 "warning": entry["status"].get("warning") or
                                                 entry["status"].get("error")}
        json.dump(ended, sys.stdout, indent=1)
        print()
    finally:
        program.terminate()
        program.wait(timeout=60)
        nginx.terminate()
        nginx.wait(timeout=60)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the tree the content host serves from content/ and signs every file.

Each executable the modules run is packed from this machine's Debian package
(so the archives serve this machine only: they link its libraries). A file
whose bytes are unchanged is left alone, so nginx's ETag stays the same.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSIONS = ["video-optimizer", "gif-optimizer", "images-optimizer", "pdf-optimizer"]
PLATFORM = "linux-x64"
FALLBACK_PATH = "quenlo/internal-configs/releases/download/v1/v1.json"

# name, Debian package, executable, health-check arguments, version-line pattern, description
DEPENDENCIES = [
    ("ffmpeg", "ffmpeg", "/usr/bin/ffmpeg", ["-version"], r"^ffmpeg version \S+", "Video encoder"),
    ("pngquant", "pngquant", "/usr/bin/pngquant", ["--version"], r"^\d+\.\d+\.\d+", "PNG quantiser"),
    ("optipng", "optipng", "/usr/bin/optipng", ["-v"], r"^OptiPNG version \d", "PNG optimiser"),
    ("djpeg", "libjpeg-turbo-progs", "/usr/bin/djpeg", ["-version"], r"libjpeg-turbo version \d", "JPEG decoder"),
    ("cjpeg", "libjpeg-turbo-progs", "/usr/bin/cjpeg", ["-version"], r"libjpeg-turbo version \d", "JPEG encoder"),
    ("gifsicle", "gifsicle", "/usr/bin/gifsicle", ["--version"], r"^LCDF Gifsicle \d", "GIF optimiser"),
    ("gs", "ghostscript", "/usr/bin/gs", ["--version"], r"^\d+\.\d+", "PDF renderer"),
]

# Fixed times and modes: the same inputs make the same archive bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, **kwargs).stdout


def package_version(package):
    return run(["dpkg-query", "-W", "-f=${Version}", package]).decode().strip()


def loaded_libraries(executable):
    out = run(["ldd", executable]).decode()
    return sorted({m.group(1) for m in re.finditer(r"(/\S+) \(0x", out)})


def owning_packages(paths):
    """The packages holding `paths`, each tried as given, resolved and under /usr."""
    candidates = set()
    for path in paths:
        real = os.path.realpath(path)
        for p in (path, real, "/usr" + path, "/usr" + real):
            candidates.add(p)
    done = subprocess.run(["dpkg", "-S", *sorted(candidates)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    packages = set()
    for line in done.stdout.decode().splitlines():
        names, _, _ = line.partition(": ")
        for name in names.split(", "):
            packages.add(name.split(":")[0])
    return packages


def licences(package, executable):
    packages = [package] + sorted(owning_packages(loaded_libraries(executable)) - {package})
    parts = ["# Licences of %s\n\nThe Debian copyright files of the package and of the packages whose "
             "libraries it loads.\n" % os.path.basename(executable)]
    for name in packages:
        path = "/usr/share/doc/%s/copyright" % name
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            parts.append("\n## %s\n\n```\n%s\n```\n" % (name, f.read().rstrip("\n")))
    return "".join(parts).encode()


def archive(name, executable, licence_text):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        with open(executable, "rb") as f:
            data = f.read()
        for entry, body, mode in ((name, data, 0o755), ("LICENSES-ALL.md", licence_text, 0o644)):
            info = zipfile.ZipInfo(entry, ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3
            z.writestr(info, body)
    return buffer.getvalue(), hashlib.sha256(data).hexdigest()


def archive_name(name, version):
    return "%s-%s.zip" % (name, re.sub(r"[^A-Za-z0-9.+~-]", "_", version))


def write_if_changed(path, data):
    """Writes `data` unless the file holds it already; true when written."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, path)
    return True


def sign(key, path):
    raw = run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path])
    return base64.b64encode(raw) + b"\n"


def read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def served_files(host, fallback_host):
    """The served tree: path to bytes."""
    files = {}
    executables, healthchecks = [], {}
    for name, package, executable, args, pattern, description in DEPENDENCIES:
        version = package_version(package)
        data, sha256 = archive(name, executable, licences(package, executable))
        path = "deps/%s/%s" % (PLATFORM, archive_name(name, version))
        files[path] = data
        healthcheck = {"args": args, "exit_code": 0, "combined_output_regex": pattern}
        healthchecks[name] = {"exitCode": 0, "args": args, "combinedOutputRegex": pattern}
        executables.append({
            "name": name, "description": "%s (Debian %s %s)" % (description, package, version),
            "download_url": "%s/%s" % (host, path), "download_fallback_url": "%s/%s" % (fallback_host, path),
            "download_sha256": sha256, "archive_path": name, "healthcheck": healthcheck,
        })

    tools = read("platform-tools.mjs").decode()
    tools = tools.replace("/*HEALTHCHECKS*/ {}", json.dumps(healthchecks, sort_keys=True))
    quality = {"id": "quality", "options": [{"id": q, "type": "singleSelect"} for q in ("high", "medium", "low")]}
    manifest = read("manifest.json5").decode()
    for placeholder, value in (("@PLATFORM_TOOLS_CODE@", tools), ("@EXECUTABLES@", executables),
                               ("@QUALITY_SECTION@", quality)):
        manifest = manifest.replace(placeholder, json.dumps(value))
    files["remote-config/manifest/v1.json"] = manifest.encode()
    files[FALLBACK_PATH] = manifest.encode()
    for name in EXTENSIONS:
        files["cli-extensions/%s/v1.mjs" % name] = read("extensions/%s.mjs" % name)
    files["extensions-publishing/registry.json5"] = read("registry.json5")
    # The combined translations: each side's FTL texts by locale, from the
    # program's own resources (the web UI's file keeps the configuration's name).
    for side, served in (("core", "core"), ("webui", "react")):
        files["l10n/%s/v1.json" % served] = combined_translations(side)
    licences_path = "licences/%s-v1.md" % PLATFORM
    files[licences_path] = read(licences_path)
    return files


def combined_translations(side):
    """One JSON object of the side's FTL texts, one member per locale."""
    directory = os.path.join(HERE, "..", "resources", "translations", side)
    texts = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".ftl"):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                texts[name[:-len(".ftl")]] = f.read()
    return json.dumps(texts, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, help="directory of the served tree")
    parser.add_argument("--key", required=True, help="the Ed25519 private key (PEM) that signs every file")
    parser.add_argument("--host", required=True, help="origin of the content host, http://127.0.0.1:<port>")
    parser.add_argument("--fallback-host", required=True, help="origin of the manifest's fallback host")
    options = parser.parse_args()
    written = 0
    for path, data in served_files(options.host.rstrip("/"), options.fallback_host.rstrip("/")).items():
        target = os.path.join(options.out, path)
        changed = write_if_changed(target, data)
        signature = sign(options.key, target)
        written += changed + write_if_changed(target + ".signature", signature)
    print("content: %s (%d files written)" % (options.out, written))


if __name__ == "__main__":
    sys.exit(main())

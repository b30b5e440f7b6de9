#!/usr/bin/env python3
"""Builds the corpus, runs Quenlo (default preset) and the anchors on it, and
prints bytes saved and SSIM against the input for each file and each road.

Usage: bench.py BUILD_DIR WORK_DIR (run.sh installs what it needs first).
SSIM is ffmpeg's ssim filter on RGB, over all frames; PDFs are rendered with
pdftoppm -r 100 page by page and the pages' SSIM averaged.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian packages whose sample content is the corpus: photos and wallpapers.
PACKAGES = ["mate-backgrounds"]
PHOTOS = ["nature/LadyBird.jpg", "nature/FreshFlower.jpg", "nature/Storm.jpg", "nature/Dune.jpg",
          "nature/Garden.jpg", "nature/GreenMeadow.jpg"]
PNGS = ["abstract/Waves.png", "abstract/Flow.png", "desktop/Stripes.png", "desktop/Float-into-MATE.png"]
FF = ["ffmpeg", "-nostdin", "-v", "error", "-y"]


def sh(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def size(path):
    return os.path.getsize(path)


def ssim(a, b):
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", a, "-i", b, "-lavfi",
                          "[0]format=rgb24[a];[1]format=rgb24[b];[a][b]ssim", "-f", "null", "-"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    at = out.rfind(" All:")
    return float(out[at + 5:].split()[0]) if at >= 0 else float("nan")


def pdf_ssim(a, b, work):
    pages = []
    for name, pdf in (("a", a), ("b", b)):
        d = os.path.join(work, "pages", os.path.basename(a) + "." + name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        sh(["pdftoppm", "-r", "100", "-png", pdf, d + "/p"])
        pages.append(sorted(glob.glob(d + "/*.png")))
    if len(pages[0]) != len(pages[1]):
        return float("nan")
    values = [ssim(x, y) for x, y in zip(*pages)]
    return sum(values) / len(values)


def corpus(work):
    """The corpus: (kind, path) pairs."""
    src = os.path.join(work, "corpus")
    debs = os.path.join(work, "debs")
    os.makedirs(src, exist_ok=True)
    os.makedirs(debs, exist_ok=True)
    for package in PACKAGES:
        if not glob.glob(os.path.join(debs, package + "_*.deb")):
            sh(["apt-get", "download", package], cwd=debs)
        sh(["dpkg-deb", "-x", glob.glob(os.path.join(debs, package + "_*.deb"))[0], os.path.join(debs, "x")])
    backgrounds = os.path.join(debs, "x/usr/share/backgrounds/mate")
    files = []
    for p in PHOTOS:
        dst = os.path.join(src, os.path.basename(p))
        shutil.copyfile(os.path.join(backgrounds, p), dst)
        files.append(("jpeg", dst))
    # A phone photo: stored sideways, a wide-gamut profile, 350 dpi.
    phone = os.path.join(src, "Phone-sideways.jpg")
    sh(FF + ["-i", os.path.join(backgrounds, "nature/Wood.jpg"), "-vf", "transpose=2", "-q:v", "3", phone])
    sh(["exiftool", "-q", "-overwrite_original", "-ICC_Profile<=/usr/share/color/icc/ghostscript/a98.icc",
        "-Orientation#=6", "-XResolution=350", "-YResolution=350", "-ResolutionUnit=inches", phone])
    files.append(("jpeg", phone))
    for p in PNGS:
        dst = os.path.join(src, os.path.basename(p))
        shutil.copyfile(os.path.join(backgrounds, p), dst)
        files.append(("png", dst))
    # GIFs: a pan over a photo (dithered, as converters make them) and a flat animation.
    pan = os.path.join(src, "Pan.gif")
    sh(FF + ["-loop", "1", "-t", "3", "-framerate", "10", "-i", os.path.join(backgrounds, "nature/Garden.jpg"),
             "-vf", "scale=960:-1,crop=480:300:'t*60':'t*20',split[a][b];[a]palettegen[p];[b][p]paletteuse", pan])
    flat = os.path.join(src, "Counter.gif")
    sh(FF + ["-f", "lavfi", "-i", "testsrc=duration=3:size=400x300:rate=10", flat])
    files += [("gif", pan), ("gif", flat)]
    # PDFs: photo pages at 96 and at 300 dpi, and a manual from a Debian package.
    for name, photo, inches in (("Photo-96dpi.pdf", "nature/Garden.jpg", "26.67inx16.67in"),
                                ("Scan-300dpi.pdf", "nature/TwoWings.jpg", "8.53inx5.33in")):
        dst = os.path.join(src, name)
        sh(["img2pdf", "--imgsize", inches, os.path.join(backgrounds, photo), "-o", dst])
        files.append(("pdf", dst))
    manual = "/usr/share/doc/libimage-exiftool-perl/html/MIE1.1-20070121.pdf"
    if os.path.exists(manual):
        shutil.copyfile(manual, os.path.join(src, "Manual.pdf"))
        files.append(("pdf", os.path.join(src, "Manual.pdf")))
    # Videos at 720p30: a pan over a photo, a screen recording (a page
    # scrolling), a synthetic test picture, and its 10-bit and 4:4:4 forms.
    clips = [
        ("Pan.mp4", ["-loop", "1", "-framerate", "30", "-t", "4", "-i", os.path.join(backgrounds, "nature/Storm.jpg"),
                     "-vf", "scale=1920:-1,crop=1280:720:'t*80':'t*30',format=yuv420p"], []),
        ("Screen.mp4", ["-loop", "1", "-framerate", "30", "-t", "4", "-i", os.path.join(backgrounds, "desktop/Stripes.png"),
                        "-vf", "crop=1280:720:0:'t*100',format=yuv420p"], []),
        ("Testsrc.mp4", ["-f", "lavfi", "-i", "testsrc2=duration=4:size=1280x720:rate=30", "-pix_fmt", "yuv420p"], []),
        ("Testsrc-10bit.mp4", ["-f", "lavfi", "-i", "testsrc2=duration=4:size=1280x720:rate=30",
                               "-pix_fmt", "yuv420p10le"], []),
        ("Testsrc-444.mp4", ["-f", "lavfi", "-i", "testsrc2=duration=4:size=1280x720:rate=30", "-pix_fmt", "yuv444p"], []),
    ]
    for name, args, _ in clips:
        dst = os.path.join(src, name)
        sh(FF + args + ["-c:v", "libx264", "-crf", "14", "-preset", "fast", dst])
        files.append(("video", dst))
    return files


def anchors(kind, path, out):
    """Each anchor's output: name to path."""
    base = os.path.join(out, os.path.basename(path))
    made = {}
    if kind == "video":
        for preset in ("Fast 1080p30", "Very Fast 1080p30"):
            dst = base + "." + preset.replace(" ", "-") + ".mp4"
            sh(["HandBrakeCLI", "-Z", preset, "-i", path, "-o", dst])
            made["HandBrake " + preset] = dst
    elif kind == "jpeg":
        d = base + ".jpegoptim"
        os.makedirs(d, exist_ok=True)
        sh(["jpegoptim", "-q", "--max=85", "-o", "-d", d, path])
        optimised = os.path.join(d, os.path.basename(path))
        # jpegoptim writes nothing for a file it leaves as it is.
        made["jpegoptim --max=85"] = optimised if os.path.exists(optimised) else path
        ppm = base + ".ppm"
        sh(["djpeg", "-outfile", ppm, path])
        sh(["cjpeg", "-quality", "80", "-optimize", "-progressive", "-outfile", base + ".cjpeg80.jpg", ppm])
        os.remove(ppm)
        made["cjpeg -quality 80"] = base + ".cjpeg80.jpg"
    elif kind == "png":
        q = base + ".pngquant.png"
        r = subprocess.run(["pngquant", "--force", "--quality=65-80", "--output", q, "--", path])
        if r.returncode == 0:
            sh(["zopflipng", "-y", q, base + ".pq-zopfli.png"])
            made["pngquant 65-80 + zopflipng"] = base + ".pq-zopfli.png"
        sh(["optipng", "-quiet", "-o2", "-out", base + ".optipng.png", path])
        made["optipng -o2"] = base + ".optipng.png"
    elif kind == "gif":
        sh(["gifsicle", "-O3", "--lossy=80", path, "-o", base + ".gifsicle.gif"])
        made["gifsicle -O3 --lossy=80"] = base + ".gifsicle.gif"
    elif kind == "pdf":
        sh(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dPDFSETTINGS=/ebook",
            "-sOutputFile=" + base + ".ebook.pdf", path])
        made["gs /ebook"] = base + ".ebook.pdf"
    return made


def measure(kind, src, dst, work):
    if kind == "pdf":
        return pdf_ssim(src, dst, work)
    if kind == "jpeg":
        # Against the input as displayed: ffmpeg applies its EXIF orientation.
        return ssim(src, dst)
    return ssim(src, dst)


def main():
    build_dir, work = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(os.path.join(work, "corpus"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "anchors"), ignore_errors=True)
    files = corpus(work)
    # Quenlo works on copies: its outputs land beside them.
    quenlo_dir = os.path.join(work, "quenlo")
    shutil.rmtree(quenlo_dir, ignore_errors=True)
    os.makedirs(quenlo_dir)
    copies = []
    for kind, path in files:
        copy = os.path.join(quenlo_dir, os.path.basename(path))
        shutil.copyfile(path, copy)
        copies.append(copy)
    start = time.time()
    ran = subprocess.run([sys.executable, os.path.join(HERE, "quenlo_files.py"), build_dir,
                          os.path.join(work, "program")] + copies, check=True, stdout=subprocess.PIPE)
    quenlo_seconds = time.time() - start
    ended = json.loads(ran.stdout)
    out = os.path.join(work, "anchors")
    os.makedirs(out, exist_ok=True)
    rows = []
    anchor_seconds = 0.0
    for (kind, path), copy in zip(files, copies):
        result = ended[copy]
        roads = []
        if result["status"] == "completed" and result["output"]:
            kept = os.path.realpath(result["output"]) == os.path.realpath(copy)
            roads.append(("Quenlo high" + (" (kept)" if kept else ""), result["output"]))
        else:
            roads.append(("Quenlo high: " + str(result["warning"]), None))
        t = time.time()
        roads += sorted(anchors(kind, path, out).items())
        anchor_seconds += time.time() - t
        for name, dst in roads:
            if dst is None:
                rows.append((os.path.basename(path), size(path), name, None, None))
                continue
            saved = 100.0 * (1 - size(dst) / size(path))
            rows.append((os.path.basename(path), size(path), name, saved, measure(kind, path, dst, work)))
    print("| file | input KB | road | saved | SSIM |")
    print("|---|---:|---|---:|---:|")
    for name, in_size, road, saved, value in rows:
        if saved is None:
            print("| %s | %d | %s | | |" % (name, in_size // 1000, road))
        else:
            print("| %s | %d | %s | %.1f %% | %.4f |" % (name, in_size // 1000, road, saved, value))
    print()
    print("Quenlo (all files, one run, its tools installed first): %.0f s; anchors: %.0f s" %
          (quenlo_seconds, anchor_seconds))


if __name__ == "__main__":
    main()

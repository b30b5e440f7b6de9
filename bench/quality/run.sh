#!/usr/bin/env bash
# Quenlo's default preset beside the tools a Linux user would run instead,
# over real files (bench.py says how it measures). Installs the
# anchors from Debian when missing, builds the corpus from Debian packages'
# sample content and ffmpeg, runs the real program on it and prints a table.
#   QUENLO_BUILD_DIR  the program's build (default build/release, set up and
#                     built as scripts/run does)
#   QUENLO_BENCH_WORK where the corpus and every output go (default
#                     build/quality-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENLO_BUILD_DIR:-$root/build/release}
work=${QUENLO_BENCH_WORK:-$root/build/quality-bench}

# The anchors and the measuring tools, each package only when its tool is missing.
need=()
for pair in HandBrakeCLI:handbrake-cli jpegoptim:jpegoptim zopflipng:zopfli pngquant:pngquant optipng:optipng \
            gifsicle:gifsicle gs:ghostscript pdftoppm:poppler-utils pdfimages:poppler-utils ffmpeg:ffmpeg \
            cjpeg:libjpeg-turbo-progs img2pdf:img2pdf exiftool:libimage-exiftool-perl nginx:nginx-light; do
  command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

if [ ! -x "$build/bin/quenlo" ]; then
  QUENLO_BUILD_TYPE=Release QUENLO_BUILD_TARGET=quenlo QUENLO_WERROR=OFF QUENLO_BUILD_DIR="$build" "$root/scripts/setup"
fi
# The served content as it is now, signed with the build's key.
"$root/content/prepare" "$build" >/dev/null
exec python3 "$root/bench/quality/bench.py" "$build" "$work"

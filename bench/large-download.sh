#!/usr/bin/env bash
# Time and rate of one large download from the real program over loopback.
#
#   bench/large-download.sh [size-in-MiB]     (default 100; needs build/release/portico)
#
# Serves a temporary folder holding one file of random bytes, fetches it three times with curl
# and prints curl's time and rate for each, then checks the last copy byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib="${1:-100}"
program="$PWD/build/release/portico"
[ -x "$program" ] || { echo "build the release preset first" >&2; exit 1; }

site="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$site"' EXIT
mkdir "$site/bin"
# Portico asks the desktop to open a browser; a stand-in keeps this run headless.
printf '#!/bin/sh\nexit 0\n' > "$site/bin/xdg-open"
chmod +x "$site/bin/xdg-open"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$site/large.bin"

(cd "$site" && PATH="$site/bin:$PATH" exec "$program" > "$site/out.txt" 2>&1) &
pid=$!
for _ in $(seq 100); do
    grep -q '└' "$site/out.txt" 2>/dev/null && break
    sleep 0.1
done

for run in 1 2 3; do
    curl -s -o "$site/copy.bin" -w "run $run: %{size_download} bytes in %{time_total} s, %{speed_download} bytes/s\n" \
        http://127.0.0.1:5500/large.bin
done
cmp "$site/large.bin" "$site/copy.bin" && echo "bytes intact"

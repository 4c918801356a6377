#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How often --detect is right, on Russian and Ukrainian text from Debian's
# packages that the letter-pair model was not built from (the held-out half
# of its sources, and help and handbooks of other packages, kept apart), in
# every Cyrillic code page and beside Latin-1, CP850 and UTF-8, cut into
# windows of 8 B to 1 KiB, dense and as files come, and whole; and the
# general detectors people reach for, on the same dense windows: enca,
# uchardet, file, python3-chardet and python3-charset-normalizer, installed
# here with apt-get (the tests never use them). Prints Markdown tables.
#   bench/detection_accuracy.sh            # 20,000 windows, 300 for each peer
#   BENCH_WINDOWS=5000 BENCH_PEER_WINDOWS=0 bench/detection_accuracy.sh
# BENCH_LARGEST_MIB=64 adds mixed files of 64 MiB to those of 1 KiB to 1 MiB.
# The work folder is $BENCH_WORK_DIR (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK_DIR:-$root/build-bench}
windows=${BENCH_WINDOWS:-20000}
peer_windows=${BENCH_PEER_WINDOWS:-300}
mkdir -p "$work"

peers=(enca uchardet file python3-chardet python3-charset-normalizer)
if ((peer_windows > 0)); then
    missing=()
    for p in "${peers[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "installing ${missing[*]}..." >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
    fi
fi

corpus=$("$root/tools/russian_text/fetch.sh" "$work/russian-text" | tail -n 1)
apart=$("$root/tools/russian_text/fetch_apart.sh" "$work/apart-text" | tail -n 1)
cmake -S "$root" -B "$work/detection" -DCMAKE_BUILD_TYPE=Release \
    -DCP866_TO_KOI8R_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/detection" -j --target detect_windows cp866-to-koi8r koi8r-to-cp866 >/dev/null

lscpu | sed -n 's/^Model name: *//p; s/^CPU family: *\(.*\)/family \1/p; s/^Model: *\(.*\)/model \1/p' |
    paste -sd, - | sed 's/^/CPU: /'
# Debian's own Python, which the peers' modules were installed for.
/usr/bin/python3 "$root/bench/detection_accuracy.py" "$corpus" "$work/detection" \
    --apart "$apart" --windows "$windows" --peers "$peer_windows" \
    --largest-mib "${BENCH_LARGEST_MIB:-1}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How fast --detect and --guard are, on Russian text from Debian's packages
# (tools/russian_text/fetch.sh) in CP866:
#   1. --detect on one large file, against cat, in GB/s;
#   2. --detect on 10,000 small files in one process, per file;
#   3. -i --guard against -i on 10,000 small files, each run on fresh copies;
#   4. --guard to standard output against plain conversion, on the large file.
# Every file is written and read once before it is timed, so all of it is in
# the page cache. Each figure is the median of BENCH_RUNS rounds (default 5),
# the commands of a round in a new order each time.
#   BENCH_SIZE_MIB=1024 BENCH_RUNS=5 BENCH_WORK_DIR=build-bench bench/detection_speed.sh
# BENCH_PROGRAM names a cp866-to-koi8r built elsewhere, an older one say, to
# time instead of the one built here from this tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK_DIR:-$root/build-bench}
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-5}
small_files=${BENCH_SMALL_FILES:-10000}
mkdir -p "$work"

corpus=$("$root/tools/russian_text/fetch.sh" "$work/russian-text" | tail -n 1)
program=${BENCH_PROGRAM:-}
if [[ -z $program ]]; then
    build=$work/detection
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCP866_TO_KOI8R_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j --target cp866-to-koi8r >/dev/null
    program=$build/cp866-to-koi8r
fi
echo "program: ${BENCH_PROGRAM:-built from this tree}"

data=$work/detection-data
mkdir -p "$data"
big=$data/russian-${size_mib}.cp866
if [[ ! -f $big || ! -d $data/small ]]; then
    echo "making ${size_mib} MiB of CP866 text and ${small_files} small files..." >&2
    ROOT=$root python3 - "$corpus" "$big" "$((size_mib << 20))" "$data/small" "$small_files" <<'PY'
import os, random, sys
sys.path.insert(0, os.path.join(os.environ["ROOT"], "tools", "russian_text"))
import corpus
root, big, size, small, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
texts = [corpus.encode(t, "cp866") for _, language, t in corpus.documents(root) if language == "ru"]
whole = b"".join(texts)
with open(big, "wb") as f:
    left = size
    while left > 0:
        f.write(whole[:left])
        left -= min(left, len(whole))
os.makedirs(small, exist_ok=True)
rng = random.Random(866)
for i in range(count):
    length = rng.randint(512, 8192)
    at = rng.randrange(len(whole) - length)
    with open(os.path.join(small, "f%05d.txt" % i), "wb") as f:
        f.write(whole[at:at + length])
PY
fi
cat "$big" "$data"/small/* >/dev/null

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Rounds of the named commands, in a new order each round; prints each
# command's median in nanoseconds, as `NAME NANOSECONDS`.
declare -A commands
time_rounds() {
    local round name start
    declare -A times
    for ((round = 0; round < runs; ++round)); do
        for name in $(printf '%s\n' "${!commands[@]}" | shuf); do
            eval "${commands[$name]%%::*}"  # the preparation, untimed
            start=$(now)
            # Status 1 says a file was left, unsure or mixed: timed all the
            # same.
            eval "${commands[$name]#*::}" || :
            times[$name]+="$(($(now) - start)) "
        done
    done
    for name in "${!commands[@]}"; do
        echo "$name $(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)"
    done | sort
}

lscpu | sed -n 's/^Model name: *//p; s/^CPU family: *\(.*\)/family \1/p; s/^Model: *\(.*\)/model \1/p' |
    paste -sd, - | sed 's/^/CPU: /'
bytes=$(stat -c %s "$big")

commands=(
    [cat]=":: cat '$big' > /dev/null"
    [detect]=":: '$program' --detect '$big' > /dev/null"
    [convert]=":: '$program' '$big' > /dev/null"
    [guard]=":: '$program' --guard '$big' > /dev/null"
)
# Prints each median of time_rounds in ms, and a second figure: its
# `unit`, worked out by bc from the nanoseconds as `ns`.
report() {  # unit, bc expression of ns
    local unit=$1 expression=$2 name ns
    time_rounds | while read -r name ns; do
        printf '  %-15s %9.1f ms  %8.3f %s\n' "$name" "$(bc -l <<<"$ns / 1000000")" \
            "$(bc -l <<<"ns = $ns; $expression")" "$unit"
    done
}

echo "One file of $((bytes >> 20)) MiB, in the page cache, median of $runs:"
report GB/s "$bytes / ns"

unset commands
declare -A commands
small=$data/small
copies=$work/detection-copies
commands=(
    [detect_small]=":: '$program' --detect '$small'/* > /dev/null"
    [in_place]="rm -rf '$copies' && cp -a '$small' '$copies' && sync:: '$program' -i '$copies'/*"
    [in_place_guard]="rm -rf '$copies' && cp -a '$small' '$copies' && sync:: '$program' -i --guard '$copies'/*"
)
echo "$small_files small files of 0.5-8 KiB, median of $runs:"
report "ms a file" "ns / 1000000 / $small_files"
rm -rf "$copies"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# In-place conversion with -i against what users run otherwise: sed -i with
# a y/// that changes nothing (it flushes nothing to disk), a copy and a
# rename per file, and -i under eatmydata, which turns every flush into
# nothing and so shows the flushes' share. Files per second, for many small
# files, a hundred larger ones and one large one, on the benchmark's folder
# (ext4 here) and on a tmpfs, in one run.
#
#   bench/in_place.sh                      # 10,000 of 4 KiB, 100 of 4 MiB, 1 of 256 MiB, 5 rounds
#   BENCH_SIZE_MIB=64 BENCH_FILES=2000 BENCH_RUNS=3 bench/in_place.sh
#   BENCH_IN_PLACE_DIRS="/mnt/archive /dev/shm/bench" bench/in_place.sh   # other file systems
#
# Every round starts each command from fresh files, written and synced
# before the clock starts, in a new order each round; medians are kept.
set -euo pipefail

source "$(dirname "$0")/common.sh"

files=${BENCH_FILES:-10000}
places=${BENCH_IN_PLACE_DIRS:-"$data /dev/shm/cp866-to-koi8r-bench"}
echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r
without_fsync=""
if command -v eatmydata >/dev/null; then
    without_fsync=eatmydata
else
    echo "(eatmydata is missing, so the flushes' share is not shown: apt-get install eatmydata)"
fi

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level; median of $runs rounds"

# Many files of one size in a folder of their own, written and synced.
folder=""
count=0
file_bytes=0
fresh_files() {
    rm -rf "$folder"
    mkdir -p "$folder"
    # The random bytes over again where the files need more of them.
    while cat "$random"; do :; done 2>/dev/null | head -c "$((count * file_bytes))" |
        (cd "$folder" && split -a 6 -b "$file_bytes" - f)
    sync
}

# One table: the commands on `count` files of `file_bytes` in `folder`.
compare() {  # title
    local names=("-i" "sed -i 'y/a/a/'" "copy and rename, a process per file")
    local commands=("cd '$folder' && '$filter' -i f*"
        "cd '$folder' && sed -i 'y/a/a/' f*"
        "cd '$folder' && for f in f*; do '$filter' < \"\$f\" > \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done")
    if [[ -n $without_fsync ]]; then
        names+=("-i under eatmydata")
        commands+=("cd '$folder' && $without_fsync '$filter' -i f*")
    fi
    local seconds
    mapfile -t seconds < <(time_rounds fresh_files "${commands[@]}")
    echo
    echo "### $1"
    echo
    echo "| command | seconds | files/s | vs sed -i |"
    echo "|---|---:|---:|---:|"
    local i
    for i in "${!names[@]}"; do
        awk -v n="${names[$i]}" -v s="${seconds[$i]}" -v f="$count" -v sed="${seconds[1]}" \
            'BEGIN { printf "| %s | %.3f | %.0f | %.2fx |\n", n, s, f / s, sed / s }'
    done
    rm -rf "$folder"
}

for place in $places; do
    mkdir -p "$place"
    kind=$(findmnt -n -o FSTYPE -T "$place" 2>/dev/null || stat -f -c %T "$place")
    folder=$place/in-place-files
    count=$files file_bytes=4096
    compare "$files files of 4 KiB on $kind"
    count=100 file_bytes=$((4 << 20))
    compare "100 files of 4 MiB on $kind"
    count=1 file_bytes=$((size_mib << 20))
    compare "one file of $size_mib MiB on $kind"
done

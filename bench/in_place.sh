#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# In-place conversion with -i against the copy and rename that users wrote
# before it had one: one large file, and many small ones in files per second,
# with the share that flushing to disk (fsync) takes, shown by running -i
# under eatmydata, which turns fsync into nothing.
#
#   bench/in_place.sh                      # 256 MiB, 10,000 files of 4 KiB, 5 rounds
#   BENCH_SIZE_MIB=64 BENCH_FILES=2000 BENCH_RUNS=3 bench/in_place.sh
#   BENCH_IN_PLACE_DIR=/mnt/archive bench/in_place.sh   # on another file system
#
# Every round starts each command from fresh files, written and synced
# before the clock starts, in a new order each round; medians are kept.
set -euo pipefail

source "$(dirname "$0")/common.sh"

files=${BENCH_FILES:-10000}
place=${BENCH_IN_PLACE_DIR:-$data}
echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r
mkdir -p "$place"
without_fsync=""
if command -v eatmydata >/dev/null; then
    without_fsync=eatmydata
else
    echo "(eatmydata is missing, so fsync's share is not shown: apt-get install eatmydata)"
fi

# Times each of the named commands over $runs rounds, calling `prepare`
# before each run, and prints one median in seconds per command.
time_rounds() {  # prepare function, shell commands...
    local prepare=$1 i round
    shift
    local commands=("$@")
    local -a samples=()
    for ((round = 0; round < runs; round++)); do
        for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
            "$prepare"
            samples[i]+=" $(seconds_for "${commands[$i]}")"
        done
    done
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086  # the samples are split on purpose
        median ${samples[$i]}
    done
}

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "files in $place ($(stat -f -c %T "$place")); median of $runs rounds"

# --- one large file, just written and synced
big=$place/in-place.bin
fresh_big() {
    cp "$random" "$big"
    rm -f "$big.new"
    sync
}
names=("-i" "copy and rename" "copy, fsync and rename")
commands=("'$filter' -i '$big'"
    "'$filter' < '$big' > '$big.new' && mv '$big.new' '$big'"
    "'$filter' < '$big' > '$big.new' && sync '$big.new' && mv '$big.new' '$big'")
if [[ -n $without_fsync ]]; then
    names+=("-i under eatmydata")
    commands+=("$without_fsync '$filter' -i '$big'")
fi
mapfile -t seconds < <(time_rounds fresh_big "${commands[@]}")
echo
echo "### one file of ${size_mib} MiB"
echo
echo "| command | seconds | MiB/s | vs -i |"
echo "|---|---:|---:|---:|"
for i in "${!names[@]}"; do
    awk -v n="${names[$i]}" -v s="${seconds[$i]}" -v m="$size_mib" -v f="${seconds[0]}" \
        'BEGIN { printf "| %s | %.3f | %.0f | %.2fx |\n", n, s, m / s, s / f }'
done
rm -f "$big" "$big.new"

# --- many small files, each 4 KiB of random bytes
small=$place/in-place-files
fresh_small() {
    rm -rf "$small"
    mkdir -p "$small"
    head -c "$((files * 4096))" "$random" | (cd "$small" && split -a 6 -b 4096 - f)
    sync
}
names=("-i, one process" "-i, xargs -P $(nproc) -n 100" "copy and rename, one process per file")
commands=("cd '$small' && '$filter' -i f*"
    "cd '$small' && printf '%s\\0' f* | xargs -0 -P $(nproc) -n 100 '$filter' -i"
    "cd '$small' && for f in f*; do '$filter' < \"\$f\" > \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done")
if [[ -n $without_fsync ]]; then
    names+=("-i under eatmydata, one process")
    commands+=("cd '$small' && $without_fsync '$filter' -i f*")
fi
mapfile -t seconds < <(time_rounds fresh_small "${commands[@]}")
echo
echo "### $files files of 4 KiB"
echo
echo "| command | seconds | files/s |"
echo "|---|---:|---:|"
for i in "${!names[@]}"; do
    awk -v n="${names[$i]}" -v s="${seconds[$i]}" -v f="$files" \
        'BEGIN { printf "| %s | %.3f | %.0f |\n", n, s, f / s }'
done
if [[ -n $without_fsync ]]; then
    awk -v with="${seconds[0]}" -v without="${seconds[3]}" \
        'BEGIN { printf "\nfsync and the flushes of the folder: %.0f%% of -i'"'"'s time\n", 100 * (with - without) / with }'
fi
rm -rf "$small"

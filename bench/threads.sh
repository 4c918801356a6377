#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A long file on several threads: the time of the filter against cat's for
# the same job, with CP866_TO_KOI8R_THREADS at 1 (one thread, as every short
# file and every pipe takes), 2, 4 and 8, as the program chooses by itself,
# and as it chooses with one CPU allowed (taskset -c 0); for output to
# /dev/null, to a regular file, -i of the file against `cat f > g && mv g f`,
# and --detect against cat to /dev/null. The medians of interleaved rounds
# of each ratio, in one table for each folder (the file read back from it,
# as the page cache holds it once written).
#
#   bench/threads.sh                                   # 1 GiB, 5 rounds, build-bench/data
#   BENCH_SIZE_MIB=256 BENCH_RUNS=3 bench/threads.sh
#   BENCH_THREADS_DIRS="/mnt/ext4 /dev/shm/bench" bench/threads.sh   # other file systems
set -euo pipefail

: "${BENCH_SIZE_MIB:=1024}"
export BENCH_SIZE_MIB
source "$(dirname "$0")/common.sh"

command -v taskset >/dev/null || { echo "bench: taskset is missing" >&2; exit 1; }
places=${BENCH_THREADS_DIRS:-"$data /dev/shm/cp866-to-koi8r-bench"}
echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r

echo
echo "CPU: $cpu ($(nproc --all) threads, $(nproc) allowed), widest kernel: $level"
echo "$size_mib MiB of CP866 text; time / cat's time for the same job, median of $runs rounds"

# The filter as each row runs it, before its arguments.
rows=("1 thread" "2 threads" "4 threads" "8 threads" "as chosen" "as chosen, one CPU")
runners=("CP866_TO_KOI8R_THREADS=1 '$filter'" "CP866_TO_KOI8R_THREADS=2 '$filter'"
    "CP866_TO_KOI8R_THREADS=4 '$filter'" "CP866_TO_KOI8R_THREADS=8 '$filter'" "'$filter'"
    "taskset -c 0 '$filter'")

for place in $places; do
    mkdir -p "$place"
    file=$place/threads-input.cp866
    cp "$text" "$file"
    cp "$text" "$place/threads-in-place.cp866"
    sync
    out=$data/out.bin
    declare -A cell=()
    # One column: cat's command first, then each row's.
    column() {  # name, cat's command, the filter's arguments after the runner
        local name=$1 reference=$2 arguments=$3 i
        local commands=("$reference")
        for runner in "${runners[@]}"; do
            commands+=("$runner $arguments")
        done
        local ratios
        read -r -a ratios <<<"$(median_ratios "${commands[@]}")"
        for i in "${!rows[@]}"; do
            cell[$name,$i]=${ratios[$i]}
        done
    }
    column null "cat '$file' >/dev/null" "<'$file' >/dev/null"
    column file "cat '$file' >'$out'" "<'$file' >'$out'"
    column in_place "cat '$place/threads-in-place.cp866' >'$place/g' && mv '$place/g' '$place/threads-in-place.cp866'" \
        "-i '$place/threads-in-place.cp866'"
    column detect "cat '$file' >/dev/null" "--detect '$file' >/dev/null"
    echo
    echo "### $place ($(df --output=fstype "$place" | tail -1))"
    echo
    echo "| threads | to /dev/null | to a file | -i | --detect |"
    echo "|---|---:|---:|---:|---:|"
    for i in "${!rows[@]}"; do
        printf '| %s | %s | %s | %s | %s |\n' "${rows[$i]}" "${cell[null,$i]}" "${cell[file,$i]}" \
            "${cell[in_place,$i]}" "${cell[detect,$i]}"
    done
    rm -f "$file" "$place/threads-in-place.cp866" "$out"
    unset cell
done

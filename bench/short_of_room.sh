#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# -i where the room a batch takes runs short, against sed -i (with a y///
# that swaps . and , so that its files change too), which takes one file at
# a time: how many files each changes, and how long it takes.
#   - space: 100 files of 100 KB on a tmpfs with about 1 MB left;
#   - inodes: files on an ext4 image with 20 inodes left (4,065 files as the
#     image is made here);
#   - descriptors: 50 files with 80 descriptors open of a limit of 120.
# Needs root for the mounts; the descriptors case runs as anyone.
#
#   bench/short_of_room.sh
#   BENCH_RUNS=3 bench/short_of_room.sh
#   BENCH_BASELINE=/path/to/other/cp866-to-koi8r bench/short_of_room.sh   # a row more
#
# What it does to the machine as root: mounts a tmpfs of 11,000 KiB and a
# loop-mounted ext4 image of 32 MiB under build-bench/, and unmounts them.
set -euo pipefail

source "$(dirname "$0")/common.sh"

echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
place=$work/short-of-room
mkdir -p "$place"
mounted=""
cleanup() {
    if [[ -n $mounted ]]; then
        umount "$mounted" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# Runs `command` on the files named f* in `folder`, after `make_files` fills
# it afresh; prints how many files came out changed, and the seconds.
try() {  # case, what runs, folder, make_files, command...
    local label=$1 what=$2 folder=$3 make_files=$4
    shift 4
    local converted=0 start end name
    "$make_files" "$folder"
    start=$(date +%s.%N)
    (cd "$folder" && "$@" f* 2>/dev/null) || true
    end=$(date +%s.%N)
    for name in "$folder"/f*; do
        cmp -s "$name" "$folder.expected" || converted=$((converted + 1))
    done
    printf '%-12s %-10s %6d of %6d changed  %8.3f s\n' "$label" "$what" "$converted" \
        "$(find "$folder" -maxdepth 1 -name 'f*' | wc -l)" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

# 100 files of 100 KB of CP866 text each, the original kept beside the
# folder to tell a converted file from one left as it was.
hundred_files() {
    rm -rf "${1:?}"/f*
    head -c 100000 "$text" >"$1.expected"
    for i in $(seq 1000 1099); do cp "$1.expected" "$1/f$i"; done
    sync
}

# As many files of 100 bytes as leave 20 inodes free.
inodes_left_20() {
    rm -rf "${1:?}"/f*
    head -c 100 "$text" >"$1.expected"
    local free
    free=$(df --output=iavail "$1" | tail -1)
    for i in $(seq 100000 $((100000 + free - 21))); do cp "$1.expected" "$1/f$i"; done
    sync
}

fifty_files() {
    rm -rf "${1:?}"/f*
    head -c 4096 "$text" >"$1.expected"
    for i in $(seq 1000 1049); do cp "$1.expected" "$1/f$i"; done
}

# Each way, round after round, in `folder` filled by `make_files`, each
# command run through `wrapper` where one is given.
three_ways() {  # case, folder, make_files, wrapper...
    local label=$1 folder=$2 make_files=$3 round
    shift 3
    for ((round = 0; round < runs; round++)); do
        try "$label" -i "$folder" "$make_files" "$@" "$filter" -i
        try "$label" "sed -i" "$folder" "$make_files" "$@" env LC_ALL=C sed -i 'y/.,/,./'
        [[ -z $baseline ]] || try "$label" baseline "$folder" "$make_files" "$@" "$baseline" -i
    done
}

many_open() {  # command...
    local fd
    for fd in $(seq 10 89); do eval "exec $fd</dev/null"; done
    ulimit -n 120
    "$@"
}

echo "CPU: $cpu"
if [[ $(id -u) -eq 0 ]]; then
    space=$place/space
    mkdir -p "$space"
    mount -t tmpfs -o size=11000k tmpfs "$space"
    mounted=$space
    three_ways space "$space" hundred_files
    umount "$space"
    mounted=""

    image=$place/ext4.img inodes=$place/inodes
    rm -f "$image"
    truncate -s 32M "$image"
    mkfs.ext4 -q -F -N 4096 "$image"
    mkdir -p "$inodes"
    mount -o loop "$image" "$inodes"
    mounted=$inodes
    three_ways inodes "$inodes" inodes_left_20
    umount "$inodes"
    mounted=""
else
    echo "(not root: the space and inodes cases need mounts, and are left out)"
fi

descriptors=$place/descriptors
mkdir -p "$descriptors"
three_ways descriptors "$descriptors" fifty_files many_open

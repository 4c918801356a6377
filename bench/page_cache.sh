#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The mapped way in against read(2), from a file to /dev/null, in each state
# the page cache can hold a file in: the time of cp866-to-koi8r as built
# (which maps a long file for as long as that pays) over the time of the same
# program built to read every input, as the median of per-round ratios over
# interleaved rounds. Below 1.00x mapping gains; the programs' rule is meant
# to keep it from ever costing more than a little.
#
#   bench/page_cache.sh
#   BENCH_RUNS=3 BENCH_STATE_SIZES="1 16 256" bench/page_cache.sh
#   BENCH_BASELINE=/path/to/other/cp866-to-koi8r bench/page_cache.sh   # a second column
#
# States, each set up before its runs:
#   ext4 written     just written and synced, as a file a program has made
#   ext4 re-read     written, dropped from the cache, read back by read-ahead
#   ext4 cold        dropped from the cache before every run, read from disk
#   tmpfs written    just written on a tmpfs
#   tmpfs dropped    on a tmpfs, after the caches were dropped
#   sparse           a file of holes
#   tmpfs huge       on a tmpfs mounted huge=always
# ("ext4" is whatever file system holds the benchmark's work folder.)
# Dropping caches and mounting need root; states that need what is not
# allowed are named and left out.
set -euo pipefail

source "$(dirname "$0")/common.sh"

read -r -a sizes <<<"${BENCH_STATE_SIZES:-1 4 16 64 256 1024}"
baseline=${BENCH_BASELINE:-}
echo "building..."
build all all "" cp866-to-koi8r
build read-only all "-DCP866_TO_KOI8R_READ_ONLY_INPUT" cp866-to-koi8r
mapped=$work/all/cp866-to-koi8r
reading=$work/read-only/cp866-to-koi8r

can_drop=no
if [[ -w /proc/sys/vm/drop_caches ]]; then
    can_drop=yes
fi
drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

# Folders for each kind of file system, made for the run where they can be.
disk_folder=$data/states
mkdir -p "$disk_folder"
tmpfs_folder=$work/tmpfs-states
huge_folder=$work/tmpfs-huge-states
mounted=()
cleanup() {
    rm -rf "$disk_folder"
    for folder in "${mounted[@]}"; do
        umount "$folder" 2>/dev/null || true
    done
}
trap cleanup EXIT
mount_tmpfs() {  # folder, options
    mkdir -p "$1"
    if [[ $(id -u) -eq 0 ]] && mount -t tmpfs -o "$2" tmpfs "$1" 2>/dev/null; then
        mounted+=("$1")
        return 0
    fi
    return 1
}
have_tmpfs=no
have_huge=no
mount_tmpfs "$tmpfs_folder" "size=3g" && have_tmpfs=yes
mount_tmpfs "$huge_folder" "size=3g,huge=always" && have_huge=yes

# Writes the file of a state in the way the state needs; prints its path.
# A state whose every run must start from the same cache says so by
# CACHE_BEFORE_EACH_RUN.
prepare_state() {  # state, MiB
    local state=$1 mib=$2 path
    case $state in
        ext4-written | ext4-re-read | ext4-cold | sparse) path=$disk_folder/file ;;
        tmpfs-written | tmpfs-dropped) path=$tmpfs_folder/file ;;
        tmpfs-huge) path=$huge_folder/file ;;
    esac
    rm -f "$path"
    if [[ $state == sparse ]]; then
        truncate -s "${mib}M" "$path"
    else
        head -c "$((mib << 20))" "$random_source" >"$path"
    fi
    sync
    case $state in
        ext4-re-read) drop_caches && cat "$path" >/dev/null ;;
        tmpfs-dropped) drop_caches ;;
    esac
    echo "$path"
}

# The random bytes the states are made of, long enough for the largest.
largest=${sizes[-1]}
random_source=$(random_file $((largest << 20)))

states=(ext4-written sparse)
[[ $can_drop == yes ]] && states+=(ext4-re-read ext4-cold)
[[ $have_tmpfs == yes ]] && states+=(tmpfs-written)
[[ $have_tmpfs == yes && $can_drop == yes ]] && states+=(tmpfs-dropped)
[[ $have_huge == yes ]] && states+=(tmpfs-huge)

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "work folder on $(stat -f -c %T "$disk_folder"); median of $runs interleaved rounds"
[[ $can_drop == yes ]] || echo "(caches cannot be dropped here: the re-read, cold and dropped states are left out)"
[[ $have_tmpfs == yes ]] || echo "(no tmpfs could be mounted: the tmpfs states are left out)"
[[ $have_huge == yes ]] || echo "(no huge=always tmpfs could be mounted: that state is left out)"
echo
echo "Time mapped over time read, from a file to /dev/null${baseline:+ (and the baseline build over read)}:"
echo
echo "| state | $(printf '%s MiB | ' "${sizes[@]}")"
echo "|---|$(printf -- '---:|%.0s' "${sizes[@]}")"
for state in "${states[@]}"; do
    row="| $state |"
    for mib in "${sizes[@]}"; do
        path=$(prepare_state "$state" "$mib")
        commands=("'$reading' < '$path' > /dev/null" "'$mapped' < '$path' > /dev/null")
        [[ -n $baseline ]] && commands+=("'$baseline' < '$path' > /dev/null")
        local_ratios=()
        for ((round = 0; round < runs; round++)); do
            times=()
            for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
                [[ $state == ext4-cold ]] && drop_caches
                times[i]=$(seconds_for "${commands[$i]}")
            done
            for ((i = 1; i < ${#commands[@]}; i++)); do
                local_ratios[i]+=" $(awk -v a="${times[$i]}" -v b="${times[0]}" 'BEGIN { printf "%.4f", a / b }')"
            done
        done
        # shellcheck disable=SC2086  # the samples are split on purpose
        cell=$(printf '%.2fx' "$(median ${local_ratios[1]})")
        if [[ -n $baseline ]]; then
            # shellcheck disable=SC2086
            cell+=" ($(printf '%.2fx' "$(median ${local_ratios[2]})"))"
        fi
        row+=" $cell |"
        rm -f "$path"
    done
    echo "$row"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ways in, from a file to /dev/null, in each state the page cache can
# hold a file in: cp866-to-koi8r as shipped (which times its blocks and
# takes the cheaper way), built to map every long file, and built to read
# every input. Each cell is the median over interleaved rounds, in
# milliseconds, and the last column the shipped program's time over the
# better of the other two, as the median of per-round ratios (and the
# baseline's, where one is given).
#
#   bench/page_cache.sh
#   BENCH_RUNS=3 BENCH_STATE_SIZES="1 16 256" bench/page_cache.sh
#   BENCH_BASELINE=/path/to/other/cp866-to-koi8r bench/page_cache.sh   # a column more
#   BENCH_STATES="sparse tmpfs-huge" bench/page_cache.sh                 # those states only
#
# States, each set up before its runs (disk: the file system that holds the
# benchmark's work folder, named by its type in the table):
#   disk written     just written and synced, as a file a program has made
#   disk re-read     written, dropped from the cache, read back by read-ahead
#   disk cold        dropped from the cache before every run, read from disk
#   tmpfs written    just written on a tmpfs
#   tmpfs dropped    on a tmpfs, after the caches were dropped
#   sparse           a file of holes
#   tmpfs huge       on a tmpfs mounted huge=always
# Dropping caches and mounting need root; states that need what is not
# allowed are named and left out.
set -euo pipefail

source "$(dirname "$0")/common.sh"

read -r -a sizes <<<"${BENCH_STATE_SIZES:-1 4 16 64 256 1024}"
baseline=${BENCH_BASELINE:-}
echo "building..."
build all all "" cp866-to-koi8r
build read-only all "-DCP866_TO_KOI8R_READ_ONLY_INPUT" cp866-to-koi8r
build always-mapped all "-DCP866_TO_KOI8R_ALWAYS_MAP" cp866-to-koi8r
shipped=$work/all/cp866-to-koi8r
mapped=$work/always-mapped/cp866-to-koi8r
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
if [[ -n ${BENCH_STATES:-} ]]; then  # only those asked for, of those that can be set up
    read -r -a asked <<<"$BENCH_STATES"
    kept=()
    for state in "${states[@]}"; do
        [[ " ${asked[*]} " == *" $state "* ]] && kept+=("$state")
    done
    states=("${kept[@]}")
fi

# The disk's file system by its own name (stat calls ext4 "ext2/ext3").
disk_type=$(findmnt -n -o FSTYPE -T "$disk_folder" 2>/dev/null || stat -f -c %T "$disk_folder")

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "work folder on $disk_type; median of $runs interleaved rounds"
[[ $can_drop == yes ]] || echo "(caches cannot be dropped here: the re-read, cold and dropped states are left out)"
[[ $have_tmpfs == yes ]] || echo "(no tmpfs could be mounted: the tmpfs states are left out)"
[[ $have_huge == yes ]] || echo "(no huge=always tmpfs could be mounted: that state is left out)"
echo
echo "From a file to /dev/null, in milliseconds${baseline:+ (and the baseline build)}:"
echo
echo "| state | MiB | shipped | always mapped | always read |${baseline:+ baseline |} shipped over the better |${baseline:+ baseline over the better |}"
echo "|---|---:|---:|---:|---:|${baseline:+---:|}---:|${baseline:+---:|}"
# One round's time over the better of always mapped and always read.
over_the_better() {  # time, mapped time, read time
    awk -v s="$1" -v m="$2" -v r="$3" 'BEGIN { printf "%.4f", s / (m < r ? m : r) }'
}

for state in "${states[@]}"; do
    label=${state/ext4/$disk_type}
    for mib in "${sizes[@]}"; do
        path=$(prepare_state "$state" "$mib")
        commands=("'$shipped' < '$path' > /dev/null" "'$mapped' < '$path' > /dev/null"
            "'$reading' < '$path' > /dev/null")
        [[ -n $baseline ]] && commands+=("'$baseline' < '$path' > /dev/null")
        samples=()
        over_better=()
        baseline_over_better=()
        for ((round = 0; round < runs; round++)); do
            times=()
            for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
                [[ $state == ext4-cold ]] && drop_caches
                times[i]=$(seconds_for "${commands[$i]}")
                samples[i]+=" ${times[i]}"
            done
            over_better+=("$(over_the_better "${times[0]}" "${times[1]}" "${times[2]}")")
            if [[ -n $baseline ]]; then
                baseline_over_better+=("$(over_the_better "${times[3]}" "${times[1]}" "${times[2]}")")
            fi
        done
        row="| $label | $mib |"
        for i in "${!commands[@]}"; do
            # shellcheck disable=SC2086  # the samples are split on purpose
            row+=" $(awk -v t="$(median ${samples[$i]})" 'BEGIN { printf "%.1f", 1000 * t }') |"
        done
        row+=" $(printf '%.2fx' "$(median "${over_better[@]}")") |"
        [[ -n $baseline ]] && row+=" $(printf '%.2fx' "$(median "${baseline_over_better[@]}")") |"
        echo "$row"
        rm -f "$path"
    done
done

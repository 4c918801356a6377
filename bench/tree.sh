#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tree taken whole with -r, against what users run otherwise: files per
# second for -r -i --guard over an archive of small files in many folders
# (CP866 and KOI8-R text, binaries and ASCII, 1-64 KiB, every file flushed)
# against find -exec sed -i with the same mapping (which flushes nothing)
# and against -i --guard given the same names by xargs -0; the walk alone
# (-r --detect over empty files) against find piped to the program; and the
# peak resident size of a walk over one large folder against a small one.
#
#   bench/tree.sh                       # 30,000 files in 3,000 folders; 200,000 and 1,000,000 empty files
#   BENCH_TREE_FILES=3000 BENCH_TREE_FOLDERS=300 BENCH_EMPTY_FILES=20000 BENCH_ONE_FOLDER=100000 BENCH_RUNS=3 bench/tree.sh
#   BENCH_TREE_DIR=/mnt/archive bench/tree.sh    # another file system
#
# Every round starts each command from a fresh tree, written and synced
# before the clock starts, in a new order each round; medians are kept.
set -euo pipefail

source "$(dirname "$0")/common.sh"

tree_files=${BENCH_TREE_FILES:-30000}
tree_folders=${BENCH_TREE_FOLDERS:-3000}
empty_files=${BENCH_EMPTY_FILES:-200000}
one_folder=${BENCH_ONE_FOLDER:-1000000}
place=${BENCH_TREE_DIR:-$data}
echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r
tree=$place/tree
kind=$(findmnt -n -o FSTYPE -T "$place" 2>/dev/null || stat -f -c %T "$place")

# sed's y/// of the program's own mapping, its 128 upper bytes each way, in
# the C locale, where sed takes bytes as they are.
upper=$(printf '\\%03o' $(seq 128 255))
from=$(printf '%b' "$upper")
to=$(printf '%b' "$upper" | "$filter")
sed_script="y/$from/$to/"

# An archive of `tree_files` files in `tree_folders` folders, a quarter each
# CP866 text, KOI8-R text, binary and ASCII, of 1 to 64 KiB, synced: written
# by one process (make_tree.py), the KOI8-R text converted once beforehand.
make_tree=$root/bench/make_tree.py
koi8r_text=$data/text-64k.koi8r
head -c 65536 "$text" | "$filter" >"$koi8r_text"
fresh_tree() {
    python3 "$make_tree" archive "$tree" "$tree_files" "$tree_folders" \
        "$text" "$random" "$koi8r_text"
    sync
}

# One table of `names` and their median seconds over `count` files, each
# against the row `against`.
table() {  # title, count, against, names and seconds (name, seconds, ...)
    local title=$1 count=$2 against=$3
    shift 3
    echo
    echo "### $title"
    echo
    echo "| command | seconds | files/s | vs $against |"
    echo "|---|---:|---:|---:|"
    local -a pairs=("$@")
    local base="" i
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        [[ ${pairs[i]} == "$against" ]] && base=${pairs[i + 1]}
    done
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        awk -v n="${pairs[i]}" -v s="${pairs[i + 1]}" -v f="$count" -v b="$base" \
            'BEGIN { printf "| %s | %.3f | %.0f | %.2fx |\n", n, s, f / s, b / s }'
    done
}

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level; median of $runs rounds, on $kind"

names=("-r -i --guard" "find -exec sed -i" "xargs -0 -i --guard")
commands=("'$filter' -r -i --guard '$tree' 2>/dev/null || true"
    "LC_ALL=C find '$tree' -type f -exec sed -i '$sed_script' {} +"
    "find '$tree' -type f -print0 | xargs -0 '$filter' -i --guard 2>/dev/null || true")
mapfile -t seconds < <(time_rounds fresh_tree "${commands[@]}")
rows=()
for i in "${!names[@]}"; do
    rows+=("${names[$i]}" "${seconds[$i]}")
done
table "$tree_files files in $tree_folders folders, converted in place" "$tree_files" \
    "find -exec sed -i" "${rows[@]}"
rm -rf "$tree"

# Empty files, spread over folders of a thousand, for the walk alone.
empty=$place/empty-tree
python3 "$make_tree" empty "$empty" "$empty_files"
sync
keep_tree() { :; }
mapfile -t seconds < <(time_rounds keep_tree \
    "'$filter' -r --detect '$empty' > /dev/null" \
    "find '$empty' -type f -print0 | '$filter' --detect --files0-from=- > /dev/null" \
    "find '$empty' -type f > /dev/null")
table "the walk alone: $empty_files empty files" "$empty_files" "find piped to --detect" \
    "-r --detect" "${seconds[0]}" "find piped to --detect" "${seconds[1]}" \
    "find alone" "${seconds[2]}"
rm -rf "$empty"

# Peak resident size of -r --detect over one folder of `one_folder` empty
# files, and over one of a thousand.
echo
echo "### peak resident size of -r --detect over one folder"
echo
echo "| entries | peak RSS (KiB) |"
echo "|---:|---:|"
for entries in 1000 "$one_folder"; do
    wide=$place/one-folder
    python3 "$make_tree" one-folder "$wide" "$entries"
    sync
    rss=$(/usr/bin/time -f %M "$filter" -r --detect "$wide" 2>&1 >/dev/null | tail -1)
    echo "| $entries | $rss |"
    rm -rf "$wide"
done

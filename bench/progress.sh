#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What --progress costs on a terminal: a long file converted into a file,
# and a tree of small files told by --detect -r, each run with and without
# --progress, both on a pseudo-terminal (script(1)) so that the line is
# drawn. The figure is the median over BENCH_RUNS interleaved rounds of the
# time with --progress over the time without; the long file is BENCH_SIZE_MIB
# (default 1024) of CP866 text, the tree BENCH_TREE_FILES (default 30,000)
# files of 4 KiB in folders of 100, all in the page cache.
#   BENCH_SIZE_MIB=1024 BENCH_TREE_FILES=30000 BENCH_RUNS=7 bench/progress.sh
set -euo pipefail

export BENCH_SIZE_MIB=${BENCH_SIZE_MIB:-1024}
source "$(dirname "$0")/common.sh"

tree_files=${BENCH_TREE_FILES:-30000}
command -v script >/dev/null || { echo "bench: script is missing" >&2; exit 1; }
echo "building..."
build all all "" cp866-to-koi8r
filter=$work/all/cp866-to-koi8r

tree=$data/progress-tree
if [[ ! -d $tree || $(find "$tree" -type f | wc -l) -ne $tree_files ]]; then
    echo "making ${tree_files} files of 4 KiB..."
    rm -rf "$tree"
    python3 - "$text" "$tree" "$tree_files" <<'PY'
import os, sys
text, tree, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(text, "rb") as f:
    page = f.read(4096)
for i in range(count):
    folder = os.path.join(tree, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, "f%02d" % (i % 100)), "wb") as f:
        f.write(page)
PY
fi
cat "$text" >/dev/null
find "$tree" -type f -exec cat {} + >/dev/null

# A command run on a pseudo-terminal, standard error included, as a user
# at a terminal runs it.
on_a_terminal() {  # shell command
    printf 'script -qec %q /dev/null >/dev/null' "$1"
}

echo
echo "CPU: $cpu ($level); page cache warm; $runs rounds"
echo
echo "| run | with --progress / without |"
echo "|---|---:|"
ratio=$(median_ratios \
    "$(on_a_terminal "$filter <'$text' >'$data/out.bin'")" \
    "$(on_a_terminal "$filter --progress <'$text' >'$data/out.bin'")")
echo "| ${BENCH_SIZE_MIB} MiB into a file | $ratio |"
ratio=$(median_ratios \
    "$(on_a_terminal "$filter -r --detect '$tree' >/dev/null")" \
    "$(on_a_terminal "$filter -r --detect --progress '$tree' >/dev/null")")
echo "| --detect -r over ${tree_files} files | $ratio |"
rm -f "$data/out.bin"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that the documented rebuild gives the committed model byte for
# byte: fetches the packages (fetch.sh) into DIR (default: a new temporary
# folder, removed after), builds src/detection/letter_pairs.inc from them
# and compares. Exits 0 where they are the same; else prints the difference
# and exits 1. A new version of one of the packages in Debian makes another
# model, and this check says so.
#   tools/russian_text/check_model.sh [DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
committed=$here/../../src/detection/letter_pairs.inc
rebuilt=$(mktemp)
if (($# > 0)); then
    dir=$1
    trap 'rm -f "$rebuilt"' EXIT
else
    dir=$(mktemp -d)
    trap 'rm -f "$rebuilt"; rm -rf "$dir"' EXIT
fi
root=$("$here/fetch.sh" "$dir" | tail -n 1)
python3 "$here/build_letter_pairs.py" "$root" >"$rebuilt"
if cmp -s "$rebuilt" "$committed"; then
    echo "the rebuild gives src/detection/letter_pairs.inc byte for byte"
else
    diff -u "$committed" "$rebuilt" | head -n 40 >&2 || true
    echo "the rebuild differs from src/detection/letter_pairs.inc" >&2
    exit 1
fi

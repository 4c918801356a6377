#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Downloads the Debian packages named, where DIR/debs does not hold them
# yet, unpacks them all into DIR/root and prints that folder: the one way
# fetch.sh and fetch_apart.sh get their text. Needs apt-get's package lists;
# nothing is installed.
#   tools/russian_text/fetch_packages.sh DIR PACKAGE...
set -euo pipefail
dir=$1
shift
mkdir -p "$dir/debs" "$dir/root"
cd "$dir/debs"
missing=()
for p in "$@"; do
    compgen -G "${p}_*.deb" >/dev/null || missing+=("$p")
done
if ((${#missing[@]})); then
    apt-get download "${missing[@]}"
fi
for deb in *.deb; do
    dpkg-deb -x "$deb" ../root
done
echo "$dir/root"

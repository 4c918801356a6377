#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches the Russian and Ukrainian text that the detection model is built
# from and measured on, and the German and French text that the benchmark
# writes in Latin-1 and CP850, as Debian packages, and unpacks them into DIR
# (default: ./russian-text). Needs apt-get's package lists; nothing is
# installed.
#   tools/russian_text/fetch.sh [DIR]
set -euo pipefail
dir=${1:-russian-text}
packages=(manpages-ru manpages-ru-dev manpages-uk fortunes-ru debian-faq-ru manpages-de manpages-fr)
mkdir -p "$dir/debs" "$dir/root"
cd "$dir/debs"
missing=()
for p in "${packages[@]}"; do
    compgen -G "${p}_*.deb" >/dev/null || missing+=("$p")
done
if ((${#missing[@]})); then
    apt-get download "${missing[@]}"
fi
for deb in *.deb; do
    dpkg-deb -x "$deb" ../root
done
echo "$dir/root"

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
exec "$(dirname "$0")/fetch_packages.sh" "$dir" "${packages[@]}"

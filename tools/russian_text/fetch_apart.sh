#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches Russian and Ukrainian text that the detection model is never
# built from, kept apart from what fetch.sh fetches, so that the accuracy
# benchmark also measures on sources of another kind than the model's:
# handbooks and help in HTML, as Debian packages, unpacked into DIR
# (default: ./apart-text). Needs apt-get's package lists; nothing is
# installed.
#   tools/russian_text/fetch_apart.sh [DIR]
set -euo pipefail
dir=${1:-apart-text}
packages=(aptitude-doc-ru developers-reference-ru maint-guide-ru doublecmd-help-ru doublecmd-help-uk)
exec "$(dirname "$0")/fetch_packages.sh" "$dir" "${packages[@]}"

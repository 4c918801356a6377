#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints how the folders of src/ include one another, one line per pair
# (`FROM -> TO: N includes`), and fails where a layer includes one above it.
# The layers, bottom first:
layers=(kernels detection streams in_place command_line)
set -euo pipefail
cd "$(dirname "$0")/../src"
rank() {
    local i
    for i in "${!layers[@]}"; do
        [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }
    done
    echo "unknown layer: $1" >&2
    exit 1
}
status=0
while read -r count from to; do
    echo "$from -> $to: $count includes"
    if (($(rank "$to") > $(rank "$from"))); then
        echo "  $from is below $to, and may not include it" >&2
        status=1
    fi
done < <(grep -rHo '^#include "[a-z_]*/' -- * | sed 's|^\([a-z_]*\)/[^:]*:#include "\([a-z_]*\)/$|\1 \2|' |
    sort | uniq -c)
exit "$status"

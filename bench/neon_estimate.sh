#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Estimates the speed of the AArch64 kernels, which cannot be timed on an x86
# machine (qemu's emulation of the table lookups says nothing about real
# cores): each kernel's main loop, compiled for a core by clang, is run through
# llvm-mca's model of that core, and its bytes per iteration divided by the
# model's cycles per iteration. An estimate of the loop alone, from caches
# that always hit; not a measurement.
#
#   bench/neon_estimate.sh            # Neoverse-N1 and Cortex-A72
#   NEON_CPUS="cortex-a76" bench/neon_estimate.sh
#
# Needs clang and llvm-mca (Debian packages clang and llvm), and the aarch64
# C++ headers (g++-aarch64-linux-gnu).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r -a cpus <<<"${NEON_CPUS:-neoverse-n1 cortex-a72}"
mca=$(command -v llvm-mca || command -v llvm-mca-14) || { echo "llvm-mca is missing" >&2; exit 1; }

# The first inner loop of a function in an assembly listing: from the label
# that clang marks as a loop header to the branch back to it.
inner_loop() {  # assembly file, function name
    awk -v function_name="$2" '
        $0 ~ "^_Z[0-9]*" function_name "[^:]*:" { inside = 1; next }
        inside && /Inner Loop Header/ { label = $1; sub(":", "", label); loop = 1; next }
        loop && $1 !~ /^\./ && $1 !~ /^\/\// { print }
        loop && $NF == label { exit }' "$1"
}

# Bytes stored by one pass over the loop: a q register is 16 bytes, an x
# register 8, a strb one.
bytes_stored() {  # loop text file
    awk '$1 == "stp" && $2 ~ /^q/ { n += 32 } $1 == "str" && $2 ~ /^q/ { n += 16 }
         $1 == "str" && $2 ~ /^x/ { n += 8 } $1 == "strb" { n += 1 } END { print n + 0 }' "$1"
}

echo "| core | kernel | bytes per iteration | cycles per iteration | bytes per cycle |"
echo "|---|---|---:|---:|---:|"
for cpu in "${cpus[@]}"; do
    for kernel in neon scalar; do
        source_file=$root/src/kernels/arm64/translate_run_arm64.cpp
        [[ $kernel == scalar ]] && source_file=$root/src/kernels/translate_run.cpp
        clang++ --target=aarch64-linux-gnu -std=c++20 -O2 -mcpu="$cpu" -S -I "$root/src" \
            -o "$work/$kernel.s" "$source_file"
        inner_loop "$work/$kernel.s" "translate_run_$kernel" >"$work/$kernel-loop.s"
        bytes=$(bytes_stored "$work/$kernel-loop.s")
        [[ $bytes -gt 0 ]] || { echo "no inner loop found for $kernel" >&2; exit 1; }
        iterations=1000
        cycles=$("$mca" -mtriple=aarch64 -mcpu="$cpu" -iterations=$iterations \
            "$work/$kernel-loop.s" | awk '/^Total Cycles:/ { print $3 }')
        awk -v cpu="$cpu" -v kernel="$kernel" -v bytes="$bytes" -v cycles="$cycles" \
            -v n=$iterations 'BEGIN { c = cycles / n;
                printf "| %s | %s | %d | %.2f | %.2f |\n", cpu, kernel, bytes, c, bytes / c }'
    done
done

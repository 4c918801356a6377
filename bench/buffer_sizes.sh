#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput of cp866-to-koi8r built with one block size for everything, 64 KiB
# to 1 MiB (reads, writes, and the size pipes at either end are grown to),
# for each set of kernels, from a file to /dev/null, to a file, into a pipe
# and out of one: the measurement by which the block sizes are chosen.
#
#   bench/buffer_sizes.sh
#   BENCH_SIZE_MIB=64 BENCH_RUNS=3 BENCH_KERNELS="all scalar" bench/buffer_sizes.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"

sizes=(64 128 256 512 1024)
read -r -a kernel_sets <<<"${BENCH_KERNELS:-all avx512bw avx2 scalar}"
echo "building..."
for kernels in "${kernel_sets[@]}"; do
    for kib in "${sizes[@]}"; do
        build "buffer-$kernels-$kib" "$kernels" "-DCP866_TO_KOI8R_BUFFER_KIB=$kib" cp866-to-koi8r
    done
done

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "inputs: ${size_mib} MiB each; median of $runs interleaved rounds; MiB/s"
for input in "$random" "$text"; do
    for mode in null file pipe pipe_in; do
        # The command for a build, with BIN standing for its program.
        case $mode in
            null) template="BIN < '$input' > /dev/null" where="from a file to /dev/null" ;;
            file) template="BIN < '$input' > '$data/out.bin'" where="from a file to a file" ;;
            pipe) template="BIN < '$input' | cat > /dev/null" where="from a file into a pipe to cat" ;;
            pipe_in) template="cat < '$input' | BIN > /dev/null" where="from cat through a pipe to /dev/null" ;;
        esac
        echo
        echo "### $(basename "$input") $where"
        echo
        echo "| kernels | $(printf '%s KiB | ' "${sizes[@]}")"
        echo "|---|$(printf -- '---:|%.0s' "${sizes[@]}")"
        for kernels in "${kernel_sets[@]}"; do
            declare -A samples=()
            for ((round = 0; round < runs; round++)); do
                # A new order each round, as in run.sh.
                for kib in $(printf '%s\n' "${sizes[@]}" | shuf); do
                    [[ $mode == file ]] && fresh_output_file
                    samples[$kib]+=" $(seconds_for "${template/BIN/"'$work/buffer-$kernels-$kib/cp866-to-koi8r'"}")"
                done
            done
            row="| $kernels |"
            for kib in "${sizes[@]}"; do
                # shellcheck disable=SC2086  # the samples are split on purpose
                seconds=$(median ${samples[$kib]})
                row+=" $(awk -v s="$seconds" -v mib="$size_mib" 'BEGIN { printf "%.0f", mib / s }') |"
            done
            echo "$row"
            unset samples
        done
    done
done
rm -f "$data/out.bin"

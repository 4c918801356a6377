#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput of cp866-to-koi8r and koi8r-to-cp866 next to tr, cat and a
# per-byte stdio loop, on random bytes and on CP866 text, from a file to
# /dev/null, to a file and into a pipe; time against cat and dd over a sweep
# of input sizes, through pipes at either end, and at start-up; plus peak
# memory on a long stream, a microbenchmark of each kernel, and the mapped
# way in against read(2) in each page-cache state (bench/page_cache.sh, which
# sets the states up itself).
#
#   bench/run.sh            # 256 MiB inputs, 5 runs each, medians
#   BENCH_SIZE_MIB=64 BENCH_RUNS=3 BENCH_SWEEP_SIZES="4K 1M 64M" bench/run.sh
#
# Needs bash, coreutils, awk, iconv, setarch, /usr/bin/time (Debian package "time"),
# cmake, a C++ compiler and Google Benchmark (libbenchmark-dev).
set -euo pipefail

source "$(dirname "$0")/common.sh"

# --- builds: the real programs, and three with fewer kernels to show the
# paths that other CPUs take.
echo "building..."
build all all "" cp866-to-koi8r koi8r-to-cp866 getchar_loop translate_run_bench
build avx512bw avx512bw "" cp866-to-koi8r
build avx2 avx2 "" cp866-to-koi8r
build scalar scalar "" cp866-to-koi8r
cmake -S "$root" -B "$work/static" -DCMAKE_BUILD_TYPE=Release -DCP866_TO_KOI8R_BUILD_TESTS=OFF \
    -DCP866_TO_KOI8R_STATIC=ON >/dev/null
cmake --build "$work/static" -j --target cp866-to-koi8r >/dev/null
filter=$work/all/cp866-to-koi8r

# --- tr's two sets, the second made by the filter itself from the first, so
# both always follow the program's own table.
upper_half=$(for ((b = 128; b < 256; b++)); do printf '\\%03o' "$b"; done)
mapped=$(printf "$upper_half" | "$filter" | od -An -v -to1 | tr -s ' \n' '\\\\' | sed 's/\\$//')
tr_command="LC_ALL=C tr '$upper_half' '$mapped'"
if ! printf "$upper_half" | bash -c "$tr_command" | cmp -s - <(printf "$upper_half" | "$filter"); then
    echo "bench: tr does not reproduce the filter's mapping" >&2
    exit 1
fi

names=("cp866-to-koi8r" "koi8r-to-cp866" "cp866-to-koi8r, AVX-512BW build"
    "cp866-to-koi8r, AVX2 build" "cp866-to-koi8r, portable build"
    "LC_ALL=C tr" "cat" "getchar/putchar loop")
commands=("'$filter'" "'$work/all/koi8r-to-cp866'" "'$work/avx512bw/cp866-to-koi8r'"
    "'$work/avx2/cp866-to-koi8r'" "'$work/scalar/cp866-to-koi8r'"
    "$tr_command" "cat" "'$work/all/bench/getchar_loop'")

echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "inputs: ${size_mib} MiB each; median of $runs runs"

# Each command once to warm the caches, then $runs rounds in which every
# command runs once, so that a machine that speeds up or slows down over the
# minutes of a run weighs on all of them alike; the median of each is kept.
report() {  # input file, where output goes ("null", "file" or "pipe")
    local input=$1 mode=$2 i round tr_seconds="" cat_seconds=""
    local shell_commands=() samples=() results=()
    local destination where
    case $mode in
        null) destination="> /dev/null" where=/dev/null ;;
        file) destination="> '$data/out.bin'" where="a file" ;;
        pipe) destination="| cat > /dev/null" where="a pipe into cat" ;;
    esac
    for i in "${!commands[@]}"; do
        shell_commands+=("${commands[$i]} < '$input' $destination")
        bash -c "${shell_commands[$i]}"
        samples+=("")
    done
    for ((round = 0; round < runs; round++)); do
        # A new order each round, so that no command always follows the same
        # one: on some machines a run after a long one is slower.
        for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
            [[ $mode == file ]] && fresh_output_file
            samples[i]+=" $(seconds_for "${shell_commands[$i]}")"
        done
    done
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086  # the samples are split on purpose
        results+=("$(median ${samples[$i]})")
        [[ ${names[$i]} == "LC_ALL=C tr" ]] && tr_seconds=${results[$i]}
        [[ ${names[$i]} == "cat" ]] && cat_seconds=${results[$i]}
    done
    echo
    echo "### $(basename "$input"), standard output to $where"
    echo
    echo "| command | MiB/s | throughput vs tr | time vs cat |"
    echo "|---|---:|---:|---:|"
    for i in "${!commands[@]}"; do
        awk -v name="${names[$i]}" -v s="${results[$i]}" -v tr="$tr_seconds" -v cat="$cat_seconds" \
            -v mib="$size_mib" 'BEGIN { printf "| %s | %.0f | %.2fx | %.2fx |\n", name, mib / s, tr / s, s / cat }'
    done
}

for mode in null file pipe; do
    report "$random" $mode
    report "$text" $mode
done
rm -f "$data/out.bin"

# --- against cat and dd, as the median of per-round time ratios: a sweep
# of input sizes from a file to /dev/null and to a file, the pipe cases at
# both ends, and start-up on empty input.
sweep_sizes=${BENCH_SWEEP_SIZES:-"4K 64K 1M 16M 256M 1G"}
bytes_of() {  # 4K, 1M, 1G...
    local n=${1%[KMG]}
    case $1 in
        *K) echo $((n << 10)) ;; *M) echo $((n << 20)) ;; *G) echo $((n << 30)) ;; *) echo "$n" ;;
    esac
}
echo
echo "### time against cat (and dd bs=1M into a file), median of per-round ratios over $runs rounds"
echo
echo "| random input | to /dev/null: filter / cat | to a file: filter / cat | to a file: filter / dd bs=1M |"
echo "|---|---:|---:|---:|"
for size in $sweep_sizes; do
    input=$(random_file "$(bytes_of "$size")")
    null_ratio=$(median_ratios "cat < '$input' > /dev/null" "'$filter' < '$input' > /dev/null")
    file_cat=$(median_ratios "cat < '$input' > '$data/out.bin'" \
        "'$filter' < '$input' > '$data/out.bin'")
    file_dd=$(median_ratios "dd if='$input' of='$data/out.bin' bs=1M status=none" \
        "'$filter' < '$input' > '$data/out.bin'")
    printf '| %s | %.2fx | %.2fx | %.2fx |\n' "$size" "$null_ratio" "$file_cat" "$file_dd"
done
rm -f "$data/out.bin"

pipe_input=$(random_file $((256 << 20)))
read -r pipe_out pipe_in back_out back_in < <(median_ratios \
    "cat < '$pipe_input' | cat > /dev/null" \
    "'$filter' < '$pipe_input' | cat > /dev/null" \
    "cat < '$pipe_input' | '$filter' > /dev/null" \
    "'$work/all/koi8r-to-cp866' < '$pipe_input' | cat > /dev/null" \
    "cat < '$pipe_input' | '$work/all/koi8r-to-cp866' > /dev/null")
echo
echo "| 256 MiB through a pipe, time against cat \| cat | cp866-to-koi8r | koi8r-to-cp866 |"
echo "|---|---:|---:|"
printf '| file → filter → pipe → cat | %.2fx | %.2fx |\n' "$pipe_out" "$back_out"
printf '| cat → pipe → filter → /dev/null | %.2fx | %.2fx |\n' "$pipe_in" "$back_in"

: >"$data/empty"
start_runs=$((runs * 20))
read -r startup static_startup < <(runs=$start_runs median_ratios \
    "cat < '$data/empty' > /dev/null" "'$filter' < '$data/empty' > /dev/null" \
    "'$work/static/cp866-to-koi8r' < '$data/empty' > /dev/null")
printf '\nstart-up on empty input, median of %d rounds: %.2fx the time of cat, %.2fx linked statically\n' \
    "$start_runs" "$startup" "$static_startup"

# --- memory: peak resident set for a short and a long stream, the long one
# made on the fly from the random input and never stored. Address space
# randomisation is turned off for these runs (setarch -R): otherwise the
# figure moves by some 100 KiB from run to run with where the libraries land.
peak_kib() {  # bytes
    local repeats=$((($1 + (size_mib << 20) - 1) / (size_mib << 20)))
    # head stops the copies early; that is not a failure of the run.
    { for ((i = 0; i < repeats; i++)); do cat "$random" || break; done; } 2>/dev/null |
        head -c "$1" | setarch -R /usr/bin/time -f '%M' "$filter" 2>&1 >/dev/null || true
}
small=$(peak_kib $((16 << 20)))
large=$(peak_kib $((2 << 30)))
echo
echo "peak resident memory: 16 MiB input ${small} KiB, 2 GiB input ${large} KiB"

echo
echo "### kernels alone (Google Benchmark)"
"$work/all/bench/translate_run_bench" --benchmark_min_time=0.5 2>&1

echo
echo "### the mapped way in, in each page-cache state"
"$root/bench/page_cache.sh"

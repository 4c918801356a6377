#!/usr/bin/env bash
# Throughput of cp866-to-koi8r next to tr, cat and a per-byte stdio loop, on
# random bytes and on CP866 text, plus its peak memory on a long stream and a
# microbenchmark of each kernel.
#
#   bench/run.sh            # 256 MiB inputs, 5 runs each, medians
#   BENCH_SIZE_MIB=64 BENCH_RUNS=3 bench/run.sh
#
# Needs bash, coreutils, awk, iconv, setarch, /usr/bin/time (Debian package "time"),
# cmake, a C++ compiler and Google Benchmark (libbenchmark-dev).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK_DIR:-$root/build-bench}
size_mib=${BENCH_SIZE_MIB:-256}
runs=${BENCH_RUNS:-5}
data=$work/data
mkdir -p "$data"

for tool in cmake iconv setarch /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

# --- builds: the real program, and two with fewer kernels to show the paths
# that other CPUs take.
build() {  # name, kernels, targets...
    local name=$1 kernels=$2
    shift 2
    cmake -S "$root" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF -DCP866_TO_KOI8R_BUILD_BENCH=ON \
        -DCP866_TO_KOI8R_KERNELS="$kernels" >/dev/null
    cmake --build "$work/$name" -j --target "$@" >/dev/null
}
echo "building..."
build all all cp866-to-koi8r getchar_loop translate_run_bench
build avx2 avx2 cp866-to-koi8r
build scalar scalar cp866-to-koi8r
filter=$work/all/cp866-to-koi8r

# --- inputs
random=$data/random.bin
text=$data/text.cp866
if [[ ! -f $random || $(stat -c %s "$random") -ne $((size_mib << 20)) ]]; then
    echo "making ${size_mib} MiB of random bytes..."
    head -c "$((size_mib << 20))" /dev/urandom >"$random"
fi
if [[ ! -f $text || $(stat -c %s "$text") -ne $((size_mib << 20)) ]]; then
    echo "making ${size_mib} MiB of CP866 text..."
    iconv -f UTF-8 -t CP866 >"$data/paragraph.cp866" <<'PROSE'
Архив отдела кадров, 1993 год. Файл PERSONAL.TXT, версия 2.1 (MS-DOS).
В соответствии с приказом № 17 от 04.05.1993 сотрудники обязаны сдать
отчёты до 15:00 пятницы. Контакт: Сергей Ёлкин, тел. 123-45-67, e-mail
elkin@example.org. Ошибка E_FAIL (код 0x80004005) возникает, если диск
переполнен; проверьте свободное место командой CHKDSK C: /F и повторите.
Съешь же ещё этих мягких французских булок, да выпей чаю. The quick brown
fox jumps over the lazy dog. Широкая электрификация южных губерний даст
мощный толчок подъёму сельского хозяйства.
PROSE
    cp "$data/paragraph.cp866" "$data/grow.cp866"
    while (($(stat -c %s "$data/grow.cp866") < (size_mib << 20))); do
        cat "$data/grow.cp866" "$data/grow.cp866" >"$data/grow2.cp866"
        mv "$data/grow2.cp866" "$data/grow.cp866"
    done
    head -c "$((size_mib << 20))" "$data/grow.cp866" >"$text"
    rm -f "$data/grow.cp866"
fi

# --- tr's two sets, the second made by the filter itself from the first, so
# both always follow the program's own table.
upper_half=$(for ((b = 128; b < 256; b++)); do printf '\\%03o' "$b"; done)
mapped=$(printf "$upper_half" | "$filter" | od -An -v -to1 | tr -s ' \n' '\\\\' | sed 's/\\$//')
tr_command="LC_ALL=C tr '$upper_half' '$mapped'"
if ! printf "$upper_half" | bash -c "$tr_command" | cmp -s - <(printf "$upper_half" | "$filter"); then
    echo "bench: tr does not reproduce the filter's mapping" >&2
    exit 1
fi

# --- timing: wall time of one run of a shell command, in seconds.
seconds_for() {
    local start end
    start=$EPOCHREALTIME
    bash -c "$1"
    end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

median() {  # numbers...
    printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"
}

names=("cp866-to-koi8r" "cp866-to-koi8r, AVX2 build" "cp866-to-koi8r, portable build"
    "LC_ALL=C tr" "cat" "getchar/putchar loop")
commands=("'$filter'" "'$work/avx2/cp866-to-koi8r'" "'$work/scalar/cp866-to-koi8r'"
    "$tr_command" "cat" "'$work/all/bench/getchar_loop'")

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
flags=$(grep -m1 '^flags' /proc/cpuinfo)
level=portable
[[ $flags == *" avx2"* ]] && level=AVX2
[[ $flags == *" avx512bw"* ]] && level=AVX-512BW
echo
echo "CPU: $cpu ($(nproc) threads), widest kernel: $level"
echo "inputs: ${size_mib} MiB each; median of $runs runs"

# Each command once to warm the caches, then $runs rounds in which every
# command runs once, so that a machine that speeds up or slows down over the
# minutes of a run weighs on all of them alike; the median of each is kept.
report() {  # input file, how output leaves ("file" or "pipe")
    local input=$1 mode=$2 i round tr_seconds="" cat_seconds=""
    local shell_commands=() samples=() results=()
    for i in "${!commands[@]}"; do
        if [[ $mode == pipe ]]; then
            shell_commands+=("${commands[$i]} < '$input' | cat > /dev/null")
        else
            shell_commands+=("${commands[$i]} < '$input' > /dev/null")
        fi
        bash -c "${shell_commands[$i]}"
        samples+=("")
    done
    for ((round = 0; round < runs; round++)); do
        for i in "${!commands[@]}"; do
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
    echo "### $(basename "$input"), standard output to $([[ $mode == pipe ]] && echo "a pipe into cat" || echo /dev/null)"
    echo
    echo "| command | MiB/s | throughput vs tr | time vs cat |"
    echo "|---|---:|---:|---:|"
    for i in "${!commands[@]}"; do
        awk -v name="${names[$i]}" -v s="${results[$i]}" -v tr="$tr_seconds" -v cat="$cat_seconds" \
            -v mib="$size_mib" 'BEGIN { printf "| %s | %.0f | %.2fx | %.2fx |\n", name, mib / s, tr / s, s / cat }'
    done
}

report "$random" file
report "$text" file
report "$random" pipe
report "$text" pipe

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

# SPDX-License-Identifier: MIT
# Shared by the benchmark scripts: settings, builds, inputs and timing.
# Sourced, not run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${BENCH_WORK_DIR:-$root/build-bench}
size_mib=${BENCH_SIZE_MIB:-256}
runs=${BENCH_RUNS:-5}
data=$work/data
mkdir -p "$data"

for tool in cmake iconv setarch /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

# A release build in $work/NAME with the given kernels and extra compiler
# flags, of the given targets only.
build() {  # name, kernels, extra compiler flags, targets...
    local name=$1 kernels=$2 flags=$3
    shift 3
    cmake -S "$root" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF -DCP866_TO_KOI8R_BUILD_BENCH=ON \
        -DCP866_TO_KOI8R_KERNELS="$kernels" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
    cmake --build "$work/$name" -j --target "$@" >/dev/null
}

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

# --- timing: wall time of one run of a shell command, in seconds. The
# command runs in this shell, which its callers' $(...) has already forked,
# so that a new shell's start (some milliseconds, and noisy) is not timed
# with it; what it changes, such as the folder, goes with that subshell. As
# before, a command that fails is timed all the same.
seconds_for() {
    local start end
    start=$EPOCHREALTIME
    eval "$1" || :
    end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

# Before each timed run into a file: the last run's output is removed and
# everything written so far is flushed to disk, so that no run pays for the
# write-back of another's output.
fresh_output_file() {
    rm -f "$data/out.bin"
    sync
}

median() {  # numbers...
    printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"
}

# Times each of the named commands over $runs rounds, calling `prepare`
# before each run, and prints one median in seconds per command.
time_rounds() {  # prepare function, shell commands...
    local prepare=$1 i round
    shift
    local commands=("$@")
    local -a samples=()
    for ((round = 0; round < runs; round++)); do
        for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
            "$prepare"
            samples[i]+=" $(seconds_for "${commands[$i]}")"
        done
    done
    for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086  # the samples are split on purpose
        median ${samples[$i]}
    done
}

# The median over $runs interleaved rounds of the per-round ratio of each
# command's time to the first one's, after one warm-up run of each: one
# round runs every command once, in a new order each time, so that a
# machine that drifts weighs on every ratio alike. Prints the ratios,
# separated by spaces, the first (1) left out. A command writing into
# "$data/out.bin" gets a fresh file each time.
median_ratios() {  # shell commands...
    local commands=("$@") round i first
    local -a ratios=()
    for i in "${!commands[@]}"; do
        bash -c "${commands[$i]}"
        ratios[i]=""
    done
    for ((round = 0; round < runs; round++)); do
        local -a times=()
        for i in $(shuf -i "0-$((${#commands[@]} - 1))"); do
            [[ ${commands[$i]} == *"$data/out.bin"* ]] && fresh_output_file
            times[i]=$(seconds_for "${commands[$i]}")
        done
        first=${times[0]}
        for ((i = 1; i < ${#commands[@]}; i++)); do
            ratios[i]+=" $(awk -v a="${times[$i]}" -v b="$first" 'BEGIN { printf "%.4f", a / b }')"
        done
    done
    local out=()
    for ((i = 1; i < ${#commands[@]}; i++)); do
        # shellcheck disable=SC2086  # the samples are split on purpose
        out+=("$(median ${ratios[$i]})")
    done
    echo "${out[*]}"
}

# A file of random bytes of the given size, made once and kept.
random_file() {  # bytes
    local path=$data/random-$1.bin
    if [[ ! -f $path || $(stat -c %s "$path") -ne $1 ]]; then
        head -c "$1" /dev/urandom >"$path"
    fi
    echo "$path"
}

# What the figures were measured on.
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
flags=$(grep -m1 '^flags' /proc/cpuinfo)
# (if, not &&: the file's last command is its status when sourced, and the
# scripts stop on a failed one.)
level=portable
if [[ $flags == *" avx512bw"* && $flags == *" avx512vbmi"* ]]; then
    level="AVX-512 VBMI"
elif [[ $flags == *" avx512bw"* ]]; then
    level=AVX-512BW
elif [[ $flags == *" avx2"* ]]; then
    level=AVX2
fi

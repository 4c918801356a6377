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

# --- timing: wall time of one run of a shell command, in seconds.
seconds_for() {
    local start end
    start=$EPOCHREALTIME
    bash -c "$1"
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

# What the figures were measured on.
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
flags=$(grep -m1 '^flags' /proc/cpuinfo)
level=portable
[[ $flags == *" avx2"* ]] && level=AVX2
[[ $flags == *" avx512bw"* ]] && level=AVX-512BW
[[ $flags == *" avx512bw"* && $flags == *" avx512vbmi"* ]] && level="AVX-512 VBMI"

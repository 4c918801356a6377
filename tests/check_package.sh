#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian and RPM packages, the static binary archive and the source
# archive twice, each time in a new build folder, and checks them:
#   - each package is byte for byte the same from both builds;
#   - the .deb: lintian finds no error, no warning and no hardening tag;
#     the RPM: rpmlint finds no error and no warning (packaging/rpmlintrc
#     says what it may report and why);
#   - hardening-check finds every protection the toolchain can give;
#   - each holds both programs, their compressed manual pages in English
#     and in Russian, the catalogue of the Russian messages, the chart,
#     the completions for bash (a file each program's name, the second a
#     link) and zsh (where that distribution's zsh looks), the licence
#     (copyright file or %license) and the changelog; its version
#     is the project's, its licence MIT, its dependencies worked out from the
#     binaries;
#   - the programs it carries convert the shipped sample as they should;
#   - the binary archive holds exactly its members, statically linked and
#     hardened programs that convert, round-trip and convert in place inside
#     an empty chroot (as root; said and skipped otherwise);
#   - the source archive holds exactly the files kept in git, and builds and
#     passes its tests, extracted on its own, by the README's Quick start.
#   tests/check_package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check_package: $*" >&2
    exit 1
}

# Time stamps in the packages come from the last commit, so that every build
# of one commit gives the same bytes.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

for n in 1 2; do
    # Built for the prefix the packages install to, so that the programs look
    # for their catalogues where the packages put them.
    cmake -S "$root" -B "$work/build-$n" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build-$n" -j "$(nproc)" >/dev/null
    (cd "$work/build-$n" && cpack -G "DEB;RPM" -B "$work/out-$n" >/dev/null)
    (cd "$work/build-$n" && cpack --config CPackSourceConfig.cmake -B "$work/source-$n" >/dev/null)
    cmake -S "$root" -B "$work/static-build-$n" -DCMAKE_BUILD_TYPE=Release \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF -DCP866_TO_KOI8R_STATIC=ON >/dev/null
    cmake --build "$work/static-build-$n" -j "$(nproc)" >/dev/null
    (cd "$work/static-build-$n" && cpack -G TGZ -B "$work/static-$n" >/dev/null)
done
expected_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
[[ $changelog_version == "$expected_version" ]] ||
    fail "changelog's newest entry is $changelog_version, project says $expected_version"

# The one package of a kind from the first build, after checking that the
# second build made the same bytes.
reproducible_package() {  # extension, [output folder's name without its number]
    local package again folder=${2:-out}
    package=$(find "$work/$folder-1" -maxdepth 1 -name "*.$1" | head -n 1)
    again=$(find "$work/$folder-2" -maxdepth 1 -name "*.$1" | head -n 1)
    [[ -n $package && -n $again ]] || fail "cpack made no .$1"
    cmp -s "$package" "$again" || fail "two builds of one commit gave different .$1 packages"
    echo "reproducible: two builds give the same $(stat -c %s "$package") bytes" \
        "of $(basename "$package")" >&2
    echo "$package"
}

# Every path in the listing, or fail naming the first that is missing.
expect_paths() {  # listing, paths...
    local listing=$1 path
    shift
    for path in "$@"; do
        grep -qF " $path" <<<"$listing" || fail "$path missing"
    done
    if grep -qE '/usr/share/man/man1/[^ ]*\.1( |$)' <<<"$listing"; then
        fail "uncompressed manual page in the package"
    fi
}

# Control-flow protection reaches a program only when every object linked
# into it is marked for it; where the C library's own start files are not
# (Debian 12's are not), the linker drops the marking, whatever the compiler
# did, and that one check is waived.
hardening_waivers=()
if [[ $(dpkg --print-architecture) == amd64 || $(dpkg --print-architecture) == i386 ]]; then
    start_file=$(c++ -print-file-name=Scrt1.o)
    if ! readelf -n "$start_file" 2>/dev/null | grep -q 'IBT'; then
        hardening_waivers+=(--nocfprotection)
        echo "hardening-check: control-flow protection waived, $start_file is not marked for it"
    fi
fi

# The programs of an unpacked package: hardened, and converting the sample
# exactly as the build does, there and back.
check_programs() {  # unpacked root
    local bin=$1/usr/bin sample=$root/samples/sample-cp866.txt
    hardening-check --quiet "${hardening_waivers[@]}" "$bin/cp866-to-koi8r" \
        "$bin/koi8r-to-cp866" || fail "hardening-check finds the programs not hardened"
    gzip -t "$1/usr/share/man/man1/cp866-to-koi8r.1.gz"
    "$bin/cp866-to-koi8r" <"$sample" >"$work/packaged.txt"
    "$work/build-1/cp866-to-koi8r" <"$sample" >"$work/built.txt"
    cmp "$work/packaged.txt" "$work/built.txt"
    [[ $(stat -c %s "$work/packaged.txt") -eq $(stat -c %s "$sample") ]]
    "$bin/koi8r-to-cp866" <"$work/packaged.txt" | cmp - "$sample"
    "$bin/cp866-to-koi8r" --version | grep -qx "cp866-to-koi8r (cp866-to-koi8r) $expected_version" ||
        fail "the packaged program gives another version"
    gzip -t "$1/usr/share/man/ru/man1/cp866-to-koi8r.1.gz"
    msgunfmt "$1/usr/share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo" >/dev/null ||
        fail "the packaged Russian catalogue cannot be read"
    grep -qaF /usr/share/locale "$bin/cp866-to-koi8r" ||
        fail "the packaged program looks for its catalogues elsewhere than /usr/share/locale"
    check_bash_completion "$1/usr/share"
}

# The bash completion as packaged, loaded by either program's name, as the
# bash-completion package loads it, completes both programs.
check_bash_completion() {  # the share folder
    local program
    for program in cp866-to-koi8r koi8r-to-cp866; do
        bash --norc --noprofile -c 'source "$1" && complete -p cp866-to-koi8r koi8r-to-cp866' \
            - "$1/bash-completion/completions/$program" >/dev/null ||
            fail "the bash completion loaded as $program does not complete both programs"
    done
}

echo "=== .deb"
deb=$(reproducible_package deb)
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" \
    2> >(grep -v 'running with root privileges' >&2) || {
    cat "$work/lintian.txt"
    fail "lintian found errors or warnings"
}
if grep -E '^[EWI]: [^ ]+: hardening-' "$work/lintian.txt"; then
    fail "lintian finds the programs not hardened"
fi
echo "lintian: no error, no warning, no hardening tag"
expect_paths "$(dpkg-deb -c "$deb")" ./usr/bin/cp866-to-koi8r ./usr/bin/koi8r-to-cp866 \
    ./usr/share/man/man1/cp866-to-koi8r.1.gz \
    "./usr/share/man/man1/koi8r-to-cp866.1.gz -> cp866-to-koi8r.1.gz" \
    ./usr/share/man/ru/man1/cp866-to-koi8r.1.gz \
    "./usr/share/man/ru/man1/koi8r-to-cp866.1.gz -> cp866-to-koi8r.1.gz" \
    ./usr/share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo \
    ./usr/share/doc/cp866-to-koi8r/copyright ./usr/share/doc/cp866-to-koi8r/changelog.gz \
    ./usr/share/doc/cp866-to-koi8r/mapping.md \
    ./usr/share/bash-completion/completions/cp866-to-koi8r \
    "./usr/share/bash-completion/completions/koi8r-to-cp866 -> cp866-to-koi8r" \
    ./usr/share/zsh/vendor-completions/_cp866-to-koi8r
version=$(dpkg-deb -f "$deb" Version)
[[ $version == "$expected_version" ]] || fail "version $version, project says $expected_version"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
# The C library alone: each library more is loaded and bound at every start,
# and the C++ runtime with its two companions made start-up a third slower.
for program in cp866-to-koi8r koi8r-to-cp866; do
    needed=$(readelf -d "$work/build-1/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [[ $needed == libc.so.6 ]] || fail "$program needs more than the C library: $needed"
done
echo "Depends: $depends"
dpkg-deb -x "$deb" "$work/deb-root"
check_programs "$work/deb-root"

echo "=== .rpm"
rpm=$(reproducible_package rpm)
rpmlint -c "$root/packaging/rpmlint.toml" -r "$root/packaging/rpmlintrc" "$rpm" \
    >"$work/rpmlint.txt" 2>&1 || true
grep -q ' 0 errors, 0 warnings' "$work/rpmlint.txt" || {
    cat "$work/rpmlint.txt"
    fail "rpmlint found errors or warnings"
}
echo "rpmlint: no error, no warning"
expect_paths "$(rpm -qlvp "$rpm")" /usr/bin/cp866-to-koi8r /usr/bin/koi8r-to-cp866 \
    /usr/share/man/man1/cp866-to-koi8r.1.gz \
    "/usr/share/man/man1/koi8r-to-cp866.1.gz -> cp866-to-koi8r.1.gz" \
    /usr/share/man/ru/man1/cp866-to-koi8r.1.gz \
    "/usr/share/man/ru/man1/koi8r-to-cp866.1.gz -> cp866-to-koi8r.1.gz" \
    /usr/share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo \
    /usr/share/licenses/cp866-to-koi8r/LICENSE /usr/share/doc/cp866-to-koi8r/changelog \
    /usr/share/doc/cp866-to-koi8r/mapping.md /usr/share/bash-completion/completions/cp866-to-koi8r \
    "/usr/share/bash-completion/completions/koi8r-to-cp866 -> cp866-to-koi8r" \
    /usr/share/zsh/site-functions/_cp866-to-koi8r
rpm -qp --licensefiles "$rpm" | grep -qx /usr/share/licenses/cp866-to-koi8r/LICENSE ||
    fail "the licence is not marked %license"
rpm -qp --queryformat '[%{FILELANGS} %{FILENAMES}\n]' "$rpm" |
    grep -qx 'ru /usr/share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo' ||
    fail "the Russian catalogue is not marked %lang(ru)"
[[ $(rpm -qp --queryformat '%{VERSION} %{LICENSE}' "$rpm") == "$expected_version MIT" ]] ||
    fail "version or licence wrong: $(rpm -qp --queryformat '%{VERSION} %{LICENSE}' "$rpm")"
requires=$(rpm -qp --requires "$rpm")
grep -q '^libc\.so\.6' <<<"$requires" || fail "Requires lacks libc.so.6: $requires"
rpm -qp --changelog "$rpm" | grep -q -- "- $expected_version-" ||
    fail "the RPM changelog lacks $expected_version"
echo "Requires: $(grep -c . <<<"$requires") entries, libc.so.6 among them"
mkdir "$work/rpm-root"
(cd "$work/rpm-root" && rpm2cpio "$rpm" | cpio -idm --quiet)
check_programs "$work/rpm-root"
# The member list of an archive, one path a line, without the top folder.
archive_members() {  # archive
    tar -tzf "$1" | sed 's|^[^/]*/||' | grep -v -e '^$' -e '/$' | sort
}

# Every member owned by 0:0 and dated SOURCE_DATE_EPOCH.
expect_fixed_members() {  # archive
    local wrong
    wrong=$(tar -tvzf "$1" --numeric-owner --full-time |
        awk -v when="$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" \
            '($2 != "0/0" || $4 " " $5 != when) && ++n <= 3')
    [[ -z $wrong ]] || fail "$(basename "$1"): members not owned by 0:0 at SOURCE_DATE_EPOCH: $wrong"
}

echo "=== static binary archive"
archive=$(reproducible_package tar.gz static)
expect_fixed_members "$archive"
expected_members=$(printf '%s\n' bin/cp866-to-koi8r bin/koi8r-to-cp866 \
    share/doc/cp866-to-koi8r/LICENSE share/doc/cp866-to-koi8r/README.md \
    share/doc/cp866-to-koi8r/mapping.md share/man/man1/cp866-to-koi8r.1 \
    share/man/man1/koi8r-to-cp866.1 share/man/ru/man1/cp866-to-koi8r.1 \
    share/man/ru/man1/koi8r-to-cp866.1 share/locale/ru/LC_MESSAGES/cp866-to-koi8r.mo \
    share/bash-completion/completions/cp866-to-koi8r \
    share/bash-completion/completions/koi8r-to-cp866 share/zsh/site-functions/_cp866-to-koi8r |
    sort)
[[ $(archive_members "$archive") == "$expected_members" ]] ||
    fail "binary archive members: $(archive_members "$archive" | tr '\n' ' ')"
mkdir "$work/static-root"
tar -xzf "$archive" -C "$work/static-root" --strip-components=1
check_bash_completion "$work/static-root/share"
static_bin=$work/static-root/bin
for program in cp866-to-koi8r koi8r-to-cp866; do
    file "$static_bin/$program" | grep -Eq 'static-pie linked|statically linked' ||
        fail "$program is not statically linked: $(file -b "$static_bin/$program")"
done
# hardening-check reads the stack protector and FORTIFY from a program's
# dynamic imports, and takes a static-pie (which has no interpreter) for a
# library: those three are waived there and read from the unstripped build
# instead, where the canary and the stack probes show in the code and the
# checked C library functions are linked in only if the program calls them.
hardening-check --quiet "${hardening_waivers[@]}" --nopie --nostackprotector --nofortify \
    "$static_bin/cp866-to-koi8r" "$static_bin/koi8r-to-cp866" ||
    fail "hardening-check finds the static programs not hardened"
unstripped=$work/static-build-1/cp866-to-koi8r
[[ $(readelf -h "$unstripped" | awk '/Type:/ { print $2 }') == DYN ]] ||
    file "$unstripped" | grep -q 'statically linked' || fail "the static program is not position-independent"
# enter_place holds a path on the stack: a buffer the strong protector
# guards with a canary, and a frame past a page, which stack clash
# protection probes.
guarded_code=$(objdump -dC --no-show-raw-insn "$unstripped" |
    awk '/^[0-9a-f]+ <enter_place\(/ { f = 1 } f && /^$/ { f = 0 } f')
grep -q '__stack_chk_fail' <<<"$guarded_code" || fail "no stack protector in the static program"
grep -Eq 'or[a-z]* +\$0x0,\(%[re]sp\)|str +xzr, \[sp' <<<"$guarded_code" ||
    [[ $(dpkg --print-architecture) != amd64 ]] || fail "no stack clash probes in the static program"
linked_symbols=$(nm "$unstripped")
grep -Eq ' T __(fprintf|snprintf|read)_chk$' <<<"$linked_symbols" ||
    fail "no FORTIFY checks in the static program"
echo "static: $(basename "$archive"), $(stat -c %s "$archive") bytes; programs $(stat -c %s \
    "$static_bin/cp866-to-koi8r") bytes each, static, hardened"
if [[ $(id -u) -eq 0 ]]; then
    # Nothing in the chroot but the programs and the files they work on: no
    # loader, no library, no /proc, no /dev.
    jail=$work/empty-root
    mkdir "$jail"
    cp "$static_bin/cp866-to-koi8r" "$static_bin/koi8r-to-cp866" "$jail/"
    cp "$root/samples/sample-cp866.txt" "$jail/sample.txt"
    cp "$jail/sample.txt" "$jail/in-place.txt"
    chroot "$jail" /cp866-to-koi8r /sample.txt >"$work/jail-out.txt"
    cmp "$work/jail-out.txt" "$work/packaged.txt" || fail "the static program converts otherwise"
    chroot "$jail" /koi8r-to-cp866 <"$work/jail-out.txt" | cmp - "$root/samples/sample-cp866.txt" ||
        fail "the static programs do not round-trip"
    chroot "$jail" /cp866-to-koi8r -i /in-place.txt
    cmp "$jail/in-place.txt" "$work/packaged.txt" || fail "the static program converts otherwise in place"
    chroot "$jail" /koi8r-to-cp866 --in-place /in-place.txt
    cmp "$jail/in-place.txt" "$root/samples/sample-cp866.txt" ||
        fail "the static programs do not round-trip in place"
    [[ $(find "$jail" | wc -l) -eq 5 ]] || fail "something was left in the chroot: $(find "$jail")"
    echo "static: converts, round-trips and converts in place in an empty chroot"
else
    echo "static: the empty chroot needs root, not tried"
fi

echo "=== source archive"
source_archive=$(reproducible_package tar.gz source)
expect_fixed_members "$source_archive"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    diff <(git -C "$root" ls-files | sort) <(archive_members "$source_archive") >&2 ||
        fail "the source archive does not hold exactly the files kept in git"
    echo "source: $(basename "$source_archive") holds exactly the $(git -C "$root" ls-files | wc -l) files kept in git"
fi
# Extracted where no .git is above it, the README's two Quick start commands
# build, convert and pass the tests.
fresh=$(mktemp -d /tmp/cp866-to-koi8r-source-XXXXXX)
trap 'rm -rf "$work" "$fresh"' EXIT
tar -xzf "$source_archive" -C "$fresh"
source_tree=$(find "$fresh" -mindepth 1 -maxdepth 1 -type d)
! git -C "$source_tree" rev-parse --git-dir >/dev/null 2>&1 || fail "a .git above $source_tree"
quick_start=$(awk '/^## Quick start/ { s = 1; next } s && /^```/ { if (i) exit; i = 1; next } i' \
    "$source_tree/README.md")
[[ $(grep -c . <<<"$quick_start") -eq 2 ]] || fail "the README's Quick start is not two commands"
while IFS= read -r command; do
    echo "+ $command"
    (cd "$source_tree" && bash -c "$command") >"$work/quick-start.log" 2>&1 || {
        tail -n 30 "$work/quick-start.log"
        fail "from the source archive: $command"
    }
done <<<"$quick_start"
grep -q 'tests passed, 0 tests failed' "$work/quick-start.log" ||
    fail "the source archive's tests did not run"
echo "source: the Quick start builds, converts and passes its tests from the archive alone"

echo "check_package: ok"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian and RPM packages twice, each time in a new build folder,
# and checks them:
#   - each package is byte for byte the same from both builds;
#   - the .deb: lintian finds no error, no warning and no hardening tag;
#     the RPM: rpmlint finds no error and no warning (packaging/rpmlintrc
#     says what it may report and why);
#   - hardening-check finds every protection the toolchain can give;
#   - each holds both programs, their compressed manual pages, the chart,
#     the licence (copyright file or %license) and the changelog; its version
#     is the project's, its licence MIT, its dependencies worked out from the
#     binaries;
#   - the programs it carries convert the shipped sample as they should.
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
    cmake -S "$root" -B "$work/build-$n" -DCMAKE_BUILD_TYPE=Release \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build-$n" -j "$(nproc)" >/dev/null
    (cd "$work/build-$n" && cpack -G "DEB;RPM" -B "$work/out-$n" >/dev/null)
done
expected_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
[[ $changelog_version == "$expected_version" ]] ||
    fail "changelog's newest entry is $changelog_version, project says $expected_version"

# The one package of a kind from the first build, after checking that the
# second build made the same bytes.
reproducible_package() {  # extension
    local package again
    package=$(find "$work/out-1" -maxdepth 1 -name "*.$1" | head -n 1)
    again=$(find "$work/out-2" -maxdepth 1 -name "*.$1" | head -n 1)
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
    "$bin/cp866-to-koi8r" --version | grep -qx "cp866-to-koi8r $expected_version" ||
        fail "the packaged program gives another version"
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
    ./usr/share/doc/cp866-to-koi8r/copyright ./usr/share/doc/cp866-to-koi8r/changelog.gz \
    ./usr/share/doc/cp866-to-koi8r/mapping.md
version=$(dpkg-deb -f "$deb" Version)
[[ $version == "$expected_version" ]] || fail "version $version, project says $expected_version"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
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
    /usr/share/licenses/cp866-to-koi8r/LICENSE /usr/share/doc/cp866-to-koi8r/changelog \
    /usr/share/doc/cp866-to-koi8r/mapping.md
rpm -qp --licensefiles "$rpm" | grep -qx /usr/share/licenses/cp866-to-koi8r/LICENSE ||
    fail "the licence is not marked %license"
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
echo "check_package: ok"

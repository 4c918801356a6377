#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package twice, each time in a new build folder, and checks
# it: the two .deb files are byte for byte the same, lintian finds no error,
# no warning and no hardening tag, hardening-check finds every protection the
# toolchain can give, the package holds both programs with their manual pages,
# the copyright file and the changelog, its version and Depends are right, and
# the programs it carries convert the shipped sample as they should.
#   tests/check_package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "check_package: $*" >&2
    exit 1
}

# Time stamps in the package come from the last commit, so that every build
# of one commit gives the same bytes.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

for n in 1 2; do
    cmake -S "$root" -B "$work/build-$n" -DCMAKE_BUILD_TYPE=Release \
        -DCP866_TO_KOI8R_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build-$n" -j "$(nproc)" >/dev/null
    (cd "$work/build-$n" && cpack -G DEB -B "$work/out-$n" >/dev/null)
done
package=$(find "$work/out-1" -maxdepth 1 -name '*.deb' | head -n 1)
again=$(find "$work/out-2" -maxdepth 1 -name '*.deb' | head -n 1)
[[ -n $package && -n $again ]] || fail "cpack made no .deb"
echo "package: $(basename "$package")"
cmp "$package" "$again" || fail "two builds of one commit gave different packages"
echo "reproducible: two builds give the same $(stat -c %s "$package") bytes"

lintian --fail-on error,warning --display-info "$package" >"$work/lintian.txt" \
    2> >(grep -v 'running with root privileges' >&2) || {
    cat "$work/lintian.txt"
    fail "lintian found errors or warnings"
}
if grep -E '^[EWI]: [^ ]+: hardening-' "$work/lintian.txt"; then
    fail "lintian finds the programs not hardened"
fi
echo "lintian: no error, no warning, no hardening tag"

contents=$(dpkg-deb -c "$package")
for path in ./usr/bin/cp866-to-koi8r ./usr/bin/koi8r-to-cp866 \
    ./usr/share/man/man1/cp866-to-koi8r.1.gz \
    "./usr/share/man/man1/koi8r-to-cp866.1.gz -> cp866-to-koi8r.1.gz" \
    ./usr/share/doc/cp866-to-koi8r/copyright ./usr/share/doc/cp866-to-koi8r/changelog.gz; do
    grep -qF " $path" <<<"$contents" || fail "$path missing"
done
if grep -qE ' ./usr/share/man/man1/[^ ]*\.1$' <<<"$contents"; then
    fail "uncompressed manual page in the package"
fi

expected_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")
version=$(dpkg-deb -f "$package" Version)
[[ $version == "$expected_version" ]] || fail "version $version, project says $expected_version"
changelog_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
[[ $changelog_version == "$expected_version" ]] ||
    fail "changelog's newest entry is $changelog_version, project says $expected_version"
depends=$(dpkg-deb -f "$package" Depends)
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
echo "Depends: $depends"

dpkg-deb -x "$package" "$work/root"
bin=$work/root/usr/bin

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
hardening-check "${hardening_waivers[@]}" "$bin/cp866-to-koi8r" "$bin/koi8r-to-cp866" ||
    fail "hardening-check finds the programs not hardened"
sample=$root/samples/sample-cp866.txt
gzip -t "$work/root/usr/share/man/man1/cp866-to-koi8r.1.gz"
"$bin/cp866-to-koi8r" <"$sample" >"$work/packaged.txt"
"$work/build-1/cp866-to-koi8r" <"$sample" >"$work/built.txt"
cmp "$work/packaged.txt" "$work/built.txt"
[[ $(stat -c %s "$work/packaged.txt") -eq $(stat -c %s "$sample") ]]
"$bin/koi8r-to-cp866" <"$work/packaged.txt" | cmp - "$sample"
echo "check_package: ok"

#!/usr/bin/env bash
# Builds the Debian package from a configured build folder and checks it: the
# files it holds, its Depends field, and that the program it carries converts
# the shipped sample exactly as the freshly built one does.
#   tests/check_package.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
package=$(find "$work/out" -maxdepth 1 -name '*.deb' | head -n 1)
[[ -n $package ]] || { echo "check_package: cpack made no .deb" >&2; exit 1; }
echo "package: $(basename "$package")"

contents=$(dpkg-deb -c "$package")
for path in ./usr/bin/cp866-to-koi8r ./usr/share/man/man1/cp866-to-koi8r.1.gz; do
    grep -q " $path\$" <<<"$contents" || { echo "check_package: $path missing" >&2; exit 1; }
done
if grep -q ' ./usr/share/man/man1/cp866-to-koi8r.1$' <<<"$contents"; then
    echo "check_package: uncompressed manual page in the package" >&2
    exit 1
fi

version=$(dpkg-deb -f "$package" Version)
expected_version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$root/CMakeLists.txt")
[[ $version == "$expected_version" ]] ||
    { echo "check_package: version $version, project says $expected_version" >&2; exit 1; }
depends=$(dpkg-deb -f "$package" Depends)
grep -q 'libc6' <<<"$depends" ||
    { echo "check_package: Depends lacks libc6: '$depends'" >&2; exit 1; }
echo "Depends: $depends"

dpkg-deb -x "$package" "$work/root"
gzip -t "$work/root/usr/share/man/man1/cp866-to-koi8r.1.gz"
"$work/root/usr/bin/cp866-to-koi8r" <"$root/samples/sample-cp866.txt" >"$work/packaged.txt"
"$build/cp866-to-koi8r" <"$root/samples/sample-cp866.txt" >"$work/built.txt"
cmp "$work/packaged.txt" "$work/built.txt"
[[ $(stat -c %s "$work/packaged.txt") -eq $(stat -c %s "$root/samples/sample-cp866.txt") ]]
echo "check_package: ok"

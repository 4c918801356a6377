#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each catalogue in po/ is whole and can be shown in every code page its
# language is written in:
#   - msgfmt --check passes it, each translation keeping its original's
#     conversions, with no message untranslated and none fuzzy;
#   - every message marked in the sources (xgettext, as the pot target runs
#     it) is in it, so that none falls back to English unseen;
#   - its translations convert into each code page of the language (for
#     Russian: KOI8-R and CP866) without a character lost, so that the C
#     library's conversion in such a locale has nothing to replace.
#   tests/check_catalogues.sh SOURCE_DIR
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$root"
fail() {
    echo "check_catalogues: $*" >&2
    exit 1
}
mapfile -t sources < <(find src -name '*.cpp' -o -name '*.hpp' | LC_ALL=C sort)
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ -o "$work/marked.pot" \
    "${sources[@]}"
code_pages_of() {
    case $1 in
        ru) echo KOI8-R CP866 ;;
        uk) echo KOI8-U CP1125 ;;
        *) echo "" ;;
    esac
}
while read -r language; do
    [[ $language =~ ^[a-z] ]] || continue
    catalogue=po/$language.po
    statistics=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$catalogue" 2>&1) ||
        fail "$catalogue: $statistics"
    echo "$catalogue: $statistics"
    if [[ $statistics == *untranslated* || $statistics == *fuzzy* ]]; then
        fail "$catalogue is not whole: $statistics"
    fi
    msgcmp "$catalogue" "$work/marked.pot" || fail "$catalogue lacks messages the sources mark"
    for code_page in $(code_pages_of "$language"); do
        msgconv --to-code="$code_page" "$catalogue" -o /dev/null ||
            fail "$catalogue cannot be shown in $code_page"
    done
done <po/LINGUAS

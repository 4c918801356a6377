#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two manual pages of the programs, in two languages, describe the same
# options and the same exit statuses: every option and every exit status
# that one page gives a paragraph of its own (a .TP tag), and every long
# option it names anywhere, the other does too.
#   tests/check_man_pages_agree.sh PAGE OTHER_PAGE
set -euo pipefail

# The tags of the page's tagged paragraphs, one a line, without escapes.
tags() {
    awk 'tagged { print; tagged = 0; next } /^\.TP/ { tagged = 1 }' "$1" | sed 's/\\//g'
}
# The options that have a paragraph of their own, one a line, sorted.
options_described() {
    tags "$1" | grep -oE '(^|[ "])--?[a-z][a-z-]*' | sed 's/^[ "]//' | LC_ALL=C sort -u
}
# The long options named anywhere.
options_named() {
    sed 's/\\//g' "$1" | grep -oE '(^|[^[:alnum:]-])--[a-z][a-z-]*' | sed 's/^[^-]//' |
        LC_ALL=C sort -u
}
# The exit statuses: the tags that are a number alone.
statuses_described() {
    tags "$1" | sed -n 's/^\.B  *\([0-9][0-9]*\) *$/\1/p' | LC_ALL=C sort -u
}

status=0
for what in options_described options_named statuses_described; do
    one=$("$what" "$1")
    other=$("$what" "$2")
    if [[ -z $one ]]; then
        echo "$1: no ${what/_/ } found" >&2
        status=1
    fi
    if [[ $one != "$other" ]]; then
        echo "the ${what/_/ } of the two pages differ (< $1, > $2):" >&2
        diff <(echo "$one") <(echo "$other") >&2 || true
        status=1
    fi
done
exit "$status"

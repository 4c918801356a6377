#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Russian locales the message tests run the programs in, one for
# each code page Russian is written in on Linux (UTF-8, KOI8-R and CP866),
# from the C library's locale sources, into FOLDER, for LOCPATH: nothing of
# the system's is changed. A locale that cannot be made here is left out,
# and the tests that need it say so and are skipped.
#   tests/make_russian_locales.sh FOLDER
set -uo pipefail
folder=$1
mkdir -p "$folder"
for code_page in UTF-8 KOI8-R CP866; do
    charmap=$code_page
    [[ $code_page == CP866 ]] && charmap=IBM866
    # localedef may warn, with a status of its own, and still make it: the
    # tests find out whether it serves.
    localedef -i ru_RU -f "$charmap" "$folder/ru_RU.$code_page" >/dev/null 2>&1
done
exit 0

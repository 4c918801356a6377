#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check_c_library_only.sh PROGRAM...
# Fails where a program needs more than the C library at run time: a library
# other than libc (libstdc++, libgcc_s or libm among them), or a symbol of
# the C++ runtime (operator new, exceptions, RTTI, guarded statics). Each
# library more is loaded and bound at every start, and the C++ runtime with
# its two companions made start-up a third slower. A static program has no
# libraries to need; its symbols are checked all the same.
set -euo pipefail
status=0
for program in "$@"; do
    name=$(basename "$program")
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    for library in $needed; do
        case $library in
            libc.so.* | ld-linux*.so.* | ld64.so.*) ;;
            *)
                echo "$name needs $library" >&2
                status=1
                ;;
        esac
    done
    # Symbols of the C++ runtime, whether left for the loader or linked in.
    # (__cxa_atexit and __cxa_finalize are the C library's own.)
    runtime=$(readelf -W --syms "$program" | awk '{ print $8 }' |
        grep -E '^(_Zn[wa]|_Zd[la]|__cxa_|__gxx_personality|_ZTI|_ZTS|_ZSt)|@(GLIBCXX|CXXABI|GCC)_' |
        grep -vE '^__cxa_(atexit|finalize|thread_atexit_impl)(@|$)' | sort -u | tr '\n' ' ' || true)
    if [[ -n $runtime ]]; then
        echo "$name uses the C++ runtime: $runtime" >&2
        status=1
    fi
    echo "$name: ${needed:-no libraries}"
done
exit "$status"

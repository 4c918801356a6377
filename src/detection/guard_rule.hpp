// SPDX-License-Identifier: MIT
// What --guard does with a file, given its verdict, for a program that
// converts `source` into `target` (CP866 and KOI8-R, one way or the other):
// - a file in the source code page, or in ASCII (which converting leaves
//   as it is), is converted;
// - a file in the target code page already is left as it is, and the run
//   can still succeed;
// - a file that is mixed, unsure or other is left as it is, and the run
//   fails, since a person should look at it.
#pragma once

#include "detection/code_page_tally.hpp"

struct guard_decision {
    bool convert = true;
    bool fails_run = false;  // where left: whether the exit status says so
    // Where left: the words before "; left as it is", marked for translation.
    const char* why = nullptr;
};

guard_decision decide_guard(code_page_verdict verdict, code_page_verdict source);

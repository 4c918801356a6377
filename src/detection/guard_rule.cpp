// SPDX-License-Identifier: MIT
#include "detection/guard_rule.hpp"

#include "detection/marked_words.hpp"

// Settles what may be converted first, so that the switch only picks the words and exit status for
// a file left alone: with a KOI8-R source, a CP866 verdict passes the first test and gets "CP866
// already".
guard_decision decide_guard(code_page_verdict verdict, code_page_verdict source) {
    if (verdict == source || verdict == code_page_verdict::ascii) {
        // The defaults of guard_decision mean convert, with no failure and a null `why`.
        return {};
    }
    // ASCII has returned above and is listed only to name every case; without a default label,
    // compilers can warn of a verdict added later.
    switch (verdict) {
        case code_page_verdict::cp866:
            return {false, false, N_("CP866 already")};
        case code_page_verdict::koi8r:
            return {false, false, N_("KOI8-R already")};
        case code_page_verdict::mixed:
            return {false, true, N_("CP866 and KOI8-R mixed")};
        case code_page_verdict::unsure:
            return {false, true, N_("too little text to tell its code page")};
        case code_page_verdict::ascii:
        case code_page_verdict::other:
            break;
    }
    return {false, true, N_("not CP866 or KOI8-R text")};
}

// SPDX-License-Identifier: MIT
#include "streams/speech.hpp"

#ifdef CP866_TO_KOI8R_STATIC_PROGRAMS
#include <langinfo.h>

#include <clocale>
#include <cstring>
#endif

void speak_the_locales_language(const char* locale_dir) {
#ifdef CP866_TO_KOI8R_STATIC_PROGRAMS
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        (void)std::setlocale(LC_MESSAGES, "C");
    }
#endif
    // Neither reads a file: they name the catalogue that the first gettext
    // call looks up and opens.
    (void)bindtextdomain(CP866_TO_KOI8R_TEXT_DOMAIN, locale_dir);
    (void)textdomain(CP866_TO_KOI8R_TEXT_DOMAIN);
}

// SPDX-License-Identifier: MIT
// The programs' words in the user's language, through the C library's
// gettext: _("...") marks a message for translation and gives its words in
// the locale's language and code page, or the words themselves where there
// is no translation; N_("...") marks words kept in a table, which are
// translated with _() where they are printed. Both programs speak from one
// catalogue, of the package's name (CP866_TO_KOI8R_TEXT_DOMAIN). The names
// of code pages, the verdicts of --detect and the `converted` of -v are
// never marked: scripts read them.
#pragma once

#include <libintl.h>

#include "detection/marked_words.hpp"

// The name gettext's tools and every translator know the mark by.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define _(text) gettext(text)

// Sets the programs' words to come from the catalogue under `locale_dir`
// (LOCALE/LC_MESSAGES/DOMAIN.mo), for the locale setlocale has set; opens
// nothing, as the C library opens the catalogue at the first message it
// translates, so that a run that says nothing pays nothing for it. Where
// the programs are linked statically, a locale whose code page is not UTF-8
// is spoken to in English: converting the catalogue into its code page would
// take modules the C library loads at run time, which a static program
// cannot count on finding, or finding of its own version.
void speak_the_locales_language(const char* locale_dir);

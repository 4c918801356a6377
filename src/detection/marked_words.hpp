// SPDX-License-Identifier: MIT
// N_("..."): marks words for translation where they are kept (a table, a
// value given back), leaving them as they are; they are translated with
// streams/speech.hpp's _() where they are printed.
#pragma once

// The name gettext's tools and every translator know the mark by.
#define N_(text) text

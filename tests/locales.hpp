// SPDX-License-Identifier: MIT
// The UTF-8 locale the tests run the programs in, and whether the C library
// can load it on this machine.
#pragma once

#include <langinfo.h>
#include <locale.h>

#include <cstring>

// Installed wherever Debian's C library is.
inline constexpr const char* utf8_locale = "C.UTF-8";

// Whether utf8_locale loads here as a UTF-8 locale. It does not under an
// emulator of a CPU of the other byte order, where the C library finds the
// host's locale files and cannot read them.
inline bool utf8_locale_loads() {
    locale_t loaded = newlocale(LC_ALL_MASK, utf8_locale, static_cast<locale_t>(nullptr));
    if (loaded == static_cast<locale_t>(nullptr)) {
        return false;
    }
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, loaded), "UTF-8") == 0;
    freelocale(loaded);
    return utf8;
}

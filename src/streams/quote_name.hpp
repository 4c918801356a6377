// SPDX-License-Identifier: MIT
// A file's name as a shell would take it back, quoted only where it must
// be, so that a message holding it stays one line and no terminal takes any
// of it for a control: a name of letters, digits and `%+,-./:=@_` as it is
// (bytes past ASCII too, the letters of other code pages); an empty one as
// ''; others in single quotes, or in double quotes where a single quote is
// all that needs them. Written $'\n' style between the quoted runs: the
// control characters (C0 and DEL), the UTF-8 forms of the C1 controls
// (U+0080 to U+009F, such as U+009B, which terminals take for CSI), and,
// where the locale's character set is UTF-8 (nl_langinfo(CODESET), after
// the program's setlocale), every byte that is not part of valid UTF-8.
#pragma once

#include <cstddef>

// Hands `name`, quoted, to `put` a character at a time, with `context`.
void quote_name_into(const char* name, void (*put)(void* context, char c), void* context);

// `name`, quoted, into `out`: false where its `size` cannot hold it all and
// the end.
bool quote_name(const char* name, char* out, std::size_t size);

// SPDX-License-Identifier: MIT
// --detect: which code page each input is in, a line each on standard
// output, and nothing converted.
#pragma once

#include "streams/name_source.hpp"

// Prints `NAME: VERDICT` for each file `names` gives, `-` being standard
// input; the name quoted as in messages, the verdict as verdict_name() gives
// it, and for other the code page it reads plainly in, where one does
// (`NAME: other ISO-8859-5`, other_code_page_name()). With `parts`, a mixed
// input's line goes on with the code page and the first and last byte of
// each part, counting from 0 (`NAME: mixed CP866 0-1233 KOI8-R 1234-2047
// CP866 2048-4095`), and "and more" after as many as the tally keeps
// (code_page_parts::most_parts). With `null_lines`, the name is as it is and
// the line ends in a NUL. A file that cannot be opened or read, and a walk's
// FIFO, device or socket (never opened), get one line on standard error
// instead, and the rest are still judged; a failed write ends the run at
// once. Returns the exit status: 0 when every input was read.
int detect_files(name_source& names, bool parts, bool null_lines);

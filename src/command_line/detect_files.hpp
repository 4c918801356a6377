// SPDX-License-Identifier: MIT
// --detect: which code page each input is in, a line each on standard
// output, and nothing converted.
#pragma once

// Prints `NAME: VERDICT` for each of `names`, `-` being standard input, or
// for standard input alone (as `-`) when there are none; the name quoted as
// in messages, the verdict as verdict_name() gives it, and for other the
// code page it reads plainly in, where one does (`NAME: other ISO-8859-5`,
// other_code_page_name()). With `parts`, a mixed input's line goes on with
// the code page and the first and last byte of each part, counting from 0
// (`NAME: mixed CP866 0-1233 KOI8-R 1234-2047 CP866 2048-4095`), and "and
// more" after as many as the tally keeps (code_page_parts::most_parts). A FILE that cannot be
// opened or read gets one line on standard error instead, and the rest are
// still judged; a failed write ends the run at once. Returns the exit
// status: 0 when every input was read.
int detect_files(const char* const* names, int count, bool parts);

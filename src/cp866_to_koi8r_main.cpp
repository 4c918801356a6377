// SPDX-License-Identifier: MIT
// cp866-to-koi8r: copies standard input to standard output, turning CP866 text into
// KOI8-R byte for byte. Arguments and environment are ignored.
#include "filter_loop.hpp"

int main() {
    return run_filter("cp866-to-koi8r", cp866_to_koi8r_prepared);
}

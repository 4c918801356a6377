// SPDX-License-Identifier: MIT
// koi8r-to-cp866: copies standard input to standard output, turning KOI8-R text into
// CP866 byte for byte. Arguments and environment are ignored.
#include "filter_loop.hpp"

int main() {
    return run_filter("koi8r-to-cp866", koi8r_to_cp866_prepared);
}

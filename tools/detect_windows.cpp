// SPDX-License-Identifier: MIT
// Judges many short texts in one run, for the accuracy benchmark
// (bench/detection_accuracy.py): standard input holds records, each a
// 4-byte little-endian length and that many bytes; standard output gets a
// line for each: the verdict, then the tally's figures (the scores as
// CP866, KOI8-R and Windows-1251, bytes, bytes past 0x7F, control bytes,
// zero bytes, the most evidence of any run of stretches for CP866 and for
// KOI8-R,
// and UTF-8 sequences and breaks), and last the code page an other text is
// named by (other_code_page_name), or "-".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "detection/code_page_tally.hpp"

namespace {

std::uint8_t record[1U << 27];  // a file of 64 MiB and a block in it

bool read_exactly(void* into, std::size_t length) {
    return std::fread(into, 1, length, stdin) == length;
}

}  // namespace

int main() {
    for (;;) {
        std::uint8_t size[4];
        if (!read_exactly(size, sizeof size)) {
            break;
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            length = (length << 8U) | size[i];
        }
        if (length > sizeof record || !read_exactly(record, length)) {
            (void)std::fprintf(stderr, "detect_windows: a record is cut short or too long\n");
            return EXIT_FAILURE;
        }
        code_page_tally tally = start_tally();
        tally_bytes(tally, record, length);
        const char* named = other_code_page_name(other_code_page_of(tally));
        (void)std::printf("%s %" PRId64 " %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                          " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " %s\n",
                          verdict_name(judge_tally(tally)), score_of(tally, as_cp866),
                          score_of(tally, as_koi8r), score_of(tally, as_cp1251), tally.bytes,
                          tally.upper_bytes, tally.control_bytes, tally.zero_bytes,
                          tally.most_evidence[as_cp866], tally.most_evidence[as_koi8r],
                          tally.utf8_sequences, tally.utf8_breaks, named != nullptr ? named : "-");
    }
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

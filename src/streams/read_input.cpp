// SPDX-License-Identifier: MIT
#include "streams/read_input.hpp"

#include "streams/descriptor_io.hpp"

// A regular file or a block device fills every read to the size asked, so
// reads from one start small and grow (see first_block_size); a pipe, a
// socket, a terminal or another character device hands over only what it
// has, touching no more of the buffer, so they are asked for the whole block
// at once.
void start_reading(read_input& reader, int fd, const struct stat* status, std::size_t most) {
    const bool fills_reads =
        status != nullptr && (S_ISREG(status->st_mode) || S_ISBLK(status->st_mode));
    const bool known_long = status != nullptr && S_ISREG(status->st_mode) &&
                            status->st_size >= static_cast<off_t>(long_input_bytes);
    reader = read_input{.fd = fd,
                        .next = fills_reads && first_block_size < most ? first_block_size : most,
                        .most = most,
                        .taken = known_long ? grow_after_bytes : 0};
}

std::size_t next_read_bytes(const read_input& reader) {
    return reader.next;
}

ssize_t take_read(read_input& reader, const translation& how, std::uint8_t* buffer,
                  std::size_t want, code_page_tally* tally) {
    const ssize_t got = read_available(reader.fd, buffer, want);
    if (got > 0) {
        if (tally != nullptr) {
            tally_bytes(*tally, buffer, static_cast<std::size_t>(got));
        }
        how.run(*how.table, buffer, buffer, static_cast<std::size_t>(got));
    }
    return got;
}

// Once the input has proved long, or is a file known to be, a block that
// came back full asks for twice as much next time.
void count_taken(read_input& reader, std::size_t got) {
    if (reader.taken < grow_after_bytes) {
        reader.taken += got;
        return;
    }
    if (got == reader.next) {
        reader.next = 2 * reader.next < reader.most ? 2 * reader.next : reader.most;
    }
}

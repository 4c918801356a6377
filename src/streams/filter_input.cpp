// SPDX-License-Identifier: MIT
#include "streams/filter_input.hpp"

#include <ctime>

#include "streams/descriptor_io.hpp"

namespace {

// Builds that always read, and that map every long file whatever it costs,
// so that the tests can run every case both ways, whatever state the page
// cache holds their files in.
#ifdef CP866_TO_KOI8R_READ_ONLY_INPUT
constexpr bool files_are_mapped = false;
#else
constexpr bool files_are_mapped = true;
#endif
#ifdef CP866_TO_KOI8R_ALWAYS_MAP
constexpr bool mapping_is_chosen = false;
#else
constexpr bool mapping_is_chosen = true;
#endif

std::uint64_t now_in_nanoseconds() {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// How a block is to be taken: translated in place by `how`, tallied first
// where `tally` is not null, or, where `counting` is not null, translated
// by its counting kernel into the buffer from where the block is (read
// into `read_buffer` where it is read) and handed to its look.
struct block_take {
    const translation* how = nullptr;
    code_page_tally* tally = nullptr;
    const counting_take* counting = nullptr;
    std::uint8_t* read_buffer = nullptr;
};

ssize_t take_read_by(read_input& reader, const block_take& take, std::uint8_t* buffer,
                     std::size_t want) {
    if (take.counting == nullptr) {
        return take_read(reader, *take.how, buffer, want, take.tally);
    }
    const counting_take& how = *take.counting;
    const ssize_t got = read_available(reader.fd, take.read_buffer, want);
    if (got > 0) {
        const auto length = static_cast<std::size_t>(got);
        const std::size_t counted =
            how.run_counting(*how.table, *how.counted, take.read_buffer, buffer, length);
        how.look({.original = take.read_buffer,
                  .translated = buffer,
                  .length = length,
                  .counted = counted},
                 how.context);
    }
    return got;
}

mapped_block take_mapped_by(mapped_input& mapped, const block_take& take, std::uint8_t* buffer,
                            std::size_t want) {
    if (take.counting == nullptr) {
        return take_mapped(mapped, *take.how, buffer, want, take.tally);
    }
    return take_mapped_counted(mapped, *take.counting, buffer, want);
}

// The next block by read(2), with no window left mapped; the mapping
// counts past it.
ssize_t take_read_in_place_of_mapping(filter_input& input, const block_take& take,
                                      std::uint8_t* buffer, std::size_t want) {
    unmap_window(input.mapped);
    const ssize_t got = take_read_by(input.reader, take, buffer, want);
    if (got > 0) {
        count_read(input.mapped, static_cast<std::size_t>(got));
    }
    return got;
}

// The next block by `way`; `block` is then what it took in the end, which
// is reading where the window could not be mapped.
ssize_t take_by(filter_input& input, const block_take& take, std::uint8_t* buffer, std::size_t want,
                way_in_block& block) {
    if (block.way == way_in::mapped) {
        const mapped_block mapped = take_mapped_by(input.mapped, take, buffer, want);
        if (mapped.refused == mapping_refused::no) {
            return mapped.got;
        }
        block.way = way_in::read;
        block.pages_not_cached = mapped.refused == mapping_refused::not_cached;
        input.mappable = block.pages_not_cached;  // otherwise the rest is read
    }
    return take_read_in_place_of_mapping(input, take, buffer, want);
}

// The next block of a file that may be mapped, the way the chooser plans,
// timed for it.
ssize_t take_chosen(filter_input& input, const block_take& take, std::uint8_t* buffer,
                    std::size_t want) {
    if constexpr (!mapping_is_chosen) {
        way_in_block block{.way = way_in::mapped};
        return take_by(input, take, buffer, want, block);
    }
    const std::uint64_t started = now_in_nanoseconds();
    const way_in_plan plan = plan_block(input.chooser, want);
    way_in_block block{.way = plan.way};
    const ssize_t got = take_by(input, take, buffer, static_cast<std::size_t>(plan.bytes), block);
    if (got > 0) {
        block.bytes = static_cast<std::uint64_t>(got);
        block.nanoseconds = now_in_nanoseconds() - started;
        count_block(input.chooser, block);
    }
    return got;
}

// The next block, of at most `limit` bytes, whichever way it comes in.
ssize_t take_input(filter_input& input, const block_take& take, std::uint8_t* buffer,
                   std::size_t limit) {
    const std::size_t next = next_read_bytes(input.reader);
    const std::size_t want = limit < next ? limit : next;
    ssize_t got = 0;
    if (input.mappable && mapping_left(input.mapped)) {
        got = take_chosen(input, take, buffer, want);
    } else {
        got = take_read_in_place_of_mapping(input, take, buffer, want);
    }
    if (got > 0) {
        count_taken(input.reader, static_cast<std::size_t>(got));
    }
    return got;
}

}  // namespace

void start_input(filter_input& input, int fd, const struct stat* status, std::size_t most) {
    input = filter_input{};
    start_reading(input.reader, fd, status, most);
    if constexpr (!files_are_mapped) {
        return;
    }
    input.mappable = start_mapping(input.mapped, fd, status, mapping_is_chosen);
    if (input.mappable) {
        input.chooser = start_choosing({.start = static_cast<std::uint64_t>(input.mapped.next),
                                        .end = static_cast<std::uint64_t>(input.mapped.end),
                                        .window_bytes = mapping_window_size,
                                        .warm_up_bytes = most});
    }
}

ssize_t take_translated_input(filter_input& input, const translation& how, std::uint8_t* buffer,
                              std::size_t limit, code_page_tally* tally) {
    const block_take take = {.how = &how, .tally = tally};
    return take_input(input, take, buffer, limit);
}

ssize_t take_counted_input(filter_input& input, const counting_take& how,
                           const counted_buffers& buffers, std::size_t limit) {
    const block_take take = {.counting = &how, .read_buffer = buffers.read};
    return take_input(input, take, buffers.translated, limit);
}

void end_input(filter_input& input) {
    unmap_window(input.mapped);
    input.mappable = false;
}

// SPDX-License-Identifier: MIT
#include "streams/mapped_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "streams/bus_error_catch.hpp"

namespace {

// Below this much input left, setting up a mapping costs more than the copy
// it saves, and the file is read.
constexpr off_t mapping_threshold = off_t{1} << 20;

// Whether a mapped window's pages look to be in the page cache, so that
// translating it waits for no disk: its first and its last page are. The
// kernel looks a window's pages up one by one, at a cost that can reach a
// third of reading the window; the time each block takes tells the rest.
bool seems_in_page_cache(const void* window, std::size_t length, std::size_t page) {
    const auto* first = static_cast<const std::uint8_t*>(window);
    const std::uint8_t* last = first + (length - 1) / page * page;
    unsigned char resident = 0;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-const-cast): mincore takes a plain pointer
    return mincore(const_cast<std::uint8_t*>(first), 1, &resident) == 0 && (resident & 1) != 0 &&
           mincore(const_cast<std::uint8_t*>(last), 1, &resident) == 0 && (resident & 1) != 0;
    // NOLINTEND(cppcoreguidelines-pro-type-const-cast)
}

// Maps the window that holds mapped.next, in place of the last one.
mapping_refused map_next_window(mapped_input& mapped) {
    unmap_window(mapped);
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || mapping_window_size % static_cast<std::size_t>(page) != 0) {
        return mapping_refused::failed;
    }
    const off_t start = mapped.next - mapped.next % static_cast<off_t>(mapping_window_size);
    const off_t left = mapped.end - start;
    const std::size_t length = left < static_cast<off_t>(mapping_window_size)
                                   ? static_cast<std::size_t>(left)
                                   : mapping_window_size;
    void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED, mapped.fd, start);
    if (window == MAP_FAILED) {
        return mapping_refused::failed;
    }
    // mincore touches no page, so it faults on none.
    if (mapped.asks_page_cache &&
        !seems_in_page_cache(window, length, static_cast<std::size_t>(page))) {
        (void)munmap(window, length);
        return mapping_refused::not_cached;
    }
    if (!catch_bus_errors()) {
        (void)munmap(window, length);
        return mapping_refused::failed;
    }
    (void)madvise(window, length, MADV_SEQUENTIAL);
    mapped.window = static_cast<const std::uint8_t*>(window);
    mapped.window_start = start;
    mapped.window_length = length;
    return mapping_refused::no;
}

// Before each block, the file must still hold it: a file cut short between
// blocks, the usual case, then never faults at all. After the block too: a
// page that a shorter file only partly covers reads as zeros past the new
// end instead of faulting.
bool file_still_holds(int fd, off_t end) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && status.st_size >= end;
}

// A block of the window to translate into the buffer, and tallied first
// where `tally` is not null.
struct block_work {
    const translation& how;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t length;
    code_page_tally* tally;
};

void tally_and_translate(void* context) {
    const block_work& work = *static_cast<const block_work*>(context);
    if (work.tally != nullptr) {
        tally_bytes(*work.tally, work.in, work.length);
    }
    work.how.run(*work.how.table, work.in, work.out, work.length);
}

// The work of a counting take on a block of the window.
struct counted_work {
    const counting_take& how;
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t length;
};

void count_translate_and_look(void* context) {
    const counted_work& work = *static_cast<const counted_work*>(context);
    const std::size_t counted =
        work.how.run_counting(*work.how.table, *work.how.counted, work.in, work.out, work.length);
    work.how.look(
        {.original = work.in, .translated = work.out, .length = work.length, .counted = counted},
        work.how.context);
}

// Takes up to `want` bytes of the next block, never past its window, by
// `work(context)`, run on them, caught, once `in` and `length` say where
// they are.
mapped_block take_block(mapped_input& mapped, std::size_t want, const std::uint8_t*& in,
                        std::size_t& length, void (*work)(void* context), void* context) {
    const bool in_window =
        mapped.window != nullptr && mapped.next >= mapped.window_start &&
        mapped.next < mapped.window_start + static_cast<off_t>(mapped.window_length);
    const mapping_refused refused = in_window ? mapping_refused::no : map_next_window(mapped);
    if (refused != mapping_refused::no) {
        return {0, refused};
    }
    const auto skip = static_cast<std::size_t>(mapped.next - mapped.window_start);
    const std::size_t left = mapped.window_length - skip;
    length = want < left ? want : left;
    in = mapped.window + skip;
    const off_t block_end = mapped.next + static_cast<off_t>(length);
    if (!file_still_holds(mapped.fd, block_end) ||
        !read_catching_bus_errors(in, length, work, context) ||
        !file_still_holds(mapped.fd, block_end)) {
        unmap_window(mapped);
        return {0, mapping_refused::failed};  // cut short: read(2) sees where it ends
    }
    // The offset moves with each block, as a read's does: a filter stopped
    // half-way (by SIGPIPE, say) leaves a shared input where a script
    // reading on from it expects.
    mapped.next = block_end;
    if (lseek(mapped.fd, mapped.next, SEEK_SET) != mapped.next) {
        return {-1, mapping_refused::no};
    }
    // A window is let go with its last block, so that this block, the
    // mapping's, is timed for it, whichever way the next one takes.
    if (length == left) {
        unmap_window(mapped);
    }
    return {static_cast<ssize_t>(length), mapping_refused::no};
}

}  // namespace

bool start_mapping(mapped_input& mapped, int fd, const struct stat* status, bool asks_page_cache) {
    // Files that report no size (as in /proc) and everything that is not a
    // regular file are read; so is an input opened for direct I/O, whose
    // caller asked to keep it out of the page cache.
    if (status == nullptr || !S_ISREG(status->st_mode)) {
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (flags == -1 || (flags & O_DIRECT) != 0 || offset < 0 ||
        status->st_size - offset < mapping_threshold) {
        return false;
    }
    mapped = mapped_input{
        .fd = fd, .asks_page_cache = asks_page_cache, .next = offset, .end = status->st_size};
    return true;
}

// NOLINTNEXTLINE(readability-non-const-parameter): `buffer` is written through the block's work
mapped_block take_mapped(mapped_input& mapped, const translation& how, std::uint8_t* buffer,
                         std::size_t want, code_page_tally* tally) {
    // Tallied apart, so that a block cut short leaves the tally as it was.
    code_page_tally tallied = tally != nullptr ? *tally : code_page_tally{};
    block_work work = {.how = how,
                       .in = nullptr,
                       .out = buffer,
                       .length = 0,
                       .tally = tally != nullptr ? &tallied : nullptr};
    const mapped_block taken =
        take_block(mapped, want, work.in, work.length, tally_and_translate, &work);
    if (taken.refused == mapping_refused::no && taken.got > 0 && tally != nullptr) {
        *tally = tallied;
    }
    return taken;
}

// NOLINTBEGIN(readability-non-const-parameter): `buffer` is written through the block's work
mapped_block take_mapped_counted(mapped_input& mapped, const counting_take& how,
                                 std::uint8_t* buffer, std::size_t want) {
    counted_work work = {.how = how, .in = nullptr, .out = buffer, .length = 0};
    return take_block(mapped, want, work.in, work.length, count_translate_and_look, &work);
}
// NOLINTEND(readability-non-const-parameter)

bool mapping_left(const mapped_input& mapped) {
    return mapped.next < mapped.end;
}

void count_read(mapped_input& mapped, std::size_t got) {
    mapped.next += static_cast<off_t>(got);
}

void unmap_window(mapped_input& mapped) {
    if (mapped.window != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes a plain pointer
        (void)munmap(const_cast<std::uint8_t*>(mapped.window), mapped.window_length);
        mapped.window = nullptr;
        mapped.window_length = 0;
    }
    stop_catching_bus_errors();
}

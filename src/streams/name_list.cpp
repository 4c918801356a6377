// SPDX-License-Identifier: MIT
#include "streams/name_list.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "streams/descriptor_io.hpp"

listed next_listed(name_list& list, const char*& name) {
    for (;;) {
        char* const first = list.held + list.start;
        auto* const nul = static_cast<char*>(std::memchr(first, '\0', list.end - list.start));
        if (nul != nullptr) {
            list.start = static_cast<std::size_t>(nul - list.held) + 1;
            if (list.passing_over) {
                list.passing_over = false;  // the long name's end: the next one follows
                continue;
            }
            ++list.count;
            name = first;
            // The length leaves out the NUL: with a PATH_MAX of 4096, 4095 bytes pass and 4096 are
            // too long.
            if (nul - first >= PATH_MAX) {
                return listed::name_too_long;
            }
            return nul == first ? listed::empty_name : listed::name;
        }
        if (list.passing_over) {
            // The name was counted and told when found too long, so more of it is dropped in
            // silence.
            list.start = list.end = 0;
        } else if (list.end - list.start >= PATH_MAX) {
            // No NUL in PATH_MAX bytes: told at once, with `name` left as it was, and the next
            // calls drop the rest.
            ++list.count;
            list.passing_over = true;
            list.start = list.end = 0;
            return listed::name_too_long;
        }
        if (list.at_end) {
            if (list.start == list.end) {
                return listed::ended;
            }
            // The last name, ended by the end of the list.
            list.held[list.end] = '\0';
            list.start = list.end;
            ++list.count;
            name = first;
            return listed::name;
        }
        // Moves the unfinished name, under PATH_MAX bytes by now, to the front, so that a whole
        // block and a closing NUL still fit in `held`.
        std::memmove(list.held, first, list.end - list.start);
        list.end -= list.start;
        list.start = 0;
        const ssize_t got = read_available(
            list.fd, reinterpret_cast<std::uint8_t*>(list.held + list.end), name_list_block);
        if (got < 0) {
            list.at_end = true;
            list.start = list.end = 0;
            return listed::read_failed;
        }
        // A read of nothing goes round once more, to give a last name that lacks its NUL.
        list.at_end = got == 0;
        list.end += static_cast<std::size_t>(got);
    }
}

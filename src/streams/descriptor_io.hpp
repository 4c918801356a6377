// SPDX-License-Identifier: MIT
// A descriptor as the program sees it: what it is, examined once, and reading
// and writing it whatever the caller left it set to: non-blocking, opened for
// direct I/O, or interrupted by a signal; and a descriptor just opened kept
// off the standard streams. Both the input and the output side of the filter
// go through these.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What a stream is, read once before it is used.
struct stream_facts {
    int fd = -1;
    bool open = false;
    struct stat status = {};
};

// Fills `facts` for `fd`. A stream that is not open is a fact like any other;
// false, with errno set, when it is open but cannot be examined, since then
// nothing can be said about whether output would feed input.
bool examine_stream(int fd, stream_facts& facts);

// Returns `fd`, just opened, moved above standard error where it landed on
// 0, 1 or 2 because the caller had closed those: a file the program opens
// must never take the place of a standard stream, where a message or the
// output of the filter would then go. -1 stays -1; a move that fails closes
// `fd` and returns -1 with errno set.
int off_standard_streams(int fd);

// The offset at which `fd` writes next, where it is not opened for
// appending: -1 where it is, or where either cannot be read. A regular file
// written at its own offset by the program, or by another writer sharing it.
off_t write_offset_unless_appended(int fd);

// Reads what `fd` has, up to `want` bytes: the count, 0 at the end, or -1
// with errno set. A non-blocking descriptor is waited for, an interrupted
// read is made again, and direct I/O that refuses the transfer is dropped.
ssize_t read_available(int fd, std::uint8_t* buffer, std::size_t want);

// Reads until `want` bytes are in, or the input ends: the count, or -1
// with errno set.
ssize_t read_up_to(int fd, std::uint8_t* buffer, std::size_t want);

// Writes all of data[0, length) to `fd`, however many calls it takes; false
// with errno set on failure. A write that takes nothing and reports no error
// is taken for a full device (ENOSPC), as other tools take it, rather than
// retried for ever.
bool write_all(int fd, const std::uint8_t* data, std::size_t length);

// The same at an offset of a regular file, which the descriptor's own
// offset neither sets nor follows, so that several threads may each read or
// write a part of one file at once: pread_up_to reads until `want` bytes are
// in or the file ends, pwrite_all writes all of data[0, length).
ssize_t pread_up_to(int fd, std::uint8_t* buffer, std::size_t want, off_t at);
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t length, off_t at);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT). An input or
// output that another program left non-blocking, as on a shared pipe or
// terminal, answers EAGAIN whenever the other side is slower; that is no
// failure, only a reason to wait. False, with errno set, if even poll fails.
bool wait_until_ready(int fd, short events);

// Clears O_DIRECT on `fd`. Direct I/O refuses a transfer whose length,
// offset or memory is not aligned to the device's block (the last, partial
// block of a file, or an odd offset); the descriptor then goes on through
// the page cache, as dd does. True when O_DIRECT was set and is now cleared,
// so that the refused call is worth making again.
bool stop_direct_io(int fd);

// SPDX-License-Identifier: MIT
// Reading and writing a descriptor whatever the caller left it set to:
// non-blocking, opened for direct I/O, or interrupted by a signal. Both the
// input and the output side of the filter go through these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads what `fd` has, up to `want` bytes: the count, 0 at the end, or -1
// with errno set. A non-blocking descriptor is waited for, an interrupted
// read is made again, and direct I/O that refuses the transfer is dropped.
ssize_t read_available(int fd, std::uint8_t* buffer, std::size_t want);

// Writes all of data[0, length) to `fd`, however many calls it takes; false
// with errno set on failure. A write that takes nothing and reports no error
// is taken for a full device (ENOSPC), as other tools take it, rather than
// retried for ever.
bool write_all(int fd, const std::uint8_t* data, std::size_t length);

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

// Returns `fd`, just opened, moved above standard error where it landed on
// 0, 1 or 2 because the caller had closed those: a file the program opens
// must never take the place of a standard stream, where a message or the
// output of the filter would then go. -1 stays -1; a move that fails closes
// `fd` and returns -1 with errno set.
int off_standard_streams(int fd);

// Links the file open as `fd` under `name` in the folder `directory`, as
// that very file whatever names it has now, through /proc. False with errno
// set; ENOENT where /proc is not mounted (as in a bare chroot), and then
// the caller has a way of its own.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then where, as linkat has them
bool link_open_file(int fd, int directory, const char* name);

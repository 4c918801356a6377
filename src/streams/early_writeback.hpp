// SPDX-License-Identifier: MIT
// The write-back and flush of a long new file begun while it is still being
// written, so that the flush that must end it before its rename (fsync)
// finds little left to do: the device writes, and a disk behind a virtual
// machine's own cache is flushed, one part of the file while the next is
// translated. The one place where that is decided, with its reasons:
//  1. Only a new file the program made and is to flush, the caller's
//     choice: into a file of the user's, which nothing flushes, it would
//     only take the device from other work.
//  2. Only a file of `flush_stretch_bytes` or more: a shorter one's flush
//     at the end takes a fraction of a second, less than a thread costs.
//     Not on a file system held in memory (tmpfs, ramfs): it has no device,
//     and each start is a system call for nothing.
//  3. Each stretch of `writeback_stretch_bytes` has its write-back begun
//     (sync_file_range) once it is written in full, so that the device is
//     kept at work in runs of requests as large as it takes.
//  4. Each `flush_stretch_bytes` written, the file so far is flushed
//     (fdatasync) by a thread of its own, where none is under way, while
//     the copy goes on: begun write-back alone leaves the flush of the
//     device's cache (the journal, a virtual disk's host) all to the end,
//     and that is most of the flush's time. A flush that cannot be started
//     on a thread is left to the end.
// None of it is the flush of the file: the fsync before the rename stays. A
// failure the system reports to any of it is a write error of the new file.
// One file at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace writeback_rules {

// Rule 3: 8 MiB, a few of the largest requests a disk takes (some MiB),
// and written to the page cache in a few milliseconds. A test build makes
// both stretches smaller, as it makes the threads' blocks, so that tests
// stay small.
#ifdef CP866_TO_KOI8R_WRITEBACK_STRETCH_KIB
inline constexpr std::uint64_t writeback_stretch_bytes =
    std::uint64_t{CP866_TO_KOI8R_WRITEBACK_STRETCH_KIB} * 1024;
#else
inline constexpr std::uint64_t writeback_stretch_bytes = std::uint64_t{8} << 20;
#endif
// Rule 4: 16 stretches (128 MiB): each flush costs a journal commit and a
// flush of the device's cache whatever it holds, so not too many, and a
// 1 GiB file is then flushed in eight parts, the last of which is left to
// the end (docs/performance.md).
inline constexpr std::uint64_t stretches_to_a_flush = 16;
inline constexpr std::uint64_t flush_stretch_bytes = stretches_to_a_flush * writeback_stretch_bytes;

}  // namespace writeback_rules

// Begins the early write-back of `fd`, a new file of the program's that is
// to be flushed, of which `length` bytes are to be written, where rules 2
// to 4 say so (rule 1 is the caller's), its flushing thread among them:
// false where there is none to do. Asks the system once.
bool begin_early_writeback(int fd, std::uint64_t length);

// A part of the file just written: [at, at + length).
struct written_part {
    off_t at = 0;
    std::size_t length = 0;
};

// After `part` of the file is written: begins the write-back of each
// stretch that it completes, and asks for a flush where it completes a
// flush stretch. False, with errno set, where the system reported a failure
// to any of it so far; a system that cannot begin write-back at all is no
// failure. Several threads may call it at once for the parts each wrote.
bool written_for_writeback(const written_part& part);

// Ends the early write-back: waits for the flush under way, if any. False,
// with errno set, where the system reported a failure to any of it.
bool end_early_writeback();

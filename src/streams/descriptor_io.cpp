// SPDX-License-Identifier: MIT
#include "streams/descriptor_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether a failed transfer on `fd` is worth making again, after waiting or
// dropping direct I/O where that is the reason.
bool worth_again(int fd, short events) {
    // EINVAL is worth another try only where O_DIRECT was set and has just been cleared; a second
    // EINVAL finds it clear and ends the retries.
    return errno == EINTR || (errno == EINVAL && stop_direct_io(fd)) ||
           ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, events));
}

}  // namespace

off_t write_offset_unless_appended(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // With O_APPEND each write goes to the end of the file, wherever the offset stands, so the
    // offset would not tell where bytes land.
    if (flags < 0 || (flags & O_APPEND) != 0) {
        return -1;
    }
    // Fails with -1 on a pipe or terminal too, which has no offset.
    return lseek(fd, 0, SEEK_CUR);
}

int off_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // Takes the lowest free number from 3 up, so one call is enough whichever of 0, 1 and 2 are
    // closed.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Kept across the close, which may set errno itself and hide why the move failed.
    const int reason = errno;
    (void)close(fd);
    errno = reason;
    return moved;
}

ssize_t read_available(int fd, std::uint8_t* buffer, std::size_t want) {
    for (;;) {
        const ssize_t got = read(fd, buffer, want);
        if (got >= 0 || !worth_again(fd, POLLIN)) {
            return got;
        }
    }
}

ssize_t read_up_to(int fd, std::uint8_t* buffer, std::size_t want) {
    std::size_t have = 0;
    while (have < want) {
        // A pipe may give less than was asked: with `want` 10 and 4 bytes read, the next call asks
        // for 6 at buffer + 4.
        const ssize_t got = read_available(fd, buffer + have, want - have);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(have);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = write(fd, data + done, length - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put == 0) {
            errno = ENOSPC;
            return false;
        } else if (!worth_again(fd, POLLOUT)) {
            return false;
        }
    }
    return true;
}

ssize_t pread_up_to(int fd, std::uint8_t* buffer, std::size_t want, off_t at) {
    std::size_t have = 0;
    while (have < want) {
        // The offset moves with the count: from `at` 4096 with 1000 bytes in, the next read starts
        // at 5096.
        const ssize_t got = pread(fd, buffer + have, want - have, at + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(have);
}

bool pwrite_all(int fd, const std::uint8_t* data, std::size_t length, off_t at) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = pwrite(fd, data + done, length - done, at + static_cast<off_t>(done));
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put == 0) {
            // A call that returns 0 need not set errno, so it is given a reason here.
            errno = ENOSPC;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool wait_until_ready(int fd, short events) {
    for (;;) {
        pollfd ready = {fd, events, 0};
        if (poll(&ready, 1, -1) >= 0) {
            return true;  // ready, or an error or hang-up the next call reports
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool stop_direct_io(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The flag belongs to the open file description, so duplicates of `fd` lose direct I/O as
    // well; the other flags are written back as they were.
    return flags != -1 && (flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

bool examine_stream(int fd, stream_facts& facts) {
    facts.fd = fd;
    facts.open = fstat(fd, &facts.status) == 0;
    // On EBADF `open` stays false and the caller still gets true.
    return facts.open || errno == EBADF;
}

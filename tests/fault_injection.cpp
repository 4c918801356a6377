// SPDX-License-Identifier: MIT
// Loaded into a filter with LD_PRELOAD by the process tests, to give it the
// faults that real devices and file systems give but that cannot be made on
// demand. FAULT_INJECTION chooses one, or several separated by commas:
//   write_returns_zero     every write to standard output takes nothing and
//                          reports no error, as a faulty driver may do;
//   read_fails_after_first the second read of standard input fails with EIO;
//   append_before_read     before the first read of standard input,
//   append_during_read     or of the first file the filter opens, 1,000
//                          bytes are appended to FAULT_APPEND_PATH by a
//                          descriptor of its own;
//   log_io                 every read, of any input, and every write to
//                          standard output is appended to the file
//                          FAULT_IO_LOG, one a line: "read N" or "write N";
//   fstat_input_fails      fstat of standard input fails with EOVERFLOW, as
//                          it does for a file too large for the caller's
//                          types;
//   term_after_backup_link once a link to a name that is not hidden (a
//                          backup's) is made, SIGTERM is raised at once, as
//                          if it had come from outside at that moment;
//   rename_before_replace  just before the filter first renames a file over
//                          a name, FAULT_RENAME_FROM is renamed over
//                          FAULT_RENAME_TO, as another process putting a
//                          file of its own on the name would;
//   rename_after_exchange  just after the filter's first exchange of two
//                          names, FAULT_RENAME_AGAIN_FROM is renamed over
//                          FAULT_RENAME_TO: with rename_before_replace, the
//                          name is replaced twice in a row, before the
//                          exchange and between it and any exchange back;
//   rename_after_every_exchange after each exchange of two names the filter
//                          makes, a new file of its own is renamed over
//                          FAULT_RENAME_TO, as a process renaming onto the
//                          name in a loop would;
//   folder_fsync_fails     the first fsync of a folder fails with EIO,
//                          whichever fsync of the run it is, so that the
//                          failure comes after the files' renames however
//                          the run's batches fall;
//   log_fsync              every fsync is appended to FAULT_IO_LOG as
//                          "fsync PATH", the path of what it flushes;
//   xattr_set_dropped      setting an extended attribute reports success
//                          and sets nothing, as some file systems do;
//   slow_reads             every read first waits FAULT_READ_DELAY_MS
//                          milliseconds, as a slow disk or network makes
//                          a run long;
//   times_refused          setting a file's times (futimens) fails with
//                          EPERM;
//   times_dropped          setting a file's times reports success and sets
//                          nothing, as a file system with coarser times
//                          keeps less than it is given;
//   close_output_fails     closing standard output closes it and reports
//                          EIO, as a network file system may at the end;
//   bus_outside_window     the first write to standard output first reads a
//                          mapped page past the end of a file of its own,
//                          a fault the kernel raises outside any input;
//   cut_after_fstat        the FAULT_CUT_AFTER-th fstat of standard input
//                          answers, and then the file FAULT_CUT_PATH is cut
//                          to FAULT_CUT_SIZE bytes, so that the filter goes
//                          on from an answer that no longer holds;
//   exchange_at_open       just before the filter first opens the last
//                          name of FAULT_EXCHANGE_FIRST without following
//                          links, FAULT_EXCHANGE_FIRST and
//                          FAULT_EXCHANGE_SECOND are exchanged at once, as
//                          another process swapping two files would;
//   no_name_exchange       renameat2 with RENAME_EXCHANGE fails with EINVAL,
//                          as on a file system that cannot exchange names;
//   term_after_hidden_link once a link to a hidden name (a new file's) is
//   term_after_rename      made, or the filter's first rename is done,
//                          SIGTERM is raised at once, as if it had come from
//                          outside at that moment;
//   kill_after_backup_link as the three term_after_ faults, with SIGKILL,
//   kill_after_hidden_link which no program can catch or hold: the run
//   kill_after_rename      ends at that very step;
//   creation_fails         the FAULT_CREATE_CALL-th openat that creates a
//                          file (O_CREAT or O_TMPFILE) fails with the errno
//                          FAULT_CREATE_ERRNO, a number;
//   read_fails_at          every read or pread, of any descriptor with an
//                          offset, that would take in the byte at offset
//                          FAULT_READ_FAIL_AT fails with EIO after a tenth
//                          of a second, as a bad sector there would, after
//                          the device's retries;
//   log_threads            every thread started is appended to FAULT_IO_LOG
//                          as "thread 0";
//   term_at_pread          the FAULT_TERM_AT_PREAD-th pread first sends
//                          SIGTERM to the process, as another would;
//   writeback_start_fails  every sync_file_range of a part of a file (a
//                          length not 0) fails with EIO, as it does where
//                          the device failed writes of the file;
//   early_flush_fails      every fdatasync fails with EIO, so; fsync is
//                          left as it is.
// Built unfortified: with _FORTIFY_SOURCE the C library defines read()
// inline in <unistd.h>, and this file must define it itself. The checking
// entry that fortified callers reach is wrapped below.
#undef _FORTIFY_SOURCE
// <sys/stat.h> is left out on purpose: the C library renames fstat there by
// the size of off_t and time_t, and every one of its names is wrapped here.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using write_function = ssize_t (*)(int, const void*, size_t);
using read_function = ssize_t (*)(int, void*, size_t);
using fstat_function = int (*)(int, void*);

bool fault_is(const char* name) {
    const char* chosen = std::getenv("FAULT_INJECTION");
    const std::size_t length = std::strlen(name);
    for (const char* at = chosen; at != nullptr && *at != '\0';) {
        const char* comma = std::strchr(at, ',');
        const std::size_t here =
            comma == nullptr ? std::strlen(at) : static_cast<std::size_t>(comma - at);
        if (here == length && std::strncmp(at, name, length) == 0) {
            return true;
        }
        at = comma == nullptr ? nullptr : comma + 1;
    }
    return false;
}

write_function real_write() {
    static const auto real = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    return real;
}

void log_io(const char* what, ssize_t result) {
    static const int log = [] {
        const char* path = std::getenv("FAULT_IO_LOG");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    char line[48];
    const int length = std::snprintf(line, sizeof line, "%s %zd\n", what, result);
    if (log >= 0 && length > 0) {
        real_write()(log, line, static_cast<size_t>(length));
    }
}

// Appends "WHAT TEXT" to FAULT_IO_LOG.
void log_text(const char* what, const char* text) {
    const char* path = std::getenv("FAULT_IO_LOG");
    const int log =
        path == nullptr ? -1 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    char line[4200];
    const int length = std::snprintf(line, sizeof line, "%s %s\n", what, text);
    if (log >= 0 && length > 0) {
        real_write()(log, line,
                     static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                               : sizeof line - 1);
        close(log);
    }
}

// Reads a mapped page past the end of a file of its own: SIGBUS, raised by
// the kernel at an address that is no input's.
void fault_outside_any_input() {
    char name[] = "/tmp/fault-bus-XXXXXX";
    const int fd = mkstemp(name);
    (void)unlink(name);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
        return;
    }
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0) {
        return;
    }
    const volatile char* byte = static_cast<const volatile char*>(page);
    (void)*byte;
}

// Appends 1,000 bytes to FAULT_APPEND_PATH through a descriptor of its
// own, as another process writing to the file would.
void append_as_another_writer() {
    const int appender = open(std::getenv("FAULT_APPEND_PATH"), O_WRONLY | O_APPEND | O_CLOEXEC);
    char stranger[1000];
    std::memset(stranger, 0x8f, sizeof stranger);
    (void)real_write()(appender, stranger, sizeof stranger);
    close(appender);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (fd == STDOUT_FILENO && fault_is("write_returns_zero")) {
        return 0;
    }
    static bool faulted = false;
    if (fd == STDOUT_FILENO && fault_is("bus_outside_window") && !faulted) {
        faulted = true;
        fault_outside_any_input();
    }
    const ssize_t result = real_write()(fd, data, size);
    if (fd == STDOUT_FILENO && fault_is("log_io")) {
        const int saved = errno;
        log_io("write", result);
        errno = saved;
    }
    return result;
}

namespace {

// Whether [at, at + size) holds the byte read_fails_at fails at.
bool fails_at(off_t at, size_t size) {
    if (at < 0 || !fault_is("read_fails_at")) {
        return false;
    }
    const long long bad = std::atoll(std::getenv("FAULT_READ_FAIL_AT"));
    if (bad < at || bad >= at + static_cast<long long>(size)) {
        return false;
    }
    const timespec retries = {0, 100'000'000};
    (void)nanosleep(&retries, nullptr);
    return true;
}

}  // namespace

extern "C" ssize_t read(int fd, void* data, size_t size) {
    static const auto real = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    if (fault_is("read_fails_at") && fails_at(lseek(fd, 0, SEEK_CUR), size)) {
        errno = EIO;
        return -1;
    }
    static int reads_of_input = 0;
    if (fd == STDIN_FILENO && fault_is("read_fails_after_first") && reads_of_input++ > 0) {
        errno = EIO;
        return -1;
    }
    static int reads_of_files = 0;
    if ((fd == STDIN_FILENO && fault_is("append_before_read") && reads_of_input++ == 0) ||
        (fd > STDERR_FILENO && fault_is("append_during_read") && reads_of_files++ == 0)) {
        append_as_another_writer();
    }
    if (fault_is("slow_reads")) {
        const long delay = std::atol(std::getenv("FAULT_READ_DELAY_MS"));
        const timespec wait = {delay / 1000, delay % 1000 * 1'000'000};
        (void)nanosleep(&wait, nullptr);
    }
    const ssize_t result = real(fd, data, size);
    if (fault_is("log_io")) {
        const int saved = errno;
        log_io("read", result);
        errno = saved;
    }
    return result;
}

// A fortified build may read through the checking entry, which does not call
// the wrapper above.
extern "C" ssize_t __read_chk(int fd, void* data, size_t size, size_t /*capacity*/) {
    return read(fd, data, size);
}

namespace {

using pread_function = ssize_t (*)(int, void*, size_t, off_t);

ssize_t pread_through(int fd, void* data, size_t size, off_t at) {
    static const auto real = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread64"));
    static std::atomic<long> preads{0};
    if (fault_is("term_at_pread") && ++preads == std::atol(std::getenv("FAULT_TERM_AT_PREAD"))) {
        (void)kill(getpid(), SIGTERM);
    }
    if (fails_at(at, size)) {
        errno = EIO;
        return -1;
    }
    return real(fd, data, size, at);
}

}  // namespace

// The programs are built with a 64-bit off_t, which names pread pread64.
extern "C" ssize_t pread64(int fd, void* data, size_t size, off_t at) {
    return pread_through(fd, data, size, at);
}

extern "C" ssize_t __pread64_chk(int fd, void* data, size_t size, off_t at, size_t /*capacity*/) {
    return pread_through(fd, data, size, at);
}

using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*work)(void*), void* argument) {
    static const auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = real(thread, attributes, work, argument);
    if (result == 0 && fault_is("log_threads")) {
        log_text("thread", "0");
    }
    return result;
}

namespace {

int fstat_through(const char* name, int fd, void* status) {
    if (fd == STDIN_FILENO && fault_is("fstat_input_fails")) {
        errno = EOVERFLOW;
        return -1;
    }
    const auto real = reinterpret_cast<fstat_function>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, status);
    static long calls_on_input = 0;
    if (fd == STDIN_FILENO && fault_is("cut_after_fstat") &&
        ++calls_on_input == std::atol(std::getenv("FAULT_CUT_AFTER"))) {
        const int saved = errno;
        const int cut =
            truncate(std::getenv("FAULT_CUT_PATH"), std::atol(std::getenv("FAULT_CUT_SIZE")));
        (void)cut;  // the filter's own behaviour is what the test checks
        errno = saved;
    }
    return result;
}

}  // namespace

extern "C" int fstat(int fd, void* status) {
    return fstat_through("fstat", fd, status);
}

extern "C" int fstat64(int fd, void* status) {
    return fstat_through("fstat64", fd, status);
}

extern "C" int __fstat64_time64(int fd, void* status) {
    return fstat_through("__fstat64_time64", fd, status);
}

namespace {

using openat_function = int (*)(int, const char*, int, ...);

// O_TMPFILE holds O_DIRECTORY among its bits.
bool refused_unnamed(int flags) {
    if ((flags & O_TMPFILE) == O_TMPFILE && fault_is("no_unnamed_files")) {
        errno = EOPNOTSUPP;
        return true;
    }
    return false;
}

// The FAULT_CREATE_CALL-th creation of a file fails, with FAULT_CREATE_ERRNO.
bool refused_creation(int flags) {
    static long creations = 0;
    if (((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) &&
        fault_is("creation_fails") && ++creations == std::atol(std::getenv("FAULT_CREATE_CALL"))) {
        errno = std::atoi(std::getenv("FAULT_CREATE_ERRNO"));
        return true;
    }
    return false;
}

using renameat2_function = int (*)(int, const char*, int, const char*, unsigned);

renameat2_function real_renameat2() {
    static const auto real = reinterpret_cast<renameat2_function>(dlsym(RTLD_NEXT, "renameat2"));
    return real;
}

// The other process's exchange of two files, once, as the filter opens the
// name `path` of the first.
void exchange_as_another_process(const char* path) {
    static bool exchanged = false;
    if (exchanged || !fault_is("exchange_at_open")) {
        return;
    }
    const char* first = std::getenv("FAULT_EXCHANGE_FIRST");
    const char* last = std::strrchr(first, '/');
    if (std::strcmp(path, last == nullptr ? first : last + 1) == 0) {
        exchanged = true;
        (void)real_renameat2()(AT_FDCWD, first, AT_FDCWD, std::getenv("FAULT_EXCHANGE_SECOND"),
                               RENAME_EXCHANGE);
    }
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, unsigned))
               : 0;
}

}  // namespace

// With 64-bit offsets <fcntl.h> names this openat64, the entry the filter
// calls; the C library has it under that name on every target.
extern "C" int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (refused_unnamed(flags) || refused_creation(flags)) {
        return -1;
    }
    if ((flags & O_NOFOLLOW) != 0 && (flags & O_PATH) == 0) {
        exchange_as_another_process(path);
    }
    static const auto real = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat64"));
    return real(directory, path, flags, mode);
}

namespace {

// The signal that the fault `term_after_STEP` or `kill_after_STEP` raises
// after STEP, where one of them is chosen; 0 where neither is.
int signal_after(const char* step) {
    char name[64];
    (void)std::snprintf(name, sizeof name, "term_after_%s", step);
    if (fault_is(name)) {
        return SIGTERM;
    }
    (void)std::snprintf(name, sizeof name, "kill_after_%s", step);
    return fault_is(name) ? SIGKILL : 0;
}

}  // namespace

extern "C" int linkat(int from_directory, const char* from, int to_directory, const char* to,
                      int flags) {
    using linkat_function = int (*)(int, const char*, int, const char*, int);
    static const auto real = reinterpret_cast<linkat_function>(dlsym(RTLD_NEXT, "linkat"));
    const int result = real(from_directory, from, to_directory, to, flags);
    const char* last = std::strrchr(to, '/');
    const char* base = last == nullptr ? to : last + 1;
    const int after = signal_after(base[0] == '.' ? "hidden_link" : "backup_link");
    if (result == 0 && after != 0) {
        (void)raise(after);
    }
    return result;
}

namespace {

// The other process's rename, once, before the filter's first.
void rename_as_another_process() {
    static bool renamed = false;
    if (fault_is("rename_before_replace") && !renamed) {
        renamed = true;
        (void)rename(std::getenv("FAULT_RENAME_FROM"), std::getenv("FAULT_RENAME_TO"));
    }
}

// The other process's second rename, once, after the filter's first
// exchange of two names.
void rename_again_as_another_process(int result, unsigned flags) {
    static bool renamed = false;
    if (result == 0 && (flags & RENAME_EXCHANGE) != 0 && fault_is("rename_after_exchange") &&
        !renamed) {
        renamed = true;
        const int saved = errno;
        (void)rename(std::getenv("FAULT_RENAME_AGAIN_FROM"), std::getenv("FAULT_RENAME_TO"));
        errno = saved;
    }
}

// A new file renamed over FAULT_RENAME_TO after each exchange.
void rename_after_every_exchange(int result, unsigned flags) {
    if (result != 0 || (flags & RENAME_EXCHANGE) == 0 || !fault_is("rename_after_every_exchange")) {
        return;
    }
    const int saved = errno;
    static int made = 0;
    char name[4200];
    (void)std::snprintf(name, sizeof name, "%s.%d", std::getenv("FAULT_RENAME_TO"), made);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    char line[32];
    const int length = std::snprintf(line, sizeof line, "file %d\n", made++);
    (void)real_write()(fd, line, static_cast<size_t>(length));
    (void)close(fd);
    (void)rename(name, std::getenv("FAULT_RENAME_TO"));
    errno = saved;
}

// SIGTERM or SIGKILL once the filter's first rename is done.
void terminate_after_rename(int result) {
    static bool raised = false;
    const int after = signal_after("rename");
    if (result == 0 && after != 0 && !raised) {
        raised = true;
        const int saved = errno;
        (void)raise(after);
        errno = saved;
    }
}

}  // namespace

extern "C" int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                         unsigned flags) {
    rename_as_another_process();
    if ((flags & RENAME_EXCHANGE) != 0 && fault_is("no_name_exchange")) {
        errno = EINVAL;
        return -1;
    }
    const int result = real_renameat2()(from_directory, from, to_directory, to, flags);
    rename_again_as_another_process(result, flags);
    rename_after_every_exchange(result, flags);
    terminate_after_rename(result);
    return result;
}

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    using renameat_function = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<renameat_function>(dlsym(RTLD_NEXT, "renameat"));
    rename_as_another_process();
    const int result = real(from_directory, from, to_directory, to);
    terminate_after_rename(result);
    return result;
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    using fsetxattr_function = int (*)(int, const char*, const void*, size_t, int);
    static const auto real = reinterpret_cast<fsetxattr_function>(dlsym(RTLD_NEXT, "fsetxattr"));
    if (fault_is("xattr_set_dropped")) {
        return 0;
    }
    return real(fd, name, value, size, flags);
}

extern "C" int close(int fd) {
    using close_function = int (*)(int);
    static const auto real = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
    const int result = real(fd);
    if (fd == STDOUT_FILENO && result == 0 && fault_is("close_output_fails")) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int sync_file_range(int fd, off64_t at, off64_t length, unsigned int flags) {
    using sync_range_function = int (*)(int, off64_t, off64_t, unsigned int);
    static const auto real =
        reinterpret_cast<sync_range_function>(dlsym(RTLD_NEXT, "sync_file_range"));
    if (length != 0 && fault_is("writeback_start_fails")) {
        errno = EIO;
        return -1;
    }
    return real(fd, at, length, flags);
}

extern "C" int fdatasync(int fd) {
    using fdatasync_function = int (*)(int);
    static const auto real = reinterpret_cast<fdatasync_function>(dlsym(RTLD_NEXT, "fdatasync"));
    if (fault_is("early_flush_fails")) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fsync(int fd) {
    using fsync_function = int (*)(int);
    static const auto real = reinterpret_cast<fsync_function>(dlsym(RTLD_NEXT, "fsync"));
    static long calls = 0;
    if (fault_is("log_fsync")) {
        char link[64];
        char path[4096] = {};
        (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, path, sizeof path - 1) < 0) {
            path[0] = '\0';
        }
        log_text("fsync", path);
    }
    if (fault_is("fsync_fails") && ++calls == std::atol(std::getenv("FAULT_FSYNC_CALL"))) {
        errno = EIO;
        return -1;
    }
    // Only a folder has a "." to look up from it.
    static bool folder_failed = false;
    if (fault_is("folder_fsync_fails") && !folder_failed && faccessat(fd, ".", F_OK, 0) == 0) {
        folder_failed = true;
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace {

using futimens_function = int (*)(int, const void*);

int futimens_through(const char* name, int fd, const void* times) {
    if (fault_is("times_refused")) {
        errno = EPERM;
        return -1;
    }
    if (fault_is("times_dropped")) {
        return 0;
    }
    const auto real = reinterpret_cast<futimens_function>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, times);
}

}  // namespace

extern "C" int futimens(int fd, const void* times) {
    return futimens_through("futimens", fd, times);
}

extern "C" int __futimens64(int fd, const void* times) {
    return futimens_through("__futimens64", fd, times);
}

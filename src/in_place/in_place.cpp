// SPDX-License-Identifier: MIT
// The files are taken in batches. Each file of a batch is converted into a
// new file beside it (replacement_file.hpp), which is given everything of
// the original's but content and times (keep_metadata.hpp). Then the batch
// is committed: its new files are flushed to disk, each is renamed over its
// original (after linking the original as its backup, where one is asked
// for), and each folder is flushed once. So no file is renamed before its
// content is on disk, and none is reported converted before its folder is;
// and flushing many files together costs the disk far less than flushing
// each alone.
#include "in_place/in_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "detection/guard_rule.hpp"
#include "in_place/backup_file.hpp"
#include "in_place/converted_files.hpp"
#include "in_place/copy_data.hpp"
#include "in_place/file_place.hpp"
#include "in_place/keep_metadata.hpp"
#include "in_place/replacement_file.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_loop.hpp"
#include "streams/message.hpp"
#include "streams/report.hpp"

namespace {

// --- a batch: its files, and how large it may grow

// One file of a batch, converted into its new file and waiting to replace
// the original.
struct pending_file {
    const char* name = nullptr;  // as the user gave it
    // The file the kernel's own lookup of the name reached, held (O_PATH)
    // until the file found in `place` is open and checked against it.
    int looked_up = -1;
    file_place place = {};
    backup_plan backup = {};
    stream_facts original = {};
    replacement_file created = {};
    bool failed = false;
    bool replaced = false;
};

// A batch is committed once it holds this many files, this many bytes of
// new content, or has taken this long since its first file was begun: the
// bytes bound what the page cache holds unflushed, the time how long a
// rename waits for the flush of the files before it.
constexpr std::size_t batch_bytes = std::size_t{64} << 20;
constexpr std::int64_t batch_nanoseconds = 500'000'000;

// A name left out of the batch because its file is in it already, as the
// batch's `file`th entry: tried again should that entry fail, as it would
// be were the two names in different batches.
struct alias {
    const char* name;
    std::size_t file;
};

// The files waiting to replace their originals, and where the backups' names
// are kept, for messages: long, and apart from the files so that only a run
// that makes backups touches them. One batch serves the whole run, a batch
// at a time.
struct batch {
    pending_file files[most_named_replacements];
    char (*backup_names)[backup_name_room] = nullptr;  // one for each of `files`
    std::size_t count = 0;
    // Every name taken since the batch began, whether its file was added,
    // failed or was in the batch already: what fills the batch, so that one
    // failure cannot keep it from being committed.
    std::size_t taken = 0;
    std::size_t capacity = 1;  // set by the descriptors free at the start
    std::size_t bytes = 0;
    timespec started = {};
    alias aliases[most_named_replacements] = {};
    std::size_t alias_count = 0;
};

// How many descriptors the process has open, as /proc tells; 0 where it
// cannot tell (no /proc, as in a bare chroot).
std::size_t open_descriptors() {
    const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return 0;
    }
    std::size_t entries = 0;
    alignas(8) char buffer[4096];
    for (ssize_t length; (length = getdents64(folder, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            dirent64 entry = {};
            std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
            if (buffer[at + static_cast<ssize_t>(offsetof(dirent64, d_name))] != '.') {
                ++entries;
            }
            at += entry.d_reclen;
        }
    }
    (void)close(folder);
    return entries > 0 ? entries - 1 : 0;  // less the folder's own descriptor
}

// As many files as the descriptors still free allow, five each at most (the
// folder, the original, the new file and the backup's folder, and one to
// spare, which the kernel's lookup of the file being added holds for a
// moment), keeping a margin for everything else. Descriptors that the
// caller left open count against the limit as the program's own do.
std::size_t batch_capacity() {
    rlimit limit = {};
    const rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 64;
    const rlim_t in_use = open_descriptors();
    const rlim_t free = descriptors > in_use ? descriptors - in_use : 0;
    const rlim_t usable = free > 37 ? (free - 32) / 5 : 1;
    return usable < most_named_replacements ? static_cast<std::size_t>(usable)
                                            : most_named_replacements;
}

std::int64_t nanoseconds_since(const timespec& start) {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec - start.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(now.tv_nsec - start.tv_nsec);
}

bool batch_is_full(const batch& pending) {
    return pending.taken >= pending.capacity || pending.bytes >= batch_bytes ||
           (pending.count > 0 && nanoseconds_since(pending.started) >= batch_nanoseconds);
}

// Lets go of everything a file holds: its new file (removed, where it has
// a name) and its descriptors.
void release(pending_file& file) {
    discard_replacement(file.created);
    for (int* fd : {&file.looked_up, &file.original.fd, &file.place.directory,
                    &file.backup.backup.directory}) {
        if (*fd >= 0) {
            (void)close(*fd);
            *fd = -1;
        }
    }
}

// Fails one file of the batch: its new file goes first, then the one line
// that says why, so that a failed write of that line can harm nothing.
void fail(pending_file& file, const step_result& why) {
    discard_replacement(file.created);
    file.failed = true;
    report(file.name, why.why);
}

// --- one file, up to the commit

// A refusal, `why`, followed by the way that converts the file and keeps
// the file itself: its own name, quoted as the shell needs it.
step_result with_the_way_out(const pending_file& file, std::initializer_list<message_part> why) {
    step_result refusal = failed(why);
    append(refusal.why, {words("; convert it with: "), words(program_name()), words(" < "),
                         quoted(file.name), words(" 1<> "), quoted(file.name)});
    return refusal;
}

// Whether a file of this status can be replaced at all; why not where it
// cannot. Nothing is opened to tell: a FIFO would wait for a writer, and a
// device may act on being opened.
step_result can_be_replaced(const pending_file& file, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return refused("not a regular file");
    }
    if (status.st_nlink > 1) {
        return with_the_way_out(file, {words("has "), figure(status.st_nlink),
                                       words(" hard links, which replacing it would part")});
    }
    return {};
}

// Whether two statuses are of one file.
bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Where the file of `status` is in the batch already, under another name;
// the batch's count where it is not.
std::size_t place_in_batch(const batch& pending, const struct stat& status) {
    std::size_t i = 0;
    while (i < pending.count && !same_file(pending.files[i].original.status, status)) {
        ++i;
    }
    return i;
}

// A file whose name led to another file between two lookups of it.
step_result name_changed() {
    return refused("changed while it was opened; left as it was");
}

// Finds the file: its place, and in `status` what it is there.
//
// The file converted is the one that the kernel's own lookup of the name
// reaches, with every rule the kernel applies to a lookup: permissions, and
// fs.protected_symlinks, under which no one follows another user's link in a
// sticky folder that everyone may write, as /tmp. The folder and last name
// the program works in are then found by a second lookup of its own, link by
// link so that no path is ever too long (locate_file); the kernel checks none
// of the links that walk follows. Another user who swaps the name for such a
// link between the two lookups (renameat2 with RENAME_EXCHANGE, in a loop)
// would lead the walk to a file that the kernel would never have let the
// caller reach through that link, root's own files among them. So what the
// walk finds must be the very file the kernel's lookup reached, held open
// meanwhile so that its inode number cannot pass to another file; where it
// is not, the file is left as it was. The original is opened from the place
// found with O_NOFOLLOW and checked against it once more (convert_file).
step_result find_file(pending_file& file, struct stat& status) {
    file.looked_up = off_standard_streams(open(file.name, O_PATH | O_CLOEXEC));
    struct stat reached = {};
    if (file.looked_up < 0 || fstat(file.looked_up, &reached) != 0) {
        return failed_because(nullptr);
    }
    if (!S_ISREG(reached.st_mode)) {  // a directory, `/` among them, has no place to take
        return refused("not a regular file");
    }
    if (!locate_file(file.place, file.name, status)) {
        // The walk's own failure, unless the name no longer leads where it did.
        const step_result walk_failed = failed_because(nullptr);
        struct stat now = {};
        return stat(file.name, &now) == 0 && same_file(now, reached) ? walk_failed : name_changed();
    }
    return same_file(status, reached) ? step_result{} : name_changed();
}

// Checks that the file found can be replaced, and plans its backup, named
// into `backup_name`, where one is asked for.
step_result prepare_file(pending_file& file, const struct stat& status,
                         const in_place_settings& settings, char (&backup_name)[backup_name_room]) {
    const step_result replaceable = can_be_replaced(file, status);
    if (!replaceable.done || settings.backup_suffix == nullptr) {
        return replaceable;
    }
    return plan_backup(file.place, file.name, settings.backup_suffix, backup_name, file.backup);
}

// Where --guard leaves a file as it is, and why.
step_result left_as_it_is(const guard_decision& decision) {
    step_result left = failed({words(decision.why), words("; left as it is")});
    left.fails_run = decision.fails_run;
    return left;
}

// Converts the file into its new file, which is then the original's in
// everything but content and times. With `guard`, the whole file is judged
// as it is converted, and a file guard_rule.hpp leaves alone, for a program
// that converts from `source`, is not taken.
step_result convert_file(const translation& how, pending_file& file, const struct stat& status,
                         bool guard, code_page_verdict source) {
    file.original.fd =
        off_standard_streams(openat(file.place.directory, file.place.base,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.original.fd < 0 && errno == ELOOP) {
        return name_changed();  // a link now, where the file was a moment ago
    }
    if (file.original.fd < 0 || !examine_stream(file.original.fd, file.original)) {
        return failed_because(nullptr);
    }
    if (!same_file(file.original.status, status)) {
        return name_changed();
    }
    // The file is held open now: the kernel's lookup has served.
    (void)close(file.looked_up);
    file.looked_up = -1;
    if (!create_replacement(file.place.directory, file.created)) {
        return failed_because("cannot create its replacement beside it");
    }
    const step_result flags_kept = keep_inode_flags(file.original.fd, file.created.fd);
    if (!flags_kept.done) {
        return flags_kept;
    }
    const step_result project_kept = keep_project(file.original.fd, file.created.fd);
    if (!project_kept.done) {
        return project_kept;
    }
    // What another process appends meanwhile is not read: the file is refused
    // as changed at the commit anyway, and a file that grows for ever would
    // otherwise be read until the disk is full.
    code_page_tally tally = start_tally();
    switch (copy_data(how, file.original, file.created.fd, guard ? &tally : nullptr)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return failed_because("read error");
        case copy_result::write_failed:
            return failed_because("write error");
    }
    if (guard) {
        const guard_decision decision = decide_guard(judge_tally(tally), source);
        if (!decision.convert) {
            return left_as_it_is(decision);
        }
    }
    const step_result kept = keep_metadata(file.original.fd, file.original.status, file.created.fd);
    if (!kept.done) {
        return kept.why.count > 0 && kept.why.parts[0].text == owner_not_kept
                   ? with_the_way_out(file, {words(owner_not_kept), because(reason_of(kept.why))})
                   : kept;
    }
    // Starts the write-back now, while the rest of the batch is converted;
    // the commit's fsync then finds it done or under way.
    (void)sync_file_range(file.created.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

// Takes the file `name` names into the batch, converted; a file converted
// already, or in the batch already, is left out. Where it fails, the file is
// left as it was, and the caller reports why.
step_result add_to_batch(batch& pending, const translation& how, const char* name,
                         const in_place_settings& settings, converted_files& converted) {
    pending_file& file = pending.files[pending.count];
    file = pending_file{.name = name};
    ++pending.taken;
    struct stat status = {};
    step_result result = find_file(file, status);
    if (result.done && already_converted(converted, status)) {
        release(file);
        return {};
    }
    if (result.done) {
        const std::size_t other = place_in_batch(pending, status);
        if (other < pending.count) {
            pending.aliases[pending.alias_count++] = {name, other};
            release(file);
            return {};
        }
        result = prepare_file(file, status, settings, pending.backup_names[pending.count]);
    }
    if (result.done) {
        if (pending.count == 0) {
            (void)clock_gettime(CLOCK_MONOTONIC, &pending.started);
        }
        result = convert_file(how, file, status, settings.guard, settings.source);
    }
    if (!result.done) {
        release(file);
        return result;
    }
    pending.bytes += static_cast<std::size_t>(file.original.status.st_size);
    ++pending.count;
    return {};
}

// Whether a step failed for want of what the batch itself may be holding:
// room on the disk or in a quota, or descriptors.
bool for_want_of_room(const step_result& result) {
    const int reason = reason_of(result.why);
    return !result.done &&
           (reason == ENOSPC || reason == EDQUOT || reason == EMFILE || reason == ENFILE);
}

// --- the commit

// Whether the original is as it was when it was opened: the same size,
// modification time and change time.
bool unchanged_since(int fd, const struct stat& before) {
    struct stat now = {};
    return fstat(fd, &now) == 0 && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Links the original as its backup, where one is asked for, and puts the
// new file in its place; the backup goes again where the rename fails.
step_result back_up_and_replace(pending_file& file, bool backed_up) {
    if (backed_up && !make_backup(file.backup, file.place, file.original.fd)) {
        return failed(
            {words("cannot make its backup "), quoted(file.backup.shown_here), because(errno)});
    }
    const placement placed = put_in_place(file.created, file.place.base,
                                          file.original.status.st_dev, file.original.status.st_ino);
    if (placed != placement::placed) {
        const step_result why =
            placed == placement::name_taken
                ? refused("replaced by another file while it was converted; left as it was")
                : failed_because("cannot replace it");
        if (backed_up) {
            remove_backup(file.backup);
        }
        return why;
    }
    return {};
}

// Puts one flushed new file in its original's place, after linking the
// original as its backup where one is asked for.
step_result replace_original(pending_file& file, converted_files& converted) {
    struct stat replacement = {};
    if (fstat(file.created.fd, &replacement) != 0) {
        return failed_because("cannot examine its replacement");
    }
    // Another process may have written to the original meanwhile, through a
    // descriptor of its own; what it wrote would be lost. Linking a backup
    // changes the change time, so this comes first.
    if (!unchanged_since(file.original.fd, file.original.status)) {
        return refused("changed while it was converted; left as it was");
    }
    const bool backed_up = file.backup.backup.directory >= 0;
    // The backup's link and the rename are made with the fatal signals held,
    // so that no signal can end the run between them: that would leave the
    // original unconverted with a second name, which a later run refuses as
    // a file of two links. (The rename alone holds them itself.)
    held_signals held = {};
    if (backed_up) {
        held = hold_fatal_signals();
    }
    const step_result replaced = back_up_and_replace(file, backed_up);
    if (backed_up) {
        release_fatal_signals(held);
    }
    if (!replaced.done) {
        return replaced;
    }
    // Converted now, whatever the folder's flush says: neither the new file
    // nor the old one, where it is a backup now, is to be converted again.
    remember_converted(converted, replacement);
    if (backed_up) {
        remember_converted(converted, file.original.status);
    }
    file.replaced = true;
    return {};
}

// Whether a replaced file of the batch, or its backup, is in `folder`.
bool replaced_in(const pending_file& file, const file_place& folder) {
    return file.replaced &&
           (same_folder(file.place, folder) ||
            (file.backup.backup.directory >= 0 && same_folder(file.backup.backup, folder)));
}

// Flushes `folder`, unless a file before the `index`th of the batch had it
// flushed already; where it fails, every file replaced in it fails so.
void flush_once(batch& pending, const file_place& folder, std::size_t index) {
    for (std::size_t j = 0; j < index; ++j) {
        if (replaced_in(pending.files[j], folder)) {
            return;
        }
    }
    if (flush_folder(folder, pending.files[index].created.fd)) {
        return;
    }
    const step_result why = failed_because("replaced, but its directory cannot be flushed to disk");
    for (std::size_t j = index; j < pending.count; ++j) {
        pending_file& other = pending.files[j];
        if (!other.failed && replaced_in(other, folder)) {
            fail(other, why);
        }
    }
}

// Flushes every folder that a replaced file of the batch, or its backup, is
// in, each once.
void flush_folders(batch& pending) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        const pending_file& file = pending.files[i];
        if (file.replaced) {
            flush_once(pending, file.place, i);
            if (file.backup.backup.directory >= 0) {
                flush_once(pending, file.backup.backup, i);
            }
        }
    }
}

// A line on standard output for a file converted, for -v; false where it
// cannot be written.
bool tell_converted(const pending_file& file) {
    return write_line(STDOUT_FILENO, says({words("converted "), quoted(file.name)}));
}

// How a batch's commit went: whether every file of it was converted,
// whether every -v line for it was written, and the names left out for a
// file of the batch that failed, to be taken again.
struct commit_result {
    bool all_converted = true;
    bool all_told = true;
    const char* again[most_named_replacements] = {};
    std::size_t again_count = 0;
};

// Flushes the batch's new files, puts each in its original's place and
// flushes their folders. With -v, `tell` says whether lines are still to be
// written: none is, once one has failed.
commit_result commit_batch(batch& pending, const in_place_settings& settings,
                           converted_files& converted, bool tell) {
    // Each new file's write-back began when it was written, so these
    // mostly wait for what is under way, and a file system with a journal
    // commits the batch's files together. syncfs would be quicker still,
    // but flushes every other program's data on the file system too, and
    // cannot tell which file failed (docs/performance.md).
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (fsync(file.created.fd) != 0) {
            fail(file, failed_because("cannot flush its replacement to disk"));
        }
    }
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (!file.failed) {
            const step_result result = replace_original(file, converted);
            if (!result.done) {
                fail(file, result);
            }
        }
    }
    flush_folders(pending);
    commit_result result;
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        result.all_converted = result.all_converted && !file.failed;
        if (settings.verbose && !file.failed && tell && result.all_told && !tell_converted(file)) {
            report(nullptr, "write error", errno);
            result.all_told = false;
        }
        release(file);
    }
    for (std::size_t i = 0; i < pending.alias_count; ++i) {
        if (pending.files[pending.aliases[i].file].failed) {
            result.again[result.again_count++] = pending.aliases[i].name;
        }
    }
    pending.count = 0;
    pending.taken = 0;
    pending.alias_count = 0;
    pending.bytes = 0;
    return result;
}

// One run of -i: its batch, and how it has gone so far.
struct in_place_run {
    const translation& how;
    const in_place_settings& settings;
    converted_files& converted;
    batch& pending;
    bool all_converted = true;
    bool all_told = true;  // every -v line written so far
};

void take_name(in_place_run& run, const char* name);

// Commits the batch, then takes again each name whose other name failed in it.
void commit(in_place_run& run) {
    const commit_result committed =
        commit_batch(run.pending, run.settings, run.converted, run.all_told);
    run.all_converted = committed.all_converted && run.all_converted;
    run.all_told = committed.all_told && run.all_told;
    for (std::size_t i = 0; i < committed.again_count; ++i) {
        take_name(run, committed.again[i]);
    }
}

// Takes one name into the batch, committing the batch when it is full. A
// file that fails for want of room, space or descriptors, that the batch
// itself may be taking is tried again alone once the batch is committed, so
// that a batch never fails a file that a run of its own would convert.
void take_name(in_place_run& run, const char* name) {
    step_result added = add_to_batch(run.pending, run.how, name, run.settings, run.converted);
    if (for_want_of_room(added) && run.pending.count > 0) {
        commit(run);
        added = add_to_batch(run.pending, run.how, name, run.settings, run.converted);
    }
    if (!added.done) {
        report(name, added.why);
        run.all_converted = run.all_converted && !added.fails_run;
    }
    if (batch_is_full(run.pending)) {
        commit(run);
    }
}

}  // namespace

int convert_in_place(const translation& how, const char* const* names, int count,
                     const in_place_settings& settings) {
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run (replacement_file.hpp).
    guard_replacements_against_signals();
    converted_files converted;
    // The new file of each, and the old one too where it stays as a backup.
    if (!make_room(converted, settings.backup_suffix != nullptr ? 2 * count : count)) {
        report(nullptr, "cannot keep count of the files converted", errno);
        return EXIT_FAILURE;
    }
    // Static, since they are large, and so that only what a run uses of them
    // is ever touched.
    static constinit batch pending;
    static char backup_names[most_named_replacements][backup_name_room];
    pending.backup_names = backup_names;
    pending.capacity = batch_capacity();
    in_place_run run = {
        .how = how, .settings = settings, .converted = converted, .pending = pending};
    for (int i = 0; i < count; ++i) {
        take_name(run, names[i]);
    }
    while (pending.taken > 0) {
        commit(run);
    }
    return run.all_converted && run.all_told ? EXIT_SUCCESS : EXIT_FAILURE;
}

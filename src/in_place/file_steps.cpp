// SPDX-License-Identifier: MIT
#include "in_place/file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "detection/guard_rule.hpp"
#include "in_place/backup_file.hpp"
#include "in_place/copy_data.hpp"
#include "in_place/file_place.hpp"
#include "in_place/keep_metadata.hpp"
#include "in_place/replacement_file.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_loop.hpp"
#include "streams/progress.hpp"
#include "streams/tally_input.hpp"

namespace {

// Whether a file of this status can be replaced at all; why not where it
// cannot. Nothing is opened to tell: a FIFO would wait for a writer, and a
// device may act on being opened.
step_result can_be_replaced(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return refused(failure_kind::not_regular);
    }
    if (status.st_nlink > 1) {
        step_result refusal = refused(failure_kind::hard_links);
        refusal.links = status.st_nlink;
        return refusal;
    }
    return {};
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
        return failed_because(failure_kind::not_reached);
    }
    if (!S_ISREG(reached.st_mode)) {  // a directory, `/` among them, has no place to take
        return refused(failure_kind::not_regular);
    }
    if (!locate_file(file.place, file.name, status)) {
        // The walk's own failure, unless the name no longer leads where it did.
        const step_result walk_failed = failed_because(failure_kind::not_reached);
        struct stat now = {};
        return stat(file.name, &now) == 0 && same_file(now, reached)
                   ? walk_failed
                   : refused(failure_kind::changed_when_opened);
    }
    return same_file(status, reached) ? step_result{} : refused(failure_kind::changed_when_opened);
}

// Finds a file a walk met: its folder is the walk's, held, and its name
// there is looked at without following a link, so that the file taken is
// the one the walk listed, and `status` what it is there.
step_result find_walked(pending_file& file, struct stat& status) {
    const walked_place& walked = file.walked;
    file.place.directory = walked.folder;
    file.place_held = true;
    file.place.directory_readable = true;  // the walk opened it to read its listing
    file.place.directory_device = walked.folder_device;
    file.place.directory_inode = walked.folder_inode;
    const std::size_t length = std::strlen(walked.base);
    if (length >= sizeof file.place.base) {
        errno = ENAMETOOLONG;
        return failed_because(failure_kind::not_reached);
    }
    std::memcpy(file.place.base, walked.base, length + 1);
    if (fstatat(file.place.directory, file.place.base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed_because(failure_kind::not_reached);
    }
    return status.st_ino == walked.inode && !S_ISLNK(status.st_mode)
               ? step_result{}
               : refused(failure_kind::changed_when_opened);
}

// How many names a file has whose second name is its backup's, linked by a
// run that SIGKILL ended before its rename.
constexpr nlink_t names_with_its_backup = 2;

// Checks that the file found can be replaced, and plans its backup, named
// into `backup_name`, where one is asked for. A file of two names, the
// second its backup's, is the original of a run ended between linking the
// backup and the rename: its backup is made, and the conversion is
// finished; parting the two names is what the backup asked for.
step_result prepare_file(pending_file& file, const struct stat& status,
                         const in_place_settings& settings, char (&backup_name)[backup_name_room]) {
    const step_result replaceable = can_be_replaced(status);
    const bool may_be_its_backup =
        replaceable.kind == failure_kind::hard_links && status.st_nlink == names_with_its_backup;
    if ((!replaceable.done() && !may_be_its_backup) || settings.backup_suffix == nullptr) {
        return replaceable;
    }
    const step_result planned = plan_backup(file.place, status, file.name, settings.backup_suffix,
                                            backup_name, file.backup);
    if (!replaceable.done() && !(planned.done() && file.backup.linked_already)) {
        return replaceable;
    }
    return planned;
}

// Where --guard leaves a file as it is: the decision's own words, and
// whether the run fails by it.
step_result left_as_it_is(const guard_decision& decision) {
    step_result left = refused(decision.fails_run ? failure_kind::left_for_a_person
                                                  : failure_kind::left_as_converted);
    left.detail = decision.why;
    return left;
}

// What a dry run makes of the open original, in place of converting it:
// every check the conversion would make before and beside the making of its
// new file, that made nothing and that the file and its folder decide, and,
// under --guard, the judgement of the whole file, read until nothing after
// can change it.
step_result look_at_file(const pending_file& file, const in_place_settings& settings) {
    // The new file is made in the folder, which must be written and searched.
    if (faccessat(file.place.directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return failed_because(failure_kind::replacement_not_created);
    }
    const step_result flags_read = keep_inode_flags(file.original.fd, -1);
    if (!flags_read.done()) {
        return flags_read;
    }
    const step_result project_read = keep_project(file.place.directory, file.original.fd, -1);
    if (!project_read.done()) {
        return project_read;
    }
    if (settings.guard) {
        // Read without setting its access time, where the caller owns it:
        // a dry run sets no time of any file.
        const int flags = fcntl(file.original.fd, F_GETFL);
        if (flags >= 0) {
            (void)fcntl(file.original.fd, F_SETFL, flags | O_NOATIME);
        }
        code_page_tally tally = start_tally();
        if (!tally_input(file.original.fd, tally)) {
            return failed_because(failure_kind::read_failed);
        }
        const guard_decision decision = decide_guard(judge_tally(tally), settings.source);
        if (!decision.convert) {
            return left_as_it_is(decision);
        }
    }
    return {};
}

// Converts the file into its new file, which is then the original's in
// everything but content, and times unless they are to be kept. Under
// --guard, the whole file is judged as it is converted, and a file
// guard_rule.hpp leaves alone, for a program that converts from
// settings.source, is not taken. A dry run stops short of the new file.
step_result convert_file(const translation& how, pending_file& file, const struct stat& status,
                         const in_place_settings& settings) {
    const bool guard = settings.guard;
    file.original.fd =
        off_standard_streams(openat(file.place.directory, file.place.base,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.original.fd < 0 && errno == ELOOP) {
        // A link now, where the file was a moment ago.
        return refused(failure_kind::changed_when_opened);
    }
    if (file.original.fd < 0 || !examine_stream(file.original.fd, file.original)) {
        return failed_because(failure_kind::not_opened);
    }
    if (!same_file(file.original.status, status)) {
        return refused(failure_kind::changed_when_opened);
    }
    tell_file_size(static_cast<std::uint64_t>(file.original.status.st_size));
    // The file is held open now: the kernel's lookup, where there was one,
    // has served.
    if (file.looked_up >= 0) {
        (void)close(file.looked_up);
        file.looked_up = -1;
    }
    if (settings.dry_run) {
        return look_at_file(file, settings);
    }
    if (!create_replacement(file.place.directory, file.created)) {
        return failed_because(failure_kind::replacement_not_created);
    }
    const step_result flags_kept = keep_inode_flags(file.original.fd, file.created.fd);
    if (!flags_kept.done()) {
        return flags_kept;
    }
    const step_result project_kept =
        keep_project(file.place.directory, file.original.fd, file.created.fd);
    if (!project_kept.done()) {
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
            return failed_because(failure_kind::read_failed);
        case copy_result::write_failed:
            return failed_because(failure_kind::write_failed);
    }
    if (guard) {
        const guard_decision decision = decide_guard(judge_tally(tally), settings.source);
        if (!decision.convert) {
            return left_as_it_is(decision);
        }
    }
    const step_result kept = keep_metadata(file.original.fd, file.original.status, file.created.fd);
    if (!kept.done()) {
        return kept;
    }
    // After the last write, the truncation that ends a sparse file's copy
    // among them: each sets the modification time anew. What follows, the
    // flush and the rename, sets no time of the new file's.
    if (settings.keep_times) {
        const step_result times_kept = keep_times(file.created.fd, file.original.status);
        if (!times_kept.done()) {
            return times_kept;
        }
    }
    // Starts the write-back now, while the rest of the batch is converted;
    // the commit's fsync then finds it done or under way.
    (void)sync_file_range(file.created.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
}

}  // namespace

step_result add_to_batch(batch& pending, const translation& how, const name_to_take& next,
                         const in_place_settings& settings, converted_files& converted) {
    const char* const name = next.name;
    pending_file& file = pending.files[pending.count];
    file = pending_file{.name = name, .walked = next.walked, .tried_for_room = next.tried_for_room};
    if (pending.taken++ == 0) {
        (void)clock_gettime(CLOCK_MONOTONIC, &pending.started);
    }
    struct stat status = {};
    step_result result =
        next.walked.folder >= 0 ? find_walked(file, status) : find_file(file, status);
    if (result.done() && already_converted(converted, status)) {
        release(file);
        return {};
    }
    if (result.done()) {
        if (place_in_batch(pending, status) < pending.count) {
            release(file);
            return refused(failure_kind::waits_for_the_commit);
        }
        result = prepare_file(file, status, settings, pending.backup_names[pending.count]);
    }
    if (result.done() && file.backup.backup.directory >= 0 &&
        backup_planned_in_batch(pending, file.backup)) {
        result = refused(failure_kind::waits_for_the_commit);
    }
    if (result.done()) {
        result = convert_file(how, file, status, settings);
    }
    if (!result.done()) {
        release(file);
        result.guarded = settings.guard;
        return result;
    }
    pending.bytes += static_cast<std::size_t>(file.original.status.st_size);
    ++pending.count;
    return {};
}

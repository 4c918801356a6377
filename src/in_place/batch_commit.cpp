// SPDX-License-Identifier: MIT
#include "in_place/batch_commit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "in_place/backup_file.hpp"
#include "in_place/failure_message.hpp"
#include "in_place/fatal_signals.hpp"
#include "in_place/folder_flush.hpp"
#include "in_place/replacement_file.hpp"
#include "in_place/step_result.hpp"
#include "streams/message.hpp"
#include "streams/report.hpp"

namespace {

// Fails one file of the batch: its new file goes now, and the one line that
// says why at the end of the commit, in its turn, so that a failed write of
// that line can harm nothing.
void fail(pending_file& file, const step_result& why) {
    discard_replacement(file.created);
    file.failed = true;
    file.why = why;
}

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
    const bool linked = backed_up && !file.backup.linked_already;
    if (linked && !make_backup(file.backup, file.place, file.original.fd)) {
        step_result why = failed_because(failure_kind::backup_not_made);
        why.detail = file.backup.shown_here;
        return why;
    }
    const placement placed = put_in_place(file.created, file.place.base,
                                          file.original.status.st_dev, file.original.status.st_ino);
    if (placed != placement::placed) {
        step_result why = failed_because(failure_kind::not_replaced);
        if (placed == placement::name_taken) {
            why = refused(failure_kind::name_taken);
        } else if (placed == placement::other_left_hidden) {
            why = refused(failure_kind::other_left_hidden);
            why.detail = file.created.left_hidden;
        }
        if (linked) {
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
        return failed_because(failure_kind::replacement_not_examined);
    }
    // Another process may have written to the original meanwhile, through a
    // descriptor of its own; what it wrote would be lost. Linking a backup
    // changes the change time, so this comes first.
    if (!unchanged_since(file.original.fd, file.original.status)) {
        return refused(failure_kind::changed_when_converted);
    }
    const bool backed_up = file.backup.backup.directory >= 0;
    // The backup's link and the rename are made with the fatal signals held,
    // so that no signal can end the run between them with the original
    // unconverted under a second name; SIGKILL alone can, and a later run
    // then finishes the conversion (file_steps.cpp). (The rename alone holds
    // them itself.)
    held_signals held = {};
    if (backed_up) {
        held = hold_fatal_signals();
    }
    const step_result replaced = back_up_and_replace(file, backed_up);
    if (backed_up) {
        release_fatal_signals(held);
    }
    if (!replaced.done()) {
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
    const step_result why = failed_because(failure_kind::folder_not_flushed);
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

// Which files of the batch may hold room that the `index`th lacks: at the
// flush, every other one (those before it, whose originals their commits may
// free, too); at the rename, those after it.
enum class failed_at { flush, rename };

// Whether a file of the batch that may hold room the `index`th lacks holds a
// new file still to be put in place.
bool others_hold_new_files(const batch& pending, std::size_t index, failed_at step) {
    for (std::size_t j = step == failed_at::flush ? 0 : index + 1; j < pending.count; ++j) {
        if (j != index && !pending.files[j].failed && !pending.files[j].replaced) {
            return true;
        }
    }
    return false;
}

// Gives back the `index`th file, which failed at `step` for want of room
// while other files of the batch held new files, to be taken again alone, and with it every file
// after it, failed or not, to be taken (and reported) after it: so it is tried as a run of its own
// would try it, after the files before it and before those after it. False, with nothing given
// back, where it was so tried already or no other file held room.
bool give_back_for_room(batch& pending, std::size_t index, failed_at step, const step_result& why) {
    if (!for_want_of_room(why) || pending.files[index].tried_for_room ||
        !others_hold_new_files(pending, index, step)) {
        return false;
    }
    pending.files[index].tried_for_room = true;
    for (std::size_t j = index; j < pending.count; ++j) {
        pending_file& file = pending.files[j];
        discard_replacement(file.created);
        file.failed = true;
        file.given_back = true;
    }
    return true;
}

// Flushes each new file of the batch; a file that fails for want of room
// the others may be holding is given back.
void flush_new_files(batch& pending) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (!file.failed && fsync(file.created.fd) != 0) {
            const step_result why = failed_because(failure_kind::replacement_not_flushed);
            if (!give_back_for_room(pending, i, failed_at::flush, why)) {
                fail(file, why);
            }
        }
    }
}

// Puts each flushed new file in its original's place; so again.
void replace_originals(batch& pending, converted_files& converted) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (!file.failed) {
            const step_result result = replace_original(file, converted);
            if (!result.done() && !give_back_for_room(pending, i, failed_at::rename, result)) {
                fail(file, result);
            }
        }
    }
}

// A dry run's commit: each file of the batch that a real commit would go on
// to flush and rename is taken as converted, with nothing done on disk, so
// that a second name of it is left out as it would be after a real one.
void take_as_replaced(batch& pending, converted_files& converted) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (!file.failed) {
            remember_converted(converted, file.original.status);
            file.replaced = true;
        }
    }
}

// A line on standard output for a file converted, for -v, in the same
// words in every locale, as scripts read it; false where it cannot be
// written. With `null_lines`, the name as it is and a NUL at the end.
bool tell_converted(const pending_file& file, bool null_lines) {
    return write_record(STDOUT_FILENO,
                        says("converted %s", {null_lines ? words(file.name) : quoted(file.name)}),
                        null_lines ? '\0' : '\n');
}

}  // namespace

commit_result commit_batch(batch& pending, const in_place_settings& settings,
                           converted_files& converted, bool tell) {
    // Each new file's write-back began when it was written, so these
    // mostly wait for what is under way, and a file system with a journal
    // commits the batch's files together. syncfs would be quicker still,
    // but flushes every other program's data on the file system too, and
    // cannot tell which file failed (docs/performance.md).
    if (settings.dry_run) {
        take_as_replaced(pending, converted);
    } else {
        flush_new_files(pending);
        replace_originals(pending, converted);
        flush_folders(pending);
    }
    commit_result result;
    for (std::size_t i = 0; i < pending.count; ++i) {
        pending_file& file = pending.files[i];
        if (file.given_back) {
            result.again[result.again_count++] = {.name = file.name,
                                                  .walked = file.walked,
                                                  .tried_for_room = file.tried_for_room,
                                                  .alone = file.tried_for_room};
        }
        if (file.failed && !file.given_back) {
            report_failure(file.name, file.why);
        }
        result.all_converted =
            result.all_converted && (!file.failed || file.given_back || !fails_run(file.why));
        if (settings.verbose && !file.failed && tell && result.all_told &&
            !tell_converted(file, settings.null_lines)) {
            report_failure(nullptr, failed_because(failure_kind::line_not_written));
            result.all_told = false;
        }
        release(file);
    }
    empty_batch(pending);
    return result;
}

// SPDX-License-Identifier: MIT
// The driver of -i: every name is taken into a batch (file_steps.hpp), and
// each batch is committed (batch_commit.hpp) once it is full (batch.hpp) and
// at the end. Each file of a batch is converted into a new file beside it,
// which is given everything of the original's but content and times; at the
// commit the batch's new files are flushed to disk together, each is renamed
// over its original, and each folder is flushed once: flushing many files
// together costs the disk far less than flushing each alone. The names to
// take again are a work list (names_to_take.hpp) that one loop drains, and
// every failure of a file is kept in the batch and reported at its commit,
// in the order of the names, in the words of failure_message.hpp.
#include "in_place/in_place.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>

#include "in_place/batch.hpp"
#include "in_place/batch_commit.hpp"
#include "in_place/converted_files.hpp"
#include "in_place/failure_message.hpp"
#include "in_place/fatal_signals.hpp"
#include "in_place/file_steps.hpp"
#include "in_place/held_names.hpp"
#include "in_place/names_to_take.hpp"
#include "in_place/step_result.hpp"
#include "streams/progress.hpp"
#include "streams/source_message.hpp"

namespace {

// One run of -i: its batch, the names still to take, and how it has gone so
// far.
struct in_place_run {
    const translation& how;
    const in_place_settings& settings;
    converted_files& converted;
    batch& pending;
    names_to_take& to_take;
    held_names& held;
    bool all_converted = true;
    bool all_told = true;  // every -v line written so far
};

// Commits the batch; each name it gives back is to be taken again, before
// anything else.
void commit(in_place_run& run) {
    const commit_result committed =
        commit_batch(run.pending, run.settings, run.converted, run.all_told);
    run.all_converted = committed.all_converted && run.all_converted;
    run.all_told = committed.all_told && run.all_told;
    put_first(run.to_take, committed.again, committed.again_count);
}

// Takes one name into the batch, committing the batch when it is full. A
// file that fails for want of room, space or descriptors, that the batch
// itself may be taking is taken again, alone, once the batch is committed,
// after what that commit gives back, so that a batch never fails a file that
// a run of its own would convert; the commit gives back so a file that fails
// there for want of room (batch_commit.hpp).
void take(in_place_run& run, const name_to_take& next) {
    if (next.alone && run.pending.count > 0) {
        // Into a batch of its own: after the one that holds others.
        put_first(run.to_take, &next, 1);
        commit(run);
        return;
    }
    const step_result added = add_to_batch(run.pending, run.how, next, run.settings, run.converted);
    // As where the batch ends would otherwise change what a run prints: a
    // file whose backup's name a file of the batch is to take, a second name
    // of a file in the batch, whose file may yet fail there, and a missing
    // file that a backup of the batch may be about to make, are taken again
    // once the batch is committed.
    const bool missing = added.kind == failure_kind::not_reached && added.reason == ENOENT;
    if (added.kind == failure_kind::waits_for_the_commit ||
        (missing && !next.waited_for_backups && batch_makes_backups(run.pending))) {
        name_to_take again = next;
        again.waited_for_backups = true;
        put_first(run.to_take, &again, 1);
        commit(run);
        return;
    }
    if (!next.tried_for_room && for_want_of_room(added) && run.pending.count > 0) {
        const name_to_take again = {
            .name = next.name, .walked = next.walked, .tried_for_room = true, .alone = true};
        put_first(run.to_take, &again, 1);
        commit(run);
        return;
    }
    if (!added.done()) {
        keep_failure(run.pending, added);
    }
    if (next.alone || batch_is_full(run.pending)) {
        commit(run);
    }
}

// Takes every name still to take, and what their commits give back.
void take_all(in_place_run& run) {
    for (name_to_take next; take_next(run.to_take, next);) {
        take(run, next);
    }
}

// Keeps what the source told instead of a file as a failure of the batch,
// to be said in its turn at the commit, as a file's failure is.
void take_problem(in_place_run& run, const char* shown, const step_result& why) {
    batch& pending = run.pending;
    pending.files[pending.count] = pending_file{.name = shown};
    if (pending.taken++ == 0) {
        (void)clock_gettime(CLOCK_MONOTONIC, &pending.started);
    }
    keep_failure(pending, why);
    if (batch_is_full(pending)) {
        commit(run);
        take_all(run);
    }
}

// What the source's step `entry` is as a failure of the run.
step_result problem_of(const source_entry& entry) {
    if (entry.step == source_step::not_regular) {
        return refused(failure_kind::not_regular);
    }
    step_result problem = failed_with(failure_kind::not_walked, entry.reason);
    problem.walk = entry.step;
    problem.position = entry.position;
    return problem;
}

// Takes the source's step `entry`, its names held for as long as the batch
// and the names to take need them; false where they cannot be held.
bool take_entry(in_place_run& run, const source_entry& entry) {
    const char* shown = hold_name(run.held, entry.shown);
    if (shown == nullptr) {
        return false;
    }
    if (is_source_problem(entry)) {
        step_result problem = problem_of(entry);
        problem.detail = shown;
        // A fault of the list names its place in the message, not a file.
        take_problem(run, names_its_place(entry) ? nullptr : shown, problem);
        return true;
    }
    name_to_take given = {.name = shown};
    if (entry.step == source_step::walked) {
        given.walked = {.folder = hold_folder(run.held, entry.folder,
                                              {entry.folder_device, entry.folder_inode}),
                        .base = hold_name(run.held, entry.base),
                        .folder_device = entry.folder_device,
                        .folder_inode = entry.folder_inode,
                        .inode = entry.inode};
        if (given.walked.folder < 0 || given.walked.base == nullptr) {
            take_problem(run, shown, failed_because(failure_kind::not_reached));
            return true;
        }
    }
    put_first(run.to_take, &given, 1);
    take_all(run);
    return true;
}

}  // namespace

int convert_in_place(const translation& how, name_source& names,
                     const in_place_settings& settings) {
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run (fatal_signals.hpp).
    remove_hidden_names_on_fatal_signals();
    // The new file of each, and the old one too where it stays as a backup.
    const std::size_t kept_per_file = settings.backup_suffix != nullptr ? 2 : 1;
    static constinit converted_files converted;
    // Static, since they are large, and so that only what a run uses of them
    // is ever touched.
    static constinit batch pending;
    static char backup_names[most_named_replacements][backup_name_room];
    static constinit names_to_take to_take;
    static constinit held_names held;
    pending.backup_names = backup_names;
    pending.capacity = batch_capacity();
    in_place_run run = {.how = how,
                        .settings = settings,
                        .converted = converted,
                        .pending = pending,
                        .to_take = to_take,
                        .held = held};
    for (source_entry entry;;) {
        // Room for every file taken so far and a batch more, each remembered.
        const unsigned long long taken = files_known(names) + most_named_replacements;
        if (!make_room(converted, static_cast<std::size_t>(taken) * kept_per_file)) {
            report_failure(nullptr, failed_because(failure_kind::count_not_kept));
            return EXIT_FAILURE;
        }
        if (pending.taken == 0 && to_take.count == 0) {
            forget_held(held);  // nothing points to any of it
        }
        next_from_source(names, entry);
        if (entry.step == source_step::done) {
            break;
        }
        if (!take_entry(run, entry)) {
            report_failure(nullptr, failed_because(failure_kind::count_not_kept));
            return EXIT_FAILURE;
        }
        if (!is_source_problem(entry)) {
            note_file_done();
        }
    }
    while (pending.taken > 0) {
        commit(run);
        take_all(run);
    }
    forget_held(held);
    return run.all_converted && run.all_told ? EXIT_SUCCESS : EXIT_FAILURE;
}

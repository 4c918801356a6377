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

#include "in_place/batch.hpp"
#include "in_place/batch_commit.hpp"
#include "in_place/converted_files.hpp"
#include "in_place/failure_message.hpp"
#include "in_place/fatal_signals.hpp"
#include "in_place/file_steps.hpp"
#include "in_place/names_to_take.hpp"
#include "in_place/step_result.hpp"
#include "streams/progress.hpp"

namespace {

// One run of -i: its batch, the names still to take, and how it has gone so
// far.
struct in_place_run {
    const translation& how;
    const in_place_settings& settings;
    converted_files& converted;
    batch& pending;
    names_to_take& to_take;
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
        const name_to_take again = {.name = next.name, .tried_for_room = true, .alone = true};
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

}  // namespace

int convert_in_place(const translation& how, const char* const* names, int count,
                     const in_place_settings& settings) {
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run (fatal_signals.hpp).
    remove_hidden_names_on_fatal_signals();
    converted_files converted;
    // The new file of each, and the old one too where it stays as a backup.
    if (!make_room(converted, settings.backup_suffix != nullptr ? 2 * count : count)) {
        report_failure(nullptr, failed_because(failure_kind::count_not_kept));
        return EXIT_FAILURE;
    }
    // Static, since they are large, and so that only what a run uses of them
    // is ever touched.
    static constinit batch pending;
    static char backup_names[most_named_replacements][backup_name_room];
    static constinit names_to_take to_take;
    pending.backup_names = backup_names;
    pending.capacity = batch_capacity();
    in_place_run run = {.how = how,
                        .settings = settings,
                        .converted = converted,
                        .pending = pending,
                        .to_take = to_take};
    for (int i = 0; i < count; ++i) {
        const name_to_take given = {.name = names[i]};
        put_first(to_take, &given, 1);
        take_all(run);
        note_file_done();
    }
    while (pending.taken > 0) {
        commit(run);
        take_all(run);
    }
    return run.all_converted && run.all_told ? EXIT_SUCCESS : EXIT_FAILURE;
}

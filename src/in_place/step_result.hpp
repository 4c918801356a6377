// SPDX-License-Identifier: MIT
// How one step of converting a file in place went, as a value: done, or
// what failed or why the file was refused (a kind), the system's reason
// (errno, 0 where there is none) and the little detail a message needs.
// Whether to try the file again, whether the run fails and what the line
// says are all read from the value; the words are made at the edge, by
// failure_message.hpp alone.
#pragma once

#include <cerrno>

#include "streams/name_source.hpp"

enum class failure_kind {
    none,  // done
    // Finding the file.
    not_walked,           // what a walk or the list of names told instead of a file
    not_reached,          // the name's lookup or the walk to it failed
    not_regular,          // anything but a regular file
    hard_links,           // more than one name, which the rename would part
    changed_when_opened,  // the name led to another file between two lookups
    // Planning the backup.
    backup_name_too_long,  // a path cannot hold the backup's name
    backup_not_made,       // the backup cannot be made (planned or linked)
    backup_exists,         // the backup's name is taken already
    // Converting it into its new file.
    not_opened,                // the original cannot be opened or examined
    replacement_not_created,   // the new file cannot be made beside it
    inode_flags_not_read,      // the original's inode flags
    inode_flags_not_kept,      // given to the new file
    project_not_read,          // the original's project ID
    project_not_kept,          // its project ID and extended flags given
    project_not_the_folders,   // not the one its folder passes on to every file in it
    read_failed,               // reading the original
    write_failed,              // writing the new file
    left_as_converted,         // --guard: in the target code page already
    left_for_a_person,         // --guard: mixed, unsure or other
    replacement_not_examined,  // fstat of the new file
    owner_not_kept,            // its owner and group
    attributes_not_kept,       // its extended attributes
    permissions_not_kept,      // its permission bits, refused
    permissions_changed,       // its permission bits, set but not kept
    times_not_kept,            // its modification and access times, with --keep-date
    // The commit.
    replacement_not_flushed,  // fsync of the new file
    changed_when_converted,   // the original written meanwhile
    name_taken,               // another file put on the name meanwhile
    other_left_hidden,        // others, one after another: one left under the hidden name
    not_replaced,             // the rename failed
    folder_not_flushed,       // replaced, but its folder's flush failed
    // Not a failure: the file is to wait until the batch is committed, as its
    // backup's name is that of a backup a file of the batch is to make, or
    // it is in the batch already under another name.
    waits_for_the_commit,
    // The run, whatever the file.
    count_not_kept,    // no room to keep count of the files converted
    line_not_written,  // a -v line on standard output
};

struct step_result {
    failure_kind kind = failure_kind::none;
    int reason = 0;  // errno; 0 where the system gave none
    // What the message names besides: the backup's name (as the user would
    // reach it), the hidden name that holds another process's file, or
    // --guard's words for why it left the file.
    const char* detail = nullptr;
    unsigned long links = 0;      // hard_links: how many names
    unsigned made_mode = 0;       // permissions_changed: the bits the system made,
    unsigned kept_mode = 0;       // and the original's
    unsigned project = 0;         // project_not_the_folders: the file's project ID,
    unsigned folder_project = 0;  // and the one its folder passes on
    // not_walked: what the source told, and where in its list.
    source_step walk = source_step::done;
    unsigned long long position = 0;
    // Under --guard: the way out that a refusal names keeps --guard, so that
    // it too leaves a converted file as it is.
    bool guarded = false;

    bool done() const {
        return kind == failure_kind::none;
    }
};

// A failed step of `kind`, with `reason`.
inline step_result failed_with(failure_kind kind, int reason) {
    return {.kind = kind, .reason = reason};
}

// A failed step of `kind`, with errno as its reason.
inline step_result failed_because(failure_kind kind) {
    return failed_with(kind, errno);
}

// A refusal of `kind`, with no reason of the system's.
inline step_result refused(failure_kind kind) {
    return {.kind = kind};
}

// Whether the step failed for want of what a batch may be holding: room on
// the disk or in a quota, or descriptors.
inline bool for_want_of_room(const step_result& result) {
    return !result.done() && (result.reason == ENOSPC || result.reason == EDQUOT ||
                              result.reason == EMFILE || result.reason == ENFILE);
}

// Whether the exit status says the step failed: all do but a file --guard
// left as it is because it is converted already.
inline bool fails_run(const step_result& result) {
    return !result.done() && result.kind != failure_kind::left_as_converted;
}

// SPDX-License-Identifier: MIT
// A batch of files converted in place: each file's new file and what it
// holds while it waits to replace its original, how many files the
// descriptors still free allow in a batch, and when a batch is full, to be
// committed (batch_commit.hpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "in_place/backup_file.hpp"
#include "in_place/file_place.hpp"
#include "in_place/names_to_take.hpp"
#include "in_place/replacement_file.hpp"
#include "in_place/step_result.hpp"
#include "streams/descriptor_io.hpp"

// One file of a batch, converted into its new file and waiting to replace
// the original, or failed and waiting to be reported in its turn, so that
// the lines come in the order of the names whatever the batch holds.
struct pending_file {
    const char* name = nullptr;  // as the user gave it, or the walk's path
    walked_place walked = {};    // where a walk met it
    // The file the kernel's own lookup of the name reached, held (O_PATH)
    // until the file found in `place` is open and checked against it.
    int looked_up = -1;
    file_place place = {};
    // place.directory is the walk's folder as held_names holds it, for as
    // long as the batch points into it: used, never closed, by the file.
    bool place_held = false;
    backup_plan backup = {};
    stream_facts original = {};
    replacement_file created = {};
    bool failed = false;
    step_result why = {};  // where it failed: reported in its turn at the commit
    bool replaced = false;
    bool tried_for_room = false;  // as its name_to_take says
    // Failed at the commit for want of room that other files of the batch
    // held, or after such a file: its new file discarded, its name given
    // back to be taken again, and nothing reported.
    bool given_back = false;
};

// A batch is committed once it holds this many files, this many bytes of
// new content, or has taken this long since its first file was begun: the
// bytes bound what the page cache holds unflushed, the time how long a
// rename waits for the flush of the files before it.
inline constexpr std::size_t batch_bytes = std::size_t{64} << 20;
inline constexpr std::int64_t batch_nanoseconds = 500'000'000;

// The files waiting to replace their originals, and where the backups' names
// are kept, for messages: long, and apart from the files so that only a run
// that makes backups touches them. One batch serves the whole run, a batch
// at a time.
struct batch {
    pending_file files[most_named_replacements];
    char (*backup_names)[backup_name_room] = nullptr;  // one for each of `files`
    std::size_t count = 0;                             // files added, failed ones among them
    // Every name taken since the batch began, whether its file was added,
    // failed or was in the batch already: what fills the batch, so that one
    // failure cannot keep it from being committed.
    std::size_t taken = 0;
    std::size_t capacity = 1;  // set by the descriptors free at the start
    std::size_t bytes = 0;
    timespec started = {};
};

// As many files as the descriptors still free allow, keeping a margin for
// everything else; at most most_named_replacements. Descriptors that the
// caller left open count against the limit as the program's own do.
std::size_t batch_capacity();

// Whether the batch is to be committed now.
bool batch_is_full(const batch& pending);

// Where the file of `status` is in the batch already, under another name;
// the batch's count where it is not.
std::size_t place_in_batch(const batch& pending, const struct stat& status);

// Whether a file of the batch is to make the backup `plan` would make.
bool backup_planned_in_batch(const batch& pending, const backup_plan& plan);

// Whether a file of the batch is to make a backup.
bool batch_makes_backups(const batch& pending);

// Keeps the failure `why` of the file just taken, whose entry add_to_batch
// left at the batch's end, to be reported in its turn at the commit.
void keep_failure(batch& pending, const step_result& why);

// Lets go of everything a file holds: its new file (removed, where it has
// a name) and its descriptors.
void release(pending_file& file);

// Empties the batch, whose files are all released, for the next.
void empty_batch(batch& pending);

// SPDX-License-Identifier: MIT
// Where a run's files come from, one at a time and in order: the FILE
// operands, or the names listed in a file (--files0-from), and with
// --recursive each of those that is a folder standing for every entry under
// it (folder_walk.hpp). What cannot be taken is told as a step of its own, in
// its turn, for the caller to say. The count of files known so far is kept,
// for what reports a run's progress.
#pragma once

#include <sys/types.h>

#include "streams/folder_walk.hpp"
#include "streams/name_list.hpp"

// What the run asked for.
struct name_source_settings {
    char* const* operands = nullptr;
    int operand_count = 0;
    // --files0-from's list, `-` for standard input; null where the names
    // are the operands.
    const char* list = nullptr;
    bool recursive = false;
    bool one_file_system = false;
    // With no name at all, standard input as `-` (a filter's way).
    bool standard_input_when_none = false;
    bool (*passed_over)(const char* name) = nullptr;  // names a walk never takes
};

// What the next step is.
enum class source_step {
    named,        // a name as given, to be looked up by the kernel as it is
    walked,       // a regular file met by a walk, in `folder` as `base`
    not_regular,  // a walk's FIFO, device or socket: never opened
    folder_not_read,
    changed,      // a walk's entry that changed under it
    folder_loop,  // a folder that holds one the walk is in
    walk_ended,   // a folder left that cannot be gone back to as it was
    list_not_read,
    empty_name,     // in the list, as its `position`th name
    name_too_long,  // in the list, as its `position`th name
    dash_listed,    // `-` in the list, as its `position`th name: no file, nor standard input
    done,
};

struct source_entry {
    source_step step = source_step::done;
    // As lines give it: the name as given or listed, or the path of a
    // walk's entry below its operand; the list's name for its own steps.
    const char* shown = nullptr;
    int folder = -1;  // walked: the folder's descriptor, open until the next step
    const char* base = nullptr;
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    ino_t inode = 0;  // walked: as the folder listed it
    int reason = 0;   // errno, where the system gave one
    unsigned long long position = 0;
};

struct name_source {
    name_source_settings settings;
    int next_operand = 0;
    name_list list;
    bool listing = false;  // the list is open
    bool walking = false;
    folder_walk walk;
    unsigned long long names_taken = 0;     // operands and listed names
    unsigned long long folders_walked = 0;  // of those, the folders a walk stood for
    unsigned long long files_told = 0;      // files known told to the progress line
};

// Why a source cannot start.
enum class source_failure { none, list_not_opened, list_from_terminal };

// Starts the source; where it cannot, why (errno set for list_not_opened).
source_failure start_source(name_source& source, const name_source_settings& settings);

// The next step; source_step::done at the end. Where the names come from a
// list or a walk, the files known that it adds are told to the progress line
// (progress.hpp, add_files_known).
void next_from_source(name_source& source, source_entry& entry);

// How many files are known so far: the names taken but the folders walked,
// and the regular files that walks have listed, whether or not they have
// been reached yet.
unsigned long long files_known(const name_source& source);

// SPDX-License-Identifier: MIT
// The backup that -iSUFFIX keeps: the original file itself, linked under a
// second name before its name is given to the converted file, so that the
// backup keeps everything the original had: content, owner, mode, times,
// attributes and any other names.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>

#include "in_place/file_place.hpp"
#include "in_place/step_result.hpp"

// Where a backup goes; backup.directory is -1 where none is made.
struct backup_plan {
    file_place backup;
    const char* shown = "";       // its name from the original's folder
    const char* shown_here = "";  // the same from the working folder, for messages
    // The backup's name is a link to the original already: a run ended by
    // SIGKILL between linking the backup and the rename left it so.
    bool linked_already = false;
};

// Room for a backup's name: its name from the original's folder, which a
// path can hold, after the folder part of the original's name as given.
inline constexpr std::size_t backup_name_room = std::size_t{2} * PATH_MAX;

// Works out where the backup of the file at `original` goes: its last name
// followed by `suffix`, or, where `suffix` has a `*`, `suffix` with each
// `*` standing for that name, from the original's folder (`bak/*` puts it in
// the folder bak beside it, which must exist). Refuses, before anything is
// made: a backup name that exists already (so that a second run cannot put
// a converted copy in the place of the true original), a folder that is
// missing or cannot be written, or one on another file system, which a link
// cannot reach. A backup name that is the file's own (`*` alone) makes no
// backup. The name is worked out in `name`, which plan.shown and
// plan.shown_here then point into: from the working folder it follows the
// folder part of `given`, the original's name as the user gave it, unless
// the original was found through a link or the backup's name is absolute.
// A backup name that is a link to the original itself, the file of
// `status`, is no refusal: plan.linked_already says so, and the commit
// makes no link. The caller closes plan.backup.directory.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then its name, then the suffix
step_result plan_backup(const file_place& original, const struct stat& status, const char* given,
                        const char* suffix, char (&name)[backup_name_room], backup_plan& plan);

// Links the original, open as `original_fd` at `original`, under the
// backup's name. False with errno set; EEXIST where the name was taken
// meanwhile.
bool make_backup(const backup_plan& plan, const file_place& original, int original_fd);

// Removes the backup's name again, where what was to follow it failed.
void remove_backup(const backup_plan& plan);

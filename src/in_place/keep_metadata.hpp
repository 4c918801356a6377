// SPDX-License-Identifier: MIT
// Gives a file's replacement everything of the original that a reader or a
// backup can see, but its content, and its times too where they are asked
// for.
#pragma once

#include <sys/stat.h>

#include "in_place/step_result.hpp"

// Makes COPY's owner and group, extended attributes (ACLs and security
// labels among them) and permission bits those of ORIGINAL, whose fstat is
// STATUS. Only what differs is set, so that what a file system lacks
// (owners on vfat, attributes on some) is no reason to fail, while what it
// has and refuses is: the step that failed and errno are returned then.
// The modification time is not kept here: the content has changed, and
// tools that go by size and time would otherwise skip the file; keep_times
// keeps it, for a user who asks.
// What was set is then read back and compared, and anything the system did
// not keep, though it reported no error, fails too.
step_result keep_metadata(int original, const struct stat& status, int copy);

// Makes COPY's inode flags that an owner may set (chattr's d, A, S, s, u,
// c, t, C, m) those of ORIGINAL, read back to check. Call before anything
// is written to COPY: no copy-on-write (C) can be set on an empty file
// only. Nothing is done where ORIGINAL has none of them. Where COPY is -1,
// ORIGINAL's flags are only read, for a step that fails there.
step_result keep_inode_flags(int original, int copy);

// Makes COPY's project ID (the quota it counts towards) and its extended
// flags that describe the file (no defragmenting, direct access) those of
// ORIGINAL, read back to check. Nothing is done where the file system has
// neither. A file whose project ID is not that of its folder, where the
// folder passes its own on to every file in it (chattr +P), is refused: the
// file system links no file of another project into that folder, so
// neither its new file nor its backup could take its place. Where COPY is
// -1, nothing is set: only ORIGINAL's project is read, and checked against
// the folder's.
step_result keep_project(int folder, int original, int copy);

// Makes COPY's access and modification times those of STATUS, the
// original's fstat from before it was read, to the nanosecond, and reads
// them back: a file system that keeps coarser times (two seconds on FAT)
// fails as surely as one that refuses. Call after the last write to COPY,
// since every write sets its modification time again.
step_result keep_times(int copy, const struct stat& status);

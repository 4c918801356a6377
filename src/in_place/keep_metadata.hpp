// SPDX-License-Identifier: MIT
// Gives a file's replacement everything of the original that a reader or a
// backup can see, but its content and times.
#pragma once

#include <sys/stat.h>

#include "in_place/step_result.hpp"

// Makes COPY's owner and group, extended attributes (ACLs and security
// labels among them) and permission bits those of ORIGINAL, whose fstat is
// STATUS. Only what differs is set, so that what a file system lacks
// (owners on vfat, attributes on some) is no reason to fail, while what it
// has and refuses is: the step that failed and errno are returned then.
// The modification time is not kept: the content has changed, and tools
// that go by size and time would otherwise skip the file.
// What was set is then read back and compared, and anything the system did
// not keep, though it reported no error, fails too.
step_result keep_metadata(int original, const struct stat& status, int copy);

// Makes COPY's inode flags that an owner may set (chattr's d, A, S, s, u,
// c, t, C, m) those of ORIGINAL, read back to check. Call before anything
// is written to COPY: no copy-on-write (C) can be set on an empty file
// only. Nothing is done where ORIGINAL has none of them.
step_result keep_inode_flags(int original, int copy);

// Makes COPY's project ID (the quota it counts towards) and its extended
// flags that describe the file (no defragmenting, direct access) those of
// ORIGINAL, read back to check. Nothing is done where the file system has
// neither. A file whose project ID is not that of its folder, where the
// folder passes its own on to every file in it (chattr +P), is refused: the
// file system links no file of another project into that folder, so
// neither its new file nor its backup could take its place.
step_result keep_project(int folder, int original, int copy);

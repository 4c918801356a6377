// SPDX-License-Identifier: MIT
// A name for a file that is open: linked as that very file, whatever names
// it has meanwhile, for the backup and for an unnamed new file.
#pragma once

// Links the file open as `fd` under `name` in the folder `directory`, as
// that very file whatever names it has now, through /proc. False with errno
// set; ENOENT where /proc is not mounted (as in a bare chroot), and then
// the caller has a way of its own.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then where, as linkat has them
bool link_open_file(int fd, int directory, const char* name);

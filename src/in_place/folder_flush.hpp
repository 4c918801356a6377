// SPDX-License-Identifier: MIT
// Flushing a folder's entries to disk, so that a rename in it lasts: the
// way that works for each folder the walk opened (file_place.hpp).
#pragma once

#include "in_place/file_place.hpp"

// Flushes the folder's entries to disk: through the folder where it could
// be opened for reading, else by flushing the whole file system of `fd`, a
// file in it. False with errno set.
bool flush_folder(const file_place& place, int fd);

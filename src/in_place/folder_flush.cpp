// SPDX-License-Identifier: MIT
#include "in_place/folder_flush.hpp"

#include <unistd.h>

// Picks the narrowest flush the folder's descriptor allows.
bool flush_folder(const file_place& place, int fd) {
    // fsync fails with EBADF on an O_PATH descriptor.
    return place.directory_readable ? fsync(place.directory) == 0 : syncfs(fd) == 0;
}

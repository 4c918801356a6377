// SPDX-License-Identifier: MIT
#include "in_place/open_file_link.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <limits>

namespace {

// Room for "/proc/self/fd/" and any descriptor: an int's digits, one more
// than digits10 counts, and its sign; sizeof counts the ending NUL.
constexpr std::size_t proc_path_room =
    sizeof "/proc/self/fd/" + std::numeric_limits<int>::digits10 + 2;

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then where, as linkat has them
bool link_open_file(int fd, int directory, const char* name) {
    char path[proc_path_room];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW) == 0;
}

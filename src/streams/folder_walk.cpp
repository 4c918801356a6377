// SPDX-License-Identifier: MIT
#include "streams/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "streams/descriptor_io.hpp"

namespace {

// A folder on the way down: its descriptor (-1 once closed, to be opened
// again as `..` of the one below), what it is, where the part of its
// listing held is kept and how far the walk has taken it.
struct walk_level {
    int fd;
    dev_t device;
    ino_t inode;
    std::size_t listing;  // the offset of its first entry in the listings
    std::size_t index;    // the offset of its sorted offsets there
    std::size_t count;
    std::size_t next;
    std::size_t path_length;  // of its shown path, without the NUL
    bool more;                // names sorting after those held are still to be read
};

// An entry of a listing, as kept: its inode, its type as the folder told
// it (DT_*), then its name and a NUL; found by its offset from the
// listing's start, which a window keeps below 4 GiB.
constexpr std::size_t entry_name_at = sizeof(ino_t) + 1;
using entry_offset = std::uint32_t;
static_assert(listing_window <= std::numeric_limits<entry_offset>::max(), "offsets fit");

// The longest entry kept: a name of 255 bytes (getdents64 gives none longer)
// and its NUL, the inode and type before it, and its offset in the index.
constexpr std::size_t name_room = sizeof(dirent64::d_name);
constexpr std::size_t longest_entry = entry_name_at + name_room + sizeof(entry_offset);
// A window holds several of the longest entries, so that half of a full one
// always keeps at least one entry and every pass takes the walk further.
static_assert(listing_window >= 4 * longest_entry, "a window holds several entries");

// The type's bit that marks an entry dropped from a full window, to be read
// again by a later pass; DT_* types are below it.
constexpr unsigned char dropped_entry = 0x80;

// How much of a listing one getdents64 call takes: a few hundred entries.
alignas(8) char entries_read[32 << 10];

walk_level* levels(const folder_walk& walk) {
    return reinterpret_cast<walk_level*>(walk.levels.start);
}

const char* entry_name(const folder_walk& walk, std::size_t at) {
    return reinterpret_cast<const char*>(walk.listings.start + at + entry_name_at);
}

entry_offset* sorted_offsets(const folder_walk& walk, const walk_level& level) {
    return reinterpret_cast<entry_offset*>(walk.listings.start + level.index);
}

// Whether the entry at `a` sorts after the one at `b`, both offsets from
// `listing`.
bool after(const folder_walk& walk, std::size_t listing, entry_offset a, entry_offset b) {
    return std::strcmp(entry_name(walk, listing + a), entry_name(walk, listing + b)) > 0;
}

void sift_down(const folder_walk& walk, const walk_level& level, std::size_t root,
               std::size_t count) {
    entry_offset* const offsets = sorted_offsets(walk, level);
    for (std::size_t child; (child = 2 * root + 1) < count; root = child) {
        if (child + 1 < count && after(walk, level.listing, offsets[child + 1], offsets[child])) {
            ++child;
        }
        if (!after(walk, level.listing, offsets[child], offsets[root])) {
            return;
        }
        const entry_offset moved = offsets[root];
        offsets[root] = offsets[child];
        offsets[child] = moved;
    }
}

// Sorts the level's offsets by name in place: a heapsort, since qsort may
// take memory from the heap and the programs take none.
void sort_listing(const folder_walk& walk, const walk_level& level) {
    entry_offset* const offsets = sorted_offsets(walk, level);
    for (std::size_t root = level.count / 2; root > 0; --root) {
        sift_down(walk, level, root - 1, level.count);
    }
    for (std::size_t end = level.count; end > 1; --end) {
        const entry_offset largest = offsets[0];
        offsets[0] = offsets[end - 1];
        offsets[end - 1] = largest;
        sift_down(walk, level, 0, end - 1);
    }
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Copies a listed name, which getdents64 gave, so no longer than name_room.
void copy_name(char (&to)[name_room], const char* name) {
    std::memcpy(to, name, std::strlen(name) + 1);
}

std::size_t entry_length(const folder_walk& walk, std::size_t at) {
    return entry_name_at + std::strlen(entry_name(walk, at)) + 1;
}

// Puts an index of the level's entries after them, and sorts it by name;
// false, with errno set, where there is no room for it.
bool index_listing(folder_walk& walk, walk_level& level) {
    const std::size_t padding =
        (alignof(entry_offset) - walk.listings.used % alignof(entry_offset)) %
        alignof(entry_offset);
    if (!make_room_for(walk.listings, padding + level.count * sizeof(entry_offset))) {
        return false;
    }
    level.index = walk.listings.used + padding;
    walk.listings.used = level.index + level.count * sizeof(entry_offset);
    entry_offset* const offsets = sorted_offsets(walk, level);
    for (std::size_t i = 0, at = 0; i < level.count; ++i) {
        offsets[i] = static_cast<entry_offset>(at);
        at += entry_length(walk, level.listing + at);
    }
    sort_listing(walk, level);
    return true;
}

// What a window of the level holds so far, with the index it is to have.
std::size_t window_bytes(const folder_walk& walk, const walk_level& level) {
    return walk.listings.used - level.listing + alignof(entry_offset) +
           level.count * sizeof(entry_offset);
}

// Keeps the first half by name of a full window's entries, and names in
// `cutoff` the first of those dropped, from which on names are left for a
// later pass; false, with errno set, where there is no room to sort them.
bool keep_first_half(folder_walk& walk, walk_level& level, char (&cutoff)[name_room]) {
    if (!index_listing(walk, level)) {
        return false;
    }
    const entry_offset* const offsets = sorted_offsets(walk, level);
    const std::size_t kept = level.count / 2;
    copy_name(cutoff, entry_name(walk, level.listing + offsets[kept]));
    for (std::size_t i = kept; i < level.count; ++i) {
        walk.listings.start[level.listing + offsets[i] + sizeof(ino_t)] |= dropped_entry;
    }
    // The kept entries moved up over the dropped ones, in the order they
    // were read: each goes no further on than where it was.
    std::size_t to = level.listing;
    for (std::size_t i = 0, at = level.listing; i < level.count; ++i) {
        const std::size_t length = entry_length(walk, at);
        if ((walk.listings.start[at + sizeof(ino_t)] & dropped_entry) == 0) {
            std::memmove(walk.listings.start + to, walk.listings.start + at, length);
            to += length;
        }
        at += length;
    }
    walk.listings.used = to;
    level.count = kept;
    return true;
}

// A window being read: the name it follows (null on the first pass) and,
// once it has been full, the first name left for a later one.
struct window_bounds {
    const char* past;
    bool cut;
    char cutoff[name_room];
};

// Keeps the listed entry in the level's window where it falls inside it,
// making room by the first half where the window is full; false, with errno
// set, where it cannot be kept.
bool take_listed(folder_walk& walk, walk_level& level, window_bounds& bounds, const char* name,
                 ino_t inode, unsigned char type) {
    if (bounds.past == nullptr) {
        walk.files_listed += type == DT_REG || type == DT_UNKNOWN ? 1 : 0;
    } else if (std::strcmp(name, bounds.past) <= 0) {
        return true;  // taken in an earlier window
    }
    if (bounds.cut && std::strcmp(name, bounds.cutoff) >= 0) {
        return true;  // for a later window
    }
    const std::size_t name_length = std::strlen(name) + 1;
    if (window_bytes(walk, level) + entry_name_at + name_length + sizeof(entry_offset) >
        listing_window) {
        if (!keep_first_half(walk, level, bounds.cutoff)) {
            return false;
        }
        bounds.cut = true;
        if (std::strcmp(name, bounds.cutoff) >= 0) {
            return true;
        }
    }
    if (!keep_bytes(walk.listings, &inode, sizeof inode) || !keep_bytes(walk.listings, &type, 1) ||
        !keep_bytes(walk.listings, name, name_length)) {
        return false;
    }
    ++level.count;
    return true;
}

// Reads into `level` the window of the folder `fd`'s listing that follows
// the name `past` (from the start where it is null, on the first pass, which
// also counts the regular files listed), sorted: the first names by the
// sort order after it, as many as listing_window holds, with `more` set
// where others are left. Each later window is read from the start of the
// listing again. False, with errno set, where it cannot be read or kept.
bool read_window(folder_walk& walk, int fd, walk_level& level, const char* past) {
    level.listing = walk.listings.used;
    level.count = 0;
    level.next = 0;
    window_bounds bounds = {.past = past, .cut = false, .cutoff = {}};
    if (past != nullptr && lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    for (ssize_t length; (length = getdents64(fd, entries_read, sizeof entries_read)) != 0;) {
        if (length < 0) {
            return false;
        }
        for (ssize_t at = 0; at < length;) {
            dirent64 entry = {};
            std::memcpy(&entry, entries_read + at, offsetof(dirent64, d_name));
            const char* name = entries_read + at + offsetof(dirent64, d_name);
            at += entry.d_reclen;
            if (!is_dot_or_dot_dot(name) &&
                (walk.passed_over == nullptr || !walk.passed_over(name)) &&
                !take_listed(walk, level, bounds, name, entry.d_ino,
                             static_cast<unsigned char>(entry.d_type))) {
                return false;
            }
        }
    }
    level.more = bounds.cut;
    return index_listing(walk, level);
}

// Reads the level's next window in place of the one the walk has taken;
// false, with errno set, where it cannot be read.
bool read_next_window(folder_walk& walk, walk_level& level) {
    char past[name_room] = {};
    copy_name(past, entry_name(walk, level.listing + sorted_offsets(walk, level)[level.count - 1]));
    walk.listings.used = level.listing;
    return read_window(walk, level.fd, level, past);
}

// Reads the level's next window; where it cannot, says so of the folder in
// `entry`, and leaves it with what was taken of it.
bool go_to_next_window(folder_walk& walk, walk_level& level, walked_entry& entry) {
    if (read_next_window(walk, level)) {
        return true;
    }
    entry.step = walk_step::folder_not_read;
    entry.reason = errno;
    level.count = 0;
    level.next = 0;
    level.more = false;
    walk.path.start[level.path_length] = '\0';
    entry.shown = reinterpret_cast<const char*>(walk.path.start);
    return false;
}

// Makes the shown path the folder's path (of `length`) and `name` below it.
bool set_path(folder_walk& walk, std::size_t length, const char* name) {
    walk.path.used = length;
    const bool slash = length > 0 && walk.path.start[length - 1] != '/';
    return (!slash || keep_bytes(walk.path, "/", 1)) &&
           keep_bytes(walk.path, name, std::strlen(name) + 1);
}

// Whether the folder `fd` is the root of a mount, whose inode is not the
// one its parent's listing gives (that is the folder it covers).
bool is_mount_root(int fd) {
    struct statx status = {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &status) != 0) {
        return false;
    }
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Puts the opened folder `fd` (which the walk owns from now on) on the way
// down, its listing read; false, with errno set and `fd` closed, where it
// cannot be.
bool push_level(folder_walk& walk, int fd, const struct stat& status, std::size_t path_length) {
    if (!make_room_for(walk.levels, sizeof(walk_level))) {
        (void)close(fd);
        return false;
    }
    walk_level level = {.fd = fd,
                        .device = status.st_dev,
                        .inode = status.st_ino,
                        .listing = 0,
                        .index = 0,
                        .count = 0,
                        .next = 0,
                        .path_length = path_length,
                        .more = false};
    const std::size_t listings_before = walk.listings.used;
    if (!read_window(walk, fd, level, nullptr)) {
        const int reason = errno;
        walk.listings.used = listings_before;
        (void)close(fd);
        errno = reason;
        return false;
    }
    levels(walk)[walk.depth++] = level;
    walk.levels.used = walk.depth * sizeof(walk_level);
    for (; walk.depth - walk.first_open > most_open_folders; ++walk.first_open) {
        walk_level& closing = levels(walk)[walk.first_open];
        (void)close(closing.fd);
        closing.fd = -1;
    }
    return true;
}

// How a step into a folder went.
enum class went_down { in, passed_over, said };

// Goes down into the folder `name` of the level at the bottom, listed with
// `inode`; what it met where it could not, in `entry`.
went_down go_down(folder_walk& walk, const char* name, ino_t inode, walked_entry& entry) {
    const walk_level& parent = levels(walk)[walk.depth - 1];
    const int fd = off_standard_streams(
        openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status = {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        const int reason = errno;
        if (fd >= 0) {
            (void)close(fd);
        }
        // A link or a file now, where the listing had a folder.
        entry.step =
            reason == ELOOP || reason == ENOTDIR ? walk_step::changed : walk_step::folder_not_read;
        entry.reason = entry.step == walk_step::changed ? 0 : reason;
        return went_down::said;
    }
    const bool mounted = status.st_dev != parent.device || is_mount_root(fd);
    if (!mounted && status.st_ino != inode) {
        (void)close(fd);
        entry.step = walk_step::changed;
        return went_down::said;
    }
    if (walk.one_file_system && status.st_dev != walk.top_device) {
        (void)close(fd);
        return went_down::passed_over;
    }
    for (std::size_t i = 0; i < walk.depth; ++i) {
        if (levels(walk)[i].device == status.st_dev && levels(walk)[i].inode == status.st_ino) {
            (void)close(fd);
            entry.step = walk_step::folder_loop;
            return went_down::said;
        }
    }
    if (!push_level(walk, fd, status, walk.path.used - 1)) {
        entry.step = walk_step::folder_not_read;
        entry.reason = errno;
        return went_down::said;
    }
    return went_down::in;
}

// Closes every folder still open; the regions stay until the next step.
void close_levels(folder_walk& walk) {
    for (std::size_t i = walk.first_open; i < walk.depth; ++i) {
        (void)close(levels(walk)[i].fd);
    }
    walk.depth = 0;
    walk.first_open = 0;
}

// Leaves the folder at the bottom, done, for its parent; false where the
// parent cannot be opened again as it was, which ends the walk, said in
// `entry`.
bool go_up(folder_walk& walk, walked_entry& entry) {
    walk_level& done = levels(walk)[walk.depth - 1];
    walk.listings.used = done.listing;
    if (walk.depth == 1) {
        close_levels(walk);
        return true;
    }
    walk_level& parent = levels(walk)[walk.depth - 2];
    if (parent.fd < 0) {
        const int fd = off_standard_streams(
            openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status = {};
        const bool opened = fd >= 0 && fstat(fd, &status) == 0;
        if (!opened || status.st_dev != parent.device || status.st_ino != parent.inode) {
            entry.reason = opened ? 0 : errno;
            if (fd >= 0) {
                (void)close(fd);
            }
            walk.path.start[parent.path_length] = '\0';
            entry.step = walk_step::walk_ended;
            entry.shown = reinterpret_cast<const char*>(walk.path.start);
            close_levels(walk);
            return false;
        }
        parent.fd = fd;
        walk.first_open = walk.depth - 2;
    }
    (void)close(done.fd);
    --walk.depth;
    walk.levels.used = walk.depth * sizeof(walk_level);
    return true;
}

unsigned char type_of(const struct stat& status) {
    switch (status.st_mode & S_IFMT) {
        case S_IFREG:
            return DT_REG;
        case S_IFDIR:
            return DT_DIR;
        case S_IFLNK:
            return DT_LNK;
        default:
            return DT_FIFO;  // any other: not a regular file
    }
}

}  // namespace

bool start_walk(folder_walk& walk, int folder, const char* shown, bool one_file_system,
                bool (*passed_over)(const char*)) {
    end_walk(walk);
    walk.one_file_system = one_file_system;
    walk.passed_over = passed_over;
    struct stat status = {};
    if (fstat(folder, &status) != 0 || !keep_bytes(walk.path, shown, std::strlen(shown) + 1)) {
        const int reason = errno;
        (void)close(folder);
        errno = reason;
        return false;
    }
    walk.top_device = status.st_dev;
    return push_level(walk, folder, status, std::strlen(shown));
}

void next_in_walk(folder_walk& walk, walked_entry& entry) {
    for (;;) {
        entry = {};
        if (walk.depth == 0) {
            end_walk(walk);
            return;
        }
        walk_level& level = levels(walk)[walk.depth - 1];
        if (level.next == level.count) {
            // The folder's next window, or, where it is done, its parent.
            if (!(level.more ? go_to_next_window(walk, level, entry) : go_up(walk, entry))) {
                return;
            }
            continue;
        }
        const std::size_t at = level.listing + sorted_offsets(walk, level)[level.next++];
        ino_t inode = 0;
        std::memcpy(&inode, walk.listings.start + at, sizeof inode);
        unsigned char type = walk.listings.start[at + sizeof inode];
        const char* name = entry_name(walk, at);
        if (!set_path(walk, level.path_length, name)) {
            entry.step = walk_step::folder_not_read;
            entry.reason = errno;
            entry.shown = reinterpret_cast<const char*>(walk.path.start);
            return;
        }
        entry.shown = reinterpret_cast<const char*>(walk.path.start);
        entry.folder = level.fd;
        entry.base = name;
        entry.folder_device = level.device;
        entry.folder_inode = level.inode;
        entry.inode = inode;
        struct stat status = {};
        if (type == DT_UNKNOWN) {
            // Where it cannot be examined, the file's own opening says why.
            type = fstatat(level.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0
                       ? type_of(status)
                       : static_cast<unsigned char>(DT_REG);
        }
        switch (type) {
            case DT_LNK:
                continue;  // never followed inside the tree
            case DT_REG:
                entry.step = walk_step::regular_file;
                return;
            case DT_DIR:
                switch (go_down(walk, name, inode, entry)) {
                    case went_down::in:
                    case went_down::passed_over:
                        continue;
                    case went_down::said:
                        // go_down may have moved the regions: what it names, again.
                        entry.shown = reinterpret_cast<const char*>(walk.path.start);
                        entry.base = nullptr;
                        entry.folder = -1;
                        return;
                }
                continue;
            default:
                entry.step = walk_step::not_regular;
                return;
        }
    }
}

void end_walk(folder_walk& walk) {
    close_levels(walk);
    let_go(walk.levels);
    let_go(walk.listings);
    let_go(walk.path);
}

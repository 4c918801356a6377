// SPDX-License-Identifier: MIT
#include "in_place/converted_files.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace {

// The mask stands in for a remainder, which works only while the size is a power of two.
std::size_t first_slot(const converted_files& files, const file_id& id) {
    const auto mixed = static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                       static_cast<std::uint64_t>(id.device);
    return static_cast<std::size_t>(mixed >> 17) & (files.size - 1);
}

// The slot that holds `id`, or the empty one where it would go.
file_id& slot_for(converted_files& files, const file_id& id) {
    // Probing wraps past the last slot and ends only at a match or an empty slot, so make_room
    // must have succeeded first and left slots free.
    for (std::size_t i = first_slot(files, id);; i = (i + 1) & (files.size - 1)) {
        file_id& slot = files.slots[i];
        if (slot.inode == 0 || (slot.inode == id.inode && slot.device == id.device)) {
            return slot;
        }
    }
}

}  // namespace

bool make_room(converted_files& files, std::size_t count) {
    if (files.size >= 2 * count && files.slots != nullptr) {
        return true;
    }
    // Doubling from 2 or more keeps a power of two: for a count of 5, an empty table goes 2, 4, 8,
    // 16, the first to reach 10.
    std::size_t size = files.size > 2 ? files.size : 2;
    while (size < 2 * count) {
        size *= 2;
    }
    void* memory = mmap(nullptr, size * sizeof(file_id), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        // `files` is still unchanged here, so the old table stays usable.
        return false;
    }
    const converted_files old = files;
    files.slots = static_cast<file_id*>(memory);  // zero-filled: every slot empty
    files.size = size;
    // A slot depends on the table's size, so entries are placed anew, not copied as a block.
    for (std::size_t i = 0; i < old.size; ++i) {
        if (old.slots[i].inode != 0) {
            slot_for(files, old.slots[i]) = old.slots[i];
        }
    }
    if (old.slots != nullptr) {
        (void)munmap(old.slots, old.size * sizeof(file_id));
    }
    return true;
}

bool already_converted(converted_files& files, const struct stat& status) {
    return slot_for(files, {status.st_dev, status.st_ino}).inode != 0;
}

// Remembering a file twice rewrites its one slot.
void remember_converted(converted_files& files, const struct stat& status) {
    slot_for(files, {status.st_dev, status.st_ino}) = {status.st_dev, status.st_ino};
}

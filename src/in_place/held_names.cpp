// SPDX-License-Identifier: MIT
#include "in_place/held_names.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "streams/descriptor_io.hpp"

// One mapping of names and descriptors, chained to the next.
struct held_chunk {
    held_chunk* next;
    std::size_t size;  // mapped, this header included
    std::size_t used;
};

namespace {

// A chunk holds a batch's names of a few hundred bytes each and more: one
// larger only where a single name needs it.
constexpr std::size_t chunk_size = std::size_t{256} << 10;

// Room for `length` bytes, aligned for a descriptor, in the last chunk or
// a new one; null where none can be mapped.
unsigned char* room_for(held_names& held, std::size_t length) {
    held_chunk* chunk = held.last;
    const std::size_t aligned = (length + alignof(int) - 1) / alignof(int) * alignof(int);
    if (chunk == nullptr || chunk->size - chunk->used < aligned) {
        const std::size_t size =
            aligned + sizeof(held_chunk) > chunk_size ? aligned + sizeof(held_chunk) : chunk_size;
        void* mapped =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        chunk = static_cast<held_chunk*>(mapped);
        *chunk = {nullptr, size, sizeof(held_chunk)};
        (held.last != nullptr ? held.last->next : held.first) = chunk;
        held.last = chunk;
    }
    unsigned char* const at = reinterpret_cast<unsigned char*>(chunk) + chunk->used;
    chunk->used += aligned;
    return at;
}

// Each entry of a chunk starts with a byte that tells what it is: a name
// (its bytes and a NUL follow) or a descriptor (its int follows).
constexpr unsigned char name_entry = 1;
constexpr unsigned char folder_entry = 2;
constexpr std::size_t folder_entry_length = 1 + sizeof(int);

}  // namespace

const char* hold_name(held_names& held, const char* name) {
    const std::size_t length = std::strlen(name) + 1;
    unsigned char* at = room_for(held, 1 + length);
    if (at == nullptr) {
        return nullptr;
    }
    at[0] = name_entry;
    std::memcpy(at + 1, name, length);
    return reinterpret_cast<const char*>(at + 1);
}

int hold_folder(held_names& held, int fd, const folder_id& id) {
    if (held.folder >= 0 && held.folder_held.device == id.device &&
        held.folder_held.inode == id.inode) {
        return held.folder;
    }
    const int copy = off_standard_streams(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy < 0) {
        return -1;
    }
    unsigned char* at = room_for(held, folder_entry_length);
    if (at == nullptr) {
        const int reason = errno;
        (void)close(copy);
        errno = reason;
        return -1;
    }
    at[0] = folder_entry;
    std::memcpy(at + 1, &copy, sizeof copy);
    held.folder = copy;
    held.folder_held = id;
    return copy;
}

void forget_held(held_names& held) {
    for (held_chunk* chunk = held.first; chunk != nullptr;) {
        held_chunk* const next = chunk->next;
        const unsigned char* const start = reinterpret_cast<const unsigned char*>(chunk);
        for (std::size_t at = sizeof(held_chunk); at < chunk->used;) {
            std::size_t length = 0;
            if (start[at] == folder_entry) {
                int fd = -1;
                std::memcpy(&fd, start + at + 1, sizeof fd);
                (void)close(fd);
                length = folder_entry_length;
            } else {
                length = 1 + std::strlen(reinterpret_cast<const char*>(start + at + 1)) + 1;
            }
            at += (length + alignof(int) - 1) / alignof(int) * alignof(int);
        }
        (void)munmap(chunk, chunk->size);
        chunk = next;
    }
    held = {};
}

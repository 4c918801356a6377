// SPDX-License-Identifier: MIT
#include "streams/growing_region.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace {

// The first mapping: a page's worth of most folders' listings.
constexpr std::size_t first_size = std::size_t{64} << 10;

}  // namespace

bool make_room_for(growing_region& region, std::size_t more) {
    // Put as a subtraction because used + more could wrap; it relies on used staying within size.
    if (more <= region.size - region.used) {
        return true;
    }
    std::size_t size = region.size == 0 ? first_size : region.size;
    // Doubles until the free part is enough: with 65536 mapped, 60000 used and 100000 more, 131072
    // leaves only 71072, so 262144 is mapped.
    while (size - region.used < more) {
        if (size > static_cast<std::size_t>(-1) / 2) {
            errno = ENOMEM;
            return false;
        }
        size *= 2;
    }
    void* const moved =
        region.start == nullptr
            ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
            : mremap(region.start, region.size, size, MREMAP_MAYMOVE);
    // Start and size change only after success, so a failed grow leaves the old mapping and its
    // bytes usable.
    if (moved == MAP_FAILED) {
        return false;
    }
    region.start = static_cast<unsigned char*>(moved);
    region.size = size;
    return true;
}

// The data must lie outside the region, since growing may move the mapping before the copy.
bool keep_bytes(growing_region& region, const void* data, std::size_t length) {
    if (!make_room_for(region, length)) {
        return false;
    }
    std::memcpy(region.start + region.used, data, length);
    region.used += length;
    return true;
}

void let_go(growing_region& region) {
    if (region.start != nullptr) {
        (void)munmap(region.start, region.size);
    }
    // Null and zero again, so a second call unmaps nothing and the next make_room_for maps afresh.
    region = {};
}

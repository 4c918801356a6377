// SPDX-License-Identifier: MIT
// A descriptor closed when the scope that opened it ends, however it ends.
#pragma once

#include <unistd.h>

struct owned_descriptor {
    int fd = -1;

    explicit owned_descriptor(int opened) : fd(opened) {}
    ~owned_descriptor() {
        if (fd >= 0) {
            (void)close(fd);
        }
    }
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;
};

// SPDX-License-Identifier: MIT
// Catching the SIGBUS of a mapped file cut short. A file truncated while it
// is mapped turns an access to a page past its new end into SIGBUS; while
// the caught bytes are read, that fault, on them and on nothing else, makes
// the reading fail, and every other SIGBUS does what it did before.
#pragma once

#include <cstddef>
#include <cstdint>

// Installs the handler, once, while windows are mapped: false, with errno
// set, where it cannot be.
bool catch_bus_errors();

// Puts back what SIGBUS did before.
void stop_catching_bus_errors();

// Runs `work(context)`, which reads bytes[0, length) of a mapped file and
// nothing else that is mapped: false where the file was cut short under it,
// and what it made is then not to be used. `work` must leave nothing that
// is needed half-changed outside what it makes, since it may stop anywhere.
bool read_catching_bus_errors(const std::uint8_t* bytes, std::size_t length,
                              void (*work)(void* context), void* context);

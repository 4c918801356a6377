// SPDX-License-Identifier: MIT
// Translating bytes of a mapped file that may be cut short meanwhile. A file
// truncated while it is mapped turns an access to a page past its new end
// into SIGBUS; the guard turns that fault, on the bytes being translated and
// on nothing else, into a failed translation, and leaves every other SIGBUS
// to what it did before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/translation.hpp"

// Installs the guard's handler, once, while windows are mapped: false, with
// errno set, where it cannot be.
bool arm_bus_guard();

// Puts back what SIGBUS did before the guard.
void disarm_bus_guard();

// Translates in[0, length) into out: false where the file was cut short
// under the translation, and the output block is then not to be used.
bool translate_guarded(const translation& how, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t length);

// SPDX-License-Identifier: MIT
#include "in_place/hidden_names.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "streams/report.hpp"

namespace {

// How many random letters follow `.PROGRAM.` in a hidden name.
constexpr std::size_t hidden_name_letters = 12;

// The programs that hide their new files under `.PROGRAM.` names: both
// directions, whichever of them runs now.
constexpr const char* programs_that_hide_files[] = {"cp866-to-koi8r", "koi8r-to-cp866"};

// The letters a hidden name is made of, after its program's name.
constexpr char hidden_name_alphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// What the handler removes.
struct hidden_name_slot {
    char name[NAME_MAX + 1];
    int directory;
    volatile std::sig_atomic_t in_use;
};
hidden_name_slot hidden_names[most_named_replacements];

}  // namespace

int free_hidden_slot() {
    for (std::size_t i = 0; i < most_named_replacements; ++i) {
        if (hidden_names[i].in_use == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void choose_hidden_name(int slot) {
    const auto& letters = hidden_name_alphabet;
    std::uint8_t noise[hidden_name_letters] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        // O_EXCL and link(2) refuse a name that is taken, so names made of
        // the process and a count serve too; random ones are only harder
        // for others to take first.
        static std::uint64_t count = 0;
        std::uint64_t value = static_cast<std::uint64_t>(getpid()) << 24 | count++;
        for (std::uint8_t& byte : noise) {
            byte = static_cast<std::uint8_t>(value % (sizeof letters - 1));
            value /= sizeof letters - 1;
        }
    }
    char suffix[sizeof noise + 1] = {};
    for (std::size_t i = 0; i < sizeof noise; ++i) {
        suffix[i] = letters[noise[i] % (sizeof letters - 1)];
    }
    char(&name)[NAME_MAX + 1] = hidden_names[slot].name;
    (void)std::snprintf(name, sizeof name, ".%s.%s", program_name(), suffix);
}

const char* hidden_name(int slot) {
    return hidden_names[slot].name;
}

void keep_hidden_name(int slot, int directory) {
    hidden_names[slot].directory = directory;
    hidden_names[slot].in_use = 1;
}

void forget_hidden_name(int slot) {
    hidden_names[slot].in_use = 0;
}

bool is_hidden_name_of_a_run(const char* name) {
    if (name[0] != '.') {
        return false;
    }
    for (const char* program : programs_that_hide_files) {
        const std::size_t length = std::strlen(program);
        if (std::strncmp(name + 1, program, length) != 0 || name[1 + length] != '.') {
            continue;
        }
        const char* letters = name + 1 + length + 1;
        if (std::strlen(letters) == hidden_name_letters &&
            std::strspn(letters, hidden_name_alphabet) == hidden_name_letters) {
            return true;
        }
    }
    return false;
}

void remove_hidden_names() {
    for (const hidden_name_slot& slot : hidden_names) {
        if (slot.in_use != 0) {
            (void)unlinkat(slot.directory, slot.name, 0);
        }
    }
}

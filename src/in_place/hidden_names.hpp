// SPDX-License-Identifier: MIT
// The hidden names that new files have while they are named but not yet in
// their originals' places: each kept in a slot, with its folder, so that a
// signal that ends the process can remove every one first (fatal_signals.hpp).
// A slot changes only while the fatal signals are held.
#pragma once

#include <climits>
#include <cstddef>

// How many new files may have a hidden name at once.
inline constexpr std::size_t most_named_replacements = 256;

// A free slot, or -1 where every one is taken. Call with the signals held.
int free_hidden_slot();

// Chooses a hidden name, likely free in any folder, into the free `slot`:
// `.PROGRAM.` and twelve random letters.
void choose_hidden_name(int slot);

// The name chosen in `slot`.
const char* hidden_name(int slot);

// Marks `slot` as holding a name in `directory`, which the signal handler
// then removes; call once the name exists, with the signals held.
void keep_hidden_name(int slot, int directory);

// Frees `slot`: its name is no longer the program's to remove. Call with the
// signals held.
void forget_hidden_name(int slot);

// Whether `name` is a hidden name that either program gives its new files,
// in this run or another: never to be converted as a file of its own.
bool is_hidden_name_of_a_run(const char* name);

// Removes every hidden name a slot holds; safe in a signal handler.
void remove_hidden_names();

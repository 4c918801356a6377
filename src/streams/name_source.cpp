// SPDX-License-Identifier: MIT
#include "streams/name_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "streams/descriptor_io.hpp"
#include "streams/progress.hpp"

namespace {

// The next name as given: an operand or a listed name; false at the end,
// or with `entry` set to the list's own step to say.
bool next_given(name_source& source, source_entry& entry, const char*& name) {
    const name_source_settings& settings = source.settings;
    if (!source.listing) {
        if (source.next_operand < settings.operand_count) {
            name = settings.operands[source.next_operand++];
            return true;
        }
        if (settings.operand_count == 0 && settings.standard_input_when_none &&
            source.names_taken == 0 && source.next_operand == 0) {
            ++source.next_operand;
            name = "-";
            return true;
        }
        return false;
    }
    switch (next_listed(source.list, name)) {
        case listed::name:
            if (std::strcmp(name, "-") != 0) {
                return true;
            }
            entry.step = source_step::dash_listed;
            break;
        case listed::ended:
            return false;
        case listed::empty_name:
            entry.step = source_step::empty_name;
            break;
        case listed::name_too_long:
            entry.step = source_step::name_too_long;
            break;
        case listed::read_failed:
            entry.step = source_step::list_not_read;
            entry.reason = errno;
            break;
    }
    entry.shown = settings.list;
    entry.position = source.list.count;
    return false;
}

source_step step_of(walk_step step) {
    switch (step) {
        case walk_step::regular_file:
            return source_step::walked;
        case walk_step::not_regular:
            return source_step::not_regular;
        case walk_step::folder_not_read:
            return source_step::folder_not_read;
        case walk_step::changed:
            return source_step::changed;
        case walk_step::folder_loop:
            return source_step::folder_loop;
        case walk_step::walk_ended:
            return source_step::walk_ended;
        case walk_step::done:
            break;
    }
    return source_step::done;
}

}  // namespace

source_failure start_source(name_source& source, const name_source_settings& settings) {
    source.settings = settings;
    if (settings.list == nullptr) {
        return source_failure::none;
    }
    const bool standard_input = std::strcmp(settings.list, "-") == 0;
    if (standard_input && isatty(STDIN_FILENO) == 1) {
        return source_failure::list_from_terminal;
    }
    source.list.fd = standard_input
                         ? STDIN_FILENO
                         : off_standard_streams(open(settings.list, O_RDONLY | O_CLOEXEC));
    if (source.list.fd < 0) {
        return source_failure::list_not_opened;
    }
    source.listing = true;
    return source_failure::none;
}

namespace {

// The next step, as next_from_source gives it.
void next_step(name_source& source, source_entry& entry) {
    for (;;) {
        entry = {};
        if (source.walking) {
            walked_entry walked;
            next_in_walk(source.walk, walked);
            if (walked.step != walk_step::done) {
                entry = {.step = step_of(walked.step),
                         .shown = walked.shown,
                         .folder = walked.folder,
                         .base = walked.base,
                         .folder_device = walked.folder_device,
                         .folder_inode = walked.folder_inode,
                         .inode = walked.inode,
                         .reason = walked.reason};
                return;
            }
            source.walking = false;
        }
        const char* name = nullptr;
        if (!next_given(source, entry, name)) {
            return;  // the end, or the list's own step
        }
        ++source.names_taken;
        entry = {.step = source_step::named, .shown = name};
        if (!source.settings.recursive || std::strcmp(name, "-") == 0) {
            return;
        }
        // A folder named is followed, link and all, as the user named it.
        const int folder =
            off_standard_streams(open(name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        if (folder < 0) {
            if (errno == EACCES) {
                entry = {.step = source_step::folder_not_read, .shown = name, .reason = errno};
            }
            // Anything but a folder is taken by its name, as without
            // --recursive, and its own lookup says what fails.
            return;
        }
        if (!start_walk(source.walk, folder, name, source.settings.one_file_system,
                        source.settings.passed_over)) {
            entry = {.step = source_step::folder_not_read, .shown = name, .reason = errno};
            return;
        }
        source.walking = true;
        ++source.folders_walked;
    }
}

}  // namespace

void next_from_source(name_source& source, source_entry& entry) {
    next_step(source, entry);
    // The files known grow as a list is read and a walk lists a folder;
    // the operands alone are counted by whoever starts the progress line.
    if (source.settings.recursive || source.settings.list != nullptr) {
        const unsigned long long known = files_known(source);
        if (known > source.files_told) {
            add_files_known(known - source.files_told);
            source.files_told = known;
        }
    }
}

unsigned long long files_known(const name_source& source) {
    return source.names_taken - source.folders_walked + source.walk.files_listed;
}

// SPDX-License-Identifier: MIT
#include "in_place/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "in_place/converted_files.hpp"
#include "in_place/open_file_link.hpp"

namespace {

// The backup's name from the original's folder, into `name` of `room`
// bytes; false where a path cannot hold it.
bool expand_suffix(const char* base, const char* suffix, char* name, std::size_t room) {
    const std::size_t most = room < PATH_MAX ? room : PATH_MAX;
    std::size_t length = 0;
    const auto put = [name, most, &length](const char* text, std::size_t count) {
        if (length + count >= most) {
            return false;
        }
        std::memcpy(name + length, text, count);
        length += count;
        return true;
    };
    bool fits = true;
    if (std::strchr(suffix, '*') == nullptr) {
        fits = put(base, std::strlen(base)) && put(suffix, std::strlen(suffix));
    } else {
        for (const char* at = suffix; *at != '\0' && fits; ++at) {
            fits = *at == '*' ? put(base, std::strlen(base)) : put(at, 1);
        }
    }
    name[length] = '\0';
    return fits;
}

// A failure of `kind` that names the backup.
step_result naming_the_backup(const backup_plan& plan, failure_kind kind, int reason) {
    step_result refusal = failed_with(kind, reason);
    refusal.detail = plan.shown_here;
    return refusal;
}

}  // namespace

// The file, then its name, then the suffix:
// NOLINTBEGIN(bugprone-easily-swappable-parameters)
step_result plan_backup(const file_place& original, const struct stat& original_status,
                        const char* given, const char* suffix, char (&name)[backup_name_room],
                        backup_plan& plan) {
    // NOLINTEND(bugprone-easily-swappable-parameters)
    const char* const slash = std::strrchr(given, '/');
    std::size_t folder = slash == nullptr || original.through_links
                             ? 0
                             : static_cast<std::size_t>(slash - given) + 1;
    // A folder part longer than a path (a walk's, deep in a tree) is left
    // out of the name messages give the backup, which is found from the
    // original's folder all the same.
    if (folder >= PATH_MAX) {
        folder = 0;
    }
    if (!expand_suffix(original.base, suffix, name + folder, sizeof name - folder)) {
        return failed_with(failure_kind::backup_name_too_long, ENAMETOOLONG);
    }
    if (name[folder] == '/') {  // an absolute name is the same from anywhere
        std::memmove(name, name + folder, std::strlen(name + folder) + 1);
        folder = 0;
    }
    std::memcpy(name, given, folder);
    plan.shown = name + folder;
    plan.shown_here = name;
    if (!enter_place(plan.backup, original.directory, plan.shown)) {
        return naming_the_backup(plan, failure_kind::backup_not_made, errno);
    }
    // A backup that would be the file itself (`-i'*'`) is no backup, as in
    // sed and perl.
    if (same_folder(plan.backup, original) && std::strcmp(plan.backup.base, original.base) == 0) {
        (void)close(plan.backup.directory);
        plan.backup.directory = -1;
        return {};
    }
    struct stat status = {};
    if (fstatat(plan.backup.directory, plan.backup.base, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        plan.linked_already = same_file(status, original_status);
        return plan.linked_already ? step_result{}
                                   : naming_the_backup(plan, failure_kind::backup_exists, 0);
    }
    if (errno != ENOENT) {
        return naming_the_backup(plan, failure_kind::backup_not_made, errno);
    }
    if (plan.backup.directory_device != original.directory_device) {
        return naming_the_backup(plan, failure_kind::backup_not_made, EXDEV);
    }
    if (faccessat(plan.backup.directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return naming_the_backup(plan, failure_kind::backup_not_made, errno);
    }
    return {};
}

bool make_backup(const backup_plan& plan, const file_place& original, int original_fd) {
    // The very file that was converted, whatever its name holds by now;
    // where /proc is not mounted, the name.
    return link_open_file(original_fd, plan.backup.directory, plan.backup.base) ||
           (errno == ENOENT && linkat(original.directory, original.base, plan.backup.directory,
                                      plan.backup.base, 0) == 0);
}

void remove_backup(const backup_plan& plan) {
    (void)unlinkat(plan.backup.directory, plan.backup.base, 0);
}

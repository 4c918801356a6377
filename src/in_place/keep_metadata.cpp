// SPDX-License-Identifier: MIT
#include "in_place/keep_metadata.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Extended attributes are copied through these: a list of names and one
// value are at most 64 KiB each on Linux.
char attribute_names[65536];
char attribute_value[65536];
char existing_value[65536];
char existing_names[65536];

// A list of NUL-ended attribute names as flistxattr fills it, walked in
// order by a range-for: the one walk of such a list.
struct attribute_list {
    const char* names = nullptr;
    ssize_t length = 0;  // -1 where it could not be read, with errno set

    struct walk {
        const char* at;
        const char* operator*() const {
            return at;
        }
        walk& operator++() {
            at += std::strlen(at) + 1;
            return *this;
        }
        bool operator!=(const walk& other) const {
            return at < other.at;
        }
    };
    walk begin() const {
        return {names};
    }
    walk end() const {
        return {names + (length > 0 ? length : 0)};
    }
};

// Whether `passes` holds for every name of `list`, taken in order; stops
// at the first for which it does not.
template <class test>
bool every_name(const attribute_list& list, test passes) {
    for (attribute_list::walk at = list.begin(); at != list.end(); ++at) {
        if (!passes(*at)) {
            return false;
        }
    }
    return true;
}

// Whether `name` is among the names of `list`.
bool listed(const attribute_list& list, const char* name) {
    return !every_name(list, [name](const char* other) { return std::strcmp(other, name) != 0; });
}

// The names of `fd`'s extended attributes, read into `buffer`: none where
// the file system has none at all.
attribute_list list_attributes(int fd, char* buffer, std::size_t size) {
    const ssize_t length = flistxattr(fd, buffer, size);
    return {buffer, length < 0 && errno == ENOTSUP ? 0 : length};
}

// The original's value of `name` into attribute_value and the copy's into
// existing_value, with their lengths (-1 with errno set where one has none or
// it cannot be read).
struct both_values {
    ssize_t original;
    ssize_t copy;
    bool equal() const {
        return original == copy &&
               (original <= 0 || std::memcmp(existing_value, attribute_value,
                                             static_cast<std::size_t>(original)) == 0);
    }
};

both_values read_both(int original, int copy, const char* name) {
    const ssize_t length = fgetxattr(original, name, attribute_value, sizeof attribute_value);
    const int reason = errno;
    const ssize_t existing = fgetxattr(copy, name, existing_value, sizeof existing_value);
    errno = reason;
    return {length, existing};
}

// The names of both files' attributes: the original's into attribute_names
// and the copy's into existing_names.
struct both_lists {
    attribute_list wanted;
    attribute_list existing;
    bool read() const {
        return wanted.length >= 0 && existing.length >= 0;
    }
};

both_lists list_both(int original, int copy) {
    return {list_attributes(original, attribute_names, sizeof attribute_names),
            list_attributes(copy, existing_names, sizeof existing_names)};
}

// How keeping the attributes went: failed (errno says why), or kept, with
// or without setting or removing any.
enum class attributes_kept { failed, as_they_were, changed };

// Makes the new file's extended attributes those of the original: each one
// copied that differs, each one the new file has of its own (an ACL taken
// from the directory's default) removed. Only a difference is ever set, so
// a file system that has none, or a label the new file already carries, is
// never a reason to fail.
attributes_kept keep_attributes(int original, int copy) {
    const both_lists lists = list_both(original, copy);
    const attribute_list& wanted = lists.wanted;
    const attribute_list& existing = lists.existing;
    if (!lists.read()) {
        return attributes_kept::failed;
    }
    bool changed = false;
    const bool all_copied = every_name(wanted, [original, copy, &changed](const char* name) {
        const both_values values = read_both(original, copy, name);
        if (values.original < 0) {
            return errno == ENODATA;  // removed from the original meanwhile
        }
        if (values.equal()) {
            return true;
        }
        changed = true;
        return fsetxattr(copy, name, attribute_value, static_cast<std::size_t>(values.original),
                         0) == 0;
    });
    const bool all_removed =
        all_copied && every_name(existing, [&wanted, copy, &changed](const char* name) {
            if (listed(wanted, name)) {
                return true;
            }
            changed = true;
            return fremovexattr(copy, name) == 0 || errno == ENODATA;
        });
    if (!all_removed) {
        return attributes_kept::failed;
    }
    return changed ? attributes_kept::changed : attributes_kept::as_they_were;
}

// Whether the two files have the same extended attributes, each with the
// same value, as far as the caller may list them.
bool attributes_match(int original, int copy) {
    const both_lists lists = list_both(original, copy);
    const attribute_list& wanted = lists.wanted;
    const attribute_list& existing = lists.existing;
    if (!lists.read()) {
        return false;
    }
    return every_name(existing, [&wanted](const char* name) { return listed(wanted, name); }) &&
           every_name(wanted, [original, copy](const char* name) {
               return read_both(original, copy, name).equal();
           });
}

// The inode flags that a file's owner may set, and that describe the file
// rather than where it lies on disk (chattr's d, A, S, s, u, c, t, C, m).
// Append-only and immutable need a privilege, and a file that has either
// cannot be replaced anyway.
constexpr int owner_settable_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL |
                                     FS_UNRM_FL | FS_COMPR_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                                     FS_NOCOMP_FL;

// The owner-settable flags of `fd`: 0 where the file system has none to
// tell, or -1 with errno set.
int settable_flags_of(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? 0
                                                                                            : -1;
    }
    return flags & owner_settable_flags;
}

}  // namespace

step_result keep_inode_flags(int original, int copy) {
    const int wanted = settable_flags_of(original);
    if (wanted <= 0 || copy < 0) {
        return wanted >= 0 ? step_result{} : failed_because(failure_kind::inode_flags_not_read);
    }
    int flags = 0;
    if (ioctl(copy, FS_IOC_GETFLAGS, &flags) != 0) {
        return failed_because(failure_kind::inode_flags_not_kept);
    }
    const int with_wanted = (flags & ~owner_settable_flags) | wanted;
    if (with_wanted != flags && ioctl(copy, FS_IOC_SETFLAGS, &with_wanted) != 0) {
        return failed_because(failure_kind::inode_flags_not_kept);
    }
    // Some file systems take a flag they do not keep.
    if (settable_flags_of(copy) != wanted) {
        return failed_with(failure_kind::inode_flags_not_kept, EOPNOTSUPP);
    }
    return {};
}

namespace {

// The extended flags, beyond those keep_inode_flags sets, that describe the
// file rather than where it lies: no defragmenting, and direct access.
constexpr unsigned kept_extended_flags = FS_XFLAG_NODEFRAG | FS_XFLAG_DAX;

bool same_project(const fsxattr& one, const fsxattr& other) {
    return one.fsx_projid == other.fsx_projid &&
           (one.fsx_xflags & kept_extended_flags) == (other.fsx_xflags & kept_extended_flags);
}

}  // namespace

step_result keep_project(int folder, int original, int copy) {
    fsxattr wanted = {};
    if (ioctl(original, FS_IOC_FSGETXATTR, &wanted) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS
                   ? step_result{}
                   : failed_because(failure_kind::project_not_read);
    }
    fsxattr passed_on = {};
    if (ioctl(folder, FS_IOC_FSGETXATTR, &passed_on) == 0 &&
        (passed_on.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0 &&
        passed_on.fsx_projid != wanted.fsx_projid) {
        step_result refusal = refused(failure_kind::project_not_the_folders);
        refusal.project = wanted.fsx_projid;
        refusal.folder_project = passed_on.fsx_projid;
        return refusal;
    }
    if (copy < 0) {
        return {};
    }
    fsxattr now = {};
    if (ioctl(copy, FS_IOC_FSGETXATTR, &now) != 0) {
        return failed_because(failure_kind::project_not_kept);
    }
    if (same_project(now, wanted)) {
        return {};
    }
    fsxattr with_wanted = now;
    with_wanted.fsx_projid = wanted.fsx_projid;
    with_wanted.fsx_xflags =
        (now.fsx_xflags & ~kept_extended_flags) | (wanted.fsx_xflags & kept_extended_flags);
    if (ioctl(copy, FS_IOC_FSSETXATTR, &with_wanted) != 0) {
        return failed_because(failure_kind::project_not_kept);
    }
    // Read back: a file system may take what it does not keep.
    if (ioctl(copy, FS_IOC_FSGETXATTR, &now) != 0 || !same_project(now, wanted)) {
        return failed_with(failure_kind::project_not_kept, EOPNOTSUPP);
    }
    return {};
}

namespace {

// Whether COPY came out with everything that keep_metadata sets: the system
// may clear a bit without an error (set-group-ID, for an owner outside the
// file's group) or drop an attribute.
// The attributes are read back only where any was set or removed: where
// none was, the copy's were found equal to the original's already.
step_result metadata_kept(int original, const struct stat& status, int copy,
                          attributes_kept attributes) {
    struct stat now = {};
    if (fstat(copy, &now) != 0) {
        return failed_because(failure_kind::replacement_not_examined);
    }
    if (now.st_uid != status.st_uid || now.st_gid != status.st_gid) {
        return failed_with(failure_kind::owner_not_kept, EPERM);
    }
    if ((now.st_mode & 07777) != (status.st_mode & 07777)) {
        step_result changed = refused(failure_kind::permissions_changed);
        changed.made_mode = now.st_mode & 07777;
        changed.kept_mode = status.st_mode & 07777;
        return changed;
    }
    if (attributes == attributes_kept::changed && !attributes_match(original, copy)) {
        return failed_with(failure_kind::attributes_not_kept, EOPNOTSUPP);
    }
    return {};
}

}  // namespace

// In this order: a change of owner clears the set-user-ID bit, and setting
// an ACL sets the group bits.
step_result keep_metadata(int original, const struct stat& status, int copy) {
    struct stat now = {};
    if (fstat(copy, &now) != 0) {
        return failed_because(failure_kind::replacement_not_examined);
    }
    const bool owner_set = now.st_uid != status.st_uid || now.st_gid != status.st_gid;
    if (owner_set && fchown(copy, status.st_uid, status.st_gid) != 0) {
        return failed_because(failure_kind::owner_not_kept);
    }
    const attributes_kept attributes = keep_attributes(original, copy);
    if (attributes == attributes_kept::failed) {
        return failed_because(failure_kind::attributes_not_kept);
    }
    // The mode as it is now, where the owner or an attribute may have moved it.
    if ((owner_set || attributes == attributes_kept::changed) && fstat(copy, &now) != 0) {
        return failed_because(failure_kind::replacement_not_examined);
    }
    if ((now.st_mode & 07777) != (status.st_mode & 07777) &&
        fchmod(copy, status.st_mode & 07777) != 0) {
        return failed_because(failure_kind::permissions_not_kept);
    }
    return metadata_kept(original, status, copy, attributes);
}

step_result keep_times(int copy, const struct stat& status) {
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(copy, times) != 0) {
        return failed_because(failure_kind::times_not_kept);
    }
    struct stat now = {};
    if (fstat(copy, &now) != 0) {
        return failed_because(failure_kind::replacement_not_examined);
    }
    const bool kept = now.st_atim.tv_sec == status.st_atim.tv_sec &&
                      now.st_atim.tv_nsec == status.st_atim.tv_nsec &&
                      now.st_mtim.tv_sec == status.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == status.st_mtim.tv_nsec;
    return kept ? step_result{} : failed_with(failure_kind::times_not_kept, EOPNOTSUPP);
}

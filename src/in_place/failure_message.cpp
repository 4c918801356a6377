// SPDX-License-Identifier: MIT
#include "in_place/failure_message.hpp"

#include "streams/report.hpp"

namespace {

// The words of a failure that is its words and the system's reason, or its
// reason alone (null): every kind but those failure_message words itself.
const char* words_of(failure_kind kind) {
    switch (kind) {
        case failure_kind::backup_name_too_long:
            return "the name of its backup is too long";
        case failure_kind::replacement_not_created:
            return "cannot create its replacement beside it";
        case failure_kind::inode_flags_not_read:
            return "cannot read its inode flags";
        case failure_kind::inode_flags_not_kept:
            return "cannot keep its inode flags";
        case failure_kind::project_not_read:
            return "cannot read its project ID";
        case failure_kind::project_not_kept:
            return "cannot keep its project ID and extended flags";
        case failure_kind::read_failed:
            return "read error";
        case failure_kind::write_failed:
        case failure_kind::line_not_written:
            return "write error";
        case failure_kind::replacement_not_examined:
            return "cannot examine its replacement";
        case failure_kind::owner_not_kept:
            return "cannot keep its owner and group";
        case failure_kind::attributes_not_kept:
            return "cannot keep its extended attributes";
        case failure_kind::permissions_not_kept:
            return "cannot keep its permissions";
        case failure_kind::replacement_not_flushed:
            return "cannot flush its replacement to disk";
        case failure_kind::not_replaced:
            return "cannot replace it";
        case failure_kind::folder_not_flushed:
            return "replaced, but its directory cannot be flushed to disk";
        case failure_kind::count_not_kept:
            return "cannot keep count of the files converted";
        default:
            return nullptr;
    }
}

// Whether the kind's refusal names the way that converts the file and
// keeps the file itself: its content rewritten through a descriptor, with
// no new file, so that its names and owner stay.
bool has_way_out(failure_kind kind) {
    return kind == failure_kind::hard_links || kind == failure_kind::owner_not_kept;
}

// The words, the reason where there is one (`optional` leaves out a zero
// reason), for the kinds words_of says.
message worded(const step_result& failure, bool optional) {
    const char* what = words_of(failure.kind);
    message said;
    if (what != nullptr) {
        append(said, {words(what)});
    }
    if (failure.reason != 0 || !optional) {
        append(said, {because(failure.reason)});
    }
    return said;
}

}  // namespace

message failure_message(const char* name, const step_result& failure) {
    message said;
    switch (failure.kind) {
        case failure_kind::none:
            break;
        case failure_kind::not_regular:
            said = says({words("not a regular file")});
            break;
        case failure_kind::hard_links:
            said = says({words("has "), figure(failure.links),
                         words(" hard links, which replacing it would part")});
            break;
        case failure_kind::changed_when_opened:
            said = says({words("changed while it was opened; left as it was")});
            break;
        case failure_kind::backup_not_made:
            said = says({words("cannot make its backup "), quoted(failure.detail)});
            if (failure.reason != 0) {
                append(said, {because(failure.reason)});
            }
            break;
        case failure_kind::backup_exists:
            said = says({words("its backup "), quoted(failure.detail),
                         words(" exists already; left as it was")});
            break;
        case failure_kind::left_as_converted:
        case failure_kind::left_for_a_person:
            said = says({words(failure.detail), words("; left as it is")});
            break;
        case failure_kind::permissions_changed:
            said =
                says({words("cannot keep its permissions: the system made them "),
                      mode_bits(failure.made_mode), words(", not "), mode_bits(failure.kept_mode)});
            break;
        case failure_kind::project_not_the_folders:
            said = says({words("its project ID "), figure(failure.project),
                         words(" is not its folder's, "), figure(failure.folder_project),
                         words(", which the folder gives every file in it; left as it was")});
            break;
        case failure_kind::changed_when_converted:
            said = says({words("changed while it was converted; left as it was")});
            break;
        case failure_kind::name_taken:
            said = says({words("replaced by another file while it was converted; left as it was")});
            break;
        case failure_kind::other_left_hidden:
            said = says({words("replaced by other files one after another while it was "
                               "converted; one that came off its name is left beside it as "),
                         quoted(failure.detail)});
            break;
        case failure_kind::count_not_kept:
        case failure_kind::line_not_written:
            said = worded(failure, true);
            break;
        default:
            said = worded(failure, false);
            break;
    }
    if (has_way_out(failure.kind)) {
        append(said, {words("; convert it with: "), words(program_name()),
                      words(failure.guarded ? " --guard < " : " < "), quoted(name), words(" 1<> "),
                      quoted(name)});
    }
    return said;
}

void report_failure(const char* name, const step_result& failure) {
    report(name, failure_message(name, failure));
}

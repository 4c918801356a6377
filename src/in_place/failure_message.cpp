// SPDX-License-Identifier: MIT
#include "in_place/failure_message.hpp"

#include "streams/report.hpp"
#include "streams/source_message.hpp"
#include "streams/speech.hpp"

namespace {

// The words of a failure that is its words and the system's reason, or its
// reason alone (null): every kind but those failure_message words itself.
const char* words_of(failure_kind kind) {
    switch (kind) {
        case failure_kind::backup_name_too_long:
            return N_("the name of its backup is too long");
        case failure_kind::replacement_not_created:
            return N_("cannot create its replacement beside it");
        case failure_kind::inode_flags_not_read:
            return N_("cannot read its inode flags");
        case failure_kind::inode_flags_not_kept:
            return N_("cannot keep its inode flags");
        case failure_kind::project_not_read:
            return N_("cannot read its project ID");
        case failure_kind::project_not_kept:
            return N_("cannot keep its project ID and extended flags");
        case failure_kind::read_failed:
            return N_("read error");
        case failure_kind::write_failed:
        case failure_kind::line_not_written:
            return N_("write error");
        case failure_kind::replacement_not_examined:
            return N_("cannot examine its replacement");
        case failure_kind::attributes_not_kept:
            return N_("cannot keep its extended attributes");
        case failure_kind::permissions_not_kept:
            return N_("cannot keep its permissions");
        case failure_kind::times_not_kept:
            return N_("cannot keep its modification and access times");
        case failure_kind::replacement_not_flushed:
            return N_("cannot flush its replacement to disk");
        case failure_kind::not_replaced:
            return N_("cannot replace it");
        case failure_kind::folder_not_flushed:
            return N_("replaced, but its directory cannot be flushed to disk");
        case failure_kind::count_not_kept:
            return N_("cannot keep count of the files converted");
        default:
            return nullptr;
    }
}

// The words, the reason where there is one (`optional` leaves out a zero
// reason), for the kinds words_of says.
message worded(const step_result& failure, bool optional) {
    const char* what = words_of(failure.kind);
    const message said = says(what != nullptr ? _(what) : "");
    return failure.reason != 0 || !optional ? and_why(said, failure.reason) : said;
}

// The refusals that name the way that converts the file and keeps the file
// itself: its content rewritten through a descriptor, with no new file, so
// that its names and owner stay. The way is the program (%s) reading the
// file (%s) from the same file (%s) opened for writing too, as a shell
// writes it; each sentence is whole, so that it can be translated whole.
message with_way_out(const char* name, const step_result& failure) {
    const message_part program = words(program_name());
    if (failure.kind == failure_kind::hard_links) {
        return says(failure.guarded ? _("has %llu hard links, which replacing it would part; "
                                        "convert it with: %s --guard < %s 1<> %s")
                                    : _("has %llu hard links, which replacing it would part; "
                                        "convert it with: %s < %s 1<> %s"),
                    {figure(failure.links), program, quoted(name), quoted(name)});
    }
    return says(failure.guarded ? _("cannot keep its owner and group: %s; "
                                    "convert it with: %s --guard < %s 1<> %s")
                                : _("cannot keep its owner and group: %s; "
                                    "convert it with: %s < %s 1<> %s"),
                {because(failure.reason), program, quoted(name), quoted(name)});
}

}  // namespace

message failure_message(const char* name, const step_result& failure) {
    switch (failure.kind) {
        case failure_kind::none:
            return says("");
        case failure_kind::not_walked:
            return source_problem_message({.step = failure.walk,
                                           .shown = failure.detail,
                                           .reason = failure.reason,
                                           .position = failure.position});
        case failure_kind::not_regular:
            return says(_("not a regular file"));
        case failure_kind::hard_links:
        case failure_kind::owner_not_kept:
            return with_way_out(name, failure);
        case failure_kind::changed_when_opened:
            return says(_("changed while it was opened; left as it was"));
        case failure_kind::backup_not_made: {
            const message said = says(_("cannot make its backup %s"), {quoted(failure.detail)});
            return failure.reason != 0 ? and_why(said, failure.reason) : said;
        }
        case failure_kind::backup_exists:
            return says(_("its backup %s exists already; left as it was"),
                        {quoted(failure.detail)});
        case failure_kind::left_as_converted:
        case failure_kind::left_for_a_person:
            // The detail is --guard's reason (guard_rule.hpp), marked there.
            return says(_("%s; left as it is"), {words(_(failure.detail))});
        case failure_kind::permissions_changed:
            return says(_("cannot keep its permissions: the system made them %04llo, not %04llo"),
                        {mode_bits(failure.made_mode), mode_bits(failure.kept_mode)});
        case failure_kind::project_not_the_folders:
            return says(_("its project ID %llu is not its folder's, %llu, which the folder gives "
                          "every file in it; left as it was"),
                        {figure(failure.project), figure(failure.folder_project)});
        case failure_kind::changed_when_converted:
            return says(_("changed while it was converted; left as it was"));
        case failure_kind::name_taken:
            return says(_("replaced by another file while it was converted; left as it was"));
        case failure_kind::other_left_hidden:
            return says(_("replaced by other files one after another while it was converted; "
                          "one that came off its name is left beside it as %s"),
                        {quoted(failure.detail)});
        case failure_kind::count_not_kept:
        case failure_kind::line_not_written:
            return worded(failure, true);
        default:
            return worded(failure, false);
    }
}

void report_failure(const char* name, const step_result& failure) {
    report(name, failure_message(name, failure));
}

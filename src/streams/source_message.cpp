// SPDX-License-Identifier: MIT
#include "streams/source_message.hpp"

#include <cerrno>

#include "streams/report.hpp"
#include "streams/speech.hpp"

namespace {

// A fault of the list's own, where it is: `LIST:N: ` and what it is, the
// way a compiler points at a line; `sentence` has the list's name and the
// name's place in it as its first two conversions.
message in_the_list(const source_entry& entry, const char* sentence) {
    // The order matches the sentence's conversions: the list's name is part 1, the place part 2. A
    // translation may swap them with %2$llu and %1$s, since add_sentence picks parts by number.
    return says(sentence, {quoted(entry.shown), figure(entry.position)});
}

}  // namespace

// Told by exclusion, so a step added to source_step counts as a problem until it is listed here,
// and needs its words in source_problem_message.
bool is_source_problem(const source_entry& entry) {
    return entry.step != source_step::named && entry.step != source_step::walked &&
           entry.step != source_step::done;
}

message source_problem_message(const source_entry& entry) {
    switch (entry.step) {
        case source_step::not_regular:
            return says(_("not a regular file"));
        case source_step::folder_not_read:
            return and_why(says(_("cannot read the folder")), entry.reason);
        case source_step::changed:
            return says(_("changed while the tree was walked; not walked into"));
        case source_step::folder_loop:
            return says(_("holds a folder that the walk is in already; not walked again"));
        case source_step::walk_ended:
            // A reason of 0 means that no call failed, so the sentence stands without an errno
            // text.
            if (entry.reason != 0) {
                return and_why(says(_("cannot be gone back to")), entry.reason);
            }
            return says(_("moved while the tree was walked; the walk of it ends here"));
        case source_step::list_not_read:
            return and_why(says(_("cannot read the names in it")), entry.reason);
        case source_step::empty_name:
            return in_the_list(entry, _("%s:%llu: an empty name"));
        case source_step::name_too_long:
            // The reason is fixed here, and entry.reason is not read for this step.
            return and_why(in_the_list(entry, _("%s:%llu: a name longer than a path may be")),
                           ENAMETOOLONG);
        case source_step::dash_listed:
            return in_the_list(
                entry,
                _("%s:%llu: -, which in a list names no file, and cannot give standard input"));
        case source_step::named:
        case source_step::walked:
        case source_step::done:
            break;
    }
    return message{};
}

// These are the steps worded through in_the_list. The two must agree, or the list's name is
// printed twice or its place is lost.
bool names_its_place(const source_entry& entry) {
    return entry.step == source_step::empty_name || entry.step == source_step::name_too_long ||
           entry.step == source_step::dash_listed;
}

void report_source_problem(const source_entry& entry) {
    // With a null name, report goes straight to the sentence: `PROGRAM: LIST:3: an empty name` for
    // position 3.
    report(names_its_place(entry) ? nullptr : entry.shown, source_problem_message(entry));
}

void report_source_failure(source_failure failure, const char* list) {
    switch (failure) {
        case source_failure::none:
            break;
        case source_failure::list_not_opened:
            // errno is read only here, so the caller must get here before another call changes it;
            // gettext leaves it as it was.
            report(list, _("cannot read the names in it"), errno);
            break;
        case source_failure::list_from_terminal:
            report(nullptr,
                   _("--files0-from=- reads names from standard input, which is a terminal"), 0);
            break;
    }
}

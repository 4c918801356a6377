// SPDX-License-Identifier: MIT
#include "command_line/command_line.hpp"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "command_line/detect_files.hpp"
#include "command_line/to_standard_output.hpp"
#include "in_place/hidden_names.hpp"
#include "in_place/in_place.hpp"
#include "kernels/translate_run.hpp"
#include "streams/close_output.hpp"
#include "streams/progress.hpp"
#include "streams/report.hpp"
#include "streams/source_message.hpp"
#include "streams/speech.hpp"

namespace {

// Long options without a short form get values outside the characters.
enum option_value {
    in_place_option = 'i',
    verbose_option = 'v',
    keep_date_option = 'k',
    dry_run_option = 'n',
    recursive_option = 'r',
    one_file_system_option = 'x',
    null_option = 'z',
    help_option = 256,
    version_option,
    detect_option,
    guard_option,
    progress_option,
    files0_from_option
};

// -i takes its backup suffix only when it is attached (-i.bak), as in sed
// and perl; so does --in-place (--in-place=.bak).
constexpr char short_options[] = "i::vknrxz";
constexpr option long_options[] = {
    {"in-place", optional_argument, nullptr, in_place_option},
    {"verbose", no_argument, nullptr, verbose_option},
    {"detect", no_argument, nullptr, detect_option},
    {"guard", no_argument, nullptr, guard_option},
    {"keep-date", no_argument, nullptr, keep_date_option},
    {"dry-run", no_argument, nullptr, dry_run_option},
    {"progress", no_argument, nullptr, progress_option},
    {"recursive", no_argument, nullptr, recursive_option},
    {"one-file-system", no_argument, nullptr, one_file_system_option},
    {"files0-from", required_argument, nullptr, files0_from_option},
    {"null", no_argument, nullptr, null_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

command usage_error(const char* problem) {
    report_usage_error(problem);
    return {command::usage_error};
}

// Prints the help, a paragraph at a time, each in the user's language but
// for the examples: false, with errno set, where it could not.
bool print_help(const program_identity& program) {
    const char* name = program.name;
    const int printed[] = {
        std::printf(_("Usage: %s [--guard] [FILE]...\n"
                      "  or:  %s -i[SUFFIX] [-v] [--guard] FILE...\n"
                      "  or:  %s --detect [-v] [FILE]...\n"
                      "  or:  %s -r [-x] (-i[SUFFIX] | --detect) [-z] FILE...\n"),
                    name, name, name, name),
        std::printf(_("Convert %s text into %s, byte for byte: the length\n"
                      "of the data never changes. Each FILE is converted to standard output in\n"
                      "turn; with no FILE, or where FILE is -, standard input is.\n"),
                    _(program.input_code), _(program.output_code)),
        std::printf("\n"),
        std::printf("%s",
                    _("  -i[SUFFIX], --in-place[=SUFFIX]\n"
                      "                  replace the content of each FILE by its conversion; at\n"
                      "                    every moment FILE holds all of the old or all of the\n"
                      "                    new, with its permissions, owner and group,\n"
                      "                    extended attributes and inode flags kept; files are\n"
                      "                    flushed to disk in batches, and each fails alone;\n"
                      "                    with SUFFIX, the original stays as FILE plus SUFFIX\n"
                      "                    (a * in SUFFIX stands for FILE's name: -i'bak/*'),\n"
                      "                    which must not exist yet\n"
                      "  -v, --verbose   with -i, name each file converted on standard output,\n"
                      "                    a line each; with --detect, give the byte ranges of\n"
                      "                    a mixed FILE's parts and the code page of each\n"
                      "  -k, --keep-date with -i, keep each file's modification and access times\n"
                      "  -n, --dry-run   with -i, change nothing: print for each FILE the lines a\n"
                      "                    real run would, with its exit status\n"
                      "      --progress  on a terminal, show how far a long run has come\n"
                      "      --guard     convert only a FILE whose text reads as the code page\n"
                      "                    converted from, or as ASCII; leave any other as it\n"
                      "                    is, with a line that says why: in place untouched\n"
                      "                    (the whole file judged), to standard output copied\n"
                      "                    through unchanged (judged from its first byte past\n"
                      "                    ASCII on, and the rest copied as it is where it\n"
                      "                    turns out mixed later)\n"
                      "      --detect    convert nothing; print `FILE: VERDICT` for each FILE,\n"
                      "                    VERDICT being CP866, KOI8-R, ASCII, mixed (a line or\n"
                      "                    more of text in each), unsure (too few letters to\n"
                      "                    tell) or other, followed by the code page the text\n"
                      "                    reads plainly in where one does (other ISO-8859-5)\n"
                      "  -r, --recursive with -i or --detect, take a FILE that is a folder for\n"
                      "                    every regular file under it, by name in each folder;\n"
                      "                    links in it are not followed\n"
                      "  -x, --one-file-system\n"
                      "                  with -r, stay on each FILE's file system\n"
                      "      --files0-from=F\n"
                      "                  read the FILEs from F (- for standard input), each\n"
                      "                    ended by a NUL\n"
                      "  -z, --null      end each -v and --detect line with a NUL, the name\n"
                      "                    unquoted\n"
                      "      --help      show this help and exit\n"
                      "      --version   show the version and exit\n")),
        std::printf("\n"
                    "  %s < report.txt > report.new\n"
                    "  %s notes.txt | iconv -f %s -t UTF-8\n"
                    "  %s -i archive/*.txt\n"
                    "  %s -i.orig -v archive/*.txt\n"
                    "  %s -i --guard archive/*.txt\n"
                    "  %s --detect archive/*.txt\n"
                    "  %s -r -i --guard archive\n"
                    "\n",
                    name, name, program.output_iconv_name, name, name, name, name, name),
        std::printf(_("Converting a file twice spoils it. %s turns the output back into\n"
                      "exactly the input:\n"),
                    program.twin),
        std::printf("\n"
                    "  %s notes.txt | %s | cmp - notes.txt\n"
                    "\n",
                    name, program.twin),
        std::printf(_("File names in messages are quoted as the shell would need them.\n"
                      "Exit status: 0 when everything was converted, 1 when any FILE could not\n"
                      "be, when the output could not be written, or for a usage error. With\n"
                      "--guard, a FILE left as it is because it is %s already does not\n"
                      "make the status 1; one mixed, unsure or other does. With --detect, 0\n"
                      "when every FILE was read.\n"),
                    program.output_iconv_name),
        std::printf("\n"),
        std::printf(
            _("Manual page: man %s\n"
              "Chart of every upper-half code, both ways: share/doc/cp866-to-koi8r/mapping.md\n"
              "under the installation prefix (/usr for a package, /usr/local by default).\n"),
            name),
    };
    return std::none_of(std::begin(printed), std::end(printed),
                        [](int written) { return written < 0; });
}

// Prints the version, the first line naming the package too, as GNU
// programs do, and the rest in the user's language: false, with errno set,
// where it could not.
bool print_version(const program_identity& program) {
    const int named = std::printf("%s (cp866-to-koi8r) %s\n", program.name, CP866_TO_KOI8R_VERSION);
    const int rest =
        std::printf("%s", _("Copyright (c) 2026 The cp866-to-koi8r authors\n"
                            "License: MIT <https://opensource.org/licenses/MIT>\n"
                            "This is free software: you are free to change and redistribute it.\n"
                            "There is NO WARRANTY, to the extent permitted by law.\n"));
    return named >= 0 && rest >= 0;
}

// Sends out what was printed, `printed` being whether printing went, and
// ends standard output by the rule every output ends by.
int finish_answer(bool printed) {
    const int error = printed && std::fflush(stdout) == 0 ? 0 : errno;
    return close_standard_output(error) ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Why the options of names and lines do not go together, or null where
// they do.
const char* tree_problem(const command& asked) {
    if (asked.names.recursive && asked.action == command::to_standard_output) {
        return _("--recursive walks folders for -i or --detect, so it needs one of them");
    }
    if (asked.names.one_file_system && !asked.names.recursive) {
        return _("--one-file-system keeps a walk on one file system, so it needs --recursive");
    }
    if (asked.in_place_asked.null_lines && asked.action != command::detect &&
        !asked.in_place_asked.verbose) {
        return _("--null ends the lines of -v and --detect, so it needs one of them");
    }
    return nullptr;
}

// What the options ask for, as getopt_long reads them; the operands are
// not yet set.
command read_options(int argc, char** argv) {
    command asked;
    bool in_place = false;
    bool detect = false;
    for (int option = 0;
         (option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        switch (option) {
            case in_place_option:
                in_place = true;
                asked.in_place_asked.backup_suffix =
                    optarg != nullptr && *optarg != '\0' ? optarg : nullptr;
                break;
            case verbose_option:
                asked.in_place_asked.verbose = true;
                break;
            case detect_option:
                detect = true;
                break;
            case guard_option:
                asked.in_place_asked.guard = true;
                break;
            case keep_date_option:
                asked.in_place_asked.keep_times = true;
                break;
            case dry_run_option:
                asked.in_place_asked.dry_run = true;
                break;
            case progress_option:
                asked.progress = true;
                break;
            case recursive_option:
                asked.names.recursive = true;
                break;
            case one_file_system_option:
                asked.names.one_file_system = true;
                break;
            case files0_from_option:
                asked.names.list = optarg;
                break;
            case null_option:
                asked.in_place_asked.null_lines = true;
                break;
            case help_option:
                return {command::help};
            case version_option:
                return {command::version};
            default:  // getopt_long has said what is wrong
                return usage_error(nullptr);
        }
    }
    asked.action = detect     ? command::detect
                   : in_place ? command::in_place
                              : command::to_standard_output;
    if (detect && (in_place || asked.in_place_asked.guard)) {
        return usage_error(_("--detect converts nothing, so it takes no -i or --guard"));
    }
    if (!in_place && asked.in_place_asked.keep_times) {
        return usage_error(
            _("--keep-date keeps the times of files converted in place, so it needs -i"));
    }
    if (!in_place && asked.in_place_asked.dry_run) {
        return usage_error(_("--dry-run tells what -i would do to each file, so it needs -i"));
    }
    const char* problem = tree_problem(asked);
    return problem == nullptr ? asked : usage_error(problem);
}

// Why the operands cannot be converted in place, or null where they can.
const char* in_place_problem(const command& asked) {
    if (asked.operand_count == 0 && asked.names.list == nullptr) {
        return _("--in-place needs a FILE to convert");
    }
    for (int i = 0; i < asked.operand_count; ++i) {
        if (std::strcmp(asked.operands[i], "-") == 0) {
            return _("standard input cannot be converted in place");
        }
    }
    return nullptr;
}

// Starts the progress line where --progress asks for it, counting every
// FILE named (standard input alone where none is); where the names come
// from a list or a walk, the source counts them as it finds them
// (name_source.hpp), from none. Converting to standard
// output on a terminal, the line would be drawn into the text: there is none.
void start_asked_progress(const command& asked) {
    if (!asked.progress ||
        (asked.action == command::to_standard_output && isatty(STDOUT_FILENO) == 1)) {
        return;
    }
    if (asked.names.recursive || asked.names.list != nullptr) {
        start_progress(0);
        return;
    }
    start_progress(static_cast<std::uint64_t>(asked.operand_count == 0 ? 1 : asked.operand_count));
}

// Erases the progress line, at the end of the run that returned `status`.
int progress_ended(int status) {
    end_progress();
    return status;
}

}  // namespace

command read_command_line(int argc, char** argv) {
    // getopt_long names the program by argv[0] in its messages; the program's
    // own name is what every other message gives, whatever path ran it.
    char* const invoked_as = argv[0];
    argv[0] = const_cast<char*>(program_name());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    command asked = read_options(argc, argv);
    argv[0] = invoked_as;
    if (asked.action != command::in_place && asked.action != command::to_standard_output &&
        asked.action != command::detect) {
        return asked;
    }
    asked.operands = argv + optind;
    asked.operand_count = argc - optind;
    asked.names.operands = asked.operands;
    asked.names.operand_count = asked.operand_count;
    asked.names.standard_input_when_none = asked.action != command::in_place;
    if (asked.names.list != nullptr && asked.operand_count > 0) {
        return usage_error(
            "--files0-from reads the FILEs from a list, so it takes no FILE operand");
    }
    const char* problem =
        asked.action == command::in_place ? in_place_problem(asked)
        : asked.action == command::to_standard_output && asked.in_place_asked.verbose
            ? _("--verbose names the files converted in place, so it needs -i")
            : nullptr;
    return problem == nullptr ? asked : usage_error(problem);
}

int run_program(const program_identity& program, int argc, char** argv) {
    // The user's locale, as the C library reads it from the environment: its
    // character set says how names in messages are quoted, and the C
    // library's own messages (the system's reasons, getopt_long's) speak its
    // language, as the programs' own do (speech.hpp). A locale that is not
    // installed leaves the C one.
    (void)std::setlocale(LC_ALL, "");
    speak_the_locales_language(program.locale_dir);
    set_program_name(program.name);
    const command asked = read_command_line(argc, argv);
    // Static, as its list's buffer is large; only a run with a list touches it.
    static name_source names;
    if (asked.action == command::in_place || asked.action == command::to_standard_output ||
        asked.action == command::detect) {
        name_source_settings from = asked.names;
        from.passed_over = is_hidden_name_of_a_run;
        const source_failure failure = start_source(names, from);
        if (failure != source_failure::none) {
            report_source_failure(failure, from.list);
            return EXIT_FAILURE;
        }
    }
    switch (asked.action) {
        case command::help:
            return finish_answer(print_help(program));
        case command::version:
            return finish_answer(print_version(program));
        case command::usage_error:
            return EXIT_FAILURE;
        case command::detect:
            start_asked_progress(asked);
            return progress_ended(
                detect_files(names, asked.in_place_asked.verbose, asked.in_place_asked.null_lines));
        case command::to_standard_output:
        case command::in_place:
            break;
    }
    start_asked_progress(asked);
    // The CPU is asked once, here, for every file of the run.
    const translation how = {program.table, choose_translate_run_kernel()};
    in_place_settings settings = asked.in_place_asked;
    settings.source = program.source;
    if (asked.action == command::to_standard_output) {
        return progress_ended(
            convert_to_standard_output(how, names, settings.guard, program.source));
    }
    const int status = progress_ended(convert_in_place(how, names, settings));
    // -v's lines: a failed write has been said where it failed.
    return close_standard_output(0) ? status : EXIT_FAILURE;
}

// SPDX-License-Identifier: MIT
// Every message the README and the manual page show is what the programs
// print in that case, so that neither can drift from the program: each line
// they quote in an example block is reproduced here, run as a user would run
// it, and each case here is one that they quote. So too in Russian: every
// message the Russian manual page and the README's Russian lines show is
// what the programs print in that case in a Russian locale, and each case
// is shown there. The versions they state are the build's.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"

namespace {

using namespace std::string_literals;

struct documented_case {
    const char* name;
    // Run by sh in an empty folder: `setup`, then `command`, which names the
    // programs as $forward and $back and is run with the case's fault, if
    // any, preloaded into it (and into nothing else).
    const char* setup;
    const char* command;
    const char* fault;  // for the preloaded fault injection, or nullptr
    bool small_disk;    // run in a tmpfs of 2 MiB, mounted as `small`
    // Standard error, a line each, exactly.
    std::vector<std::string> expected;
    int status = 1;  // the exit status
};

const documented_case cases[] = {
    {"missing_file",
     "",
     "\"$forward\" notes.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: notes.txt: No such file or directory"}},
    {"folder",
     "mkdir archive",
     "\"$forward\" archive",
     nullptr,
     false,
     {"cp866-to-koi8r: archive: Is a directory"}},
    {"read_error",
     "printf 'some text' > f",
     "\"$forward\" < f > /dev/null",
     "read_fails_after_first",
     false,
     {"cp866-to-koi8r: read error: Input/output error"}},
    {"full_output",
     "printf 'some text' > f",
     "\"$forward\" < f > /dev/full",
     nullptr,
     false,
     {"cp866-to-koi8r: write error: No space left on device"}},
    {"appended_to_itself",
     "printf 'some text' > f",
     "\"$back\" < f >> f",
     nullptr,
     false,
     {"koi8r-to-cp866: input file is output file"}},
    {"named_file_appended_to_itself",
     "printf 'some text' > f",
     "\"$forward\" f >> f",
     nullptr,
     false,
     {"cp866-to-koi8r: f: input file is output file"}},
    {"in_place_full_disk",
     "cd small && head -c 1500000 /dev/zero > big.txt",
     "\"$forward\" -i big.txt",
     nullptr,
     true,
     {"cp866-to-koi8r: big.txt: write error: No space left on device"}},
    {"in_place_fifo",
     "mkfifo fifo",
     "\"$forward\" -i fifo",
     nullptr,
     false,
     {"cp866-to-koi8r: fifo: not a regular file"}},
    {"in_place_hard_link",
     "printf 'some text' > mail.txt && ln mail.txt copy.txt",
     "\"$forward\" -i mail.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: mail.txt: has 2 hard links, which replacing it would part; convert it "
      "with: cp866-to-koi8r < mail.txt 1<> mail.txt"}},
    {"guard_in_place_converted_already",
     "printf '\\374\\324\\317\\324 \\306\\301\\312\\314 \\325\\326\\305 \\327 "
     "\\313\\317\\304\\311\\322\\317\\327\\313\\305 KOI8-R: \\305\\307\\317 "
     "\\320\\305\\322\\305\\327\\305\\314\\311 \\322\\301\\316\\330\\333\\305.\\n' "
     "> old.txt",
     "\"$forward\" -i --guard old.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: old.txt: KOI8-R already; left as it is"},
     0},
    {"guard_binary",
     "printf '\\177ELF\\2\\1\\1\\0\\0\\0' > tool",
     "\"$forward\" --guard tool > /dev/null",
     nullptr,
     false,
     {"cp866-to-koi8r: tool: not CP866 or KOI8-R text; left as it is"}},
    {"guard_mixed_later",
     "printf '\\235\\342\\256\\342 \\344\\240\\251\\253 \\242 "
     "\\252\\256\\244\\250\\340\\256\\242\\252\\245 CP866, \\240 \\247\\240 "
     "\\255\\250\\254 \\257\\256\\350\\361\\253 \\342\\245\\252\\341\\342 "
     "\\242 KOI8-R.' > cp866 && "
     "printf '\\374\\324\\317\\324 \\306\\301\\312\\314 \\327 "
     "\\313\\317\\304\\311\\322\\317\\327\\313\\305 CP866, \\301 \\332\\301 "
     "\\316\\311\\315 \\320\\317\\333\\243\\314 \\324\\305\\313\\323\\324 "
     "\\327 KOI8-R.' > koi8r && "
     "{ yes \"$(cat cp866)\" | head -n 2000; yes \"$(cat koi8r)\" | head -n 300; } > log.txt",
     "\"$forward\" --guard log.txt > /dev/null",
     nullptr,
     false,
     {"cp866-to-koi8r: log.txt: CP866 and KOI8-R mixed from byte 120048 on; the rest copied as it "
      "is"}},
    {"detect_with_in_place",
     "",
     "\"$forward\" --detect -i notes.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: --detect converts nothing, so it takes no -i or --guard",
      "Try 'cp866-to-koi8r --help' for more information."}},
    {"recursive_to_standard_output",
     "mkdir archive",
     "\"$forward\" -r archive",
     nullptr,
     false,
     {"cp866-to-koi8r: --recursive walks folders for -i or --detect, so it needs one of them",
      "Try 'cp866-to-koi8r --help' for more information."}},
    {"fifo_in_a_tree",
     "mkdir archive && mkfifo archive/fifo && printf 'some text' > archive/notes.txt",
     "\"$forward\" -r -i archive",
     nullptr,
     false,
     {"cp866-to-koi8r: archive/fifo: not a regular file"}},
    {"empty_name_in_a_list",
     "printf 'some text' > notes.txt",
     "printf 'notes.txt\\0\\0' | \"$forward\" --detect --files0-from=- > /dev/null",
     nullptr,
     false,
     {"cp866-to-koi8r: -:2: an empty name"}},
    {"missing_list",
     "",
     "\"$forward\" -i --files0-from=names.list",
     nullptr,
     false,
     {"cp866-to-koi8r: names.list: cannot read the names in it: No such file or directory"}},
    {"unknown_option",
     "",
     "\"$forward\" --bogus",
     nullptr,
     false,
     {"cp866-to-koi8r: unrecognized option '--bogus'",
      "Try 'cp866-to-koi8r --help' for more information."}},
    {"times_not_kept",
     "printf 'some text' > notes.txt",
     "\"$forward\" -i -k --guard notes.txt",
     "times_refused",
     false,
     {"cp866-to-koi8r: notes.txt: cannot keep its modification and access times: Operation not "
      "permitted"}},
    {"keep_date_without_in_place",
     "",
     "\"$forward\" --keep-date notes.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: --keep-date keeps the times of files converted in place, so it needs -i",
      "Try 'cp866-to-koi8r --help' for more information."}},
    {"dry_run_without_in_place",
     "",
     "\"$forward\" --dry-run notes.txt",
     nullptr,
     false,
     {"cp866-to-koi8r: --dry-run tells what -i would do to each file, so it needs -i",
      "Try 'cp866-to-koi8r --help' for more information."}},
};

bool is_message(const std::string& line) {
    return line.rfind("cp866-to-koi8r: ", 0) == 0 || line.rfind("koi8r-to-cp866: ", 0) == 0 ||
           line.rfind("Try '", 0) == 0 || line.rfind("Попробуйте '", 0) == 0;
}

// Whether a line is in English (ASCII alone), or in Russian.
bool is_english(const std::string& line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The messages in the README's code blocks, in English, or in Russian.
std::vector<std::string> readme_messages(bool english = true) {
    std::ifstream readme(README_PATH);
    std::vector<std::string> messages;
    bool in_block = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
        } else if (in_block && is_message(line) && is_english(line) == english) {
            messages.push_back(line);
        }
    }
    return messages;
}

// A line of the manual page's source as it reads formatted: its escapes for
// a hyphen, a quote and a backslash undone.
std::string as_formatted(std::string line) {
    const std::pair<std::string, std::string> escapes[] = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\e", "\\"}, {"\\&", ""}};
    for (const auto& [escape, text] : escapes) {
        for (std::size_t at = line.find(escape); at != std::string::npos;
             at = line.find(escape, at + text.size())) {
            line.replace(at, escape.size(), text);
        }
    }
    return line;
}

// The messages in the unfilled blocks (.nf to .fi) of the manual page, or
// of the one at `path`.
std::vector<std::string> manual_messages(const char* path = MAN_PAGE_PATH) {
    std::ifstream page(path);
    std::vector<std::string> messages;
    bool in_block = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".nf") {
            in_block = true;
        } else if (line == ".fi") {
            in_block = false;
        } else if (in_block && is_message(as_formatted(line))) {
            messages.push_back(as_formatted(line));
        }
    }
    return messages;
}

std::set<std::string> lines_of_cases() {
    std::set<std::string> lines;
    for (const documented_case& c : cases) {
        lines.insert(c.expected.begin(), c.expected.end());
    }
    return lines;
}

TEST(documented_messages, the_docs_show_messages) {
    EXPECT_GE(readme_messages().size(), 5U) << "the README's message block is gone";
    EXPECT_GE(manual_messages().size(), 5U) << "the manual page's message block is gone";
}

TEST(documented_messages, every_one_the_docs_show_has_a_case) {
    const std::set<std::string> known = lines_of_cases();
    for (const std::string& line : readme_messages()) {
        EXPECT_TRUE(known.count(line) == 1) << "README.md shows, with no case to check it:\n"
                                            << line;
    }
    for (const std::string& line : manual_messages()) {
        EXPECT_TRUE(known.count(line) == 1) << "the manual page shows, with no case to check it:\n"
                                            << line;
    }
}

TEST(documented_messages, every_case_is_shown_in_the_docs) {
    std::set<std::string> shown;
    for (const std::string& line : readme_messages()) {
        shown.insert(line);
    }
    for (const std::string& line : manual_messages()) {
        shown.insert(line);
    }
    for (const std::string& line : lines_of_cases()) {
        EXPECT_TRUE(shown.count(line) == 1) << "neither README.md nor the manual page shows:\n"
                                            << line;
    }
}

std::string text_of(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The version-like word (digits and dots) after each `prefix` in `text`,
// without a dot that ends a sentence.
std::vector<std::string> versions_after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (std::size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
        std::size_t end = at + prefix.size();
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) != 0 || text[end] == '.')) {
            ++end;
        }
        std::string version = text.substr(at + prefix.size(), end - at - prefix.size());
        while (!version.empty() && version.back() == '.') {
            version.pop_back();
        }
        if (!version.empty()) {
            found.push_back(version);
        }
    }
    return found;
}

TEST(documented_versions, are_the_builds) {
    const std::string readme = text_of(README_PATH);
    const std::string page = text_of(MAN_PAGE_PATH);
    const std::string build = text_of(CMAKE_LISTS_PATH);
    // The package's version, wherever a file name or the manual page shows it.
    const std::vector<std::string> versions[] = {
        versions_after(readme, "cp866-to-koi8r-"),
        versions_after(page, "\"cp866-to-koi8r "),
        versions_after(page, "(cp866-to-koi8r) "),
    };
    for (const std::vector<std::string>& found : versions) {
        EXPECT_FALSE(found.empty());
        for (const std::string& version : found) {
            EXPECT_EQ(version, PROJECT_VERSION);
        }
    }
    // The CMake the README asks for is the one the build asks for.
    const std::vector<std::string> wanted = versions_after(readme, "CMake ");
    const std::vector<std::string> required =
        versions_after(build, "cmake_minimum_required(VERSION ");
    ASSERT_EQ(wanted.size(), 1U);
    ASSERT_EQ(required.size(), 1U);
    EXPECT_EQ(wanted[0], required[0]);
}

// Why `c` cannot be run here, or nothing where it can.
std::string why_not_run(const documented_case& c) {
    if (running_under_emulator()) {
        return "the shell runs the program itself, which needs the host to run it";
    }
#ifdef STATIC_PROGRAMS
    if (c.fault != nullptr) {
        return "a static program loads nothing, so no fault can be preloaded into it";
    }
#endif
    if (c.small_disk && geteuid() != 0) {
        return "mounting needs root";
    }
    return "";
}

// Runs `c` with `forward` and `back` as the programs, in the environment
// `environment` adds, and gives what it did, or a reason it could not be run
// in `why_not`.
run_outcome run_case(const documented_case& c, const char* forward, const char* back,
                     const std::vector<std::string>& environment, std::string& why_not) {
    why_not = why_not_run(c);
    if (!why_not.empty()) {
        return {};
    }
    const scratch_directory folder;
    std::unique_ptr<mounted_tmpfs> small;
    if (c.small_disk) {
        small = std::make_unique<mounted_tmpfs>(folder / "small", "size=2m");
        if (!small->why_not.empty()) {
            why_not = small->why_not;
            return {};
        }
    }
    // The fault goes into the program alone: the shell and the commands of
    // the setup may be of another word size than the program (i686).
    std::string script = std::string(c.setup) + (c.setup[0] != '\0' ? " && " : "");
    if (c.fault != nullptr) {
        script += "export LD_PRELOAD=\"$fault\" FAULT_INJECTION="s + c.fault +
                  " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" && ";
    }
    script += "exec "s + c.command;
    run_setup setup;
    setup.program = "/bin/sh";
    setup.options.arguments = {"-c", script};
    setup.options.working_directory = folder.path;
    setup.options.environment = {"forward="s + forward, "back="s + back,
                                 "fault="s + FAULT_INJECTION_PATH};
    setup.options.environment.insert(setup.options.environment.end(), environment.begin(),
                                     environment.end());
    setup.timeout_seconds = 30;
    return run_filter(setup);
}

class documented_message : public testing::TestWithParam<documented_case> {};

TEST_P(documented_message, is_what_the_program_prints) {
    const documented_case& c = GetParam();
    std::string why_not;
    const run_outcome outcome = run_case(c, forward.path, back.path, {}, why_not);
    if (!why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    std::string expected;
    for (const std::string& line : c.expected) {
        expected += line + "\n";
    }
    EXPECT_EQ(outcome.errors, expected) << c.command;
    EXPECT_TRUE(outcome.exited && outcome.exit_status == c.status) << c.command;
}

// Whether ru_RU.UTF-8, made for the tests, loads here (as it does not under
// an emulator of the other byte order).
bool russian_locale_loads() {
    const pid_t child = fork();
    if (child == 0) {
        setenv("LOCPATH", RUSSIAN_LOCALES_PATH, 1);
        locale_t loaded = newlocale(LC_ALL_MASK, "ru_RU.UTF-8", static_cast<locale_t>(nullptr));
        _exit(loaded != static_cast<locale_t>(nullptr) ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The Russian manual page and the README's Russian lines show exactly what
// the documented cases print in ru_RU.UTF-8: each line they show comes out
// of one of the cases, and each case's lines are shown.
TEST(documented_messages_in_russian, are_what_the_programs_print) {
    if (!russian_locale_loads()) {
        GTEST_SKIP() << "ru_RU.UTF-8 cannot be made with localedef or loaded here";
    }
    if (!std::ifstream(RUSSIAN_CATALOGUE_PATH)) {
        GTEST_SKIP() << "no Russian catalogue was built (no msgfmt)";
    }
    const std::vector<std::string> environment = {
        "LC_ALL=",   "LC_CTYPE=",        "LC_MESSAGES=",
        "LANGUAGE=", "LANG=ru_RU.UTF-8", "LOCPATH="s + RUSSIAN_LOCALES_PATH};
    std::set<std::string> printed;
    std::string not_run;
    for (const documented_case& c : cases) {
        std::string why_not;
        const run_outcome outcome = run_case(c, CP866_TO_KOI8R_CATALOGUED_PATH,
                                             KOI8R_TO_CP866_CATALOGUED_PATH, environment, why_not);
        if (!why_not.empty()) {
            not_run += "\n"s + c.name + ": " + why_not;
            continue;
        }
        std::istringstream lines(outcome.errors);
        std::vector<std::string> case_lines;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(is_english(line)) << c.name << " prints in English:\n" << line;
            case_lines.push_back(line);
            printed.insert(line);
        }
        EXPECT_EQ(case_lines.size(), c.expected.size()) << c.name;
        EXPECT_TRUE(outcome.exited && outcome.exit_status == c.status) << c.name;
    }
    std::vector<std::string> shown = manual_messages(RUSSIAN_MAN_PAGE_PATH);
    const std::vector<std::string> in_readme = readme_messages(false);
    EXPECT_FALSE(in_readme.empty()) << "the README's Russian message block is gone";
    shown.insert(shown.end(), in_readme.begin(), in_readme.end());
    const std::set<std::string> shown_set(shown.begin(), shown.end());
    for (const std::string& line : printed) {
        EXPECT_TRUE(shown_set.count(line) == 1)
            << "the Russian manual page and the README do not show:\n"
            << line;
    }
    std::string unseen;
    for (const std::string& line : shown) {
        if (printed.count(line) == 0) {
            unseen += "\n" + line;
        }
    }
    if (!unseen.empty() && !not_run.empty()) {
        GTEST_SKIP() << "not run here:" << not_run << "\nso these are not checked:" << unseen;
    }
    EXPECT_TRUE(unseen.empty()) << "the Russian docs show, and no case prints:" << unseen;
}

INSTANTIATE_TEST_SUITE_P(docs, documented_message, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<documented_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

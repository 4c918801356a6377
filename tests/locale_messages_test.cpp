// SPDX-License-Identifier: MIT
// The programs speak their users' language: in a Russian locale, help and
// messages are Russian, in the locale's own code page (UTF-8, KOI8-R or
// CP866), and say the same thing in each; where no catalogue speaks the
// locale's language, they are English, whole; in the C locale they are
// what they always were. Whatever the locale, the exit status, standard
// output and the words scripts read (--detect's verdicts, -v's `converted`)
// stay the same. A statically linked program speaks Russian in a UTF-8
// locale alone, and English, whole, in the others.
//
// The programs run are the shipped ones built to read their catalogue from
// the build folder, in locales made by make_russian_locales.sh into a folder
// of the tests' own (LOCPATH).
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

using namespace std::string_literals;

struct spoken_program {
    const char* label;
    const char* path;          // reads its catalogue from the build folder
    const char* shipped_path;  // as installed, with no catalogue in reach here
};

const spoken_program spoken_programs[] = {
    {"cp866_to_koi8r", CP866_TO_KOI8R_CATALOGUED_PATH, CP866_TO_KOI8R_PATH},
    {"koi8r_to_cp866", KOI8R_TO_CP866_CATALOGUED_PATH, KOI8R_TO_CP866_PATH},
};

// A Russian locale of one code page, by its name in LANG and the code page
// iconv knows its text by.
struct russian_locale {
    const char* name;
    const char* code_page;
};

constexpr russian_locale utf8 = {"ru_RU.UTF-8", "UTF-8"};
constexpr russian_locale koi8r = {"ru_RU.KOI8-R", "KOI8-R"};
constexpr russian_locale cp866 = {"ru_RU.CP866", "CP866"};
constexpr russian_locale one_byte_locales[] = {koi8r, cp866};

// Whether the C library loads `locale` from the tests' folder, with the code
// page its name says. Asked in a child, since the C library keeps what it
// makes of LOCPATH for as long as the process lives. It does not load under
// an emulator of a CPU of the other byte order, where the locale files
// localedef made on the host cannot be read.
bool loads(const russian_locale& locale) {
    const pid_t child = fork();
    if (child == 0) {
        setenv("LOCPATH", RUSSIAN_LOCALES_PATH, 1);
        locale_t loaded = newlocale(LC_ALL_MASK, locale.name, static_cast<locale_t>(nullptr));
        const char* expected =
            std::strcmp(locale.code_page, "CP866") == 0 ? "IBM866" : locale.code_page;
        _exit(loaded != static_cast<locale_t>(nullptr) &&
                      std::strcmp(nl_langinfo_l(CODESET, loaded), expected) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

#define SKIP_UNLESS_LOADS(locale)                                                         \
    if (!loads(locale)) {                                                                 \
        GTEST_SKIP() << (locale).name << " cannot be made with localedef or loaded here"; \
    }

// `text` in `code_page` as UTF-8, through the C library's iconv; nothing
// where it is not text in that code page.
std::optional<std::string> to_utf8(const std::string& text, const char* code_page) {
    iconv_t converter = iconv_open("UTF-8", code_page);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << code_page << " to UTF-8";
        return std::nullopt;
    }
    std::string in = text;
    std::string out(text.size() * 4 + 1, '\0');
    char* from = in.data();
    std::size_t from_left = in.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    const std::size_t done = iconv(converter, &from, &from_left, &to, &to_left);
    iconv_close(converter);
    if (done == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.resize(out.size() - to_left);
    return out;
}

// The code points of UTF-8 `text`; nothing where it is not UTF-8.
std::optional<std::u32string> code_points(const std::string& text) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) {
            return std::nullopt;
        }
        char32_t point = length == 1 ? lead : lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 2) {
                return std::nullopt;
            }
            point = point << 6 | (next & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

bool has_cyrillic(const std::u32string& points) {
    for (const char32_t point : points) {
        if (point >= 0x0410 && point <= 0x044F) {
            return true;
        }
    }
    return false;
}

// What a run is asked, and which of its streams holds what it says.
struct spoken_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    bool output_to_full_disk = false;
    bool says_on_output = false;  // the help; any other says it on standard error
};

// A usage error, a file that is missing, a refusal of -i, a write error
// and the help: each kind of thing the programs say.
const spoken_case spoken_cases[] = {
    {"help", {"--help"}, "", false, true},
    {"missing_file", {"no such file.txt"}, "", false, false},
    {"usage_error", {"-i"}, "", false, false},
    {"usage_error_of_detect", {"--detect", "--guard"}, "", false, false},
    {"in_place_refusal", {"-i", "/dev/null"}, "", false, false},
    {"write_error", {}, "some text", true, false},
};

run_outcome run_in(const char* program, const spoken_case& c, const char* locale,
                   const char* language = "", const std::string& folder = "") {
    run_setup setup;
    setup.program = program;
    setup.options.working_directory = folder;
    setup.options.arguments = c.arguments;
    // The locale from LANG alone, whatever the test's own environment says.
    setup.options.environment = {"LC_ALL=",
                                 "LC_CTYPE=",
                                 "LC_MESSAGES=",
                                 "LANG="s + locale,
                                 "LANGUAGE="s + language,
                                 "LOCPATH="s + RUSSIAN_LOCALES_PATH};
    setup.input = c.input;
    int full = -1;
    if (c.output_to_full_disk) {
        full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(full, 0) << "cannot open /dev/full: " << std::strerror(errno);
        setup.stdout_setup = {stream_setup::from_fd, full};
    }
    run_outcome outcome = run_filter(setup);
    if (full >= 0) {
        close(full);
    }
    return outcome;
}

const std::string& said(const spoken_case& c, const run_outcome& outcome) {
    return c.says_on_output ? outcome.output : outcome.errors;
}

class spoken : public testing::TestWithParam<std::tuple<spoken_program, spoken_case>> {};

// In ru_RU.UTF-8, what the program says is Russian, in UTF-8; the status
// is the C locale's.
TEST_P(spoken, is_russian_and_utf8_in_a_utf8_locale) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_LOADS(utf8);
    const run_outcome english = run_in(by.path, c, "C");
    const run_outcome russian = run_in(by.path, c, utf8.name);
    EXPECT_EQ(russian.exit_status, english.exit_status);
    const auto points = code_points(said(c, russian));
    ASSERT_TRUE(points) << "not UTF-8:\n" << said(c, russian);
    EXPECT_TRUE(has_cyrillic(*points)) << "not Russian:\n" << said(c, russian);
    EXPECT_NE(said(c, russian), said(c, english));
}

// In a KOI8-R or CP866 locale, the program says what it says in UTF-8, in
// that locale's code page; a static program, which cannot count on the C
// library's converters, says it in English, as in the C locale, whole.
TEST_P(spoken, says_the_same_in_the_code_page_of_each_locale) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_LOADS(utf8);
    const run_outcome in_utf8 = run_in(by.path, c, utf8.name);
    const run_outcome english = run_in(by.path, c, "C");
    for (const russian_locale& locale : one_byte_locales) {
        SCOPED_TRACE(locale.name);
        SKIP_UNLESS_LOADS(locale);
        const run_outcome outcome = run_in(by.path, c, locale.name);
        EXPECT_EQ(outcome.exit_status, english.exit_status);
        const auto read = to_utf8(said(c, outcome), locale.code_page);
        ASSERT_TRUE(read) << "not " << locale.code_page << ":\n" << said(c, outcome);
#ifdef STATIC_PROGRAMS
        EXPECT_EQ(said(c, outcome), said(c, english));
#else
        EXPECT_EQ(*read, said(c, in_utf8));
        EXPECT_NE(said(c, outcome), said(c, in_utf8))
            << "UTF-8 in a " << locale.code_page << " locale";
#endif
    }
}

// Where LANGUAGE asks for a language no catalogue speaks, the program says
// everything in English, whole, as in the C locale: no sentence is half
// translated.
TEST_P(spoken, is_english_whole_where_no_catalogue_speaks_the_language) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_LOADS(utf8);
    const run_outcome english = run_in(by.path, c, "C");
    const run_outcome outcome = run_in(by.path, c, utf8.name, "xx");
    EXPECT_EQ(outcome.exit_status, english.exit_status);
    EXPECT_EQ(said(c, outcome), said(c, english));
}

// Where the catalogue of the language asked for translates some messages
// and not others, each message it lacks is said in English, whole, and each
// it has in its words: a usage error's first line is the program's own
// sentence, English, and its second the catalogue's.
TEST(partial_catalogue, leaves_each_message_it_lacks_in_english_whole) {
    SKIP_UNLESS_LOADS(utf8);
    for (const spoken_program& by : spoken_programs) {
        const spoken_case usage_error = spoken_cases[2];
        const run_outcome english = run_in(by.path, usage_error, "C");
        const run_outcome outcome = run_in(by.path, usage_error, utf8.name, "qaa");
        const std::string name =
            std::strstr(by.path, "koi8r-to-cp866") != nullptr ? "koi8r-to-cp866" : "cp866-to-koi8r";
        EXPECT_EQ(outcome.errors, english.errors.substr(0, english.errors.find('\n') + 1) +
                                      "Справка: '" + name + " --help'.\n");
        EXPECT_EQ(outcome.exit_status, english.exit_status);
    }
}

// In the C locale, a program with its catalogue in reach says exactly what
// one without it says.
TEST_P(spoken, is_unchanged_by_its_catalogue_in_the_c_locale) {
    const auto& [by, c] = GetParam();
    const run_outcome with_catalogue = run_in(by.path, c, "C");
    const run_outcome without = run_in(by.shipped_path, c, "C");
    EXPECT_EQ(with_catalogue.exit_status, without.exit_status);
    EXPECT_EQ(with_catalogue.output, without.output);
    EXPECT_EQ(with_catalogue.errors, without.errors);
}

std::string spoken_name(const testing::TestParamInfo<spoken::ParamType>& info) {
    return std::get<0>(info.param).label + "_"s + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(cases, spoken,
                         testing::Combine(testing::ValuesIn(spoken_programs),
                                          testing::ValuesIn(spoken_cases)),
                         spoken_name);

class help_in_every_locale : public testing::TestWithParam<spoken_program> {};

// Every line of the help fits a terminal of 80 columns, in every language.
TEST_P(help_in_every_locale, fits_80_columns) {
    const spoken_program& by = GetParam();
    SKIP_UNLESS_LOADS(utf8);
    const spoken_case help = spoken_cases[0];
    for (const char* locale : {"C", utf8.name}) {
        SCOPED_TRACE(locale);
        const run_outcome outcome = run_in(by.path, help, locale);
        std::size_t start = 0;
        for (std::size_t end; (end = outcome.output.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = outcome.output.substr(start, end - start);
            const auto points = code_points(line);
            ASSERT_TRUE(points);
            EXPECT_LE(points->size(), 80U) << line;
        }
    }
}

std::string program_label(const testing::TestParamInfo<spoken_program>& info) {
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(both, help_in_every_locale, testing::ValuesIn(spoken_programs),
                         program_label);

// A folder of the test's own, removed with what is in it.
struct scratch_folder {
    std::string path;
    scratch_folder() {
        const char* folder = std::getenv("TMPDIR");
        path = std::string(folder != nullptr ? folder : "/tmp") + "/locale-test-XXXXXX";
        EXPECT_NE(mkdtemp(path.data()), nullptr);
    }
    ~scratch_folder() {
        nftw(
            path.c_str(),
            [](const char* name, const struct stat*, int, FTW*) { return remove(name); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
};

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Some lines of Russian in CP866 and in KOI8-R, enough for a verdict.
const std::string cp866_text =
    "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0! \x9D\xE2\xAE \xE2\xA5\xAA\xE1\xE2 \xA2 "
    "\xAA\xAE\xA4\xA8\xE0\xAE\xA2\xAA\xA5 \xA4\xAE\xE1\xAE\xA2\xE1\xAA\xAE\xA9 "
    "\xAA\xA8\xE0\xA8\xAB\xAB\xA8\xE6\xEB, \xA2 \xAD\xA5\xAC \xA4\xAE\xA2\xAE\xAB\xEC\xAD\xAE "
    "\xAC\xAD\xAE\xA3\xAE \xA1\xE3\xAA\xA2.\n";

// Whatever the locale, the program converts the same bytes, judges files
// with the same verdicts in the same words, names the files -v converted
// with the same `converted`, and ends with the same status: scripts read
// all of them.
TEST(every_locale, keeps_output_verdicts_and_status) {
    SKIP_UNLESS_LOADS(utf8);
    const char* const program = spoken_programs[0].path;
    const auto run_all = [program](const char* locale) {
        scratch_folder folder;
        write_file(folder.path + "/dos.txt", cp866_text);
        write_file(folder.path + "/plain.txt", "plain text\n");
        std::string seen;
        const spoken_case runs[] = {
            {"convert", {}, cp866_text, false, true},
            {"detect", {"--detect", "dos.txt", "plain.txt", "missing.txt"}, "", false, true},
            {"in_place", {"-i", "-v", "dos.txt"}, "", false, true},
            {"guard", {"--guard"}, "\xBA\xBA\xBA", false, true},
        };
        for (const spoken_case& c : runs) {
            const run_outcome outcome = run_in(program, c, locale, "", folder.path);
            seen += c.name + ": "s + std::to_string(outcome.exit_status) + "\n" + outcome.output;
        }
        return seen;
    };
    const std::string english = run_all("C");
    EXPECT_NE(english.find("converted "), std::string::npos) << english;
    EXPECT_NE(english.find(": CP866\n"), std::string::npos) << english;
    EXPECT_EQ(run_all(utf8.name), english);
    for (const russian_locale& locale : one_byte_locales) {
        SCOPED_TRACE(locale.name);
        SKIP_UNLESS_LOADS(locale);
        EXPECT_EQ(run_all(locale.name), english);
    }
}

}  // namespace

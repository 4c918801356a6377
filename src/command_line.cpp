// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter_loop.hpp"

namespace {

// Answers a lone --help or --version on standard output, and otherwise hands the program's name
// and table to the filter. Both programs share this code, and what differs between them comes in
// through program_identity. The two printing functions discard printf's result, so finish_answer
// has to follow each of them to turn a failed write into the exit status.
void print_help(const program_identity& program) {
    const char* name = program.name;
    (void)std::printf(
        "Usage: %s < INPUT > OUTPUT\n"
        "Convert %s text on standard input into %s\n"
        "on standard output, byte for byte: the length of the data never changes.\n"
        "\n"
        "  %s < report.txt > report.new\n"
        "  %s < notes.txt | iconv -f %s -t UTF-8\n"
        "\n"
        "%s turns the output back into exactly the input:\n"
        "\n"
        "  %s < notes.txt | %s | cmp - notes.txt\n"
        "\n"
        "Arguments are ignored, but for --help or --version given alone.\n"
        "\n"
        "Manual page: man %s\n"
        "Chart of every upper-half code, both ways: share/doc/cp866-to-koi8r/mapping.md\n"
        "under the installation prefix (/usr for a package, /usr/local by default).\n",
        name, program.input_code, program.output_code, name, name, program.output_iconv_name,
        program.twin, name, program.twin, name);
}

void print_version(const program_identity& program) {
    (void)std::printf(
        "%s %s\n"
        "Copyright (c) 2026 The cp866-to-koi8r authors\n"
        "License: MIT <https://opensource.org/licenses/MIT>\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n",
        program.name, CP866_TO_KOI8R_VERSION);
}

// Sends out what was printed and checks that all of it went, as the filter
// checks its output.
int finish_answer(const program_identity& program) {
    // Output to a file or pipe is normally still buffered here, so a full disk may show only when
    // fclose flushes it. Nothing can be printed to stdout after this.
    if (std::fclose(stdout) != 0) {
        report_failure(program.name, "write error", errno);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int run_program(const program_identity& program, int argc, const char* const* argv) {
    // The count is tested first, so argv[1] is read only when it exists. With --help and a second
    // argument argc is 3, and standard input is converted as usual.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_help(program);
        return finish_answer(program);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version(program);
        return finish_answer(program);
    }
    // The table pointer is dereferenced unchecked, so it must not be null.
    return run_filter(program.name, *program.table);
}

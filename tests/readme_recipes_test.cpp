// SPDX-License-Identifier: MIT
// The README's recipes, run exactly as they are written there: converting a
// whole tree in place, by -r or by names find picks, over names with spaces,
// quotes and newlines (each file is converted once, and nothing else is
// left); and following a log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"

namespace {

// The lines of the README's shell examples that convert a tree: with find,
// picking the .txt files by name, or with -r, every file under it.
std::vector<std::string> tree_recipes() {
    std::ifstream readme(README_PATH);
    std::vector<std::string> recipes;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("find archive ", 0) == 0 || line == "cp866-to-koi8r -r -i archive") {
            recipes.push_back(line);
        }
    }
    return recipes;
}

// Whether the recipe picks the files by their names, leaving the rest.
bool picks_by_name(const std::string& recipe) {
    return recipe.rfind("find archive ", 0) == 0;
}

class tree_recipe : public testing::TestWithParam<std::string> {};

TEST_P(tree_recipe, converts_every_file_once_whatever_its_name) {
    const std::string& recipe = GetParam();
    if (running_under_emulator()) {
        GTEST_SKIP() << "the shell runs the program itself, which needs the host to run it";
    }
    const bool by_parallel = recipe.find("| parallel") != std::string::npos;
    if (by_parallel) {
        // The recipe is GNU parallel's; another program of that name (as
        // moreutils installs) takes other options.
        if (std::system("parallel --version 2>/dev/null | head -n 1 | grep -q '^GNU parallel'") !=
            0) {
            GTEST_SKIP() << "GNU parallel is not installed";
        }
    } else if (std::system("command -v xargs >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xargs is not installed";
    }
    const scratch_directory folder;
    const std::vector<std::string> names = {"archive/plain.txt", "archive/with space.txt",
                                            "archive/it's.txt", "archive/new\nline.txt",
                                            "archive/sub folder/\"quoted\".txt"};
    ASSERT_EQ(mkdir((folder / "archive").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "archive/sub folder").c_str(), 0755), 0);
    for (const std::string& name : names) {
        write_file(folder / name, original_of(name));
    }
    write_file(folder / "archive/notes.doc", original_of("notes.doc"));
    const std::string program_folder =
        std::string(forward.path).substr(0, std::string(forward.path).rfind('/'));
    child_options options;
    options.arguments = {"-c", recipe};
    options.working_directory = folder.path;
    options.environment = {"PATH=" + program_folder + ":" + std::getenv("PATH"),
                           "HOME=" + folder.path};
    int ends[2];
    make_pipe(ends);
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t child = start_filter("/bin/bash", null, null, ends[1], options);
    close(null);
    close(ends[1]);
    const std::string errors = read_for_a_while(ends[0], 1 << 20, 60);
    close(ends[0]);
    const run_outcome outcome = wait_for(child, 60);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << errors;
    for (const std::string& name : names) {
        EXPECT_TRUE(content_of(folder / name) == translated(forward, original_of(name)))
            << name << " is not converted once";
    }
    EXPECT_TRUE(content_of(folder / "archive/notes.doc") ==
                (picks_by_name(recipe) ? original_of("notes.doc")
                                       : translated(forward, original_of("notes.doc"))));
    std::vector<std::string> expected = {"archive", "archive/notes.doc", "archive/sub folder"};
    expected.insert(expected.end(), names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found = everything_under(folder.path);
    found.erase(std::remove(found.begin(), found.end(), ".parallel"), found.end());
    found.erase(
        std::remove_if(found.begin(), found.end(),
                       [](const std::string& name) { return name.rfind(".parallel/", 0) == 0; }),
        found.end());
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(readme, tree_recipe, testing::ValuesIn(tree_recipes()),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                             const std::string& recipe = param_info.param;
                             return !picks_by_name(recipe) ? std::string("recursive")
                                    : recipe.find("| parallel") != std::string::npos
                                        ? std::string("parallel")
                                    : recipe.find("--files0-from") != std::string::npos
                                        ? std::string("files0_from")
                                        : std::string("xargs");
                         });

// The README's line that follows a growing DOS log through grep: in a
// UTF-8 locale too, each matching line comes out, converted, as soon as it
// is written to the log.
TEST(follow_recipe, shows_each_matching_line_as_it_comes) {
    if (running_under_emulator()) {
        GTEST_SKIP() << "the shell runs the program itself, which needs the host to run it";
    }
    std::string recipe;
    std::ifstream readme(README_PATH);
    for (std::string line; recipe.empty() && std::getline(readme, line);) {
        if (line.rfind("tail -f dos.log ", 0) == 0) {
            recipe = line;
        }
    }
    ASSERT_FALSE(recipe.empty()) << "the tail -f line is gone from the README";
    const scratch_directory folder;
    // "Диск полон" and "Нет файла" in CP866.
    const std::string first = "ERROR: \x84\xa8\xe1\xaa \xaf\xae\xab\xae\xad\n";
    const std::string second = "ERROR: \x8d\xa5\xe2 \xe4\xa0\xa9\xab\xa0\n";
    write_file(folder / "dos.log", "ok\n" + first);
    const std::string program_folder =
        std::string(forward.path).substr(0, std::string(forward.path).rfind('/'));
    child_options options;
    // In a session of its own, so that the whole pipeline can be ended.
    options.arguments = {"-c", "exec setsid bash -c \"$0\"", recipe};
    options.working_directory = folder.path;
    options.environment = {"PATH=" + program_folder + ":" + std::getenv("PATH"),
                           "HOME=" + folder.path, "LC_ALL=C.UTF-8"};
    int ends[2];
    make_pipe(ends);
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t child = start_filter("/bin/bash", null, ends[1], null, options);
    close(null);
    close(ends[1]);
    const std::string shown_first = read_for_a_while(ends[0], first.size(), 10);
    std::ofstream(folder / "dos.log", std::ios::app) << "ok\n" << second << std::flush;
    const std::string shown_second = read_for_a_while(ends[0], second.size(), 10);
    kill(-child, SIGKILL);
    close(ends[0]);
    wait_for(child, 20);
    EXPECT_TRUE(shown_first == translated(forward, first)) << shown_first;
    EXPECT_TRUE(shown_second == translated(forward, second)) << shown_second;
}

TEST(tree_recipes, are_in_the_readme) {
    EXPECT_EQ(tree_recipes().size(), 4U)
        << "the -r, xargs, parallel and --files0-from lines are not all in the README";
}

}  // namespace

// SPDX-License-Identifier: MIT
// The README's recipes for converting a whole tree in place, run exactly as
// they are written there, over names with spaces, quotes and newlines: each
// file is converted once, and nothing else is left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"

namespace {

// The lines of the README's shell examples that convert a tree with find.
std::vector<std::string> tree_recipes() {
    std::ifstream readme(README_PATH);
    std::vector<std::string> recipes;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("find archive ", 0) == 0) {
            recipes.push_back(line);
        }
    }
    return recipes;
}

class tree_recipe : public testing::TestWithParam<std::string> {};

TEST_P(tree_recipe, converts_every_file_once_whatever_its_name) {
    const std::string& recipe = GetParam();
    if (running_under_emulator()) {
        GTEST_SKIP() << "the shell runs the program itself, which needs the host to run it";
    }
    const std::string tool = recipe.find("| parallel") != std::string::npos ? "parallel" : "xargs";
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << tool << " is not installed";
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
    EXPECT_TRUE(content_of(folder / "archive/notes.doc") == original_of("notes.doc"));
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
                             return param_info.param.find("| parallel") != std::string::npos
                                        ? std::string("parallel")
                                        : std::string("xargs");
                         });

TEST(tree_recipes, are_in_the_readme) {
    EXPECT_EQ(tree_recipes().size(), 2U) << "the xargs and parallel lines are gone from the README";
}

}  // namespace

// SPDX-License-Identifier: MIT
// The count a name source keeps of the files known so far, which a report
// of a run's progress reads: every file named, and every regular file a
// walk has listed, whether or not it has been reached yet; never a folder
// walked, nor what is no regular file.
#include "streams/name_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void make_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

TEST(files_known, counts_files_named_and_listed_but_no_folder) {
    const char* tmp = std::getenv("TMPDIR");
    std::string top = std::string(tmp != nullptr ? tmp : "/tmp") + "/name-source-XXXXXX";
    ASSERT_NE(mkdtemp(top.data()), nullptr);
    const std::string tree = top + "/t";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    for (const char* name : {"/a", "/b", "/sub/c"}) {
        make_file(tree + name);
    }
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);
    make_file(top + "/named");
    std::string tree_name = tree;
    std::string named = top + "/named";
    char* operands[] = {tree_name.data(), named.data()};
    static name_source source;
    name_source_settings settings;
    settings.operands = operands;
    settings.operand_count = 2;
    settings.recursive = true;
    ASSERT_EQ(start_source(source, settings), source_failure::none);
    source_entry entry;
    next_from_source(source, entry);
    ASSERT_EQ(entry.step, source_step::walked);
    // The top folder is listed: its two files are known before either is
    // taken, and the folder itself is no file.
    EXPECT_EQ(files_known(source), 2U);
    int files = 1;
    for (next_from_source(source, entry); entry.step != source_step::done;
         next_from_source(source, entry)) {
        files += entry.step == source_step::walked || entry.step == source_step::named ? 1 : 0;
    }
    EXPECT_EQ(files, 4);
    EXPECT_EQ(files_known(source), 4U);
    for (const char* name : {"/t/a", "/t/b", "/t/sub/c", "/t/fifo", "/named"}) {
        unlink((top + name).c_str());
    }
    rmdir((tree + "/sub").c_str());
    rmdir(tree.c_str());
    rmdir(top.c_str());
}

}  // namespace

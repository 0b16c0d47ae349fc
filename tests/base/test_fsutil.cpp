#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

using testutil::dir_names;
using testutil::error_text;
using testutil::file_mode;

TEST(FsutilDirs, CreatesAncestorsAndRefusesFiles) {
    testutil::TempDir tmp;
    fsutil::create_dirs(tmp / "a/b/c");
    fsutil::create_dirs(tmp / "a/b/c");  // existing: no error
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    testutil::write_file(tmp / "f", "x");
    EXPECT_EQ(error_text([&] { fsutil::create_dirs(tmp / "f"); }), "Not a directory (os error 20)");
    EXPECT_EQ(error_text([&] { fsutil::create_dirs(tmp / "f/g"); }), "Not a directory (os error 20)");
}

TEST(FsutilRead, MissingIsNothingOtherFailuresAreErrors) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "f", std::string("a\0b", 3));
    EXPECT_EQ(fsutil::read_file(tmp / "f"), std::string("a\0b", 3));
    EXPECT_EQ(fsutil::read_file_if_exists(tmp / "missing"), std::nullopt);
    EXPECT_EQ(fsutil::read_file_if_exists(tmp / "f/below"), std::nullopt);
    EXPECT_EQ(error_text([&] { fsutil::read_file(tmp / "missing"); }), "No such file or directory (os error 2)");
    EXPECT_EQ(error_text([&] { fsutil::read_file_if_exists(tmp.path()); }), "Is a directory (os error 21)");
}

TEST(FsutilWrite, ReplacesWholeFilesAndKeepsNarrowPermissions) {
    testutil::TempDir tmp;
    mode_t old_umask = ::umask(022);
    fs::path f = tmp / "f";
    fsutil::write_file_atomic(f, "one");
    EXPECT_EQ(testutil::read_file(f), "one");
    EXPECT_EQ(file_mode(f), 0644);

    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    fsutil::write_file_atomic(f, "two");
    EXPECT_EQ(testutil::read_file(f), "two");
    EXPECT_EQ(file_mode(f), 0600);  // an owner-only file stays owner-only

    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    fsutil::write_file_atomic(f, "secret", 0600);
    EXPECT_EQ(file_mode(f), 0600);  // never wider than asked
    ::umask(old_umask);

    // A link at the name is replaced; what it pointed to is not touched.
    testutil::write_file(tmp / "target", "target");
    fs::create_symlink(tmp / "target", tmp / "link");
    fsutil::write_file_atomic(tmp / "link", "new");
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(testutil::read_file(tmp / "link"), "new");
    EXPECT_EQ(testutil::read_file(tmp / "target"), "target");
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"f", "link", "target"}));
}

TEST(FsutilWrite, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    testutil::TempDir tmp;
    fs::path f = tmp / "f";
    testutil::write_file(f, "old");

    std::string text;
    testutil::with_file_size_limit(100, [&] { text = error_text([&] { fsutil::write_file_atomic(f, std::string(1000, 'x')); }); });
    EXPECT_EQ(text, "File too large (os error 27)");
    EXPECT_EQ(testutil::read_file(f), "old");
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"f"});

    // A directory in the way: the rename fails and the temporary goes.
    fs::create_directories(tmp / "d/sub");
    EXPECT_EQ(error_text([&] { fsutil::write_file_atomic(tmp / "d", "x"); }), "Is a directory (os error 21)");
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"d", "f"}));
    // No directory to write in.
    EXPECT_EQ(error_text([&] { fsutil::write_file_atomic(tmp / "none/f", "x"); }),
              "No such file or directory (os error 2)");
}

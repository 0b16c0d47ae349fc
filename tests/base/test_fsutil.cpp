#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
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
    EXPECT_EQ(error_text([&] { fsutil::read_file(tmp / "missing"); }),
              "opening " + path_text(tmp / "missing") + ": No such file or directory (os error 2)");
    EXPECT_EQ(error_text([&] { fsutil::read_file_if_exists(tmp.path()); }),
              "opening " + path_text(tmp.path()) + ": it is a folder, not a file");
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

namespace {

// Hands out `total` bytes in small reads, then fails when asked to.
class ChunkReader final : public io::ByteReader {
  public:
    ChunkReader(size_t total, bool fail_at_end) : left_(total), fail_(fail_at_end) {}
    size_t read(char* buf, size_t n) override {
        if (left_ == 0) {
            if (fail_) throw Error("stream broke");
            return 0;
        }
        n = std::min({n, left_, size_t(7000)});
        std::fill(buf, buf + n, 'z');
        left_ -= n;
        return n;
    }

  private:
    size_t left_;
    bool fail_;
};

}  // namespace

TEST(FsutilWrite, StreamsAndCopiesReplaceLinksAndKeepOldFilesOnFailure) {
    testutil::TempDir tmp;
    // A name that is a hard link to a kept file (as a store file linked into an instance).
    fs::path kept = tmp / "kept";
    testutil::write_file(kept, "verified");
    fs::path f = tmp / "f";
    ASSERT_EQ(::link(kept.c_str(), f.c_str()), 0);

    ChunkReader whole(200000, false);
    fsutil::write_stream_atomic(f, whole);
    EXPECT_EQ(testutil::read_file(f), std::string(200000, 'z'));
    EXPECT_EQ(testutil::read_file(kept), "verified");

    ChunkReader broken(100000, true);
    EXPECT_EQ(error_text([&] { fsutil::write_stream_atomic(f, broken); }), "stream broke");
    EXPECT_EQ(testutil::read_file(f), std::string(200000, 'z'));
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"f", "kept"}));

    ASSERT_EQ(::unlink(f.c_str()), 0);
    ASSERT_EQ(::link(kept.c_str(), f.c_str()), 0);
    testutil::write_file(tmp / "src", "copied");
    fsutil::copy_file_atomic(tmp / "src", f);
    EXPECT_EQ(testutil::read_file(f), "copied");
    EXPECT_EQ(testutil::read_file(kept), "verified");
    EXPECT_EQ(error_text([&] { fsutil::copy_file_atomic(tmp / "none", f); }),
              "opening " + path_text(tmp / "none") + ": No such file or directory (os error 2)");
    EXPECT_EQ(testutil::read_file(f), "copied");
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"f", "kept", "src"}));
}

// A folder reached by its own name only: a link at the name is reported, never followed, and the
// writers below an open folder replace a link at the name instead of writing through it.
TEST(FsutilOwnDir, LinksAreReportedNotFollowed) {
    testutil::TempDir tmp;
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    fs::create_directories(tmp / "t" / "dir");
    testutil::write_file(tmp / "t" / "file", "x");
    fs::create_directory_symlink(outside, tmp / "t" / "link");
    fs::create_directory_symlink(tmp / "gone", tmp / "t" / "dangling");
    int base = ::open((tmp / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    struct Case {
        const char* name;
        int answer;  // 1 for a descriptor, -1 for a link
        const char* error;
    } cases[] = {
        {"dir", 1, nullptr},
        {"missing", 1, nullptr},
        {"link", -1, nullptr},
        {"dangling", -1, nullptr},
        {"file", 0, "Not a directory (os error 20)"},
        {"..", 0, "Invalid argument (os error 22)"},
        {"a/b", 0, "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -2;
        EXPECT_EQ(error_text([&] { fd = fsutil::open_own_dir(base, c.name); }), c.error ? c.error : testutil::kNoError);
        if (c.error) continue;
        EXPECT_EQ(fd >= 0 ? 1 : -1, c.answer);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "t" / "missing")));
    EXPECT_FALSE(fs::exists(tmp / "gone"));

    testutil::write_file(outside / "f", "theirs");
    fs::create_symlink(outside / "f", tmp / "t" / "f");
    fsutil::write_file_atomic_at(base, "f", "ours");
    testutil::write_file(tmp / "src", "copied");
    fs::create_symlink(outside / "g", tmp / "t" / "g");
    fsutil::copy_file_atomic_at(tmp / "src", base, "g");
    ::close(base);
    EXPECT_EQ(testutil::read_file(outside / "f"), "theirs");
    EXPECT_EQ(testutil::read_file(tmp / "t" / "f"), "ours");
    EXPECT_FALSE(fs::exists(outside / "g"));
    EXPECT_EQ(testutil::read_file(tmp / "t" / "g"), "copied");
    EXPECT_EQ(dir_names(outside), std::vector<std::string>{"f"});
    EXPECT_EQ(dir_names(tmp / "t"), (std::vector<std::string>{"dangling", "dir", "f", "file", "g", "link", "missing"}));
}

// In a tree that is the launcher's own, whatever is neither a folder nor a link where a folder goes
// is a leftover, replaced by a folder; a link is still reported, and a folder kept with what it holds.
TEST(FsutilOwnDir, WrongKindsAreReplacedWhereAsked) {
    testutil::TempDir tmp;
    fs::create_directories(tmp / "outside");
    fs::create_directories(tmp / "t" / "dir");
    testutil::write_file(tmp / "t" / "dir" / "kept", "x");
    testutil::write_file(tmp / "t" / "file", "x");
    ASSERT_EQ(::mkfifo((tmp / "t" / "fifo").c_str(), 0644), 0);
    fs::create_directory_symlink(tmp / "outside", tmp / "t" / "link");
    const Fd base(::open((tmp / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(base.get(), 0);
    for (const char* name : {"dir", "file", "fifo", "missing"}) {
        SCOPED_TRACE(name);
        Fd fd;
        EXPECT_EQ(error_text([&] { fd.reset(fsutil::open_own_dir(base.get(), name, fsutil::InTheWay::replaced)); }),
                  testutil::kNoError);
        EXPECT_GE(fd.get(), 0);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "t" / name)));
    }
    EXPECT_EQ(fsutil::open_own_dir(base.get(), "link", fsutil::InTheWay::replaced), -1);
    EXPECT_TRUE(fs::is_symlink(tmp / "t" / "link"));
    EXPECT_EQ(dir_names(tmp / "t" / "dir"), std::vector<std::string>{"kept"});
    EXPECT_TRUE(dir_names(tmp / "outside").empty());

    // Where a file of the launcher's goes, a folder is cleared and anything else left to the rename.
    testutil::write_file(tmp / "t" / "dir" / "deeper" / "f", "x");
    testutil::write_file(tmp / "t" / "plain", "x");
    for (const char* name : {"dir", "link", "plain", "absent"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            error_text([&] { fsutil::write_file_atomic_at(base.get(), name, "new", 0666, fsutil::Owner::launcher); }),
            testutil::kNoError);
        EXPECT_EQ(testutil::read_file(tmp / "t" / name), "new");
    }
    EXPECT_EQ(dir_names(tmp / "t"),
              (std::vector<std::string>{"absent", "dir", "fifo", "file", "link", "missing", "plain"}));
    EXPECT_TRUE(dir_names(tmp / "outside").empty());
}

// A file another program must read gets exactly the mode asked for: neither the file it replaces
// nor the umask narrows it.
TEST(FsutilWrite, AFileWrittenWithItsModeGetsExactlyThatMode) {
    testutil::TempDir tmp;
    const Fd base(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(base.get(), 0);
    const mode_t old_umask = ::umask(077);
    for (mode_t before : {0000, 0600, 0777}) {
        SCOPED_TRACE(before);
        testutil::write_file(tmp / "f", "old");
        ASSERT_EQ(::chmod((tmp / "f").c_str(), before), 0);
        fsutil::write_file_with_mode_at(base.get(), "f", "new", 0644);
        EXPECT_EQ(file_mode(tmp / "f"), 0644u);
        EXPECT_EQ(testutil::read_file(tmp / "f"), "new");
    }
    fs::remove(tmp / "f");
    fsutil::write_file_with_mode_at(base.get(), "f", "new", 0644);
    EXPECT_EQ(file_mode(tmp / "f"), 0644u);
    ::umask(old_umask);
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"f"});
}

TEST(FsutilPresence, FollowsLinksAndCountsFailuresAsAbsent) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "file", "x");
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "file", tmp / "to-file");
    fs::create_symlink(tmp / "dir", tmp / "to-dir");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    EXPECT_TRUE(fsutil::regular_file_at(tmp / "file"));
    EXPECT_TRUE(fsutil::regular_file_at(tmp / "to-file"));
    EXPECT_FALSE(fsutil::regular_file_at(tmp / "dir"));
    EXPECT_FALSE(fsutil::regular_file_at(tmp / "dangling"));
    EXPECT_FALSE(fsutil::regular_file_at(tmp / "file/below"));
    EXPECT_TRUE(fsutil::directory_at(tmp / "to-dir"));
    EXPECT_FALSE(fsutil::directory_at(tmp / "to-file"));
    EXPECT_FALSE(fsutil::directory_at(tmp / "gone"));
}

// A rename anywhere on the machine while a path climbs with ".." makes the kernel answer EAGAIN
// rather than vouch for the walk; the open tries again instead of calling the path unresolvable.
// A removal below a descriptor takes links as entries: what they lead to stays, wherever it is.
TEST(FsutilRemoveTree, RemovesFoldersWholeAndLinksThemselves) {
    testutil::TempDir tmp;
    const fs::path dir = tmp / "dir", elsewhere = tmp / "elsewhere";
    testutil::write_file(elsewhere / "kept" / "file", "theirs");
    testutil::write_file(dir / "tree" / "a" / "b" / "file", "x");
    fs::create_directory_symlink(elsewhere / "kept", dir / "tree" / "a" / "link");
    fs::create_symlink(elsewhere / "kept" / "file", dir / "tree" / "file-link");
    fs::create_directory_symlink(elsewhere, dir / "top-link");
    testutil::write_file(dir / "plain", "x");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const char* name : {"tree", "top-link", "plain"}) EXPECT_TRUE(fsutil::remove_tree_at(fd, name)) << name;
    errno = 0;
    EXPECT_FALSE(fsutil::remove_tree_at(fd, "absent"));
    EXPECT_EQ(errno, ENOENT);
    ::close(fd);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{});
    EXPECT_EQ(dir_names(elsewhere / "kept"), std::vector<std::string>{"file"});
    EXPECT_EQ(testutil::read_file(elsewhere / "kept" / "file"), "theirs");
}

// However deep a tree, its removal holds a few descriptors at a time: a chain of folders deeper than
// the descriptor limit goes whole, links in it go as themselves, and nothing around it is touched.
TEST(FsutilRemoveTree, ATreeDeeperThanTheDescriptorLimitGoesWhole) {
    testutil::TempDir tmp;
    const fs::path dir = tmp / "dir", elsewhere = tmp / "elsewhere";
    testutil::write_file(elsewhere / "kept" / "file", "theirs");
    testutil::write_file(dir / "beside", "stays");
    testutil::write_file(dir / "tree" / "wide" / "a" / "f", "x");
    testutil::write_file(dir / "tree" / "wide" / "b" / "f", "x");
    fs::create_directory_symlink(elsewhere / "kept", dir / "tree" / "wide" / "link");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    testutil::with_descriptor_limit(16, [&](size_t limit) {
        testutil::make_folder_chain(dir / "tree" / "chain", limit + 64);
        // A file and a link at the bottom of the chain.
        fs::path bottom = "tree/chain";
        for (size_t i = 0; i < limit + 64; ++i) bottom /= "d";
        const int low = fsutil::open_beneath(fd, bottom.string(), O_PATH | O_DIRECTORY);
        ASSERT_GE(low, 0) << std::strerror(errno);
        EXPECT_EQ(::symlinkat((elsewhere / "kept").c_str(), low, "link"), 0);
        EXPECT_EQ(::mkdirat(low, "last", 0755), 0);
        ::close(low);
        errno = 0;
        EXPECT_TRUE(fsutil::remove_tree_at(fd, "tree")) << std::strerror(errno);
    });
    ::close(fd);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"beside"});
    EXPECT_EQ(dir_names(elsewhere / "kept"), std::vector<std::string>{"file"});
    EXPECT_EQ(testutil::read_file(elsewhere / "kept" / "file"), "theirs");
}

// The walk back up by ".." is checked against the folder it came down from: a folder moved
// elsewhere while it is emptied ends the removal there, and the folder it now stands in keeps
// everything it holds.
TEST(FsutilRemoveTree, AFolderMovedAwayWhileItIsEmptiedEndsTheRemoval) {
    testutil::TempDir tmp;
    const fs::path dir = tmp / "dir", elsewhere = tmp / "elsewhere";
    testutil::write_file(dir / "tree" / "a" / "b" / "file", "x");
    testutil::write_file(dir / "tree" / "a" / "beside", "x");
    testutil::write_file(elsewhere / "theirs", "kept");
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::vector<std::string> shown;
    auto move_b_away = [&](int, const std::string&, const std::string& rel) {
        shown.push_back(rel);
        if (rel == "a/b/file") fs::rename(dir / "tree" / "a" / "b", elsewhere / "b");
    };
    errno = 0;
    EXPECT_FALSE(fsutil::remove_tree_at(fd.get(), "tree", move_b_away));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "a/b/file"), shown.end());
    EXPECT_EQ(dir_names(elsewhere), (std::vector<std::string>{"b", "theirs"}));
    EXPECT_EQ(testutil::read_file(elsewhere / "theirs"), "kept");
    EXPECT_TRUE(dir_names(elsewhere / "b").empty());
    EXPECT_EQ(dir_names(dir / "tree"), std::vector<std::string>{"a"});
}

namespace {

// Something of the wrong kind made at `at`; `outside` is a folder beside the tree holding the file
// "file" and the FIFO "fifo". The chain of folders is `depth` deep.
struct WrongKind {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> make;
    // What the player's entry is refused as; none when a link to a file, followed.
    const char* kind;
};

std::vector<WrongKind> wrong_kinds(size_t depth) {
    return {
        {"a folder",
         [](const fs::path& at, const fs::path& outside) {
             testutil::write_file(at / "inner" / "f", "x");
             fs::create_directory_symlink(outside, at / "inner" / "out");
         },
         "a folder"},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "a FIFO"},
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "file", at); }, nullptr},
        {"a link to a FIFO outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "fifo", at); }, "a FIFO"},
        {"a folder chain deeper than the descriptor limit",
         [depth](const fs::path& at, const fs::path&) { testutil::make_folder_chain(at, depth); }, "a folder"},
    };
}

// The outside folder as the wrong kinds leave it: its names and its file's bytes.
std::pair<std::vector<std::string>, std::string> outside_state(const fs::path& outside) {
    return {dir_names(outside), testutil::read_file(outside / "file")};
}

}  // namespace

// The one way of opening a file of the data root, for every wrong kind at its name, read, opened for
// writing and written whole: it never waits, the launcher's entry gives way to a file, and the
// player's is refused naming its path (a link of the player's to a file is followed).
TEST(FsutilOpenFile, WrongKindsNeverBlockAndAreReplacedOrRefusedByPath) {
    enum class Use { read, write, replace };
    testutil::with_descriptor_limit(32, [&](size_t limit) {
        for (const auto& kind : wrong_kinds(limit + 64)) {
            for (auto owner : {fsutil::Owner::launcher, fsutil::Owner::player}) {
                for (Use use : {Use::read, Use::write, Use::replace}) {
                    // The player's files are written whole only after they are read, so refused before.
                    if (owner == fsutil::Owner::player && use == Use::replace) continue;
                    const bool ours = owner == fsutil::Owner::launcher;
                    SCOPED_TRACE(
                        fmt::format("{}, {}, use {}", kind.name, ours ? "the launcher's" : "the player's", int(use)));
                    testutil::TempDir tmp;
                    const fs::path outside = tmp / "outside", at = tmp / "root" / "entry";
                    testutil::write_file(outside / "file", "theirs");
                    ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
                    fs::create_directories(at.parent_path());
                    kind.make(at, outside);
                    const auto before = outside_state(outside);
                    const auto type_before = fs::symlink_status(at).type();

                    std::string text;
                    Fd fd;
                    int err = 0;
                    const bool ended = testutil::ends_within(
                        std::chrono::seconds(60),
                        [&] {
                            text = error_text([&] {
                                if (use == Use::replace) {
                                    fsutil::write_file_atomic(at, "new", 0666, owner);
                                    return;
                                }
                                fd = fsutil::open_file(at, use == Use::read ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                                       owner);
                                err = errno;
                            });
                        },
                        {at, outside / "fifo"});
                    ASSERT_TRUE(ended) << "the open waited";
                    // Only the player's own link is followed, and written through when opened to write.
                    if (ours || kind.kind || use == Use::read) EXPECT_EQ(outside_state(outside), before);
                    if (!ours && kind.kind) {
                        EXPECT_EQ(text, fmt::format("opening {}: it is {}, not a file", path_text(at), kind.kind));
                        EXPECT_EQ(fs::symlink_status(at).type(), type_before);
                        continue;
                    }
                    ASSERT_EQ(text, testutil::kNoError);
                    if (!ours) {
                        // The player's link, followed.
                        EXPECT_TRUE(fs::is_symlink(at));
                        EXPECT_GE(fd.get(), 0);
                        continue;
                    }
                    if (use == Use::read) {
                        EXPECT_LT(fd.get(), 0);
                        EXPECT_EQ(err, ENOENT);
                        EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
                    } else {
                        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
                        if (use == Use::replace) EXPECT_EQ(testutil::read_file(at), "new");
                        if (use == Use::write) {
                            EXPECT_GE(fd.get(), 0);
                            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
                        }
                    }
                }
            }
        }
    });
}

// The launcher's folders on the way to its files: whatever else stands at one is replaced by a
// folder, and a failure names the entry it happened at.
TEST(FsutilOwnDirs, WrongKindsOnTheWayAreReplacedAndFailuresNamed) {
    for (const auto& kind : wrong_kinds(0)) {
        if (std::string_view(kind.name).starts_with("a folder")) continue;  // a folder is what goes there
        SCOPED_TRACE(kind.name);
        testutil::TempDir tmp;
        const fs::path outside = tmp / "outside", base = tmp / "root";
        testutil::write_file(outside / "file", "theirs");
        ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0644), 0);
        fs::create_directories(base);
        kind.make(base / "versions", outside);
        const auto before = outside_state(outside);
        Fd fd;
        EXPECT_EQ(error_text([&] { fd = fsutil::open_own_dirs(base, "versions/sub"); }), testutil::kNoError);
        EXPECT_GE(fd.get(), 0);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "versions" / "sub")));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "versions")));
        EXPECT_EQ(outside_state(outside), before);
    }
    testutil::TempDir tmp;
    const std::string long_name(300, 'n');
    EXPECT_EQ(error_text([&] { fsutil::open_own_dirs(tmp.path(), fs::path("a") / long_name / "b"); }),
              fmt::format("creating {}: File name too long (os error 36)", path_text(tmp / "a" / long_name)));
    EXPECT_TRUE(fs::is_directory(tmp / "a"));
}

TEST(FsutilOpenBeneath, ClimbingPathsResolveWhileOtherFilesAreRenamed) {
    testutil::TempDir tmp;
    fsutil::create_dirs(tmp / "root/lib");
    fsutil::create_dirs(tmp / "root/bin");
    testutil::write_file(tmp / "root/bin/java", "java");
    fsutil::create_dirs(tmp / "churn");
    testutil::write_file(tmp / "churn/a", "x");
    int root = ::open((tmp / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        fs::path a = tmp / "churn/a", b = tmp / "churn/b";
        while (!stop.load()) {
            ::rename(a.c_str(), b.c_str());
            ::rename(b.c_str(), a.c_str());
        }
    });
    std::map<int, int> failures;  // errno → count
    for (int i = 0; i < 20000; ++i) {
        int fd = fsutil::open_beneath(root, "lib/../bin/java", O_PATH);
        if (fd < 0) ++failures[errno];
        else ::close(fd);
    }
    stop = true;
    churn.join();
    EXPECT_TRUE(failures.empty()) << "first failure: " << std::strerror(failures.begin()->first) << " ×"
                                  << failures.begin()->second;
    // Leading out is still refused.
    errno = 0;
    EXPECT_LT(fsutil::open_beneath(root, "lib/../../churn/a", O_PATH), 0);
    EXPECT_EQ(errno, EXDEV);
    ::close(root);
}

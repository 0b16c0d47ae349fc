#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "core/db.hpp"
#include "download/mirror.hpp"
#include "download/store.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using launcher_lib::store::PendingWrite;
using launcher_lib::store::Store;
namespace fs = std::filesystem;
using testutil::error_text;

namespace {

const std::string kUrl = "https://libraries.minecraft.net/org/example/lib/1.0/lib-1.0.jar";
const std::string kRel = "libraries/org/example/lib/1.0/lib-1.0.jar";

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

// Replaces the bytes of a file with others of the same length, then puts its old times back.
void swap_content_keep_times(const fs::path& p, std::string_view bytes) {
    struct stat before = stat_of(p);
    ASSERT_EQ(size_t(before.st_size), bytes.size());
    ::chmod(p.c_str(), 0644);  // committed files are read-only
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void set_mtime(const fs::path& p, int64_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct Row {
    std::string sha1;
    int64_t size;
    int64_t mtime_ns;
};

class StoreTest : public ::testing::Test {
  protected:
    testutil::TempDir tmp;
    const fs::path dir = tmp.path();
    Store store;
    db::Connection conn = db::Connection::open_memory();

    void SetUp() override {
        store.root = dir / "store";
        conn = db::Connection::open_file(dir / "launcher.db");
        conn.exec(
            "CREATE TABLE verified (rel_path TEXT PRIMARY KEY, sha1 TEXT NOT NULL, size INTEGER NOT NULL, "
            "mtime_ns INTEGER NOT NULL, checked_at INTEGER NOT NULL)");
    }

    fs::path final_path() const { return store.root / kRel; }
    fs::path part_path() const { return store.root / "libraries/org/example/lib/1.0/.lib-1.0.jar.part"; }

    fs::path put(const std::string& url, std::string_view bytes, std::optional<std::string_view> expected = {}) {
        auto pw = store.begin_write(url);
        pw.write_all(bytes);
        return std::move(pw).commit(store, conn, expected);
    }

    std::optional<Row> row(const std::string& rel) {
        auto q = conn.prepare("SELECT sha1, size, mtime_ns FROM verified WHERE rel_path=?1");
        q.bind(1, rel);
        if (!q.step()) return std::nullopt;
        return Row{q.text(0), q.int64(1), q.int64(2)};
    }
};

TEST(SafeRel, NormalisesEmptyAndDotComponentsAndRefusesTheRest) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a/b/c.jar", "a/b/c.jar"},
        {"modrinth/v2/search?query=x&limit=2", "modrinth/v2/search?query=x&limit=2"},
        {"a/.hidden", "a/.hidden"},
        {"a/file.part", "a/file.part"},
        {"a/.x", "a/.x"},
        {"a/b..c", "a/b..c"},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"..", std::nullopt},
        {"a/../b", std::nullopt},
        {"a/..", std::nullopt},
        {".", std::nullopt},
        {"./.", std::nullopt},
        {"//", std::nullopt},
        {"./a", "a"},
        {"a/./b", "a/b"},
        {"a/.", "a"},
        {"a//b", "a/b"},
        {"a/", "a"},
        {"a//./b/", "a/b"},
        {"modrinth/", "modrinth"},
        {"./../a", std::nullopt},
        {"a//../b", std::nullopt},
        {"a/./.b.jar.part", std::nullopt},
        {std::string("a/b\0c", 5), std::nullopt},
        {"a/\xff\xfe", std::nullopt},
        {"a/.b.jar.part", std::nullopt},
        {".part", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        auto got = store::safe_rel(in);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << in;
    }
}

TEST_F(StoreTest, RelOfStripsTheRoot) {
    EXPECT_EQ(Store::rel_of(store.root, store.root / "a/b/c.jar"), "a/b/c.jar");
    EXPECT_EQ(Store::rel_of(fs::path(store.root.string() + "/"), store.root / "a/b"), "a/b");
    EXPECT_EQ(Store::rel_of("/elsewhere", "x/y"), "x/y");
}

TEST_F(StoreTest, UnsafeOrForeignUrlsAreNotCarried) {
    const std::string urls[] = {
        "https://example.com/a.jar",
        "https://libraries.minecraft.net/../../escape.jar",
        "https://piston-meta.mojang.com//etc/passwd",
        "https://piston-meta.mojang.com",
        "https://libraries.minecraft.net/a//../b.jar",
        "https://libraries.minecraft.net/a/.b.jar.part",
    };
    testutil::write_file(dir / "escape.jar", "outside");
    for (const auto& url : urls) {
        EXPECT_EQ(store.path_for(url), std::nullopt) << url;
        EXPECT_EQ(store.get(conn, url, std::nullopt), std::nullopt) << url;
        EXPECT_EQ(error_text([&] { store.begin_write(url); }), "store does not carry " + url);
        EXPECT_EQ(error_text([&] { store.resume_write(url); }), "store does not carry " + url);
        EXPECT_EQ(error_text([&] { store.abandon_write(url); }), testutil::kNoError);
    }
    // The resolver still offers the unfiltered local candidate; the store answers it as absent.
    mirror::Resolver r{store.root, {}, {}};
    EXPECT_TRUE(r.candidates(urls[1]).front().is_local());
    EXPECT_EQ(testutil::read_file(dir / "escape.jar"), "outside");
}

TEST_F(StoreTest, CommitWithoutHashRecordsTheComputedOne) {
    const std::string body = "library bytes";
    fs::path p = put(kUrl, body);
    EXPECT_EQ(p, final_path());
    EXPECT_EQ(testutil::read_file(p), body);
    EXPECT_FALSE(fs::exists(part_path()));
    auto r = row(kRel);
    ASSERT_TRUE(r);
    struct stat st = stat_of(p);
    EXPECT_EQ(r->sha1, digest::sha1_hex(body));
    EXPECT_EQ(r->size, int64_t(body.size()));
    EXPECT_EQ(r->mtime_ns, mtime_ns(st));
    EXPECT_EQ(store.get(conn, kUrl, std::nullopt), p);
    EXPECT_EQ(store::hash_file(p), digest::sha1_hex(body));
}

TEST_F(StoreTest, WrongHashLeavesNothingAndNamesTheFinalPath) {
    const std::string wrong = "0000000000000000000000000000000000000000";
    std::string text = error_text([&] { put(kUrl, "payload", wrong); });
    EXPECT_EQ(text, "hash mismatch for " + final_path().string() + ": expected " + wrong + ", got " +
                        digest::sha1_hex("payload"));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(row(kRel));
    // The lock went with the failed commit.
    EXPECT_TRUE(store.try_lock_write(kUrl));
}

TEST_F(StoreTest, UpperCaseExpectedHashMatchesAndRowsStayLowercase) {
    const std::string body = "case test";
    const std::string lower = digest::sha1_hex(body);
    put(kUrl, body, upper(lower));
    EXPECT_EQ(row(kRel)->sha1, lower);

    // Answered from the row in either case, without reading: the bytes below no longer match.
    swap_content_keep_times(final_path(), "CASE TEST");
    EXPECT_EQ(store.get(conn, kUrl, upper(lower)), final_path());
    EXPECT_EQ(store.get(conn, kUrl, lower), final_path());
    EXPECT_EQ(testutil::read_file(final_path()), "CASE TEST");
}

TEST_F(StoreTest, UpperCaseHashOfAnUnrecordedFileIsRehashedAndRecordedLowercase) {
    testutil::write_file(final_path(), "dropped in by hand");
    const std::string lower = digest::sha1_hex("dropped in by hand");
    EXPECT_EQ(store.get(conn, kUrl, upper(lower)), final_path());
    EXPECT_EQ(row(kRel)->sha1, lower);
}

TEST_F(StoreTest, UntouchedFileIsAnsweredFromTheRowWithoutReadingIt) {
    const std::string body = "original content";
    put(kUrl, body);
    swap_content_keep_times(final_path(), "replaced content");
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex(body)), final_path());
    EXPECT_EQ(testutil::read_file(final_path()), "replaced content");
}

TEST_F(StoreTest, GetWithoutHashDoesNoDatabaseWork) {
    put(kUrl, "x");
    conn.exec("DROP TABLE verified");
    EXPECT_EQ(store.get(conn, kUrl, std::nullopt), final_path());
    EXPECT_THROW(store.get(conn, kUrl, digest::sha1_hex("x")), Error);
}

TEST_F(StoreTest, TouchedFileIsRehashedOnceAndTheRowRefreshed) {
    const std::string body = "same bytes";
    put(kUrl, body);
    set_mtime(final_path(), 1'600'000'000, 123'456'789);
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex(body)), final_path());
    EXPECT_EQ(row(kRel)->mtime_ns, 1'600'000'000'123'456'789);
    // Now the refreshed row answers: different bytes with the recorded time are not looked at.
    swap_content_keep_times(final_path(), "SAME BYTES");
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex(body)), final_path());
}

TEST_F(StoreTest, FileChangedBehindTheStoresBackIsDiscarded) {
    const std::string body = "good bytes";
    put(kUrl, body);
    swap_content_keep_times(final_path(), "evil bytes");
    set_mtime(final_path(), 1'700'000'000, 1);
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex(body)), std::nullopt);
    spdlog::set_default_logger(previous);
    EXPECT_NE(log.str().find("store: hash mismatch, discarding"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(digest::sha1_hex("evil bytes")), std::string::npos) << log.str();
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(row(kRel));
}

TEST_F(StoreTest, MissingFileOrDirectoryIsAbsent) {
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex("x")), std::nullopt);
    fs::create_directories(final_path());
    EXPECT_EQ(store.get(conn, kUrl, std::nullopt), std::nullopt);
    EXPECT_EQ(store.get(conn, kUrl, digest::sha1_hex("x")), std::nullopt);
}

TEST_F(StoreTest, ResumedPartPlusTheRestCommitsToTheWholeHash) {
    EXPECT_FALSE(store.resume_write(kUrl));
    const std::string whole(200'000, 'r');
    {
        auto pw = store.begin_write(kUrl);
        pw.write_all(std::string_view(whole).substr(0, 70'001));
    }  // dropped: an interrupted download
    EXPECT_EQ(fs::file_size(part_path()), 70'001u);

    auto pw = store.resume_write(kUrl);
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->written(), 70'001u);
    pw->write_all(std::string_view(whole).substr(70'001));
    EXPECT_EQ(pw->written(), whole.size());
    EXPECT_EQ(std::move(*pw).commit(store, conn, upper(digest::sha1_hex(whole))), final_path());
    EXPECT_EQ(testutil::read_file(final_path()), whole);
    EXPECT_FALSE(fs::exists(part_path()));
}

TEST_F(StoreTest, BeginOverAnInterruptedPartStartsFromZero) {
    {
        auto pw = store.begin_write(kUrl);
        pw.write_all("stale half");
    }
    auto pw = store.begin_write(kUrl);
    EXPECT_EQ(pw.written(), 0u);
    EXPECT_EQ(fs::file_size(part_path()), 0u);
    pw.write_all("fresh");
    std::move(pw).commit(store, conn, digest::sha1_hex("fresh"));
    EXPECT_EQ(testutil::read_file(final_path()), "fresh");
}

TEST_F(StoreTest, WritesNeverGoThroughLinksIntoOtherFiles) {
    // A verified file elsewhere that shares its inode with the part file.
    fs::path victim = dir / "instance/libs/lib-1.0.jar";
    testutil::write_file(victim, "verified elsewhere");
    fs::create_directories(part_path().parent_path());
    fs::create_hard_link(victim, part_path());
    EXPECT_FALSE(store.resume_write(kUrl));
    put(kUrl, "new download");
    EXPECT_EQ(testutil::read_file(victim), "verified elsewhere");
    EXPECT_EQ(testutil::read_file(final_path()), "new download");

    // A part that is a symbolic link is neither resumed nor followed.
    fs::path other = dir / "other.txt";
    testutil::write_file(other, "keep me");
    fs::create_symlink(other, part_path());
    EXPECT_FALSE(store.resume_write(kUrl));
    put(kUrl, "second download");
    EXPECT_EQ(testutil::read_file(other), "keep me");

    // An instance that hard-linked the committed file keeps its bytes when the store file is replaced.
    fs::path linked = dir / "instance/libs/linked.jar";
    fs::create_hard_link(final_path(), linked);
    put(kUrl, "third download");
    EXPECT_EQ(testutil::read_file(linked), "second download");
    EXPECT_EQ(testutil::read_file(final_path()), "third download");
}

TEST_F(StoreTest, AbandonRemovesOnlyAnExistingPart) {
    EXPECT_NO_THROW(store.abandon_write(kUrl));
    {
        auto pw = store.begin_write(kUrl);
        pw.write_all("partial");
    }
    ASSERT_TRUE(fs::exists(part_path()));
    store.abandon_write(kUrl);
    EXPECT_FALSE(fs::exists(part_path()));

    auto pw = store.begin_write(kUrl);
    pw.write_all("partial");
    store.abandon_write(std::move(pw));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_TRUE(store.try_lock_write(kUrl));
}

TEST_F(StoreTest, AFileOnTheWayIsKeptWithoutTheDatabaseToTell) {
    // It may be another URL's store file; with nobody to ask it stays, and the error names both.
    testutil::write_file(store.root / "libraries/org", "a file where a directory belongs");
    std::string text = error_text([&] { store.begin_write(kUrl); });
    EXPECT_NE(text.find((store.root / "libraries/org").string()), std::string::npos) << text;
    EXPECT_NE(text.find(final_path().string()), std::string::npos) << text;
    EXPECT_EQ(testutil::read_file(store.root / "libraries/org"), "a file where a directory belongs");
}

TEST_F(StoreTest, AFolderAtTheFinalNameHoldingAnotherWritersPartStays) {
    // ".../lib-1.0.jar/inner.jar" is another URL's path, being written right now.
    const std::string inner = kUrl + "/inner.jar";
    auto other = store.begin_write(inner);
    other.write_all("being written");
    auto pw = store.begin_write(kUrl);
    pw.write_all("the file");
    std::string text = error_text([&] { std::move(pw).commit(store, conn, std::nullopt); });
    EXPECT_NE(text.find(final_path().string() + " is a folder holding "), std::string::npos) << text;
    EXPECT_NE(text.find(".inner.jar.part"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_directory(final_path()));
    std::move(other).commit(store, conn, std::nullopt);
    EXPECT_EQ(testutil::read_file(final_path() / "inner.jar"), "being written");
}

// A leftover folder at the final name goes however deep it is, a few descriptors at a time, with
// the parts in it looked at on the way: one another writer holds stops the commit, naming it.
TEST_F(StoreTest, AFolderChainDeeperThanTheDescriptorLimitAtTheFinalNameGoes) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "a held part at the bottom" : "a part nobody holds at the bottom");
        ASSERT_TRUE(fsutil::remove_tree(final_path()));
        testutil::with_descriptor_limit(32, [&](size_t limit) {
            testutil::make_folder_chain(final_path(), limit + 64);
            fs::path bottom = kRel;
            for (size_t i = 0; i < limit + 64; ++i) bottom /= "d";
            const Fd root(::open(store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const Fd low(fsutil::open_beneath(root.get(), bottom.string(), O_PATH | O_DIRECTORY));
            ASSERT_GE(low.get(), 0) << std::strerror(errno);
            const Fd part(::openat(low.get(), ".x.jar.part", O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_GE(part.get(), 0);
            if (held) ASSERT_EQ(::flock(part.get(), LOCK_EX), 0);
            auto pw = store.begin_write(kUrl);
            pw.write_all("the file");
            const std::string text = error_text([&] { std::move(pw).commit(store, conn, std::nullopt); });
            if (held) {
                EXPECT_EQ(
                    text.rfind(final_path().string() + " is a folder holding " + final_path().string() + "/d/d/", 0),
                    0u)
                    << text;
                EXPECT_NE(text.find("/d/.x.jar.part, which another download is writing"), std::string::npos) << text;
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(final_path())));
            } else {
                EXPECT_EQ(text, testutil::kNoError);
                EXPECT_EQ(testutil::read_file(final_path()), "the file");
            }
        });
        // The held part stays where it was: the chain is removed here with what is left of it.
        if (held) EXPECT_TRUE(fsutil::remove_tree(final_path()));
    }
}

TEST_F(StoreTest, WriteLockIsExclusivePerPath) {
    auto lock = store.lock_write(kUrl);
    EXPECT_FALSE(store.try_lock_write(kUrl));
    // Another URL is another path.
    EXPECT_TRUE(store.try_lock_write("https://libraries.minecraft.net/other.jar"));
    // The same thread asking again would wait for itself.
    EXPECT_NE(error_text([&] { store.lock_write(kUrl); }), testutil::kNoError);

    // Another thread's abandon leaves the part of a live writer alone; its lock waits for ours.
    auto pw = store.begin_write(kUrl, std::move(lock));
    pw.write_all("live");
    std::thread([&] { store.abandon_write(kUrl); }).join();
    EXPECT_TRUE(fs::exists(part_path()));

    // A second writer gets the path only once the first has committed.
    std::thread second([&] {
        auto l = store.lock_write(kUrl);
        EXPECT_EQ(testutil::read_file(final_path()), "live");
        // The lock holds a fresh, empty part of its own; the first writer's went with its commit.
        EXPECT_EQ(fs::file_size(part_path()), 0u);
    });
    std::move(pw).commit(store, conn, std::nullopt);
    second.join();
    // An empty part goes with the lock that made it.
    EXPECT_FALSE(fs::exists(part_path()));
}

// Eight downloads of one URL at once: one writes, the others wait and find the committed file.
TEST_F(StoreTest, EightWritersOfOneUrlLeaveOneCorrectFile) {
    auto shared = db::share(std::move(conn));
    std::string body;
    for (int i = 0; i < 64 * 1024; ++i) body.push_back(char('a' + i % 26));
    const std::string sha = digest::sha1_hex(body);

    std::atomic<int> downloaded{0}, cached{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            try {
                auto lock = store.lock_write(kUrl);
                {
                    auto g = shared->lock();
                    if (store.get(*g, kUrl, sha)) {
                        ++cached;
                        return;
                    }
                }
                auto pw = store.begin_write(kUrl, std::move(lock));
                for (size_t off = 0; off < body.size(); off += 1024) {
                    pw.write_all(std::string_view(body).substr(off, 1024));
                    std::this_thread::yield();
                }
                auto g = shared->lock();
                std::move(pw).commit(store, *g, sha);
                ++downloaded;
            } catch (const Error&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(downloaded, 1);
    EXPECT_EQ(cached, 7);
    EXPECT_EQ(testutil::read_file(final_path()), body);
    EXPECT_FALSE(fs::exists(part_path()));
}

// Without looking again first, every writer downloads, but one after another: never a mixed file.
TEST_F(StoreTest, ConcurrentWritesOfOneUrlNeverInterleave) {
    auto shared = db::share(std::move(conn));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    const std::string body(32 * 1024, 'z');
    const std::string sha = digest::sha1_hex(body);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            try {
                auto pw = store.resume_write(kUrl);
                if (!pw) pw = store.begin_write(kUrl);
                // A resumed part of a finished writer would be empty here: commits rename it away.
                for (size_t off = pw->written(); off < body.size(); off += 512) {
                    pw->write_all(std::string_view(body).substr(off, 512));
                    std::this_thread::yield();
                }
                auto g = shared->lock();
                std::move(*pw).commit(store, *g, sha);
            } catch (const Error&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(testutil::read_file(final_path()), body);
    EXPECT_FALSE(fs::exists(part_path()));
}

// Another process sharing the data root writes the same URL: while it holds the part, this one can
// neither lock, resume nor abandon it, and a writer here waits for its commit and then finds the file.
TEST_F(StoreTest, AWriteInAnotherProcessIsNeitherResumedNorRemoved) {
    std::string body;
    for (int i = 0; i < 100'000; ++i) body.push_back(char('a' + i % 23));
    const std::string sha = digest::sha1_hex(body);
    const size_t half = body.size() / 2;
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The other process: its own connection, its own write.
        int code = 1;
        try {
            auto other = db::Connection::open_file(dir / "launcher.db");
            auto pw = store.begin_write(kUrl);
            pw.write_all(std::string_view(body).substr(0, half));
            char c = 'h';
            if (::write(to_parent[1], &c, 1) == 1 && ::read(to_child[0], &c, 1) == 1) {
                pw.write_all(std::string_view(body).substr(half));
                std::move(pw).commit(store, other, sha);
                code = 0;
            }
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    char c;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);  // half of it is written

    EXPECT_FALSE(store.try_lock_write(kUrl));
    store.abandon_write(kUrl);
    EXPECT_EQ(fs::file_size(part_path()), half);

    ASSERT_EQ(::write(to_child[1], "go", 1), 1);
    {
        auto lock = store.lock_write(kUrl);  // until the other has committed
        EXPECT_EQ(testutil::read_file(final_path()), body);
        auto r = row(kRel);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->sha1, sha);
        EXPECT_EQ(r->size, int64_t(body.size()));
        EXPECT_EQ(r->mtime_ns, mtime_ns(stat_of(final_path())));
        EXPECT_FALSE(store.resume_write(kUrl, lock));  // nothing is left over to resume
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(to_child[1]);
    ::close(to_parent[0]);
    EXPECT_FALSE(fs::exists(part_path()));
}

// Bytes that reached the part some other way than this write (a writer that takes no lock): the
// commit refuses rather than recording its own hash for a file that holds more.
TEST_F(StoreTest, CommitRefusesAPartThatHoldsMoreThanItWrote) {
    auto pw = store.begin_write(kUrl);
    pw.write_all("own bytes");
    {
        int fd = ::open(part_path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "+foreign", 8), 8);
        ::close(fd);
    }
    std::string text = error_text([&] { std::move(pw).commit(store, conn, digest::sha1_hex("own bytes")); });
    EXPECT_EQ(text, part_path().string() + " changed while it was written: 9 bytes written, 17 found");
    EXPECT_FALSE(fs::exists(final_path()));
    EXPECT_FALSE(fs::exists(part_path()));
    EXPECT_FALSE(row(kRel));
}

// Committed files are read-only, and so is every hard link of them: an in-place write in one instance
// would change the store and every other instance.
TEST_F(StoreTest, CommittedFilesAreReadOnly) {
    put(kUrl, "shared bytes");
    EXPECT_EQ(testutil::file_mode(final_path()), 0444);
    fs::path linked = dir / "instance/libs/lib.jar";
    fs::create_directories(linked.parent_path());
    fs::create_hard_link(final_path(), linked);
    EXPECT_EQ(testutil::file_mode(linked), 0444);
    // A part that stays behind (a failed commit, an interrupted download) stays writable for its resume.
    {
        auto pw = store.begin_write(kUrl);
        pw.write_all("half");
    }
    EXPECT_EQ(testutil::file_mode(part_path()) & 0200, 0200);
    auto pw = store.resume_write(kUrl);
    ASSERT_TRUE(pw);
    pw->write_all(" more");
    std::move(*pw).commit(store, conn, digest::sha1_hex("half more"));
    EXPECT_EQ(testutil::file_mode(final_path()), 0444);
    EXPECT_EQ(testutil::read_file(linked), "shared bytes");
}

TEST_F(StoreTest, StatsCountStoreFilesButNotParts) {
    EXPECT_EQ(json::to_text(store.stats()), json::to_text(store::StoreStats{0, 0, store.root.string()}));
    testutil::write_file(store.root / "a/one.jar", "12345");
    testutil::write_file(store.root / "a/b/.hidden", "12");
    testutil::write_file(store.root / "a/b/name.part", "123");
    testutil::write_file(store.root / "a/b/.name.part", "1234567");
    testutil::write_file(store.root / ".part", "1234567");
    testutil::write_file(store.root / "c/.x.part", "1234567");
    fs::create_symlink("one.jar", store.root / "a/link");
    auto s = store.stats();
    EXPECT_EQ(s.files, 4u);
    EXPECT_EQ(s.bytes, 5u + 2 + 3 + fs::path("one.jar").string().size());
    EXPECT_EQ(json::to_text(s),
              "{\"files\":4,\"bytes\":" + std::to_string(s.bytes) + ",\"root\":\"" + store.root.string() + "\"}");
}

TEST_F(StoreTest, StatsOfAMissingStoreIsZero) {
    store.root = dir / "nothing-here";
    auto s = store.stats();
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.bytes, 0u);
}

}  // namespace

// A batch's look-ups through the folders it has reached: only a regular file reached below the root
// counts, a folder that comes later is found, a folder swapped for a link leading out after it was
// reached is never followed, and more folders than it holds at once all answer.
TEST(StoreBelow, OnlyRegularFilesBelowTheRootCountWhateverTheBatchHasReached) {
    testutil::TempDir tmp;
    const fs::path root = tmp / "store", outside = tmp / "outside";
    testutil::write_file(root / "h" / "a" / "file", "in");
    testutil::write_file(outside / "file", "out");
    fs::create_directories(root / "h" / "dir" / "sub");
    fs::create_symlink(outside / "file", root / "h" / "a" / "link");
    fs::create_directory_symlink(outside, root / "h" / "out");
    const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(root_fd.get(), 0);
    store::Below below(root_fd.get());
    const std::pair<const char*, bool> cases[] = {
        {"h/a/file", true},     {"h/a/link", false}, {"h/out/file", false}, {"h/dir/sub", false},
        {"h/none/file", false}, {"h/a/none", false}, {"h/a/file/x", false}, {"../outside/file", false},
    };
    for (const auto& [rel, found] : cases) EXPECT_EQ(below.regular(rel).has_value(), found) << rel;

    // Made after the batch looked for it: found the next time.
    testutil::write_file(root / "h" / "none" / "file", "late");
    EXPECT_TRUE(below.regular("h/none/file").has_value());

    // The folder reached before is swapped for a link leading out: the batch goes on reading the
    // store's own folder, never the link's target.
    const auto own = testutil::inode(root / "h" / "a" / "file");
    fs::rename(root / "h" / "a", root / "h" / "a-old");
    fs::create_directory_symlink(outside, root / "h" / "a");
    const auto st = below.regular("h/a/file");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->st_ino, own.ino);
    EXPECT_NE(st->st_ino, testutil::inode(outside / "file").ino);
    store::Below fresh(root_fd.get());
    EXPECT_FALSE(fresh.regular("h/a/file").has_value()) << "a new batch follows no link on the way";

    for (int i = 0; i < 600; ++i) testutil::write_file(root / "h" / "many" / std::to_string(i) / "f", "x");
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(below.regular(fmt::format("h/many/{}/f", i)).has_value()) << i << " in round " << round;
}

/*
 * Checks the instance file commands against a scratch tree that holds symbolic links leading
 * inside and outside an instance directory. The commands are path resolution, listing, reading the
 * end of a file, opening a path or a web link, and the desktop opener that starts a handler
 * process. Each test builds its own tree, calls the functions in `files`, and compares returned
 * paths, entries or error texts. A `RecordingOpener` stands in for the desktop, so open calls can
 * be counted without starting anything. One test swaps a directory with an outside link on another
 * thread while the commands run, and then checks that nothing leaked or was created outside.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/files.hpp"
#include "core/instances.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using testutil::error_text;
using testutil::write_file;

namespace {

// Opener that records each target it is given, or throws `fail_with` instead. Tests compare
// `opened.size()` before and after a call to prove that a refused call never reached the opener.
struct RecordingOpener : commands::Opener {
    std::vector<std::string> opened;
    std::optional<std::string> fail_with;
    void open(const std::string& target) override {
        // Throws before recording, so a failing open leaves `opened` unchanged and the error text
        // reaches the caller as it is.
        if (fail_with) throw Error(*fail_with);
        opened.push_back(target);
    }
};

// An instance directory with a link out of it, a link within it and a dangling link pointing out.
class Tree : public ::testing::Test {
  protected:
    // Builds `inst` under the scratch directory, with these links: `shared` to the outside
    // directory, `logs-link` to `inst/logs`, `dangling` to a missing outside path, and `sibling`
    // to `inst2`.
    void SetUp() override {
        base = s.path() / "inst";
        outside = s.path() / "outside";
        write_file(outside / "secret.txt", "secret");
        write_file(base / "mods" / "config" / "a.toml", "a");
        fs::create_directories(base / "logs");
        fs::create_directories(s.path() / "inst2");
        fs::create_directory_symlink(outside, base / "shared");
        fs::create_directory_symlink(base / "logs", base / "logs-link");
        fs::create_symlink(outside / "missing", base / "dangling");
        // `inst2` begins with the same characters as `inst`, so this link catches any check that
        // treats a plain string prefix as containment.
        fs::create_directory_symlink(s.path() / "inst2", base / "sibling");
        write_file(base / "options.txt", "fullscreen:false\n");
    }

    testutil::TempDir s{testutil::canonical};
    fs::path base, outside;
};

}  // namespace

TEST_F(Tree, ResolveConfinesEveryPath) {
    struct Case {
        std::string rel;
        std::string want;  // a path below base (prefixed "=") or the error text
    } cases[] = {
        {"", "="},
        {".", "="},
        {"./mods/", "=mods"},
        {"mods//config", "=mods/config"},
        {"mods/./config/a.toml", "=mods/config/a.toml"},
        {"saves/new", "=saves/new"},
        {"logs-link", "=logs"},
        {"logs-link/new", "=logs/new"},
        {"options.txt/x", "=options.txt/x"},
        {"dangling", "=dangling"},
        {"../other", "../other leaves the instance directory"},
        {"/etc", "/etc leaves the instance directory"},
        {"mods/../saves", "mods/../saves leaves the instance directory"},
        {"mods/..", "mods/.. leaves the instance directory"},
        {"shared", "shared resolves outside the instance directory"},
        {"shared/secret.txt", "shared/secret.txt resolves outside the instance directory"},
        {"shared/new", "shared/new resolves outside the instance directory"},
        {"shared/new/deeper", "shared/new/deeper resolves outside the instance directory"},
        {"sibling", "sibling resolves outside the instance directory"},
        {"dangling/new", "dangling/new resolves outside the instance directory"},
        {std::string("mods\0/../etc", 12), "a path cannot contain a NUL byte"},
    };
    // Each case yields either "=" plus the path relative to base, or the thrown error text, so one
    // table covers both outcomes.
    for (const auto& c : cases) {
        std::string got;
        try {
            fs::path p = files::resolve(base, c.rel);
            got = "=" + p.lexically_relative(base).string();
            // `lexically_relative` of base to itself is ".", which the table writes as a bare "=".
            if (got == "=.") got = "=";
        } catch (const Error& e) {
            got = e.text();
        }
        EXPECT_EQ(got, c.want) << c.rel;
    }
    // No instance directory yet: the joined path as it is.
    EXPECT_EQ(files::resolve(s.path() / "nope", "saves/new"), s.path() / "nope" / "saves" / "new");
}

// The instance row exists but its directory does not, so the first open must create it before
// handing it to the opener.
TEST_F(Tree, OpenInstancePathCreatesOnlyInsideAndOpensTheResolvedPath) {
    auto app = std::make_shared<App>();
    app->root = s.path() / "root";
    app->db = db::share(db::open(app->root / "launcher.db"));
    auto made = instances::create_instance(*app, "Box", "1.20.1", "vanilla", std::nullopt);
    fs::path dir = app->root / "instances" / "Box";
    RecordingOpener opener;

    // Not installed yet: the instance directory itself is created and opened.
    files::open_instance_path(*app, opener, made.id, "");
    EXPECT_TRUE(fs::is_directory(dir));
    files::open_instance_path(*app, opener, made.id, "saves/new");
    EXPECT_TRUE(fs::is_directory(dir / "saves" / "new"));
    ASSERT_EQ(opener.opened.size(), 2u);
    // The opener receives the canonical path of the directory it created.
    EXPECT_EQ(opener.opened[0], fs::canonical(dir).string());
    EXPECT_EQ(opener.opened[1], (fs::canonical(dir) / "saves" / "new").string());

    fs::create_directory_symlink(outside, dir / "shared");
    fs::create_symlink(outside / "made", dir / "dangling");
    EXPECT_EQ(error_text([&] { files::open_instance_path(*app, opener, made.id, "shared/new"); }),
              "shared/new resolves outside the instance directory");
    EXPECT_EQ(error_text([&] { files::open_instance_path(*app, opener, made.id, "dangling/x"); }),
              "dangling/x resolves outside the instance directory");
    // Opening the dangling link itself fails with some error, whose text is not pinned down here.
    EXPECT_NE(error_text([&] { files::open_instance_path(*app, opener, made.id, "dangling"); }), testutil::kNoError);
    EXPECT_EQ(error_text([&] { files::open_instance_path(*app, opener, made.id, "../escape"); }),
              "../escape leaves the instance directory");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(app->root / "instances" / "escape"));
    EXPECT_EQ(opener.opened.size(), 2u);

    EXPECT_EQ(error_text([&] { files::open_instance_path(*app, opener, 42, ""); }), "no instance with id 42");
    EXPECT_EQ(error_text([&] { files::instance_files(*app, 42, ""); }), "no instance with id 42");
    EXPECT_EQ(error_text([&] { files::instance_file_tail(*app, 42, "x"); }), "no instance with id 42");
    // `saves` holds only the `new` directory that the earlier open created.
    EXPECT_EQ(files::instance_files(*app, made.id, "saves").size(), 1u);
    EXPECT_EQ(error_text([&] { files::instance_file_tail(*app, made.id, "saves"); }), "saves is not a file");
    // An opener failure surfaces unchanged as the command's error.
    opener.fail_with = "no handler for this path";
    EXPECT_EQ(error_text([&] { files::open_instance_path(*app, opener, made.id, "saves"); }),
              "no handler for this path");
}

TEST_F(Tree, ListOrdersDirectoriesFirstThenByLowerCaseName) {
    fs::path d = base / "mixed";
    write_file(d / "b.txt", "bb");
    write_file(d / "A", "a");
    write_file(d / "a.txt", "");
    write_file(d / "logs" / "1.log", "1");
    write_file(d / "logs" / "2.log", "2");
    write_file(d / "logs" / "3.log", "3");
    fs::create_directories(d / "Mods");
    fs::create_directory_symlink(base / "logs", d / "zlink");
    write_file(d / "bad\xff", "x");

    auto entries = files::list(base, "mixed");
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Directories come first, then files, each sorted by lower-cased name: "logs" before "Mods",
    // and "a" before "a.txt" before "b.txt", since '.' sorts below 'a'. The 0xFF byte in a name
    // becomes U+FFFD. `zlink` sorts among the files because a link is not counted as a directory.
    EXPECT_EQ(names, (std::vector<std::string>{"logs", "Mods", "A", "a.txt", "b.txt", "bad\uFFFD", "zlink"}));

    EXPECT_TRUE(entries[0].is_dir);
    // A directory reports its child count and no size; a file reports its size and no count.
    EXPECT_EQ(entries[0].items, 3u);
    EXPECT_FALSE(entries[0].size);
    EXPECT_EQ(entries[1].items, 0u);
    EXPECT_EQ(entries[4].size, 2u);
    EXPECT_FALSE(entries[4].items);
    const auto& link = entries[6];
    EXPECT_FALSE(link.is_dir);
    // The link is described by itself, not by its target: its size is the length of the target
    // path string, which is what lstat reports for a symbolic link.
    EXPECT_EQ(link.size, (base / "logs").string().size());
    EXPECT_FALSE(link.items);

    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(entries[4].modified);
    EXPECT_LE(*entries[4].modified, now);
    EXPECT_GT(*entries[4].modified, now - 3600);
    // Creation time may be unavailable on the filesystem, so it is checked only when present.
    if (entries[4].created) {
        EXPECT_LE(*entries[4].created, now);
    }

    auto v = json::to_value(entries[3]);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // JSON keys keep this order, and an absent count is written as null rather than left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "is_dir", "size", "items", "modified", "created"}));
    EXPECT_TRUE(v["items"].is_null());

    // A missing path, a regular file and a dangling link all list as empty instead of failing.
    EXPECT_TRUE(files::list(base, "saves/new").empty());
    EXPECT_TRUE(files::list(base, "options.txt").empty());
    EXPECT_TRUE(files::list(base, "dangling").empty());
    // Redundant "./" and "//" resolve to the same directory as "mixed".
    EXPECT_EQ(files::list(base, "./mixed//").size(), entries.size());
    EXPECT_EQ(error_text([&] { files::list(base, "shared"); }), "shared resolves outside the instance directory");
}

TEST_F(Tree, TailReadsTheLastBytesOfAFile) {
    // 200,000 three-byte characters: the window of the last 524,288 bytes starts inside one.
    std::string euros;
    for (int i = 0; i < 200000; ++i) euros += "\u20ac";
    write_file(base / "logs" / "latest.log", euros);
    // 200,000 euro signs take 600,000 bytes. 600,000 − 524,288 = 75,712 = 3 × 25,237 + 1, so the
    // window starts one byte into a character.
    std::string tail = files::tail(base, "logs/latest.log", files::kTailBytes);
    // The two leftover continuation bytes each become U+FFFD. Then (524,288 − 2) / 3 = 174,762
    // whole characters follow.
    std::string want = "\uFFFD\uFFFD";
    for (int i = 0; i < 174762; ++i) want += "\u20ac";
    EXPECT_EQ(tail, want);

    std::string exact(files::kTailBytes, 'x');
    exact.front() = 'S';
    write_file(base / "logs" / "exact.log", exact);
    // A file exactly the window's size comes back whole; the leading 'S' shows the first byte was
    // kept.
    EXPECT_EQ(files::tail(base, "logs/exact.log", files::kTailBytes), exact);
    write_file(base / "logs" / "empty.log", "");
    EXPECT_EQ(files::tail(base, "logs/empty.log", files::kTailBytes), "");
    write_file(base / "logs" / "bad.log", "ok \xff\xfe end\xe2\x82");
    // 0xFF and 0xFE are each replaced, and the cut-off three-byte sequence E2 82 at the end
    // becomes a single U+FFFD.
    EXPECT_EQ(files::tail(base, "logs/bad.log", files::kTailBytes), "ok \uFFFD\uFFFD end\uFFFD");
    // A link that stays inside the instance may be read through.
    EXPECT_EQ(files::tail(base, "logs-link/empty.log", 10), "");

    // A directory and a missing file both fail with the same "is not a file" text.
    EXPECT_EQ(error_text([&] { files::tail(base, "logs", 10); }), "logs is not a file");
    EXPECT_EQ(error_text([&] { files::tail(base, "logs/none.log", 10); }), "logs/none.log is not a file");
    EXPECT_EQ(error_text([&] { files::tail(base, "shared/secret.txt", 10); }),
              "shared/secret.txt resolves outside the instance directory");
}

// A directory of the instance swapped with a link to outside, again and again, while the three
// commands run: no answer holds outside bytes or names, and nothing is made outside.
TEST(FileRace, SwappedLinksNeverLeadOut) {
    testutil::TempDir s{testutil::canonical};
    auto app = std::make_shared<App>();
    app->root = s.path() / "root";
    app->db = db::share(db::open(app->root / "launcher.db"));
    auto made = instances::create_instance(*app, "Race", "1.20.1", "vanilla", std::nullopt);
    fs::path dir = app->root / "instances" / "Race";
    fs::path outside = s.path() / "outside";
    write_file(dir / "logs" / "latest.log", "inside");
    write_file(dir / "logs" / "inside-only", "");
    write_file(outside / "latest.log", "SECRET");
    write_file(outside / "outside-only", "");
    fs::create_directory_symlink(outside, dir / "swap");

    std::atomic<bool> stop{false};
    // Swaps `logs` and the `swap` link atomically, over and over, so any name under `logs` may
    // lead outside at any moment.
    std::thread swapper([&] {
        while (!stop) {
            // Linux `RENAME_EXCHANGE` exchanges the two entries in one step, so there is never a
            // moment when either name is missing.
            renameat2(AT_FDCWD, (dir / "logs").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE);
        }
    });
    RecordingOpener opener;
    int listed = 0, tailed = 0, opened = 0;
    for (int i = 0; i < 3000; ++i) {
        // Errors are tolerated, since a command may refuse when it sees the swap. Only successful
        // answers are checked, and counted.
        try {
            for (const auto& e : files::instance_files(*app, made.id, "logs")) {
                EXPECT_NE(e.name, "outside-only");
                ++listed;
            }
        } catch (const Error&) {
        }
        try {
            // Any tail that succeeds must have read the inside file, never the outside one.
            EXPECT_EQ(files::instance_file_tail(*app, made.id, "logs/latest.log"), "inside");
            ++tailed;
        } catch (const Error&) {
        }
        try {
            // A fresh path each round, so every successful open had to create directories.
            files::open_instance_path(*app, opener, made.id, fmt::format("logs/new{}/deeper", i));
            ++opened;
        } catch (const Error&) {
        }
    }
    stop = true;
    swapper.join();
    // Every path handed to the opener lies below the instance directory.
    for (const auto& target : opener.opened) EXPECT_TRUE(target.starts_with(dir.string() + "/")) << target;
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(outside)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    // The outside directory still holds only its two original files, so no open created anything
    // there.
    EXPECT_EQ(out, (std::vector<std::string>{"latest.log", "outside-only"}));
    // The race was run, not just refused every time.
    EXPECT_GT(listed, 0);
    EXPECT_GT(tailed, 0);
    EXPECT_GT(opened, 0);
}

TEST(OpenUrl, OpensOnlyWebLinksExactlyAsGiven) {
    RecordingOpener opener;
    files::open_url(opener, "https://example.com/a?b=c");
    files::open_url(opener, "HTTPS://Example.COM/Path");
    files::open_url(opener, "http://127.0.0.1:8080/x y");
    // Accepted links reach the opener byte for byte, including an upper-case scheme and an
    // unescaped space.
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.com/a?b=c", "HTTPS://Example.COM/Path",
                                                       "http://127.0.0.1:8080/x y"}));
    struct Case {
        std::string url, error;
    } refused[] = {
        {"ftp://example.com/file", "refusing to open a ftp link"},
        {"file:///etc/passwd", "refusing to open a file link"},
        {"mailto:someone@example.com", "refusing to open a mailto link"},
        {"JavaScript:alert(1)", "refusing to open a javascript link"},
        {"example.com", "not a URL: "},
        {"", "not a URL: "},
        {"-https://x", "not a URL: "},
        {"https://", "not a URL: "},
        {std::string("https://example.com/\0x", 22), "not a URL: "},
        {std::string("https://example.com/\0", 21), "not a URL: "},
        {"https://example.com/\nx", "not a URL: "},
    };
    for (const auto& c : refused) {
        std::string got = error_text([&] { files::open_url(opener, c.url); });
        // Only the prefix is compared. A refused scheme is named in lower case, as "JavaScript"
        // becomes "javascript".
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.url;
        // "not a URL" errors must carry some detail after the prefix.
        if (c.error == "not a URL: ") {
            EXPECT_GT(got.size(), c.error.size()) << c.url;
        }
    }
    // None of the refused links reached the opener.
    EXPECT_EQ(opener.opened.size(), 3u);
    opener.fail_with = "no browser";
    EXPECT_EQ(error_text([&] { files::open_url(opener, "https://example.com"); }), "no browser");
}

namespace {

// Children of this process that have exited but were not reaped.
int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The command name in the stat line sits in parentheses and may itself contain spaces or
        // ')'. The last ')' therefore marks where the state and parent pid fields begin.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        // Counts entries whose parent is this process and whose state is 'Z'. Non-process entries
        // of /proc fail to open and were skipped above.
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') ++n;
    }
    return n;
}

template <class F>
bool eventually(F&& ok) {
    // Polls every 10 ms for up to 30 seconds, then makes one last check, so a condition that
    // becomes true at the deadline still passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
}

}  // namespace

TEST(DesktopOpener, StartsTheHandlerWithOneArgumentAndReapsIt) {
    testutil::TempDir s{testutil::canonical};
    fs::path program = s.path() / "fake-open";
    fs::path out = s.path() / "argv";
    write_file(program,
               fmt::format("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\n", out.string()));
    fs::permissions(program, fs::perms::owner_all);

    files::DesktopOpener opener(program.string());
    // Spaces, ';' and `$(…)` would split or run under a shell; the target must arrive as one
    // literal argument.
    std::string target = "/tmp/a b; touch pwned $(id)";
    opener.open(target);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    // "1|" proves exactly one argument was passed, and that it was the target unchanged.
    EXPECT_EQ(testutil::read_file(out), "1|" + target + "|");
    // The started handler is reaped and not left as a zombie child.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));

    // A handler that cannot be started fails with the path and the OS error text.
    files::DesktopOpener missing((s.path() / "no-such-opener").string());
    EXPECT_EQ(error_text([&] { missing.open("https://example.com"); }),
              fmt::format("failed to start {}: No such file or directory (os error 2)",
                          (s.path() / "no-such-opener").string()));
    EXPECT_EQ(error_text([&] { opener.open("--help"); }), "refusing to open --help");
}

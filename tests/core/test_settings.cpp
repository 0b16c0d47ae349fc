#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "core/settings.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using launcher_lib::settings::Settings;
using testutil::dir_names;
using testutil::error_of;
namespace fs = std::filesystem;

namespace {

Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

Settings load_text(const std::string& text) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "settings.json", text);
    return Settings::load(tmp / "settings.json");
}

}  // namespace

TEST(SettingsLoad, DocumentsAreReadWholeOrNotAtAll) {
    // A file that does not read gives the defaults with usage events off.
    const Settings defaults = with([](Settings& s) { s.analytics = false; });
    struct Case {
        const char* text;
        Settings expected;
    };
    const Case cases[] = {
        {R"({"memoryMb": 4096})", with([](Settings& s) { s.memory_mb = 4096; })},
        {R"({"width": 1, "unknown": [1, {"x": null}], "height": 2})", with([](Settings& s) {
             s.width = 1;
             s.height = 2;
         })},
        {"{\"memoryMb\": 4294967295}\n\t ", with([](Settings& s) { s.memory_mb = 4294967295u; })},
        {R"({"javaPaths": {"8": "/a", "17": "/b", "8": "/c"}})", with([](Settings& s) {
             s.java_paths = {{"8", "/c"}, {"17", "/b"}};
         })},
        {R"({"analytics": false, "closeGameOnExit": true, "fullscreen": true, "javaArgs": "-X", "envVars": "A=1"})",
         with([](Settings& s) {
             s.analytics = false;
             s.close_game_on_exit = true;
             s.fullscreen = true;
             s.java_args = "-X";
             s.env_vars = "A=1";
         })},
        // The positional form: missing trailing values keep their defaults.
        {R"([true, 1, 2])", with([](Settings& s) {
             s.fullscreen = true;
             s.width = 1;
             s.height = 2;
         })},
        // Anything wrong anywhere: every field takes its default, the valid memoryMb included.
        {R"({"memoryMb": "4096"})", defaults},
        {R"({"memoryMb": 4096, "fullscreen": null})", defaults},
        {R"({"memoryMb": 4096, "memoryMb": 4096})", defaults},
        {R"({"memoryMb": 4096, "width": 1.0})", defaults},
        {R"({"memoryMb": 4096, "width": 1e3})", defaults},
        {R"({"memoryMb": 4096, "width": -1})", defaults},
        {R"({"memoryMb": 4294967296})", defaults},
        {R"({"memoryMb": 4096, "javaPaths": {"17": 17}})", defaults},
        {R"({"memoryMb": 4096} x)", defaults},
        {R"({"memoryMb": 4096)", defaults},
        {R"([false, 1, 2, 3, "", "", {}, true, false, 5])", defaults},
        {R"("settings")", defaults},
        {"", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(load_text(c.text), c.expected);
    }

    testutil::TempDir tmp;
    EXPECT_EQ(Settings::load(tmp / "missing.json"), Settings{});
    fs::create_directory(tmp / "dir.json");
    EXPECT_EQ(Settings::load(tmp / "dir.json"), defaults);
}

TEST(SettingsLoad, LoadingLeavesTheFileAlone) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "settings.json", "{broken");
    Settings::load(tmp / "settings.json");
    EXPECT_EQ(testutil::read_file(tmp / "settings.json"), "{broken");
}

TEST(SettingsRecord, WrongShapeNamesTheStruct) {
    Error e = error_of([] { json::from_value<Settings>(json::parse("5")); });
    EXPECT_EQ(e.text(), "invalid type: integer `5`, expected struct Settings");
    // A command argument without "analytics" keeps usage events on.
    Settings s = json::from_value<Settings>(json::parse(R"({"memoryMb": 1024})"));
    EXPECT_TRUE(s.analytics);
    EXPECT_EQ(s.memory_mb, 1024u);
}

TEST(SettingsSave, WritesTheExactPrettyText) {
    testutil::TempDir tmp;
    Settings::save(Settings{}, tmp / "settings.json");
    EXPECT_EQ(testutil::read_file(tmp / "settings.json"),
              "{\n"
              "  \"fullscreen\": false,\n"
              "  \"width\": 854,\n"
              "  \"height\": 480,\n"
              "  \"memoryMb\": 2048,\n"
              "  \"javaArgs\": \"\",\n"
              "  \"envVars\": \"\",\n"
              "  \"javaPaths\": {},\n"
              "  \"analytics\": true,\n"
              "  \"closeGameOnExit\": false\n"
              "}");

    Settings s;
    s.fullscreen = true;
    s.width = 0;
    s.memory_mb = 4294967295u;
    s.java_args = "-Dq=\"a b\"\t\\ ж";
    s.env_vars = "A=1\nB=2";
    s.java_paths = {{"8", "/j8"}, {"17", "/j17"}, {"21", ""}};
    s.analytics = false;
    s.close_game_on_exit = true;
    Settings::save(s, tmp / "settings.json");
    EXPECT_EQ(testutil::read_file(tmp / "settings.json"),
              "{\n"
              "  \"fullscreen\": true,\n"
              "  \"width\": 0,\n"
              "  \"height\": 480,\n"
              "  \"memoryMb\": 4294967295,\n"
              "  \"javaArgs\": \"-Dq=\\\"a b\\\"\\t\\\\ ж\",\n"
              "  \"envVars\": \"A=1\\nB=2\",\n"
              "  \"javaPaths\": {\n"
              "    \"17\": \"/j17\",\n"
              "    \"21\": \"\",\n"
              "    \"8\": \"/j8\"\n"
              "  },\n"
              "  \"analytics\": false,\n"
              "  \"closeGameOnExit\": true\n"
              "}");
    EXPECT_EQ(Settings::load(tmp / "settings.json"), s);
}

TEST(SettingsSave, CommandsUseTheDataRoot) {
    testutil::TempDir tmp;
    fs::path root = tmp / "new/root";
    Settings s;
    s.height = 720;
    settings::save_settings(root, s);  // creates the missing directories
    EXPECT_TRUE(fs::is_regular_file(root / "settings.json"));
    EXPECT_EQ(settings::get_settings(root), s);
    EXPECT_EQ(settings::get_settings(tmp / "elsewhere"), Settings{});
}

TEST(SettingsSave, NeverOverwritesInPlace) {
    testutil::TempDir tmp;
    fs::path file = tmp / "settings.json";
    Settings old;
    old.memory_mb = 3000;
    Settings::save(old, file);
    const std::string old_text = testutil::read_file(file);

    // Another name for the old file keeps the old bytes: the new text went to a new file.
    fs::create_hard_link(file, tmp / "link");
    Settings next;
    next.java_args = std::string(5000, 'x');
    Settings::save(next, file);
    EXPECT_EQ(testutil::read_file(tmp / "link"), old_text);
    EXPECT_EQ(Settings::load(file), next);
    fs::remove(tmp / "link");

    // A write that dies part-way (here: the file-size limit) leaves the previous file whole.
    Settings::save(old, file);
    Error e{""};
    testutil::with_file_size_limit(1024, [&] { e = error_of([&] { Settings::save(next, file); }); });
    ASSERT_EQ(e.chain().size(), 2u) << e.text();
    EXPECT_EQ(e.chain()[0], "writing " + file.string());
    EXPECT_EQ(e.chain()[1], "File too large (os error 27)");
    EXPECT_EQ(testutil::read_file(file), old_text);
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsSave, FailuresNameWhatFailed) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "file", "");
    // The directory cannot be made: the operating system's reason alone.
    Error dir = error_of([&] { Settings::save(Settings{}, tmp / "file/settings.json"); });
    EXPECT_EQ(dir.text(), "Not a directory (os error 20)");
    // The file cannot be written.
    fs::create_directories(tmp / "taken/settings.json");
    Error file = error_of([&] { Settings::save(Settings{}, tmp / "taken/settings.json"); });
    ASSERT_EQ(file.chain().size(), 2u) << file.text();
    EXPECT_EQ(file.chain()[0], "writing " + (tmp / "taken/settings.json").string());
    EXPECT_EQ(dir_names(tmp / "taken"), std::vector<std::string>{"settings.json"});
}

TEST(SettingsSave, OwnerOnlyAndUnreadableFilesKept) {
    testutil::TempDir tmp;
    fs::path file = tmp / "settings.json";
    auto mode = [&] { return testutil::file_mode(file); };
    Settings s;
    s.env_vars = "TOKEN=abc";
    Settings::save(s, file);
    EXPECT_EQ(mode(), 0600u);
    // An older file with wider rights is narrowed by the next save.
    ::chmod(file.c_str(), 0644);
    Settings::save(s, file);
    EXPECT_EQ(mode(), 0600u);

    // A truncated file: the page is shown analytics off, and the save keeps the old bytes beside it.
    const std::string broken = R"({"memoryMb": 4096, "envVars": "TOK)";
    testutil::write_file(file, broken);
    ::chmod(file.c_str(), 0644);
    Settings shown = settings::get_settings(tmp.path());
    EXPECT_FALSE(shown.analytics);
    EXPECT_EQ(shown.memory_mb, 2048u);
    settings::save_settings(tmp.path(), shown);
    EXPECT_EQ(testutil::read_file(tmp / "settings.json.unreadable"), broken);
    EXPECT_EQ(testutil::file_mode(tmp / "settings.json.unreadable"), 0600u);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(Settings::load(file), shown);
    EXPECT_FALSE(settings::analytics_allowed(file));
    // A readable file is simply replaced; the kept copy stays as it was.
    settings::save_settings(tmp.path(), s);
    EXPECT_EQ(testutil::read_file(tmp / "settings.json.unreadable"), broken);
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
}

TEST(SettingsSave, TemporariesOfKilledSavesAreRemoved) {
    testutil::TempDir tmp;
    fs::path file = tmp / "settings.json";
    // A process that has ended: a child reaped at once.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    int status;
    waitpid(gone, &status, 0);
    const std::string stale = fmt::format(".settings.json.{}-1-0.tmp", gone);
    const std::string live = fmt::format(".settings.json.{}-2-0.tmp", getpid());
    for (const auto& name : {stale, live, std::string(".settings.json.x.tmp"), std::string(".other.json.1-1-0.tmp")}) {
        testutil::write_file(tmp / name, "{");
    }
    Settings::save(Settings{}, file);
    auto names = dir_names(tmp.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), stale), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), live), 1);
    EXPECT_EQ(names.size(), 4u);  // settings.json, the live one and the two that are not ours
}

TEST(SettingsAnalytics, ABrokenFileNeverAllowsUsageEvents) {
    struct Case {
        const char* text;  // nullptr: no file
        bool allowed;
    };
    const Case cases[] = {
        {nullptr, true},
        {"{}", true},
        {R"({"analytics": true})", true},
        {R"({"analytics": false})", false},
        {R"({"analytics": "yes"})", false},
        {R"({"analytics": true, "width": -1})", false},
        {"{", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        testutil::TempDir tmp;
        if (c.text) testutil::write_file(tmp / "settings.json", c.text);
        EXPECT_EQ(settings::analytics_allowed(tmp / "settings.json"), c.allowed);
    }
    testutil::TempDir tmp;
    fs::create_directory(tmp / "settings.json");
    EXPECT_FALSE(settings::analytics_allowed(tmp / "settings.json"));
}

TEST(SettingsArgs, SplitArgs) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"-XX:+UseG1GC  -Dx='a b' '' c'd", {"-XX:+UseG1GC", "-Dx=a b", "", "cd"}},
        {" \t\r\n\v\f", {}},
        {"", {}},
        {"'abc", {"abc"}},
        {"\"\"", {""}},
        {"a''b", {"ab"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"a\\ b \\'", {"a\\", "b", "\\"}},  // no escapes; the quote runs to the end empty
        {"x\u3000y\u00a0z\u2028w\u0085v\u200au", {"x", "y", "z", "w", "v", "u"}},
        {"x\u200by", {"x\u200by"}},  // zero width space is not white space
        {"'a\u3000b'", {"a\u3000b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings::split_args(c.text), c.words);
    }
}

TEST(SettingsArgs, JvmAndGameArgs) {
    for (auto [mem, arg] : std::vector<std::pair<uint32_t, std::string>>{
             {0, "-Xmx512M"}, {300, "-Xmx512M"}, {512, "-Xmx512M"}, {513, "-Xmx513M"}, {8192, "-Xmx8192M"}}) {
        Settings s;
        s.memory_mb = mem;
        EXPECT_EQ(s.jvm_args(), std::vector<std::string>{arg});
    }
    Settings s;
    s.java_args = "-Da=1 '-Db=2 3'";
    EXPECT_EQ(s.jvm_args(), (std::vector<std::string>{"-Xmx2048M", "-Da=1", "-Db=2 3"}));

    EXPECT_EQ(Settings{}.game_args(), (std::vector<std::string>{"--width", "854", "--height", "480"}));
    s.width = 0;
    s.height = 0;
    EXPECT_EQ(s.game_args(), (std::vector<std::string>{"--width", "1", "--height", "1"}));
}

TEST(SettingsArgs, EnvPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* text;
        Pairs pairs;
    };
    const Case cases[] = {
        {"# note\nA = 1\nB==2\nC\n= 5\nD=", {{"A", "1"}, {"B", "=2"}, {"D", ""}}},
        {"X=1\r\n  # also a comment\r\n\r\nX = 2 \r\n", {{"X", "1"}, {"X", "2"}}},
        {"\u3000NAME\u00a0=\u2003value with  spaces\u3000", {{"NAME", "value with  spaces"}}},
        {"A#=1\n #B=2", {{"A#", "1"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        s.env_vars = c.text;
        EXPECT_EQ(s.env_pairs(), c.pairs);
    }
}

TEST(SettingsArgs, JavaFor) {
    Settings s;
    s.java_paths = {{"17", ""}, {"21", " /opt/jdk 21/bin/java "}, {"08", "/j8"}};
    EXPECT_EQ(s.java_for(17), std::nullopt);
    EXPECT_EQ(s.java_for(21), " /opt/jdk 21/bin/java ");
    EXPECT_EQ(s.java_for(8), std::nullopt);
    EXPECT_EQ(s.java_for(11), std::nullopt);
}

TEST(SettingsMemory, ReadsMemTotal) {
    struct Case {
        const char* text;  // nullptr: no file
        uint32_t mb;
    };
    const Case cases[] = {
        {"MemTotal:        2048 kB\nMemFree: 1 kB\n", 2},
        {"MemTotal:        2047 kB\n", 1},
        {"MemFree: 99999999 kB\nMemTotal:\t16318464 kB", 15936},
        {"MemTotal: lots\nMemTotal: +4096 kB\n", 4},
        {"MemTotal: -4096 kB\n", 8192},
        {"MemTotal:4398046516224 kB\n", 5},  // (2^32 + 5) MiB: truncated to 32 bits
        {"MemTotal: 99999999999999999999999 kB\n", 8192},
        {"memtotal: 4096 kB\n MemTotal: 4096 kB\n", 8192},
        {"", 8192},
        {nullptr, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        testutil::TempDir tmp;
        if (c.text) testutil::write_file(tmp / "meminfo", c.text);
        EXPECT_EQ(settings::total_memory_mb(tmp / "meminfo"), c.mb);
    }
    EXPECT_GT(settings::system_memory_mb(), 0u);
}

TEST(SettingsFullscreen, RewritesOnlyTheFullscreenLine) {
    struct Case {
        const char* name;
        std::string before;  // empty name of file: see `missing`
        bool missing;
        bool on;
        std::string after;
    };
    const Case cases[] = {
        {"crlf", "a:1\r\nfullscreen:false\r\nb:2", false, true, "a:1\nfullscreen:true\nb:2\n"},
        {"missing", "", true, false, "fullscreen:false\n"},
        {"empty", "", false, true, "fullscreen:true\n"},
        {"appended", "a:1\nb:2\n", false, true, "a:1\nb:2\nfullscreen:true\n"},
        {"first only", "fullscreen:\nx\nfullscreen:true\n", false, false, "fullscreen:false\nx\nfullscreen:true\n"},
        {"not utf-8", "name:\xff\xfe\xc3(\nfullscreen:true\r\n\x80\r\nlast\r", false, false,
         "name:\xff\xfe\xc3(\nfullscreen:false\n\x80\nlast\r\n"},
        {"blank lines", "\n\nfullscreen:true\n\n", false, false, "\n\nfullscreen:false\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir tmp;
        fs::path game = tmp / "instances/x";
        if (!c.missing) testutil::write_file(game / "options.txt", c.before);
        settings::write_fullscreen(game, c.on);
        EXPECT_EQ(testutil::read_file(game / "options.txt"), c.after);
        EXPECT_EQ(dir_names(game), std::vector<std::string>{"options.txt"});
    }
}

TEST(SettingsFullscreen, UnreadableOrUnwritableFilesFail) {
    testutil::TempDir tmp;
    // Something that exists but is no file is not taken as empty, never waited on (a FIFO, or a link
    // to one), and stays as it is.
    const fs::path fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::tuple<const char*, std::function<void(const fs::path&)>, const char*> kinds[] = {
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "keep"); }, "a folder"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "a FIFO"},
        {"a link to a FIFO", [&](const fs::path& at) { fs::create_symlink(fifo, at); }, "a FIFO"},
    };
    for (const auto& [name, make, kind] : kinds) {
        SCOPED_TRACE(name);
        const fs::path game = tmp / name, file = game / "options.txt";
        fs::create_directories(game);
        make(file);
        const fs::file_type before = fs::symlink_status(file).type();
        Error read{""};
        ASSERT_TRUE(testutil::ends_within(std::chrono::seconds(60),
                                          [&] { read = error_of([&] { settings::write_fullscreen(game, true); }); },
                                          {file, fifo}));
        ASSERT_EQ(read.chain().size(), 2u) << read.text();
        EXPECT_EQ(read.chain()[0], "opening " + file.string());
        EXPECT_EQ(read.chain()[1], fmt::format("it is {}, not a file", kind));
        EXPECT_EQ(fs::symlink_status(file).type(), before);
    }

    // The game directory cannot be made: the operating system's reason alone.
    testutil::write_file(tmp / "file", "x");
    Error dir = error_of([&] { settings::write_fullscreen(tmp / "file", true); });
    EXPECT_EQ(dir.text(), "Not a directory (os error 20)");
    EXPECT_EQ(testutil::read_file(tmp / "file"), "x");
}

TEST(SettingsStarterAccount, FlagInAppState) {
    testutil::TempDir tmp;
    auto conn = db::open(tmp / "launcher.db");
    EXPECT_FALSE(settings::starter_account_done(conn));
    int64_t before = db::now_unix();
    settings::mark_starter_account_done(conn);
    settings::mark_starter_account_done(conn);
    EXPECT_TRUE(settings::starter_account_done(conn));
    auto st = conn.prepare("SELECT value, COUNT(*) FROM app_state WHERE key = 'starter_account'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(1), 1);
    int64_t at = std::stoll(st.text(0));
    EXPECT_EQ(std::to_string(at), st.text(0));
    EXPECT_GE(at, before);
    EXPECT_LE(at, db::now_unix());

    // A database without the table: SQLite's error goes back to the caller.
    auto bare = db::Connection::open_memory();
    EXPECT_THROW(settings::starter_account_done(bare), Error);
    EXPECT_THROW(settings::mark_starter_account_done(bare), Error);
}

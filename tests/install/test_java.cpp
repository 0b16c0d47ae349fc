// Java detection and probing, the runtime index and manifest records, and the runtime layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "install/java.hpp"
#include "java_fixtures.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace javafix;
using java::RuntimeFile;
using testutil::error_text;

namespace {

// Only what a test puts in place: no environment, no system directories.
java::Search empty_search() {
    // A default Search scans real system directories (FindsDebiansOpenJdk17 relies on that), so
    // clearing them leaves detection to whatever java_home and path a test fills in, inside its
    // own temp tree.
    java::Search s;
    s.system_dirs = {};
    return s;
}

// Keeps detect's order, so one vector comparison checks both which installs were found and how
// they were sorted.
std::vector<uint32_t> majors_of(const std::vector<java::JavaInstall>& found) {
    std::vector<uint32_t> out;
    for (const auto& j : found) out.push_back(j.major);
    return out;
}

}  // namespace

// ---- parsing ----

TEST(JavaParse, MajorFromTheQuotedVersion) {
    struct Case {
        std::string text;
        std::optional<uint32_t> major;
    };
    // The table pins down parse_major: only text after the first quote counts, up to the next
    // quote or the end of the text; a leading "1." piece makes the next piece the major, so
    // "1.8.0_381" gives 8 while "1" or "1." alone give nothing; "-", "+", "." and "_" end a piece;
    // a letter inside the major's digits rejects it; 4294967295 still fits in uint32_t and
    // 4294967296 does not.
    const Case cases[] = {
        {"\"17.0.8\"", 17},
        {"\"1.8.0_381\"", 8},
        {"\"21\"", 21},
        {"\"9-ea\"", 9},
        {"\"11.0.2+9\"", 11},
        {"\"1\"", std::nullopt},
        {"\"1.\"", std::nullopt},
        {"\"+17\"", 17},
        {"\"\"", std::nullopt},
        {"openjdk version \"17.0.8\" 2023-07-18", 17},
        {"java version \"1.8.0_381\"", 8},
        {"openjdk version \"25", 25},  // one quote: to the end
        {"openjdk 17.0.8 2023-07-18", std::nullopt},
        {"\"4294967295\"", 4294967295u},
        {"\"4294967296\"", std::nullopt},
        {"\"1.4294967296\"", std::nullopt},
        {"\"1.+\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"\"x17\"", std::nullopt},
        {"\"17x.1\"", std::nullopt},
        {"\"1_7.foo\"", 7},
        {"\"17.bad.pieces\"", 17},  // later pieces never matter
    };
    // Streaming the input text makes a failing case name itself in the output.
    for (const auto& c : cases) EXPECT_EQ(java::parse_major(c.text), c.major) << c.text;
}

TEST(JavaParse, BannerSkipsTheOptionsNotice) {
    struct Case {
        std::string err;
        std::string banner;
    };
    // banner_of returns the first line that is not a "Picked up …" notice (a "NOTE: " prefix still
    // counts as a notice), with surrounding whitespace and the trailing \r trimmed. Any other line
    // wins, even an error line before the version, and text with only notices gives an empty
    // banner.
    const Case cases[] = {
        {"openjdk version \"17.0.8\" 2023-07-18\nOpenJDK Runtime Environment\n",
         "openjdk version \"17.0.8\" 2023-07-18"},
        {"  java version \"1.8.0_381\"\r\n", "java version \"1.8.0_381\""},
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\nopenjdk version \"21\"\n", "openjdk version \"21\""},
        {"NOTE: Picked up JDK_JAVA_OPTIONS: -Xss1m\nPicked up _JAVA_OPTIONS: -Dx=1\nopenjdk version \"17\"",
         "openjdk version \"17\""},
        {"Picked up JAVA_TOOL_OPTIONS: only\n", ""},
        {"Error: no such option\nopenjdk version \"17\"\n", "Error: no such option"},
        {"", ""},
    };
    // Each case prints its stderr text on failure, since several inputs differ only in notice
    // lines.
    for (const auto& c : cases) EXPECT_EQ(java::banner_of(c.err), c.banner) << c.err;
}

// ---- probing and detection ----

TEST(JavaProbe, ScriptsWithAndWithoutAVersion) {
    testutil::TempDir tmp;
    struct Case {
        std::string err;
        int status;
        std::optional<uint32_t> major;
    };
    // probe reads the banner from stderr and ignores the exit status, so status 1 with a good
    // banner still gives 17. A version without quotes, or no output at all, gives nothing.
    const Case cases[] = {
        {banner17(), 0, 17},
        {banner17(), 1, 17},  // the exit status is ignored
        {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\n" + banner_of_major(8), 0, 8},
        {"openjdk version 17.0.8", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    // A separate folder per case (j0, j1, …) keeps one case's fake from being picked up by
    // another.
    int i = 0;
    for (const auto& c : cases) {
        fs::path java = fake_java(tmp / ("j" + std::to_string(i++)) / "java", c.err, c.status);
        auto probed = java::probe(java);
        // Asserting that both are present or both absent first makes the dereferences of probed
        // and c.major below reachable only when both hold values.
        ASSERT_EQ(probed.has_value(), c.major.has_value()) << c.err;
        if (!probed) continue;
        EXPECT_EQ(probed->major, *c.major);
        EXPECT_EQ(probed->path, java);
    }
    // A missing file and a file without execute permission both give an empty result rather than
    // an exception.
    EXPECT_FALSE(java::probe(tmp / "missing" / "java"));
    fs::path plain = tmp / "plain";
    testutil::write_file(plain, banner17());  // not executable
    EXPECT_FALSE(java::probe(plain));
}

// A bare name is looked up through PATH, but the result keeps the name as given instead of the
// resolved absolute path.
TEST(JavaProbe, BareNameRunsFromPathAndKeepsTheName) {
    testutil::TempDir tmp;
    fake_java(tmp / "bin" / "java", banner_of_major(21));
    // The temp bin folder comes first, so its fake java is the one found before any system java.
    EnvGuard path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    auto probed = java::probe("java");
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->path, fs::path("java"));
    EXPECT_EQ(probed->major, 21u);
}

TEST(JavaProbe, EmptyPathEntriesNeverRunTheWorkingDirectory) {
    testutil::TempDir tmp;
    fs::path log = tmp / "ran.log";
    // The fake sits in the working directory and appends to the log whenever it runs, so any run
    // through an empty PATH entry would leave the log behind.
    fake_java(tmp / "java", banner17(), 0, log);
    CwdGuard cwd(tmp.path());
    // Every value has at least one empty entry, which shells treat as the working directory; the
    // last one also names a folder that does not exist.
    for (std::string value : {"", ":", "::", ":/nonexistent-dir"}) {
        EnvGuard path("PATH", value);
        EXPECT_FALSE(java::probe("java")) << value;
        java::Search s = java::Search::from_environment();
        s.system_dirs = {};
        // Every candidate must be absolute, so no relative name could ever resolve against the
        // working directory.
        for (const auto& c : java::candidates({}, s)) EXPECT_TRUE(c.is_absolute()) << value << ": " << c;
        EXPECT_TRUE(java::detect({}, s).empty()) << value;
    }
    // The log never appearing proves that neither probe nor detect ran the fake.
    EXPECT_FALSE(fs::exists(log));
}

TEST(JavaProbe, ASleepingJavaGivesNoneAtTheLimitAndLeavesNoChild) {
    testutil::TempDir tmp;
    fs::path pid_file = tmp / "pid";
    fs::path java = tmp / "java";
    // The script starts a background sleep, records its pid, prints a good banner, then waits on
    // the child, so it never exits within the limit even though the banner is already out.
    testutil::write_file(
        java, "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\necho '" + banner17() + "' >&2\nwait\n");
    ::chmod(java.c_str(), 0755);
    auto start = std::chrono::steady_clock::now();
    // Long enough for the script to have started its child and written its pid on a busy machine.
    EXPECT_FALSE(java::probe(java, std::chrono::seconds(2)));
    // 20 seconds is below the child's 30 second sleep, so passing shows probe did not wait for the
    // background child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The recorded child must be gone too, so probe has to end the script's children, not only the
    // script.
    pid_t sleeper = std::stoi(testutil::read_file(pid_file));
    EXPECT_TRUE(testutil::process_gone(sleeper));
}

TEST(JavaDetect, OneFileThroughJavaHomeAndPathIsProbedOnceCanonically) {
    // A canonical temp root lets paths built here compare equal to the canonical paths detect
    // reports.
    testutil::TempDir tmp(testutil::canonical);
    fs::path log = tmp / "runs.log";
    fake_java(tmp / "jdk" / "bin" / "java", banner17(), 0, log);
    fs::create_directory_symlink(tmp / "jdk" / "bin", tmp / "alias");
    java::Search s = empty_search();
    s.java_home = (tmp / "jdk").string();
    // The symlinked alias comes first in PATH, yet the expected path is the real one under jdk:
    // detect canonicalises each candidate before de-duplicating.
    s.path = (tmp / "alias").string() + ":" + (tmp / "jdk" / "bin").string();
    auto found = java::detect({}, s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, tmp / "jdk" / "bin" / "java");
    EXPECT_EQ(found[0].banner, banner17());
    // The run log shows one file reached through three routes was executed once.
    EXPECT_EQ(runs_logged(log), 1u);
}

TEST(JavaDetect, ExtraRootsTwoLevelsDeepAndNoLinkedDirectories) {
    testutil::TempDir tmp(testutil::canonical);
    fs::path runtimes = tmp / "runtimes";
    fs::path log = tmp / "runs.log";
    fake_java(runtimes / "linux" / "java-runtime-gamma" / "bin" / "java", banner17(), 0, log);
    fake_java(runtimes / "direct" / "jre.bundle/Contents/Home/bin/java", banner_of_major(8), 0, log);
    fake_java(runtimes / "a" / "b" / "c" / "bin" / "java", banner_of_major(21), 0, log);  // three levels: not found
    // Both links point at folders that exist ("dangling-dir" included). Directory links are
    // skipped, so "linked" does not reach the gamma runtime a second time.
    fs::create_directory_symlink(runtimes / "linux", runtimes / "linked");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", runtimes / "dangling-dir");

    auto children = java::glob_dirs(runtimes);
    std::sort(children.begin(), children.end());
    // Sorting first means the test does not depend on listing order.
    EXPECT_EQ(children, (std::vector<fs::path>{runtimes / "a", runtimes / "direct", runtimes / "linux"}));
    EXPECT_TRUE(java::glob_dirs(tmp / "missing").empty());
    // A root that is a regular file gives no children instead of an error.
    EXPECT_TRUE(java::glob_dirs(log).empty());

    // Roots are searched two levels deep: linux/java-runtime-gamma/bin/java and the
    // direct/jre.bundle/Contents/Home/bin/java layout are found, while a/b/c/bin/java is one level
    // too deep.
    auto found = java::detect({runtimes}, empty_search());
    EXPECT_EQ(majors_of(found), (std::vector<uint32_t>{8, 17}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].path, runtimes / "linux" / "java-runtime-gamma" / "bin" / "java");
    // Two runs: the nested-too-deep java and the linked folder were never probed.
    EXPECT_EQ(runs_logged(log), 2u);
}

// Results are sorted by major, and installs with the same major keep PATH order. A failing exit
// with a good banner is kept, an error banner is dropped and a missing folder is skipped.
TEST(JavaDetect, SortedByMajorInDiscoveryOrderFailuresKept) {
    testutil::TempDir tmp(testutil::canonical);
    fake_java(tmp / "one" / "java", banner17());
    fake_java(tmp / "two" / "java", banner_of_major(8));
    fake_java(tmp / "three" / "java", banner17(), 1);  // a failing exit with a good banner
    fake_java(tmp / "four" / "java", "Error: could not create the Java Virtual Machine.");
    java::Search s = empty_search();
    s.path = (tmp / "one").string() + ":" + (tmp / "two").string() + ":" + (tmp / "missing").string() + ":" +
             (tmp / "three").string() + ":" + (tmp / "four").string();
    auto found = java::detect({}, s);
    // One and three are both 17 and keep PATH order (one before three), so the sort is stable.
    EXPECT_EQ(majors_of(found), (std::vector<uint32_t>{8, 17, 17}));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, tmp / "two" / "java");
    EXPECT_EQ(found[1].path, tmp / "one" / "java");
    EXPECT_EQ(found[2].path, tmp / "three" / "java");
}

TEST(JavaDetect, FindsDebiansOpenJdk17) {
    // Needs a system JDK 17 at kSystemJdk17; without it the test fails here instead of reporting a
    // misleading count.
    ASSERT_TRUE(fs::exists(kSystemJdk17)) << "Debian's OpenJDK 17 is expected under /usr/lib/jvm";
    java::Search s;  // the real system directories, nothing from the environment
    auto found = java::detect({}, s);
    // detect reports canonical paths, so the expected path is canonicalised the same way.
    fs::path real = fs::canonical(kSystemJdk17);
    size_t matches = 0;
    for (const auto& j : found) {
        if (j.path != real) continue;
        ++matches;
        EXPECT_EQ(j.major, 17u);
        EXPECT_TRUE(j.banner.starts_with("openjdk version \"17")) << j.banner;
    }
    // The java-1.17.0-openjdk-amd64 link adds no second entry.
    EXPECT_EQ(matches, 1u);
}

// ---- the runtime index and manifest ----

TEST(JavaRecords, PlatformKeys) {
    struct Case {
        std::string name, arch, key;
    };
    // Linux maps every arch to "linux" except x86, which gives "linux-i386". Windows has a key per
    // arch. On osx only the spelling "arm64" gives "mac-os-arm64", while "aarch64" and x86_64 give
    // "mac-os". Any other name, including "Linux" with a capital L, falls back to plain "linux"
    // whatever the arch.
    const Case cases[] = {
        {"linux", "x86_64", "linux"},
        {"linux", "x86", "linux-i386"},
        {"linux", "arm64", "linux"},
        {"windows", "x86", "windows-x86"},
        {"windows", "arm64", "windows-arm64"},
        {"windows", "x86_64", "windows-x64"},
        {"osx", "arm64", "mac-os-arm64"},
        {"osx", "aarch64", "mac-os"},
        {"osx", "x86_64", "mac-os"},
        {"freebsd", "x86", "linux"},
        {"Linux", "x86", "linux"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(java::runtime_platform({c.name, c.arch, "10.0"}), c.key) << c.name << " " << c.arch;
    }
    // The expectation only holds on a Linux host that is not x86.
    EXPECT_EQ(java::runtime_platform(version::Platform::current()), "linux");
}

TEST(JavaRecords, IndexEntryLookup) {
    // The index maps platform to component to an array whose first element is the entry.
    // jre-legacy's broken second element never matters, and alpha shows an entry given as an array
    // is read by position, the manifest's url coming third.
    auto index = json::parse(R"({
        "linux": {
            "java-runtime-gamma": [],
            "java-runtime-delta": {"not": "an array"},
            "jre-legacy": [{"availability": {"group": 1}, "manifest": {"url": "https://x/m.json"},
                            "version": {"name": "8u51", "released": "2015"}}, {"broken": true}],
            "java-runtime-alpha": [[[null, null, "https://x/a.json"], ["16"]]],
            "java-runtime-beta": [{"version": {"name": "1"}}]
        },
        "windows-x64": {"java-runtime-gamma": [{"manifest": {"url": "u", "sha1": "ab", "size": 3}, "version": {"name": "17"}}]}
    })");
    // An empty array, a value that is not an array and an absent component all give the same "no …
    // for …" error.
    for (std::string component : {"java-runtime-gamma", "java-runtime-delta", "java-runtime-epsilon"}) {
        EXPECT_EQ(error_text([&] { java::index_entry(index, "linux", component); }), "no " + component + " for linux");
    }
    EXPECT_EQ(error_text([&] { java::index_entry(index, "mac-os", "jre-legacy"); }), "no jre-legacy for mac-os");
    // A root that is not an object gives the same lookup error instead of a type error.
    EXPECT_EQ(error_text([&] { java::index_entry(json::parse("[1]"), "linux", "jre-legacy"); }),
              "no jre-legacy for linux");
    // When the first element exists but lacks a field, the record error surfaces as is rather than
    // being turned into "no … for …".
    EXPECT_EQ(error_text([&] { java::index_entry(index, "linux", "java-runtime-beta"); }), "missing field `manifest`");

    auto legacy = java::index_entry(index, "linux", "jre-legacy");
    EXPECT_EQ(legacy.manifest.url, "https://x/m.json");
    // sha1 and size are optional; when absent they stay empty instead of defaulting to a value.
    EXPECT_FALSE(legacy.manifest.sha1);
    EXPECT_FALSE(legacy.manifest.size);
    EXPECT_EQ(legacy.version.name, "8u51");
    EXPECT_EQ(java::index_entry(index, "linux", "java-runtime-alpha").manifest.url, "https://x/a.json");
    auto win = java::index_entry(index, "windows-x64", "java-runtime-gamma");
    EXPECT_EQ(win.manifest.sha1, "ab");
    EXPECT_EQ(win.manifest.size, 3u);
}

TEST(JavaRecords, ManifestEntriesAndTheirErrors) {
    struct Case {
        std::string files;
        std::string error;  // how the message begins
    };
    // The smallest valid downloads object, reused so each case breaks exactly one thing.
    const std::string raw = R"("downloads":{"raw":{"url":"https://u/a"}})";
    // Entry errors: the type tag is case-sensitive and must be a string; any field repeated inside
    // one entry is rejected; a file needs downloads.raw.url; executable must be a boolean; a link
    // needs a target; an entry must be an object; and a bad entry after a good one still fails.
    const Case cases[] = {
        {R"({"a":{"type":"File",)" + raw + "}}", "unknown variant `File`, expected one of `directory`, `file`, `link`"},
        {R"({"a":{"type":"symlink","target":"x"}})", "unknown variant `symlink`"},
        {R"({"a":{"type":3}})", "invalid type: integer `3`, expected a string"},
        {R"({"a":{)" + raw + "}}", "missing field `type`"},
        {R"({"a":{"type":"file","type":"file",)" + raw + "}}", "duplicate field `type`"},
        {R"({"a":{"type":"file",)" + raw + "," + raw + "}}", "duplicate field `downloads`"},
        {R"({"a":{"type":"link","target":"x","target":"y"}})", "duplicate field `target`"},
        {R"({"a":{"type":"file"}})", "missing field `downloads`"},
        {R"({"a":{"type":"file","downloads":{"lzma":{"url":"x"}}}})", "missing field `raw`"},
        {R"({"a":{"type":"file","downloads":{"raw":{"sha1":"x"}}}})", "missing field `url`"},
        {R"({"a":{"type":"file","executable":"yes",)" + raw + "}}", "invalid type: string \"yes\", expected a boolean"},
        {R"({"a":{"type":"link"}})", "missing field `target`"},
        {R"({"a":["file"]})", "invalid type: sequence, expected internally tagged enum RuntimeFile"},
        {R"({"a":{"type":"directory"},"b":5})", "invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        std::string text = error_text([&] { java::RuntimeManifest::parse("{\"files\":" + c.files + "}"); });
        // Only the start is compared, so text the parser appends after the message, such as a
        // position, does not matter.
        EXPECT_TRUE(text.starts_with(c.error)) << c.files << "\n  gave: " << text;
    }
    // The same rules hold one level up: files is required, must appear once, and nothing but
    // whitespace may follow the object.
    EXPECT_TRUE(error_text([] { java::RuntimeManifest::parse("{}"); }).starts_with("missing field `files`"));
    EXPECT_TRUE(
        error_text([] { java::RuntimeManifest::parse("{\"files\":{}} x"); }).starts_with("trailing characters"));
    EXPECT_TRUE(error_text([] {
                    java::RuntimeManifest::parse("{\"files\":{},\"files\":{}}");
                }).starts_with("duplicate field `files`"));
}

TEST(JavaRecords, ManifestTreeAndItsJobs) {
    // Fields a kind does not use are not checked ("downloads" and "executable" on a directory),
    // lzma downloads and the unknown top-level "other" are ignored, a null executable reads as
    // false, and trailing whitespace is allowed. A repeated path, unlike a repeated field, is not
    // an error.
    auto m = java::RuntimeManifest::parse(R"({"files": {
        "bin": {"type": "directory", "downloads": "ignored", "executable": 7},
        "bin/java": {"downloads": {"lzma": {"url": "https://u/java.lzma"},
                                   "raw": {"sha1": "AB12", "size": 5, "url": "https://u/java"}},
                     "executable": true, "type": "file"},
        "lib/a": {"type": "file", "downloads": {"raw": {"url": "https://u/a"}}},
        "lib/b": {"type": "link", "target": "nothing"},
        "lib/b": {"type": "file", "downloads": {"raw": {"url": "https://u/b"}}, "executable": null},
        "legal/x": {"target": "../../lib/a", "type": "link"},
        "lib/dup": {"type": "file", "downloads": {"raw": {"url": "https://u/a"}}}
    }, "other": 1} )");
    // Seven keys but six entries: the two "lib/b" lines collapse to one.
    ASSERT_EQ(m.files.size(), 6u);
    EXPECT_EQ(m.files.at("bin").kind, RuntimeFile::Kind::Directory);
    const auto& java = m.files.at("bin/java");
    EXPECT_EQ(java.kind, RuntimeFile::Kind::File);
    EXPECT_TRUE(java.executable);
    EXPECT_EQ(java.downloads.raw.sha1, "AB12");
    const auto& a = m.files.at("lib/a");
    EXPECT_FALSE(a.executable);
    EXPECT_FALSE(a.downloads.raw.sha1);
    EXPECT_FALSE(a.downloads.raw.size);
    EXPECT_EQ(m.files.at("lib/b").kind, RuntimeFile::Kind::File);  // a repeated path keeps the last
    EXPECT_EQ(m.files.at("legal/x").target, "../../lib/a");

    // 4 files (two share a URL), 1 directory, 1 link: a job per file.
    auto jobs = java::jobs_of(m.files);
    ASSERT_EQ(jobs.size(), 4u);
    size_t with_hash = 0;
    // Jobs are matched by URL, so the test does not depend on job order.
    for (const auto& j : jobs) {
        if (j.url == "https://u/java") {
            EXPECT_EQ(j.sha1, "AB12");
            EXPECT_EQ(j.size, 5u);
            ++with_hash;
        } else {
            EXPECT_FALSE(j.sha1);
            EXPECT_FALSE(j.size);
        }
    }
    EXPECT_EQ(with_hash, 1u);

    // The factory form is file(url, sha1, executable), used here to check jobs_of on a map built
    // in code rather than parsed.
    std::map<std::string, RuntimeFile> files = {
        {"d", RuntimeFile::directory()},          {"f1", RuntimeFile::file("https://u/1")},
        {"f2", RuntimeFile::file("https://u/2")}, {"f3", RuntimeFile::file("https://u/3", "aa", true)},
        {"l", RuntimeFile::link("f1")},
    };
    // Three files give three jobs; the directory and the link add none.
    EXPECT_EQ(java::jobs_of(files).size(), 3u);
    EXPECT_TRUE(java::jobs_of({}).empty());
}

// ---- layout ----

namespace {

struct Layout {
    // Members initialise in declaration order, so tmp must stay first: store and dir are both
    // built from it.
    testutil::TempDir tmp{testutil::canonical};
    store::Store store{tmp / "store"};
    fs::path dir = tmp / "runtimes" / "linux" / "java-runtime-gamma";

    static std::string url(const std::string& name) { return "https://piston-data.mojang.com/v1/objects/" + name; }
    // Puts a file into the store under its URL with the given permission bits.
    std::string stored(const std::string& name, const std::string& body, mode_t mode = 0644) {
        // path_for returns an optional, dereferenced here because url always builds a URL the
        // store carries.
        fs::path p = *store.path_for(url(name));
        testutil::write_file(p, body);
        ::chmod(p.c_str(), mode);
        return url(name);
    }
    void lay_out(const std::map<std::string, RuntimeFile>& files) { java::materialise(files, store, dir); }
};

}  // namespace

TEST(JavaLayout, LinksFilesAddsExecuteBitsAndMakesLinks) {
    Layout t;
    std::string java = t.stored("java", "#!/bin/sh\n", 0644);
    std::string tool = t.stored("tool", "tool", 0664);
    std::string data = t.stored("data", "data", 0640);
    // Each entry kind appears once, plus a file whose URL was never put in the store.
    t.lay_out({
        {"conf/security", RuntimeFile::directory()},
        {"bin/java", RuntimeFile::file(java, std::nullopt, true)},
        {"lib/tool", RuntimeFile::file(tool, std::nullopt, true)},
        {"lib/data", RuntimeFile::file(data)},
        {"legal/java.base/LICENSE", RuntimeFile::link("../../lib/data")},
        {"lib/gone", RuntimeFile::file(Layout::url("never-downloaded"))},  // not in the store: skipped
    });
    EXPECT_TRUE(fs::is_directory(t.dir / "conf/security"));
    // Execute bits follow the read bits: 0644 becomes 0755 and 0664 becomes 0775, while a
    // non-executable file keeps its 0640.
    EXPECT_EQ(testutil::file_mode(t.dir / "bin/java"), 0755u);
    EXPECT_EQ(testutil::file_mode(t.dir / "lib/tool"), 0775u);
    EXPECT_EQ(testutil::file_mode(t.dir / "lib/data"), 0640u);
    // An executable is a copy of its own: making it executable never touches the store's file, which
    // instances share by hard links.
    struct stat a {
    }, b{};
    ::stat((t.dir / "bin/java").c_str(), &a);
    ::stat(t.store.path_for(java)->c_str(), &b);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(testutil::read_file(t.dir / "bin/java"), "#!/bin/sh\n");
    EXPECT_EQ(testutil::file_mode(*t.store.path_for(java)), 0644u);
    // The link target is written as given, relative, and reading through it reaches lib/data.
    EXPECT_EQ(fs::read_symlink(t.dir / "legal/java.base/LICENSE"), "../../lib/data");
    EXPECT_EQ(testutil::read_file(t.dir / "legal/java.base/LICENSE"), "data");
    // A file missing from the store is skipped without an error.
    EXPECT_FALSE(fs::exists(t.dir / "lib/gone"));
    EXPECT_EQ(java::binary_in(t.dir), t.dir / "bin/java");

    // materialise throws with the URL in the message when a file's URL has no place in the store.
    EXPECT_EQ(error_text([&] {
                  t.lay_out({{"x", RuntimeFile::file("ftp://elsewhere/x")}});
              }),
              "ftp://elsewhere/x is not a store-carried URL");
}

// A folder left where an entry goes is removed whole however deep it is, with few descriptors to
// spare.
TEST(JavaLayout, AFolderDeeperThanTheDescriptorLimitGivesWayToItsEntry) {
    Layout t;
    std::string java = t.stored("java", "#!/bin/sh\n");
    std::string text;
    // The descriptor limit is lowered to 16, and the chain is made limit + 64 folders deep, so
    // holding a descriptor per level while removing it would run out.
    testutil::with_descriptor_limit(16, [&](size_t limit) {
        testutil::make_folder_chain(t.dir / "bin" / "java", limit + 64);
        text = error_text([&] { t.lay_out({{"bin/java", RuntimeFile::file(java, std::nullopt, true)}}); });
    });
    EXPECT_EQ(text, testutil::kNoError);
    // symlink_status makes sure a regular file now stands there, not a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.dir / "bin/java")));
    EXPECT_EQ(testutil::read_file(t.dir / "bin/java"), "#!/bin/sh\n");
    // Nothing of the old chain remains beside the new entry.
    EXPECT_EQ(testutil::dir_names(t.dir / "bin"), std::vector<std::string>{"java"});
}

TEST(JavaLayout, RefusesPathsAndLinksLeadingOut) {
    Layout t;
    std::string body = t.stored("payload", "payload");
    fs::path outside = t.tmp / "outside";
    fs::create_directories(outside);
    fs::create_directories(t.dir);
    struct Case {
        std::string path;
        RuntimeFile entry;
    };
    // Refused: absolute paths, ".." climbing above the runtime folder, and link targets that are
    // absolute or resolve outside it, including through "out". Paths starting with "out" instead
    // pass once the link is removed.
    const Case cases[] = {
        {"/abs", RuntimeFile::file(body)},
        {(outside / "abs-file").string(), RuntimeFile::file(body)},
        {"../x", RuntimeFile::file(body)},
        {"lib/../../x", RuntimeFile::directory()},
        // "out" is a link left by somebody else to a folder outside.
        {"out/x", RuntimeFile::file(body)},
        {"out/deeper/x", RuntimeFile::link("y")},
        {"out", RuntimeFile::directory()},
        {"abs-link", RuntimeFile::link(outside.string())},
        {"lib/escaping", RuntimeFile::link("../../x")},
        {"lib/via-out", RuntimeFile::link("../out/x")},
    };
    // "out" is recreated for every case because a passing case removes it.
    for (const auto& c : cases) {
        fs::remove_all(t.dir / "out");
        fs::create_directory_symlink(outside, t.dir / "out");
        std::string text = error_text([&] { t.lay_out({{c.path, c.entry}}); });
        // The link is deleted rather than followed, so the entry lands inside the runtime folder.
        if (c.path.starts_with("out")) {
            // A link on the way to an entry is no part of the runtime: it goes, what it leads to stays.
            EXPECT_EQ(text, testutil::kNoError) << c.path;
            EXPECT_FALSE(fs::is_symlink(t.dir / "out")) << c.path;
            continue;
        }
        // A refusal names the offending path in its message, checked on the next line.
        EXPECT_TRUE(text.starts_with("refusing the runtime")) << c.path << ": " << text;
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
    }
    // The folder behind "out" stays empty after all cases, so nothing was ever written through the
    // link.
    EXPECT_TRUE(testutil::dir_names(outside).empty());
    // Neither escape target was created, one and two levels above the runtime folder.
    EXPECT_FALSE(fs::exists(t.tmp / "x"));
    EXPECT_FALSE(fs::exists(t.tmp / "runtimes" / "linux" / "x"));
}

TEST(JavaLayout, ReplacesWhateverStandsInAnEntrysPlace) {
    Layout t;
    std::string fresh = t.stored("fresh", "fresh bytes");
    fs::path outside = t.tmp / "outside";
    fs::create_directories(t.dir / "bin");
    fs::create_directories(outside);
    testutil::write_file(outside / "kept", "kept");
    // One link points at nothing and one at a real file outside, so both replacement cases are
    // covered.
    fs::create_symlink(outside / "never-written", t.dir / "bin" / "dangling");
    fs::create_symlink(outside / "kept", t.dir / "bin" / "pointing");
    testutil::write_file(t.dir / "lib" / "was-file", "old");
    fs::create_directories(t.dir / "lib" / "was-dir");
    t.lay_out({
        {"bin/dangling", RuntimeFile::file(fresh)},
        {"bin/pointing", RuntimeFile::file(fresh)},
        {"lib/was-file", RuntimeFile::link("../bin/pointing")},
    });
    // Both links become regular files holding the new bytes, rather than being written through.
    for (const char* p : {"bin/dangling", "bin/pointing"}) {
        EXPECT_FALSE(fs::is_symlink(t.dir / p)) << p;
        EXPECT_EQ(testutil::read_file(t.dir / p), "fresh bytes");
    }
    // The dangling target was never created and the pointed-to file kept its contents, so the old
    // links were removed, not followed.
    EXPECT_FALSE(fs::exists(outside / "never-written"));
    EXPECT_EQ(testutil::read_file(outside / "kept"), "kept");
    // A regular file standing where a link goes is replaced by the link.
    EXPECT_EQ(fs::read_symlink(t.dir / "lib" / "was-file"), "../bin/pointing");

    // A folder in a link's place goes with what it holds.
    testutil::write_file(t.dir / "lib" / "was-dir" / "inner", "old");
    // Removing the old folder with its contents is not an error.
    EXPECT_EQ(error_text([&] { t.lay_out({{"lib/was-dir", RuntimeFile::link("x")}}); }), testutil::kNoError);
    EXPECT_EQ(fs::read_symlink(t.dir / "lib" / "was-dir"), "x");
}

TEST(JavaLayout, BinaryInFallsBackToTheBundle) {
    testutil::TempDir tmp;
    // With no bin/java, binary_in returns the bundle path even though nothing exists there.
    EXPECT_EQ(java::binary_in(tmp.path()), tmp / "jre.bundle/Contents/Home/bin/java");
    // A folder named bin/java does not count, so the bundle path is still chosen.
    fs::create_directories(tmp / "bin" / "java");  // a directory is no executable
    EXPECT_EQ(java::binary_in(tmp.path()), tmp / "jre.bundle/Contents/Home/bin/java");
}

TEST(JavaProbe, TheRealJdkUnderJavaToolOptions) {
    ASSERT_TRUE(fs::exists(kSystemJdk17));
    // The JVM then says "Picked up JAVA_TOOL_OPTIONS: …" before its version line.
    EnvGuard options("JAVA_TOOL_OPTIONS", "-Xss2m");
    // The real JVM prints the options notice before its version line, so this checks banner
    // skipping end to end with the real JDK.
    auto probed = java::probe(kSystemJdk17);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->major, 17u);
    // The path is reported exactly as passed, not canonicalised.
    EXPECT_EQ(probed->path, kSystemJdk17);
    EXPECT_TRUE(probed->banner.starts_with("openjdk version \"17")) << probed->banner;
}

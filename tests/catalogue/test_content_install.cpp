/*
 * Exercises the modrinth_install command end to end over a fake catalogue and a fake CDN. Each
 * test builds its own Install fixture, serves build files, calls the command, and checks four
 * things: the instance folders, the download store, the instance_content and
 * instance_content_requirements rows, and the recorded events. The cases cover hard-linked
 * placement, reinstalls that make no requests, and replacement of older files and ".disabled"
 * twins. They also cover checks after download that must leave everything unchanged, size caps,
 * refused names and addresses, links at the target, concurrent installs, copies across file
 * systems, and old rows whose names reach no file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "catalogue/content_install.hpp"
#include "fake_catalogue.hpp"
#include "fake_mirror.hpp"

using namespace launcher_lib;
using modrinth::Kind;
using testutil::BuildSpec;
using testutil::cdn_url;
using testutil::CdnFile;
using testutil::error_text;
using testutil::inode;
using testutil::kCdn;
using testutil::read_file;
using testutil::write_file;
namespace fs = std::filesystem;

namespace {

// A stored ZIP holding pack.mcmeta and one data entry, which the checks accept as a datapack; the
// same ZIP without pack.mcmeta is the refused case in ChecksAfterTheDownloadsChangeNothing.
const std::string kPack = testutil::stored_zip({{"pack.mcmeta", R"({"pack":{"pack_format":15}})"}, {"data/x/a", "1"}});

// A Fabric 1.20.1 instance over the fake catalogue.
struct Install : testutil::Catalogue {
    int64_t id = 0;
    fs::path dir;
    // An empty store path keeps the Catalogue default; AStoreOnAnotherFileSystemGivesCopies passes
    // a path on another file system.
    explicit Install(fs::path store = {}) : Catalogue(std::move(store)) {
        id = instance("1.20.1", "fabric");
        dir = instance_dir(id);
    }
    // A build of `project` whose one file the CDN serves.
    BuildSpec build(const std::string& project, const std::string& version, const std::string& filename,
                    const std::string& bytes, std::vector<std::string> loaders = {"fabric"},
                    const std::string& content_kind = "") {
        // The CDN serves the bytes at kCdn + "/data/<project>/<filename>", the address
        // cdn_url(project, filename) names, so the build's one file can be fetched.
        server.serve(kCdn + "/data/" + project + "/" + filename, bytes);
        // Positional fields: version, project, loaders, game versions, channel, dependencies,
        // files, a label (which the no-file error quotes), and a content kind that overrides the
        // loaders and the command's kind.
        return {version,
                project,
                std::move(loaders),
                {"1.20.1"},
                "release",
                {},
                {{cdn_url(project, filename), filename, bytes}},
                "",
                content_kind};
    }
    // Defaults give version "<project>-1", file "<project>.jar" and bytes "jar of <project>";
    // mod("A") yields A-1, A.jar, "jar of A".
    BuildSpec mod(const std::string& project, const std::string& filename = "") {
        return build(project, project + "-1", filename.empty() ? project + ".jar" : filename, "jar of " + project);
    }
    // Sends {"instanceId", "kind", "versions"} with the builds serialised by builds_json, and
    // returns the command's Answer unparsed so callers can check failures.
    commands::Answer install(const std::string& kind, const std::vector<BuildSpec>& builds) {
        return call("modrinth_install", fmt::format(R"({{"instanceId":{},"kind":"{}","versions":{}}})", id, kind,
                                                    testutil::builds_json(builds)));
    }
    // Dereferences the store's path for the first file's URL without a check, so it is only meant
    // for addresses the store carries.
    fs::path store_of(const BuildSpec& b) { return *app().fetcher.store.path_for(b.files.at(0).url); }
    fs::path in(const std::string& folder, const std::string& name) const { return dir / folder / name; }

    // Rows as "a|b|c", sorted.
    std::vector<std::string> rows(const std::string& sql) {
        auto g = app().db->lock();
        auto st = g->prepare(sql);
        std::vector<std::string> out;
        while (st.step()) {
            std::string row;
            // Joins up to four columns and stops at the first NULL, so a three-column query gives
            // "R|A|0" and a content row gives "mod|A.jar|A|A-1".
            for (int i = 0; i < 4 && st.type(i) != SQLITE_NULL; ++i) row += (i ? "|" : "") + st.text(i);
            out.push_back(row);
        }
        // Sorting makes comparisons independent of the order SQLite returns rows.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> content() {
        return rows("SELECT kind, filename, project_id, version_id FROM instance_content");
    }
    std::vector<std::string> requirements() {
        return rows("SELECT root_project, project_id, explicit FROM instance_content_requirements");
    }
    void exec(const std::string& sql) {
        auto g = app().db->lock();
        g->exec(sql);
    }
    void record(const std::string& kind, const std::string& file, const std::string& project) {
        auto g = app().db->lock();
        // Inserts a content row whose version is 'old', which content() shows as the fourth field,
        // e.g. "mod|old.jar|A|old"; the row is written straight to the table with no file behind
        // it.
        g->prepare("INSERT INTO instance_content VALUES (?1, ?2, ?3, ?4, 'old', '0', 0)")
            .bind(1, id)
            .bind(2, kind)
            .bind(3, file)
            .bind(4, project)
            .run();
    }
    std::vector<std::string> names(const commands::Answer& a) {
        // On a failed answer the failure is recorded and an empty list is returned, so the
        // caller's comparison still runs and reports the mismatch.
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? json::from_value<std::vector<std::string>>(json::parse(a.text)) : std::vector<std::string>{};
    }
};

using Names = std::vector<std::string>;

TEST(ContentInstall, APlanIsPlacedByHardLinksWithItsRecords) {
    Install t;
    auto a = t.mod("A"), b = t.mod("B"), r = t.mod("R");
    // R is the last build and so the root; it requires A and B, which makes them its dependencies
    // in the plan.
    r.deps = {{"A", "", "required"}, {"B", "", "required"}};
    // Seeds one requirement row of root R that the plan drops (X) and one of another root Q, to
    // show the install rewrites only R's rows.
    t.exec(
        fmt::format("INSERT INTO instance_content_requirements VALUES ({0}, 'R', 'X', 0), ({0}, 'Q', 'A', 0)", t.id));

    EXPECT_EQ(t.names(t.install("mod", {a, b, r})), (Names{"A.jar", "B.jar", "R.jar"}));
    for (const auto& build : {a, b, r})
        EXPECT_EQ(inode(t.in("mods", build.files[0].filename)), inode(t.store_of(build)));
    EXPECT_EQ(t.content(), (Names{"mod|A.jar|A|A-1", "mod|B.jar|B|B-1", "mod|R.jar|R|R-1"}));
    // R's old row to X is gone, Q's row stays, A and B are non-explicit requirements of R, and R
    // lists itself with explicit = 1.
    EXPECT_EQ(t.requirements(), (Names{"Q|A|0", "R|A|0", "R|B|0", "R|R|1"}));

    auto events = t.recorder->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, "install:progress");
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{
                                 "install:done", R"({"cached":0,"fetched":3,"bytes":0,"failures":[]})"}));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "install:done"; }), 1);
}

TEST(ContentInstall, AReinstallAsksForNothingAndRefreshesTheRecords) {
    Install t;
    auto a = t.mod("A"), r = t.mod("R");
    ASSERT_EQ(t.names(t.install("mod", {a, r})), (Names{"A.jar", "R.jar"}));
    // Zeroing installed_at lets the check below see that a reinstall stamps each record again.
    t.exec("UPDATE instance_content SET installed_at = 0");
    t.server.clear_log();
    EXPECT_EQ(t.names(t.install("mod", {a, r})), (Names{"A.jar", "R.jar"}));
    // With every file already in the store, the second install makes no request at all.
    EXPECT_TRUE(t.server.requests().empty());
    EXPECT_EQ(t.rows("SELECT filename FROM instance_content WHERE installed_at > 0"), (Names{"A.jar", "R.jar"}));
    EXPECT_EQ(t.requirements(), (Names{"R|A|0", "R|R|1"}));
}

TEST(ContentInstall, OlderFilesAndDisabledTwinsOfTheProjectGo) {
    Install t;
    auto v1 = t.mod("A", "a-1.jar");
    ASSERT_TRUE(t.install("mod", {v1}).ok);

    // Installed again while disabled: the file comes back under its name, the twin goes.
    fs::rename(t.in("mods", "a-1.jar"), t.in("mods", "a-1.jar.disabled"));
    ASSERT_TRUE(t.install("mod", {v1}).ok);
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), Names{"a-1.jar"});

    // A newer build under a new name: the old file, its twin and its record go.
    write_file(t.in("mods", "a-1.jar.disabled"), "twin");
    auto v2 = t.build("A", "A-2", "a-2.jar", "newer jar");
    EXPECT_EQ(t.names(t.install("mod", {v2})), Names{"a-2.jar"});
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), Names{"a-2.jar"});
    // The old record is replaced, so the project keeps one row.
    EXPECT_EQ(t.content(), Names{"mod|a-2.jar|A|A-2"});
}

TEST(ContentInstall, AFileOfTheSameNameWithOtherBytesIsReplaced) {
    Install t;
    auto v1 = t.build("A", "A-1", "a.jar", "first bytes");
    ASSERT_TRUE(t.install("mod", {v1}).ok);
    auto v2 = t.build("A", "A-2", "a.jar", "second bytes");
    // A new URL gives v2 its own store path, so both byte versions live in the store side by side.
    v2.files[0].url = cdn_url("A", "2/a.jar");
    t.server.serve(kCdn + "/data/A/2/a.jar", "second bytes");
    ASSERT_TRUE(t.install("mod", {v2}).ok);
    EXPECT_EQ(read_file(t.in("mods", "a.jar")), "second bytes");
    // The folder file now links to v2's store copy while v1's store copy keeps its bytes.
    EXPECT_EQ(inode(t.in("mods", "a.jar")), inode(t.store_of(v2)));
    EXPECT_EQ(read_file(t.store_of(v1)), "first bytes");
    EXPECT_EQ(t.content(), Names{"mod|a.jar|A|A-2"});

    // A copy with the build's own bytes is kept as it is.
    fs::remove(t.in("mods", "a.jar"));
    // A fresh file holding the right bytes has its own inode; the check below shows the install
    // leaves it rather than relinking it.
    write_file(t.in("mods", "a.jar"), "second bytes");
    auto before = inode(t.in("mods", "a.jar"));
    ASSERT_TRUE(t.install("mod", {v2}).ok);
    EXPECT_EQ(inode(t.in("mods", "a.jar")), before);
}

TEST(ContentInstall, AModInstalledAgainAsADatapackLeavesTheModsFolder) {
    Install t;
    auto as_mod = t.mod("P", "p.jar");
    ASSERT_TRUE(t.install("mod", {as_mod}).ok);
    // A twin of the mod file, plus a datapack row under another kind name for the same project,
    // set up the switch of kind.
    write_file(t.in("mods", "p.jar.disabled"), "twin");
    t.record("datapack:w", "p.zip", "P");
    // The "datapack" loader places P into datapacks.
    auto as_pack = t.build("P", "P-2", "p.zip", kPack, {"datapack"});
    EXPECT_EQ(t.names(t.install("datapack", {as_pack})), Names{"p.zip"});
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), Names{});
    EXPECT_EQ(read_file(t.in("datapacks", "p.zip")), kPack);
    // The mods file and its twin go, the "datapack:w" row is kept, and a new "datapack" row is
    // added.
    EXPECT_EQ(t.content(), (Names{"datapack:w|p.zip|P|old", "datapack|p.zip|P|P-2"}));
}

TEST(ContentInstall, TheRootAloneMayTakeTheCommandsKind) {
    Install t;
    // With no loaders, the root takes the kind the command names.
    auto bare = t.build("S", "S-1", "s.zip", "pack", {});
    EXPECT_EQ(t.names(t.install("resourcepack", {bare})), Names{"s.zip"});
    EXPECT_TRUE(fs::exists(t.in("resourcepacks", "s.zip")));
    EXPECT_EQ(t.content(), Names{"resourcepack|s.zip|S|S-1"});

    // The plan's own kind wins over the loaders and the command.
    auto tagged = t.build("T", "T-1", "t.zip", "pack", {"fabric"}, "shader");
    EXPECT_EQ(t.names(t.install("mod", {tagged})), Names{"t.zip"});
    EXPECT_TRUE(fs::exists(t.in("shaderpacks", "t.zip")));
}

TEST(ContentInstall, ChecksAfterTheDownloadsChangeNothing) {
    struct Case {
        std::string name;
        std::function<std::vector<BuildSpec>(Install&)> builds;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a dependency without a kind",
         [](Install& t) {
             // X comes first and is therefore a dependency; it has neither loaders nor a kind, and
             // only the root may borrow the command's kind.
             return std::vector<BuildSpec>{t.build("X", "X-1", "x.jar", "x", {}), t.mod("R")};
         },
         "dependency content type is unknown"},
        {"a datapack without pack.mcmeta",
         [](Install& t) {
             return std::vector<BuildSpec>{
                 t.mod("A"), t.build("D", "D-1", "d.zip", testutil::stored_zip({{"data/x/a", "1"}}), {"datapack"})};
         },
         "d.zip is not a safe datapack: pack.mcmeta is missing"},
        {"a datapack that is no archive",
         [](Install& t) {
             // The kind comes from the content kind, but the bytes are not a ZIP at all.
             return std::vector<BuildSpec>{t.build("D", "D-1", "d.zip", "not a zip", {"fabric"}, "datapack")};
         },
         "d.zip is not a safe datapack: opening datapack ZIP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install t;
        // A pre-existing file and row that each failure must leave exactly as they were.
        t.record("mod", "old.jar", "A");
        write_file(t.in("mods", "old.jar"), "old");
        auto builds = c.builds(t);
        auto a = t.install("mod", builds);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(c.error)) << a.text;
        EXPECT_EQ(testutil::dir_names(t.dir / "mods"), Names{"old.jar"});
        // No datapacks folder shows the failing check ran before anything was placed.
        EXPECT_FALSE(fs::exists(t.dir / "datapacks"));
        EXPECT_EQ(t.content(), Names{"mod|old.jar|A|old"});
        // The fetched files remain in the store even though the install is refused.
        EXPECT_TRUE(fs::exists(t.store_of(builds.back())));  // the downloads stay in the store
        // A refused install emits no done event.
        for (const auto& [name, payload] : t.recorder->events()) EXPECT_NE(name, "install:done");
    }
}

TEST(ContentInstall, OneFailedDownloadPlacesNothing) {
    Install t;
    std::vector<BuildSpec> builds;
    for (int i = 0; i < 5; ++i) builds.push_back(t.mod(fmt::format("M{}", i)));
    // Of five builds, M2's file answers 404.
    t.server.route(kCdn + "/data/M2/M2.jar", {.mode = testutil::FakeRoute::Mode::status, .status = 404});
    auto a = t.install("mod", builds);
    EXPECT_FALSE(a.ok);
    // The message counts the failures out of all downloads and names the first failing URL.
    EXPECT_TRUE(a.text.starts_with(fmt::format("1 of 5 downloads failed, first: {}: ", cdn_url("M2", "M2.jar"))))
        << a.text;
    // Nothing is placed, not even the mods folder, and no row is written, while the other
    // downloads still reach the store.
    EXPECT_FALSE(fs::exists(t.dir / "mods"));
    EXPECT_TRUE(t.content().empty());
    EXPECT_TRUE(fs::exists(t.store_of(builds[4])));
}

// A build's file whose record lists no size, or a size of 0, is held to the cap of files; with a
// size of 0 and the right hash the file is placed. A listed size shorter than the file still fails.
TEST(ContentInstall, AFileWithoutASizeIsHeldToTheFileCap) {
    using testutil::FakeRoute;
    // The endless route streams 16384-byte chunks up to 64 MiB and the gzip route a 16 MiB run of
    // 'x'; both go far past the 64 KiB cap set below.
    const FakeRoute endless{.mode = FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20};
    const FakeRoute run_on{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, 'x')};
    struct Case {
        const char* name;
        std::optional<uint64_t> size;
        // Together with size, says whether the file record lists a size, so a listed 0 and no size
        // are tested apart.
        bool sized;
        std::optional<FakeRoute> body;  // none: the file itself
        std::string error;              // after "size mismatch for {store path}: "; empty: placed
    };
    const Case cases[] = {
        {"no size, endless", std::nullopt, false, endless, "expected at most 65536 bytes, got more"},
        {"no size, a gzip run-on", std::nullopt, false, run_on, "expected at most 65536 bytes, got more"},
        {"a size of 0, endless", 0, true, endless, "expected at most 65536 bytes, got more"},
        {"a size of 0, the file", 0, true, std::nullopt, ""},
        {"no size, the file", std::nullopt, false, std::nullopt, ""},
        {"a size one byte short, the file", 7, true, std::nullopt, "expected 7 bytes, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install t;
        // A 64 KiB cap, small enough that both oversized bodies cross it quickly.
        t.app().fetcher.options.file_cap = 64 * 1024;
        BuildSpec b = t.mod("M");  // "jar of M": 8 bytes
        b.files[0].size = c.size;
        b.files[0].sized = c.sized;
        if (c.body) t.server.route(kCdn + "/data/M/M.jar", *c.body);
        auto a = t.install("mod", {b});
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok) << a.text;
            if (a.ok) EXPECT_EQ(read_file(t.in("mods", "M.jar")), "jar of M");
            continue;
        }
        EXPECT_FALSE(a.ok);
        // The mismatch is reported against the store path, inside a longer error text.
        EXPECT_NE(a.text.find(fmt::format("size mismatch for {}: {}", path_text(t.store_of(b)), c.error)),
                  std::string::npos)
            << a.text;
        // A file that broke its limit is not kept in the store.
        EXPECT_FALSE(fs::exists(t.store_of(b)));
        EXPECT_FALSE(fs::exists(t.dir / "mods"));
    }
}

TEST(ContentInstall, AnEmptyListIsDoneAtOnce) {
    Install t;
    // Sends an empty versions list straight through call, bypassing install().
    auto a = t.call("modrinth_install", fmt::format(R"({{"instanceId":{},"kind":"mod","versions":[]}})", t.id));
    EXPECT_EQ(a.text, "[]");
    // Even with nothing to fetch, a single done event with all counts at zero is sent, and no
    // progress events.
    EXPECT_EQ(t.recorder->events(), (std::vector<std::pair<std::string, std::string>>{
                                        {"install:done", R"({"cached":0,"fetched":0,"bytes":0,"failures":[]})"}}));
    EXPECT_TRUE(t.requirements().empty());
}

TEST(ContentInstall, TwoBuildsOfOneProjectFailOnTheRequirementKey) {
    Install t;
    // Seeds a requirement row for root A that shows the requirement state after the failure.
    t.exec(fmt::format("INSERT INTO instance_content_requirements VALUES ({}, 'A', 'Z', 0)", t.id));
    auto v1 = t.mod("A", "a-1.jar");
    auto v2 = t.build("A", "A-2", "a-2.jar", "newer");
    // Two builds of project A; the later one, v2, is the root.
    auto a = t.install("mod", {v1, v2});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("UNIQUE constraint failed"), std::string::npos) << a.text;
    // The newer file and its content row are in place even though the command fails.
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), Names{"a-2.jar"});
    EXPECT_EQ(t.content(), Names{"mod|a-2.jar|A|A-2"});
    // The seeded requirement row is still the only one, so the requirement rows keep their earlier
    // state.
    EXPECT_EQ(t.requirements(), Names{"A|Z|0"});
}

TEST(ContentInstall, UnsafeFilesAreRefusedBeforeAnyRequest) {
    struct Case {
        std::string name;
        CdnFile file;
        // Any "{}" in the text is filled with the instance directory before comparing.
        std::string error;  // after the instance directory, for "{}"
    };
    const std::string jar = "jar";
    const std::vector<Case> cases = {
        {"a climbing name", {cdn_url("P", "x.jar"), "../x.jar", jar}, "refusing a path outside {}"},
        {"a name with a slash", {cdn_url("P", "b.jar"), "a/b.jar", jar}, "refusing a path outside {}"},
        {"dot-dot", {cdn_url("P", "d.jar"), "..", jar}, "refusing a filename that is not a plain name: "},
        {"a NUL",
         {cdn_url("P", "n.jar"), std::string("\0", 1), jar},
         "refusing a filename that is not a plain name: \\0"},
        {"a NUL inside",
         {cdn_url("P", "n.jar"), std::string("n.jar\0.bak", 10), jar},
         "refusing a filename that is not a plain name: n.jar\\0.bak"},
        {"no SHA-1", {cdn_url("P", "c.jar"), "c.jar", jar, true, std::nullopt}, "c.jar has no SHA-1 to check"},
        {"a short SHA-1", {cdn_url("P", "c.jar"), "c.jar", jar, true, "abc"}, "c.jar has no SHA-1 to check"},
        {"a host the store does not carry",
         {"https://files.example.com/c.jar", "c.jar", jar},
         "no store path for https://files.example.com/c.jar -- is its host mirrored?"},
        {"an unmirrored address with a NUL",
         {std::string("https://files.example.com/real.jar\0evil", 39), "c.jar", jar},
         "no store path for https://files.example.com/real.jar\\0evil -- is its host mirrored?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Install t;
        auto fine = t.mod("A");
        // The bad build comes last, after a fine one, to show the whole plan is refused, not only
        // the bad file.
        BuildSpec bad{"P-1", "P", {"fabric"}, {"1.20.1"}, "release", {}, {c.file}};
        EXPECT_EQ(t.install("mod", {fine, bad}).text, fmt::format(fmt::runtime(c.error), t.dir.string()));
        // No request at all shows every check runs before any download.
        EXPECT_TRUE(t.server.requests().empty());
        EXPECT_FALSE(fs::exists(t.dir / "mods"));
    }
    Install t;
    // A build with no files at all; its label "1.2.3" is what the error names.
    BuildSpec none{"P-1", "P", {"fabric"}, {"1.20.1"}, "release", {}, {}, "1.2.3"};
    EXPECT_EQ(t.install("mod", {t.mod("A"), none}).text, "1.2.3 has no downloadable file");
    EXPECT_TRUE(t.server.requests().empty());
    // An unknown instance is refused before the kind is looked at; then "mods", which is not a
    // content kind, is refused for a real instance.
    EXPECT_EQ(t.call("modrinth_install", R"({"instanceId":9,"kind":"mods","versions":[]})").text, "no instance 9");
    EXPECT_EQ(t.call("modrinth_install", fmt::format(R"({{"instanceId":{},"kind":"mods","versions":[]}})", t.id)).text,
              "mods cannot be installed into an instance");
}

TEST(ContentInstall, NothingIsWrittenThroughALinkAtTheTarget) {
    Install t;
    testutil::TempDir outside;
    auto a = t.mod("A"), b = t.mod("B");
    fs::create_directories(t.dir / "mods");
    // A.jar is a dangling link into another directory and B.jar a link to a file there.
    fs::create_symlink(outside / "dangling.jar", t.in("mods", "A.jar"));
    write_file(outside / "kept.jar", "mine");
    fs::create_symlink(outside / "kept.jar", t.in("mods", "B.jar"));
    EXPECT_EQ(t.names(t.install("mod", {a, b})), (Names{"A.jar", "B.jar"}));
    // Nothing appears in the other directory and kept.jar keeps its bytes, so no write followed
    // either link.
    EXPECT_EQ(testutil::dir_names(outside.path()), Names{"kept.jar"});
    EXPECT_EQ(read_file(outside / "kept.jar"), "mine");
    // The dangling link is still in place afterwards.
    EXPECT_TRUE(fs::is_symlink(t.in("mods", "A.jar")));
    EXPECT_EQ(read_file(t.store_of(a)), "jar of A");
}

TEST(ContentInstall, TwoInstallsOfOnePlanAtOnce) {
    Install t;
    std::vector<BuildSpec> plan;
    for (int i = 0; i < 6; ++i) plan.push_back(t.mod(fmt::format("C{}", i)));
    // Parses the same JSON the command would receive, so both threads pass identical typed
    // versions.
    auto builds = modrinth::versions_from_value(json::parse(testutil::builds_json(plan)));
    std::vector<std::string> errors(2);
    std::vector<std::thread> runs;
    for (int n = 0; n < 2; ++n) {
        runs.emplace_back([&, n] {
            // Both threads call install_typed directly on the same instance and plan at once;
            // error_text records whatever each throws.
            errors[n] = error_text([&] { modrinth::install_typed(t.app(), {}, t.id, t.dir, builds, Kind::Mod); });
        });
    }
    for (auto& r : runs) r.join();
    EXPECT_EQ(errors, (Names{std::string(testutil::kNoError), std::string(testutil::kNoError)}));
    for (const auto& b : plan) {
        // Each store file holds exactly its build's bytes, so neither concurrent write corrupted
        // the other.
        EXPECT_EQ(digest::file_hex(t.store_of(b)), digest::sha1_hex(b.files[0].bytes));
        EXPECT_EQ(inode(t.in("mods", b.files[0].filename)), inode(t.store_of(b)));
    }
    EXPECT_EQ(t.content().size(), 6u);
    // Six rows each, with no duplicates from the second run.
    EXPECT_EQ(t.requirements().size(), 6u);
}

TEST(ContentInstall, AStoreOnAnotherFileSystemGivesCopies) {
    char shm[] = "/dev/shm/nuvra-store-XXXXXX";
    // A private directory under /dev/shm; the test is skipped if none can be made.
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
    struct Cleanup {
        fs::path p;
        // Removes the temporary store however the test ends.
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{shm};
    Install t(fs::path(shm) / "store");
    struct stat a, b;
    fs::create_directories(t.dir);
    // Skips when the store and the instance report the same device, since hard links would then
    // succeed.
    if (::stat(shm, &a) != 0 || ::stat(t.dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "the store and the instance share a file system";
    auto x = t.mod("A"), y = t.mod("B");
    EXPECT_EQ(t.names(t.install("mod", {x, y})), (Names{"A.jar", "B.jar"}));
    for (const auto& build : {x, y}) {
        EXPECT_EQ(read_file(t.in("mods", build.files[0].filename)), build.files[0].bytes);
        // Different inodes with the same bytes show the files were copied rather than linked.
        EXPECT_NE(inode(t.in("mods", build.files[0].filename)), inode(t.store_of(build)));
    }
    // Only the two files remain, with no temporary files left behind.
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), (Names{"A.jar", "B.jar"}));
    // A changed copy is replaced by a fresh copy, again without leftovers.
    fs::remove(t.in("mods", "A.jar"));
    // A fresh edited file replaces the copy, so the install must notice the changed bytes.
    write_file(t.in("mods", "A.jar"), "edited");
    ASSERT_TRUE(t.install("mod", {x}).ok);
    EXPECT_EQ(read_file(t.in("mods", "A.jar")), "jar of A");
    EXPECT_EQ(testutil::dir_names(t.dir / "mods"), (Names{"A.jar", "B.jar"}));
}

}  // namespace

// Rows older versions recorded under names no install writes now (a NUL, "", "..", a backslash, a
// path) name no file of the instance: every pass that meets one drops that row alone, touches
// nothing on disk for it, and goes on, so the project installs and removes as any other.
TEST(ContentInstall, ARowNamingNoFileOfItsFolderGoesAloneInEveryPass) {
    // A single NUL byte, used to build names that a NUL would cut short.
    const std::string nul("\0", 1);
    // Names longer than a file name can be, and one whose twin could not be (a plain name ending in
    // ".", the twin holding ".."), besides those the guard refuses.
    const std::string longest(251, 'l'), too_long(252, 'l');
    const std::string names[] = {nul + ".disabled", "a.jar" + nul, "",         "..",
                                 "a\\b.jar",        "sub/x.jar",   "../x.jar", "a..b.jar",
                                 too_long + ".jar", longest + ".jar", "b."};
    // Each bad name is tried in three passes that must each meet the bad row: a newer build of the
    // project, the project recorded under another kind, and removal of a dependent root.
    enum class Pass { NewerBuild, OtherKind, Remove };
    const std::pair<Pass, std::string> passes[] = {{Pass::NewerBuild, "a newer build"},
                                                   {Pass::OtherKind, "the project as another kind"},
                                                   {Pass::Remove, "remove"}};
    for (const auto& bad : names) {
        for (const auto& [pass, pass_name] : passes) {
            SCOPED_TRACE(pass_name + " over a row named " + utf8::quoted(bad));
            Install t;
            // What each name would reach taken as a path, its NUL cutting it short.
            for (const char* folder : {"mods", "resourcepacks"}) {
                // Decoys at what each bad name would reach as a path, including its NUL-cut form
                // and its twin; the tree comparison shows none is touched.
                for (const char* n : {"a.jar", "a.jar.disabled", "a\\b.jar", "a\\b.jar.disabled", "sub/x.jar",
                                      "sub/x.jar.disabled", "a..b.jar", "a..b.jar.disabled", "b..disabled"})
                    write_file(t.dir / folder / n, "decoy");
            }
            // What "../x.jar" reaches from a content folder, and its twin.
            write_file(t.dir / "x.jar", "decoy");
            write_file(t.dir / "x.jar.disabled", "decoy");

            std::map<std::string, std::string> expected;
            Names rows;
            if (pass == Pass::Remove) {
                // D is installed only as R's requirement, so removing r.jar should take D with it.
                auto d = t.mod("D", "d.jar"), r = t.mod("R", "r.jar");
                r.deps = {{"D", "", "required"}};
                ASSERT_EQ(t.names(t.install("mod", {d, r})), (Names{"d.jar", "r.jar"}));
                expected = testutil::tree(t.dir);
                // The expected tree is the tree before removal, minus the two files that removal
                // takes.
                expected.erase("mods/d.jar");
                expected.erase("mods/r.jar");
                // Adds the bad rows after the install, under D's project in two kinds, so removal
                // must meet them.
                t.record("mod", bad, "D");
                t.record("resourcepack", bad, "D");
                auto answer = t.call("modrinth_remove",
                                     fmt::format(R"({{"instanceId":{},"kind":"mod","filename":"r.jar"}})", t.id));
                EXPECT_TRUE(answer.ok) << answer.text;
            } else {
                // The expected tree is the current one plus the new build's file; tree values take
                // the form "file:<bytes>".
                expected = testutil::tree(t.dir);
                expected["mods/a-2.jar"] = "file:newer jar";
                // The bad row belongs to project A, as a mod or as a resourcepack depending on the
                // pass.
                t.record(pass == Pass::NewerBuild ? "mod" : "resourcepack", bad, "A");
                auto v2 = t.build("A", "A-2", "a-2.jar", "newer jar");
                EXPECT_EQ(t.names(t.install("mod", {v2})), Names{"a-2.jar"});
                rows = {"mod|a-2.jar|A|A-2"};
            }
            // Only the new build's row survives; after a removal no row is left at all.
            EXPECT_EQ(t.content(), rows);
            EXPECT_EQ(testutil::tree(t.dir), expected);
        }
    }
}

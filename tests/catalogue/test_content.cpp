/*
 * Tests the instance content catalogue: listing installed files together with their database
 * records, enabling and disabling by renaming to and from ".disabled", removal with cleanup of
 * orphaned dependencies, shader support detection, replacing older project versions, and datapack
 * ZIP validation. Most tests build a Scope, which is a temporary instance folder plus an in-memory
 * migrated database, and insert rows into instance_content and instance_content_requirements
 * through its helpers. They then call a modrinth function and compare folder listings, sorted
 * table rows or the exact JSON of the listing. The Commands fixture runs the same operations
 * through the command dispatcher with JSON arguments, checking answer texts and the thread each
 * command runs on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "catalogue/content.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/instances.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using modrinth::Installed;
using modrinth::Kind;
using testutil::error_text;
using testutil::kNoError;
using testutil::TempDir;
using testutil::write_file;
namespace fs = std::filesystem;

namespace {

// An instance scope on disk with a migrated database holding instance 1.
struct Scope {
    // Declared before `dir`, whose initialiser reads it; members initialise in declaration order,
    // so moving this below `dir` would use an unbuilt TempDir.
    TempDir tmp;
    // The migration runs in the constructor, before the instance is created, because creating the
    // instance writes into tables the migration makes.
    db::Connection conn = db::Connection::open_memory();
    fs::path dir = tmp / "inst";
    Scope() {
        db::migrate(conn);
        instances::create(conn, "I", "1.20.1", "fabric", std::nullopt, 1);
    }
    // `name` may hold "/" (as in "on/pack.mcmeta"), which yields a path nested below the kind's
    // folder.
    fs::path in(Kind k, const std::string& name) const { return dir / k.folder() / name; }
    // The default content "x" is why listings of such files show "size":1.
    void file(Kind k, const std::string& name, std::string_view bytes = "x") { write_file(in(k, name), bytes); }
    // `kind` is free text, so tests can store world-scope texts such as "datapack:w" or texts that
    // are no Kind at all, such as "world".
    void record(std::string_view kind, std::string_view filename, std::string_view project,
                std::optional<std::string> number = "1.0", int64_t instance = 1) {
        // Seven columns: instance, kind text, filename, project, a version id built as "v-" plus
        // the project, the version number (nullopt binds NULL and lists as null) and a trailing 0.
        conn.prepare("INSERT INTO instance_content VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)")
            .bind(1, instance)
            .bind(2, kind)
            .bind(3, filename)
            .bind(4, project)
            .bind(5, fmt::format("v-{}", project))
            .bind(6, number)
            .run();
    }
    // Always instance 1. Tests mark a project the user installed as (P, P, true) and a dependency
    // pulled in by root P as (P, D, false).
    void requirement(std::string_view root, std::string_view project, bool explicit_row) {
        conn.prepare("INSERT INTO instance_content_requirements VALUES (1, ?1, ?2, ?3)")
            .bind(1, root)
            .bind(2, project)
            .bind(3, int64_t(explicit_row))
            .run();
    }
    // Two text columns as "a|b", sorted.
    std::vector<std::string> rows(std::string_view sql) {
        // Sorting makes comparisons independent of the order in which SQLite returns rows.
        std::vector<std::string> out;
        auto st = conn.prepare(sql);
        while (st.step()) {
            // Joining with "|" lets a single string comparison check both columns; a row from
            // `content_rows` reads as, for example, "mod|a.jar".
            out.push_back(st.text(0) + "|" + st.text(1));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> content_rows() { return rows("SELECT kind, filename FROM instance_content"); }
    std::vector<std::string> requirement_rows() {
        return rows("SELECT root_project, project_id FROM instance_content_requirements");
    }
    std::string list(Kind k, std::string_view kind_text = "") {
        // An empty `kind_text` falls back to the Kind's own text; passing "datapack:w" instead
        // reads the world scope's records. The dumped JSON is compared literally, so the field
        // order of Installed matters.
        return json::to_value(modrinth::installed_scoped(conn, 1, dir, k, kind_text.empty() ? k.as_str() : kind_text))
            .dump();
    }
};

// lstat reports the entry itself and does not follow a link; for a directory its size depends on
// the filesystem, so tests compute the expected value this way rather than writing a number.
uint64_t lsize(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_size;
}

// ---- listing ----

TEST(Installed, TheModsFolderListsJarAndZipFilesWithTheirRecords) {
    // The listing keeps only ".jar" and ".zip" names, optionally followed by ".disabled" suffixes.
    // It matches records of this instance and kind text by base name, sorts by name and lists a
    // directory with a matching name as an enabled entry.
    Scope s;
    s.file(Kind::Mod, "sodium.jar", "12345");
    s.file(Kind::Mod, "pack.zip", "ab");
    // None of these is listed: the extension match is case-sensitive, ".bak" and ".txt" are other
    // extensions, and ".disabled" alone has no base name.
    for (auto n : {"Sodium.JAR", "notes.txt", "a.jar.bak", ".disabled"}) s.file(Kind::Mod, n);
    s.file(Kind::Mod, "a.jar.disabled", "abc");
    // Both suffixes are stripped to find the base "a.jar", which is why this file also carries
    // project A.
    s.file(Kind::Mod, "a.jar.disabled.disabled", "abcd");
    fs::create_directories(s.in(Kind::Mod, "x.jar"));
    // A NULL version number lists as null while the version id is still present.
    s.record("mod", "a.jar", "A", std::nullopt);
    s.record("mod", "sodium.jar", "S");
    // A record of another kind text, or of another instance, never attaches, so "pack.zip" lists
    // with null fields.
    s.record("shader", "pack.zip", "other kind");
    s.record("mod", "pack.zip", "other instance", "1", 2);

    EXPECT_EQ(
        s.list(Kind::Mod),
        fmt::format(R"([{{"filename":"a.jar.disabled","enabled":false,"project_id":"A","version_id":"v-A",)"
                    R"("version_number":null,"size":3}},)"
                    R"({{"filename":"a.jar.disabled.disabled","enabled":false,"project_id":"A","version_id":"v-A",)"
                    R"("version_number":null,"size":4}},)"
                    R"({{"filename":"pack.zip","enabled":true,"project_id":null,"version_id":null,)"
                    R"("version_number":null,"size":2}},)"
                    R"({{"filename":"sodium.jar","enabled":true,"project_id":"S","version_id":"v-S",)"
                    R"("version_number":"1.0","size":5}},)"
                    R"({{"filename":"x.jar","enabled":true,"project_id":null,"version_id":null,)"
                    R"("version_number":null,"size":{}}}])",
                    lsize(s.in(Kind::Mod, "x.jar"))));
}

// The base name "b.jar" has no record, so the lookup falls back to the file's full name.
TEST(Installed, AFullNameRecordServesWhenTheBaseNameHasNone) {
    Scope s;
    s.file(Kind::Mod, "b.jar.disabled");
    s.record("mod", "b.jar.disabled", "B");
    EXPECT_EQ(s.list(Kind::Mod), R"([{"filename":"b.jar.disabled","enabled":false,"project_id":"B",)"
                                 R"("version_id":"v-B","version_number":"1.0","size":1}])");
}

// A folder's state comes from its metadata file: pack.mcmeta means enabled, even when
// pack.mcmeta.disabled is also there; only the disabled file means disabled; neither means the
// folder is skipped. A folder always lists with size 0.
TEST(Installed, DatapackFoldersGoByTheirMetadataFile) {
    Scope s;
    s.file(Kind::Datapack, "on/pack.mcmeta");
    s.file(Kind::Datapack, "on/pack.mcmeta.disabled");  // both: enabled
    s.file(Kind::Datapack, "off/pack.mcmeta.disabled");
    s.file(Kind::Datapack, "x.zip/data/readme");  // a folder with neither is no datapack, whatever its name
    fs::create_directories(s.in(Kind::Datapack, "meta.zip/pack.mcmeta"));  // not a regular file
    s.file(Kind::Datapack, "y.zip", "zz");
    // This record is under the world kind text, so the instance-scope listing below shows "on"
    // without a project.
    s.record("datapack:w", "on", "W");
    s.record("datapack", "off", "O");

    EXPECT_EQ(s.list(Kind::Datapack),
              R"([{"filename":"off","enabled":false,"project_id":"O","version_id":"v-O","version_number":"1.0",)"
              R"("size":0},)"
              R"({"filename":"on","enabled":true,"project_id":null,"version_id":null,"version_number":null,"size":0},)"
              R"({"filename":"y.zip","enabled":true,"project_id":null,"version_id":null,"version_number":null,)"
              R"("size":2}])");
    // The world scope reads its own records.
    EXPECT_NE(s.list(Kind::Datapack, "datapack:w").find(R"("filename":"on","enabled":true,"project_id":"W")"),
              std::string::npos);
}

// A missing folder, or a file standing where the folder should be, yields an empty list rather
// than an error.
TEST(Installed, AMissingOrUnreadableFolderListsNothing) {
    Scope s;
    EXPECT_EQ(s.list(Kind::Shader), "[]");
    write_file(s.dir / "resourcepacks", "a file");
    EXPECT_EQ(s.list(Kind::ResourcePack), "[]");
    // Without the tables the files are still listed, without records.
    s.file(Kind::Mod, "a.jar");
    // With the table dropped, the record lookup fails, yet the listing still succeeds; a failing
    // query leaves every record field null.
    s.conn.exec("DROP TABLE instance_content");
    EXPECT_EQ(s.list(Kind::Mod),
              R"([{"filename":"a.jar","enabled":true,"project_id":null,"version_id":null,"version_number":null,)"
              R"("size":1}])");
}

// The name holds byte 0xE9, which is not valid UTF-8; each such byte becomes U+FFFD in the
// returned filename.
TEST(Installed, ANameThatIsNotUtf8IsListedWithReplacementCharacters) {
    Scope s;
    s.file(Kind::Mod, "caf\xE9.jar");
    auto list = modrinth::installed_scoped(s.conn, 1, s.dir, Kind::Mod, "mod");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].filename, "caf\uFFFD.jar");
}

// Sorting compares lowercased names and keeps input order for equal keys. "A.jar" (input index 1)
// stays ahead of "a.jar" (index 2), "C.jar" follows "b.jar" despite its capital, and "éa" precedes
// "Éb" because both lowercase to é and then 'a' is less than 'b'.
TEST(Installed, TheSortIsStableOnLowercasedNames) {
    auto entry = [](std::string name, uint64_t size) {
        Installed i;
        i.filename = std::move(name);
        i.size = size;
        return i;
    };
    std::vector<Installed> list{entry("b.jar", 0),  entry("A.jar", 1),  entry("a.jar", 2),         entry("C.jar", 3),
                                entry("Éb.jar", 4), entry("éa.jar", 5), entry("a.jar.disabled", 6)};
    modrinth::sort_installed(list);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& i : list) got.emplace_back(i.filename, i.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"A.jar", 1},
                                                                  {"a.jar", 2},
                                                                  {"a.jar.disabled", 6},
                                                                  {"b.jar", 0},
                                                                  {"C.jar", 3},
                                                                  {"éa.jar", 5},
                                                                  {"Éb.jar", 4}}));
}

TEST(Utf8Lower, FullUnicodeLowerCase) {
    // This is the full Unicode mapping, not an ASCII one: "İ" (U+0130) lowercases to "i" followed
    // by a combining dot (U+0307), and Σ lowercases to σ.
    EXPECT_EQ(utf8::lower("ÀÉÎ ΣΑ Ж İx ABC"), "àéî σα ж i\u0307x abc");
    // A byte that is not valid UTF-8 passes through unchanged while the letters around it are
    // still lowercased.
    EXPECT_EQ(utf8::lower("A\xFF"), "a\xFF");
}

// ---- path components and the guard ----

TEST(PathComponents, FollowThePlatformRules) {
    struct Case {
        std::string path;
        std::optional<std::string> last;
        // nullopt means the path has no parent at all ("/", ""). An empty vector, which the loop
        // joins to "", means the parent is empty, as for "." or "a/.".
        std::optional<std::string> parent;  // joined by "|"
    };
    // A trailing "." is ignored ("a/." ends in "a"), while ".." is kept and never resolved ("a/.."
    // has no last name, and its parent is "a"). A leading "." stays a component ("./a/./b" has
    // parent ".|a"), whereas inner "." and repeated or trailing slashes vanish.
    for (const auto& c : std::vector<Case>{{"a/b.jar", "b.jar", "a"},
                                           {"a/.", "a", ""},
                                           {"a/..", std::nullopt, "a"},
                                           {"a//b/", "b", "a"},
                                           {"/x", "x", "/"},
                                           {"/", std::nullopt, std::nullopt},
                                           {".", std::nullopt, ""},
                                           {"", std::nullopt, std::nullopt},
                                           {"./a/./b", "b", ".|a"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fsutil::last_component(c.path), c.last);
        auto parent = fsutil::parent_components(c.path);
        std::optional<std::string> joined;
        // This keeps an empty parent ("") apart from no parent (nullopt), which the expected
        // values need.
        if (parent) {
            joined = "";
            for (size_t i = 0; i < parent->size(); ++i) *joined += (i ? "|" : "") + (*parent)[i];
        }
        EXPECT_EQ(joined, c.parent);
    }
    EXPECT_TRUE(fsutil::same_path("a//b/./c/", "a/b/c"));
    // Because ".." is not collapsed, "a/b/.." is a different path from "a/b".
    EXPECT_FALSE(fsutil::same_path("a/b", "a/b/.."));
}

// A name passes only if it is a single plain component. Names that resolve outside the folder or
// onto the folder itself ("sub/x.jar", "/abs", ".", "") give the "outside" error. "..", any name
// containing "..", a backslash, invalid UTF-8 or a NUL give the "not a plain name" error.
TEST(GuardInside, OnlyPlainNamesDirectlyInTheFolder) {
    TempDir tmp;
    const fs::path folder = tmp / "mods";
    // The folder is named in the error, so the expected text is built from it.
    const std::string outside = fmt::format("refusing a path outside {}", path_text(folder));
    struct Case {
        std::string name;
        std::string text;
    };
    // The NUL cases show that the NUL check comes before the outside check: "\0/../x.jar" holds a
    // "/" yet gets the plain-name refusal. As these cases show, the refusal names the final
    // component with NUL written as "\0", and nothing when that component is ".." or not UTF-8.
    for (const auto& c : std::vector<Case>{
             {"x.jar", std::string(kNoError)},
             {"a.b.jar", std::string(kNoError)},
             {"sub/x.jar", outside},
             {"../x.jar", outside},
             {"/abs", outside},
             {".", outside},
             {"", outside},
             {"..", "refusing a filename that is not a plain name: "},
             {"a..b.jar", "refusing a filename that is not a plain name: a..b.jar"},
             {"a\\b.jar", "refusing a filename that is not a plain name: a\\b.jar"},
             {"\xFF.jar", "refusing a filename that is not a plain name: "},
             // The system would see the name cut at the NUL.
             {std::string("\0", 1), "refusing a filename that is not a plain name: \\0"},
             {std::string("m.jar\0.bak", 10), "refusing a filename that is not a plain name: m.jar\\0.bak"},
             {std::string("\0/../x.jar", 10), "refusing a filename that is not a plain name: x.jar"}}) {
        SCOPED_TRACE(c.name);
        // fs::path's operator/ with an absolute right side replaces the left side, so "/abs" is
        // tested as the bare path "/abs"; appending "" yields the folder with a trailing
        // separator.
        EXPECT_EQ(error_text([&] { modrinth::guard_inside(folder, folder / c.name); }), c.text);
    }
}

// ---- enable and disable ----

TEST(SetEnabled, RenamesToTheOtherStateAndKeepsRecordsByBaseName) {
    Scope s;
    s.file(Kind::Mod, "a.jar");
    s.file(Kind::Mod, "b.jar.disabled.disabled");
    s.record("mod", "a.jar", "A");
    modrinth::set_enabled(s.dir, Kind::Mod, "a.jar", false);
    modrinth::set_enabled(s.dir, Kind::Mod, "b.jar.disabled.disabled", true);
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), (std::vector<std::string>{"a.jar.disabled", "b.jar"}));
    EXPECT_NE(s.list(Kind::Mod).find(R"("filename":"a.jar.disabled","enabled":false,"project_id":"A")"),
              std::string::npos);

    // Already in the wanted state: nothing is touched, present or not.
    for (auto [name, on] :
         {std::pair{"b.jar", true}, {"a.jar.disabled", false}, {"gone.jar", true}, {"gone.jar.disabled", false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, name, on); }), kNoError);
    }
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), (std::vector<std::string>{"a.jar.disabled", "b.jar"}));
}

// The rename never replaces an existing target: with both states present, either direction fails
// with EEXIST and both contents survive.
TEST(SetEnabled, AClashIsRefusedAndBothFilesStay) {
    Scope s;
    s.file(Kind::Mod, "a.jar", "enabled one");
    s.file(Kind::Mod, "a.jar.disabled", "disabled one");
    const fs::path from = s.in(Kind::Mod, "a.jar.disabled"), to = s.in(Kind::Mod, "a.jar");
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, "a.jar.disabled", true); }),
              fmt::format("renaming {} to {}: File exists (os error 17)", path_text(from), path_text(to)));
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, "a.jar", false); }),
              fmt::format("renaming {} to {}: File exists (os error 17)", path_text(to), path_text(from)));
    EXPECT_EQ(testutil::read_file(to), "enabled one");
    EXPECT_EQ(testutil::read_file(from), "disabled one");
    // A missing file is the rename's own error.
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, "none.jar", false); }),
              fmt::format("renaming {} to {}.disabled: No such file or directory (os error 2)",
                          path_text(s.in(Kind::Mod, "none.jar")), path_text(s.in(Kind::Mod, "none.jar"))));
}

// For a datapack folder, the rename happens on the pack.mcmeta inside it and the folder keeps its
// name.
TEST(SetEnabled, DatapackFoldersRenameTheirMetadataFile) {
    Scope s;
    s.file(Kind::Datapack, "dp/pack.mcmeta", "{}");
    modrinth::set_enabled(s.dir, Kind::Datapack, "dp", false);
    EXPECT_EQ(testutil::dir_names(s.in(Kind::Datapack, "dp")), std::vector<std::string>{"pack.mcmeta.disabled"});
    modrinth::set_enabled(s.dir, Kind::Datapack, "dp", true);
    EXPECT_EQ(testutil::dir_names(s.in(Kind::Datapack, "dp")), std::vector<std::string>{"pack.mcmeta"});
    // Unlike files, a folder already enabled is not a no-op: enabling again tries to rename a
    // pack.mcmeta.disabled that is not there and reports ENOENT.
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Datapack, "dp", true); }),
              "changing datapack state for dp: No such file or directory (os error 2)");
    // Both files present: disabling would replace the disabled one.
    s.file(Kind::Datapack, "dp/pack.mcmeta.disabled", "old");
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Datapack, "dp", false); }),
              "changing datapack state for dp: File exists (os error 17)");
    EXPECT_EQ(testutil::read_file(s.in(Kind::Datapack, "dp/pack.mcmeta.disabled")), "old");
    // A datapack file goes by the file rule.
    s.file(Kind::Datapack, "f.zip");
    // A datapack that is a plain file follows the file rule and gets ".disabled" appended to its
    // own name.
    modrinth::set_enabled(s.dir, Kind::Datapack, "f.zip", false);
    EXPECT_TRUE(fs::exists(s.in(Kind::Datapack, "f.zip.disabled")));
}

// A folder datapack that is a link lies elsewhere: its metadata file is another program's. The link
// is refused as the world guard refuses a linked datapacks folder, in either scope.
TEST(SetEnabled, ALinkedDatapackFolderIsRefusedAndNothingItLeadsToChanges) {
    struct Case {
        std::string name;
        bool world_scope;
        bool enable;
        std::string meta;  // the metadata file the folder elsewhere holds
        bool relative;     // the link's target written relative to the link
    };
    const Case cases[] = {
        {"disabling an absolute link", false, false, "pack.mcmeta", false},
        {"enabling an absolute link", false, true, "pack.mcmeta.disabled", false},
        {"disabling a relative link", false, false, "pack.mcmeta", true},
        {"disabling in a world", true, false, "pack.mcmeta", false},
        {"enabling a relative link in a world", true, true, "pack.mcmeta.disabled", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scope s;
        // set_enabled takes the scope folder as its first argument; the world scope is "saves/w"
        // below the instance folder.
        const fs::path scope = c.world_scope ? s.dir / "saves" / "w" : s.dir;
        const fs::path elsewhere = s.tmp / "shared" / "pack";
        write_file(elsewhere / c.meta, "{}");
        fs::create_directories(scope / "datapacks");
        const fs::path link = scope / "datapacks" / "linked";
        // fs::relative makes the target relative to the folder holding the link; for the instance
        // scope that is "../../shared/pack".
        fs::create_directory_symlink(c.relative ? fs::relative(elsewhere, scope / "datapacks") : elsewhere, link);
        EXPECT_EQ(error_text([&] { modrinth::set_enabled(scope, Kind::Datapack, "linked", c.enable); }),
                  "datapacks links are not allowed");
        // The folder the link points to keeps its metadata file under its old name, so nothing
        // outside the scope changed.
        EXPECT_EQ(testutil::dir_names(elsewhere), std::vector<std::string>{c.meta});
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(testutil::dir_names(scope / "datapacks"), std::vector<std::string>{"linked"});
    }
    // A link to a datapack file goes by the file rule: the link itself is renamed.
    Scope s;
    write_file(s.tmp / "shared" / "f.zip", "zip");
    fs::create_directories(s.dir / "datapacks");
    fs::create_symlink(s.tmp / "shared" / "f.zip", s.in(Kind::Datapack, "f.zip"));
    modrinth::set_enabled(s.dir, Kind::Datapack, "f.zip", false);
    EXPECT_TRUE(fs::is_symlink(s.in(Kind::Datapack, "f.zip.disabled")));
    EXPECT_EQ(testutil::dir_names(s.tmp / "shared"), std::vector<std::string>{"f.zip"});
}

// The guard runs before any rename, so a file outside the mods folder is never reached.
TEST(SetEnabled, NamesThatLeaveTheFolderAreRefusedBeforeAnyRename) {
    Scope s;
    s.file(Kind::Mod, "a.jar");
    write_file(s.dir / "x.jar", "outside");
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, "../x.jar", false); }),
              fmt::format("refusing a path outside {}", path_text(s.dir / "mods")));
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, "..", false); }),
              "refusing a filename that is not a plain name: ");
    EXPECT_TRUE(fs::exists(s.dir / "x.jar"));
}

// ---- removal ----

TEST(Remove, ARootTakesTheDependenciesNobodyElseNeeds) {
    Scope s;
    for (auto n : {"r.jar", "d1.jar", "d2.jar", "s.jar", "e.jar"}) s.file(Kind::Mod, n);
    s.file(Kind::ResourcePack, "d1.zip");
    for (auto [f, p] : {std::pair{"r.jar", "R"}, {"d1.jar", "D1"}, {"d2.jar", "D2"}, {"s.jar", "S"}, {"e.jar", "E"}})
        s.record("mod", f, p);
    s.record("resourcepack", "d1.zip", "D1");
    // "world" is no Kind, so this D1 row is neither followed to a folder nor deleted.
    s.record("world", "w.zip", "D1");  // not a kind: skipped, stays
    s.requirement("R", "R", true);
    s.requirement("R", "D1", false);
    s.requirement("R", "D2", false);
    s.requirement("R", "E", false);
    s.requirement("S", "S", true);
    s.requirement("S", "D2", false);
    s.requirement("E", "E", true);  // also installed by the user

    modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "r.jar");
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), (std::vector<std::string>{"d2.jar", "e.jar", "s.jar"}));
    EXPECT_FALSE(fs::exists(s.in(Kind::ResourcePack, "d1.zip")));
    EXPECT_EQ(s.content_rows(), (std::vector<std::string>{"mod|d2.jar", "mod|e.jar", "mod|s.jar", "world|w.zip"}));
    EXPECT_EQ(s.requirement_rows(), (std::vector<std::string>{"E|E", "S|D2", "S|S"}));
}

// The root is removed under the disabled name it was given. The orphan pass deletes only the
// filename recorded for D ("d.jar"), which is absent, so "d.jar.disabled" stays while the record
// goes.
TEST(Remove, ADisabledOrphanKeepsItsFileAndLosesItsRecord) {
    Scope s;
    s.file(Kind::Mod, "r.jar.disabled");
    s.file(Kind::Mod, "d.jar.disabled");
    s.record("mod", "r.jar", "R");
    s.record("mod", "d.jar", "D");
    s.requirement("R", "R", true);
    s.requirement("R", "D", false);
    modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "r.jar.disabled");
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), std::vector<std::string>{"d.jar.disabled"});
    EXPECT_TRUE(s.content_rows().empty());
    EXPECT_EQ(s.list(Kind::Mod), R"([{"filename":"d.jar.disabled","enabled":false,"project_id":null,)"
                                 R"("version_id":null,"version_number":null,"size":1}])");
}

// The root's file is already missing; removal reports no error and still drops the rows and
// deletes the orphan's "d.jar".
TEST(Remove, AFileAlreadyGoneStillClearsItsRecordsAndOrphans) {
    Scope s;
    s.file(Kind::Mod, "d.jar");
    s.record("mod", "r.jar", "R");
    s.record("mod", "d.jar", "D");
    s.requirement("R", "R", true);
    s.requirement("R", "D", false);
    EXPECT_EQ(error_text([&] { modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "r.jar"); }), kNoError);
    EXPECT_TRUE(s.content_rows().empty());
    EXPECT_TRUE(s.requirement_rows().empty());
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), std::vector<std::string>{});
}

// With the world kind text, only the "datapack:w" row and the world's folder (removed with its
// contents) go. The instance's "datapack" row for the same project, the requirement rows and the
// dependency mod all stay.
TEST(Remove, TheWorldScopeRemovesFoldersAndLeavesTheInstanceRowsAlone) {
    Scope s;
    const fs::path world = s.dir / "saves" / "w";
    write_file(world / "datapacks/pack/pack.mcmeta", "{}");
    write_file(world / "datapacks/pack/data/a/b/c.json", "{}");
    s.record("datapack:w", "pack", "P");
    s.record("datapack", "pack", "P");
    s.record("mod", "d.jar", "D");
    s.file(Kind::Mod, "d.jar");
    s.requirement("P", "P", true);
    s.requirement("P", "D", false);
    modrinth::remove_scoped(s.conn, 1, world, Kind::Datapack, "datapack:w", "pack");
    EXPECT_FALSE(fs::exists(world / "datapacks/pack"));
    EXPECT_EQ(s.content_rows(), (std::vector<std::string>{"datapack|pack", "mod|d.jar"}));
    EXPECT_EQ(s.requirement_rows(), (std::vector<std::string>{"P|D", "P|P"}));
    EXPECT_TRUE(fs::exists(s.in(Kind::Mod, "d.jar")));
}

TEST(Remove, ALinkedDatapackFolderLosesOnlyTheLink) {
    Scope s;
    write_file(s.tmp / "elsewhere/pack.mcmeta", "{}");
    write_file(s.tmp / "elsewhere/data/keep.json", "{}");
    fs::create_directories(s.dir / "datapacks");
    fs::create_directory_symlink(s.tmp / "elsewhere", s.in(Kind::Datapack, "linked"));
    // The listing follows the link to read its metadata file, so a linked folder lists as an
    // enabled datapack.
    EXPECT_NE(s.list(Kind::Datapack).find(R"("filename":"linked","enabled":true)"), std::string::npos);
    modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Datapack, "datapack", "linked");
    // symlink_status checks the link entry itself, not what it points to, so this proves the link
    // is gone while its target's contents remain.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.in(Kind::Datapack, "linked"))));
    EXPECT_TRUE(fs::exists(s.tmp / "elsewhere/data/keep.json"));
}

TEST(Remove, FailuresChangeNothing) {
    Scope s;
    // In "mods", removal does not recurse: a directory there fails with EISDIR.
    s.file(Kind::Mod, "x.jar/inner");  // a directory in "mods" is removed as a file
    s.record("mod", "x.jar", "X");
    s.record("mod", "../evil.jar", "X");
    EXPECT_EQ(error_text([&] { modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "x.jar"); }),
              "removing x.jar: Is a directory (os error 21)");
    EXPECT_EQ(error_text([&] { modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "../evil.jar"); }),
              fmt::format("refusing a path outside {}", path_text(s.dir / "mods")));
    // Neither refusal touched the database: both rows remain.
    EXPECT_EQ(s.content_rows(), (std::vector<std::string>{"mod|../evil.jar", "mod|x.jar"}));
}

// Rows an older version could record (a NUL in the name, a path) name no file directly in their
// folder: the orphan pass drops such a row alone, touches nothing on disk for it and goes on with
// the other dependencies.
TEST(Remove, AnOrphanRowWhoseNameIsNotPlainGoesAloneAndThePassGoesOn) {
    // Each case records D under a name that is no plain name in its folder. Removing R must drop
    // that row, remove nothing for it, and still go on to remove the second dependency D2.
    const std::string nul("\0", 1);
    struct Case {
        std::string kind;
        std::string file;
    };
    const Case cases[] = {
        {"mod", nul},
        {"mod", "d.jar" + nul + ".bak"},
        {"mod", nul + "/../d.jar"},
        {"datapack", "pack" + nul},
        {"mod", ".."},
        {"mod", "a..b.jar"},
        {"resourcepack", "a\\b.zip"},
        {"mod", ""},
        {"shader", "sub/o.zip"},
        {"mod", "../d.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + utf8::quoted(c.file));
        Scope s;
        // What a name cut at its NUL would reach.
        for (auto n : {"r.jar", "d.jar", "d2.jar"}) s.file(Kind::Mod, n);
        s.file(Kind::Datapack, "pack/pack.mcmeta", "{}");
        // Files that the bad names would reach if used as paths: a literal backslash name, a file
        // in a subfolder, and "d.jar" one level above "mods" for "../d.jar".
        s.file(Kind::ResourcePack, "a\\b.zip");
        s.file(Kind::Shader, "sub/o.zip");
        write_file(s.dir / "d.jar", "x");
        s.record("mod", "r.jar", "R");
        s.record(c.kind, c.file, "D");
        s.record("mod", "d2.jar", "D2");
        s.requirement("R", "R", true);
        s.requirement("R", "D", false);
        s.requirement("R", "D2", false);
        EXPECT_EQ(error_text([&] { modrinth::remove_scoped(s.conn, 1, s.dir, Kind::Mod, "mod", "r.jar"); }), kNoError);
        // Only "d.jar" is left: r.jar and d2.jar were removed, which shows the pass went on after
        // the bad row.
        EXPECT_EQ(testutil::dir_names(s.dir / "mods"), std::vector<std::string>{"d.jar"});
        EXPECT_EQ(testutil::dir_names(s.in(Kind::Datapack, "pack")), std::vector<std::string>{"pack.mcmeta"});
        EXPECT_EQ(testutil::dir_names(s.dir / "resourcepacks"), std::vector<std::string>{"a\\b.zip"});
        EXPECT_EQ(testutil::dir_names(s.dir / "shaderpacks" / "sub"), std::vector<std::string>{"o.zip"});
        EXPECT_TRUE(fs::exists(s.dir / "d.jar"));
        EXPECT_TRUE(s.content_rows().empty());
        EXPECT_TRUE(s.requirement_rows().empty());
    }
}

// ---- shader support ----

TEST(ShaderSupport, OptiFineOrAShaderModInTheModsFolder) {
    struct Case {
        std::string loader;
        std::vector<std::string> files;  // in "mods"; a trailing "/" makes a folder
        bool answer;
    };
    for (const auto& c : std::vector<Case>{{"optifine", {}, true},
                                           {"fabric", {"Iris-fabric.jar"}, true},
                                           {"forge", {"oculus-mc1.20.jar.disabled"}, true},
                                           {"fabric", {"iris/"}, true},
                                           {"fabric", {"my-iris.jar", "sodium.jar"}, false},
                                           {"fabric", {}, false},
                                           {"OptiFine", {"a.jar"}, false},
                                           {"OptiFine", {"IRIS.txt"}, true}}) {
        TempDir tmp;
        for (const auto& f : c.files) {
            // A trailing "/" in a case makes a folder instead of a file.
            if (f.ends_with('/'))
                fs::create_directories(tmp / "mods" / f);
            else
                write_file(tmp / "mods" / f, "x");
        }
        SCOPED_TRACE(c.loader + " " + (c.files.empty() ? "" : c.files[0]));
        EXPECT_EQ(modrinth::shader_support(tmp.path(), c.loader), c.answer);
    }
    // "optifine" reads nothing: "mods" here is a file that no scan could read.
    TempDir tmp;
    // With "mods" a file, the scan reads nothing and answers false instead of failing.
    write_file(tmp / "mods", "");
    EXPECT_TRUE(modrinth::shader_support(tmp.path(), "optifine"));
    EXPECT_FALSE(modrinth::shader_support(tmp.path(), "fabric"));
}

// ---- replacement ----

modrinth::Version build(std::string project, std::vector<std::string> files) {
    modrinth::Version v;
    v.id = "v-" + project;
    v.project_id = std::move(project);
    for (auto& f : files) v.files.push_back(modrinth::VersionFile{"https://x/" + f, f, false, std::nullopt, {}});
    return v;
}

// For each project among the new versions, every row of this kind text whose name is none of the
// new file names is dropped along with its file and its ".disabled" twin. A row whose name is a
// new file name keeps the row but loses the twin. A version without files changes nothing, so C
// stays.
TEST(Replace, OlderFilesOfTheProjectsGoWithTheirTwinsAndRows) {
    Scope s;
    const fs::path mods = s.dir / "mods";
    for (auto n : {"a-1.jar", "a-1.jar.disabled", "b-2.jar.disabled", "c.jar"}) s.file(Kind::Mod, n);
    s.record("mod", "a-1.jar", "A");
    s.record("mod", "b-2.jar", "B");         // same name as the new build: the file stays, the twin goes
    s.record("mod", "gone.jar", "G");        // its file is gone: the row still goes
    s.record("mod", "c.jar", "C");           // not installed now
    s.record("datapack:w", "a-1.jar", "A");  // another kind text
    // A appears twice; "a-1.jar" matches neither "a-0.jar" nor "a-2.jar", so it goes.
    modrinth::replace_known_project_versions(s.conn, 1, mods, "mod",
                                             {build("A", {"a-0.jar"}), build("A", {"a-2.jar"}), build("B", {"b-2.jar"}),
                                              build("G", {"g.jar"}), build("C", {})});
    EXPECT_EQ(testutil::dir_names(mods), (std::vector<std::string>{"c.jar"}));
    EXPECT_EQ(s.content_rows(), (std::vector<std::string>{"datapack:w|a-1.jar", "mod|b-2.jar", "mod|c.jar"}));

    // Nothing with files: nothing is read or removed.
    s.conn.exec("DROP TABLE instance_content");
    // With only file-less versions, the table is never queried, so its absence causes no error.
    EXPECT_EQ(error_text([&] { modrinth::replace_known_project_versions(s.conn, 1, mods, "mod", {build("C", {})}); }),
              kNoError);
}

// A row naming a path names no file of the folder: it goes alone, and nothing it names is touched.
// A plain name whose twin could not be disabled into (it ends in ".") keeps whatever has that name.
TEST(Replace, ARowNamingAPathGoesAloneAndRemovesNothing) {
    Scope s;
    const fs::path mods = s.dir / "mods";
    s.file(Kind::Mod, "sub/a.jar");
    s.file(Kind::Mod, "sub/a.jar.disabled");
    // "b." is removed as an old file of B, but its twin "b..disabled" holds "..", so the guard
    // keeps it from being touched.
    s.file(Kind::Mod, "b.");
    s.file(Kind::Mod, "b..disabled");
    s.record("mod", "sub/a.jar", "A");
    s.record("mod", "b.", "B");
    EXPECT_EQ(error_text([&] {
                  modrinth::replace_known_project_versions(s.conn, 1, mods, "mod",
                                                           {build("A", {"a.jar"}), build("B", {"b.jar"})});
              }),
              kNoError);
    // Both files under "sub" survive because the row names a path, not a plain name of the folder.
    EXPECT_EQ(testutil::dir_names(mods / "sub"), (std::vector<std::string>{"a.jar", "a.jar.disabled"}));
    EXPECT_EQ(testutil::dir_names(mods), (std::vector<std::string>{"b..disabled", "sub"}));
    EXPECT_TRUE(s.content_rows().empty());
}

// A name too long for its ".disabled" twin: the twin cannot exist, so it is never in the way, and
// disabling the file says why it cannot be done.
TEST(Replace, NamesWithoutRoomForTheirDisabledTwin) {
    // ".disabled" adds 9 bytes and 255 is the limit checked here: 246 + 9 = 255 fits, while 247 +
    // 9 = 256 does not, and neither do 252 or 255.
    for (size_t length : {246u, 247u, 252u, 255u}) {
        SCOPED_TRACE(length);
        // length - 4 letters plus ".jar" makes a name of exactly `length` bytes.
        const std::string name = std::string(length - 4, 'a') + ".jar";
        const bool fits = length + 9 <= 255;
        Scope s;
        const fs::path mods = s.dir / "mods";
        s.file(Kind::Mod, name);
        // The twin is only created where its name can exist on disk.
        if (fits) s.file(Kind::Mod, name + ".disabled", "old twin");
        s.record("mod", name, "A");

        // Installing the same build again keeps the file and clears a twin there can be.
        EXPECT_EQ(
            error_text([&] { modrinth::replace_known_project_versions(s.conn, 1, mods, "mod", {build("A", {name})}); }),
            kNoError);
        // Reinstalling the same name keeps the file and removes the twin where there was one.
        EXPECT_EQ(testutil::dir_names(mods), std::vector<std::string>{name});

        if (fits) {
            modrinth::set_enabled(s.dir, Kind::Mod, name, false);
            EXPECT_EQ(testutil::dir_names(mods), std::vector<std::string>{name + ".disabled"});
            modrinth::set_enabled(s.dir, Kind::Mod, name + ".disabled", true);
        } else {
            // When the twin cannot exist, disabling reports that rather than an OS error from the
            // rename.
            EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, name, false); }),
                      name + " cannot be disabled: its name is too long to take \".disabled\"");
            // Enabling an enabled name is still no change at all.
            EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Mod, name, true); }), kNoError);
        }
        EXPECT_EQ(testutil::dir_names(mods), std::vector<std::string>{name});

        // A newer build replaces the file and its row.
        s.file(Kind::Mod, "a-2.jar");
        EXPECT_EQ(error_text([&] {
                      modrinth::replace_known_project_versions(s.conn, 1, mods, "mod", {build("A", {"a-2.jar"})});
                  }),
                  kNoError);
        EXPECT_EQ(testutil::dir_names(mods), std::vector<std::string>{"a-2.jar"});
        EXPECT_TRUE(s.content_rows().empty());

        // Installed as another kind, the project leaves the mods folder.
        s.file(Kind::Mod, name);
        s.record("mod", name, "B");
        // remove_project_from_other_kinds takes a shared, lockable connection, so the Scope's
        // connection is moved into one; `s.conn` is not used again in this iteration.
        auto shared = db::share(std::move(s.conn));
        EXPECT_EQ(
            error_text([&] { modrinth::remove_project_from_other_kinds(shared, 1, s.dir, "B", Kind::ResourcePack); }),
            kNoError);
        // Installing B as a resource pack removes B's file from "mods" and keeps "a-2.jar", which
        // has no B row.
        EXPECT_EQ(testutil::dir_names(mods), std::vector<std::string>{"a-2.jar"});
    }
}

TEST(RemoveFromOtherKinds, TheProjectLeavesEveryOtherKindFolder) {
    Scope s;
    auto shared = db::share(std::move(s.conn));
    // Each call takes the lock. The braces below end each guard before the function under test
    // locks the connection itself.
    auto conn = [&] { return shared->lock(); };
    {
        auto g = conn();
        for (auto [kind, file] :
             {std::pair{"mod", "p.jar"}, {"resourcepack", "p.zip"}, {"datapack", "p.zip"}, {"datapack:w", "p.zip"}}) {
            g->prepare("INSERT INTO instance_content VALUES (1, ?1, ?2, 'P', 'v', NULL, 0)")
                .bind(1, kind)
                .bind(2, file)
                .run();
        }
        g->prepare("INSERT INTO instance_content VALUES (1, 'mod', 'q.jar', 'Q', 'v', NULL, 0)").run();
    }
    for (auto n :
         {"mods/p.jar", "mods/p.jar.disabled", "mods/q.jar", "resourcepacks/p.zip.disabled", "datapacks/p.zip"})
        write_file(s.dir / n, "x");
    // Installing P as a datapack removes P from the other kind folders, together with disabled
    // twins ("p.jar.disabled", and "p.zip.disabled" for the recorded "p.zip"). It keeps the
    // datapack file, both datapack rows, including the world one, and Q.
    modrinth::remove_project_from_other_kinds(shared, 1, s.dir, "P", Kind::Datapack);
    EXPECT_EQ(testutil::dir_names(s.dir / "mods"), std::vector<std::string>{"q.jar"});
    EXPECT_EQ(testutil::dir_names(s.dir / "resourcepacks"), std::vector<std::string>{});
    EXPECT_EQ(testutil::dir_names(s.dir / "datapacks"), std::vector<std::string>{"p.zip"});
    std::vector<std::string> left;
    {
        auto g = conn();
        // ORDER BY 1 sorts the joined text, and ':' (0x3A) sorts before '|' (0x7C), so
        // "datapack:w|" precedes "datapack|".
        auto st = g->prepare("SELECT kind || '|' || filename FROM instance_content ORDER BY 1");
        while (st.step()) left.push_back(st.text(0));
    }
    EXPECT_EQ(left, (std::vector<std::string>{"datapack:w|p.zip", "datapack|p.zip", "mod|q.jar"}));

    // A failed removal is an ordinary error that leaves the lock usable; a poisoned lock has its own text.
    {
        auto g = conn();
        g->prepare("INSERT INTO instance_content VALUES (1, 'mod', 'dir.jar', 'P', 'v', NULL, 0)").run();
    }
    // A directory under a recorded mod name makes the removal fail with EISDIR; the error names
    // the full path.
    fs::create_directories(s.dir / "mods/dir.jar");
    EXPECT_EQ(error_text([&] { modrinth::remove_project_from_other_kinds(shared, 1, s.dir, "P", Kind::Datapack); }),
              fmt::format("removing {}: Is a directory (os error 21)", path_text(s.dir / "mods/dir.jar")));
    EXPECT_FALSE(shared->poisoned());
    // The lock is poisoned deliberately, which must give its own error text rather than an OS
    // error.
    conn().poison();
    EXPECT_EQ(error_text([&] { modrinth::remove_project_from_other_kinds(shared, 1, s.dir, "P", Kind::Datapack); }),
              "database lock is poisoned");
}

// ---- datapack archives ----

bool have_python() { return testutil::run({"python3", "-c", "import zipfile"}).exit_code == 0; }

// Writes ZIPs with the given entry names (each holding "{}") through Python's zipfile, all in one
// run of it: 0.zip, 1.zip, ... in `tmp`.
std::vector<fs::path> make_zips(const TempDir& tmp, const std::vector<std::vector<std::string>>& archives) {
    // Builds a JSON list of [path, [names...]] pairs, passed as one argument, so a single Python
    // run writes every archive.
    json::Value list = json::Value::array();
    std::vector<fs::path> out;
    for (const auto& names : archives) {
        // The index is taken before the push, giving 0.zip, 1.zip and so on in input order.
        out.push_back(tmp / fmt::format("{}.zip", out.size()));
        json::Value entry = json::Value::array();
        entry.push_back(out.back().string());
        entry.push_back(json::Value(names));
        list.push_back(std::move(entry));
    }
    auto r = testutil::run({"python3", "-c",
                            "import sys, json, zipfile\n"
                            "for path, names in json.loads(sys.argv[1]):\n"
                            "    with zipfile.ZipFile(path, 'w') as z:\n"
                            "        for n in names:\n"
                            "            z.writestr(zipfile.ZipInfo(n), '{}')\n",
                            list.dump()});
    // An EXPECT rather than an ASSERT: the paths are still returned, and the callers' own checks
    // then fail.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
}

// pack.mcmeta must sit at the archive root, and a "data/" directory is needed, matched
// case-sensitively; a "data" file entry does not count. Backslashes act as separators:
// "data\x.json" satisfies the data rule, and "a\..\..\evil" escapes like its slash form. ".." is
// allowed while it stays inside ("a/../b"), but absolute names and drive prefixes are refused.
TEST(ValidateDatapack, ArchivesWithoutAPackOrLeavingItAreRefused) {
    if (!have_python()) GTEST_SKIP() << "python3 missing";
    TempDir tmp;
    struct Case {
        std::vector<std::string> names;
        std::string text;
    };
    const std::string outside = "ZIP contains a path outside the pack";
    const std::vector<Case> cases{
        {{"pack.mcmeta", "data/ns/x.json"}, std::string(kNoError)},
        {{"pack/pack.mcmeta", "data/x.json"}, "pack.mcmeta is missing"},
        {{}, "pack.mcmeta is missing"},
        {{"pack.mcmeta", "Data/x.json"}, "the data directory is missing"},
        {{"pack.mcmeta", "data"}, "the data directory is missing"},
        {{"pack.mcmeta", "data\\x.json"}, std::string(kNoError)},
        {{"pack.mcmeta", "data/", "a/../b"}, std::string(kNoError)},
        {{"pack.mcmeta", "data/", "a/../../evil"}, outside},
        {{"pack.mcmeta", "data/", "a\\..\\..\\evil"}, outside},
        {{"pack.mcmeta", "data/", "/abs"}, outside},
        {{"pack.mcmeta", "data/", "C:/x"}, outside},
    };
    std::vector<std::vector<std::string>> names;
    for (const auto& c : cases) names.push_back(c.names);
    // Every case's archive comes from one Python run; the index pairs each archive with its case.
    const auto zips = make_zips(tmp, names);
    ASSERT_EQ(zips.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].names.empty() ? "(empty)" : cases[i].names.back());
        EXPECT_EQ(error_text([&] { modrinth::validate_datapack(zips[i]); }), cases[i].text);
    }
}

TEST(ValidateDatapack, ANulInANameIsRefused) {
    if (!have_python()) GTEST_SKIP() << "python3 missing";
    TempDir tmp;
    // The entry is written as "pack.mcmetaZx" and patched afterwards, because the NUL cannot be
    // passed through the JSON argument and zipfile.
    auto zip = make_zips(tmp, {{"data/x.json", "pack.mcmetaZx"}}).at(0);
    std::string bytes = testutil::read_file(zip);
    // The name stands in the local header and in the central directory.
    int patched = 0;
    // Searching again from `at` moves on, because the patched bytes no longer match there.
    for (size_t at = bytes.find("pack.mcmetaZx"); at != std::string::npos; at = bytes.find("pack.mcmetaZx", at)) {
        // Offset 11 is the 'Z' right after the 11 bytes of "pack.mcmeta". The name keeps its
        // length, so the stored name lengths and offsets stay valid.
        bytes[at + 11] = '\0';
        ++patched;
    }
    ASSERT_EQ(patched, 2);
    write_file(zip, bytes);
    // A name cut at its NUL would read as pack.mcmeta; instead the name is refused as a path
    // outside the pack.
    EXPECT_EQ(error_text([&] { modrinth::validate_datapack(zip); }), "ZIP contains a path outside the pack");
}

TEST(ValidateDatapack, UnreadableFilesCarryTheirCause) {
    TempDir tmp;
    write_file(tmp / "text.zip", "just some text, no archive at all\n");
    EXPECT_TRUE(
        error_text([&] { modrinth::validate_datapack(tmp / "text.zip"); }).starts_with("opening datapack ZIP: "));
    EXPECT_EQ(error_text([&] { modrinth::validate_datapack(tmp / "missing.zip"); }),
              "No such file or directory (os error 2)");
}

// ---- commands ----

struct Commands {
    TempDir tmp;
    std::shared_ptr<commands::Launcher> launcher = std::make_shared<commands::Launcher>();
    commands::Dispatcher dispatcher{commands::ShellState{}};
    int64_t id = 0;
    fs::path dir;

    Commands() {
        launcher->app = App::create(tmp.path(), {});
        dispatcher.manage(launcher);
        // The guard lives until the constructor ends, so the database stays locked only while the
        // instance is created.
        auto g = launcher->app->db->lock();
        auto made = instances::create(*g, "Inst", "1.20.1", "fabric", std::nullopt, 1);
        id = made.id;
        dir = instances::instance_dir(tmp.path(), made);
    }
    commands::Answer call(std::string_view name, const std::string& args) {
        const auto* row = commands::find(name);
        EXPECT_NE(row, nullptr) << name;
        // Looks up the command's table row by name and runs it with the parsed JSON arguments, as
        // the dispatcher would.
        return dispatcher.run_row(*row, json::parse(args));
    }
};

TEST(ContentCommands, ListEnableRemoveAndShaderSupportOnAnInstance) {
    Commands c;
    write_file(c.dir / "mods/iris.jar", "abc");
    {
        auto g = c.launcher->app->db->lock();
        g->prepare("INSERT INTO instance_content VALUES (?1, 'mod', 'iris.jar', 'I', 'v1', '1.7', 0)")
            .bind(1, c.id)
            .run();
    }
    const std::string listed =
        R"([{"filename":"iris.jar","enabled":true,"project_id":"I","version_id":"v1","version_number":"1.7","size":3}])";
    auto a = c.call("modrinth_installed", fmt::format(R"({{"instanceId":{},"kind":"mod"}})", c.id));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, listed);
    a = c.call("modrinth_shader_support", fmt::format(R"({{"instanceId":{}}})", c.id));
    // "iris.jar" in the mods folder of a fabric instance gives shader support.
    EXPECT_EQ(a.text, "true");

    a = c.call("modrinth_set_enabled",
               fmt::format(R"({{"instanceId":{},"kind":"mod","filename":"iris.jar","enabled":false}})", c.id));
    ASSERT_TRUE(a.ok) << a.text;
    // A command that returns nothing answers with the JSON text "null".
    EXPECT_EQ(a.text, "null");
    a = c.call("modrinth_installed", fmt::format(R"({{"instanceId":{},"kind":"mod"}})", c.id));
    EXPECT_EQ(a.text, R"([{"filename":"iris.jar.disabled","enabled":false,"project_id":"I","version_id":"v1",)"
                      R"("version_number":"1.7","size":3}])");

    // Removal works under the disabled name and drops the record too, so the following listing is
    // empty and shader support turns false.
    a = c.call("modrinth_remove",
               fmt::format(R"({{"instanceId":{},"kind":"mod","filename":"iris.jar.disabled"}})", c.id));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(c.call("modrinth_installed", fmt::format(R"({{"instanceId":{},"kind":"mod"}})", c.id)).text, "[]");
    EXPECT_EQ(c.call("modrinth_shader_support", fmt::format(R"({{"instanceId":{}}})", c.id)).text, "false");
}

TEST(ContentCommands, TheInstanceIsCheckedBeforeTheKindAndErrorsAnswerAsText) {
    Commands c;
    // The instance id does not exist and the kind is not installable either. The answer names the
    // instance, which shows the instance is checked first.
    const std::string missing = R"("instanceId":999,"kind":"world","filename":"a.jar")";
    const std::string bad_kind = fmt::format(R"("instanceId":{},"kind":"world","filename":"a.jar")", c.id);
    for (std::string_view name : {"modrinth_installed", "modrinth_set_enabled", "modrinth_remove"}) {
        SCOPED_TRACE(name);
        // set_enabled also needs "enabled"; without it the arguments would fail for another
        // reason.
        std::string extra = name == "modrinth_set_enabled" ? R"(,"enabled":true)" : "";
        auto a = c.call(name, "{" + missing + extra + "}");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "no instance 999");
        a = c.call(name, "{" + bad_kind + extra + "}");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "world cannot be installed into an instance");
    }
    EXPECT_EQ(c.call("modrinth_shader_support", R"({"instanceId":999})").text, "no instance 999");
    auto a = c.call("modrinth_remove", fmt::format(R"({{"instanceId":{},"kind":"mod","filename":"../x.jar"}})", c.id));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, fmt::format("refusing a path outside {}", path_text(c.dir / "mods")));
    // A refused removal leaves the database usable.
    EXPECT_TRUE(c.call("modrinth_installed", fmt::format(R"({{"instanceId":{},"kind":"mod"}})", c.id)).ok);
}

TEST(ContentCommands, ANameWithANulIsRefusedBeforeAnythingIsTouched) {
    Commands c;
    write_file(c.dir / "mods/m.jar", "m");
    write_file(c.dir / "mods/m.jar.disabled", "d");
    write_file(c.dir / "datapacks/pack/pack.mcmeta", "{}");
    write_file(c.dir / "datapacks/p.zip", "p");
    struct Case {
        std::string command;
        std::string kind;
        std::string filename;
        std::string shown;  // the name in the refusal
    };
    const Case cases[] = {
        {"modrinth_remove", "datapack", std::string("\0", 1), "\\0"},
        {"modrinth_remove", "mod", std::string("m.jar\0.bak", 10), "m.jar\\0.bak"},
        {"modrinth_remove", "datapack", std::string("pack\0", 5), "pack\\0"},
        {"modrinth_set_enabled", "mod", std::string("m.jar\0.bak", 10), "m.jar\\0.bak"},
        {"modrinth_set_enabled", "datapack", std::string("\0", 1), "\\0"},
        {"modrinth_set_enabled", "datapack", std::string("pack\0x", 6), "pack\\0x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command + " " + k.shown);
        std::string extra = k.command == "modrinth_set_enabled" ? R"(,"enabled":false)" : "";
        // json::dump escapes the NUL inside the JSON string, so the command receives the name with
        // its NUL intact.
        auto a = c.call(k.command, fmt::format(R"({{"instanceId":{},"kind":"{}","filename":{}{}}})", c.id, k.kind,
                                               json::dump(k.filename), extra));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "refusing a filename that is not a plain name: " + k.shown);
        // Every file and folder is unchanged after each refusal, including the ones a name cut at
        // its NUL would reach.
        EXPECT_EQ(testutil::dir_names(c.dir / "mods"), (std::vector<std::string>{"m.jar", "m.jar.disabled"}));
        EXPECT_EQ(testutil::dir_names(c.dir / "datapacks"), (std::vector<std::string>{"p.zip", "pack"}));
        EXPECT_TRUE(fs::exists(c.dir / "datapacks/pack/pack.mcmeta"));
    }
}

// Each of the four content commands is registered to run on the main thread.
TEST(ContentCommands, RunOnTheMainThread) {
    for (std::string_view name :
         {"modrinth_installed", "modrinth_set_enabled", "modrinth_remove", "modrinth_shader_support"}) {
        const auto* row = commands::find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->runs, commands::Runs::Main) << name;
    }
}

}  // namespace

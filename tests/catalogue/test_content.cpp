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
    TempDir tmp;
    db::Connection conn = db::Connection::open_memory();
    fs::path dir = tmp / "inst";
    Scope() {
        db::migrate(conn);
        instances::create(conn, "I", "1.20.1", "fabric", std::nullopt, 1);
    }
    fs::path in(Kind k, const std::string& name) const { return dir / k.folder() / name; }
    void file(Kind k, const std::string& name, std::string_view bytes = "x") { write_file(in(k, name), bytes); }
    void record(std::string_view kind, std::string_view filename, std::string_view project,
                std::optional<std::string> number = "1.0", int64_t instance = 1) {
        conn.prepare("INSERT INTO instance_content VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)")
            .bind(1, instance)
            .bind(2, kind)
            .bind(3, filename)
            .bind(4, project)
            .bind(5, fmt::format("v-{}", project))
            .bind(6, number)
            .run();
    }
    void requirement(std::string_view root, std::string_view project, bool explicit_row) {
        conn.prepare("INSERT INTO instance_content_requirements VALUES (1, ?1, ?2, ?3)")
            .bind(1, root)
            .bind(2, project)
            .bind(3, int64_t(explicit_row))
            .run();
    }
    // Two text columns as "a|b", sorted.
    std::vector<std::string> rows(std::string_view sql) {
        std::vector<std::string> out;
        auto st = conn.prepare(sql);
        while (st.step()) {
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
        return json::to_value(modrinth::installed_scoped(conn, 1, dir, k, kind_text.empty() ? k.as_str() : kind_text))
            .dump();
    }
};

uint64_t lsize(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_size;
}

// ---- listing ----

TEST(Installed, TheModsFolderListsJarAndZipFilesWithTheirRecords) {
    Scope s;
    s.file(Kind::Mod, "sodium.jar", "12345");
    s.file(Kind::Mod, "pack.zip", "ab");
    for (auto n : {"Sodium.JAR", "notes.txt", "a.jar.bak", ".disabled"}) s.file(Kind::Mod, n);
    s.file(Kind::Mod, "a.jar.disabled", "abc");
    s.file(Kind::Mod, "a.jar.disabled.disabled", "abcd");
    fs::create_directories(s.in(Kind::Mod, "x.jar"));
    s.record("mod", "a.jar", "A", std::nullopt);
    s.record("mod", "sodium.jar", "S");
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

TEST(Installed, AFullNameRecordServesWhenTheBaseNameHasNone) {
    Scope s;
    s.file(Kind::Mod, "b.jar.disabled");
    s.record("mod", "b.jar.disabled", "B");
    EXPECT_EQ(s.list(Kind::Mod), R"([{"filename":"b.jar.disabled","enabled":false,"project_id":"B",)"
                                 R"("version_id":"v-B","version_number":"1.0","size":1}])");
}

TEST(Installed, DatapackFoldersGoByTheirMetadataFile) {
    Scope s;
    s.file(Kind::Datapack, "on/pack.mcmeta");
    s.file(Kind::Datapack, "on/pack.mcmeta.disabled");  // both: enabled
    s.file(Kind::Datapack, "off/pack.mcmeta.disabled");
    s.file(Kind::Datapack, "x.zip/data/readme");  // a folder with neither is no datapack, whatever its name
    fs::create_directories(s.in(Kind::Datapack, "meta.zip/pack.mcmeta"));  // not a regular file
    s.file(Kind::Datapack, "y.zip", "zz");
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

TEST(Installed, AMissingOrUnreadableFolderListsNothing) {
    Scope s;
    EXPECT_EQ(s.list(Kind::Shader), "[]");
    write_file(s.dir / "resourcepacks", "a file");
    EXPECT_EQ(s.list(Kind::ResourcePack), "[]");
    // Without the tables the files are still listed, without records.
    s.file(Kind::Mod, "a.jar");
    s.conn.exec("DROP TABLE instance_content");
    EXPECT_EQ(s.list(Kind::Mod),
              R"([{"filename":"a.jar","enabled":true,"project_id":null,"version_id":null,"version_number":null,)"
              R"("size":1}])");
}

TEST(Installed, ANameThatIsNotUtf8IsListedWithReplacementCharacters) {
    Scope s;
    s.file(Kind::Mod, "caf\xE9.jar");
    auto list = modrinth::installed_scoped(s.conn, 1, s.dir, Kind::Mod, "mod");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].filename, "caf\uFFFD.jar");
}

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
    EXPECT_EQ(utf8::lower("ÀÉÎ ΣΑ Ж İx ABC"), "àéî σα ж i\u0307x abc");
    EXPECT_EQ(utf8::lower("A\xFF"), "a\xFF");
}

// ---- path components and the guard ----

TEST(PathComponents, FollowThePlatformRules) {
    struct Case {
        std::string path;
        std::optional<std::string> last;
        std::optional<std::string> parent;  // joined by "|"
    };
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
        if (parent) {
            joined = "";
            for (size_t i = 0; i < parent->size(); ++i) *joined += (i ? "|" : "") + (*parent)[i];
        }
        EXPECT_EQ(joined, c.parent);
    }
    EXPECT_TRUE(fsutil::same_path("a//b/./c/", "a/b/c"));
    EXPECT_FALSE(fsutil::same_path("a/b", "a/b/.."));
}

TEST(GuardInside, OnlyPlainNamesDirectlyInTheFolder) {
    TempDir tmp;
    const fs::path folder = tmp / "mods";
    const std::string outside = fmt::format("refusing a path outside {}", path_text(folder));
    struct Case {
        std::string name;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"x.jar", std::string(kNoError)},
                                           {"a.b.jar", std::string(kNoError)},
                                           {"sub/x.jar", outside},
                                           {"../x.jar", outside},
                                           {"/abs", outside},
                                           {".", outside},
                                           {"", outside},
                                           {"..", "refusing a filename that is not a plain name: "},
                                           {"a..b.jar", "refusing a filename that is not a plain name: a..b.jar"},
                                           {"a\\b.jar", "refusing a filename that is not a plain name: a\\b.jar"},
                                           {"\xFF.jar", "refusing a filename that is not a plain name: "}}) {
        SCOPED_TRACE(c.name);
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

TEST(SetEnabled, DatapackFoldersRenameTheirMetadataFile) {
    Scope s;
    s.file(Kind::Datapack, "dp/pack.mcmeta", "{}");
    modrinth::set_enabled(s.dir, Kind::Datapack, "dp", false);
    EXPECT_EQ(testutil::dir_names(s.in(Kind::Datapack, "dp")), std::vector<std::string>{"pack.mcmeta.disabled"});
    modrinth::set_enabled(s.dir, Kind::Datapack, "dp", true);
    EXPECT_EQ(testutil::dir_names(s.in(Kind::Datapack, "dp")), std::vector<std::string>{"pack.mcmeta"});
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Datapack, "dp", true); }),
              "changing datapack state for dp: No such file or directory (os error 2)");
    // Both files present: disabling would replace the disabled one.
    s.file(Kind::Datapack, "dp/pack.mcmeta.disabled", "old");
    EXPECT_EQ(error_text([&] { modrinth::set_enabled(s.dir, Kind::Datapack, "dp", false); }),
              "changing datapack state for dp: File exists (os error 17)");
    EXPECT_EQ(testutil::read_file(s.in(Kind::Datapack, "dp/pack.mcmeta.disabled")), "old");
    // A datapack file goes by the file rule.
    s.file(Kind::Datapack, "f.zip");
    modrinth::set_enabled(s.dir, Kind::Datapack, "f.zip", false);
    EXPECT_TRUE(fs::exists(s.in(Kind::Datapack, "f.zip.disabled")));
}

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

}  // namespace

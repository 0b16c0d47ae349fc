/*
 * Tests worlds::list, which summarizes each world folder under an instance's saves folder by id,
 * name, game version, icon data URL, last-played seconds, datapack count and datapack support,
 * newest first. It also tests the list_worlds command, which answers with the same list. Worlds
 * are built with the Instance fixture and NBT helpers, and level files are gzip-compressed where
 * they are meant to be readable. Listing also removes import leftovers of ended processes, but
 * only in the world's real folders, never through links.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>

#include "base/digest.hpp"
#include "commands/dispatch.hpp"
#include "fixture.hpp"
#include "worlds/list.hpp"
#include "worlds/paths.hpp"

using namespace launcher_lib;
using testutil::write_file;
using worlds_test::gzip;
using worlds_test::Instance;
using worlds_test::level;
using worlds_test::Nbt;
namespace fs = std::filesystem;

namespace {

// Sets both the access and the modification time to `seconds` on the path itself, even when it is
// a link; negative values reach before 1970.
void set_mtime(const fs::path& p, int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// On a miss it records a failure and returns a static empty summary, so the caller's field reads
// go on without a null dereference.
const worlds::WorldSummary* find(const std::vector<worlds::WorldSummary>& list, std::string_view id) {
    for (const auto& w : list)
        if (w.id == id) return &w;
    ADD_FAILURE() << "no world " << id;
    static const worlds::WorldSummary none;
    return &none;
}

std::vector<std::string> ids(const std::vector<worlds::WorldSummary>& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w.id);
    return out;
}

}  // namespace

// A missing saves folder and a file where saves should be both give an empty list, not an error.
TEST(WorldList, AnInstanceWithoutSavesHasNoWorlds) {
    Instance inst;
    EXPECT_TRUE(worlds::list(inst.dir, "1.21").empty());
    write_file(inst.saves(), "a file");
    EXPECT_TRUE(worlds::list(inst.dir, "1.21").empty());
}

TEST(WorldList, OneSummaryWithEveryKeyInOrder) {
    Instance inst;
    // LastPlayed 1700000000999 milliseconds becomes modified_at 1700000000 seconds; the id is the
    // folder name, and the name comes from the level file.
    inst.make_world("New World", gzip(level("My World", "1.20.4", 1700000000999)));
    write_file(inst.world("New World") / "icon.png", "PNG!");
    fs::create_directories(inst.world("New World") / "datapacks" / "folder-pack");
    write_file(inst.world("New World") / "datapacks" / ".hidden.zip", "z");
    write_file(inst.world("New World") / "datapacks" / "x.zip", "z");
    write_file(inst.tmp / "outside.zip", "z");
    fs::create_symlink(inst.tmp / "outside.zip", inst.world("New World") / "datapacks" / "linked.zip");
    fs::create_symlink(inst.tmp / "nowhere.zip", inst.world("New World") / "datapacks" / "broken.zip");
    // datapacks now holds six entries of different kinds, and four of them count.
    ASSERT_EQ(::mkfifo((inst.world("New World") / "datapacks" / "fifo").c_str(), 0600), 0);
    // The keys come out in this fixed order, and the icon bytes are base64-encoded into a PNG data
    // URL.
    EXPECT_EQ(
        json::to_text(worlds::list(inst.dir, "1.21")),
        R"([{"id":"New World","name":"My World","game":"1.20.4","icon_data_url":"data:image/png;base64,UE5HIQ==",)"
        R"("modified_at":1700000000,"datapack_count":4,"supports_datapacks":true}])");
}

TEST(WorldList, ImportLeftoversAreNeverCountedAndThoseOfGoneProcessesRemoved) {
    Instance inst;
    const fs::path packs = inst.make_world("W") / "datapacks";
    fs::create_directories(packs / "folder-pack");
    write_file(packs / "x.zip", "z");
    write_file(packs / ".hidden.zip", "z");
    const std::string gone = std::to_string(testutil::ended_process_id());
    const std::string own = std::to_string(::getpid());
    // These leftovers carry the ended process's pid, a number and a kind, so listing deletes them.
    const std::vector<std::string> leftovers = {".nuvra-" + gone + "-1700000000000000000-bundle",
                                                ".nuvra-" + gone + "-1700000000000000001-import"};
    write_file(packs / leftovers[0] / "a" / "pack.mcmeta", "{}");
    write_file(packs / leftovers[1], "partial");
    // An import of this process still under way, and names that are not a process's.
    write_file(packs / (".nuvra-" + own + "-1-bundle") / "b" / "pack.mcmeta", "{}");
    // Names that begin with ".nuvra-" but lack the pid-number-kind form are kept, and still not
    // counted.
    write_file(packs / ".nuvra-x-bundle", "?");
    write_file(packs / (".nuvra-" + gone), "?");

    // Only folder-pack, x.zip and .hidden.zip count: a hidden pack counts, but no ".nuvra-" name
    // does.
    EXPECT_EQ(find(worlds::list(inst.dir, "1.21"), "W")->datapack_count, 3u);
    std::vector<std::string> kept = {".hidden.zip",     ".nuvra-" + gone, ".nuvra-" + own + "-1-bundle",
                                     ".nuvra-x-bundle", "folder-pack",    "x.zip"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(testutil::dir_names(packs), kept);
}

// The clean-up of import leftovers happens only in the world's own folders: through a link it would
// remove another program's files.
TEST(WorldList, LeftoversAreClearedOnlyInRealFoldersOfTheWorld) {
    const std::string gone = ".nuvra-" + std::to_string(testutil::ended_process_id());
    // Names a leftover of a gone process would have, in a folder that is not the launcher's.
    auto fill_theirs = [&](const fs::path& dir) {
        write_file(dir / (gone + "-1-import"), "theirs");
        write_file(dir / (gone + "-2-bundle") / "a" / "pack.mcmeta", "{}");
        return dir;
    };
    struct Layout {
        fs::path theirs;              // stays as it is
        std::optional<fs::path> own;  // the world's real datapacks folder, whose leftovers go
    };
    struct Case {
        std::string name;
        std::function<Layout(Instance&, const fs::path& outside)> lay_out;
    };
    // In the first three cases the path to datapacks passes through a link, so nothing there is
    // touched. In the last two, datapacks is real, so its leftovers go, even a leftover that is a
    // link or holds one, while the linked folder's content stays.
    const std::vector<Case> cases = {
        {"datapacks is a link to a folder elsewhere",
         [&](Instance& inst, const fs::path& outside) {
             fs::create_directory_symlink(fill_theirs(outside), inst.make_world("W") / "datapacks");
             return Layout{outside, std::nullopt};
         }},
        {"datapacks is a relative link out of the root",
         [&](Instance& inst, const fs::path& outside) {
             fill_theirs(outside);
             // The link target is relative to the world folder and reaches outside the instance
             // only when it is followed.
             fs::create_directory_symlink(fs::relative(outside, inst.make_world("W")), inst.world("W") / "datapacks");
             return Layout{outside, std::nullopt};
         }},
        {"saves is a link to a saves folder elsewhere",
         [&](Instance& inst, const fs::path& outside) {
             write_file(outside / "W" / "level.dat", gzip(level("W", "1.21", 0)));
             fill_theirs(outside / "W" / "datapacks");
             fs::create_directories(inst.dir);
             fs::create_directory_symlink(outside, inst.saves());
             return Layout{outside / "W" / "datapacks", std::nullopt};
         }},
        {"a leftover is a link to a folder elsewhere",
         [&](Instance& inst, const fs::path& outside) {
             const fs::path packs = inst.make_world("W") / "datapacks";
             fs::create_directories(packs);
             fs::create_directory_symlink(fill_theirs(outside), packs / (gone + "-3-bundle"));
             return Layout{outside, packs};
         }},
        {"a leftover folder holds a link to a folder elsewhere",
         [&](Instance& inst, const fs::path& outside) {
             const fs::path packs = inst.make_world("W") / "datapacks";
             fs::create_directories(packs / (gone + "-3-bundle") / "a");
             fs::create_directory_symlink(fill_theirs(outside), packs / (gone + "-3-bundle") / "a" / "data");
             return Layout{outside, packs};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance inst;
        // The outside folder lives in a separate temporary folder, outside the instance root.
        testutil::TempDir elsewhere;
        const Layout at = c.lay_out(inst, elsewhere / "shared");
        // A leftover placed only in a real datapacks folder, where it must be removed.
        if (at.own) write_file(*at.own / (gone + "-4-import"), "ours");
        EXPECT_EQ(ids(worlds::list(inst.dir, "1.21")), std::vector<std::string>{"W"});
        EXPECT_EQ(testutil::dir_names(at.theirs), (std::vector<std::string>{gone + "-1-import", gone + "-2-bundle"}));
        EXPECT_EQ(testutil::read_file(at.theirs / (gone + "-2-bundle") / "a" / "pack.mcmeta"), "{}");
        if (at.own) {
            // The real datapacks folder ends up empty: the leftover link and the leftover folder
            // holding a link went too.
            EXPECT_EQ(testutil::dir_names(*at.own), std::vector<std::string>{});
        }
    }
}

TEST(WorldList, LevelFilesAndTheirFallbacks) {
    Instance inst;
    // An uncompressed level file, which list does not read as a level.
    const std::string plain = level("Plain", "1.20", 1000);
    // Only level.dat_old.
    write_file(inst.world("old") / "level.dat_old", gzip(level("Old", "1.19", 2000)));
    // An unreadable level.dat: level.dat_old serves, else the fallbacks.
    write_file(inst.world("plain+old") / "level.dat", plain);
    write_file(inst.world("plain+old") / "level.dat_old", gzip(level("From old", "1.18", 3000)));
    write_file(inst.world("plain") / "level.dat", plain);
    // The folder time serves as modified_at when no readable level file gives one.
    set_mtime(inst.world("plain"), 1600000000);
    // A Version without Name spoils the name and the time too.
    Nbt nameless;
    nameless.compound("").compound("Data").string("LevelName", "Kept?").compound("Version").i32("Id", 1).end();
    nameless.i64("LastPlayed", 5000).end().end();
    inst.make_world("nameless", gzip(nameless.bytes));
    set_mtime(inst.world("nameless"), 1600000001);
    // LastPlayed as an int, zero, negative; empty and blank names; an empty version name.
    Nbt as_int;
    as_int.compound("").compound("Data").i32("LastPlayed", 7999).end().end();
    inst.make_world("int", gzip(as_int.bytes));
    inst.make_world("zero", gzip(level("Zero", "1.21", 0)));
    inst.make_world("negative", gzip(level("", "", -1500)));
    inst.make_world("blank", gzip(level("  ", "1.21", 9000)));
    // Not worlds: a plain file, a folder without level files, a folder whose level.dat is a folder.
    write_file(inst.world("file"), "x");
    fs::create_directories(inst.world("empty"));
    fs::create_directories(inst.world("dirlevel") / "level.dat");

    // The instance version, 1.21.4, is the fallback game.
    auto list = worlds::list(inst.dir, "1.21.4");
    // Eight of the eleven entries are worlds: a plain file, an empty folder and a folder whose
    // level.dat is a folder are left out.
    EXPECT_EQ(list.size(), 8u);
    struct Want {
        std::string id, name, game;
        std::optional<int64_t> modified_at;
    };
    // modified_at is LastPlayed in milliseconds divided toward zero: 2000 gives 2, 7999 gives 7,
    // and -1500 gives -1, not -2; zero stays 0. An empty or missing name falls back to the folder
    // id, a blank name is kept, and an empty version falls back to 1.21.4.
    const Want wants[] = {
        {"old", "Old", "1.19", 2},
        {"plain+old", "From old", "1.18", 3},
        {"plain", "plain", "1.21.4", 1600000000},
        {"nameless", "nameless", "1.21.4", 1600000001},
        {"int", "int", "1.21.4", 7},
        {"zero", "Zero", "1.21", 0},
        {"negative", "negative", "1.21.4", -1},
        {"blank", "  ", "1.21", 9},
    };
    for (const auto& w : wants) {
        const auto* got = find(list, w.id);
        EXPECT_EQ(got->name, w.name) << w.id;
        EXPECT_EQ(got->game, w.game) << w.id;
        EXPECT_EQ(got->modified_at, w.modified_at) << w.id;
        // None of these worlds has a datapacks folder.
        EXPECT_EQ(got->datapack_count, 0u) << w.id;
    }
}

TEST(WorldList, IconsUpToOneMebibyte) {
    Instance inst;
    inst.make_world("fits");
    inst.make_world("big");
    inst.make_world("folder");
    // An icon of exactly kMaxIcon bytes is accepted, one byte more gives no icon, and so does a
    // folder named icon.png.
    const std::string fits(worlds::kMaxIcon, '\x89');
    write_file(inst.world("fits") / "icon.png", fits);
    write_file(inst.world("big") / "icon.png", std::string(worlds::kMaxIcon + 1, 'x'));
    fs::create_directories(inst.world("folder") / "icon.png");
    auto list = worlds::list(inst.dir, "1.21");
    EXPECT_EQ(find(list, "fits")->icon_data_url, "data:image/png;base64," + digest::base64_encode(fits));
    EXPECT_EQ(find(list, "big")->icon_data_url, std::nullopt);
    EXPECT_EQ(find(list, "folder")->icon_data_url, std::nullopt);
}

TEST(WorldList, LinksNamesAndVersions) {
    Instance inst;
    inst.make_world("real", gzip(level("Real", "1.12.2", 1000)));
    // A linked world folder is not listed, while a linked level.dat inside a real folder is read.
    fs::create_directory_symlink(inst.world("real"), inst.world("linked world"));
    fs::create_directories(inst.world("linked level"));
    write_file(inst.tmp / "elsewhere.dat", gzip(level("Via link", "24w14a", 2000)));
    fs::create_symlink(inst.tmp / "elsewhere.dat", inst.world("linked level") / "level.dat");
    // \xE9 alone is not valid UTF-8, so the id becomes "caf" followed by U+FFFD, and the empty
    // level name falls back to that id.
    inst.make_world("caf\xE9", gzip(level("", "1.21", 3000)));
    auto list = worlds::list(inst.dir, "1.21");
    // The order follows the times of 3000, 2000 and 1000 ms.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"caf\xEF\xBF\xBD", "linked level", "real"}));
    EXPECT_EQ(list[0].name, "caf\xEF\xBF\xBD");
    EXPECT_EQ(list[1].name, "Via link");
    EXPECT_TRUE(list[1].supports_datapacks);
    // 1.12.2 reports no datapack support, while 24w14a does.
    EXPECT_FALSE(list[2].supports_datapacks);  // the level file's version, not the instance's
    // The id of a folder whose name is not UTF-8 names no world.
    EXPECT_EQ(testutil::error_text([&] { worlds::world_dir(inst.dir, list[0].id); }),
              "world caf\xEF\xBF\xBD does not exist");
}

TEST(WorldList, RecentFirstThenByNameBytes) {
    Instance inst;
    inst.make_world("1", gzip(level("b", "1.21", 5000)));
    inst.make_world("2", gzip(level("a", "1.21", 5999)));  // the same second as b
    inst.make_world("3", gzip(level("B", "1.21", 5000)));
    inst.make_world("4", gzip(level("ab", "1.21", 5000)));
    inst.make_world("5", gzip(level("new", "1.21", 9000)));
    inst.make_world("6", gzip(level("z", "1.21", -5000)));
    // Without any time: the level file names none and the folder time lies before 1970.
    for (auto [folder, name] : {std::pair{"7", "y"}, {"8", "X"}, {"9", "x"}}) {
        Nbt n;
        n.compound("").compound("Data").string("LevelName", name).end().end();
        inst.make_world(folder, gzip(n.bytes));
        // -100 seconds lies before 1970, so the folder time is not used and these worlds get no
        // modified_at.
        set_mtime(inst.world(folder), -100);
    }
    auto list = worlds::list(inst.dir, "1.21");
    std::vector<std::string> names;
    for (const auto& w : list) names.push_back(w.name);
    // "new" (9 s) comes first. Next comes the 5 s group, since 5999 ms truncates to 5; it is
    // sorted by raw bytes, so "B" (0x42) precedes "a", "ab" and "b". Then "z" at -5, and last the
    // three without a time, "X" before "x" and "y".
    EXPECT_EQ(names, (std::vector<std::string>{"new", "B", "a", "ab", "b", "z", "X", "x", "y"}));
    EXPECT_EQ(list.back().modified_at, std::nullopt);
}

TEST(WorldList, TheCommandAnswersTheListOrTheInstanceError) {
    Instance inst;
    inst.make_world("w", gzip(level("W", "1.21", 1000)));
    // The dispatcher gets three null pointers; list_worlds needs only the managed launcher.
    commands::Dispatcher d({nullptr, nullptr, nullptr});
    d.manage(inst.launcher);
    // Dispatches the command and waits on the promise until the callback delivers its answer.
    auto call = [&](const std::string& args) {
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        d.dispatch({"list_worlds", json::parse(args), [&](commands::Answer a) { p.set_value(std::move(a)); }, args});
        return f.get();
    };
    auto ok = call(fmt::format(R"({{"instanceId":{}}})", inst.id));
    EXPECT_TRUE(ok.ok);
    // The command's text is the same JSON as a direct call gives.
    EXPECT_EQ(ok.text, json::to_text(worlds::list(inst.dir, "1.21")));
    // An unknown instance id answers not ok, with the error as text.
    auto missing = call(R"({"instanceId":77})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "no instance 77");
}

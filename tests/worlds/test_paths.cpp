/*
 * Tests the path and version helpers behind the world datapack commands, using
 * worlds_test::Instance for an instance directory, its saves folder and a launcher. The cases
 * cover validation of world names, creation of the datapacks folder, kind text and staging names.
 * They also check which game versions support datapacks and the resource pack folder, and how
 * commands::world_ctx and ensure_world_writable use these checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "commands/bodies.hpp"
#include "fixture.hpp"
#include "worlds/paths.hpp"

using namespace launcher_lib;
using testutil::error_text;
using testutil::kNoError;
using testutil::write_file;
using worlds_test::Instance;
namespace fs = std::filesystem;

// world_dir accepts a single plain component, with or without a trailing slash, that names a real
// folder. A symlink is refused even with the slash, a regular file is reported as missing, and a
// missing name keeps its slash in the message.
TEST(WorldDir, OnlyOnePlainNameOfARealFolder) {
    Instance inst;
    fs::create_directories(inst.world("w"));
    fs::create_directories(inst.world("real"));
    fs::create_symlink(inst.world("real"), inst.world("linked"));
    write_file(inst.world("file"), "x");
    fs::create_directories(inst.saves() / "a" / "b");
    const std::string plain = "world must be a plain directory name";
    // The 3-byte literal keeps its embedded NUL; without the explicit length the string would end
    // at "w".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/w", "./w", "w/..", {"w\0x", 3}}) {
        EXPECT_EQ(error_text([&] { worlds::world_dir(inst.dir, bad); }), plain) << bad;
    }
    EXPECT_EQ(worlds::world_dir(inst.dir, "w/"), inst.world("w"));
    EXPECT_EQ(worlds::world_dir(inst.dir, "w"), inst.world("w"));
    EXPECT_EQ(error_text([&] { worlds::world_dir(inst.dir, "linked"); }), "world links are not allowed");
    EXPECT_EQ(error_text([&] { worlds::world_dir(inst.dir, "linked/"); }), "world links are not allowed");
    EXPECT_EQ(error_text([&] { worlds::world_dir(inst.dir, "file"); }), "world file does not exist");
    EXPECT_EQ(error_text([&] { worlds::world_dir(inst.dir, "gone/"); }), "world gone/ does not exist");
}

// Creating the folder a second time returns the same path. A missing world is not created, a
// datapacks symlink is refused even when it dangles, and a regular file in its place yields the OS
// error from creation (errno 17).
TEST(WorldDir, TheDatapacksFolderIsMadeInARealWorldOnly) {
    Instance inst;
    fs::create_directories(inst.world("w"));
    EXPECT_EQ(worlds::create_datapacks_dir(inst.dir, "w"), inst.world("w") / "datapacks");
    EXPECT_TRUE(fs::is_directory(inst.world("w") / "datapacks"));
    EXPECT_EQ(worlds::create_datapacks_dir(inst.dir, "w"), inst.world("w") / "datapacks");

    EXPECT_EQ(error_text([&] { worlds::create_datapacks_dir(inst.dir, "missing"); }), "world missing does not exist");
    // A failed call leaves no world folder behind.
    EXPECT_FALSE(fs::exists(inst.world("missing")));

    fs::create_directories(inst.world("linked"));
    fs::create_directories(inst.tmp / "elsewhere");
    fs::create_directory_symlink(inst.tmp / "elsewhere", inst.world("linked") / "datapacks");
    EXPECT_EQ(error_text([&] { worlds::create_datapacks_dir(inst.dir, "linked"); }), "datapacks links are not allowed");
    fs::create_directories(inst.world("dangling"));
    fs::create_symlink(inst.tmp / "nowhere", inst.world("dangling") / "datapacks");
    EXPECT_EQ(error_text([&] { worlds::create_datapacks_dir(inst.dir, "dangling"); }),
              "datapacks links are not allowed");
    // The dangling link's target is not created by following it.
    EXPECT_FALSE(fs::exists(inst.tmp / "nowhere"));

    write_file(inst.world("file") / "datapacks", "x");
    EXPECT_EQ(error_text([&] { worlds::create_datapacks_dir(inst.dir, "file"); }),
              fmt::format("creating {}: File exists (os error 17)", (inst.world("file") / "datapacks").string()));
}

// The kind text is "datapack:" plus the name exactly as given, trailing slash included. Staging
// names are hidden siblings that carry the process id, a number of at least 19 digits and the tag,
// and they differ between calls.
TEST(WorldDir, KindTextAndStagingNames) {
    EXPECT_EQ(worlds::metadata_kind("My World"), "datapack:My World");
    EXPECT_EQ(worlds::metadata_kind("w/"), "datapack:w/");
    for (const char* bad : {"", "a/b", "/w"}) {
        EXPECT_EQ(error_text([&] { worlds::metadata_kind(bad); }), "invalid world name") << bad;
    }
    const fs::path a = worlds::unique_sibling("/x/datapacks/pack.zip", "import");
    const fs::path b = worlds::unique_sibling("/x/datapacks/pack.zip", "import");
    EXPECT_EQ(a.parent_path(), "/x/datapacks");
    // The doubled braces are fmt escapes that leave {18,} in the regex, so the number must be at
    // least 19 digits with no leading zero.
    EXPECT_TRUE(std::regex_match(a.filename().string(),
                                 std::regex(fmt::format(R"(\.nuvra-{}-[1-9][0-9]{{18,}}-import)", ::getpid()))))
        << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(worlds::unique_sibling("stage", "bundle").filename().string().ends_with("-bundle"));
}

TEST(VersionRules, DatapacksAndTheResourcePackFolder) {
    // A single leading + is accepted but ++ and - are not. A minor of 99999 passes, while
    // 4294967296, which no longer fits in 32 bits, fails, as do prerelease suffixes.
    for (const char* yes : {"1.13", "1.20.4", "2.0", "26.1", "24w14a", "1.12w", "+1.+13", "1.99999"}) {
        EXPECT_TRUE(worlds::supports_datapacks(yes)) << yes;
    }
    for (const char* no : {"1.12.2", "0.30", "1", "1.20-pre1", "1.13-pre1", "", "-1.13", "1.-13", "1. 13", "+.13",
                           "1.4294967296", "b1.7.3", "++1.13", "W"}) {
        EXPECT_FALSE(worlds::supports_datapacks(no)) << no;
    }
    // Majors 26 to 28 followed by a dot are accepted; 25, 29, a bare 26 and a leading blank are
    // not.
    for (const char* yes : {"26.1", "28.0.5", "27.", "26.x"})
        EXPECT_TRUE(worlds::uses_resourcepack_directory(yes)) << yes;
    for (const char* no : {"26", "2.6.", "1.21.4", "29.0", "25.4", "", " 26.1"}) {
        EXPECT_FALSE(worlds::uses_resourcepack_directory(no)) << no;
    }
}

// The version check runs before the name is looked at, so "../x" on 1.12.2 gets the version error
// and nothing is created; an unknown instance id has its own message.
TEST(WorldCtx, TheVersionComesFirstAndCreatesNothing) {
    Instance old("1.12.2");
    EXPECT_EQ(error_text([&] { commands::world_ctx(*old.launcher, old.id, "w"); }),
              "Minecraft 1.12.2 does not support datapacks");
    fs::create_directories(old.world("w"));
    EXPECT_EQ(error_text([&] { commands::world_ctx(*old.launcher, old.id, "../x"); }),
              "Minecraft 1.12.2 does not support datapacks");
    EXPECT_FALSE(fs::exists(old.world("w") / "datapacks"));
    EXPECT_EQ(error_text([&] { commands::world_ctx(*old.launcher, 99, "w"); }), "no instance 99");

    Instance inst;
    fs::create_directories(inst.world("w"));
    // On success it returns the world path, the game version and the kind text, and creates the
    // datapacks folder.
    auto ctx = commands::world_ctx(*inst.launcher, inst.id, "w/");
    EXPECT_EQ(ctx.world, inst.world("w"));
    EXPECT_EQ(ctx.game, "1.21");
    EXPECT_EQ(ctx.kind, "datapack:w/");
    EXPECT_TRUE(fs::is_directory(inst.world("w") / "datapacks"));
    EXPECT_EQ(error_text([&] { commands::world_ctx(*inst.launcher, inst.id, "a/b"); }),
              "world must be a plain directory name");
}

// Refusal follows the game's reserved flag in both directions: setting it refuses, and clearing it
// allows changes again.
TEST(WorldGuard, AGameOrALaunchReservationRefusesChanges) {
    Instance inst;
    const std::string refused = "datapacks cannot be changed while Minecraft is running";
    EXPECT_EQ(error_text([&] { commands::ensure_world_writable(*inst.launcher); }), kNoError);
    inst.launcher->game->reserved = true;
    EXPECT_EQ(error_text([&] { commands::ensure_world_writable(*inst.launcher); }), refused);
    inst.launcher->game->reserved = false;
    EXPECT_EQ(error_text([&] { commands::ensure_world_writable(*inst.launcher); }), kNoError);
}

/*
 * Tests worlds::import_datapack. When a ZIP holds pack.mcmeta and data at its root, the import
 * copies it whole into a world's datapacks folder; when it is a bundle, it unpacks each child of
 * datapacks/ and places its resources.zip according to the game version. Each test builds a fresh
 * World under a temporary instance and writes ZIPs with the shared helpers, or with Python scripts
 * where an entry needs modes or false sizes those helpers cannot express. Tests check the returned
 * names, the resulting folder listings and the exact error text. Staging entries begin with
 * ".nuvra-" and carry a process id, and tests check that none survive an import. Limits on size,
 * ratio, entry count and free space are passed in as worlds::UnpackLimits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/json.hpp"
#include "fixture.hpp"
#include "worlds/import.hpp"
#include "worlds/paths.hpp"

using namespace launcher_lib;
using testutil::dir_names;
using testutil::error_text;
using testutil::make_raw_zip;
using testutil::make_zip;
using testutil::raw_entries;
using testutil::RawEntry;
using testutil::read_file;
using testutil::write_file;
using worlds_test::Instance;
namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Python's zipfile with per-entry Unix modes; `declare` then rewrites every entry's recorded
// uncompressed size (local and central headers) without changing its data.
void make_zip_with(const fs::path& out, const Entries& entries, const std::vector<int>& modes, uint32_t declare = 0) {
    // The spec reaches Python as a JSON file of [name, data, mode] triples; a missing mode becomes
    // 0, so the script keeps zipfile's default attributes for that entry.
    json::Value list = json::Value::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        list.push_back(json::Value::array({entries[i].first, entries[i].second, i < modes.size() ? modes[i] : 0}));
    }
    const fs::path spec = out.string() + ".json";
    write_file(spec, json::dump(list));
    // The Unix mode goes in the high 16 bits of external_attr. With declare set, the local
    // header's uncompressed-size field lies 22 bytes past its offset and the central header's lies
    // 24 bytes past its signature, so both copies are overwritten and any reader sees the same
    // false size.
    const char* script = R"(
import json, struct, sys, zipfile
out, spec, declare = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(out, 'w') as z:
    for name, data, mode in json.load(open(spec)):
        info = zipfile.ZipInfo(name)
        if mode:
            info.external_attr = mode << 16
        z.writestr(info, data.encode(), compress_type=zipfile.ZIP_DEFLATED)
if declare:
    b = bytearray(open(out, 'rb').read())
    with zipfile.ZipFile(out) as z:
        for info in z.infolist():
            struct.pack_into('<I', b, info.header_offset + 22, declare)
    at = 0
    while (at := b.find(b'PK\x01\x02', at)) >= 0:
        struct.pack_into('<I', b, at + 24, declare)
        at += 4
    open(out, 'wb').write(b)
)";
    auto made = testutil::run({"python3", "-c", script, out.string(), spec.string(), std::to_string(declare)});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The spec file is removed so only the ZIP is left in the folder.
    fs::remove(spec);
}

// The fixture creates world "w" up front but not its datapacks folder, so tests can show that a
// failed import wrote nothing by that folder's absence.
struct World : Instance {
    explicit World(const std::string& game = "1.21") : Instance(game) { fs::create_directories(world("w")); }
    fs::path datapacks() const { return world("w") / "datapacks"; }
    // ZIPs go under tmp/in, outside the instance; a name with a folder part, such as
    // "second/pack.zip", gives a different file with the same file name as an earlier ZIP.
    fs::path zip(const std::string& name, const Entries& entries) {
        fs::path p = tmp / "in" / name;
        fs::create_directories(p.parent_path());
        make_zip(p, entries);
        return p;
    }
    // Uses game_, not the version given to the constructor, so a test sets game_ to choose where
    // resources.zip lands.
    std::vector<std::string> import(const fs::path& source) { return worlds::import_datapack(dir, "w", source, game_); }
    std::string import_error(const fs::path& source) {
        return error_text([&] { import(source); });
    }
    std::string game_ = "1.21";
};

// True when no entry of dir starts with ".nuvra-", the prefix that every staging file or folder of
// an import carries in these tests.
bool no_staging_left(const fs::path& dir) {
    for (const auto& name : dir_names(dir))
        if (name.starts_with(".nuvra-")) return false;
    return true;
}

}  // namespace

TEST(Import, APlainDatapackIsCopiedWholeAndReplacedByTheNextImport) {
    World w;
    // A resources.zip inside a plain datapack stays part of the copied ZIP and is not placed in
    // the world.
    auto src = w.zip("pack.zip", {{"pack.mcmeta", "{}"}, {"data/minecraft/tags/x.json", "{}"}, {"resources.zip", "r"}});
    EXPECT_EQ(w.import(src), std::vector<std::string>{"pack.zip"});
    // The datapack keeps the source's file name and its exact bytes, so it was copied, not
    // unpacked.
    EXPECT_EQ(read_file(w.datapacks() / "pack.zip"), read_file(src));
    EXPECT_FALSE(fs::exists(w.world("w") / "resources.zip"));

    // This source has the same file name, so it lands on the same datapack name; a lone "data/"
    // entry is enough for the data part.
    auto second = w.zip("second/pack.zip", {{"pack.mcmeta", "{\"v\":2}"}, {"data/", ""}});
    // The hard link shares the old file's inode; had the import written into the existing file,
    // the link would read the new bytes.
    fs::create_hard_link(w.datapacks() / "pack.zip", w.tmp / "old-link");
    EXPECT_EQ(w.import(second), std::vector<std::string>{"pack.zip"});
    EXPECT_EQ(read_file(w.datapacks() / "pack.zip"), read_file(second));
    EXPECT_EQ(read_file(w.tmp / "old-link"), read_file(src));  // a new file, not written through a link
    EXPECT_EQ(dir_names(w.datapacks()), std::vector<std::string>{"pack.zip"});

    // A folder in the way is not replaced, and the copy does not stay behind.
    fs::create_directories(w.datapacks() / "dir.zip" / "x");
    auto third = w.zip("dir.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}});
    // The message names the destination path and gives errno 21 (EISDIR) in the form "os error N".
    EXPECT_EQ(w.import_error(third),
              fmt::format("replacing {}: Is a directory (os error 21)", (w.datapacks() / "dir.zip").string()));
    EXPECT_TRUE(no_staging_left(w.datapacks()));
}

TEST(Import, ABundleUnpacksEachDatapackAndPlacesItsResourcePackByVersion) {
    // 1.21 keeps resources.zip at the world root, while 26.1 puts it into a resourcepacks folder
    // that is created only for it.
    for (const std::string game : {"1.21", "26.1"}) {
        World w;
        w.game_ = game;
        // Every direct child of datapacks/ becomes one datapack, whether it is a folder, a ZIP, a
        // hidden file or any other file; pack.mcmeta, data and level.dat at the bundle's root are
        // ignored.
        auto src = w.zip("bundle.zip", {{"datapacks/a/pack.mcmeta", "{}"},
                                        {"datapacks/a/data/x.json", "x"},
                                        {"datapacks/b.zip", "inner zip"},
                                        {"datapacks/.hidden", "h"},
                                        {"datapacks/readme.txt", "r"},
                                        {"resources.zip", "resources"},
                                        {"pack.mcmeta", "{}"},
                                        {"data/ignored.json", "{}"},
                                        {"level.dat", "not touched"}});
        // Names come back sorted, and '.' sorts before letters, so ".hidden" is first.
        EXPECT_EQ(w.import(src), (std::vector<std::string>{".hidden", "a", "b.zip", "readme.txt"})) << game;
        EXPECT_EQ(dir_names(w.datapacks()), (std::vector<std::string>{".hidden", "a", "b.zip", "readme.txt"}));
        EXPECT_EQ(read_file(w.datapacks() / "a" / "data" / "x.json"), "x");
        EXPECT_EQ(read_file(w.datapacks() / "b.zip"), "inner zip");
        const fs::path resources =
            game == "26.1" ? w.world("w") / "resourcepacks" / "resources.zip" : w.world("w") / "resources.zip";
        EXPECT_EQ(read_file(resources), "resources") << game;
        EXPECT_EQ(fs::exists(w.world("w") / "resourcepacks"), game == "26.1");
        // A level.dat in the bundle is not copied, so a bundle never overwrites the world's level
        // data.
        EXPECT_FALSE(fs::exists(w.world("w") / "level.dat"));
        EXPECT_TRUE(no_staging_left(w.world("w")));
        if (game == "26.1") {
            EXPECT_TRUE(no_staging_left(w.world("w") / "resourcepacks"));
        }

        // Again: the datapacks are there already; the first name met stops the import.
        EXPECT_TRUE(w.import_error(src).ends_with(" already exists"));
        EXPECT_TRUE(no_staging_left(w.datapacks()));
    }
}

TEST(Import, LeftoversOfKilledImportsGoAtTheNextOne) {
    World w;
    fs::create_directories(w.datapacks());
    // The pid of a process that has ended, so leftovers carrying it count as abandoned; a leftover
    // with this process's own pid must survive, since its import may still be running.
    const std::string gone = std::to_string(testutil::ended_process_id());
    const std::string own = std::to_string(::getpid());
    // Leftovers are seeded as ".nuvra-<pid>-<n>-<kind>": a bundle staging folder, a plain import's
    // partial file, and a resources staging file at the world root.
    const std::string stage = ".nuvra-" + gone + "-11-bundle";
    write_file(w.datapacks() / stage / "a" / "data" / "big.json", std::string(100000, 'x'));
    write_file(w.datapacks() / (".nuvra-" + gone + "-12-import"), "partial");
    write_file(w.world("w") / (".nuvra-" + gone + "-13-resources"), "partial");
    const std::string live = ".nuvra-" + own + "-14-bundle";
    fs::create_directories(w.datapacks() / live);
    // A leftover's folder that leads elsewhere goes as a link; what it points at stays.
    fs::create_directories(w.tmp / "elsewhere");
    write_file(w.tmp / "elsewhere" / "keep", "kept");
    fs::create_directory_symlink(w.tmp / "elsewhere", w.datapacks() / (".nuvra-" + gone + "-15-bundle"));

    auto src = w.zip("bundle.zip", {{"datapacks/a/pack.mcmeta", "{}"}, {"resources.zip", "resources"}});
    // The import clears the ended process's leftovers both in the datapacks folder and in the
    // world folder.
    EXPECT_EQ(w.import(src), std::vector<std::string>{"a"});
    // Only the live process's folder and the new datapack remain; the symlinked leftover was
    // removed as a link.
    EXPECT_EQ(dir_names(w.datapacks()), (std::vector<std::string>{live, "a"}));
    EXPECT_EQ(dir_names(w.world("w")), (std::vector<std::string>{"datapacks", "resources.zip"}));
    // The link's target folder and its file are intact, so the removal did not follow the link.
    EXPECT_EQ(read_file(w.tmp / "elsewhere" / "keep"), "kept");

    // The one of a plain datapack import too.
    write_file(w.datapacks() / (".nuvra-" + gone + "-16-import"), "partial");
    auto plain = w.zip("plain.zip", {{"pack.mcmeta", "{}"}, {"data/x.json", "x"}});
    EXPECT_EQ(w.import(plain), std::vector<std::string>{"plain.zip"});
    EXPECT_EQ(dir_names(w.datapacks()), (std::vector<std::string>{live, "a", "plain.zip"}));
}

TEST(Import, WhatIsNeitherADatapackNorABundle) {
    World w;
    const std::string neither = "ZIP is neither a datapack nor a world datapack bundle";
    // In order: data without pack.mcmeta, pack.mcmeta without data, a datapack nested one folder
    // deep, a datapacks folder with no children beside resources.zip, and an empty ZIP; each must
    // fail with the same text.
    const Entries cases[] = {
        {{"data/minecraft/x.json", "{}"}},
        {{"pack.mcmeta", "{}"}},
        {{"inner/pack.mcmeta", "{}"}, {"inner/data/x.json", "{}"}},
        {{"datapacks/", ""}, {"resources.zip", "r"}},
        {},
    };
    int n = 0;
    for (const auto& entries : cases) {
        EXPECT_EQ(w.import_error(w.zip(fmt::format("case{}.zip", n++), entries)), neither) << n;
    }
    // No failed case creates the datapacks folder.
    EXPECT_FALSE(fs::exists(w.datapacks()));
    write_file(w.tmp / "not.zip", "just text");
    // A file that is not a ZIP fails on opening, and the rest of the message comes from the ZIP
    // reader, so only the prefix is checked.
    EXPECT_TRUE(w.import_error(w.tmp / "not.zip").starts_with("opening datapack ZIP: "))
        << w.import_error(w.tmp / "not.zip");
    fs::create_directories(w.tmp / "folder.zip");
    // A folder with a .zip name and a missing path give the same message.
    EXPECT_EQ(w.import_error(w.tmp / "folder.zip"), "the selected datapack does not exist");
    EXPECT_EQ(w.import_error(w.tmp / "missing.zip"), "the selected datapack does not exist");
}

TEST(Import, UnsafeNamesStopTheImportBeforeAnythingIsWritten) {
    World w;
    // Each name climbs out with "..": straight from the ZIP root, from inside datapacks/a, or from
    // a folder that belongs to neither shape. The bad entry comes last, so every name must be
    // checked before any write.
    for (const char* evil : {"../evil", "datapacks/a/../../../evil", "a/../../evil"}) {
        auto src = w.zip("evil.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}, {"datapacks/a/x", "x"}, {evil, "e"}});
        EXPECT_EQ(w.import_error(src), "ZIP contains an unsafe path") << evil;
        fs::remove(src);
    }
    // Nothing was written in the world, in the temporary folder or beside the world.
    EXPECT_FALSE(fs::exists(w.datapacks()));
    EXPECT_FALSE(fs::exists(w.tmp / "evil"));
    EXPECT_FALSE(fs::exists(w.world("evil")));

    // Roots, backslashes and inner ".." stay inside.
    auto src = w.zip("odd.zip", {{"/datapacks/abs/x", "1"}, {"datapacks\\back\\y", "2"}, {"datapacks/r/../s", "3"}});
    EXPECT_EQ(w.import(src), (std::vector<std::string>{"abs", "back", "s"}));
    EXPECT_EQ(read_file(w.datapacks() / "abs" / "x"), "1");
    EXPECT_EQ(read_file(w.datapacks() / "back" / "y"), "2");
    EXPECT_EQ(read_file(w.datapacks() / "s"), "3");
}

TEST(Import, ANameTakenInTheWorldStaysAndNothingIsStagedAfter) {
    World w;
    write_file(w.datapacks() / "b.zip", "mine");
    auto src = w.zip("bundle.zip", {{"datapacks/b.zip", "theirs"}});
    EXPECT_EQ(w.import_error(src), "datapack b.zip already exists");
    EXPECT_EQ(read_file(w.datapacks() / "b.zip"), "mine");
    // A dangling link is taken too, and is not followed.
    fs::create_symlink(w.tmp / "outside", w.datapacks() / "c");
    EXPECT_EQ(w.import_error(w.zip("c.zip", {{"datapacks/c/pack.mcmeta", "{}"}})), "datapack c already exists");
    EXPECT_FALSE(fs::exists(w.tmp / "outside"));
    EXPECT_EQ(dir_names(w.datapacks()), (std::vector<std::string>{"b.zip", "c"}));
}

// Every name is checked before any pack moves: a taken name anywhere in the bundle, before or after
// the others in whatever order they are met, leaves the world as it was (no pack, no resource pack).
TEST(Import, ATakenNameAnywhereInTheBundleLeavesTheWorldUntouched) {
    // Five datapacks and a resources.zip; each round takes one of the five names before importing.
    const Entries bundle = {{"datapacks/a/pack.mcmeta", "{}"}, {"datapacks/b.zip", "b"},
                            {"datapacks/c/pack.mcmeta", "{}"}, {"datapacks/d.zip", "d"},
                            {"datapacks/e/data/x.json", "{}"}, {"resources.zip", "resources"}};
    // Taking each name in turn covers the first and the last name met as well as those in between.
    for (const std::string taken : {"a", "b.zip", "c", "d.zip", "e"}) {
        World w;
        write_file(w.datapacks() / taken, "mine");
        EXPECT_EQ(w.import_error(w.zip("bundle.zip", bundle)), fmt::format("datapack {} already exists", taken));
        EXPECT_EQ(dir_names(w.datapacks()), std::vector<std::string>{taken}) << taken;
        EXPECT_EQ(read_file(w.datapacks() / taken), "mine") << taken;
        EXPECT_FALSE(fs::exists(w.world("w") / "resources.zip")) << taken;
        EXPECT_TRUE(no_staging_left(w.world("w"))) << taken;
    }
    // Two names that read the same once their broken bytes are replaced would take one place.
    World w;
    const fs::path twins = w.tmp / "in" / "twins.zip";
    fs::create_directories(twins.parent_path());
    // \xFE and \xFF are not valid UTF-8, and both become U+FFFD (bytes EF BF BD), so the two names
    // clash once decoded; "datapacks/a" comes first and must still not be written.
    make_raw_zip(twins, {{"datapacks/a"}, {"datapacks/x\xFE"}, {"datapacks/x\xFF"}});
    EXPECT_EQ(w.import_error(twins), "datapack x\xEF\xBF\xBD already exists");
    EXPECT_TRUE(dir_names(w.datapacks()).empty());
}

TEST(Import, LinkEntriesBecomeFilesAndHugeBundlesAreRefused) {
    World w;
    const fs::path links = w.tmp / "links.zip";
    // Mode 0120777 marks an entry as a symlink with all permission bits set, and the entry's data
    // is its link target.
    make_zip_with(links, {{"datapacks/l/pack.mcmeta", "/etc/passwd"}, {"datapacks/l/data", "/"}}, {0120777, 0120777});
    EXPECT_EQ(w.import(links), std::vector<std::string>{"l"});
    struct stat st {};
    ASSERT_EQ(::lstat((w.datapacks() / "l" / "pack.mcmeta").c_str(), &st), 0);
    // lstat does not follow links, so S_ISREG shows that a regular file was written, with the
    // target text as its content.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(w.datapacks() / "l" / "pack.mcmeta"), "/etc/passwd");

    const fs::path huge = w.tmp / "huge.zip";
    // 0xC0000000 is 3221225472 bytes, so the two entries declare 6442450944 in total, over the
    // default limit of 1073741824 that the error names.
    make_zip_with(huge, {{"datapacks/a", "a"}, {"datapacks/b", "b"}}, {}, 0xC0000000u);  // 3 GiB each, declared
    EXPECT_EQ(w.import_error(huge),
              "ZIP is too large to unpack: huge.zip unpacks to 6442450944 bytes, more than the limit of 1073741824");
    // Only the earlier datapack "l" is present, so the refused ZIP wrote nothing.
    EXPECT_EQ(dir_names(w.datapacks()), std::vector<std::string>{"l"});
}

TEST(Import, TheWorldMustExist) {
    World w;
    auto src = w.zip("pack.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}});
    EXPECT_EQ(error_text([&] { worlds::import_datapack(w.dir, "gone", src, "1.21"); }), "world gone does not exist");
    // "../w" is refused by its form, before any lookup.
    EXPECT_EQ(error_text([&] { worlds::import_datapack(w.dir, "../w", src, "1.21"); }),
              "world must be a plain directory name");
    // A missing world is not created.
    EXPECT_FALSE(fs::exists(w.world("gone")));
}

namespace {

// A ZIP (Deflate) whose entries are made by Python at test time: `size` bytes of zeros ("zeros"),
// of random bytes ("random"), or the text itself ("text").
struct Made {
    // kind picks the data: "zeros" compresses to almost nothing, "random" hardly at all, and
    // "text" uses text as given, ignoring size.
    std::string name, kind, text;
    size_t size = 0;
};
void make_sized_zip(const fs::path& out, const std::vector<Made>& entries) {
    json::Value list = json::Value::array();
    for (const auto& e : entries) list.push_back(json::Value::array({e.name, e.kind, e.text, e.size}));
    const fs::path spec = out.string() + ".json";
    write_file(spec, json::dump(list));
    // Only the chosen lambda runs, so os.urandom is called just for random entries.
    const char* script = R"(
import json, os, sys, zipfile
out, spec = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, kind, text, size in json.load(open(spec)):
        data = {'zeros': lambda: bytes(size), 'random': lambda: os.urandom(size), 'text': lambda: text.encode()}[kind]()
        z.writestr(name, data)
)";
    auto made = testutil::run({"python3", "-c", script, out.string(), spec.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    fs::remove(spec);
}

}  // namespace

TEST(Import, BundlesAreHeldToWhatTheyMayUnpack) {
    const Made pack{"datapacks/a/pack.mcmeta", "text", "{}"};
    const size_t MiB = 1 << 20;
    // small allows 2 MiB in total and 50 times the compressed size, with a 1 MiB ratio_floor; the
    // cases show that 900 KiB of zeros passes despite its ratio, while 1200 KiB of zeros spread
    // over entries does not.
    worlds::UnpackLimits small;
    small.max_total = 2 * MiB;
    small.max_ratio = 50;
    small.ratio_floor = MiB;
    // no_room asks for UINT64_MAX bytes to stay free, which no file system has, so even the
    // smallest bundle fails.
    worlds::UnpackLimits no_room = small;
    no_room.keep_free = UINT64_MAX;
    // Worked numbers under small: the bomb's 1900 KiB is under the 2048 KiB total but far past 50
    // times its compressed size. Three 400 KiB zero files fail the ratio together. 2400 KiB of
    // random data, or a 2200 KiB random resources.zip, passes the ratio but exceeds 2097152. 1500
    // KiB of random data fits every limit.
    struct Case {
        const char* name;
        std::vector<Made> entries;
        worlds::UnpackLimits limits;
        const char* expect;  // empty: imported; else a part of the error
    } cases[] = {
        {"a bomb: zeros far beyond the ratio",
         {pack, {"datapacks/a/data/x.json", "zeros", "", 1900 * 1024}},
         small,
         "more than 50 times its own"},
        {"the ratio, spread over many entries",
         {pack,
          {"datapacks/a/data/1", "zeros", "", 400 * 1024},
          {"datapacks/b/data/2", "zeros", "", 400 * 1024},
          {"datapacks/c/data/3", "zeros", "", 400 * 1024}},
         small,
         "more than 50 times its own"},
        {"incompressible, over the total",
         {pack, {"datapacks/a/data/1", "random", "", 1200 * 1024}, {"datapacks/b", "random", "", 1200 * 1024}},
         small,
         "more than the limit of 2097152"},
        {"its resources.zip counts too",
         {pack, {"resources.zip", "random", "", 2200 * 1024}},
         small,
         "more than the limit of 2097152"},
        {"more than the file system has free", {pack}, no_room, "free on its file system"},
        {"highly compressed but small", {pack, {"datapacks/a/data/x.json", "zeros", "", 900 * 1024}}, small, ""},
        {"within every limit", {pack, {"datapacks/b", "random", "", 1500 * 1024}}, small, ""},
    };
    for (const auto& c : cases) {
        World w;
        const fs::path bundle = w.tmp / "in" / "bundle.zip";
        fs::create_directories(bundle.parent_path());
        make_sized_zip(bundle, c.entries);
        std::string err = error_text([&] { worlds::import_datapack(w.dir, "w", bundle, "1.21", c.limits); });
        // An empty expect marks a case that must import without error.
        if (*c.expect == '\0') {
            EXPECT_EQ(err, testutil::kNoError) << c.name;
            continue;
        }
        EXPECT_TRUE(err.starts_with("ZIP is too large to unpack: bundle.zip unpacks to ")) << c.name << ": " << err;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
        // Nothing was unpacked: no datapack, no staging folder, no resource pack.
        EXPECT_TRUE(dir_names(w.datapacks()).empty()) << c.name;
        EXPECT_FALSE(fs::exists(w.world("w") / "resources.zip")) << c.name;
    }
}

TEST(Import, DeclaredSizesNeitherWrapNorHideWhatUnpackingCosts) {
    const uint64_t MiB = 1 << 20;
    // tight allows 1 MiB in total and 50 entries, files and folders alike; roomy_count lifts the
    // entry cap so that the byte total alone decides.
    worlds::UnpackLimits tight;
    tight.max_total = MiB;
    tight.max_members = 50;
    worlds::UnpackLimits roomy_count = tight;
    roomy_count.max_members = 100000;
    // Where a RawEntry has a third value, it is the uncompressed size the entry declares, apart
    // from its real data.
    const RawEntry pack{"datapacks/p/pack.mcmeta", 2};
    std::string deep = "datapacks/p";
    // 80 nested "d" folders: the file is one entry, but its path implies more than 80 folders,
    // over the cap of 50.
    for (int i = 0; i < 80; ++i) deep += "/d";
    std::vector<RawEntry> real{pack};
    // 40 function files of 100 bytes each plus pack.mcmeta form an ordinary datapack that must
    // pass the tight limits.
    for (auto& r : raw_entries("datapacks/p/data/ns/function/f", ".mcfunction", 40, 100)) real.push_back(r);
    // A folder's declared size is ignored, since the second case passes with 2 MiB declared. So in
    // the first case the sum does not wrap, and the 3 MiB file alone fails. UINT64_MAX-1 plus 4096
    // would wrap, so the total sticks at 18446744073709551615. 300 one-byte files are only 300
    // bytes, so their refusal shows each is charged a block.
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        worlds::UnpackLimits limits;
        const char* expect;  // empty: imported; else a part of the error
    } cases[] = {
        {"a folder declaring nearly 2^64 beside a large file",
         {pack, {"datapacks/p/big", size_t(3 * MiB)}, {"datapacks/p/d/", 0, UINT64_MAX - 3 * MiB}},
         tight,
         "more than the limit of 1048576"},
        // Refused if its declared size counted: a folder costs its block alone.
        {"a folder declaring more than the limit on its own", {pack, {"datapacks/p/d/", 0, 2 * MiB}}, tight, ""},
        {"a file declaring nearly 2^64 saturates the total",
         {pack, {"datapacks/p/x", 10, UINT64_MAX - 1}, {"datapacks/p/y", 4096}},
         tight,
         "unpacks to 18446744073709551615 bytes, more than the limit of 1048576"},
        {"one-byte files cost a block each", raw_entries("datapacks/p/f", "", 300, 1), roomy_count,
         "more than the limit of"},
        {"empty folders cost a block each", raw_entries("datapacks/p/d", "/", 300, 0), roomy_count,
         "more than the limit of"},
        {"more entries than the cap", raw_entries("datapacks/p/f", "", 60, 1), tight,
         "unpacks 61 files and folders, more than the limit of 50"},
        {"the folders of a deep name count as entries", {pack, {deep + "/f", 1}}, tight, "more than the limit of 50"},
        {"a datapack of ordinary shape", real, tight, ""},
    };
    for (const auto& c : cases) {
        World w;
        const fs::path bundle = w.tmp / "in" / "bundle.zip";
        make_raw_zip(bundle, c.entries);
        std::string err = error_text([&] { worlds::import_datapack(w.dir, "w", bundle, "1.21", c.limits); });
        if (*c.expect == '\0') {
            EXPECT_EQ(err, testutil::kNoError) << c.name;
            EXPECT_EQ(dir_names(w.datapacks()), std::vector<std::string>{"p"}) << c.name;
            continue;
        }
        EXPECT_TRUE(err.starts_with("ZIP is too large to unpack: bundle.zip unpacks ")) << c.name << ": " << err;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
        EXPECT_TRUE(dir_names(w.datapacks()).empty()) << c.name;
    }
}

// Every folder a bundle writes into is the world's own: a link at the world, at its datapacks or at
// its resourcepacks folder is refused before anything is written, wherever it leads; a link at
// resources.zip itself is replaced, never written through. A destination of the wrong kind (a file
// where the resourcepacks folder goes, a folder where the pack goes) is refused by its path before
// anything is written, too.
TEST(Import, ABundleWritesOnlyIntoTheWorldsOwnFolders) {
    struct Case {
        std::string name;
        std::string game;
        std::function<void(World&, const fs::path& outside)> setup;
        std::string error;  // empty: imported; "{world}" stands for the world's path
    };
    // Creates a symlink at `at`, making its parent first; the target need not exist.
    auto link_to = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    // 26.1 and 27.0 put resources.zip into resourcepacks, so a link there is refused; 1.21 never
    // touches that folder, so the same link, or a file in its place, passes. Links at the world or
    // at datapacks are refused, and a link at resources.zip itself is replaced by a new file.
    const Case cases[] = {
        {"a linked resourcepacks folder", "26.1",
         [&](World& w, const fs::path& out) { link_to(out / "packs", w.world("w") / "resourcepacks"); },
         "resourcepacks links are not allowed"},
        {"a dangling resourcepacks link", "27.0",
         [&](World& w, const fs::path& out) { link_to(out / "gone", w.world("w") / "resourcepacks"); },
         "resourcepacks links are not allowed"},
        {"a linked resourcepacks folder the version does not use", "1.21",
         [&](World& w, const fs::path& out) { link_to(out / "packs", w.world("w") / "resourcepacks"); }, ""},
        {"a linked datapacks folder", "26.1",
         [&](World& w, const fs::path& out) { link_to(out / "packs", w.datapacks()); },
         "datapacks links are not allowed"},
        {"a linked world", "26.1",
         [&](World& w, const fs::path& out) {
             // The world folder itself is replaced by a link to the outside folder.
             fs::remove_all(w.world("w"));
             link_to(out / "packs", w.world("w"));
         },
         "world links are not allowed"},
        {"resources.zip a link in resourcepacks", "26.1",
         [&](World& w, const fs::path& out) {
             link_to(out / "packs" / "resources.zip", w.world("w") / "resourcepacks" / "resources.zip");
         },
         ""},
        {"resources.zip a link in the world", "1.21",
         [&](World& w, const fs::path& out) {
             link_to(out / "packs" / "resources.zip", w.world("w") / "resources.zip");
         },
         ""},
        {"a file at resourcepacks", "26.1",
         [&](World& w, const fs::path&) { write_file(w.world("w") / "resourcepacks", "a file"); },
         "creating {world}/resourcepacks: Not a directory (os error 20)"},
        {"a file at resourcepacks the version does not use", "1.21",
         [&](World& w, const fs::path&) { write_file(w.world("w") / "resourcepacks", "a file"); }, ""},
        {"a folder at resources.zip in resourcepacks", "26.1",
         [&](World& w, const fs::path&) {
             fs::create_directories(w.world("w") / "resourcepacks" / "resources.zip" / "x");
         },
         "replacing {world}/resourcepacks/resources.zip: Is a directory (os error 21)"},
        {"a folder at resources.zip in the world", "1.21",
         [&](World& w, const fs::path&) { fs::create_directories(w.world("w") / "resources.zip" / "x"); },
         "replacing {world}/resources.zip: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.game_ = c.game;
        const fs::path outside = w.tmp / "outside";
        // The outside folder starts with content that any write through a link would change,
        // including a resources.zip that such a link leads to.
        write_file(outside / "packs" / "resources.zip", "another program's pack");
        fs::create_directories(outside / "packs" / "datapacks");
        auto src = w.zip("bundle.zip", {{"datapacks/a/pack.mcmeta", "{}"}, {"resources.zip", "bundled"}});
        c.setup(w, outside);
        // The snapshots are taken after setup, so only the import's changes are compared.
        const auto outside_before = testutil::tree(outside);
        const auto world_before = testutil::tree(w.world("w"));

        if (!c.error.empty()) {
            std::string error = c.error;
            // 7 is the length of "{world}", and path_text gives the world's path as the import's
            // messages spell it.
            if (auto at = error.find("{world}"); at != std::string::npos) error.replace(at, 7, path_text(w.world("w")));
            EXPECT_EQ(w.import_error(src), error);
            // A refused import leaves the world exactly as setup left it.
            EXPECT_EQ(testutil::tree(w.world("w")), world_before);
        } else {
            EXPECT_EQ(w.import(src), std::vector<std::string>{"a"});
            const fs::path resources = worlds::uses_resourcepack_directory(c.game)
                                           ? w.world("w") / "resourcepacks" / "resources.zip"
                                           : w.world("w") / "resources.zip";
            // resources.zip ends up as a regular file holding the bundled bytes, not as the link
            // that setup placed.
            EXPECT_FALSE(fs::is_symlink(resources));
            EXPECT_EQ(read_file(resources), "bundled");
            EXPECT_TRUE(no_staging_left(resources.parent_path()));
        }
        // Holds in every case, whether the import was refused or not.
        EXPECT_EQ(testutil::tree(outside), outside_before);
    }
}

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "download/store.hpp"
#include "install/layout.hpp"
#include "log_capture.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using launch::DownloadRef;
using testutil::dir_names;
using testutil::error_text;
using testutil::read_file;
using testutil::write_file;

namespace {

const version::Platform kLinux = version::Platform::current();

version::Library library(std::string_view json) { return json::from_text<version::Library>(json); }

version::Version version_with(std::string_view libraries) {
    return version::Version::parse(std::string(R"({"id": "1.20.1", "libraries": )") + std::string(libraries) + "}");
}

using testutil::inode;
using testutil::make_zip;

}  // namespace

// ---- paths and URLs ----

TEST(LibraryUrls, ArtifactAndNativesOfOneLibrary) {
    const std::string repo = "https://libraries.minecraft.net/";
    struct Case {
        const char* json;
        std::optional<DownloadRef> artifact;
        std::optional<DownloadRef> natives;
    } cases[] = {
        {R"({"name": "a.b:c:1.0", "url": "https://maven.example.org///"})",
         DownloadRef{"https://maven.example.org/a/b/c/1.0/c-1.0.jar", std::nullopt}, std::nullopt},
        {R"({"name": "a.b:c:1.0", "url": "https://maven.example.org"})",
         DownloadRef{"https://maven.example.org/a/b/c/1.0/c-1.0.jar", std::nullopt}, std::nullopt},
        {R"({"name": "a.b:c:1.0"})", DownloadRef{repo + "a/b/c/1.0/c-1.0.jar", std::nullopt}, std::nullopt},
        {R"({"name": "not a coordinate", "downloads": {"artifact": {"url": "U"}}})", DownloadRef{"U", std::nullopt},
         std::nullopt},
        {R"({"name": "a:b:1", "downloads": {"artifact": {"url": "U", "sha1": "S", "size": 7}}})",
         DownloadRef{"U", "S", 7}, std::nullopt},
        {R"({"name": "a:b:1", "downloads": {"artifact": {"url": ""}}})", std::nullopt, std::nullopt},
        // A loader profile's library: the hashes it publishes beside the name describe the Maven file.
        {R"({"name": "org.ow2.asm:asm:9.7.1", "url": "https://maven.fabricmc.net/", "md5": "m",
             "sha1": "f0ed132a49244b042cd0e15702ab9f2ce3cc8436", "sha256": "s", "sha512": "t", "size": 126093})",
         DownloadRef{"https://maven.fabricmc.net/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar",
                     "f0ed132a49244b042cd0e15702ab9f2ce3cc8436", 126093},
         std::nullopt},
        {R"({"name": "a:b:1", "sha1": "T", "size": 5, "downloads": {"artifact": {"url": "U", "sha1": "S"}}})",
         DownloadRef{"U", "S"}, std::nullopt},
        // A game id with spaces in the coordinate: each segment of the URL escaped, as the repository has it.
        {R"({"name": "net.fabricmc:intermediary:1.14 Pre-Release 5", "url": "https://maven.fabricmc.net/"})",
         DownloadRef{"https://maven.fabricmc.net/net/fabricmc/intermediary/1.14%20Pre-Release%205/"
                     "intermediary-1.14%20Pre-Release%205.jar",
                     std::nullopt},
         std::nullopt},
        {R"({"name": "a:b"})", std::nullopt, std::nullopt},
        // Natives: the template for the OS, "${arch}" as the word size, looked up among the classifiers.
        {R"({"name": "a:b:1", "natives": {"linux": "natives-${arch}-${arch}"},
             "downloads": {"classifiers": {"natives-64-64": {"url": "N", "sha1": "H", "size": 9}}}})",
         DownloadRef{repo + "a/b/1/b-1.jar", std::nullopt}, DownloadRef{"N", "H", 9}},
        {R"({"name": "a:b:1", "natives": {"linux": "natives-linux"},
             "downloads": {"classifiers": {"natives-linux": {"url": ""}}}})",
         DownloadRef{repo + "a/b/1/b-1.jar", std::nullopt}, DownloadRef{"", std::nullopt}},
        {R"({"name": "a:b:1", "natives": {"windows": "natives-windows"},
             "downloads": {"classifiers": {"natives-windows": {"url": "W"}}}})",
         DownloadRef{repo + "a/b/1/b-1.jar", std::nullopt}, std::nullopt},
        {R"({"name": "a:b:1", "natives": {"linux": "natives-linux"}})",
         DownloadRef{repo + "a/b/1/b-1.jar", std::nullopt}, std::nullopt},
        {R"({"name": "a:b:1", "natives": {}})", DownloadRef{repo + "a/b/1/b-1.jar", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto lib = library(c.json);
        EXPECT_EQ(launch::library_artifact_url(lib), c.artifact) << c.json;
        EXPECT_EQ(launch::library_natives_url(lib, kLinux), c.natives) << c.json;
    }

    // The one Maven path rule (its table is with the version model's tests).
    EXPECT_EQ(launch::maven_path("a.b:c:1.0:x@txt"), "a/b/c/1.0/c-1.0-x.txt");
    EXPECT_EQ(launch::maven_path(":b:1"), std::nullopt);
    // The on-disk path keeps the coordinate as it is; only URLs are escaped.
    EXPECT_EQ(launch::maven_path("a:b:1 Pre 5"), "a/b/1 Pre 5/b-1 Pre 5.jar");

    auto lib = library(R"({"name": "a:b:1", "natives": {"linux": "natives-${arch}"},
        "downloads": {"classifiers": {"natives-32": {"url": "N32"}, "natives-64": {"url": "N64"}}}})");
    EXPECT_EQ(launch::library_natives_url(lib, {"linux", "x86", ""}), (DownloadRef{"N32", std::nullopt}));
    EXPECT_EQ(launch::library_natives_url(lib, {"linux", "arm64", ""}), (DownloadRef{"N64", std::nullopt}));
    EXPECT_EQ(launch::library_natives_url(lib, {"osx", "x86_64", ""}), std::nullopt);
}

// The files a version's JVM arguments name below the libraries directory: each entry of a module
// path or class path list, joined by the separator placeholder or ":", once each; not the bare
// directory, a folder, a path that climbs out, another placeholder, or an entry the rules refuse.
TEST(LibraryUrls, FilesTheJvmArgumentsNameInTheLibrariesDirectory) {
    struct Case {
        std::string name;
        std::string jvm;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"module path",
         R"(["-p", "${library_directory}/a/a.jar${classpath_separator}${library_directory}/b/b.jar",
             "--add-modules", "ALL-MODULE-PATH"])",
         {"a/a.jar", "b/b.jar"}},
        {"legacy class path and a colon",
         R"(["-DlegacyClassPath=${library_directory}/c.jar:${library_directory}//d/d.jar"])",
         {"c.jar", "d/d.jar"}},
        {"named twice", R"(["-p", "${library_directory}/a.jar", "-DlegacyClassPath=${library_directory}/a.jar"])",
         {"a.jar"}},
        {"the directory, a folder, a climb, a placeholder",
         R"(["-DlibraryDirectory=${library_directory}", "${library_directory}/dir/",
             "${library_directory}/../x.jar", "${library_directory}/a/../../y.jar",
             "${library_directory}/${version_name}.jar", "${library_directory}x.jar"])",
         {}},
        {"rules", R"([
            {"rules": [{"action": "allow", "os": {"name": "windows"}}], "value": "${library_directory}/w.jar"},
            {"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": ["-p", "${library_directory}/l.jar"]},
            {"value": "${library_directory}/plain.jar"}])",
         {"l.jar", "plain.jar"}},
        {"no store path elsewhere", R"(["-cp", "${classpath}", "-Dx=/abs/lib.jar"])", {}},
    };
    for (const auto& c : cases) {
        auto v = version::Version::parse(R"({"id": "1.20.1", "arguments": {"jvm": )" + c.jvm + "}}");
        EXPECT_EQ(launch::library_directory_files(v, kLinux, {}), c.files) << c.name;
    }
    EXPECT_EQ(launch::library_directory_files(version_with("[]"), kLinux, {}), std::vector<std::string>{});
}

TEST(LibraryUrls, VersionDownloadsInOrder) {
    auto v = version_with(R"([
      {"name": "o:both:1", "natives": {"linux": "natives-linux"},
       "downloads": {"artifact": {"url": "https://x/both.jar", "sha1": "A"},
                     "classifiers": {"natives-linux": {"url": "https://x/both-natives.jar", "sha1": "N"}}}},
      {"name": "o:nodownloads:1", "natives": {"linux": "natives-linux"}},
      {"name": "o:nativesonly:1", "natives": {"linux": "natives-linux"},
       "downloads": {"classifiers": {"natives-linux": {"url": "https://x/only-natives.jar"}}}},
      {"name": "o:emptymap:1", "natives": {}, "downloads": {"artifact": {"url": "https://x/emptymap.jar"}}},
      {"name": "o:emptymap-nourl:1", "natives": {}, "url": "https://maven.example.org/"},
      {"name": "o:maven:1", "url": "https://maven.example.org//"},
      {"name": "o:windows:1", "rules": [{"action": "allow", "os": {"name": "windows"}}]},
      {"name": "o:featured:1", "rules": [{"action": "allow", "features": {"has_x": true}}],
       "downloads": {"artifact": {"url": "https://x/featured.jar"}}},
      {"name": "o:both:1", "downloads": {"artifact": {"url": "https://x/both.jar", "sha1": "A"}}}
    ])");
    std::vector<DownloadRef> expected{
        {"https://x/both-natives.jar", "N"},
        {"https://x/both.jar", "A"},
        {"https://x/only-natives.jar", std::nullopt},
        {"https://x/emptymap.jar", std::nullopt},
        {"https://maven.example.org/o/maven/1/maven-1.jar", std::nullopt},
        {"https://x/both.jar", "A"},  // repeats stay: the download engine drops them
    };
    EXPECT_EQ(launch::library_urls(v, kLinux, {}), expected);

    expected.insert(expected.end() - 1, DownloadRef{"https://x/featured.jar", std::nullopt});
    EXPECT_EQ(launch::library_urls(v, kLinux, {{"has_x", true}}), expected);
}

// ---- assets ----

namespace {

constexpr const char* kHashA = "aa11111111111111111111111111111111111111";
constexpr const char* kHashB = "bb22222222222222222222222222222222222222";
constexpr const char* kHashC = "cc33333333333333333333333333333333333333";

class Assets : public ::testing::Test {
  protected:
    fs::path object(const fs::path& root, std::string_view h) const {
        return root / std::string(h.substr(0, 2)) / std::string(h);
    }
    fs::path in_store(std::string_view h) const { return object(store.root / "assets", h); }
    fs::path laid_out(std::string_view h) const { return object(assets / "objects", h); }
    void put(std::string_view h, std::string_view bytes) const { write_file(in_store(h), bytes); }
    std::string index_of(const std::vector<std::pair<std::string, json::Value>>& objects) const {
        json::Value doc = json::Value::object();
        doc["objects"] = json::Value::object();
        for (const auto& [name, entry] : objects) doc["objects"][name] = entry;
        return json::dump(doc);
    }
    static json::Value hash(json::Value h) { return json::Value::object({{"hash", std::move(h)}, {"size", 1}}); }

    testutil::TempDir tmp;
    store::Store store{tmp / "store"};
    fs::path assets = tmp / "assets";
};

}  // namespace

TEST_F(Assets, LinksObjectsFromTheStoreAndSkipsTheRest) {
    put(kHashA, "a");
    put(kHashB, "b");
    // A hash whose fan-out or file would leave the objects directory, even with a file to match.
    write_file(store.root / "assets" / "ab" / "x", "escape");
    std::string index = index_of({
        {"minecraft/sounds/a.ogg", hash(kHashA)},
        {"minecraft/lang/b.json", hash(kHashB)},
        {"b-copy-of-a", hash(kHashA)},
        {"not-in-store", hash(kHashC)},
        {"short", hash("a")},
        {"number", hash(5)},
        {"nohash", json::Value::object()},
        {"notobject", 7},
        {"slash", hash("ab/x")},
        {"dots", hash("../../../etc/passwd")},
        {"dotsfan", hash("..x")},
    });
    EXPECT_EQ(launch::hydrate_assets(store, "5", index, assets), (launch::AssetCounts{2, 0}));
    EXPECT_EQ(read_file(assets / "indexes" / "5.json"), index);
    EXPECT_EQ(inode(laid_out(kHashA)), inode(in_store(kHashA)));
    EXPECT_EQ(inode(laid_out(kHashB)), inode(in_store(kHashB)));
    EXPECT_EQ(dir_names(assets / "objects"), (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(dir_names(assets), (std::vector<std::string>{"indexes", "objects"}));

    // Again: objects that are the store's own files are left as they are and not counted; the index
    // copy is rewritten.
    write_file(assets / "indexes" / "5.json", "stale");
    EXPECT_EQ(launch::hydrate_assets(store, "5", index, assets), (launch::AssetCounts{0, 0}));
    EXPECT_EQ(read_file(assets / "indexes" / "5.json"), index);
    EXPECT_EQ(inode(laid_out(kHashA)), inode(in_store(kHashA)));
}

// Whatever else stands at an object's name may hold bytes the store no longer vouches for: it is
// linked to the store's file again. A directory there is a leftover of the launcher's own tree and
// goes too.
TEST_F(Assets, AnObjectThatIsNotTheStoresFileIsLinkedAgain) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // after a first layout
        launch::AssetCounts counts;
        bool linked;  // the object is the store's file afterwards
    };
    const Case cases[] = {
        {"the store's own file", [] {}, {0, 0}, true},
        {"a plain copy",
         [this] {
             fs::remove(laid_out(kHashA));
             write_file(laid_out(kHashA), "a plain copy");
         },
         {1, 0},
         true},
        // A repair downloads the object again under a new inode; the tree keeps the damaged one.
        {"the store's file from before a repair",
         [this] {
             write_file(in_store(kHashA), "damaged");  // in place: the tree's link sees it too
             fs::remove(in_store(kHashA));
             write_file(in_store(kHashA), "a");
         },
         {1, 0},
         true},
        {"a dangling symbolic link",
         [this] {
             fs::remove(laid_out(kHashA));
             fs::create_symlink(tmp / "nowhere", laid_out(kHashA));
         },
         {1, 0},
         true},
        {"a directory",
         [this] {
             fs::remove(laid_out(kHashA));
             fs::create_directories(laid_out(kHashA) / "x");
         },
         {1, 0},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "store");
        fs::remove_all(assets);
        put(kHashA, "a");
        put(kHashB, "b");
        std::string index = index_of({{"a", hash(kHashA)}, {"b", hash(kHashB)}});
        ASSERT_EQ(launch::hydrate_assets(store, "5", index, assets), (launch::AssetCounts{2, 0}));
        c.arrange();

        EXPECT_EQ(launch::hydrate_assets(store, "5", index, assets), c.counts);
        EXPECT_EQ(inode(laid_out(kHashA)) == inode(in_store(kHashA)), c.linked);
        if (c.linked) EXPECT_EQ(read_file(laid_out(kHashA)), "a");
        EXPECT_EQ(inode(laid_out(kHashB)), inode(in_store(kHashB)));
        EXPECT_EQ(dir_names(assets / "objects" / "aa"), std::vector<std::string>{kHashA});  // no temporary left
    }
}

TEST_F(Assets, IndexFailures) {
    struct Case {
        const char* index;
        const char* error;
    } cases[] = {
        {R"({"objects": {}})", nullptr},
        {R"({"objects": []})", "asset index has no objects"},
        {R"({"objects": null})", "asset index has no objects"},
        {R"({"virtual": true})", "asset index has no objects"},
        {R"([1, 2])", "asset index has no objects"},
        {R"({"objects": {})", "EOF while parsing an object at line 1 column 14"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        fs::remove_all(assets);
        std::string err = error_text([&] {
            EXPECT_EQ(launch::hydrate_assets(store, "17", c.index, assets), (launch::AssetCounts{0, 0}));
        });
        EXPECT_EQ(err, c.error ? c.error : testutil::kNoError);
        EXPECT_EQ(read_file(assets / "indexes" / "17.json"), c.index);  // the copy comes first
    }

    // An id that is not a plain file name writes nothing.
    fs::remove_all(assets);
    for (const std::string& id : std::vector<std::string>{"../17", "a/b", std::string("a\0b", 3)}) {
        std::string shown = id;  // a NUL in an error text shows as \0
        if (auto nul = shown.find('\0'); nul != std::string::npos) shown.replace(nul, 1, "\\0");
        EXPECT_EQ(error_text([&] { launch::hydrate_assets(store, id, R"({"objects": {}})", assets); }),
                  fmt::format("asset index id `{}` is not a plain file name", shown));
    }
    EXPECT_FALSE(fs::exists(assets));

    // What fails names the path it failed at.
    const std::string long_id(300, 'i');
    EXPECT_EQ(error_text([&] { launch::hydrate_assets(store, long_id, R"({"objects": {}})", assets); }),
              fmt::format("writing {}: File name too long (os error 36)",
                          path_text(assets / "indexes" / (long_id + ".json"))));
    write_file(tmp / "file", "the data root is not the launcher's to replace");
    EXPECT_EQ(error_text([&] { launch::hydrate_assets(store, "17", R"({"objects": {}})", tmp / "file" / "assets"); }),
              fmt::format("creating {}: Not a directory (os error 20)", path_text(tmp / "file")));
}

// The asset trees under the data root are the launcher's own: whatever an earlier run, cut short
// or of another version, left there of the wrong kind is replaced, or every install would fail on
// it from then on.
TEST_F(Assets, WhatStandsInTheWayInTheLaunchersOwnTreesIsReplaced) {
    const fs::path game = tmp / "game";
    const fs::path legacy = assets / "virtual" / "legacy";
    auto file_at = [](fs::path p) { return [p] { write_file(p, "in the way"); }; };
    auto folder_at = [](fs::path p) { return [p] { write_file(p / "x" / "y", "in the way"); }; };
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a file at the assets folder", file_at(assets)},
        {"a file at indexes", file_at(assets / "indexes")},
        {"a folder at the index copy", folder_at(assets / "indexes" / "5.json")},
        {"a file at objects", file_at(assets / "objects")},
        {"a file at a fan-out folder", file_at(assets / "objects" / "aa")},
        {"a FIFO at a fan-out folder",
         [&] {
             fs::create_directories(assets / "objects");
             ASSERT_EQ(::mkfifo((assets / "objects" / "bb").c_str(), 0644), 0);
         }},
        {"a folder at an object", folder_at(laid_out(kHashA))},
        {"a file at virtual", file_at(assets / "virtual")},
        {"a file at virtual/legacy", file_at(legacy)},
        {"a file on the way to a named object", file_at(legacy / "sounds")},
        {"a folder at a named object", folder_at(legacy / "b.json")},
    };
    const std::string index = fmt::format(
        R"({{"virtual": true, "map_to_resources": true,
        "objects": {{"sounds/a.ogg": {{"hash": "{}"}}, "b.json": {{"hash": "{}"}}}}}})",
        kHashA, kHashB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(assets);
        fs::remove_all(game);
        fs::create_directories(game);
        put(kHashA, "a");
        put(kHashB, "b");
        c.arrange();

        EXPECT_EQ(error_text([&] {
                      launch::hydrate_assets(store, "5", index, assets);
                      launch::hydrate_named_assets(store, index, assets, game);
                  }),
                  testutil::kNoError);
        EXPECT_EQ(read_file(assets / "indexes" / "5.json"), index);
        EXPECT_EQ(inode(laid_out(kHashA)), inode(in_store(kHashA)));
        EXPECT_EQ(inode(laid_out(kHashB)), inode(in_store(kHashB)));
        for (const fs::path& tree : {legacy, game / "resources"}) {
            EXPECT_EQ(inode(tree / "sounds" / "a.ogg"), inode(in_store(kHashA))) << tree;
            EXPECT_EQ(inode(tree / "b.json"), inode(in_store(kHashB))) << tree;
        }
        EXPECT_EQ(dir_names(assets), (std::vector<std::string>{"indexes", "objects", "virtual"}));
        EXPECT_EQ(dir_names(assets / "indexes"), std::vector<std::string>{"5.json"});
        EXPECT_EQ(dir_names(assets / "objects"), (std::vector<std::string>{"aa", "bb"}));
        EXPECT_EQ(dir_names(assets / "objects" / "aa"), std::vector<std::string>{kHashA});
        EXPECT_EQ(dir_names(legacy), (std::vector<std::string>{"b.json", "sounds"}));
        EXPECT_EQ(dir_names(game / "resources"), (std::vector<std::string>{"b.json", "sounds"}));
    }
}

namespace {

// Every entry below `dir` (links not followed) with its inode and, for a file, its bytes.
std::map<std::string, std::pair<testutil::Inode, std::string>> snapshot(const fs::path& dir) {
    std::map<std::string, std::pair<testutil::Inode, std::string>> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const bool file = it->is_regular_file() && !it->is_symlink();
        out[fs::relative(it->path(), dir).string()] = {inode(it->path()), file ? read_file(it->path()) : ""};
    }
    return out;
}

}  // namespace

// The game directory's "resources" is the player's: players of the versions that read their assets
// there put sounds and textures of their own at the objects' names. Whatever they put there, at an
// object's name, in the way of a folder or at "resources" itself, stays as it is, install after
// install; every other object is laid out.
TEST_F(Assets, WhatThePlayerPutsInTheGameResourcesIsKept) {
    const fs::path game = tmp / "game";
    const fs::path resources = game / "resources";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string kept;                   // the player's entry, relative to the game directory
        std::vector<std::string> laid_out;  // the objects laid out, relative to "resources"
    };
    const std::vector<std::string> both = {"b.json", "sounds/a.ogg"};
    const Case cases[] = {
        {"a file at an object",
         [&] { write_file(resources / "b.json", "the player's own"); },
         "resources/b.json",
         {"sounds/a.ogg"}},
        {"a file of the object's size at an object",
         [&] { write_file(resources / "sounds" / "a.ogg", "z"); },
         "resources/sounds/a.ogg",
         {"b.json"}},
        {"a link at an object",
         [&] {
             write_file(tmp / "mine.ogg", "the player's own");
             fs::create_directories(resources / "sounds");
             fs::create_symlink(tmp / "mine.ogg", resources / "sounds" / "a.ogg");
         },
         "resources/sounds/a.ogg",
         {"b.json"}},
        {"a folder at an object",
         [&] { write_file(resources / "b.json" / "x", "the player's own"); },
         "resources/b.json",
         {"sounds/a.ogg"}},
        {"a file in the way of a folder",
         [&] { write_file(resources / "sounds", "the player's own"); },
         "resources/sounds",
         {"b.json"}},
        {"a file at resources", [&] { write_file(resources, "the player's own"); }, "resources", {}},
        {"nothing of the player's", [] {}, "", both},
    };
    const std::string index = fmt::format(
        R"({{"map_to_resources": true, "objects": {{"sounds/a.ogg": {{"hash": "{}"}}, "b.json": {{"hash": "{}"}}}}}})",
        kHashA, kHashB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        fs::create_directories(game);
        put(kHashA, "a");
        put(kHashB, "b");
        c.arrange();
        const auto before = snapshot(game);

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            launch::AssetCounts counts;
            EXPECT_EQ(error_text([&] { counts = launch::hydrate_named_assets(store, index, assets, game); }),
                      testutil::kNoError);
            EXPECT_EQ(counts, (launch::AssetCounts{round == 0 ? c.laid_out.size() : 0, 0}));
            for (const auto& name : c.laid_out) {
                EXPECT_EQ(inode(resources / name), inode(in_store(name == "b.json" ? kHashB : kHashA))) << name;
            }
            if (c.kept.empty()) continue;
            // The player's entry, and all it holds, as it was.
            const auto after = snapshot(game);
            for (const auto& [path, entry] : before) {
                if (path != c.kept && !path.starts_with(c.kept + "/")) continue;
                auto it = after.find(path);
                ASSERT_NE(it, after.end()) << path;
                EXPECT_EQ(it->second, entry) << path;
            }
        }
        EXPECT_EQ(read_file(tmp / "store" / "assets" / "aa" / kHashA), "a");  // nothing written through a link
    }
}

TEST_F(Assets, IndexCopyReplacesALinkIntoTheStore) {
    // An index copy that is a hard link to the store's verified index file.
    fs::path stored = tmp / "store" / "v1" / "packages" / "x" / "5.json";
    write_file(stored, R"({"objects": {}})");
    fs::create_directories(assets / "indexes");
    ASSERT_EQ(::link(stored.c_str(), (assets / "indexes" / "5.json").c_str()), 0);

    std::string newer = R"({"objects": {"a": {"hash": "aa"}}})";
    launch::hydrate_assets(store, "5", newer, assets);
    EXPECT_EQ(read_file(assets / "indexes" / "5.json"), newer);
    EXPECT_EQ(read_file(stored), R"({"objects": {}})");
    EXPECT_EQ(dir_names(assets / "indexes"), std::vector<std::string>{"5.json"});
}

TEST_F(Assets, CopiesWhenTheStoreIsOnAnotherFileSystem) {
    std::string shm_dir = "/dev/shm/nuvra-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(shm_dir.data())) << "no /dev/shm";
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{shm_dir};
    store::Store shm{fs::path(shm_dir) / "store"};
    write_file(object(shm.root / "assets", kHashA), "object a");
    write_file(object(shm.root / "assets", kHashB), "object b");
    write_file(object(shm.root / "assets", kHashC), "object c");
    fs::create_directories(assets);
    ASSERT_NE(inode(assets).dev, inode(shm.root).dev) << "/dev/shm and the temporary directory share a file system";

    // One object already there is kept and not counted.
    write_file(laid_out(kHashC), "kept");
    std::string index = index_of({{"a", hash(kHashA)}, {"b", hash(kHashB)}, {"c", hash(kHashC)}});
    EXPECT_EQ(launch::hydrate_assets(shm, "5", index, assets), (launch::AssetCounts{0, 2}));
    EXPECT_EQ(read_file(laid_out(kHashA)), "object a");
    EXPECT_EQ(read_file(laid_out(kHashB)), "object b");
    EXPECT_EQ(read_file(laid_out(kHashC)), "kept");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(laid_out(kHashA))));
    EXPECT_EQ(dir_names(assets / "objects" / "aa"), std::vector<std::string>{kHashA});  // no temporary left

    // Copies stay until the store's file is replaced after them: then that one is copied again.
    EXPECT_EQ(launch::hydrate_assets(shm, "5", index, assets), (launch::AssetCounts{0, 0}));
    fs::remove(object(shm.root / "assets", kHashB));
    write_file(object(shm.root / "assets", kHashB), "object b, downloaded again");
    const auto copied = fs::last_write_time(laid_out(kHashB));
    fs::last_write_time(object(shm.root / "assets", kHashB), copied + std::chrono::seconds(1));
    EXPECT_EQ(launch::hydrate_assets(shm, "5", index, assets), (launch::AssetCounts{0, 1}));
    EXPECT_EQ(read_file(laid_out(kHashB)), "object b, downloaded again");
    EXPECT_EQ(read_file(laid_out(kHashA)), "object a");
    EXPECT_EQ(dir_names(assets / "objects" / "bb"), std::vector<std::string>{kHashB});
}

// A folder of the asset tree that is a link (a folder shared with another program) is not the
// root's own: nothing in it is replaced or added, not even a link to the store, while its objects
// serve as they are; the rest of the tree is laid out as usual.
TEST_F(Assets, AFolderReachedThroughALinkIsLeftAsItIs) {
    // Real hashes: whether a shared object serves is told by its bytes.
    const std::string ha = digest::sha1_hex("a"), hb = digest::sha1_hex("b");
    const std::string fan_a = "objects/" + ha.substr(0, 2);
    struct Case {
        const char* name;
        std::string link;            // made a link to the shared folder of the same place
        std::string shared_a;        // what the shared tree holds for object a
        launch::AssetCounts counts;  // what is laid out in the root's own tree
        bool warned;                 // the shared tree misses an object or holds other bytes
    };
    const Case cases[] = {
        {"the assets folder", "", "a", {0, 0}, true},  // b is missing there
        {"the objects folder", "objects", "a", {0, 0}, true},
        {"the indexes folder", "indexes", "a", {2, 0}, true},  // the index copy there differs
        {"a fan-out folder", fan_a, "a", {1, 0}, false},
        {"a fan-out folder with other bytes", fan_a, "z", {1, 0}, true},  // of the same size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "store");
        fs::remove_all(assets);
        fs::remove_all(tmp / "shared");
        put(ha, "a");
        put(hb, "b");
        const fs::path shared = tmp / "shared";
        write_file(object(shared / "objects", ha), c.shared_a);  // a copy of its own, not the store's file
        write_file(shared / "indexes" / "5.json", "theirs");
        const fs::path at = c.link.empty() ? assets : assets / c.link;
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(shared / c.link, at);
        const auto before = snapshot(shared);

        testutil::LogCapture log;
        std::string index = index_of({{"a", hash(ha)}, {"b", hash(hb)}});
        launch::AssetCounts counts;
        EXPECT_EQ(error_text([&] { counts = launch::hydrate_assets(store, "5", index, assets); }), testutil::kNoError);
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(snapshot(shared), before);
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_EQ(log.text().find("reached through a link") != std::string::npos, c.warned) << log.text();
        if (!c.link.empty() && c.link != "indexes") EXPECT_EQ(read_file(assets / "indexes" / "5.json"), index);
        if (c.counts.linked) EXPECT_EQ(inode(laid_out(hb)), inode(in_store(hb)));
    }
}

// Old game versions read their assets by name: an index that says "virtual" gets the named tree
// under virtual/legacy, one that says "map_to_resources" gets it in the game directory's
// "resources", each a link to the store's file.
TEST_F(Assets, NamedTreesWhereTheIndexAsksForThem) {
    struct Case {
        const char* flags;
        bool in_virtual;
        bool in_resources;
    };
    const Case cases[] = {
        {R"("virtual": true)", true, false},
        {R"("map_to_resources": true)", false, true},
        {R"("virtual": true, "map_to_resources": true)", true, true},
        {R"("virtual": false, "map_to_resources": "true")", false, false},
        {R"("objects_only": 1)", false, false},
    };
    const fs::path game = tmp / "game";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        fs::remove_all(assets);
        fs::remove_all(game);
        fs::create_directories(game);
        put(kHashA, "a");
        put(kHashB, "b");
        std::string index = fmt::format(R"({{{}, "objects": {{"sounds/random/click.ogg": {{"hash": "{}"}},
            "lang/en_US.lang": {{"hash": "{}"}}, "icon.png": {{"hash": "{}"}}}}}})",
                                        c.flags, kHashA, kHashB, kHashA);
        launch::hydrate_assets(store, "legacy", index, assets);
        const uint64_t trees = uint64_t(c.in_virtual) + uint64_t(c.in_resources);
        EXPECT_EQ(launch::hydrate_named_assets(store, index, assets, game), (launch::AssetCounts{3 * trees, 0}));
        for (const auto& [tree, wanted] :
             {std::pair{assets / "virtual" / "legacy", c.in_virtual}, std::pair{game / "resources", c.in_resources}}) {
            EXPECT_EQ(fs::exists(tree), wanted) << tree;
            if (!wanted) continue;
            EXPECT_EQ(inode(tree / "sounds" / "random" / "click.ogg"), inode(in_store(kHashA)));
            EXPECT_EQ(inode(tree / "lang" / "en_US.lang"), inode(in_store(kHashB)));
            EXPECT_EQ(inode(tree / "icon.png"), inode(in_store(kHashA)));
        }
        // Again: nothing to do.
        EXPECT_EQ(launch::hydrate_named_assets(store, index, assets, game), (launch::AssetCounts{0, 0}));
    }
}

// The names come from a downloaded index: one that would leave its tree is skipped, and no folder
// of the tree that is a link is written in, wherever the link leads.
TEST_F(Assets, NamedTreeNamesStayInsideAndLinksAreNotFollowed) {
    const fs::path game = tmp / "game" / "instance";
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    fs::create_directories(game / "resources");
    fs::create_directories(assets / "virtual" / "legacy");
    for (const fs::path& tree : {assets / "virtual" / "legacy", game / "resources"}) {
        fs::create_directory_symlink(outside, tree / "linked");
        fs::create_directory_symlink("../../..", tree / "up");
    }
    put(kHashA, "a");
    json::Value objects = json::Value::object();
    const std::vector<std::string> refused = {
        "../escape1",
        "/tmp/escape2",
        "sounds/../../escape3",
        "..\\escape4",
        "a/b/../../../escape5",
        std::string("nul\0/../escape6", 15),
        "",
        "./..",
        "linked/escape7",
        "up/escape8",
        "up/x/escape9",
    };
    for (const auto& name : refused) objects[name] = {{"hash", kHashA}};
    objects["sounds/ok.ogg"] = {{"hash", kHashA}};
    objects["dir\\win.ogg"] = {{"hash", kHashA}};
    json::Value doc = {{"virtual", true}, {"map_to_resources", true}, {"objects", objects}};
    const std::string index = json::dump(doc);

    const auto tmp_before = dir_names(tmp.path());
    EXPECT_EQ(error_text([&] { launch::hydrate_named_assets(store, index, assets, game); }), testutil::kNoError);
    for (const fs::path& tree : {assets / "virtual" / "legacy", game / "resources"}) {
        SCOPED_TRACE(tree);
        EXPECT_EQ(inode(tree / "sounds" / "ok.ogg"), inode(in_store(kHashA)));
        EXPECT_EQ(inode(tree / "dir" / "win.ogg"), inode(in_store(kHashA)));
        EXPECT_EQ(dir_names(tree), (std::vector<std::string>{"dir", "linked", "sounds", "up"}));
        EXPECT_EQ(dir_names(tree / "sounds"), std::vector<std::string>{"ok.ogg"});
        EXPECT_TRUE(fs::is_symlink(tree / "linked"));
    }
    EXPECT_TRUE(dir_names(outside).empty());
    EXPECT_EQ(dir_names(tmp.path()), tmp_before);
    EXPECT_EQ(dir_names(tmp / "game"), std::vector<std::string>{"instance"});
    EXPECT_EQ(dir_names(game), std::vector<std::string>{"resources"});
    EXPECT_EQ(dir_names(assets), (std::vector<std::string>{"virtual"}));
    EXPECT_EQ(dir_names(assets / "virtual"), (std::vector<std::string>{"legacy"}));

    // The named tree's own folder as a link: nothing is written through it.
    fs::remove_all(assets / "virtual");
    fs::create_directories(assets / "virtual");
    fs::create_directory_symlink(outside, assets / "virtual" / "legacy");
    fs::remove_all(game / "resources");
    fs::create_directory_symlink(outside, game / "resources");
    EXPECT_EQ(launch::hydrate_named_assets(store, index, assets, game), (launch::AssetCounts{0, 0}));
    EXPECT_TRUE(dir_names(outside).empty());
}

// ---- natives ----

namespace {

constexpr const char* kNativesUrl = "https://libraries.minecraft.net/o/lwjgl/3/lwjgl-3-natives-linux.jar";

class Natives : public ::testing::Test {
  protected:
    fs::path jar() const { return *store.path_for(kNativesUrl); }
    version::Version natives_version(std::string_view extra = "") const {
        return version_with(std::string(R"([{"name": "o:lwjgl:3", "natives": {"linux": "natives-linux"}, )") +
                            std::string(extra) + R"("downloads": {"classifiers": {"natives-linux": {"url": ")" +
                            kNativesUrl + R"("}}}}])");
    }

    testutil::TempDir tmp;
    store::Store store{tmp / "store"};
    fs::path dir = tmp / "instance" / "natives";
};

}  // namespace

TEST_F(Natives, FlatUnsafeAndExcludedEntriesSkippedLaterWins) {
    make_zip(jar(), {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                     {"linux/x64/libz.so", "first"},
                     {"libz.so", "second"},
                     {"../evil.so", "evil"},
                     {"/abs.so", "abs"},
                     {"windows\\", ""},
                     {"sub/", ""}});
    EXPECT_EQ(launch::extract_natives(natives_version(), store, kLinux, {}, dir), 2u);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"libz.so"});
    EXPECT_EQ(read_file(dir / "libz.so"), "second");
    EXPECT_EQ(dir_names(tmp / "instance"), std::vector<std::string>{"natives"});
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"instance", "store"}));

    // An empty "exclude" list unpacks META-INF too; other prefixes apply to "\" names as "/".
    fs::remove_all(dir);
    make_zip(jar(), {{"META-INF/MANIFEST.MF", "m"}, {"skip\\me.so", "no"}, {"keep/me.so", "yes"}});
    EXPECT_EQ(launch::extract_natives(natives_version(R"("extract": {"exclude": []}, )"), store, kLinux, {}, dir), 3u);
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"MANIFEST.MF", "me.so"}));
    fs::remove_all(dir);
    EXPECT_EQ(
        launch::extract_natives(natives_version(R"("extract": {"exclude": ["skip/", 5]}, )"), store, kLinux, {}, dir),
        2u);
    EXPECT_EQ(read_file(dir / "me.so"), "yes");
}

TEST_F(Natives, LibrariesWithoutArchivesAndBrokenArchives) {
    // Rules that exclude the platform, no archive in the store, no natives entry: nothing, but the
    // directory is made.
    auto excluded = version_with(std::string(R"([{"name": "o:lwjgl:3", "natives": {"linux": "natives-linux"},
        "rules": [{"action": "disallow", "os": {"name": "linux"}}],
        "downloads": {"classifiers": {"natives-linux": {"url": ")") +
                                 kNativesUrl + R"("}}}}])");
    make_zip(jar(), {{"libz.so", "z"}});
    EXPECT_EQ(launch::extract_natives(excluded, store, kLinux, {}, dir), 0u);
    EXPECT_EQ(launch::extract_natives(natives_version(), store, {"osx", "x86_64", ""}, {}, dir), 0u);
    fs::remove(jar());
    EXPECT_EQ(launch::extract_natives(natives_version(), store, kLinux, {}, dir), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(dir_names(dir).empty());

    write_file(jar(), "not a zip archive at all");
    std::string err = error_text([&] { launch::extract_natives(natives_version(), store, kLinux, {}, dir); });
    EXPECT_TRUE(err.starts_with("opening " + jar().string() + ": invalid Zip archive")) << err;

    // A damaged entry ends the operation and leaves what was there before whole.
    std::string noise;
    for (uint32_t x = 7; noise.size() < 6000; x = x * 1103515245 + 12345) noise += char('a' + (x >> 16) % 26);
    make_zip(jar(), {{"a.so", "fresh a"}, {"b.so", noise}});
    write_file(dir / "b.so", "older b");
    std::string bytes = read_file(jar());
    size_t at = bytes.find("b.so");  // the name in b.so's local header; its data follows
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(bytes.size(), at + 2000);
    bytes[at + 4 + 1500] ^= 0x55;
    write_file(jar(), bytes);
    err = error_text([&] { launch::extract_natives(natives_version(), store, kLinux, {}, dir); });
    EXPECT_NE(err, testutil::kNoError);
    EXPECT_EQ(read_file(dir / "a.so"), "fresh a");
    EXPECT_EQ(read_file(dir / "b.so"), "older b");
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"a.so", "b.so"}));
}

TEST_F(Natives, ATargetLinkedIntoTheStoreIsReplacedNotWritten) {
    make_zip(jar(), {{"liblwjgl.so", "from the archive"}});
    fs::path stored = tmp / "store" / "libraries" / "o" / "liblwjgl.so";
    write_file(stored, "verified store copy");
    fs::create_directories(dir);
    ASSERT_EQ(::link(stored.c_str(), (dir / "liblwjgl.so").c_str()), 0);

    EXPECT_EQ(launch::extract_natives(natives_version(), store, kLinux, {}, dir), 1u);
    EXPECT_EQ(read_file(dir / "liblwjgl.so"), "from the archive");
    EXPECT_EQ(read_file(stored), "verified store copy");
}

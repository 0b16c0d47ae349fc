/*
 * Tests how Forge and NeoForge build lists are read, how a NeoForge version maps to a game
 * version, and how installer addresses are built. The pure functions take a JSON body as text, so
 * table cases run without a network. The remote tests go through `Env`, which points an `App`'s
 * fetcher at a fake server whose "/m" path stands for the mirror. `Env::serve` places each
 * document at the path the mirror uses for its URL. The listing, finding and game-version calls
 * then fetch through that metadata cache, and the tests count the server's hits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "core/db.hpp"
#include "fake_server.hpp"
#include "install/forge.hpp"
#include "install/forge_builds.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using forge::Kind;
using testutil::error_text;

namespace {

// An App whose one mirror is the fake server's "/m"; nothing leaves this machine.
struct Env {
    // Declared before `root` and `app`, so it is destroyed after them and outlives any fetcher
    // that still points at it.
    testutil::FakeServer server;
    testutil::TempDir root;
    std::shared_ptr<App> app = std::make_shared<App>();

    Env() {
        app->root = root.path();
        // The database file lives in the temporary root, so each `Env` starts with an empty cache
        // and no pins.
        app->db = db::share(db::open(root / "launcher.db"));
        fetch::Options o;
        o.connect_to = {server.connect_to_all()};
        o.query_timeout = 2000ms;
        fs::path store_root = root / "store";
        app->fetcher =
            fetch::Fetcher::create(mirror::Resolver{store_root, {server.base() + "/m"}, {}}, store_root, 16, o);
    }
    // Where the mirror keeps a URL's document.
    static std::string mirrored(const std::string& url) { return "/m/" + *mirror::mirror_path(url); }
    // Serves `body` where the mirror keeps `url`, so code asking for the public URL gets the fake
    // document.
    void serve(const std::string& url, const std::string& body) { server.serve(mirrored(url), body); }
};

// `extra` is pasted before the closing brace, so it must begin with a comma; for example,
// `build("1", "[]")` gives {"version": "1", "files": []}.
std::string build(const std::string& version, const std::string& files, const std::string& extra = "") {
    return R"({"version": ")" + version + R"(", "files": )" + files + extra + "}";
}
// One jar installer record with a hash, the smallest file list that counts as published.
const std::string kPublished = R"([{"format": "jar", "category": "installer", "hash": "aa"}])";

}  // namespace

// Each expected list is the qualifying builds in reverse input order; in the first case 47.2.0 has
// only an mdk zip and is dropped, leaving 47.1.3 then 47.1.0.
TEST(ForgeBuilds, ForgeListsPublishedBuildsNewestFirst) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> builds;
    } cases[] = {
        {"the last build has no installer record",
         "[" + build("47.1.0", kPublished) + "," + build("47.1.3", kPublished) + "," +
             build("47.2.0", R"([{"format": "zip", "category": "mdk", "hash": "bb"}])") + "]",
         {"47.1.3", "47.1.0"}},
        {"a hashless first installer record hides a later hashed one",
         "[" +
             build("1", R"([{"format": "jar", "category": "installer", "hash": null},)"
                        R"({"format": "jar", "category": "installer", "hash": "cc"}])") +
             "," + build("2", kPublished) + "]",
         {"2"}},
        {"the category compares case-sensitively",
         "[" + build("1", R"([{"format": "jar", "category": "Installer", "hash": "dd"}])") + "]",
         {}},
        {"a text element and a file without its category are skipped",
         "[\"junk\"," + build("1", kPublished) + "," + build("2", R"([{"format": "jar"}])") + "," +
             build("3", kPublished, R"(, "branch": null)") + "]",
         {"3", "1"}},
        {"files absent", "[{\"version\": \"1\"}]", {}},
        {"an empty list", "[]", {}},
    };
    // The case name is streamed into the failure message so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(forge::builds_from_body(Kind::Forge, c.body), c.builds) << c.name;
}

// Numeric versions, bare strings and objects without "version" are skipped rather than failing,
// and extra fields such as "x" are ignored.
TEST(ForgeBuilds, NeoForgeTakesTextVersionsOfObjects) {
    EXPECT_EQ(forge::builds_from_body(Kind::NeoForge, R"([{"version": 21}, {"version": 21.1}])"),
              std::vector<std::string>{});
    EXPECT_EQ(forge::builds_from_body(
                  Kind::NeoForge, R"([{"version": "21.1.1", "x": 1}, "21.1.2", {"v": "x"}, {"version": "21.1.3"}])"),
              (std::vector<std::string>{"21.1.3", "21.1.1"}));
}

// The kind appears in lower case in these messages, while `find_build_in` below uses "Forge".
TEST(ForgeBuilds, ListErrorsNameTheKind) {
    EXPECT_EQ(error_text([] { forge::builds_from_body(Kind::Forge, R"({"version": "1"})"); }),
              "the forge build list is not an array");
    EXPECT_EQ(error_text([] { forge::builds_from_body(Kind::NeoForge, "{}"); }),
              "the neoforge build list is not an array");
    // Text that is not JSON yields a chain of at least two errors, with the parsing context as the
    // outermost one.
    auto e = testutil::error_of([] { forge::builds_from_body(Kind::NeoForge, "<html>"); });
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.outermost(), "parsing the neoforge build list");
}

// Unlike `builds_from_body`, this lookup takes the first matching build in list order, and a
// malformed element fails it instead of being skipped.
TEST(ForgeBuilds, FindBuildIsStrictAndTakesTheFirstPublished) {
    std::string twice = "[" + build("1", kPublished, R"(, "branch": "first")") + "," +
                        build("1", kPublished, R"(, "branch": "second")") + "]";
    auto b = forge::find_build_in("1.20.1", "1", twice);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->branch, "first");
    EXPECT_EQ(b->installer_record()->hash, "aa");

    // The first "1" has an installer record without a hash field, so it is passed over and branch
    // "b" is found.
    std::string later = "[" + build("1", R"([{"format": "jar", "category": "installer"}])", R"(, "branch": "a")") +
                        "," + build("1", kPublished, R"(, "branch": "b")") + "]";
    ASSERT_TRUE(forge::find_build_in("1.20.1", "1", later));
    EXPECT_EQ(forge::find_build_in("1.20.1", "1", later)->branch, "b");
    EXPECT_FALSE(forge::find_build_in("1.20.1", "2", later));
    // The hashless-first build is never returned.
    EXPECT_FALSE(forge::find_build_in("1.20.1", "1",
                                      "[" +
                                          build("1", R"([{"format": "jar", "category": "installer", "hash": null},)"
                                                     R"({"format": "jar", "category": "installer", "hash": "cc"}])") +
                                          "]"));

    // A bare string where a build object belongs fails the parse; the inner text names the
    // `ForgeBuild` struct and the outer context names the game version.
    auto e =
        testutil::error_of([&] { forge::find_build_in("1.20.1", "1", "[\"junk\"," + build("1", kPublished) + "]"); });
    EXPECT_EQ(e.outermost(), "parsing the Forge build list for 1.20.1");
    EXPECT_NE(e.text().find("struct ForgeBuild"), std::string::npos) << e.text();
    // A null "files" also fails the parse, and the game version "g" is carried into the context.
    EXPECT_NE(error_text([] {
                  forge::find_build_in("g", "1", R"([{"version": "1", "files": null}])");
              }).find("parsing the Forge build list for g"),
              std::string::npos);
}

// Examples: "21.1.77" gives "1.21.1", "21.0.167" drops the zero to give "1.21", and text after "-"
// or "+" is ignored. Two-part, non-numeric, empty-part, empty or dash-led inputs give nullopt.
TEST(ForgeBuilds, NeoForgeGameVersion) {
    struct Case {
        const char* v;
        std::optional<std::string> game;
    } cases[] = {
        {"21.1.77", "1.21.1"},     {"21.0.167", "1.21"},           {"20.4.80-beta", "1.20.4"},
        {"20.4.80+x-1", "1.20.4"}, {"21.10.5+build.3", "1.21.10"}, {"1.20.1-47.1.106", "1.20.1"},
        {"26.1.0.12", "26.1"},     {"26.1.1.3-beta", "26.1.1"},    {"21.0.0.0", "21.0"},
        {"0.0.5", "1.0"},          {"21.4", std::nullopt},         {"21.x.3", std::nullopt},
        {"21..3", std::nullopt},   {"1.20.1", "1.1.20"},           {"", std::nullopt},
        {"-1.2.3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forge::neoforge_game_version(c.v), c.game) << c.v;
}

// A Forge branch is appended with a dash to both the folder and the file name, even when empty
// ("47.1.0-"). The space in "47.1 .0" is removed, NeoForge ignores the branch, and a NeoForge
// "1.20.1-…" version is looked up under the forge artifact.
TEST(ForgeBuilds, InstallerAddresses) {
    struct Case {
        Kind kind;
        const char* game;
        const char* version;
        std::optional<std::string> branch;
        std::string url;
    } cases[] = {
        {Kind::Forge, "1.7.10", "10.13.4.1614", "1.7.10",
         "https://maven.minecraftforge.net/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
         "forge-1.7.10-10.13.4.1614-1.7.10-installer.jar"},
        {Kind::Forge, "1.20.1", "47.1.0", std::nullopt,
         "https://maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-installer.jar"},
        {Kind::Forge, "1.20.1", "47.1.0", "",
         "https://maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.1.0-/forge-1.20.1-47.1.0--installer.jar"},
        {Kind::Forge, "1.20.1", "47.1 .0", std::nullopt,
         "https://maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-installer.jar"},
        {Kind::NeoForge, "1.21.1", "21.1.77", "ignored",
         "https://maven.neoforged.net/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar"},
        {Kind::NeoForge, "1.20.1", "1.20.1-47.1.106", std::nullopt,
         "https://maven.neoforged.net/releases/net/neoforged/forge/1.20.1-47.1.106/"
         "forge-1.20.1-47.1.106-installer.jar"},
        {Kind::NeoForge, "1.20.1", "1.20.10", std::nullopt,
         "https://maven.neoforged.net/releases/net/neoforged/neoforge/1.20.10/neoforge-1.20.10-installer.jar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(forge::installer_url_with_branch(c.kind, c.game, c.version, c.branch), c.url) << c.version;
}

// ---- through the metadata cache, against a fake mirror ----

TEST(ForgeBuildsRemote, ListsAndFindsOverTheMirror) {
    // The Forge list, the NeoForge list and the Forge game versions are served for 1.20.1 and
    // 1.21.1 only, so other game versions get no document.
    Env env;
    env.serve(forge::builds_url(Kind::Forge, "1.20.1"),
              "[" + build("47.1.0", kPublished) + "," + build("47.1.3", kPublished) + "]");
    env.serve(forge::builds_url(Kind::NeoForge, "1.21.1"), R"([{"version": "21.1.1"}, {"version": "21.1.2"}])");
    // The duplicate "1.20.1" is deliberate: the check below expects `game_versions` to return it
    // unchanged.
    env.serve(forge::forge_game_versions_url(), R"(["1.20.1", "1.19.2", "1.20.1"])");

    EXPECT_EQ(forge::list_builds(*env.app, Kind::Forge, "1.20.1"), (std::vector<std::string>{"47.1.3", "47.1.0"}));
    EXPECT_EQ(forge::list_builds(*env.app, Kind::NeoForge, "1.21.1"), (std::vector<std::string>{"21.1.2", "21.1.1"}));
    ASSERT_TRUE(forge::find_build(*env.app, "1.20.1", "47.1.0"));
    // The build record comes from the copy the list just read.
    EXPECT_EQ(env.server.hits(Env::mirrored(forge::builds_url(Kind::Forge, "1.20.1"))), 1u);
    EXPECT_EQ(forge::game_versions(*env.app, Kind::Forge), (std::vector<std::string>{"1.20.1", "1.19.2", "1.20.1"}));

    // Nothing is served for 9.9, so the fetch fails and the error is wrapped in a listing context
    // that names the kind and the game version.
    auto e = testutil::error_of([&] { forge::list_builds(*env.app, Kind::NeoForge, "9.9"); });
    EXPECT_EQ(e.outermost(), "listing neoforge builds for 9.9");
    EXPECT_EQ(testutil::error_of([&] { forge::find_build(*env.app, "9.9", "1"); }).outermost(),
              "listing Forge builds for 9.9");

    // One non-string entry fails the whole list with a parsing error.
    Env bad;
    bad.serve(forge::forge_game_versions_url(), R"(["1.20.1", 2])");
    EXPECT_EQ(testutil::error_of([&] { forge::game_versions(*bad.app, Kind::Forge); }).outermost(),
              "parsing the Forge game version list");
    // A fresh `Env` with nothing served shows the fetch-failure context, as opposed to the parse
    // failure just above.
    Env down;
    EXPECT_EQ(testutil::error_of([&] { forge::game_versions(*down.app, Kind::Forge); }).outermost(),
              "listing Forge game versions");
}

// Both artifacts are read, their game versions are merged without repeats and sorted, and 7 and
// "21.x.1" are dropped; "21.1.77" and "21.1.78" both give "1.21.1" once.
TEST(ForgeBuildsRemote, NeoForgeGameVersionsFromBothArtifacts) {
    Env env;
    env.serve(forge::neoforge_versions_url("neoforge"),
              R"({"versions": ["21.1.77", "21.0.167", "20.4.80-beta", 7, "21.x.1", "21.1.78"]})");
    env.serve(forge::neoforge_versions_url("forge"), R"({"versions": ["1.20.1-47.1.106", "1.20.1-47.1.3"]})");
    EXPECT_EQ(forge::game_versions(*env.app, Kind::NeoForge),
              (std::vector<std::string>{"1.20.1", "1.20.4", "1.21", "1.21.1"}));

    // One artifact is enough; a body without a "versions" array adds nothing.
    Env one;
    // A body lacking "versions" is not an error here, since the other artifact still yields a game
    // version.
    one.serve(forge::neoforge_versions_url("neoforge"), R"({"other": []})");
    one.serve(forge::neoforge_versions_url("forge"), R"({"versions": ["1.20.1-47.1.3"]})");
    EXPECT_EQ(forge::game_versions(*one.app, Kind::NeoForge), std::vector<std::string>{"1.20.1"});
}

TEST(ForgeBuildsRemote, NeoForgeWithNothingReadableFails) {
    Env env;
    std::string neo = Env::mirrored(forge::neoforge_versions_url("neoforge"));
    std::string old = Env::mirrored(forge::neoforge_versions_url("forge"));
    env.server.serve(neo, "not json");
    // The old artifact answers 503, while the new one answers with text that is not JSON.
    env.server.route(old, testutil::FakeRoute{.mode = testutil::FakeRoute::Mode::status, .status = 503});
    EXPECT_EQ(error_text([&] { forge::game_versions(*env.app, Kind::NeoForge); }),
              "no NeoForge versions could be read");
    // A failed read gives its artifact up at once.
    EXPECT_EQ(env.server.hits(old), 1u);
    // Up to three reads of an answer that is not JSON; the metadata cache may serve the later ones
    // from the copy the first one kept until it learns to refuse bodies its caller cannot read.
    EXPECT_GE(env.server.hits(neo), 1u);
    EXPECT_LE(env.server.hits(neo), 3u);
}

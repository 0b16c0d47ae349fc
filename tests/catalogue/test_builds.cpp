/*
 * Tests the catalogue's build-choice rules and the commands built on them, using a fake catalogue
 * server and a fake file store. The pure rules come first: whether a build fits, which kind a
 * build is, and which build is best. Next come build lists fetched from the server, with offline
 * marks taken from the files stocked in the store. Then dependency plans from resolve, and finally
 * per-instance fit verdicts. Fixtures stack up: Catalogue, then Stocked, which stocks files and
 * serves lists and projects, then DatapackRoad and Graph, which add fixed catalogues. Every test
 * builds its own fixture, so request counts such as hits and max_in_flight start from zero.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue/builds.hpp"
#include "catalogue/content.hpp"
#include "fake_catalogue.hpp"

using namespace launcher_lib;
using modrinth::Fit;
using modrinth::Kind;
using modrinth::Version;
using testutil::BuildSpec;
using testutil::Catalogue;
using testutil::cdn_url;
using testutil::error_text;
using testutil::kApi;
using testutil::kNoError;
namespace fs = std::filesystem;

namespace {

// The id is set to the channel, so a test can tell builds apart by channel alone. For example,
// build({"fabric"}, {}, "beta") has id "beta".
Version build(std::vector<std::string> loaders, std::vector<std::string> games = {}, std::string type = "release") {
    Version v;
    v.id = type;
    v.project_id = "P";
    v.loaders = std::move(loaders);
    v.game_versions = std::move(games);
    v.version_type = std::move(type);
    return v;
}

// Keeps list order, so comparisons against expected ids also check the order.
std::vector<std::string> ids(const std::vector<Version>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.id);
    return out;
}

// ---- rules ----

TEST(BuildChoice, Compatible) {
    // One row: the build's loader and game tags, the kind asked for, the instance's loader and
    // game, and the expected answer.
    struct Case {
        std::vector<std::string> loaders, games;
        Kind kind;
        std::string loader, game;
        bool fits;
    };
    // The rows show how compatible decides. Loader names are case-sensitive ("Fabric" fails). A
    // fabric build fits a quilt instance, but a quilt build does not fit a fabric one. An empty
    // loader or game in the query skips that check. Game versions must match exactly ("1.20" is
    // not "1.20.1"). A mod build with no loaders fits only when no loader is asked for. Packs,
    // shaders and datapacks with no loaders never fit. Resource packs and datapacks ignore the
    // instance loader when their own tag is present.
    const std::vector<Case> cases = {
        {{"fabric"}, {"1.20.1"}, Kind::Mod, "quilt", "1.20.1", true},
        {{"quilt"}, {"1.20.1"}, Kind::Mod, "fabric", "1.20.1", false},
        {{"quilt"}, {"1.20.1"}, Kind::Mod, "quilt", "1.20.1", true},
        {{"fabric"}, {"1.20.1"}, Kind::Mod, "Fabric", "1.20.1", false},
        {{"fabric"}, {"1.20.1"}, Kind::Mod, "fabric", "1.20", false},
        {{"fabric"}, {"1.20.1"}, Kind::Mod, "fabric", "", true},
        {{"forge"}, {}, Kind::Mod, "", "", true},
        {{}, {}, Kind::Mod, "", "", true},
        {{}, {}, Kind::Mod, "fabric", "", false},
        {{}, {}, Kind::ResourcePack, "", "", false},
        {{}, {}, Kind::Shader, "", "", false},
        {{}, {}, Kind::Datapack, "", "", false},
        {{"minecraft"}, {"1.19"}, Kind::ResourcePack, "fabric", "1.19", true},
        {{"vanilla"}, {}, Kind::ResourcePack, "", "", true},
        {{"minecraft"}, {"1.19"}, Kind::ResourcePack, "", "1.18", false},
        {{"canvas", "minecraft-ish"}, {}, Kind::Shader, "", "", false},
        {{"canvas", "iris"}, {}, Kind::Shader, "fabric", "", true},
        {{"optifine"}, {}, Kind::Shader, "", "", true},
        {{"vanilla"}, {}, Kind::Shader, "", "", true},
        {{"datapack"}, {"1.21"}, Kind::Datapack, "forge", "1.21", true},
        {{"fabric"}, {"1.21"}, Kind::Datapack, "fabric", "1.21", false},
        {{"datapack"}, {"1.21"}, Kind::Datapack, "", "1.20", false},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT, so the trace labels a failure with its row.
        SCOPED_TRACE(fmt::format("{} [{}] as {} on {} {}", fmt::join(c.loaders, ","), fmt::join(c.games, ","),
                                 c.kind.as_str(), c.loader, c.game));
        EXPECT_EQ(modrinth::compatible(build(c.loaders, c.games), c.kind, c.loader, c.game), c.fits);
    }
}

TEST(BuildChoice, VersionKindTakesTheFirstRuleThatMatches) {
    struct Case {
        std::vector<std::string> loaders;
        std::optional<Kind> kind;
    };
    // The rows pin the order of the rules. "datapack" beats "fabric", a shader tag beats
    // "vanilla", and a mod loader beats "minecraft". "canvas" alone, the capitalised "Fabric" and
    // an empty list give no kind.
    for (const auto& c : std::vector<Case>{{{"fabric", "datapack"}, Kind::Datapack},
                                           {{"vanilla", "iris"}, Kind::Shader},
                                           {{"vanilla"}, Kind::ResourcePack},
                                           {{"minecraft", "neoforge"}, Kind::Mod},
                                           {{"optifine"}, Kind::Shader},
                                           {{"canvas"}, std::nullopt},
                                           {{"Fabric"}, std::nullopt},
                                           {{}, std::nullopt}}) {
        EXPECT_EQ(modrinth::version_kind(build(c.loaders)), c.kind) << fmt::format("{}", fmt::join(c.loaders, ","));
    }
}

TEST(BuildChoice, PickBestRanksReleaseBetaOtherAndKeepsTheEarlierOnATie) {
    struct Case {
        std::vector<std::string> channels;
        std::optional<size_t> chosen;
    };
    // Ranking is release over beta over anything else, and the earlier build wins a tie. In
    // {"beta","Release","","beta"}, "Release" is not release because matching is case-sensitive,
    // so index 0, the first beta, wins. An empty list gives no build.
    for (const auto& c : std::vector<Case>{{{"alpha", "beta", "release"}, 2},
                                           {{"alpha", "beta"}, 1},
                                           {{"alpha", "alpha"}, 0},
                                           {{"release", "release"}, 0},
                                           {{"beta", "Release", "", "beta"}, 0},
                                           {{"", "release"}, 1},
                                           {{}, std::nullopt}}) {
        std::vector<Version> list;
        for (const auto& ch : c.channels) list.push_back(build({"fabric"}, {}, ch));
        const Version* best = modrinth::pick_best(list);
        // The index comes from a pointer difference. This only works because pick_best returns a
        // pointer into the given vector, and null when nothing is chosen.
        EXPECT_EQ(best ? std::optional<size_t>(best - list.data()) : std::nullopt, c.chosen)
            << fmt::format("{}", fmt::join(c.channels, ","));
    }
}

// ---- build lists against the fake catalogue ----

// A catalogue whose store already holds some files, with their real SHA-1s.
struct Stocked : Catalogue {
    // Puts the file's bytes where the store keeps its URL.
    void stock(const testutil::CdnFile& f) {
        // In a helper, a failed ASSERT returns from stock only; the failure is still recorded for
        // the test.
        auto path = app().fetcher.store.path_for(f.url);
        ASSERT_TRUE(path) << f.url;
        testutil::write_file(*path, f.bytes);
    }
    void serve_builds(const std::string& project, const std::vector<BuildSpec>& list) {
        // Serves the list as the JSON that testutil::builds_json writes, at the project's version
        // endpoint.
        server.serve(kApi + "/project/" + project + "/version", testutil::builds_json(list));
    }
    void serve_project(const std::string& id, const std::string& type) {
        // The title is included because a project answer without one fails to parse (see the
        // datapack road test).
        server.serve(kApi + "/project/" + id,
                     fmt::format(R"({{"id":"{}","title":"T","project_type":"{}"}})", id, type));
    }
};

testutil::CdnFile cdn(const std::string& project, const std::string& name, bool primary = true) {
    // The sha1 field keeps CdnFile's default. The offline test overwrites it to cause a mismatch
    // or to leave it absent.
    return {cdn_url(project, name), name, "bytes of " + name, primary};
}

std::vector<bool> marks(const std::vector<Version>& list) {
    std::vector<bool> out;
    // Reads each build's offline flag, in list order.
    for (const auto& v : list) out.push_back(v.offline);
    return out;
}

TEST(BuildLists, OfflineMarksFollowThePrimaryFileInTheStore) {
    Stocked cat;
    // Four files are stocked: b.jar as a primary, c.jar as a non-primary, d.jar with a declared
    // hash that does not fit its bytes, and e.jar with no declared hash. a.jar and f.jar are never
    // stocked.
    auto second_primary = cdn("P", "b.jar");
    auto first_plain = cdn("P", "c.jar", false);
    auto bad_hash = cdn("P", "d.jar");
    bad_hash.sha1 = digest::sha1_hex("other bytes");
    auto no_hash = cdn("P", "e.jar");
    no_hash.sha1 = std::nullopt;
    for (const auto& f : {second_primary, first_plain, bad_hash, no_hash}) cat.stock(f);
    const std::vector<std::string> fabric = {"fabric"}, game = {"1.20.1"};
    // Expected marks: second-primary is true because its primary b.jar is stocked, and its
    // unstocked non-primary does not count. no-files is false. primary-absent is false because
    // only its non-primary file is stocked. forge is dropped by the loader filter. bad-hash is
    // false. no-hash is true, so a missing declared hash does not block the mark.
    std::vector<BuildSpec> list = {
        {"second-primary", "P", fabric, game, "release", {}, {cdn("P", "a.jar", false), second_primary}},
        {"no-files", "P", fabric, game},
        {"primary-absent", "P", fabric, game, "release", {}, {first_plain, cdn("P", "f.jar")}},
        {"forge", "P", {"forge"}, game, "release", {}, {second_primary}},
        {"bad-hash", "P", fabric, game, "release", {}, {bad_hash}},
        {"no-hash", "P", fabric, game, "release", {}, {no_hash}},
    };
    // The answer's own "offline" is only kept when the marks cannot be computed.
    auto answer = json::parse(testutil::builds_json(list));
    // Entry 1 is no-files. Its served offline is set to true so the poisoned-lock check below can
    // see the answer's own value come through.
    answer[1]["offline"] = true;
    cat.server.serve(kApi + "/project/P/version", json::dump(answer));

    auto got = modrinth::versions(cat.app(), Kind::Mod, "P", "fabric", "1.20.1");
    EXPECT_EQ(ids(got),
              (std::vector<std::string>{"second-primary", "no-files", "primary-absent", "bad-hash", "no-hash"}));
    EXPECT_EQ(marks(got), (std::vector<bool>{true, false, false, false, true}));
    // A stocked file whose hash does not match is removed from the store, not just left unmarked.
    EXPECT_FALSE(fs::exists(*cat.app().fetcher.store.path_for(bad_hash.url)));

    // Both lists share one cache entry.
    EXPECT_EQ(ids(modrinth::all_versions(cat.app(), "P")).size(), 6u);
    // all_versions returns all six builds without filtering, including forge. The single hit shows
    // it reuses the list versions already fetched.
    EXPECT_EQ(cat.server.hits(kApi + "/project/P/version"), 1u);

    // A poisoned lock: no error, the marks as the answer gave them.
    cat.app().db->lock().poison();
    // The list is still served from the cache. With the lock poisoned, only no-files keeps the
    // true it was given in the answer.
    auto unmarked = modrinth::versions(cat.app(), Kind::Mod, "P", "fabric", "1.20.1");
    EXPECT_EQ(marks(unmarked), (std::vector<bool>{false, true, false, false, false}));
}

TEST(BuildLists, UnreadableListsNameTheirReader) {
    Stocked cat;
    cat.server.serve(kApi + "/project/P/version", R"([{"id":"v"}])");
    // The reader's name prefixes the parse error, so the same bad body reads differently through
    // versions and all_versions.
    EXPECT_EQ(error_text([&] { modrinth::versions(cat.app(), Kind::Mod, "P", "", ""); }),
              "modrinth version list: missing field `project_id` at line 1 column 11");
    EXPECT_EQ(error_text([&] { modrinth::all_versions(cat.app(), "P"); }),
              "modrinth dependency version list: missing field `project_id` at line 1 column 11");
    // An id of ".." is rejected with its own message instead of a parse error.
    EXPECT_EQ(error_text([&] { modrinth::all_versions(cat.app(), ".."); }), "invalid catalogue id ..");
    // A game version no build lists is an empty list, not an error.
    cat.serve_builds("Q", {{"q1", "Q", {"fabric"}, {"1.20.1"}}});
    // No build lists 1.8.9, so the filter leaves nothing.
    EXPECT_TRUE(modrinth::versions(cat.app(), Kind::Mod, "Q", "fabric", "1.8.9").empty());
}

// A Fabric 1.20.1 catalogue: "M" is a mod project with Fabric and datapack builds, "N" a mod project
// whose builds are for Forge or a datapack, "D" a datapack project. Every file lies in the store.
struct DatapackRoad : Stocked {
    DatapackRoad() {
        const std::vector<std::string> game = {"1.20.1"};
        // Stocks every file of every build before serving the list and the project. That way,
        // whether a file is in the store never decides a mark in these tests; only the road taken
        // does.
        auto served = [&](const std::string& project, std::vector<BuildSpec> list, const std::string& type) {
            for (const auto& b : list)
                for (const auto& f : b.files) stock(f);
            serve_builds(project, list);
            serve_project(project, type);
        };
        served("M",
               {{"m-fabric", "M", {"fabric"}, game, "release", {}, {cdn("M", "m1.jar")}},
                {"m-pack", "M", {"datapack"}, game, "release", {}, {cdn("M", "m2.zip")}},
                {"m-forge", "M", {"forge"}, game, "release", {}, {cdn("M", "m3.jar")}}},
               "mod");
        served("N",
               {{"n-forge", "N", {"forge"}, game, "release", {}, {cdn("N", "n1.jar")}},
                {"n-pack", "N", {"datapack"}, game, "release", {}, {cdn("N", "n2.zip")}}},
               "mod");
        served("D",
               {{"d-pack", "D", {"datapack"}, game, "release", {}, {cdn("D", "d1.zip")}},
                {"d-fabric", "D", {"fabric"}, game, "release", {}, {cdn("D", "d2.jar")}}},
               "datapack");
    }
};

// install_versions on a datapack takes different roads depending on the project type and the
// instance loader.
TEST(BuildLists, ADatapackOnAModdedInstancePrefersTheModBuildsOfAModProject) {
    DatapackRoad cat;
    auto road = [&](const std::string& project) {
        return modrinth::install_versions(cat.app(), Kind::Datapack, project, "fabric", "1.20.1");
    };
    // The mod project M gives its fabric build, unmarked.
    auto m = road("M");
    EXPECT_EQ(ids(m), std::vector<std::string>{"m-fabric"});
    EXPECT_EQ(marks(m), std::vector<bool>{false});
    // N has no fabric build, so it falls back to its datapack build. That build is still unmarked
    // because N is a mod project.
    auto n = road("N");
    EXPECT_EQ(ids(n), std::vector<std::string>{"n-pack"});
    EXPECT_EQ(marks(n), std::vector<bool>{false});
    // D is a datapack project, so only its datapack build is kept, and it is marked.
    auto d = road("D");
    EXPECT_EQ(ids(d), std::vector<std::string>{"d-pack"});
    EXPECT_EQ(marks(d), std::vector<bool>{true});
    // On a vanilla instance the project is not asked for.
    cat.server.clear_log();
    // With a vanilla loader, the datapack build is picked and marked, and the project endpoint is
    // never hit.
    auto plain = modrinth::install_versions(cat.app(), Kind::Datapack, "M", "vanilla", "1.20.1");
    EXPECT_EQ(ids(plain), std::vector<std::string>{"m-pack"});
    EXPECT_EQ(marks(plain), std::vector<bool>{true});
    EXPECT_EQ(cat.server.hits(kApi + "/project/M"), 0u);

    // The pure rule, on a list that is given.
    std::vector<Version> given = {build({"datapack"}, {"1.20.1"}), build({"quilt"}, {"1.20.1"}, "beta")};
    // On quilt, the quilt mod build is preferred over the datapack build. On fabric, the quilt
    // build does not fit, so the datapack build is used. For Kind::Mod on 1.21, neither build
    // lists that game, so the result is empty.
    EXPECT_EQ(ids(modrinth::prefer_install_versions(given, Kind::Datapack, "quilt", "1.20.1")),
              std::vector<std::string>{"beta"});
    EXPECT_EQ(ids(modrinth::prefer_install_versions(given, Kind::Datapack, "fabric", "1.20.1")),
              std::vector<std::string>{"release"});
    EXPECT_EQ(ids(modrinth::prefer_install_versions(given, Kind::Mod, "quilt", "1.21")), std::vector<std::string>{});
}

TEST(BuildLists, AFailedProjectFetchFailsTheDatapackRoad) {
    DatapackRoad cat;
    cat.serve_builds("X", {{"x-pack", "X", {"datapack"}, {"1.20.1"}}});
    // X has builds but no project endpoint. The road fails on the project fetch, and the zero hits
    // below show the version list is never asked for.
    std::string e = error_text([&] { modrinth::install_versions(cat.app(), Kind::Datapack, "X", "fabric", "1.20.1"); });
    EXPECT_TRUE(e.starts_with(
        fmt::format("no configured or origin source answered for {}/project/X", mirror::hosts::modrinth_api_base)))
        << e;
    EXPECT_EQ(cat.server.hits(kApi + "/project/X/version"), 0u);
    // Y's project body has no title, so the road fails with the project reader's parse error.
    cat.server.serve(kApi + "/project/Y", R"({"id":"Y"})");
    EXPECT_EQ(error_text([&] { modrinth::install_versions(cat.app(), Kind::Datapack, "Y", "fabric", "1.20.1"); }),
              "modrinth project: missing field `title` at line 1 column 10");
}

TEST(BuildLists, Commands) {
    DatapackRoad cat;
    int64_t fabric = cat.instance("1.20.1", "fabric");
    // Parses the command's written answer back into builds. On failure it returns an empty list,
    // so the later checks fail without crashing.
    auto listed = [&](const std::string& command, const std::string& args) {
        auto a = cat.call(command, args);
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? modrinth::versions_from_value(json::parse(a.text)) : std::vector<Version>{};
    };
    // The instance list never takes the mod road, and always marks.
    auto on_instance =
        listed("modrinth_versions", fmt::format(R"({{"instanceId":{},"kind":"datapack","project":"M"}})", fabric));
    EXPECT_EQ(ids(on_instance), std::vector<std::string>{"m-pack"});
    EXPECT_EQ(marks(on_instance), std::vector<bool>{true});
    // With empty loader and game, mod project M lists all three builds in server order, for both
    // kinds.
    EXPECT_EQ(ids(listed("modrinth_project_versions", R"({"kind":"mod","project":"M","loader":"","game":""})")),
              (std::vector<std::string>{"m-fabric", "m-pack", "m-forge"}));
    EXPECT_EQ(ids(listed("modrinth_project_versions", R"({"kind":"datapack","project":"M","loader":"","game":""})")),
              (std::vector<std::string>{"m-fabric", "m-pack", "m-forge"}));
    // The datapack project D gives only d-pack, and marks it.
    auto packs = listed("modrinth_project_versions", R"({"kind":"datapack","project":"D","loader":"","game":""})");
    EXPECT_EQ(ids(packs), std::vector<std::string>{"d-pack"});
    EXPECT_EQ(marks(packs), std::vector<bool>{true});
    // The answer is the writer form, with the launcher's own keys.
    auto a = cat.call("modrinth_project_versions", R"({"kind":"datapack","project":"D","loader":"","game":""})");
    // A listing has no content kind, so it is written as null after offline, at the end of each
    // build.
    EXPECT_NE(a.text.find(R"("offline":true,"content_kind":null})"), std::string::npos) << a.text;

    // The error cases below are all answered without a single request, which the empty log at the
    // end checks.
    cat.server.clear_log();
    EXPECT_EQ(cat.call("modrinth_versions", R"({"instanceId":99,"kind":"pack","project":"M"})").text, "no instance 99");
    EXPECT_EQ(
        cat.call("modrinth_versions", fmt::format(R"({{"instanceId":{},"kind":"pack","project":"M"}})", fabric)).text,
        "pack cannot be installed into an instance");
    // Kind names are case-sensitive, so "Mod" is rejected like any unknown kind.
    EXPECT_EQ(cat.call("modrinth_project_versions", R"({"kind":"Mod","project":"M","loader":"","game":""})").text,
              "Mod cannot be installed into an instance");
    EXPECT_TRUE(cat.server.requests().empty());
}

// ---- plans ----

struct Graph : Stocked {
    // Serves one single-build project per entry, and the builds pinned by id.
    void project(const std::string& id, std::vector<std::tuple<std::string, std::string, std::string>> deps = {},
                 std::vector<std::string> loaders = {"fabric"}) {
        // The tuple is (project, pinned version id, dependency type). Each project serves a single
        // build, "<id>-v", listed for 1.20.1.
        serve_builds(id, {{id + "-v", id, std::move(loaders), {"1.20.1"}, "release", std::move(deps)}});
    }
    void pinned(const std::string& id, const std::string& project, std::vector<std::string> loaders = {"fabric"}) {
        // Serves a single build at the version endpoint, the way a pin is looked up.
        server.serve(kApi + "/version/" + id,
                     json::dump(testutil::build_value({id, project, std::move(loaders), {"1.20.1"}})));
    }
    // Takes the first build the server lists as the root of the plan.
    Version root(const std::string& id) { return modrinth::all_versions(app(), id).at(0); }
    std::vector<Version> plan(const std::string& id, std::string loader = "fabric") {
        return modrinth::resolve(app(), root(id), loader, "1.20.1", Kind::Mod);
    }
};

std::vector<std::string> projects_of(const std::vector<Version>& plan) {
    std::vector<std::string> out;
    for (const auto& v : plan) out.push_back(v.project_id);
    return out;
}

// The dependency type that resolve follows.
const std::string kReq = "required";

TEST(Plans, Graphs) {
    struct Case {
        std::string name;
        std::function<void(Graph&)> serve;
        std::string root;
        std::string loader;
        std::vector<std::string> plan;  // projects, root last
        std::string error;
    };
    const std::vector<Case> cases = {
        {"R alone", [](Graph& g) { g.project("R"); }, "R", "fabric", {"R"}, ""},
        {"R requires A and B, A requires B",
         [](Graph& g) {
             // Plan order is not sorted by dependency: A comes before B even though A requires B.
             g.project("R", {{"A", "", kReq}, {"B", "", kReq}});
             g.project("A", {{"B", "", kReq}});
             g.project("B");
         },
         "R",
         "fabric",
         {"A", "B", "R"},
         ""},
        {"A and B require each other, A requires R",
         [](Graph& g) {
             g.project("R", {{"A", "", kReq}});
             // Both the cycle between A and B and the edge back to the root R end without error,
             // and each project appears once.
             g.project("A", {{"B", "", kReq}, {"R", "", kReq}});
             g.project("B", {{"A", "", kReq}});
         },
         "R",
         "fabric",
         {"B", "A", "R"},
         ""},
        {"a pin by version id only",
         [](Graph& g) {
             // An empty project name with a pinned version still resolves, and the plan gets the
             // pinned build's project Q.
             g.project("R", {{"", "q-7", kReq}});
             g.pinned("q-7", "Q");
         },
         "R",
         "fabric",
         {"Q", "R"},
         ""},
        {"a pin from another project",
         [](Graph& g) {
             // The pin is fetched and found to belong to Z, not Q, so the plan fails.
             g.project("R", {{"Q", "z-1", kReq}});
             g.pinned("z-1", "Z");
         },
         "R",
         "fabric",
         {},
         "required dependency Q pins version z-1 from project Z"},
        {"an incompatible pin",
         [](Graph& g) {
             // A pinned forge build is rejected on fabric instead of looking for another build.
             g.project("R", {{"Q", "q-forge", kReq}});
             g.pinned("q-forge", "Q", {"forge"});
         },
         "R",
         "fabric",
         {},
         "required dependency Q version q-forge-n is not compatible with fabric 1.20.1"},
        {"a pin without a kind",
         [](Graph& g) {
             g.project("R", {{"Q", "q-bare", kReq}});
             // A pinned build with no loaders has no kind, so it fits nothing.
             g.pinned("q-bare", "Q", {});
         },
         "R",
         "fabric",
         {},
         "required dependency Q version q-bare-n is not compatible with fabric 1.20.1"},
        {"a dependency for another loader",
         [](Graph& g) {
             g.project("R", {{"F", "", kReq}});
             g.project("F", {}, {"quilt"});
         },
         "R",
         "fabric",
         {},
         "required dependency F has no build for fabric 1.20.1"},
        {"a Fabric-only dependency on Forge",
         [](Graph& g) {
             // The root is a forge build, and its fabric-only dependency has nothing for forge.
             g.project("R", {{"F", "", kReq}}, {"forge"});
             g.project("F");
         },
         "R",
         "forge",
         {},
         "required dependency F has no build for forge 1.20.1"},
        {"a Fabric-only dependency on Quilt",
         [](Graph& g) {
             // A quilt instance accepts the fabric build, as the compatible table does.
             g.project("R", {{"F", "", kReq}});
             g.project("F");
         },
         "R",
         "quilt",
         {"F", "R"},
         ""},
        {"a mod requiring a resource pack",
         [](Graph& g) {
             // T is judged as a resource pack by its own tag, even though the plan was asked for
             // as a mod.
             g.project("R", {{"T", "", kReq}});
             g.project("T", {}, {"minecraft"});
         },
         "R",
         "fabric",
         {"T", "R"},
         ""},
        {"optional and other dependencies",
         [](Graph& g) {
             // Only required dependencies with a name or a pin are followed. Optional, embedded,
             // incompatible and untyped entries are skipped, and so is an empty required entry.
             // The request check below proves O and o-1 are never fetched.
             g.project("R", {{"O", "", "optional"},
                             {"O", "o-1", "optional"},
                             {"E", "", "embedded"},
                             {"I", "", "incompatible"},
                             {"U", "", ""},
                             {"", "", kReq}});
         },
         "R",
         "fabric",
         {"R"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        c.serve(g);
        auto root = g.root(c.root);
        std::vector<Version> plan;
        std::string e = error_text([&] { plan = modrinth::resolve(g.app(), root, c.loader, "1.20.1", Kind::Mod); });
        EXPECT_EQ(e, c.error.empty() ? std::string(kNoError) : c.error);
        EXPECT_EQ(projects_of(plan), c.plan);
        // Dependency fetches are made one at a time.
        EXPECT_EQ(g.server.max_in_flight(), 1u);
        for (const auto& r : g.server.requests()) {
            EXPECT_EQ(r.path.find("/O"), std::string::npos) << r.path;
            EXPECT_EQ(r.path.find("o-1"), std::string::npos) << r.path;
        }
    }
}

TEST(Plans, EveryBuildCarriesTheKindItInstallsAs) {
    Graph g;
    g.project("R", {{"T", "", kReq}, {"A", "", kReq}});
    g.project("T", {}, {"minecraft"});
    g.project("A");
    auto plan = g.plan("R");
    // Dependencies come before the root in the order R lists them.
    ASSERT_EQ(projects_of(plan), (std::vector<std::string>{"T", "A", "R"}));
    EXPECT_EQ(plan[0].content_kind, Kind::ResourcePack);
    EXPECT_EQ(plan[1].content_kind, Kind::Mod);
    EXPECT_EQ(plan[2].content_kind, Kind::Mod);

    // Only the root falls back to the given kind.
    g.project("S", {}, {"canvas"});
    // S's canvas tag gives no kind, so the root takes the kind passed in.
    auto bare = modrinth::resolve(g.app(), g.root("S"), "fabric", "1.20.1", Kind::Shader);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].content_kind, Kind::Shader);
}

TEST(Plans, APinOnAnAcceptedProjectIsStillFetched) {
    Graph g;
    // Both pins point back at the root project R: one by version id only, one with R's name.
    g.project("R", {{"", "r-2", kReq}, {"R", "r-3", kReq}});
    g.pinned("r-2", "R");
    g.pinned("r-3", "R");
    // The plan is still just R, but each pinned build is fetched once.
    EXPECT_EQ(projects_of(g.plan("R")), std::vector<std::string>{"R"});
    EXPECT_EQ(g.server.hits(kApi + "/version/r-2"), 1u);
    EXPECT_EQ(g.server.hits(kApi + "/version/r-3"), 1u);
}

TEST(Plans, AChainLongerThanTheLimitFails) {
    Graph g;
    // Builds a chain C0 to C39, each requiring the next. The chain is broken after C32, so it
    // stops there.
    for (int i = 0; i < 40; ++i) {
        std::vector<std::tuple<std::string, std::string, std::string>> deps;
        if (i + 1 < 40 && i != 32) deps.push_back({fmt::format("C{}", i + 1), "", kReq});
        g.project(fmt::format("C{}", i), deps);
    }
    // C0 → … → C32 stops there: 33 builds.
    auto plan = g.plan("C0");
    ASSERT_EQ(plan.size(), 33u);
    EXPECT_EQ(plan.front().project_id, "C32");
    EXPECT_EQ(plan.back().project_id, "C0");

    // C0 → … → C39 would need 40.
    g.project("C32", {{"C33", "", kReq}});
    // Ages the cache so resolve reads the re-served C32 list instead of the cached one.
    g.age_cache(1800);
    // The chain would reach 40 builds. The error names the limit, 33, and the root.
    EXPECT_EQ(error_text([&] { g.plan("C0"); }), "the plan of C0 needs more than 33 builds");
    // Even a failed plan keeps to one request at a time.
    EXPECT_EQ(g.server.max_in_flight(), 1u);
}

TEST(Plans, TheCommandChoosesTheRoot) {
    Graph g;
    int64_t fabric = g.instance("1.20.1", "fabric");
    const std::vector<std::string> game = {"1.20.1"};
    // Only p-beta and p-release fit fabric 1.20.1. p-release needs A.
    g.serve_builds("P", {{"p-beta", "P", {"fabric"}, game, "beta"},
                         {"p-release", "P", {"fabric"}, game, "release", {{"A", "", kReq}}},
                         {"p-forge", "P", {"forge"}, game},
                         {"p-old", "P", {"fabric"}, {"1.19"}}});
    g.project("A");
    g.serve_builds("S", {{"s-1", "S", {"vanilla"}, game}});
    g.serve_builds("E", {});
    auto plan = [&](const std::string& kind, const std::string& project, const std::string& version) {
        return g.call("modrinth_plan", fmt::format(R"({{"instanceId":{},"kind":"{}","project":"{}","versionId":{}}})",
                                                   fabric, kind, project, version));
    };
    // A null versionId lets the command choose. Release outranks beta, so p-release is chosen,
    // with its dependency A placed before it.
    auto best = plan("mod", "P", "null");
    ASSERT_TRUE(best.ok) << best.text;
    auto chosen = modrinth::versions_from_value(json::parse(best.text));
    EXPECT_EQ(ids(chosen), (std::vector<std::string>{"A-v", "p-release"}));
    EXPECT_EQ(chosen[1].content_kind, Kind::Mod);
    // A named build is used as given, so the beta comes back alone.
    EXPECT_EQ(ids(modrinth::versions_from_value(json::parse(plan("mod", "P", R"("p-beta")").text))),
              std::vector<std::string>{"p-beta"});

    // A shader pack tagged only "vanilla" installs as a resource pack.
    auto shader = plan("shader", "S", "null");
    // version_kind reads "vanilla" as a resource pack. The plan records that kind even though a
    // shader was asked for.
    EXPECT_NE(shader.text.find(R"("content_kind":"resourcepack")"), std::string::npos) << shader.text;

    for (const auto& [kind, project, version] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"mod", "P", R"("p-forge")"},
                                                                        {"mod", "P", R"("p-old")"},
                                                                        {"mod", "P", R"("nope")"},
                                                                        {"mod", "E", "null"}}) {
        // A forge build, a build for another game, an unknown id and an empty list all end in the
        // same message.
        EXPECT_EQ(plan(kind, project, version).text, fmt::format("no build of {} for fabric 1.20.1", project));
    }
    EXPECT_EQ(plan("world", "P", "null").text, "world cannot be installed into an instance");
    g.server.clear_log();
    // The instance is checked first: with or without versionId, an unknown instance fails before
    // the kind is looked at, and no request is made.
    EXPECT_EQ(g.call("modrinth_plan", R"({"instanceId":7,"kind":"world","project":"P","versionId":null})").text,
              "no instance 7");
    EXPECT_EQ(g.call("modrinth_plan", R"({"instanceId":7,"kind":"world","project":"P"})").text, "no instance 7");
    EXPECT_TRUE(g.server.requests().empty());
}

// ---- instance fit ----

TEST(InstanceFitRules, TheSevenReasons) {
    const std::vector<std::string> game = {"1.20.1"};
    const std::vector<Version> fabric_1201 = {build({"fabric"}, game)};
    struct Case {
        std::string name;
        Kind kind;
        std::string loader, game;
        bool shaders;
        std::vector<Version> builds;
        Fit fit;
    };
    using S = Fit::State;
    // Rows cover the three failing states and two ok rows. A loader that cannot load mods is
    // unsupported. The shaders flag is false, so a shader gets the needs state. Otherwise
    // no_build, with a reason picked by what the builds do list.
    const std::vector<Case> cases = {
        {"vanilla",
         Kind::Mod,
         "vanilla",
         "1.20.1",
         true,
         fabric_1201,
         {S::unsupported, "Vanilla instances cannot load mods. Create one with Fabric, Quilt, Forge or NeoForge."}},
        {"optifine",
         Kind::Mod,
         "optifine",
         "1.20.1",
         true,
         fabric_1201,
         {S::unsupported, "optifine instances cannot load mods."}},
        {"Fabric",
         Kind::Mod,
         "Fabric",
         "1.20.1",
         true,
         fabric_1201,
         {S::unsupported, "Fabric instances cannot load mods."}},
        {"shaders",
         Kind::Shader,
         "fabric",
         "1.20.1",
         false,
         {build({"iris"}, game)},
         {S::needs, "Needs Iris (Fabric or Quilt), Oculus (Forge), or an OptiFine instance to load shaders."}},
        {"ok", Kind::Mod, "quilt", "1.20.1", false, fabric_1201, {}},
        {"a resource pack on vanilla",
         Kind::ResourcePack,
         "vanilla",
         "1.20.1",
         false,
         {build({"minecraft"}, game)},
         {}},
        {"a datapack on optifine",
         Kind::Datapack,
         "optifine",
         "1.21",
         false,
         {build({"datapack"}, game)},
         {S::no_build, "Supports optifine, but not 1.21 \u2014 it has builds for 1.20.1."}},
        {"has a build for the game",
         Kind::Mod,
         "forge",
         "1.20.1",
         false,
         fabric_1201,
         {S::no_build, "Has a 1.20.1 build, but not for forge."}},
        {"listed, and the loader fits elsewhere",
         Kind::Mod,
         "fabric",
         "1.21",
         false,
         {build({"fabric"}, {"1.20"}), build({"forge"}, {"1.21"})},
         {S::no_build, "No build of this exists for fabric 1.21."}},
        {"neither",
         Kind::Mod,
         "neoforge",
         "1.21",
         false,
         fabric_1201,
         {S::no_build, "No build of this exists for neoforge 1.21."}},
        {"supports the loader",
         Kind::Mod,
         "fabric",
         "1.21",
         false,
         fabric_1201,
         {S::no_build, "Supports fabric, but not 1.21 \u2014 it has builds for 1.20.1."}},
        {"supports the loader, no game version at all",
         Kind::Mod,
         "fabric",
         "1.21",
         false,
         {build({"fabric"}), build({"forge"}, {"1.20"})},
         {S::no_build, "Supports fabric, but has no build for 1.21."}},
        {"a repeat apart from its twin stays",
         Kind::Mod,
         "fabric",
         "1.19",
         false,
         {build({"fabric"}, {"1.20", "1.21"}), build({"forge"}, {"1.18"}), build({"fabric"}, {"1.21", "1.20"})},
         {S::no_build, "Supports fabric, but not 1.19 \u2014 it has builds for 1.20, 1.21, 1.20."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fit got = modrinth::fit_for(c.kind, c.loader, c.game, c.shaders, c.builds);
        // Status and reason are compared on their own, so a failure shows which one differs.
        EXPECT_EQ(got.status(), c.fit.status());
        EXPECT_EQ(got.reason, c.fit.reason);
    }
}

TEST(InstanceFitCommand, EveryInstanceGetsAVerdict) {
    Stocked cat;
    // The canvas build f4 lists 1.20.1, but fits no instance loader used below.
    cat.serve_builds("F", {{"f1", "F", {"fabric"}, {"1.21", "1.20.6"}},
                           {"f2", "F", {"fabric"}, {"1.20.6", "1.20.5"}},
                           {"f3", "F", {"fabric"}, {"1.20.4", "1.20.3"}},
                           {"f4", "F", {"canvas"}, {"1.20.1"}}});
    struct Row {
        std::string game, loader;
        std::string status, reason;
        bool installed = false;
    };
    const std::vector<Row> rows = {
        {"1.20.1", "vanilla", "unsupported",
         "Vanilla instances cannot load mods. Create one with Fabric, Quilt, Forge or NeoForge."},
        {"1.20.1", "optifine", "unsupported", "optifine instances cannot load mods."},
        // The canvas build lists 1.20.1.
        {"1.20.1", "forge", "no_build", "Has a 1.20.1 build, but not for forge."},
        {"1.21", "fabric", "ok", "", true},
        {"1.20.3", "quilt", "ok", ""},
        {"1.19", "fabric", "no_build",
         "Supports fabric, but not 1.19 \u2014 it has builds for 1.21, 1.20.6, 1.20.5, 1.20.4.", true},
    };
    std::map<int64_t, std::string> expected;
    for (const auto& r : rows) {
        // The instance is created before the database lock is taken. The guard is released at the
        // end of each pass.
        int64_t id = cat.instance(r.game, r.loader);
        fs::path mods = cat.instance_dir(id) / "mods";
        auto g = cat.app().db->lock();
        auto record = [&](const std::string& kind, const std::string& file, const std::string& project) {
            // Binds instance, kind, file and project. The other columns take fixed values.
            g->prepare("INSERT INTO instance_content VALUES (?1, ?2, ?3, ?4, 'v', '1', 0)")
                .bind(1, id)
                .bind(2, kind)
                .bind(3, file)
                .bind(4, project)
                .run();
        };
        // A file with no record, and a record of another kind, together leave the quilt instance
        // not installed.
        if (r.loader == "quilt") {
            testutil::write_file(mods / "f.jar", "x");  // no record
            record("resourcepack", "f.jar", "F");       // another kind's record
        } else if (r.installed && r.game == "1.21") {
            testutil::write_file(mods / "f.jar", "x");
            record("mod", "f.jar", "F");
        } else if (r.installed) {
            testutil::write_file(mods / "f.jar.disabled", "x");
            record("mod", "f.jar", "F");
        }
        // The reason is added only when there is one. json::dump escapes it, including the dash
        // character.
        std::string reason = r.reason.empty() ? "" : fmt::format(R"(,"reason":{})", json::dump(json::Value(r.reason)));
        expected[id] =
            fmt::format(R"({{"id":{},"name":"Inst {} {}","game":"{}","loader":"{}","installed":{},"status":"{}"{}}})",
                        id, r.loader, r.game, r.game, r.loader, r.installed, r.status, reason);
    }
    auto a = cat.call("modrinth_instance_fit", R"({"kind":"mod","project":"F"})");
    ASSERT_TRUE(a.ok) << a.text;
    auto answer = json::parse(a.text);
    ASSERT_EQ(answer.size(), rows.size());
    // Keys in their order, compact, no "reason" on ok.
    for (const auto& [id, item] : expected) EXPECT_NE(a.text.find(item), std::string::npos) << item << "\n" << a.text;
    // Every instance is judged from a single fetch of the build list.
    EXPECT_EQ(cat.server.requests().size(), 1u);
    EXPECT_EQ(cat.server.hits(kApi + "/project/F/version"), 1u);

    EXPECT_EQ(cat.call("modrinth_instance_fit", R"({"kind":"mods","project":"F"})").text,
              "mods cannot be installed into an instance");
    cat.app().db->lock().poison();
    EXPECT_EQ(cat.call("modrinth_instance_fit", R"({"kind":"mod","project":"F"})").text, "database is poisoned");
}

TEST(InstanceFitCommand, NoInstancesAfterOneRequest) {
    Stocked cat;
    cat.serve_builds("F", {{"f1", "F", {"fabric"}, {"1.21"}}});
    // With no instances, the answer is an empty array, yet the list is still fetched once.
    EXPECT_EQ(cat.call("modrinth_instance_fit", R"({"kind":"mod","project":"F"})").text, "[]");
    EXPECT_EQ(cat.server.requests().size(), 1u);
    // G is never served, so the fetch fails and the error comes back instead of an empty verdict.
    EXPECT_TRUE(cat.call("modrinth_instance_fit", R"({"kind":"mod","project":"G"})").text.starts_with("no configured"));
}

}  // namespace

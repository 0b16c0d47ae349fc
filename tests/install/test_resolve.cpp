// The publisher's version copy, the game version list, and (with the installer core) resolution of
// every loader kind.
#include <gtest/gtest.h>

#include "app.hpp"
#include "base/digest.hpp"
#include "commands/dispatch.hpp"
#include "install/loader.hpp"
#include "install/resolve.hpp"
#include "mirror_env.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testutil::FakeRoute;
namespace fs = std::filesystem;

namespace {

// Path of the version manifest on the fake server. Its leading "/" is dropped with substr(1) so it
// can be joined under the mirror directory to read the file the mirror holds.
const std::string kManifest = "/mc/game/version_manifest_v2.json";

// Test environment over MirrorEnv, adding helpers that name the bytes and paths the resolver must
// produce.
struct Env : testutil::MirrorEnv {
    using MirrorEnv::MirrorEnv;
    // The version document the mirror holds for fv.version_url, read from disk. These are the
    // exact bytes a correct fetch must leave in the copy.
    std::string version_bytes() const { return testutil::read_file(fv.file_of(mirror.path(), fv.version_url)); }
    // Where the app keeps its copy of a version document: root/versions/<id>.json. With no
    // argument it gives the 1.20.1 copy.
    fs::path copy(const std::string& id = "1.20.1") const { return root / "versions" / (id + ".json"); }
    // The manifest served with its first element edited.
    void edit_manifest(const std::function<void(json::Value&)>& f) {
        // Reads the mirror's own manifest file rather than what is being served. Two edits in one
        // Env therefore do not stack; each starts from the unedited manifest.
        auto m = json::parse(testutil::read_file(mirror / kManifest.substr(1)));
        f(m);
        server.serve(kManifest, json::dump(m));
    }
};

}  // namespace

// The first call fetches the document and leaves a byte-identical copy. After the clock is
// advanced the copy still answers with no request, so a kept version document does not age.
TEST(VanillaVersion, FetchedOnceThenReadFromItsCopy) {
    Env env;
    auto v = env.app->vanilla_version("1.20.1");
    EXPECT_EQ(v.id, "1.20.1");
    EXPECT_EQ(v.libraries.size(), 3u);
    EXPECT_EQ(testutil::read_file(env.copy()), env.version_bytes());

    // The request log is cleared so that the emptiness checks below count only requests made after
    // the first fetch.
    env.server.clear_log();
    env.app.advance(100000);
    EXPECT_EQ(env.app->vanilla_version("1.20.1").id, "1.20.1");
    EXPECT_TRUE(env.server.requests().empty());

    // A copy placed by hand is used as it is, even for an id the manifest does not know.
    testutil::write_file(env.copy("my-own"), R"({"id":"my-own","libraries":[]})");
    EXPECT_EQ(env.app->vanilla_version("my-own").id, "my-own");
    EXPECT_TRUE(env.server.requests().empty());
}

// Half of a valid document is not parseable JSON. The app treats such a copy as absent, fetches
// again and overwrites it with the full bytes.
TEST(VanillaVersion, ACopyCutShortIsFetchedAgain) {
    Env env;
    std::string good = env.version_bytes();
    // Truncation here works by size: for a document of N bytes, only the first N/2 are written.
    testutil::write_file(env.copy(), good.substr(0, good.size() / 2));
    EXPECT_EQ(env.app->vanilla_version("1.20.1").id, "1.20.1");
    EXPECT_EQ(testutil::read_file(env.copy()), good);

    // While nothing better can be had, the broken copy stays and the fetch's failure is told.
    testutil::TempDir root;
    testutil::write_file(root / "versions" / "1.20.1.json", "{\"id\":");
    // A second app over a fresh root shares the same fake server. Its only copy is the broken one,
    // and the 503 leaves no source for the manifest.
    testutil::TestApp offline(env.server, root.path());
    env.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_TRUE(testutil::error_text([&] {
                    offline->vanilla_version("1.20.1");
                }).starts_with("fetching the version manifest: no configured or origin source answered"));
    // The failed fetch must not delete or rewrite the broken copy; it stays byte for byte.
    EXPECT_EQ(testutil::read_file(root / "versions" / "1.20.1.json"), "{\"id\":");
}

TEST(VanillaVersion, Failures) {
    // One resolution attempt per case on a fresh Env. An empty error means success is expected.
    struct Case {
        std::string name;
        std::function<void(Env&)> setup;
        std::string id;
        std::string error;  // the whole text, or its beginning when it ends in "..."
    };
    // The cases cover these points. The id match is case-sensitive, so the manifest's
    // "1.20.1-pre1" does not match "1.20.1-PRE1". A missing or non-array "versions" gives "no
    // versions". A non-text sha1 disables the check instead of failing it. An id with "../" is
    // refused as not a plain file name.
    const std::vector<Case> cases = {
        {"letter case", [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0]["id"] = "1.20.1-pre1"; }); },
         "1.20.1-PRE1", "1.20.1-PRE1 is not a known version"},
        {"no versions", [](Env& e) { e.server.serve(kManifest, R"({"latest":{}})"); }, "1.20.1", "no versions"},
        {"versions not an array", [](Env& e) { e.server.serve(kManifest, R"({"versions":{"1.20.1":{}}})"); }, "1.20.1",
         "no versions"},
        {"no url", [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0].erase("url"); }); }, "1.20.1",
         "no url"},
        {"ids that are no text are passed over",
         [](Env& e) {
             e.edit_manifest([](json::Value& m) {
                 // An entry with the numeric id 7 is put ahead of 1.20.1. The expected empty error
                 // shows that the lookup skips it and still finds the later match.
                 m["versions"].insert(m["versions"].begin(), json::Value{{"id", 7}, {"url", "x"}});
             });
         },
         "1.20.1", ""},
        {"a numeric sha1 means no check",
         [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0]["sha1"] = 12; }); }, "1.20.1", ""},
        {"manifest not JSON", [](Env& e) { e.server.serve(kManifest, "<html>"); }, "1.20.1", "expected value..."},
        {"manifest unreachable",
         [](Env& e) { e.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 500}); }, "1.20.1",
         "fetching the version manifest: no configured or origin source answered for "
         "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json (tried: ..."},
        {"version file damaged",
         [](Env& e) {
             // mirror_path maps the version URL to the path the mirror serves it under. The
             // wrong_bytes mode sends the real body altered, so the SHA-1 check fails and every
             // source is reported as failed.
             e.server.route("/" + *mirror::mirror_path(e.fv.version_url),
                            FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = e.version_bytes()});
         },
         "1.20.1", "all sources failed for https://piston-meta.mojang.com/v1/packages/..."},
        {"not a plain name", [](Env&) {}, "../1.20.1", R"(game version "../1.20.1" is not a plain file name)"},
    };
    // Each case gets a fresh Env, so one case's manifest edits or routes cannot leak into the
    // next.
    for (const auto& c : cases) {
        Env env;
        c.setup(env);
        std::string text = testutil::error_text([&] { env.app->vanilla_version(c.id); });
        if (c.error.empty()) {
            EXPECT_EQ(text, testutil::kNoError) << c.name;
        } else if (c.error.ends_with("...")) {
            // The three dots are stripped to leave the prefix. For "expected value..." the parse
            // error must begin with "expected value".
            std::string start = c.error.substr(0, c.error.size() - 3);
            EXPECT_TRUE(text.starts_with(start) || text.find(start) != std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.error) << c.name;
        }
        // Every failing case, including the "../1.20.1" id, must leave no copy at the path that id
        // would name.
        if (!c.error.empty()) {
            EXPECT_FALSE(fs::exists(env.copy(c.id))) << c.name;
        }
    }
}

// The manifest gives the version document a SHA-1 and no size: the document is held to the cap of
// documents, counted after decoding, and nothing of an answer past it is kept.
TEST(VanillaVersion, AnEndlessDocumentIsHeldToTheDocumentCap) {
    // Two oversized answers are tried. One is an endless stream of 16384-byte chunks that stops
    // only after 64 MiB. The other is 16 MiB of spaces sent gzip-compressed, which is small on the
    // wire but large once decoded, and so tests that the cap is counted after decoding.
    const FakeRoute bodies[] = {
        FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20},
        FakeRoute{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, ' ')},
    };
    for (const auto& body : bodies) {
        Env env;
        // 32 * 1024 = 32768, the number the expected error text states.
        env.app->fetcher.options.document_cap = 32 * 1024;
        env.server.route("/" + *mirror::mirror_path(env.fv.version_url), body);
        std::string text = testutil::error_text([&] { env.app->vanilla_version("1.20.1"); });
        // path_for gives the store path for the URL. Neither it nor its partial-download sibling
        // may remain after the cap is hit.
        const fs::path stored = *env.app->fetcher.store.path_for(env.fv.version_url);
        EXPECT_NE(
            text.find(fmt::format("size mismatch for {}: expected at most 32768 bytes, got more", path_text(stored))),
            std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_FALSE(fs::exists(testutil::part_of(stored)));
        EXPECT_FALSE(fs::exists(env.copy()));
    }
}

// Entries are reported in manifest order. Missing or non-text fields become "". Entries that are
// not objects (7, "text", null, []) still produce a record with three empty texts, so seven
// entries give seven records.
TEST(VersionList, ManifestOrderAndEmptyTexts) {
    Env env;
    env.server.serve(kManifest, R"({"versions":[
        {"id":"1.20.1","type":"release","releaseTime":"2023-06-12T13:25:51+00:00","url":"u"},
        {"id":"23w31a","type":"snapshot"},
        {"id":"rd-132211","releaseTime":5},
        7, "text", null, []]})");
    auto list = install::list_versions(*env.app.app);
    EXPECT_EQ(json::to_text(list),
              R"([{"id":"1.20.1","type":"release","released":"2023-06-12T13:25:51+00:00"},)"
              R"({"id":"23w31a","type":"snapshot","released":""},{"id":"rd-132211","type":"","released":""},)"
              R"({"id":"","type":"","released":""},{"id":"","type":"","released":""},)"
              R"({"id":"","type":"","released":""},{"id":"","type":"","released":""}])");

    struct Case {
        std::string body;
        std::string error;
    };
    // An empty "versions" array is a valid, empty list. A missing key, a non-array value or a
    // top-level array all give "no versions array".
    for (const Case& c : std::vector<Case>{{R"({"versions":[]})", ""},
                                           {R"({"latest":{}})", "no versions array"},
                                           {R"({"versions":"1.20.1"})", "no versions array"},
                                           {R"([])", "no versions array"}}) {
        Env e;
        e.server.serve(kManifest, c.body);
        // The EXPECT inside the lambda runs only when list_versions returns. In the error cases,
        // only the error text is checked.
        std::string text = testutil::error_text([&] { EXPECT_TRUE(install::list_versions(*e.app.app).empty()); });
        EXPECT_EQ(text, c.error.empty() ? std::string(testutil::kNoError) : c.error) << c.body;
    }
}

// The first call caches the manifest. Three hours later, with the server giving 503, the cached
// manifest still answers, and the list keeps its second entry, 1.19.4.
TEST(VersionList, OfflineFromAManifestThreeHoursOld) {
    Env env;
    ASSERT_EQ(install::list_versions(*env.app.app).size(), 2u);
    env.app.advance(3 * 3600);
    env.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    env.server.clear_log();
    auto list = install::list_versions(*env.app.app);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, "1.19.4");
    EXPECT_EQ(env.server.hits(kManifest), 1u);  // asked, failed, then the copy answered

    // An error page served with 200 does not replace the copy either.
    env.server.route(kManifest, FakeRoute{.body = "<html>maintenance</html>"});
    // A 200 answer whose body is HTML fails to parse, so the cached manifest keeps answering with
    // its two entries.
    EXPECT_EQ(install::list_versions(*env.app.app).size(), 2u);

    // Never read and unreachable: the engine's failure under the manifest's context.
    Env fresh;
    // A new Env has never read the manifest, so there is no copy to fall back on and the fetch
    // failure surfaces.
    fresh.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_TRUE(testutil::error_text([&] {
                    install::list_versions(*fresh.app.app);
                }).starts_with("fetching the version manifest: no configured or origin source answered for"));
}

// ---- resolution of a Spec ----

namespace {

// The list of loader versions offered for game 1.20.1 under the "fabric" kind.
const std::string kFabricList = "/fabric-meta/v2/versions/loader/1.20.1";

// Builds a minimal loader profile with id "<kind>-loader-<loader>-1.20.1", the given parent,
// mainClass "<kind>.Main" and one library. For example, ("fabric", "c", "1.20.1") gives the id
// "fabric-loader-c-1.20.1", which the first case expects.
std::string profile_json(const std::string& kind, const std::string& loader, const std::string& parent) {
    return fmt::format(R"({{"id":"{0}-loader-{1}-1.20.1","inheritsFrom":"{2}","mainClass":"{0}.Main",)"
                       R"("libraries":[{{"name":"net.{0}:{0}-loader:{1}","url":"https://maven.{0}mc.net/"}}]}})",
                       kind, loader, parent);
}

void serve_profile(Env& env, const std::string& kind, const std::string& loader, const std::string& parent = "1.20.1") {
    // Only "quilt" goes to the v3 quilt-meta path; every other kind is served under the v2
    // fabric-meta path.
    std::string base = kind == "quilt" ? "/quilt-meta/v3" : "/fabric-meta/v2";
    env.server.serve(fmt::format("{}/versions/loader/1.20.1/{}/profile/json", base, loader),
                     profile_json(kind, loader, parent));
}

// Parses JSON text into a Spec, so each test can state its spec as it would be written.
Spec spec_of(const std::string& json_text) { return json::from_value<Spec>(json::parse(json_text)); }

}  // namespace

// The chosen loader is the first entry marked "stable": true. In case one, "a" (false) and "b" (no
// flag) are passed over and "c" is chosen. When no entry is marked stable, as in case two, the
// first entry "a" is taken.
TEST(Resolve, FabricAndQuiltFollowTheirLoaderLists) {
    struct Case {
        std::string list;
        std::string want;  // the merged id, or the error
    };
    for (
        const Case& c : std::vector<Case>{
            {R"([{"loader":{"version":"a","stable":false}},{"loader":{"version":"b"}},{"loader":{"version":"c","stable":true}},{"loader":{"version":"d","stable":true}}])",
             "fabric-loader-c-1.20.1"},
            {R"([{"loader":{"version":"a"}},{"loader":{"version":"b","stable":false}}])", "fabric-loader-a-1.20.1"},
            {"[]", "no loader versions offered"},
            {"{}", "parsing the loader list: invalid type: map, expected a sequence at line 1 column 0"},
        }) {
        Env env;
        env.server.serve(kFabricList, c.list);
        // A profile is served for every version in the lists, so the outcome depends only on which
        // version is chosen.
        for (const char* l : {"a", "b", "c", "d"}) serve_profile(env, "fabric", l);
        std::string got;
        try {
            auto v = env.app->resolve(spec_of(R"({"game":"1.20.1","loader":"fabric"})"));
            got = v.id;
            // The merged version has no parent left. It has four libraries: the three of the game
            // version plus the one loader library, which comes first. The main class comes from
            // the profile and the asset index from the game version.
            EXPECT_EQ(v.inherits_from, std::nullopt);
            ASSERT_EQ(v.libraries.size(), 4u);
            EXPECT_EQ(v.libraries[0].name.substr(0, 25), "net.fabric:fabric-loader:");
            EXPECT_EQ(v.main_class, "fabric.Main");
            EXPECT_TRUE(v.asset_index.has_value());
        } catch (const Error& e) {
            got = e.text();
        }
        EXPECT_EQ(got, c.want) << c.list;
    }

    // Quilt: a profile for another game is refused and not kept.
    Env env;
    // The profile inherits from "1.20" while the spec names 1.20.1. It is refused, and the
    // profiles directory is not even created.
    serve_profile(env, "quilt", "0.19.2", "1.20");
    EXPECT_EQ(testutil::error_text([&] {
                  env.app->resolve(spec_of(R"({"game":"1.20.1","loader":"quilt","loader_version":"0.19.2"})"));
              }),
              R"(quilt profile for 1.20.1 inherits from Some("1.20"), not 1.20.1)");
    EXPECT_FALSE(fs::exists(env.root / "profiles"));
    serve_profile(env, "quilt", "0.19.3");
    EXPECT_EQ(env.app->resolve(spec_of(R"({"game":"1.20.1","loader":"quilt","loader_version":"0.19.3"})")).id,
              "quilt-loader-0.19.3-1.20.1");
    // An accepted profile is kept at profiles/<kind>-<game>-<loader>.json.
    EXPECT_TRUE(fs::is_regular_file(env.root / "profiles" / "quilt-1.20.1-0.19.3.json"));
}

// Once a profile is kept, it is used as it stands. Even a different id and parent are not checked
// against the network.
TEST(Resolve, KeptCopiesAnswerWithoutTheNetwork) {
    Env env;
    serve_profile(env, "fabric", "0.14.21");
    const Spec spec = spec_of(R"({"game":"1.20.1","loader":"fabric","loader_version":"0.14.21"})");
    ASSERT_EQ(env.app->resolve(spec).id, "fabric-loader-0.14.21-1.20.1");

    // The copy is used unasked, even when it names another parent.
    testutil::write_file(env.root / "profiles" / "fabric-1.20.1-0.14.21.json",
                         R"({"id":"kept","inheritsFrom":"1.19","libraries":[]})");
    env.server.clear_log();
    EXPECT_EQ(env.app->resolve(spec).id, "kept");
    EXPECT_TRUE(env.server.requests().empty());
}

// The loader list is reused for an hour. At 3599 s the old choice holds; at 3601 s the list is
// fetched again and the newer stable version, listed first, is chosen.
TEST(Resolve, WithoutALoaderVersionTheNewestStableLoaderIsFollowedAfterAnHour) {
    Env env;
    env.server.serve(kFabricList, R"([{"loader":{"version":"0.14.21","stable":true}}])");
    serve_profile(env, "fabric", "0.14.21");
    serve_profile(env, "fabric", "0.15.0");
    const Spec spec = spec_of(R"({"game":"1.20.1","loader":"fabric"})");
    EXPECT_EQ(env.app->resolve(spec).id, "fabric-loader-0.14.21-1.20.1");
    env.server.serve(
        kFabricList,
        R"([{"loader":{"version":"0.15.0","stable":true}},{"loader":{"version":"0.14.21","stable":true}}])");
    env.app.advance(3599);
    EXPECT_EQ(env.app->resolve(spec).id, "fabric-loader-0.14.21-1.20.1");
    env.app.advance(2);
    EXPECT_EQ(env.app->resolve(spec).id, "fabric-loader-0.15.0-1.20.1");
    EXPECT_TRUE(fs::is_regular_file(env.root / "profiles" / "fabric-1.20.1-0.15.0.json"));
}

TEST(Resolve, OtherLoaderWords) {
    Env env;
    struct Case {
        std::string spec;
        std::string want;
    };
    // The publisher's version for words that name no Fabric or Quilt loader (the match is exact, so
    // "Fabric" is none), with nothing asked of the Fabric service; Forge-family and OptiFine specs
    // without their files likewise.
    for (const Case& c : std::vector<Case>{{R"({"game":"1.20.1","loader":"Fabric"})", "1.20.1"},
                                           {R"({"game":"1.20.1","loader":"vanilla"})", "1.20.1"},
                                           {R"({"game":"1.20.1","loader":"forge"})", "1.20.1"},
                                           {R"({"game":"1.20.1","loader":"neoforge"})", "1.20.1"},
                                           {R"({"game":"1.20.1","loader":"optifine"})", "1.20.1"},
                                           {R"({"game":"1.20.1"})", "1.20.1"}}) {
        EXPECT_EQ(env.app->resolve(spec_of(c.spec)).id, c.want) << c.spec;
    }
    // No Fabric list was requested for any of the specs above, including the capitalised "Fabric".
    EXPECT_EQ(env.server.hits(kFabricList), 0u);

    // OptiFine with its version file: merged over the publisher's version.
    const Spec optifine = spec_of(R"({"game":"1.20.1","loader":"optifine"})");
    // With the OptiFine version file present, the id and main class come from that file, while the
    // three libraries come from the game version it inherits from.
    testutil::write_file(env.app->optifine_version_path(optifine),
                         R"({"id":"1.20.1-OptiFine_HD_U_I6","inheritsFrom":"1.20.1","mainClass":"launchwrapper"})");
    auto of = env.app->resolve(optifine);
    EXPECT_EQ(of.id, "1.20.1-OptiFine_HD_U_I6");
    EXPECT_EQ(of.main_class, "launchwrapper");
    EXPECT_EQ(of.libraries.size(), 3u);

    // Forge with an installer record whose installer is not in the store.
    const Spec forge = spec_of(R"({"game":"1.20.1","loader":"forge"})");
    // The record points at an installer URL whose file the store does not hold. Resolution refuses
    // instead of fetching it.
    testutil::write_file(env.app->forge_setup_path(forge),
                         R"({"libraries":"/x","extra_classpath":[],"include_client_jar":true,)"
                         R"("installer_url":"https://maven.minecraftforge.net/f.jar","build":"47.1.0"})");
    EXPECT_EQ(testutil::error_text([&] { env.app->resolve(forge); }),
              "the installer is no longer in the store; reinstall this instance");

    // A hand-placed version naming a parent: refused without a loader, as it is for Forge without a record.
    testutil::write_file(env.copy("child"), R"({"id":"child","inheritsFrom":"x"})");
    EXPECT_EQ(testutil::error_text([&] { env.app->resolve(spec_of(R"({"game":"child"})")); }),
              R"(unresolved parent Some("x"))");
    // Under the "forge" loader with no installer record, a version's own parent is left unresolved
    // and returned as "x".
    EXPECT_EQ(env.app->resolve(spec_of(R"({"game":"child","loader":"forge"})")).inherits_from, "x");
}

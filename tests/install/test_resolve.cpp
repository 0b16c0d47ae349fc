// The publisher's version copy, the game version list, and (with the installer core) resolution of
// every loader kind.
#include <gtest/gtest.h>

#include "app.hpp"
#include "base/digest.hpp"
#include "commands/dispatch.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/loader.hpp"
#include "install/resolve.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testutil::FakeRoute;
namespace fs = std::filesystem;

namespace {

const std::string kManifest = "/mc/game/version_manifest_v2.json";

struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TempDir mirror;
    testutil::TestApp app{server, root.path()};
    testutil::FakeVersion fv;

    explicit Env(const testutil::FakeVersionShape& shape = {}) {
        fv = testutil::write_fake_version(mirror.path(), shape);
        server.serve_dir(mirror.path());
    }
    std::string version_bytes() const { return testutil::read_file(fv.file_of(mirror.path(), fv.version_url)); }
    fs::path copy(const std::string& id = "1.20.1") const { return root / "versions" / (id + ".json"); }
    // The manifest served with its first element edited.
    void edit_manifest(const std::function<void(json::Value&)>& f) {
        auto m = json::parse(testutil::read_file(mirror / kManifest.substr(1)));
        f(m);
        server.serve(kManifest, json::dump(m));
    }
};

}  // namespace

TEST(VanillaVersion, FetchedOnceThenReadFromItsCopy) {
    Env env;
    auto v = env.app->vanilla_version("1.20.1");
    EXPECT_EQ(v.id, "1.20.1");
    EXPECT_EQ(v.libraries.size(), 3u);
    EXPECT_EQ(testutil::read_file(env.copy()), env.version_bytes());

    env.server.clear_log();
    env.app.advance(100000);
    EXPECT_EQ(env.app->vanilla_version("1.20.1").id, "1.20.1");
    EXPECT_TRUE(env.server.requests().empty());

    // A copy placed by hand is used as it is, even for an id the manifest does not know.
    testutil::write_file(env.copy("my-own"), R"({"id":"my-own","libraries":[]})");
    EXPECT_EQ(env.app->vanilla_version("my-own").id, "my-own");
    EXPECT_TRUE(env.server.requests().empty());
}

TEST(VanillaVersion, ACopyCutShortIsFetchedAgain) {
    Env env;
    std::string good = env.version_bytes();
    testutil::write_file(env.copy(), good.substr(0, good.size() / 2));
    EXPECT_EQ(env.app->vanilla_version("1.20.1").id, "1.20.1");
    EXPECT_EQ(testutil::read_file(env.copy()), good);

    // While nothing better can be had, the broken copy stays and the fetch's failure is told.
    testutil::TempDir root;
    testutil::write_file(root / "versions" / "1.20.1.json", "{\"id\":");
    testutil::TestApp offline(env.server, root.path());
    env.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_TRUE(testutil::error_text([&] { offline->vanilla_version("1.20.1"); })
                    .starts_with("fetching the version manifest: no configured or origin source answered"));
    EXPECT_EQ(testutil::read_file(root / "versions" / "1.20.1.json"), "{\"id\":");
}

TEST(VanillaVersion, Failures) {
    struct Case {
        std::string name;
        std::function<void(Env&)> setup;
        std::string id;
        std::string error;  // the whole text, or its beginning when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"letter case",
         [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0]["id"] = "1.20.1-pre1"; }); },
         "1.20.1-PRE1", "1.20.1-PRE1 is not a known version"},
        {"no versions",
         [](Env& e) { e.server.serve(kManifest, R"({"latest":{}})"); }, "1.20.1", "no versions"},
        {"versions not an array",
         [](Env& e) { e.server.serve(kManifest, R"({"versions":{"1.20.1":{}}})"); }, "1.20.1", "no versions"},
        {"no url",
         [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0].erase("url"); }); }, "1.20.1", "no url"},
        {"ids that are no text are passed over",
         [](Env& e) {
             e.edit_manifest([](json::Value& m) {
                 m["versions"].insert(m["versions"].begin(), json::Value{{"id", 7}, {"url", "x"}});
             });
         },
         "1.20.1", ""},
        {"a numeric sha1 means no check",
         [](Env& e) { e.edit_manifest([](json::Value& m) { m["versions"][0]["sha1"] = 12; }); }, "1.20.1", ""},
        {"manifest not JSON", [](Env& e) { e.server.serve(kManifest, "<html>"); }, "1.20.1", "expected value..."},
        {"manifest unreachable",
         [](Env& e) { e.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 500}); },
         "1.20.1",
         "fetching the version manifest: no configured or origin source answered for "
         "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json (tried: ..."},
        {"version file damaged",
         [](Env& e) { e.server.route("/" + *mirror::mirror_path(e.fv.version_url), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = e.version_bytes()}); },
         "1.20.1", "all sources failed for https://piston-meta.mojang.com/v1/packages/..."},
        {"not a plain name", [](Env&) {}, "../1.20.1", R"(game version "../1.20.1" is not a plain file name)"},
    };
    for (const auto& c : cases) {
        Env env;
        c.setup(env);
        std::string text = testutil::error_text([&] { env.app->vanilla_version(c.id); });
        if (c.error.empty()) {
            EXPECT_EQ(text, testutil::kNoError) << c.name;
        } else if (c.error.ends_with("...")) {
            std::string start = c.error.substr(0, c.error.size() - 3);
            EXPECT_TRUE(text.starts_with(start) || text.find(start) != std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, c.error) << c.name;
        }
        if (!c.error.empty()) EXPECT_FALSE(fs::exists(env.copy(c.id))) << c.name;
    }
}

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
    for (const Case& c : std::vector<Case>{{R"({"versions":[]})", ""},
                                           {R"({"latest":{}})", "no versions array"},
                                           {R"({"versions":"1.20.1"})", "no versions array"},
                                           {R"([])", "no versions array"}}) {
        Env e;
        e.server.serve(kManifest, c.body);
        std::string text = testutil::error_text([&] { EXPECT_TRUE(install::list_versions(*e.app.app).empty()); });
        EXPECT_EQ(text, c.error.empty() ? std::string(testutil::kNoError) : c.error) << c.body;
    }
}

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
    EXPECT_EQ(install::list_versions(*env.app.app).size(), 2u);

    // Never read and unreachable: the engine's failure under the manifest's context.
    Env fresh;
    fresh.server.route(kManifest, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_TRUE(testutil::error_text([&] { install::list_versions(*fresh.app.app); })
                    .starts_with("fetching the version manifest: no configured or origin source answered for"));
}

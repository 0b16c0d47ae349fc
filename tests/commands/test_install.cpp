// The loader list commands: each kind's list in the order the interface preselects from, the exact
// kind words, and the time limit of the game-version list.
#include <gtest/gtest.h>

#include <chrono>

#include "app.hpp"
#include "commands/bodies.hpp"
#include "download/mirror.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/forge_builds.hpp"
#include "install/optifine.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

namespace {

struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TestApp app{server, root.path()};
    void mirror(const std::string& url, testutil::FakeRoute r) { server.route("/" + *mirror::mirror_path(url), r); }
    void mirror(const std::string& url, const std::string& body) { mirror(url, testutil::FakeRoute{.body = body}); }
    Texts list(const std::string& kind, const std::string& game = "1.20.1") {
        return commands::list_loaders_of(*app.app, kind, game);
    }
    Texts games(const std::string& loader, std::chrono::milliseconds limit = 5s) {
        return commands::loader_game_versions_within(app.app, loader, limit);
    }
};

}  // namespace

TEST(LoaderCommands, EachKindInItsOrder) {
    Env env;
    env.server.serve(
        "/fabric-meta/v2/versions/loader/1.20.1",
        R"([{"loader":{"version":"0.15.0-beta","stable":false}},{"loader":{"version":"0.14.21","stable":true}}])");
    env.server.serve("/quilt-meta/v3/versions/loader/1.20.1", R"([{"loader":{"version":"0.19.2"}}])");
    env.mirror(forge::builds_url(forge::Kind::Forge, "1.20.1"),
               R"([{"version":"47.0.1","files":[{"format":"jar","category":"installer","hash":"aa"}]},
                   {"version":"47.1.0","files":[{"format":"jar","category":"installer","hash":"bb"}]}])");
    env.mirror(
        optifine::mirror_base() + "/optifine/1.20.1",
        R"([["1.20.1","pre1","HD_U","preview_a.jar"],["1.20.1","I5","HD_U","b.jar"],["1.20.1","I6","HD_U","c.jar"]])");
    EXPECT_EQ(env.list("fabric"), (Texts{"0.15.0-beta", "0.14.21"}));
    EXPECT_EQ(env.list("quilt"), (Texts{"0.19.2"}));
    EXPECT_EQ(env.list("forge"), (Texts{"47.1.0", "47.0.1"}));
    EXPECT_EQ(env.list("optifine"), (Texts{"HD_U_I6", "HD_U_I5", "HD_U_pre1"}));
}

TEST(LoaderCommands, UnknownKindsAndUnreachableLists) {
    Env env;
    for (const std::string kind : {"vanilla", "Fabric", "OptiFine", ""}) {
        EXPECT_EQ(testutil::error_text([&] { env.list(kind); }), "unknown loader " + kind);
        if (kind != "vanilla") {
            EXPECT_EQ(testutil::error_text([&] { env.games(kind); }), "unknown loader " + kind);
        }
    }
    // "vanilla" filters nothing and asks nobody.
    EXPECT_EQ(env.games("vanilla"), Texts{});
    EXPECT_TRUE(env.server.requests().empty());

    EXPECT_TRUE(testutil::error_text([&] { env.list("fabric"); })
                    .starts_with("listing fabric loaders for 1.20.1: no configured or origin source answered for "
                                 "https://meta.fabricmc.net/v2/versions/loader/1.20.1"));
    // The inner failure reaches the caller as its whole text.
    EXPECT_TRUE(testutil::error_text([&] { env.games("optifine"); }).starts_with("listing OptiFine versions: "));
}

TEST(LoaderCommands, GameVersionsWithinTheLimit) {
    Env env;
    env.server.serve("/fabric-meta/v2/versions/game", R"([{"version":"1.21"},{"version":"1.20.1"}])");
    env.mirror(optifine::mirror_base() + "/optifine/versionlist",
               R"([["1.20.1","I6","HD_U","a"],["1.20","I6","HD_U","b"]])");
    EXPECT_EQ(env.games("fabric"), (Texts{"1.21", "1.20.1"}));
    EXPECT_EQ(env.games("optifine"), (Texts{"1.20", "1.20.1"}));

    // A source that never answers: the command gives up at its limit, before the download engine's
    // own per-source time-out.
    Env hung;
    hung.mirror(optifine::mirror_base() + "/optifine/versionlist",
                testutil::FakeRoute{.mode = testutil::FakeRoute::Mode::silent, .stall_for = 3000ms});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testutil::error_text([&] { hung.games("optifine", 300ms); }), "optifine did not answer in time");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms);
}

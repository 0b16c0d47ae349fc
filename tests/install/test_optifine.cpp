// OptiFine's build list and game-version list over the community mirror, and the names of a build.
#include <gtest/gtest.h>

#include "app.hpp"
#include "download/mirror.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/optifine.hpp"
#include "testutil.hpp"
#include "version/version.hpp"

using namespace launcher_lib;
using optifine::Build;

namespace {

struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TestApp app{server, root.path()};
    void serve(const std::string& url, const std::string& body) { server.serve("/" + *mirror::mirror_path(url), body); }
};

std::vector<std::string> labels(const std::vector<Build>& builds) {
    std::vector<std::string> out;
    for (const auto& b : builds) out.push_back(b.label() + "/" + b.filename);
    return out;
}

}  // namespace

TEST(OptiFineBuild, DerivedNames) {
    Build b{"1.20.1", "I6", "HD_U", "OptiFine_1.20.1_HD_U_I6.jar"};
    EXPECT_EQ(b.label(), "HD_U_I6");
    EXPECT_EQ(b.library_coord(), "optifine:OptiFine:1.20.1_HD_U_I6");
    EXPECT_EQ(b.version_id(), "1.20.1-OptiFine_HD_U_I6");
    EXPECT_EQ(b.jar_url(), fmt::format("https://{}/maven/com/optifine/1.20.1/OptiFine_1.20.1_HD_U_I6.jar",
                                       mirror::hosts::community_mirror));
    struct Case {
        std::string patch, filename;
        bool preview;
    };
    for (const auto& c : std::vector<Case>{{"I6", "OptiFine.jar", false},
                                           {"pre1", "OptiFine.jar", true},
                                           {"I6", "preview_OptiFine.jar", true},
                                           {"pr", "preview", false},
                                           {"Pre1", "Preview_OptiFine.jar", false}}) {
        EXPECT_EQ((Build{"1.20.1", c.patch, "HD_U", c.filename}.is_preview()), c.preview) << c.patch << c.filename;
    }
}

TEST(OptiFineBuild, SortOrder) {
    struct Case {
        std::string name;
        std::vector<Build> in;
        std::vector<std::string> out;
    };
    for (const auto& c : std::vector<Case>{
             {"previews after releases, even with the greatest patch",
              {{"1", "Z9", "HD_U", "preview_a.jar"},
               {"1", "G1", "HD_U", "b.jar"},
               {"1", "H2", "HD_U", "c.jar"},
               {"1", "Z1", "HD_U", "preview_d.jar"}},
              {"HD_U_H2/c.jar", "HD_U_G1/b.jar", "HD_U_Z9/preview_a.jar", "HD_U_Z1/preview_d.jar"}},
             {"a pre patch with a plain file name is a preview",
              {{"1", "pre3", "HD_U", "a.jar"}, {"1", "A1", "HD_U", "b.jar"}},
              {"HD_U_A1/b.jar", "HD_U_pre3/a.jar"}},
             {"bytes: lower case first, longer before its prefix",
              {{"1", "I6", "HD_U", "a.jar"}, {"1", "i1", "HD_U", "b.jar"}, {"1", "I6a", "HD_U", "c.jar"}},
              {"HD_U_i1/b.jar", "HD_U_I6a/c.jar", "HD_U_I6/a.jar"}},
             {"equal patches keep the mirror's order",
              {{"1", "I6", "HD_U", "a.jar"}, {"2", "I6", "HD", "b.jar"}, {"1", "J1", "HD_U", "c.jar"}},
              {"HD_U_J1/c.jar", "HD_U_I6/a.jar", "HD_I6/b.jar"}},
         }) {
        auto builds = c.in;
        optifine::sort_builds(builds);
        EXPECT_EQ(labels(builds), c.out) << c.name;
    }
}

TEST(OptiFineRemote, BuildsAndGameVersions) {
    Env env;
    env.serve(optifine::mirror_base() + "/optifine/1.20.1",
              R"([{"mcversion":"1.20.1","patch":"pre2","type":"HD_U","filename":"preview_x.jar","extra":1},
                  ["1.20.1","I5","HD_U","y.jar"],
                  {"mcversion":"1.20","patch":"I6","type":"HD_U","filename":"z.jar"}])");
    EXPECT_EQ(labels(optifine::list_builds(*env.app.app, "1.20.1")),
              (std::vector<std::string>{"HD_U_I6/z.jar", "HD_U_I5/y.jar", "HD_U_pre2/preview_x.jar"}));

    env.serve(optifine::mirror_base() + "/optifine/versionlist",
              R"([["1.20.1","I6","HD_U","a.jar"],["1.20","I6","HD_U","b.jar"],["1.20.1","I5","HD_U","c.jar"],
                  ["1.9","L5","HD_U","d.jar"],["1.20.10","A","HD_U","e.jar"]])");
    EXPECT_EQ(optifine::game_versions(*env.app.app), (std::vector<std::string>{"1.20", "1.20.1", "1.20.10", "1.9"}));
}

TEST(OptiFineRemote, ListErrors) {
    Env env;
    env.serve(optifine::mirror_base() + "/optifine/1.20.1", R"([{"mcversion":"1.20.1","patch":"I6","type":"HD_U"}])");
    env.serve(optifine::mirror_base() + "/optifine/versionlist",
              R"([{"mcversion":"1","mcversion":"2","patch":"I6","type":"HD_U","filename":"a"}])");
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::list_builds(*env.app.app, "1.20.1");
                }).starts_with("parsing the OptiFine build list for 1.20.1: missing field `filename`"));
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::game_versions(*env.app.app);
                }).starts_with("parsing the OptiFine version list: duplicate field `mcversion`"));
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::list_builds(*env.app.app, "1.19");
                }).starts_with("listing OptiFine builds for 1.19: "));
}

TEST(OptiFineBuild, VersionRecord) {
    Build b{"1.20.1", "I6", "HD_U", "OptiFine_1.20.1_HD_U_I6.jar"};
    auto with = optifine::version_json(b, "1.12");
    EXPECT_EQ(json::dump_pretty(with), R"({
  "arguments": {
    "game": [
      "--tweakClass",
      "optifine.OptiFineTweaker"
    ]
  },
  "id": "1.20.1-OptiFine_HD_U_I6",
  "inheritsFrom": "1.20.1",
  "libraries": [
    {
      "downloads": {
        "artifact": {
          "url": ""
        }
      },
      "name": "optifine:OptiFine:1.20.1_HD_U_I6"
    },
    {
      "downloads": {
        "artifact": {
          "url": ""
        }
      },
      "name": "optifine:launchwrapper-of:1.12"
    }
  ],
  "mainClass": "net.minecraft.launchwrapper.Launch"
})");
    EXPECT_EQ(json::dump(optifine::version_json(b, std::nullopt)["libraries"][1]),
              R"({"name":"net.minecraft:launchwrapper:1.12"})");
    // The version model reads both forms.
    for (const auto& lw : {std::optional<std::string>("1.12"), std::optional<std::string>()}) {
        auto parsed = version::Version::parse(json::dump(optifine::version_json(b, lw)));
        EXPECT_EQ(parsed.id, "1.20.1-OptiFine_HD_U_I6");
    }
}

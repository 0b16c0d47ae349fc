// Fabric and Quilt metadata through the metadata cache, and loader profiles with their local copies.
#include <gtest/gtest.h>

#include "app.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/loader.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testutil::FakeRoute;
namespace fs = std::filesystem;

namespace {

const std::string kFabricList = "/fabric-meta/v2/versions/loader/1.20.1";
const std::string kQuiltList = "/quilt-meta/v3/versions/loader/1.20.1";

// Each test builds its own server, temporary root and app, so the cache table and the profiles
// folder start empty. The members must stay in this order: app is built from server and root, and
// members are initialised in declaration order.
struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TestApp app{server, root.path()};

    // Reduces each listed loader to (version, is_stable()) so that whole lists compare in one
    // EXPECT_EQ. The default game matches kFabricList and kQuiltList.
    std::vector<std::pair<std::string, bool>> loaders(bool quilt, const std::string& game = "1.20.1") {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& l : loader::list_loaders(*app.app, quilt, game)) out.emplace_back(l.version, l.is_stable());
        return out;
    }
    // Reads manifest_cache directly under the database lock to see whether a fetched body was
    // kept.
    size_t cache_rows() {
        auto g = app->db->lock();
        auto st = g->prepare("SELECT COUNT(*) FROM manifest_cache");
        st.step();
        // COUNT(*) always yields exactly one row, so the result of step() is not checked.
        return size_t(st.int64(0));
    }
};

using Loaders = std::vector<std::pair<std::string, bool>>;

}  // namespace

// The list keeps the service's order rather than sorting by version. A loader with no "stable"
// field reads as not stable (0.14.22 gives false), unknown fields are ignored, and the positional
// form ["0.14.20", true] is accepted as a loader.
TEST(LoaderList, ServiceOrderAndStableFlag) {
    Env env;
    env.server.serve(kFabricList, R"([{"loader":{"version":"0.15.0-beta","stable":false},"intermediary":{}},
                                      {"loader":{"version":"0.14.22"}},
                                      {"loader":{"version":"0.14.21","stable":true,"maven":"x"}},
                                      {"loader":["0.14.20",true]}])");
    env.server.serve(kQuiltList, "[]");
    EXPECT_EQ(env.loaders(false),
              (Loaders{{"0.15.0-beta", false}, {"0.14.22", false}, {"0.14.21", true}, {"0.14.20", true}}));
    // An empty list is a valid answer, and the timing check below shows it is cached like any
    // other.
    EXPECT_EQ(env.loaders(true), Loaders{});

    // Within the hour the cached copies answer; nothing is asked again.
    env.server.clear_log();
    // 3599 seconds is one second short of the hour. Both lists, including the empty quilt one,
    // must then come from the cache without a single request.
    env.app.advance(3599);
    EXPECT_EQ(env.loaders(false).size(), 4u);
    EXPECT_EQ(env.loaders(true).size(), 0u);
    EXPECT_TRUE(env.server.requests().empty());
}

// Each bad body must fail with a parse error that names the problem and must leave manifest_cache
// empty.
TEST(LoaderList, BadListsAndUnreachableServices) {
    struct Case {
        std::string body;
        std::string error_start;
    };
    // The cases are an entry lacking "loader", a loader lacking "version", and an object where an
    // array is expected.
    for (const Case& c : std::vector<Case>{
             {R"([{"loader":{"version":"1"}},{"intermediary":{}}])", "parsing the loader list: missing field `loader`"},
             {R"([{"loader":{"stable":true}}])", "parsing the loader list: missing field `version`"},
             {R"({"loader":{"version":"1"}})", "parsing the loader list: invalid type: map, expected a sequence"},
         }) {
        Env env;
        env.server.serve(kFabricList, c.body);
        std::string text = testutil::error_text([&] { env.loaders(false); });
        EXPECT_TRUE(text.starts_with(c.error_start)) << text;
        // A body that does not read is not kept.
        EXPECT_EQ(env.cache_rows(), 0u);
    }

    // Nothing is served in this fresh Env, so the fake server answers 404. Only the first 140
    // characters are compared; the rest of the text is not checked.
    Env env;
    EXPECT_EQ(
        testutil::error_text([&] { env.loaders(true, "1.21"); }).substr(0, 140),
        fmt::format("listing quilt loaders for 1.21: no configured or origin source answered for "
                    "https://meta.quiltmc.org/v3/versions/loader/1.21 (tried: {}/quilt-meta/v3/versions/loader/1.21: "
                    "HTTP 404 Not Found",
                    env.server.base())
            .substr(0, 140));
    // Game versions fail the same way, and the message names the fabric origin URL.
    auto games = testutil::error_text([&] { loader::game_versions(*env.app.app, false); });
    EXPECT_TRUE(
        games.starts_with("listing fabric game versions: no configured or origin source answered for "
                          "https://meta.fabricmc.net/v2/versions/game"))
        << games;
}

// Seven thousand two hundred seconds is past the freshness window used in the first test, so each
// call below does go to the service. Neither a page that does not parse nor a 503 displaces the
// cached list.
TEST(LoaderList, StaleCopyAnswersWhenTheServiceFailsOrSendsAnErrorPage) {
    Env env;
    env.server.serve(kFabricList, R"([{"loader":{"version":"0.14.21","stable":true}}])");
    ASSERT_EQ(env.loaders(false), (Loaders{{"0.14.21", true}}));

    // Two hours on, the service answers 200 with an error page: the old list answers and stays.
    env.app.advance(7200);
    env.server.route(kFabricList, FakeRoute{.body = "<html><body>Service Unavailable</body></html>"});
    EXPECT_EQ(env.loaders(false), (Loaders{{"0.14.21", true}}));
    // Then it does not answer at all: still the copy.
    env.server.route(kFabricList, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_EQ(env.loaders(false), (Loaders{{"0.14.21", true}}));
    {
        // The stored body is still the exact first text, so neither failed refetch overwrote it.
        auto g = env.app->db->lock();
        auto st = g->prepare("SELECT body FROM manifest_cache");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), R"([{"loader":{"version":"0.14.21","stable":true}}])");
    }
    // A good new list replaces it.
    env.server.serve(kFabricList, R"([{"loader":{"version":"0.15.0","stable":true}}])");
    EXPECT_EQ(env.loaders(false), (Loaders{{"0.15.0", true}}));
}

// Entries marked unstable stay in the list, the service's order is kept, and a bare array ["1.20"]
// counts as a version. A quilt entry without "version" fails the whole list.
TEST(LoaderList, GameVersionsKeepUnstableEntries) {
    Env env;
    env.server.serve("/fabric-meta/v2/versions/game",
                     R"([{"version":"23w31a","stable":false},{"version":"1.20.1","stable":true},["1.20"]])");
    env.server.serve("/quilt-meta/v3/versions/game", R"([{"stable":true}])");
    EXPECT_EQ(loader::game_versions(*env.app.app, false), (std::vector<std::string>{"23w31a", "1.20.1", "1.20"}));
    EXPECT_TRUE(testutil::error_text([&] {
                    loader::game_versions(*env.app.app, true);
                }).starts_with("parsing the game version list: missing field `version`"));
}

// The rules shown by the cases: the first entry marked true wins ("c" before "d"). With none
// marked true, the first release wins, meaning a version with no '-' before any '+'. If there is
// no release, the first entry wins. An empty list is an error.
TEST(LoaderList, PreferredLoader) {
    using loader::LoaderInfo;
    struct Case {
        std::vector<LoaderInfo> list;
        std::string want;
    };
    // In the "+" case, "0.9.0+build-7" counts as a release: its '-' comes after the '+', while
    // "1.0.0-alpha+b.1" has a '-' before its '+'.
    for (const Case& c : std::vector<Case>{
             {{{"a", false}, {"b", std::nullopt}, {"c", true}, {"d", true}}, "c"},
             {{{"a", false}, {"b", std::nullopt}}, "a"},
             {{{"a", true}}, "a"},
             {{}, "no loader versions offered"},
             // Nothing marked stable (Quilt's list): a release before any pre-release.
             {{{"0.29.2-beta.5", std::nullopt}, {"0.29.2", std::nullopt}, {"0.29.1", std::nullopt}}, "0.29.2"},
             {{{"0.30.0-rc.1", false}, {"0.30.0-pre.2", false}, {"0.29.2", false}}, "0.29.2"},
             {{{"0.30.0-beta.1", std::nullopt}, {"0.29.0-rc.2", std::nullopt}}, "0.30.0-beta.1"},
             {{{"1.0.0-alpha+b.1", std::nullopt}, {"0.9.0+build-7", std::nullopt}}, "0.9.0+build-7"},
             // A list that marks one stable keeps its word, even after an unmarked release.
             {{{"0.29.2", std::nullopt}, {"0.29.2-beta.5", true}}, "0.29.2-beta.5"},
         }) {
        std::string got;
        // preferred throws Error for an empty list. The catch turns that error text into the value
        // compared against want.
        try {
            got = loader::preferred(c.list);
        } catch (const Error& e) {
            got = e.text();
        }
        EXPECT_EQ(got, c.want);
    }
}

// A fetched profile is kept byte for byte as profiles/<loader>-<game>-<version>.json.
TEST(LoaderProfile, FetchedCheckedAndKept) {
    Env env;
    const std::string body = R"({"id":"fabric-loader-0.14.21-1.20.1","inheritsFrom":"1.20.1","libraries":[]})";
    env.server.serve("/fabric-meta/v2/versions/loader/1.20.1/0.14.21/profile/json", body);
    auto p = loader::fetch_profile(*env.app.app, "fabric", "1.20.1", "0.14.21");
    EXPECT_EQ(p.id, "fabric-loader-0.14.21-1.20.1");
    fs::path copy = env.root / "profiles" / "fabric-1.20.1-0.14.21.json";
    EXPECT_EQ(testutil::read_file(copy), body);

    // A profile for another game is refused and not kept.
    env.server.serve("/quilt-meta/v3/versions/loader/1.20.1/0.19.2/profile/json",
                     R"({"id":"quilt-loader-0.19.2-1.20","inheritsFrom":"1.20"})");
    // inheritsFrom must equal the requested game. The message shows the value as Some("...") or as
    // None when the field is absent.
    EXPECT_EQ(testutil::error_text([&] { loader::fetch_profile(*env.app.app, "quilt", "1.20.1", "0.19.2"); }),
              R"(quilt profile for 1.20.1 inherits from Some("1.20"), not 1.20.1)");
    env.server.serve("/quilt-meta/v3/versions/loader/1.20.1/0.19.3/profile/json", R"({"id":"q"})");
    EXPECT_EQ(testutil::error_text([&] { loader::fetch_profile(*env.app.app, "quilt", "1.20.1", "0.19.3"); }),
              "quilt profile for 1.20.1 inherits from None, not 1.20.1");
    // Neither refused quilt profile was written; only the fabric copy is in the folder.
    EXPECT_EQ(testutil::dir_names(env.root / "profiles"), std::vector<std::string>{"fabric-1.20.1-0.14.21.json"});

    // A kept copy is used as it is, without asking and without the parent check.
    testutil::write_file(env.root / "profiles" / "quilt-1.20.1-0.19.2.json", R"({"id":"kept","inheritsFrom":"x"})");
    // The kept file's parent "x" would fail the check, yet it is accepted, and the empty request
    // log shows no fetch was made.
    env.server.clear_log();
    EXPECT_EQ(loader::fetch_profile(*env.app.app, "quilt", "1.20.1", "0.19.2").id, "kept");
    EXPECT_TRUE(env.server.requests().empty());

    // Failures: the service, the body, names that are no plain file names.
    EXPECT_TRUE(testutil::error_text([&] { loader::fetch_profile(*env.app.app, "fabric", "1.20.1", "9"); })
                    .starts_with("fetching https://meta.fabricmc.net/v2/versions/loader/1.20.1/9/profile/json through "
                                 "the mirror: no configured or origin source answered for"));
    // "<html>" fails to parse as a version document, which shows a profile is read by the version
    // JSON parser.
    env.server.serve("/fabric-meta/v2/versions/loader/1.20.1/8/profile/json", "<html>");
    EXPECT_TRUE(testutil::error_text([&] {
                    loader::fetch_profile(*env.app.app, "fabric", "1.20.1", "8");
                }).starts_with("parsing version JSON: "));
    // Names containing a separator or ".." are refused before any request, for both the loader
    // version and the game version.
    EXPECT_EQ(testutil::error_text([&] { loader::fetch_profile(*env.app.app, "fabric", "1.20.1", "../../x"); }),
              R"(loader version "../../x" is not a plain file name)");
    EXPECT_EQ(testutil::error_text([&] { loader::fetch_profile(*env.app.app, "fabric", "a/b", "1"); }),
              R"(game version "a/b" is not a plain file name)");
}

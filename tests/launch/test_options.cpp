/*
 * Checks how launch options become the game's command line. defaults and for_account fill
 * LaunchOptions, and placeholders turns a version, a platform and those options into a table of
 * twenty named values. substitute replaces exact ${key} patterns in a text from that table, and
 * shown_args hides the access token before arguments reach a log line. Each test builds its table
 * first, then runs texts through it; the only state the tests share is kLinux.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "launch/options.hpp"
#include "version/version.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using launch::LaunchOptions;
using launch::Placeholders;

namespace {

// The platform the tests run on. Every table_for call that passes no platform uses it, so the
// default classpath separator below follows the host.
const version::Platform kLinux = version::Platform::current();

version::Version version_of(std::string_view json) { return version::Version::parse(json); }

// Classpath, natives and assets are fixed, so expected values depend only on the version JSON and
// the options under test. For example, assets_root is always "/data/assets" and game_assets is
// "/data/assets/virtual/legacy".
Placeholders table_for(const version::Version& v, const LaunchOptions& o = LaunchOptions::defaults(),
                       const version::Platform& platform = kLinux) {
    return launch::placeholders(v, platform, o, "/cp/a.jar:/cp/b.jar", "/inst/natives", "/data/assets");
}

}  // namespace

// ---- options ----

TEST(LaunchOptions, Defaults) {
    LaunchOptions o = LaunchOptions::defaults();
    EXPECT_EQ(o.player_name, "Player");
    EXPECT_EQ(o.uuid, "a01e3843-e521-3998-958a-f459800e4d11");
    // The default uuid is the offline uuid of the default name, so the two defaults stay tied.
    EXPECT_EQ(o.uuid, auth::offline_uuid("Player"));
    EXPECT_EQ(o.access_token, "0");
    EXPECT_EQ(o.user_type, "legacy");
    EXPECT_EQ(o.game_dir, fs::path("."));
    EXPECT_EQ(o.java, fs::path("java"));
    EXPECT_EQ(o.jvm_args, std::vector<std::string>{"-Xmx2G"});
    EXPECT_EQ(o.library_dir, fs::path("."));
    EXPECT_EQ(o.join_server, std::nullopt);
    EXPECT_TRUE(o.features.empty());
}

TEST(LaunchOptions, ForAccountCopiesTheIdentityAndPicksTheUserType) {
    struct Case {
        auth::Origin kind;
        const char* user_type;
    } cases[] = {
        {auth::Origin::offline, "legacy"},
        {auth::Origin::cached, "msa"},
        {auth::Origin::live, "msa"},
        {auth::Origin::yggdrasil, "msa"},
    };
    // Only the offline origin gives "legacy"; cached, live and yggdrasil all give "msa". Every
    // field other than the identity and user type must match the defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(auth::origin_text(c.kind));
        auth::Account a;
        a.username = "Alex_1";
        a.uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
        a.token = "tok.en";
        a.server = "https://auth.example";
        a.kind = c.kind;
        LaunchOptions o = LaunchOptions::for_account(a);
        EXPECT_EQ(o.player_name, "Alex_1");
        EXPECT_EQ(o.uuid, "0f0e0d0c-0b0a-4908-8706-050403020100");
        EXPECT_EQ(o.access_token, "tok.en");
        EXPECT_EQ(o.user_type, c.user_type);

        LaunchOptions d = LaunchOptions::defaults();
        EXPECT_EQ(o.game_dir, d.game_dir);
        EXPECT_EQ(o.java, d.java);
        EXPECT_EQ(o.jvm_args, d.jvm_args);
        EXPECT_EQ(o.library_dir, d.library_dir);
        EXPECT_EQ(o.join_server, d.join_server);
        EXPECT_EQ(o.features, d.features);
    }
}

// ---- the placeholder table ----

TEST(Placeholders, TheTwentyKeys) {
    LaunchOptions o = LaunchOptions::defaults();
    o.player_name = "Alex";
    o.uuid = "u-u-i-d";
    o.access_token = "secret";
    o.user_type = "msa";
    o.game_dir = "/inst/My Pack";
    o.library_dir = "/inst/libraries";
    // assetIndex.id wins over assets, so assets_index_name becomes "5" and "ignored" never shows.
    auto v = version_of(R"({"id": "1.20.1", "type": "snapshot",
        "assetIndex": {"id": "5", "url": "https://piston-meta.mojang.com/5.json"}, "assets": "ignored"})");
    // auth_session repeats the access token, clientid and auth_xuid are empty, and user_properties
    // is an empty JSON object.
    Placeholders expected{
        {"auth_player_name", "Alex"},
        {"version_name", "1.20.1"},
        {"game_directory", "/inst/My Pack"},
        {"assets_root", "/data/assets"},
        {"game_assets", "/data/assets/virtual/legacy"},
        {"assets_index_name", "5"},
        {"auth_uuid", "u-u-i-d"},
        {"auth_access_token", "secret"},
        {"auth_session", "secret"},
        {"user_type", "msa"},
        {"version_type", "snapshot"},
        {"natives_directory", "/inst/natives"},
        {"classpath", "/cp/a.jar:/cp/b.jar"},
        {"classpath_separator", ":"},
        {"launcher_name", "nuvra-launcher"},
        {"launcher_version", "0.4.4"},
        {"user_properties", "{}"},
        {"clientid", ""},
        {"auth_xuid", ""},
        {"library_directory", "/inst/libraries"},
    };
    EXPECT_EQ(table_for(v, o), expected);
    // Counting the literal makes a dropped or repeated key in it fail here rather than pass
    // unnoticed.
    EXPECT_EQ(expected.size(), 20u);
}

TEST(Placeholders, FallbacksOfTheVersionAndThePlatform) {
    struct Case {
        const char* json;
        const char* index_name;
        const char* version_type;
    } cases[] = {
        {R"({"id": "a", "assetIndex": {"id": "17", "url": "u"}, "assets": "x", "type": "old_beta"})", "17", "old_beta"},
        {R"({"id": "a", "assets": "pre-1.6"})", "pre-1.6", "release"},
        {R"({"id": "a"})", "legacy", "release"},
    };
    // The index name falls back from assetIndex.id to assets and then to "legacy". version_type
    // falls back to "release".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto t = table_for(version_of(c.json));
        EXPECT_EQ(t.at("assets_index_name"), c.index_name);
        EXPECT_EQ(t.at("version_type"), c.version_type);
        EXPECT_EQ(t.at("game_assets"), "/data/assets/virtual/legacy");  // whatever the index
    }

    auto v = version_of(R"({"id": "a"})");
    struct Os {
        const char* name;
        const char* separator;
    } oses[] = {{"windows", ";"}, {"linux", ":"}, {"osx", ":"}, {"Windows", ":"}, {"windows ", ":"}};
    for (const auto& os : oses) {
        version::Platform p{os.name, "x86_64", ""};
        EXPECT_EQ(launch::classpath_separator(p), os.separator) << os.name;
        EXPECT_EQ(table_for(v, LaunchOptions::defaults(), p).at("classpath_separator"), os.separator) << os.name;
    }
}

// Each invalid byte or cut-off sequence becomes one U+FFFD. "\xff\xfe" gives two, the lone lead
// byte "\xc3" gives one, and the truncated three-byte "\xe2\x82" gives one. game_assets is built
// from the already replaced assets root.
TEST(Placeholders, PathsWithInvalidUtf8BecomeReplacementCharacters) {
    LaunchOptions o = LaunchOptions::defaults();
    o.game_dir =
        fs::path(std::string("/inst/a\xff\xfe"
                             "b"));
    o.library_dir = fs::path(std::string("/lib/\xc3"));
    auto t = launch::placeholders(version_of(R"({"id": "a"})"), kLinux, o, "", fs::path(std::string("/n\x80")),
                                  fs::path(std::string("/as\xe2\x82")));
    EXPECT_EQ(t.at("game_directory"),
              "/inst/a\uFFFD\uFFFD"
              "b");
    EXPECT_EQ(t.at("library_directory"), "/lib/\uFFFD");
    EXPECT_EQ(t.at("natives_directory"), "/n\uFFFD");
    EXPECT_EQ(t.at("assets_root"), "/as\uFFFD");
    EXPECT_EQ(t.at("game_assets"), "/as\uFFFD/virtual/legacy");
    EXPECT_EQ(launch::path_text(fs::path("/ok/\u00fc")), "/ok/\u00fc");
}

// ---- substitute ----

TEST(Substitute, ExactPatternsOnlyInOnePass) {
    LaunchOptions o = LaunchOptions::defaults();
    Placeholders defaults = table_for(version_of(R"({"id": "1.8.9"})"), o);
    // These values look like placeholders themselves. Because substitute makes one pass, an
    // inserted value is never rescanned, so the token cannot leak through the player name or the
    // game folder.
    o.player_name = "${auth_access_token}";
    o.access_token = "secret-token";
    o.game_dir = "/games/${auth_session}/${clientid";
    Placeholders hostile = table_for(version_of(R"({"id": "1.8.9"})"), o);

    // Keys match exactly and case-sensitively. An unknown or unterminated pattern stays as
    // written, and scanning goes on inside it. In "${x${version_name}}", "x${version_name" is no
    // key, so the outer braces are kept and only the inner pattern is replaced.
    struct Case {
        const Placeholders* table;
        const char* text;
        const char* expected;
    } cases[] = {
        {&defaults, "${auth_access_token}", "0"},
        {&defaults, "${auth_session}", "0"},
        {&defaults, "token:${auth_access_token}:${auth_session}", "token:0:0"},
        {&defaults, "${unknown_key}", "${unknown_key}"},
        {&defaults, "${auth_player_name", "${auth_player_name"},
        {&defaults, "$", "$"},
        {&defaults, "$auth_player_name", "$auth_player_name"},
        {&defaults, "${AUTH_PLAYER_NAME}", "${AUTH_PLAYER_NAME}"},
        {&defaults, "${Auth_player_name}", "${Auth_player_name}"},
        {&defaults, "${ auth_player_name}", "${ auth_player_name}"},
        {&defaults, "${}", "${}"},
        {&defaults, "${clientid}", ""},
        {&defaults, "${auth_xuid}", ""},
        {&defaults, "-Djava.library.path=${natives_directory}", "-Djava.library.path=/inst/natives"},
        {&defaults, "${auth_player_name}@${version_name}/${version_type}${launcher_name}",
         "Player@1.8.9/releasenuvra-launcher"},
        {&defaults, "${auth_player_name}${auth_player_name}", "PlayerPlayer"},
        {&defaults, "${x${version_name}}", "${x1.8.9}"},
        {&defaults, "$${version_name}", "$1.8.9"},
        {&defaults, "${version_name}}", "1.8.9}"},
        {&defaults, "", ""},
        {&defaults, "plain", "plain"},
        {&hostile, "${auth_player_name}", "${auth_access_token}"},
        {&hostile, "--username ${auth_player_name} ${auth_uuid}",
         "--username ${auth_access_token} a01e3843-e521-3998-958a-f459800e4d11"},
        {&hostile, "${game_directory}", "/games/${auth_session}/${clientid"},
        {&hostile, "${auth_session}", "secret-token"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch::substitute(c.text, *c.table), c.expected) << c.text;
    }
}

// The text holds 200,000 characters of openers before its one closing brace. The run from the
// first "${" to that brace is no key, so the output differs from the input only in its last 15
// characters, "${version_name}", which become "v".
TEST(Substitute, LongTextsWithoutClosingBrace) {
    Placeholders t = table_for(version_of(R"({"id": "v"})"));
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "${";
    text += "}${version_name}";
    std::string expected = text.substr(0, text.size() - std::string("${version_name}").size()) + "v";
    EXPECT_EQ(launch::substitute(text, t), expected);
}

// ---- for a log line ----

TEST(ShownArgs, TheTokenNeverShows) {
    LaunchOptions o = LaunchOptions::defaults();
    o.access_token = "ey.secret";
    // Every occurrence of the token inside an argument becomes "<token>", three in the third
    // argument. "ey.secre" is only a prefix of the token, so it stays.
    std::vector<std::string> args{"--accessToken", "ey.secret", "token:ey.secret:ey.secret", "-Xmx2G", "ey.secre"};
    EXPECT_EQ(launch::shown_args(args, o),
              (std::vector<std::string>{"--accessToken", "<token>", "token:<token>:<token>", "-Xmx2G", "ey.secre"}));

    // The offline token is no secret, and an empty one matches everywhere.
    std::vector<std::string> offline{"--accessToken", "0", "-Xmx2048M"};
    // Neither "0" nor the empty token is masked. Masking "0" would otherwise rewrite "-Xmx2048M".
    for (const char* token : {"0", ""}) {
        o.access_token = token;
        EXPECT_EQ(launch::shown_args(offline, o), offline) << token;
    }
}

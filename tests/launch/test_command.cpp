/*
 * Tests how a launch command is built from a parsed version description. launch::classpath maps
 * each library that applies to this platform to a jar in the content store or an instance's
 * library directory, then can add the client jar last. launch::build_command turns a version, a
 * platform, LaunchOptions, those entries, a natives directory and an assets directory into the
 * argument list: JVM options, the classpath, the main class, game arguments and an optional
 * server-join tail. launch::expand_args filters rule-gated argument entries, and
 * launch::join_address_ok screens join addresses. install::command_for does all of this for an
 * App's installed instance and reads the installer record kept beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "base/utf8.hpp"
#include "download/store.hpp"
#include "install/core.hpp"
#include "launch/command.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using launch::LaunchOptions;
using testutil::error_text;
using testutil::write_file;
using Args = std::vector<std::string>;
using Paths = std::vector<fs::path>;

namespace {

// Taken from the running machine. The expected lists assume colon classpath separators and that
// linux rules match, so these tests only pass when run on Linux.
const version::Platform kLinux = version::Platform::current();
// No features are set, so any rule that asks for a feature to be true does not match.
const version::Features kNoFeatures;

version::Version version_of(std::string_view json) { return version::Version::parse(json); }

// Builds a URL under the libraries host. Libraries that give only a name resolve to this layout,
// so these URLs line up with the store paths the classpath looks for.
std::string lib_url(std::string_view rel) { return "https://libraries.minecraft.net/" + std::string(rel); }

// A client jar URL on a host the store carries. Versions that use a host the store does not carry
// make classpath fail when the client jar is asked for.
constexpr const char* kClientUrl = "https://piston-data.mojang.com/v1/objects/0123/client.jar";

// Every file and directory below `root` with its size and modification time.
std::map<std::string, std::pair<uintmax_t, int64_t>> tree_of(const fs::path& root) {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // lstat does not follow symlinks, so a link is recorded as itself. Times are packed as
        // nanoseconds: 2 s and 5 ns give 2000000005. lstat's return value is not checked; a failed
        // call leaves the zeroed struct.
        out[e.path().string()] = {uintmax_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
}

// Gives each test an empty store under a temp directory and a separate instance libraries
// directory. Tests place jars in either one to steer which path the classpath picks.
class Classpath : public ::testing::Test {
  protected:
    fs::path stored(std::string_view url, bool write = true) const {
        // Dereferenced without a check, so the URL must be one the store carries.
        fs::path p = *store.path_for(url);
        // Passing write = false gives the path with no file behind it. Tests use this for the
        // client jar, which classpath lists without checking it exists.
        if (write) write_file(p, "jar");
        return p;
    }
    // Writes a jar into the instance libraries directory, at the group/artifact/version path
    // relative to that directory.
    fs::path in_libraries(std::string_view rel) const {
        fs::path p = libraries / std::string(rel);
        write_file(p, "jar");
        return p;
    }
    // With dir empty, no library directory is searched and only the store counts. With client
    // true, the version's client jar is required and added last.
    Paths classpath(const version::Version& v, std::optional<fs::path> dir = std::nullopt, bool client = true) const {
        return launch::classpath(v, store, kLinux, kNoFeatures, dir, client);
    }

    testutil::TempDir tmp;
    // The store is rooted inside tmp, so it is built after tmp by member order and each test
    // starts with no stored files.
    store::Store store{tmp / "store"};
    fs::path libraries = tmp / "instance" / "libraries";
};

}  // namespace

// ---- golden command lines ----

TEST_F(Classpath, GoldenLegacyCommandLine) {
    // The older form: one minecraftArguments string with runs of spaces, a tab and spaces at both
    // ends. The expected output shows it is split on whitespace and empty pieces are dropped.
    auto v = version_of(R"({
        "id": "1.7.10",
        "type": "release",
        "assets": "1.7.10",
        "mainClass": "net.minecraft.client.main.Main",
        "minecraftArguments": "  --username ${auth_player_name}   --version ${version_name} --gameDir ${game_directory}\t--assetsDir ${game_assets} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type} --cp ${classpath}  ",
        "libraries": [
            {"name": "com.mojang:authlib:1.5.21",
             "downloads": {"artifact": {"url": "https://libraries.minecraft.net/com/mojang/authlib/1.5.21/authlib-1.5.21.jar"}}},
            {"name": "org.lwjgl.lwjgl:lwjgl-platform:2.9.1", "natives": {"linux": "natives-linux"},
             "downloads": {"classifiers": {"natives-linux": {"url": "https://libraries.minecraft.net/n.jar"}}}},
            {"name": "tv.twitch:twitch:5.16", "rules": [{"action": "allow", "os": {"name": "osx"}}]},
            {"name": "io.netty:netty-all:4.0.10.Final"}
        ],
        "downloads": {"client": {"url": "https://piston-data.mojang.com/v1/objects/0123/client.jar"}}
    })");
    // Found through its artifact URL.
    fs::path authlib = stored(lib_url("com/mojang/authlib/1.5.21/authlib-1.5.21.jar"));
    // This jar is stored, yet the library's only rule allows osx. On Linux it must stay off the
    // classpath.
    stored(lib_url("tv/twitch/twitch/5.16/twitch-5.16.jar"));
    // Has no downloads block, so its URL comes from the name alone under the libraries host.
    fs::path netty = stored(lib_url("io/netty/netty-all/4.0.10.Final/netty-all-4.0.10.Final.jar"));
    // The native-only library gets no file, and the expected entries show it is left out. The
    // client jar is listed even though no file exists.
    fs::path client = stored(kClientUrl, false);

    Paths entries = classpath(v);
    // Order follows the library list, and the client jar comes last.
    ASSERT_EQ(entries, (Paths{authlib, netty, client}));

    // Defaults are loaded, then the login fields are filled in. jvm_args replaces the default heap
    // option, so only these two come first.
    LaunchOptions o = LaunchOptions::defaults();
    o.player_name = "Steve";
    o.uuid = "5627dd98-e6be-3c21-b8a8-e92344183641";
    o.access_token = "tok";
    o.game_dir = "/home/u/My Games/pack";
    o.jvm_args = {"-Xmx2048M", "-XX:+UseG1GC"};
    std::string cp = authlib.string() + ":" + netty.string() + ":" + client.string();
    // The natives path holds placeholder text and is passed on unchanged. Substituted values are
    // not expanded a second time, so a value can never pull in a token.
    Args args = launch::build_command(v, kLinux, o, entries, "/inst/natives ${auth_access_token}", "/data/assets");
    // The older form puts -Djava.library.path and -cp ahead of the main class itself. ${classpath}
    // in game arguments expands to the same joined text. For this version ${game_assets} resolves
    // to virtual/legacy under the assets dir. Empty user properties become "{}" and the default
    // user type is legacy.
    EXPECT_EQ(args, (Args{"-Xmx2048M",
                          "-XX:+UseG1GC",
                          "-Djava.library.path=/inst/natives ${auth_access_token}",
                          "-cp",
                          cp,
                          "net.minecraft.client.main.Main",
                          "--username",
                          "Steve",
                          "--version",
                          "1.7.10",
                          "--gameDir",
                          "/home/u/My Games/pack",
                          "--assetsDir",
                          "/data/assets/virtual/legacy",
                          "--assetIndex",
                          "1.7.10",
                          "--uuid",
                          "5627dd98-e6be-3c21-b8a8-e92344183641",
                          "--accessToken",
                          "tok",
                          "--userProperties",
                          "{}",
                          "--userType",
                          "legacy",
                          "--cp",
                          cp}));
}

TEST_F(Classpath, GoldenModernCommandLine) {
    // When both forms are present, arguments wins and minecraftArguments is ignored (--ignored
    // never appears). The game list also tests how entries are treated: feature rules, a rule with
    // no action, non-string values, an entry with rules but no value, rules that are not a list,
    // and bare non-string items.
    auto v = version_of(R"({
        "id": "1.20.1",
        "type": "release",
        "mainClass": "net.minecraft.client.main.Main",
        "assetIndex": {"id": "5", "url": "https://piston-meta.mojang.com/v1/packages/ab/5.json"},
        "minecraftArguments": "--ignored ${auth_player_name}",
        "arguments": {
            "game": [
                "--username", "${auth_player_name}", "--version", "${version_name}",
                "--gameDir", "${game_directory}", "--assetsDir", "${assets_root}",
                "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
                "--accessToken", "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
                "--userType", "${user_type}", "--versionType", "${version_type}",
                {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
                {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
                 "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
                {"rules": [{"action": "allow", "features": {"is_demo_user": false}}], "value": "--featureOff"},
                {"rules": [{"features": {"has_custom_resolution": true}}], "value": ["--noAction", "${version_type}"]},
                {"value": ["--mixed", 5, "${assets_index_name}", null, {"x": 1}, "--end"]},
                {"rules": [{"action": "allow"}]},
                {"rules": "not a list", "value": "--rulesNotAList"},
                {"rules": [], "value": 7},
                42, null, true, ["--nested"]
            ],
            "jvm": [
                {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
                {"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": "-Dlinux=${launcher_name}"},
                {"rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "windows"}}],
                 "value": "-Dnot-windows"},
                "-Djava.library.path=${natives_directory}",
                "-Dminecraft.launcher.brand=${launcher_name}",
                "-Dminecraft.launcher.version=${launcher_version}",
                "-DlibraryDirectory=${library_directory}",
                "-cp", "${classpath}"
            ]
        },
        "libraries": [
            {"name": "com.mojang:brigadier:1.1.8",
             "downloads": {"artifact": {"url": "https://libraries.minecraft.net/com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar"}}},
            {"name": "org.lwjgl:lwjgl:3.3.1:natives-linux", "natives": {},
             "downloads": {"artifact": {"url": "https://libraries.minecraft.net/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"}}},
            {"name": "net.fabricmc:fabric-loader:0.15.0", "url": "https://maven.fabricmc.net/"},
            {"name": "com.example:missing:1.0"}
        ],
        "downloads": {"client": {"url": "https://piston-data.mojang.com/v1/objects/0123/client.jar"}}
    })");
    // The natives jar is named with a classifier. It sits in artifact under an empty natives map,
    // so it is an ordinary classpath entry.
    fs::path brigadier = stored(lib_url("com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar"));
    fs::path lwjgl = stored(lib_url("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar"));
    // A library with a base url and no downloads resolves to that base plus the usual
    // group/artifact/version path.
    fs::path loader = stored("https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar");
    fs::path client = stored(kClientUrl);

    // com.example:missing has no stored file and is skipped without an error.
    Paths entries = classpath(v);
    ASSERT_EQ(entries, (Paths{brigadier, lwjgl, loader, client}));

    // No jvm_args are set, so the default -Xmx2G leads. The modern form adds no library path or
    // -cp of its own; those come only from the version's jvm entries.
    LaunchOptions o = LaunchOptions::defaults();
    o.player_name = "Alex";
    o.uuid = "u";
    o.access_token = "ey.tok";
    o.user_type = "msa";
    o.game_dir = "/inst/pack";
    o.library_dir = "/data/libraries";
    std::string cp = brigadier.string() + ":" + lwjgl.string() + ":" + loader.string() + ":" + client.string();
    Args args = launch::build_command(v, kLinux, o, entries, "/inst/pack/natives", "/data/assets");
    // The expected list shows the filtering. --demo and the resolution pair need features that are
    // not set. --featureOff passes because is_demo_user: false matches when the feature is absent.
    // The rule with no action is skipped, so --noAction stays. In --mixed, the number, null and
    // object are dropped and "5" comes from ${assets_index_name}. The entry without value adds
    // nothing, rules that are not a list are ignored, 7 is dropped, and the bare 42, null, true
    // and nested list add nothing. clientid and xuid default to empty strings.
    EXPECT_EQ(args, (Args{"-Xmx2G",
                          "-Dlinux=nuvra-launcher",
                          "-Dnot-windows",
                          "-Djava.library.path=/inst/pack/natives",
                          "-Dminecraft.launcher.brand=nuvra-launcher",
                          "-Dminecraft.launcher.version=0.4.4",
                          "-DlibraryDirectory=/data/libraries",
                          "-cp",
                          cp,
                          "net.minecraft.client.main.Main",
                          "--username",
                          "Alex",
                          "--version",
                          "1.20.1",
                          "--gameDir",
                          "/inst/pack",
                          "--assetsDir",
                          "/data/assets",
                          "--assetIndex",
                          "5",
                          "--uuid",
                          "u",
                          "--accessToken",
                          "ey.tok",
                          "--clientId",
                          "",
                          "--xuid",
                          "",
                          "--userType",
                          "msa",
                          "--versionType",
                          "release",
                          "--featureOff",
                          "--noAction",
                          "release",
                          "--mixed",
                          "5",
                          "--end",
                          "--rulesNotAList"}));

    // The options' features are what the rules see.
    o.features = {{"is_demo_user", true}};
    // Turning on is_demo_user adds --demo and turns off the is_demo_user:false entry.
    Args demo = launch::build_command(v, kLinux, o, entries, "/n", "/a");
    EXPECT_NE(std::find(demo.begin(), demo.end(), "--demo"), demo.end());
    EXPECT_EQ(std::find(demo.begin(), demo.end(), "--featureOff"), demo.end());
}

// ---- expand_args ----

TEST(ExpandArgs, RulesValuesAndOtherJson) {
    // A single placeholder: ${k} becomes v.
    launch::Placeholders t{{"k", "v"}};
    // The platform's version text is tested against each rule's os.version pattern. Here ^13$
    // admits the entry and ^14 rejects it.
    version::Platform osx{"osx", "arm64", "13.1"};
    // Each case gives the argument list as JSON, the platform to match rules against, and the
    // strings expected back.
    struct Case {
        const char* json;
        const version::Platform* platform;
        Args expected;
    } cases[] = {
        {R"(["a", "${k}", "", "${k}${k}"])", &kLinux, {"a", "v", "", "vv"}},
        {R"([{"rules": [{"action": "allow", "os": {"name": "osx", "version": "^13$"}}], "value": "mac13"}])",
         &osx,
         {"mac13"}},
        {R"([{"rules": [{"action": "allow", "os": {"name": "osx", "version": "^14"}}], "value": "mac14"}])", &osx, {}},
        {R"([{"rules": [{"action": "disallow"}], "value": "never"}])", &kLinux, {}},
        {R"([{"rules": [{"action": "allow"}, {"features": {"f": true}}], "value": "unreadable"}])",
         &kLinux,
         {"unreadable"}},
        {R"([{"rules": {"action": "disallow"}, "value": "object rules"}])", &kLinux, {"object rules"}},
        {R"([{"value": ["${k}", 1, 2.5, false, [], "x"]}])", &kLinux, {"v", "x"}},
        {R"([{"rules": [{"action": "allow"}], "value": {"a": "b"}}, {"value": null}, {}])", &kLinux, {}},
        {R"([null, 3, true, ["inner"], {"value": "kept"}])", &kLinux, {"kept"}},
    };
    // Cases in order: placeholders, including two in one string and an empty string kept as is;
    // the os version rules; a lone disallow; a rule with no action skipped; rules given as an
    // object and so ignored; non-strings and nested lists dropped from value arrays; values that
    // are an object, null or absent giving nothing; top-level non-strings and lists dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto values = json::parse(c.json).get<std::vector<json::Value>>();
        EXPECT_EQ(launch::expand_args(values, *c.platform, kNoFeatures, t), c.expected);
    }
}

// ---- errors ----

TEST(BuildCommand, ErrorsInStepOrder) {
    // mainClass is checked before arguments, so a version missing both reports the mainClass
    // error. An empty arguments object or an empty minecraftArguments string counts as having
    // arguments.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id": "a"})", "version a has no mainClass"},
        {R"({"id": "a", "minecraftArguments": "--x"})", "version a has no mainClass"},
        {R"({"id": "a", "arguments": {}})", "version a has no mainClass"},
        {R"({"id": "a", "mainClass": "M"})", "version a has no arguments"},
        {R"({"id": "a", "mainClass": "M", "arguments": {}})", testutil::kNoError.data()},
        {R"({"id": "a", "mainClass": "M", "minecraftArguments": ""})", testutil::kNoError.data()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] {
                      // Empty classpath entries, with a natives path and an assets path given only
                      // so the call can go ahead.
                      launch::build_command(version_of(c.json), kLinux, LaunchOptions::defaults(), {}, "/n", "/a");
                  }),
                  c.error)
            << c.json;
    }
    // Empty or blank game arguments give no pieces; an empty classpath stays one empty argument.
    auto v = version_of(R"({"id": "a", "mainClass": "M", "minecraftArguments": " \t\n "})");
    // The older form still adds -Djava.library.path and -cp. With no entries, the classpath is one
    // empty argument rather than being dropped.
    EXPECT_EQ(launch::build_command(v, kLinux, LaunchOptions::defaults(), {}, "/n", "/a"),
              (Args{"-Xmx2G", "-Djava.library.path=/n", "-cp", "", "M"}));
}

// A loader's version merged over a game version of the older form: OptiFine's record and profiles
// that bring game entries only are started the legacy way, their entries after the game's own.
TEST(BuildCommand, LoaderArgumentsOverTheOlderForm) {
    // An older-form game version with no JVM entries, so launch uses the legacy layout.
    const char* legacy_game = R"({"id": "1.12.2", "mainClass": "net.minecraft.client.main.Main",
        "minecraftArguments": "--username ${auth_player_name} --version ${version_name}"})";
    // The same kind of game version in the newer form, with its own -cp entry.
    const char* modern_game = R"({"id": "1.20.1", "mainClass": "net.minecraft.client.main.Main",
        "arguments": {"game": ["--version", "${version_name}"], "jvm": ["-cp", "${classpath}"]}})";
    // A child with its own main class that adds game entries only and no jvm list.
    const char* optifine = R"({"id": "of", "inheritsFrom": "g", "mainClass": "net.minecraft.launchwrapper.Launch",
        "arguments": {"game": ["--tweakClass", "optifine.OptiFineTweaker"]}})";
    struct Case {
        const char* child;
        const char* parent;
        Args args;
    };
    // Expected results: the child's game entries come after the parent's split string, with
    // ${version_name} as the child id. The child's main class wins, and is inherited when the
    // child has none. Rules in the child still apply. Child JVM entries go after -cp and before
    // the main class. A child whose jvm list holds -cp ${classpath} drops the legacy string and
    // library path. Over a newer-form parent, the parent's entries stay and the child's follow.
    const Case cases[] = {
        {optifine,
         legacy_game,
         {"-Xmx2G", "-Djava.library.path=/n", "-cp", "/l.jar", "net.minecraft.launchwrapper.Launch", "--username",
          "Player", "--version", "of", "--tweakClass", "optifine.OptiFineTweaker"}},
        {R"({"id": "p", "arguments": {"game": [{"rules": [{"action": "allow"}], "value": ["--x", "${version_name}"]},
            {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": "--mac"}], "jvm": []}})",
         legacy_game,
         {"-Xmx2G", "-Djava.library.path=/n", "-cp", "/l.jar", "net.minecraft.client.main.Main", "--username", "Player",
          "--version", "p", "--x", "p"}},
        {R"({"id": "p", "arguments": {}})",
         legacy_game,
         {"-Xmx2G", "-Djava.library.path=/n", "-cp", "/l.jar", "net.minecraft.client.main.Main", "--username", "Player",
          "--version", "p"}},
        // A profile's own system properties (Fabric's) come after the older form's JVM pieces.
        {R"({"id": "p", "arguments": {"jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "], "game": []}})",
         legacy_game,
         {"-Xmx2G", "-Djava.library.path=/n", "-cp", "/l.jar", "-DFabricMcEmu= net.minecraft.client.main.Main ",
          "net.minecraft.client.main.Main", "--username", "Player", "--version", "p"}},
        // JVM entries that pass the classpath make the version modern, as the merge gives it.
        {R"({"id": "p", "arguments": {"jvm": ["-cp", "${classpath}"], "game": ["--g"]}})",
         legacy_game,
         {"-Xmx2G", "-cp", "/l.jar", "net.minecraft.client.main.Main", "--g"}},
        // Over a game version of the newer form nothing changes.
        {optifine,
         modern_game,
         {"-Xmx2G", "-cp", "/l.jar", "net.minecraft.launchwrapper.Launch", "--version", "of", "--tweakClass",
          "optifine.OptiFineTweaker"}},
    };
    for (const auto& c : cases) {
        // merge_over puts the child over the parent, and the result goes to build_command like any
        // version. The single /l.jar entry makes the -cp text easy to see.
        auto merged = version_of(c.child).merge_over(version_of(c.parent), kLinux);
        EXPECT_EQ(launch::build_command(merged, kLinux, LaunchOptions::defaults(), {"/l.jar"}, "/n", "/a"), c.args)
            << c.child << " over " << c.parent;
    }
}

// ---- the server join ----

TEST(JoinServer, ArgumentsAfterTheGameArguments) {
    // An older-form version whose argument string contains the quick-play text. The expected
    // output still uses --server.
    auto legacy =
        version_of(R"({"id": "1.8.9", "mainClass": "M", "minecraftArguments": "--x quick_play_multiplayer"})");
    auto modern = version_of(R"({"id": "1.20.1", "mainClass": "M", "arguments": {"game": ["--x"]}})");
    // A newer-form version whose quick-play entry only applies when the is_quick_play_multiplayer
    // feature is set.
    auto quick_rule = version_of(R"({"id": "1.20.4", "mainClass": "M", "arguments": {"game": ["--x",
        {"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": true}}],
         "value": ["--quickPlayMultiplayer", "${quickPlayMultiplayer}"]}]}})");
    // A newer-form version that has the quick-play text only as a plain argument.
    auto quick_text =
        version_of(R"({"id": "q", "mainClass": "M", "arguments": {"game": ["--x", "quick_play_multiplayer"]}})");
    // Address parsing, shown by the cases: whitespace around the address is trimmed. A port is
    // split off only at one colon followed by digits alone, or after a bracketed host. The digits
    // are not range-checked. Any other text goes whole to --server, including an empty port,
    // non-digit ports and bare IPv6. A blank address adds nothing.
    struct Case {
        const char* join;
        Args tail;  // after the game arguments of the plain versions
    } cases[] = {
        {"h:25565", {"--server", "h", "--port", "25565"}},
        {"h", {"--server", "h"}},
        {"h:", {"--server", "h:"}},
        {"h:ab", {"--server", "h:ab"}},
        {"h:1a", {"--server", "h:1a"}},
        {":1", {"--server", "", "--port", "1"}},
        {" h:1 ", {"--server", "h", "--port", "1"}},
        {"\th:1\n", {"--server", "h", "--port", "1"}},
        {"   ", {}},
        {"", {}},
        {"h:99999999", {"--server", "h", "--port", "99999999"}},
        {"::1", {"--server", "::1"}},
        {"fe80::1:25565", {"--server", "fe80::1:25565"}},
        {"[::1]:25565", {"--server", "[::1]", "--port", "25565"}},
        {"[::1]", {"--server", "[::1]"}},
        {"play.example.com:25565", {"--server", "play.example.com", "--port", "25565"}},
    };
    LaunchOptions o = LaunchOptions::defaults();
    // jvm_args is emptied so each expected list starts with the version's own pieces.
    o.jvm_args = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.join);
        o.join_server = c.join;
        // The older form leads with the library path, -cp and the empty classpath.
        Args lead_legacy{"-Djava.library.path=/n", "-cp", "", "M", "--x", "quick_play_multiplayer"};
        Args want = lead_legacy;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launch::build_command(legacy, kLinux, o, {}, "/n", "/a"), want);

        // The newer form here has no jvm entries, so the list starts with the main class.
        want = {"M", "--x"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launch::build_command(modern, kLinux, o, {}, "/n", "/a"), want);

        // Quick-play versions get --quickPlayMultiplayer with the whole trimmed address, port
        // included, instead of the --server/--port tail. Older-form versions are not handled this
        // way.
        std::string trimmed(utf8::trim(c.join));
        Args quick = trimmed.empty() ? Args{"M", "--x"} : Args{"M", "--x", "--quickPlayMultiplayer", trimmed};
        EXPECT_EQ(launch::build_command(quick_rule, kLinux, o, {}, "/n", "/a"), quick);
        // The plain quick-play text stays as a game argument. The join pieces follow it, the same
        // as for the rule-gated version.
        quick.insert(quick.begin() + 2, "quick_play_multiplayer");
        EXPECT_EQ(launch::build_command(quick_text, kLinux, o, {}, "/n", "/a"), quick);
    }
    // With no join address, no tail is added.
    o.join_server.reset();
    EXPECT_EQ(launch::build_command(modern, kLinux, o, {}, "/n", "/a"), (Args{"M", "--x"}));
}

TEST(JoinServer, AddressesFitForTheCommandLine) {
    // Accepted: letters, digits, dots, dashes, underscores, colons and brackets, whitespace at
    // either end, and blank or empty input. A dash is fine when it does not come first.
    for (std::string_view ok :
         std::initializer_list<std::string_view>{"h:25565", "h", "h:", ":1", " h:1 ", "   ", "", "::1", "[::1]:25565",
                                                 "Play-1.example_2.com:25565", "h-"}) {
        EXPECT_TRUE(launch::join_address_ok(ok)) << ok;
    }
    // Rejected: a leading dash even after leading spaces, so the address cannot read as an option.
    // Also rejected: whitespace inside, quotes, shell and path characters, percent signs,
    // non-ASCII text and an embedded NUL. The NUL case is built with an explicit length so the
    // byte is kept.
    for (std::string_view bad : std::initializer_list<std::string_view>{
             "-h", " -h", "--server", "h;x", "h p", "h/x", "h\\x", "h$x", "h\"x", "h'x", "h\tx", "h\nx", "h%eth0",
             "h\u00e9", std::string_view("h\0x", 3)}) {
        EXPECT_FALSE(launch::join_address_ok(bad)) << bad;
    }
}

// ---- classpath ----

TEST_F(Classpath, NativesRulesAndMissingJars) {
    // Libraries that must all stay off the classpath except two: native-only ones even when
    // stored, osx-only ones on Linux, an empty artifact URL, a URL on a host the store does not
    // carry, a directory where the jar should be, a missing file, and a name without
    // group:artifact:version. None of them raises an error.
    auto v = version_of(R"({"id": "v", "libraries": [
        {"name": "a:natives-with-artifact:1", "natives": {"linux": "natives-linux"},
         "downloads": {"artifact": {"url": "https://libraries.minecraft.net/a/natives-with-artifact/1/n-1.jar"}}},
        {"name": "a:natives-only:1", "natives": {"linux": "natives-linux"}},
        {"name": "a:osx-only:1", "rules": [{"action": "allow", "os": {"name": "osx"}}]},
        {"name": "a:not-windows:1", "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "windows"}}]},
        {"name": "a:empty-url:1", "downloads": {"artifact": {"url": ""}}},
        {"name": "a:foreign:1", "downloads": {"artifact": {"url": "https://example.invalid/a/foreign/1/foreign-1.jar"}}},
        {"name": "a:dir-in-store:1"},
        {"name": "a:missing:1"},
        {"name": "bad"}
    ]})");
    fs::path with_artifact = stored(lib_url("a/natives-with-artifact/1/n-1.jar"));
    stored(lib_url("a/natives-only/1/natives-only-1.jar"));
    stored(lib_url("a/osx-only/1/osx-only-1.jar"));
    fs::path not_windows = stored(lib_url("a/not-windows/1/not-windows-1.jar"));
    // A directory where the store would keep the jar. The classpath needs a regular file there.
    fs::create_directories(*store.path_for(lib_url("a/dir-in-store/1/dir-in-store-1.jar")));

    // Only the native library that has an artifact and the library allowed on all but windows are
    // left.
    EXPECT_EQ(classpath(v, std::nullopt, false), (Paths{with_artifact, not_windows}));
    // A library directory without the files changes nothing.
    EXPECT_EQ(classpath(v, libraries, false), (Paths{with_artifact, not_windows}));
}

TEST_F(Classpath, TheLibraryDirectoryWinsOverTheStore) {
    // Tests which source wins for each library: a coordinate with a classifier, one with a
    // download URL, one only in the store, one with a directory in the library dir, an @zip
    // extension with an empty URL, and a native-only library.
    auto v = version_of(R"({"id": "v", "libraries": [
        {"name": "net.minecraftforge:forge:1.20.1-47.2.0:universal"},
        {"name": "org.ow2.asm:asm:9.5",
         "downloads": {"artifact": {"url": "https://libraries.minecraft.net/org/ow2/asm/asm/9.5/asm-9.5.jar"}}},
        {"name": "only:in-store:1"},
        {"name": "a:is-a-directory:1"},
        {"name": "only:local:2@zip", "downloads": {"artifact": {"url": ""}}},
        {"name": "a:natives-only:1", "natives": {"linux": "natives-linux"}}
    ]})");
    // The classifier becomes a suffix on the file name, and the library directory copy is picked
    // over the stored one.
    fs::path forge = in_libraries("net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar");
    stored(lib_url("net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar"));
    fs::path asm_local = in_libraries("org/ow2/asm/asm/9.5/asm-9.5.jar");
    fs::path asm_store = stored(lib_url("org/ow2/asm/asm/9.5/asm-9.5.jar"));
    fs::path in_store = stored(lib_url("only/in-store/1/in-store-1.jar"));
    // A directory in the library dir does not count as the jar, so this library falls back to the
    // store.
    fs::create_directories(libraries / "a/is-a-directory/1/is-a-directory-1.jar");
    fs::path dir_fallback = stored(lib_url("a/is-a-directory/1/is-a-directory-1.jar"));
    // "@zip" changes the extension to .zip. With an empty URL, only the library directory can
    // supply it.
    fs::path local_zip = in_libraries("only/local/2/local-2.zip");
    // A native-only library stays out even when its jar is in the library directory.
    in_libraries("a/natives-only/1/natives-only-1.jar");

    // The library directory copy wins whenever it is a file; otherwise the store is used.
    EXPECT_EQ(classpath(v, libraries, false), (Paths{forge, asm_local, in_store, dir_fallback, local_zip}));
    // Without a library directory, every library comes from the store and the local-only zip drops
    // out.
    EXPECT_EQ(
        classpath(v, std::nullopt, false),
        (Paths{*store.path_for(lib_url("net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar")),
               asm_store, in_store, dir_fallback}));
}

TEST_F(Classpath, TheClientJarComesLastAndOnlyWhenAskedFor) {
    // Versions with a carried client URL, no client download, and a client URL on a host the store
    // does not carry. Each has the same single library.
    auto with_client = version_of(R"({"id": "v", "libraries": [{"name": "a:b:1"}],
        "downloads": {"client": {"url": "https://piston-data.mojang.com/v1/objects/0123/client.jar"}}})");
    auto no_client = version_of(R"({"id": "v", "libraries": [{"name": "a:b:1"}]})");
    auto foreign = version_of(R"({"id": "v", "libraries": [{"name": "a:b:1"}],
        "downloads": {"client": {"url": "https://example.invalid/client.jar"}}})");
    fs::path lib = stored(lib_url("a/b/1/b-1.jar"));
    // The file is not written because classpath only maps the URL to its store path.
    fs::path client = stored(kClientUrl, false);  // not on disk: readiness was checked before

    // The client jar always comes after every library.
    EXPECT_EQ(classpath(with_client), (Paths{lib, client}));
    // With client false, the client download is not read at all, so a missing one or one on
    // another host causes no error.
    EXPECT_EQ(classpath(with_client, std::nullopt, false), (Paths{lib}));
    EXPECT_EQ(classpath(no_client, std::nullopt, false), (Paths{lib}));
    EXPECT_EQ(classpath(foreign, std::nullopt, false), (Paths{lib}));
    // With client true, a missing client download is an error, and so is a URL the store does not
    // carry.
    EXPECT_EQ(error_text([&] { classpath(no_client); }), "version v has no client download");
    EXPECT_EQ(error_text([&] { classpath(foreign); }), "client jar is not a store-carried URL");
}

TEST(BuildCommand, ClasspathTextBySeparator) {
    // ${classpath_separator} expands to the platform's separator character.
    auto legacy = version_of(
        R"({"id": "v", "mainClass": "M", "minecraftArguments": "--cp ${classpath} ${classpath_separator}"})");
    auto modern = version_of(R"({"id": "v", "mainClass": "M", "arguments": {"jvm": ["-cp", "${classpath}"]}})");
    // Covers a space inside a path, a byte that is not valid UTF-8, and an empty entry. Spaces
    // stay within one argument. The bad byte becomes U+FFFD, and the empty entry leaves two
    // separators side by side.
    Paths entries{"/a b/x.jar", fs::path(std::string("/c/\xff.jar")), "", "/d.jar"};
    struct Case {
        const char* os;
        const char* text;
        const char* separator;
    } cases[] = {
        {"windows", "/a b/x.jar;/c/\uFFFD.jar;;/d.jar", ";"},
        {"linux", "/a b/x.jar:/c/\uFFFD.jar::/d.jar", ":"},
    };
    LaunchOptions o = LaunchOptions::defaults();
    o.jvm_args = {};
    for (const auto& c : cases) {
        // Only the os name matters for the separator. Windows joins with ";" and everything else
        // here with ":".
        version::Platform p{c.os, "x86_64", ""};
        EXPECT_EQ(launch::build_command(legacy, p, o, entries, "/n", "/a"),
                  (Args{"-Djava.library.path=/n", "-cp", c.text, "M", "--cp", c.text, c.separator}))
            << c.os;
        EXPECT_EQ(launch::build_command(modern, p, o, entries, "/n", "/a"), (Args{"-cp", c.text, "M"})) << c.os;
        // With no entries, the newer form still gets one empty -cp argument.
        EXPECT_EQ(launch::build_command(modern, p, o, {}, "/n", "/a"), (Args{"-cp", "", "M"})) << c.os;
    }
}

// ---- an installed instance ----

namespace {

// Runs install::command_for against a real App rooted in a scratch directory. Store files and
// installer records are placed as each test needs them.
class CommandFor : public ::testing::Test {
  protected:
    // Each test gets a fresh App whose root is inside its own scratch directory.
    void SetUp() override { app = App::create(scratch.path() / "root", {}); }

    // Writes into the App's own store, which is the one command_for reads.
    fs::path stored(std::string_view url) const {
        fs::path p = *app->fetcher.store.path_for(url);
        write_file(p, "jar");
        return p;
    }
    // The instance directory is created first so the installer record can be written inside it.
    void record(const Spec& spec, const install::ForgeSetup& setup) const {
        fs::create_directories(app->instance_dir(spec));
        install::write_forge_setup(app->forge_setup_path(spec), setup);
    }
    // jvm_args is emptied so results start with the version's pieces. dir, when given, is passed
    // on as the library directory override.
    Args command(const Spec& spec, const version::Version& v, std::optional<fs::path> dir = std::nullopt) const {
        LaunchOptions o = LaunchOptions::defaults();
        o.jvm_args = {};
        // The snapshot covers the whole App root, so any file or folder command_for creates would
        // fail the test, natives directory included.
        auto before = tree_of(app->root);
        Args args = install::command_for(*app, spec, v, o, dir);
        EXPECT_EQ(tree_of(app->root), before);  // nothing here writes
        return args;
    }

    testutil::TempDir scratch;
    std::shared_ptr<App> app;
};

// An older-form version listing a plain library and a loader library that is never stored. The
// loader jar can only come from an instance library directory.
const char* kLegacy = R"({"id": "1.12.2", "mainClass": "M", "minecraftArguments": "--assetsDir ${assets_root}",
    "libraries": [{"name": "a:lib:1"}, {"name": "net.minecraftforge:forge:14.23.5.2859"}],
    "downloads": {"client": {"url": "https://piston-data.mojang.com/v1/objects/0123/client.jar"}}})";

}  // namespace

// With no installer record, the client jar is on the classpath and the loader library is skipped
// for lack of a file.
TEST_F(CommandFor, PlainInstance) {
    Spec spec{"1.12.2", std::nullopt, std::nullopt, std::nullopt};
    fs::path lib = stored(lib_url("a/lib/1/lib-1.jar"));
    fs::path client = stored(kClientUrl);
    // The natives path is built under the instance folder named after the version, but the
    // snapshot check shows it is not created.
    fs::path natives = app->root / "instances" / "1.12.2" / "natives";
    // ${assets_root} becomes the assets folder under the App root.
    EXPECT_EQ(command(spec, version_of(kLegacy)),
              (Args{"-Djava.library.path=" + natives.string(), "-cp", lib.string() + ":" + client.string(), "M",
                    "--assetsDir", (app->root / "assets").string()}));
}

TEST_F(CommandFor, TheInstallerRecordShapesTheClasspath) {
    Spec spec{"1.12.2", "forge", "14.23.5.2859", std::nullopt};
    fs::path dir = app->instance_dir(spec);
    fs::path lib = stored(lib_url("a/lib/1/lib-1.jar"));
    stored(kClientUrl);
    fs::path forge = dir / "libraries/net/minecraftforge/forge/14.23.5.2859/forge-14.23.5.2859.jar";
    write_file(forge, "jar");
    fs::path other = scratch.path() / "other";
    fs::path other_forge = other / "net/minecraftforge/forge/14.23.5.2859/forge-14.23.5.2859.jar";
    write_file(other_forge, "jar");

    // The record gives the instance's libraries directory, two extra classpath entries and false
    // for keeping the client jar.
    record(spec, {dir / "libraries", {"/x/extra one.jar", "/x/extra-two.jar"}, false, "u", "b"});
    // The loader jar comes from the record's directory and the client jar is left out. The extras
    // follow the libraries, with spaces kept inside their entry.
    std::string cp = lib.string() + ":" + forge.string() + ":/x/extra one.jar:/x/extra-two.jar";
    Args args = command(spec, version_of(kLegacy));
    // Six pieces: library path, -cp, classpath, main class, --assetsDir and the assets path.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-Djava.library.path=" + (dir / "natives").string());
    EXPECT_EQ(args[2], cp);

    // The override beats the record's directory; the record still decides the rest.
    args = command(spec, version_of(kLegacy), other);
    // The override directory replaces the record's directory. The record's extras and client
    // setting still apply.
    EXPECT_EQ(args[2], lib.string() + ":" + other_forge.string() + ":/x/extra one.jar:/x/extra-two.jar");

    // Without the client jar, a version without a client download is fine.
    auto no_client = version_of(R"({"id": "f", "mainClass": "M", "minecraftArguments": "",
        "libraries": [{"name": "a:lib:1"}]})");
    // Because the record leaves out the client jar, a version with no client download is not an
    // error.
    EXPECT_EQ(command(spec, no_client)[2], lib.string() + ":/x/extra one.jar:/x/extra-two.jar");

    // A record that keeps the client jar puts it before the extra entries.
    record(spec, {dir / "libraries", {"/x/extra.jar"}, true, "u", "b"});
    // The client jar goes after the libraries and before the record's extra entries.
    EXPECT_EQ(command(spec, version_of(kLegacy))[2], lib.string() + ":" + forge.string() + ":" +
                                                         app->fetcher.store.path_for(kClientUrl)->string() +
                                                         ":/x/extra.jar");

    // An unreadable record counts as none: client jar in, no libraries directory.
    write_file(app->forge_setup_path(spec), "{not json");
    // A record that cannot be parsed is treated as absent. The client jar comes back, no library
    // directory is used, and the loader library drops out.
    EXPECT_EQ(command(spec, version_of(kLegacy))[2],
              lib.string() + ":" + app->fetcher.store.path_for(kClientUrl)->string());
}

// command_for checks the client download before mainClass, then mainClass before arguments. So
// each case fixes only the fault before it, and the expected message moves one step further along.
TEST_F(CommandFor, TheFirstErrorWins) {
    Spec spec{"1.12.2", std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id": "a"})", "version a has no client download"},
        {R"({"id": "a", "downloads": {"client": {"url": "https://example.invalid/c.jar"}}})",
         "client jar is not a store-carried URL"},
        {R"({"id": "a", "downloads": {"client": {"url": "https://piston-data.mojang.com/c.jar"}}})",
         "version a has no mainClass"},
        {R"({"id": "a", "mainClass": "M", "downloads": {"client": {"url": "https://piston-data.mojang.com/c.jar"}}})",
         "version a has no arguments"},
    };
    // error_text reports the text of the error the call raises. Each case's message shows which
    // check failed first.
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { command(spec, version_of(c.json)); }), c.error) << c.json;
    }
}

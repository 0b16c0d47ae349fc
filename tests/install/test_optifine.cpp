// OptiFine's build list and game-version list over the community mirror, the names of a build, and
// the install stage with an OptiFine jar made at test time (its patcher built with javac).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/fsutil.hpp"
#include "core/settings.hpp"
#include "download/mirror.hpp"
#include "download/pin.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "install/optifine.hpp"
#include "install/resolve.hpp"
#include "launch/command.hpp"
#include "mirror_env.hpp"
#include "testutil.hpp"
#include "version/version.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using optifine::Build;
namespace fs = std::filesystem;

namespace {

// serve maps an origin URL through mirror::mirror_path onto a fake-server path. The result is
// dereferenced, so url must be one that mirror_path maps.
struct Env {
    testutil::FakeServer server;
    testutil::TempDir root;
    testutil::TestApp app{server, root.path()};
    void serve(const std::string& url, const std::string& body) { server.serve("/" + *mirror::mirror_path(url), body); }
};

// Builds each "label/filename" string in list order. The filename tells apart builds that share a
// label, such as "HD_I6" and "HD_U_I6".
std::vector<std::string> labels(const std::vector<Build>& builds) {
    std::vector<std::string> out;
    for (const auto& b : builds) out.push_back(b.label() + "/" + b.filename);
    return out;
}

}  // namespace

// label is type + "_" + patch. The jar URL lies under the community mirror's maven, in a folder
// named for mcversion.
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
    // Preview detection is case sensitive. A patch starting "pre" or a filename starting
    // "preview_" makes a preview, but "Pre1", "Preview_..." and patch "pr" with filename "preview"
    // do not.
    for (const auto& c : std::vector<Case>{{"I6", "OptiFine.jar", false},
                                           {"pre1", "OptiFine.jar", true},
                                           {"I6", "preview_OptiFine.jar", true},
                                           {"pr", "preview", false},
                                           {"Pre1", "Preview_OptiFine.jar", false}}) {
        EXPECT_EQ((Build{"1.20.1", c.patch, "HD_U", c.filename}.is_preview()), c.preview) << c.patch << c.filename;
    }
}

// Releases come first, then previews. Each group runs in descending byte order of patch, and the
// sort is stable.
TEST(OptiFineBuild, SortOrder) {
    struct Case {
        std::string name;
        std::vector<Build> in;
        std::vector<std::string> out;
    };
    // Byte example: 'i' (0x69) is greater than 'I' (0x49), so "i1" comes first. "I6a" then comes
    // before its prefix "I6".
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

// Both object and positional entries are read and an unknown "extra" field is ignored. An entry
// whose mcversion is "1.20" is still listed under 1.20.1, and it sorts first because I6 is greater
// than I5.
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
    // Duplicates are merged and the result is sorted ascending by bytes, so "1.20.10" comes before
    // "1.9".
    EXPECT_EQ(optifine::game_versions(*env.app.app), (std::vector<std::string>{"1.20", "1.20.1", "1.20.10", "1.9"}));
}

// Three failures: a build with no filename, a repeated key (which is rejected rather than
// overwritten), and a game whose list is not served.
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

// With a launchwrapper version, the second library is optifine:launchwrapper-of:<v>, with an
// artifact URL left empty.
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
    // With no version, the second library names net.minecraft:launchwrapper:1.12 and carries no
    // downloads entry.
    EXPECT_EQ(json::dump(optifine::version_json(b, std::nullopt)["libraries"][1]),
              R"({"name":"net.minecraft:launchwrapper:1.12"})");
    // The version model reads both forms.
    for (const auto& lw : {std::optional<std::string>("1.12"), std::optional<std::string>()}) {
        // Version::parse accepts both forms and keeps the derived id.
        auto parsed = version::Version::parse(json::dump(optifine::version_json(b, lw)));
        EXPECT_EQ(parsed.id, "1.20.1-OptiFine_HD_U_I6");
    }
}

// ---- the install stage ----

namespace {

// javac from this folder compiles the patcher and java from it runs the install, so these tests
// need a JDK at this path.
const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

// optifine.Patcher as the tests need it, its behaviour read from the jar's entry "mode":
// "copy" writes the client's bytes and the jar's file name to the output, "fail" exits 1 with text
// on both streams, "nothing" exits 0 writing nothing, "sleep" starts a child, writes both process
// ids next to the output and sleeps.
const std::string& patcher_class() {
    // The lambda runs once per process, so javac runs only on the first call. Arguments: a[0] is
    // the client jar, a[1] the OptiFine jar, a[2] the output; the checks of patch rely on that
    // order.
    static const std::string bytes = [] {
        static testutil::TempDir tmp;
        testutil::write_file(tmp / "src/optifine/Patcher.java", R"(package optifine;
import java.nio.file.*;
public class Patcher { public static void main(String[] a) throws Exception {
    String mode = new String(Patcher.class.getResourceAsStream("/mode").readAllBytes());
    if (mode.equals("copy")) {
        Files.write(Path.of(a[2]), Files.readAllBytes(Path.of(a[0])));
        Files.writeString(Path.of(a[2]), "|" + Path.of(a[1]).getFileName(), StandardOpenOption.APPEND);
    } else if (mode.equals("fail")) {
        System.out.println("  to stdout ");
        System.err.println("\n to stderr\t");
        System.exit(1);
    } else if (mode.equals("sleep")) {
        Process child = new ProcessBuilder("sleep", "300").start();
        Files.writeString(Path.of(a[2] + ".pids"), ProcessHandle.current().pid() + " " + child.pid());
        Thread.sleep(300000);
    } } })");
        auto c = testutil::run({(kJdk / "javac").string(), "-d", (tmp / "classes").string(),
                                (tmp / "src/optifine/Patcher.java").string()});
        // A failed compile is reported together with javac's stderr.
        EXPECT_EQ(c.exit_code, 0) << c.err;
        return testutil::read_file(tmp / "classes/optifine/Patcher.class");
    }();
    return bytes;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the compiled patcher at optifine/Patcher.class and the "mode" entry that
// getResourceAsStream reads. The extras come after them in archive order, which matters because
// launchwrapper extraction takes the first matching entry.
std::string optifine_jar(const std::string& mode, const Entries& extra = {}) {
    Entries entries = {{"optifine/Patcher.class", patcher_class()}, {"mode", mode}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testutil::stored_zip(entries);
}

// kI6 is the release build. kSpec names no loader_version, so the install picks by the sort, and
// I6 then comes before any preview.
const Build kI6{"1.20.1", "I6", "HD_U", "OptiFine_1.20.1_HD_U_I6.jar"};
const std::string kSpec = R"({"game":"1.20.1","loader":"optifine"})";

// A MirrorEnv whose game version asks for Java major 17. The saved settings map "17" to the JDK's
// java, so the install runs the patcher with that binary.
struct InstallEnv : testutil::MirrorEnv {
    static testutil::FakeVersionShape shape(const std::function<void(json::Value&)>& more) {
        testutil::FakeVersionShape s;
        s.edit_version = [more](json::Value& v) {
            v["javaVersion"] = {{"component", "java-runtime-gamma"}, {"majorVersion", 17}};
            if (more) more(v);
        };
        return s;
    }
    // `more` edits the game's version document further.
    explicit InstallEnv(const std::function<void(json::Value&)>& more = {}) : MirrorEnv(shape(more)) {
        settings::Settings s;
        s.java_paths = {{"17", (kJdk / "java").string()}};
        settings::Settings::save(s, root / "settings.json");
    }
    // Writes the bytes where the fake mirror folder serves url.
    void put(const std::string& url, const std::string& bytes) {
        testutil::write_file(testutil::FakeVersion::file_of(mirror.path(), url), bytes);
    }
    // The mirror lists `builds` for 1.20.1 and serves `jar` for each of them.
    void offer(const std::vector<Build>& builds, const std::string& jar) {
        // Both the list and every jar are put under the mirror, so list and download go through
        // the same path as a real install.
        json::Value list = json::Value::array();
        for (const auto& b : builds) {
            list.push_back(
                {{"mcversion", b.mcversion}, {"patch", b.patch}, {"type", b.type}, {"filename", b.filename}});
            put(b.jar_url(), jar);
        }
        put(optifine::mirror_base() + "/optifine/1.20.1", json::dump(list));
    }
    // The install pipeline for `spec`; its stage texts as "{current} {done}/{total}".
    std::vector<std::string> install(const std::string& spec_text = kSpec) {
        const Spec spec = json::from_text<Spec>(spec_text);
        std::vector<std::string> stages;
        auto report = app->install(spec, app->resolve(spec), [&](const fetch::Progress& p) {
            // Empty progress texts and per-URL download texts (those starting "http") are dropped,
            // leaving only stage names with their counts.
            if (!p.current.empty() && !p.current.starts_with("http"))
                stages.push_back(fmt::format("{} {}/{}", p.current, p.done, p.total));
        });
        // A thrown error escapes to the caller, for error_text to catch; failures that are only
        // reported are checked here.
        EXPECT_TRUE(report.failures.empty());
        return stages;
    }
    fs::path inst() const { return app->instance_dir(json::from_text<Spec>(kSpec)); }
};

// Every file below `dir`, relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
    // A missing folder yields an empty list, so "nothing extracted" compares equal to {}. Anything
    // that is not a directory is listed, and the result is sorted.
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

using testutil::process_gone;

}  // namespace

TEST(OptiFineInstall, PatchesTheClientAndWritesTheRecords) {
    InstallEnv env;
    // The entry "launchwrapper-of-1.12.jar.jar" extracts as version 1.12: repeated ".jar" endings
    // are stripped.
    const std::string jar = optifine_jar("copy", {{"launchwrapper-of-1.12.jar.jar", "launchwrapper bytes"}});
    env.offer({{"1.20.1", "pre1", "HD_U", "preview_OptiFine_1.20.1_HD_U_pre1.jar"}, kI6}, jar);
    // Five stage texts, counted 0 to 4 of 4. The preview in the offer is skipped because, without
    // loader_version, the release sorts first.
    EXPECT_EQ(env.install(),
              (std::vector<std::string>{"finding OptiFine builds 0/4", "OptiFine HD_U_I6: downloading 1/4",
                                        "OptiFine HD_U_I6: patching the client 2/4", "extracting launchwrapper 3/4",
                                        "finishing the install 4/4"}));

    const fs::path inst = env.inst();
    EXPECT_EQ(testutil::read_file(inst / "optifine-version.json"),
              json::dump_pretty(optifine::version_json(kI6, "1.12")));
    EXPECT_NE(testutil::read_file(inst / "optifine-version.json").find(R"("name": "optifine:launchwrapper-of:1.12")"),
              std::string::npos);
    // forge-setup.json records the instance libraries folder, include_client_jar, the jar URL as
    // installer_url and the build label.
    EXPECT_EQ(testutil::read_file(inst / "forge-setup.json"), fmt::format(R"({{
  "libraries": "{}/libraries",
  "extra_classpath": [],
  "include_client_jar": true,
  "installer_url": "{}",
  "build": "HD_U_I6"
}})",
                                                                          inst.string(), kI6.jar_url()));
    EXPECT_EQ(testutil::read_file(inst / "libraries/optifine/launchwrapper-of/1.12/launchwrapper-of-1.12.jar"),
              "launchwrapper bytes");
    // The patcher in "copy" mode writes the client's bytes, "|" and its second argument's file
    // name. Matching that shows patch ran on the stored jar and on the stored client.
    const std::string client = testutil::read_file(*env.app->fetcher.store.path_for(env.fv.client_url));
    const fs::path jar_in_store = *env.app->fetcher.store.path_for(kI6.jar_url());
    EXPECT_EQ(testutil::read_file(inst / "libraries/optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar"),
              client + "|" + jar_in_store.filename().string());
    // The first download pins the jar's SHA-1.
    EXPECT_EQ(pin::pinned(env.app->db, kI6.jar_url()), digest::sha1_hex(jar));

    const Spec spec = json::from_text<Spec>(kSpec);
    auto resolved = env.app->resolve(spec);
    EXPECT_EQ(resolved.id, "1.20.1-OptiFine_HD_U_I6");
    EXPECT_EQ(resolved.main_class, "net.minecraft.launchwrapper.Launch");
    EXPECT_TRUE(install::is_installed(*env.app.app, spec));

    // A preview picked by its label, though it is not first.
    env.install(R"({"game":"1.20.1","loader":"optifine","loader_version":"HD_U_pre1"})");
    // Choosing by label installs pre1 even though it sorts second, and resolving the plain spec
    // afterwards gives pre1's id.
    EXPECT_EQ(env.app->resolve(spec).id, "1.20.1-OptiFine_HD_U_pre1");

    // Another copy of the jar is refused by the pin: its patcher never runs.
    fs::remove(jar_in_store);
    // The stored copy was removed, so these different bytes are downloaded. The pin refuses them,
    // and the launchwrapper file keeping its old bytes shows nothing from the new jar was used.
    env.put(kI6.jar_url(), optifine_jar("copy", {{"launchwrapper-of-1.12.jar", "other"}}));
    EXPECT_NE(testutil::error_text([&] { env.install(); }).find("hash mismatch for"), std::string::npos);
    EXPECT_EQ(testutil::read_file(inst / "libraries/optifine/launchwrapper-of/1.12/launchwrapper-of-1.12.jar"),
              "launchwrapper bytes");
}

// OptiFine's record brings only its tweaker words: over a game version of the older form the game
// still gets the library path, the classpath and its own arguments, as over one of the newer form.
TEST(OptiFineInstall, TheCommandLineOverEitherFormOfTheGameVersion) {
    struct Case {
        std::string name;
        std::function<void(json::Value&)> edit;
    };
    const std::vector<Case> cases = {
        {"minecraftArguments",
         [](json::Value& v) { v["minecraftArguments"] = "--username ${auth_player_name} --version ${version_name}"; }},
        {"arguments",
         [](json::Value& v) {
             v["arguments"] = json::parse(R"({"game": ["--username", "${auth_player_name}", "--version",
                 "${version_name}"], "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]})");
         }},
    };
    for (const auto& c : cases) {
        InstallEnv env(c.edit);
        env.offer({kI6}, optifine_jar("copy", {{"launchwrapper-of-1.12.jar", "launchwrapper bytes"}}));
        env.install();
        const Spec spec = json::from_text<Spec>(kSpec);
        const fs::path inst = env.inst();
        // Expected classpath: the patched OptiFine jar, then the launchwrapper, then the game's
        // libraries in order without the natives-linux ones, then the client jar last.
        std::string cp = (inst / "libraries/optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar").string() +
                         ":" + (inst / "libraries/optifine/launchwrapper-of/1.12/launchwrapper-of-1.12.jar").string();
        for (const auto& url : env.fv.library_urls) {
            if (url.find("natives-linux") == std::string::npos)
                cp += ":" + env.app->fetcher.store.path_for(url)->string();
        }
        cp += ":" + env.app->fetcher.store.path_for(env.fv.client_url)->string();
        auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), launch::LaunchOptions::defaults());
        // The defaults give -Xmx2G and the player name "Player". The tweaker words follow the
        // game's own arguments in both forms.
        EXPECT_EQ(args,
                  (std::vector<std::string>{"-Xmx2G", "-Djava.library.path=" + (inst / "natives").string(), "-cp", cp,
                                            "net.minecraft.launchwrapper.Launch", "--username", "Player", "--version",
                                            "1.20.1-OptiFine_HD_U_I6", "--tweakClass", "optifine.OptiFineTweaker"}))
            << c.name;
    }
}

// Every jar is in "fail" mode. The first two cases fail while choosing a build, before the patcher
// runs, and no case leaves a version record.
TEST(OptiFineInstall, StageFailures) {
    struct Case {
        std::string name;
        std::vector<Build> builds;
        std::string spec;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown label",
         {kI6},
         R"({"game":"1.20.1","loader":"optifine","loader_version":"HD_U_X"})",
         "OptiFine HD_U_X is not published for 1.20.1"},
        {"empty list", {}, kSpec, "no OptiFine builds for 1.20.1"},
        {"patcher fails", {kI6}, kSpec, "OptiFine's patcher failed: to stderrto stdout"},
    };
    for (const auto& c : cases) {
        InstallEnv env;
        env.offer(c.builds, optifine_jar("fail"));
        EXPECT_EQ(testutil::error_text([&] { env.install(c.spec); }), c.error) << c.name;
        EXPECT_FALSE(fs::exists(env.inst() / "optifine-version.json")) << c.name;
    }
}

// OptiFine's list gives its jar no size and no hash: an endless or run-on jar is held to the cap of
// files, nothing of it stays and no pin is recorded.
TEST(OptiFineInstall, AnEndlessJarIsHeldToTheFileCap) {
    // Two oversized downloads: an endless stream of 16384-byte chunks cut off after 64 MiB, and a
    // gzip body of 16 MiB of 'x' that is small on the wire but expands past the cap.
    const testutil::FakeRoute bodies[] = {
        {.mode = testutil::FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20},
        {.mode = testutil::FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, 'x')},
    };
    for (const auto& body : bodies) {
        InstallEnv env;
        // A cap of 256 * 1024 gives the 262144 in the expected message.
        env.app->fetcher.options.file_cap = 256 * 1024;
        env.offer({kI6}, optifine_jar("copy"));
        env.server.route("/" + *mirror::mirror_path(kI6.jar_url()), body);
        const fs::path stored = *env.app->fetcher.store.path_for(kI6.jar_url());
        std::string err = testutil::error_text([&] { env.install(); });
        EXPECT_NE(
            err.find(fmt::format("size mismatch for {}: expected at most 262144 bytes, got more", path_text(stored))),
            std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(stored));
        // Neither the finished file nor its partial download is left behind.
        EXPECT_FALSE(fs::exists(testutil::part_of(stored)));
        EXPECT_FALSE(pin::pinned(env.app->db, kI6.jar_url()));
        EXPECT_FALSE(fs::exists(env.inst() / "optifine-version.json"));
    }
}

// Only root entries named "launchwrapper-of-<v>.jar" (with any extra ".jar" endings) match;
// ".txt", a name without "of-" and a nested path do not. The first match in archive order wins,
// and the call returns its version or nullopt.
TEST(OptiFineLaunchwrapper, EntriesInArchiveOrder) {
    struct Case {
        std::string name;
        Entries entries;
        std::optional<std::string> version;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"none",
         {{"launchwrapper-of-.txt", "x"}, {"launchwrapper-1.12.jar", "x"}, {"a/launchwrapper-of-1.jar", "x"}},
         std::nullopt,
         {}},
        {"the first of two",
         {{"launchwrapper-of-2.0.jar", "two"}, {"launchwrapper-of-1.12.jar", "one"}},
         "2.0",
         {"optifine/launchwrapper-of/2.0/launchwrapper-of-2.0.jar"}},
        {"repeated suffixes",
         {{"launchwrapper-of-1.12.jar.jar.jar", "x"}},
         "1.12",
         {"optifine/launchwrapper-of/1.12/launchwrapper-of-1.12.jar"}},
    };
    for (const auto& c : cases) {
        testutil::TempDir tmp;
        testutil::write_file(tmp / "of.jar", testutil::stored_zip(c.entries));
        EXPECT_EQ(optifine::extract_launchwrapper(tmp / "of.jar", tmp / "libraries"), c.version) << c.name;
        EXPECT_EQ(files_below(tmp / "libraries"), c.files) << c.name;
    }
    // Without one, the record names the public launchwrapper, with no downloads.
    EXPECT_EQ(json::dump(optifine::version_json(kI6, std::nullopt)["libraries"][1]),
              R"({"name":"net.minecraft:launchwrapper:1.12"})");
}

TEST(OptiFineLaunchwrapper, RefusedAndUnreadable) {
    // Each name matches the prefix and the ".jar" ending, but its version is empty, contains a
    // separator or NUL, or is ".." (as "...jar" gives once ".jar" is stripped).
    for (const std::string& name : std::vector<std::string>{
             "launchwrapper-of-../../x.jar", "launchwrapper-of-a\\b.jar", "launchwrapper-of-...jar",
             "launchwrapper-of-a/b.jar", "launchwrapper-of-.jar", std::string("launchwrapper-of-a\0b.jar", 24)}) {
        testutil::TempDir tmp;
        // A valid entry follows the bad one. The error still wins, and only of.jar stays, so not
        // even "a/libraries" is created.
        testutil::write_file(tmp / "of.jar", testutil::stored_zip({{name, "x"}, {"launchwrapper-of-1.12.jar", "x"}}));
        std::string shown = name;
        // The expected message shows the NUL as the two characters "\0".
        if (auto nul = shown.find('\0'); nul != std::string::npos) shown.replace(nul, 1, "\\0");
        EXPECT_EQ(testutil::error_text([&] { optifine::extract_launchwrapper(tmp / "of.jar", tmp / "a/libraries"); }),
                  fmt::format("OptiFine jar entry {} names no plain launchwrapper version", shown));
        EXPECT_EQ(files_below(tmp.path()), std::vector<std::string>{"of.jar"}) << shown;
    }

    testutil::TempDir tmp;
    // A missing file fails while opening and a non-zip while reading, with different prefixes.
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::extract_launchwrapper(tmp / "none.jar", tmp.path());
                }).starts_with(fmt::format("opening {}: ", (tmp / "none.jar").string())));
    testutil::write_file(tmp / "text.jar", "not a zip");
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::extract_launchwrapper(tmp / "text.jar", tmp.path());
                }).starts_with("reading the OptiFine jar: "));
}

TEST(OptiFinePatch, RunsAndChecksThePatcher) {
    testutil::TempDir tmp;
    const fs::path java = kJdk / "java";
    testutil::write_file(tmp / "client.jar", "client");
    auto jar = [&](const std::string& mode) {
        fs::path p = tmp / (mode + ".jar");
        testutil::write_file(p, optifine_jar(mode));
        return p;
    };
    // The folders lib/a/b do not exist beforehand. The run succeeds, so patch makes them before
    // the Java patcher writes there.
    const fs::path out = tmp / "lib/a/b/patched.jar";

    optifine::patch(java, tmp / "client.jar", jar("copy"), out);
    EXPECT_EQ(testutil::read_file(out), "client|copy.jar");

    struct Case {
        std::string name;
        std::string mode;
        bool stale;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"exit 0 writing nothing", "nothing", false, "OptiFine's patcher failed: "},
        {"a stale output does not pass", "nothing", true, "OptiFine's patcher failed: "},
        {"exit 1: stderr, then stdout, trimmed", "fail", false, "OptiFine's patcher failed: to stderrto stdout"},
    };
    for (const auto& c : cases) {
        // A stale output is written first, so its absence afterwards shows patch removes it rather
        // than letting an old jar pass for a new result.
        if (c.stale) testutil::write_file(out, "from an earlier install");
        EXPECT_EQ(testutil::error_text([&] { optifine::patch(java, tmp / "client.jar", jar(c.mode), out); }), c.error)
            << c.name;
        // After every failure the output is absent.
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }

    // A missing client is reported with its own message, and a java that cannot run fails with the
    // "running optifine.Patcher: " prefix.
    EXPECT_EQ(testutil::error_text([&] { optifine::patch(java, tmp / "gone.jar", jar("copy"), out); }),
              fmt::format("the vanilla client jar is missing: {}", (tmp / "gone.jar").string()));
    EXPECT_TRUE(testutil::error_text([&] {
                    optifine::patch(tmp / "no-java", tmp / "client.jar", jar("copy"), out);
                }).starts_with("running optifine.Patcher: "));
}

TEST(OptiFinePatch, ASleeperIsKilledAtTheLimit) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "client.jar", "client");
    testutil::write_file(tmp / "sleep.jar", optifine_jar("sleep"));
    const fs::path out = tmp / "patched.jar";
    const fs::path pid_file = tmp / "patched.jar.pids";
    // The limit has to outlast the JVM's start, after which the patcher notes both process ids. On a
    // machine too busy for that, the run is made again with twice the limit.
    std::string err, pids;
    // The limit goes 8, 16, 32, 64 seconds. The loop stops as soon as the pid file holds two ids,
    // or after the 64-second try.
    auto limit = 8s;
    for (;; limit *= 2) {
        fs::remove(pid_file);
        auto start = std::chrono::steady_clock::now();
        err = testutil::error_text(
            [&] { optifine::patch(kJdk / "java", tmp / "client.jar", tmp / "sleep.jar", out, limit); });
        // Each run must end within ten times its limit, so a patcher that outlives the limit fails
        // the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * limit);
        pids = fs::exists(pid_file) ? testutil::read_file(pid_file) : "";
        // Both ids are present only if a space exists with something after it.
        bool both = pids.find(' ') != std::string::npos && pids.find(' ') + 1 < pids.size();
        if (both || limit >= 64s) break;
    }
    // The message gives the limit in whole seconds.
    EXPECT_EQ(err, "OptiFine's patcher failed: time limit of " + std::to_string(limit.count()) + " s reached; ");
    ASSERT_NE(pids.find(' '), std::string::npos) << "the JVM did not start within " << limit.count() << " s";
    // The patcher and the child it started are both gone.
    pid_t patcher = std::stoi(pids.substr(0, pids.find(' ')));
    pid_t child = std::stoi(pids.substr(pids.find(' ') + 1));
    // Both the patcher and the child it started are gone, so the kill reaches the child as well as
    // the JVM.
    EXPECT_TRUE(process_gone(patcher));
    EXPECT_TRUE(process_gone(child));
}

// The instance's libraries folder, the folders to the patched jar and the jar itself are the
// launcher's own: a wrong kind at one, put there after an install, is replaced by the next, which
// patches the client again and writes nothing outside.
TEST(OptiFineInstall, WrongKindsInTheLibrariesFolderAreReplaced) {
    struct Entry {
        std::string rel;  // below the instance folder
        bool folder;
    };
    const std::string patched = "libraries/optifine/OptiFine/1.20.1_HD_U_I6/OptiFine-1.20.1_HD_U_I6.jar";
    const std::vector<Entry> entries = {
        {"libraries", true},
        {"libraries/optifine", true},
        {"libraries/optifine/launchwrapper-of", true},
        {patched, false},
    };
    const std::string jar = optifine_jar("copy", {{"launchwrapper-of-1.12.jar.jar", "launchwrapper bytes"}});
    testutil::with_descriptor_limit(256, [&](size_t limit) {
        for (const Entry& entry : entries) {
            for (const testutil::WrongKind& kind : testutil::wrong_kinds()) {
                // Folder entries try only kinds that are not folders. The jar entry skips only the
                // plain "a file" kind, since a file is its right kind.
                if (entry.folder ? kind.folder : std::string_view(kind.name) == "a file") continue;
                SCOPED_TRACE(fmt::format("{} at {}", kind.name, entry.rel));
                InstallEnv env;
                env.offer({kI6}, jar);
                testutil::TempDir tmp;
                const fs::path outside = tmp / "outside";
                // outside holds a "fifo" and a "file" whose content is "theirs". After the
                // install, both must be unchanged.
                testutil::make_outside(outside);
                env.install();
                const fs::path at = env.inst() / entry.rel;
                // The installed entry is removed first, so kind.make starts from an empty path.
                ASSERT_TRUE(fsutil::remove_tree(at));
                kind.make(at, outside, limit + 64);

                // The next install must succeed, restore the right kind at that path, patch the
                // client again and extract the launchwrapper again.
                EXPECT_NO_THROW(env.install());
                EXPECT_EQ(fs::symlink_status(at).type(), entry.folder ? fs::file_type::directory : fs::file_type::regular);
                const fs::path jar_in_store = *env.app->fetcher.store.path_for(kI6.jar_url());
                EXPECT_EQ(testutil::read_file(env.inst() / patched),
                          testutil::read_file(*env.app->fetcher.store.path_for(env.fv.client_url)) + "|" +
                              jar_in_store.filename().string());
                EXPECT_EQ(testutil::read_file(env.inst() / "libraries/optifine/launchwrapper-of/1.12/launchwrapper-of-1.12.jar"),
                          "launchwrapper bytes");
                EXPECT_EQ(testutil::dir_names(outside), (std::vector<std::string>{"fifo", "file"}));
                EXPECT_EQ(testutil::read_file(outside / "file"), "theirs");
            }
        }
    });
}

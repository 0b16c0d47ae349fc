// Forge and NeoForge installs through the install command: an installer jar made at test time
// (processors built with javac), its libraries and the build list on a fake mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/fsutil.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/settings.hpp"
#include "download/pin.hpp"
#include "install/forge.hpp"
#include "install/forge_builds.hpp"
#include "launch/command.hpp"
#include "launch/logging.hpp"
#include "launch/options.hpp"
#include "log_capture.hpp"
#include "mirror_env.hpp"
#include "no_main.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

using testutil::FakeRoute;
using testutil::NoMain;

class Recorder : public commands::EventSink {
  public:
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lk(mu);
        if (name == "install:progress") progress.push_back(json::parse(payload));
    }
    // The stage events: texts that are no URL.
    std::vector<std::string> stages() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& p : progress) {
            std::string current = p["current"];
            if (current.empty() || current.starts_with("http")) continue;
            out.push_back(fmt::format("{} {}/{}", current, p["done"].get<uint64_t>(), p["total"].get<uint64_t>()));
        }
        return out;
    }
    std::mutex mu;
    std::vector<json::Value> progress;
};

// Processor programs: A writes its second argument to the file named first, making its folder as an
// installer's tools do (exit 3 for "fail");
// B copies the file named first to the second.
struct Programs {
    std::string a, b;
};

const Programs& programs() {
    static Programs built = [] {
        static testutil::TempDir tmp;
        fs::path src = tmp / "src";
        testutil::write_file(src / "A.java", R"(import java.nio.file.*;
public class A { public static void main(String[] a) throws Exception {
    if (a[1].equals("fail")) System.exit(3);
    Files.createDirectories(Path.of(a[0]).toAbsolutePath().getParent());
    Files.writeString(Path.of(a[0]), a[1]); } })");
        testutil::write_file(src / "B.java", R"(import java.nio.file.*;
public class B { public static void main(String[] a) throws Exception {
    Files.copy(Path.of(a[0]), Path.of(a[1]), StandardCopyOption.REPLACE_EXISTING); } })");
        Programs p;
        for (std::string name : {"A", "B"}) {
            auto c = testutil::run(
                {(kJdk / "javac").string(), "-d", (tmp / name).string(), (src / (name + ".java")).string()});
            EXPECT_EQ(c.exit_code, 0) << c.err;
            fs::path jar = tmp / (name + ".jar");
            auto j =
                testutil::run({(kJdk / "jar").string(), "cfe", jar.string(), name, "-C", (tmp / name).string(), "."});
            EXPECT_EQ(j.exit_code, 0) << j.err;
            (name == "A" ? p.a : p.b) = testutil::read_file(jar);
        }
        return p;
    }();
    return built;
}

std::string maven_url(const std::string& artifact) {
    return fmt::format("https://{}/test/{}/1/{}-1.jar", mirror::hosts::forge_maven, artifact, artifact);
}

struct Env : testutil::MirrorEnv {
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    commands::Dispatcher dispatcher{{events, nullptr, std::make_shared<NoMain>()}};

    // The game version the installers are for.
    std::string game;
    // Further members of the installer jar, further libraries of its profile and of its version, and
    // a change to its version.
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<json::Value> profile_libraries;
    std::vector<json::Value> version_libraries;
    std::function<void(json::Value&)> edit_installer_version;
    // Further data entries of its profile, each replacing one of the same key.
    json::Value data = json::Value::object();

    using Edit = std::function<void(json::Value&)>;
    static testutil::FakeVersionShape shape(const Edit& edit, const std::string& game) {
        testutil::FakeVersionShape s;
        s.id = game;
        s.edit_version = [edit](json::Value& v) {
            v["javaVersion"] = {{"component", "java-runtime-gamma"}, {"majorVersion", 17}};
            if (edit) edit(v);
        };
        return s;
    }
    // `edit` changes the game's version document.
    explicit Env(const Edit& edit = {}, const std::string& game = "1.20.1") : MirrorEnv(shape(edit, game)), game(game) {
        auto launcher = std::make_shared<commands::Launcher>();
        launcher->app = app.app;
        dispatcher.manage(launcher);
        settings::Settings s;
        s.java_paths = {{"17", (kJdk / "java").string()}};
        settings::Settings::save(s, root / "settings.json");
    }
    void put(const std::string& url, const std::string& bytes) {
        testutil::write_file(testutil::FakeVersion::file_of(mirror.path(), url), bytes);
    }
    // A library entry served on the mirror.
    json::Value library(const std::string& artifact, const std::string& bytes) {
        put(maven_url(artifact), bytes);
        return {{"name", "test:" + artifact + ":1"},
                {"downloads",
                 {{"artifact",
                   {{"path", fmt::format("test/{}/1/{}-1.jar", artifact, artifact)},
                    {"url", maven_url(artifact)},
                    {"sha1", digest::sha1_hex(bytes)},
                    {"size", bytes.size()}}}}}};
    }
    // A library under its own coordinate, served on the mirror at its Maven path.
    json::Value library_named(const std::string& coordinate, const std::string& bytes) {
        std::string path = *version::maven_path(coordinate);
        std::string url = fmt::format("https://{}/{}", mirror::hosts::forge_maven, path);
        put(url, bytes);
        return {{"name", coordinate},
                {"downloads",
                 {{"artifact",
                   {{"path", path}, {"url", url}, {"sha1", digest::sha1_hex(bytes)}, {"size", bytes.size()}}}}}};
    }
    // The installer for `build`, the processors given, served (and listed, for Forge).
    std::string installer(forge::Kind kind, const std::string& build, const json::Value& processors) {
        json::Value profile = {{"version", "forge-" + game + "-" + build},
                               {"minecraft", game},
                               {"json", "/version.json"},
                               {"data",
                                {{"TEXT", {{"client", "'made by A'"}, {"server", "'server'"}}},
                                 {"MEMBER", {{"client", "/data/client.txt"}, {"server", "/data/server.txt"}}},
                                 {"MC_EXTRA", {{"client", "[test:a:1]"}, {"server", "[test:a:1]"}}}}},
                               {"processors", processors},
                               {"libraries", {library("a", programs().a), library("b", programs().b)}}};
        for (const auto& l : profile_libraries) profile["libraries"].push_back(l);
        for (const auto& [key, value] : data.items()) profile["data"][key] = value;
        json::Value libraries = json::Value::array({library("c", "loader library bytes")});
        for (const auto& l : version_libraries) libraries.push_back(l);
        json::Value version = {{"id", "forge-" + game + "-" + build},
                               {"inheritsFrom", game},
                               {"mainClass", "test.Boot"},
                               {"libraries", libraries}};
        if (edit_installer_version) edit_installer_version(version);
        std::vector<std::pair<std::string, std::string>> entries = {
            {"install_profile.json", json::dump(profile)},
            {"version.json", json::dump(version)},
            {"data/client.txt", "client member"},
            {"maven/test/embedded/1/embedded-1.jar", "embedded"}};
        entries.insert(entries.end(), members.begin(), members.end());
        std::string jar = testutil::stored_zip(entries);
        std::string url = forge::installer_url_with_branch(kind, game, build, std::nullopt);
        put(url, jar);
        if (kind == forge::Kind::Forge) {
            put(forge::builds_url(kind, game),
                json::dump(json::Value::array(
                    {{{"version", build},
                      {"files", {{{"format", "jar"}, {"category", "installer"}, {"hash", digest::sha1_hex(jar)}}}}}})));
        }
        return url;
    }
    // A library of the loader's own with a natives archive for linux holding `file`.
    json::Value natives_library(const std::string& file) {
        json::Value lib = library("n", "natives library bytes");
        std::string zip = testutil::stored_zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {file, "native"}});
        std::string url = fmt::format("https://{}/test/n/1/n-1-natives-linux.jar", mirror::hosts::forge_maven);
        put(url, zip);
        lib["natives"] = {{"linux", "natives-linux"}};
        lib["downloads"]["classifiers"] = {
            {"natives-linux", {{"url", url}, {"sha1", digest::sha1_hex(zip)}, {"size", zip.size()}}}};
        return lib;
    }
    commands::Answer run(const std::string& name, const std::string& spec) {
        return dispatcher.run_row(*commands::find(name), json::parse(fmt::format(R"({{"spec":{}}})", spec)));
    }
    fs::path inst() const { return root / "instances" / (game + "-forge"); }
};

json::Value two_client_processors(const std::string& text = "{TEXT}") {
    return json::parse(fmt::format(R"([
        {{"jar": "test:a:1", "args": ["{{ROOT}}/out-a.txt", "{}"],
          "outputs": {{"{{ROOT}}/out-a.txt": "{}"}}}},
        {{"jar": "test:b:1", "sides": ["client"], "args": ["{{MEMBER}}", "{{ROOT}}/out-b.txt"],
          "outputs": {{"{{ROOT}}/out-b.txt": "'{}'"}}}},
        {{"jar": "test:server:1", "sides": ["server"], "args": []}}])",
                                   text, digest::sha1_hex("made by A"), digest::sha1_hex("client member")));
}

const std::string kForge = R"({"game":"1.20.1","loader":"forge"})";

}  // namespace

TEST(ForgeInstall, ProcessorsRunInOrderAndTheRecordIsWritten) {
    Env env;
    std::string url = env.installer(forge::Kind::Forge, "47.1.0", two_client_processors());
    auto a = env.run("install", kForge);
    ASSERT_TRUE(a.ok) << a.text;

    EXPECT_EQ(
        env.events->stages(),
        (std::vector<std::string>{"finding the newest forge build 0/1", "forge 47.1.0: downloading the installer 0/1",
                                  "forge 47.1.0: fetching its libraries 0/1", "running A (1/2) 0/2",
                                  "running B (2/2) 1/2", "finishing the install 2/2"}));
    const fs::path inst = env.inst();
    EXPECT_EQ(testutil::read_file(inst / "out-a.txt"), "made by A");
    EXPECT_EQ(testutil::read_file(inst / "out-b.txt"), "client member");
    EXPECT_FALSE(fs::exists(inst / "libraries/test/embedded")) << "processors given: no Maven tree";
    EXPECT_EQ(testutil::read_file(inst / "forge-setup.json"), fmt::format(R"({{
  "libraries": "{0}/libraries",
  "extra_classpath": [
    "{0}/libraries/test/a/1/a-1.jar"
  ],
  "include_client_jar": false,
  "installer_url": "{1}",
  "build": "47.1.0"
}})",
                                                                          inst.string(), url));

    const std::string golden = testutil::read_file(inst / "forge-setup.json");

    // The installer's version merged over the game's: its id and main class, the game's libraries
    // and client download.
    const Spec spec = json::from_text<Spec>(kForge);
    auto resolved = env.app->resolve(spec);
    auto vanilla = env.app->vanilla_version("1.20.1");
    EXPECT_EQ(resolved.id, "forge-1.20.1-47.1.0");
    EXPECT_EQ(resolved.main_class, "test.Boot");
    ASSERT_TRUE(resolved.downloads.client);
    EXPECT_EQ(resolved.downloads.client->url, env.fv.client_url);
    std::vector<std::string> names;
    for (const auto& l : resolved.libraries) names.push_back(l.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "test:c:1"), names.end());
    for (const auto& l : vanilla.libraries) EXPECT_NE(std::find(names.begin(), names.end(), l.name), names.end());
    EXPECT_EQ(env.run("is_installed", kForge).text, "true");

    // Store files linked into "libraries" keep their hashes; a second install runs every processor
    // again and writes the record again.
    for (std::string lib : {"a", "b", "c"}) {
        auto stored = env.app->fetcher.store.path_for(maven_url(lib));
        ASSERT_TRUE(stored);
        EXPECT_TRUE(fs::equivalent(*stored, inst / fmt::format("libraries/test/{0}/1/{0}-1.jar", lib))) << lib;
    }
    fs::remove(inst / "out-a.txt");
    fs::remove(inst / "out-b.txt");
    testutil::write_file(inst / "forge-setup.json", "stale");
    ASSERT_TRUE(env.run("install", kForge).ok);
    EXPECT_EQ(testutil::read_file(inst / "out-a.txt"), "made by A");
    EXPECT_EQ(testutil::read_file(inst / "out-b.txt"), "client member");
    EXPECT_EQ(testutil::read_file(inst / "forge-setup.json"), golden);
    EXPECT_EQ(testutil::read_file(*env.app->fetcher.store.path_for(maven_url("a"))), programs().a);
    EXPECT_EQ(testutil::read_file(*env.app->fetcher.store.path_for(maven_url("b"))), programs().b);
}

// The Maven tree unpacked over a library linked from the store (one listed with no hash, so the
// installer's copy is taken) replaces the link, never writes through it.
TEST(ForgeInstall, TheMavenTreeLeavesStoreFilesAlone) {
    Env env;
    env.put(maven_url("d"), "unhashed library bytes");
    env.version_libraries = {{{"name", "test:d:1"}, {"downloads", {{"artifact", {{"url", maven_url("d")}}}}}}};
    env.members = {{"maven/test/d/1/d-1.jar", "embedded copy"}};
    env.installer(forge::Kind::Forge, "47.1.0", json::Value::array());
    auto a = env.run("install", kForge);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(testutil::read_file(env.inst() / "libraries/test/d/1/d-1.jar"), "embedded copy");
    auto stored = *env.app->fetcher.store.path_for(maven_url("d"));
    EXPECT_EQ(testutil::read_file(stored), "unhashed library bytes");
    EXPECT_FALSE(fs::equivalent(stored, env.inst() / "libraries/test/d/1/d-1.jar"));
}

TEST(ForgeInstall, ProfilesWithoutClientProcessors) {
    struct Case {
        std::string name;
        json::Value processors;
        bool tree;
    };
    const std::vector<Case> cases = {
        {"none", json::Value::array(), true},
        {"server only", json::parse(R"([{"jar": "test:server:1", "sides": ["server"]}])"), false},
    };
    for (const auto& c : cases) {
        Env env;
        env.installer(forge::Kind::Forge, "47.1.0", c.processors);
        auto a = env.run("install", kForge);
        ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
        EXPECT_EQ(env.events->stages().back(), "finishing the install 0/0") << c.name;
        EXPECT_EQ(fs::exists(env.inst() / "libraries/test/embedded/1/embedded-1.jar"), c.tree) << c.name;
        auto record = env.app->forge_setup(json::from_text<Spec>(kForge));
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->include_client_jar, c.tree) << c.name;
    }

    // Java is provided even when no processor runs: a game asking for a Java that nobody publishes
    // stops the install before the record.
    Env env([](json::Value& v) { v["javaVersion"] = {{"majorVersion", 99}}; });
    env.installer(forge::Kind::Forge, "47.1.0", json::Value::array());
    auto a = env.run("install", kForge);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "no runtime is published for Java 99");
    EXPECT_FALSE(fs::exists(env.inst() / "forge-setup.json"));
}

TEST(ForgeInstall, Failures) {
    struct Case {
        std::string name;
        std::function<void(Env&)> arrange;
        std::string spec;
        std::string error;  // the start of the answer
        Env::Edit edit = {};
    };
    const std::vector<Case> cases = {
        {"empty list", [](Env& env) { env.put(forge::builds_url(forge::Kind::Forge, "1.20.1"), "[]"); }, kForge,
         "no forge builds for 1.20.1"},
        {"unlisted build", [](Env& env) { env.installer(forge::Kind::Forge, "47.1.0", json::Value::array()); },
         R"({"game":"1.20.1","loader":"forge","loader_version":"47.0.0"})",
         "Forge build 47.0.0 for 1.20.1 has no published installer record"},
        {"a library missing",
         [](Env& env) {
             env.installer(forge::Kind::Forge, "47.1.0", json::Value::array());
             fs::remove(testutil::FakeVersion::file_of(env.mirror.path(), maven_url("c")));
         },
         kForge, "1 of forge's libraries failed, first: all sources failed for " + maven_url("c") + ": "},
        {"no client download", [](Env& env) { env.installer(forge::Kind::Forge, "47.1.0", json::Value::array()); },
         kForge, "no client jar", [](json::Value& v) { v["downloads"].erase("client"); }},
        {"a failing processor",
         [](Env& env) {
             env.installer(forge::Kind::Forge, "47.1.0", two_client_processors("fail"));
             testutil::write_file(env.inst() / "forge-setup.json", "earlier");
             testutil::write_file(env.inst() / "natives/keep", "natives");
         },
         kForge, "A exited"},
    };
    for (const auto& c : cases) {
        Env env(c.edit);
        c.arrange(env);
        auto a = env.run("install", c.spec);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_TRUE(a.text.starts_with(c.error)) << c.name << ": " << a.text;
        if (c.name == "a failing processor") {
            EXPECT_EQ(testutil::read_file(env.inst() / "forge-setup.json"), "earlier");
            EXPECT_EQ(testutil::read_file(env.inst() / "natives/keep"), "natives");
        }
    }
}

// An installer's record gives a hash at most, never a size: an endless or run-on installer is held
// to the cap of files, the install fails naming the file and the bound, and nothing of it stays.
TEST(ForgeInstall, AnEndlessInstallerIsHeldToTheFileCap) {
    struct Case {
        const char* name;
        forge::Kind kind;
        std::string spec;
        FakeRoute body;
    };
    const std::string neoforge = R"({"game":"1.20.1","loader":"neoforge","loader_version":"21.1.5"})";
    const FakeRoute endless{.mode = FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20};
    const FakeRoute run_on{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, 'x')};
    const Case cases[] = {
        {"Forge, endless", forge::Kind::Forge, kForge, endless},
        {"Forge, a gzip run-on", forge::Kind::Forge, kForge, run_on},
        {"NeoForge, endless (a pinned first download)", forge::Kind::NeoForge, neoforge, endless},
        {"NeoForge, a gzip run-on", forge::Kind::NeoForge, neoforge, run_on},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.app->fetcher.options.file_cap = 256 * 1024;
        const std::string build = c.kind == forge::Kind::Forge ? "47.1.0" : "21.1.5";
        const std::string url = env.installer(c.kind, build, json::Value::array());
        env.server.route("/" + *mirror::mirror_path(url), c.body);
        auto a = env.run("install", c.spec);
        EXPECT_FALSE(a.ok);
        const fs::path stored = *env.app->fetcher.store.path_for(url);
        EXPECT_NE(a.text.find(
                      fmt::format("size mismatch for {}: expected at most 262144 bytes, got more", path_text(stored))),
                  std::string::npos)
            << a.text;
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_FALSE(fs::exists(testutil::part_of(stored)));
        EXPECT_FALSE(pin::pinned(env.app->db, url));
    }
}

TEST(ForgeInstall, InstalledVersionNeedsTheRecordAndTheInstaller) {
    Env env;
    const Spec spec = json::from_text<Spec>(kForge);
    auto vanilla = env.app->vanilla_version("1.20.1");
    try {
        env.app->installed_forge_version(spec, vanilla);
        ADD_FAILURE() << "no record";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "this instance has no Forge install recorded");
    }
    EXPECT_EQ(env.app->resolve(spec).id, "1.20.1");

    std::string url = env.installer(forge::Kind::Forge, "47.1.0", json::Value::array());
    ASSERT_TRUE(env.run("install", kForge).ok);
    fs::remove(*env.app->fetcher.store.path_for(url));
    try {
        env.app->installed_forge_version(spec, vanilla);
        ADD_FAILURE() << "installer gone";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the installer is no longer in the store; reinstall this instance");
    }
}

TEST(NeoForgeInstall, TheGivenBuildAndAPinnedInstaller) {
    Env env;
    const std::string spec = R"({"game":"1.20.1","loader":"neoforge","loader_version":"21.1.5"})";
    std::string url = env.installer(forge::Kind::NeoForge, "21.1.5", json::Value::array());
    EXPECT_EQ(url, fmt::format("https://{}/releases/net/neoforged/neoforge/21.1.5/neoforge-21.1.5-installer.jar",
                               mirror::hosts::neoforge_maven));
    // A plain-http mirror elsewhere is not trusted with the first copy, even when the engine would be.
    const std::string elsewhere = "http://mirror.example";
    env.app->fetcher.resolver.extra_bases = {elsewhere + "/elsewhere"};
    env.app->fetcher.options.trusted_http_origins.push_back(elsewhere);
    const std::string elsewhere_path = "/elsewhere/" + *mirror::mirror_path(url);
    env.server.serve(elsewhere_path, "other bytes");

    commands::Answer a;
    {
        testutil::LogCapture log;
        a = env.run("install", spec);
        EXPECT_NE(log.text().find("info installed (kind=neoforge, build=21.1.5)"), std::string::npos) << log.text();
    }
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(env.events->stages().front(), "finding the newest neoforge build 0/1");
    EXPECT_EQ(env.server.hits("/" + *mirror::mirror_path(forge::builds_url(forge::Kind::NeoForge, "1.20.1"))), 0u);
    EXPECT_EQ(env.server.hits(elsewhere_path), 0u);
    const fs::path stored = *env.app->fetcher.store.path_for(url);
    EXPECT_EQ(pin::pinned(env.app->db, url), digest::file_hex(stored));
    auto record = env.app->forge_setup(json::from_text<Spec>(spec));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->installer_url, url);
    EXPECT_EQ(record->build, "21.1.5");
    EXPECT_EQ(env.app->resolve(json::from_text<Spec>(spec)).id, "forge-1.20.1-21.1.5");

    // Once pinned, any mirror may serve it, and a copy that differs is refused.
    fs::remove(stored);
    fs::remove(env.root / "instances/1.20.1-neoforge/forge-setup.json");
    env.put(url, "other bytes");
    a = env.run("install", spec);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find(fmt::format("hash mismatch for {}: expected {}, got {}", path_text(stored),
                                      *pin::pinned(env.app->db, url), digest::sha1_hex("other bytes"))),
              std::string::npos)
        << a.text;
    EXPECT_EQ(env.server.hits(elsewhere_path), 1u);
    EXPECT_FALSE(fs::exists(stored));

    // Only https addresses are pinned.
    try {
        pin::fetch_pinned(env.app->fetcher, env.app->db, "http://example.invalid/x.jar");
        ADD_FAILURE() << "plain http pinned";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "refusing to pin http://example.invalid/x.jar: not an https address");
    }
}

// The natives of the version that will be launched, the loader's own among them, are there after the
// first install already, and again after a second.
TEST(ForgeInstall, TheLoadersOwnNativesComeWithTheFirstInstall) {
    struct Case {
        forge::Kind kind;
        std::string spec;
        std::string dir;
    };
    const Case cases[] = {
        {forge::Kind::Forge, kForge, "1.20.1-forge"},
        {forge::Kind::NeoForge, R"({"game":"1.20.1","loader":"neoforge","loader_version":"21.1.5"})",
         "1.20.1-neoforge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        Env env;
        env.version_libraries = {env.natives_library("libloader.so")};
        env.installer(c.kind, c.kind == forge::Kind::Forge ? "47.1.0" : "21.1.5", json::Value::array());
        std::vector<std::string> expected = env.fv.native_files;
        expected.push_back("libloader.so");
        std::sort(expected.begin(), expected.end());

        const fs::path natives = env.root / "instances" / c.dir / "natives";
        auto first = env.run("install", c.spec);
        ASSERT_TRUE(first.ok) << first.text;
        EXPECT_EQ(json::parse(first.text)["failures"].size(), 0u) << first.text;
        EXPECT_EQ(testutil::dir_names(natives), expected);
        EXPECT_EQ(testutil::read_file(natives / "libloader.so"), "native");
        // Fetched with the size its document declares, which bounds what its download may take.
        const json::Value& archive = env.version_libraries[0]["downloads"]["classifiers"]["natives-linux"];
        auto journalled = db::locked(env.app->db, [&](db::Connection& conn) {
            auto st = conn.prepare("SELECT size FROM downloads WHERE url = ?1");
            st.bind(1, archive["url"].get<std::string>());
            return st.step() ? st.opt_int64(0) : std::nullopt;
        });
        EXPECT_EQ(journalled, archive["size"].get<int64_t>());

        auto second = env.run("install", c.spec);
        ASSERT_TRUE(second.ok) << second.text;
        EXPECT_EQ(json::parse(second.text)["fetched"], 0) << second.text;
        EXPECT_EQ(testutil::dir_names(natives), expected);
    }
}

// ---- the loader's own jars and the log configuration, on installers of each era ----

namespace {

// The publisher's logging entry of the game versions that ship log4j 2.
json::Value publisher_logging() {
    return json::parse(R"({"client": {"argument": "-Dlog4j.configurationFile=${path}",
        "file": {"id": "client-1.12.xml", "sha1": "bd65e7d2e3c237be76cfbef4c2405033d7f91521", "size": 888,
                 "url": "https://piston-data.mojang.com/v1/objects/bd65e7d2e3c237be76cfbef4c2405033d7f91521/client-1.12.xml"},
        "type": "log4j2-xml"}})");
}

// A library the installer carries under "maven/" alone, named by coordinate with an empty URL, as
// Forge's own build writes it.
json::Value embedded_library(const std::string& coordinate, const std::string& bytes) {
    std::string path = *version::maven_path(coordinate);
    return {{"name", coordinate},
            {"downloads",
             {{"artifact", {{"path", path}, {"url", ""}, {"sha1", digest::sha1_hex(bytes)}, {"size", bytes.size()}}}}}};
}

// One era of Forge installer.
struct Era {
    std::string name;
    std::string game;
    std::string build;
    bool legacy;      // the game's document has "minecraftArguments" alone
    bool processors;  // the profile lists client processors
    bool client_jar;  // a processor writes the ":client" jar that the version lists (1.17 on)
};

const std::string kForgeBytes = "forge jar bytes";
const std::string kUniversalBytes = "universal jar bytes";

// The game's document as the publisher writes it for `era`, with the log4j fix.
Env::Edit game_document(const Era& era) {
    return [era](json::Value& v) {
        v["logging"] = publisher_logging();
        if (era.legacy) {
            v["minecraftArguments"] = "--username ${auth_player_name} --version ${version_name}";
        } else {
            v["arguments"] = json::parse(R"({"game": ["--username", "${auth_player_name}"],
                "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]})");
        }
    };
}

// The installer of `era`: Forge's jar (and the profile's universal one) under "maven/" only, with
// empty URLs; "logging": {} in its version; client processors that read the universal jar from the
// libraries directory; from 1.17 on, one that writes the ":client" jar the version lists.
void forge_installer(Env& env, const Era& era, bool jar_in_tree = true) {
    const std::string base = "net.minecraftforge:forge:" + era.game + "-" + era.build;
    const std::string tree = "maven/" + *version::maven_path(base);
    if (jar_in_tree && !era.client_jar) env.members.push_back({tree, kForgeBytes});
    env.members.push_back({"maven/" + *version::maven_path(base + ":universal"), kUniversalBytes});
    env.profile_libraries = {embedded_library(base + ":universal", kUniversalBytes)};
    const std::string listed = era.client_jar ? base + ":client" : base;
    env.version_libraries = {embedded_library(listed, kForgeBytes)};
    env.edit_installer_version = [era](json::Value& v) {
        v["logging"] = json::Value::object();
        if (era.legacy) {
            v["minecraftArguments"] =
                "--username ${auth_player_name} --version ${version_name} --tweakClass "
                "net.minecraftforge.fml.common.launcher.FMLTweaker";
        } else {
            v["arguments"] = {{"game", {"--launchTarget", "fmlclient", "--fml.forgeVersion", era.build}}};
        }
    };
    json::Value processors = json::Value::array();
    if (era.processors) {
        processors = two_client_processors();
        processors.push_back({{"jar", "test:b:1"},
                              {"args", {"[" + base + ":universal]", "{ROOT}/universal-copy"}},
                              {"outputs", {{"{ROOT}/universal-copy", digest::sha1_hex(kUniversalBytes)}}}});
        if (era.client_jar) {
            processors.push_back({{"jar", "test:a:1"},
                                  {"sides", {"client"}},
                                  {"args", {"[" + listed + "]", kForgeBytes}},
                                  {"outputs", {{"[" + listed + "]", digest::sha1_hex(kForgeBytes)}}}});
        }
    }
    env.installer(forge::Kind::Forge, era.build, processors);
}

const Era kEras[] = {
    {"1.12.2", "1.12.2", "14.23.5.2860", true, false, false},
    {"1.16.5", "1.16.5", "36.2.39", false, true, false},
    {"1.18.2", "1.18.2", "40.2.0", false, true, true},
};

std::string forge_spec(const Era& era) { return fmt::format(R"({{"game":"{}","loader":"forge"}})", era.game); }

}  // namespace

// Forge's jar reaches the libraries directory whatever the processors: the game's classpath holds
// it, in the version's order, and the game starts with the launcher's log configuration although
// Forge's version names an empty "logging".
TEST(ForgeInstall, EveryEraStartsWithForgeOnItsClasspath) {
    for (const Era& era : kEras) {
        SCOPED_TRACE(era.name);
        Env env(game_document(era), era.game);
        forge_installer(env, era);
        auto a = env.run("install", forge_spec(era));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(json::parse(a.text)["failures"], json::Value::array()) << a.text;
        const fs::path libs = env.inst() / "libraries";
        const std::string base = "net.minecraftforge:forge:" + era.game + "-" + era.build;
        const fs::path forge_jar = libs / *version::maven_path(era.client_jar ? base + ":client" : base);
        EXPECT_EQ(testutil::read_file(forge_jar), kForgeBytes);
        EXPECT_EQ(env.run("is_installed", forge_spec(era)).text, "true");

        const Spec spec = json::from_text<Spec>(forge_spec(era));
        auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), launch::LaunchOptions::defaults());
        auto cp = std::find(args.begin(), args.end(), "-cp");
        ASSERT_NE(cp, args.end());
        ASSERT_NE(cp + 1, args.end());
        // The installer version's libraries (Forge's jar among them), the game's from the store; the
        // client jar only where nothing processes it; the profile's extra entry last.
        std::vector<std::string> want = {(libs / "test/c/1/c-1.jar").string(), forge_jar.string()};
        for (const auto& url : env.fv.library_urls)
            if (url.find("natives") == std::string::npos)
                want.push_back(env.app->fetcher.store.path_for(url)->string());
        if (!era.processors) want.push_back(env.app->fetcher.store.path_for(env.fv.client_url)->string());
        want.push_back((libs / "test/a/1/a-1.jar").string());
        std::string joined;
        for (const auto& entry : want) joined += (joined.empty() ? "" : ":") + entry;
        EXPECT_EQ(cp[1], joined);
        const std::string config = launch::log_config_path(env.app->root).string();
        EXPECT_NE(std::find(args.begin(), args.end(), "-Dlog4j.configurationFile=" + config), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), "-Dlog4j2.formatMsgNoLookups=true"), args.end());

        // The jar gone from the libraries directory: the instance no longer reads as installed.
        fs::remove(forge_jar);
        EXPECT_EQ(env.app->first_missing_library(spec, env.app->resolve(spec)),
                  era.client_jar ? base + ":client" : base);
        EXPECT_EQ(env.run("is_installed", forge_spec(era)).text, "false");
    }
}

// A jar the game needs that neither the installer, a download nor a processor gives fails the
// install by its coordinate, before the record: never an install that starts without Forge.
TEST(ForgeInstall, AForgeJarNoOneProvidesFailsTheInstall) {
    for (const Era& era : {kEras[0], kEras[1]}) {
        SCOPED_TRACE(era.name);
        Env env(game_document(era), era.game);
        forge_installer(env, era, false);
        auto a = env.run("install", forge_spec(era));
        EXPECT_FALSE(a.ok) << a.text;
        EXPECT_EQ(a.text, fmt::format("forge {0} is incomplete: no copy of net.minecraftforge:forge:{1}-{0} came with "
                                      "the installer, a download or a processor",
                                      era.build, era.game));
        EXPECT_FALSE(fs::exists(env.inst() / "forge-setup.json"));
        EXPECT_EQ(env.run("is_installed", forge_spec(era)).text, "false");
    }
}

// ---- the jars the loader reads from its libraries folder, and the installer's own copies ----

namespace {

// An installer of one loader line as its publisher builds it: the loader's ":universal" jar listed
// by the profile with an empty URL and carried under "maven/" alone; 1.16.5 with the loader's jar
// in the tree too, later lines with the ":client" jar listed and a module path ("-p") and
// "-DlegacyClassPath" below ${library_directory}. Its processors write, by coordinate in the
// libraries folder, the patched ":client" jar (a declared output with its hash), the game's
// "extra" jar (declared, no hash: the extra classpath entry) and its "srg" jar (named in the
// arguments alone); the loader's own jars that it finds there by coordinate have a download.
struct Shape {
    std::string name;
    forge::Kind kind;
    std::string game;
    std::string build;
    std::string base;  // the loader's own coordinate, without a classifier
    bool module_path;
    std::string game_jars;                 // the coordinate of the game's jars the processors write, no classifier
    std::vector<std::string> loader_jars;  // downloaded libraries the loader opens in its libraries folder
};

const Shape kShapes[] = {
    {"1.16.5",
     forge::Kind::Forge,
     "1.16.5",
     "36.2.39",
     "net.minecraftforge:forge:1.16.5-36.2.39",
     false,
     "net.minecraft:client:1.16.5-20210115.111550",
     {}},
    {"1.20.1",
     forge::Kind::Forge,
     "1.20.1",
     "47.3.0",
     "net.minecraftforge:forge:1.20.1-47.3.0",
     true,
     "net.minecraft:client:1.20.1-20230612.114412",
     {"net.minecraftforge:fmlcore:1.20.1-47.3.0", "net.minecraftforge:javafmllanguage:1.20.1-47.3.0",
      "net.minecraftforge:lowcodelanguage:1.20.1-47.3.0", "net.minecraftforge:mclanguage:1.20.1-47.3.0"}},
    {"NeoForge 21.1",
     forge::Kind::NeoForge,
     "1.21.1",
     "21.1.77",
     "net.neoforged:neoforge:21.1.77",
     true,
     "net.minecraft:client:1.21.1-20240808.144430",
     {"net.neoforged.fancymodloader:loader:4.0.24"}},
};

const std::string kBootstrap = "cpw.mods:bootstraplauncher:1.1.2";
const std::string kSecureJars = "cpw.mods:securejarhandler:2.1.10";
const std::string kLoaderCore = "net.minecraftforge:fmlloader:1.20.1-47.3.0";

std::string shape_spec(const Shape& s) {
    if (s.kind == forge::Kind::Forge) return fmt::format(R"({{"game":"{}","loader":"forge"}})", s.game);
    return fmt::format(R"({{"game":"{}","loader":"neoforge","loader_version":"{}"}})", s.game, s.build);
}

fs::path shape_dir(const Env& env, const Shape& s) {
    return env.root / "instances" / (s.game + "-" + std::string(forge::kind_word(s.kind)));
}

std::string in_libraries(const std::string& coordinate) {
    return "${library_directory}/" + *version::maven_path(coordinate);
}

Env::Edit shape_game_document() {
    return [](json::Value& v) {
        v["logging"] = publisher_logging();
        v["arguments"] = json::parse(R"({"game": ["--username", "${auth_player_name}"],
            "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]})");
    };
}

// The game's own library that a module path names too: the game's document lists it, from the store.
std::string game_library(Env& env, const Shape& s) { return env.app->vanilla_version(s.game).libraries.back().name; }

// Builds and serves the installer of `s`; `universal` is what its tree carries for the universal jar
// (none: nothing).
void shape_installer(Env& env, const Shape& s, const std::optional<std::string>& universal = kUniversalBytes) {
    const std::string universal_name = s.base + ":universal";
    if (universal) env.members.push_back({"maven/" + *version::maven_path(universal_name), *universal});
    env.profile_libraries = {embedded_library(universal_name, kUniversalBytes)};
    const std::string listed = s.module_path ? s.base + ":client" : s.base;
    if (!s.module_path) env.members.push_back({"maven/" + *version::maven_path(listed), kForgeBytes});
    env.version_libraries = {embedded_library(listed, kForgeBytes)};
    json::Value jvm = json::Value::array();
    if (s.module_path) {
        for (const auto& c : {kBootstrap, kSecureJars, kLoaderCore})
            env.version_libraries.push_back(env.library_named(c, "bytes of " + c));
        jvm = {"-p",
               in_libraries(kBootstrap) + "${classpath_separator}" + in_libraries(kSecureJars) +
                   "${classpath_separator}" + in_libraries(game_library(env, s)),
               "--add-modules",
               "ALL-MODULE-PATH",
               "-DlegacyClassPath=" + in_libraries(kLoaderCore),
               "-DlibraryDirectory=${library_directory}"};
    }
    const std::string build = s.build;
    env.edit_installer_version = [jvm, build](json::Value& v) {
        v["logging"] = json::Value::object();
        v["arguments"] = {{"game", {"--launchTarget", "forgeclient", "--fml.forgeVersion", build}}, {"jvm", jvm}};
    };
    for (const auto& c : s.loader_jars) env.version_libraries.push_back(env.library_named(c, "bytes of " + c));
    env.data = {{"PATCHED", {{"client", "[" + s.base + ":client]"}}},
                {"MC_EXTRA", {{"client", "[" + s.game_jars + ":extra]"}}},
                {"MC_SRG", {{"client", "[" + s.game_jars + ":srg]"}}}};
    json::Value processors = two_client_processors();
    auto writes = [&](const std::string& file, const std::string& bytes, const json::Value& outputs) {
        processors.push_back(
            {{"jar", "test:a:1"}, {"sides", {"client"}}, {"args", {file, bytes}}, {"outputs", outputs}});
    };
    writes("{MC_EXTRA}", "extra bytes", {{"{MC_EXTRA}", ""}});
    writes("{MC_SRG}", "srg bytes", json::Value::object());
    writes("{PATCHED}", kForgeBytes, {{"{PATCHED}", digest::sha1_hex(kForgeBytes)}});
    env.installer(s.kind, s.build, processors);
}

}  // namespace

// The loader reads its universal jar, and the game its module path, from the instance's libraries
// folder: an installer that does not carry the universal jar fails by its coordinate, and a good
// install with any of those jars gone reads as not installed, even while the store holds a copy.
TEST(ForgeInstall, AJarTheLoaderReadsFromItsLibrariesFolderIsNeededThere) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const std::string word(forge::kind_word(s.kind));
        const std::string universal = s.base + ":universal";
        {
            Env env(shape_game_document(), s.game);
            shape_installer(env, s, std::nullopt);
            auto a = env.run("install", shape_spec(s));
            EXPECT_FALSE(a.ok) << a.text;
            EXPECT_EQ(a.text, fmt::format("{} {} is incomplete: no copy of {} came with the installer, a download or "
                                          "a processor",
                                          word, s.build, universal));
            EXPECT_FALSE(fs::exists(shape_dir(env, s) / "forge-setup.json"));
            EXPECT_EQ(env.run("is_installed", shape_spec(s)).text, "false");
        }

        Env env(shape_game_document(), s.game);
        shape_installer(env, s);
        auto a = env.run("install", shape_spec(s));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(json::parse(a.text)["failures"], json::Value::array()) << a.text;
        ASSERT_EQ(env.run("is_installed", shape_spec(s)).text, "true");
        const fs::path libs = shape_dir(env, s) / "libraries";
        const Spec spec = json::from_text<Spec>(shape_spec(s));

        std::vector<std::string> needed = {universal, s.base + ":client", s.game_jars + ":srg", s.game_jars + ":extra"};
        needed.insert(needed.end(), s.loader_jars.begin(), s.loader_jars.end());
        if (s.module_path) {
            needed.insert(needed.end(), {kBootstrap, game_library(env, s), kLoaderCore});
            // The module path names the instance's own copies, and each is there.
            auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), [&] {
                auto o = launch::LaunchOptions::defaults();
                o.library_dir = libs;
                return o;
            }());
            auto p = std::find(args.begin(), args.end(), "-p");
            ASSERT_NE(p, args.end());
            ASSERT_NE(p + 1, args.end());
            EXPECT_EQ(p[1], fmt::format("{}/{}:{}/{}:{}/{}", libs.string(), *version::maven_path(kBootstrap),
                                        libs.string(), *version::maven_path(kSecureJars), libs.string(),
                                        *version::maven_path(game_library(env, s))));
        }
        // Gone, or a folder or a dangling link in its place.
        const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> instead = {
            {"nothing", [](const fs::path&) {}},
            {"a folder", [](const fs::path& jar) { fs::create_directories(jar / "x"); }},
            {"a dangling link", [](const fs::path& jar) { fs::create_symlink(jar.string() + ".nowhere", jar); }},
        };
        for (const auto& coordinate : needed) {
            SCOPED_TRACE(coordinate);
            const fs::path jar = libs / *version::maven_path(coordinate);
            ASSERT_TRUE(fs::is_regular_file(jar));
            for (const auto& [what, put] : instead) {
                SCOPED_TRACE(what);
                fs::rename(jar, jar.string() + ".away");
                put(jar);
                EXPECT_EQ(env.app->first_missing_library(spec, env.app->resolve(spec)), coordinate);
                EXPECT_EQ(env.run("is_installed", shape_spec(s)).text, "false");
                fs::remove_all(jar);
                fs::rename(jar.string() + ".away", jar);
                EXPECT_EQ(env.run("is_installed", shape_spec(s)).text, "true");
            }
        }
    }
}

// A copy in the libraries folder of a library listed with a SHA-1 is held to it by every install: a
// copy with the listed bytes stays (its hash kept beside it, so the next install need not read it
// again), one of the listed size with other bytes is replaced by the store's file, also when it
// was written over in place and its modification time put back.
TEST(ForgeInstall, ADamagedCopyInTheLibrariesFolderIsReplaced) {
    const Shape& s = kShapes[1];
    const std::string coordinate = s.loader_jars.front();
    const std::string bytes = "bytes of " + coordinate;
    const std::string damaged(bytes.size(), 'x');
    Env env(shape_game_document(), s.game);
    shape_installer(env, s);
    ASSERT_TRUE(env.run("install", shape_spec(s)).ok);
    const fs::path libs = shape_dir(env, s) / "libraries";
    const fs::path jar = libs / *version::maven_path(coordinate);
    const fs::path stored = *env.app->fetcher.store.path_for(
        fmt::format("https://{}/{}", mirror::hosts::forge_maven, *version::maven_path(coordinate)));
    ASSERT_TRUE(fs::equivalent(jar, stored));
    const Spec spec = json::from_text<Spec>(shape_spec(s));
    auto reinstall = [&] {
        auto a = env.run("install", shape_spec(s));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(json::parse(a.text)["failures"], json::Value::array()) << a.text;
    };

    // A copy of its own with the listed bytes stays, and its hash is kept by its identity.
    fs::remove(jar);
    testutil::write_file(jar, bytes);
    const auto copy = testutil::inode(jar);
    reinstall();
    EXPECT_EQ(testutil::inode(jar), copy);
    const std::string kept = testutil::read_file(libs / ".nuvra-checked");
    EXPECT_NE(kept.find(fmt::format("{} {} {} {} ", digest::sha1_hex(bytes), copy.dev, copy.ino, bytes.size())),
              std::string::npos)
        << kept;

    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a new file of the listed size",
         [&] {
             fs::remove(jar);
             testutil::write_file(jar, damaged);
         }},
        {"the kept copy written over in place, its modification time put back",
         [&] {
             fs::remove(jar);
             testutil::write_file(jar, bytes);
             reinstall();  // kept, its hash recorded
             const auto mtime = fs::last_write_time(jar);
             {
                 std::ofstream out(jar, std::ios::in | std::ios::out | std::ios::binary);
                 out << damaged;
             }
             fs::last_write_time(jar, mtime);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        ASSERT_EQ(testutil::read_file(jar), damaged);
        reinstall();
        EXPECT_EQ(testutil::read_file(jar), bytes);
        EXPECT_TRUE(fs::equivalent(jar, stored));
        EXPECT_EQ(testutil::read_file(stored), bytes);
        auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), launch::LaunchOptions::defaults());
        auto cp = std::find(args.begin(), args.end(), "-cp");
        ASSERT_NE(cp, args.end());
        ASSERT_NE(cp + 1, args.end());
        EXPECT_NE(cp[1].find(jar.string()), std::string::npos) << cp[1];
    }
}

// A copy from the installer's "maven/" tree of a library listed with a SHA-1 is taken only with
// those bytes: other bytes fail the install by the coordinate and never reach the libraries folder,
// and a copy that was downloaded and verified is never replaced.
TEST(ForgeInstall, TheInstallersCopiesAreHeldToTheirListedHash) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        Env env(shape_game_document(), s.game);
        shape_installer(env, s, "tampered universal bytes");
        auto a = env.run("install", shape_spec(s));
        EXPECT_FALSE(a.ok) << a.text;
        EXPECT_EQ(a.text,
                  fmt::format("the installer's copy of {}:universal does not match its listed SHA-1: "
                              "expected {}, got {}",
                              s.base, digest::sha1_hex(kUniversalBytes), digest::sha1_hex("tampered universal bytes")));
        const fs::path libs = shape_dir(env, s) / "libraries";
        EXPECT_FALSE(fs::exists(libs / *version::maven_path(s.base + ":universal")));
        EXPECT_FALSE(fs::exists(shape_dir(env, s) / "forge-setup.json"));
        EXPECT_EQ(env.run("is_installed", shape_spec(s)).text, "false");
    }

    // The downloaded, verified "test:c:1" beside another copy in the tree, with processors (the
    // listed copies) and without (the whole tree).
    for (bool processors : {true, false}) {
        SCOPED_TRACE(processors ? "processors" : "no processors");
        Env env(shape_game_document());
        env.members = {{"maven/test/c/1/c-1.jar", "unchecked copy"}};
        env.installer(forge::Kind::Forge, "47.1.0", processors ? two_client_processors() : json::Value::array());
        auto a = env.run("install", kForge);
        ASSERT_TRUE(a.ok) << a.text;
        const fs::path jar = env.inst() / "libraries/test/c/1/c-1.jar";
        EXPECT_EQ(testutil::read_file(jar), "loader library bytes");
        EXPECT_TRUE(fs::equivalent(jar, *env.app->fetcher.store.path_for(maven_url("c"))));
        const Spec spec = json::from_text<Spec>(kForge);
        auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), launch::LaunchOptions::defaults());
        auto cp = std::find(args.begin(), args.end(), "-cp");
        ASSERT_NE(cp, args.end());
        ASSERT_NE(cp + 1, args.end());
        EXPECT_TRUE(cp[1].starts_with(jar.string() + ":")) << cp[1];
    }
}

// The instance's libraries folder, the folders in it, the hashes kept there, the installer's
// members copied out for the processors and what the processors write are the launcher's own: a wrong kind at one, put there after an install, is replaced by the next, which passes and
// writes nothing outside.
TEST(ForgeInstall, WrongKindsInTheLibrariesFolderAreReplaced) {
    struct Entry {
        std::string rel;  // below the instance folder
        bool folder;
    };
    const std::vector<Entry> entries = {
        {"libraries", true},
        {"libraries/test", true},
        {"libraries/.nuvra-checked", false},
        {"scratch", true},
        {"scratch/data_client.txt", false},
        {"out-a.txt", false},
    };
    testutil::with_descriptor_limit(256, [&](size_t limit) {
        for (const Entry& entry : entries) {
            for (const testutil::WrongKind& kind : testutil::wrong_kinds()) {
                if (entry.folder ? kind.folder : std::string_view(kind.name) == "a file") continue;
                SCOPED_TRACE(fmt::format("{} at {}", kind.name, entry.rel));
                Env env;
                env.installer(forge::Kind::Forge, "47.1.0", two_client_processors());
                testutil::TempDir tmp;
                const fs::path outside = tmp / "outside";
                testutil::make_outside(outside);
                auto a = env.run("install", kForge);
                ASSERT_TRUE(a.ok) << a.text;
                const fs::path at = env.inst() / entry.rel;
                ASSERT_TRUE(fsutil::remove_tree(at));
                kind.make(at, outside, limit + 64);

                a = env.run("install", kForge);
                EXPECT_TRUE(a.ok) << a.text;
                EXPECT_EQ(fs::symlink_status(at).type(), entry.folder ? fs::file_type::directory : fs::file_type::regular);
                EXPECT_TRUE(fs::equivalent(env.inst() / "libraries/test/c/1/c-1.jar",
                                           *env.app->fetcher.store.path_for(maven_url("c"))));
                EXPECT_EQ(testutil::dir_names(outside), (std::vector<std::string>{"fifo", "file"}));
                EXPECT_EQ(testutil::read_file(outside / "file"), "theirs");
            }
        }
    });
}

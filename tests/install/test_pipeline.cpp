// The install pipeline and the install and installed-check commands, against a fake mirror that
// serves a version made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/fsutil.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/db.hpp"
#include "db_gate.hpp"
#include "download/mirror.hpp"
#include "download/store.hpp"
#include "driver_process.hpp"
#include "fake_game.hpp"
#include "install/pipeline.hpp"
#include "install/resolve.hpp"
#include "launch/command.hpp"
#include "launch/options.hpp"
#include "mirror_env.hpp"
#include "no_main.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testutil::Driver;
using testutil::FakeRoute;
using testutil::Holder;
using testutil::kRunLimit;
using testutil::last_event;
using testutil::Lease;
using testutil::progress_events;
using testutil::saw_waiting;
using testutil::with_wait_limit;
namespace fs = std::filesystem;

namespace {

using testutil::NoMain;

class Recorder : public commands::EventSink {
  public:
    void emit(std::string_view name, std::string payload) override {
        json::Value value = json::parse(payload);
        if (on_emit) on_emit(name, value);
        std::lock_guard lk(mu);
        events.emplace_back(std::string(name), std::move(value));
    }
    std::vector<json::Value> named(const std::string& name) {
        std::lock_guard lk(mu);
        std::vector<json::Value> out;
        for (const auto& [n, p] : events) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
    void clear() {
        std::lock_guard lk(mu);
        events.clear();
    }
    std::mutex mu;
    std::vector<std::pair<std::string, json::Value>> events;
    // Sees each event as it is sent, on the sender's thread; set before the run.
    std::function<void(std::string_view, const json::Value&)> on_emit;
};

struct Env : testutil::MirrorEnv {
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    commands::Dispatcher dispatcher{{events, nullptr, std::make_shared<NoMain>()}};

    explicit Env(const testutil::FakeVersionShape& shape = {}) : MirrorEnv(shape) {
        auto launcher = std::make_shared<commands::Launcher>();
        launcher->app = app.app;
        dispatcher.manage(launcher);
    }
    commands::Answer run(const std::string& name, const std::string& args) {
        return dispatcher.run_row(*commands::find(name), json::parse(args));
    }
    commands::Answer install(const std::string& spec = R"({"game":"1.20.1"})") {
        return run("install", fmt::format(R"({{"spec":{}}})", spec));
    }
    std::string installed(const std::string& spec = R"({"game":"1.20.1"})") {
        auto a = run("is_installed", fmt::format(R"({{"spec":{}}})", spec));
        return a.ok ? a.text : "error: " + a.text;
    }
    fs::path store_file(const std::string& url) const { return *app->fetcher.store.path_for(url); }
};

}  // namespace

TEST(Install, OneBatchThenLayoutAndAReinstallFetchesNothing) {
    Env env;
    EXPECT_EQ(env.installed(), "false");
    auto a = env.install();
    ASSERT_TRUE(a.ok) << a.text;
    const size_t distinct = env.fv.batch_urls().size();
    ASSERT_EQ(distinct, 4u + 1u + 19u);  // libraries with the natives archive, client, objects (two share)

    auto done = env.events->named("install:done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(json::parse(a.text), done.back());
    EXPECT_EQ(a.text, fmt::format(R"({{"cached":0,"fetched":{},"bytes":{},"failures":[]}})", distinct, env.fv.bytes));
    // Progress: "total" counts the batch's distinct URLs (the index is not among them).
    auto progress = env.events->named("install:progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["total"], distinct);
    EXPECT_EQ(progress.back()["done"], distinct);
    EXPECT_EQ(progress.back()["failed"], 0);
    EXPECT_EQ(env.events->events.back().first, "install:done");

    // The layout: instance directory, natives, shared assets hard-linked from the store.
    fs::path dir = env.root / "instances" / "1.20.1";
    EXPECT_EQ(testutil::dir_names(dir / "natives"), env.fv.native_files);
    for (const auto& url : env.fv.object_urls) {
        std::string hash = url.substr(url.size() - 40);
        fs::path object = env.root / "assets" / "objects" / hash.substr(0, 2) / hash;
        EXPECT_TRUE(fs::equivalent(object, env.store_file(url))) << url;
    }
    EXPECT_TRUE(fs::is_regular_file(env.root / "assets" / "indexes" / "8.json"));
    EXPECT_EQ(env.installed(), "true");

    // Again: everything is in the store.
    env.events->clear();
    env.server.clear_log();
    auto again = env.install();
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.text, fmt::format(R"({{"cached":{},"fetched":0,"bytes":0,"failures":[]}})", distinct));
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_EQ(json::parse(again.text), env.events->named("install:done").back());

    std::filesystem::remove_all(dir);
    EXPECT_EQ(env.installed(), "false");
}

// On an honest document the bar only moves forward: every file of the batch carries the size the
// document declares (libraries and their natives archive too), so the byte total stands from the
// first event and the fraction never falls back. Files are checked and committed after their bytes
// are in: with the commits held back (the test holds the database once the batch has begun, until
// every byte has arrived) the bar still waits for the last file before it is full, once.
TEST(Install, ProgressOnlyGrowsAndIsFullOnceAtTheEnd) {
    Env env(testutil::FakeVersionShape{.libraries = 6});
    testutil::DbGate gate(env.app->db);
    bool closed = false, held_while_all_in = false;
    env.events->on_emit = [&](std::string_view name, const json::Value& p) {
        if (name != "install:progress") return;
        if (!std::exchange(closed, true)) EXPECT_TRUE(gate.close());
        if (p["done"] == 0 && p["bytes"].get<uint64_t>() + 1 >= env.fv.bytes) {
            held_while_all_in = true;
            gate.open();
        }
    };
    auto a = env.install();
    gate.open();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(held_while_all_in);
    const uint64_t files = env.fv.batch_urls().size();
    auto progress = env.events->named("install:progress");
    ASSERT_FALSE(progress.empty());
    uint64_t bytes = 0, done = 0;
    size_t full = 0;
    for (size_t i = 0; i < progress.size(); ++i) {
        const auto& p = progress[i];
        SCOPED_TRACE(fmt::format("event {} of {}: {}", i + 1, progress.size(), json::dump(p)));
        EXPECT_EQ(p["total_bytes"], env.fv.bytes);
        EXPECT_EQ(p["total"], files);
        EXPECT_GE(p["bytes"].get<uint64_t>(), bytes);
        EXPECT_GE(p["done"].get<uint64_t>(), done);
        bytes = p["bytes"].get<uint64_t>();
        done = p["done"].get<uint64_t>();
        if (bytes >= env.fv.bytes) ++full;
        if (done < files) EXPECT_LT(bytes, env.fv.bytes);
    }
    EXPECT_EQ(full, 1u);
    EXPECT_EQ(bytes, env.fv.bytes);
    EXPECT_EQ(done, files);
}

// Asset objects are links to the store's files, so damage to one is damage to the tree: a reinstall
// downloads the object again and the tree gets the new file, not the damaged one.
TEST(Install, AReinstallRepairsTheAssetTree) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& stored, const fs::path& laid_out)> damage;
        uint64_t fetched;
    };
    auto in_place = [](const fs::path& p, const std::function<void(std::string&)>& edit) {
        std::string bytes = testutil::read_file(p);
        edit(bytes);
        const auto when = fs::last_write_time(p);
        {
            std::ofstream out(p, std::ios::binary | std::ios::in | std::ios::out);  // the same inode
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        if (bytes.size() < fs::file_size(p)) fs::resize_file(p, bytes.size());
        fs::last_write_time(p, when + std::chrono::seconds(1));
    };
    const Case cases[] = {
        {"the store's object changed in place",
         [&](const fs::path& stored, const fs::path&) { in_place(stored, [](std::string& b) { b[0] ^= 0x5a; }); }, 1},
        {"the store's object cut short in place",
         [&](const fs::path& stored, const fs::path&) { in_place(stored, [](std::string& b) { b.resize(3); }); }, 1},
        {"another file at the object's name",
         [](const fs::path&, const fs::path& laid_out) {
             fs::remove(laid_out);
             testutil::write_file(laid_out, "something else");
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        ASSERT_TRUE(env.install().ok);
        const std::string& url = env.fv.object_urls[3];
        const std::string hash = url.substr(url.size() - 40);
        const fs::path laid_out = env.root / "assets" / "objects" / hash.substr(0, 2) / hash;
        ASSERT_TRUE(fs::equivalent(laid_out, env.store_file(url)));
        c.damage(env.store_file(url), laid_out);
        ASSERT_NE(digest::file_hex(laid_out), hash);

        auto again = env.install();
        ASSERT_TRUE(again.ok) << again.text;
        EXPECT_EQ(json::parse(again.text)["fetched"], c.fetched) << again.text;
        EXPECT_EQ(json::parse(again.text)["failures"].size(), 0u) << again.text;
        EXPECT_EQ(digest::file_hex(env.store_file(url)), hash);
        EXPECT_EQ(digest::file_hex(laid_out), hash);
        EXPECT_TRUE(fs::equivalent(laid_out, env.store_file(url)));
        EXPECT_EQ(env.installed(), "true");
    }
}

// Old game versions read their assets by name, from the folder their command line names: an index
// that says "virtual" (1.6 to 1.7.2) gets the named tree where ${game_assets} points, one that says
// "map_to_resources" (before 1.6) gets it in the game directory's "resources".
TEST(Install, OldVersionsFindTheirAssetsByName) {
    struct Case {
        const char* game;
        const char* index_id;
        const char* flag;
        bool in_resources;  // else under the folder the command line's --assetsDir names
    };
    const Case cases[] = {
        {"1.7.2", "legacy", "virtual", false},
        {"1.5.2", "pre-1.6", "map_to_resources", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.game);
        testutil::FakeVersionShape shape;
        shape.id = c.game;
        shape.objects = 4;
        shape.edit_index = [&](json::Value& index) { index[c.flag] = true; };
        shape.edit_version = [&](json::Value& v) {
            v["assets"] = c.index_id;
            v["assetIndex"]["id"] = c.index_id;
            v["minecraftArguments"] =
                "--username ${auth_player_name} --session ${auth_session} --version ${version_name} "
                "--gameDir ${game_directory} --assetsDir ${game_assets}";
        };
        Env env(shape);
        const std::string spec = fmt::format(R"({{"game":"{}"}})", c.game);
        auto a = env.install(spec);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(env.installed(spec), "true");

        const Spec parsed{c.game, std::nullopt, std::nullopt, std::nullopt};
        launch::LaunchOptions options = launch::LaunchOptions::defaults();
        const fs::path game_dir = env.app->instance_dir(parsed);
        options.game_dir = game_dir;
        auto args = install::command_for(*env.app.app, parsed, env.app->resolve(parsed), options);
        auto after = [&](const std::string& flag) {
            auto it = std::find(args.begin(), args.end(), flag);
            return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
        };
        ASSERT_EQ(after("--gameDir"), game_dir.string());
        const fs::path tree = c.in_resources ? game_dir / "resources" : fs::path(after("--assetsDir"));
        if (!c.in_resources) {
            EXPECT_EQ(tree, env.root / "assets" / "virtual" / "legacy");
        }
        for (size_t i = 0; i < 4; ++i) {
            // The last name is a second copy of the object before it.
            const std::string& url = env.fv.object_urls[std::min<size_t>(i, 2)];
            const fs::path named = tree / fmt::format("minecraft/sounds/s{:05}.ogg", i);
            EXPECT_TRUE(fs::is_regular_file(named)) << named;
            EXPECT_EQ(digest::file_hex(named), url.substr(url.size() - 40)) << named;
            EXPECT_TRUE(fs::equivalent(named, env.store_file(url))) << named;
        }
        EXPECT_EQ(fs::exists(env.root / "assets" / "virtual"), !c.in_resources);
        EXPECT_EQ(fs::exists(game_dir / "resources"), c.in_resources);
    }
}

// An asset folder that is a link to a folder shared with another program is left as it is: the
// install neither replaces nor adds a file there, and the objects it holds serve the game.
TEST(Install, ASharedAssetFolderIsLeftAsItIs) {
    struct Case {
        const char* name;
        const char* linked;  // below the data root
    };
    const Case cases[] = {{"the assets folder", "assets"}, {"the objects folder", "assets/objects"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        ASSERT_TRUE(env.install().ok);
        // The other program's tree: a copy of every object, each a file of its own.
        testutil::TempDir shared;
        const fs::path own = env.root / c.linked;
        fs::copy(own, shared.path(), fs::copy_options::recursive);
        fs::remove_all(own);
        fs::create_directory_symlink(shared.path(), own);
        std::map<fs::path, testutil::Inode> before;
        for (auto& e : fs::recursive_directory_iterator(shared.path())) before[e.path()] = testutil::inode(e.path());

        auto again = env.install();
        ASSERT_TRUE(again.ok) << again.text;
        EXPECT_EQ(env.installed(), "true");
        std::map<fs::path, testutil::Inode> after;
        for (auto& e : fs::recursive_directory_iterator(shared.path())) after[e.path()] = testutil::inode(e.path());
        EXPECT_EQ(after, before);
        EXPECT_TRUE(fs::is_symlink(own));
    }
}

TEST(Install, AFailedLibraryIsListedAndNoInstanceIsLeft) {
    Env env;
    const std::string& lib = env.fv.library_urls[2];
    fs::remove(env.fv.file_of(env.mirror.path(), lib));
    auto a = env.install();
    ASSERT_TRUE(a.ok) << a.text;
    auto answer = json::parse(a.text);
    ASSERT_EQ(answer["failures"].size(), 1u) << a.text;
    std::string failure = answer["failures"][0];
    EXPECT_TRUE(failure.starts_with(fmt::format("{}: all sources failed for {}: ", lib, lib))) << failure;
    EXPECT_EQ(answer["fetched"], env.fv.batch_urls().size() - 1);
    EXPECT_EQ(env.events->named("install:done").size(), 1u);
    EXPECT_EQ(json::parse(a.text), env.events->named("install:done").back());
    EXPECT_FALSE(fs::exists(env.root / "instances"));
    EXPECT_EQ(env.installed(), "false");
}

// The game's jar served past the size its document declares (its bytes and more after them): the
// file fails on its size, nothing of it stays in the store, and the progress never counts more than
// the document declares.
TEST(Install, AClientJarServedPastItsSizeFailsAndLeavesNothingInTheStore) {
    Env env;
    const std::string& url = env.fv.client_url;
    const std::string jar = testutil::read_file(env.fv.file_of(env.mirror.path(), url));
    const std::string longer = jar + std::string(200000, 'x');
    env.server.serve("/" + *mirror::mirror_path(url), longer);
    auto a = env.install();
    ASSERT_TRUE(a.ok) << a.text;
    auto answer = json::parse(a.text);
    ASSERT_EQ(answer["failures"].size(), 1u) << a.text;
    const fs::path stored = env.store_file(url);
    std::string failure = answer["failures"][0];
    EXPECT_NE(failure.find(fmt::format("{}: size mismatch for {}: expected {} bytes, the answer announces {}",
                                       env.server.base() + "/" + *mirror::mirror_path(url), stored.string(), jar.size(),
                                       longer.size())),
              std::string::npos)
        << failure;
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_FALSE(fs::exists(testutil::part_of(stored)));
    auto progress = env.events->named("install:progress");
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_LE(p["bytes"].get<uint64_t>(), env.fv.bytes) << json::dump(p);
    EXPECT_FALSE(fs::exists(env.root / "instances"));
}

// Documents that write a size of 0 for every file install as those with real sizes do; a file
// without a size, or of size 0, is held to the cap of its kind (a library to the cap of files, the
// asset index to the cap of documents), counted after decoding, and nothing of it stays.
TEST(Install, SizesOfZeroOrNoneAreHeldToTheCapOfTheirKind) {
    using Value = json::Value;
    const FakeRoute endless{.mode = FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20};
    const FakeRoute run_on{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(16) << 20, '{')};
    struct Case {
        const char* name;
        std::function<void(Value&, std::string& url)> edit_version;  // `url`: the file served as `body`
        bool zero_objects = false;
        std::optional<FakeRoute> body;
        std::string error;  // after "size mismatch for {store path}: "; empty: the install succeeds
    };
    const Case cases[] = {
        {"every size 0",
         [](Value& v, std::string&) {
             v["assetIndex"]["size"] = 0;
             v["downloads"]["client"]["size"] = 0;
             for (auto& lib : v["libraries"]) {
                 lib["downloads"]["artifact"]["size"] = 0;
                 if (lib["downloads"].contains("classifiers"))
                     for (auto& [k, c] : lib["downloads"]["classifiers"].items()) c["size"] = 0;
             }
         },
         true, std::nullopt, ""},
        {"a library without a size, endless",
         [](Value& v, std::string& url) {
             auto& a = v["libraries"][1]["downloads"]["artifact"];
             a.erase("size");
             url = a["url"];
         },
         false, endless, "expected at most 131072 bytes, got more"},
        {"a library of size 0, a gzip run-on",
         [](Value& v, std::string& url) {
             auto& a = v["libraries"][2]["downloads"]["artifact"];
             a["size"] = 0;
             url = a["url"];
         },
         false, run_on, "expected at most 131072 bytes, got more"},
        {"the asset index of size 0, endless",
         [](Value& v, std::string& url) {
             v["assetIndex"]["size"] = 0;
             url = v["assetIndex"]["url"];
         },
         false, endless, "expected at most 65536 bytes, got more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = std::make_shared<std::string>();
        testutil::FakeVersionShape shape;
        shape.edit_version = [&c, url](Value& v) { c.edit_version(v, *url); };
        if (c.zero_objects)
            shape.edit_index = [](Value& index) {
                for (auto& [name, o] : index["objects"].items()) o["size"] = 0;
            };
        Env env(shape);
        env.app->fetcher.options.file_cap = 128 * 1024;
        env.app->fetcher.options.document_cap = 64 * 1024;
        if (c.body) env.server.route("/" + *mirror::mirror_path(*url), *c.body);
        auto a = env.install();
        if (c.error.empty()) {
            EXPECT_TRUE(a.ok) << a.text;
            if (a.ok) EXPECT_EQ(json::parse(a.text)["failures"], Value::array()) << a.text;
            EXPECT_EQ(env.installed(), "true");
            continue;
        }
        const fs::path stored = env.store_file(*url);
        EXPECT_NE(a.text.find(fmt::format("size mismatch for {}: {}", stored.string(), c.error)), std::string::npos)
            << a.text;
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_FALSE(fs::exists(testutil::part_of(stored)));
        EXPECT_FALSE(fs::exists(env.root / "instances"));
    }
}

TEST(Install, Failures) {
    struct Case {
        std::string name;
        testutil::FakeVersionShape shape;
        std::string spec;
        std::string error;
    };
    testutil::FakeVersionShape no_index;
    no_index.edit_version = [](json::Value& v) { v.erase("assetIndex"); };
    testutil::FakeVersionShape array_objects;
    array_objects.edit_index = [](json::Value& i) {
        i["objects"] = json::Value::array({i["objects"].begin().value()});
    };
    testutil::FakeVersionShape no_objects;
    no_objects.edit_index = [](json::Value& i) { i.erase("objects"); };
    const std::vector<Case> cases = {
        {"no assetIndex", no_index, R"({"game":"1.20.1"})", "version has no assetIndex"},
        {"objects an array", array_objects, R"({"game":"1.20.1"})", "no objects"},
        {"no objects", no_objects, R"({"game":"1.20.1"})", "no objects"},
        {"unknown version", {}, R"({"game":"1.20.2"})", "1.20.2 is not a known version"},
        {"other letter case", {.id = "1.20.1-rc1"}, R"({"game":"1.20.1-RC1"})", "1.20.1-RC1 is not a known version"},
    };
    for (const auto& c : cases) {
        Env env(c.shape);
        auto a = env.install(c.spec);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.text, c.error) << c.name;
        EXPECT_TRUE(env.events->named("install:done").empty()) << c.name;
        // Nothing of the batch was downloaded.
        EXPECT_FALSE(fs::exists(env.root / "store" / "libraries")) << c.name;
    }
}

TEST(Install, AssetEntriesWithoutAUsableHashAreSkipped) {
    testutil::FakeVersionShape shape;
    shape.edit_index = [](json::Value& i) {
        auto& o = i["objects"];
        std::string h = o.begin().value()["hash"];
        o["z/short"] = {{"hash", h.substr(0, 39)}, {"size", 1}};
        o["z/one"] = {{"hash", "a"}, {"size", 1}};
        o["z/number"] = {{"hash", 7}, {"size", 1}};
        o["z/none"] = {{"size", 1}};
        o["z/climb"] = {{"hash", "../../../../../../../../../../../../etc/x"}};
        o["z/upper"] = {{"hash", std::string(40, 'G')}};
        o["z/negative-size"] = {{"hash", h}, {"size", -5}};
    };
    Env env(shape);
    auto a = env.install();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["fetched"], env.fv.batch_urls().size());
    EXPECT_EQ(env.events->named("install:progress").back()["total"], env.fv.batch_urls().size());
}

TEST(Install, FabricLibrariesComeInTheSameBatch) {
    Env env;
    const std::string jar = "fabric loader bytes";
    env.server.serve("/fabric-meta/v2/versions/loader/1.20.1",
                     R"([{"loader":{"version":"0.15.0-beta"}},{"loader":{"version":"0.14.21","stable":true}}])");
    env.server.serve("/fabric-meta/v2/versions/loader/1.20.1/0.14.21/profile/json",
                     R"({"id":"fabric-loader-0.14.21-1.20.1","inheritsFrom":"1.20.1",
                         "mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",
                         "libraries":[{"name":"net.fabricmc:fabric-loader:0.14.21","url":"https://maven.fabricmc.net/"}]})");
    env.server.serve("/maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar", jar);
    const std::string spec = R"({"game":"1.20.1","loader":"fabric"})";
    auto a = env.install(spec);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(json::parse(a.text)["fetched"], env.fv.batch_urls().size() + 1);
    EXPECT_EQ(
        testutil::read_file(env.root / "store" / "maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar"),
        jar);
    EXPECT_TRUE(fs::is_regular_file(env.root / "profiles" / "fabric-1.20.1-0.14.21.json"));
    EXPECT_EQ(env.installed(spec), "true");
    EXPECT_EQ(testutil::dir_names(env.root / "instances"), std::vector<std::string>{"1.20.1-fabric"});

    // The loader's jar gone from the store: not installed any more.
    fs::remove(env.root / "store" / "maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar");
    EXPECT_EQ(env.installed(spec), "false");
    EXPECT_EQ(env.installed(R"({"game":"1.20.1","loader":"forge"})"), "false");
    EXPECT_EQ(env.installed(R"({"game":"9.9"})"), "error: 9.9 is not a known version");
}

namespace {

// The fake version laid out as the publisher's documents of 1.14 to 1.18 are: each library first
// for osx alone in an older version (the natives library as a jar and again as natives, like
// LWJGL's 3.2.1 entries), then the one for every other system; arguments in the newer form.
testutil::FakeVersionShape osx_entries_first() {
    testutil::FakeVersionShape s;
    s.edit_version = [](json::Value& v) {
        const json::Value mac = json::parse(R"([{"action":"allow","os":{"name":"osx"}}])");
        const json::Value not_mac = json::parse(R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])");
        auto for_mac = [&](json::Value lib) {
            std::string name = lib["name"];
            lib["name"] = name.substr(0, name.rfind(':')) + ":0.9";
            std::string url = lib["downloads"]["artifact"]["url"];
            lib["downloads"]["artifact"]["url"] = url.substr(0, url.rfind('/')) + "/mac-0.9.jar";
            lib["rules"] = mac;
            return lib;
        };
        json::Value libs = json::Value::array();
        for (json::Value lib : v["libraries"]) {
            if (lib.contains("natives")) {
                json::Value plain = lib;
                plain.erase("natives");
                plain["downloads"].erase("classifiers");
                libs.push_back(for_mac(plain));
                json::Value natives = for_mac(lib);
                natives["natives"] = {{"osx", "natives-macos"}};
                natives["downloads"]["classifiers"] = json::Value::object();
                libs.push_back(natives);
            } else {
                libs.push_back(for_mac(lib));
            }
            lib["rules"] = not_mac;
            libs.push_back(lib);
        }
        v["libraries"] = libs;
        v["arguments"] = json::parse(R"({"game": ["--version", "${version_name}"],
            "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"]})");
    };
    return s;
}

}  // namespace

// A loader over such a document keeps this system's libraries: they are fetched, their natives laid
// out and their jars put on the command line, as without a loader.
TEST(Install, LibrariesForAnotherSystemGiveWayToThisSystemsInTheMerge) {
    const std::string loader_jar = "maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar";
    struct Case {
        std::string spec;
        std::vector<std::string> before;  // store files on the classpath ahead of the game's libraries
    };
    const Case cases[] = {
        {R"({"game":"1.20.1"})", {}},
        {R"({"game":"1.20.1","loader":"fabric","loader_version":"0.14.21"})", {loader_jar}},
    };
    for (const auto& c : cases) {
        Env env(osx_entries_first());
        env.server.serve("/fabric-meta/v2/versions/loader/1.20.1/0.14.21/profile/json",
                         R"({"id":"fabric-loader-0.14.21-1.20.1","inheritsFrom":"1.20.1","type":"release",
                             "mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",
                             "arguments":{"game":[],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]},
                             "libraries":[{"name":"net.fabricmc:fabric-loader:0.14.21","url":"https://maven.fabricmc.net/"}]})");
        env.server.serve("/maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar", "loader");
        auto a = env.install(c.spec);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(json::parse(a.text)["failures"], json::Value::array()) << c.spec;
        EXPECT_EQ(json::parse(a.text)["fetched"], env.fv.batch_urls().size() + c.before.size()) << c.spec;

        const Spec spec = json::from_text<Spec>(c.spec);
        EXPECT_EQ(testutil::dir_names(env.app->instance_dir(spec) / "natives"), env.fv.native_files) << c.spec;
        EXPECT_EQ(env.installed(c.spec), "true");

        std::vector<std::string> want;
        for (const auto& rel : c.before) want.push_back((env.root / "store" / rel).string());
        for (const auto& url : env.fv.library_urls) {
            if (url.find("natives-linux") == std::string::npos) want.push_back(env.store_file(url).string());
        }
        want.push_back(env.store_file(env.fv.client_url).string());
        auto args = install::command_for(*env.app.app, spec, env.app->resolve(spec), launch::LaunchOptions::defaults());
        auto cp = std::find(args.begin(), args.end(), "-cp");
        ASSERT_NE(cp, args.end());
        ASSERT_NE(cp + 1, args.end());
        std::string joined;
        for (const auto& p : want) joined += (joined.empty() ? "" : ":") + p;
        EXPECT_EQ(*(cp + 1), joined) << c.spec;
    }
}

// ---- loader profiles as the Fabric and Quilt services publish them ----

namespace {

struct ProfileLibrary {
    std::string name;    // Maven coordinate
    std::string repo;    // the repository base the profile names
    std::string path;    // the Maven path below it
    std::string bytes;   // what the repository holds
    bool hashed = true;  // published with md5, sha1, sha256, sha512 and size beside the name
};

// A loader profile shaped like the services' answers.
std::string loader_profile(const std::string& id, const std::string& game, const std::string& main_class,
                           const std::vector<ProfileLibrary>& libraries) {
    json::Value libs = json::Value::array();
    for (const auto& l : libraries) {
        json::Value lib = {{"name", l.name}, {"url", l.repo}};
        if (l.hashed) {
            lib["md5"] = digest::md5_hex(l.bytes);
            lib["sha1"] = digest::sha1_hex(l.bytes);
            lib["sha256"] = digest::sha256_hex(l.bytes);
            lib["sha512"] = std::string(128, 'e');
            lib["size"] = l.bytes.size();
        }
        libs.push_back(lib);
    }
    json::Value profile = {{"id", id},
                           {"inheritsFrom", game},
                           {"releaseTime", "2024-11-20T20:31:09+0000"},
                           {"time", "2024-11-20T20:31:09+0000"},
                           {"type", "release"},
                           {"mainClass", main_class},
                           {"arguments", {{"game", json::Value::array()}, {"jvm", json::Value::array()}}},
                           {"libraries", libs}};
    return json::dump(profile);
}

// A Fabric loader's libraries as its profile lists them (hashes on all but the game mappings).
std::vector<ProfileLibrary> fabric_libraries(const std::string& game) {
    const std::string repo = "https://maven.fabricmc.net/";
    return {
        {"org.ow2.asm:asm:9.7.1", repo, "org/ow2/asm/asm/9.7.1/asm-9.7.1.jar", "asm 9.7.1 bytes"},
        {"org.ow2.asm:asm-tree:9.7.1", repo, "org/ow2/asm/asm-tree/9.7.1/asm-tree-9.7.1.jar", "asm-tree bytes"},
        {"net.fabricmc:sponge-mixin:0.15.4+mixin.0.8.7", repo,
         "net/fabricmc/sponge-mixin/0.15.4+mixin.0.8.7/sponge-mixin-0.15.4+mixin.0.8.7.jar", "mixin bytes"},
        {"net.fabricmc:intermediary:" + game, repo,
         fmt::format("net/fabricmc/intermediary/{0}/intermediary-{0}.jar", game), "intermediary bytes", false},
        {"net.fabricmc:fabric-loader:0.16.9", repo, "net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar",
         "fabric loader bytes"},
    };
}

struct JournalRow {
    std::optional<std::string> sha1;
    std::optional<int64_t> size;
};
std::optional<JournalRow> journal_row(const App& app, const std::string& url) {
    auto g = app.db->lock();
    auto st = g->prepare("SELECT sha1, size FROM downloads WHERE url = ?1");
    st.bind(1, url);
    if (!st.step()) return std::nullopt;
    return JournalRow{st.opt_text(0), st.opt_int64(1)};
}

}  // namespace

// A library published with its SHA-1 is verified by it like any other download and recorded with
// it; one published without stays as it was.
TEST(InstallLoader, PublishedLibraryHashesAreVerifiedAndRecorded) {
    struct Case {
        std::string name;
        bool other_bytes_served;  // the repository serves other bytes for every hashed library
        bool other_bytes_stored;  // the store holds other bytes for them (an earlier, unchecked install)
    };
    const std::string spec = R"({"game":"1.20.1","loader":"fabric","loader_version":"0.16.9"})";
    for (const Case& c : {Case{"the published bytes", false, false}, Case{"other bytes served", true, false},
                          Case{"other bytes in the store from before", false, true}}) {
        SCOPED_TRACE(c.name);
        Env env;
        const auto libs = fabric_libraries("1.20.1");
        env.server.serve("/fabric-meta/v2/versions/loader/1.20.1/0.16.9/profile/json",
                         loader_profile("fabric-loader-0.16.9-1.20.1", "1.20.1",
                                        "net.fabricmc.loader.impl.launch.knot.KnotClient", libs));
        size_t hashed = 0;
        for (const auto& l : libs) {
            hashed += l.hashed;
            // Of the published length, so that only the hash tells them apart.
            std::string other = l.bytes;
            for (char& ch : other) ch = char(ch ^ 0x5a);
            env.server.serve("/maven/" + l.path, c.other_bytes_served && l.hashed ? other : l.bytes);
            if (c.other_bytes_stored && l.hashed) testutil::write_file(env.store_file(l.repo + l.path), "stale");
        }
        auto a = env.install(spec);
        ASSERT_TRUE(a.ok) << a.text;
        auto failures = json::parse(a.text)["failures"];
        if (c.other_bytes_served) {
            ASSERT_EQ(failures.size(), hashed) << a.text;
            for (const auto& f : failures)
                EXPECT_NE(f.get<std::string>().find("hash mismatch"), std::string::npos) << f;
            for (const auto& l : libs) {
                EXPECT_EQ(fs::exists(env.store_file(l.repo + l.path)), !l.hashed) << l.name;
            }
            EXPECT_EQ(env.installed(spec), "false");
            continue;
        }
        EXPECT_TRUE(failures.empty()) << a.text;
        for (const auto& l : libs) {
            const std::string url = l.repo + l.path;
            EXPECT_EQ(testutil::read_file(env.store_file(url)), l.bytes) << l.name;
            // Downloaded (a stale stored file again, in its place) and journalled as published.
            auto row = journal_row(*env.app.app, url);
            if (!row) {
                ADD_FAILURE() << "no journal row for " << url;
                continue;
            }
            EXPECT_EQ(row->sha1, l.hashed ? std::optional(digest::sha1_hex(l.bytes)) : std::nullopt) << l.name;
            EXPECT_EQ(row->size, l.hashed ? std::optional(int64_t(l.bytes.size())) : std::nullopt) << l.name;
        }
        EXPECT_EQ(env.installed(spec), "true");
    }
}

namespace {

// One element of the Quilt service's loader list, which has no "stable" key at all.
std::string quilt_entry(const std::string& loader, const std::string& game) {
    return json::dump(json::Value{
        {"loader",
         {{"separator", "."}, {"build", 5}, {"maven", "org.quiltmc:quilt-loader:" + loader}, {"version", loader}}},
        {"hashed", {{"maven", "org.quiltmc:hashed:" + game}, {"version", game}}},
        {"intermediary", {{"maven", "net.fabricmc:intermediary:" + game}, {"version", game}}},
        {"launcherMeta", {{"version", 1}, {"min_java_version", 8}}}});
}

std::vector<ProfileLibrary> quilt_libraries(const std::string& game, const std::string& loader) {
    const std::string repo = "https://maven.quiltmc.org/repository/release/";
    return {
        {"org.quiltmc:hashed:" + game, repo, fmt::format("org/quiltmc/hashed/{0}/hashed-{0}.jar", game), "hashed bytes",
         false},
        {"org.quiltmc:quilt-loader:" + loader, repo,
         fmt::format("org/quiltmc/quilt-loader/{0}/quilt-loader-{0}.jar", loader), "quilt loader " + loader},
    };
}

}  // namespace

// A Quilt spec without a loader version installs what the service lists, but never a pre-release
// while a release is listed.
TEST(InstallLoader, QuiltDefaultsToAReleaseOverAPreRelease) {
    struct Case {
        std::vector<std::string> list;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{{{"0.29.2-beta.5", "0.29.2", "0.29.1"}, "0.29.2"},
                                           {{"0.30.0-beta.2", "0.30.0-pre.1"}, "0.30.0-beta.2"},
                                           {{"0.29.2"}, "0.29.2"}}) {
        SCOPED_TRACE(c.want);
        Env env;
        std::string list = "[";
        for (const auto& v : c.list) list += (list.size() > 1 ? "," : "") + quilt_entry(v, "1.20.1");
        env.server.serve("/quilt-meta/v3/versions/loader/1.20.1", list + "]");
        for (const auto& v : c.list) {
            const auto libs = quilt_libraries("1.20.1", v);
            env.server.serve(fmt::format("/quilt-meta/v3/versions/loader/1.20.1/{}/profile/json", v),
                             loader_profile(fmt::format("quilt-loader-{}-1.20.1", v), "1.20.1",
                                            "org.quiltmc.loader.impl.launch.knot.KnotClient", libs));
            for (const auto& l : libs) env.server.serve("/maven/" + l.path, l.bytes);
        }
        const std::string spec = R"({"game":"1.20.1","loader":"quilt"})";
        auto a = env.install(spec);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(json::parse(a.text)["failures"].empty()) << a.text;
        std::vector<std::string> profiles;
        for (const auto& v : c.list) {
            if (env.server.hits(fmt::format("/quilt-meta/v3/versions/loader/1.20.1/{}/profile/json", v)))
                profiles.push_back(v);
        }
        EXPECT_EQ(profiles, std::vector<std::string>{c.want}) << "only the default's profile is fetched";
        EXPECT_EQ(testutil::dir_names(env.root / "profiles"),
                  std::vector<std::string>{fmt::format("quilt-1.20.1-{}.json", c.want)});
        EXPECT_EQ(testutil::read_file(env.store_file(quilt_libraries("1.20.1", c.want)[1].repo +
                                                     quilt_libraries("1.20.1", c.want)[1].path)),
                  "quilt loader " + c.want);
        EXPECT_EQ(env.installed(spec), "true");
    }
}

// Game ids with spaces (the publisher has a dozen) reach the loader services as one escaped path
// segment, as the publisher's own manifest writes them.
TEST(InstallLoader, GameIdsWithSpacesReachTheLoaderServicesEscaped) {
    const std::string game = "1.14 Pre-Release 5";
    const std::string escaped = "1.14%20Pre-Release%205";
    struct Case {
        std::string kind;
        std::string meta;    // the service's path on the mirror
        std::string loader;  // its one loader version
        std::vector<ProfileLibrary> libraries;
    };
    for (const Case& c : {Case{"fabric", "/fabric-meta/v2", "0.16.9", fabric_libraries(game)},
                          Case{"quilt", "/quilt-meta/v3", "0.29.2", quilt_libraries(game, "0.29.2")}}) {
        SCOPED_TRACE(c.kind);
        Env env({.id = game});
        const std::string list_path = fmt::format("{}/versions/loader/{}", c.meta, game);
        const std::string profile_path = fmt::format("{}/{}/profile/json", list_path, c.loader);
        env.server.serve(list_path, c.kind == "quilt" ? "[" + quilt_entry(c.loader, game) + "]"
                                                      : fmt::format(R"([{{"loader":{{"separator":".","build":9,
                                                            "maven":"net.fabricmc:fabric-loader:{0}","version":"{0}",
                                                            "stable":true}}}}])",
                                                                    c.loader));
        env.server.serve(profile_path, loader_profile(fmt::format("{}-loader-{}-{}", c.kind, c.loader, game), game,
                                                      "knot.KnotClient", c.libraries));
        for (const auto& l : c.libraries) env.server.serve("/maven/" + l.path, l.bytes);

        const std::string spec = fmt::format(R"({{"game":"{}","loader":"{}"}})", game, c.kind);
        auto a = env.install(spec);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(json::parse(a.text)["failures"].empty()) << a.text;
        EXPECT_EQ(env.installed(spec), "true");
        std::set<std::string> targets;
        for (const auto& r : env.server.requests()) {
            if (r.path == list_path || r.path == profile_path) targets.insert(r.target);
        }
        EXPECT_EQ(targets, (std::set<std::string>{
                               fmt::format("{}/versions/loader/{}", c.meta, escaped),
                               fmt::format("{}/versions/loader/{}/{}/profile/json", c.meta, escaped, c.loader)}));
    }
}

TEST(InstalledCheck, ManifestWithoutVersions) {
    Env env;
    env.server.serve("/mc/game/version_manifest_v2.json", R"({"latest":{}})");
    EXPECT_EQ(env.installed(), "error: no versions");
    auto list = env.run("list_versions", "{}");
    EXPECT_EQ(list.text, "no versions array");
}

TEST(InstallAssets, OnlyFortyHexDigitsMakeAnAssetUrl) {
    EXPECT_EQ(install::asset_url(std::string(40, 'a')),
              "https://resources.download.minecraft.net/aa/" + std::string(40, 'a'));
    EXPECT_TRUE(install::asset_url(std::string(40, 'A')).has_value());
    for (std::string h : {std::string(39, 'a'), std::string(41, 'a'), std::string(), std::string("a"),
                          std::string(38, 'a') + "/.", std::string(39, 'a') + "g"}) {
        EXPECT_EQ(install::asset_url(h), std::nullopt) << h;
    }
}

// ---- the same through the headless driver and a mirror laid out like the store ----

namespace {

const std::string kSpec = R"({"spec":{"game":"1.20.1"}})";

}  // namespace

TEST(InstallInvoke, InstallsFromAMirror) {
    Driver invoke;
    const size_t distinct = invoke.fv.batch_urls().size();
    auto r = invoke("install", kSpec);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              fmt::format("{{\"cached\":0,\"fetched\":{},\"bytes\":{},\"failures\":[]}}\n", distinct, invoke.fv.bytes));
    EXPECT_EQ(last_event(r.err, "install:done").value_or("") + "\n", r.out);
    EXPECT_EQ(json::parse(last_event(r.err, "install:progress").value_or("{}"))["total"], distinct);
    EXPECT_EQ(invoke("is_installed", kSpec).out, "true\n");

    auto again = invoke("install", kSpec);
    EXPECT_EQ(again.out, fmt::format("{{\"cached\":{},\"fetched\":0,\"bytes\":0,\"failures\":[]}}\n", distinct));
    auto list = invoke("list_versions", "{}");
    EXPECT_EQ(list.out, R"([{"id":"1.20.1","type":"release","released":"2023-06-12T13:25:51+00:00"},)"
                        R"({"id":"1.19.4","type":"release","released":"2023-03-14T12:56:18+00:00"}])"
                        "\n");

    auto missing = invoke("install", R"({"spec":{"game":"1.20.2"}})");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err.substr(missing.err.rfind("1.20.2")), "1.20.2 is not a known version\n");
    EXPECT_EQ(last_event(missing.err, "install:done"), std::nullopt);
    auto bad = invoke("install", R"({"spec":{"loader":"fabric"}})");
    EXPECT_EQ(bad.err, "invalid args `spec` for command `install`: missing field `game`\n");
}

TEST(InstallInvoke, ARunKilledMidBatchCompletesOnTheNextRun) {
    Driver invoke({.objects = 160});
    // Slow enough that the rest of the batch takes about a second after the kill is due.
    invoke.server.set_latency(std::chrono::milliseconds(100));
    const size_t distinct = invoke.fv.batch_urls().size();

    runtime::ChildProcess::Options o;
    o.argv = invoke.argv("install", kSpec);
    o.pipe_stderr = true;
    auto child = runtime::ChildProcess::spawn(o);
    // Killed once a few files of the batch are in.
    std::string err, line;
    bool killed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!killed && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
        if (n <= 0) break;
        err.append(buf, size_t(n));
        auto last = last_event(err, "install:progress");
        if (last && json::parse(*last)["done"].get<size_t>() >= 20) {
            child->kill();
            killed = true;
        }
    }
    child->wait();
    ASSERT_TRUE(killed) << err;
    EXPECT_EQ(last_event(err, "install:done"), std::nullopt);

    invoke.server.set_latency(std::chrono::milliseconds(0));
    auto r = invoke("install", kSpec);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto answer = json::parse(r.out);
    EXPECT_EQ(answer["failures"].size(), 0u) << r.out << r.err;
    EXPECT_GE(answer["cached"].get<size_t>(), 20u);
    EXPECT_EQ(answer["cached"].get<size_t>() + answer["fetched"].get<size_t>(), distinct);
    EXPECT_EQ(invoke("is_installed", kSpec).out, "true\n");
}

TEST(InstallInvoke, ALibraryMissingFromTheMirror) {
    Driver invoke;
    const std::string& lib = invoke.fv.library_urls[1];
    fs::remove(invoke.fv.file_of(invoke.mirror.path(), lib));
    auto r = invoke("install", kSpec);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto answer = json::parse(r.out);
    ASSERT_EQ(answer["failures"].size(), 1u);
    EXPECT_TRUE(answer["failures"][0].get<std::string>().starts_with(lib + ": all sources failed for " + lib + ": "));
    EXPECT_EQ(last_event(r.err, "install:done").value_or("") + "\n", r.out);
    EXPECT_FALSE(fs::exists(invoke.root / "instances"));
}

// The driver's standard output carries its answer and nothing else: log records (a stale metadata
// copy, a store file found damaged) go to standard error.
TEST(InstallInvoke, StandardOutputHoldsOnlyTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(Driver&)> arrange;
        std::string cmd, args;
        std::string log;  // a line of standard error
    };
    const Case cases[] = {
        {"a stale metadata copy",
         [](Driver& d) {
             ASSERT_EQ(d("list_versions", "{}").exit_code, 0);
             db::Connection::open_file(d.root / "launcher.db").exec("UPDATE manifest_cache SET fetched_at = 0");
             testutil::write_file(d.fv.file_of(d.mirror.path(), install::kManifestUrl), "not a manifest");
         },
         "list_versions", "{}", "log warning " + install::kManifestUrl + " did not answer"},
        {"a damaged store file",
         [](Driver& d) {
             ASSERT_EQ(d("install", kSpec).exit_code, 0);
             const std::string& url = d.fv.object_urls[0];
             std::ofstream(d.root / "store" / *mirror::mirror_path(url), std::ios::binary | std::ios::app) << "x";
         },
         "install", kSpec, "log warning store: hash mismatch, discarding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver invoke;
        c.arrange(invoke);
        auto r = invoke(c.cmd, c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_NO_THROW(json::parse(r.out)) << r.out;
        EXPECT_NE(("\n" + r.err).find("\n" + c.log), std::string::npos) << r.err;  // at the start of a line
    }
}

// A mirror on this machine given to the driver serves files that have no published hash too (a
// loader's libraries), so a loader installs end to end from it.
TEST(InstallInvoke, ALoopbackMirrorServesFilesWithoutAHash) {
    struct Case {
        const char* name;
        std::string suffix;  // after the server's base
    };
    const Case cases[] = {{"the base", ""}, {"the base with a trailing slash", "/"}};
    const std::string jar = "fabric loader bytes";
    const std::string spec = R"({"spec":{"game":"1.20.1","loader":"fabric"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver invoke;
        invoke.server.serve("/fabric-meta/v2/versions/loader/1.20.1",
                            R"([{"loader":{"version":"0.14.21","stable":true}}])");
        invoke.server.serve("/fabric-meta/v2/versions/loader/1.20.1/0.14.21/profile/json",
                            R"({"id":"fabric-loader-0.14.21-1.20.1","inheritsFrom":"1.20.1",
                                "mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",
                                "libraries":[{"name":"net.fabricmc:fabric-loader:0.14.21","url":"https://maven.fabricmc.net/"}]})");
        invoke.server.serve("/maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar", jar);
        auto argv = invoke.argv("install", spec);
        argv[4] += c.suffix;  // the --mirror value

        auto r = testutil::run(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto answer = json::parse(r.out);
        EXPECT_EQ(answer["failures"].size(), 0u) << r.out;
        EXPECT_EQ(answer["fetched"], invoke.fv.batch_urls().size() + 1) << r.out;
        EXPECT_EQ(testutil::read_file(invoke.root /
                                      "store/maven/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar"),
                  jar);
        EXPECT_EQ(invoke("is_installed", spec).out, "true\n");
    }
}

namespace {

// Every file of the store holds the data set's bytes (the mirror is laid out like the store), is
// read-only, and its verified row states exactly its hash, size and time. No part file is left.
void expect_store_matches(const Driver& invoke) {
    const fs::path store = invoke.root / "store";
    auto conn = db::Connection::open_file(invoke.root / "launcher.db");
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), store);
        const std::string name = rel.filename().string();
        if (name.starts_with(".") && name.ends_with(".part")) {
            ADD_FAILURE() << "part left behind: " << rel;
            continue;
        }
        ++files;
        const std::string bytes = testutil::read_file(entry.path());
        EXPECT_TRUE(bytes == testutil::read_file(invoke.mirror / rel.string()))
            << rel << ": " << bytes.size() << " bytes, not the data set's";
        EXPECT_EQ(testutil::file_mode(entry.path()), 0444) << rel;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        auto q = conn.prepare("SELECT sha1, size, mtime_ns FROM verified WHERE rel_path=?1");
        q.bind(1, rel.string());
        if (!q.step()) {
            ADD_FAILURE() << "no verified row for " << rel;
            continue;
        }
        EXPECT_EQ(q.text(0), digest::sha1_hex(bytes)) << rel;
        EXPECT_EQ(q.int64(1), int64_t(bytes.size())) << rel;
        EXPECT_EQ(q.int64(2), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) << rel;
    }
    // The batch, the version document and the asset index.
    EXPECT_EQ(files, invoke.fv.batch_urls().size() + 2);
}

void expect_clean_install(const testutil::RunResult& r) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value answer;
    ASSERT_NO_THROW(answer = json::parse(r.out)) << r.out;
    EXPECT_EQ(answer["failures"].size(), 0u) << r.out;
}

}  // namespace

// Installs of one version in several processes sharing one data root (two windows, a window and the
// headless driver), then one alone: every store file is whole and vouched for by exactly its own row.
// The first round starts on a new root; the later ones on a root whose downloads were removed while
// the database still remembers them.
TEST(InstallInvoke, ProcessesSharingARootLeaveEveryStoreFileAsItsRowSays) {
    Driver invoke({.objects = 40, .library_min = 8192, .library_max = 65536});
    invoke.server.set_latency(std::chrono::milliseconds(2));
    const fs::path root = invoke.root.path();
    for (size_t processes : {2u, 5u, 2u}) {
        SCOPED_TRACE(fmt::format("{} processes", processes));
        std::vector<testutil::RunResult> results(processes);
        std::latch start{ptrdiff_t(processes)};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < processes; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = invoke("install", kSpec);
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) expect_clean_install(r);
        expect_clean_install(invoke("install", kSpec));
        expect_store_matches(invoke);
        EXPECT_EQ(invoke("is_installed", kSpec).out, "true\n");

        std::error_code ec;
        for (const char* dir : {"store", "versions", "instances", "assets"}) fs::remove_all(root / dir, ec);
    }
}

// kill -9 while the natives are laid out, at the end of a repeated install: the instance reads as
// not installed, and the next install completes it. The run stops exactly there: the store's natives
// archive carries a lease, so the install's open of it waits for the lease holder, the test, which
// kills it meanwhile (the batch before answers from the verified rows without opening the file).
TEST(InstallInvoke, ARunKilledWhileLayingOutTheNativesReadsAsNotInstalled) {
    Driver invoke;
    expect_clean_install(invoke("install", kSpec));
    ASSERT_EQ(invoke("is_installed", kSpec).out, "true\n");
    const fs::path natives_jar = *store::Store{invoke.root / "store"}.path_for(invoke.fv.library_urls[0]);
    const fs::path natives = invoke.root / "instances/1.20.1/natives";
    ASSERT_EQ(testutil::dir_names(natives), invoke.fv.native_files);

    {
        Lease lease(natives_jar);
        ASSERT_TRUE(lease.ok()) << std::strerror(errno);
        Holder install(invoke.argv("install", kSpec));
        ASSERT_TRUE(lease.wait_for_opener()) << "the install never opened the natives archive";
        // Killed (by the holder's end) while its open of the archive waits.
    }

    EXPECT_TRUE(testutil::dir_names(natives).empty());
    EXPECT_EQ(invoke("is_installed", kSpec).out, "false\n");
    expect_clean_install(invoke("install", kSpec));
    EXPECT_EQ(invoke("is_installed", kSpec).out, "true\n");
    EXPECT_EQ(testutil::dir_names(natives), invoke.fv.native_files);
}

// ---- installs and deletes waiting on another launcher process ----

namespace {

// The fake server's path of a store-carried URL (the mirror is laid out like the store).
std::string served_path(const std::string& url) { return "/" + *mirror::mirror_path(url); }

}  // namespace

// A file whose part another launcher process holds is waited for while that process writes it. When
// the process has stopped (SIGSTOP) the wait ends at the bound: that file fails naming the other
// process's work, every other file of the batch is fetched meanwhile, and the progress says the
// install waits. Once the holder goes on, it finishes and a new install takes every file from the store.
TEST(InstallInvoke, AFileAnotherProcessWritesIsWaitedForUpToTheBound) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const testutil::FakeVersion&)> held;  // URLs the holder holds
        bool stopped;                                                                // SIGSTOP once it holds them
        std::chrono::milliseconds bound;
    };
    const Case cases[] = {
        {"one file, holder stopped", [](const auto& fv) { return std::vector{fv.object_urls[0]}; }, true,
         std::chrono::milliseconds(500)},
        {"the client jar and two objects, holder stopped",
         [](const auto& fv) {
             return std::vector{fv.client_url, fv.object_urls[0], fv.object_urls[1]};
         },
         true, std::chrono::milliseconds(500)},
        // The holder keeps writing for longer than the bound: its part changes, so it is waited for.
        {"the client jar, holder writing slowly", [](const auto& fv) { return std::vector{fv.client_url}; }, false,
         std::chrono::milliseconds(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver invoke;
        const auto held = c.held(invoke.fv);
        for (const auto& url : held) {
            std::string bytes = testutil::read_file(invoke.fv.file_of(invoke.mirror.path(), url));
            if (c.stopped) {
                invoke.server.script(served_path(url), {testutil::FakeAnswer{.body = bytes, .hold = "held"}});
            } else {
                // 64 bytes every 20 ms: about five seconds for the client jar.
                invoke.server.route(served_path(url),
                                    testutil::FakeRoute{.mode = testutil::FakeRoute::Mode::slow,
                                                        .body = bytes,
                                                        .chunk = 64,
                                                        .chunk_delay = std::chrono::milliseconds(20)});
            }
        }
        Holder holder(invoke.argv("install", kSpec));
        const size_t distinct = invoke.fv.batch_urls().size();
        for (const auto& url : held)
            ASSERT_TRUE(invoke.server.wait_hits(served_path(url), 1, std::chrono::seconds(60))) << url;
        if (c.stopped) {
            // Stopped once every other file is in: it holds exactly the held files' parts.
            ASSERT_TRUE(holder.read_until([&] {
                auto p = progress_events(holder.result.err);
                return !p.empty() && p.back()["done"].get<size_t>() == distinct - held.size();
            })) << holder.result.err;
            holder.stop();
        }

        auto r = testutil::run_within(with_wait_limit(invoke.argv("install", kSpec), c.bound), kRunLimit);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto answer = json::parse(r.out);
        EXPECT_TRUE(saw_waiting(r.err)) << r.err;
        if (c.stopped) {
            std::vector<std::string> want;
            for (const auto& url : held)
                want.push_back(url + ": " + url + " is being written by another launcher process");
            std::vector<std::string> got = answer["failures"].get<std::vector<std::string>>();
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            EXPECT_EQ(answer["cached"].get<size_t>() + answer["fetched"].get<size_t>(), distinct - held.size())
                << r.out;
        } else {
            EXPECT_EQ(answer["failures"].size(), 0u) << r.out;
        }

        invoke.server.release("held");
        holder.finish();
        ASSERT_EQ(holder.result.exit_code, 0) << holder.result.err;
        EXPECT_EQ(json::parse(holder.result.out)["failures"].size(), 0u) << holder.result.out;
        auto again = testutil::run_within(invoke.argv("install", kSpec), kRunLimit);
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.out, fmt::format("{{\"cached\":{},\"fetched\":0,\"bytes\":0,\"failures\":[]}}\n", distinct));
    }
}

// An install of an instance stopped (SIGSTOP) while it lays the instance out holds the instance: a
// second install of it and a delete of it wait for it only up to the bound, then fail saying why (the
// install's progress says it waits), and the instance is left as it was. Once the holder goes on, a
// delete removes the instance for good.
TEST(InstallInvoke, AnInstanceAnotherProcessLaysOutIsWaitedForUpToTheBound) {
    Driver invoke;
    ASSERT_EQ(invoke("create_instance", R"({"name":"Del","game":"1.20.1","loader":"vanilla"})").exit_code, 0);
    const std::string spec = R"({"spec":{"game":"1.20.1","name":"Del"}})";
    expect_clean_install(invoke("install", spec));
    const fs::path dir = invoke.root / "instances" / "Del";
    ASSERT_TRUE(fs::is_directory(dir / "natives"));

    // The holder stops in its natives step, inside the instance's lock.
    std::optional<Holder> holder;
    {
        Lease lease(*store::Store{invoke.root / "store"}.path_for(invoke.fv.library_urls[0]));
        ASSERT_TRUE(lease.ok()) << std::strerror(errno);
        holder.emplace(invoke.argv("install", spec));
        ASSERT_TRUE(lease.wait_for_opener()) << "the install never opened the natives archive";
        holder->stop();
    }

    struct Case {
        const char* name;
        std::string cmd, args;
        bool says_waiting;
    };
    const Case cases[] = {
        {"another install", "install", spec, true},
        {"a delete", "delete_instance", R"({"id":1})", false},
    };
    const auto bound = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testutil::run_within(with_wait_limit(invoke.argv(c.cmd, c.args), bound), kRunLimit);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("the instance Del is being installed or deleted by another launcher process"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(saw_waiting(r.err), c.says_waiting) << r.err;
        EXPECT_EQ(last_event(r.err, "install:done"), std::nullopt);
        EXPECT_EQ(json::parse(invoke("list_instances", "{}").out).size(), 1u);
        EXPECT_TRUE(fs::is_directory(dir));
    }

    holder->finish();
    expect_clean_install(holder->result);
    auto deleted = testutil::run_within(invoke.argv("delete_instance", R"({"id":1})"), kRunLimit);
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(invoke("list_instances", "{}").out, "[]\n");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(invoke("is_installed", spec).out, "false\n");
}

// An instance deleted by another process while its install downloads is not brought back: the
// install fails saying so and leaves no directory, also when a new instance of the same name was
// made meanwhile (its directory stays its own, empty).
TEST(InstallInvoke, AnInstanceDeletedWhileItInstallsStaysDeleted) {
    struct Case {
        const char* name;
        bool recreate;
    };
    const Case cases[] = {{"deleted", false}, {"deleted and made again under its name", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver invoke;
        ASSERT_EQ(invoke("create_instance", R"({"name":"Del","game":"1.20.1","loader":"vanilla"})").exit_code, 0);
        const std::string spec = R"({"spec":{"game":"1.20.1","name":"Del"}})";
        const std::string& url = invoke.fv.object_urls[0];
        invoke.server.script(
            served_path(url),
            {testutil::FakeAnswer{.body = testutil::read_file(invoke.fv.file_of(invoke.mirror.path(), url)),
                                  .hold = "held"}});
        Holder install(invoke.argv("install", spec));
        ASSERT_TRUE(invoke.server.wait_hits(served_path(url), 1, std::chrono::seconds(60)));

        auto deleted = testutil::run_within(invoke.argv("delete_instance", R"({"id":1})"), kRunLimit);
        ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
        EXPECT_EQ(deleted.out, "null\n");
        if (c.recreate) {
            auto made = invoke("create_instance", R"({"name":"Del","game":"1.20.1","loader":"vanilla"})");
            ASSERT_EQ(made.exit_code, 0) << made.err;
            EXPECT_EQ(json::parse(made.out)["dir"], "Del");
        }
        invoke.server.release("held");
        install.finish();

        EXPECT_EQ(install.result.exit_code, 1) << install.result.out;
        EXPECT_NE(install.result.err.find("the instance Del was deleted while it was being installed"),
                  std::string::npos)
            << install.result.err;
        EXPECT_EQ(last_event(install.result.err, "install:done"), std::nullopt);
        EXPECT_FALSE(fs::exists(invoke.root / "instances" / "Del"));
        EXPECT_EQ(invoke("is_installed", spec).out, "false\n");
        EXPECT_EQ(json::parse(invoke("list_instances", "{}").out).size(), c.recreate ? 1u : 0u);
    }
}

// An install from a list made before the instance was deleted (another window's, or a second press)
// begins after the delete has finished: it fails saying so and lays nothing out, so a new instance of
// that name is not taken for installed.
TEST(InstallInvoke, AnInstallOfAnInstanceDeletedBeforeItBeganLaysNothingOut) {
    struct Case {
        const char* name;
        bool installed;  // before the delete
    };
    const Case cases[] = {{"never installed", false}, {"installed, then deleted", true}};
    const std::string spec = R"({"spec":{"game":"1.20.1","name":"Del"}})";
    const std::string make = R"({"name":"Del","game":"1.20.1","loader":"vanilla"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Driver invoke;
        ASSERT_EQ(invoke("create_instance", make).exit_code, 0);
        if (c.installed) expect_clean_install(invoke("install", spec));
        ASSERT_EQ(invoke("delete_instance", R"({"id":1})").exit_code, 0);

        auto r = invoke("install", spec);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.err.find("the instance Del was deleted while it was being installed"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(invoke.root / "instances" / "Del"));

        auto made = invoke("create_instance", make);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(invoke("is_installed", spec).out, "false\n");
        expect_clean_install(invoke("install", spec));
        EXPECT_EQ(invoke("is_installed", spec).out, "true\n");
    }
}

// Whatever stands at the instance's lock file (a folder, a link to a file outside the data root, a
// dangling link, a FIFO) is replaced by a lock file as itself: the install goes through, and nothing
// outside the data root changes.
TEST(Install, AWrongKindAtTheInstanceLockIsReplaced) {
    using Make = std::function<void(const fs::path& at, const fs::path& outside)>;
    const std::pair<const char*, Make> kinds[] = {
        {"a folder",
         [](const fs::path& at, const fs::path& outside) {
             testutil::write_file(at / "inner" / "file", "junk");
             fs::create_directory_symlink(outside, at / "inner" / "out");
         }},
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "file", at); }},
        {"a dangling link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "missing", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        Env env;
        testutil::TempDir outside;
        testutil::write_file(outside / "file", "outside");
        const auto before = testutil::tree(outside.path());
        ASSERT_TRUE(env.run("create_instance", R"({"name":"Del","game":"1.20.1","loader":"vanilla"})").ok);
        const fs::path at = env.app->root / "locks" / "instances" / "Del";
        fs::create_directories(at.parent_path());
        make(at, outside.path());
        const std::string spec = R"({"game":"1.20.1","name":"Del"})";
        auto a = env.install(spec);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(json::parse(a.text)["failures"].size(), 0u) << a.text;
        EXPECT_EQ(env.installed(spec), "true");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_EQ(testutil::tree(outside.path()), before);
    }
}

// Two tasks of one launcher on one instance: the second waits up to the bound, then fails naming
// the other task, and changes nothing.
TEST(Install, AnInstanceAnotherTaskHoldsIsWaitedForUpToTheBound) {
    Env env;
    env.app->instance_wait = std::chrono::milliseconds(200);
    ASSERT_TRUE(env.run("create_instance", R"({"name":"Del","game":"1.20.1","loader":"vanilla"})").ok);
    const std::string spec = R"({"game":"1.20.1","name":"Del"})";
    {
        install::InstanceLock held(env.app->instance_dir(Spec{"1.20.1", std::nullopt, std::nullopt, "Del"}),
                                   std::chrono::milliseconds(0));
        for (const auto& [cmd, args] :
             {std::pair<std::string, std::string>{"install", fmt::format(R"({{"spec":{}}})", spec)},
              {"delete_instance", R"({"id":1})"}}) {
            auto a = env.run(cmd, args);
            EXPECT_FALSE(a.ok) << cmd;
            EXPECT_EQ(a.text, "the instance Del is being installed or deleted by another task of this launcher") << cmd;
        }
        EXPECT_FALSE(fs::exists(env.root / "instances" / "Del"));
        EXPECT_NE(env.run("list_instances", "{}").text.find("\"Del\""), std::string::npos);
    }
    EXPECT_TRUE(env.install(spec).ok);
    EXPECT_EQ(env.installed(spec), "true");
}

namespace {

// A version whose client is the fake game, with one library of natives only: installed, it plays.
testutil::FakeVersionShape playable_version(const std::string& id = "1.20.1") {
    testutil::FakeVersionShape shape;
    shape.id = id;
    shape.libraries = 1;
    shape.client = testutil::read_file(testutil::game_jar());
    shape.edit_version = [](json::Value& v) {
        v["mainClass"] = "Game";
        v["javaVersion"] = {{"majorVersion", 17}};
        v["arguments"] = {{"game", json::Value::array()}, {"jvm", {"-cp", "${classpath}"}}};
        v["libraries"][0]["downloads"].erase("artifact");  // natives only: the classpath is the game alone
    };
    return shape;
}

// The driver's settings: the system's Java 17 for the game, whose steps are `steps`.
void play_settings(const Driver& invoke, const std::string& steps) {
    testutil::write_file(
        invoke.root / "settings.json",
        fmt::format(R"({{"analytics": false, "javaPaths": {{"17": "{}"}}, "envVars": "FAKE_GAME={}"}})",
                    testutil::kJava.string(), steps));
}

// Serves a second version from the driver's mirror beside the first, listed in the same manifest. Its
// files are the first's where their URLs are (made alike, they hold the same bytes).
void serve_another_version(const Driver& invoke, const testutil::FakeVersionShape& shape) {
    testutil::TempDir other;
    testutil::write_fake_version(other.path(), shape);
    const fs::path manifest = testutil::FakeVersion::file_of(invoke.mirror.path(), install::kManifestUrl);
    const fs::path other_manifest = testutil::FakeVersion::file_of(other.path(), install::kManifestUrl);
    for (auto it = fs::recursive_directory_iterator(other.path()); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->path() == other_manifest) continue;
        const fs::path to = invoke.mirror.path() / it->path().lexically_relative(other.path());
        fs::create_directories(to.parent_path());
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing);
    }
    json::Value listed = json::parse(testutil::read_file(manifest));
    listed["versions"].push_back(json::parse(testutil::read_file(other_manifest))["versions"][0]);
    testutil::write_file(manifest, json::dump(listed));
}

}  // namespace

// A game started by a launcher process that has left since keeps its instance from every launcher
// process: Play, an install, a repair and a version change of it are refused as a second start in
// one launcher is, and nothing of the instance changes; once the game has ended they go through.
TEST(InstallInvoke, AGameWhoseLauncherLeftKeepsItsInstanceFromEveryProcess) {
    Driver invoke(playable_version());
    serve_another_version(invoke, playable_version("1.20.2"));
    testutil::TempDir tmp;
    const fs::path pid_file = tmp / "game-pid";
    const fs::path go = tmp / "go";
    play_settings(invoke, fmt::format("pid={},wait={},exit=0", pid_file.string(), go.string()));
    ASSERT_EQ(invoke("create_instance", R"({"name":"Pack","game":"1.20.1","loader":"vanilla"})").exit_code, 0);
    ASSERT_EQ(invoke("add_offline_account", R"({"playerName":"Steve"})").exit_code, 0);
    const std::string spec = R"({"spec":{"game":"1.20.1","name":"Pack"}})";
    expect_clean_install(invoke("install", spec));
    const std::string play = R"({"spec":{"game":"1.20.1","name":"Pack"},"playerName":"Steve"})";

    // Started, and its launcher gone: the game runs on.
    auto started = invoke("launch", play);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pid_file)) << "the game never ran";
    const pid_t game = std::stoi(testutil::read_file(pid_file));
    ASSERT_FALSE(testutil::process_ended(game));

    const fs::path dir = invoke.root / "instances" / "Pack";
    const fs::path native = dir / "natives" / invoke.fv.native_files.front();
    const fs::path pack = dir / "saves" / "World" / "datapacks" / "pack.zip";
    testutil::write_file(pack, "pack");
    const std::string toggle = R"({"instanceId":1,"world":"World","filename":"pack.zip","enabled":false})";
    struct Case {
        const char* name;
        std::string cmd, args;
        std::function<void()> before;
        std::string refusal = "a game is already running";
    };
    const Case cases[] = {
        {"play", "launch", play, {}},
        {"install", "install", spec, {}},
        {"repair", "install", spec, [&] { fs::remove(native); }},
        {"version change", "install", R"({"spec":{"game":"1.20.2","name":"Pack"}})", {}},
        {"a world's datapack",
         "set_world_datapack_enabled",
         toggle,
         {},
         "datapacks cannot be changed while Minecraft is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        const auto laid = testutil::stamps(dir);
        auto refused = invoke(c.cmd, c.args);
        EXPECT_EQ(refused.exit_code, 1) << refused.out;
        EXPECT_TRUE(refused.err.ends_with(c.refusal + "\n")) << refused.err;
        EXPECT_EQ(testutil::stamps(dir), laid);
    }
    EXPECT_TRUE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(native));
    EXPECT_FALSE(testutil::process_ended(game)) << "a refusal touched the game";

    testutil::write_file(go, "");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!testutil::process_ended(game) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(testutil::process_ended(game)) << "the game never ended";
    expect_clean_install(invoke("install", spec));
    EXPECT_TRUE(fs::exists(native)) << "the repair did not lay the natives out again";
    auto toggled = invoke("set_world_datapack_enabled", toggle);
    EXPECT_EQ(toggled.exit_code, 0) << toggled.err;
    EXPECT_FALSE(fs::exists(pack)) << "the datapack was not disabled once the game had ended";
}

// Install & play in one launcher beside an install of the same instance in another: the other
// install (stopped here while it lays the instance out) is waited for by both the second install
// and the launch; the second install then lays out only what is missing (or, when the launch takes
// the instance first, is refused while its game runs), and the game starts.
TEST(InstallInvoke, InstallAndPlayBesideAnotherProcesssInstallStartsTheGame) {
    Driver invoke(playable_version());
    testutil::TempDir tmp;
    const fs::path report = tmp / "report";
    play_settings(invoke, "report=" + report.string() + ",exit=0");
    ASSERT_EQ(invoke("create_instance", R"({"name":"Pack","game":"1.20.1","loader":"vanilla"})").exit_code, 0);
    ASSERT_EQ(invoke("add_offline_account", R"({"playerName":"Steve"})").exit_code, 0);
    const std::string spec = R"({"spec":{"game":"1.20.1","name":"Pack"}})";
    expect_clean_install(invoke("install", spec));
    const fs::path natives = invoke.root / "instances" / "Pack" / "natives";

    // The other install stops in its natives step, inside the instance's lock.
    std::optional<Holder> other;
    {
        Lease lease(*store::Store{invoke.root / "store"}.path_for(invoke.fv.library_urls[0]));
        ASSERT_TRUE(lease.ok()) << std::strerror(errno);
        other.emplace(invoke.argv("install", spec));
        ASSERT_TRUE(lease.wait_for_opener()) << "the install never opened the natives archive";
        other->stop();
    }
    // A file of the test's among the natives: an install laying them out again removes it.
    testutil::write_file(natives / "kept", "x");

    Holder second(with_wait_limit(invoke.argv("install", spec), kRunLimit));
    ASSERT_TRUE(second.read_until([&] { return saw_waiting(second.result.err); })) << second.result.err;
    auto play_argv = with_wait_limit(
        invoke.argv("launch", R"({"spec":{"game":"1.20.1","name":"Pack"},"playerName":"Steve"})"), kRunLimit);
    play_argv.insert(play_argv.begin() + 1, {"--until", "game:exit"});
    Holder play(play_argv);
    ASSERT_TRUE(play.read_until([&] {
        return play.result.err.find("waiting for another install or delete of this instance") != std::string::npos;
    })) << play.result.err;

    other->finish();
    expect_clean_install(other->result);
    second.finish();
    // The launch may take the instance first: an install is refused while its game runs.
    if (!second.result.err.ends_with("a game is already running\n")) expect_clean_install(second.result);
    play.finish();
    EXPECT_EQ(play.result.exit_code, 0) << play.result.err;
    EXPECT_EQ(play.result.out, "\"offline\"\n");
    EXPECT_NE(play.result.err.find("event game:exit 0\n"), std::string::npos) << play.result.err;
    EXPECT_TRUE(fs::exists(report.string() + ".done")) << "the game ran";
    EXPECT_TRUE(fs::exists(natives / "kept")) << "the second install laid the natives out again";
    EXPECT_EQ(invoke("is_installed", spec).out, "true\n");
}

// Every wrong kind at the launcher's own entries of the data root, through the real commands in a
// process of their own: nothing waits (each run is bounded and killed past it), an entry of the
// launcher's is replaced and the commands go on as if it were missing, and the player's options
// file is never waited on and, when it is a FIFO, kept. Nothing outside the root is touched.
TEST(InstallInvoke, WrongKindsInTheDataRootNeverHangAndTheLaunchersOwnAreReplaced) {
    enum class Is { file, folder, players };
    struct Entry {
        std::string rel;  // below the data root; "{client}" is the client jar's store file
        Is is;
        bool made_by_install;  // spoilt after a first install
        bool launch;           // read or written by a launch
    };
    const std::vector<Entry> entries = {
        {"versions", Is::folder, false, false},
        {"versions/1.20.1.json", Is::file, false, true},
        {"instances/1.20.1/install-complete", Is::file, true, false},
        {"assets/indexes/8.json", Is::file, false, false},
        {"{client}", Is::file, false, false},
        {"log4j2-client.xml", Is::file, false, true},
        {"instances/1.20.1/options.txt", Is::players, true, true},
        {"store", Is::folder, false, false},
    };
    testutil::FakeVersionShape shape = playable_version();
    shape.edit_version = [edit = shape.edit_version](json::Value& v) {
        edit(v);
        v["logging"] = {{"client", {{"argument", "-Dlog4j.configurationFile=${path}"}}}};
    };
    const std::string spec = R"({"spec":{"game":"1.20.1"}})";
    const std::string play = R"({"spec":{"game":"1.20.1"},"playerName":"Steve"})";
    testutil::with_descriptor_limit(256, [&](size_t limit) {
        for (const Entry& entry : entries) {
            for (const testutil::WrongKind& kind : testutil::wrong_kinds()) {
                if (entry.is == Is::folder ? kind.folder : std::string_view(kind.name) == "a file") continue;
                SCOPED_TRACE(fmt::format("{} at {}", kind.name, entry.rel));
                Driver invoke(shape);
                testutil::TempDir tmp;
                const fs::path outside = tmp / "outside", report = tmp / "report";
                testutil::make_outside(outside);
                testutil::write_file(invoke.root / "settings.json",
                                     fmt::format(R"({{"analytics": false, "javaPaths": {{"17": "{}"}}, )"
                                                 R"("envVars": "FAKE_GAME=report={},exit=0"}})",
                                                 testutil::kJava.string(), report.string()));
                const fs::path at = entry.rel == "{client}"
                                        ? *store::Store{invoke.root / "store"}.path_for(invoke.fv.client_url)
                                        : invoke.root / entry.rel;
                if (entry.made_by_install) {
                    expect_clean_install(testutil::run_within(invoke.argv("install", spec), kRunLimit));
                    ASSERT_TRUE(fsutil::remove_tree(at));
                }
                kind.make(at, outside, limit + 64);
                const auto before = std::make_pair(testutil::dir_names(outside), testutil::read_file(outside / "file"));

                expect_clean_install(testutil::run_within(invoke.argv("install", spec), kRunLimit));
                EXPECT_EQ(testutil::run_within(invoke.argv("is_installed", spec), kRunLimit).out, "true\n");
                if (entry.launch) {
                    auto play_argv = invoke.argv("launch", play);
                    play_argv.insert(play_argv.begin() + 1, {"--until", "game:exit"});
                    const testutil::RunResult played = testutil::run_within(play_argv, kRunLimit);
                    EXPECT_EQ(played.exit_code, 0) << played.err;
                    EXPECT_EQ(played.out, "\"offline\"\n") << played.err;
                    EXPECT_TRUE(fs::exists(report.string() + ".done")) << "the game ran";
                }
                const fs::file_type now = fs::symlink_status(at).type();
                if (entry.is == Is::players) {
                    if (std::string_view(kind.name).find("FIFO") != std::string_view::npos)
                        EXPECT_NE(now, fs::file_type::regular);
                } else {
                    EXPECT_EQ(now, entry.is == Is::file ? fs::file_type::regular : fs::file_type::directory);
                }
                EXPECT_EQ(std::make_pair(testutil::dir_names(outside), testutil::read_file(outside / "file")), before);
            }
        }
    });
}

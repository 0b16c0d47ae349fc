#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "commands/dispatch.hpp"
#include "fake_game.hpp"
#include "launch/game.hpp"
#include "testutil.hpp"
#include "worlds/fixture.hpp"

using namespace launcher_lib;
using testutil::dir_names;
using testutil::inode;
using testutil::read_file;
using testutil::write_file;
namespace fs = std::filesystem;

namespace {

// Remembers what it was asked to open; `fail` makes it refuse with that text.
class RecordingOpener : public commands::Opener {
  public:
    void open(const std::string& target) override {
        std::lock_guard lk(mu);
        opened.push_back(target);
        if (!fail.empty()) throw Error(fail);
    }
    std::mutex mu;
    std::vector<std::string> opened;
    std::string fail;
};

class NoMain : public commands::MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

struct Worlds : worlds_test::Instance {
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    commands::Dispatcher d{{nullptr, opener, std::make_shared<NoMain>()}};
    std::shared_ptr<runtime::ChildProcess> game;

    explicit Worlds(const std::string& version = "1.21") : Instance(version) {
        d.manage(launcher);
        fs::create_directories(world("w"));
    }
    ~Worlds() {
        if (game && !game->reaped()) {
            game->kill();
            game->wait();
        }
    }
    // The answer's text, or "error: {text}".
    std::string call(const std::string& name, const std::string& more_args) {
        const std::string args = fmt::format(R"({{"instanceId":{}{}}})", id, more_args);
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        EXPECT_TRUE(
            d.dispatch({name, json::parse(args), [&](commands::Answer a) { p.set_value(std::move(a)); }, args}));
        auto a = f.get();
        return a.ok ? a.text : "error: " + a.text;
    }
    std::string on(const std::string& name, const std::string& world, const std::string& more = "") {
        return call(name, fmt::format(R"(,"world":{}{})", json::dump(world), more));
    }
    fs::path staged(const std::string& name) const { return dir / "datapacks" / name; }
    fs::path in_world(const std::string& name, const std::string& w = "w") const {
        return world(w) / "datapacks" / name;
    }
    void start_game() {
        auto g = install::spawn_game_with_env(testutil::kJava, {"-jar", testutil::game_jar().string()}, tmp.path(),
                                              {{"FAKE_GAME", "sleep"}});
        game = g.child;
        std::lock_guard lk(launcher->game->lock);
        launcher->game->child = game;
    }
};

const std::string kRunning = "error: datapacks cannot be changed while Minecraft is running";

}  // namespace

TEST(WorldDatapacks, ChangesWaitForTheGameWhileListingAndOpeningGoOn) {
    for (const std::string holder : {"game", "reservation"}) {
        Worlds t;
        write_file(t.staged("x.zip"), "x");
        testutil::make_zip(t.tmp / "pack.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}});
        if (holder == "game") {
            t.start_game();
        } else {
            t.launcher->game->reserved = true;
        }
        EXPECT_EQ(t.on("set_world_datapack_enabled", "w", R"(,"filename":"x.zip","enabled":false)"), kRunning);
        EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"x.zip")"), kRunning);
        EXPECT_EQ(t.on("import_world_datapack", "w",
                       fmt::format(R"(,"source":{})", json::dump((t.tmp / "pack.zip").string()))),
                  kRunning);
        EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), kRunning);
        // Refused before the instance is looked up.
        EXPECT_EQ(t.call("remove_world_datapack", R"(,"instanceId":99,"world":"w","filename":"x")"), kRunning);
        EXPECT_FALSE(fs::exists(t.world("w") / "datapacks")) << holder;

        EXPECT_EQ(t.on("world_datapacks", "w"), "[]");
        EXPECT_TRUE(fs::is_directory(t.world("w") / "datapacks"));
        fs::remove(t.world("w") / "datapacks");
        EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
        EXPECT_TRUE(fs::is_directory(t.world("w") / "datapacks")) << holder;
        if (holder == "reservation") t.launcher->game->reserved = false;
    }
}

TEST(WorldDatapacks, ActivationLinksCopiesOrLeavesAlone) {
    Worlds t;
    write_file(t.staged("x.zip"), "staged x");
    write_file(t.staged("y.zip.disabled"), "staged y");
    fs::create_directories(t.staged("folder"));
    fs::create_symlink(t.tmp / "nowhere.zip", t.staged("broken.zip"));
    fs::create_directories(t.world("other"));
    fs::create_directories(t.world("third"));

    // Same file system: one inode in the world and the instance.
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"y.zip.disabled")"), "null");
    EXPECT_EQ(
        t.on("world_datapacks", "w"),
        R"([{"filename":"x.zip","enabled":true,"project_id":null,"version_id":null,"version_number":null,"size":8},)"
        R"({"filename":"y.zip.disabled","enabled":false,"project_id":null,"version_id":null,"version_number":null,"size":8}])");

    // What the world already has stays: another file, a folder, a dangling link (not written through).
    write_file(t.in_world("x.zip", "other"), "the world's own");
    EXPECT_EQ(t.on("activate_staged_datapack", "other", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(read_file(t.in_world("x.zip", "other")), "the world's own");
    fs::create_directories(t.in_world("x.zip", "third") / "data");
    fs::create_symlink(t.tmp / "outside.zip", t.in_world("y.zip.disabled", "third"));
    EXPECT_EQ(t.on("activate_staged_datapack", "third", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(t.on("activate_staged_datapack", "third", R"(,"filename":"y.zip.disabled")"), "null");
    EXPECT_TRUE(fs::is_directory(t.in_world("x.zip", "third") / "data"));
    EXPECT_FALSE(fs::exists(t.tmp / "outside.zip"));
    EXPECT_TRUE(fs::is_symlink(t.in_world("y.zip.disabled", "third")));

    struct Refusal {
        std::string filename, answer;
    };
    const Refusal refusals[] = {
        {"folder", "error: staged datapack folder does not exist"},
        {"broken.zip", "error: staged datapack broken.zip does not exist"},
        {"missing.zip", "error: staged datapack missing.zip does not exist"},
        {"../x.zip", "error: invalid staged datapack filename"},
        {"a/x.zip", "error: invalid staged datapack filename"},
        {"./x.zip", "error: invalid staged datapack filename"},
        {".", "error: invalid staged datapack filename"},
        {"", "error: invalid staged datapack filename"},
    };
    fs::create_directories(t.world("fresh"));
    for (const auto& r : refusals) {
        EXPECT_EQ(t.on("activate_staged_datapack", "fresh", fmt::format(R"(,"filename":{})", json::dump(r.filename))),
                  r.answer)
            << r.filename;
    }
    EXPECT_FALSE(fs::exists(t.world("fresh") / "datapacks"));
    EXPECT_EQ(t.on("activate_staged_datapack", "gone", R"(,"filename":"x.zip")"), "error: world gone does not exist");
    EXPECT_FALSE(fs::exists(t.world("gone")));
}

TEST(WorldDatapacks, AnotherFileSystemGetsACopy) {
    Worlds t;
    char tmpl[] = "/dev/shm/nuvra-saves-XXXXXX";
    if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = tmpl;
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { fs::remove_all(shm); });
    fs::remove_all(t.saves());
    fs::create_directories(shm / "w");
    fs::create_directory_symlink(shm, t.saves());
    write_file(t.staged("x.zip"), "staged x");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_NE(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));
    EXPECT_EQ(read_file(t.in_world("x.zip")), "staged x");
    EXPECT_EQ(dir_names(shm / "w" / "datapacks"), std::vector<std::string>{"x.zip"});
}

TEST(WorldDatapacks, OnOneTwelveOnlyTheWorldScopedCommandsTestTheVersion) {
    Worlds t("1.12.2");
    write_file(t.staged("x.zip"), "x");
    testutil::make_zip(t.tmp / "pack.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}});
    const std::string refused = "error: Minecraft 1.12.2 does not support datapacks";
    EXPECT_EQ(t.on("world_datapacks", "w"), refused);
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", R"(,"filename":"x.zip","enabled":false)"), refused);
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"x.zip")"), refused);
    EXPECT_FALSE(fs::exists(t.world("w") / "datapacks"));
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(
        t.on("import_world_datapack", "w", fmt::format(R"(,"source":{})", json::dump((t.tmp / "pack.zip").string()))),
        R"(["pack.zip"])");
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
    EXPECT_EQ(dir_names(t.world("w") / "datapacks"), (std::vector<std::string>{"pack.zip", "x.zip"}));
}

TEST(WorldDatapacks, RemovingTheWorldCopyLeavesTheStagedOne) {
    Worlds t;
    write_file(t.staged("x.zip"), "x");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", R"(,"filename":"x.zip","enabled":false)"), "null");
    EXPECT_EQ(dir_names(t.world("w") / "datapacks"), std::vector<std::string>{"x.zip.disabled"});
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"x.zip.disabled")"), "null");
    EXPECT_TRUE(dir_names(t.world("w") / "datapacks").empty());
    EXPECT_EQ(
        t.call("modrinth_installed", R"(,"kind":"datapack")"),
        R"([{"filename":"x.zip","enabled":true,"project_id":null,"version_id":null,"version_number":null,"size":1}])");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));

    write_file(t.in_world("pack") / "pack.mcmeta", "{}");
    write_file(t.in_world("pack") / "data" / "a" / "b.json", "{}");
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"pack")"), "null");
    EXPECT_FALSE(fs::exists(t.in_world("pack")));
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"../x.zip")").substr(0, 7), "error: ");
    EXPECT_TRUE(fs::exists(t.staged("x.zip")));
}

TEST(WorldDatapacks, ImportAnswersThePlacedNames) {
    Worlds t;
    testutil::make_zip(t.tmp / "bundle.zip", {{"datapacks/b/pack.mcmeta", "{}"}, {"datapacks/a.zip", "a"}});
    EXPECT_EQ(
        t.on("import_world_datapack", "w", fmt::format(R"(,"source":{})", json::dump((t.tmp / "bundle.zip").string()))),
        R"(["a.zip","b"])");
    EXPECT_EQ(t.on("import_world_datapack", "w", R"(,"source":"/nowhere.zip")"),
              "error: the selected datapack does not exist");
    EXPECT_EQ(t.on("import_world_datapack", "nope",
                   fmt::format(R"(,"source":{})", json::dump((t.tmp / "bundle.zip").string()))),
              "error: world nope does not exist");
}

TEST(WorldDatapacks, OpeningGivesTheOpenerTheFolderAndAnswersItsOwnError) {
    Worlds t;
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
    EXPECT_EQ(t.opener->opened, std::vector<std::string>{(t.world("w") / "datapacks").string()});
    t.opener->fail = "no handler for inode/directory";
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "error: no handler for inode/directory");
    EXPECT_EQ(t.on("open_world_datapacks", "../w"), "error: world must be a plain directory name");
    EXPECT_EQ(t.opener->opened.size(), 2u);
}

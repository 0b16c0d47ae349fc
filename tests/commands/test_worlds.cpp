/*
 * Tests the world datapack commands by sending them through a real Dispatcher, against a fixture
 * instance that has a saves folder and a staged datapacks folder. The Worlds fixture wires a
 * RecordingOpener and NoMain into the dispatcher. It adds the instance id to each call's JSON
 * arguments and blocks on a promise until the answer arrives. A running game is simulated in two
 * ways: by spawning a sleeping fake game child, or by setting the launcher's reserved flag. Shop
 * builds on the catalogue fixture: it serves build files from a fake CDN, calls the plan and
 * install commands, and reads back the recorded events and the instance_content rows. The checks
 * cover refusals (game running, bad or NUL-bearing names, links, old versions), hard link versus
 * copy on activation, and that refusals come before any download or file change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "commands/dispatch.hpp"
#include "fake_catalogue.hpp"
#include "fake_game.hpp"
#include "fake_mirror.hpp"
#include "launch/game.hpp"
#include "no_main.hpp"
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
    // The target is recorded under the lock before a possible throw. A refused open still appears
    // in opened, which the opening test relies on.
    void open(const std::string& target) override {
        std::lock_guard lk(mu);
        opened.push_back(target);
        if (!fail.empty()) throw Error(fail);
    }
    std::mutex mu;
    std::vector<std::string> opened;
    // Empty means every open succeeds; any other text is thrown as the error.
    std::string fail;
};

using testutil::NoMain;

// Builds on worlds_test::Instance and adds a dispatcher, the recording opener and an optional fake
// game child.
struct Worlds : worlds_test::Instance {
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    // The dispatcher's first slot is null, the opener is the recording one, and NoMain takes the
    // third slot. The constructor's manage(launcher) ties the dispatcher to the fixture's
    // launcher.
    commands::Dispatcher d{{nullptr, opener, std::make_shared<NoMain>()}};
    std::shared_ptr<runtime::ChildProcess> game;

    explicit Worlds(const std::string& version = "1.21") : Instance(version) {
        d.manage(launcher);
        // World w exists from the start so world-scoped commands have a target; its datapacks
        // folder does not.
        fs::create_directories(world("w"));
    }
    // A fake game still running at the end is killed and waited on, so the child does not outlive
    // the test.
    ~Worlds() {
        if (game && !game->reaped()) {
            game->kill();
            game->wait();
        }
    }
    // The answer's text, or "error: {text}".
    std::string call(const std::string& name, const std::string& more_args) {
        // more_args must start with a comma, because it is spliced after the instance id inside
        // the same JSON object.
        const std::string args = fmt::format(R"({{"instanceId":{}{}}})", id, more_args);
        std::promise<commands::Answer> p;
        auto f = p.get_future();
        // dispatch reports whether the command was taken. The callback fulfils the promise, and
        // f.get blocks until it does.
        EXPECT_TRUE(
            d.dispatch({name, json::parse(args), [&](commands::Answer a) { p.set_value(std::move(a)); }, args}));
        auto a = f.get();
        // Errors get a prefix so one string comparison checks both the outcome and the text.
        return a.ok ? a.text : "error: " + a.text;
    }
    std::string on(const std::string& name, const std::string& world, const std::string& more = "") {
        // The world name goes through json::dump, so names with quotes or NUL bytes reach the
        // command as one JSON string.
        return call(name, fmt::format(R"(,"world":{}{})", json::dump(world), more));
    }
    // staged is a path in the instance's own datapacks folder; in_world is a path in a world's
    // datapacks folder, w by default.
    fs::path staged(const std::string& name) const { return dir / "datapacks" / name; }
    fs::path in_world(const std::string& name, const std::string& w = "w") const {
        return world(w) / "datapacks" / name;
    }
    // FAKE_GAME=sleep keeps the fake game alive. The child is published under
    // launcher->game->lock, which is where the commands look for a running game.
    void start_game() {
        auto g = install::spawn_game_with_env(testutil::kJava, {"-jar", testutil::game_jar().string()}, tmp.path(),
                                              {{"FAKE_GAME", "sleep"}});
        game = g.child;
        std::lock_guard lk(launcher->game->lock);
        launcher->game->child = game;
    }
};

// The single answer every datapack change gives while the game runs or a launch holds the
// reservation.
const std::string kRunning = "error: datapacks cannot be changed while Minecraft is running";

}  // namespace

TEST(WorldDatapacks, ChangesWaitForTheGameWhileListingAndOpeningGoOn) {
    // A live child and the reservation flag must block changes in the same way.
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
        // None of the refused changes created the world's datapacks folder.
        EXPECT_FALSE(fs::exists(t.world("w") / "datapacks")) << holder;

        // Listing still works while the game runs and creates the folder. The folder is then
        // removed to show that opening creates it as well.
        EXPECT_EQ(t.on("world_datapacks", "w"), "[]");
        EXPECT_TRUE(fs::is_directory(t.world("w") / "datapacks"));
        fs::remove(t.world("w") / "datapacks");
        EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
        EXPECT_TRUE(fs::is_directory(t.world("w") / "datapacks")) << holder;
        // The reservation is cleared by hand; a game child is killed by the destructor.
        if (holder == "reservation") t.launcher->game->reserved = false;
    }
}

TEST(WorldDatapacks, ActivationLinksCopiesOrLeavesAlone) {
    Worlds t;
    write_file(t.staged("x.zip"), "staged x");
    write_file(t.staged("y.zip.disabled"), "staged y");
    fs::create_directories(t.staged("folder"));
    // A dangling link in the staged folder, used later as a refusal case.
    fs::create_symlink(t.tmp / "nowhere.zip", t.staged("broken.zip"));
    fs::create_directories(t.world("other"));
    fs::create_directories(t.world("third"));

    // Same file system: one inode in the world and the instance.
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    // Equal inodes mean activation hard-linked the staged file into the world.
    EXPECT_EQ(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));
    // The .disabled name is kept on activation, and the listing reports that pack as disabled.
    // Size 8 is the byte length of "staged x" and of "staged y".
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"y.zip.disabled")"), "null");
    EXPECT_EQ(
        t.on("world_datapacks", "w"),
        R"([{"filename":"x.zip","enabled":true,"project_id":null,"version_id":null,"version_number":null,"size":8},)"
        R"({"filename":"y.zip.disabled","enabled":false,"project_id":null,"version_id":null,"version_number":null,"size":8}])");

    // What the world already has stays: another file, a folder, a dangling link (not written through).
    write_file(t.in_world("x.zip", "other"), "the world's own");
    // The world already has its own x.zip. Activation leaves it as it is and still answers null.
    EXPECT_EQ(t.on("activate_staged_datapack", "other", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(read_file(t.in_world("x.zip", "other")), "the world's own");
    fs::create_directories(t.in_world("x.zip", "third") / "data");
    // A dangling link that points outside. Activating the same name must not create the link's
    // target.
    fs::create_symlink(t.tmp / "outside.zip", t.in_world("y.zip.disabled", "third"));
    EXPECT_EQ(t.on("activate_staged_datapack", "third", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(t.on("activate_staged_datapack", "third", R"(,"filename":"y.zip.disabled")"), "null");
    EXPECT_TRUE(fs::is_directory(t.in_world("x.zip", "third") / "data"));
    EXPECT_FALSE(fs::exists(t.tmp / "outside.zip"));
    EXPECT_TRUE(fs::is_symlink(t.in_world("y.zip.disabled", "third")));

    struct Refusal {
        std::string filename, answer;
    };
    // A folder, a dangling link and a missing file all count as absent, so only a regular staged
    // file can be activated. Separators, dot names and the empty name are refused as invalid.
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
    // No refusal created the fresh world's datapacks folder.
    EXPECT_FALSE(fs::exists(t.world("fresh") / "datapacks"));
    // A missing world is refused and is not created.
    EXPECT_EQ(t.on("activate_staged_datapack", "gone", R"(,"filename":"x.zip")"), "error: world gone does not exist");
    EXPECT_FALSE(fs::exists(t.world("gone")));
}

TEST(WorldDatapacks, AnotherFileSystemGetsACopy) {
    Worlds t;
    // The saves folder is moved onto /dev/shm, a memory-backed file system on Linux, so that a
    // hard link from the instance can fail. The test is skipped where the folder cannot be made.
    char tmpl[] = "/dev/shm/nuvra-saves-XXXXXX";
    if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = tmpl;
    // A shared_ptr holding null with a custom deleter serves as a scope guard: the deleter runs
    // when the test ends, even after a failed check, and removes the folder.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) { fs::remove_all(shm); });
    fs::remove_all(t.saves());
    fs::create_directories(shm / "w");
    // saves becomes a link into /dev/shm, so world w lives on the other file system.
    fs::create_directory_symlink(shm, t.saves());
    write_file(t.staged("x.zip"), "staged x");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    // A different inode with the same content means the staged file was copied.
    EXPECT_NE(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));
    EXPECT_EQ(read_file(t.in_world("x.zip")), "staged x");
    EXPECT_EQ(dir_names(shm / "w" / "datapacks"), std::vector<std::string>{"x.zip"});
}

// On 1.12.2, listing, enabling and removing in a world are refused by version. Activating,
// importing and opening are not.
TEST(WorldDatapacks, OnOneTwelveOnlyTheWorldScopedCommandsTestTheVersion) {
    Worlds t("1.12.2");
    write_file(t.staged("x.zip"), "x");
    testutil::make_zip(t.tmp / "pack.zip", {{"pack.mcmeta", "{}"}, {"data/x", ""}});
    const std::string refused = "error: Minecraft 1.12.2 does not support datapacks";
    EXPECT_EQ(t.on("world_datapacks", "w"), refused);
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", R"(,"filename":"x.zip","enabled":false)"), refused);
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"x.zip")"), refused);
    // The refused commands created no folder; the next commands below create it.
    EXPECT_FALSE(fs::exists(t.world("w") / "datapacks"));
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    EXPECT_EQ(
        t.on("import_world_datapack", "w", fmt::format(R"(,"source":{})", json::dump((t.tmp / "pack.zip").string()))),
        R"(["pack.zip"])");
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
    // Both the activated file and the imported pack end up in the world.
    EXPECT_EQ(dir_names(t.world("w") / "datapacks"), (std::vector<std::string>{"pack.zip", "x.zip"}));
}

TEST(WorldDatapacks, RemovingTheWorldCopyLeavesTheStagedOne) {
    Worlds t;
    write_file(t.staged("x.zip"), "x");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    // Disabling renames the world's copy with a .disabled suffix.
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", R"(,"filename":"x.zip","enabled":false)"), "null");
    EXPECT_EQ(dir_names(t.world("w") / "datapacks"), std::vector<std::string>{"x.zip.disabled"});
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"x.zip.disabled")"), "null");
    EXPECT_TRUE(dir_names(t.world("w") / "datapacks").empty());
    // The instance listing still shows the staged x.zip as enabled, with size 1 for its one byte.
    // Work on the world's copy never touched it.
    EXPECT_EQ(
        t.call("modrinth_installed", R"(,"kind":"datapack")"),
        R"([{"filename":"x.zip","enabled":true,"project_id":null,"version_id":null,"version_number":null,"size":1}])");
    EXPECT_EQ(t.on("activate_staged_datapack", "w", R"(,"filename":"x.zip")"), "null");
    // Activating again links the same staged inode back into the world.
    EXPECT_EQ(inode(t.in_world("x.zip")), inode(t.staged("x.zip")));

    write_file(t.in_world("pack") / "pack.mcmeta", "{}");
    write_file(t.in_world("pack") / "data" / "a" / "b.json", "{}");
    // A folder datapack is removed together with its contents.
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"pack")"), "null");
    EXPECT_FALSE(fs::exists(t.in_world("pack")));
    // A name that climbs out is refused, and the staged file it points at stays.
    EXPECT_EQ(t.on("remove_world_datapack", "w", R"(,"filename":"../x.zip")").substr(0, 7), "error: ");
    EXPECT_TRUE(fs::exists(t.staged("x.zip")));
}

TEST(WorldDatapacks, NamesWithANulAreRefusedBeforeAnythingIsTouched) {
    Worlds t;
    write_file(t.staged("x.zip"), "x");
    write_file(t.in_world("x.zip"), "x");
    write_file(t.in_world("pack") / "pack.mcmeta", "{}");
    testutil::make_zip(t.tmp / "p.zip", {{"pack.mcmeta", "{}"}, {"data/a/b.json", "{}"}});
    // A one-byte string holding a NUL. Built with an explicit length, because a plain "\0" literal
    // would give an empty string.
    const std::string nul("\0", 1);
    struct Case {
        std::string command;
        std::string world;
        std::string more;
        std::string error;
    };
    const auto name = [](const std::string& n) { return fmt::format(R"(,"filename":{})", json::dump(n)); };
    // Each command refuses with its own wording. Filename errors show the NUL as backslash-zero; a
    // NUL in the import source reads as a missing file; a NUL in the world name breaks the
    // plain-name rule.
    const Case cases[] = {
        {"remove_world_datapack", "w", name(nul), "refusing a filename that is not a plain name: \\0"},
        {"remove_world_datapack", "w", name("x.zip" + nul + ".bak"),
         "refusing a filename that is not a plain name: x.zip\\0.bak"},
        {"remove_world_datapack", "w", name("pack" + nul), "refusing a filename that is not a plain name: pack\\0"},
        {"set_world_datapack_enabled", "w", name("x.zip" + nul) + R"(,"enabled":false)",
         "refusing a filename that is not a plain name: x.zip\\0"},
        {"set_world_datapack_enabled", "w", name(nul) + R"(,"enabled":false)",
         "refusing a filename that is not a plain name: \\0"},
        {"activate_staged_datapack", "w", name("x.zip" + nul), "invalid staged datapack filename"},
        {"import_world_datapack", "w",
         fmt::format(R"(,"source":{})", json::dump((t.tmp / "p.zip").string() + nul + "x")),
         "the selected datapack does not exist"},
        {"remove_world_datapack", "w" + nul, name("x.zip"), "world must be a plain directory name"},
        {"import_world_datapack", "w" + nul, fmt::format(R"(,"source":{})", json::dump((t.tmp / "p.zip").string())),
         "world must be a plain directory name"},
    };
    // After every case the world folder, the folder pack's metadata and the staged folder are
    // exactly as before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + c.more);
        EXPECT_EQ(t.on(c.command, c.world, c.more), "error: " + c.error);
        EXPECT_EQ(dir_names(t.world("w") / "datapacks"), (std::vector<std::string>{"pack", "x.zip"}));
        EXPECT_TRUE(fs::exists(t.in_world("pack") / "pack.mcmeta"));
        EXPECT_EQ(dir_names(t.dir / "datapacks"), std::vector<std::string>{"x.zip"});
    }
}

// A folder datapack that is a link leads to another program's folder: enabling or disabling it is
// refused, in a world and in the instance, and what it leads to keeps its metadata file.
TEST(WorldDatapacks, ALinkedFolderDatapackIsRefusedWhenEnabledOrDisabled) {
    Worlds t;
    write_file(t.tmp / "shared" / "on" / "pack.mcmeta", "{}");
    write_file(t.tmp / "shared" / "off" / "pack.mcmeta.disabled", "{}");
    fs::create_directories(t.world("w") / "datapacks");
    fs::create_directories(t.dir / "datapacks");
    // World links point to shared folders outside the instance; the staged on link points to one
    // of them too.
    fs::create_directory_symlink(t.tmp / "shared" / "on", t.in_world("on"));
    fs::create_directory_symlink(t.tmp / "shared" / "off", t.in_world("off"));
    fs::create_directory_symlink(t.tmp / "shared" / "on", t.staged("on"));
    const auto args = [](const std::string& name, bool on) {
        return fmt::format(R"(,"filename":{},"enabled":{})", json::dump(name), on);
    };
    // Enabling and disabling through a link are both refused, in a world and through
    // modrinth_set_enabled on the instance.
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", args("on", false)), "error: datapacks links are not allowed");
    EXPECT_EQ(t.on("set_world_datapack_enabled", "w", args("off", true)), "error: datapacks links are not allowed");
    EXPECT_EQ(t.call("modrinth_set_enabled", R"(,"kind":"datapack")" + args("on", false)),
              "error: datapacks links are not allowed");
    // The shared folders keep their metadata file names, so no rename went through the link.
    EXPECT_EQ(dir_names(t.tmp / "shared" / "on"), std::vector<std::string>{"pack.mcmeta"});
    EXPECT_EQ(dir_names(t.tmp / "shared" / "off"), std::vector<std::string>{"pack.mcmeta.disabled"});
    EXPECT_EQ(dir_names(t.world("w") / "datapacks"), (std::vector<std::string>{"off", "on"}));
}

TEST(WorldDatapacks, ImportAnswersThePlacedNames) {
    Worlds t;
    // A bundle whose datapacks/ prefix holds one zip and one folder pack. The answer lists the
    // names placed in the world.
    testutil::make_zip(t.tmp / "bundle.zip", {{"datapacks/b/pack.mcmeta", "{}"}, {"datapacks/a.zip", "a"}});
    EXPECT_EQ(
        t.on("import_world_datapack", "w", fmt::format(R"(,"source":{})", json::dump((t.tmp / "bundle.zip").string()))),
        R"(["a.zip","b"])");
    // A source path that does not exist is refused with a fixed text.
    EXPECT_EQ(t.on("import_world_datapack", "w", R"(,"source":"/nowhere.zip")"),
              "error: the selected datapack does not exist");
    // A good source for a missing world is refused by the world check.
    EXPECT_EQ(t.on("import_world_datapack", "nope",
                   fmt::format(R"(,"source":{})", json::dump((t.tmp / "bundle.zip").string()))),
              "error: world nope does not exist");
}

TEST(WorldDatapacks, OpeningGivesTheOpenerTheFolderAndAnswersItsOwnError) {
    Worlds t;
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "null");
    // The opener receives the world's datapacks folder as a path string.
    EXPECT_EQ(t.opener->opened, std::vector<std::string>{(t.world("w") / "datapacks").string()});
    t.opener->fail = "no handler for inode/directory";
    // The opener's own error text becomes the command's answer.
    EXPECT_EQ(t.on("open_world_datapacks", "w"), "error: no handler for inode/directory");
    // The bad world name is refused before the opener is called, so it saw only the two earlier
    // requests.
    EXPECT_EQ(t.on("open_world_datapacks", "../w"), "error: world must be a plain directory name");
    EXPECT_EQ(t.opener->opened.size(), 2u);
}

// ---- catalogue datapacks for a world ----

namespace {

using testutil::BuildSpec;
using testutil::kApi;
using testutil::kCdn;

// A stored zip with a pack.mcmeta at pack_format 15 and one data file. Its byte size is what the
// world listing reports.
const std::string kPack = testutil::stored_zip({{"pack.mcmeta", R"({"pack":{"pack_format":15}})"}, {"data/x/a", "1"}});

// A catalogue instance for the given game and loader, with three empty worlds named w, w2 and w3.
struct Shop : testutil::Catalogue {
    int64_t id = 0;
    fs::path dir;
    explicit Shop(const std::string& game = "1.20.1", const std::string& loader = "fabric") {
        id = instance(game, loader);
        dir = instance_dir(id);
        for (const char* w : {"w", "w2", "w3"}) fs::create_directories(dir / "saves" / w);
    }
    // Serves the file's bytes on the fake CDN under /data/project/filename and returns a build
    // with id project-1. The build is for the given loaders and game, of type release, with that
    // one file and the given kind.
    BuildSpec build(const std::string& project, const std::string& filename, const std::string& bytes,
                    std::vector<std::string> loaders, const std::string& kind, const std::string& game = "1.20.1") {
        server.serve(kCdn + "/data/" + project + "/" + filename, bytes);
        return {project + "-1",
                project,
                std::move(loaders),
                {game},
                "release",
                {},
                {{testutil::cdn_url(project, filename), filename, bytes}},
                "",
                kind};
    }
    // versionId is spliced in as raw JSON, so callers pass null or a quoted id.
    std::string plan(const std::string& world, const std::string& project, const std::string& version_id) {
        auto a =
            call("world_datapack_plan", fmt::format(R"({{"instanceId":{},"world":"{}","project":"{}","versionId":{}}})",
                                                    id, world, project, version_id));
        return a.ok ? a.text : "error: " + a.text;
    }
    std::string install(const std::string& world, const std::vector<BuildSpec>& builds) {
        auto a = call("install_world_datapack", fmt::format(R"({{"instanceId":{},"world":"{}","versions":{}}})", id,
                                                            world, testutil::builds_json(builds)));
        return a.ok ? a.text : "error: " + a.text;
    }
    // The path of a pack inside a world's datapacks folder.
    fs::path world_pack(const std::string& world, const std::string& name) const {
        return dir / "saves" / world / "datapacks" / name;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : recorder->events()) out.push_back(name);
        return out;
    }
    // Reads instance_content while holding the database lock, ordered by filename, as
    // kind|filename|project rows.
    std::vector<std::string> content_rows() {
        auto g = app().db->lock();
        auto st = g->prepare("SELECT kind, filename, project_id FROM instance_content ORDER BY filename");
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2));
        return out;
    }
};

// Takes the id of every build in a plan answer, in the answer's order.
std::vector<std::string> plan_ids(const std::string& answer) {
    std::vector<std::string> out;
    for (const auto& v : json::parse(answer)) out.push_back(v.at("id").get<std::string>());
    return out;
}

}  // namespace

TEST(WorldDatapackPlan, TheBestCandidateStandsInAndTheWorldIsCheckedFirst) {
    Shop s("1.20.1", "vanilla");
    const std::vector<std::string> game = {"1.20.1"};
    s.server.serve(kApi + "/project/cool-pack/version",
                   testutil::builds_json({{"d-beta", "D", {"datapack"}, game, "beta"},
                                          {"d-1", "D", {"datapack"}, game, "release"},
                                          {"d-old", "D", {"datapack"}, {"1.19"}, "release"}}));
    s.server.serve(kApi + "/project/empty-pack/version", "[]");
    // With no version asked for, the release for 1.20.1 is chosen over the beta and over the 1.19
    // build.
    EXPECT_EQ(plan_ids(s.plan("w", "cool-pack", "null")), std::vector<std::string>{"d-1"});
    // An explicitly requested beta is kept.
    EXPECT_EQ(plan_ids(s.plan("w", "cool-pack", R"("d-beta")")), std::vector<std::string>{"d-beta"});
    // A requested build that is not for 1.20.1 is replaced by the best candidate.
    EXPECT_EQ(plan_ids(s.plan("w", "cool-pack", R"("d-old")")), std::vector<std::string>{"d-1"});
    // An unknown id still yields a plan, and its entries carry the datapack content kind.
    const auto planned = s.plan("w", "cool-pack", R"("nope")");
    EXPECT_NE(planned.find(R"("content_kind":"datapack")"), std::string::npos) << planned;
    EXPECT_EQ(s.plan("w", "empty-pack", "null"), "error: no datapack build of empty-pack for Minecraft 1.20.1");

    // After the log is cleared, the world checks refuse without a single request reaching the
    // catalogue.
    s.server.clear_log();
    EXPECT_EQ(s.plan("gone", "cool-pack", "null"), "error: world gone does not exist");
    EXPECT_EQ(s.plan("../w", "cool-pack", "null"), "error: world must be a plain directory name");
    EXPECT_TRUE(s.targets().empty());

    // The plan does not test the version.
    Shop old("1.12.2", "vanilla");
    // On 1.12.2 the plan still answers; only installing checks the version.
    old.server.serve(kApi + "/project/P/version", testutil::builds_json({{"p-1", "P", {"datapack"}, {"1.12.2"}}}));
    EXPECT_EQ(plan_ids(old.plan("w", "P", "null")), std::vector<std::string>{"p-1"});
}

TEST(WorldDatapackInstall, TheModGoesToModsAndTheDatapackToTheInstanceAndTheWorld) {
    Shop s;
    auto mod = s.build("M", "m.jar", "jar of M", {"fabric"}, "mod");
    auto pack = s.build("D", "d.zip", kPack, {"datapack"}, "datapack");
    // The datapack requires the mod, so both are installed from one call.
    pack.deps = {{"M", "", "required"}};
    // The answer lists the placed names, the mod first.
    EXPECT_EQ(s.install("w", {mod, pack}), R"(["m.jar","d.zip"])");
    EXPECT_TRUE(fs::is_regular_file(s.dir / "mods" / "m.jar"));
    // The staged pack in the instance is hard-linked into the world.
    EXPECT_EQ(inode(s.world_pack("w", "d.zip")), inode(s.dir / "datapacks" / "d.zip"));
    EXPECT_EQ(dir_names(s.dir / "saves" / "w" / "datapacks"), std::vector<std::string>{"d.zip"});
    // Both files are recorded on the instance, ordered by filename.
    EXPECT_EQ(s.content_rows(), (std::vector<std::string>{"datapack|d.zip|D", "mod|m.jar|M"}));
    auto events = s.event_names();
    // Progress events are sent, but install:done is not.
    EXPECT_NE(std::find(events.begin(), events.end(), "install:progress"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "install:done"), events.end());
    // Listed in the world without records of its own.
    EXPECT_EQ(s.call("world_datapacks", fmt::format(R"({{"instanceId":{},"world":"w"}})", s.id)).text,
              fmt::format(R"([{{"filename":"d.zip","enabled":true,"project_id":null,"version_id":null,)"
                          R"("version_number":null,"size":{}}}])",
                          kPack.size()));

    // A second world shares the staged file; a name the world has already stays.
    EXPECT_EQ(s.install("w2", {mod, pack}), R"(["m.jar","d.zip"])");
    EXPECT_EQ(inode(s.world_pack("w2", "d.zip")), inode(s.dir / "datapacks" / "d.zip"));
    // World w3 already has a d.zip. It keeps it, and the instance still has one staged d.zip.
    write_file(s.world_pack("w3", "d.zip"), "the world's own");
    EXPECT_EQ(s.install("w3", {pack}), R"(["d.zip"])");
    EXPECT_EQ(read_file(s.world_pack("w3", "d.zip")), "the world's own");
    EXPECT_EQ(dir_names(s.dir / "datapacks"), std::vector<std::string>{"d.zip"});
}

TEST(WorldDatapackInstall, AModRootActivatesNothing) {
    Shop s;
    auto mod = s.build("F", "f.jar", "jar of F", {"fabric"}, "mod");
    // Installing only a mod leaves the world without a datapacks folder.
    EXPECT_EQ(s.install("w", {mod}), R"(["f.jar"])");
    EXPECT_TRUE(fs::is_regular_file(s.dir / "mods" / "f.jar"));
    EXPECT_FALSE(fs::exists(s.dir / "saves" / "w" / "datapacks"));
}

TEST(WorldDatapackInstall, RefusalsComeBeforeAnyDownload) {
    Shop s;
    auto pack = s.build("D", "d.zip", kPack, {"datapack"}, "datapack");
    s.server.clear_log();
    // The reservation blocks installing just as it blocks the other changes.
    s.launcher->game->reserved = true;
    EXPECT_EQ(s.install("w", {pack}), kRunning);
    s.launcher->game->reserved = false;
    EXPECT_EQ(s.install("gone", {pack}), "error: world gone does not exist");
    EXPECT_EQ(s.install("a/b", {pack}), "error: world must be a plain directory name");
    // The unknown instance's text is read straight from the answer, without the error prefix.
    EXPECT_EQ(s.call("install_world_datapack", R"({"instanceId":99,"world":"w","versions":[]})").text,
              "no instance 99");
    // None of the refusals downloaded anything or created the staged folder.
    EXPECT_TRUE(s.targets().empty());
    EXPECT_FALSE(fs::exists(s.dir / "datapacks"));

    Shop old("1.12.2", "vanilla");
    auto old_pack = old.build("D", "d.zip", kPack, {"datapack"}, "datapack", "1.12.2");
    old.server.clear_log();
    // Installing on 1.12.2 is refused before any download, unlike the plan.
    EXPECT_EQ(old.install("w", {old_pack}), "error: Minecraft 1.12.2 does not support datapacks");
    EXPECT_TRUE(old.targets().empty());
}

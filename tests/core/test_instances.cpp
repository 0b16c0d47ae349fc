/*
 * Checks the instance registry. Covered are the mapping of instance names to directory names, the
 * spec record's JSON form, and creating, listing and looking up rows. Deleting is tested in
 * detail: an instance's directory is moved into a hidden holder under the instances directory
 * before it is removed. Tests kill or block that delete midway and restart the app, expecting
 * leftovers to be put back while the row remains or removed when it is gone. Most tests use a
 * fresh root with its own database through the `Registry` fixture. Some run the command-line
 * program as a separate process, so it can be killed or run as another user.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/instances.hpp"
#include "install/core.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
namespace inst = launcher_lib::instances;
using testutil::error_text;
using testutil::write_file;

namespace {

// Fresh app root with an empty database for each test; the instances directory is not created.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        app = std::make_shared<App>();
        app->root = scratch.path() / "root";
        fs::create_directories(app->root);
        app->db = db::share(db::open(app->root / "launcher.db"));
    }

    // Creates a row for game "1.20.1" with no loader version.
    inst::Instance make(const std::string& name, const std::string& loader = "vanilla") {
        return inst::create_instance(*app, name, "1.20.1", loader, std::nullopt);
    }
    fs::path instances() const { return app->root / "instances"; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& i : inst::list_instances(*app)) out.push_back(i.name);
        return out;
    }

    testutil::TempDir scratch;
    std::shared_ptr<App> app;
};

}  // namespace

TEST(DirName, MapsNamesToOneSafeComponent) {
    struct Case {
        const char* name;
        const char* dir;
    } cases[] = {
        {"A B", "A-B"},
        {"A-B", "A-B"},
        {"A?B", "A-B"},
        {"Mod Pack 1.20!", "Mod-Pack-1.20"},
        {"a/../b", "a-..-b"},
        {".hidden.", "hidden"},
        {"-a-", "a"},
        {"\u00dcn\u00ef", "n"},
        {"a_b.c", "a_b.c"},
        {"...", "instance"},
        {"\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627", "instance"},
        {"CamelCase", "CamelCase"},
        {"a\u00e9\u00e9b", "a--b"},  // one "-" per character, not per byte
        {"..", "instance"},
        {"", "instance"},
    };
    for (const auto& c : cases) EXPECT_EQ(inst::dir_name(c.name), c.dir) << c.name;
}

TEST(SpecRecord, ReadsAndWritesItsFourKeys) {
    auto s = json::from_text<Spec>(R"({"game":"1.20.1","loader":"fabric","name":"X"})");
    EXPECT_EQ(s.game, "1.20.1");
    EXPECT_EQ(s.loader, "fabric");
    EXPECT_FALSE(s.loader_version);
    // Writing puts keys in alphabetical order and writes an absent loader version as null.
    EXPECT_EQ(json::to_text(s), R"({"game":"1.20.1","loader":"fabric","loader_version":null,"name":"X"})");
    // A missing required field fails with its name and the position where parsing stopped.
    EXPECT_EQ(error_text([] { json::from_text<Spec>(R"({"name":"X"})"); }), "missing field `game` at line 1 column 12");
}

TEST_F(Registry, CreateTrimsNamesAndRefusesDuplicatesAndBlanks) {
    int64_t before = db::now_unix();
    // Surrounding whitespace is trimmed from both the stored name and the directory name.
    auto s = make("  Survival  ");
    int64_t after = db::now_unix();
    EXPECT_EQ(s.name, "Survival");
    EXPECT_EQ(s.dir, "Survival");
    EXPECT_GE(s.created_at, before);
    EXPECT_LE(s.created_at, after);
    EXPECT_EQ(json::to_text(s), fmt::format(R"({{"id":{},"name":"Survival","game":"1.20.1","loader":"vanilla",)"
                                            R"("loader_version":null,"dir":"Survival","created_at":{},)"
                                            R"("last_played":null}})",
                                            s.id, s.created_at));

    EXPECT_EQ(error_text([&] { make("Survival"); }), "an instance called Survival already exists");
    // Unicode spaces (U+3000, U+00A0, U+2003) are trimmed too, so this name matches the existing
    // one.
    EXPECT_EQ(error_text([&] { make("\u3000Survival\u00a0"); }), "an instance called Survival already exists");
    EXPECT_EQ(error_text([&] { make("   "); }), "an instance needs a name");
    EXPECT_EQ(error_text([&] { make("\t\u2003\n"); }), "an instance needs a name");
    // A refused create is an ordinary failure: the database stays usable.
    auto lower = make("survival");
    // The duplicate check is case-sensitive, and the directory name keeps the case.
    EXPECT_EQ(lower.dir, "survival");

    auto fab = inst::create_instance(*app, "Fab", "1.20.1", "fabric", std::string("0.15.0"));
    EXPECT_EQ(fab.loader_version, "0.15.0");
    EXPECT_EQ(names().size(), 3u);
    // Creating an instance stores only a row; the directory appears later, when something needs
    // it.
    EXPECT_FALSE(fs::exists(instances()));  // only the row, no directory
}

TEST_F(Registry, ListOrdersPlayedFirstThenNewest) {
    EXPECT_TRUE(inst::list_instances(*app).empty());
    {
        auto conn = app->db->lock();
        auto a = inst::create(*conn, "A", "1.20.1", "vanilla", std::nullopt, 10);
        auto b = inst::create(*conn, "B", "1.20.1", "vanilla", std::nullopt, 20);
        inst::create(*conn, "C", "1.20.1", "vanilla", std::nullopt, 50);
        inst::create(*conn, "D", "1.20.1", "vanilla", std::nullopt, 60);
        inst::mark_played(*conn, a.id, 100);
        inst::mark_played(*conn, b.id, 200);
        inst::mark_played(*conn, 999, 300);  // no such row: nothing changes
    }
    // Played rows first, by last_played descending (B 200, A 100), then unplayed rows by
    // created_at descending (D 60, C 50).
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A", "D", "C"}));
    EXPECT_EQ(inst::list_instances(*app).front().last_played, 200);
}

TEST_F(Registry, LookupsAndSpec) {
    // The two lookups report an unknown id with different texts.
    EXPECT_EQ(error_text([&] { inst::instance_ctx(*app, 42); }), "no instance 42");
    EXPECT_EQ(error_text([&] { inst::instance_root(*app, 42); }), "no instance with id 42");

    auto v = make("Plain");
    auto ctx = inst::instance_ctx(*app, v.id);
    EXPECT_EQ(ctx.loader, "vanilla");
    EXPECT_EQ(ctx.game, "1.20.1");
    EXPECT_EQ(ctx.dir, instances() / "Plain");
    EXPECT_FALSE(v.spec().loader);
    EXPECT_EQ(v.spec().name, "Plain");
    EXPECT_EQ(inst::instance_root(*app, v.id), instances() / "Plain");

    auto f = make("Modded", "fabric");
    EXPECT_EQ(f.spec().loader, "fabric");
    EXPECT_EQ(inst::instance_ctx(*app, f.id).loader, "fabric");

    {
        auto guard = app->db->lock();
        // Poisoning through a guard makes every later lock fail.
        guard.poison();
    }
    EXPECT_EQ(error_text([&] { inst::instance_ctx(*app, v.id); }), "database is poisoned");
}

TEST_F(Registry, NamesSharingADirectoryNameGetDirectoriesOfTheirOwn) {
    // "A B" takes "A-B". "A?B" maps to the same name and gets "-2", and "A-B" gets "-3".
    EXPECT_EQ(make("A B").dir, "A-B");
    EXPECT_EQ(make("A?B").dir, "A-B-2");
    EXPECT_EQ(make("A-B").dir, "A-B-3");
    // "A B 2" maps to "A-B-2", which "A?B" already holds, so a suffix is added to that: "A-B-2-2".
    EXPECT_EQ(make("A B 2").dir, "A-B-2-2");  // its own name's directory is already taken

    // Both names are made only of non-ASCII characters, so both fall back to "instance", and the
    // second one is numbered.
    auto salam = make("\u0633\u0644\u0627\u0645");
    auto donya = make("\u062f\u0646\u06cc\u0627");
    EXPECT_EQ(salam.dir, "instance");
    EXPECT_EQ(donya.dir, "instance-2");
    EXPECT_EQ(inst::instance_dir(*app, salam.spec()), instances() / "instance");
    EXPECT_EQ(inst::instance_dir(*app, donya.spec()), instances() / "instance-2");
    EXPECT_EQ(inst::instance_root(*app, donya.id), instances() / "instance-2");

    write_file(instances() / "instance" / "saves" / "world" / "level.dat", "salam");
    write_file(instances() / "instance-2" / "saves" / "world" / "level.dat", "donya");
    inst::delete_instance(*app, salam.id);
    EXPECT_FALSE(fs::exists(instances() / "instance"));
    // Deleting one of two numbered directories leaves the other's files alone.
    EXPECT_TRUE(fs::exists(instances() / "instance-2" / "saves" / "world" / "level.dat"));
    // Only the two kept directories remain; nothing hidden is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(instances()), fs::directory_iterator()), 1);
}

TEST_F(Registry, InstanceDirOfSpecs) {
    auto old = make("Pack");
    struct Case {
        Spec spec;
        const char* dir;
    } cases[] = {
        {{"1.20.1", std::nullopt, std::nullopt, std::string("Pack")}, "Pack"},
        {{"1.20.1", std::nullopt, std::nullopt, std::string("  Pack ")}, "Pack"},
        {{"1.20.1", std::nullopt, std::nullopt, std::string("Not Yet")}, "Not-Yet"},
        {{"1.20.1", std::nullopt, std::nullopt, std::nullopt}, "1.20.1"},
        {{"1.20.1", std::string("fabric"), std::nullopt, std::nullopt}, "1.20.1-fabric"},
        {{"../x", std::nullopt, std::nullopt, std::nullopt}, "x"},
        {{"..", std::nullopt, std::nullopt, std::nullopt}, "instance"},
        {{"", std::nullopt, std::nullopt, std::nullopt}, "instance"},
        {{"1.20", std::string("/../../etc"), std::nullopt, std::nullopt}, "1.20--..-..-etc"},
        {{std::string("a\0b", 3), std::nullopt, std::nullopt, std::nullopt}, "a-b"},
    };
    // `instance_dir` derives a name from the spec: the trimmed name, or else the game joined to
    // the loader with '-', passed through `dir_name`. "1.20" with "/../../etc" gives
    // "1.20--..-..-etc".
    for (const auto& c : cases) {
        fs::path d = inst::instance_dir(*app, c.spec);
        EXPECT_EQ(d, instances() / c.dir) << c.spec.game;
        // Whatever the spec holds, the result is always a direct child of the instances directory.
        EXPECT_EQ(d.parent_path(), instances());
    }
    // A spec that matches an existing row gets that row's directory back, not a new numbered one.
    EXPECT_EQ(inst::instance_dir(*app, old.spec()), instances() / "Pack");
}

TEST_F(Registry, DeleteRemovesDirectoryThenRow) {
    EXPECT_EQ(error_text([&] { inst::delete_instance(*app, 42); }), "no instance with id 42");

    // An ordinary directory with content; the instance's content rows go with its row.
    auto full = make("Full");
    {
        auto conn = app->db->lock();
        auto st = conn->prepare(
            "INSERT INTO instance_content (instance_id, kind, filename, project_id, version_id, installed_at) "
            "VALUES (?1, 'mod', 'a.jar', 'p', 'v', 1)");
        // Binds the new row's id to ?1, so this content row belongs to `full`.
        st.bind(1, full.id).run();
    }
    write_file(instances() / "Full" / "mods" / "a.jar", "jar");
    fs::create_symlink(app->root, instances() / "Full" / "root-link");  // links inside are not followed
    inst::delete_instance(*app, full.id);
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances() / "Full")));
    EXPECT_EQ(install::InstanceLock::deletes_of(instances() / "Full"), 1u);  // an install begun before sees it
    // The link to the app root was removed as a link; the database behind it survived.
    EXPECT_TRUE(fs::exists(app->root / "launcher.db"));
    {
        auto conn = app->db->lock();
        auto st = conn->prepare("SELECT COUNT(*) FROM instance_content");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.int64(0), 0);
    }

    // Already removed by hand: the row still goes.
    auto gone = make("Gone");
    // The directory was never created, and the delete still succeeds and drops the row.
    inst::delete_instance(*app, gone.id);

    // A symbolic link: only the link goes.
    auto linked = make("Linked");
    fs::path elsewhere = scratch.path() / "elsewhere";
    write_file(elsewhere / "keep.txt", "keep");
    fs::create_directories(instances());
    // The instance directory is replaced by a link to a directory elsewhere.
    fs::create_directory_symlink(elsewhere, instances() / "Linked");
    inst::delete_instance(*app, linked.id);
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances() / "Linked")));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));

    // A removal that fails keeps the row and the file.
    auto blocked = make("Blocked");
    write_file(instances() / "Blocked", "not a directory");
    // A regular file where the directory should be fails with ENOTDIR, and the row is kept.
    EXPECT_EQ(error_text([&] { inst::delete_instance(*app, blocked.id); }),
              fmt::format("removing instance {}: Not a directory (os error 20)", (instances() / "Blocked").string()));
    EXPECT_TRUE(fs::is_regular_file(instances() / "Blocked"));
    EXPECT_EQ(install::InstanceLock::deletes_of(instances() / "Blocked"), 0u) << "a delete that failed is counted";

    EXPECT_EQ(names(), (std::vector<std::string>{"Blocked"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(instances()), fs::directory_iterator()), 1);
}

TEST_F(Registry, DeleteRemovesATreeDeeperThanTheDescriptorLimit) {
    // A game or a mod can leave a folder chain deeper than the process may hold descriptors open.
    auto deep = make("Deep");
    write_file(instances() / "Deep" / "saves" / "w" / "level.dat", "nbt");
    // Runs with at most 32 open descriptors, passing in the limit actually set, and builds a chain
    // 64 folders deeper than that.
    testutil::with_descriptor_limit(32, [&](size_t limit) {
        testutil::make_folder_chain(instances() / "Deep" / "saves" / "w" / "chain", limit + 64);
        inst::delete_instance(*app, deep.id);
    });
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances() / "Deep")));
    EXPECT_EQ(names(), std::vector<std::string>{});
    // Nothing is left in the instances directory, hidden or not.
    EXPECT_EQ(std::distance(fs::directory_iterator(instances()), fs::directory_iterator()), 0) << "a holder is left";
}

TEST_F(Registry, DeleteLeavesADirectoryAnotherRowStillUses) {
    // Rows from before directories were kept apart can share one.
    {
        auto conn = app->db->lock();
        // Two rows with the same `dir`, inserted directly because `create_instance` would number
        // the second.
        conn->exec(
            "INSERT INTO instances (name, version_id, dir, created_at) VALUES ('A B', '1.20.1', 'A-B', 1), "
            "('A?B', '1.20.1', 'A-B', 2)");
    }
    write_file(instances() / "A-B" / "options.txt", "x");
    auto all = inst::list_instances(*app);
    ASSERT_EQ(all.size(), 2u);
    // The first delete leaves the directory because the other row still names it.
    inst::delete_instance(*app, all[0].id);
    EXPECT_TRUE(fs::exists(instances() / "A-B" / "options.txt"));
    inst::delete_instance(*app, all[1].id);
    EXPECT_FALSE(fs::exists(instances() / "A-B"));
    EXPECT_TRUE(inst::list_instances(*app).empty());
}

TEST(DeleteDirectory, RefusesPathsThatAreNotDirectChildren) {
    testutil::TempDir s;
    fs::path instances = s.path() / "instances";
    write_file(instances / "a" / "b" / "keep", "k");
    write_file(s.path() / "outside" / "keep", "k");
    // Refused are a grandchild, a path outside, "..", ".", "a/" (its last component is empty) and
    // the instances directory itself.
    const fs::path refused[] = {instances / "a" / "b", s.path() / "outside", instances / "..",
                                instances / ".",       instances / "a" / "", instances};
    for (const auto& p : refused) {
        EXPECT_EQ(error_text([&] { inst::delete_directory(instances, p); }),
                  "refusing to delete a path outside the instances directory")
            << p;
    }
    EXPECT_TRUE(fs::exists(instances / "a" / "b" / "keep"));
    EXPECT_TRUE(fs::exists(s.path() / "outside" / "keep"));
    // A direct child that does not exist is not an error.
    inst::delete_directory(instances, instances / "missing");
}

namespace {

// Hidden entries of the instances directory: a delete's holder left behind.
std::vector<std::string> hidden_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // Iteration errors end the loop quietly, so a missing directory yields an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) out.push_back(it->path().filename().string());
    }
    return out;
}

bool has_row(App& app, int64_t id) {
    auto conn = app.db->lock();
    return inst::get(*conn, id).has_value();
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's output goes to /dev/null so it does not mix with the test output.
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    return pid;
}

// Forks a child that exits at once and reaps it, returning the pid of a process that has ended.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

// A removal that fails part-way (a folder the user may not empty) puts what is left back under the
// instance's own name; the row stays and a retry that can remove it completes.
TEST_F(Registry, FailedDeleteLeavesTheRestListedAndARetryCompletes) {
    auto blocked = make("Blocked");
    fs::path dir = instances() / "Blocked";
    for (int i = 0; i < 20; ++i) write_file(dir / fmt::format("f{}.txt", i), "x");
    write_file(dir / "locked" / "inner.txt", "keep");
    // Everything belongs to an unprivileged user but the folder "locked" and its file.
    for (const auto& e : fs::recursive_directory_iterator(scratch.path()))
        ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    // The recursive iterator leaves out its starting directory, so the scratch root is handed over
    // separately.
    ASSERT_EQ(chown(scratch.path().c_str(), 65534, 65534), 0);
    // `locked` and its file stay owned by root with mode 0755, so the unprivileged user cannot
    // remove `inner.txt`; the delete fails part-way through.
    ASSERT_EQ(chown((dir / "locked").c_str(), 0, 0), 0);
    ASSERT_EQ(chown((dir / "locked" / "inner.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0755), 0);

    // Runs the delete command as uid and gid 65534 with no supplementary groups. The ownership
    // changes above require this test to run as root.
    auto r =
        testutil::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", NUVRA_INVOKE, "--root",
                       app->root.string(), "delete_instance", fmt::format(R"({{"id":{}}})", blocked.id)});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // The error text starts with the directory being removed.
    EXPECT_EQ(r.err.rfind(fmt::format("removing instance {}: ", dir.string()), 0), 0u) << r.err;
    EXPECT_EQ(testutil::read_file(dir / "locked" / "inner.txt"), "keep");
    EXPECT_EQ(install::InstanceLock::deletes_of(dir), 0u) << "a delete that failed part-way is counted";
    EXPECT_TRUE(hidden_in(instances()).empty());
    EXPECT_TRUE(has_row(*app, blocked.id));
    EXPECT_EQ(names(), std::vector<std::string>{"Blocked"});

    // Run as root, this retry can remove `locked`, so the directory and the row both go.
    inst::delete_instance(*app, blocked.id);  // as root now: the rest goes
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_FALSE(has_row(*app, blocked.id));
    EXPECT_TRUE(hidden_in(instances()).empty());
}

// A process killed in the middle of a delete: the next start puts the files back (the row is still
// there) or, when the row went too, removes them. Nothing stays hidden.
TEST_F(Registry, DeleteKilledMidwayIsFinishedAtTheNextStart) {
    auto big = make("Big");
    fs::path dir = instances() / "Big";
    // 40 folders of 250 files each, 10,000 files, make the delete slow enough to be caught in the
    // middle.
    for (int d = 0; d < 40; ++d) {
        fs::create_directories(dir / fmt::format("d{}", d));
        for (int f = 0; f < 250; ++f) {
            std::ofstream(dir / fmt::format("d{}", d) / fmt::format("f{}", f)) << "x";
        }
    }
    // The delete runs as a separate process so it can be killed.
    pid_t pid =
        spawn({NUVRA_INVOKE, "--root", app->root.string(), "delete_instance", fmt::format(R"({{"id":{}}})", big.id)});
    ASSERT_GT(pid, 0);
    // Kill it as soon as the directory has moved into its holder.
    int status;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until a hidden holder appears or the directory is gone. If the child ends on its own
    // first, it is reaped and not killed.
    while (hidden_in(instances()).empty() && fs::exists(dir) && std::chrono::steady_clock::now() < deadline) {
        if ((ended = waitpid(pid, &status, WNOHANG) == pid)) break;
        usleep(100);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    // Creating the app again acts as the next start, which must finish or undo the interrupted
    // delete.
    auto restarted = App::create(app->root, {});
    EXPECT_TRUE(hidden_in(instances()).empty());
    bool row = has_row(*restarted, big.id);
    // The directory exists exactly when the row does.
    EXPECT_EQ(fs::is_directory(dir), row) << "row " << row;
    if (row) {
        // What was not removed yet is back where the instance lists it, and a retry completes.
        inst::delete_instance(*restarted, big.id);
        EXPECT_FALSE(fs::exists(dir));
    }
    EXPECT_TRUE(inst::list_instances(*restarted).empty());
}

TEST_F(Registry, HoldersOfEndedProcessesAreFinishedAtStart) {
    auto kept = make("Kept");
    fs::create_directories(instances());
    pid_t gone = dead_pid();
    // Holder names are made of a pid, a number and the suffix "-deleting". `back` and `orphan`
    // carry the pid of an ended process, and `live` carries this process's own pid.
    fs::path back = instances() / fmt::format(".nuvra-{}-1-deleting", gone);
    fs::path orphan = instances() / fmt::format(".nuvra-{}-2-deleting", gone);
    // A holder named with this test's pid counts as a delete still running.
    fs::path live = instances() / fmt::format(".nuvra-{}-3-deleting", getpid());
    fs::path older = instances() / fmt::format(".nuvra-{}-4-delete", gone);  // an instance's own files
    write_file(older / "saves" / "w.dat", "older");
    write_file(back / "Kept" / "saves" / "w.dat", "world");
    write_file(orphan / "Removed" / "mods" / "a.jar", "jar");
    write_file(live / "Busy" / "x", "x");
    write_file(instances() / ".nuvra-notes", "not a holder");

    // At start, `Kept` is moved back because its row exists. `Removed` has no row and is deleted
    // with its holder.
    auto restarted = App::create(app->root, {});
    EXPECT_EQ(testutil::read_file(instances() / "Kept" / "saves" / "w.dat"), "world");
    EXPECT_FALSE(fs::exists(back));
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(instances() / "Removed"));
    EXPECT_TRUE(fs::exists(live / "Busy" / "x"));  // a delete still running is left to its process
    EXPECT_TRUE(fs::exists(instances() / ".nuvra-notes"));
    EXPECT_EQ(testutil::read_file(older / "saves" / "w.dat"), "older");
    EXPECT_EQ(inst::list_instances(*restarted).front().id, kept.id);
}

// A name far beyond a file name's length: the directory name is cut, the stored name stays whole,
// and the instance can be opened and deleted.
TEST_F(Registry, LongNamesCreateOpenAndDelete) {
    const std::string name(300, 'x');
    auto made = make(name);
    EXPECT_EQ(made.name, name);
    // The directory name is cut to `kDirNameMax` characters, while the stored name keeps all 300.
    EXPECT_EQ(made.dir, std::string(inst::kDirNameMax, 'x'));
    auto twin = make(name + "!");  // the same directory name: numbered, still a legal file name
    // The numbered suffix is added after the cut.
    EXPECT_EQ(twin.dir, std::string(inst::kDirNameMax, 'x') + "-2");
    for (const auto& i : {made, twin}) {
        fs::path root = inst::instance_root(*app, i.id);
        EXPECT_EQ(root, instances() / i.dir);
        write_file(root / "options.txt", "x");
    }
    inst::delete_instance(*app, made.id);
    EXPECT_FALSE(fs::exists(instances() / made.dir));
    EXPECT_TRUE(fs::exists(instances() / twin.dir / "options.txt"));
    inst::delete_instance(*app, twin.id);
    EXPECT_TRUE(inst::list_instances(*app).empty());

    // A row from before the cut, whose directory could never exist, still deletes.
    {
        auto conn = app->db->lock();
        // A 300-character directory name is longer than a file name may be, so that directory
        // cannot exist.
        conn->prepare("INSERT INTO instances (name, version_id, dir, created_at) VALUES (?1, '1.20.1', ?1, 1)")
            .bind(1, std::string(300, 'y'))
            .run();
    }
    inst::delete_instance(*app, inst::list_instances(*app).front().id);
    EXPECT_TRUE(inst::list_instances(*app).empty());
}

// A failed step is the command's failure, never an empty list; a row of the wrong types is left out.
TEST_F(Registry, ListFailsOnCorruptPagesAndSkipsMistypedRows) {
    make("Good");
    {
        auto conn = app->db->lock();
        // Text in the integer columns `created_at` and `last_played` makes these rows mistyped,
        // and listing skips them.
        conn->exec(
            "INSERT INTO instances (name, version_id, dir, created_at) VALUES ('Bad', '1.20.1', 'Bad', "
            "'yesterday')");
        conn->exec(
            "INSERT INTO instances (name, version_id, dir, created_at, last_played) VALUES ('Worse', "
            "'1.20.1', 'Worse', 5, 'never')");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"Good"});

    // Garbage over the table's root page, written while no connection is open.
    int64_t page = 0, page_size = 0;
    {
        auto conn = app->db->lock();
        {
            // Reads the page number of the table's root and the database page size.
            auto st = conn->prepare("SELECT rootpage FROM sqlite_master WHERE name = 'instances'");
            ASSERT_TRUE(st.step());
            page = st.int64(0);
            auto ps = conn->prepare("PRAGMA page_size");
            ASSERT_TRUE(ps.step());
            page_size = ps.int64(0);
        }
        // The TRUNCATE checkpoint moves every write-ahead log page into the main file, so the
        // overwrite below hits the live copy.
        conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Closes the only connection before the file is edited.
    app->db.reset();
    {
        std::fstream f(app->root / "launcher.db", std::ios::in | std::ios::out | std::ios::binary);
        // Database pages are numbered from 1, so page n starts at (n − 1) × page_size.
        f.seekp((page - 1) * page_size);
        std::string garbage(static_cast<size_t>(page_size), '\xA5');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    app->db = db::share(db::open(app->root / "launcher.db"));
    // The corrupt page makes listing fail with the database's own error instead of returning an
    // empty list.
    EXPECT_EQ(error_text([&] { inst::list_instances(*app); }), "database disk image is malformed");
}

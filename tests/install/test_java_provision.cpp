// Provisioning runtimes from a fake mirror on 127.0.0.1, the Java commands, and Java selection.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/instances.hpp"
#include "core/settings.hpp"
#include "driver_process.hpp"
#include "fake_catalogue.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "install/java.hpp"
#include "java_fixtures.hpp"
#include "no_main.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace javafix;
using namespace std::chrono_literals;

namespace {

const std::string kObjects = "https://piston-data.mojang.com/v1/objects/";
const std::string kPackages = "https://piston-meta.mojang.com/v1/packages/";

// The path on the fake server of an upstream URL served by its mirror under "/m".
std::string mirrored(const std::string& url) {
    size_t host_end = url.find('/', url.find("//") + 2);
    return "/m" + url.substr(host_end);
}

struct MirrorFile {
    std::string path;  // in the runtime
    std::string body;
    bool executable = false;
    bool size_zero = false;  // the manifest lists its size as 0, as some documents write "not given"
};

// A runtime index and one manifest on a fake mirror, and an App whose mirror it is.
struct Env {
    testutil::FakeServer server;
    testutil::TempDir root{testutil::canonical};
    std::shared_ptr<App> app;
    std::string manifest_url;

    explicit Env(bool trusted = true) {
        app = std::make_shared<App>();
        app->root = root.path();
        app->db = db::share(db::open(root / "launcher.db"));
        fetch::Options o;
        o.connect_to = {server.connect_to_all()};  // nothing leaves this machine
        o.query_timeout = 2000ms;
        if (trusted) o.trusted_http_origins = {server.base()};
        fs::path store_root = root / "store";
        app->fetcher =
            fetch::Fetcher::create(mirror::Resolver{store_root, {server.base() + "/m"}, {}}, store_root, 16, o);
        app->platform = version::Platform::current();
    }

    // Serves the files, a manifest listing them (plus a directory and a link), and an index that
    // offers the manifest for every component.
    void publish(const std::vector<MirrorFile>& files, const std::string& link_target = "../bin/java") {
        publish_tree(files, {{"lib/current-java", link_target}});
    }
    // The same with these links (path and target) in place of the one.
    void publish_tree(const std::vector<MirrorFile>& files, const std::map<std::string, std::string>& links) {
        json::Value tree = json::Value::object();
        tree["conf"] = {{"type", "directory"}};
        for (const auto& [path, target] : links) tree[path] = {{"type", "link"}, {"target", target}};
        for (const auto& f : files) {
            std::string sha = digest::sha1_hex(f.body);
            std::string url = kObjects + sha + "/" + fs::path(f.path).filename().string();
            server.serve(mirrored(url), f.body);
            tree[f.path] = {
                {"type", "file"},
                {"executable", f.executable},
                {"downloads", {{"raw", {{"url", url}, {"sha1", sha}, {"size", f.size_zero ? 0 : f.body.size()}}}}}};
        }
        std::string manifest = json::dump(json::Value{{"files", tree}});
        std::string sha = digest::sha1_hex(manifest);
        manifest_url = kPackages + sha + "/manifest.json";
        server.serve(mirrored(manifest_url), manifest);
        json::Value build = json::Value::object();
        build["manifest"] = {{"url", manifest_url}, {"sha1", sha}, {"size", manifest.size()}};
        build["version"] = {{"name", "17.0.8"}};
        json::Value entry = json::Value::array();
        entry.push_back(build);
        json::Value linux = json::Value::object();
        for (auto c : {"jre-legacy", "java-runtime-alpha", "java-runtime-gamma", "java-runtime-delta"})
            linux[c] = entry;
        server.serve(mirrored(java::runtime_index_url()), json::dump(json::Value{{"linux", linux}}));
    }

    // The usual runtime: a bin/java that runs the system JDK, a second executable, a plain file.
    static std::vector<MirrorFile> jdk17_files() {
        return {{"bin/java", "#!/bin/sh\nexec " + kSystemJdk17.string() + " \"$@\"\n", true},
                {"lib/jspawnhelper", "helper", true},
                {"lib/modules", "modules"}};
    }

    fs::path runtime(const std::string& component) const { return root / "runtimes" / "linux" / component; }

    std::shared_ptr<commands::Launcher> launcher() const {
        auto l = std::make_shared<commands::Launcher>();
        l->app = app;
        return l;
    }
};

using testutil::NoMain;

commands::Answer run(const std::shared_ptr<commands::Launcher>& launcher, const std::string& name,
                     const std::string& args) {
    commands::Dispatcher d({nullptr, nullptr, std::make_shared<NoMain>()});
    if (launcher) d.manage(launcher);
    return d.run_row(*commands::find(name), json::parse(args));
}

// "bin" through seven links to "." and up to the system's /usr/bin: it looks inside when it is
// placed and leads out once the links after it stand.
std::map<std::string, std::string> bin_through_dots_to_usr_bin() {
    std::map<std::string, std::string> links = {{"bin", "x1/x2/x3/x4/x5/x6/x7/../../../../../../../usr/bin"}};
    for (int i = 1; i <= 7; ++i) links["x" + std::to_string(i)] = ".";
    return links;
}

// Captures the log records written while it lives.
struct LogCapture {
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    LogCapture() {
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
    }
    ~LogCapture() { spdlog::set_default_logger(previous); }
    std::string text() const { return out.str(); }
};

}  // namespace

TEST(JavaProvision, Java17FromTheMirrorThenFromTheStore) {
    ASSERT_TRUE(fs::exists(kSystemJdk17));
    Env env;
    env.publish(Env::jdk17_files());
    // The helper is already in the store with group write: its bits are added to, never cleared.
    std::string helper_url = kObjects + digest::sha1_hex("helper") + "/jspawnhelper";
    env.app->fetcher.fetch_one(env.app->db, {helper_url, digest::sha1_hex("helper"), 6});
    ::chmod(env.app->fetcher.store.path_for(helper_url)->c_str(), 0664);
    env.server.clear_log();

    LogCapture log;
    auto first = run(env.launcher(), "provision_java", R"({"major":17})");
    ASSERT_TRUE(first.ok) << first.text;
    fs::path dir = env.runtime("java-runtime-gamma");
    auto summary = json::parse(first.text);
    EXPECT_EQ(summary["path"], (dir / "bin" / "java").string());
    EXPECT_EQ(summary["major"], 17);
    EXPECT_TRUE(summary["banner"].get<std::string>().starts_with("openjdk version \"17")) << first.text;
    EXPECT_EQ(first.text.find("{\"path\":"), 0u);  // keys in their order: path, major, banner
    EXPECT_LT(first.text.find("\"major\""), first.text.find("\"banner\""));
    EXPECT_EQ(testutil::file_mode(dir / "bin" / "java"), 0755u);
    EXPECT_EQ(testutil::file_mode(dir / "lib" / "jspawnhelper"), 0775u);
    EXPECT_EQ(testutil::read_file(dir / "lib" / "modules"), "modules");
    EXPECT_EQ(fs::read_symlink(dir / "lib" / "current-java"), "../bin/java");
    EXPECT_TRUE(fs::is_directory(dir / "conf"));
    EXPECT_EQ(env.server.hits(mirrored(java::runtime_index_url())), 1u);
    EXPECT_EQ(env.server.hits(mirrored(helper_url)), 0u);
    EXPECT_NE(log.text().find("runtime ready (component=java-runtime-gamma, version=17.0.8, path="), std::string::npos)
        << log.text();

    // Again: nothing is fetched, the layout is made again.
    env.server.clear_log();
    fs::remove(dir / "lib" / "modules");
    fs::remove(dir / "lib" / "current-java");
    testutil::write_file(dir / "lib" / "current-java", "a file in the link's place");
    auto second = run(env.launcher(), "provision_java", R"({"major":17})");
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.text, first.text);
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_EQ(testutil::read_file(dir / "lib" / "modules"), "modules");
    EXPECT_EQ(fs::read_symlink(dir / "lib" / "current-java"), "../bin/java");
}

TEST(JavaProvision, MajorsWithoutAComponentAskNothing) {
    Env env;
    env.publish(Env::jdk17_files());
    for (uint32_t major : {11u, 0u, 18u, 4294967295u}) {
        auto a = run(env.launcher(), "provision_java", fmt::format(R"({{"major":{}}})", major));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, fmt::format("no runtime is published for Java {}", major));
    }
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_EQ(run(env.launcher(), "provision_java", R"({"major":"17"})").text,
              "invalid args `major` for command `provision_java`: invalid type: string \"17\", expected u32");
}

namespace {

// A `java` of about `size` bytes that tells Java 17 at once: a script whose first lines are all the
// shell reads before it leaves, so the system really runs the whole file.
std::string big_java(size_t size) {
    std::string body = "#!/bin/sh\necho '" + banner17() + "' >&2\nexit 0\n";
    const std::string line = "#" + std::string(1022, '.') + "\n";
    while (body.size() < size) body += line;
    return body;
}

// The usual runtime with a bin/java of 30 MB, so that laying it out takes long enough to be seen.
std::vector<MirrorFile> big_runtime() {
    std::vector<MirrorFile> files = Env::jdk17_files();
    files[0].body = big_java(30u << 20);
    for (int i = 0; i < 40; ++i)
        files.push_back({"lib/part" + std::to_string(i), std::string(5000 + i, char('a' + i % 26))});
    return files;
}

// Every file of the runtime with its bytes (compared by hash: bin/java is large), the executables
// with their bits, and the link.
void expect_whole_layout(const fs::path& dir, const std::vector<MirrorFile>& files) {
    for (const auto& f : files) {
        EXPECT_EQ(digest::sha1_hex(testutil::read_file(dir / f.path)), digest::sha1_hex(f.body)) << f.path;
        if (f.executable) {
            EXPECT_EQ(testutil::file_mode(dir / f.path) & 0755, 0755u) << f.path;
        }
    }
    EXPECT_EQ(fs::read_symlink(dir / "lib" / "current-java"), "../bin/java");
}

using testutil::stamps;

// Counts what is done to some files while it watches: opened, written, changed in mode or times.
class Watch {
  public:
    explicit Watch(const std::vector<fs::path>& files) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_GE(fd_.get(), 0);
        for (const auto& f : files) {
            EXPECT_GE(::inotify_add_watch(fd_.get(), f.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF), 0)
                << f;
        }
    }
    size_t events() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                ++seen_;
        }
        return seen_;
    }

  private:
    launcher_lib::Fd fd_;
    size_t seen_ = 0;
};

// Runs the executable at `java` over and over while `busy` holds, once it stands (as a game or a
// Forge processor would start it): answers how many runs there were and how many failed. Once it
// has stood, finding it missing is a failed run too.
std::pair<size_t, size_t> run_while(const fs::path& java, const std::function<bool()>& busy) {
    size_t runs = 0, failed = 0;
    bool stood = false;
    while (busy()) {
        std::error_code ec;
        if (!fs::exists(java, ec)) {
            if (stood) ++runs, ++failed;
            std::this_thread::yield();
            continue;
        }
        stood = true;
        ++runs;
        if (!java::probe(java)) ++failed;
    }
    return {runs, failed};
}

// What happens to one name of a folder while it watches: how often something was put there (made,
// or renamed over it) and how often it was removed, leaving the name empty.
class NameWatch {
  public:
    NameWatch(const fs::path& folder, std::string name)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE), 0) << folder;
    }
    // {placed, removed} so far.
    std::pair<size_t, size_t> counts() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
                const auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len == 0 || name_ != e->name) continue;
                if (e->mask & IN_DELETE) ++removed_;
                if (e->mask & (IN_CREATE | IN_MOVED_TO)) ++placed_;
            }
        }
        return {placed_, removed_};
    }

  private:
    launcher_lib::Fd fd_;
    std::string name_;
    size_t placed_ = 0, removed_ = 0;
};

// How a round of the two-at-once tests finds the runtime: nothing of it laid out (its bin folder
// only, to be watched), bin/java of the right size with other bytes (still runnable), or whole.
enum class Before { nothing, damaged, whole };

Before prepare_round(int round, const fs::path& dir) {
    const Before before = round == 0 ? Before::nothing : Before(round % 3);
    if (before == Before::nothing) {
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
    } else if (before == Before::damaged) {
        // A byte of the comment that pads it out.
        std::fstream java(dir / "bin" / "java", std::ios::in | std::ios::out | std::ios::binary);
        java.seekp(-2, std::ios::end);
        java.put('/');
    }
    return before;
}

// The one layout of a round places bin/java once unless it was whole (the other provision finds it
// whole), and never leaves its name empty on the way.
void expect_one_layout(Before before, NameWatch& java) {
    auto [placed, removed] = java.counts();
    EXPECT_EQ(placed, before == Before::whole ? 0u : 1u) << "bin/java placed that often";
    EXPECT_EQ(removed, 0u) << "bin/java removed before it was replaced";
}

// The driver running `provision_java` over the test's data root and mirror.
std::vector<std::string> provision_argv(const Env& env, uint32_t major) {
    return {NUVRA_INVOKE,
            "--root",
            env.root.path().string(),
            "--mirror",
            env.server.base() + "/m",
            "provision_java",
            fmt::format(R"({{"major":{}}})", major)};
}

// Holds the lock of a runtime's layout as another launcher process would.
class HeldLock {
  public:
    explicit HeldLock(const fs::path& path) {
        fs::create_directories(path.parent_path());
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }

  private:
    launcher_lib::Fd fd_;
};

}  // namespace

// Two provisions at once, each followed by a run of the runtime: the one that waited finds the
// runtime whole and leaves it, and whatever runs it meanwhile finds it whole, never missing, half
// written or not yet executable.
TEST(JavaProvision, TwoAtOnceBothSucceedWithTheWholeLayout) {
    Env env;
    const std::vector<MirrorFile> files = big_runtime();
    env.publish(files);
    const fs::path dir = env.runtime("java-runtime-gamma");
    const fs::path java = dir / "bin" / "java";
    {
        // One layout at a time: while one copies bin/java (held at the store's file here), the other
        // waits for it and says so; the runtime is then laid out once.
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        NameWatch placed(dir / "bin", "java");
        std::atomic<int> waited{0};
        std::string answers[2];
        std::thread provisions[2];
        {
            testutil::Lease lease(
                *env.app->fetcher.store.path_for(kObjects + digest::sha1_hex(files[0].body) + "/java"));
            ASSERT_TRUE(lease.ok()) << std::strerror(errno);
            for (int i = 0; i < 2; ++i) {
                provisions[i] = std::thread([&, i] {
                    answers[i] = testutil::error_text(
                        [&] { java::provision(*env.app, "java-runtime-gamma", [&](std::string_view) { ++waited; }); });
                });
            }
            EXPECT_TRUE(lease.wait_for_opener()) << "no layout copied bin/java";
            EXPECT_TRUE(testutil::wait_for_state([&] { return waited.load() == 1; })) << "the layouts overlapped";
        }
        for (auto& p : provisions) p.join();
        for (const auto& answer : answers) EXPECT_EQ(answer, testutil::kNoError);
        expect_whole_layout(dir, files);
        expect_one_layout(Before::nothing, placed);
    }
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Before before = prepare_round(round, dir);
        NameWatch placed(dir / "bin", "java");
        commands::Answer answers[2];
        std::atomic<int> running{2};
        std::thread a([&] {
            answers[0] = run(env.launcher(), "provision_java", R"({"major":17})");
            --running;
        });
        std::thread b([&] {
            answers[1] = run(env.launcher(), "provision_java", R"({"major":17})");
            --running;
        });
        // A game or a processor starting meanwhile: once bin/java stands, every run of it works.
        auto [runs, failed_runs] = run_while(java, [&] { return running > 0; });
        a.join();
        b.join();
        for (const auto& answer : answers) {
            EXPECT_TRUE(answer.ok) << answer.text;
            EXPECT_NE(answer.text.find("\"major\":17"), std::string::npos) << answer.text;
        }
        EXPECT_EQ(failed_runs, 0u) << "of " << runs << " runs of bin/java meanwhile";
        expect_whole_layout(dir, files);
        expect_one_layout(before, placed);
        if (HasFailure()) break;
    }
}

// A child starting while the layout writes bin/java could hold the copy's write descriptor until it
// has started, and a run of bin/java meanwhile would fail "text file busy": the layout puts the copy
// in place only once the starts under way are done (here the test holds the start lock as one would).
TEST(JavaProvision, AProgramIsPutInPlaceOnlyOnceTheChildStartsUnderWayAreDone) {
    Env env;
    env.publish(Env::jdk17_files());
    const fs::path bin = env.runtime("java-runtime-gamma") / "bin";
    std::string answer = "(not answered)";
    std::thread provision;
    {
        auto under_way = runtime::hold_child_starts();
        provision = std::thread(
            [&] { answer = testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }); });
        EXPECT_TRUE(testutil::wait_for_state([] { return runtime::child_start_waiters() == 1; }))
            << "the layout never waited for the start";
        // Written whole and closed beside its place, not in it yet.
        EXPECT_FALSE(fs::exists(bin / "java"));
        std::vector<std::string> names = testutil::dir_names(bin);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(testutil::read_file(bin / names.front()), Env::jdk17_files()[0].body);
    }
    provision.join();
    EXPECT_EQ(answer, testutil::kNoError);
    expect_whole_layout(env.runtime("java-runtime-gamma"), Env::jdk17_files());
}

// Two launcher processes provisioning one runtime at once both answer it, laid out whole.
TEST(JavaProvision, TwoProcessesAtOnceBothSucceedWithTheWholeLayout) {
    Env env;
    const std::vector<MirrorFile> files = big_runtime();
    env.publish(files);
    const fs::path dir = env.runtime("java-runtime-gamma");
    {
        // One layout at a time: while one process copies bin/java (held at the store's file here), the
        // other waits for it and says so; the runtime is then laid out once.
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        NameWatch placed(dir / "bin", "java");
        std::optional<testutil::Holder> a, b;
        {
            testutil::Lease lease(
                *env.app->fetcher.store.path_for(kObjects + digest::sha1_hex(files[0].body) + "/java"));
            ASSERT_TRUE(lease.ok()) << std::strerror(errno);
            a.emplace(provision_argv(env, 17));
            b.emplace(provision_argv(env, 17));
            EXPECT_TRUE(lease.wait_for_opener()) << "no layout copied bin/java";
            const std::string waiting = "waiting for another layout of the Java runtime java-runtime-gamma";
            auto said = [&] {
                return a->result.err.find(waiting) != std::string::npos ||
                       b->result.err.find(waiting) != std::string::npos;
            };
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!said() && std::chrono::steady_clock::now() < deadline) {
                a->read_until(said, 1s);
                b->read_until(said, 1s);
            }
            EXPECT_TRUE(said()) << "the layouts overlapped";
        }
        a->finish();
        b->finish();
        for (const auto* h : {&*a, &*b}) EXPECT_EQ(h->result.exit_code, 0) << h->result.err;
        expect_whole_layout(dir, files);
        expect_one_layout(Before::nothing, placed);
    }
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Before before = prepare_round(round, dir);
        NameWatch placed(dir / "bin", "java");
        std::atomic<bool> running{true};
        std::pair<size_t, size_t> runs;
        std::thread watcher([&] { runs = run_while(dir / "bin" / "java", [&] { return running.load(); }); });
        testutil::Holder a(provision_argv(env, 17));
        testutil::Holder b(provision_argv(env, 17));
        a.finish();
        b.finish();
        running = false;
        watcher.join();
        for (const auto* h : {&a, &b}) {
            EXPECT_EQ(h->result.exit_code, 0) << h->result.err;
            EXPECT_NE(h->result.out.find("\"major\":17"), std::string::npos) << h->result.out;
        }
        EXPECT_EQ(runs.second, 0u) << "of " << runs.first << " runs of bin/java meanwhile";
        expect_whole_layout(dir, files);
        expect_one_layout(before, placed);
        if (HasFailure()) break;
    }
}

// A provision that finds the runtime's layout taken says that it waits, and gives up at its bound
// naming the runtime; once the holder is gone it lays the runtime out.
TEST(JavaProvision, AProvisionWaitsForAnotherLayoutUpToItsBoundAndSaysSo) {
    Env env;
    env.publish(Env::jdk17_files());
    const fs::path lock = java::runtime_lock_path(env.root.path(), "linux", "java-runtime-gamma");
    const std::string busy = "the Java runtime java-runtime-gamma is being laid out by another launcher process";
    {
        HeldLock other(lock);
        auto waited = testutil::run(testutil::with_wait_limit(provision_argv(env, 17), 300ms));
        EXPECT_EQ(waited.exit_code, 1);
        EXPECT_NE(waited.err.find("log info waiting for another layout of the Java runtime java-runtime-gamma to "
                                  "finish\n"),
                  std::string::npos)
            << waited.err;
        EXPECT_TRUE(waited.err.ends_with(busy + "\n")) << waited.err;

        env.app->runtime_wait = 200ms;
        LogCapture log;
        EXPECT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), busy);
        EXPECT_NE(log.text().find("waiting for another layout of the Java runtime java-runtime-gamma"),
                  std::string::npos);
        // Another runtime is not held up.
        EXPECT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-delta"); }), testutil::kNoError);
    }
    auto after = testutil::run(testutil::with_wait_limit(provision_argv(env, 17), 300ms));
    EXPECT_EQ(after.exit_code, 0) << after.err;
    expect_whole_layout(env.runtime("java-runtime-gamma"), Env::jdk17_files());
}

// A launch that needs a runtime another launcher process is laying out says in the game's log that it
// waits, as it does for an instance, and at its bound fails naming the runtime.
TEST(JavaProvision, ALaunchWaitingForTheRuntimesLayoutSaysSo) {
    Env env;
    env.publish(Env::jdk17_files());
    App& app = *env.app;
    const std::string client = kObjects + std::string(40, 'c') + "/client.jar";
    testutil::write_file(app.root / "versions" / "t1.json", fmt::format(R"({{"id": "t1", "type": "release",
        "mainClass": "Game", "downloads": {{"client": {{"url": "{}"}}}},
        "javaVersion": {{"component": "java-runtime-gamma"}}, "arguments": {{"game": [], "jvm": []}},
        "libraries": []}})",
                                                                        client));
    testutil::write_file(*app.fetcher.store.path_for(client), "client");
    testutil::write_file(app.root / "settings.json", R"({"analytics": false})");
    const Spec spec{"t1", std::nullopt, std::nullopt, "Pack"};
    instances::create_instance(app, "Pack", "t1", "vanilla", std::nullopt);
    fs::create_directories(app.instance_dir(spec));
    install::mark_install_complete(app.instance_dir(spec));
    app.keyring = std::make_shared<secrets::Keyring>(std::make_shared<testutil::FakeSecretStore>(app.db));
    auto events = std::make_shared<testutil::EventRecorder>();
    commands::Dispatcher d({events, nullptr, std::make_shared<NoMain>()});
    d.manage(env.launcher());
    ASSERT_TRUE(d.run_row(*commands::find("add_offline_account"), json::parse(R"({"playerName": "Steve"})")).ok);

    HeldLock other(java::runtime_lock_path(app.root, "linux", "java-runtime-gamma"));
    app.runtime_wait = 300ms;
    auto answer = d.run_row(*commands::find("launch"),
                            json::parse(R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "the Java runtime java-runtime-gamma is being laid out by another launcher process");
    std::vector<std::string> lines;
    for (const auto& [name, payload] : events->events()) {
        if (name == "game:log") lines.push_back(json::parse(payload).get<std::string>());
    }
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "[Nuvra Launcher] waiting for another layout of the Java runtime java-runtime-gamma to finish"});
}

// The same beside another task of this launcher, held inside the layout: its copy of bin/java
// opens the store's file, on which the test holds a lease.
TEST(JavaProvision, AProvisionWaitsForAnotherTaskOfThisLauncher) {
    Env env;
    env.publish(Env::jdk17_files());
    ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
    const fs::path dir = env.runtime("java-runtime-gamma");
    fs::remove(dir / "bin" / "java");
    const std::string java_url = kObjects + digest::sha1_hex(Env::jdk17_files()[0].body) + "/java";
    env.app->runtime_wait = 200ms;
    std::string first = "(not answered)";
    std::thread holder;
    {
        testutil::Lease lease(*env.app->fetcher.store.path_for(java_url));
        ASSERT_TRUE(lease.ok()) << std::strerror(errno);
        holder = std::thread(
            [&] { first = testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }); });
        EXPECT_TRUE(lease.wait_for_opener()) << "the layout never copied bin/java";
        EXPECT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }),
                  "the Java runtime java-runtime-gamma is being laid out by another task of this launcher");
    }
    holder.join();
    EXPECT_EQ(first, testutil::kNoError);
    expect_whole_layout(dir, Env::jdk17_files());
}

// A file the manifest lists at size 0 is laid out by its hash, and a later provision takes the copy
// in place for what it is: nothing of the runtime is opened or placed again.
TEST(JavaProvision, AFileListedAtSizeZeroIsLaidOutOnceAndLeftAsItIs) {
    Env env;
    std::vector<MirrorFile> files = Env::jdk17_files();
    for (auto& f : files) f.size_zero = true;
    env.publish(files);
    const fs::path dir = env.runtime("java-runtime-gamma");
    ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
    for (const auto& f : files) EXPECT_EQ(testutil::read_file(dir / f.path), f.body) << f.path;
    const auto laid = stamps(dir);
    {
        Watch watch({dir / "bin" / "java", dir / "lib" / "jspawnhelper", dir / "lib" / "modules"});
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        EXPECT_EQ(watch.events(), 0u) << "a complete runtime's files were opened or changed";
    }
    EXPECT_EQ(stamps(dir), laid);
}

// A provision of a complete runtime touches nothing of it and reads none of its copies again;
// only what is missing or differs from the manifest is placed anew.
TEST(JavaProvision, ACompleteRuntimeIsLeftAsItIs) {
    Env env;
    const std::vector<MirrorFile> files = Env::jdk17_files();
    env.publish(files);
    const fs::path dir = env.runtime("java-runtime-gamma");
    ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
    const auto laid = stamps(dir);
    {
        Watch watch({dir / "bin" / "java", dir / "lib" / "jspawnhelper", dir / "lib" / "modules"});
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        EXPECT_EQ(watch.events(), 0u) << "a complete runtime's files were opened or changed";
    }
    EXPECT_EQ(stamps(dir), laid);
    auto answer = run(env.launcher(), "provision_java", R"({"major":17})");
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(stamps(dir), laid);

    const std::string java_body = files[0].body;
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string replaced;  // the one entry placed anew; empty when none is
    };
    std::string flipped = java_body;
    flipped[flipped.size() - 2] ^= 1;
    const Case cases[] = {
        {"bin/java of the same size with other bytes", [&] { testutil::write_file(dir / "bin" / "java", flipped); },
         "bin/java"},
        // Written where it stands and its times put back: only its change time tells.
        {"bin/java of the same size with other bytes, its times as they were",
         [&] {
             const fs::path java = dir / "bin" / "java";
             struct stat st {};
             ASSERT_EQ(::stat(java.c_str(), &st), 0);
             {
                 std::fstream f(java, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(-2, std::ios::end);
                 f.put(flipped[flipped.size() - 2]);
             }
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, java.c_str(), times, 0), 0);
         },
         "bin/java"},
        {"bin/java cut short", [&] { ::truncate((dir / "bin" / "java").c_str(), 10); }, "bin/java"},
        {"bin/java not executable", [&] { ::chmod((dir / "bin" / "java").c_str(), 0644); }, "bin/java"},
        {"bin/java gone", [&] { fs::remove(dir / "bin" / "java"); }, "bin/java"},
        {"lib/modules with other bytes",
         [&] {
             fs::remove(dir / "lib" / "modules");
             testutil::write_file(dir / "lib" / "modules", "MODULES");
         },
         "lib/modules"},
        {"lib/modules a copy of its own with the right bytes",
         [&] {
             fs::remove(dir / "lib" / "modules");
             testutil::write_file(dir / "lib" / "modules", "modules");
         },
         ""},
        {"the link leading elsewhere",
         [&] {
             fs::remove(dir / "lib" / "current-java");
             fs::create_symlink("modules", dir / "lib" / "current-java");
         },
         "lib/current-java"},
        // What the lock file records only saves reading: without it the runtime is read, not changed.
        {"no hashes recorded",
         [&] { fs::remove(java::runtime_lock_path(env.root.path(), "linux", "java-runtime-gamma")); }, ""},
        {"hashes recorded that do not read",
         [&] {
             std::string garbage = "x y\n";
             garbage += '\0';
             garbage += std::string(40, 'f') + " 1 2 3 4\n" + std::string(40, 'g') + " 1 2 3 4 5\n";
             testutil::write_file(java::runtime_lock_path(env.root.path(), "linux", "java-runtime-gamma"), garbage);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const auto before = stamps(dir);
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        const auto after = stamps(dir);
        for (const auto& [path, stamp] : after) {
            if (path == c.replaced) {
                // Placed anew: a new change time, even where the inode number is the old one's.
                EXPECT_TRUE(!before.count(path) || stamp != before.at(path)) << path;
            } else {
                EXPECT_TRUE(before.count(path) && stamp == before.at(path)) << path;
            }
        }
        expect_whole_layout(dir, files);
        // And then it is complete: the next provision changes nothing and reads nothing.
        Watch watch({dir / "bin" / "java", dir / "lib" / "jspawnhelper", dir / "lib" / "modules"});
        ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        EXPECT_EQ(watch.events(), 0u);
        EXPECT_EQ(stamps(dir), after);
    }
}

// A layout ended with its process (killed while it copied) leaves a hidden sibling beside the entry
// it was placing; the next layout, placing that entry, clears it, and leaves alone what is not such.
TEST(JavaProvision, WhatALayoutEndedWithItsProcessLeftIsCleared) {
    Env env;
    env.publish(Env::jdk17_files());
    ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
    const fs::path bin = env.runtime("java-runtime-gamma") / "bin";
    fs::remove(bin / "java");
    const std::string gone = ".nuvra-4194304-7";  // past the highest pid the kernel gives out
    const std::string running = ".nuvra-" + std::to_string(::getpid()) + "-7";
    for (const auto& name : {gone, running, std::string(".nuvra-x"), std::string("notes")})
        testutil::write_file(bin / name, "half a java");
    ASSERT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
    EXPECT_EQ(testutil::dir_names(bin), (std::vector<std::string>{running, ".nuvra-x", "java", "notes"}));
    expect_whole_layout(env.runtime("java-runtime-gamma"), Env::jdk17_files());
}

// Whatever stands where the lock of a layout or its folders belong is replaced; nothing outside
// the data root is written through a link.
TEST(JavaProvision, WhatStandsAtTheLockNeverBlocksIt) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& root, const fs::path& outside)> leave;
    };
    const std::string lock_rel = "locks/runtimes/linux/java-runtime-gamma";
    const Case cases[] = {
        {"a folder at the lock",
         [&](const fs::path& root, const fs::path&) { testutil::write_file(root / lock_rel / "inner", "x"); }},
        {"a link at the lock to a file outside",
         [&](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / "locks/runtimes/linux");
             fs::create_symlink(outside / "file", root / lock_rel);
         }},
        {"a dangling link at the lock",
         [&](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / "locks/runtimes/linux");
             fs::create_symlink(outside / "never-made", root / lock_rel);
         }},
        {"a FIFO at the lock",
         [&](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "locks/runtimes/linux");
             ASSERT_EQ(::mkfifo((root / lock_rel).c_str(), 0644), 0);
         }},
        {"the platform's folder a link to a folder outside",
         [&](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / "locks/runtimes");
             fs::create_directory_symlink(outside, root / "locks/runtimes/linux");
         }},
        {"the runtimes' folder a file",
         [&](const fs::path& root, const fs::path&) { testutil::write_file(root / "locks/runtimes", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.publish(Env::jdk17_files());
        const fs::path outside = env.root / "outside";
        testutil::write_file(outside / "file", "another program's file");
        const auto outside_before = testutil::tree(outside);
        c.leave(env.root.path(), outside);
        env.app->runtime_wait = 200ms;
        EXPECT_EQ(testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }), testutil::kNoError);
        struct stat st {};
        ASSERT_EQ(::lstat((env.root / lock_rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(fs::is_symlink(env.root / "locks/runtimes/linux"));
        EXPECT_EQ(testutil::tree(outside), outside_before);
        expect_whole_layout(env.runtime("java-runtime-gamma"), Env::jdk17_files());
    }
}

TEST(JavaProvision, FailuresOfTheIndexManifestFilesAndLayout) {
    struct Case {
        std::string name;
        std::function<void(Env&)> setup;
        std::string component;
        std::string error;  // how the message begins
    };
    const Case cases[] = {
        {"no index anywhere", [](Env&) {}, "java-runtime-gamma",
         "fetching the Nuvra runtime index: no mirror source answered for " + java::runtime_index_url()},
        {"component not offered", [](Env& e) { e.publish(Env::jdk17_files()); }, "java-runtime-epsilon",
         "no java-runtime-epsilon for linux"},
        {"index not JSON", [](Env& e) { e.server.serve(mirrored(java::runtime_index_url()), "<html>"); }, "jre-legacy",
         "expected value at line 1 column 1"},
        {"manifest gone",
         [](Env& e) {
             e.publish(Env::jdk17_files());
             e.server.route(mirrored(e.manifest_url), {.mode = testutil::FakeRoute::Mode::status, .status = 404});
         },
         "java-runtime-gamma", "all sources failed for "},
        {"a file gone",
         [](Env& e) {
             e.publish(Env::jdk17_files());
             std::string url = kObjects + digest::sha1_hex("modules") + "/modules";
             e.server.route(mirrored(url), {.mode = testutil::FakeRoute::Mode::status, .status = 404});
         },
         "java-runtime-gamma", "1 of the runtime's files failed, first: all sources failed for "},
        {"no java in the tree",
         [](Env& e) {
             e.publish({{"lib/modules", "modules"}});
         },
         "java-runtime-gamma", "no java binary at "},
        {"a link leading out", [](Env& e) { e.publish(Env::jdk17_files(), "../../../../x"); }, "java-runtime-gamma",
         "refusing the runtime link lib/current-java"},
        {"a component naming a path", [](Env& e) { e.publish(Env::jdk17_files()); }, "../gamma",
         "invalid runtime component `../gamma`"},
    };
    for (const auto& c : cases) {
        Env env;
        c.setup(env);
        std::string text = testutil::error_text([&] { java::provision(*env.app, c.component); });
        EXPECT_TRUE(text.starts_with(c.error)) << c.name << "\n  gave: " << text;
    }
}

// Each link is judged by where it leads once the whole tree stands, whatever names it passes
// through that were laid out after it; a runtime with one leading out is refused, that link removed.
TEST(JavaProvision, LinksLeadingOutOnceTheTreeStandsAreRefused) {
    ASSERT_TRUE(fs::exists(kSystemJdk17));
    const std::string climb7 = "../../../../../../..";
    struct Case {
        std::string name;
        std::map<std::string, std::string> links;
        std::string refused;  // the link refused; empty when the runtime is laid out
    };
    const Case cases[] = {
        {"a chain of links to \".\"", bin_through_dots_to_usr_bin(), "bin"},
        {"links through links",
         {{"bin", "p/q/r/s/t/u/v/" + climb7 + "/usr/bin"},
          {"m", "."},
          {"p", "m"},
          {"q", "p"},
          {"r", "q"},
          {"s", "p"},
          {"t", "m"},
          {"u", "r"},
          {"v", "p"}},
         "bin"},
        {"a link in a folder",
         {{"bin", "real"},
          {"lib/up", "../y1/y2/y3/y4/y5/y6/y7/y8/" + climb7 + "/../usr/bin"},
          {"y1", "."},
          {"y2", "."},
          {"y3", "."},
          {"y4", "."},
          {"y5", "."},
          {"y6", "."},
          {"y7", "."},
          {"y8", "."}},
         "lib/up"},
        {"an absolute target", {{"bin", "/usr/bin"}}, "bin"},
        {"dangling, then filled by a later link",
         {{"bin", "later/bin"},
          {"later", "z1/z2/z3/z4/z5/z6/z7/" + climb7 + "/usr/lib/jvm/java-17-openjdk-amd64"},
          {"z1", "."},
          {"z2", "."},
          {"z3", "."},
          {"z4", "."},
          {"z5", "."},
          {"z6", "."},
          {"z7", "."}},
         "bin"},
        {"still dangling, climbing after the missing name",
         {{"bin", "real"}, {"lib/wait", "n1/n2/n3/../../../../bin"}},
         "lib/wait"},
        {"links inside, one of them dangling for good",
         {{"bin", "real"},
          {"lib/current-java", "../bin/java"},
          {"lib/here", "./../lib/./modules"},
          {"lib/optional", "missing/file"},
          {"dot", "."},
          {"via-dot", "dot/dot/lib/modules"}},
         ""},
    };
    for (const auto& c : cases) {
        Env env;
        std::vector<MirrorFile> files = {{"lib/modules", "modules"}};
        // A runtime of its own, where the links leave "bin" to it.
        if (c.links.at("bin") == "real") {
            files.push_back({"real/java", "#!/bin/sh\nexec " + kSystemJdk17.string() + " \"$@\"\n", true});
        }
        env.publish_tree(files, c.links);
        fs::path dir = env.runtime("java-runtime-delta");
        std::string text = testutil::error_text([&] { java::provision(*env.app, "java-runtime-delta"); });
        if (c.refused.empty()) {
            EXPECT_EQ(text, testutil::kNoError) << c.name;
            EXPECT_EQ(testutil::read_file(dir / "via-dot"), "modules") << c.name;
            EXPECT_TRUE(fs::is_symlink(dir / "lib" / "optional")) << c.name;
            continue;
        }
        EXPECT_TRUE(text.starts_with("refusing the runtime link " + c.refused + ": its target "))
            << c.name << ": " << text;
        EXPECT_FALSE(fs::is_symlink(dir / c.refused)) << c.name;
        // Nothing answers for the runtime's Java from outside it.
        std::error_code ec;
        fs::path java = fs::weakly_canonical(dir / "bin" / "java", ec);
        if (fs::exists(java)) {
            EXPECT_TRUE(java.string().starts_with(dir.string())) << c.name << ": " << java;
        }
    }

    // The reported case through the command: Java 21 is refused rather than answered by the system's 17.
    Env env;
    std::map<std::string, std::string> links = bin_through_dots_to_usr_bin();
    env.publish_tree({{"lib/modules", "modules"}}, links);
    auto answer = run(env.launcher(), "provision_java", R"({"major":21})");
    EXPECT_FALSE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find("refusing the runtime link bin"), std::string::npos) << answer.text;
}

TEST(JavaProvision, IndexOnlyFromHttpsOrATrustedLocalMirror) {
    Env env(false);
    env.publish(Env::jdk17_files());
    std::string text = testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); });
    EXPECT_EQ(text, "fetching the Nuvra runtime index: no mirror source answered for " + java::runtime_index_url());
    EXPECT_TRUE(env.server.requests().empty());
}

TEST(JavaProvision, AStaleIndexServesWhenNoMirrorAnswers) {
    ASSERT_TRUE(fs::exists(kSystemJdk17));
    Env env;
    env.publish(Env::jdk17_files());
    ASSERT_NO_THROW(java::provision(*env.app, "java-runtime-gamma"));
    {
        auto conn = env.app->db->lock();
        conn->prepare("UPDATE manifest_cache SET fetched_at = 1").run();
    }
    env.server.route(mirrored(java::runtime_index_url()), {.mode = testutil::FakeRoute::Mode::status, .status = 503});
    EXPECT_EQ(java::provision(*env.app, "java-runtime-gamma"), env.runtime("java-runtime-gamma") / "bin" / "java");
}

TEST(JavaCommands, ListAndProbe) {
    testutil::TempDir tmp;
    fake_java(tmp / "j" / "java", banner17());
    EXPECT_EQ(run(nullptr, "probe_java", json::dump(json::Value{{"path", (tmp / "j" / "java").string()}})).text,
              json::dump(json::Value{{"path", (tmp / "j" / "java").string()}, {"major", 17}, {"banner", banner17()}}));
    EXPECT_EQ(run(nullptr, "probe_java", R"({"path":"/nonexistent/java"})").text, "null");
    EXPECT_EQ(run(nullptr, "probe_java", R"({})").text,
              "invalid args `path` for command `probe_java`: command probe_java missing required key path");

    Env env;
    fake_java(env.runtime("java-runtime-gamma") / "bin" / "java", banner_of_major(25));
    auto listed = run(env.launcher(), "list_java", "{}");
    ASSERT_TRUE(listed.ok) << listed.text;
    auto list = json::parse(listed.text);
    ASSERT_TRUE(list.is_array());
    bool found = false;
    for (const auto& j : list) {
        if (j["path"] == (env.runtime("java-runtime-gamma") / "bin" / "java").string()) found = j["major"] == 25;
    }
    EXPECT_TRUE(found) << listed.text;
}

// ---- selection ----

namespace {

version::Version game_version(const std::string& java_version_json) {
    std::string doc = R"({"id":"1.20.1")";
    if (!java_version_json.empty()) doc += R"(,"javaVersion":)" + java_version_json;
    return version::Version::parse(doc + "}");
}

void set_java_paths(const Env& env, std::map<std::string, std::string> paths) {
    settings::Settings s;
    s.java_paths = std::move(paths);
    settings::Settings::save(s, env.root / "settings.json");
}

// Only the data root's runtimes are searched.
java::Search isolated() {
    java::Search s;
    s.system_dirs = {};
    return s;
}

}  // namespace

TEST(JavaSelect, OverridesDetectionAndProvisioning) {
    struct Case {
        std::string name;
        std::string java_version;                  // the version's "javaVersion", empty for none
        std::map<std::string, std::string> paths;  // "javaPaths"; "@/" stands for the data root
        bool runtime17_present;                    // a Java 17 already under runtimes/
        std::string expected;                      // the path, relative to the data root
        std::string log;                           // a warning that must have been logged
        bool network;                              // whether the mirror was asked
    };
    const Case cases[] = {
        // The game starts in its instance directory: a relative override comes back absolute,
        // against the directory it was probed from (here the data root).
        {"relative override of the right major",
         R"({"majorVersion":17})",
         {{"17", "own/java17"}},
         true,
         "own/java17",
         "",
         false},
        {"absolute override of the right major",
         R"({"majorVersion":17})",
         {{"17", "@/own/java17"}},
         true,
         "own/java17",
         "",
         false},
        {"override that does not run",
         R"({"majorVersion":17})",
         {{"17", "/nonexistent/java"}},
         true,
         "runtimes/linux/java-runtime-gamma/bin/java",
         "the Java 17 override at /nonexistent/java does not run",
         false},
        {"override of another major",
         R"({"majorVersion":17})",
         {{"17", "own/java21"}},
         true,
         "runtimes/linux/java-runtime-gamma/bin/java",
         "the Java 17 override at own/java21 reports 21; ignoring it",
         false},
        {"override of another key only",
         R"({"majorVersion":17})",
         {{"21", "own/java21"}},
         true,
         "runtimes/linux/java-runtime-gamma/bin/java",
         "",
         false},
        {"detected major",
         R"({"majorVersion":17,"component":"java-runtime-alpha"})",
         {},
         true,
         "runtimes/linux/java-runtime-gamma/bin/java",
         "",
         false},
        {"major alone, nothing found",
         R"({"majorVersion":21})",
         {},
         true,
         "runtimes/linux/java-runtime-delta/bin/java",
         "",
         true},
        {"major and component, nothing found",
         R"({"majorVersion":16,"component":"java-runtime-gamma"})",
         {},
         false,
         "runtimes/linux/java-runtime-gamma/bin/java",
         "",
         true},
        {"component alone skips detection",
         R"({"component":"java-runtime-alpha"})",
         {{"17", "own/java17"}},
         true,
         "runtimes/linux/java-runtime-alpha/bin/java",
         "",
         true},
        {"no requirement", "", {}, true, "runtimes/linux/jre-legacy/bin/java", "", true},
        {"empty requirement", "{}", {}, true, "runtimes/linux/jre-legacy/bin/java", "", true},
    };
    for (const auto& c : cases) {
        Env env;
        env.publish(Env::jdk17_files());
        env.server.clear_log();
        fake_java(env.root / "own" / "java17", banner17());
        fake_java(env.root / "own" / "java21", banner_of_major(21));
        if (c.runtime17_present) fake_java(env.runtime("java-runtime-gamma") / "bin" / "java", banner17());
        auto paths = c.paths;
        for (auto& [major, path] : paths) {
            if (path.starts_with("@/")) path = (env.root / path.substr(2)).string();
        }
        set_java_paths(env, paths);
        CwdGuard cwd(env.root.path());
        LogCapture log;
        fs::path got;
        std::string error =
            testutil::error_text([&] { got = java::select(*env.app, game_version(c.java_version), isolated()); });
        EXPECT_EQ(error, testutil::kNoError) << c.name;
        EXPECT_EQ(got, env.root / c.expected) << c.name;
        if (!c.log.empty()) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        }
        EXPECT_EQ(!env.server.requests().empty(), c.network) << c.name;
    }
}

// A bare-name override is looked up on PATH once, at selection, and answered as the absolute path
// of the file probed: the game and the Forge processors start in other directories, where a later
// search (an empty or relative entry) would find another file of that name.
TEST(JavaSelect, ABareNameOverrideIsAnsweredAsTheFileProbed) {
    struct Case {
        std::string name;
        std::string path;      // PATH, "@/" standing for the data root
        std::string expected;  // relative to the data root; empty when the override does not run
    };
    const Case cases[] = {
        {"a \".\" entry", ".", "jvbare"},
        {"a relative entry", "own", "own/jvbare"},
        {"an empty entry first", ":@/own", "own/jvbare"},
        {"a missing entry first", "/nonexistent:@/own", "own/jvbare"},
        {"a climbing entry", "own/../own", "own/../own/jvbare"},
        // The first file found is the one that would run: of another major, the override is ignored.
        {"another major first", "@/other:@/own", ""},
        {"not on PATH", "/nonexistent", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.publish(Env::jdk17_files());
        fake_java(env.root / "jvbare", banner17());
        fake_java(env.root / "own" / "jvbare", banner17());
        fake_java(env.root / "other" / "jvbare", banner_of_major(21));
        fake_java(env.runtime("java-runtime-gamma") / "bin" / "java", banner17());
        set_java_paths(env, {{"17", "jvbare"}});
        java::Search search = isolated();
        search.path = c.path;
        for (size_t at; (at = search.path->find("@/")) != std::string::npos;)
            search.path->replace(at, 2, env.root.path().string() + "/");
        CwdGuard cwd(env.root.path());
        fs::path got;
        EXPECT_EQ(
            testutil::error_text([&] { got = java::select(*env.app, game_version(R"({"majorVersion":17})"), search); }),
            testutil::kNoError);
        const fs::path want =
            c.expected.empty() ? env.runtime("java-runtime-gamma") / "bin" / "java" : env.root / c.expected;
        EXPECT_TRUE(got.is_absolute()) << got;
        EXPECT_TRUE(fs::equivalent(got, want)) << got;
        if (!c.expected.empty()) EXPECT_EQ(got, want);
    }
}

TEST(JavaSelect, AMajorWithoutAPublishedRuntimeFails) {
    Env env;
    env.publish(Env::jdk17_files());
    env.server.clear_log();
    EXPECT_EQ(testutil::error_text([&] { java::select(*env.app, game_version(R"({"majorVersion":11})"), isolated()); }),
              "no runtime is published for Java 11");
    EXPECT_TRUE(env.server.requests().empty());
}

TEST(JavaSelect, EnsureJavaFindsTheSystemJdkWithoutTheNetwork) {
    ASSERT_TRUE(fs::exists(kSystemJdk17));
    Env env;
    EnvGuard home("JAVA_HOME", std::nullopt);
    EnvGuard path("PATH", "/nonexistent-dir");
    fs::path got = env.app->ensure_java(game_version(R"({"majorVersion":17})"));
    auto probed = java::probe(got);
    ASSERT_TRUE(probed) << got;
    EXPECT_EQ(probed->major, 17u);
    EXPECT_EQ(got, fs::canonical(got));
    EXPECT_TRUE(env.server.requests().empty());
}

// However the layout stops, no link under runtimes/ is left leading out: links placed before the
// failure that lead out through links placed after them are removed too, so detection, which
// follows links below runtimes/, never reaches the system's own folders.
TEST(JavaProvision, ALayoutCutShortLeavesNoLinkLeadingOut) {
    ASSERT_TRUE(fs::exists("/usr/bin/java"));
    struct Case {
        std::string name;
        std::map<std::string, std::string> more_links;
        std::vector<MirrorFile> more_files;
        std::string error;  // how the message begins; empty for any error
    };
    const Case cases[] = {
        {"a link refused while placed",
         {{"zz", "bin/../../.."}},
         {},
         "refusing the runtime link zz: its target bin/../../.. lies outside the runtime"},
        {"an absolute link refused while placed",
         {{"zz", "/usr"}},
         {},
         "refusing the runtime link zz: its target /usr lies outside the runtime"},
        {"a file path refused", {}, {{"zz/../../x", "x"}}, "refusing the runtime path zz/../../x"},
        // The error names the entry it is about.
        {"a file that cannot be placed", {}, {{"zz/a", "a"}, {"zz/a/b", "b"}}, "creating "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        // "bin" looks inside when it is placed and leads to /usr/bin once the links after it stand.
        std::map<std::string, std::string> links = bin_through_dots_to_usr_bin();
        links.insert(c.more_links.begin(), c.more_links.end());
        std::vector<MirrorFile> files = {{"lib/modules", "modules"}};
        files.insert(files.end(), c.more_files.begin(), c.more_files.end());
        env.publish_tree(files, links);

        std::string text = testutil::error_text([&] { java::provision(*env.app, "java-runtime-delta"); });
        const fs::path dir = env.runtime("java-runtime-delta");
        EXPECT_NE(text, testutil::kNoError);
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        EXPECT_NE(text.find("zz"), std::string::npos) << text;

        const fs::path runtimes = env.root / "runtimes";
        for (auto it = fs::recursive_directory_iterator(runtimes); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_symlink()) continue;
            fs::path real = fs::weakly_canonical(it->path());
            EXPECT_TRUE(real.string().starts_with(dir.string() + "/") || real == dir)
                << it->path() << " leads to " << real;
        }
        java::Search search;
        search.system_dirs = {};
        EXPECT_TRUE(java::detect({runtimes}, search).empty());
    }
}

// The runtime folder is the launcher's own: whatever an earlier layout left there (a refused one cut
// short, or an older version's) never stands in the way of the next good one, and clearing it
// touches nothing outside the runtime.
TEST(JavaProvision, WhatAnEarlierLayoutLeftNeverStandsInTheWay) {
    struct Case {
        std::string name;
        // A layout refused first, by its link "zz" leading out after the entries that stay placed.
        std::vector<MirrorFile> refused_files;
        std::map<std::string, std::string> refused_links;
        // Then made by hand (what an older version left), below the runtime folder.
        std::function<void(const fs::path& dir, const fs::path& outside)> by_hand;
    };
    const Case cases[] = {
        {"a link left dangling where a folder belongs", {}, {{"conf", "gone/conf"}}, {}},
        {"a file where a folder belongs", {{"lib", "not a folder"}}, {}, {}},
        {"a folder where a link belongs", {{"lib/current-java/x", "x"}}, {}, {}},
        {"a folder where a file belongs", {{"lib/modules/x", "x"}}, {}, {}},
        {"a cut-short chain of links to the system's bin", {}, bin_through_dots_to_usr_bin(), {}},
        {"bin -> /usr/bin from an older version",
         {},
         {},
         [](const fs::path& dir, const fs::path&) { fs::create_directory_symlink("/usr/bin", dir / "bin"); }},
        {"links into another program's folders",
         {},
         {},
         [](const fs::path& dir, const fs::path& outside) {
             fs::create_directory_symlink(outside / "lib", dir / "lib");
             fs::create_directories(dir / "bin");
             fs::create_symlink(outside / "bin" / "java", dir / "bin" / "java");
             fs::create_symlink(outside / "conf", dir / "conf");
         }},
        {"the runtime folder itself a link to another program's",
         {},
         {},
         [](const fs::path& dir, const fs::path& outside) {
             fs::remove_all(dir);
             fs::create_directory_symlink(outside, dir);
         }},
    };
    const fs::path usr_java = "/usr/bin/java";
    const testutil::Inode usr_java_before = testutil::inode(usr_java);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        const fs::path dir = env.runtime("java-runtime-gamma");
        const fs::path outside = env.root / "outside";
        testutil::write_file(outside / "bin" / "java", "another program's java");
        testutil::write_file(outside / "lib" / "modules", "another program's modules");
        fs::create_directories(outside / "conf");
        const auto outside_before = testutil::tree(outside);

        if (!c.refused_files.empty() || !c.refused_links.empty()) {
            auto links = c.refused_links;
            links["zz"] = "/usr";
            env.publish_tree(c.refused_files, links);
            std::string text = testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); });
            ASSERT_TRUE(text.starts_with("refusing the runtime link")) << text;
            auto g = env.app->db->lock();
            g->exec("DELETE FROM manifest_cache");  // the good index below is asked for afresh
        }
        fs::create_directories(dir);
        if (c.by_hand) c.by_hand(dir, outside);

        env.publish(Env::jdk17_files());
        std::string text = testutil::error_text(
            [&] { EXPECT_EQ(java::provision(*env.app, "java-runtime-gamma"), dir / "bin" / "java"); });
        EXPECT_EQ(text, testutil::kNoError);

        ASSERT_FALSE(fs::is_symlink(dir));
        auto laid = testutil::tree(dir);
        const std::map<std::string, std::string> good = {
            {"bin", "dir"},
            {"bin/java", "file:#!/bin/sh\nexec " + kSystemJdk17.string() + " \"$@\"\n"},
            {"conf", "dir"},
            {"lib", "dir"},
            {"lib/current-java", "link:../bin/java"},
            {"lib/jspawnhelper", "file:helper"},
            {"lib/modules", "file:modules"},
        };
        for (const auto& [path, what] : good) EXPECT_EQ(laid[path], what) << path;
        EXPECT_EQ(testutil::file_mode(dir / "bin" / "java"), 0755u);
        // What the good manifest does not list may stay, but nothing under the runtime leads out.
        for (const auto& [path, what] : laid) {
            if (!what.starts_with("link:")) continue;
            fs::path real = fs::weakly_canonical(dir / path);
            EXPECT_TRUE(real == dir || real.string().starts_with(dir.string() + "/")) << path << " leads to " << real;
        }
        EXPECT_EQ(testutil::tree(outside), outside_before);
        EXPECT_EQ(testutil::inode(usr_java), usr_java_before);
    }
}

// The folders down to a runtime are the launcher's own: whatever stands at one instead (a file, a
// FIFO, a link to another program's folder or file) is replaced, never waited on or followed, and
// the provision goes on; nothing outside is touched.
TEST(JavaProvision, WrongKindsOnTheWayToTheRuntimeAreReplaced) {
    using Make = std::function<void(const fs::path& at, const fs::path& outside)>;
    const std::pair<const char*, Make> kinds[] = {
        {"a file", [](const fs::path& at, const fs::path&) { testutil::write_file(at, "junk"); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to a folder outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); }},
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "file", at); }},
    };
    for (const char* rel : {"runtimes", "runtimes/linux", "runtimes/linux/java-runtime-gamma"}) {
        for (const auto& [kind, make] : kinds) {
            SCOPED_TRACE(fmt::format("{} at {}", kind, rel));
            Env env;
            env.publish(Env::jdk17_files());
            const fs::path outside = env.root / "outside", at = env.root / rel;
            testutil::write_file(outside / "file", "another program's");
            fs::create_directories(at.parent_path());
            make(at, outside);
            const auto outside_before = testutil::tree(outside);
            std::string text;
            ASSERT_TRUE(testutil::ends_within(
                std::chrono::seconds(120),
                [&] { text = testutil::error_text([&] { java::provision(*env.app, "java-runtime-gamma"); }); }, {at}));
            EXPECT_EQ(text, testutil::kNoError);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
            EXPECT_TRUE(fs::is_regular_file(env.runtime("java-runtime-gamma") / "bin" / "java"));
            EXPECT_EQ(testutil::tree(outside), outside_before);
        }
    }
}

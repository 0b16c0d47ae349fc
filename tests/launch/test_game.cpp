/*
 * Tests the game launch path from spawn to exit. This covers spawning the fake game jar, sending
 * its stdout and stderr lines through a bounded LineChannel and a LineCutter into events, the
 * watcher that reports one game:exit per game, and the dispatcher's launch, stop_game and
 * game_running commands. The Game fixture builds an App under a temporary root and a Dispatcher
 * wired to an Events sink, which records each (name, payload) pair under a mutex and wakes
 * waiters. Launch extends it with a version "t1", an installed instance "Pack", Java settings and
 * an offline account. The FAKE_GAME variable gives the fake game comma-separated steps (exit,
 * sleep, flood, report and others), and the tests read back the report files it writes. Some tests
 * run the headless driver as a separate process to check locks and lifetimes across processes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "accounts/auth.hpp"
#include "app.hpp"
#include "commands/dispatch.hpp"
#include "commands/frame.hpp"
#include "commands/table.hpp"
#include "core/db.hpp"
#include "core/instances.hpp"
#include "core/settings.hpp"
#include "driver_process.hpp"
#include "fake_game.hpp"
#include "install/java_fixtures.hpp"
#include "launch/command.hpp"
#include "launch/game.hpp"
#include "launch/logging.hpp"
#include "launch/options.hpp"
#include "no_main.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

namespace {

using testutil::game_jar;
using testutil::kJava;

// Splits text into pieces that each end with a NUL, the layout of the fake game's .cmdline report.
// Bytes after the last NUL are dropped, so "a\0b\0" gives {"a", "b"} and "a\0b" gives {"a"}. Empty
// input gives an empty vector.
std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    // Each pass takes the bytes from start up to the next NUL, then resumes one past that NUL; the
    // loop ends when no NUL remains.
    for (size_t z; (z = bytes.find('\0', start)) != std::string::npos; start = z + 1)
        out.push_back(bytes.substr(start, z - start));
    return out;
}

// Collects events; waits for them by name.
class Events : public commands::EventSink {
  public:
    // Runs on forwarder and watcher threads. It appends under the lock and wakes every waiter, so
    // each blocked wait_for and wait_for_text checks the list again.
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lk(mu_);
        seen_.emplace_back(std::string(name), std::move(payload));
        cv_.notify_all();
    }
    // Returns a copy of the matching payloads in arrival order and does not wait. A caller that
    // needs an event to have arrived first uses wait_for or wait_for_text.
    std::vector<std::string> payloads(std::string_view name) {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (auto& [n, p] : seen_)
            if (n == name) out.push_back(p);
        return out;
    }
    // The payload of the first `name` event, waiting up to 60 s.
    std::string wait_for(std::string_view name) {
        std::unique_lock lk(mu_);
        std::string out;
        // The predicate scans the whole list each time, so an event that came before the call is
        // found at once. The comma expression stores the payload in out and then yields true.
        bool found = cv_.wait_for(lk, 60s, [&] {
            for (auto& [n, p] : seen_)
                if (n == name) return out = p, true;
            return false;
        });
        // On a timeout the test fails here, and the empty string returned makes the caller's own
        // comparison fail as well.
        EXPECT_TRUE(found) << "no " << name << " event";
        return out;
    }

    // Whether a `name` event whose payload holds `text` comes, waiting up to 60 s.
    bool wait_for_text(std::string_view name, std::string_view text) {
        std::unique_lock lk(mu_);
        // Matches by substring, so a log line only has to contain the text, not equal it.
        return cv_.wait_for(lk, 60s, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [&](const auto& e) {
                return e.first == name && e.second.find(text) != std::string::npos;
            });
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Every event in arrival order, as (name, payload) pairs; only touched while mu_ is held.
    std::vector<std::pair<std::string, std::string>> seen_;
};

using testutil::NoMain;

// Runs one command synchronously. dispatch receives a reply callback that fulfils the promise, and
// f.get blocks until the answer arrives from whichever thread sends it. The callback holds p by
// reference, which works only because call does not return before the answer is set. The raw
// argument text goes along as the last field next to its parsed JSON.
commands::Answer call(commands::Dispatcher& d, const std::string& name, const std::string& args_json) {
    std::promise<commands::Answer> p;
    auto f = p.get_future();
    d.dispatch({name, json::parse(args_json), [&](commands::Answer a) { p.set_value(std::move(a)); }, args_json});
    return f.get();
}

class Game : public ::testing::Test {
  protected:
    // The temporary directory removes itself when the test ends; the App's data root is the "root"
    // folder inside it.
    testutil::TempDir tmp;
    // Replaced by some tests between cases. start reads this member when it is called, so a new
    // sink only sees games started after it was put in place.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<commands::Launcher> launcher;
    std::unique_ptr<commands::Dispatcher> dispatcher;

    // game_jar is called once here, before any spawn.
    void SetUp() override {
        game_jar();
        launcher = std::make_shared<commands::Launcher>();
        launcher->app = App::create(tmp / "root", {});
        dispatcher =
            std::make_unique<commands::Dispatcher>(commands::ShellState{events, nullptr, std::make_shared<NoMain>()});
        // The Launcher is shared, so later tests can build a new Dispatcher on the same launcher
        // and App, and game state carries over between cases.
        dispatcher->manage(launcher);
    }
    void TearDown() override {
        // Nothing of a test outlives it.
        std::lock_guard lk(launcher->game->lock);
        // A child already reaped is skipped, so kill is never sent to a process id that has
        // already been waited for.
        if (launcher->game->child && !launcher->game->child->reaped()) {
            launcher->game->child->kill();
            launcher->game->child->wait();
        }
    }

    // Starts the fake game with `steps` in the slot, with its forwarder and watcher.
    std::shared_ptr<runtime::ChildProcess> start(const std::string& steps) {
        auto game =
            install::spawn_game_with_env(kJava, {"-jar", game_jar().string()}, tmp.path(), {{"FAKE_GAME", steps}});
        // The forwarder is given the sink current at this moment; the game's lines go to it as
        // game:log events.
        launch::start_forwarder(game.lines, events);
        {
            // The child is stored in the slot under the lock before the watcher starts, so
            // game_running and stop_game already see it when the watcher might clear it.
            std::lock_guard lk(launcher->game->lock);
            launcher->game->child = game.child;
        }
        launch::start_watcher(launcher->game, game.child, events);
        return game.child;
    }
};

// Each case starts one game on its own sink and checks the exit code the watcher reports: the
// process's code on a normal exit, and -1 after a kill or stop_game.
TEST_F(Game, ExitCodesOfTheWatcher) {
    struct Case {
        std::string steps;
        std::string end;  // "" lets the game end, "kill" kills it, "stop" runs stop_game
        std::string code;
    };
    std::vector<std::shared_ptr<Events>> sinks;
    for (const Case& c : {Case{"exit=0", "", "0"}, Case{"exit=1", "", "1"}, Case{"exit=255", "", "255"},
                          Case{"sleep", "kill", "-1"}, Case{"sleep", "stop", "-1"}}) {
        // A new sink per case keeps an earlier game's game:exit from satisfying this case's
        // wait_for. Every sink is kept so that duplicates can be counted at the end.
        events = sinks.emplace_back(std::make_shared<Events>());
        auto child = start(c.steps);
        // A kill ends the sleeping game by a signal, which the watcher reports as -1.
        if (c.end == "kill") child->kill();
        if (c.end == "stop") {
            EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "true");
            auto a = call(*dispatcher, "stop_game", "{}");
            EXPECT_TRUE(a.ok) << a.text;
            EXPECT_EQ(a.text, "null");
            // stop_game has already reaped the child by the time it answers, so no zombie is left
            // for the watcher.
            EXPECT_TRUE(child->reaped());
        }
        EXPECT_EQ(events->wait_for("game:exit"), c.code) << c.steps << " " << c.end;
        EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false") << c.steps;
    }
    // No game sends a second end, however late.
    std::this_thread::sleep_for(600ms);
    for (const auto& sink : sinks) EXPECT_EQ(sink->payloads("game:exit").size(), 1u) << "one end per game";
}

TEST_F(Game, StopWithoutAGameAnswersNullAndSendsNothing) {
    auto a = call(*dispatcher, "stop_game", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false");
    // A short pause so that any stray game:exit would already have arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events->payloads("game:exit").empty());
}

TEST_F(Game, LinesOfBothStreams) {
    auto game =
        install::spawn_game_with_env(kJava, {"-jar", game_jar().string()}, tmp.path(), {{"FAKE_GAME", "lines"}});
    std::vector<std::string> out, err;
    Events sink;
    // Runs on this thread; nothing is read from the queue until the game has written everything.
    launch::forward_lines(*game.lines, &sink);  // returns once both streams ended
    for (auto& p : sink.payloads("game:log"))
        (json::parse(p).get<std::string>() == "err one" ? err : out).push_back(json::parse(p).get<std::string>());
    // A CRLF end is removed, an empty line is kept, the invalid bytes after "bad" come out as the
    // forwarder renders them, and an unterminated last line ("partial") is still delivered.
    EXPECT_EQ(out, (std::vector<std::string>{"crlf", "", "bad\xEF\xBF\xBD", "after", "partial"}));
    EXPECT_EQ(err, (std::vector<std::string>{"err one"}));
    EXPECT_EQ(WEXITSTATUS(game.child->wait()), 0);
}

TEST_F(Game, OutputFasterThanTheLogIsHeldToTheQueueBound) {
    // No line is taken until the game has ended, so the queue fills and must push lines out; the
    // game is never held up by it. The newest lines stay.
    const size_t bound = size_t(64) << 10;
    struct Case {
        const char* name;
        std::string steps;
    } cases[] = {
        {"many lines", "rows=1000,say=last words"},
        {"huge lines",
         "flood=2,flood=2,flood=2,flood=2,flood=2,flood=2,flood=2,flood=2,say=one,say=two,say=last words"},
    };
    for (const auto& c : cases) {
        auto game = install::spawn_game_with_env(kJava, {"-jar", game_jar().string()}, tmp.path(),
                                                 {{"FAKE_GAME", c.steps}}, bound);
        // Waiting for the exit first means the whole output was queued with no reader, which
        // forces the queue to drop lines.
        EXPECT_EQ(WEXITSTATUS(game.child->wait()), 0) << c.name;
        Events sink;
        launch::forward_lines(*game.lines, &sink);
        // peak is the most the queue ever held, so it checks the bound. held is what is still
        // queued, and it must be zero once forward_lines has drained everything.
        EXPECT_LE(game.lines->peak(), bound) << c.name;
        EXPECT_EQ(game.lines->held(), 0u) << c.name;
        std::vector<std::string> lines;
        for (auto& p : sink.payloads("game:log")) lines.push_back(json::parse(p).get<std::string>());
        ASSERT_GE(lines.size(), 4u) << c.name;
        EXPECT_EQ(lines.back(), "last words") << c.name;
        // Only the "huge lines" case writes "one" and "two", and they must come out as the last
        // lines just before "last words".
        if (c.steps.find("say=one") != std::string::npos) {
            EXPECT_EQ(lines[lines.size() - 3], "one") << c.name;
            EXPECT_EQ(lines[lines.size() - 2], "two") << c.name;
        }
        // One notice where the lines went, first: everything dropped came before what stayed.
        size_t notices = 0;
        // Counts the lines that carry the launcher's notice prefix; all drops must be folded into
        // one notice.
        for (auto& l : lines) notices += l.starts_with("[Nuvra Launcher] ");
        EXPECT_EQ(notices, 1u) << c.name;
        EXPECT_TRUE(lines.front().starts_with("[Nuvra Launcher] ")) << c.name;
        // The notice gives both the count of lines and the count of bytes that were dropped.
        EXPECT_NE(lines.front().find(" lines ("), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find(" bytes) of game output dropped"), std::string::npos) << lines.front();
    }
}

// Lines of many MiB (one byte repeated, a run of carriage returns) reach the log cut to what the
// interface shows, with the mark, each once; what follows them comes whole.
TEST_F(Game, HugeLinesAreCutForTheLogWithAMark) {
    // The steps write a very long run of one byte, then an even longer one, then a long run of
    // carriage returns, and finally an ordinary line.
    auto game = install::spawn_game_with_env(kJava, {"-jar", game_jar().string()}, tmp.path(),
                                             {{"FAKE_GAME", "flood=1,flood=40,cr=40,say=last words"}});
    Events sink;
    launch::forward_lines(*game.lines, &sink);
    EXPECT_EQ(WEXITSTATUS(game.child->wait()), 0);
    std::vector<std::string> lines;
    for (auto& p : sink.payloads("game:log")) lines.push_back(json::parse(p).get<std::string>());
    // keep is sized so that a cut line plus the mark is exactly kMaxLine bytes.
    const size_t keep = launch::kMaxLine - launch::kCutMark.size();
    const std::string xs = std::string(keep, 'x') + std::string(launch::kCutMark);
    // Each long line arrives once, cut to keep bytes and followed by the mark. The run of carriage
    // returns is kept as line content up to the cut, and "last words" arrives whole.
    EXPECT_EQ(lines, (std::vector<std::string>{xs, xs, std::string(keep, '\r') + std::string(launch::kCutMark),
                                               "last words"}));
    // At most the three cut lines and the last line were ever queued at once; the megabytes that
    // were skipped never entered the queue.
    EXPECT_LE(game.lines->peak(), launch::LineChannel::cost(xs) * 3 + launch::LineChannel::cost("last words"))
        << "at most the cut lines waited";
}

TEST(LineChannel, AFullQueuePushesOutTheOldestAndSaysSo) {
    using launch::LineChannel;
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
    // Room for two lines of 100 bytes.
    LineChannel channel(1, 2 * LineChannel::cost(a));
    // send returns true even when it has to push an older line out. Here c pushes out a.
    for (const auto& l : {a, b, c}) EXPECT_TRUE(channel.send(l));
    // With a already gone, the notice below counts 2 lines and 100 + 10000 = 10100 bytes.
    EXPECT_TRUE(channel.send(std::string(10000, 'z')));  // larger than the whole bound: dropped itself
    // The oversized line never counted toward peak; only a and b (later b and c) were ever held
    // together.
    EXPECT_EQ(channel.peak(), 2 * LineChannel::cost(a));
    // The notice takes the place of the oldest dropped line, so it comes out before the lines that
    // stayed.
    EXPECT_EQ(channel.recv(), launch::dropped_notice(2, 10100));
    EXPECT_EQ(channel.recv(), b);
    EXPECT_EQ(channel.recv(), c);
    // A drop after lines were taken tells of itself at its place.
    EXPECT_TRUE(channel.send(a));
    EXPECT_TRUE(channel.send(b));
    EXPECT_TRUE(channel.send(c));
    // Sending a, b and c into an empty queue drops a again, and the notice for 1 line of 100 bytes
    // comes out where a would have been.
    EXPECT_EQ(channel.recv(), launch::dropped_notice(1, 100));
    EXPECT_EQ(channel.recv(), b);
    // With the sender gone, lines still queued are delivered first; only an empty queue then
    // yields nullopt.
    channel.drop_sender();
    EXPECT_EQ(channel.recv(), c);
    EXPECT_EQ(channel.recv(), std::nullopt);
    EXPECT_EQ(channel.held(), 0u);
}

// Each case feeds its reads in order, collects every line handed to the callback plus whatever
// finish returns, and compares the result with the expected lines.
TEST(LineCutter, LinesJoinAcrossReadsAndLongOnesAreCutWithTheMark) {
    struct Case {
        std::string name;
        size_t max;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    // euro, a three-byte UTF-8 sequence, split across reads in one case.
    const std::string euro = "\xE2\x82\xAC";
    const std::string mark(launch::kCutMark);
    const size_t m = mark.size();
    // With max = small, a line of up to small bytes passes whole. A longer line keeps at most four
    // bytes, then the mark.
    const size_t small = m + 4;  // four bytes and the mark
    // "abcd" + pad is exactly small bytes long, the longest line that is not cut.
    const std::string pad(m, 'z');
    const Case cases[] = {
        {"split across reads", 100, {"ab", "c\nd", "e\r", "\nf"}, {"abc", "de", "f"}},
        {"empty lines", 100, {"\n\n", "\r\n", "x\n"}, {"", "", "", "x"}},
        {"one byte at a time", 100, {"a", "\r", "\n", "b", "\n"}, {"a", "b"}},
        {"exactly the limit",
         small,
         {"abcd" + pad + "\n", "ab", "cd" + pad, "\n", "abcd" + pad + "\r\n", "abcd" + pad, "\r", "\n"},
         {"abcd" + pad, "abcd" + pad, "abcd" + pad, "abcd" + pad}},
        {"the limit without a line end", small, {"ab", "cd" + pad}, {"abcd" + pad}},
        {"cut, the rest skipped", small, {"abcd" + pad + "ef\nk\n"}, {"abcd" + mark, "k"}},
        {"cut across reads", small, {"ab", "cd" + pad, "gh", "i\nj"}, {"abcd" + mark, "j"}},
        {"a \\r in the rest is skipped with it", small, {"abcd" + pad + "\r", "\r\n", "k\r\n"}, {"abcd" + mark, "k"}},
        {"a character is not split",
         small,
         {"abc\xC3\xA9" + pad + "\n", "a", "b", euro.substr(0, 1), euro.substr(1), pad + "\n"},
         {"abc" + mark, "ab" + mark}},
        {"invalid bytes are cut where they fall",
         small,
         {std::string(m + 5, '\x80') + "\n"},
         {std::string(4, '\x80') + mark}},
        {"a long line in many reads",
         1024,
         {std::string(3000, 'x'), std::string(2000, 'x') + "\n", "next\n"},
         {std::string(1024 - m, 'x') + mark, "next"}},
        {"a long line that never ends",
         1024,
         {std::string(3000, 'x'), std::string(3000, 'x')},
         {std::string(1024 - m, 'x') + mark}},
    };
    for (const auto& c : cases) {
        launch::LineCutter cutter(c.max);
        std::vector<std::string> got;
        for (const auto& r : c.reads) {
            // The callback returns true to keep going, and feed returns true only if every call
            // did.
            EXPECT_TRUE(cutter.feed(r, [&](std::string_view line) {
                // Every emitted line, the mark included, fits within max.
                EXPECT_LE(line.size(), c.max) << c.name;
                got.emplace_back(line);
                return true;
            }));
        }
        // finish hands back a line that never got a line end, such as "f", "x" or a cut endless
        // line, or nothing when none is pending.
        if (auto last = cutter.finish()) got.push_back(*last);
        EXPECT_EQ(got, c.lines) << c.name;
    }

    // A receiver that is gone stops the cutting at once.
    launch::LineCutter cutter(small);
    size_t calls = 0;
    // The callback returns true on its first call (calls becomes 1) and false on its second, so
    // feed returns false and "c" is never offered.
    EXPECT_FALSE(cutter.feed("a\nb\nc\n", [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

TEST(ReadLines, AnEndlessLineIsCutAndTheStreamDrained) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A channel built with only its first argument; the cut length of 1000 is passed to read_lines
    // below.
    launch::LineChannel channel(1);
    // read_lines returns at end of file, which comes only after the write end is closed.
    std::thread reader([&] { launch::read_lines(fds[0], channel, 1000); });
    // 2 MB without a line end: far more than a pipe holds, so the writer finishes only while the
    // reader keeps draining.
    const std::string chunk(100'000, 'y');
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
    const std::string tail = "\nlast";
    ASSERT_EQ(::write(fds[1], tail.data(), tail.size()), ssize_t(tail.size()));
    ::close(fds[1]);
    std::vector<std::string> lines;
    while (auto line = channel.recv()) lines.push_back(std::move(*line));
    reader.join();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         std::string(1000 - launch::kCutMark.size(), 'y') + std::string(launch::kCutMark), "last"}));
    // Only the cut line and "last" were ever queued; none of the 2 MB was held as a whole.
    EXPECT_LE(channel.peak(), launch::LineChannel::cost(std::string(1000, 'y')) + launch::LineChannel::cost("last"));
}

TEST_F(Game, OnlyTheChildsOwnDescriptorsAndTheEnvironmentOverride) {
    // The database is open (App); a socket is open too.
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    int leaky = ::socket(AF_INET, SOCK_STREAM, 0);  // even without close-on-exec
    ASSERT_GE(leaky, 0);
    // The /proc link text of the socket without close-on-exec. The .fds report would contain it if
    // the game inherited that descriptor.
    std::string sock_target = fs::read_symlink(fmt::format("/proc/self/fd/{}", leaky)).string();
    // Both variables are set in the launcher's own environment. FAKE_VAR is overridden through the
    // spawn's environment, while FAKE_KEEP must be inherited as it is.
    testutil::EnvGuard var("FAKE_VAR", "inherited");
    testutil::EnvGuard keep("FAKE_KEEP", "kept");
    fs::path report = tmp / "report";
    auto game = install::spawn_game_with_env(kJava, {"-Dx=a b", "-jar", game_jar().string()}, tmp.path(),
                                             {{"FAKE_GAME", "report=" + report.string()}, {"FAKE_VAR", "override"}});
    Events sink;
    launch::forward_lines(*game.lines, &sink);
    EXPECT_EQ(WEXITSTATUS(game.child->wait()), 0);
    // "-Dx=a b" reaches the child as one argument; no shell splits it at the space.
    EXPECT_EQ(split_nul(read_file(report.string() + ".cmdline")),
              (std::vector<std::string>{kJava.string(), "-Dx=a b", "-jar", game_jar().string()}));
    // The report lists FAKE_VAR and then FAKE_KEEP, one per line.
    EXPECT_EQ(read_file(report.string() + ".env"), "override\nkept\n");
    std::string fds = read_file(report.string() + ".fds");
    // The App's open database is not among the child's descriptors.
    EXPECT_EQ(fds.find("launcher.db"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(sock_target), std::string::npos) << fds;
    ::close(sock);
    ::close(leaky);
}

TEST_F(Game, StartFailuresNameWhatIsMissing) {
    // A missing instance directory is reported before anything is spawned, with advice to install
    // first.
    EXPECT_EQ(
        testutil::error_text([&] { install::spawn_game_with_env(kJava, {}, tmp / "gone", {}); }),
        fmt::format("the instance directory {} does not exist; install it before launching", (tmp / "gone").string()));
    // A Java path that does not exist gives the OS error text together with the path.
    EXPECT_EQ(testutil::error_text([&] { install::spawn_game_with_env(tmp / "no-java", {}, tmp.path(), {}); }),
              fmt::format("spawning {}: No such file or directory (os error 2)", (tmp / "no-java").string()));
}

// ---- the launch command ----

constexpr const char* kClient = "https://piston-data.mojang.com/v1/objects/g/client.jar";

// A vanilla version "t1" whose client jar is the fake game, an instance "Pack" of it, the system
// Java as its runtime, an offline account.
class Launch : public Game {
  protected:
    // Game "t1" with no loader and no loader version, instance name "Pack".
    Spec spec{"t1", std::nullopt, std::nullopt, "Pack"};
    int64_t id = 0;
    fs::path report;

    // Writes a version document for "t1" whose client URL is kClient. It copies the fake game jar
    // to the store path for that URL so nothing is downloaded, creates and marks the instance as
    // installed, writes settings, and adds the offline account "Steve".
    void SetUp() override {
        Game::SetUp();
        App& app = *launcher->app;
        write_file(app.root / "versions" / "t1.json", fmt::format(R"({{"id": "t1", "type": "release",
            "mainClass": "Game", "downloads": {{"client": {{"url": "{}"}}}}, "javaVersion": {{"majorVersion": 17}},
            "arguments": {{"game": ["--username", "${{auth_player_name}}"], "jvm": ["-cp", "${{classpath}}"]}},
            "libraries": []}})",
                                                                  kClient));
        // path_for returns an optional that is dereferenced here; the tests depend on kClient
        // having a store path.
        fs::path stored = *app.fetcher.store.path_for(kClient);
        fs::create_directories(stored.parent_path());
        fs::copy_file(game_jar(), stored);
        id = instances::create_instance(app, "Pack", "t1", "vanilla", std::nullopt).id;
        fs::create_directories(app.instance_dir(spec));
        install::mark_install_complete(app.instance_dir(spec));
        report = tmp / "report";
        // The default settings give a 2048 MB heap, and the steps make the game write its report
        // and exit with code 0.
        settings(R"("memoryMb": 2048)", "report=" + report.string() + ",exit=0");
        auto a = call(*dispatcher, "add_offline_account", R"({"playerName": "Steve"})");
        ASSERT_TRUE(a.ok) << a.text;
    }

    // Replaces the whole settings file each time. The envVars text gives the game its FAKE_GAME
    // steps and sets FAKE_VAR. extra, when not empty, is joined on as further JSON members after a
    // comma.
    void settings(const std::string& extra, const std::string& steps) {
        write_file(
            settings::settings_path(launcher->app->root),
            fmt::format(
                R"({{"analytics": false, "javaPaths": {{"17": "{}"}}, "envVars": "FAKE_GAME={}\nFAKE_VAR=from-settings"{}}})",
                kJava.string(), steps, extra.empty() ? "" : ", " + extra));
    }

    // more is spliced into the argument object as written, so it has to begin with a comma, for
    // example ", \"memoryMb\": 100".
    commands::Answer launch(const std::string& more = "") {
        return call(*dispatcher, "launch",
                    fmt::format(R"({{"spec": {{"game": "t1", "name": "Pack"}}, "playerName": "Steve"{}}})", more));
    }

    // Waits for an exit code of 0 first, so the report is complete before it is read.
    std::vector<std::string> cmdline() {
        EXPECT_EQ(events->wait_for("game:exit"), "0");
        return split_nul(read_file(report.string() + ".cmdline"));
    }
};

TEST_F(Launch, StartsTheBuiltCommandLineAndRecordsTheLaunch) {
    auto a = launch(fmt::format(R"(, "instanceId": {})", id));
    ASSERT_TRUE(a.ok) << a.text;
    // The launch answers with the account kind, here "offline".
    EXPECT_EQ(a.text, "\"offline\"");
    auto got = cmdline();

    App& app = *launcher->app;
    // The expected command is built with the same builders the launch uses, from the session of
    // "Steve" and the options this setup implies.
    auto session = app.session_for("Steve", std::nullopt, std::nullopt);
    auto options = launch::LaunchOptions::for_account(session.account);
    fs::path dir = app.instance_dir(spec);
    options.game_dir = dir;
    options.java = kJava;
    // From the settings value memoryMb 2048.
    options.jvm_args = {"-Xmx2048M"};
    options.library_dir = dir / "libraries";
    std::vector<std::string> want{kJava.string()};
    for (auto& arg : install::command_for(app, spec, app.resolve(spec), options)) want.push_back(arg);
    // A width of 854 and a height of 480 come after the built arguments.
    for (const char* arg : {"--width", "854", "--height", "480"}) want.push_back(arg);
    EXPECT_EQ(got, want);

    // FAKE_VAR comes from the settings envVars. FAKE_KEEP is unset, and the report shows it as
    // "null".
    EXPECT_EQ(read_file(report.string() + ".env"), "from-settings\nnull\n");
    // The launch writes options.txt in the instance directory with fullscreen off.
    EXPECT_NE(read_file(dir / "options.txt").find("fullscreen:false"), std::string::npos);
    auto row = db::locked(app.db, [&](db::Connection& c) { return instances::get(c, id); });
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->last_played);
    // last_played is set on the row named by instanceId, within 60 seconds of now.
    EXPECT_LE(std::abs(*row->last_played - auth::now()), 60);
    EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false");
}

// A memoryMb given in the launch wins over the settings in either direction. With a setting of 300
// and no launch value, or a null one, the heap argument is -Xmx512M.
TEST_F(Launch, HeapSizeOfTheLaunchOrTheSettings) {
    struct Case {
        std::string setting;
        std::string arg;
        std::string xmx;
    };
    for (const Case& c :
         {Case{"300", R"(, "memoryMb": 2048)", "-Xmx2048M"}, Case{"4096", R"(, "memoryMb": 100)", "-Xmx100M"},
          Case{"300", "", "-Xmx512M"}, Case{"300", R"(, "memoryMb": null)", "-Xmx512M"}}) {
        // A new sink and dispatcher for each case, so that cmdline waits on this launch's exit
        // only.
        events = std::make_shared<Events>();
        dispatcher =
            std::make_unique<commands::Dispatcher>(commands::ShellState{events, nullptr, std::make_shared<NoMain>()});
        dispatcher->manage(launcher);
        settings(R"("memoryMb": )" + c.setting, "report=" + report.string() + ",exit=0");
        auto a = launch(c.arg);
        ASSERT_TRUE(a.ok) << a.text;
        auto got = cmdline();
        ASSERT_GE(got.size(), 2u);
        // got[1] is the first argument after the Java path.
        EXPECT_EQ(got[1], c.xmx) << c.setting << c.arg;
    }
}

// A Java override given as a bare name is looked up on PATH once, when it is chosen: the game
// starts the program that was probed, never a file of that name in the game directory (which holds
// downloaded content), whatever the shape of PATH.
TEST_F(Launch, ABareJavaOverrideStartsTheProgramThatWasProbed) {
    App& app = *launcher->app;
    // Writes an executable shell script at p.
    auto script = [](const fs::path& p, const std::string& body) {
        write_file(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    };
    const fs::path decoy_ran = tmp / "decoy-ran";
    // The decoy sits in the instance directory, the game's working directory. If it ran, it would
    // write decoy-ran and exit with code 3.
    script(app.instance_dir(spec) / "jvbare", "echo ran > '" + decoy_ran.string() + "'\nexit 3\n");
    const fs::path cwd = tmp / "cwd";
    fs::create_directories(cwd);

    struct Case {
        const char* name;
        std::string path;  // PATH of the launcher
        fs::path java;     // where the probed program lies
    };
    // Each case sets PATH so that a lookup made from the game directory rather than the launcher's
    // could resolve "jvbare" there: through ".", a relative entry, or an empty entry.
    const Case cases[] = {
        {"a \".\" entry", ".", cwd / "jvbare"},
        {"a relative entry", "rel", cwd / "rel" / "jvbare"},
        {"an empty entry first", ":" + (tmp / "bin").string(), tmp / "bin" / "jvbare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's script so that only this case's location holds a real
        // "jvbare".
        fs::remove_all(tmp / "bin");
        fs::remove_all(cwd / "rel");
        fs::remove(cwd / "jvbare");
        // The real program forwards every argument to kJava.
        script(c.java, "exec '" + kJava.string() + "' \"$@\"\n");
        write_file(settings::settings_path(app.root),
                   fmt::format(R"({{"analytics": false, "javaPaths": {{"17": "jvbare"}}, "envVars": "FAKE_GAME={}"}})",
                               "report=" + report.string() + ",exit=0"));
        events = std::make_shared<Events>();
        dispatcher =
            std::make_unique<commands::Dispatcher>(commands::ShellState{events, nullptr, std::make_shared<NoMain>()});
        dispatcher->manage(launcher);

        commands::Answer a;
        {
            // The working directory and PATH are changed only around the launch call and restored
            // before the wait for the exit.
            testutil::CwdGuard in(cwd);
            testutil::EnvGuard path("PATH", c.path);
            a = launch();
        }
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(events->wait_for("game:exit"), "0");
        // The decoy never ran.
        EXPECT_FALSE(fs::exists(decoy_ran));
        fs::remove(decoy_ran);
    }
}

TEST(NotReadyLabel, NameElseGameElseGameAndLoader) {
    struct Case {
        Spec spec;
        std::string label;
    };
    // A named instance gives its directory name; without a name, the game id alone or
    // "game-loader".
    for (const Case& c : {Case{{"1.20.1", "fabric", "0.15.0", "My Pack"}, instances::dir_name("My Pack")},
                          Case{{"1.20.1", std::nullopt, std::nullopt, std::nullopt}, "1.20.1"},
                          Case{{"1.20.1", "fabric", std::nullopt, std::nullopt}, "1.20.1-fabric"}}) {
        EXPECT_EQ(launch::not_ready_label(c.spec), c.label);
    }
}

TEST_F(Launch, NotInstalledIsRefusedAndFreesTheSlot) {
    for (const char* spec : {R"({"game": "t1", "name": "My Pack"})", R"({"game": "t1"})"}) {
        // No client jar in the store: nothing is ready.
        fs::remove(*launcher->app->fetcher.store.path_for(kClient));
        auto a = call(*dispatcher, "launch", fmt::format(R"({{"spec": {}, "playerName": "Steve"}})", spec));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, fmt::format("{} is not installed yet. Install it before playing.",
                                      launch::not_ready_label(json::from_text<Spec>(spec))));
        // The refused launch leaves no game in the slot.
        EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false") << "a failed launch frees the slot";
    }
}

TEST_F(Launch, OneGameAtATime) {
    // The "sleep" step keeps the first game running until it is stopped.
    settings("", "sleep");
    ASSERT_TRUE(launch().ok);
    EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "true");
    // Removing options.txt lets the check below show that the refused launch wrote nothing.
    fs::remove(launcher->app->instance_dir(spec) / "options.txt");
    auto second = launch(fmt::format(R"(, "instanceId": {})", id));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "a game is already running");
    EXPECT_FALSE(fs::exists(launcher->app->instance_dir(spec) / "options.txt")) << "nothing changed";
    auto row = db::locked(launcher->app->db, [&](db::Connection& c) { return instances::get(c, id); });
    // The refused launch did not touch last_played either.
    EXPECT_FALSE(row->last_played);

    ASSERT_TRUE(call(*dispatcher, "stop_game", "{}").ok);
    // A stopped game reports -1.
    EXPECT_EQ(events->wait_for("game:exit"), "-1");
    EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false");
}

TEST_F(Launch, TwoLaunchesTogetherStartOneGame) {
    settings("", "sleep");
    std::vector<std::future<commands::Answer>> calls;
    // Four launches race through one dispatcher; the slot admits exactly one.
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return launch(); }));
    int started = 0;
    for (auto& f : calls) {
        auto a = f.get();
        if (a.ok) {
            ++started;
        } else {
            EXPECT_EQ(a.text, "a game is already running");
        }
    }
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(call(*dispatcher, "stop_game", "{}").ok);
    EXPECT_EQ(events->wait_for("game:exit"), "-1");
    // Gives a duplicate end time to appear before the single game:exit is counted.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(events->payloads("game:exit").size(), 1u);
}

TEST_F(Launch, ANulInAnArgumentRefusesTheStart) {
    struct Case {
        std::string what;
        std::string player;  // JSON text
        std::string env;     // more lines of "envVars", JSON text
        std::string more;    // more settings members
        std::string error;   // after "spawning {java}: "
    };
    const Case cases[] = {
        {"player name", R"("St\u0000eve")", "", "", R"(argument "St\0eve" holds a NUL byte)"},
        {"java argument", R"("Steve")", "", R"(, "javaArgs": "-Da=1 -Dp=\u0000z")",
         R"(argument "-Dp=\0z" holds a NUL byte)"},
        {"environment value", R"("Steve")", R"(\nX=x\u0000y)", "", R"(environment variable "X" holds a NUL byte)"},
        {"environment name", R"("Steve")", R"(\nX\u0000Y=1)", "", R"(environment variable "X\0Y" holds a NUL byte)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(settings::settings_path(launcher->app->root),
                   fmt::format(R"({{"analytics": false, "javaPaths": {{"17": "{}"}}, "envVars": "FAKE_GAME={}{}"{}}})",
                               kJava.string(), "report=" + report.string() + ",exit=0", c.env, c.more));
        auto a = call(*dispatcher, "launch",
                      fmt::format(R"({{"spec": {{"game": "t1", "name": "Pack"}}, "playerName": {}}})", c.player));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, fmt::format("spawning {}: {}", kJava.string(), c.error));
        // A refused spawn frees the slot and starts no process, so no report exists.
        EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false") << "the slot is free";
        EXPECT_FALSE(fs::exists(report.string() + ".cmdline")) << "nothing started";
    }
    // No game:exit is sent for launches that never started.
    EXPECT_TRUE(events->payloads("game:exit").empty());
}

// The launcher's working directory is not the game's: a relative override still names the Java it
// was probed as.
TEST_F(Launch, ARelativeJavaOverrideStartsTheJavaItNames) {
    fs::create_directories(tmp / "jdk" / "bin");
    fs::create_symlink(kJava, tmp / "jdk" / "bin" / "java");
    // The override "jdk/bin/java" resolves against the launcher's working directory, set here to
    // the temporary folder, and not against the game's directory.
    javafix::CwdGuard cwd(tmp.path());
    write_file(
        settings::settings_path(launcher->app->root),
        fmt::format(R"({{"analytics": false, "javaPaths": {{"17": "jdk/bin/java"}}, "envVars": "FAKE_GAME={}"}})",
                    "report=" + report.string() + ",exit=0"));
    auto a = launch();
    ASSERT_TRUE(a.ok) << a.text;
    auto got = cmdline();
    ASSERT_FALSE(got.empty());
    // The command starts with the absolute form of the override.
    EXPECT_EQ(got[0], (fs::current_path() / "jdk" / "bin" / "java").string());
}

// ---- the logging configuration ----

// The logging entry as the publisher's documents of versions with log4j 2 carry it.
constexpr const char* kLogging = R"("logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
    "file": {"id": "client-1.12.xml", "sha1": "bd65e7d2e3c237be76cfbef4c2405033d7f91521", "size": 888,
    "url": "https://piston-data.mojang.com/v1/objects/bd65e7d2e3c237be76cfbef4c2405033d7f91521/client-1.12.xml"},
    "type": "log4j2-xml"}},)";

// Rewrites the document of "t1": main class `main`, `libraries`, and `more` keys.
void write_t1(App& app, const std::string& main, const std::string& libraries, const std::string& more) {
    write_file(app.root / "versions" / "t1.json", fmt::format(R"({{"id": "t1", "type": "release", "mainClass": "{}", {}
                   "downloads": {{"client": {{"url": "{}"}}}}, "javaVersion": {{"majorVersion": 17}},
                   "arguments": {{"game": ["--username", "${{auth_player_name}}"], "jvm": ["-cp", "${{classpath}}"]}},
                   "libraries": {}}})",
                                                              main, more, kClient, libraries));
}

TEST_F(Launch, VersionsNamingALogConfigurationStartWithTheLaunchersOwn) {
    App& app = *launcher->app;
    // The fixed path in the data root where the launcher writes its own log configuration.
    const fs::path config = launch::log_config_path(app.root);
    const fs::path outside = tmp / "outside.xml";
    struct Case {
        std::string name;
        bool logging;
        std::string in_place;  // what sits where the file goes: "link" (to outside the data root),
                               // "fifo", "folder", "unreadable" (its text at mode 000), "other text",
                               // or nothing
    };
    // The first three cases run with nothing removed. The first has no logging entry, so nothing
    // should be written; the second writes the file, and the third finds it already there.
    const Case cases[] = {{"no logging entry", false, ""},
                          {"logging entry", true, ""},
                          {"again, the file in place", true, ""},
                          {"a link in its place", true, "link"},
                          {"a FIFO in its place", true, "fifo"},
                          {"a folder in its place", true, "folder"},
                          {"its text unreadable in its place", true, "unreadable"},
                          {"other text in its place", true, "other text"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = std::make_shared<Events>();
        dispatcher =
            std::make_unique<commands::Dispatcher>(commands::ShellState{events, nullptr, std::make_shared<NoMain>()});
        dispatcher->manage(launcher);
        write_t1(app, "Game", "[]", c.logging ? kLogging : "");
        // Whatever the earlier cases left is removed only when this case places something of its
        // own.
        if (!c.in_place.empty()) fs::remove_all(config);
        if (c.in_place == "link") {
            write_file(outside, "keep");
            fs::create_symlink(outside, config);
        } else if (c.in_place == "fifo") {
            // Opening a FIFO for reading blocks until a writer appears, which is what the timeout
            // below guards against.
            ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
        } else if (c.in_place == "folder") {
            write_file(config / "inside.xml", "x");
        } else if (c.in_place == "unreadable") {
            write_file(config, std::string(launch::log_config_text()));
            // Mode 000 leaves the correct text in place but unreadable.
            ASSERT_EQ(::chmod(config.c_str(), 0), 0);
        } else if (!c.in_place.empty()) {
            write_file(config, c.in_place);
        }
        // A launch that waits on the FIFO for a writer is failed, then let go.
        auto answer = std::make_shared<std::promise<commands::Answer>>();
        auto done = answer->get_future();
        const std::string args = R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})";
        dispatcher->dispatch(
            {"launch", json::parse(args), [answer](commands::Answer a) { answer->set_value(std::move(a)); }, args});
        if (done.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "the launch waits on what sits at " << config;
            // A nonblocking writer opened and closed at once releases a launch blocked on reading
            // the FIFO.
            int writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        auto a = done.get();
        ASSERT_TRUE(a.ok) << a.text;
        auto got = cmdline();
        ASSERT_GE(got.size(), 4u);
        const std::string file_arg = "-Dlog4j.configurationFile=" + config.string();
        if (c.logging) {
            // The JVM arguments begin with the heap, then the configuration file option, then the
            // option that turns off message lookups.
            EXPECT_EQ((std::vector<std::string>(got.begin() + 1, got.begin() + 4)),
                      (std::vector<std::string>{"-Xmx2048M", file_arg, "-Dlog4j2.formatMsgNoLookups=true"}));
            // Whatever was in place ends up as a regular file, not a link, holding exactly the
            // launcher's text.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
            EXPECT_EQ(read_file(config), launch::log_config_text());
            // Mode 0644 makes the file readable by every user.
            EXPECT_EQ(testutil::file_mode(config), 0644u);  // the game reads it whoever it runs as
        } else {
            for (const auto& arg : got) EXPECT_EQ(arg.find("log4j"), std::string::npos) << arg;
            // Without a logging entry, no argument mentions log4j and no file is written.
            EXPECT_FALSE(fs::exists(config));
        }
        if (c.in_place == "link") {
            // The file that the link pointed to is unchanged.
            EXPECT_EQ(read_file(outside), "keep");
        }
    }
}

// A game that logs through log4j 2 (Debian's), started with the launcher's configuration: the log
// view gets the game's plain lines, and a message that holds a lookup is not logged at all.
TEST_F(Launch, AGameLoggingThroughLog4jShowsPlainLines) {
    // The log4j jars installed on the system; canonical resolves any links so the real files are
    // copied.
    const fs::path api = fs::canonical("/usr/share/java/log4j-api.jar");
    const fs::path core = fs::canonical("/usr/share/java/log4j-core.jar");
    // The game logs two plain lines and two messages that contain lookup patterns, then shuts
    // log4j down so its output is flushed.
    testutil::write_file(tmp / "src" / "LogGame.java", R"(import org.apache.logging.log4j.LogManager;
import org.apache.logging.log4j.Logger;
public class LogGame {
    public static void main(String[] a) {
        Logger log = LogManager.getLogger();
        log.info("Setting user: {}", "Steve");
        log.info("chat: ${java:version}");
        log.info("chat: {}", "${env:HOME}");
        log.warn("the last line");
        LogManager.shutdown();
    }
}
)");
    auto javac = testutil::run({(testutil::kJdk / "javac").string(), "-cp", api.string(), "-d",
                                (tmp / "classes").string(), (tmp / "src" / "LogGame.java").string()});
    ASSERT_EQ(javac.exit_code, 0) << javac.err;
    App& app = *launcher->app;
    const fs::path client = *app.fetcher.store.path_for(kClient);
    // The compiled class is packed as the client jar at the store path, in place of the fake game.
    fs::remove(client);
    auto jar = testutil::run(
        {(testutil::kJdk / "jar").string(), "cf", client.string(), "-C", (tmp / "classes").string(), "."});
    ASSERT_EQ(jar.exit_code, 0) << jar.err;

    std::string libraries = "[";
    // Each library jar is copied to the store path for its URL, and a library entry naming that
    // URL is appended.
    for (const auto& [name, file] : {std::pair{"log4j-api", api}, std::pair{"log4j-core", core}}) {
        std::string url =
            fmt::format("https://libraries.minecraft.net/org/apache/logging/log4j/{0}/2.19.0/{0}-2.19.0.jar", name);
        fs::path stored = *app.fetcher.store.path_for(url);
        fs::create_directories(stored.parent_path());
        fs::copy_file(file, stored);
        // A comma is put in front of every entry after the first, once libraries holds more than
        // "[".
        libraries += fmt::format(R"({}{{"name": "org.apache.logging.log4j:{}:2.19.0",
            "downloads": {{"artifact": {{"url": "{}"}}}}}})",
                                 libraries.size() > 1 ? "," : "", name, url);
    }
    write_t1(app, "LogGame", libraries + "]", kLogging);

    auto a = launch();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(events->wait_for("game:exit"), "0");
    // Log lines can come after game:exit, so the last line is waited for on its own.
    ASSERT_TRUE(events->wait_for_text("game:log", "the last line"));
    std::vector<std::string> lines;
    for (const auto& payload : events->payloads("game:log")) lines.push_back(json::parse(payload).get<std::string>());
    // Exactly two lines: the two messages with lookup patterns were not logged at all.
    ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
    // A plain line looks like "[hh:mm:ss] [main/LEVEL]: message"; group 1 is the level and group 2
    // the message.
    const std::regex plain(R"(\[\d\d:\d\d:\d\d\] \[main/(INFO|WARN)\]: (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, plain)) << lines[0];
    EXPECT_EQ(m[2], "Setting user: Steve");
    ASSERT_TRUE(std::regex_match(lines[1], m, plain)) << lines[1];
    EXPECT_EQ(m[1], "WARN");
    EXPECT_EQ(m[2], "the last line");
}

TEST_F(Launch, ABadServerAddressIsRefusedFirst) {
    settings("", "sleep");
    // A value that looks like a JVM option is refused as a server address.
    auto a = launch(R"(, "join": "-Dfoo=bar")");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "invalid server address -Dfoo=bar");
    a = launch(R"(, "join": "host\u0000.example:25565")");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "invalid server address host\\0.example:25565");
    // A refused address starts no game.
    EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false");
}

TEST_F(Launch, TheHeadlessDriverStaysUntilTheGameEnds) {
    // The driver stays until game:exit, prints the answer on stdout and the events on stderr.
    auto r = testutil::run({NUVRA_INVOKE, "--root", launcher->app->root.string(), "--until", "game:exit", "launch",
                            R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"offline\"\n");
    EXPECT_NE(r.err.find("event game:exit 0\n"), std::string::npos) << r.err;
    // The fake game wrote its .done report before the driver exited.
    EXPECT_TRUE(fs::exists(report.string() + ".done")) << "the game ran before the driver left";
}

// The game runs in its instance directory: a data root given relative to the launcher's working
// directory still names the classpath there, whichever way it was given.
TEST_F(Launch, ARelativeDataRootStillNamesTheGamesFiles) {
    struct Case {
        std::string how;
        std::vector<std::string> args;  // before the command
        std::vector<std::string> env;
        fs::path cwd;
    };
    const fs::path root = launcher->app->root;
    // Each case names the data root "root" relative to the working directory: by --root, by
    // NUVRA_ROOT (also with dot components), or by running inside the root itself.
    const std::vector<Case> cases = {
        {"--root", {"--root", "root"}, {"NUVRA_ROOT"}, tmp.path()},
        {"NUVRA_ROOT", {}, {"NUVRA_ROOT=root"}, tmp.path()},
        {"NUVRA_ROOT with dots", {}, {"NUVRA_ROOT=./root/."}, tmp.path()},
        {"the working directory", {}, {"NUVRA_ROOT"}, root},
    };
    const fs::path client = *launcher->app->fetcher.store.path_for(kClient);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Old reports are removed so that each case reads only the files of its own game.
        for (const char* ext : {".cmdline", ".env", ".fds", ".done"}) fs::remove(report.string() + ext);
        std::vector<std::string> argv{NUVRA_INVOKE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        for (const char* a :
             {"--until", "game:exit", "launch", R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})"})
            argv.push_back(a);
        auto r = testutil::run(argv, c.cwd.string(), c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "\"offline\"\n");
        EXPECT_NE(r.err.find("event game:exit 0\n"), std::string::npos) << r.err;
        ASSERT_TRUE(fs::exists(report.string() + ".done")) << "the game found its main class";
        auto got = split_nul(read_file(report.string() + ".cmdline"));
        // The entry after -cp must be absolute and without dot components, and it must name the
        // stored client jar, because the game runs from its instance directory.
        auto cp = std::find(got.begin(), got.end(), "-cp");
        ASSERT_TRUE(cp != got.end() && cp + 1 != got.end());
        const fs::path entry = *(cp + 1);
        EXPECT_TRUE(entry.is_absolute()) << entry;
        EXPECT_EQ(entry.lexically_normal(), entry) << "no dot components";
        EXPECT_TRUE(fs::equivalent(entry, client)) << entry;
    }
}

// A launch waits for an install or a delete of its instance under way, up to the bound, and its log
// says so; another task of this launcher past the bound is named, and no game starts. Released
// within the bound, the launch goes on and the game runs.
TEST_F(Launch, WaitsForAnInstallOfItsInstanceUpToTheBoundAndSaysSo) {
    App& app = *launcher->app;
    const std::string waiting = "waiting for another install or delete of this instance to finish";
    // The launch waits at most 200 ms for the instance lock.
    app.instance_wait = 200ms;
    {
        // A lock held with a 0 ms wait. The launch logs that it is waiting, gives up after the
        // bound, and names the other task.
        install::InstanceLock held(app.instance_dir(spec), 0ms);
        auto a = launch();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "the instance Pack is being installed or deleted by another task of this launcher");
        EXPECT_TRUE(events->wait_for_text("game:log", waiting));
        EXPECT_EQ(call(*dispatcher, "game_running", "{}").text, "false");
    }

    app.instance_wait = 120s;
    // With a 120 s bound, the lock is released only after the waiting line has been logged, so the
    // launch then goes on and starts the game.
    auto held = std::make_unique<install::InstanceLock>(app.instance_dir(spec), 0ms);
    std::future<commands::Answer> started = std::async(std::launch::async, [&] { return launch(); });
    ASSERT_TRUE(events->wait_for_text("game:log", waiting));
    held.reset();
    auto a = started.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(events->wait_for("game:exit"), "0");
}

using testutil::process_ended;

// A game holds its instance for as long as it runs, whatever becomes of the launcher process that
// started it: a delete from another process, or from this one, is refused and changes nothing while
// the game runs, and goes through once it has ended. The game holds nothing else of the launcher's.
TEST_F(Launch, AnInstanceWhoseGameRunsIsNotDeleted) {
    enum class Then { waits, leaves, killed };
    struct Case {
        const char* name;
        Then launcher;
    };
    const Case cases[] = {{"its launcher waits for the end", Then::waits},
                          {"its launcher has left, the game runs on", Then::leaves},
                          {"its launcher was killed", Then::killed}};
    App& app = *launcher->app;
    const fs::path dir = app.instance_dir(spec);
    const std::string root = app.root.string();
    const fs::path world = dir / "saves" / "World" / "level.dat";
    const fs::path pid_file = tmp / "game-pid";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous round deleted the instance, so it is created and marked installed again.
        if (instances::list_instances(app).empty()) {
            id = instances::create_instance(app, "Pack", "t1", "vanilla", std::nullopt).id;
            fs::create_directories(dir);
            install::mark_install_complete(dir);
        }
        write_file(world, "the world");
        for (const char* ext : {".cmdline", ".env", ".fds", ".done"}) fs::remove(report.string() + ext);
        fs::remove(pid_file);
        // A separate go file for each round, so a file from an earlier round cannot release this
        // round's game.
        const fs::path go = tmp / fmt::format("go-{}", ++round);
        // The game writes its pid and report, then waits until the go file exists before it exits
        // with code 0.
        settings("", fmt::format("pid={},report={},wait={},exit=0", pid_file.string(), report.string(), go.string()));
        std::vector<std::string> argv{NUVRA_INVOKE, "--root", root};
        // Without --until, the driver exits after launching and the game runs on alone.
        if (c.launcher != Then::leaves) argv.insert(argv.end(), {"--until", "game:exit"});
        argv.insert(argv.end(), {"launch", R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})"});
        testutil::Holder play(argv);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // Polls for up to 120 s until the game has written its .done report.
        while (!fs::exists(report.string() + ".done") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(report.string() + ".done")) << "the game never ran";
        const pid_t game = std::stoi(read_file(pid_file));

        // The running lock is the one thing of the launcher's the game holds, at a number of its own.
        const std::string fds = read_file(report.string() + ".fds");
        const std::string running = (fs::canonical(app.root / "locks" / "running") / "Pack").string();
        // Each line of the .fds report begins with a descriptor number. The running lock appears
        // once, at descriptor 3, and there is no instance lock and no database.
        EXPECT_NE(fds.find("\n3 " + running + "\n"), std::string::npos) << fds;
        EXPECT_EQ(fds.find(running), fds.rfind(running)) << fds;
        EXPECT_EQ(fds.find("locks/instances"), std::string::npos) << fds;
        EXPECT_EQ(fds.find("launcher.db"), std::string::npos) << fds;

        if (c.launcher == Then::leaves) {
            play.finish();
            EXPECT_EQ(play.result.exit_code, 0) << play.result.err;
            EXPECT_FALSE(process_ended(game)) << "the game ends with its launcher";
        } else if (c.launcher == Then::killed) {
            // The driver is killed and then waited for here, so it is marked as reaped.
            play.child->kill();
            play.child->wait();
            play.reaped = true;
            EXPECT_FALSE(process_ended(game)) << "the game ends with its launcher";
        }

        const std::string refused = "the instance Pack cannot be deleted while its game is running";
        const std::vector<std::string> remove{NUVRA_INVOKE, "--root", root, "delete_instance",
                                              fmt::format(R"({{"id":{}}})", id)};
        // A delete from another driver process is refused with exit code 1 and the message on
        // stderr, and so is a delete in this process.
        auto other = testutil::run(remove);
        EXPECT_EQ(other.exit_code, 1) << other.out;
        EXPECT_EQ(other.err, refused + "\n");
        EXPECT_EQ(testutil::error_text([&] { instances::delete_instance(app, id); }), refused);
        // Nothing of the instance changed: the install mark, the world and the row all remain.
        EXPECT_TRUE(fs::exists(dir / install::kInstallComplete));
        EXPECT_EQ(read_file(world), "the world");
        EXPECT_EQ(instances::list_instances(app).size(), 1u);

        // Creating the go file lets the game exit.
        write_file(go, "");
        if (c.launcher == Then::waits) {
            play.finish();
            EXPECT_EQ(play.result.exit_code, 0) << play.result.err;
            EXPECT_NE(play.result.err.find("event game:exit 0\n"), std::string::npos) << play.result.err;
        } else {
            // With no driver waiting, the test polls for the game process itself to end.
            const auto end = std::chrono::steady_clock::now() + 120s;
            while (!process_ended(game) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(process_ended(game)) << "the game never ended";
        }
        // Once the game has ended, the delete goes through and removes the directory and the row.
        auto deleted = testutil::run(remove);
        EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(instances::list_instances(app).empty());
    }
}

// Whatever stands at one of the instance's lock files (a folder, a link to a file outside the data
// root, a dangling link, a FIFO) is replaced by a lock file as itself: the launch starts the game,
// the delete goes through, and nothing outside the data root changes.
TEST_F(Launch, AWrongKindAtALockFileStopsNeitherTheGameNorTheDelete) {
    struct Kind {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& outside)> make;
    };
    const Kind kinds[] = {
        {"a folder",
         [](const fs::path& at, const fs::path& outside) {
             // A folder that contains a link to a directory outside; clearing it must not follow
             // that link.
             write_file(at / "inner" / "file", "junk");
             fs::create_directory_symlink(outside, at / "inner" / "out");
         }},
        {"a link to a file outside", [](const fs::path& at,
                                        const fs::path& outside) { fs::create_symlink(outside / "file", at); }},
        {"a dangling link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "missing", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    App& app = *launcher->app;
    const fs::path dir = app.instance_dir(spec);
    testutil::TempDir outside;
    write_file(outside / "file", "outside");
    fs::create_directories(outside / "tree");
    write_file(outside / "tree" / "x", "x");
    // A snapshot of the outside tree, compared after each round to show that nothing there
    // changed.
    const auto before = testutil::tree(outside.path());
    // Every kind is placed at both lock paths in turn, which makes eight rounds, each one
    // launching and then deleting.
    for (const char* lock : {"instances", "running"}) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(fmt::format("{} at locks/{}/Pack", k.name, lock));
            if (instances::list_instances(app).empty()) {
                id = instances::create_instance(app, "Pack", "t1", "vanilla", std::nullopt).id;
                fs::create_directories(dir);
                install::mark_install_complete(dir);
            }
            const fs::path at = app.root / "locks" / lock / "Pack";
            fs::create_directories(at.parent_path());
            // Clears what the previous round left before placing this kind.
            fs::remove_all(at);
            k.make(at, outside.path());

            events = std::make_shared<Events>();
            dispatcher = std::make_unique<commands::Dispatcher>(
                commands::ShellState{events, nullptr, std::make_shared<NoMain>()});
            dispatcher->manage(launcher);
            auto a = launch();
            ASSERT_TRUE(a.ok) << a.text;
            EXPECT_EQ(events->wait_for("game:exit"), "0");
            // The delete raises no error.
            EXPECT_EQ(testutil::error_text([&] { instances::delete_instance(app, id); }), testutil::kNoError);
            EXPECT_FALSE(fs::exists(dir));
            EXPECT_TRUE(instances::list_instances(app).empty());
            for (const char* each : {"instances", "running"}) {
                const fs::path file = app.root / "locks" / each / "Pack";
                // After the launch and the delete, each lock path is a regular file, not the kind
                // placed there.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
            }
            EXPECT_EQ(testutil::tree(outside.path()), before);
        }
    }
}

// Lines written once the game has ended come after "game:exit": the driver still prints them all.
TEST_F(Launch, TheHeadlessDriverPrintsTheLinesThatComeAfterTheEnd) {
    // The fake game writes nine lines after the point where its end is reported.
    settings("", "late=9,exit=0");
    auto r = testutil::run({NUVRA_INVOKE, "--root", launcher->app->root.string(), "--until", "game:exit", "launch",
                            R"({"spec": {"game": "t1", "name": "Pack"}, "playerName": "Steve"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("event game:exit 0\n"), std::string::npos) << r.err;
    for (int i = 1; i <= 9; ++i) {
        // Each late line appears in the driver's stderr as a game:log event.
        EXPECT_NE(r.err.find(fmt::format("event game:log \"late {}\"\n", i)), std::string::npos) << i << "\n" << r.err;
    }
    // The driver's output does not contain the words "still open".
    EXPECT_EQ(r.err.find("still open"), std::string::npos) << r.err;
}

}  // namespace

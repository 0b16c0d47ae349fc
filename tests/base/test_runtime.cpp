#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <sstream>
#include <thread>

#include "base/fd.hpp"
#include "base/runtime.hpp"
#include "core/files.hpp"
#include "testutil.hpp"

using namespace launcher_lib;

TEST(Executor, RunsEveryJobAtOnceEvenWhenJobsBlock) {
    // Each job waits until all of them have started: this only finishes when they run together.
    constexpr int kJobs = 24;
    runtime::Executor ex;
    std::latch started(kJobs);
    std::latch finished(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        ex.spawn([&] {
            started.arrive_and_wait();
            finished.count_down();
        });
    }
    finished.wait();
    EXPECT_GE(ex.workers(), size_t(kJobs));
}

TEST(Executor, AJobThatThrowsDoesNotTakeThePoolDown) {
    runtime::Executor ex;
    std::latch done(1);
    ex.spawn([] { throw Error("boom"); });
    ex.spawn([&] { done.count_down(); });
    done.wait();
}

TEST(BigStack, RunsOnAThreadWithTheRequestedStack) {
    size_t seen = 0;
    runtime::run_on_big_stack("context", 8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
    });
    EXPECT_GE(seen, size_t(8 * 1024 * 1024));
    EXPECT_THROW(runtime::run_on_big_stack("context", 8 << 20, [] { throw Error("inner"); }), Error);
}

TEST(ChildProcess, KillWaitAndNoKillAfterReaping) {
    auto child = runtime::ChildProcess::spawn({.argv = {"sleep", "30"}, .cwd = {}, .env = {}});
    EXPECT_FALSE(child->try_wait());
    child->kill();
    int status = child->wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(child->wait(), status);  // waiting again answers the same status
    EXPECT_THROW(child->kill(), Error);
}

TEST(ChildProcess, PipesOutputAndReportsAMissingProgram) {
    auto child = runtime::ChildProcess::spawn(
        {.argv = {"sh", "-c", "printf \"$GREETING\""}, .env = {{"GREETING", "hello"}}, .pipe_stdout = true});
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(child->wait()), 0);
    EXPECT_EQ(out, "hello");
    try {
        runtime::ChildProcess::spawn({.argv = {"/nonexistent/program"}});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    }
}

TEST(ChildProcess, TextsTheSystemWouldCutShortStartNothing) {
    testutil::TempDir tmp;
    const std::string marker = (tmp / "started").string();
    const std::string nul("\0", 1);
    // Each would start `sh` with other texts than the ones given; a start would leave the marker.
    auto with = [&](auto change) {
        runtime::ChildProcess::Options o{.argv = {"sh", "-c", "touch '" + marker + "'", "sh"}};
        change(o);
        return o;
    };
    struct Case {
        std::string what;
        runtime::ChildProcess::Options opts;
        std::string error;
    };
    const Case cases[] = {
        {"program", with([&](auto& o) { o.argv[0] = "sh" + nul + "x"; }), R"(program "sh\0x" holds a NUL byte)"},
        {"argument", with([&](auto& o) { o.argv.push_back("a" + nul + "b"); }), R"(argument "a\0b" holds a NUL byte)"},
        {"empty argument", with([&](auto& o) { o.argv.push_back(nul); }), R"(argument "\0" holds a NUL byte)"},
        {"environment value", with([&](auto& o) {
             o.env = {{"A", "1"}, {"SECRET", "x" + nul + "y"}};
         }),
         R"(environment variable "SECRET" holds a NUL byte)"},
        {"environment name", with([&](auto& o) {
             o.env = {{"A" + nul + "B", "1"}};
         }),
         R"(environment variable "A\0B" holds a NUL byte)"},
        {"environment name with =", with([&](auto& o) {
             o.env = {{"A=B", "1"}};
         }),
         R"(environment variable "A=B" is not a valid name)"},
        {"empty environment name", with([&](auto& o) {
             o.env = {{"", "1"}};
         }),
         R"(environment variable "" is not a valid name)"},
        {"working directory", with([&](auto& o) { o.cwd = tmp.path().string() + nul + "x"; }),
         fmt::format(R"(working directory "{}\0x" holds a NUL byte)", tmp.path().string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<runtime::ChildProcess> child;
        EXPECT_EQ(testutil::error_text([&] { child = runtime::ChildProcess::spawn(c.opts); }), c.error);
        if (child) child->wait();
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    // The same texts without the NUL start.
    auto fine = runtime::ChildProcess::spawn(with([&](auto& o) { o.env = {{"A", "1"}}; }));
    EXPECT_EQ(WEXITSTATUS(fine->wait()), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// A passed descriptor reaches the child at its own number as the same open file, so a lock taken
// through it lasts while the child runs, after the parent let go of it; nothing else of the
// parent's reaches the child, close-on-exec or not.
TEST(ChildProcess, APassedDescriptorIsTheOnlyOneBeyondTheStreams) {
    namespace fs = std::filesystem;
    testutil::TempDir tmp(testutil::canonical);
    const fs::path held = tmp / "held", other = tmp / "other";
    testutil::write_file(held, "");
    testutil::write_file(other, "");
    Fd lock(::open(held.c_str(), O_RDWR | O_CLOEXEC));
    Fd leaky(::open(other.c_str(), O_RDONLY));  // without close-on-exec
    ASSERT_GE(lock.get(), 0);
    ASSERT_GE(leaky.get(), 0);
    ASSERT_EQ(::flock(lock.get(), LOCK_SH), 0);

    auto r = runtime::run_captured(
        {.argv = {"sh", "-c", "cd /proc/$$/fd && for f in *; do printf '%s ' \"$f\"; readlink \"$f\"; done"},
         .pass_fd = lock.get()},
        std::chrono::seconds(60));
    std::vector<std::string> numbers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // The listing's own descriptor is gone by the time it is read.
        if (line.ends_with(' ')) continue;
        numbers.push_back(line.substr(0, line.find(' ')));
        if (numbers.back() == "3") {
            EXPECT_EQ(line, "3 " + held.string());
        }
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "3"})) << r.out;

    runtime::ChildProcess::Options o{.argv = {"sleep", "600"}, .pass_fd = lock.get()};
    auto child = runtime::ChildProcess::spawn(o);
    lock.reset();
    Fd probe(::open(held.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "the child holds the lock";
    child->kill();
    child->wait();
    EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "the lock went with the child";
}

TEST(RunCaptured, SeparatesStreamsWithEmptyInput) {
    // `cat` reads standard input: an inherited terminal or pipe would hold it, an empty one ends it.
    auto r = runtime::run_captured({.argv = {"sh", "-c", "cat; echo out; echo err >&2; exit 3"}}, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // More than a pipe holds, on both streams at once.
    auto big = runtime::run_captured(
        {.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}}, std::chrono::seconds(10));
    EXPECT_EQ(big.out.size(), 300000u);
    EXPECT_EQ(big.err.size(), 200000u);
    EXPECT_THROW(runtime::run_captured({.argv = {"/nonexistent/program"}}, std::chrono::seconds(1)), Error);
}

TEST(RunCaptured, KillsAndReapsAtTheLimitWithWhatItStarted) {
    auto start = std::chrono::steady_clock::now();
    // The shell starts a grandchild and reports its pid before sleeping itself.
    // Long enough for the shell to have written both lines on a busy machine.
    auto r = runtime::run_captured({.argv = {"sh", "-c", "sleep 30 & echo $!; echo partial >&2; sleep 30"}},
                                   std::chrono::seconds(2));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(r.err, "partial\n");
    EXPECT_LT(took, std::chrono::seconds(20));
    pid_t grandchild = std::stoi(r.out);
    EXPECT_TRUE(testutil::process_gone(grandchild));
}

// Every way of starting a child waits while a start is under way (here the test holds the start
// lock as one would), so no child ever holds a copy of a program's write descriptor past the time its
// writer closed it; once the start under way is done, the waiting one goes on.
TEST(ChildStarts, EveryStartWaitsForTheStartUnderWay) {
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"a child process", [] { runtime::ChildProcess::spawn({.argv = {"true"}})->wait(); }},
        {"a program run to its end", [] { runtime::run_captured({.argv = {"true"}}, std::chrono::seconds(60)); }},
        {"the desktop's opener", [] { files::DesktopOpener("true").open("target"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> started{false};
        std::thread starting;
        {
            auto under_way = runtime::hold_child_starts();
            starting = std::thread([&] {
                c.start();
                started = true;
            });
            EXPECT_TRUE(testutil::wait_for_state([] { return runtime::child_start_waiters() == 1; }));
            EXPECT_FALSE(started);
        }
        starting.join();
        EXPECT_TRUE(started);
        EXPECT_EQ(runtime::child_start_waiters(), 0);
    }
}

// A writer of a program waits for the starts under way before it lets the program be run, and no
// longer: with none under way it goes straight on.
TEST(ChildStarts, AWriterWaitsForTheStartsUnderWay) {
    std::atomic<bool> through{false};
    std::thread writer;
    {
        auto under_way = runtime::hold_child_starts();
        writer = std::thread([&] {
            runtime::wait_for_child_starts();
            through = true;
        });
        EXPECT_TRUE(testutil::wait_for_state([] { return runtime::child_start_waiters() == 1; }));
        EXPECT_FALSE(through);
    }
    writer.join();
    EXPECT_TRUE(through);
    runtime::wait_for_child_starts();
}

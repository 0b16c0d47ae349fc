#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <latch>

#include "base/runtime.hpp"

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

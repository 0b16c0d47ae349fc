// Task executor and child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace launcher_lib::runtime {

// A pool that runs every submitted job at once: an idle worker takes it, or a new worker is started.
// Jobs may block (I/O, locks, child processes); idle workers leave after a while.
class Executor {
  public:
    Executor();
    ~Executor();  // waits for running jobs
    Executor(const Executor&) = delete;
    void spawn(std::function<void()> job);
    size_t workers() const;

  private:
    void worker();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;
    size_t alive_ = 0;
    bool stopping_ = false;
};

// The process-wide executor for asynchronous commands and background work.
Executor& global();

// Runs `fn` on a thread of its own with the given stack size and joins it.
// Fails with "unable to create thread with 8MiB stack: {reason}" when the thread cannot start.
void run_on_big_stack(const std::string& name, size_t stack_bytes, const std::function<void()>& fn);

// ---- starting children while files are written ----
// A child starts with a copy of every descriptor of the launcher and holds them until it closes them
// on its way to exec (every start here closes all it need not keep first), and the system refuses
// to run a file that any descriptor still holds open for writing ("text file busy"). So a file that
// may be run is never run while a child started before its writer closed it can still hold a copy:
// each start of a child holds the start lock exclusively until the child has let go of the
// launcher's descriptors, and a writer, once it has closed such a file and before it puts it where
// it is run, waits for the starts under way. Neither waits on the other for longer than one start.

// Held by every start of a child (of this process) until the child has closed what it inherited.
std::unique_lock<std::shared_mutex> hold_child_starts();
// Waits for the starts under way: a descriptor closed before the call is held by no child after it.
void wait_for_child_starts();
// How many callers wait for the start lock now: a start, or a writer waiting for the starts.
int child_start_waiters();

// A child process started from an argument vector (never through a shell), tracked by a pidfd so a
// kill never reaches a reused pid.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;
        std::optional<std::string> cwd;
        // Extra environment (NAME, VALUE) on top of the launcher's own.
        std::vector<std::pair<std::string, std::string>> env;
        bool pipe_stdout = false;
        bool pipe_stderr = false;
        bool new_session = false;  // detach from the launcher's process group
        bool new_group = false;    // a process group of its own, so kill_group reaches what it started
        bool empty_stdin = false;  // standard input reads as empty ("/dev/null")
        // A descriptor the child gets as kPassedFd, open without close-on-exec: the one descriptor
        // of the launcher's past standard error that it has. -1: none.
        int pass_fd = -1;
    };
    static constexpr int kPassedFd = 3;
    static std::shared_ptr<ChildProcess> spawn(const Options& opts);
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    // Hands the read end of a pipe over to the caller, who closes it; the handle forgets it (-1 after).
    int take_stdout();
    int take_stderr();
    // SIGKILL; fails when the child has already been reaped.
    void kill();
    // SIGKILL to the child's whole process group (started with new_group or new_session); does
    // nothing once the child has been reaped, when its group id may belong to somebody else.
    void kill_group();
    // A descriptor that polls readable once the child has exited; -1 without pidfd support.
    int exit_fd() const { return pidfd_; }
    // Blocks until the child exited and was reaped; answers its wait status. Safe to call from several threads.
    int wait();
    // Non-blocking: the wait status when the child has exited (and reaps it), none while it runs.
    // Fails when its status cannot be asked (ECHILD: somebody else reaped it).
    std::optional<int> try_wait();
    bool reaped() const;

  private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool reaped_ = false;
    bool waiting_ = false;
    int status_ = 0;
};

// What a program run to its end left behind.
struct Captured {
    int status = 0;          // wait status (WIFEXITED, WIFSIGNALED, …)
    bool timed_out = false;  // killed at the time limit
    std::string out;
    std::string err;
};

// Runs a program from its argument vector with empty standard input and both output streams
// captured, and waits for it to end. A program still running after `limit` is killed with every
// process it started in its group, and reaped. Fails only when the program cannot be started.
Captured run_captured(ChildProcess::Options opts, std::chrono::milliseconds limit);

}  // namespace launcher_lib::runtime

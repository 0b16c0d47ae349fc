#include "base/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/fd.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace launcher_lib::runtime {

// ---- starting children while files are written ----

namespace {

struct StartLock {
    std::shared_mutex mu;
    std::atomic<int> waiters{0};
};

StartLock& start_lock() {
    static StartLock* lock = new StartLock;  // never destroyed: detached threads start children too
    return *lock;
}

}  // namespace

std::unique_lock<std::shared_mutex> hold_child_starts() {
    auto& l = start_lock();
    ++l.waiters;
    std::unique_lock lk(l.mu);
    --l.waiters;
    return lk;
}

void wait_for_child_starts() {
    auto& l = start_lock();
    ++l.waiters;
    std::shared_lock lk(l.mu);
    --l.waiters;
}

int child_start_waiters() { return start_lock().waiters.load(); }

// ---- Executor ----

Executor::Executor() = default;

Executor::~Executor() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lk, [&] { return alive_ == 0; });
}

void Executor::spawn(std::function<void()> job) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    ++alive_;
    lk.unlock();
    std::thread([this] { worker(); }).detach();
}

size_t Executor::workers() const {
    std::lock_guard lk(mu_);
    return alive_;
}

void Executor::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!got && queue_.empty()) break;  // idle for long: leave
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        try {
            job();
        } catch (...) {
            // A job answers its own failures; nothing may escape into the pool.
        }
        lk.lock();
    }
    --alive_;
    done_cv_.notify_all();
}

Executor& global() {
    // Never destroyed: detached tasks may still run while the process ends.
    static Executor* ex = new Executor();
    return *ex;
}

// ---- big-stack thread ----

void run_on_big_stack(const std::string& name, size_t stack_bytes, const std::function<void()>& fn) {
    struct Ctx {
        const std::function<void()>* fn;
        std::string name;
        std::exception_ptr error;
    } ctx{&fn, name, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
            auto* c = static_cast<Ctx*>(p);
            pthread_setname_np(pthread_self(), c->name.substr(0, 15).c_str());
            try {
                (*c->fn)();
            } catch (...) {
                c->error = std::current_exception();
            }
            return nullptr;
        },
        &ctx);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw Error(fmt::format("unable to create thread with 8MiB stack: {}", os_message(rc)));
    pthread_join(th, nullptr);
    if (ctx.error) std::rethrow_exception(ctx.error);
}

// ---- ChildProcess ----

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(const Options& opts) {
    if (opts.argv.empty()) throw Error("no program to start");
    // The system takes C strings: a NUL would cut a text short, so the child would get other
    // arguments than the ones given. Nothing starts then. An environment value is never shown.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(opts.argv.front()))
        throw Error(fmt::format("program {} holds a NUL byte", utf8::quoted(opts.argv.front())));
    for (size_t i = 1; i < opts.argv.size(); ++i) {
        if (has_nul(opts.argv[i])) throw Error(fmt::format("argument {} holds a NUL byte", utf8::quoted(opts.argv[i])));
    }
    for (const auto& [name, value] : opts.env) {
        if (has_nul(name) || has_nul(value)) {
            throw Error(fmt::format("environment variable {} holds a NUL byte", utf8::quoted(name)));
        }
        if (name.empty() || name.find('=') != std::string::npos) {
            throw Error(fmt::format("environment variable {} is not a valid name", utf8::quoted(name)));
        }
    }
    if (opts.cwd && has_nul(*opts.cwd)) {
        throw Error(fmt::format("working directory {} holds a NUL byte", utf8::quoted(*opts.cwd)));
    }
    // The parent's ends: the write ends close once the child has its copies, on every way out.
    Fd out_read, out_write, err_read, err_write;
    auto open_pipe = [](Fd& read_end, Fd& write_end) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw last_os_error();
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    };
    if (opts.pipe_stdout) open_pipe(out_read, out_write);
    if (opts.pipe_stderr) open_pipe(err_read, err_write);
    // A copy above the number it goes to: a descriptor put onto itself would keep its close-on-exec,
    // and one at standard output or error would be overwritten before it is put there.
    Fd passed;
    if (opts.pass_fd >= 0) {
        passed.reset(::fcntl(opts.pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1));
        if (passed.get() < 0) throw last_os_error();
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
    if (opts.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err_write.get(), 2);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    if (opts.empty_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (passed.get() >= 0) posix_spawn_file_actions_adddup2(&fa, passed.get(), kPassedFd);
    // Nothing else of the launcher's (database, sockets, other pipes) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, passed.get() >= 0 ? kPassedFd + 1 : STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
    if (opts.new_group && !opts.new_session) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        bool overridden = false;
        for (auto& [k, v] : opts.env) {
            if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') overridden = true;
        }
        if (!overridden) env_store.emplace_back(kv);
    }
    for (auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = opts.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    {
        // The child closes what it inherited before it runs its program, and the call returns once it
        // does (or could not).
        auto starting = hold_child_starts();
        rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw os_error(rc);
    auto child = std::shared_ptr<ChildProcess>(new ChildProcess());
    child->pid_ = pid;
    child->pidfd_ = pidfd_open(pid);
    if (child->pidfd_ >= 0) fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
    child->out_fd_ = out_read.release();
    child->err_fd_ = err_read.release();
    return child;
}

ChildProcess::~ChildProcess() {
    for (int fd : {pidfd_, out_fd_, err_fd_})
        if (fd >= 0) close(fd);
}

int ChildProcess::take_stdout() { return std::exchange(out_fd_, -1); }
int ChildProcess::take_stderr() { return std::exchange(err_fd_, -1); }

bool ChildProcess::reaped() const {
    std::lock_guard lk(mu_);
    return reaped_;
}

void ChildProcess::kill() {
    std::lock_guard lk(mu_);
    if (reaped_) throw Error("the process has already exited");
    // The pidfd names this very process even after its pid is reused; without one, the pid is
    // still ours while it is unreaped (a zombie keeps it).
    int rc = pidfd_ >= 0 ? pidfd_send_signal(pidfd_, SIGKILL) : ::kill(pid_, SIGKILL);
    if (rc != 0) throw last_os_error();
}

void ChildProcess::kill_group() {
    std::lock_guard lk(mu_);
    // While the child is unreaped its pid, and so its group id, cannot be reused.
    if (!reaped_) ::kill(-pid_, SIGKILL);
}

int ChildProcess::wait() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (reaped_) return status_;
        if (!waiting_) break;
        cv_.wait(lk);
    }
    waiting_ = true;
    lk.unlock();
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    int err = errno;
    lk.lock();
    waiting_ = false;
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
    }
    cv_.notify_all();
    if (r != pid_) throw os_error(err);
    return status_;
}

std::optional<int> ChildProcess::try_wait() {
    std::lock_guard lk(mu_);
    if (reaped_) return status_;
    if (waiting_) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw last_os_error();
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        cv_.notify_all();
        return status_;
    }
    return std::nullopt;
}

// ---- run to the end ----

Captured run_captured(ChildProcess::Options opts, std::chrono::milliseconds limit) {
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    opts.empty_stdin = true;
    if (!opts.new_session) opts.new_group = true;
    auto child = ChildProcess::spawn(opts);
    Captured result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2] = {child->stdout_fd(), child->stderr_fd()};
    std::string* sinks[2] = {&result.out, &result.err};
    bool open[2] = {true, true};
    bool exited = false;
    auto drain = [&](int i, bool once) {
        char buf[16384];
        for (;;) {
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
                if (once) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) open[i] = false;
            return;
        }
    };
    // A status that cannot be asked counts as the end: nothing is left to wait for.
    auto ended = [&] {
        try {
            return child->try_wait().has_value();
        } catch (const Error&) {
            return true;
        }
    };
    for (;;) {
        if (!exited) exited = ended();
        if (exited) {
            // What is left in the pipes was written before the exit; a straggler of the child's
            // that keeps them open is not waited for.
            for (int i = 0; i < 2; ++i) {
                if (!open[i]) continue;
                fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
                drain(i, false);
            }
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            child->kill_group();
            break;
        }
        pollfd p[3];
        int n = 0;
        int idx[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            idx[i] = n;
            p[n++] = {fds[i], POLLIN, 0};
        }
        int exit_slot = -1;
        if (child->exit_fd() >= 0) {
            exit_slot = n;
            p[n++] = {child->exit_fd(), POLLIN, 0};
        }
        // Without a pidfd the exit is noticed by polling now and then.
        int wait_ms = int(std::min<int64_t>(left.count(), exit_slot < 0 ? 20 : left.count()));
        int rc = poll(p, nfds_t(n), wait_ms);
        if (rc < 0 && errno != EINTR) {
            child->kill_group();
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (idx[i] >= 0 && (p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) drain(i, true);
        }
        if (exit_slot >= 0 && (p[exit_slot].revents & POLLIN)) exited = ended();
    }
    try {
        result.status = child->wait();
    } catch (const Error&) {
        result.status = -1;
    }
    return result;
}

}  // namespace launcher_lib::runtime

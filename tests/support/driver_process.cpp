/*
 * Builds, runs and reads the headless driver for tests. Driver points it at a temporary root and
 * at a fake mirror served by a local fake server. The event helpers pick "event" lines out of its
 * standard error. Holder keeps a driver running with both output streams piped and read through
 * poll. Lease holds a kernel file lease so that another process's open of the file blocks.
 */
#include "driver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace testutil {

namespace json = launcher_lib::json;
namespace runtime = launcher_lib::runtime;

Driver::Driver(const FakeVersionShape& shape) {
    // The fake version is written into the mirror directory, which is then served, so
    // server.base() in argv reaches it.
    fv = write_fake_version(mirror.path(), shape);
    server.serve_dir(mirror.path());
}

std::vector<std::string> Driver::argv(const std::string& cmd, const std::string& args) const {
    // cmd and args are always two separate arguments, and an empty args is still passed as an
    // empty argument.
    return {NUVRA_INVOKE, "--root", root.path().string(), "--mirror", server.base(), cmd, args};
}

RunResult Driver::operator()(const std::string& cmd, const std::string& args) const { return run(argv(cmd, args)); }

std::vector<std::string> with_wait_limit(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    // The option goes right after the program name, in milliseconds: a limit of 1500 ms adds
    // "--wait-limit", "1500".
    argv.insert(argv.begin() + 1, {"--wait-limit", std::to_string(limit.count())});
    return argv;
}

std::optional<std::string> last_event(const std::string& err, const std::string& name) {
    std::optional<std::string> found;
    std::istringstream in(err);
    // The prefix ends in a space, so asking for "install" does not match "install:progress" lines;
    // each later match replaces the earlier one.
    std::string line, prefix = "event " + name + " ";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) found = line.substr(prefix.size());
    }
    return found;
}

std::vector<json::Value> progress_events(const std::string& err) {
    std::vector<json::Value> out;
    std::istringstream in(err);
    std::string line;
    const std::string prefix = "event install:progress ";
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) out.push_back(json::parse(line.substr(prefix.size())));
    }
    return out;
}

bool saw_waiting(const std::string& err) {
    for (const auto& p : progress_events(err)) {
        // A "waiting" value of 0 does not count.
        if (p.contains("waiting") && p["waiting"].get<uint64_t>() > 0) return true;
    }
    return false;
}

Holder::Holder(std::vector<std::string> argv) {
    runtime::ChildProcess::Options o;
    o.argv = std::move(argv);
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.empty_stdin = true;
    child = runtime::ChildProcess::spawn(o);
    fds_[0] = {child->stdout_fd(), POLLIN, 0};
    fds_[1] = {child->stderr_fd(), POLLIN, 0};
}

Holder::~Holder() {
    // Once finish has reaped the child there is nothing left to kill or wait for.
    if (reaped) return;
    ::kill(child->pid(), SIGCONT);
    child->kill();
    child->wait();
}

void Holder::stop() { ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0); }

bool Holder::read_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && open_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 200 ms poll timeout keeps `done` and the deadline checked even while the child
        // prints nothing.
        if (::poll(fds_, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds_[i].fd, buf, sizeof buf);
            // End of file or a read error closes that stream for good: poll skips negative
            // descriptors, and open_ counts the streams still open.
            if (n <= 0) {
                fds_[i].fd = -1;
                --open_;
            } else {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            }
        }
    }
    return done();
}

void Holder::finish() {
    ::kill(child->pid(), SIGCONT);
    // Both streams end when the child closes them, normally by exiting; if that does not happen
    // within the default limit, the child is killed before the blocking wait.
    read_until([&] { return open_ == 0; });
    if (open_ > 0) child->kill();
    int status = child->wait();
    reaped = true;
    // As elsewhere, a death by signal reads as 128 plus the signal number.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Lease::Lease(const std::filesystem::path& file) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &previous_);
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // ok_ is false when the file cannot be opened or the lease is refused.
    ok_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
}

Lease::~Lease() {
    // Closing the descriptor releases the lease and lets a waiting opener go; SIGIO is restored
    // only after that.
    if (fd_ >= 0) ::close(fd_);
    ::sigaction(SIGIO, &previous_, nullptr);
}

bool Lease::wait_for_opener() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        // An opener starting a lease break changes what F_GETLEASE reports away from F_WRLCK; this
        // is polled every 5 ms for up to 40 seconds.
        if (::fcntl(fd_, F_GETLEASE) != F_WRLCK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace testutil

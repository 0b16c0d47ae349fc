// The headless driver (nuvra-invoke) as a child process of a test: run to its end, or held running
// (stopped with SIGSTOP, continued, read from) while other processes work on the same data root, and
// what its standard error tells of the events it sent.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "fake_mirror.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

namespace testutil {

// The driver over a fresh data root, with a fake mirror serving a version made at test time.
struct Driver {
    FakeServer server;
    TempDir root;
    TempDir mirror;
    FakeVersion fv;

    explicit Driver(const FakeVersionShape& shape = {});
    std::vector<std::string> argv(const std::string& cmd, const std::string& args) const;
    RunResult operator()(const std::string& cmd, const std::string& args) const;
};

// How long one driver run in these tests may take at most, however busy the machine.
inline constexpr auto kRunLimit = std::chrono::seconds(120);

// The argument vector with "--wait-limit" set to `limit`.
std::vector<std::string> with_wait_limit(std::vector<std::string> argv, std::chrono::milliseconds limit);

// The payload of the last "event NAME PAYLOAD" line of the driver's standard error.
std::optional<std::string> last_event(const std::string& err, const std::string& name);
// The "install:progress" payloads among the driver's standard error lines.
std::vector<launcher_lib::json::Value> progress_events(const std::string& err);
// Whether a progress event said that files or the instance were waited for.
bool saw_waiting(const std::string& err);

// A child process of the test, stopped or not, that is always ended: continued, killed and reaped.
struct Holder {
    std::shared_ptr<launcher_lib::runtime::ChildProcess> child;
    RunResult result;
    bool reaped = false;

    explicit Holder(std::vector<std::string> argv);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    void stop();
    // Reads what it prints until `done` holds or both streams end, at most `limit`; answers `done()`.
    bool read_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
    // Continues it and waits (bounded) for its end, reading what it printed.
    void finish();

  private:
    pollfd fds_[2] = {};
    int open_ = 2;
};

// Holds a lease on a file so that a process opening it waits (the kernel tells the lease holder by
// SIGIO, whose default ends the process: ignored meanwhile).
class Lease {
  public:
    explicit Lease(const std::filesystem::path& file);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool ok() const { return ok_; }
    // Waits (bounded) until somebody opens the file.
    bool wait_for_opener() const;

  private:
    int fd_ = -1;
    bool ok_ = false;
    struct sigaction previous_ = {};
};

}  // namespace testutil

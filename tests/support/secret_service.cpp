/*
 * Starts a private D-Bus session daemon and gnome-keyring-daemon's Secret Service for tests, and
 * stops them again. The constructor writes a bus config into its temporary directory, spawns
 * dbus-daemon with stdout on a pipe and reads the address it prints, builds the child environment
 * from that address, spawns the keyring with a password on stdin, then polls the bus until
 * org.freedesktop.secrets has an owner. Both daemons write their output to daemons.log in the same
 * directory. Any failure on the way stops whichever daemon was started and rethrows; the
 * destructor stops the keyring first, then the bus.
 */
#include "secret_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testutil {

namespace fs = std::filesystem;

namespace {

// Bounds both the wait for the bus address and the wait for the secrets name.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Starts a program with the environment changes; `in` and `out` (or -1) become its stdin and stdout,
// stdout and stderr otherwise go to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
            const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 does not carry FD_CLOEXEC to the copy, so the child keeps stdin and stdout even though
    // the pipe ends were made with O_CLOEXEC.
    if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
    // File actions run in order, so fd 2 already points at the log when the else branch copies it
    // onto stdout.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    } else {
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
    }
    // Local copies give the non-const char* pointers posix_spawnp needs; both arrays end with
    // nullptr.
    std::vector<std::string> args = argv, envs = environment_with(env);
    std::vector<char*> cargs, cenv;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Ends a daemon we started: SIGTERM, then SIGKILL when it lingers.
void stop(pid_t pid) {
    // -1 marks a daemon never started or already reaped, so nothing is signalled.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Polls for up to 5 seconds in 20 ms steps; waitpid also reaps the child.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < limit) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A true result has reaped the child, so its pid must not be waited on or signalled again.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// A line the bus prints once it listens (its address).
std::string read_line(int fd) {
    std::string line;
    auto limit = std::chrono::steady_clock::now() + kStartLimit;
    // Polling in 100 ms steps keeps the limit checked while nothing arrives; poll errors and
    // timeouts simply loop.
    while (line.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("dbus-daemon printed no address");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        // A read of 0 means the daemon closed its stdout, which happens when it ended.
        if (n <= 0) throw std::runtime_error("dbus-daemon ended before printing its address");
        line.append(buf, n);
    }
    return line.substr(0, line.find('\n'));
}

// Any failed or timed-out call (2000 ms) counts as not owned, so the caller just tries again.
bool name_has_owner(GDBusConnection* conn, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::vector<std::string> home_env(const fs::path& dir, const fs::path& home, const std::string& bus) {
    fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::create_directories(home / ".local/share");
    // Forces owner-only access whatever the umask was.
    chmod(runtime.c_str(), 0700);
    return {"HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus,
            "DISPLAY",
            "WAYLAND_DISPLAY",
            "GNOME_KEYRING_CONTROL"};
}

}  // namespace

std::vector<std::string> SecretServiceSession::env_without_service(const fs::path& dir) {
    // Nothing in this file listens on dir/no-bus.
    return home_env(dir, dir / "home", "unix:path=" + (dir / "no-bus").string());
}

// dir_ is declared before home_, so it already exists when home_ is built from it.
SecretServiceSession::SecretServiceSession() : home_(dir_.path() / "home") {
    fs::path log = dir_ / "daemons.log";
    // A bus of our own: no service directories, so nothing is started on demand behind our back.
    fs::path conf = dir_ / "bus.conf";
    write_file(conf, "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + (dir_ / "bus").string() +
                         "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                         "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    try {
        int out[2];
        // O_CLOEXEC keeps these ends out of spawned children except through the dup2 in spawn.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        try {
            bus_pid_ = spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address"}, {}, -1,
                             out[1], log);
        } catch (...) {
            close(out[0]);
            close(out[1]);
            throw;
        }
        // The parent's write end must be closed so read_line sees end of file if the daemon dies,
        // instead of waiting out the limit.
        close(out[1]);
        try {
            address_ = read_line(out[0]);
        } catch (...) {
            close(out[0]);
            throw;
        }
        close(out[0]);
        // The keyring is spawned with this environment, so it registers on this bus and uses this
        // home.
        env_ = home_env(dir_.path(), home_, address_);

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        try {
            keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env_,
                                 in[0], -1, log);
        } catch (...) {
            close(in[0]);
            close(in[1]);
            throw;
        }
        close(in[0]);
        const std::string password = "throwaway-test-password";
        ssize_t written = write(in[1], password.data(), password.size());
        // Closing the write end after the password gives the daemon end of input.
        close(in[1]);
        if (written != ssize_t(password.size())) throw std::runtime_error("gnome-keyring-daemon took no password");

        // A private connection (not the process's shared one), closed again once the service is up.
        GError* error = nullptr;
        GDBusConnection* conn =
            g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
        if (!conn) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot reach the private bus: " + message);
        }
        auto limit = std::chrono::steady_clock::now() + kStartLimit;
        bool up = false;
        while (!(up = name_has_owner(conn, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < limit) {
            // The daemon died and exited() has reaped it; -1 keeps stop() from signalling a reused
            // pid.
            if (exited(keyring_pid_)) {
                keyring_pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The connection is closed on success and failure alike, before any throw.
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        if (!up) {
            // The log's contents go into the message so a failing test shows what the daemons
            // printed.
            throw std::runtime_error("gnome-keyring-daemon did not come up: " + read_file(log));
        }
    } catch (...) {
        // A throwing constructor gets no destructor call, so started daemons are stopped here;
        // pids still -1 are skipped.
        stop(keyring_pid_);
        stop(bus_pid_);
        throw;
    }
}

SecretServiceSession::~SecretServiceSession() {
    // The keyring goes first because it is connected to the bus.
    stop(keyring_pid_);
    stop(bus_pid_);
}

}  // namespace testutil

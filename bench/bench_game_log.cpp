// A chatty game's log and the launcher's memory, with the real interface taking the lines in a web
// view under a private X server: a real Java program prints 200,000 short lines, or some hundreds of
// 1 MiB each, which go through the stream readers, the forwarder and the window's event sink into the
// page, which keeps them for its console. Reports the resident size of the launcher (this process)
// and of its web processes before the game, their peak while the lines went out, once the game has
// ended and the page has taken its lines, and 3 s later. The heap a burst took should be given back:
// "after" near "before", not near "peak". Not a test: it prints its figures. An argument limits the
// cases to those whose name holds it ("short", "1 MiB").
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "launch/game.hpp"
#include "procs.hpp"
#include "scratch.hpp"
#include "shell/context.hpp"
#include "shell/webshell.hpp"
#include "xsession.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

void build(const fs::path& dir) {
    std::ofstream(dir / "Chatty.java") << R"(import java.io.*;
public class Chatty {
    public static void main(String[] a) throws Exception {
        int n = Integer.parseInt(a[0]);
        int size = Integer.parseInt(a[1]);
        PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 65536), false);
        String pad = size > 0 ? "x".repeat(size) : "";
        for (int i = 0; i < n; i++) {
            if (size > 0) out.println(pad);
            else out.println("[12:00:00] [Render thread/INFO]: [net.minecraft.client.Minecraft] chatty line " + i + " of the game's log");
        }
        out.flush();
    }
}
)";
    auto r = runtime::run_captured({{(kJdk / "javac").string(), "-d", dir.string(), (dir / "Chatty.java").string()}},
                                   std::chrono::minutes(2));
    if (r.status != 0) throw std::runtime_error("javac failed: " + r.err);
}

// ---- memory of this process and of its web processes ----

double rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

struct Usage {
    double launcher = 0, web = 0;  // MiB resident: this process; its descendants but the game
};

Usage usage(pid_t game) {
    Usage u{rss_mib(getpid()), 0};
    for (const auto& [p, name] : bench::process_tree(getpid()))
        if (p != getpid() && p != game) u.web += rss_mib(p);
    return u;
}

// ---- the page ----

// Whether the page has run every event sent so far (a shell without a backlog to ask: taken as yes
// once the main loop has run what was posted before).
template <class S>
bool page_took_all(S& shell) {
    if constexpr (requires { shell.backlog()->held(); }) {
        return shell.backlog()->held() == 0;
    } else {
        return true;
    }
}

void run_on_main(shell::Shell& shell, std::function<void()> fn) {
    std::atomic<bool> done{false};
    shell.main_thread()->post([&] {
        fn();
        done = true;
    });
    while (!done) std::this_thread::sleep_for(5ms);
}

struct Case {
    const char* name;
    int lines;
    int size;  // of each line; 0: a short log line
};

struct Result {
    Usage before, peak, after, later;
    double seconds = 0;
};

Result measure(shell::Shell& shell, const fs::path& dir, const Case& c) {
    Result r;
    r.before = usage(0);
    std::atomic<bool> sampling{true};
    std::atomic<pid_t> game_pid{0};
    Usage top = r.before;
    std::thread sampler([&] {
        while (sampling) {
            Usage now = usage(game_pid);
            top.launcher = std::max(top.launcher, now.launcher);
            top.web = std::max(top.web, now.web);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    auto spawned = install::spawn_game_with_env(
        kJdk / "java", {"-cp", dir.string(), "Chatty", std::to_string(c.lines), std::to_string(c.size)}, dir, {});
    game_pid = spawned.child->pid();
    launch::start_forwarder(spawned.lines, shell.events());
    spawned.child->wait();
    spawned = {};
    launch::wait_for_forwarders(std::chrono::minutes(10));
    // The main loop runs what was posted before this, then the page takes what is in flight.
    run_on_main(shell, [] {});
    auto deadline = std::chrono::steady_clock::now() + 10min;
    while (!page_took_all(shell) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sampling = false;
    sampler.join();
    r.peak = top;
    r.after = usage(0);
    std::this_thread::sleep_for(3s);
    r.later = usage(0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string filter = argc > 1 ? argv[1] : "";
    const Case cases[] = {
        {"200,000 short lines", 200'000, 0},
        {"300 lines of 1 MiB", 300, 1 << 20},
        {"1,000 lines of 1 MiB", 1000, 1 << 20},
    };
    bench::TempDir dir("game-log");
    build(dir.path);
    xsession::Xvfb x;
    for (const char* sub : {"run", "xdg-data", "xdg-cache", "xdg-config", "data"})
        fs::create_directories(dir.path / sub);
    fs::permissions(dir.path / "run", fs::perms::owner_all);
    setenv("DISPLAY", x.display_name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_DATA_HOME", (dir.path / "xdg-data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path / "xdg-cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path / "xdg-config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
    setenv("NUVRA_ROOT", (dir.path / "data").c_str(), 1);
    // Nothing leaves the machine: every outside address goes to a closed local port.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    shell::prepare_rendering();

    shell::Shell shell;
    commands::Dispatcher dispatcher({shell.events(), nullptr, shell.main_thread()});
    dispatcher.manage(commands::new_pending_sign_in());
    std::atomic<bool> page_up{false};
    std::thread control;
    shell.on_setup([&](shell::Shell& s) {
        dispatcher.manage(commands::state_for(s.app_data_dir()));
        control = std::thread([&] {
            // The frame asks for the instances once it stands, and listens to the game from then on.
            while (!page_up) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(5s);
            std::printf("%-22s %28s %28s %28s %28s %8s\n", "MiB resident", "before (launcher / web)", "peak",
                        "after the lines", "3 s later", "seconds");
            for (const auto& c : cases) {
                if (!filter.empty() && std::string(c.name).find(filter) == std::string::npos) continue;
                Result r = measure(shell, dir.path, c);
                auto pair = [](const Usage& u) {
                    char b[64];
                    std::snprintf(b, sizeof b, "%.0f / %.0f", u.launcher, u.web);
                    return std::string(b);
                };
                std::printf("%-22s %28s %28s %28s %28s %8.1f\n", c.name, pair(r.before).c_str(), pair(r.peak).c_str(),
                            pair(r.after).c_str(), pair(r.later).c_str(), r.seconds);
                std::fflush(stdout);
            }
            shell.main_thread()->post([] { gtk_main_quit(); });
        });
    });
    shell.on_invoke([&](commands::Invocation inv) {
        if (inv.name == "list_instances") page_up = true;
        return dispatcher.dispatch(std::move(inv));
    });
    std::optional<shell::Context> context;
    runtime::run_on_big_stack("create-context", 8 << 20, [&] { context = shell::build_context(); });
    shell.run(std::move(*context));
    if (control.joinable()) control.join();
    std::fflush(stdout);
    std::_Exit(0);
}

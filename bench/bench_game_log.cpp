// A chatty game's log and the launcher's memory: a real Java program prints 200,000 lines, which go
// through the stream readers, the forwarder and the window's event sink into the shell's main loop
// (with no page open, so the loop is what takes them). Reports the launcher process's resident size
// before the game, its peak while the lines went out, and after the game ended and its lines were
// out (once right away and once more a few seconds later). The heap a burst took should be given
// back: "after" near "before", not near "peak".
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "launch/game.hpp"
#include "scratch.hpp"
#include "shell/assets.hpp"
#include "shell/webshell.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

// No page is opened here: the shell's file table stays empty.
const launcher_lib::shell::AssetTable& launcher_lib::shell::embedded_assets() {
    static const AssetTable none{nullptr, 0, nullptr, 0};
    return none;
}

namespace {

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

void build(const fs::path& dir) {
    std::ofstream(dir / "Chatty.java") << R"(import java.io.*;
public class Chatty {
    public static void main(String[] a) throws Exception {
        int n = Integer.parseInt(a[0]);
        PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 65536), false);
        for (int i = 0; i < n; i++) out.println("[12:00:00] [Render thread/INFO]: [net.minecraft.client.Minecraft] chatty line " + i + " of the game's log");
        out.flush();
    }
}
)";
    auto r = runtime::run_captured({{(kJdk / "javac").string(), "-d", dir.string(), (dir / "Chatty.java").string()}},
                                   std::chrono::minutes(2));
    if (r.status != 0) throw std::runtime_error("javac failed: " + r.err);
}

double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Runs the default main context until `done` or the limit.
void run_loop_until(const std::atomic<bool>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void BM_ChattyGameMemory(benchmark::State& state) {
    bench::TempDir dir("game-log");
    build(dir.path);
    const int lines = int(state.range(0));
    shell::Shell shell;
    auto events = shell.events();
    double before = 0, peak = 0, after = 0, later = 0;
    for (auto _ : state) {
        before = rss_mib();
        std::atomic<bool> ended{false}, sampling{true};
        std::atomic<double> top{before};
        std::thread sampler([&] {
            while (sampling) {
                double now = rss_mib();
                if (now > top) top = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::thread game([&] {
            auto spawned = install::spawn_game_with_env(
                kJdk / "java", {"-cp", dir.path.string(), "Chatty", std::to_string(lines)}, dir.path,
                {});
            launch::start_forwarder(spawned.lines, events);
            spawned.child->wait();
            launch::wait_for_forwarders(std::chrono::minutes(5));
            // The loop takes this after the lines before it.
            shell.main_thread()->post([&] { ended = true; });
        });
        run_loop_until(ended, std::chrono::minutes(5));
        game.join();
        sampling = false;
        sampler.join();
        peak = top;
        after = rss_mib();
        auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < settle) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        later = rss_mib();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_3s_after_MiB"] = later;
}
BENCHMARK(BM_ChattyGameMemory)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

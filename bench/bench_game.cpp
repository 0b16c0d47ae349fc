// The game's output path: 1,000,000 lines from a real Java program through the stream readers and
// the line channel into a counting sink. Reports lines per second, the peak resident size, and how
// long the game itself took to write (a writer that waited on a full pipe would take about as long
// as the whole run). Also one line of 64 MiB and of 1 GiB through the reader: its time and memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "commands/frame.hpp"
#include "launch/game.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

class Counting : public commands::EventSink {
  public:
    std::atomic<size_t> lines{0};
    std::string last;
    void emit(std::string_view, std::string payload) override {
        lines.fetch_add(1, std::memory_order_relaxed);
        if (payload.starts_with("\"wrote-ms ")) last = std::move(payload);
    }
};

void build(const fs::path& dir) {
    std::ofstream(dir / "Flood.java") << R"(import java.io.*;
public class Flood {
    public static void main(String[] a) throws Exception {
        int n = Integer.parseInt(a[0]);
        PrintStream out = new PrintStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 65536), false);
        long start = System.nanoTime();
        for (int i = 0; i < n; i++) out.println("[12:00:00] [Render thread/INFO]: line " + i + " of the flood");
        out.flush();
        System.err.println("wrote-ms " + (System.nanoTime() - start) / 1000000);
    }
}
)";
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{(kJdk / "javac").string(), "-d", dir.string(), (dir / "Flood.java").string()}}) {
        auto r = runtime::run_captured({argv}, std::chrono::minutes(2));
        if (r.status != 0) throw std::runtime_error("javac failed: " + r.err);
    }
}

void BM_GameLines(benchmark::State& state) {
    bench::TempDir dir("game");
    build(dir.path);
    const int n = int(state.range(0));
    double wrote_ms = 0;
    for (auto _ : state) {
        Counting sink;
        auto game = install::spawn_game_with_env(kJdk / "java", {"-cp", dir.path.string(), "Flood", std::to_string(n)},
                                                 dir.path, {});
        launch::forward_lines(*game.lines, &sink);
        game.child->wait();
        if (sink.lines != size_t(n) + 1) state.SkipWithError("lines were lost");
        auto pos = sink.last.find("wrote-ms ");
        if (pos != std::string::npos) wrote_ms = std::stod(sink.last.substr(pos + 9, sink.last.size() - pos - 10));
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
    state.counters["game_wrote_ms"] = wrote_ms;
}
BENCHMARK(BM_GameLines)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One line of N MiB with no line end until the last byte, written into a pipe as fast as the reader
// takes it: the reader cuts it into 1 MiB lines, so the time grows with N and the memory does not.
void BM_OneLongLine(benchmark::State& state) {
    const size_t mib = size_t(state.range(0));
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        launch::LineChannel channel(1);
        std::thread reader([&] { launch::read_lines(fds[0], channel); });
        std::thread writer([&] {
            const std::string block(1 << 20, 'x');
            for (size_t i = 0; i < mib; ++i) {
                for (size_t off = 0; off < block.size();) {
                    ssize_t n = ::write(fds[1], block.data() + off, block.size() - off);
                    if (n <= 0) break;
                    off += size_t(n);
                }
            }
            ::write(fds[1], "\n", 1);
            ::close(fds[1]);
        });
        size_t lines = 0;
        while (auto line = channel.recv()) ++lines;
        writer.join();
        reader.join();
        if (lines != mib) state.SkipWithError("unexpected line count");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mib << 20));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OneLongLine)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

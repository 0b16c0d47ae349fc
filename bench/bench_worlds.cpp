// Worlds on the main thread and datapack imports:
// - `list_worlds` over 200 worlds with 1 MiB icons (time; the answer itself holds the icons).
// - a real level file of a heavily modded world (3.5 MB unpacked, read while it streams), and hostile
//   level files at the reader's default limits (a list that unpacks to 400 MiB, lists of empty
//   compounds, a bomb of zeros, compounds of tiny entries, gzip padding that unpacks to nothing).
//   Goal: each is read or given up on within 50 ms (real and CPU time), peak RSS at most 64 MiB.
// - the import of a world datapack bundle of 1 GiB (16 entries of 64 MiB zeros, deflated). Goal:
//   peak RSS at most 64 MiB.
// Peak RSS is the process's high-water mark, reset before each benchmark.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.hpp"
#include "core/instances.hpp"
#include "scratch.hpp"
#include "worlds/import.hpp"
#include "worlds/list.hpp"
#include "worlds/nbt.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return double(std::stoll(line.substr(6))) / 1024.0;
    return -1;
}

// Gzip of `parts` in order, each given as bytes or as a run of zeros.
struct Gzip {
    z_stream z{};
    std::ofstream out;
    explicit Gzip(const fs::path& p) : out(p, std::ios::binary) {
        deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, 0);
    }
    void feed(std::string_view in, int flush = Z_NO_FLUSH) {
        char buf[1 << 16];
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.write(buf, std::streamsize(sizeof buf - z.avail_out));
        } while (z.avail_out == 0);
    }
    ~Gzip() { deflateEnd(&z); }
};

std::string be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}
std::string tag(uint8_t type, std::string_view name) {
    return std::string(1, char(type)) + be(name.size(), 2) + std::string(name);
}

// A level file whose Data holds a name, a version, a time and `bulk` bytes of chunk-like arrays.
void write_level(const fs::path& p, size_t bulk) {
    fs::create_directories(p.parent_path());
    Gzip g(p);
    g.feed(tag(10, "") + tag(10, "Data") + tag(8, "LevelName") + be(5, 2) + "World" + tag(10, "Version") +
           tag(8, "Name") + be(6, 2) + "1.20.4" + std::string(1, '\0') + tag(4, "LastPlayed") + be(1700000000000, 8));
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    for (size_t done = 0; done < bulk; done += block.size()) g.feed(tag(7, "Chunk") + be(block.size(), 4) + block);
    g.feed(std::string(2, '\0'), Z_FINISH);
}

void BM_ListWorlds(benchmark::State& state) {
    bench::TempDir dir("worlds-list");
    const fs::path inst = dir.path / "inst";
    std::string icon(1 << 20, 'i');
    for (int i = 0; i < 200; ++i) {
        const fs::path w = inst / "saves" / fmt::format("World {:03}", i);
        write_level(w / "level.dat", 0);
        std::ofstream(w / "icon.png", std::ios::binary) << icon;
        fs::create_directories(w / "datapacks" / "pack");
    }
    reset_peak();
    for (auto _ : state) benchmark::DoNotOptimize(worlds::list(inst, "1.21"));
    state.counters["peak_rss_MiB"] = peak_mib();
}
BENCHMARK(BM_ListWorlds)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A real level file: a registry of 60,000 named ids and 1 MiB of other data.
void write_modded_level(const fs::path& p) {
    Gzip g(p);
    g.feed(tag(10, "") + tag(10, "Data") + tag(10, "fml") + tag(9, "ItemData") + std::string(1, '\x0A') + be(60000, 4));
    for (int i = 0; i < 60000; ++i) {
        const std::string key = fmt::format("somemod:item_number_{}", i);
        g.feed(tag(8, "K") + be(key.size(), 2) + key + tag(3, "V") + be(uint64_t(i), 4) + std::string(1, '\0'));
    }
    g.feed(std::string(1, '\0'));
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 2654435761u) >> 13);
    g.feed(tag(7, "Chunk") + be(block.size(), 4) + block);
    g.feed(tag(8, "LevelName") + be(6, 2) + "Modded" + std::string(2, '\0'), Z_FINISH);
}

// Hostile level files, each of a few MiB at most on disk.
void write_hostile(const fs::path& p, int which) {
    const nbt::Limits limits;
    Gzip g(p);
    g.feed(tag(10, "") + tag(10, "Data"));
    switch (which) {
        case 0: {  // the reported file: a list of bytes that unpacks to 400 MiB
            g.feed(tag(9, "Long") + std::string(1, '\x01') + be(400u << 20, 4));
            std::string zeros(1 << 20, '\0');
            for (int i = 0; i < 400; ++i) g.feed(zeros);
            break;
        }
        case 1: {  // lists of empty compounds, each as long as allowed, up to the size limit
            std::string empties(limits.max_list, '\0');
            for (uint64_t done = 0; done < limits.max_inflated; done += limits.max_list)
                g.feed(tag(9, "") + std::string(1, '\x0A') + be(limits.max_list, 4) + empties);
            break;
        }
        case 2: {  // a bomb: zeros 1 MiB short of the size limit, then tags with long names past it
            g.feed(tag(7, "Zeros") + be(limits.max_inflated - (1 << 20), 4));
            std::string zeros(1 << 20, '\0');
            for (uint64_t done = zeros.size(); done < limits.max_inflated; done += zeros.size()) g.feed(zeros);
            for (int i = 0; i < 40; ++i) g.feed(tag(1, std::string(60000, 'n')) + std::string(1, '\x01'));
            break;
        }
        case 3: {  // a compound of byte entries with empty names, up to the size limit
            std::string entries;
            for (int i = 0; i < (1 << 18); ++i) entries += tag(1, "") + std::string(1, '\x01');
            for (uint64_t done = 0; done <= limits.max_inflated; done += entries.size()) g.feed(entries);
            break;
        }
        case 4: {  // a good start, then empty stored blocks that unpack to nothing
            g.feed(tag(1, "x") + std::string(1, '\x01'), Z_SYNC_FLUSH);
            std::string empty_blocks;
            for (int i = 0; i < (1 << 20); ++i) empty_blocks += std::string("\x00\x00\x00\xff\xff", 5);
            g.out.write(empty_blocks.data(), std::streamsize(empty_blocks.size()));
            break;
        }
    }
    g.feed(std::string(2, '\0'), Z_FINISH);
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void BM_RealLevelFile(benchmark::State& state) {
    bench::TempDir dir("worlds-level");
    const fs::path p = dir.path / "level.dat";
    write_modded_level(p);
    reset_peak();
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_ms();
        auto d = nbt::read_level_file(p);
        cpu += cpu_ms() - start;
        if (d.level_name != "Modded") state.SkipWithError("the level file did not read");
    }
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["peak_rss_MiB"] = peak_mib();
}
BENCHMARK(BM_RealLevelFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_HostileLevelFile(benchmark::State& state) {
    bench::TempDir dir("worlds-hostile");
    const fs::path p = dir.path / "level.dat";
    write_hostile(p, int(state.range(0)));
    reset_peak();
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_ms();
        bool refused = false;
        try {
            nbt::read_level_file(p);
        } catch (const Error&) {
            refused = true;
        }
        cpu += cpu_ms() - start;
        if (!refused) state.SkipWithError("the hostile file was read");
    }
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["peak_rss_MiB"] = peak_mib();
    state.counters["file_KiB"] = double(fs::file_size(p)) / 1024.0;
}
BENCHMARK(BM_HostileLevelFile)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ImportBundle(benchmark::State& state) {
    bench::TempDir dir("worlds-import");
    const fs::path bundle = dir.path / "bundle.zip";
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    zero = bytes(1 << 20)
    for i in range(16):
        with z.open(zipfile.ZipInfo(f'datapacks/pack{i:02}/data/blob'), 'w', force_zip64=True) as f:
            for _ in range(64):
                f.write(zero)
)";
    std::ofstream(dir.path / "make.py") << script;
    if (std::system(fmt::format("python3 '{}' '{}'", (dir.path / "make.py").string(), bundle.string()).c_str()) != 0) {
        state.SkipWithError("python3 could not write the bundle");
        return;
    }
    const fs::path inst = dir.path / "inst";
    reset_peak();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(inst / "saves");
        fs::create_directories(inst / "saves" / "w");
        state.ResumeTiming();
        benchmark::DoNotOptimize(worlds::import_datapack(inst, "w", bundle, "1.21"));
    }
    state.counters["peak_rss_MiB"] = peak_mib();
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(1) << 30));
}
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// ZIP entry decoding: our Deflate64 decoder beside zlib's Deflate on the same data, both archives
// made by 7-Zip (package 7zip). The data is 32 MiB of word text with random stretches that repeat
// further back than 32 KiB, so Deflate64's far distances are in use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/zip.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// Builds the test data once in a fresh temporary directory, makes one archive per method from it,
// and removes the directory with everything in it when destroyed.
struct Fixture {
    fs::path dir;
    size_t size = 0;

    Fixture() {
        std::string t = (fs::temp_directory_path() / "nuvra-bench-zip-XXXXXX").string();
        // mkdtemp fills in the X's of the buffer in place, so the path is taken from the same
        // buffer afterwards.
        dir = mkdtemp(t.data());
        static const char* words[] = {"launcher", "library", "natives", "asset",  "index",  "forge",  "java",
                                      "runtime",  "store",   "mirror",  "object", "window", "length", "\n"};
        std::mt19937 rng(1);
        std::string data;
        std::string block;
        // Each round adds 4000 random words (about 6.6 bytes each with the space, roughly 26 KB),
        // then a 20000-byte random block. A new block is drawn only on the first round or about
        // one round in four. Otherwise the previous block repeats about 46 KB back: past Deflate's
        // 32 KiB window but inside Deflate64's 64 KiB.
        while (data.size() < 32u << 20) {
            for (int i = 0; i < 4000; ++i) data += std::string(words[rng() % 14]) + " ";
            if (block.empty() || rng() % 4 == 0) {
                block.assign(20000, '\0');
                for (char& c : block) c = char(rng());
            }
            data += block;
        }
        size = data.size();
        std::ofstream(dir / "data.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
        // Both archives hold the same data.bin, so the two benchmarks decode equal bytes; failing
        // to make either archive ends the whole process.
        for (const char* method : {"Deflate64", "Deflate"}) {
            std::string cmd =
                "cd '" + dir.string() + "' && 7zz a -tzip -mm=" + method + " " + method + ".zip data.bin >/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "7zz (package 7zip) could not make the %s archive\n", method);
                std::exit(1);
            }
        }
    }
    ~Fixture() { fs::remove_all(dir); }
};

// A function-local static, so the data and archives are made on first use by whichever benchmark
// runs first, and removed at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The archive is opened once, outside the timed loop. Each iteration reopens entry 0 and reads it
// to the end in 256 KiB chunks, stopping when read gives 0.
void read_archive(benchmark::State& state, const char* method) {
    zip::Archive a = zip::Archive::open(fixture().dir / (std::string(method) + ".zip"));
    std::string buf(256 * 1024, '\0');
    for (auto _ : state) {
        auto r = a.open_entry(0);
        size_t total = 0;
        for (size_t n; (n = r->read(buf.data(), buf.size())) > 0;) total += n;
        benchmark::DoNotOptimize(total);
    }
    // Throughput counts the uncompressed size per iteration, so both methods are measured on the
    // same scale.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().size));
}

void BM_ReadDeflate64(benchmark::State& state) { read_archive(state, "Deflate64"); }
void BM_ReadDeflateZlib(benchmark::State& state) { read_archive(state, "Deflate"); }

BENCHMARK(BM_ReadDeflate64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDeflateZlib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

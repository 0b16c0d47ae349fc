// Store hot paths: hashing a large file, and answering verified files from their rows.
//
// NUVRA_BENCH_FILE names an existing file to hash (bench_store.sh passes the one it also gives to
// sha1sum); otherwise a 256 MiB file is made in a temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "download/store.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

bench::TempDir& scratch() {
    static bench::TempDir dir("store");
    return dir;
}

const fs::path& big_file() {
    static fs::path path = [] {
        if (const char* given = std::getenv("NUVRA_BENCH_FILE"); given && *given) return fs::path(given);
        fs::path p = scratch().path / "big.bin";
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> chunk(1 << 17);
        for (int i = 0; i < 256; ++i) {  // 256 × 1 MiB
            for (auto& v : chunk) v = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
        }
        return p;
    }();
    return path;
}

void BM_HashFile(benchmark::State& state) {
    const fs::path& p = big_file();
    const auto size = fs::file_size(p);
    store::hash_file(p);  // warm the page cache, as sha1sum's run sees it
    for (auto _ : state) benchmark::DoNotOptimize(store::hash_file(p));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Bytes this process has read through read(2) and friends, files and database alike.
uint64_t read_chars() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

void BM_GetVerifiedWarm(benchmark::State& state) {
    constexpr int kFiles = 4000;
    constexpr size_t kFileSize = 16 * 1024;
    bench::TempDir dir("store");
    store::Store st{dir.path / "store"};
    auto conn = db::Connection::open_file(dir.path / "launcher.db");
    conn.exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE verified (rel_path TEXT PRIMARY KEY, sha1 TEXT NOT NULL, size INTEGER NOT NULL, "
        "mtime_ns INTEGER NOT NULL, checked_at INTEGER NOT NULL)");
    std::vector<std::string> urls;
    std::vector<std::string> hashes;
    const std::string body(kFileSize, 'b');
    conn.exec("BEGIN");
    for (int i = 0; i < kFiles; ++i) {
        urls.push_back("https://resources.download.minecraft.net/" + std::to_string(i % 256) + "/object-" +
                       std::to_string(i));
        auto pw = st.begin_write(urls.back());
        pw.write_all(body + std::to_string(i));
        hashes.push_back(digest::lower_hex(store::hash_file(pw.temp_path())));
        std::move(pw).commit(st, conn, hashes.back());
    }
    conn.exec("COMMIT");
    for (int i = 0; i < kFiles; ++i) st.get(conn, urls[i], hashes[i]);  // warm

    uint64_t before = read_chars();
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) benchmark::DoNotOptimize(st.get(conn, urls[i], hashes[i]));
    }
    uint64_t gets = uint64_t(state.iterations()) * kFiles;
    state.SetItemsProcessed(int64_t(gets));
    // Far below the file size when no store file is read (what remains is SQLite's own header checks).
    state.counters["read_bytes_per_get"] = double(read_chars() - before) / double(gets);
}
BENCHMARK(BM_GetVerifiedWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

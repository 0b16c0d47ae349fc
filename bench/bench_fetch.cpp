// Download engine throughput: a batch of many small files and a few large ones from a local server.
//
// Run without arguments for an in-process Google Benchmark. bench_fetch.sh uses the modes below to
// compare fetch_all with curl on the same server and URL list, each in its own process:
//   bench_fetch gen DIR MANIFEST          writes the files under DIR and "url sha1 size" lines
//   bench_fetch serve DIR LATENCY_MS      serves DIR; prints "port N"; stdin "stats" / "reset"
//   bench_fetch fetch ROOT PORT MANIFEST LIMIT   one fetch_all into ROOT; prints its report
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/support/fake_server.cpp"
#include "core/db.hpp"
#include "base/digest.hpp"
#include "download/fetch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// Asset-style URLs: carried by the store, and checked by SHA-1, so plain http is fine.
const std::string kHost = "http://resources.download.minecraft.net";

struct Entry {
    std::string url;
    std::string sha1;
    uint64_t size;
};

std::vector<Entry> generate(const fs::path& dir, size_t small, size_t large, uint64_t large_size) {
    std::mt19937_64 rng(42);
    std::vector<Entry> out;
    std::string buf;
    auto make = [&](uint64_t size) {
        buf.resize(size);
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(buf.data() + i, &v, 8);
        }
        std::string sha = digest::sha1_hex(buf);
        std::string rel = sha.substr(0, 2) + "/" + sha;
        fs::create_directories(dir / sha.substr(0, 2));
        std::ofstream(dir / rel, std::ios::binary).write(buf.data(), std::streamsize(buf.size()));
        out.push_back({kHost + "/" + rel, sha, size});
    };
    std::uniform_int_distribution<uint64_t> sizes(1024, 64 * 1024);
    for (size_t i = 0; i < small; ++i) make(sizes(rng));
    for (size_t i = 0; i < large; ++i) make(large_size);
    return out;
}

std::vector<fetch::Job> read_manifest(const fs::path& manifest) {
    std::vector<fetch::Job> jobs;
    std::ifstream in(manifest);
    std::string url, sha;
    uint64_t size;
    while (in >> url >> sha >> size) jobs.push_back({url, sha, size});
    return jobs;
}

fetch::Fetcher fetcher_for(const fs::path& root, int port, size_t limit) {
    fetch::Options o;
    o.connect_to = {"::127.0.0.1:" + std::to_string(port)};
    return fetch::Fetcher::create(mirror::Resolver{root / "store", {}, {}}, root / "store", limit, o);
}

int gen_main(const fs::path& dir, const fs::path& manifest) {
    auto entries = generate(dir, 4000, 20, 8 << 20);
    std::ofstream out(manifest);
    for (const auto& e : entries) out << e.url << ' ' << e.sha1 << ' ' << e.size << '\n';
    return 0;
}

int serve_main(const fs::path& dir, int latency_ms) {
    testutil::FakeServer server;
    server.serve_dir(dir);
    server.set_latency(std::chrono::milliseconds(latency_ms));
    std::cout << "port " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stats") {
            std::cout << "requests " << server.requests().size() << " connections " << server.connections()
                      << " max_in_flight " << server.max_in_flight() << std::endl;
        } else if (line == "reset") {
            server.clear_log();
            std::cout << "ok" << std::endl;
        }
    }
    return 0;
}

int fetch_main(const fs::path& root, int port, const fs::path& manifest, size_t limit) {
    auto jobs = read_manifest(manifest);
    auto db = db::share(db::open(root / "launcher.db"));
    auto f = fetcher_for(root, port, limit);
    auto t0 = std::chrono::steady_clock::now();
    size_t callbacks = 0;
    fetch::Report r = f.fetch_all(db, std::move(jobs), [&](const fetch::Progress&) { ++callbacks; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::cout << "batch_seconds " << secs << " downloaded " << r.downloaded << " failures " << r.failures.size()
              << " bytes " << r.bytes << " callbacks " << callbacks << " max_rss_kib " << ru.ru_maxrss << std::endl;
    if (!r.failures.empty()) std::cerr << r.failures[0].first << ": " << r.failures[0].second << std::endl;
    return r.failures.empty() ? 0 : 1;
}

// In process: 500 small files, 2 ms latency, into a new store each iteration.
void BM_FetchAllSmallFiles(benchmark::State& state) {
    fs::path work = fs::temp_directory_path() / ("nuvra-bench-fetch-" + std::to_string(::getpid()));
    fs::create_directories(work / "srv");
    auto entries = generate(work / "srv", 500, 0, 0);
    testutil::FakeServer server;
    server.serve_dir(work / "srv");
    server.set_latency(std::chrono::milliseconds(2));
    std::vector<fetch::Job> jobs;
    for (const auto& e : entries) jobs.push_back({e.url, e.sha1, e.size});
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path root = work / ("run" + std::to_string(run++));
        auto db = db::share(db::open(root / "launcher.db"));
        auto f = fetcher_for(root, server.port(), 16);
        state.ResumeTiming();
        fetch::Report r = f.fetch_all(db, jobs, {});
        benchmark::DoNotOptimize(r);
    }
    // Removed only now: freshly freed inodes make creating files slower (ext4 without a journal).
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(jobs.size()));
    fs::remove_all(work);
}
BENCHMARK(BM_FetchAllSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) return gen_main(argv[2], argv[3]);
    if (mode == "serve" && argc == 4) return serve_main(argv[2], std::atoi(argv[3]));
    if (mode == "fetch" && argc == 6) return fetch_main(argv[2], std::atoi(argv[3]), argv[4], std::stoul(argv[5]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Build choice over many instances and large store files.
//
// BM_InstanceFit: `modrinth_instance_fit` over 100 instances and a cached list of 200 builds. The
// builds are asked for once per call; every instance costs a folder listing and a few passes over
// the list. Goal: well under 10 ms a call.
//
// BM_VersionsRehash: `versions` marking 50 builds whose 20 MiB store files changed their modification
// time, so every file is hashed again. The database lock is taken per build; "lock_wait_max_ms" is the
// longest another user of the database waited meanwhile (a thread taking the lock every millisecond),
// which is about the hold time of one build's lookup ("lock_hold_max_ms"), not of the whole pass.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/digest.hpp"
#include "catalogue/builds.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/instances.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// Puts a body into the metadata cache as a fresh copy.
void cache(App& app, const std::string& url, const std::string& body) {
    auto g = app.db->lock();
    g->prepare("INSERT OR REPLACE INTO manifest_cache (url, body, fetched_at) VALUES (?1, ?2, ?3)")
        .bind(1, url)
        .bind_blob(2, body)
        .bind(3, db::now_unix())
        .run();
}

std::string build_json(int i, const std::string& project, const std::string& loader, const std::string& url,
                       const std::string& sha1) {
    return fmt::format(
        R"({{"id":"V{0:04}","project_id":"{1}","version_number":"1.{0}","version_type":"release","loaders":["{2}"],)"
        R"("game_versions":["1.20.{3}","1.20.{4}","1.21"],"dependencies":[],)"
        R"("files":[{{"url":"{5}","filename":"f{0}.jar","primary":true,"hashes":{{"sha1":"{6}"}}}}]}})",
        i, project, loader, i % 7, i % 7 + 1, url, sha1);
}

void BM_InstanceFit(benchmark::State& state) {
    bench::TempDir dir("fit");
    auto launcher = std::make_shared<commands::Launcher>();
    launcher->app = App::create(dir.path, {});
    App& app = *launcher->app;
    const char* loaders[] = {"fabric", "forge", "quilt", "neoforge", "vanilla", "optifine"};
    std::string list = "[";
    for (int i = 0; i < 200; ++i)
        list += (i ? "," : "") +
                build_json(i, "F", loaders[i % 4], fmt::format("https://cdn.modrinth.com/data/F/f{}.jar", i), "00");
    list += "]";
    cache(app, fmt::format("{}/project/F/version", mirror::hosts::modrinth_api_base), list);
    {
        auto g = app.db->lock();
        for (int i = 0; i < 100; ++i)
            instances::create(*g, fmt::format("I{}", i), fmt::format("1.{}.{}", 19 + i % 3, i % 7), loaders[i % 6],
                              std::nullopt, i);
    }
    commands::Dispatcher d(commands::ShellState{});
    d.manage(launcher);
    const auto* row = commands::find("modrinth_instance_fit");
    auto args = json::parse(R"({"kind":"mod","project":"F"})");
    for (auto _ : state) {
        auto a = d.run_row(*row, args);
        if (!a.ok) state.SkipWithError(a.text.c_str());
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_InstanceFit)->Unit(benchmark::kMillisecond);

void BM_VersionsRehash(benchmark::State& state) {
    bench::TempDir dir("rehash");
    auto app = App::create(dir.path, {});
    constexpr int kBuilds = 50;
    constexpr size_t kSize = size_t(20) << 20;
    std::string list = "[";
    std::vector<fs::path> files;
    std::string bytes(kSize, '\0');
    std::string bytes0;
    for (int i = 0; i < kBuilds; ++i) {
        std::string url = fmt::format("https://cdn.modrinth.com/data/R/f{}.jar", i);
        for (size_t k = 0; k < bytes.size(); k += 4096) bytes[k] = char(i + k / 4096);
        auto path = *app->fetcher.store.path_for(url);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        files.push_back(path);
        if (i == 0) bytes0 = bytes;
        list += (i ? "," : "") + build_json(i, "R", "fabric", url, digest::sha1_hex(bytes));
    }
    list += "]";
    cache(*app, fmt::format("{}/project/R/version", mirror::hosts::modrinth_api_base), list);

    double wait_max = 0;
    int64_t stamp = 1'600'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        ++stamp;
        for (const auto& f : files) {
            struct utimbuf t {
                stamp, stamp
            };
            ::utime(f.c_str(), &t);
        }
        std::atomic<bool> done{false};
        std::thread prober([&] {
            while (!done) {
                auto t0 = std::chrono::steady_clock::now();
                { auto g = app->db->lock(); }
                wait_max = std::max(
                    wait_max, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        state.ResumeTiming();
        auto got = modrinth::versions(*app, modrinth::Kind::Mod, "R", "fabric", "");
        state.PauseTiming();
        done = true;
        prober.join();
        for (const auto& v : got)
            if (!v.offline) state.SkipWithError("a build was not marked");
        state.ResumeTiming();
    }
    // The longest single hold: one lookup that hashes a changed 20 MiB file again.
    double hold_max = 0;
    for (int i = 0; i < 5; ++i) {
        struct utimbuf t {
            ++stamp, stamp
        };
        ::utime(files[0].c_str(), &t);
        auto g = app->db->lock();
        auto t0 = std::chrono::steady_clock::now();
        app->fetcher.store.get(*g, fmt::format("https://cdn.modrinth.com/data/R/f{}.jar", 0), digest::sha1_hex(bytes0));
        hold_max = std::max(hold_max,
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["lock_hold_max_ms"] = hold_max;
    state.counters["lock_wait_max_ms"] = wait_max;
    state.counters["MiB_hashed/s"] =
        benchmark::Counter(double(kBuilds) * 20 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VersionsRehash)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

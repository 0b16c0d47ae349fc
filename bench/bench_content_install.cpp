// A 50-build content install (files of 1-8 MiB) from a local server adding 20 ms to every request,
// against the same batch through fetch_all alone, and the same plan installed again.
//
// Goals: 16 downloads in flight ("server_max_in_flight"), every file placed as a hard link to its
// store file ("copies" 0), the install's wall time within 1.1x of fetch_all alone, and a peak RSS of
// this process ("peak_rss_mib") of at most 64 MiB. The server runs in a child process of its own so
// that its buffers do not count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/fake_server.cpp"
#include "base/digest.hpp"
#include "catalogue/content_install.hpp"
#include "core/instances.hpp"
#include "download/mirror.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

constexpr int kBuilds = 50;

struct Entry {
    std::string url;
    std::string sha1;
    uint64_t size = 0;
};

// The server child: the pipe to ask it for its counters, and what it serves.
struct Served {
    pid_t pid = -1;
    int port = 0;
    int ask = -1;     // write "s" to ask for max_in_flight
    int answer = -1;  // one line back
    std::vector<Entry> entries;
};
Served g_served;

std::vector<Entry> generate(const fs::path& mirror) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint64_t> sizes(1 << 20, 8 << 20);
    std::vector<Entry> out;
    std::string buf;
    for (int i = 0; i < kBuilds; ++i) {
        buf.resize(sizes(rng));
        for (size_t k = 0; k + 8 <= buf.size(); k += 8) {
            uint64_t v = rng();
            std::memcpy(buf.data() + k, &v, 8);
        }
        std::string url = fmt::format("https://{}/data/P{:02}/f{:02}.jar", mirror::hosts::modrinth_cdn, i, i);
        fs::path file = mirror / *mirror::mirror_path(url);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(buf.data(), std::streamsize(buf.size()));
        out.push_back({url, digest::sha1_hex(buf), buf.size()});
    }
    return out;
}

// Forks the server before any thread of this process exists.
Served start_server(const fs::path& work) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    fs::path manifest = work / "manifest";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        auto entries = generate(work / "mirror");
        {
            std::ofstream m(manifest);
            for (const auto& e : entries) m << e.url << ' ' << e.sha1 << ' ' << e.size << '\n';
        }
        testutil::FakeServer server;
        server.serve_dir(work / "mirror");
        server.set_latency(std::chrono::milliseconds(20));
        std::string line = fmt::format("{}\n", server.port());
        (void)!::write(from_child[1], line.data(), line.size());
        char c;
        while (::read(to_child[0], &c, 1) == 1) {
            line = fmt::format("{}\n", server.max_in_flight());
            (void)!::write(from_child[1], line.data(), line.size());
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    Served s;
    s.pid = pid;
    s.ask = to_child[1];
    s.answer = from_child[0];
    auto read_line = [&] {
        std::string out;
        char c;
        while (::read(s.answer, &c, 1) == 1 && c != '\n') out.push_back(c);
        return out;
    };
    s.port = std::stoi(read_line());
    std::ifstream m(manifest);
    Entry e;
    while (m >> e.url >> e.sha1 >> e.size) s.entries.push_back(e);
    return s;
}

size_t server_max_in_flight() {
    (void)!::write(g_served.ask, "s", 1);
    std::string out;
    char c;
    while (::read(g_served.answer, &c, 1) == 1 && c != '\n') out.push_back(c);
    return std::stoul(out);
}

std::shared_ptr<App> app_over(const fs::path& root) {
    std::string base = fmt::format("http://127.0.0.1:{}", g_served.port);
    auto app = App::create(root, {base});
    fetch::Options o;
    o.connect_to = {fmt::format("::127.0.0.1:{}", g_served.port)};
    o.trusted_http_origins = {base};
    app->fetcher = fetch::Fetcher::create(app->fetcher.resolver, app->fetcher.store.root, 16, std::move(o));
    return app;
}

std::vector<modrinth::Version> plan() {
    std::vector<modrinth::Version> out;
    for (int i = 0; i < kBuilds; ++i) {
        const Entry& e = g_served.entries[i];
        modrinth::Version v;
        v.id = fmt::format("V{:02}", i);
        v.project_id = fmt::format("P{:02}", i);
        v.version_number = "1.0";
        v.loaders = {"fabric"};
        v.content_kind = modrinth::Kind::Mod;
        v.files.push_back({e.url, fmt::format("f{:02}.jar", i), true, e.size, {e.sha1, std::nullopt}});
        out.push_back(std::move(v));
    }
    return out;
}

// A Fabric instance: its id and directory.
std::pair<int64_t, fs::path> new_instance(App& app) {
    int64_t id;
    {
        auto g = app.db->lock();
        id = instances::create(*g, "Bench", "1.20.1", "fabric", std::nullopt, 1).id;
    }
    return {id, instances::instance_root(app, id)};
}

double peak_rss_mib() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

void BM_FetchAllAlone(benchmark::State& state) {
    std::vector<fetch::Job> jobs;
    for (const auto& e : g_served.entries) jobs.push_back({e.url, e.sha1, e.size});
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir root("content-fetch");
        auto app = app_over(root.path);
        state.ResumeTiming();
        auto report = app->fetcher.fetch_all(app->db, jobs, {});
        if (!report.failures.empty()) state.SkipWithError(report.failures[0].second.c_str());
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_FetchAllAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_InstallPlan(benchmark::State& state) {
    const auto builds = plan();
    size_t copies = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::TempDir root("content-install");
        auto app = app_over(root.path);
        const auto [id, dir] = new_instance(*app);
        state.ResumeTiming();
        auto names = modrinth::install_typed(*app, {}, id, dir, builds, modrinth::Kind::Mod);
        state.PauseTiming();
        if (names.size() != builds.size()) state.SkipWithError("not every build was placed");
        for (size_t i = 0; i < builds.size(); ++i) {
            struct stat placed, stored;
            ::stat((dir / "mods" / names[i]).c_str(), &placed);
            ::stat(app->fetcher.store.path_for(builds[i].files[0].url)->c_str(), &stored);
            if (placed.st_ino != stored.st_ino) ++copies;
        }
        state.ResumeTiming();
    }
    state.counters["copies"] = double(copies);
    state.counters["server_max_in_flight"] = double(server_max_in_flight());
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_InstallPlan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same plan installed again: every file in the store and in place. What is left is the cost of
// the steps around the downloads.
void BM_ReinstallPlan(benchmark::State& state) {
    const auto builds = plan();
    bench::TempDir root("content-reinstall");
    auto app = app_over(root.path);
    const auto [id, dir] = new_instance(*app);
    modrinth::install_typed(*app, {}, id, dir, builds, modrinth::Kind::Mod);
    for (auto _ : state) {
        auto names = modrinth::install_typed(*app, {}, id, dir, builds, modrinth::Kind::Mod);
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_ReinstallPlan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench::TempDir work("content-served");
    g_served = start_server(work.path);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(g_served.ask);
    ::waitpid(g_served.pid, nullptr, 0);
    return 0;
}

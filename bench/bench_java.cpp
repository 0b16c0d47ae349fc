// Java runtimes: detection over the machine's real JDKs, and provisioning a runtime that is
// already in the store (the cost of laying out 500 files again, with nothing fetched or hashed).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app.hpp"
#include "base/digest.hpp"
#include "install/java.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "nuvra-bench-java-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

void BM_DetectSystemJdks(benchmark::State& state) {
    java::Search search;  // the system directories only
    size_t found = 0;
    for (auto _ : state) found = java::detect({}, search).size();
    state.counters["found"] = double(found);
}
BENCHMARK(BM_DetectSystemJdks)->Unit(benchmark::kMillisecond);

// A runtime of `files` files whose index, manifest and files are all in the store and the cache;
// the mirror refuses connections, so anything fetched would fail the run.
struct WarmRuntime {
    TempDir tmp;
    std::shared_ptr<App> app = std::make_shared<App>();

    explicit WarmRuntime(int files) {
        app->root = tmp.path;
        app->db = db::share(db::open(tmp.path / "launcher.db"));
        fs::path store_root = tmp.path / "store";
        app->fetcher =
            fetch::Fetcher::create(mirror::Resolver{store_root, {"http://127.0.0.1:9/m"}, {}}, store_root, 16);
        app->platform = version::Platform::current();

        json::Value tree = json::Value::object();
        tree["bin"] = {{"type", "directory"}};
        for (int i = 0; i < files; ++i) {
            std::string body = "file " + std::to_string(i) + std::string(size_t(200 + i), 'x');
            std::string sha = digest::sha1_hex(body);
            std::string url = "https://piston-data.mojang.com/v1/objects/" + sha + "/f" + std::to_string(i);
            put(url, body);
            std::string path = i == 0 ? "bin/java" : "lib/d" + std::to_string(i % 20) + "/f" + std::to_string(i);
            tree[path] = {
                {"type", "file"}, {"executable", i == 0}, {"downloads", {{"raw", {{"url", url}, {"sha1", sha}}}}}};
        }
        std::string manifest = json::dump(json::Value{{"files", tree}});
        std::string manifest_sha = digest::sha1_hex(manifest);
        std::string manifest_url = "https://piston-meta.mojang.com/v1/packages/" + manifest_sha + "/manifest.json";
        put(manifest_url, manifest);
        json::Value build = json::Value::object();
        build["manifest"] = {{"url", manifest_url}, {"sha1", manifest_sha}};
        build["version"] = {{"name", "bench"}};
        json::Value index = json::Value::object();
        index["linux"]["java-runtime-gamma"] = json::Value::array({build});
        auto conn = app->db->lock();
        auto st = conn->prepare("INSERT INTO manifest_cache (url, body, fetched_at) VALUES (?1, ?2, ?3)");
        st.bind(1, java::runtime_index_url()).bind_blob(2, json::dump(index)).bind(3, int64_t(time(nullptr)));
        st.run();
    }

    void put(const std::string& url, const std::string& body) {
        fs::path p = *app->fetcher.store.path_for(url);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << body;
    }
};

void BM_ProvisionWarm500(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);  // no "runtime ready" line per iteration
    WarmRuntime runtime(500);
    java::provision(*runtime.app, "java-runtime-gamma");  // hashes the store's files once
    for (auto _ : state) benchmark::DoNotOptimize(java::provision(*runtime.app, "java-runtime-gamma"));
    state.SetItemsProcessed(int64_t(state.iterations()) * 500);
}
BENCHMARK(BM_ProvisionWarm500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

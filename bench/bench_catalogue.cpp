// A repeated catalogue search: answered from the metadata cache with one database read and no
// network traffic. Goal: at most 1 ms a call for a 20-hit answer.
//
// The "statements" counter is the number of SQL statements SQLite ran per call (trace hook); it
// must stay 1.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalogue/modrinth.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// A hit of the size the service sends, with the keys the record drops.
std::string hit(int i) {
    return fmt::format(
        R"({{"project_id":"P{0:06}","project_type":"mod","slug":"project-{0}","author":"author{0}",)"
        R"("title":"Project number {0}","description":"A mod that does a few useful things for the game, number {0}.",)"
        R"("categories":["adventure","fabric","quilt","utility"],"display_categories":["adventure","utility"],)"
        R"("versions":["1.19.4","1.20","1.20.1","1.20.2","1.20.4"],"downloads":{1},"follows":{2},)"
        R"("icon_url":"https://cdn.modrinth.com/data/P{0:06}/icon.png","date_created":"2023-01-01T00:00:00Z",)"
        R"("date_modified":"2024-02-03T04:05:06Z","latest_version":"V{0:06}","license":"MIT",)"
        R"("client_side":"required","server_side":"optional","gallery":["https://cdn.modrinth.com/g/{0}.png"],)"
        R"("featured_gallery":null,"color":{3}}})",
        i, 1000000 + i * 37, 1000 + i, 8000000 + i);
}

int count_statements(unsigned type, void* ctx, void*, void*) {
    if (type == SQLITE_TRACE_STMT) ++*static_cast<int64_t*>(ctx);
    return 0;
}

void BM_CachedSearch(benchmark::State& state) {
    bench::TempDir dir("catalogue");
    auto app = App::create(dir.path, {});
    modrinth::SearchQuery q{modrinth::Kind::Mod, "fabric", "1.20.1", "utility", "relevance", {"adventure"}, 20, 0};
    std::string body = R"({"hits":[)";
    for (int i = 0; i < 20; ++i) body += (i ? "," : "") + hit(i);
    body += R"(],"offset":0,"limit":20,"total_hits":4000})";
    int64_t statements = 0;
    {
        auto g = app->db->lock();
        g->prepare("INSERT INTO manifest_cache (url, body, fetched_at) VALUES (?1, ?2, ?3)")
            .bind(1, modrinth::search_url(q))
            .bind_blob(2, body)
            .bind(3, db::now_unix())
            .run();
        sqlite3_trace_v2(g->raw(), SQLITE_TRACE_STMT, count_statements, &statements);
    }
    for (auto _ : state) {
        auto r = modrinth::search(*app, q);
        if (r.hits.size() != 20) state.SkipWithError("the cached answer was not used");
        benchmark::DoNotOptimize(r);
    }
    state.counters["statements"] = benchmark::Counter(double(statements), benchmark::Counter::kAvgIterations);
    if (statements != int64_t(state.iterations())) state.SkipWithError("a cached search ran more than one statement");
    auto g = app->db->lock();
    sqlite3_trace_v2(g->raw(), 0, nullptr, nullptr);
}
BENCHMARK(BM_CachedSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

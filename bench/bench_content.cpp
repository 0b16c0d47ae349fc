// Installed content on the main thread with the database lock held, the way the window waits for it:
// - `modrinth_installed` over 1,000 mods (half with records, a quarter disabled). Goal: at most 20 ms.
// - `modrinth_remove` of a datapack folder of 10,000 files (built again before every removal, outside
//   the timing). No fixed goal: it shows how long a large removal keeps the window waiting.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/content.hpp"
#include "core/instances.hpp"
#include "scratch.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p, std::string_view bytes = "x") { std::ofstream(p) << bytes; }

void BM_InstalledMods(benchmark::State& state) {
    bench::TempDir dir("content-list");
    auto app = App::create(dir.path, {});
    const fs::path scope = dir.path / "inst";
    fs::create_directories(scope / "mods");
    int64_t id;
    {
        auto g = app->db->lock();
        id = instances::create(*g, "I", "1.20.1", "fabric", std::nullopt, 1).id;
        for (int i = 0; i < 1000; ++i) {
            std::string name = fmt::format("Mod-{:04}.jar", i);
            touch(scope / "mods" / (i % 4 == 0 ? name + ".disabled" : name), std::string(100 + i, 'x'));
            if (i % 2 == 0)
                g->prepare("INSERT INTO instance_content VALUES (?1, 'mod', ?2, ?3, ?4, '1.0', 0)")
                    .bind(1, id)
                    .bind(2, name)
                    .bind(3, fmt::format("P{:04}", i))
                    .bind(4, fmt::format("V{:04}", i))
                    .run();
        }
    }
    for (auto _ : state) {
        auto g = app->db->lock();
        auto list = modrinth::installed_scoped(*g, id, scope, modrinth::Kind::Mod, "mod");
        auto text = json::to_value(list).dump();
        if (list.size() != 1000) state.SkipWithError("not every mod was listed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_InstalledMods)->Unit(benchmark::kMillisecond);

void BM_RemoveDatapackFolder(benchmark::State& state) {
    bench::TempDir dir("content-remove");
    auto app = App::create(dir.path, {});
    const fs::path scope = dir.path / "inst";
    int64_t id;
    {
        auto g = app->db->lock();
        id = instances::create(*g, "I", "1.20.1", "fabric", std::nullopt, 1).id;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path pack = scope / "datapacks" / "big";
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(pack / "data" / fmt::format("ns{}", d));
            for (int f = 0; f < 100; ++f) touch(pack / "data" / fmt::format("ns{}", d) / fmt::format("{}.json", f));
        }
        touch(pack / "pack.mcmeta", "{}");
        state.ResumeTiming();
        auto g = app->db->lock();
        modrinth::remove_scoped(*g, id, scope, modrinth::Kind::Datapack, "datapack", "big");
    }
}
BENCHMARK(BM_RemoveDatapackFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

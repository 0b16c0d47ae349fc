/*
 * Commands for installing game versions and listing loader builds. install resolves a Spec, runs
 * the App's install with progress events, and reports the counts both as the install:done event
 * and as its answer. The list helpers pick a builds source by loader name. loader_game_versions
 * bounds its lookup by a time limit and runs it on a separate worker.
 */
#include <future>

#include "app.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"
#include "commands/bodies.hpp"
#include "install/forge_builds.hpp"
#include "install/loader.hpp"
#include "install/optifine.hpp"
#include "install/pipeline.hpp"
#include "install/resolve.hpp"

namespace launcher_lib::commands {

json::Value install(Call& c) {
    const Spec& spec = c.get<Spec>("spec");
    App& app = c.app();
    // The instance as it is now: one deleted while this install runs is not laid out again.
    auto seen = install::seen_instance(app, spec);
    auto version = app.resolve(spec);
    auto report = app.install(spec, version, fetch::progress_events(c.events()), seen);
    InstallDone done{report.cached, report.downloaded, report.bytes, {}};
    done.failures.reserve(report.failures.size());
    // Each failed download becomes one "url: error" line in the answer.
    for (const auto& [url, error] : report.failures) done.failures.push_back(fmt::format("{}: {}", url, error));
    emit(c.events(), "install:done", done);
    return json::to_value(done);
}

json::Value is_installed(Call& c) { return install::is_installed(c.app(), c.get<Spec>("spec")); }

json::Value list_versions(Call& c) { return json::to_value(install::list_versions(c.app())); }

std::vector<std::string> list_loaders_of(const App& app, std::string_view kind, std::string_view game) {
    // Fabric and Quilt share one listing, told apart by the quilt flag; only each loader's version
    // string is kept.
    if (kind == "fabric" || kind == "quilt") {
        std::vector<std::string> out;
        for (auto& l : loader::list_loaders(app, kind == "quilt", game)) out.push_back(std::move(l.version));
        return out;
    }
    if (kind == "forge") return forge::list_builds(app, forge::Kind::Forge, game);
    if (kind == "neoforge") return forge::list_builds(app, forge::Kind::NeoForge, game);
    if (kind == "optifine") {
        std::vector<std::string> out;
        for (const auto& b : optifine::list_builds(app, game)) out.push_back(b.label());
        return out;
    }
    throw Error(fmt::format("unknown loader {}", kind));
}

json::Value list_loaders(Call& c) {
    return json::to_value(list_loaders_of(c.app(), c.get<std::string>("kind"), c.get<std::string>("game")));
}

std::vector<std::string> loader_game_versions_inner(const App& app, std::string_view loader) {
    if (loader == "fabric" || loader == "quilt") return loader::game_versions(app, loader == "quilt");
    // Vanilla has no loader builds, so it lists no game versions here rather than raising an
    // error.
    if (loader == "vanilla") return {};
    if (loader == "optifine") return optifine::game_versions(app);
    if (loader == "forge") return forge::game_versions(app, forge::Kind::Forge);
    if (loader == "neoforge") return forge::game_versions(app, forge::Kind::NeoForge);
    throw Error(fmt::format("unknown loader {}", loader));
}

std::vector<std::string> loader_game_versions_within(std::shared_ptr<App> app, const std::string& loader,
                                                     std::chrono::milliseconds limit) {
    // The inner work runs on a worker of its own; at the limit its answer is no longer awaited, its
    // transfers in flight are aborted and whatever it still finishes is dropped. It holds the App
    // for as long as it runs.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = done->get_future();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    runtime::global().spawn([app = std::move(app), loader, done, cancel] {
        http::CancelScope scope(cancel);
        try {
            done->set_value(loader_game_versions_inner(*app, loader));
        } catch (...) {
            // Any failure is rethrown to the waiter as an Error carrying the same text.
            done->set_exception(std::make_exception_ptr(Error(err(current_error()))));
        }
    });
    // On timeout the cancel flag is raised for the worker's CancelScope and the error is thrown at
    // once. The worker keeps its own promise, so a late set_value has no reader and is dropped.
    if (answer.wait_for(limit) != std::future_status::ready) {
        cancel->store(true);
        throw Error(fmt::format("{} did not answer in time", loader));
    }
    // Rethrows the worker's Error when it failed.
    return answer.get();
}

json::Value loader_game_versions(Call& c) {
    return json::to_value(
        loader_game_versions_within(c.launcher->app, c.get<std::string>("loader"), kLoaderGameVersionsLimit));
}

}  // namespace launcher_lib::commands

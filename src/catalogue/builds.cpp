/*
 * Filters a project's catalogue builds by kind, loader and game version, picks a default, and
 * builds a required-dependency plan and an instance-fit verdict from them. Build lists come from
 * the app's fetcher under kQueryTtl and are filtered in place with keep(). versions() then marks
 * offline builds by looking up each primary file in the content store under the shared database
 * lock. resolve() walks dependencies depth-first with an explicit stack, fetching pinned versions
 * and dependency build lists as it goes.
 */
#include "catalogue/builds.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <set>
#include <thread>

#include "base/error.hpp"

namespace launcher_lib::modrinth {

namespace {

bool has(const std::vector<std::string>& list, std::string_view tag) {
    return std::find(list.begin(), list.end(), tag) != list.end();
}

bool has_any(const std::vector<std::string>& list, std::initializer_list<std::string_view> tags) {
    return std::any_of(tags.begin(), tags.end(), [&](std::string_view t) { return has(list, t); });
}

// Release ranks 0 and beta 1; any other type text, an empty one included, ranks 2. A lower rank is
// preferred by pick_best.
int channel_rank(const Version& v) {
    if (v.version_type == "release") return 0;
    if (v.version_type == "beta") return 1;
    return 2;
}

std::string version_list_url(std::string_view project_id) {
    check_id(project_id);
    return api_url(fmt::format("/project/{}/version", enc(project_id)));
}

// The list is taken by value, so a caller can pass an lvalue and keep its own copy intact, as
// prefer_install_versions does for its fallback.
template <class Pred>
std::vector<Version> keep(std::vector<Version> list, Pred pred) {
    std::erase_if(list, [&](const Version& v) { return !pred(v); });
    return list;
}

// Marks each build whose primary file the store holds intact. The lock is taken per build, so a
// lookup that hashes a large file again keeps other users waiting for that file only.
void mark_offline(const App& app, std::vector<Version>& list) {
    // With the lock already poisoned, no build is looked up and every mark stays as the answer
    // gave it.
    if (app.db->poisoned()) return;
    for (Version& v : list) {
        const VersionFile* f = primary_file(v);
        if (!f) {
            v.offline = false;
            continue;
        }
        std::optional<std::string_view> sha1;
        if (f->hashes.sha1) sha1 = *f->hashes.sha1;
        // The marks are extra information: a poisoned lock leaves them as they came.
        const auto start = std::chrono::steady_clock::now();
        const bool looked = db::locked_unless_poisoned(app.db, [&](db::Connection& conn) {
            try {
                // A failing store lookup counts as not held, so one bad entry cannot stop the
                // listing.
                v.offline = app.fetcher.store.get(conn, f->url, sha1).has_value();
            } catch (const std::exception&) {
                v.offline = false;
            }
        });
        // The lock became poisoned during the loop: this build and the ones after it keep their
        // marks as they came.
        if (!looked) return;
        // The lock is not fair: after a long hold (a file hashed again) step aside briefly, so that
        // a waiting user of the database gets it before the next build.
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

// ---- build choice ----

bool compatible(const Version& v, Kind kind, std::string_view loader, std::string_view game) {
    // The game check comes first, so it applies to every kind, datapacks included.
    if (!game.empty() && !has(v.game_versions, game)) return false;
    switch (kind.value) {
        case Kind::Mod:
            return loader.empty() || has(v.loaders, loader) || (loader == "quilt" && has(v.loaders, "fabric"));
        case Kind::ResourcePack:
            return has_any(v.loaders, {"vanilla", "minecraft"});
        case Kind::Shader:
            return has_any(v.loaders, {"optifine", "vanilla", "iris"});
        case Kind::Datapack:
            return has(v.loaders, "datapack");
    }
    // Reached only for a kind value outside the four cases.
    return false;
}

std::optional<Kind> version_kind(const Version& v) {
    // The order decides mixed tags: a build listing both "datapack" and "fabric" installs as a
    // datapack.
    if (has(v.loaders, "datapack")) return Kind::Datapack;
    if (has_any(v.loaders, {"quilt", "forge", "neoforge", "fabric"})) return Kind::Mod;
    if (has_any(v.loaders, {"optifine", "iris"})) return Kind::Shader;
    if (has_any(v.loaders, {"vanilla", "minecraft"})) return Kind::ResourcePack;
    return std::nullopt;
}

const Version* pick_best(const std::vector<Version>& list) {
    const Version* best = nullptr;
    for (const Version& v : list) {
        // Only a strictly better rank replaces the pick, so the first of equal rank wins. Once a
        // release is held nothing can beat it, so the scan stops. For [beta A, alpha B, release C,
        // release D], A is picked, then C, then the loop ends.
        if (!best || channel_rank(v) < channel_rank(*best)) best = &v;
        if (channel_rank(*best) == 0) break;
    }
    return best;
}

std::vector<Version> all_versions(const App& app, std::string_view project_id) {
    return fetch_as<std::vector<Version>>(app, version_list_url(project_id), kQueryTtl,
                                          "modrinth dependency version list");
}

std::vector<Version> versions(const App& app, Kind kind, std::string_view project_id, std::string_view loader,
                              std::string_view game) {
    auto list =
        keep(fetch_as<std::vector<Version>>(app, version_list_url(project_id), kQueryTtl, "modrinth version list"),
             [&](const Version& v) { return compatible(v, kind, loader, game); });
    mark_offline(app, list);
    return list;
}

std::vector<Version> prefer_install_versions(std::vector<Version> list, Kind kind, std::string_view loader,
                                             std::string_view game) {
    // Any kind but datapack, or a datapack on a vanilla instance, is a plain filter.
    if (kind != Kind::Datapack || loader == "vanilla")
        return keep(std::move(list), [&](const Version& v) { return compatible(v, kind, loader, game); });
    // A copy of the list is filtered here, so the datapack fallback below still sees every build.
    auto mods = keep(list, [&](const Version& v) { return compatible(v, Kind::Mod, loader, game); });
    if (!mods.empty()) return mods;
    return keep(std::move(list), [&](const Version& v) { return compatible(v, Kind::Datapack, loader, game); });
}

std::vector<Version> install_versions(const App& app, Kind kind, std::string_view project_id, std::string_view loader,
                                      std::string_view game) {
    // Only this road costs an extra project lookup, and it skips the offline marks.
    if (kind == Kind::Datapack && loader != "vanilla" && project(app, project_id).project_type == "mod")
        return prefer_install_versions(all_versions(app, project_id), kind, loader, game);
    return versions(app, kind, project_id, loader, game);
}

// ---- dependency plan ----

std::vector<Version> resolve(const App& app, Version root, std::string_view loader, std::string_view game,
                             Kind fallback) {
    // Copied before root is moved onto the stack, for the limit error.
    const std::string root_project = root.project_id;
    std::vector<Version> accepted;
    // A project may be pushed more than once before it is accepted; the check below drops every
    // later copy.
    std::set<std::string, std::less<>> seen;  // accepted projects only
    std::vector<Version> stack;
    stack.push_back(std::move(root));

    while (!stack.empty()) {
        Version build = std::move(stack.back());
        stack.pop_back();
        if (seen.contains(build.project_id)) continue;
        // A cut plan would leave required builds out: refuse it rather than install part of it.
        if (accepted.size() == kPlanLimit)
            throw Error(fmt::format("the plan of {} needs more than {} builds", root_project, kPlanLimit));
        seen.insert(build.project_id);

        for (const Dependency& dep : build.dependencies) {
            if (dep.dependency_type != "required") continue;
            std::optional<Version> pinned;
            if (dep.version_id) {
                check_id(*dep.version_id);
                pinned = fetch_as<Version>(app, api_url(fmt::format("/version/{}", enc(*dep.version_id))), kQueryTtl,
                                           "modrinth version");
            }
            // The project comes from the dependency itself, else from its pinned version; a
            // dependency with neither is skipped.
            const std::string* dep_project = dep.project_id ? &*dep.project_id : pinned ? &pinned->project_id : nullptr;
            if (!dep_project) continue;
            const std::string project = *dep_project;
            if (seen.contains(project)) continue;

            if (pinned) {
                if (dep.project_id && pinned->project_id != *dep.project_id)
                    throw Error(fmt::format("required dependency {} pins version {} from project {}", project,
                                            pinned->id, pinned->project_id));
                // A pinned build must suit the kind it installs as, and it is never swapped for
                // another build.
                auto k = version_kind(*pinned);
                if (!k || !compatible(*pinned, *k, loader, game))
                    throw Error(fmt::format("required dependency {} version {} is not compatible with {} {}", project,
                                            pinned->version_number, loader, game));
                stack.push_back(std::move(*pinned));
                continue;
            }
            // Unpinned dependencies get the best build that suits whatever kind it installs as.
            auto candidates = keep(all_versions(app, project), [&](const Version& v) {
                auto k = version_kind(v);
                return k && compatible(v, *k, loader, game);
            });
            const Version* best = pick_best(candidates);
            if (!best) throw Error(fmt::format("required dependency {} has no build for {} {}", project, loader, game));
            // Copied, since candidates goes out of scope at the end of this iteration.
            stack.push_back(*best);
        }
        // A build is accepted only after its dependencies are pushed, so the root is accepted
        // first.
        accepted.push_back(std::move(build));
    }

    // After reversing, the root is last and later-found builds come first.
    std::reverse(accepted.begin(), accepted.end());
    for (size_t i = 0; i < accepted.size(); ++i) {
        auto k = version_kind(accepted[i]);
        // Only the last entry, the root, takes the fallback. Dependencies were chosen with a kind
        // already.
        if (!k && i + 1 == accepted.size()) k = fallback;
        accepted[i].content_kind = k;
    }
    return accepted;
}

// ---- instance fit ----

std::string_view Fit::status() const {
    switch (state) {
        case State::ok:
            return "ok";
        case State::unsupported:
            return "unsupported";
        case State::no_build:
            return "no_build";
        case State::needs:
            return "needs";
    }
    // Reached only for a state outside the enum.
    return "ok";
}

Fit fit_for(Kind kind, std::string_view loader, std::string_view game, bool shaders,
            const std::vector<Version>& builds) {
    using S = Fit::State;
    // Loader and shader refusals come before any build is looked at, so they win even when a build
    // would match.
    if (kind == Kind::Mod && loader == "vanilla")
        return {S::unsupported,
                "Vanilla instances cannot load mods. Create one with Fabric, Quilt, Forge or NeoForge."};
    if (kind == Kind::Mod && loader != "quilt" && loader != "forge" && loader != "fabric" && loader != "neoforge")
        return {S::unsupported, fmt::format("{} instances cannot load mods.", loader)};
    if (kind == Kind::Shader && !shaders)
        return {S::needs, "Needs Iris (Fabric or Quilt), Oculus (Forge), or an OptiFine instance to load shaders."};

    auto any = [&](auto pred) { return std::any_of(builds.begin(), builds.end(), pred); };
    // Any build matching kind, loader and game gives the default ok verdict with no reason.
    if (any([&](const Version& v) { return compatible(v, kind, loader, game); })) return {};

    // An empty game text makes compatible() ignore the game version, so this tests the loader
    // alone.
    auto loader_fit = [&](const Version& v) { return compatible(v, kind, loader, ""); };
    const bool fits_loader = any(loader_fit);
    const bool game_listed = any([&](const Version& v) { return has(v.game_versions, game); });
    // A build lists the game but none fits the loader: say so.
    if (game_listed && !fits_loader) return {S::no_build, fmt::format("Has a {} build, but not for {}.", game, loader)};
    // This also covers builds that fit the loader and list the game, but never both in one build.
    // Only the case where builds fit the loader and none lists the game gets a hint.
    if (game_listed || !fits_loader)
        return {S::no_build, fmt::format("No build of this exists for {} {}.", loader, game)};

    // Which game versions the loader's builds do cover, as a hint.
    std::vector<std::string_view> hint;
    for (const Version& v : builds) {
        if (!loader_fit(v)) continue;
        for (const std::string& g : v.game_versions) {
            // At most four versions. Only a repeat of the last one added is skipped, so [1.20,
            // 1.20.1] then [1.20.1, 1.19] gives 1.20, 1.20.1, 1.19.
            if (hint.size() == 4) break;
            if (hint.empty() || hint.back() != g) hint.push_back(g);
        }
    }
    // The loader's builds list no game versions at all.
    if (hint.empty()) return {S::no_build, fmt::format("Supports {}, but has no build for {}.", loader, game)};
    return {S::no_build,
            fmt::format("Supports {}, but not {} \u2014 it has builds for {}.", loader, game, fmt::join(hint, ", "))};
}

}  // namespace launcher_lib::modrinth

// Choosing catalogue builds: whether a build suits a kind on an instance, which kind it installs as,
// the default choice, the build lists of a project (with their offline marks), the dependency plan,
// and the verdict of how a project fits an instance.
//
// Loader, game, channel and project-type texts are compared exactly; lists keep the service's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "catalogue/modrinth.hpp"

namespace launcher_lib::modrinth {

// ---- build choice ----

// Whether the build can serve `kind` on an instance with this loader and game version. An empty game
// text accepts any game version; for "mod" an empty loader text accepts any loader, and a Quilt
// instance takes Fabric builds. The loader text does not matter for the other kinds.
bool compatible(const Version& v, Kind kind, std::string_view loader, std::string_view game);

// The kind the build installs as, by the first of: datapack, mod, shader, resource pack. None for
// a build without loaders or with none of the known tags.
std::optional<Kind> version_kind(const Version& v);

// The first release, else the first beta, else the first build; none for an empty list.
const Version* pick_best(const std::vector<Version>& list);

// Every build of the project ("modrinth dependency version list" on an unreadable answer).
std::vector<Version> all_versions(const App& app, std::string_view project_id);

// The builds that suit the kind, loader and game ("modrinth version list" on an unreadable answer),
// each marked `offline` when its primary file lies intact in the content store. Shares its cache
// entry with all_versions. With the database lock poisoned the marks stay as the answer gave them.
std::vector<Version> versions(const App& app, Kind kind, std::string_view project_id, std::string_view loader,
                              std::string_view game);

// The builds to offer for an install. A datapack on an instance with a mod loader (any loader text
// but "vanilla") prefers the mod builds for that loader and falls back to the datapack builds.
std::vector<Version> prefer_install_versions(std::vector<Version> list, Kind kind, std::string_view loader,
                                             std::string_view game);

// The same over the project's builds. On the datapack road of a "mod" project the offline marks
// are not computed; otherwise this is versions().
std::vector<Version> install_versions(const App& app, Kind kind, std::string_view project_id, std::string_view loader,
                                      std::string_view game);

// ---- dependency plan ----

// The most builds a plan holds.
inline constexpr size_t kPlanLimit = 33;

// The root and every build it requires, directly or through other required builds, one build per
// project, the root last and every build's "content_kind" set (the root's from `fallback` when its
// loaders give none). Each dependency is chosen under the kind it installs as. A plan that would
// need more than kPlanLimit builds fails.
std::vector<Version> resolve(const App& app, Version root, std::string_view loader, std::string_view game,
                             Kind fallback);

// ---- instance fit ----

// Whether a project fits an instance, with an English reason when it does not.
struct Fit {
    enum class State { ok, unsupported, no_build, needs };
    State state = State::ok;
    std::string reason;  // empty for ok

    // "ok", "unsupported", "no_build", "needs"
    std::string_view status() const;
    bool operator==(const Fit&) const = default;
};

// The verdict from the project's builds (those that can serve the kind at all), the instance's
// loader and game version and whether it can load shaders.
Fit fit_for(Kind kind, std::string_view loader, std::string_view game, bool shaders,
            const std::vector<Version>& builds);

}  // namespace launcher_lib::modrinth

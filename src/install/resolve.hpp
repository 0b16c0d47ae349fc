// Version resolution: the publisher's version of a game id (kept as a local copy), the effective
// version of a `Spec` with its loader merged in, the installed check, and the game version list.
// `App::vanilla_version` and `App::resolve` are defined here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "core/spec.hpp"
#include "download/mirror.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::install {

// The publisher's version manifest (a build setting on a host that the mirror table carries).
inline const std::string kManifestUrl =
    fmt::format("https://{}/mc/game/version_manifest_v2.json", mirror::hosts::version_meta);
inline constexpr std::chrono::seconds kManifestTtl{1800};

// One game version of the manifest as the interface sees it.
struct VersionSummary {
    std::string id;
    std::string type;
    std::string released;

    static constexpr std::string_view json_name = "VersionSummary";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &VersionSummary::id), json::required("type", &VersionSummary::type),
                          json::required("released", &VersionSummary::released)};
    }
};

// The publisher's game versions in the manifest's order; an element of another shape gives empty texts.
std::vector<VersionSummary> list_versions(const App& app);

// Whether the instance of `spec` can be started now: its version resolves and its files are in place.
bool is_installed(const App& app, const Spec& spec);

}  // namespace launcher_lib::install

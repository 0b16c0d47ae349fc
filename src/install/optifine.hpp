// OptiFine: the builds the community mirror lists, the game versions it covers, the names and
// synthetic version record derived from one build, and the install stage that runs OptiFine's own
// patcher over the vanilla client jar.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::optifine {

// Lists are re-read through the metadata cache after an hour.
inline constexpr std::chrono::seconds kListTtl{3600};

// The base of the community mirror of loader builds (a build setting).
const std::string& mirror_base();

struct Build {
    std::string mcversion;
    std::string patch;
    std::string type;
    std::string filename;

    static constexpr std::string_view json_name = "Build";
    static constexpr auto json_fields() {
        return std::tuple{json::required("mcversion", &Build::mcversion), json::required("patch", &Build::patch),
                          json::required("type", &Build::type), json::required("filename", &Build::filename)};
    }

    // "{type}_{patch}": what the interface lists and a spec's loader version names.
    std::string label() const;
    // "optifine:OptiFine:{mcversion}_{label}".
    std::string library_coord() const;
    // "{mcversion}-OptiFine_{label}".
    std::string version_id() const;
    // The jar on the mirror.
    std::string jar_url() const;
    // A file name starting "preview_" or a patch starting "pre".
    bool is_preview() const;
};

// Orders builds as the interface offers them: releases before previews, then patch descending by
// bytes; equal ones keep their order.
void sort_builds(std::vector<Build>& builds);

// The mirror's builds for `game`, sorted; other game versions in the answer stay.
std::vector<Build> list_builds(const App& app, std::string_view game);

// Every game version the mirror has OptiFine builds for, once each, in ascending byte order.
std::vector<std::string> game_versions(const App& app);

// The synthetic version record of an OptiFine instance: inherits from the build's game version and
// starts it through the launchwrapper with OptiFine's tweaker. Keys of every object in ascending
// byte order. Without a launchwrapper version the public launchwrapper 1.12 library is named.
json::Value version_json(const Build& build, const std::optional<std::string>& launchwrapper);

// Copies the OptiFine jar's launchwrapper (its first entry "launchwrapper-of-{v}.jar") to its maven
// path under `libraries` and answers v; none when the jar carries no such entry. A version that is
// not a plain name (a separator, "..", a NUL, nothing at all) is refused before anything is written.
std::optional<std::string> extract_launchwrapper(const std::filesystem::path& jar,
                                                 const std::filesystem::path& libraries);

// How long OptiFine's patcher may run before it is killed.
inline constexpr std::chrono::milliseconds kPatchLimit{std::chrono::minutes(5)};

// Runs OptiFine's patcher (`java -cp jar optifine.Patcher client jar out`) and checks that it wrote
// `out`. An earlier `out` is removed first, so only this run's output counts. Fails with
// "OptiFine's patcher failed: {stderr}{stdout}" (each trimmed), with "time limit of {} s reached; "
// before the streams when it was killed at `limit`.
void patch(const std::filesystem::path& java, const std::filesystem::path& client, const std::filesystem::path& jar,
           const std::filesystem::path& out, std::chrono::milliseconds limit = kPatchLimit);

}  // namespace launcher_lib::optifine

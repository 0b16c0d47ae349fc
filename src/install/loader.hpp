// Fabric and Quilt metadata: the loader versions offered for a game version, the game versions a
// loader supports, and the loader profiles that resolution merges over the game's own version.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "download/mirror.hpp"
#include "version/version.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::loader {

// Bases of the metadata services (build settings on hosts that the mirror table carries).
inline const std::string kFabricMeta = fmt::format("https://{}/v2", mirror::hosts::fabric_meta);
inline const std::string kQuiltMeta = fmt::format("https://{}/v3", mirror::hosts::quilt_meta);

// Loader lists and game lists are re-read through the metadata cache after an hour.
inline constexpr std::chrono::seconds kListTtl{3600};

struct LoaderInfo {
    std::string version;
    std::optional<bool> stable;  // absent: not stable

    bool is_stable() const { return stable.value_or(false); }

    static constexpr std::string_view json_name = "LoaderInfo";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &LoaderInfo::version),
                          json::omitted_if_none("stable", &LoaderInfo::stable)};
    }
};

// One element of a loader-list answer.
struct LoaderEntry {
    LoaderInfo loader;

    static constexpr std::string_view json_name = "LoaderEntry";
    static constexpr auto json_fields() { return std::tuple{json::required("loader", &LoaderEntry::loader)}; }
};

// "fabric" or "quilt".
inline std::string_view kind_word(bool quilt) { return quilt ? "quilt" : "fabric"; }
inline const std::string& meta_base(bool quilt) { return quilt ? kQuiltMeta : kFabricMeta; }

// The loader versions offered for `game`, in the service's order.
std::vector<LoaderInfo> list_loaders(const App& app, bool quilt, std::string_view game);

// The game versions the loader supports, in the service's order, unstable ones included.
std::vector<std::string> game_versions(const App& app, bool quilt);

// The version a spec without a loader version follows: the first stable one; when none is marked
// stable, the first without a pre-release part; else the first. Fails with "no loader versions
// offered" for an empty list.
std::string preferred(const std::vector<LoaderInfo>& loaders);

// Whether a version carries a semantic-version pre-release part: a "-" before any "+" build
// metadata ("0.29.2-beta.5", "1.0.0-rc.1+b"; not "0.29.2" or "0.4.8+build-1").
bool has_prerelease(std::string_view version);

// The loader's profile for `game`: the copy under root/"profiles" when there is one, else fetched,
// checked to extend exactly `game`, and kept. `kind` is "fabric" or "quilt".
version::Version fetch_profile(const App& app, std::string_view kind, std::string_view game, std::string_view loader);

// An optional text as resolution messages show it: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& v);

// Refuses a text from outside that is to become part of a file name unless it stays one plain name.
void require_plain_name(std::string_view text, std::string_view what);

}  // namespace launcher_lib::loader

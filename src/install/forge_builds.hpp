// The remote side of the Forge family: which builds exist for a game version, which game versions a
// loader supports, and the records behind them. The readers of the answers are plain functions of the
// body, so a caller can check a body before it is kept.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "install/forge.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::forge {

// Every list is read through the metadata cache and kept this long.
inline constexpr std::chrono::seconds kListTtl{3600};

// One published file of a build.
struct ForgeFile {
    std::string format;               // "jar" for the installer
    std::string category;             // "installer" for the installer
    std::optional<std::string> hash;  // SHA-1, hexadecimal

    static constexpr std::string_view json_name = "ForgeFile";
    static constexpr auto json_fields() {
        return std::tuple{json::required("format", &ForgeFile::format),
                          json::required("category", &ForgeFile::category), json::optional("hash", &ForgeFile::hash)};
    }
};

// One element of the mirror's Forge build list.
struct ForgeBuild {
    std::string version;  // without the game version
    std::optional<std::string> branch;
    std::vector<ForgeFile> files;

    static constexpr std::string_view json_name = "ForgeBuild";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &ForgeBuild::version),
                          json::optional("branch", &ForgeBuild::branch), json::defaulted("files", &ForgeBuild::files)};
    }

    // The first file whose category is "installer" and whose format is "jar" (exact), if any.
    const ForgeFile* installer_record() const;
    // An installer record that carries a hash. A hashless first record hides any later one.
    bool has_published_installer() const;
};

// Addresses on the mirror of loader builds and the NeoForge repository.
std::string builds_url(Kind kind, std::string_view game);
std::string forge_game_versions_url();
std::string neoforge_versions_url(std::string_view artifact);

// The build versions of a build-list answer, newest (the answer's last) first. Unreadable elements,
// and Forge builds without a published installer, are skipped.
std::vector<std::string> builds_from_body(Kind kind, std::string_view body);
// The first Forge build of a build-list answer with exactly this version and a published installer;
// the whole answer must read as builds.
std::optional<ForgeBuild> find_build_in(std::string_view game, std::string_view version, std::string_view body);
// The Forge game-version answer: an array of texts, in answer order.
std::vector<std::string> forge_game_versions_from(std::string_view body);
// A NeoForge repository listing body parsed, or none when it is not JSON (then it is read again).
std::optional<json::Value> neoforge_listing(std::string_view body);
// Adds the game versions of one NeoForge repository listing (a parsed body) to `out`.
void add_neoforge_game_versions(const json::Value& listing, std::set<std::string>& out);

// The game version a NeoForge version was built for: "21.1.77" → "1.21.1", "26.1.0.12" → "26.1",
// the old "1.20.1-…" builds → "1.20.1"; none for texts of another shape.
std::optional<std::string> neoforge_game_version(std::string_view version);

// The builds of a game version, newest first; an empty list is an ordinary answer.
std::vector<std::string> list_builds(const App& app, Kind kind, std::string_view game);
// The Forge build record of a version (first with a published installer), or none.
std::optional<ForgeBuild> find_build(const App& app, std::string_view game, std::string_view version);
// The game versions a loader supports: Forge in the mirror's order, NeoForge each once in byte order.
std::vector<std::string> game_versions(const App& app, Kind kind);

}  // namespace launcher_lib::forge

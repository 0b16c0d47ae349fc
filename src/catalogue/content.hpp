// Installed content: what lies in a kind folder with its install records, enabling and disabling by
// name, removal with the dependencies nobody needs any more, the replacement of older project files,
// and the datapack archive check.
//
// The scoped operations take a scope directory (an instance directory, or a world folder for a
// world's datapacks) and the kind text its records carry ("mod", or "datapack:{world}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "catalogue/modrinth.hpp"
#include "core/db.hpp"

namespace launcher_lib::modrinth {

// One entry of a kind folder, with the values of its install record when one matches.
struct Installed {
    std::string filename;  // as read from the directory, ".disabled" included
    bool enabled = true;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::optional<std::string> version_number;
    uint64_t size = 0;  // lstat length of a file; 0 for a folder datapack

    bool operator==(const Installed&) const = default;
    static constexpr std::string_view json_name = "Installed";
    static constexpr auto json_fields() {
        return std::tuple{json::required("filename", &Installed::filename),
                          json::required("enabled", &Installed::enabled),
                          json::optional("project_id", &Installed::project_id),
                          json::optional("version_id", &Installed::version_id),
                          json::optional("version_number", &Installed::version_number),
                          json::required("size", &Installed::size)};
    }
};

// The name without every trailing ".disabled" (exact case).
std::string_view base_name(std::string_view name);

// The entries of the scope's kind folder that are content, with their records, sorted by
// lowercased name. Never fails: problems only shorten the list or leave records out.
std::vector<Installed> installed_scoped(db::Connection& conn, int64_t instance_id, const std::filesystem::path& scope,
                                        Kind kind, std::string_view kind_text);
// The listing's order: stable, by the full Unicode lower case of the names, byte by byte.
void sort_installed(std::vector<Installed>& list);

// Renames the entry to its enabled or disabled name (a folder datapack: its "pack.mcmeta"). Never
// renames onto a name that is taken.
void set_enabled(const std::filesystem::path& scope, Kind kind, std::string_view filename, bool enabled);

// Fails unless the last component of `path` is a plain name and `path` lies directly in `folder`.
void guard_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Removes the entry with its records; in the instance scope also the dependencies it pulled in that
// no other project needs.
void remove_scoped(db::Connection& conn, int64_t instance_id, const std::filesystem::path& scope, Kind kind,
                   std::string_view kind_text, std::string_view filename);

// Whether the instance can load shader packs: the OptiFine loader, or an Iris or Oculus entry in "mods".
bool shader_support(const std::filesystem::path& instance_dir, std::string_view loader);

// Removes from the kind folder the older files of the projects of `versions` (and their disabled
// twins) with their records; a file already named as the new one keeps, only its twin goes.
// Here, in the next one and in the orphan pass of a removal, a record whose name is no plain name
// directly in its folder (older versions wrote some) loses its row alone; nothing on disk is touched.
void replace_known_project_versions(db::Connection& conn, int64_t instance_id, const std::filesystem::path& kind_folder,
                                    std::string_view kind_text, const std::vector<Version>& versions);

// Removes the project's files and records under every kind but `kind`. Takes the database lock.
void remove_project_from_other_kinds(const db::Shared& db, int64_t instance_id,
                                     const std::filesystem::path& instance_dir, std::string_view project_id, Kind kind);

// Refuses a datapack archive with an entry that leaves the pack, or without "pack.mcmeta" or "data/".
void validate_datapack(const std::filesystem::path& zip_path);

}  // namespace launcher_lib::modrinth

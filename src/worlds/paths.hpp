// World folders of an instance: the checks every world operation passes, the datapacks folder, the
// kind text of a world's records, the staging names of imports and the two version rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher_lib::worlds {

// The world folder saves/{world} of the instance. The name must be one plain component (one
// trailing separator is allowed); the folder must be a real directory, not a link. Errors: "world
// must be a plain directory name", "world escaped saves directory", "world links are not allowed",
// "world {} does not exist".
std::filesystem::path world_dir(const std::filesystem::path& instance_dir, std::string_view world);

// The world's "datapacks" folder, made when missing (the world itself must exist). Errors: those of
// world_dir, "datapacks links are not allowed", "creating {}" over the system's reason.
std::filesystem::path create_datapacks_dir(const std::filesystem::path& instance_dir, std::string_view world);

// "datapack:{world}", the kind text of a world's content records; "invalid world name" unless the
// name stays directly inside "saves".
std::string metadata_kind(std::string_view world);

// The hidden staging sibling of `target`: ".nuvra-{pid}-{nanoseconds}-{tag}" in place of its last
// component. Only computes.
std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view tag);
// Whether a folder entry's name is a staging sibling's (live or left over); those are not content.
inline bool staging_name(std::string_view name) { return name.starts_with(".nuvra-"); }
// Removes the staging siblings in `dir` whose process is gone (a killed import's), folders with all
// they hold; a link is removed, never followed. Those of a live process, this one included, stay.
// Failures are ignored: the next operation on the folder tries again. A `dir` that is itself a link
// is left alone: what it leads to is not the world's.
void remove_leftovers(const std::filesystem::path& dir);
// The same in the directory open at `dirfd`.
void remove_leftovers_in(int dirfd);

// Whether worlds of the game version have datapacks: 1.13 and later by the first two numeric fields,
// otherwise whether the text holds a "w" (snapshot names).
bool supports_datapacks(std::string_view game);

// Whether a bundle's resource pack goes into the world's "resourcepacks" folder: versions 26. to 28.
bool uses_resourcepack_directory(std::string_view game);

}  // namespace launcher_lib::worlds

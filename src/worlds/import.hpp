// Datapacks coming into a world: a datapack ZIP or a world datapack bundle imported from a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/zip.hpp"

namespace launcher_lib::worlds {

// What one bundle may unpack, by the sizes its entries declare (the ZIP reader holds every entry
// to its declared size), each file counted in whole blocks and at least one, each folder one block;
// a bundle over any limit is refused before anything is unpacked.
using UnpackLimits = zip::UnpackLimits;

// Imports one ZIP file into the world's "datapacks" folder and answers the names placed there. A
// plain datapack ("pack.mcmeta" and "data/" at the top) is copied whole under its own file name; a
// bundle (entries under "datapacks/") has each of its top-level items unpacked as a datapack of its
// own, and its "resources.zip" copied into the world (or its "resourcepacks" folder, by version).
// A bundle never replaces a datapack the world already has.
// A bundle above `limits`, or one that would not fit in the free space (or the free inodes) of the
// world's file system, fails with "ZIP is too large to unpack: ..." naming the file.
std::vector<std::string> import_datapack(const std::filesystem::path& instance_dir, std::string_view world,
                                         const std::filesystem::path& source, std::string_view game,
                                         const UnpackLimits& limits = {});

// Copies `source` to a hidden sibling of `target`, removes a file at `target` and renames the copy
// in; the rename never replaces what another writer put there meanwhile. Contexts "copying {}",
// "replacing {}", "installing {}".
void copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);

// Puts the staged datapack `filename` of the instance's "datapacks" folder into the world's: a hard
// link, else a copy. A name the world already has (even a dangling link) stays untouched. Errors:
// "invalid staged datapack filename", "staged datapack escaped its directory", "staged datapack {}
// does not exist", those of create_datapacks_dir, "activating {}" over the copy's reason.
void activate_staged(const std::filesystem::path& instance_dir, std::string_view world, std::string_view filename);

}  // namespace launcher_lib::worlds

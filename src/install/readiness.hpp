// Which libraries a game version needs in place to start from an instance: the presence rules
// shared by the readiness check and the check that ends a Forge or NeoForge install. Presence
// only: file tests, no hashing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/store.hpp"
#include "install/core.hpp"
#include "install/forge_processors.hpp"
#include "version/version.hpp"

namespace launcher_lib::install {

// What a Forge or NeoForge loader opens by coordinate in its instance's libraries folder, where a
// copy in the store does not serve: the libraries its installer's profile and its installer's
// version list, and the files its client-side processors write there (forge::processor_files).
struct LoaderFiles {
    std::vector<version::Library> libraries;
    std::vector<forge::LibraryFile> files;
};

// The name of the first library of `version` (those the rules admit, natives-only ones aside) that
// is neither under the record's libraries directory nor, when it has a download, in the store; none
// when all are there. With a record, some count only in that directory: a loader jar without a
// download (an empty URL: its installer or its processors put it there), every library and file of
// `loader`, and every entry of the record's extra classpath (named by its path). So does every file
// the JVM arguments name below "${library_directory}" (a module path opens that file, never the
// store's): looked for in `instance_libraries`, it is named by the coordinate of the library that
// lies there, else by its path below the folder.
std::optional<std::string> first_missing_library(const store::Store& store, const version::Platform& platform,
                                                 const std::optional<ForgeSetup>& record,
                                                 const version::Version& version, const LoaderFiles& loader,
                                                 const std::filesystem::path& instance_libraries);

}  // namespace launcher_lib::install

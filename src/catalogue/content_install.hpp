// Installing catalogue builds into an instance: every primary file in one download batch into the
// content store, the datapacks checked, then build by build (the root last) the project's files under
// other kinds removed, the file placed by hard link (a copy across file systems), older files of the
// project replaced, the install record written; last the root's requirement rows.
//
// The file of every build is checked before any request: a plain file name, a URL the content store
// carries and a SHA-1 to verify it by. The database lock is taken per step, never across a batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "catalogue/modrinth.hpp"
#include "download/fetch.hpp"

namespace launcher_lib::modrinth {

// Installs the build list (the root last) into the instance; a build's kind is its "content_kind",
// else the kind its loaders give, else, for the root only, `kind`. Answers the placed names in list
// order. Builds placed before a failure stay placed and recorded.
std::vector<std::string> install_typed(const App& app, const fetch::ProgressFn& progress, int64_t instance_id,
                                       const std::filesystem::path& instance_dir, const std::vector<Version>& versions,
                                       Kind kind);

// Places the builds into the kind folder of a scope (an instance directory, or a world folder with
// the kind text "datapack:{world}") and records them under `kind_text`. Downloads what the store
// lacks in a batch of its own. An entry already at the target with the build's bytes is kept.
std::vector<std::string> install_scoped(const App& app, const fetch::ProgressFn& progress, int64_t instance_id,
                                        const std::filesystem::path& scope, Kind kind, std::string_view kind_text,
                                        const std::vector<Version>& versions);

}  // namespace launcher_lib::modrinth

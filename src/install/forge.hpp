// The Forge family of loaders: which of the two is meant and the word that names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/spec.hpp"

namespace launcher_lib::forge {

enum class Kind { Forge, NeoForge };

// The kind word: "forge" or "neoforge", also the loader word of a Spec and the word of messages.
std::string_view kind_word(Kind kind);
// The kind a loader word names (exact, case-sensitive), or none.
std::optional<Kind> kind_of(std::string_view loader_word);

// The installer jar of a build. Forge: the build's branch, when given (an empty one too), is added
// after "-"; NeoForge ignores it and picks the older "forge" artifact for versions that begin with
// the game version and "-". Every space of the address is removed.
std::string installer_url_with_branch(Kind kind, std::string_view game, std::string_view version,
                                      const std::optional<std::string>& branch);

}  // namespace launcher_lib::forge

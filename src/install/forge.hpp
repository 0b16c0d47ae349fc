// The Forge family of loaders: which of the two is meant and the word that names it.
#pragma once

#include <optional>
#include <string_view>

#include "core/spec.hpp"

namespace launcher_lib::forge {

enum class Kind { Forge, NeoForge };

// The kind word: "forge" or "neoforge", also the loader word of a Spec and the word of messages.
std::string_view kind_word(Kind kind);
// The kind a loader word names (exact, case-sensitive), or none.
std::optional<Kind> kind_of(std::string_view loader_word);

}  // namespace launcher_lib::forge

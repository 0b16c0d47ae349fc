#include "install/forge.hpp"

namespace launcher_lib {

namespace forge {

std::string_view kind_word(Kind kind) { return kind == Kind::Forge ? "forge" : "neoforge"; }

std::optional<Kind> kind_of(std::string_view loader_word) {
    if (loader_word == "forge") return Kind::Forge;
    if (loader_word == "neoforge") return Kind::NeoForge;
    return std::nullopt;
}

}  // namespace forge

std::optional<forge::Kind> Spec::forge_kind() const {
    if (!loader) return std::nullopt;
    return forge::kind_of(*loader);
}

}  // namespace launcher_lib

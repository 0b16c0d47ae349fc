/*
 * Maps between the two Forge-family kinds and their loader words, and builds the address of a
 * build's installer jar on the host that kind uses. Spec::forge_kind reads a Spec's loader word
 * through kind_of, and kind_word gives back the same two words.
 */
#include "install/forge.hpp"

#include <fmt/format.h>

#include "download/mirror.hpp"

namespace launcher_lib {

namespace forge {

std::string_view kind_word(Kind kind) { return kind == Kind::Forge ? "forge" : "neoforge"; }

std::optional<Kind> kind_of(std::string_view loader_word) {
    if (loader_word == "forge") return Kind::Forge;
    if (loader_word == "neoforge") return Kind::NeoForge;
    return std::nullopt;
}

std::string installer_url_with_branch(Kind kind, std::string_view game, std::string_view version,
                                      const std::optional<std::string>& branch) {
    std::string url;
    if (kind == Kind::Forge) {
        // A present branch, even an empty one, adds "-" and itself to both the folder and the file
        // name: game "1.20.1", version "47.2.0", branch "x" gives
        // ".../forge/1.20.1-47.2.0-x/forge-1.20.1-47.2.0-x-installer.jar".
        std::string suffix = branch ? "-" + *branch : std::string();
        url = fmt::format("https://{}/net/minecraftforge/forge/{}-{}{}/forge-{}-{}{}-installer.jar",
                          mirror::hosts::forge_maven, game, version, suffix, game, version, suffix);
    } else {
        // The size test keeps version[game.size()] in range. Version "1.20.1-47.1.3" with game
        // "1.20.1" is legacy and takes artifact "forge", while "21.1.77" is not.
        bool legacy =
            version.size() > game.size() && version.substr(0, game.size()) == game && version[game.size()] == '-';
        std::string_view artifact = legacy ? "forge" : "neoforge";
        url = fmt::format("https://{}/releases/net/neoforged/{}/{}/{}-{}-installer.jar", mirror::hosts::neoforge_maven,
                          artifact, version, artifact, version);
    }
    // Spaces are dropped after formatting, so a space in any part, including the host or branch,
    // disappears.
    std::erase(url, ' ');
    return url;
}

}  // namespace forge

std::optional<forge::Kind> Spec::forge_kind() const {
    // With no loader word there is no kind; an unknown word also gives none through kind_of.
    if (!loader) return std::nullopt;
    return forge::kind_of(*loader);
}

}  // namespace launcher_lib

// What to install or launch: a game version, an optional mod loader and an optional instance name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace launcher_lib {

namespace forge {
enum class Kind;  // Forge or NeoForge (install/forge.hpp)
}

// Read from an object, or from an array [game, loader, loader_version] with an optional fourth
// element, the name. The loader word is compared exactly: an unknown word means the plain game.
struct Spec {
    std::string game;                   // the game version id
    std::optional<std::string> loader;  // none means vanilla
    std::optional<std::string> loader_version;
    std::optional<std::string> name;  // the instance name

    // Forge for "forge", NeoForge for "neoforge", none otherwise.
    std::optional<forge::Kind> forge_kind() const;
    bool is_optifine() const { return loader == "optifine"; }

    static constexpr std::string_view json_name = "Spec";
    static constexpr auto json_fields() {
        return std::tuple{json::required("game", &Spec::game), json::nullable("loader", &Spec::loader),
                          json::nullable("loader_version", &Spec::loader_version), json::optional("name", &Spec::name)};
    }
};

}  // namespace launcher_lib

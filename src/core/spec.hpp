// What to install or launch: a game version, an optional mod loader and an optional instance name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace launcher_lib {

struct Spec {
    std::string game;                   // the game version id
    std::optional<std::string> loader;  // none means vanilla
    std::optional<std::string> loader_version;
    std::optional<std::string> name;  // the instance name

    static constexpr std::string_view json_name = "Spec";
    static constexpr auto json_fields() {
        return std::tuple{json::required("game", &Spec::game), json::optional("loader", &Spec::loader),
                          json::optional("loader_version", &Spec::loader_version), json::optional("name", &Spec::name)};
    }
};

}  // namespace launcher_lib

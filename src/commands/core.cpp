#include "commands/bodies.hpp"
#include "settings.hpp"

namespace launcher_lib::commands {

json::Value app_version(Call&) { return NUVRA_VERSION; }

json::Value get_settings(Call& c) { return json::to_value(settings::get_settings(c.app().root)); }

json::Value save_settings(Call& c) {
    settings::save_settings(c.app().root, c.get<settings::Settings>("settings"));
    return nullptr;
}

json::Value system_memory_mb(Call&) { return settings::system_memory_mb(); }

}  // namespace launcher_lib::commands

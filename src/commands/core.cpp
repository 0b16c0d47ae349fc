/*
 * Small commands that answer with the build's version, forward analytics events, read and save the
 * settings under the app root, and report system memory in megabytes.
 */
#include "core/analytics.hpp"
#include "commands/bodies.hpp"
#include "core/settings.hpp"

namespace launcher_lib::commands {

json::Value app_version(Call&) { return NUVRA_VERSION; }

json::Value track_event(Call& c) {
    return analytics::track_event(c.app(), c.get<std::string>("name"), c.opt<json::Value>("data"));
}

json::Value get_settings(Call& c) { return json::to_value(settings::get_settings(c.app().root)); }

json::Value save_settings(Call& c) {
    settings::save_settings(c.app().root, c.get<settings::Settings>("settings"));
    return nullptr;
}

json::Value system_memory_mb(Call&) { return settings::system_memory_mb(); }

}  // namespace launcher_lib::commands

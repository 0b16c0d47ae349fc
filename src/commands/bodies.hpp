// Command bodies, one file per subsystem (core.cpp, …).
#pragma once

#include "commands/table.hpp"

namespace launcher_lib::commands {

// Application core
json::Value app_version(Call& c);
json::Value get_settings(Call& c);
json::Value save_settings(Call& c);
json::Value system_memory_mb(Call& c);

}  // namespace launcher_lib::commands

// Command bodies, one file per subsystem (core.cpp, …).
#pragma once

#include "commands/table.hpp"

namespace launcher_lib::commands {

// Application core
json::Value app_version(Call& c);
json::Value track_event(Call& c);
json::Value get_settings(Call& c);
json::Value save_settings(Call& c);
json::Value system_memory_mb(Call& c);
json::Value list_instances(Call& c);
json::Value create_instance(Call& c);
json::Value delete_instance(Call& c);
json::Value instance_files(Call& c);
json::Value instance_file_tail(Call& c);
json::Value open_instance_path(Call& c);
json::Value open_url(Call& c);

// Downloads and content store
json::Value store_stats(Call& c);

// Game installation
json::Value install(Call& c);
json::Value is_installed(Call& c);
json::Value list_versions(Call& c);

}  // namespace launcher_lib::commands

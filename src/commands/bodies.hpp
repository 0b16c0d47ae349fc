// Command bodies, one file per subsystem (core.cpp, …).
#pragma once

#include "catalogue/modrinth.hpp"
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

// Java runtimes
json::Value list_java(Call& c);
json::Value probe_java(Call& c);
json::Value provision_java(Call& c);

// Content catalogue
// The "kind" argument of a content command; any other text fails with "{} cannot be installed
// into an instance".
modrinth::Kind kind_of(std::string_view text);
json::Value modrinth_search(Call& c);
json::Value modrinth_discover(Call& c);
json::Value modrinth_categories(Call& c);
json::Value modrinth_loaders(Call& c);
json::Value modrinth_game_versions(Call& c);
json::Value modrinth_project(Call& c);
json::Value modrinth_projects(Call& c);
json::Value modrinth_installed(Call& c);
json::Value modrinth_set_enabled(Call& c);
json::Value modrinth_remove(Call& c);
json::Value modrinth_shader_support(Call& c);

}  // namespace launcher_lib::commands

// Command bodies, one file per subsystem (core.cpp, …).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Game installation
json::Value install(Call& c);
json::Value is_installed(Call& c);
json::Value list_versions(Call& c);

// Game launch
json::Value launch(Call& c);
json::Value game_running(Call& c);
json::Value stop_game(Call& c);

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

// Game accounts
// What the interface sees of an account: never its token.
struct AccountSummary {
    std::string username;
    std::string uuid;
    std::string origin;  // the kind's text
    std::optional<std::string> server;
    std::optional<int64_t> expires_at;
    static constexpr std::string_view json_name = "AccountSummary";
    static constexpr auto json_fields() {
        return std::tuple{
            json::required("username", &AccountSummary::username), json::required("uuid", &AccountSummary::uuid),
            json::required("origin", &AccountSummary::origin), json::nullable("server", &AccountSummary::server),
            json::nullable("expires_at", &AccountSummary::expires_at)};
    }
};
// A player name from the two word lists and a number 10..99, chosen by the clock reading `at`.
std::string suggest_name(std::chrono::system_clock::time_point at);
json::Value list_accounts(Call& c);
json::Value add_offline_account(Call& c);
json::Value rename_offline_account(Call& c);
json::Value sign_in(Call& c);
json::Value forget_account(Call& c);
json::Value suggest_username(Call& c);
json::Value ensure_starter_account(Call& c);
// Online services
// This machine's name: COMPUTERNAME, else HOSTNAME, else the first of `files` (each read as UTF-8 and
// trimmed), none when every source is blank or unusable.
std::optional<std::string> hostname(const std::vector<std::filesystem::path>& files = {"/proc/sys/kernel/hostname",
                                                                                          "/etc/hostname"});
json::Value nuvra_account(Call& c);
json::Value nuvra_sign_in_start(Call& c);
json::Value nuvra_sign_in_poll(Call& c);
json::Value nuvra_sign_in_cancel(Call& c);
json::Value nuvra_sign_out(Call& c);
json::Value nuvra_servers(Call& c);
json::Value nuvra_server_resources(Call& c);
json::Value nuvra_server_power(Call& c);
json::Value nuvra_server_detail(Call& c);
json::Value nuvra_server_address(Call& c);
json::Value launcher_public_servers(Call& c);
json::Value launcher_partners(Call& c);

}  // namespace launcher_lib::commands

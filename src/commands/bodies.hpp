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
// Loader versions of a kind for a game version, in the order the interface offers them; any kind
// but "fabric", "quilt", "forge", "neoforge" and "optifine" fails with "unknown loader {}".
std::vector<std::string> list_loaders_of(const App& app, std::string_view kind, std::string_view game);
json::Value list_loaders(Call& c);
// The game versions a loader supports ("vanilla": none, meaning no filter).
std::vector<std::string> loader_game_versions_inner(const App& app, std::string_view loader);
// The same, failing with "{} did not answer in time" once `limit` has passed; the transfers the
// inner work still has in flight are then aborted.
inline constexpr std::chrono::milliseconds kLoaderGameVersionsLimit{30'000};
std::vector<std::string> loader_game_versions_within(std::shared_ptr<App> app, const std::string& loader,
                                                     std::chrono::milliseconds limit);
json::Value loader_game_versions(Call& c);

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
json::Value modrinth_versions(Call& c);
json::Value modrinth_project_versions(Call& c);
json::Value modrinth_plan(Call& c);
// One instance in the answer of `modrinth_instance_fit`: the verdict flattened in, no "reason" when ok.
struct InstanceFit {
    int64_t id = 0;
    std::string name;
    std::string game;
    std::string loader;
    bool installed = false;
    std::string status;
    std::optional<std::string> reason;
    static constexpr std::string_view json_name = "InstanceFit";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &InstanceFit::id),
                          json::required("name", &InstanceFit::name),
                          json::required("game", &InstanceFit::game),
                          json::required("loader", &InstanceFit::loader),
                          json::required("installed", &InstanceFit::installed),
                          json::required("status", &InstanceFit::status),
                          json::omitted_if_none("reason", &InstanceFit::reason)};
    }
};
json::Value modrinth_instance_fit(Call& c);
json::Value modrinth_install(Call& c);

// Worlds and datapacks
// A world of an instance resolved for its datapack commands.
struct WorldCtx {
    std::filesystem::path world;
    std::string game;
    std::string kind;  // "datapack:{world}"
};
// The instance, its version's datapack support, then the world with its datapacks folder (made when
// missing). Creates nothing for a version without datapacks.
WorldCtx world_ctx(const Launcher& launcher, int64_t instance_id, std::string_view world);
// Refuses while a game runs or a launch holds the slot: "datapacks cannot be changed while
// Minecraft is running".
void ensure_world_writable(const Launcher& launcher);
// The same, and also while a game of the instance started by any launcher process on this root runs.
void ensure_world_writable(const Launcher& launcher, int64_t instance_id);
json::Value list_worlds(Call& c);
json::Value world_datapacks(Call& c);
json::Value set_world_datapack_enabled(Call& c);
json::Value remove_world_datapack(Call& c);
json::Value import_world_datapack(Call& c);
json::Value activate_staged_datapack(Call& c);
json::Value open_world_datapacks(Call& c);
json::Value world_datapack_plan(Call& c);
json::Value install_world_datapack(Call& c);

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

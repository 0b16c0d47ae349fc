/*
 * Lists every command the launcher answers, one row per command. A row gives the command's name,
 * whether it runs as Main or Task, and the shell inputs it takes. It also gives its JSON
 * arguments, each with its kind and whether it may be left out, and the body that answers it. A
 * Call carries one row's decoded inputs to its body. The body reads each argument back with get or
 * opt under the same key, so keys and kinds here must match what the body reads.
 */
#include "commands/table.hpp"

#include "commands/bodies.hpp"

namespace launcher_lib::commands {

namespace {
using enum Runs;
using enum Kind;
// One-letter aliases for the State values keep each row short: L is Launcher, P is Pending, H is
// Handle and O is Opener.
constexpr State L = State::Launcher;
constexpr State P = State::Pending;
constexpr State H = State::Handle;
constexpr State O = State::Opener;
}  // namespace

// The vector is a function-local static. It is built once, on the first call, with thread-safe
// initialization, and every later call returns a reference to the same object, which lives until
// the program ends.
const std::vector<Command>& table() {
    // A row's state list is the order in which shell inputs are decoded, before the JSON
    // arguments, so install takes Handle and then Launcher. Bodies that reach the app, such as
    // nuvra_sign_out, list L. nuvra_sign_in_cancel touches only the pending slot and lists P
    // alone. nuvra_server_power reads "id" with get<int64_t>, which fits Integer; a kind that does
    // not match the read makes std::any_cast throw. Count is unsigned 32-bit, as for memoryMb,
    // limit and offset. A third field of true marks an argument that may be absent, which the body
    // reads with opt, as world_datapack_plan does for "versionId".
    static const std::vector<Command> rows = {
        {"app_version", Main, {}, {}, app_version},
        {"track_event", Main, {L}, {{"name", Text}, {"data", Json, true}}, track_event},
        {"get_settings", Task, {L}, {}, get_settings},
        {"save_settings", Task, {L}, {{"settings", Settings}}, save_settings},
        {"system_memory_mb", Task, {}, {}, system_memory_mb},
        {"list_instances", Task, {L}, {}, list_instances},
        {"create_instance", Task, {L}, {{"name", Text}, {"game", Text}, {"loader", Text}, {"loaderVersion", Text, true}},
         create_instance},
        {"delete_instance", Task, {L}, {{"id", Integer}}, delete_instance},
        {"instance_files", Task, {L}, {{"id", Integer}, {"path", Text}}, instance_files},
        {"instance_file_tail", Task, {L}, {{"id", Integer}, {"path", Text}}, instance_file_tail},
        {"open_instance_path", Task, {L, H, O}, {{"id", Integer}, {"path", Text}}, open_instance_path},
        {"open_url", Task, {H, O}, {{"url", Text}}, open_url},
        {"store_stats", Task, {L}, {}, store_stats},
        {"list_versions", Task, {L}, {}, list_versions},
        {"is_installed", Task, {L}, {{"spec", Spec}}, is_installed},
        {"install", Task, {H, L}, {{"spec", Spec}}, install},
        {"list_loaders", Task, {L}, {{"kind", Text}, {"game", Text}}, list_loaders},
        {"loader_game_versions", Task, {L}, {{"loader", Text}}, loader_game_versions},
        {"launch", Task, {H, L},
         {{"spec", Spec}, {"playerName", Text}, {"server", Text, true}, {"memoryMb", Count, true},
          {"instanceId", Integer, true}, {"join", Text, true}},
         launch},
        {"game_running", Task, {L}, {}, game_running},
        {"stop_game", Task, {L}, {}, stop_game},
        {"list_java", Task, {L}, {}, list_java},
        {"probe_java", Task, {}, {{"path", Text}}, probe_java},
        {"provision_java", Task, {L}, {{"major", Count}}, provision_java},
        {"modrinth_search", Task, {L},
         {{"instanceId", Integer}, {"kind", Text}, {"query", Text}, {"index", Text}, {"categories", Texts},
          {"limit", Count}, {"offset", Count}},
         modrinth_search},
        {"modrinth_discover", Task, {L},
         {{"kind", Text}, {"loader", Text}, {"game", Text}, {"query", Text}, {"index", Text}, {"categories", Texts},
          {"limit", Count}, {"offset", Count}},
         modrinth_discover},
        {"modrinth_categories", Task, {L}, {{"kind", Text}}, modrinth_categories},
        {"modrinth_loaders", Task, {L}, {{"kind", Text}}, modrinth_loaders},
        {"modrinth_game_versions", Task, {L}, {}, modrinth_game_versions},
        {"modrinth_project", Task, {L}, {{"project", Text}}, modrinth_project},
        {"modrinth_projects", Task, {L}, {{"ids", Texts}}, modrinth_projects},
        {"list_accounts", Task, {L}, {}, list_accounts},
        {"add_offline_account", Task, {L}, {{"playerName", Text}}, add_offline_account},
        {"rename_offline_account", Task, {L}, {{"oldName", Text}, {"newName", Text}}, rename_offline_account},
        {"sign_in", Task, {L}, {{"server", Text}, {"username", Text}, {"password", Text}}, sign_in},
        {"forget_account", Task, {L}, {{"username", Text}, {"server", Text, true}}, forget_account},
        {"ensure_starter_account", Task, {L}, {}, ensure_starter_account},
        {"suggest_username", Main, {}, {}, suggest_username},
        {"nuvra_account", Main, {L}, {}, nuvra_account},
        {"nuvra_sign_in_start", Task, {P}, {}, nuvra_sign_in_start},
        {"nuvra_sign_in_poll", Task, {L, P}, {}, nuvra_sign_in_poll},
        {"nuvra_sign_in_cancel", Main, {P}, {}, nuvra_sign_in_cancel},
        {"nuvra_sign_out", Task, {L}, {}, nuvra_sign_out},
        {"nuvra_servers", Task, {L}, {}, nuvra_servers},
        {"nuvra_server_resources", Task, {L}, {{"id", Integer}}, nuvra_server_resources},
        {"nuvra_server_power", Task, {L}, {{"id", Integer}, {"signal", Text}}, nuvra_server_power},
        {"nuvra_server_detail", Task, {L}, {{"id", Integer}}, nuvra_server_detail},
        {"nuvra_server_address", Task, {L}, {{"id", Integer}}, nuvra_server_address},
        {"launcher_public_servers", Task, {}, {}, launcher_public_servers},
        {"launcher_partners", Task, {}, {}, launcher_partners},
        {"modrinth_installed", Main, {L}, {{"instanceId", Integer}, {"kind", Text}}, modrinth_installed},
        {"modrinth_set_enabled", Main, {L},
         {{"instanceId", Integer}, {"kind", Text}, {"filename", Text}, {"enabled", Flag}},
         modrinth_set_enabled},
        {"modrinth_remove", Main, {L}, {{"instanceId", Integer}, {"kind", Text}, {"filename", Text}}, modrinth_remove},
        {"modrinth_shader_support", Main, {L}, {{"instanceId", Integer}}, modrinth_shader_support},
        {"modrinth_versions", Task, {L}, {{"instanceId", Integer}, {"kind", Text}, {"project", Text}}, modrinth_versions},
        {"modrinth_project_versions", Task, {L},
         {{"kind", Text}, {"project", Text}, {"loader", Text}, {"game", Text}},
         modrinth_project_versions},
        {"modrinth_plan", Task, {L},
         {{"instanceId", Integer}, {"kind", Text}, {"project", Text}, {"versionId", Text, true}},
         modrinth_plan},
        {"modrinth_instance_fit", Task, {L}, {{"kind", Text}, {"project", Text}}, modrinth_instance_fit},
        {"modrinth_install", Task, {H, L}, {{"instanceId", Integer}, {"kind", Text}, {"versions", Versions}},
         modrinth_install},
        {"list_worlds", Main, {L}, {{"instanceId", Integer}}, list_worlds},
        {"world_datapacks", Main, {L}, {{"instanceId", Integer}, {"world", Text}}, world_datapacks},
        {"set_world_datapack_enabled", Task, {L},
         {{"instanceId", Integer}, {"world", Text}, {"filename", Text}, {"enabled", Flag}},
         set_world_datapack_enabled},
        {"remove_world_datapack", Task, {L}, {{"instanceId", Integer}, {"world", Text}, {"filename", Text}},
         remove_world_datapack},
        {"import_world_datapack", Task, {L}, {{"instanceId", Integer}, {"world", Text}, {"source", Text}},
         import_world_datapack},
        {"activate_staged_datapack", Task, {L}, {{"instanceId", Integer}, {"world", Text}, {"filename", Text}},
         activate_staged_datapack},
        {"open_world_datapacks", Task, {L, H, O}, {{"instanceId", Integer}, {"world", Text}}, open_world_datapacks},
        {"world_datapack_plan", Task, {L},
         {{"instanceId", Integer}, {"world", Text}, {"project", Text}, {"versionId", Text, true}},
         world_datapack_plan},
        {"install_world_datapack", Task, {H, L}, {{"instanceId", Integer}, {"world", Text}, {"versions", Versions}},
         install_world_datapack},
    };
    (void)H;
    (void)O;
    // The vector is never changed after it is built, so callers may keep this reference, or
    // pointers to its rows, for the rest of the program.
    return rows;
}

}  // namespace launcher_lib::commands

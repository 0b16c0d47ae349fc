#include "commands/table.hpp"

#include "commands/bodies.hpp"

namespace launcher_lib::commands {

namespace {
using enum Runs;
using enum Kind;
constexpr State L = State::Launcher;
constexpr State P = State::Pending;
constexpr State H = State::Handle;
constexpr State O = State::Opener;
}  // namespace

const std::vector<Command>& table() {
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
#ifdef NUVRA_WITH_CORE
        {"is_installed", Task, {L}, {{"spec", Spec}}, is_installed},
        {"install", Task, {H, L}, {{"spec", Spec}}, install},
#endif
    };
    (void)P;
    (void)H;
    (void)O;
    return rows;
}

}  // namespace launcher_lib::commands

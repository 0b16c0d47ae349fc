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
        {"get_settings", Task, {L}, {}, get_settings},
        {"save_settings", Task, {L}, {{"settings", Settings}}, save_settings},
        {"system_memory_mb", Task, {}, {}, system_memory_mb},
    };
    (void)P;
    (void)H;
    (void)O;
    return rows;
}

}  // namespace launcher_lib::commands

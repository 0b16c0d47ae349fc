// The shell's plug-ins: named extensions set up once at start, each answering its own operations
// ("plugin:{name}|{command}") after the access check has passed.
#pragma once

#include <memory>
#include <string_view>

#include "commands/frame.hpp"
#include "base/json.hpp"
#include "shell/access.hpp"

namespace launcher_lib::shell {

struct PluginSetup {
    const json::Value& settings;  // the plug-in's entry of the configuration, or null
    const AccessRules& access;
};

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once on the main thread, before the window opens.
    virtual void init(const PluginSetup& setup) = 0;
    // Answers through inv.respond; false when the plug-in has no such operation.
    virtual bool invoke(std::string_view command, commands::Invocation& inv) { return false; }
};

// Opens URLs and paths with the desktop's handler; open_url is limited to the opener's URL scope.
std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<commands::Opener> opener);
// Native dialogs.
std::unique_ptr<Plugin> dialog_plugin();
// Self-update from the configured endpoints, verified with the configured key.
std::unique_ptr<Plugin> updater_plugin();
// Exit and relaunch of the program.
std::unique_ptr<Plugin> process_plugin();

}  // namespace launcher_lib::shell

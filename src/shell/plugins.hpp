// The shell's plug-ins: named extensions set up once at start, each answering its own operations
// ("plugin:{name}|{command}") after the access check has passed.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/json.hpp"
#include "commands/frame.hpp"
#include "shell/access.hpp"
#include "update/update.hpp"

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
// Native dialogs: "open" (files or a folder) in the program's window (dialog.cpp).
std::unique_ptr<Plugin> dialog_plugin();
// Self-update from the configured endpoints, verified with the configured key; replaces `self.exe`.
// Download events go to the page as events named by the call's "channel". With `env_overrides`
// (the probe build only), NUVRA_UPDATE_ENDPOINT, NUVRA_UPDATE_PUBKEY, NUVRA_UPDATE_CA_FILE and
// NUVRA_UPDATE_TARGET replace the configured values.
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<commands::EventSink> events, update::Process self,
                                       bool env_overrides);
// Relaunch of the program: `before_restart` (what a window close runs), then `self` started again.
std::unique_ptr<Plugin> process_plugin(std::function<void()> before_restart, update::Process self);

}  // namespace launcher_lib::shell

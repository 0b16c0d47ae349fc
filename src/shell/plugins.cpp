#include "shell/plugins.hpp"

#include <string>
#include <vector>

#include "commands/dispatch.hpp"

namespace launcher_lib::shell {

namespace {

class OpenerPlugin final : public Plugin {
  public:
    explicit OpenerPlugin(std::shared_ptr<commands::Opener> opener) : opener_(std::move(opener)) {}
    std::string_view name() const override { return "opener"; }
    void init(const PluginSetup& setup) override { access_ = &setup.access; }
    bool invoke(std::string_view command, commands::Invocation& inv) override {
        if (command != "open_url") return false;
        const json::Value* url =
            inv.args && inv.args->is_object() && inv.args->contains("url") ? &(*inv.args)["url"] : nullptr;
        if (!url || !url->is_string()) {
            inv.respond(commands::Answer::error("invalid args `url` for command `open_url`: missing field `url`"));
            return true;
        }
        std::string target = url->get<std::string>();
        if (!access_ || !access_->url_allowed("opener", target)) {
            inv.respond(commands::Answer::error(refused_text(plugin_key("opener", command))));
            return true;
        }
        opener_->open(target);
        inv.respond(commands::Answer::value("null"));
        return true;
    }

  private:
    std::shared_ptr<commands::Opener> opener_;
    const AccessRules* access_ = nullptr;
};

// Registered now so that start-up order and settings are in place; their operations come later.
class NamedPlugin final : public Plugin {
  public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    void init(const PluginSetup& setup) override { settings_ = setup.settings; }

  private:
    std::string name_;
    json::Value settings_;
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<commands::Opener> opener) {
    return std::make_unique<OpenerPlugin>(std::move(opener));
}
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<NamedPlugin>("dialog"); }
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<NamedPlugin>("updater"); }
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<NamedPlugin>("process"); }

}  // namespace launcher_lib::shell

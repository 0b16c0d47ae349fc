/*
 * Builds three plug-ins: one opens URLs after an access check, one checks for and installs updates
 * on the global executor, and one runs a close hook and then re-executes the saved process. Each
 * invoke returns false for an unknown command. It returns true once it has answered, or once it
 * has moved the answer into a spawned task. The updater creates its Updater in init, so init must
 * run before any invoke. The opener likewise refuses every URL until init has stored the access
 * rules.
 */
#include "shell/plugins.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"

namespace launcher_lib::shell {

namespace {

class OpenerPlugin final : public Plugin {
  public:
    explicit OpenerPlugin(std::shared_ptr<commands::Opener> opener) : opener_(std::move(opener)) {}
    std::string_view name() const override { return "opener"; }
    // Keeps only a pointer, so the access rules must outlive the plug-in.
    void init(const PluginSetup& setup) override { access_ = &setup.access; }
    bool invoke(std::string_view command, commands::Invocation& inv) override {
        if (command != "open_url") return false;
        // The url comes only from an object argument. A bytes payload, where args is null, or a
        // missing key gets the missing-field error below.
        const json::Value* url =
            inv.args && inv.args->is_object() && inv.args->contains("url") ? &(*inv.args)["url"] : nullptr;
        if (!url || !url->is_string()) {
            inv.respond(commands::Answer::error("invalid args `url` for command `open_url`: missing field `url`"));
            return true;
        }
        std::string target = url->get<std::string>();
        // A null access_ means init never ran, so the URL is refused.
        if (!access_ || !access_->url_allowed("opener", target)) {
            inv.respond(commands::Answer::error(refused_text(plugin_key("opener", command))));
            return true;
        }
        opener_->open(target);
        // The literal is JSON text, which the page's reply parses into null.
        inv.respond(commands::Answer::value("null"));
        return true;
    }

  private:
    std::shared_ptr<commands::Opener> opener_;
    const AccessRules* access_ = nullptr;
};

// Returns null when args are absent, not an object or lack the key. The pointer is valid only
// while inv.args lives.
const json::Value* arg(const commands::Invocation& inv, const char* key) {
    if (!inv.args || !inv.args->is_object()) return nullptr;
    auto it = inv.args->find(key);
    return it == inv.args->end() ? nullptr : &*it;
}

// missing_arg("handle", "download_and_install") gives "invalid args `handle` for command
// `download_and_install`: missing field `handle`".
std::string missing_arg(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: missing field `{}`", key, command, key);
}

class UpdaterPlugin final : public Plugin {
  public:
    UpdaterPlugin(std::shared_ptr<commands::EventSink> events, update::Process self, bool env_overrides)
        : events_(std::move(events)), self_(std::move(self)), env_overrides_(env_overrides) {}
    std::string_view name() const override { return "updater"; }

    void init(const PluginSetup& setup) override {
        update::Config config;
        const json::Value& s = setup.settings;
        if (s.is_object()) {
            // Only the first endpoint is used, and only if it is a string. An empty or non-array
            // list leaves the default.
            if (auto e = s.find("endpoints"); e != s.end() && e->is_array() && !e->empty() && (*e)[0].is_string())
                config.endpoint = (*e)[0].get<std::string>();
            if (auto k = s.find("pubkey"); k != s.end() && k->is_string()) config.pubkey = k->get<std::string>();
        }
        // The target defaults to the executable path saved at start-up.
        config.target = self_.exe;
        if (env_overrides_) {
            // A field is overwritten only when the variable is set. A set but empty variable still
            // replaces it with an empty string.
            auto take = [](const char* name, auto& field) {
                if (const char* v = std::getenv(name)) field = v;
            };
            take("NUVRA_UPDATE_ENDPOINT", config.endpoint);
            take("NUVRA_UPDATE_PUBKEY", config.pubkey);
            take("NUVRA_UPDATE_CA_FILE", config.ca_file);
            if (const char* v = std::getenv("NUVRA_UPDATE_TARGET")) config.target = v;
        }
        // Created once. Every spawned task shares it through its captured shared_ptr.
        updater_ = std::make_shared<update::Updater>(std::move(config));
    }

    bool invoke(std::string_view command, commands::Invocation& inv) override {
        if (command == "check") {
            // respond is moved into the task, so inv.respond is empty after this line. The task
            // alone answers, with the result's JSON or the caught error's text.
            runtime::global().spawn([u = updater_, respond = std::move(inv.respond)] {
                try {
                    respond(commands::Answer::value(json::dump(u->check())));
                } catch (...) {
                    respond(commands::Answer::error(current_error().text()));
                }
            });
            return true;
        }
        if (command == "download_and_install") {
            const json::Value* handle = arg(inv, "handle");
            const json::Value* channel = arg(inv, "channel");
            // A present handle of the wrong type, such as 1.5 or "7", gets the same missing-field
            // text.
            if (!handle || !handle->is_number_integer()) {
                inv.respond(commands::Answer::error(missing_arg("handle", command)));
                return true;
            }
            if (!channel || !channel->is_string()) {
                inv.respond(commands::Answer::error(missing_arg("channel", command)));
                return true;
            }
            // The handle and channel are copied into the task, which keeps nothing of inv's
            // arguments.
            runtime::global().spawn([u = updater_, events = events_, h = handle->get<int64_t>(),
                                     name = channel->get<std::string>(), respond = std::move(inv.respond)] {
                try {
                    // Events and the answer share no queue: the answer waits until every event was handed over.
                    u->download_and_install(h, [&](const json::Value& e) { events->emit(name, json::dump(e)); });
                    respond(commands::Answer::value("null"));
                } catch (...) {
                    respond(commands::Answer::error(current_error().text()));
                }
            });
            return true;
        }
        return false;
    }

  private:
    std::shared_ptr<commands::EventSink> events_;
    update::Process self_;
    bool env_overrides_;
    std::shared_ptr<update::Updater> updater_;
};

class ProcessPlugin final : public Plugin {
  public:
    ProcessPlugin(std::function<void()> before_restart, update::Process self)
        : before_restart_(std::move(before_restart)), self_(std::move(self)) {}
    std::string_view name() const override { return "process"; }
    void init(const PluginSetup&) override {}
    bool invoke(std::string_view command, commands::Invocation& inv) override {
        // restart is the only command. The close hook always runs first.
        if (command != "restart") return false;
        try {
            if (before_restart_) before_restart_();
        } catch (...) {
            // A failing close handler never keeps the new version from starting.
        }
        try {
            // The page is answered only when exec throws. Otherwise nothing here responds.
            update::exec(self_);
        } catch (...) {
            inv.respond(commands::Answer::error(current_error().text()));
        }
        return true;
    }

  private:
    std::function<void()> before_restart_;
    update::Process self_;
};

}  // namespace

// Each factory returns a fresh plug-in that owns the arguments it was given.
std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<commands::Opener> opener) {
    return std::make_unique<OpenerPlugin>(std::move(opener));
}
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<commands::EventSink> events, update::Process self,
                                       bool env_overrides) {
    return std::make_unique<UpdaterPlugin>(std::move(events), std::move(self), env_overrides);
}
std::unique_ptr<Plugin> process_plugin(std::function<void()> before_restart, update::Process self) {
    return std::make_unique<ProcessPlugin>(std::move(before_restart), std::move(self));
}

}  // namespace launcher_lib::shell

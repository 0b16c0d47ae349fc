// What the page may invoke: the program's own commands from its own windows, and the shell's and the
// plug-ins' operations only where a grant names them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace launcher_lib::shell {

struct GrantConfig {
    static constexpr std::string_view json_name = "GrantConfig";
    std::string plugin;
    std::vector<std::string> commands;
    std::vector<std::string> windows;
    bool local = true;  // only the interface served by the program itself
    static constexpr auto json_fields() {
        return std::make_tuple(
            json::required("plugin", &GrantConfig::plugin), json::required("commands", &GrantConfig::commands),
            json::required("windows", &GrantConfig::windows), json::defaulted("local", &GrantConfig::local));
    }
};

struct UrlPattern {
    static constexpr std::string_view json_name = "UrlPattern";
    std::string url;
    static constexpr auto json_fields() { return std::make_tuple(json::required("url", &UrlPattern::url)); }
};

struct ScopeConfig {
    static constexpr std::string_view json_name = "ScopeConfig";
    std::vector<UrlPattern> allow;
    std::vector<UrlPattern> deny;
    static constexpr auto json_fields() {
        return std::make_tuple(json::defaulted("allow", &ScopeConfig::allow),
                               json::defaulted("deny", &ScopeConfig::deny));
    }
};

struct AccessConfig {
    static constexpr std::string_view json_name = "AccessConfig";
    // Windows whose page may invoke the program's own commands.
    std::vector<std::string> command_windows = {"main"};
    std::vector<GrantConfig> grants;
    std::map<std::string, ScopeConfig> scopes;
    static constexpr auto json_fields() {
        return std::make_tuple(json::defaulted("commandWindows", &AccessConfig::command_windows),
                               json::defaulted("grants", &AccessConfig::grants),
                               json::defaulted("scopes", &AccessConfig::scopes));
    }
};

// Who invokes: the label of the calling window and whether its page came from the program's own scheme.
struct Caller {
    std::string window;
    bool local = false;
};

// "plugin:{plugin}|{command}"
std::string plugin_key(std::string_view plugin, std::string_view command);
// "Command {} not allowed by ACL"
std::string refused_text(std::string_view key);
// A pattern where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

class AccessRules {
  public:
    AccessRules() = default;
    explicit AccessRules(const AccessConfig& config);

    // None when allowed; otherwise the refusal text. `key` is an own command name or a plug-in key.
    std::optional<std::string> check(std::string_view key, const Caller& caller) const;
    // The global scope of a plug-in: some allow pattern matches and no deny pattern does.
    bool url_allowed(std::string_view plugin, std::string_view url) const;
    size_t allowed_keys() const { return allow_.size(); }

  private:
    struct Grant {
        bool local;
        std::vector<std::string> windows;
    };
    std::vector<std::string> command_windows_;
    std::map<std::string, std::vector<Grant>, std::less<>> allow_;
    std::map<std::string, ScopeConfig, std::less<>> scopes_;
};

}  // namespace launcher_lib::shell

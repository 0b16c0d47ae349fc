/*
 * Decides which page calls and plug-in URLs are let through. The constructor flattens the config
 * into a map from plug-in key to every grant that names it and a map of URL scopes by plug-in.
 * check reads the grants map for plug-in keys and the window list for the program's own commands,
 * and url_allowed reads the scopes map; both match with glob_match.
 */
#include "shell/access.hpp"

#include <fmt/format.h>

namespace launcher_lib::shell {

std::string plugin_key(std::string_view plugin, std::string_view command) {
    return fmt::format("plugin:{}|{}", plugin, command);
}

std::string refused_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy match with backtracking to the last star.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // Example: "a*c" against "abbc" matches "a", records the star at text position 1, fails "c" on
    // each "b" and retries one character later until "c" meets "c".
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Backtrack: let the last star swallow one more character and retry the rest of the
            // pattern after it.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

AccessRules::AccessRules(const AccessConfig& config) : command_windows_(config.command_windows) {
    for (const auto& g : config.grants) {
        for (const auto& cmd : g.commands) allow_[plugin_key(g.plugin, cmd)].push_back({g.local, g.windows});
    }
    for (const auto& [name, scope] : config.scopes) scopes_.emplace(name, scope);
}

std::optional<std::string> AccessRules::check(std::string_view key, const Caller& caller) const {
    auto window_matches = [&](const std::vector<std::string>& patterns) {
        for (const auto& p : patterns) {
            if (glob_match(p, caller.window)) return true;
        }
        return false;
    };
    if (key.rfind("plugin:", 0) != 0) {
        // The program's own commands: any of them, but only from its own page in its own windows.
        if (caller.local && window_matches(command_windows_)) return std::nullopt;
        return refused_text(key);
    }
    auto it = allow_.find(key);
    if (it != allow_.end()) {
        for (const auto& g : it->second) {
            // A grant with local set serves only local callers; any one matching grant is enough.
            if ((caller.local || !g.local) && window_matches(g.windows)) return std::nullopt;
        }
    }
    return refused_text(key);
}

bool AccessRules::url_allowed(std::string_view plugin, std::string_view url) const {
    auto it = scopes_.find(plugin);
    if (it == scopes_.end()) return false;
    for (const auto& d : it->second.deny) {
        if (glob_match(d.url, url)) return false;
    }
    for (const auto& a : it->second.allow) {
        if (glob_match(a.url, url)) return true;
    }
    return false;
}

}  // namespace launcher_lib::shell

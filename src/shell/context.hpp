// The application context: the configuration compiled into the program (identity, the window, the
// content policy, plug-in settings, access rules) with the embedded interface files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"

namespace launcher_lib::shell {

struct WindowConfig {
    static constexpr std::string_view json_name = "WindowConfig";
    std::string label;
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height, x, y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    std::vector<uint32_t> background_color;  // red, green, blue, alpha; empty: the toolkit's default
    bool incognito = false;
    bool javascript_disabled = false;
    std::optional<bool> devtools;

    static constexpr auto json_fields() {
        using W = WindowConfig;
        return std::make_tuple(
            json::required("label", &W::label), json::defaulted("create", &W::create), json::defaulted("url", &W::url),
            json::defaulted("title", &W::title), json::defaulted("width", &W::width),
            json::defaulted("height", &W::height), json::optional("minWidth", &W::min_width),
            json::optional("minHeight", &W::min_height), json::optional("maxWidth", &W::max_width),
            json::optional("maxHeight", &W::max_height), json::optional("x", &W::x), json::optional("y", &W::y),
            json::defaulted("center", &W::center), json::defaulted("resizable", &W::resizable),
            json::defaulted("maximizable", &W::maximizable), json::defaulted("minimizable", &W::minimizable),
            json::defaulted("closable", &W::closable), json::defaulted("fullscreen", &W::fullscreen),
            json::defaulted("maximized", &W::maximized), json::defaulted("focus", &W::focus),
            json::defaulted("visible", &W::visible), json::defaulted("decorations", &W::decorations),
            json::defaulted("shadow", &W::shadow), json::defaulted("alwaysOnTop", &W::always_on_top),
            json::defaulted("skipTaskbar", &W::skip_taskbar), json::defaulted("dragDropEnabled", &W::drag_drop_enabled),
            json::defaulted("backgroundColor", &W::background_color), json::defaulted("incognito", &W::incognito),
            json::defaulted("javascriptDisabled", &W::javascript_disabled), json::optional("devtools", &W::devtools));
    }
};

struct SecurityConfig {
    static constexpr std::string_view json_name = "SecurityConfig";
    // Directive name to its sources; the shell adds the hashes of the pages' inline scripts to script-src.
    std::optional<std::map<std::string, std::string>> csp;
    static constexpr auto json_fields() { return std::make_tuple(json::optional("csp", &SecurityConfig::csp)); }
};

struct AppSection {
    static constexpr std::string_view json_name = "AppSection";
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    static constexpr auto json_fields() {
        return std::make_tuple(json::required("windows", &AppSection::windows),
                               json::defaulted("security", &AppSection::security));
    }
};

struct BundleConfig {
    static constexpr std::string_view json_name = "BundleConfig";
    std::optional<std::string> window_icon;  // a path in the icon table
    static constexpr auto json_fields() {
        return std::make_tuple(json::optional("windowIcon", &BundleConfig::window_icon));
    }
};

struct AppConfig {
    static constexpr std::string_view json_name = "AppConfig";
    std::string product_name;
    std::string version;
    std::string identifier;
    AppSection app;
    BundleConfig bundle;
    std::map<std::string, json::Value> plugins;
    AccessConfig access;
    static constexpr auto json_fields() {
        return std::make_tuple(
            json::required("productName", &AppConfig::product_name), json::required("version", &AppConfig::version),
            json::required("identifier", &AppConfig::identifier), json::required("app", &AppConfig::app),
            json::defaulted("bundle", &AppConfig::bundle), json::defaulted("plugins", &AppConfig::plugins),
            json::defaulted("access", &AppConfig::access));
    }
};

struct Context {
    AppConfig config;
    const AssetTable* assets = nullptr;
    const AssetTable* icons = nullptr;
    AccessRules access;
    // The Content-Security-Policy header of every served file; empty: none.
    std::string csp;

    const WindowConfig* window(std::string_view label) const;
    // The plug-in's settings, or null.
    json::Value plugin_settings(std::string_view plugin) const;
};

// The configuration text compiled into this build.
extern const char app_config_json[];

// Builds the context from a configuration text and the tables; fails on a configuration that does
// not read or does not hold exactly one window per label.
Context build_context(std::string_view config_json, const AssetTable& assets, const AssetTable& icons);
// The context of this build.
Context build_context();

// The content policy header: the configured directives, with `digests` added to script-src.
std::string content_policy(const std::map<std::string, std::string>& directives, const AssetTable& assets);

// The per-user application data directory: XDG data home joined with the identifier; none when unknown.
std::optional<std::filesystem::path> app_data_dir(const AppConfig& config);

}  // namespace launcher_lib::shell

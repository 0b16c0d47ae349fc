/*
 * Turns the configuration JSON compiled into the build into a `Context` and checks it before use:
 * window labels must be unique, background colours must have four components up to 255, and the
 * identifier must be usable as one path component. The context also keeps pointers to the asset
 * and icon tables, the access rules built from the configuration, and a finished
 * Content-Security-Policy string in which the inline-script digests of the asset table are merged
 * into script-src. `window` and `plugin_settings` are read-only lookups into the parsed
 * configuration.
 */
#include "shell/context.hpp"

#include <glib.h>

#include <set>

#include "base/error.hpp"

namespace launcher_lib::shell {

// Linear scan that returns the first match. `build_context` rejects duplicate labels, so the first
// match is the only one. The pointer points into `config` and is valid only as long as this
// context lives and its window list is unchanged.
const WindowConfig* Context::window(std::string_view label) const {
    for (const auto& w : config.app.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

// Returns a copy of the plug-in's settings, or a default (null) `json::Value` when the plug-in has
// no entry.
json::Value Context::plugin_settings(std::string_view plugin) const {
    auto it = config.plugins.find(std::string(plugin));
    return it == config.plugins.end() ? json::Value() : it->second;
}

// `directives` is a `std::map`, so directives come out in name order, joined by "; ". A directive
// with nothing after its name is written as the bare name. Example: {"default-src": "'self'"} with
// one digest D and no script-src gives "default-src 'self'; script-src 'self' D".
std::string content_policy(const std::map<std::string, std::string>& directives, const AssetTable& assets) {
    std::string out;
    bool has_script_src = false;
    for (const auto& [name, sources] : directives) {
        std::string value = sources;
        if (name == "script-src") {
            has_script_src = true;
            for (size_t i = 0; i < assets.digest_count; ++i) value += std::string(" ") + assets.script_digests[i];
        }
        if (!out.empty()) out += "; ";
        out += name;
        if (!value.empty()) out += " " + value;
    }
    // script-src is added from default-src only when default-src exists. Without either directive,
    // or without digests, no script-src is written at all.
    if (!has_script_src && assets.digest_count > 0 && directives.count("default-src")) {
        // Inline scripts fall under default-src when script-src is not given.
        std::string value = directives.at("default-src");
        for (size_t i = 0; i < assets.digest_count; ++i) value += std::string(" ") + assets.script_digests[i];
        out += "; script-src " + value;
    }
    return out;
}

// Every check throws `Error`, so a context is returned only when all checks pass.
Context build_context(std::string_view config_json, const AssetTable& assets, const AssetTable& icons) {
    Context ctx;
    ctx.config =
        with_context("reading the application configuration", [&] { return json::from_text<AppConfig>(config_json); });
    std::set<std::string> labels;
    for (const auto& w : ctx.config.app.windows) {
        if (!labels.insert(w.label).second) throw Error(fmt::format("window label `{}` is not unique", w.label));
        if (!w.background_color.empty()) {
            // Components are unsigned, so only the upper bound needs checking.
            if (w.background_color.size() != 4) throw Error("backgroundColor needs red, green, blue and alpha");
            for (auto c : w.background_color) {
                if (c > 255) throw Error("backgroundColor components go from 0 to 255");
            }
        }
    }
    // `app_data_dir` joins the identifier onto the data directory. Refusing '/', "." and ".."
    // keeps the result a single directory directly below the data directory.
    if (ctx.config.identifier.empty() || ctx.config.identifier.find('/') != std::string::npos ||
        ctx.config.identifier == "." || ctx.config.identifier == "..") {
        throw Error(fmt::format("`{}` is not an application identifier", ctx.config.identifier));
    }
    // Only the addresses are stored, so both tables must outlive the context.
    ctx.assets = &assets;
    ctx.icons = &icons;
    ctx.access = AccessRules(ctx.config.access);
    // Without a csp key, `csp` stays empty and no policy header is produced.
    if (ctx.config.app.security.csp) ctx.csp = content_policy(*ctx.config.app.security.csp, assets);
    return ctx;
}

Context build_context() { return build_context(app_config_json, embedded_assets(), embedded_icons()); }

std::optional<std::filesystem::path> app_data_dir(const AppConfig& config) {
    const char* base = g_get_user_data_dir();
    // An empty data-directory string is treated the same as no directory.
    if (!base || !*base) return std::nullopt;
    return std::filesystem::path(base) / config.identifier;
}

}  // namespace launcher_lib::shell

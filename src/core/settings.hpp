// The user's settings ("settings.json" in the data root) and what a launch derives from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "base/json.hpp"

namespace launcher_lib::settings {

struct Settings {
    bool fullscreen = false;
    uint32_t width = 854;
    uint32_t height = 480;
    uint32_t memory_mb = 2048;
    std::string java_args;
    std::string env_vars;
    // Java major version in decimal ("8", "17") -> executable.
    std::map<std::string, std::string> java_paths;
    bool analytics = true;
    bool close_game_on_exit = false;

    static constexpr std::string_view json_name = "Settings";
    static constexpr auto json_fields() {
        return std::tuple{
            json::defaulted("fullscreen", &Settings::fullscreen),
            json::defaulted("width", &Settings::width),
            json::defaulted("height", &Settings::height),
            json::defaulted("memoryMb", &Settings::memory_mb),
            json::defaulted("javaArgs", &Settings::java_args),
            json::defaulted("envVars", &Settings::env_vars),
            json::defaulted("javaPaths", &Settings::java_paths),
            json::defaulted("analytics", &Settings::analytics),
            json::defaulted("closeGameOnExit", &Settings::close_game_on_exit),
        };
    }

    // The settings in the file; the defaults when it is missing or does not read as a document, with
    // "analytics" off when the file is there but does not read.
    static Settings load(const std::filesystem::path& path);
    // Writes the pretty-printed record (mode 0600), replacing the file atomically ("writing {}"). A file
    // that does not read is kept as "settings.json.unreadable" first; temporaries of killed saves go.
    static void save(const Settings& settings, const std::filesystem::path& path);

    // The executable configured for a Java major version; none when absent or empty.
    std::optional<std::string> java_for(uint32_t major) const;
    // "-Xmx{}M" (at least 512) followed by the words of javaArgs.
    std::vector<std::string> jvm_args() const;
    // --width W --height H (0 is given as 1).
    std::vector<std::string> game_args() const;
    // NAME=VALUE lines of envVars, trimmed, comments and malformed lines skipped, in line order.
    std::vector<std::pair<std::string, std::string>> env_pairs() const;

    bool operator==(const Settings&) const = default;
};

// The settings file of a data root.
std::filesystem::path settings_path(const std::filesystem::path& root);

// Whether usage events may be sent. A file that exists but cannot be read as a settings document
// answers false: a broken file never switches reporting on. A missing file gives the default (true).
bool analytics_allowed(const std::filesystem::path& settings_file);

// Splits a line into words: Unicode white space separates, ' and " group (no escapes); an empty
// pair of quotes is an empty word; an unclosed quote runs to the end.
std::vector<std::string> split_args(std::string_view text);

// The machine's memory in MiB from "/proc/meminfo" (8192 when unknown).
uint32_t total_memory_mb();
uint32_t total_memory_mb(const std::filesystem::path& meminfo);

// Sets the "fullscreen:" line of "options.txt" in the game directory, keeping every other line.
void write_fullscreen(const std::filesystem::path& game_dir, bool on);

// The "starter_account" flag in app_state. The caller holds the database lock.
bool starter_account_done(db::Connection& conn);
void mark_starter_account_done(db::Connection& conn);

// What the get_settings, save_settings and system_memory_mb commands do.
Settings get_settings(const std::filesystem::path& root);
void save_settings(const std::filesystem::path& root, const Settings& settings);
uint32_t system_memory_mb();

}  // namespace launcher_lib::settings

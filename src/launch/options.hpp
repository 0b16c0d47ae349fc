// What one launch knows about the player and the places on disk, and the placeholders ("${key}") of
// a version's argument texts that those values fill.
//
// The options carry the account's access token, and so does every argument built from them: never
// log the options or the argument list as they are, and keep both out of crash reports and usage
// events (`shown_args` gives a form fit for a log line).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth.hpp"
#include "version/version.hpp"

namespace launcher_lib::launch {

struct LaunchOptions {
    std::string player_name;
    std::string uuid;
    std::string access_token;
    std::string user_type;  // "legacy" for an offline account, "msa" otherwise
    std::filesystem::path game_dir;
    std::filesystem::path java;  // the Java executable
    std::vector<std::string> jvm_args;
    std::filesystem::path library_dir;
    std::optional<std::string> join_server;  // a game server address to join
    version::Features features;              // nothing fills it: feature-on rules never apply

    // The player "Player" with its offline UUID, token "0", user type "legacy", game and library
    // directories ".", Java "java", JVM arguments "-Xmx2G", no server, no features.
    static LaunchOptions defaults();
    // The defaults with the account's name, UUID and token, and its user type.
    static LaunchOptions for_account(const auth::Account& account);
};

// Placeholder key to value.
using Placeholders = std::map<std::string, std::string, std::less<>>;

// A path as UTF-8 text; every invalid byte sequence becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The classpath separator of a platform: ";" when its name is exactly "windows", else ":".
std::string_view classpath_separator(const version::Platform& platform);

// The twenty placeholders of one command line. `classpath` is the joined classpath text.
Placeholders placeholders(const version::Version& version, const version::Platform& platform,
                          const LaunchOptions& options, std::string_view classpath,
                          const std::filesystem::path& natives_dir, const std::filesystem::path& assets_dir);

// Replaces every exact, case-sensitive "${key}" of a key in the table by its value, in one pass
// from left to right: a value put in is never searched again, so a player name or a directory that
// holds a pattern stays literal. Anything else ("${" unclosed, a lone "$", unknown keys) is kept.
std::string substitute(std::string_view text, const Placeholders& table);

// The argument list with every occurrence of the options' access token replaced by "<token>", for
// a log line. The offline token "0" (no secret) and an empty one are left alone.
std::vector<std::string> shown_args(const std::vector<std::string>& args, const LaunchOptions& options);

}  // namespace launcher_lib::launch

/*
 * Builds the values one launch fills into a version's argument texts, and fills them.
 * LaunchOptions starts from defaults() or for_account(). placeholders() turns the options, version
 * and directories into a key-to-value table, and substitute() applies that table to each argument
 * text. shown_args() masks the access token in the finished list before it is logged.
 */
#include "launch/options.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

LaunchOptions LaunchOptions::defaults() {
    LaunchOptions o;
    o.player_name = "Player";
    o.uuid = auth::offline_uuid("Player");
    o.access_token = "0";
    o.user_type = "legacy";
    o.game_dir = ".";
    o.java = "java";
    o.jvm_args = {"-Xmx2G"};
    o.library_dir = ".";
    return o;
}

// Only the name, UUID, token and user type come from the account; directories, Java and JVM
// arguments stay as the defaults set them.
LaunchOptions LaunchOptions::for_account(const auth::Account& account) {
    LaunchOptions o = defaults();
    o.player_name = account.username;
    o.uuid = account.uuid;
    o.access_token = account.token;
    o.user_type = account.kind == auth::Origin::offline ? "legacy" : "msa";
    return o;
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

std::string_view classpath_separator(const version::Platform& platform) {
    return platform.name == "windows" ? ";" : ":";
}

Placeholders placeholders(const version::Version& version, const version::Platform& platform,
                          const LaunchOptions& options, std::string_view classpath, const fs::path& natives_dir,
                          const fs::path& assets_dir) {
    // The index name is the asset index's id when the version has one, else its "assets" field,
    // else "legacy".
    std::string index_name = version.asset_index ? version.asset_index->id : version.assets.value_or("legacy");
    return {
        {"auth_player_name", options.player_name},
        {"version_name", version.id},
        {"game_directory", path_text(options.game_dir)},
        {"assets_root", path_text(assets_dir)},
        {"game_assets", path_text(assets_dir / "virtual" / "legacy")},
        {"assets_index_name", std::move(index_name)},
        {"auth_uuid", options.uuid},
        {"auth_access_token", options.access_token},
        {"auth_session", options.access_token},
        {"user_type", options.user_type},
        {"version_type", version.type.value_or("release")},
        {"natives_directory", path_text(natives_dir)},
        {"classpath", std::string(classpath)},
        {"classpath_separator", std::string(classpath_separator(platform))},
        {"launcher_name", "nuvra-launcher"},
        {"launcher_version", NUVRA_VERSION},
        {"user_properties", "{}"},
        {"clientid", ""},
        {"auth_xuid", ""},
        {"library_directory", path_text(options.library_dir)},
    };
}

std::string substitute(std::string_view text, const Placeholders& table) {
    // The longest key bounds how far a closing "}" can lie from "${": with a longest key of 19
    // bytes, only the 20 bytes after each "${" are looked at.
    size_t longest = 0;
    for (const auto& [key, value] : table) longest = std::max(longest, key.size());
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", open + 1)) {
        // Only a key's length away can a pattern close, so a long run without "}" costs no rescans.
        std::string_view key = text.substr(open + 2, longest + 1);
        size_t close = key.find('}');
        if (close == std::string_view::npos) continue;
        auto it = table.find(key.substr(0, close));
        if (it == table.end()) continue;  // a pattern may still begin inside it: "${x${clientid}"
        out.append(text.substr(pos, open - pos));
        out.append(it->second);
        // Worked: "a${x}b" with x→"1" gives open 1 and close 1, so pos becomes 5 and open 4; the
        // next find starts at 5, past the pattern, and the tail "b" makes "a1b".
        pos = open + 2 + close + 1;
        // open is set one before pos because the loop searches from open + 1, so the value just
        // written to out is never scanned.
        open = pos - 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> shown_args(const std::vector<std::string>& args, const LaunchOptions& options) {
    const std::string& token = options.access_token;
    // An empty token would match at every position, and "0" is the offline token, not a secret.
    if (token.empty() || token == "0") return args;
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::string arg : args) {
        // The search resumes 7 bytes on, the length of "<token>", so the text just put in is
        // skipped.
        for (size_t at = arg.find(token); at != std::string::npos; at = arg.find(token, at + 7)) {
            arg.replace(at, token.size(), "<token>");
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace launcher_lib::launch

/*
 * Turns an instance's effective version into the argument list that follows the Java executable.
 * classpath picks library jars by their rules, preferring a local libraries directory over the
 * store, then appends the client jar. build_command joins that list with the platform separator,
 * builds the placeholder table from it, and lays out JVM arguments, main class, game arguments and
 * join arguments in either the legacy or the newer form. expand_args and join_args supply the
 * pieces. command_for ties this to an App, adding an installer record's libraries and extra
 * entries and the launcher's logging configuration.
 */
#include "launch/command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "install/layout.hpp"
#include "launch/logging.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

namespace {

// The pieces of a text between runs of white space; none are empty.
std::vector<std::string_view> words(std::string_view text) {
    // Scans by whole UTF-8 characters; start holds the byte offset of the current word, npos
    // between words. For "a  b" the first space closes "a" at offset 1, and "b" opens at offset 3.
    std::vector<std::string_view> out;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        utf8::Char c = utf8::next(text, i);
        bool space = utf8::is_space(c.cp);
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += c.len;
    }
    // A word running to the end of the text has no closing space and is added here.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// The rules of an argument object; a missing or unreadable list is empty, and so allows.
std::vector<version::Rule> rules_of(const json::Value& entry) {
    auto it = entry.find("rules");
    if (it == entry.end() || !it->is_array()) return {};
    try {
        return json::from_value<std::vector<version::Rule>>(*it);
    } catch (...) {
        return {};
    }
}

bool mentions_quick_play(const version::Version& version) {
    if (!version.arguments) return false;
    // Searches each game entry's serialized JSON, so the name counts whether it sits in a value or
    // in a rule.
    return std::any_of(version.arguments->game.begin(), version.arguments->game.end(), [](const json::Value& v) {
        return json::dump(v).find("quick_play_multiplayer") != std::string::npos;
    });
}

bool is_digits(std::string_view s) {
    // An empty tail is not digits, so "host:" stays a single --server argument.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<fs::path> library_file(const version::Library& lib, const store::Store& store,
                                     const std::optional<fs::path>& library_dir) {
    // A Maven path under the local libraries directory wins when that file exists; otherwise, or
    // when the name gives no Maven path, the store is tried.
    if (library_dir) {
        if (auto rel = maven_path(lib.name)) {
            fs::path local = *library_dir / *rel;
            if (fsutil::regular_file_at(local)) return local;
        }
    }
    auto ref = library_artifact_url(lib);
    // A library with no artifact URL, or whose stored file is absent, is left out of the classpath
    // without error.
    if (!ref) return std::nullopt;
    auto stored = store.path_for(ref->url);
    if (!stored || !fsutil::regular_file_at(*stored)) return std::nullopt;
    return stored;
}

}  // namespace

std::vector<fs::path> classpath(const version::Version& version, const store::Store& store,
                                const version::Platform& platform, const version::Features& features,
                                const std::optional<fs::path>& library_dir, bool include_client_jar) {
    std::vector<fs::path> out;
    for (const auto& lib : version.libraries) {
        if (!version::rules_allow(lib.rules, platform, features) || lib.natives_only()) continue;
        if (auto file = library_file(lib, store, library_dir)) out.push_back(std::move(*file));
    }
    if (include_client_jar) {
        const auto& client = version.downloads.client;
        if (!client) throw Error(fmt::format("version {} has no client download", version.id));
        auto jar = store.path_for(client->url);
        if (!jar) throw Error("client jar is not a store-carried URL");
        out.push_back(std::move(*jar));
    }
    return out;
}

std::vector<std::string> expand_args(const std::vector<json::Value>& values, const version::Platform& platform,
                                     const version::Features& features, const Placeholders& table) {
    std::vector<std::string> out;
    for (const auto& v : values) {
        if (v.is_string()) {
            out.push_back(substitute(v.get_ref<const std::string&>(), table));
            continue;
        }
        // Values that are neither strings nor objects, objects whose rules deny, and objects with
        // no "value" all yield nothing.
        if (!v.is_object() || !version::rules_allow(rules_of(v), platform, features)) continue;
        auto value = v.find("value");
        if (value == v.end()) continue;
        if (value->is_string()) {
            out.push_back(substitute(value->get_ref<const std::string&>(), table));
        } else if (value->is_array()) {
            for (const auto& item : *value) {
                if (item.is_string()) out.push_back(substitute(item.get_ref<const std::string&>(), table));
            }
        }
    }
    return out;
}

std::vector<std::string> join_args(const version::Version& version, std::string_view address) {
    std::string_view trimmed = utf8::trim(address);
    if (trimmed.empty()) return {};
    // Quick play takes the whole trimmed address as one argument, with no port split.
    if (mentions_quick_play(version)) return {"--quickPlayMultiplayer", std::string(trimmed)};
    // Split at the last colon: "play.host:25565" gives --server play.host --port 25565;
    // "[::1]:25565" has "]" before the last colon and gives --server [::1] --port 25565; "::1" has
    // several colons and no "]", so it stays whole as --server ::1; "host:abc" stays whole too.
    size_t colon = trimmed.rfind(':');
    bool bare_ipv6 = colon != std::string_view::npos && trimmed.find(':') != colon &&
                     trimmed.substr(0, colon).find(']') == std::string_view::npos;
    if (colon != std::string_view::npos && !bare_ipv6 && is_digits(trimmed.substr(colon + 1))) {
        return {"--server", std::string(trimmed.substr(0, colon)), "--port", std::string(trimmed.substr(colon + 1))};
    }
    return {"--server", std::string(trimmed)};
}

bool join_address_ok(std::string_view address) {
    std::string_view trimmed = utf8::trim(address);
    // A leading dash is refused so the address cannot read as an option; an address of only white
    // space trims to empty and passes the character test.
    if (trimmed.starts_with('-')) return false;
    return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(".-_:[]").find(c) != std::string_view::npos;
    });
}

namespace {

// Whether any JVM entry, whatever its rules, passes the classpath: a list that does is a whole
// command line of the newer form; one that does not only adds to the older form's.
bool names_classpath(const std::vector<json::Value>& values) {
    // Looks at plain strings, an object's string value and each string of its value array.
    auto mentions = [](const json::Value& v) {
        return v.is_string() && v.get_ref<const std::string&>().find("${classpath}") != std::string::npos;
    };
    for (const auto& v : values) {
        if (mentions(v)) return true;
        if (!v.is_object()) continue;
        auto value = v.find("value");
        if (value == v.end()) continue;
        if (mentions(*value)) return true;
        if (value->is_array() && std::any_of(value->begin(), value->end(), mentions)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> build_command(const version::Version& version, const version::Platform& platform,
                                       const LaunchOptions& options, const std::vector<fs::path>& classpath,
                                       const fs::path& natives_dir, const fs::path& assets_dir) {
    // The classpath is joined before the placeholder table is built, since the table takes the
    // joined text as the classpath.
    std::string_view separator = classpath_separator(platform);
    std::string joined;
    for (size_t i = 0; i < classpath.size(); ++i) {
        if (i > 0) joined += separator;
        joined += path_text(classpath[i]);
    }
    const Placeholders table = placeholders(version, platform, options, joined, natives_dir, assets_dir);
    // A loader's version over a game version of the older form (OptiFine's tweaker words, a profile
    // with game entries or a few system properties only) brings "arguments" that never name the
    // classpath: the game still needs the legacy JVM pieces and its "minecraftArguments", and the
    // loader's own JVM and game entries come after them.
    const bool legacy = !version.arguments || (version.minecraft_arguments && !names_classpath(version.arguments->jvm));

    // The options' JVM arguments come first in either form.
    std::vector<std::string> args = options.jvm_args;
    if (legacy) {
        args.push_back("-Djava.library.path=" + path_text(natives_dir));
        args.push_back("-cp");
        args.push_back(joined);
        if (version.arguments) {
            auto jvm = expand_args(version.arguments->jvm, platform, options.features, table);
            args.insert(args.end(), jvm.begin(), jvm.end());
        }
    } else {
        // In the newer form the version's own JVM entries must carry the classpath; nothing is
        // added for it here.
        auto jvm = expand_args(version.arguments->jvm, platform, options.features, table);
        args.insert(args.end(), jvm.begin(), jvm.end());
    }

    if (!version.main_class) throw Error(fmt::format("version {} has no mainClass", version.id));
    args.push_back(*version.main_class);

    if (legacy) {
        if (!version.minecraft_arguments) throw Error(fmt::format("version {} has no arguments", version.id));
        // Each piece is split off before substitution, so a substituted value that holds spaces
        // stays one argument.
        for (std::string_view piece : words(*version.minecraft_arguments)) args.push_back(substitute(piece, table));
        if (version.arguments) {
            auto game = expand_args(version.arguments->game, platform, options.features, table);
            args.insert(args.end(), game.begin(), game.end());
        }
    } else {
        auto game = expand_args(version.arguments->game, platform, options.features, table);
        args.insert(args.end(), game.begin(), game.end());
    }

    // Join arguments come last; the address goes in as given, and join_address_ok is a separate
    // test.
    if (options.join_server) {
        auto join = join_args(version, *options.join_server);
        args.insert(args.end(), join.begin(), join.end());
    }
    return args;
}

}  // namespace launcher_lib::launch

namespace launcher_lib::install {

std::vector<std::string> command_for(const App& app, const Spec& spec, const version::Version& version,
                                     const launch::LaunchOptions& options, const std::optional<fs::path>& library_dir) {
    // Classpath rules are weighed with no features set.
    const version::Features no_features;
    const std::optional<ForgeSetup> record = app.forge_setup(spec);
    std::optional<fs::path> libraries = library_dir;
    // An explicit library_dir overrides the record's; without either, libraries come from the
    // store only.
    if (!libraries && record) libraries = record->libraries;
    // The client jar is included when there is no record, or when the record keeps it.
    const bool client = !record || record->include_client_jar;

    auto entries = launch::classpath(version, app.fetcher.store, app.platform, no_features, libraries, client);
    // The record's extra entries go after everything classpath returned, the client jar included.
    if (record) entries.insert(entries.end(), record->extra_classpath.begin(), record->extra_classpath.end());

    fs::path natives = app.instance_dir(spec) / "natives";
    if (!launch::wants_log_config(version))
        return launch::build_command(version, app.platform, options, entries, natives, app.root / "assets");
    // The options are copied so the logging arguments land after the caller's JVM arguments
    // without changing the caller's options.
    launch::LaunchOptions with_log = options;
    auto log = launch::log_config_args(launch::log_config_path(app.root));
    with_log.jvm_args.insert(with_log.jvm_args.end(), log.begin(), log.end());
    return launch::build_command(version, app.platform, with_log, entries, natives, app.root / "assets");
}

}  // namespace launcher_lib::install

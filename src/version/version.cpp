/*
 * Works out which rules and libraries apply to this Linux x86_64 machine, turns Maven coordinates
 * into relative paths and download URLs, and merges a child version document over its parent.
 * rules_allow decides each rule list through rule_applies. Library methods derive the natives
 * classifier, the extract exclusions and an identity key. merge_over combines that key with
 * rules_allow so that, among libraries meant for this system, the child's entry replaces the
 * parent's.
 */
#include "version/version.hpp"

#include <unordered_set>

#include "base/http.hpp"

namespace launcher_lib::version {

// ---- platform and rules ----

Platform Platform::current() { return Platform{"linux", "x86_64", ""}; }

namespace {

// The OS version pattern is plain text once its "^" anchors and "$" anchors are stripped.
bool version_matches(std::string_view pattern, std::string_view version) {
    while (!pattern.empty() && pattern.front() == '^') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '$') pattern.remove_suffix(1);
    // This is a plain substring test. "^5.15$" becomes "5.15" and matches "5.15.0-91". Since
    // Platform::current leaves the version empty, any non-empty pattern fails here.
    return version.find(pattern) != std::string_view::npos;
}

// Only the conditions a rule sets are checked. A feature missing from the map counts as false, so
// a rule wanting {"x": false} applies when x is absent.
bool rule_applies(const Rule& rule, const Platform& platform, const Features& features) {
    if (rule.os) {
        const OsRule& os = *rule.os;
        if (os.name && *os.name != platform.name) return false;
        if (os.arch && *os.arch != platform.arch) return false;
        if (os.version && !version_matches(*os.version, platform.version)) return false;
    }
    if (rule.features) {
        for (const auto& [name, wanted] : *rule.features) {
            auto it = features.find(name);
            bool have = it != features.end() && it->second;
            if (have != wanted) return false;
        }
    }
    return true;
}

}  // namespace

// The last rule that applies decides. When rules exist but none applies, the result is deny:
// [allow, disallow for osx] on linux gives true, and a lone [allow for osx] gives false.
bool rules_allow(const std::vector<Rule>& rules, const Platform& platform, const Features& features) {
    if (rules.empty()) return true;
    bool allowed = false;
    for (const Rule& rule : rules) {
        if (rule_applies(rule, platform, features)) allowed = rule.action == "allow";
    }
    return allowed;
}

// ---- libraries ----

namespace {

// Empty parts are kept, so "a::b" gives ["a","","b"] and "" gives [""]. There is always at least
// one part, which merge_key relies on for parts[0].
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return parts;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

}  // namespace

std::optional<std::string> Library::natives_classifier(const Platform& platform) const {
    if (!natives) return std::nullopt;
    auto it = natives->find(platform.name);
    if (it == natives->end()) return std::nullopt;
    // "natives-windows-${arch}" on arch "x86" becomes "natives-windows-32"; any other arch gives
    // "64".
    return replace_all(it->second, "${arch}", platform.arch == "x86" ? "32" : "64");
}

const Artifact* Library::natives_artifact(const Platform& platform) const {
    auto classifier = natives_classifier(platform);
    if (!classifier) return nullptr;
    auto it = downloads.classifiers.find(*classifier);
    return it == downloads.classifiers.end() ? nullptr : &it->second;
}

std::vector<std::string> Library::extract_excludes() const {
    if (extract && extract->is_object()) {
        auto it = extract->find("exclude");
        if (it != extract->end() && it->is_array()) {
            std::vector<std::string> prefixes;
            for (const auto& item : *it) {
                if (item.is_string()) prefixes.push_back(item.get<std::string>());
            }
            return prefixes;
        }
    }
    // META-INF/ applies only when no exclude array exists. A present but empty array excludes
    // nothing, and non-string items are skipped.
    return {"META-INF/"};
}

bool Library::excludes_entry(std::string_view entry_name) const {
    // Backslashes become slashes first, so "META-INF\MANIFEST.MF" still matches "META-INF/".
    std::string name(entry_name);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    for (const auto& prefix : extract_excludes()) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// "org.lwjgl:lwjgl:3.3.1:natives-linux@zip" gives
// "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.zip". Parts after the fourth are ignored, and
// fewer than three give none.
std::optional<std::string> maven_path(std::string_view coordinate) {
    std::string_view extension = "jar";
    if (size_t at = coordinate.find('@'); at != std::string_view::npos) {
        extension = coordinate.substr(at + 1);
        coordinate = coordinate.substr(0, at);
    }
    auto parts = split(coordinate, ':');
    if (parts.size() < 3) return std::nullopt;
    std::string group(parts[0]);
    for (char& c : group) {
        if (c == '.') c = '/';
    }
    std::string classifier = parts.size() >= 4 ? "-" + std::string(parts[3]) : "";
    std::string path =
        fmt::format("{}/{}/{}/{}-{}{}.{}", group, parts[1], parts[2], parts[1], parts[2], classifier, extension);
    // Joined under a libraries directory or a repository base, the path must stay below it.
    if (path.starts_with('/')) return std::nullopt;
    for (auto component : split(path, '/')) {
        if (component == "..") return std::nullopt;
    }
    return path;
}

std::optional<DownloadRef> Library::artifact_download(std::string_view default_base) const {
    if (downloads.artifact) {
        // An explicit artifact is taken as given; an empty URL yields none rather than falling
        // back to the Maven path.
        if (downloads.artifact->url.empty()) return std::nullopt;
        return DownloadRef{downloads.artifact->url, downloads.artifact->sha1, downloads.artifact->size};
    }
    auto path = maven_path(name);
    if (!path) return std::nullopt;
    std::string_view base = url ? std::string_view(*url) : default_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Coordinates may hold game ids with spaces ("1.14 Pre-Release 5"): each segment is escaped.
    std::string escaped;
    for (auto segment : split(*path, '/')) {
        if (!escaped.empty()) escaped.push_back('/');
        escaped += http::path_segment(segment);
    }
    // Only the path is escaped, not the base. The sha1 and size come from the library's own fields
    // here, not from an artifact.
    return DownloadRef{fmt::format("{}/{}", base, escaped), sha1, size};
}

std::optional<DownloadRef> Library::natives_download(const Platform& platform) const {
    const Artifact* a = natives_artifact(platform);
    if (!a) return std::nullopt;
    return DownloadRef{a->url, a->sha1, a->size};
}

// The version is left out, so two versions of the same library collide: "a.b:c:1.0" gives "a.b:c".
// The ":natives" suffix lets a natives entry live beside the plain one.
std::string Library::merge_key() const {
    auto parts = split(name, ':');
    std::string key(parts[0]);
    if (parts.size() >= 2) {
        key += ':';
        key += parts[1];
    }
    if (parts.size() >= 4) {
        key += ':';
        key += parts[3];
    }
    if (natives) key += ":natives";
    return key;
}

// ---- the version document ----

Version Version::parse(std::string_view bytes) {
    return with_context("parsing version JSON", [&] { return js::from_text<Version>(bytes); });
}

Version Version::parse_reader(io::ByteReader& in) { return js::from_reader<Version>(in); }

// This works on an rvalue: fields are moved out of *this, which must not be used afterwards.
// Clearing inherits_from leaves a complete document, and take replaces a parent field only when
// the child sets it.
Version Version::merge_over(Version parent, const Platform& platform) && {
    Version out = std::move(parent);
    out.id = std::move(id);
    out.inherits_from.reset();
    auto take = [](auto& into, auto& from) {
        if (from) into = std::move(from);
    };
    take(out.main_class, main_class);
    take(out.minecraft_arguments, minecraft_arguments);
    take(out.assets, assets);
    take(out.type, type);
    take(out.asset_index, asset_index);
    take(out.java_version, java_version);
    // A child's "logging" adds or replaces the configurations it names: Forge's installers write an
    // empty object, which must not take the game's client configuration away.
    if (logging && logging->is_object() && out.logging && out.logging->is_object()) {
        for (auto it = logging->begin(); it != logging->end(); ++it) {
            // Child entries set to null are skipped, so they neither add nor remove a
            // configuration.
            if (!it->is_null()) (*out.logging)[it.key()] = std::move(it.value());
        }
    } else if (logging && (logging->is_object() || !out.logging)) {
        // A non-object child value replaces the parent's only when the parent has none. An object
        // replaces a parent value that is not an object.
        out.logging = std::move(logging);
    }
    take(out.downloads.client, downloads.client);  // the server download stays the parent's

    // The parent's arguments come first, then the child's are appended to each list.
    if (arguments) {
        if (out.arguments) {
            auto append = [](std::vector<js::Value>& into, std::vector<js::Value>& from) {
                into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            };
            append(out.arguments->game, arguments->game);
            append(out.arguments->jvm, arguments->jvm);
        } else {
            out.arguments = std::move(arguments);
        }
    }

    // The first library with a given identity wins, so the child's replace the parent's. Rules are
    // decided first: an entry meant for another system must not push out this system's entry.
    std::vector<Library> merged;
    merged.reserve(libraries.size() + out.libraries.size());
    std::unordered_set<std::string> seen;
    const Features no_features;
    auto add = [&](std::vector<Library>& from) {
        for (Library& lib : from) {
            // A library the rules reject is kept and claims no key. An allowed one is kept only if
            // its key is unseen. The child's list goes first, so its entries win, and within one
            // list the first wins.
            if (!rules_allow(lib.rules, platform, no_features) || seen.insert(lib.merge_key()).second)
                merged.push_back(std::move(lib));
        }
    };
    add(libraries);
    add(out.libraries);
    out.libraries = std::move(merged);
    return out;
}

}  // namespace launcher_lib::version

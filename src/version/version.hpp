// The game version model: the publisher's version document as records, the rule lists that guard
// libraries and arguments, the host platform they are decided for, and the merge of a loader's
// version over the game version it extends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/io.hpp"
#include "base/json.hpp"

namespace launcher_lib::version {

namespace js = launcher_lib::json;

// ---- platform and rules ----

// The host as rules see it. Constants of the build: nothing on the running system is inspected.
struct Platform {
    std::string name;
    std::string arch;
    std::string version;

    static Platform current();
};

// Feature name to value for argument rules; a name that is absent counts as false.
using Features = std::map<std::string, bool>;

struct OsRule {
    std::optional<std::string> name;
    std::optional<std::string> version;  // a plain-text pattern, see rules_allow
    std::optional<std::string> arch;

    static constexpr std::string_view json_name = "OsRule";
    static constexpr auto json_fields() {
        return std::tuple{js::omitted_if_none("name", &OsRule::name), js::omitted_if_none("version", &OsRule::version),
                          js::omitted_if_none("arch", &OsRule::arch)};
    }
};

struct Rule {
    std::string action;
    std::optional<OsRule> os;
    std::optional<std::map<std::string, bool>> features;

    static constexpr std::string_view json_name = "Rule";
    static constexpr auto json_fields() {
        return std::tuple{js::required("action", &Rule::action), js::omitted_if_none("os", &Rule::os),
                          js::omitted_if_none("features", &Rule::features)};
    }
};

// Whether the thing guarded by `rules` is used: an empty list allows; otherwise the last rule that
// applies decides ("allow" allows), and when none applies the answer is no.
bool rules_allow(const std::vector<Rule>& rules, const Platform& platform, const Features& features);

// ---- libraries ----

struct Artifact {
    std::optional<std::string> path;  // kept, never used: places follow from names and URLs
    std::optional<std::string> sha1;
    std::optional<uint64_t> size;
    std::string url;

    static constexpr std::string_view json_name = "Artifact";
    static constexpr auto json_fields() {
        return std::tuple{js::omitted_if_none("path", &Artifact::path), js::omitted_if_none("sha1", &Artifact::sha1),
                          js::omitted_if_none("size", &Artifact::size), js::required("url", &Artifact::url)};
    }
};

struct LibraryDownloads {
    std::optional<Artifact> artifact;
    std::map<std::string, Artifact> classifiers;

    static constexpr std::string_view json_name = "LibraryDownloads";
    static constexpr auto json_fields() {
        return std::tuple{js::omitted_if_none("artifact", &LibraryDownloads::artifact),
                          js::defaulted("classifiers", &LibraryDownloads::classifiers)};
    }
};

// A download reference handed to the download engine: URL, optional expected SHA-1 and size.
struct DownloadRef {
    std::string url;
    std::optional<std::string> sha1;
    std::optional<uint64_t> size;
    bool operator==(const DownloadRef&) const = default;
};

// Base of the publisher's Maven repository, for libraries that name neither an artifact nor a base.
inline constexpr std::string_view kLibraryRepository = "https://libraries.minecraft.net";

struct Library {
    std::string name;  // Maven coordinate group:artifact:version[:classifier][@extension]
    LibraryDownloads downloads;
    std::optional<std::map<std::string, std::string>> natives;  // OS name -> classifier template
    std::vector<Rule> rules;
    std::optional<std::string> url;  // Maven repository base
    std::optional<js::Value> extract;
    // The SHA-1 and size that loader profiles publish beside a library they name by coordinate
    // alone: they describe the file at the Maven path.
    std::optional<std::string> sha1;
    std::optional<uint64_t> size;

    static constexpr std::string_view json_name = "Library";
    static constexpr auto json_fields() {
        return std::tuple{js::required("name", &Library::name),
                          js::defaulted("downloads", &Library::downloads),
                          js::omitted_if_none("natives", &Library::natives),
                          js::defaulted("rules", &Library::rules),
                          js::omitted_if_none("url", &Library::url),
                          js::omitted_if_none("extract", &Library::extract),
                          js::omitted_if_none("sha1", &Library::sha1),
                          js::omitted_if_none("size", &Library::size)};
    }

    Library clone() const { return *this; }

    // A "natives" map, even an empty one, makes a natives library.
    bool has_natives() const { return natives.has_value(); }
    // Natives without an artifact of its own: not on the classpath, not checked for presence.
    bool natives_only() const { return natives.has_value() && !downloads.artifact.has_value(); }

    // The natives classifier for the platform's OS, with every "${arch}" made "32" on x86 and "64" otherwise.
    std::optional<std::string> natives_classifier(const Platform& platform) const;
    // The native-code archive for the platform, when the classifier names one.
    const Artifact* natives_artifact(const Platform& platform) const;
    // Entry-name prefixes not unpacked from the natives archive (compared after "\" became "/").
    std::vector<std::string> extract_excludes() const;
    // Whether a natives archive entry is left out by extract_excludes().
    bool excludes_entry(std::string_view entry_name) const;

    // The library's own download: its artifact (none when that artifact's URL is empty), or when it
    // has no artifact the Maven path of its name under `url` (or `default_base`), with the library's
    // own SHA-1 and size when it publishes them.
    // Natives libraries take this only when they have an artifact (they never get a repository URL).
    std::optional<DownloadRef> artifact_download(std::string_view default_base = kLibraryRepository) const;
    // The natives archive download for the platform; no Maven fallback.
    std::optional<DownloadRef> natives_download(const Platform& platform) const;

    // The identity used when versions are merged: group:artifact[:classifier][:natives].
    std::string merge_key() const;
};

// Repository-relative path of a Maven coordinate (group/artifact/version/artifact-version[-classifier].ext),
// or none when it has fewer than three parts or the path would not stay below its directory.
std::optional<std::string> maven_path(std::string_view coordinate);

// ---- the version document ----

struct Arguments {
    std::vector<js::Value> game;
    std::vector<js::Value> jvm;

    static constexpr std::string_view json_name = "Arguments";
    static constexpr auto json_fields() {
        return std::tuple{js::defaulted("game", &Arguments::game), js::defaulted("jvm", &Arguments::jvm)};
    }
};

struct AssetIndexRef {
    std::string id;
    std::optional<std::string> sha1;
    std::optional<uint64_t> size;
    std::optional<uint64_t> total_size;
    std::string url;

    static constexpr std::string_view json_name = "AssetIndexRef";
    static constexpr auto json_fields() {
        return std::tuple{js::required("id", &AssetIndexRef::id), js::omitted_if_none("sha1", &AssetIndexRef::sha1),
                          js::omitted_if_none("size", &AssetIndexRef::size),
                          js::omitted_if_none("totalSize", &AssetIndexRef::total_size),
                          js::required("url", &AssetIndexRef::url)};
    }
};

struct Downloads {
    std::optional<Artifact> client;
    std::optional<Artifact> server;

    static constexpr std::string_view json_name = "Downloads";
    static constexpr auto json_fields() {
        return std::tuple{js::omitted_if_none("client", &Downloads::client),
                          js::omitted_if_none("server", &Downloads::server)};
    }
};

struct JavaVersion {
    std::optional<std::string> component;
    std::optional<uint32_t> major_version;

    static constexpr std::string_view json_name = "JavaVersion";
    static constexpr auto json_fields() {
        return std::tuple{js::omitted_if_none("component", &JavaVersion::component),
                          js::omitted_if_none("majorVersion", &JavaVersion::major_version)};
    }
};

struct Version {
    std::string id;
    std::optional<std::string> inherits_from;
    std::optional<std::string> main_class;
    std::optional<std::string> minecraft_arguments;
    std::optional<Arguments> arguments;
    std::vector<Library> libraries;
    std::optional<AssetIndexRef> asset_index;
    std::optional<std::string> assets;
    Downloads downloads;
    std::optional<JavaVersion> java_version;
    std::optional<std::string> type;
    std::optional<js::Value> logging;

    static constexpr std::string_view json_name = "Version";
    static constexpr auto json_fields() {
        return std::tuple{js::required("id", &Version::id),
                          js::omitted_if_none("inheritsFrom", &Version::inherits_from),
                          js::omitted_if_none("mainClass", &Version::main_class),
                          js::omitted_if_none("minecraftArguments", &Version::minecraft_arguments),
                          js::omitted_if_none("arguments", &Version::arguments),
                          js::defaulted("libraries", &Version::libraries),
                          js::omitted_if_none("assetIndex", &Version::asset_index),
                          js::omitted_if_none("assets", &Version::assets),
                          js::defaulted("downloads", &Version::downloads),
                          js::omitted_if_none("javaVersion", &Version::java_version),
                          js::omitted_if_none("type", &Version::type),
                          js::omitted_if_none("logging", &Version::logging)};
    }

    // One complete version document; failures carry the context "parsing version JSON".
    static Version parse(std::string_view bytes);
    // The same document read from a stream (an archive entry), chunk by chunk. No context is added;
    // a failure of the stream itself leaves with the stream's own message.
    static Version parse_reader(io::ByteReader& in);

    Version clone() const { return *this; }

    // Folds this child version over `parent`: the child's id, no parent link, the child's values where
    // it has them ("logging" entry by entry: the child's object adds or replaces only the entries it
    // names with a value), arguments parent-then-child, libraries child-first and de-duplicated by
    // merge_key().
    // Only libraries that `platform`'s rules admit take part in the de-duplication: one left out here
    // (the osx-only entry that precedes every other system's entry of the same artifact) neither
    // claims its key nor gives way to an earlier one, and stays in the list for its rules to drop.
    Version merge_over(Version parent, const Platform& platform) &&;
    Version merge_over(Version parent, const Platform& platform) const& {
        return clone().merge_over(std::move(parent), platform);
    }
};

}  // namespace launcher_lib::version

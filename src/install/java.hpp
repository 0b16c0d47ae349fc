// Java runtimes: finding and probing the executables on the machine, the publisher's runtime index
// and manifests, and laying a downloaded runtime out under the data root.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "download/fetch.hpp"
#include "download/store.hpp"
#include "version/version.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::java {

namespace fs = std::filesystem;

// ---- detection and probing ----

// A Java executable that ran and said which version it is.
struct JavaInstall {
    fs::path path;       // canonical after detection; as given after a direct probe
    std::string banner;  // the version line of "-version", trimmed
    uint32_t major = 0;
};

// How long one "-version" run may take before it is killed.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// Where detection looks besides the callers' extra roots.
struct Search {
    std::optional<std::string> java_home;  // JAVA_HOME
    std::optional<std::string> path;       // PATH
    std::vector<fs::path> system_dirs{"/usr/lib/jvm", "/usr/java"};
    std::chrono::milliseconds probe_limit = kProbeLimit;

    // JAVA_HOME and PATH of the launcher's environment (each only when valid UTF-8).
    static Search from_environment();
};

// Every candidate executable in the order it is tried; nothing is tested.
std::vector<fs::path> candidates(const std::vector<fs::path>& extra_roots, const Search& search);

// Probes each distinct candidate once (by canonical path) and answers those that ran, sorted by
// major version with equal majors in discovery order. Never fails.
std::vector<JavaInstall> detect(const std::vector<fs::path>& extra_roots);
std::vector<JavaInstall> detect(const std::vector<fs::path>& extra_roots, const Search& search);

// Runs `path -version`; none when it cannot start, runs past `limit` or prints no version. A bare
// name is looked up in PATH (empty entries skipped). Never fails.
std::optional<JavaInstall> probe(const fs::path& path, std::chrono::milliseconds limit = kProbeLimit);

// The executable a bare program name runs: the first executable regular file of that name in an
// entry of the PATH value `path_value` (empty entries skipped, relative ones taken against the
// working directory), as an absolute path. None for a name holding "/" or when nothing is found.
std::optional<fs::path> find_program(const std::string& name, std::string_view path_value);

// The version line of what "-version" wrote on standard error: its first line that is not the
// JVM's notice about options taken from the environment ("Picked up …"), trimmed.
std::string banner_of(std::string_view stderr_text);

// The major version named between the double quotes of a version line ("1.8.0_381" gives 8).
std::optional<uint32_t> parse_major(std::string_view text);

// Appends d/bin/java, d/jre.bundle/Contents/Home/bin/java and d/Contents/Home/bin/java.
void push_layouts(std::vector<fs::path>& out, const fs::path& dir);

// The entries of `dir` that are directories themselves (links are not followed), in listing order.
std::vector<fs::path> glob_dirs(const fs::path& dir);

// ---- the runtime index and manifests ----

// The key under which the runtime index lists a platform's runtimes.
std::string runtime_platform(const version::Platform& platform);

struct ManifestRef {
    std::optional<std::string> sha1;
    std::optional<uint64_t> size;
    std::string url;
    static constexpr std::string_view json_name = "ManifestRef";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("sha1", &ManifestRef::sha1), json::optional("size", &ManifestRef::size),
                          json::required("url", &ManifestRef::url)};
    }
};

struct RuntimeVersion {
    std::string name;
    static constexpr std::string_view json_name = "RuntimeVersion";
    static constexpr auto json_fields() { return std::tuple{json::required("name", &RuntimeVersion::name)}; }
};

struct RuntimeEntry {
    ManifestRef manifest;
    RuntimeVersion version;
    static constexpr std::string_view json_name = "RuntimeEntry";
    static constexpr auto json_fields() {
        return std::tuple{json::required("manifest", &RuntimeEntry::manifest),
                          json::required("version", &RuntimeEntry::version)};
    }
};

struct FileDownloads {
    version::Artifact raw;
    static constexpr std::string_view json_name = "FileDownloads";
    static constexpr auto json_fields() { return std::tuple{json::required("raw", &FileDownloads::raw)}; }
};

// One entry of a runtime's tree, tagged by its "type": a directory, a regular file, or a link.
struct RuntimeFile {
    enum class Kind { Directory, File, Link };
    Kind kind = Kind::Directory;
    FileDownloads downloads;  // File
    bool executable = false;  // File
    std::string target;       // Link: used verbatim

    static RuntimeFile directory() { return {}; }
    static RuntimeFile file(std::string url, std::optional<std::string> sha1 = {}, bool executable = false);
    static RuntimeFile link(std::string target);
};
void json_read(json::Cursor& c, RuntimeFile& out);

struct RuntimeManifest {
    // Relative path ("/" separators) to its entry; a path given twice keeps its last entry.
    std::map<std::string, RuntimeFile> files;
    static constexpr std::string_view json_name = "RuntimeManifest";
    static constexpr auto json_fields() { return std::tuple{json::required("files", &RuntimeManifest::files)}; }

    // One JSON document; only white space may follow it.
    static RuntimeManifest parse(std::string_view bytes);
};

// The first build the index offers for the component on the platform. Fails with "no {} for {}"
// (component, platform key) when there is none, or with the reader's message for a malformed entry.
RuntimeEntry index_entry(const json::Value& index, std::string_view platform_key, std::string_view component);

// One download job per regular file of the tree.
std::vector<fetch::Job> jobs_of(const std::map<std::string, RuntimeFile>& files);

// ---- provisioning ----

// The runtime index: every platform, component and build the publisher offers.
std::string runtime_index_url();

// The component the publisher offers for a Java major version, if any.
std::optional<std::string_view> component_for(uint32_t major);

// The component used when a game version names none.
inline constexpr std::string_view kDefaultComponent = "jre-legacy";

// Downloads the component's runtime for the host platform into the store, lays it out in
// root/runtimes/{platform}/{component} and answers its Java executable. Files already in the store
// are not downloaded again. One layout of a runtime runs at a time across every launcher process
// of the data root (an exclusive flock on root/locks/runtimes/{platform}/{component}); a provision
// that finds it taken logs that it waits, and past `App::runtime_wait` fails with "the Java runtime
// {component} is being laid out by another task of this launcher" (or "… another launcher process").
// `on_wait`, when given, is told once (with the component) that the provision waits.
fs::path provision(const App& app, std::string_view component,
                   const std::function<void(std::string_view component)>& on_wait = {});

// What a provision that waits for another layout of its runtime says: "waiting for another layout of
// the Java runtime {component} to finish".
std::string runtime_wait_text(std::string_view component);

// The lock file of a runtime's layout: root/locks/runtimes/{platform}/{component}.
fs::path runtime_lock_path(const fs::path& root, std::string_view platform_key, std::string_view component);

// A regular file as it stands: whatever changes its bytes changes one of these.
struct FileId {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    auto operator<=>(const FileId&) const = default;
};

// The SHA-1 of files a layout has read or written, by their FileId, so that a file unchanged since
// is not read again. Kept as text, one file a line; lines that do not read are dropped.
class KnownHashes {
  public:
    static KnownHashes parse(std::string_view text);
    // The lines of every file looked up with a hit, or added, since this was made.
    std::string text() const;
    std::optional<std::string> find(const FileId& id);
    void add(const FileId& id, std::string sha1);

  private:
    struct Known {
        std::string sha1;
        bool used = false;
    };
    std::map<FileId, Known> known_;
};

// The FileId of a file's status.
FileId id_of(const struct stat& st);

// The SHA-1 of the regular file `name` of `holder` that `st` describes: known, or read (and then
// known). None when it cannot be read or is no longer that file (its FileId changed while it was read).
std::optional<std::string> sha1_of(int holder, const std::string& name, const struct stat& st, KnownHashes& known);

// Lays the tree out in `dir` from the store: directories made, files hard-linked (or copied),
// executables given 0755 on top of their bits, links created. What already stands as the manifest
// has it (a file of the listed size and SHA-1, an executable one with its bits, a link with its
// target) is left as it is; everything else is placed by a hidden sibling renamed over its name, so
// that no reader ever finds an entry missing, half written or not yet executable. A path that is
// absolute, climbs with "..", or whose directory (or link target) lies outside `dir` stops the layout.
void materialise(const std::map<std::string, RuntimeFile>& files, const store::Store& store, const fs::path& dir);
// The same, looking up and recording the hashes of the copies it checks in `known`.
void materialise(const std::map<std::string, RuntimeFile>& files, const store::Store& store, const fs::path& dir,
                 KnownHashes& known);

// dir/bin/java when it is a regular file; otherwise the macOS bundle's place, unchecked.
fs::path binary_in(const fs::path& dir);

// The executable for a game version's Java requirement: the user's override for its major, a
// detected runtime of that major, or a provisioned runtime (see App::ensure_java).
fs::path select(const App& app, const version::Version& version, const Search& search,
                const std::function<void(std::string_view component)>& on_wait = {});

}  // namespace launcher_lib::java

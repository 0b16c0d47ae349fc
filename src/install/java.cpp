/*
 * Finds installed Java runtimes and reads the parts of the runtime download index it needs.
 * candidates lists possible java executables from JAVA_HOME, PATH, extra roots and system folders.
 * detect canonicalises each one, runs each distinct one with "-version" through probe, and sorts
 * the ones that answer by major version. The rest maps a platform to its index key and reads
 * runtime manifests whose entries are tagged "directory", "file" or "link". File entries are then
 * turned into fetch jobs.
 */
#include "install/java.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace launcher_lib::java {

// ---- detection and probing ----

namespace {

std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable, or one that is not valid UTF-8, reads as absent.
    if (!v || !utf8::valid(v)) return std::nullopt;
    return std::string(v);
}

// The entries of a PATH value. An empty entry would mean the working directory, which is never
// searched: it is left out.
std::vector<std::string_view> path_entries(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t colon = value.find(':');
        if (std::string_view entry = value.substr(0, colon); !entry.empty()) out.push_back(entry);
        // Example: "/a::/b:" gives "/a" and "/b".
        if (colon == std::string_view::npos) return out;
        value.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name, std::string_view path_value) {
    // A name holding a slash or NUL is not a bare program name and is not searched for.
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    for (auto entry : path_entries(path_value)) {
        std::error_code ec;
        // A relative entry names a place below the working directory of now, not of whoever runs
        // the answer later.
        fs::path p = fs::absolute(fs::path(entry) / name, ec);
        // The first entry holding an executable regular file wins; is_regular_file follows
        // symlinks.
        if (ec || !fs::is_regular_file(p, ec) || access(p.c_str(), X_OK) != 0) continue;
        fs::path tidy;
        for (const auto& part : fsutil::components(p)) tidy /= part;
        return tidy;
    }
    return std::nullopt;
}

namespace {

// A piece of a version: an optional "+", then decimal digits, at most 4294967295.
std::optional<uint32_t> version_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // More than ten digits is refused before the loop; ten digits can still exceed UINT32_MAX, so
    // 9999999999 is caught by the check after it.
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char ch : piece) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + uint64_t(ch - '0');
    }
    if (n > UINT32_MAX) return std::nullopt;
    return uint32_t(n);
}

}  // namespace

Search Search::from_environment() {
    Search s;
    // Only JAVA_HOME and PATH come from the environment; the other fields keep their defaults.
    s.java_home = utf8_env("JAVA_HOME");
    s.path = utf8_env("PATH");
    return s;
}

void push_layouts(std::vector<fs::path>& out, const fs::path& dir) {
    // Three places a java executable may sit in a runtime folder, all added whether or not they
    // exist; detect drops those that canonical cannot resolve.
    out.push_back(dir / "bin" / "java");
    out.push_back(dir / "jre.bundle/Contents/Home/bin" / "java");
    out.push_back(dir / "Contents/Home/bin" / "java");
}

std::vector<fs::path> glob_dirs(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An unreadable folder gives no entries, and an error while iterating stops with those found
    // so far.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // symlink_status is used, so a link to a folder is not listed.
        auto st = it->symlink_status(type_ec);
        if (!type_ec && st.type() == fs::file_type::directory) out.push_back(it->path());
    }
    return out;
}

std::vector<fs::path> candidates(const std::vector<fs::path>& extra_roots, const Search& search) {
    std::vector<fs::path> out;
    // An empty JAVA_HOME would name the working directory: it gives nothing.
    if (search.java_home && !search.java_home->empty()) out.push_back(fs::path(*search.java_home) / "bin" / "java");
    if (search.path) {
        // Each PATH entry contributes its own java, in PATH order.
        for (auto entry : path_entries(*search.path)) out.push_back(fs::path(entry) / "java");
    }
    // Extra roots are searched two levels deep with all three layouts per folder, system folders
    // one level deep with two.
    for (const auto& root : extra_roots) {
        for (const auto& c : glob_dirs(root)) {
            push_layouts(out, c);
            for (const auto& g : glob_dirs(c)) push_layouts(out, g);
        }
    }
    for (const auto& sys : search.system_dirs) {
        for (const auto& c : glob_dirs(sys)) {
            out.push_back(c / "bin" / "java");
            out.push_back(c / "Contents/Home/bin" / "java");
        }
    }
    return out;
}

std::vector<JavaInstall> detect(const std::vector<fs::path>& extra_roots) {
    return detect(extra_roots, Search::from_environment());
}

std::vector<JavaInstall> detect(const std::vector<fs::path>& extra_roots, const Search& search) {
    std::vector<JavaInstall> found;
    std::set<fs::path> seen;
    for (const auto& candidate : candidates(extra_roots, search)) {
        std::error_code ec;
        // Canonical paths merge links and repeats, so one executable reached through both
        // JAVA_HOME and PATH is probed once; a candidate that doesn't exist fails here and is
        // dropped.
        fs::path real = fs::canonical(candidate, ec);
        if (ec || !seen.insert(real).second) continue;
        if (auto j = probe(real, search.probe_limit)) found.push_back(std::move(*j));
    }
    // Ascending by major; the sort is stable, so within one major the candidate order holds:
    // JAVA_HOME, PATH, extra roots, system folders.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.major < b.major; });
    return found;
}

std::string banner_of(std::string_view text) {
    for (;;) {
        size_t nl = text.find('\n');
        // Each line is trimmed; the first that isn't a "Picked up" notice is the banner, and text
        // of only notices gives an empty string.
        std::string_view line = utf8::trim(text.substr(0, nl));
        // The JVM announces options taken from JAVA_TOOL_OPTIONS and the like before its version.
        if (!line.starts_with("Picked up ") && !line.starts_with("NOTE: Picked up ")) return std::string(line);
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
}

std::optional<uint32_t> parse_major(std::string_view text) {
    // The version is the first quoted text: a banner quoting "17.0.2" gives 17.
    size_t open = text.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view v = text.substr(open + 1);
    v = v.substr(0, v.find('"'));
    // Pieces end at '.', '_' or '-'.
    auto piece_end = [](std::string_view s) { return s.find_first_of("._-"); };
    size_t end = piece_end(v);
    auto first = version_number(v.substr(0, end));
    if (!first) return std::nullopt;
    // A first piece other than 1 is the major itself: "21-ea" gives 21.
    if (*first != 1) return first;
    // The old numbering: "1.8.0_381" is Java 8.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = v.substr(end + 1);
    return version_number(rest.substr(0, piece_end(rest)));
}

std::optional<JavaInstall> probe(const fs::path& path, std::chrono::milliseconds limit) {
    fs::path program = path;
    // A path with no slash is a program name, resolved against the current PATH before running.
    if (path.native().find('/') == std::string::npos) {
        auto path_value = utf8_env("PATH");
        auto found = path_value ? find_program(path.native(), *path_value) : std::nullopt;
        if (!found) return std::nullopt;
        program = *found;
    }
    runtime::Captured run;
    try {
        run = runtime::run_captured({.argv = {program.native(), "-version"}}, limit);
    } catch (...) {
        return std::nullopt;
    }
    // A run past the limit gives nothing, whatever it printed.
    if (run.timed_out) return std::nullopt;
    // The banner is taken from stderr, where "java -version" writes it.
    std::string banner = banner_of(utf8::lossy(run.err));
    auto major = parse_major(banner);
    if (!major) return std::nullopt;
    // The path recorded is the one passed in, not the PATH-resolved one.
    return JavaInstall{path, std::move(banner), *major};
}

// ---- the runtime index and manifests ----

std::string runtime_platform(const version::Platform& p) {
    // On linux any arch but x86 gives "linux"; an unknown OS name also falls back to "linux".
    if (p.name == "linux") return p.arch == "x86" ? "linux-i386" : "linux";
    if (p.name == "windows") {
        if (p.arch == "x86") return "windows-x86";
        if (p.arch == "arm64") return "windows-arm64";
        // Any windows arch other than x86 and arm64 is taken as x64.
        return "windows-x64";
    }
    if (p.name == "osx") return p.arch == "arm64" ? "mac-os-arm64" : "mac-os";
    return "linux";
}

RuntimeFile RuntimeFile::file(std::string url, std::optional<std::string> sha1, bool executable) {
    RuntimeFile f;
    f.kind = Kind::File;
    f.downloads.raw.url = std::move(url);
    f.downloads.raw.sha1 = std::move(sha1);
    f.executable = executable;
    return f;
}

RuntimeFile RuntimeFile::link(std::string target) {
    RuntimeFile f;
    f.kind = Kind::Link;
    f.target = std::move(target);
    return f;
}

namespace {

// The members a "file" entry may carry: downloads required, executable optional.
struct FileFields {
    FileDownloads downloads;
    std::optional<bool> executable;
    static constexpr std::string_view json_name = "File";
    static constexpr auto json_fields() {
        return std::tuple{json::required("downloads", &FileFields::downloads),
                          json::optional("executable", &FileFields::executable)};
    }
};

struct LinkFields {
    std::string target;
    static constexpr std::string_view json_name = "Link";
    static constexpr auto json_fields() { return std::tuple{json::required("target", &LinkFields::target)}; }
};

// Reads the buffered members that a variant declares (`keys`) as its record T; the rest is ignored.
template <class T>
T read_variant_fields(json::Cursor& c, const std::vector<std::pair<std::string, json::Value>>& members,
                      std::initializer_list<std::string_view> keys) {
    // Only the listed keys are copied into a fresh object, so the "type" tag and unknown members
    // never reach from_value.
    json::Value obj = json::Value::object();
    for (const auto& [key, value] : members) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        // A declared key present twice fails the read.
        if (obj.contains(key)) c.fail(fmt::format("duplicate field `{}`", key));
        obj[key] = value;
    }
    try {
        return json::from_value<T>(obj);
    } catch (const Error& e) {
        // A conversion error is raised again through the outer cursor's fail.
        c.fail(e.text());
    }
    __builtin_unreachable();
}

}  // namespace

void json_read(json::Cursor& c, RuntimeFile& out) {
    // Anything but an object fails as the wrong type.
    if (c.peek() != json::Peek::Object) c.fail_type("internally tagged enum RuntimeFile");
    // The tag may come after the variant's fields: the whole object is taken first.
    std::vector<std::pair<std::string, json::Value>> members;
    const json::Value* tag = nullptr;
    c.begin_object();
    std::string key;
    while (c.next_key(key)) {
        c.colon();
        members.emplace_back(key, c.read_value());
    }
    c.end_object();
    // Exactly one "type" member is required, neither missing nor repeated.
    for (const auto& [k, v] : members) {
        if (k != "type") continue;
        if (tag) c.fail("duplicate field `type`");
        tag = &v;
    }
    if (!tag) c.fail("missing field `type`");
    RuntimeFile f;
    try {
        json::ValueCursor tc(*tag);
        // The tag's index among "directory", "file" and "link" is cast to Kind, so this list's
        // order must match the enum's.
        f.kind = RuntimeFile::Kind(json::read_variant(tc, {"directory", "file", "link"}));
    } catch (const Error& e) {
        c.fail(e.text());
    }
    // A directory entry reads nothing beyond its tag.
    if (f.kind == RuntimeFile::Kind::File) {
        auto fields = read_variant_fields<FileFields>(c, members, {"downloads", "executable"});
        f.downloads = std::move(fields.downloads);
        // executable defaults to false when absent.
        f.executable = fields.executable.value_or(false);
    } else if (f.kind == RuntimeFile::Kind::Link) {
        f.target = read_variant_fields<LinkFields>(c, members, {"target"}).target;
    }
    out = std::move(f);
}

RuntimeManifest RuntimeManifest::parse(std::string_view bytes) { return json::from_text<RuntimeManifest>(bytes); }

RuntimeEntry index_entry(const json::Value& index, std::string_view platform_key, std::string_view component) {
    // Walks index[platform_key][component]; a missing level or a non-object at any step gives
    // null.
    auto member = [](const json::Value* v, std::string_view name) -> const json::Value* {
        if (!v || !v->is_object()) return nullptr;
        auto it = v->find(name);
        return it == v->end() ? nullptr : &*it;
    };
    const json::Value* builds = member(member(&index, platform_key), component);
    if (!builds || !builds->is_array() || builds->empty()) {
        throw Error(fmt::format("no {} for {}", component, platform_key));
    }
    // Only the first build listed is used.
    return json::from_value<RuntimeEntry>(builds->front());
}

std::vector<fetch::Job> jobs_of(const std::map<std::string, RuntimeFile>& files) {
    std::vector<fetch::Job> jobs;
    for (const auto& [path, f] : files) {
        // Only file entries download; links and directories give no job. Jobs follow the map's
        // path order.
        if (f.kind != RuntimeFile::Kind::File) continue;
        const auto& raw = f.downloads.raw;
        jobs.push_back({raw.url, raw.sha1, raw.size});
    }
    return jobs;
}

}  // namespace launcher_lib::java

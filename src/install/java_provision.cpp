// Provisioning a runtime from the publisher and choosing the Java a game version runs on.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "app.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "core/settings.hpp"
#include "download/mirror.hpp"
#include "install/java.hpp"

namespace launcher_lib::java {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::pair<uint32_t, std::string_view>, 5> kComponents{{
    {8, "jre-legacy"},
    {16, "java-runtime-alpha"},
    {17, "java-runtime-gamma"},
    {21, "java-runtime-delta"},
    {25, "java-runtime-epsilon"},
}};

// A component names one directory under runtimes/{platform}.
void check_component(std::string_view component) {
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw Error(fmt::format("invalid runtime component `{}`", component));
    }
}

// Two layouts of one directory would remove and link the same paths under each other.
std::unique_lock<std::mutex> lock_runtime_dir(const fs::path& dir) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::absolute(dir, ec).lexically_normal();
    std::mutex* m;
    {
        std::lock_guard g(mu);
        auto& slot = locks[key.native()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock(*m);
}

bool within(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

// dir/rel for a manifest path that is relative, has no ".." and whose directory, once links are
// resolved, lies inside the runtime directory (`real_dir`, canonical).
fs::path place_of(const fs::path& dir, const fs::path& real_dir, const std::string& rel) {
    fs::path p(rel);
    bool climbs = std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
    if (rel.find('\0') != std::string::npos || p.is_absolute() || climbs) {
        throw Error(fmt::format("refusing the runtime path {}: not a relative path inside the runtime", rel));
    }
    std::error_code ec;
    fs::path holder = fs::weakly_canonical(real_dir / p.parent_path(), ec);
    if (ec || !within(holder, real_dir)) {
        throw Error(fmt::format("refusing the runtime path {}: its directory lies outside the runtime", rel));
    }
    return dir / p;
}

// A link may only point at a place inside the runtime. Its directory exists by now, so the target
// resolves through the links on its way as the system will resolve it.
void check_link_target(const fs::path& real_dir, const fs::path& dest, const std::string& rel,
                       const std::string& target) {
    fs::path t(target);
    std::error_code ec;
    fs::path resolved;
    if (target.find('\0') == std::string::npos && !t.is_absolute()) {
        fs::path holder = fs::canonical(dest.parent_path(), ec);
        if (!ec) resolved = fs::weakly_canonical(holder / t, ec);
    }
    if (target.find('\0') != std::string::npos || t.is_absolute() || ec || !within(resolved, real_dir)) {
        throw Error(fmt::format("refusing the runtime link {}: its target {} lies outside the runtime", rel, target));
    }
}

// Why the link at `rel` (below the runtime directory `root`) must not stay, judged by where the
// system resolves it now that the whole tree stands, or none. Names its target passes through may
// have been laid out after it (links to "." among them), so its text alone proves nothing. A target
// that is not there yet may stay missing, as long as nothing after the missing name climbs with
// "..": whatever fills that name later cannot lead it out.
std::optional<std::string> link_refusal(int root, const std::string& rel, const std::string& target) {
    Fd whole(fsutil::open_beneath(root, rel, O_PATH));
    if (whole.get() >= 0) return std::nullopt;
    if (errno == EXDEV) return "lies outside the runtime";
    if (errno != ENOENT && errno != ENOTDIR) return "does not resolve inside the runtime";
    std::vector<std::string> parts = fsutil::components(fs::path(rel).parent_path() / target);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        prefix += (prefix.empty() ? "" : "/") + parts[i];
        Fd step(fsutil::open_beneath(root, prefix, O_PATH));
        if (step.get() >= 0) continue;
        if (errno != ENOENT && errno != ENOTDIR)
            return errno == EXDEV ? "lies outside the runtime" : "does not resolve inside the runtime";
        bool climbs =
            std::any_of(parts.begin() + long(i) + 1, parts.end(), [](const std::string& c) { return c == ".."; });
        return climbs ? std::optional<std::string>("climbs past a missing name") : std::nullopt;
    }
    return std::nullopt;
}

// Every link of the tree, checked once all of it is laid out; links that must not stay are removed
// and the runtime is refused.
void check_links(const fs::path& real_dir, const std::map<std::string, RuntimeFile>& files) {
    Fd root(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw last_os_error().context(fmt::format("opening {}", path_text(real_dir)));
    std::optional<Error> refused;
    for (const auto& [rel, f] : files) {
        if (f.kind != RuntimeFile::Kind::Link) continue;
        auto why = link_refusal(root.get(), rel, f.target);
        if (!why) continue;
        // Removed by its own name in the directory that really holds it, never through a link.
        fs::path p(rel);
        Fd holder(fsutil::open_beneath(root.get(), p.parent_path().empty() ? "." : p.parent_path().string(),
                                       O_PATH | O_DIRECTORY));
        if (holder.get() >= 0) ::unlinkat(holder.get(), p.filename().c_str(), 0);
        if (!refused)
            refused = Error(fmt::format("refusing the runtime link {}: its target {} {}", rel, f.target, *why));
    }
    if (refused) throw *refused;
}

// What a path of the runtime has to be for the manifest: one of its own entries, or a folder on
// the way to one.
using Need = RuntimeFile::Kind;

// Every path the manifest places or passes through, by its components joined with "/", with what
// it needs there. Paths the layout refuses anyway (absolute, climbing, holding a NUL) are left out.
std::map<std::string, Need> needs_of(const std::map<std::string, RuntimeFile>& files) {
    std::map<std::string, Need> needs;
    auto parts_of = [](const std::string& rel) {
        std::vector<std::string> parts = fsutil::components(fs::path(rel));
        bool usable = rel.find('\0') == std::string::npos && !parts.empty() && parts.front() != "/" &&
                      std::none_of(parts.begin(), parts.end(), [](const std::string& c) { return c == ".."; });
        return usable ? parts : std::vector<std::string>{};
    };
    std::vector<std::string> passed;  // the folders on the way, after every entry's own need
    for (const auto& [rel, f] : files) {
        std::string path;
        for (const std::string& part : parts_of(rel)) {
            if (!path.empty()) passed.push_back(path);
            path += (path.empty() ? "" : "/") + part;
        }
        if (!path.empty()) needs[path] = f.kind;
    }
    for (const std::string& folder : passed) needs.emplace(folder, Need::Directory);  // a listed link stays one
    return needs;
}

// The runtime directory is the launcher's own: whatever an earlier layout (cut short, of another
// manifest, or by an older version) left at a path of this manifest, or on the way to one, that is
// not what the manifest needs there goes before anything is laid out. A folder needs a real
// directory (a link there, dangling or leading out, goes as itself); a file or a link needs anything
// but a directory (whatever stands there is replaced when it is placed). Each entry is removed by its
// own name in the directory that really holds it, reached without leaving the runtime, a folder with
// all it holds and no link followed. Parents come before what they hold, so the walk below a
// removed name finds nothing.
void clear_the_way(const fs::path& real_dir, const std::map<std::string, RuntimeFile>& files) {
    Fd root(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) throw last_os_error().context(ctx_opening(real_dir));
    for (const auto& [path, need] : needs_of(files)) {
        fs::path p(path);
        Fd holder(fsutil::open_beneath(root.get(), p.has_parent_path() ? p.parent_path().string() : ".",
                                       O_PATH | O_DIRECTORY));
        if (holder.get() < 0) continue;  // nothing there yet, or refused when placed
        const std::string name = p.filename().string();
        struct stat st {};
        if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool fits = (need == Need::Directory) == S_ISDIR(st.st_mode);
        if (!fits && !fsutil::remove_tree_at(holder.get(), name))
            throw last_os_error().context(ctx_removing(real_dir / p));
    }
}

void place_file(const fs::path& dest, const RuntimeFile& f, const store::Store& store) {
    with_context(ctx_creating(dest.parent_path()), [&] { fsutil::create_dirs(dest.parent_path()); });
    const std::string& url = f.downloads.raw.url;
    auto src = store.path_for(url);
    if (!src) throw Error(fmt::format("{} is not a store-carried URL", url));
    std::error_code ec;
    if (!fs::is_regular_file(*src, ec)) return;  // vanished from the store since the batch: skipped
    // The entry itself goes, never what a link there points at.
    ::unlink(dest.c_str());
    // An executable gets a copy of its own, since its mode changes below and a hard link shares its
    // mode with the store's read-only file.
    if (f.executable || ::link(src->c_str(), dest.c_str()) != 0) {
        fs::copy_file(*src, dest, ec);
        if (ec) throw from_error_code(ec).context(fmt::format("placing {}", path_text(dest)));
    }
    if (!f.executable) return;
    struct stat st {};
    if (::stat(dest.c_str(), &st) != 0) throw last_os_error().context(fmt::format("placing {}", path_text(dest)));
    if (::chmod(dest.c_str(), (st.st_mode & 07777) | 0755) != 0)
        throw last_os_error().context(fmt::format("placing {}", path_text(dest)));
}

void place_link(const fs::path& dest, const std::string& target) {
    // unlink, not remove: a directory cleared away before the layout cannot be here unless someone
    // made it meanwhile, and then it is theirs.
    ::unlink(dest.c_str());
    if (::symlink(target.c_str(), dest.c_str()) != 0) throw last_os_error().context(ctx_creating(dest));
}

// A component directory that is a link is replaced by a directory of its own: what it leads to is
// not the runtime's to write in.
void own_component_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(dir.c_str()) != 0)
        throw last_os_error().context(ctx_removing(dir));
    with_context(ctx_creating(dir), [&] { fsutil::create_dirs(dir); });
}

}  // namespace

std::optional<std::string_view> component_for(uint32_t major) {
    for (const auto& [m, component] : kComponents) {
        if (m == major) return component;
    }
    return std::nullopt;
}

std::string runtime_index_url() {
    return fmt::format("https://{}/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json",
                       mirror::hosts::launcher_meta);
}

fs::path binary_in(const fs::path& dir) {
    fs::path java = dir / "bin" / "java";
    std::error_code ec;
    if (fs::is_regular_file(java, ec)) return java;
    return dir / "jre.bundle/Contents/Home/bin" / "java";
}

void materialise(const std::map<std::string, RuntimeFile>& files, const store::Store& store, const fs::path& dir) {
    own_component_dir(dir);
    fs::path real_dir = fs::canonical(dir);
    try {
        clear_the_way(real_dir, files);
        for (const auto& [rel, f] : files) {
            if (f.kind != RuntimeFile::Kind::Directory) continue;
            fs::path dest = place_of(dir, real_dir, rel);
            with_context(ctx_creating(dest), [&] { fsutil::create_dirs(dest); });
        }
        for (const auto& [rel, f] : files) {
            if (f.kind == RuntimeFile::Kind::Directory) continue;
            fs::path dest = place_of(dir, real_dir, rel);
            if (f.kind == RuntimeFile::Kind::File) {
                place_file(dest, f, store);
            } else {
                with_context(ctx_creating(dest.parent_path()), [&] { fsutil::create_dirs(dest.parent_path()); });
                check_link_target(real_dir, dest, rel, f.target);
                place_link(dest, f.target);
            }
        }
    } catch (...) {
        // A layout cut short keeps what it placed, and a link that looked inside when it was placed
        // may lead out through links placed after it: the whole tree is checked before leaving, so
        // detection never scans a folder outside the runtime. The first failure is the one answered.
        try {
            check_links(real_dir, files);
        } catch (...) {
        }
        throw;
    }
    check_links(real_dir, files);
}

fs::path provision(const App& app, std::string_view component) {
    check_component(component);
    std::string key = runtime_platform(app.platform);
    fs::path dir = app.root / "runtimes" / key / std::string(component);
    auto held = lock_runtime_dir(dir);

    // Every hash below the runtime index, and the Java that is run, rests on the index.
    std::string body = with_context("fetching the Nuvra runtime index", [&] {
        return app.fetcher.secure_mirrors_only().get_query_cached_with_origin(app.db, runtime_index_url(), 1800s,
                                                                              false);
    });
    RuntimeEntry entry = index_entry(json::parse(body), key, component);

    fetch::Job manifest_job{entry.manifest.url, entry.manifest.sha1, entry.manifest.size};
    app.fetcher.fetch_one(app.db, manifest_job);
    auto manifest_path = app.fetcher.store.path_for(manifest_job.url);
    if (!manifest_path) throw Error("runtime manifest is not store-carried");
    RuntimeManifest manifest = RuntimeManifest::parse(fsutil::read_file(*manifest_path));

    fetch::Report report = app.fetcher.fetch_all(app.db, jobs_of(manifest.files), {});
    if (!report.failures.empty()) {
        throw Error(fmt::format("{} of the runtime's files failed, first: {}", report.failures.size(),
                                report.failures.front().second));
    }

    materialise(manifest.files, app.fetcher.store, dir);
    fs::path java = binary_in(dir);
    std::error_code ec;
    if (!fs::is_regular_file(java, ec)) throw Error(fmt::format("no java binary at {}", path_text(java)));
    spdlog::info("runtime ready (component={}, version={}, path={})", component, entry.version.name, path_text(java));
    return java;
}

fs::path select(const App& app, const version::Version& version, const Search& search) {
    const auto& requirement = version.java_version;
    std::optional<uint32_t> major = requirement ? requirement->major_version : std::nullopt;
    if (major) {
        auto settings = settings::Settings::load(settings::settings_path(app.root));
        if (auto configured = settings.java_for(*major)) {
            // The game and the installers run in other directories than the launcher: a relative
            // override is taken against the directory it is probed from, and a bare name is looked
            // up on PATH once, here, so the path answered names the program that was probed
            // wherever it is started (a later search from the game directory could find another).
            std::optional<fs::path> program;
            if (configured->find('/') == std::string::npos) {
                program = find_program(*configured, search.path.value_or(""));
            } else {
                std::error_code ec;
                program = fs::path(*configured);
                if (auto absolute = fs::absolute(*program, ec); !ec) program = std::move(absolute);
            }
            auto probed = program ? probe(*program, search.probe_limit) : std::nullopt;
            if (!probed) {
                spdlog::warn("the Java {} override at {} does not run", *major, *configured);
            } else if (probed->major != *major) {
                spdlog::warn("the Java {} override at {} reports {}; ignoring it", *major, *configured, probed->major);
            } else {
                return probed->path;
            }
        }
        for (auto& found : detect({app.root / "runtimes"}, search)) {
            if (found.major == *major) return found.path;
        }
    }
    std::string component(kDefaultComponent);
    if (requirement && requirement->component) {
        component = *requirement->component;
    } else if (major) {
        auto published = component_for(*major);
        if (!published) throw Error(fmt::format("no runtime is published for Java {}", *major));
        component = *published;
    }
    return provision(app, component);
}

}  // namespace launcher_lib::java

namespace launcher_lib {

std::filesystem::path App::ensure_java(const version::Version& version) const {
    return java::select(*this, version, java::Search::from_environment());
}

}  // namespace launcher_lib

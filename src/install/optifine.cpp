/*
 * Installs OptiFine over a vanilla game version: builds are listed from a community mirror and
 * sorted, one is chosen, its jar is downloaded with a pinned hash, the jar's own patcher is run
 * under Java to write a patched client jar into the instance's libraries, and a bundled
 * launchwrapper is unpacked when the jar carries one. App::install_optifine drives these steps in
 * order, then writes a version record inheriting from the vanilla version and unpacks the merged
 * version's natives. version_json depends on extract_launchwrapper's answer to choose between a
 * local launchwrapper library and the public one.
 */
#include "install/optifine.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "app.hpp"
#include "base/fsutil.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "base/zip.hpp"
#include "download/mirror.hpp"
#include "download/pin.hpp"
#include "install/layout.hpp"
#include "install/pipeline.hpp"

namespace launcher_lib::optifine {

namespace fs = std::filesystem;

namespace {

// A library the version model never downloads: its one artifact URL is empty.
json::Value local_library(const std::string& name) {
    json::Value lib = json::Value::object();
    // An empty URL makes library_artifact_url answer none, so nothing is downloaded and the file
    // must already stand at its Maven path under libraries, where patch and extract_launchwrapper
    // put it.
    lib["downloads"]["artifact"]["url"] = "";
    lib["name"] = name;
    return lib;
}

// substr clamps at the text's size, so a text shorter than the prefix compares as itself and
// answers false.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr std::string_view kLaunchwrapperPrefix = "launchwrapper-of-";
constexpr std::string_view kJarSuffix = ".jar";

// An entry name as a message can carry it: invalid UTF-8 replaced, a NUL shown as "\0".
std::string shown(std::string_view name) { return nul_shown(utf8::lossy(name)); }

// The launchwrapper version in an entry name; none for a name that carries none.
std::optional<std::string> launchwrapper_version(std::string_view name) {
    if (name.size() <= 16 || !starts_with(name, kLaunchwrapperPrefix) || !ends_with(name, kJarSuffix)) {
        return std::nullopt;
    }
    // "launchwrapper-of-2.0.jar" gives "2.0"; the loop strips repeated suffixes, so
    // "launchwrapper-of-2.0.jar.jar" also gives "2.0", while "launchwrapper-of-.jar" leaves an
    // empty version and is refused below.
    std::string_view v = name.substr(kLaunchwrapperPrefix.size());
    while (ends_with(v, kJarSuffix)) v.remove_suffix(kJarSuffix.size());
    // The version becomes a directory and a file name below the libraries: it must be one plain name.
    bool plain = !v.empty() && v.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
                 v.find("..") == std::string_view::npos;
    // A name that matches the pattern but is not plain stops the whole install instead of being
    // skipped.
    if (!plain) throw Error(fmt::format("OptiFine jar entry {} names no plain launchwrapper version", shown(name)));
    return std::string(v);
}

}  // namespace

const std::string& mirror_base() {
    // Built once on the first call; later calls return the same string.
    static const std::string base = fmt::format("https://{}", mirror::hosts::community_mirror);
    return base;
}

// A build with type "HD_U" and patch "I6" for "1.20.1" gives label "HD_U_I6", coordinate
// "optifine:OptiFine:1.20.1_HD_U_I6" and version id "1.20.1-OptiFine_HD_U_I6".
std::string Build::label() const { return fmt::format("{}_{}", type, patch); }
std::string Build::library_coord() const { return fmt::format("optifine:OptiFine:{}_{}", mcversion, label()); }
std::string Build::version_id() const { return fmt::format("{}-OptiFine_{}", mcversion, label()); }
std::string Build::jar_url() const {
    return fmt::format("{}/maven/com/optifine/{}/{}", mirror_base(), http::path_segment(mcversion),
                       http::path_segment(filename));
}
bool Build::is_preview() const { return starts_with(filename, "preview_") || starts_with(patch, "pre"); }

void sort_builds(std::vector<Build>& builds) {
    std::stable_sort(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
        // Non-previews come first; within each group, patches descend by byte comparison, not
        // numerically, and stable_sort keeps the service's order for equal patches.
        if (a.is_preview() != b.is_preview()) return !a.is_preview();
        return std::string_view(a.patch) > std::string_view(b.patch);
    });
}

std::vector<Build> list_builds(const App& app, std::string_view game) {
    std::string url = fmt::format("{}/optifine/{}", mirror_base(), http::path_segment(game));
    std::string body = with_context([&] { return fmt::format("listing OptiFine builds for {}", game); },
                                    [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl); });
    auto builds = with_context([&] { return fmt::format("parsing the OptiFine build list for {}", game); },
                               [&] { return json::from_text<std::vector<Build>>(body); });
    // The front of this order is what install_optifine picks when the spec names no build.
    sort_builds(builds);
    return builds;
}

std::vector<std::string> game_versions(const App& app) {
    std::string url = mirror_base() + "/optifine/versionlist";
    std::string body =
        with_context("listing OptiFine versions", [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl); });
    auto builds =
        with_context("parsing the OptiFine version list", [&] { return json::from_text<std::vector<Build>>(body); });
    // The set removes duplicate game versions and yields them in byte order, not release order.
    std::set<std::string> games;
    for (auto& b : builds) games.insert(std::move(b.mcversion));
    return {games.begin(), games.end()};
}

json::Value version_json(const Build& build, const std::optional<std::string>& launchwrapper) {
    json::Value v = json::Value::object();
    v["arguments"]["game"] = json::Value::array({"--tweakClass", "optifine.OptiFineTweaker"});
    v["id"] = build.version_id();
    v["inheritsFrom"] = build.mcversion;
    json::Value libs = json::Value::array();
    // The OptiFine library comes first, so it precedes launchwrapper on the class path the record
    // builds.
    libs.push_back(local_library(build.library_coord()));
    if (launchwrapper) {
        libs.push_back(local_library(fmt::format("optifine:launchwrapper-of:{}", *launchwrapper)));
    } else {
        json::Value lw = json::Value::object();
        // This library has no downloads entry, so its jar comes from its Maven path in the
        // publisher's repository, as library_artifact_url describes.
        lw["name"] = "net.minecraft:launchwrapper:1.12";
        libs.push_back(std::move(lw));
    }
    v["libraries"] = std::move(libs);
    v["mainClass"] = "net.minecraft.launchwrapper.Launch";
    return v;
}

std::optional<std::string> extract_launchwrapper(const fs::path& jar, const fs::path& libraries) {
    with_context([&] { return ctx_opening(jar); },
                 [&] {
                     // The descriptor is opened only to report an unreadable jar under the opening
                     // context; it is dropped at once and the archive opens the file itself.
                     if (fsutil::open_file(jar, O_RDONLY, fsutil::Owner::player).get() < 0) throw last_os_error();
                 });
    zip::Archive archive = with_context("reading the OptiFine jar", [&] { return zip::Archive::open(jar); });
    for (size_t i = 0; i < archive.size(); ++i) {
        const std::string& name = archive.entry(i).name;
        // The first entry naming a launchwrapper is the one unpacked; later ones are not looked
        // at.
        auto v = launchwrapper_version(name);
        if (!v) continue;
        const fs::path folders = fs::path("optifine") / "launchwrapper-of" / *v;
        const fs::path dest = libraries / folders / fmt::format("launchwrapper-of-{}.jar", *v);
        // The folders must exist before the atomic write creates its file beside the destination.
        fsutil::open_own_dirs(libraries, folders);
        auto entry = archive.open_entry(i);
        with_context([&] { return ctx_writing(dest); }, [&] { fsutil::write_stream_atomic(dest, *entry); });
        return v;
    }
    return std::nullopt;
}

void patch(const fs::path& java, const fs::path& client, const fs::path& jar, const fs::path& out,
           std::chrono::milliseconds limit) {
    if (!fsutil::regular_file_at(client)) {
        throw Error(fmt::format("the vanilla client jar is missing: {}", path_text(client)));
    }
    // A file left by an earlier install must not pass for this run's output.
    // A folder or anything else there is as much a leftover as an old file.
    if (!fsutil::remove_tree(out)) throw last_os_error().context(ctx_removing(out));
    with_context(ctx_creating(out.parent_path()), [&] { fsutil::create_dirs(out.parent_path()); });

    runtime::ChildProcess::Options opts;
    // The patcher is run from the OptiFine jar itself and receives the vanilla client, the
    // OptiFine jar and the output path.
    opts.argv = {java.string(), "-cp", jar.string(), "optifine.Patcher", client.string(), jar.string(), out.string()};
    runtime::Captured run =
        with_context("running optifine.Patcher", [&] { return runtime::run_captured(std::move(opts), limit); });
    // Success needs all four: no timeout, a normal exit, status zero and a regular file at the
    // output; anything else throws with stderr then stdout.
    if (!run.timed_out && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && fsutil::regular_file_at(out)) {
        return;
    }
    std::string reached;
    if (run.timed_out) {
        // The limit is shown in seconds as a double, e.g. 90000 ms gives "90".
        reached = fmt::format("time limit of {} s reached; ", std::chrono::duration<double>(limit).count());
    }
    throw Error(fmt::format("OptiFine's patcher failed: {}{}{}", reached, utf8::trim(utf8::lossy(run.err)),
                            utf8::trim(utf8::lossy(run.out))));
}

}  // namespace launcher_lib::optifine

namespace launcher_lib {

namespace fs = std::filesystem;

version::Version App::install_optifine(const Spec& spec, const version::Version& vanilla,
                                       const fetch::ProgressFn& progress) const {
    // Progress runs through stages 0 to 4 of 4, in the order the steps below depend on each other.
    install::send_stage(progress, "finding OptiFine builds", 0, 4);
    const auto builds = optifine::list_builds(*this, spec.game);
    const optifine::Build* build = nullptr;
    if (!spec.loader_version) {
        if (builds.empty()) throw Error(fmt::format("no OptiFine builds for {}", spec.game));
        build = &builds.front();
    } else {
        auto it = std::find_if(builds.begin(), builds.end(),
                               [&](const optifine::Build& b) { return b.label() == *spec.loader_version; });
        if (it == builds.end()) {
            throw Error(fmt::format("OptiFine {} is not published for {}", *spec.loader_version, spec.game));
        }
        build = &*it;
    }
    const std::string label = build->label();

    // The jar carries the patcher that is run below, and the mirror publishes no hash for it: the
    // first download's hash is pinned and every later copy must match it.
    install::send_stage(progress, fmt::format("OptiFine {}: downloading", label), 1, 4);
    const std::string jar_url = build->jar_url();
    // Pinning happens before the store lookup, so path_for finds the file this call fetched or
    // checked.
    pin::fetch_pinned(fetcher, db, jar_url);
    auto jar = fetcher.store.path_for(jar_url);
    if (!jar) throw Error("the OptiFine jar is not store-carried");

    const fs::path dir = instance_dir(spec);
    const fs::path libraries = dir / "libraries";
    auto path = launch::maven_path(build->library_coord());
    if (!path) throw Error("OptiFine's coordinate has no maven path");
    const fs::path out = libraries / *path;
    // The libraries folder and the folders to the patched jar are the launcher's own: whatever
    // else stands at one of their names is replaced, and the patcher never writes through a link.
    fsutil::open_own_dirs(dir, fs::path("libraries") / fs::path(*path).parent_path());
    if (!vanilla.downloads.client) throw Error("no client jar");
    // The vanilla client must already be in the store; nothing here downloads it.
    auto client = fetcher.store.path_for(vanilla.downloads.client->url);
    if (!client) throw Error("the client jar is not store-carried");

    install::send_stage(progress, fmt::format("OptiFine {}: patching the client", label), 2, 4);
    // Java is obtained for the vanilla version, because the patcher runs before the merged version
    // exists.
    const fs::path java = ensure_java(vanilla, install::runtime_wait_to(progress));
    optifine::patch(java, *client, *jar, out);

    install::send_stage(progress, "extracting launchwrapper", 3, 4);
    // The jar is read again after patching; the patched output and the unpacked launchwrapper are
    // independent files.
    auto launchwrapper = optifine::extract_launchwrapper(*jar, libraries);

    const json::Value record = optifine::version_json(*build, launchwrapper);
    const fs::path record_path = optifine_version_path(spec);
    with_context(ctx_writing(record_path), [&] {
        fsutil::write_file_atomic(record_path, json::dump_pretty(record), 0666, fsutil::Owner::launcher);
    });
    install::write_forge_setup(forge_setup_path(spec), install::ForgeSetup{libraries, {}, true, jar_url, label});

    // The record is parsed back from its own JSON so the merged version is exactly what the saved
    // record would resolve to.
    version::Version merged = version::Version::parse(json::dump(record)).merge_over(vanilla.clone(), platform);
    const fs::path natives = dir / "natives";
    // Old natives are removed first so that files from an earlier install do not stay beside the
    // new ones.
    fsutil::remove_tree(natives);
    launch::extract_natives(merged, fetcher.store, platform, {}, natives);

    install::send_stage(progress, "finishing the install", 4, 4);
    spdlog::info("OptiFine installed (build={})", label);
    return merged;
}

}  // namespace launcher_lib

#include "install/pipeline.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <set>

#include "app.hpp"
#include "base/fsutil.hpp"
#include "core/instances.hpp"
#include "download/pin.hpp"
#include "install/forge.hpp"
#include "install/forge_archive.hpp"
#include "install/forge_builds.hpp"
#include "install/forge_processors.hpp"
#include "install/java.hpp"
#include "install/layout.hpp"
#include "install/readiness.hpp"

namespace launcher_lib {

namespace fs = std::filesystem;
using version::Version;

namespace install {

std::optional<std::string> asset_url(std::string_view hash) {
    if (hash.size() != 40) return std::nullopt;
    for (char c : hash) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return fmt::format("{}/{}/{}", kAssetBase, hash.substr(0, 2), hash);
}

void send_stage(const fetch::ProgressFn& progress, std::string current, uint64_t done, uint64_t total) {
    if (!progress) return;
    fetch::Progress p;
    p.done = done;
    p.total = total;
    p.current = std::move(current);
    try {
        progress(p);
    } catch (...) {
    }
}

void send_waiting(const fetch::ProgressFn& progress, std::string current) {
    if (!progress) return;
    fetch::Progress p;
    p.total = 1;
    p.current = std::move(current);
    p.waiting = 1;
    try {
        progress(p);
    } catch (...) {
    }
}

std::function<void(std::string_view)> runtime_wait_to(const fetch::ProgressFn& progress) {
    return [progress](std::string_view component) { send_waiting(progress, java::runtime_wait_text(component)); };
}

namespace {

// Jobs of every asset object of the index, in ascending order of the asset names.
void add_asset_jobs(const json::Value& objects, std::vector<fetch::Job>& jobs) {
    // ordered_json keeps the file's order: sort the members by the bytes of their names.
    std::vector<std::pair<const std::string*, const json::Value*>> members;
    members.reserve(objects.size());
    for (auto it = objects.begin(); it != objects.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [name, value] : members) {
        const json::Value& entry = *value;
        if (!entry.is_object()) continue;
        auto h = entry.find("hash");
        if (h == entry.end() || !h->is_string()) continue;
        const auto& hash = h->get_ref<const std::string&>();
        auto url = asset_url(hash);
        if (!url) continue;
        fetch::Job job{*url, hash, std::nullopt};
        auto s = entry.find("size");
        if (s != entry.end() && s->is_number_integer() && (s->is_number_unsigned() || s->get<int64_t>() >= 0)) {
            job.size = s->get<uint64_t>();
        }
        jobs.push_back(std::move(job));
    }
}

}  // namespace
}  // namespace install

namespace install {

InstanceSeen seen_instance(const App& app, const Spec& spec) {
    // The deletes first: a delete between the two looks shows in the count, never as a row found
    // after it is gone.
    InstanceSeen seen;
    seen.dir = app.instance_dir(spec);
    seen.deletes = InstanceLock::deletes_of(seen.dir);
    seen.registered = instances::registered_id(app, spec);
    seen.completed = completion_stamp(seen.dir);
    return seen;
}

}  // namespace install

fetch::Report App::install(const Spec& spec, const Version& version, const fetch::ProgressFn& progress) const {
    return install(spec, version, progress, install::seen_instance(*this, spec));
}

fetch::Report App::install(const Spec& spec, const Version& version, const fetch::ProgressFn& progress,
                           const install::InstanceSeen& seen) const {
    std::vector<fetch::Job> jobs;
    // Libraries, then the client jar.
    for (auto& pair : launch::library_urls(version, platform, {})) {
        jobs.push_back(fetch::Job{std::move(pair.url), std::move(pair.sha1), pair.size});
    }
    if (const auto& client = version.downloads.client)
        jobs.push_back(fetch::Job{client->url, client->sha1, client->size});

    // The asset index alone, before the batch: the asset jobs come from it.
    if (!version.asset_index) throw Error("version has no assetIndex");
    const auto& index = *version.asset_index;
    fetcher.fetch_one(db, fetch::Job{index.url, index.sha1, index.size, fetch::Kind::document});
    auto index_path = fetcher.store.path_for(index.url);
    if (!index_path) throw Error("index not store-carried");
    std::string index_bytes = fsutil::read_file(*index_path);
    {
        auto doc = json::parse(index_bytes);
        if (!doc.is_object() || !doc.contains("objects") || !doc["objects"].is_object()) throw Error("no objects");
        install::add_asset_jobs(doc["objects"], jobs);
    }

    // One batch; any failure ends the install here, before the instance exists.
    fetch::Report report = fetcher.fetch_all(db, std::move(jobs), progress);
    if (!report.failures.empty()) return report;

    // The instance directory and the loader stage, which gives the version that will be launched.
    // On a first install `version` is still the publisher's: resolution finds the stage's record only
    // once the stage has written it.
    const fs::path& dir = seen.dir;
    // Two at once would remove and lay out the same natives under each other, and the one finishing
    // first would mark the other's half-done work complete; a delete meanwhile would see its
    // instance come back. The directory is touched only under the lock.
    bool waited = false;
    install::InstanceLock exclusive(dir, instance_wait, [&] {
        waited = true;
        install::send_waiting(progress, "waiting for another launcher process to finish with this instance");
    });
    // Deleted since the install began: counted by the lock file, or its row gone. The directory the
    // spec names now must still be the one seen then. A named spec without a row whose directory
    // has seen a delete comes from a list made before that delete (another window's).
    bool deleted = exclusive.deletes() != seen.deletes || instance_dir(spec) != dir;
    if (!deleted && seen.registered) {
        deleted = !db::locked(db, [&](db::Connection& conn) {
            auto row = instances::get(conn, *seen.registered);
            return row && instances::instance_dir(root, *row) == dir;
        });
    } else if (!deleted && spec.name) {
        deleted = exclusive.deletes() > 0;
    }
    if (deleted) {
        throw Error(fmt::format("the instance {} was deleted while it was being installed",
                                spec.name ? instances::trim_name(*spec.name) : dir.filename().string()));
    }
    // A game of the instance runs (started by any launcher process): its natives, libraries and
    // files stay as they are under it.
    if (install::GameLock::held(dir)) throw Error(std::string(install::kGameRunning));
    if (waited) install::send_stage(progress, "laying out the instance", 0, 1);
    // Completed by another install while this one downloaded or waited: laying it out again would
    // make it read as not installed under a launch that has just found it ready. Only the shared
    // assets, which are laid out by what is missing, are looked at.
    if (auto now = install::completion_stamp(dir); now && now != seen.completed && instance_ready(spec, version)) {
        launch::hydrate_assets(fetcher.store, index.id, index_bytes, root / "assets");
        launch::hydrate_named_assets(fetcher.store, index_bytes, root / "assets", dir);
        return report;
    }
    fsutil::create_dirs(dir);
    std::optional<Version> staged;
    // Not installed from here until every step below is done: a run cut short is completed by the next.
    install::clear_install_complete(dir);
    if (auto kind = spec.forge_kind()) {
        staged = install_forge(spec, vanilla_version(spec.game), *kind, progress);
    } else if (spec.is_optifine()) {
        staged = install_optifine(spec, vanilla_version(spec.game), progress);
    }
    const Version& launched = staged ? *staged : version;

    // Native archives of the launched version that the batch did not hold (a loader's own): fetched
    // now, so they are extracted on this install already.
    if (staged) {
        std::set<std::string> batched;
        for (const auto& pair : launch::library_urls(version, platform, {})) batched.insert(pair.url);
        std::vector<fetch::Job> natives;
        for (const auto& library : launched.libraries) {
            if (!version::rules_allow(library.rules, platform, {})) continue;
            auto pair = launch::library_natives_url(library, platform);
            if (pair && batched.insert(pair->url).second)
                natives.push_back(fetch::Job{std::move(pair->url), std::move(pair->sha1), pair->size});
        }
        if (!natives.empty()) {
            fetch::Report more = fetcher.fetch_all(db, std::move(natives), progress);
            report.cached += more.cached;
            report.downloaded += more.downloaded;
            report.bytes += more.bytes;
            report.failures.insert(report.failures.end(), more.failures.begin(), more.failures.end());
            if (!report.failures.empty()) return report;
        }
    }

    // The shared assets, and the natives extracted anew from the launched version.
    fsutil::create_dirs(dir);
    launch::hydrate_assets(fetcher.store, index.id, index_bytes, root / "assets");
    launch::hydrate_named_assets(fetcher.store, index_bytes, root / "assets", dir);
    fsutil::remove_tree(dir / "natives");
    launch::extract_natives(launched, fetcher.store, platform, {}, dir / "natives");
    install::mark_install_complete(dir);
    return report;
}

// ---- loader stages that arrive with their own installers ----

Version App::installed_forge_version(const Spec& spec, const Version& vanilla) const {
    auto record = forge_setup(spec);
    if (!record) throw Error("this instance has no Forge install recorded");
    auto installer = fetcher.store.path_for(record->installer_url);
    std::error_code ec;
    if (!installer || !fs::is_regular_file(*installer, ec))
        throw Error("the installer is no longer in the store; reinstall this instance");
    auto [profile, child] = forge::read_installer(*installer);
    return std::move(child).merge_over(vanilla.clone(), platform);
}

Version App::install_forge(const Spec& spec, const Version& vanilla, forge::Kind kind,
                           const fetch::ProgressFn& progress) const {
    const std::string word(forge::kind_word(kind));
    auto stage = [&](std::string current, uint64_t done, uint64_t total) {
        install::send_stage(progress, std::move(current), done, total);
    };

    // The build: the one asked for, else the newest listed.
    stage(fmt::format("finding the newest {} build", word), 0, 1);
    std::string build;
    if (spec.loader_version) {
        build = *spec.loader_version;
    } else {
        auto builds = forge::list_builds(*this, kind, spec.game);
        if (builds.empty()) throw Error(fmt::format("no {} builds for {}", word, spec.game));
        build = builds.front();
    }

    // The installer: a Forge build's record carries its hash (a build without one is never chosen);
    // NeoForge publishes none, so the first download's hash is pinned and every later copy must match
    // it. The installer's profile names the code that the processors run.
    stage(fmt::format("{} {}: downloading the installer", word, build), 0, 1);
    std::string installer_url;
    if (kind == forge::Kind::NeoForge) {
        installer_url = forge::installer_url_with_branch(kind, spec.game, build, std::nullopt);
        pin::fetch_pinned(fetcher, db, installer_url);
    } else {
        auto record = forge::find_build(*this, spec.game, build);
        if (!record)
            throw Error(fmt::format("Forge build {} for {} has no published installer record", build, spec.game));
        installer_url = forge::installer_url_with_branch(kind, spec.game, build, record->branch);
        fetcher.fetch_one(db, fetch::Job{installer_url, record->installer_record()->hash, std::nullopt});
    }
    auto installer = fetcher.store.path_for(installer_url);
    if (!installer) throw Error("the installer is not store-carried");
    auto [profile, child] = forge::read_installer(*installer);

    // Its libraries: the profile's first, then the version's, in one batch.
    std::vector<version::Library> libraries = profile.libraries;
    libraries.insert(libraries.end(), child.libraries.begin(), child.libraries.end());
    std::vector<fetch::Job> jobs;
    for (const auto& library : libraries) {
        if (auto ref = launch::library_artifact_url(library))
            jobs.push_back(fetch::Job{std::move(ref->url), std::move(ref->sha1), ref->size});
    }
    stage(fmt::format("{} {}: fetching its libraries", word, build), 0, 1);
    fetch::Report report = fetcher.fetch_all(db, std::move(jobs), progress);
    if (!report.failures.empty()) {
        throw Error(fmt::format("{} of {}'s libraries failed, first: {}", report.failures.size(), word,
                                report.failures.front().second));
    }

    const fs::path dir = instance_dir(spec);
    const fs::path libs = dir / "libraries";
    fsutil::open_own_dirs(dir, "libraries");
    // What earlier installs checked of the copies there, so that an unchanged one is not read again.
    java::KnownHashes known = forge::checked_hashes(libs);
    forge::materialise_libraries(libraries, fetcher.store, libs, known);
    // The loader's own jars come with the installer: the whole tree when nothing is processed, else
    // every listed library it carries (the processors and the game need them; they have no URL).
    if (profile.processors.empty()) {
        forge::extract_embedded_maven(*installer, libs, libraries);
    } else {
        forge::extract_listed_maven(*installer, libs, libraries);
    }

    forge::DataMap data = forge::resolve_data(profile, "client", libs, *installer, dir / "scratch");
    if (!vanilla.downloads.client) throw Error("no client jar");
    auto client = fetcher.store.path_for(vanilla.downloads.client->url);
    if (!client) throw Error("the client jar is not store-carried");
    forge::add_install_data(data, dir, *client, *installer);

    const fs::path java = ensure_java(vanilla, install::runtime_wait_to(progress));
    const auto processors = forge::client_processors(profile);
    const uint64_t n = processors.size();
    for (uint64_t i = 0; i < n; ++i) {
        forge::Invocation run = forge::plan_processor(processors[i], data, libs);
        stage(fmt::format("running {} ({}/{})", run.main_class, i + 1, n), i, n);
        forge::run_processor(java, run, dir);
        forge::verify_outputs(run);
    }
    stage("finishing the install", n, n);

    // The record only once every processor has passed and the game has every jar it needs: a jar
    // that neither the installer, a download nor a processor gave would start the game without it.
    install::ForgeSetup setup{libs, forge::classpath_additions(data), profile.processors.empty(), installer_url, build};
    Version merged = std::move(child).merge_over(vanilla.clone(), platform);
    forge::materialise_jvm_named_libraries(merged, platform, fetcher.store, libs, known);
    const install::LoaderFiles loader{libraries, forge::processor_files(profile, data, libs)};
    if (auto missing = install::first_missing_library(fetcher.store, platform, setup, merged, loader, libs))
        throw Error(fmt::format("{} {} is incomplete: no copy of {} came with the installer, a download or a processor",
                                word, build, *missing));
    forge::keep_checked_hashes(libs, known);
    install::write_forge_setup(dir / "forge-setup.json", setup);

    fsutil::remove_tree(dir / "natives");
    launch::extract_natives(merged, fetcher.store, platform, {}, dir / "natives");
    spdlog::info("installed (kind={}, build={})", word, build);
    return merged;
}

}  // namespace launcher_lib

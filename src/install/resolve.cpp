/*
 * Turns a game id or a Spec into a launchable Version. The manifest comes through the query cache,
 * which keeps it only when it has a versions array, and locates the game's record. That record is
 * fetched into the store and copied under versions for later calls. Resolve merges a Forge,
 * OptiFine, Fabric or Quilt record over that base; list_versions and is_installed build on the
 * same manifest and resolution.
 */
#include "install/resolve.hpp"

#include "app.hpp"
#include "base/fsutil.hpp"
#include "install/loader.hpp"

namespace launcher_lib {

namespace fs = std::filesystem;
using version::Version;

namespace {

// A manifest worth keeping: JSON with a "versions" array.
bool manifest_reads(std::string_view body) {
    // A body that does not parse counts as not worth keeping rather than raising.
    try {
        auto v = json::parse(body);
        return v.is_object() && v.contains("versions") && v["versions"].is_array();
    } catch (const Error&) {
        return false;
    }
}

std::string manifest(const App& app) {
    return with_context("fetching the version manifest", [&] {
        return app.fetcher.get_query_cached(app.db, install::kManifestUrl, install::kManifestTtl, manifest_reads);
    });
}

// A text member of a JSON object, or none.
const std::string* text_member(const json::Value& v, const char* key) {
    // The pointer aims into v and lives only as long as v does.
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

Version App::vanilla_version(std::string_view id) const {
    // The id becomes a file name below, so it is checked before any path is built.
    loader::require_plain_name(id, "game version");
    const std::string name = fmt::format("{}.json", id);
    fs::path copy = root / "versions" / name;
    // The kept copy is the launcher's own: anything else at its name goes, and so does a copy that
    // does not read (cut short by a crash, say); both are fetched again below.
    if (auto bytes = fsutil::read_file_if_exists(copy, fsutil::Owner::launcher)) {
        // A copy that fails to parse falls through to a fresh fetch, which replaces it.
        try {
            return Version::parse(*bytes);
        } catch (const Error&) {
        }
    }

    auto doc = json::parse(manifest(*this));
    if (!doc.is_object() || !doc.contains("versions") || !doc["versions"].is_array()) throw Error("no versions");
    const json::Value* entry = nullptr;
    // The first entry with a matching text id wins.
    for (const auto& v : doc["versions"]) {
        const std::string* vid = text_member(v, "id");
        if (vid && *vid == id) {
            entry = &v;
            break;
        }
    }
    if (!entry) throw Error(fmt::format("{} is not a known version", id));
    const std::string* url = text_member(*entry, "url");
    if (!url) throw Error("no url");
    // The hash is set only when the entry carries one.
    fetch::Job job{*url, std::nullopt, std::nullopt, fetch::Kind::document};
    if (const std::string* sha1 = text_member(*entry, "sha1")) job.sha1 = *sha1;
    fetcher.fetch_one(db, job);
    auto stored = fetcher.store.path_for(*url);
    if (!stored) throw Error("not store-carried");
    std::string bytes = fsutil::read_file(*stored, fsutil::Owner::launcher);

    // Only bytes that read are kept, and never as a half-written file.
    Version v = Version::parse(bytes);
    // The parse comes first, so a record that throws is never kept.
    const Fd versions = fsutil::open_own_dirs(root, "versions");
    with_context(ctx_writing(copy),
                 [&] { fsutil::write_file_atomic_at(versions.get(), name, bytes, 0666, fsutil::Owner::launcher); });
    return v;
}

Version App::resolve(const Spec& spec) const {
    Version vanilla = vanilla_version(spec.game);
    // The Forge family and OptiFine read back what their installs left in the instance.
    if (spec.forge_kind()) {
        // With no recorded install, a Forge-family spec resolves to vanilla, which the install
        // then starts from.
        if (!forge_setup(spec)) return vanilla;
        return installed_forge_version(spec, vanilla);
    }
    if (spec.is_optifine()) {
        auto bytes = fsutil::read_file_if_exists(optifine_version_path(spec), fsutil::Owner::launcher);
        if (!bytes) return vanilla;
        return Version::parse(*bytes).merge_over(std::move(vanilla), platform);
    }
    Version result;
    const std::string word = spec.loader.value_or("");
    // Fabric and Quilt merge a fetched profile, with the preferred listed loader when no version
    // is named; any other word gives vanilla.
    if (word == "fabric" || word == "quilt") {
        std::string loader_version = spec.loader_version
                                         ? *spec.loader_version
                                         : loader::preferred(loader::list_loaders(*this, word == "quilt", spec.game));
        result = loader::fetch_profile(*this, word, spec.game, loader_version).merge_over(std::move(vanilla), platform);
    } else {
        result = std::move(vanilla);
    }
    // A result still naming a parent was not fully merged and is refused.
    if (result.inherits_from) {
        throw Error(fmt::format("unresolved parent {}", loader::debug_optional(result.inherits_from)));
    }
    return result;
}

namespace install {

std::vector<VersionSummary> list_versions(const App& app) {
    auto doc = json::parse(manifest(app));
    if (!doc.is_object() || !doc.contains("versions") || !doc["versions"].is_array()) {
        throw Error("no versions array");
    }
    std::vector<VersionSummary> out;
    out.reserve(doc["versions"].size());
    auto text = [](const json::Value& v, const char* key) {
        const std::string* s = text_member(v, key);
        return s ? *s : std::string();
    };
    // Missing fields become empty texts, so every manifest entry is kept.
    for (const auto& v : doc["versions"]) out.push_back({text(v, "id"), text(v, "type"), text(v, "releaseTime")});
    return out;
}

bool is_installed(const App& app, const Spec& spec) { return app.instance_ready(spec, app.resolve(spec)); }

}  // namespace install
}  // namespace launcher_lib

#include "install/pipeline.hpp"

#include <cctype>

#include "app.hpp"
#include "base/fsutil.hpp"
#include "install/forge.hpp"
#include "install/layout.hpp"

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

fetch::Report App::install(const Spec& spec, const Version& version, const fetch::ProgressFn& progress) const {
    std::vector<fetch::Job> jobs;
    // Libraries, then the client jar.
    for (auto& pair : launch::library_urls(version, platform, {})) {
        jobs.push_back(fetch::Job{std::move(pair.url), std::move(pair.sha1), std::nullopt});
    }
    if (const auto& client = version.downloads.client)
        jobs.push_back(fetch::Job{client->url, client->sha1, client->size});

    // The asset index alone, before the batch: the asset jobs come from it.
    if (!version.asset_index) throw Error("version has no assetIndex");
    const auto& index = *version.asset_index;
    fetcher.fetch_one(db, fetch::Job{index.url, index.sha1, index.size});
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

    // The instance directory and the loader stage.
    fs::path dir = instance_dir(spec);
    fsutil::create_dirs(dir);
    if (auto kind = spec.forge_kind()) {
        install_forge(spec, vanilla_version(spec.game), *kind, progress);
    } else if (spec.is_optifine()) {
        install_optifine(spec, vanilla_version(spec.game), progress);
    }

    // The shared assets, and the natives extracted anew from this version.
    fsutil::create_dirs(dir);
    launch::hydrate_assets(fetcher.store, index.id, index_bytes, root / "assets");
    std::error_code ignored;
    fs::remove_all(dir / "natives", ignored);
    launch::extract_natives(version, fetcher.store, platform, {}, dir / "natives");
    return report;
}

// ---- loader stages that arrive with their own installers ----

Version App::installed_forge_version(const Spec& spec, const Version& vanilla) const {
    std::string word = spec.loader.value_or("");
    throw Error(fmt::format("{} instances cannot be resolved yet: this build has no {} installer", word, word));
}

void App::install_forge(const Spec& spec, const Version& vanilla, forge::Kind kind,
                        const fetch::ProgressFn& progress) const {
    std::string_view word = forge::kind_word(kind);
    throw Error(fmt::format("{} instances cannot be installed yet: this build has no {} installer", word, word));
}

void App::install_optifine(const Spec& spec, const Version& vanilla, const fetch::ProgressFn& progress) const {
    throw Error("optifine instances cannot be installed yet: this build has no optifine installer");
}

}  // namespace launcher_lib

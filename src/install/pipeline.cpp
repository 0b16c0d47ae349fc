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
    // ordered_json keeps the file's order: sort the names by their bytes.
    std::vector<const std::string*> names;
    names.reserve(objects.size());
    for (auto it = objects.begin(); it != objects.end(); ++it) names.push_back(&it.key());
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : names) {
        const json::Value& entry = objects.at(*name);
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
    // 1-2: libraries, then the client jar.
    for (auto& pair : launch::library_urls(version, platform, {})) {
        jobs.push_back(fetch::Job{std::move(pair.url), std::move(pair.sha1), std::nullopt});
    }
    if (const auto& client = version.downloads.client)
        jobs.push_back(fetch::Job{client->url, client->sha1, client->size});

    // 3-5: the asset index alone, before the batch: the asset jobs come from it.
    if (!version.asset_index) throw Error("version has no assetIndex");
    const auto& index = *version.asset_index;
    fetcher.fetch_one(db, fetch::Job{index.url, index.sha1, index.size});
    auto index_path = fetcher.store.path_for(index.url);
    if (!index_path) throw Error("index not store-carried");
    std::string index_bytes = fsutil::read_file(*index_path);
    {
        auto doc = json::parse(index_bytes);
        if (!doc.is_object() || !doc.contains("objects") || !doc["objects"].is_object()) throw Error("no objects");
        // 6: asset objects.
        install::add_asset_jobs(doc["objects"], jobs);
    }

    // 7-8: one batch; any failure ends the install here, before the instance exists.
    fetch::Report report = fetcher.fetch_all(db, std::move(jobs), progress);
    if (!report.failures.empty()) return report;

    // 9-10: the instance directory and the loader stage.
    fs::path dir = instance_dir(spec);
    fsutil::create_dirs(dir);
    if (auto kind = spec.forge_kind()) {
        install_forge(spec, vanilla_version(spec.game), *kind, progress);
    } else if (spec.is_optifine()) {
        install_optifine(spec, vanilla_version(spec.game), progress);
    }

    // 11-14: the shared assets, and the natives extracted anew from this version.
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

/*
 * Reports the first library a version needs that is absent, by file tests alone: downloadable
 * libraries are looked for in the store, and with a Forge record the instance's libraries folder
 * must also hold loader jars, processor outputs, extra classpath entries and files the JVM
 * arguments name.
 */
#include "install/readiness.hpp"

#include "base/fsutil.hpp"
#include "install/layout.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::install {

std::optional<std::string> first_missing_library(const store::Store& store, const version::Platform& platform,
                                                 const std::optional<ForgeSetup>& record,
                                                 const version::Version& version, const LoaderFiles& loader,
                                                 const fs::path& instance_libraries) {
    const version::Features no_features;
    auto admitted = [&](const version::Library& lib) {
        return version::rules_allow(lib.rules, platform, no_features) && !lib.natives_only();
    };
    for (const auto& lib : version.libraries) {
        if (!admitted(lib)) continue;
        auto rel = launch::maven_path(lib.name);
        // A copy in the record's folder is enough even when the library has a download, so the
        // store is not looked at.
        if (record && rel && fsutil::regular_file_at(record->libraries / *rel)) continue;
        auto ref = launch::library_artifact_url(lib);
        // Without a download, only a record's library with a maven path must be in that folder;
        // otherwise it is passed over.
        if (!ref) {
            if (record && rel) return lib.name;
            continue;
        }
        auto file = store.path_for(ref->url);
        if (!file || !fsutil::regular_file_at(*file)) return lib.name;
    }
    // Without a record, the store checks above are the whole answer.
    if (!record) return std::nullopt;
    for (const auto& lib : loader.libraries) {
        if (!admitted(lib)) continue;
        auto rel = launch::maven_path(lib.name);
        if (rel && !fsutil::regular_file_at(record->libraries / *rel)) return lib.name;
    }
    for (const auto& file : loader.files) {
        if (!fsutil::regular_file_at(file.path)) return file.name;
    }
    for (const auto& entry : record->extra_classpath) {
        if (!fsutil::regular_file_at(entry)) return path_text(entry);
    }
    // A missing file is named by the first library, the version's before the loader's, whose maven
    // path equals it, else by its path.
    for (const auto& rel : launch::library_directory_files(version, platform, no_features)) {
        if (fsutil::regular_file_at(instance_libraries / rel)) continue;
        for (const auto* list : {&version.libraries, &loader.libraries})
            for (const auto& lib : *list)
                if (launch::maven_path(lib.name) == rel) return lib.name;
        return rel;
    }
    return std::nullopt;
}

}  // namespace launcher_lib::install

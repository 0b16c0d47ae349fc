#include "install/core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app.hpp"
#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/instances.hpp"
#include "install/forge.hpp"
#include "install/layout.hpp"

namespace fs = std::filesystem;

namespace launcher_lib {

namespace install {

namespace {

// "forge-setup.json" as the JSON layer reads it: every key required.
struct SetupFile {
    std::string libraries;
    std::vector<std::string> extra_classpath;
    bool include_client_jar = true;
    std::string installer_url;
    std::string build;

    static constexpr std::string_view json_name = "ForgeSetup";
    static constexpr auto json_fields() {
        return std::tuple{json::required("libraries", &SetupFile::libraries),
                          json::required("extra_classpath", &SetupFile::extra_classpath),
                          json::required("include_client_jar", &SetupFile::include_client_jar),
                          json::required("installer_url", &SetupFile::installer_url),
                          json::required("build", &SetupFile::build)};
    }
};

std::string path_value(const fs::path& p) {
    if (!utf8::valid(p.native())) throw Error("path contains invalid UTF-8 characters");
    return p.native();
}

std::string text_value(const std::string& s) {
    if (!utf8::valid(s)) throw Error("text contains invalid UTF-8 characters");
    return s;
}

}  // namespace

std::string forge_setup_text(const ForgeSetup& setup) {
    json::Value doc = json::Value::object();
    doc["libraries"] = path_value(setup.libraries);
    json::Value extra = json::Value::array();
    for (const auto& p : setup.extra_classpath) extra.push_back(path_value(p));
    doc["extra_classpath"] = std::move(extra);
    doc["include_client_jar"] = setup.include_client_jar;
    doc["installer_url"] = text_value(setup.installer_url);
    doc["build"] = text_value(setup.build);
    return json::dump_pretty(doc);
}

void write_forge_setup(const fs::path& path, const ForgeSetup& setup) {
    with_context([&] { return ctx_writing(path); }, [&] { fsutil::write_file_atomic(path, forge_setup_text(setup)); });
}

void mark_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    with_context([&] { return ctx_writing(path); }, [&] { fsutil::write_file_atomic(path, ""); });
}

void clear_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw last_os_error().context(ctx_removing(path));
    }
    // Durable before the install takes anything away: otherwise a crash could bring back the marker
    // over a half-changed instance.
    int fd = ::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::optional<ForgeSetup> read_forge_setup(std::string_view bytes) {
    SetupFile file;
    try {
        file = json::from_text<SetupFile>(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    // A NUL would cut the path short at every system call.
    auto usable = [](const std::string& p) { return p.find('\0') == std::string::npos; };
    if (!usable(file.libraries)) return std::nullopt;
    ForgeSetup setup;
    setup.libraries = file.libraries;
    for (const auto& p : file.extra_classpath) {
        if (!usable(p)) return std::nullopt;
        setup.extra_classpath.emplace_back(p);
    }
    setup.include_client_jar = file.include_client_jar;
    setup.installer_url = std::move(file.installer_url);
    setup.build = std::move(file.build);
    return setup;
}

}  // namespace install

namespace {

// The record in an instance directory; none for any failure.
std::optional<install::ForgeSetup> setup_in(const fs::path& dir) {
    try {
        return install::read_forge_setup(fsutil::read_file(dir / "forge-setup.json"));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> missing_library(const App& app, const std::optional<install::ForgeSetup>& record,
                                           const version::Version& version) {
    const version::Features no_features;
    for (const auto& lib : version.libraries) {
        if (!version::rules_allow(lib.rules, app.platform, no_features)) continue;
        if (lib.natives_only()) continue;
        if (record) {
            auto rel = launch::maven_path(lib.name);
            if (rel && fsutil::regular_file_at(record->libraries / *rel)) continue;
        }
        auto ref = launch::library_artifact_url(lib);
        if (!ref) continue;
        auto file = app.fetcher.store.path_for(ref->url);
        if (!file || !fsutil::regular_file_at(*file)) return lib.name;
    }
    return std::nullopt;
}

}  // namespace

fs::path App::instance_dir(const Spec& spec) const { return instances::instance_dir(*this, spec); }

fs::path App::forge_setup_path(const Spec& spec) const { return instance_dir(spec) / "forge-setup.json"; }

fs::path App::optifine_version_path(const Spec& spec) const { return instance_dir(spec) / "optifine-version.json"; }

std::optional<install::ForgeSetup> App::forge_setup(const Spec& spec) const {
    try {
        return setup_in(instance_dir(spec));
    } catch (...) {
        return std::nullopt;
    }
}

// The instance directory is looked up once: a named Spec costs a database query.
bool App::instance_ready(const Spec& spec, const version::Version& version) const {
    try {
        if (const auto& client = version.downloads.client) {
            auto jar = fetcher.store.path_for(client->url);
            if (!jar || !fsutil::regular_file_at(*jar)) return false;
        }
        fs::path dir = instance_dir(spec);
        if (!fsutil::directory_at(dir)) return false;
        // The last install of the instance ran to its end (natives and assets included).
        if (!fsutil::regular_file_at(dir / install::kInstallComplete)) return false;
        auto record = setup_in(dir);
        if (spec.forge_kind() && !record) return false;
        if (spec.is_optifine() && !fsutil::regular_file_at(dir / "optifine-version.json")) return false;
        return !missing_library(*this, record, version);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> App::first_missing_library(const Spec& spec, const version::Version& version) const {
    return missing_library(*this, forge_setup(spec), version);
}

}  // namespace launcher_lib

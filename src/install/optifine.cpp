#include "install/optifine.hpp"

#include <algorithm>
#include <set>

#include "app.hpp"
#include "download/mirror.hpp"

namespace launcher_lib::optifine {

namespace {

// A library the version model never downloads: its one artifact URL is empty.
json::Value local_library(const std::string& name) {
    json::Value lib = json::Value::object();
    lib["downloads"]["artifact"]["url"] = "";
    lib["name"] = name;
    return lib;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::string& mirror_base() {
    static const std::string base = fmt::format("https://{}", mirror::hosts::community_mirror);
    return base;
}

std::string Build::label() const { return fmt::format("{}_{}", type, patch); }
std::string Build::library_coord() const { return fmt::format("optifine:OptiFine:{}_{}", mcversion, label()); }
std::string Build::version_id() const { return fmt::format("{}-OptiFine_{}", mcversion, label()); }
std::string Build::jar_url() const {
    return fmt::format("{}/maven/com/optifine/{}/{}", mirror_base(), mcversion, filename);
}
bool Build::is_preview() const { return starts_with(filename, "preview_") || starts_with(patch, "pre"); }

void sort_builds(std::vector<Build>& builds) {
    std::stable_sort(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
        if (a.is_preview() != b.is_preview()) return !a.is_preview();
        return std::string_view(a.patch) > std::string_view(b.patch);
    });
}

std::vector<Build> list_builds(const App& app, std::string_view game) {
    std::string url = fmt::format("{}/optifine/{}", mirror_base(), game);
    std::string body = with_context([&] { return fmt::format("listing OptiFine builds for {}", game); },
                                    [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl); });
    auto builds = with_context([&] { return fmt::format("parsing the OptiFine build list for {}", game); },
                               [&] { return json::from_text<std::vector<Build>>(body); });
    sort_builds(builds);
    return builds;
}

std::vector<std::string> game_versions(const App& app) {
    std::string url = mirror_base() + "/optifine/versionlist";
    std::string body =
        with_context("listing OptiFine versions", [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl); });
    auto builds =
        with_context("parsing the OptiFine version list", [&] { return json::from_text<std::vector<Build>>(body); });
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
    libs.push_back(local_library(build.library_coord()));
    if (launchwrapper) {
        libs.push_back(local_library(fmt::format("optifine:launchwrapper-of:{}", *launchwrapper)));
    } else {
        json::Value lw = json::Value::object();
        lw["name"] = "net.minecraft:launchwrapper:1.12";
        libs.push_back(std::move(lw));
    }
    v["libraries"] = std::move(libs);
    v["mainClass"] = "net.minecraft.launchwrapper.Launch";
    return v;
}

}  // namespace launcher_lib::optifine

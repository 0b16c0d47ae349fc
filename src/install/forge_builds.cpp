/*
 * Builds the listing addresses, reads their bodies into build versions, build records and game
 * versions, and fetches them through the App's cached fetcher with kListTtl. list_builds,
 * find_build and game_versions fetch a body, then hand it to the body readers builds_from_body,
 * find_build_in, forge_game_versions_from, or neoforge_listing with add_neoforge_game_versions. A
 * Forge build counts only with a hashed installer record, so listing and lookup offer the same
 * builds. NeoForge game versions come from the version names of two repository artifacts, reduced
 * by neoforge_game_version.
 */
#include "install/forge_builds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "download/mirror.hpp"

namespace launcher_lib::forge {

const ForgeFile* ForgeBuild::installer_record() const {
    for (const auto& f : files)
        if (f.category == "installer" && f.format == "jar") return &f;
    return nullptr;
}

// A present but empty hash still counts as published here.
bool ForgeBuild::has_published_installer() const {
    const ForgeFile* f = installer_record();
    return f && f->hash;
}

std::string builds_url(Kind kind, std::string_view game) {
    // The game version is escaped as one path segment; the two kinds use different paths on the
    // same host.
    return fmt::format("https://{}/{}/{}", mirror::hosts::community_mirror,
                       kind == Kind::NeoForge ? "neoforge/list" : "forge/minecraft", http::path_segment(game));
}

std::string forge_game_versions_url() {
    return fmt::format("https://{}/forge/minecraft", mirror::hosts::community_mirror);
}

std::string neoforge_versions_url(std::string_view artifact) {
    return fmt::format("https://{}/api/maven/versions/releases/net/neoforged/{}", mirror::hosts::neoforge_maven,
                       artifact);
}

std::vector<std::string> builds_from_body(Kind kind, std::string_view body) {
    json::Value list = with_context([&] { return fmt::format("parsing the {} build list", kind_word(kind)); },
                                    [&] { return json::parse(body); });
    // A body that is not an array fails whole, unlike a single bad element.
    if (!list.is_array()) throw Error(fmt::format("the {} build list is not an array", kind_word(kind)));
    std::vector<std::string> out;
    for (const auto& element : list) {
        // A NeoForge element needs only a string "version"; no installer check applies to it.
        if (kind == Kind::NeoForge) {
            if (element.is_object()) {
                auto v = element.find("version");
                if (v != element.end() && v->is_string()) out.push_back(v->get<std::string>());
            }
            continue;
        }
        ForgeBuild build;
        try {
            build = json::from_value<ForgeBuild>(element);
        } catch (const Error&) {
            continue;  // one bad element costs only itself
        }
        if (build.has_published_installer()) out.push_back(std::move(build.version));
    }
    // The answer's last element comes first: [a, b, c] gives [c, b, a].
    std::reverse(out.begin(), out.end());
    return out;
}

std::optional<ForgeBuild> find_build_in(std::string_view game, std::string_view version, std::string_view body) {
    // Unlike builds_from_body, one unreadable element fails the whole parse here.
    auto builds = with_context([&] { return fmt::format("parsing the Forge build list for {}", game); },
                               [&] { return json::from_text<std::vector<ForgeBuild>>(body); });
    // A same-version build without a hashed installer is passed over, so a later duplicate can
    // still match.
    for (auto& b : builds)
        if (b.version == version && b.has_published_installer()) return std::move(b);
    return std::nullopt;
}

std::vector<std::string> forge_game_versions_from(std::string_view body) {
    return with_context("parsing the Forge game version list",
                        [&] { return json::from_text<std::vector<std::string>>(body); });
}

std::optional<json::Value> neoforge_listing(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void add_neoforge_game_versions(const json::Value& listing, std::set<std::string>& out) {
    if (!listing.is_object()) return;
    auto versions = listing.find("versions");
    if (versions == listing.end() || !versions->is_array()) return;
    for (const auto& v : *versions) {
        if (!v.is_string()) continue;
        // Versions of other shapes are dropped; the set keeps each game version once.
        if (auto game = neoforge_game_version(v.get_ref<const std::string&>())) out.insert(std::move(*game));
    }
}

std::optional<std::string> neoforge_game_version(std::string_view v) {
    // Old builds carry the game version as a prefix, as in "1.20.1-47.1.3", and are answered
    // before the dotted rule.
    if (v.size() >= 7 && v.substr(0, 7) == "1.20.1-") return std::string("1.20.1");
    // Everything from the first '+' or '-' is dropped: "21.1.77-beta" leaves "21.1.77".
    std::string_view base = v.substr(0, v.find_first_of("+-"));
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        size_t dot = base.find('.', start);
        pieces.push_back(base.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    for (auto p : pieces)
        if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
    bool three = pieces.size() == 3;
    size_t minimum = three ? 1 : 2;
    pieces.pop_back();
    while (pieces.size() > minimum && pieces.back() == "0") pieces.pop_back();
    std::string out = three ? "1." : "";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '.';
        out += pieces[i];
    }
    return out;
}

std::vector<std::string> list_builds(const App& app, Kind kind, std::string_view game) {
    std::string body =
        with_context([&] { return fmt::format("listing {} builds for {}", kind_word(kind), game); },
                     [&] { return app.fetcher.get_query_cached(app.db, builds_url(kind, game), kListTtl); });
    return builds_from_body(kind, body);
}

std::optional<ForgeBuild> find_build(const App& app, std::string_view game, std::string_view version) {
    std::string body =
        with_context([&] { return fmt::format("listing Forge builds for {}", game); },
                     [&] { return app.fetcher.get_query_cached(app.db, builds_url(Kind::Forge, game), kListTtl); });
    return find_build_in(game, version, body);
}

std::vector<std::string> game_versions(const App& app, Kind kind) {
    if (kind == Kind::Forge) {
        std::string body = with_context("listing Forge game versions", [&] {
            return app.fetcher.get_query_cached(app.db, forge_game_versions_url(), kListTtl);
        });
        return forge_game_versions_from(body);
    }
    std::set<std::string> games;
    // Game versions from both artifacts go into one set, so each appears once in byte order.
    for (std::string_view artifact : {"neoforge", "forge"}) {
        std::string url = neoforge_versions_url(artifact);
        // Up to three reads per artifact: a fetch error ends the loop at once, a non-JSON body
        // tries again, and a parsed body ends it.
        for (int read = 0; read < 3; ++read) {
            std::string body;
            try {
                body = app.fetcher.get_query_cached(app.db, url, kListTtl);
            } catch (const Error&) {
                break;  // an unreachable listing is given up at once
            }
            auto listing = neoforge_listing(body);
            if (!listing) continue;  // not JSON: ask again
            add_neoforge_game_versions(*listing, games);
            break;
        }
    }
    // This fails only when neither artifact yielded a version, whether through fetch errors,
    // unreadable bodies or empty listings.
    if (games.empty()) throw Error("no NeoForge versions could be read");
    return {games.begin(), games.end()};
}

}  // namespace launcher_lib::forge

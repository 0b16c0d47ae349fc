/*
 * Implements the catalogue client declared alongside it. The kind texts and folder names come from
 * one table in the order of Kind::Value, so parsing, text, folder and JSON reading all map index
 * to kind the same way. Each request address is api_url plus enc-escaped values. Search, tag lists
 * and projects each make one cached fetch_as call. The tag lists are then filtered locally by the
 * kind's text, keeping the service's order.
 */
#include "catalogue/modrinth.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "download/mirror.hpp"

namespace launcher_lib::modrinth {

namespace {

using namespace std::chrono_literals;

// Tag lists change seldom.
constexpr auto kTagTtl = 86400s;

// One row of the kind table: the text used outside the program and the folder inside an instance.
struct KindRow {
    std::string_view text;
    std::string_view folder;
};

// In the order of Kind::Value.
constexpr std::array<KindRow, 4> kKinds{{
    {"mod", "mods"},
    {"resourcepack", "resourcepacks"},
    {"shader", "shaderpacks"},
    {"datapack", "datapacks"},
}};

}  // namespace

// ---- kinds ----

std::optional<Kind> Kind::parse(std::string_view text) {
    // Linear scan where the row index becomes the Value, e.g. "shader" matches row 2 and gives
    // Kind::Shader; no match gives nullopt.
    for (size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].text == text) return Kind(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view Kind::as_str() const { return kKinds[value].text; }

std::string_view Kind::folder() const { return kKinds[value].folder; }

void json_read(json::Cursor& c, Kind& out) {
    // The four texts are passed in table order, so the index read_variant returns converts
    // straight to Kind::Value.
    size_t i = json::read_variant(c, {kKinds[0].text, kKinds[1].text, kKinds[2].text, kKinds[3].text});
    out = Kind(static_cast<Kind::Value>(i));
}

json::Value json_write(const Kind& k) { return json::Value(std::string(k.as_str())); }

// ---- builds ----

std::vector<Version> parse_versions(std::string_view body) { return json::from_text<std::vector<Version>>(body); }

Version parse_version(std::string_view body) { return json::from_text<Version>(body); }

std::vector<Version> versions_from_value(const json::Value& v) { return json::from_value<std::vector<Version>>(v); }

json::Value versions_to_value(const std::vector<Version>& versions) { return json::to_value(versions); }

// The returned pointer points into v.files and stays usable only while v and its file list are
// unchanged; it is null only when files is empty.
const VersionFile* primary_file(const Version& v) {
    auto it = std::find_if(v.files.begin(), v.files.end(), [](const VersionFile& f) { return f.primary; });
    if (it != v.files.end()) return &*it;
    return v.files.empty() ? nullptr : &v.files.front();
}

void check_id(std::string_view id) {
    // Only these two exact texts are refused; every other id, dots included, passes to enc
    // afterwards.
    if (id == "." || id == "..") throw Error(fmt::format("invalid catalogue id {}", id));
}

// ---- addresses ----

std::string api_url(std::string_view path) { return fmt::format("{}{}", mirror::hosts::modrinth_api_base, path); }

std::string enc(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Kept bytes take one character and escaped bytes three, so this is only a starting capacity.
    out.reserve(text.size() * 2);
    for (unsigned char b : text) {
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(char(b));
        } else {
            out.push_back('%');
            // High nibble then low nibble; bytes are read as unsigned char, so "a b" becomes
            // "a%20b" and a byte 0xC3 becomes "%C3".
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

std::string facets(Kind kind, std::string_view loader, std::string_view game,
                   const std::vector<std::string>& categories) {
    // Texts are written as JSON strings, so a quote or a backslash in them stays inside its facet.
    std::vector<std::vector<std::string>> groups;
    auto facet = [](std::string_view key, std::string_view value) { return fmt::format("{}:{}", key, value); };
    // The project_type group always comes first, so the filter is never an empty array.
    groups.push_back({facet("project_type", kind.as_str())});
    // Each category gets its own group, so a hit must carry every chosen category.
    for (const auto& c : categories) groups.push_back({facet("categories", c)});
    // Loader groups are added for mods only; an empty loader or "vanilla" adds none.
    if (kind == Kind::Mod && !loader.empty()) {
        if (loader == "quilt") {
            // A Quilt instance runs Fabric mods too.
            groups.push_back({"categories:quilt", "categories:fabric"});
        } else if (loader != "vanilla") {
            // Example: kind mod, loader "fabric", game "1.20.1", no categories gives
            // [["project_type:mod"],["categories:fabric"],["versions:1.20.1"]].
            groups.push_back({facet("categories", loader)});
        }
    }
    if (!game.empty()) groups.push_back({facet("versions", game)});
    return json::dump(json::to_value(groups));
}

// ---- search ----

std::string search_url(const SearchQuery& q) {
    // The whole facet JSON is escaped as one value; limit and offset are numbers and need no
    // escaping.
    return api_url(fmt::format("/search?query={}&facets={}&limit={}&offset={}&index={}", enc(q.query),
                               enc(facets(q.kind, q.loader, q.game, q.categories)), q.limit, q.offset, enc(q.index)));
}

SearchResponse search(const App& app, const SearchQuery& q) {
    return fetch_as<SearchResponse>(app, search_url(q), kQueryTtl, "modrinth search response");
}

// ---- tag lists ----

std::vector<Category> categories(const App& app, Kind kind) {
    // One cached fetch of every category, kept only where project_type equals the kind text and
    // the header is "categories".
    auto all = fetch_as<std::vector<Category>>(app, api_url("/tag/category"), kTagTtl, "modrinth category tags");
    std::vector<Category> kept;
    for (auto& c : all) {
        if (c.project_type == kind.as_str() && c.header == "categories") kept.push_back(std::move(c));
    }
    return kept;
}

std::vector<std::string> loaders(const App& app, Kind kind) {
    auto all = fetch_as<std::vector<Loader>>(app, api_url("/tag/loader"), kTagTtl, "loader tags");
    std::vector<std::string> kept;
    for (auto& l : all) {
        const auto& types = l.supported_project_types;
        // A loader is kept when its supported_project_types list contains the kind text exactly.
        if (std::find(types.begin(), types.end(), kind.as_str()) != types.end()) kept.push_back(std::move(l.name));
    }
    return kept;
}

std::vector<std::string> game_versions(const App& app) {
    auto all = fetch_as<std::vector<GameVersion>>(app, api_url("/tag/game_version"), kTagTtl, "game version tags");
    std::vector<std::string> kept;
    for (auto& v : all) {
        // Only entries whose version_type is "release" are kept.
        if (v.version_type == "release") kept.push_back(std::move(v.version));
    }
    return kept;
}

// ---- projects ----

Project project(const App& app, std::string_view id) {
    // Checked before the address is built, since enc would keep "." and "..".
    check_id(id);
    return fetch_as<Project>(app, api_url(fmt::format("/project/{}", enc(id))), kQueryTtl, "modrinth project");
}

std::vector<Project> projects(const App& app, const std::vector<std::string>& ids) {
    // An empty list returns at once, with no request.
    if (ids.empty()) return {};
    // The ids are written as a JSON array and sent escaped as the single ids value.
    std::string list = json::dump(json::to_value(ids));
    return fetch_as<std::vector<Project>>(app, api_url(fmt::format("/projects?ids={}", enc(list))), kQueryTtl,
                                          "modrinth projects");
}

}  // namespace launcher_lib::modrinth

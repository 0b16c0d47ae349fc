// The Modrinth catalogue client: content kinds, build records as the catalogue and the interface
// exchange them, request addresses (`enc`, `facets`), and the cached search, tag list and project
// queries.
//
// Every request goes through the download engine's cached metadata query; read failures carry a
// short context naming what was read, failures of the query itself pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "base/json.hpp"

namespace launcher_lib::modrinth {

// ---- content kinds ----

// What a piece of content installs as. Its text is the only form it takes outside the program.
struct Kind {
    enum Value : uint8_t { Mod, ResourcePack, Shader, Datapack };
    Value value = Mod;

    constexpr Kind() = default;
    constexpr Kind(Value v) : value(v) {}
    // The kind whose text equals `text` exactly (case-sensitive, no trimming).
    static std::optional<Kind> parse(std::string_view text);
    // "mod", "resourcepack", "shader", "datapack"
    std::string_view as_str() const;
    // The folder inside an instance: "mods", "resourcepacks", "shaderpacks", "datapacks".
    std::string_view folder() const;
    bool operator==(const Kind&) const = default;
};

// JSON form: the kind text; any other text is "unknown variant `{}`, expected one of …".
void json_read(json::Cursor& c, Kind& out);
json::Value json_write(const Kind& k);

// ---- build records ----

struct Hashes {
    std::optional<std::string> sha1;
    std::optional<std::string> sha512;  // carried, never verified
    bool operator==(const Hashes&) const = default;
    static constexpr std::string_view json_name = "Hashes";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("sha1", &Hashes::sha1), json::optional("sha512", &Hashes::sha512)};
    }
};

struct VersionFile {
    std::string url;  // the download job's URL, and so its store key
    std::string filename;
    bool primary = false;
    std::optional<uint64_t> size;
    Hashes hashes;
    bool operator==(const VersionFile&) const = default;
    static constexpr std::string_view json_name = "VersionFile";
    static constexpr auto json_fields() {
        return std::tuple{json::required("url", &VersionFile::url), json::required("filename", &VersionFile::filename),
                          json::defaulted("primary", &VersionFile::primary), json::optional("size", &VersionFile::size),
                          json::defaulted("hashes", &VersionFile::hashes)};
    }
};

struct Dependency {
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::string dependency_type;  // only "required" is followed
    bool operator==(const Dependency&) const = default;
    static constexpr std::string_view json_name = "Dependency";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("project_id", &Dependency::project_id),
                          json::optional("version_id", &Dependency::version_id),
                          json::defaulted("dependency_type", &Dependency::dependency_type)};
    }
};

// One installable build of a catalogue project (not the game version model).
struct Version {
    std::string id;
    std::string project_id;
    std::string name;
    std::string version_number;
    std::string version_type;
    std::vector<std::string> loaders;
    std::vector<std::string> game_versions;
    std::vector<Dependency> dependencies;
    std::vector<VersionFile> files;
    std::optional<std::string> date_published;  // as the catalogue wrote it, never interpreted
    // The launcher's own: the primary file already lies in the content store.
    bool offline = false;
    // The launcher's own: the kind the plan chose for this build.
    std::optional<Kind> content_kind;

    bool operator==(const Version&) const = default;
    static constexpr std::string_view json_name = "Version";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Version::id),
                          json::required("project_id", &Version::project_id),
                          json::defaulted("name", &Version::name),
                          json::defaulted("version_number", &Version::version_number),
                          json::defaulted("version_type", &Version::version_type),
                          json::defaulted("loaders", &Version::loaders),
                          json::defaulted("game_versions", &Version::game_versions),
                          json::defaulted("dependencies", &Version::dependencies),
                          json::defaulted("files", &Version::files),
                          json::optional("date_published", &Version::date_published),
                          json::defaulted("offline", &Version::offline),
                          json::optional("content_kind", &Version::content_kind)};
    }
};

// A build list answered by the catalogue (a JSON array, nothing but white space after it).
std::vector<Version> parse_versions(std::string_view body);
// One build answered by the catalogue.
Version parse_version(std::string_view body);
// The "versions" argument the interface hands back.
std::vector<Version> versions_from_value(const json::Value& v);
// Every key of every record, none as null.
json::Value versions_to_value(const std::vector<Version>& versions);

// The first file marked primary, else the first file, else none.
const VersionFile* primary_file(const Version& v);

// Refuses "." and ".." as a project, build or dependency id ("invalid catalogue id {}"): `enc`
// keeps dots, so such an id would name another endpoint of the API.
void check_id(std::string_view id);

// ---- request addresses ----

// Catalogue answers stay fresh for half an hour.
inline constexpr std::chrono::seconds kQueryTtl{1800};

// The API base address followed by `path`.
std::string api_url(std::string_view path);

// The body of `url` through the metadata cache, read as T; a body that cannot be read fails under
// `what`, a failure of the query itself passes unchanged.
template <class T>
T fetch_as(const App& app, const std::string& url, std::chrono::seconds ttl, std::string_view what) {
    std::string body = app.fetcher.get_query_cached(app.db, url, ttl);
    return with_context(std::string(what), [&] { return json::from_text<T>(body); });
}

// Percent-encoding of one value: the unreserved bytes A-Z a-z 0-9 - . _ ~ kept, every other byte %XX
// (upper-case hexadecimal).
std::string enc(std::string_view text);

// The facet filter of a search: a JSON array of groups, all of which must match.
std::string facets(Kind kind, std::string_view loader, std::string_view game,
                   const std::vector<std::string>& categories);

// ---- search ----

struct SearchHit {
    std::string project_id;
    std::string slug;
    std::string title;
    std::string description;
    std::vector<std::string> categories;
    std::string project_type;
    uint64_t downloads = 0;
    std::optional<std::string> icon_url;
    std::string author;
    uint64_t follows = 0;
    std::optional<std::string> date_modified;
    std::string client_side;
    std::string server_side;
    std::vector<std::string> display_categories;

    static constexpr std::string_view json_name = "SearchHit";
    static constexpr auto json_fields() {
        return std::tuple{json::required("project_id", &SearchHit::project_id),
                          json::required("slug", &SearchHit::slug),
                          json::required("title", &SearchHit::title),
                          json::defaulted("description", &SearchHit::description),
                          json::defaulted("categories", &SearchHit::categories),
                          json::defaulted("project_type", &SearchHit::project_type),
                          json::defaulted("downloads", &SearchHit::downloads),
                          json::optional("icon_url", &SearchHit::icon_url),
                          json::defaulted("author", &SearchHit::author),
                          json::defaulted("follows", &SearchHit::follows),
                          json::optional("date_modified", &SearchHit::date_modified),
                          json::defaulted("client_side", &SearchHit::client_side),
                          json::defaulted("server_side", &SearchHit::server_side),
                          json::defaulted("display_categories", &SearchHit::display_categories)};
    }
};

struct SearchResponse {
    std::vector<SearchHit> hits;
    uint32_t offset = 0;
    uint32_t limit = 0;
    uint64_t total_hits = 0;

    static constexpr std::string_view json_name = "SearchResponse";
    static constexpr auto json_fields() {
        return std::tuple{json::required("hits", &SearchResponse::hits),
                          json::defaulted("offset", &SearchResponse::offset),
                          json::defaulted("limit", &SearchResponse::limit),
                          json::defaulted("total_hits", &SearchResponse::total_hits)};
    }
};

struct SearchQuery {
    Kind kind;
    std::string loader;  // "vanilla" or empty: no loader group
    std::string game;    // empty: no version group
    std::string query;
    std::string index;  // sort order, sent as given
    std::vector<std::string> categories;
    uint32_t limit = 0;
    uint32_t offset = 0;
};

// The request address of a search; every key is always present.
std::string search_url(const SearchQuery& q);
// One search, cached for 30 minutes; a body that cannot be read fails with "modrinth search response".
SearchResponse search(const App& app, const SearchQuery& q);

// ---- tag lists (cached for a day, filtered per kind in the service's order) ----

struct Category {
    std::string name;
    std::string project_type;
    std::string header;
    static constexpr std::string_view json_name = "Category";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &Category::name),
                          json::required("project_type", &Category::project_type),
                          json::defaulted("header", &Category::header)};
    }
};

struct Loader {
    std::string name;
    std::vector<std::string> supported_project_types;
    static constexpr std::string_view json_name = "Loader";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &Loader::name),
                          json::defaulted("supported_project_types", &Loader::supported_project_types)};
    }
};

struct GameVersion {
    std::string version;
    std::string version_type;
    static constexpr std::string_view json_name = "GameVersion";
    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &GameVersion::version),
                          json::defaulted("version_type", &GameVersion::version_type)};
    }
};

// The categories of the kind under the "categories" header.
std::vector<Category> categories(const App& app, Kind kind);
// The names of the loaders that support the kind.
std::vector<std::string> loaders(const App& app, Kind kind);
// The released game versions.
std::vector<std::string> game_versions(const App& app);

// ---- projects ----

struct GalleryImage {
    std::string url;
    bool featured = false;
    std::optional<std::string> title;
    std::optional<std::string> description;
    int64_t ordering = 0;
    static constexpr std::string_view json_name = "GalleryImage";
    static constexpr auto json_fields() {
        return std::tuple{
            json::required("url", &GalleryImage::url), json::defaulted("featured", &GalleryImage::featured),
            json::optional("title", &GalleryImage::title), json::optional("description", &GalleryImage::description),
            json::defaulted("ordering", &GalleryImage::ordering)};
    }
};

struct Project {
    std::string id;
    std::string slug;
    std::string title;
    std::optional<std::string> icon_url;
    std::string project_type;
    std::string description;
    std::string body;
    std::vector<std::string> categories;
    std::vector<std::string> additional_categories;
    uint64_t downloads = 0;
    uint64_t followers = 0;
    std::vector<std::string> game_versions;
    std::vector<std::string> loaders;
    std::string client_side;
    std::string server_side;
    std::optional<std::string> issues_url;
    std::optional<std::string> source_url;
    std::optional<std::string> wiki_url;
    std::optional<std::string> discord_url;
    std::vector<GalleryImage> gallery;

    static constexpr std::string_view json_name = "Project";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Project::id),
                          json::defaulted("slug", &Project::slug),
                          json::required("title", &Project::title),
                          json::optional("icon_url", &Project::icon_url),
                          json::defaulted("project_type", &Project::project_type),
                          json::defaulted("description", &Project::description),
                          json::defaulted("body", &Project::body),
                          json::defaulted("categories", &Project::categories),
                          json::defaulted("additional_categories", &Project::additional_categories),
                          json::defaulted("downloads", &Project::downloads),
                          json::defaulted("followers", &Project::followers),
                          json::defaulted("game_versions", &Project::game_versions),
                          json::defaulted("loaders", &Project::loaders),
                          json::defaulted("client_side", &Project::client_side),
                          json::defaulted("server_side", &Project::server_side),
                          json::optional("issues_url", &Project::issues_url),
                          json::optional("source_url", &Project::source_url),
                          json::optional("wiki_url", &Project::wiki_url),
                          json::optional("discord_url", &Project::discord_url),
                          json::defaulted("gallery", &Project::gallery)};
    }
};

// One project, cached for 30 minutes; "modrinth project" on a body that cannot be read.
Project project(const App& app, std::string_view id);
// A batch in one request, in the order the service answers; none asked, none fetched.
// "modrinth projects" on a body that cannot be read.
std::vector<Project> projects(const App& app, const std::vector<std::string>& ids);

}  // namespace launcher_lib::modrinth

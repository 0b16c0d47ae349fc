#include "install/loader.hpp"

#include "app.hpp"
#include "base/fsutil.hpp"
#include "base/http.hpp"

namespace launcher_lib::loader {

namespace {

// The list of one service as records of type T, or the reader's message.
template <class T>
std::vector<T> read_list(std::string_view body) {
    return json::from_text<std::vector<T>>(body);
}

template <class T>
bool reads_as(std::string_view body) {
    try {
        read_list<T>(body);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// One element of a game-list answer.
struct GameVersion {
    std::string version;

    static constexpr std::string_view json_name = "GameVersion";
    static constexpr auto json_fields() { return std::tuple{json::required("version", &GameVersion::version)}; }
};

}  // namespace

std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    return fmt::format("Some({})", json::dump(json::Value(*v)));
}

std::vector<LoaderInfo> list_loaders(const App& app, bool quilt, std::string_view game) {
    std::string url = fmt::format("{}/versions/loader/{}", meta_base(quilt), http::path_segment(game));
    std::string body =
        with_context([&] { return fmt::format("listing {} loaders for {}", kind_word(quilt), game); },
                     [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl, reads_as<LoaderEntry>); });
    auto entries = with_context("parsing the loader list", [&] { return read_list<LoaderEntry>(body); });
    std::vector<LoaderInfo> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.loader));
    return out;
}

std::vector<std::string> game_versions(const App& app, bool quilt) {
    std::string url = fmt::format("{}/versions/game", meta_base(quilt));
    std::string body =
        with_context([&] { return fmt::format("listing {} game versions", kind_word(quilt)); },
                     [&] { return app.fetcher.get_query_cached(app.db, url, kListTtl, reads_as<GameVersion>); });
    auto games = with_context("parsing the game version list", [&] { return read_list<GameVersion>(body); });
    std::vector<std::string> out;
    out.reserve(games.size());
    for (auto& g : games) out.push_back(std::move(g.version));
    return out;
}

bool has_prerelease(std::string_view version) {
    // Build metadata after "+" may hold hyphens of its own; they mark no pre-release.
    version = version.substr(0, version.find('+'));
    return version.find('-') != std::string_view::npos;
}

std::string preferred(const std::vector<LoaderInfo>& loaders) {
    if (loaders.empty()) throw Error("no loader versions offered");
    for (const auto& l : loaders) {
        if (l.is_stable()) return l.version;
    }
    // A list that marks nothing stable (Quilt's has no such flag) still does not make a beta the
    // default while it offers a release.
    for (const auto& l : loaders) {
        if (!has_prerelease(l.version)) return l.version;
    }
    return loaders.front().version;
}

void require_plain_name(std::string_view text, std::string_view what) {
    if (text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
        throw Error(fmt::format("{} {} is not a plain file name", what, json::dump(json::Value(std::string(text)))));
    }
}

version::Version fetch_profile(const App& app, std::string_view kind, std::string_view game, std::string_view loader) {
    require_plain_name(game, "game version");
    require_plain_name(loader, "loader version");
    const std::string name = fmt::format("{}-{}-{}.json", kind, game, loader);
    auto file = app.root / "profiles" / name;
    // A kept copy is trusted as it is: its parent was checked when it was fetched. It is the
    // launcher's own, so anything else at its name goes and the profile is fetched again.
    if (auto kept = fsutil::read_file_if_exists(file, fsutil::Owner::launcher)) return version::Version::parse(*kept);
    std::string url = fmt::format("{}/versions/loader/{}/{}/profile/json", meta_base(kind == "quilt"),
                                  http::path_segment(game), http::path_segment(loader));
    std::string body = with_context([&] { return fmt::format("fetching {} through the mirror", url); },
                                    [&] { return app.fetcher.get_query_with_origin(url, true); });
    auto profile = version::Version::parse(body);
    if (profile.inherits_from != std::optional<std::string>(std::string(game))) {
        throw Error(fmt::format("{} profile for {} inherits from {}, not {}", kind, game,
                                debug_optional(profile.inherits_from), game));
    }
    const Fd profiles = fsutil::open_own_dirs(app.root, "profiles");
    with_context(ctx_writing(file),
                 [&] { fsutil::write_file_atomic_at(profiles.get(), name, body, 0666, fsutil::Owner::launcher); });
    return profile;
}

}  // namespace launcher_lib::loader

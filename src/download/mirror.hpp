// Mapping of upstream URLs to their mirror path (also their place in the content store), and the
// ordered download candidates of a URL.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::mirror {

// The public hosts of the services whose files are stored and mirrored. Everything that names one
// of these hosts reads it from here.
namespace hosts {
inline constexpr std::string_view version_meta = "piston-meta.mojang.com";
inline constexpr std::string_view game_data = "piston-data.mojang.com";
inline constexpr std::string_view launcher_meta = "launchermeta.mojang.com";
inline constexpr std::string_view launcher = "launcher.mojang.com";
inline constexpr std::string_view libraries = "libraries.minecraft.net";
inline constexpr std::string_view assets = "resources.download.minecraft.net";
inline constexpr std::string_view fabric_meta = "meta.fabricmc.net";
inline constexpr std::string_view fabric_maven = "maven.fabricmc.net";
inline constexpr std::string_view quilt_meta = "meta.quiltmc.org";
inline constexpr std::string_view quilt_maven = "maven.quiltmc.org";
inline constexpr std::string_view forge_maven = "maven.minecraftforge.net";
inline constexpr std::string_view forge_files = "files.minecraftforge.net";
inline constexpr std::string_view neoforge_maven = "maven.neoforged.net";
inline constexpr std::string_view modrinth_api = "api.modrinth.com";
inline constexpr std::string_view modrinth_cdn = "cdn.modrinth.com";
inline constexpr std::string_view curseforge_api = "api.curseforge.com";
inline constexpr std::string_view curseforge_cdn = "edge.forgecdn.net";
inline constexpr std::string_view community_mirror = "bmclapi2.bangbang93.com";
inline constexpr std::string_view authlib_injector = "authlib-injector.yushi.moe";

// The root of version 2 of the Modrinth API (no trailing "/"): every catalogue request is this
// base followed by a path.
inline constexpr std::string_view modrinth_api_base = "https://api.modrinth.com/v2";
static_assert(modrinth_api_base.substr(8, modrinth_api.size()) == modrinth_api);
}  // namespace hosts

// One row of the mapping: a URL on `host` whose path begins with `when` (empty: any path) maps to
// `prefix` followed by the path, with `when` cut off first when `strip` is set.
struct Route {
    std::string_view host;
    std::string_view when;
    bool strip;
    std::string_view prefix;
};

// Rows of one host are tried in order; the first whose condition holds wins.
inline constexpr std::array<Route, 23> kRoutes{{
    {hosts::version_meta, "", false, ""},
    {hosts::game_data, "", false, ""},
    {hosts::launcher_meta, "", false, ""},
    {hosts::launcher, "", false, ""},
    {hosts::libraries, "", false, "libraries/"},
    {hosts::assets, "", false, "assets/"},
    {hosts::fabric_meta, "", false, "fabric-meta/"},
    {hosts::fabric_maven, "", false, "maven/"},
    {hosts::quilt_meta, "", false, "quilt-meta/"},
    {hosts::quilt_maven, "repository/release/", true, "maven/"},
    {hosts::forge_maven, "", false, "maven/"},
    {hosts::forge_files, "maven/", false, ""},
    {hosts::neoforge_maven, "api/maven/versions/", true, "neoforge-api/"},
    {hosts::neoforge_maven, "releases/", true, "maven/"},
    {hosts::modrinth_api, "", false, "modrinth/"},
    {hosts::modrinth_cdn, "", false, "modrinth-cdn/"},
    {hosts::curseforge_api, "", false, "curseforge/"},
    {hosts::curseforge_cdn, "", false, "forgecdn/"},
    {hosts::community_mirror, "maven/com/optifine/", false, ""},
    {hosts::community_mirror, "optifine/", false, ""},
    {hosts::community_mirror, "forge/", false, ""},
    {hosts::community_mirror, "neoforge/", false, ""},
    {hosts::authlib_injector, "", false, "mirrors/authlib-injector/"},
}};

// The maker's download mirror, laid out like the store (a build setting).
#ifdef NUVRA_MIRROR_BASE
inline constexpr std::string_view kBuiltinMirrorBase = NUVRA_MIRROR_BASE;
#else
inline constexpr std::string_view kBuiltinMirrorBase = "";
#endif

// Whether a configured mirror base stands for no mirror at all: empty, or a placeholder whose host
// is under ".invalid" (a name that never resolves, as a default build ships). Such a base would only
// add a failed first attempt to every download.
bool placeholder_base(std::string_view base);

// The built-in mirror list: the build setting, or nothing when it is a placeholder (downloads then go
// straight to their origin).
std::vector<std::string> builtin_bases();

// The relative path ("/" separators) under which the store and every mirror keep the URL's resource;
// none when the URL is on no known service. Only "https://" and "http://" in lower case are taken;
// the host is compared exactly, so a port, user information or upper-case letters match nothing.
// The path keeps any query string. The result is not checked for safety (see store::safe_rel).
std::optional<std::string> mirror_path(std::string_view url);

// One download candidate: the store's own copy or a URL to request.
struct Source {
    enum class Kind { local, remote };
    Kind kind = Kind::remote;
    std::filesystem::path path;  // local: store root joined with the mirror path
    std::string url;             // remote

    static Source local(std::filesystem::path p) { return {Kind::local, std::move(p), {}}; }
    static Source remote(std::string u) { return {Kind::remote, {}, std::move(u)}; }
    bool is_local() const { return kind == Kind::local; }
    bool operator==(const Source&) const = default;
};

struct Resolver {
    std::filesystem::path store_root;
    std::vector<std::string> mirror_bases;
    // Tried before the mirror bases.
    std::vector<std::string> extra_bases;

    // In the order to try them: the store's copy, each extra base, each mirror base, the URL itself.
    // A URL without a mirror path has only itself. The local path is the root and the mirror path
    // joined as text (a leading "/" of the mirror path does not replace the root) and is not
    // filtered here: ask the store for the URL, which answers an unsafe one as absent.
    std::vector<Source> candidates(std::string_view url) const;
};

// A resolver with the built-in mirror list.
Resolver builtin_resolver(std::filesystem::path store_root);

}  // namespace launcher_lib::mirror

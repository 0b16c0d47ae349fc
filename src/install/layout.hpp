// The library and asset layout of a game version: where a library lies in a Maven repository, which
// URLs its jar and its native archive come from, the shared asset tree, and the unpacked natives.
// Plain synchronous functions; none touches the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/store.hpp"
#include "version/version.hpp"

namespace launcher_lib::launch {

// A URL to download with its expected SHA-1 and size, when known.
using DownloadRef = version::DownloadRef;

// group/artifact/version/artifact-version[-classifier].ext of a coordinate
// group:artifact:version[:classifier][@ext] ("jar" without "@"); none with fewer than three parts or
// when the path would not stay below the directory it is joined to.
inline std::optional<std::string> maven_path(std::string_view coordinate) { return version::maven_path(coordinate); }

// The library's own jar: its artifact (none for an empty URL), or without one the Maven path under
// its "url" (or the publisher's repository) after exactly one "/", with the SHA-1 and size the
// library publishes beside its name (none when it publishes none).
inline std::optional<DownloadRef> library_artifact_url(const version::Library& library) {
    return library.artifact_download();
}

// The native archive for the platform: the classifier the "natives" template names (each "${arch}"
// made "32" on x86, "64" otherwise) looked up among the library's classifiers. No Maven fallback.
inline std::optional<DownloadRef> library_natives_url(const version::Library& library,
                                                      const version::Platform& platform) {
    return library.natives_download(platform);
}

// Every download of the libraries the rules admit, in library order: a natives library gives its
// native archive, then its artifact when it has one; any other library its artifact or Maven URL.
// Not de-duplicated.
std::vector<DownloadRef> library_urls(const version::Version& version, const version::Platform& platform,
                                      const version::Features& features);

// The files below the libraries directory that the JVM arguments the rules admit name through
// "${library_directory}" (a module path "-p", a "-DlegacyClassPath"): relative paths, each once, in
// the order named. The game opens these in the instance's own libraries folder, never in the store.
std::vector<std::string> library_directory_files(const version::Version& version, const version::Platform& platform,
                                                 const version::Features& features);

// Hard-links `from` in place of whatever is the entry `name` of the directory `dir` (a link there
// is replaced, not followed): the link is made under a hidden sibling and renamed over the name.
// False when no link can be made (another file system, no hard links), with nothing changed.
bool link_replacing(const std::filesystem::path& from, int dir, const std::string& name);

struct AssetCounts {
    uint64_t linked = 0;
    uint64_t copied = 0;
    bool operator==(const AssetCounts&) const = default;
};

// Lays the asset index `id` out under `assets`: the index bytes as "indexes"/"{id}.json" (replaced),
// and every object found in the store at "assets"/h[0..2]/h as "objects"/h[0..2]/h, hard-linked or,
// where no link can be made, copied. An object that is still the store's own file, a directory at an
// object's name, and objects not in the store are left alone and not counted; any other file at an
// object's name (a copy, or the store's file from before a repair replaced it) is linked again, or
// where no link can be made, copied again once the store's file is newer than it. A folder of the
// tree that is a symbolic link ("assets" itself, "indexes", "objects" or a fan-out folder) is
// someone else's: nothing is written in it, and its objects serve as they are (a warning names
// those that are missing or whose bytes differ). Fails with "asset index has no objects" when
// "objects" is not an object; an id that is not a plain file name is refused before anything is
// written.
AssetCounts hydrate_assets(const store::Store& store, std::string_view id, std::string_view index_bytes,
                           const std::filesystem::path& assets);

// The named tree old game versions read: when the index says "virtual": true, every object also
// under its own name below assets/"virtual"/"legacy"; when it says "map_to_resources": true, below
// game_dir/"resources". Linked from the store or copied, kept and linked again as in
// hydrate_assets. The game directory's tree is the player's, who puts sounds and textures of their
// own there: whatever stands at an object's name or in the way of a folder there is kept, and only
// what is missing is laid out. A name that is not a relative path staying below the tree is skipped,
// and no folder reached through a symbolic link is written in. Answers what was linked and copied.
AssetCounts hydrate_named_assets(const store::Store& store, std::string_view index_bytes,
                                 const std::filesystem::path& assets, const std::filesystem::path& game_dir);

// Unpacks the native archives (found in the store) of the libraries the rules admit into `dir`, flat
// under each entry's own file name; a later entry of the same name wins. Entries with unsafe names,
// directories and those under the library's "extract"."exclude" prefixes (default "META-INF/") are
// skipped. Answers the number of files written. A natives archive that is not a ZIP file fails with
// "opening {}".
size_t extract_natives(const version::Version& version, const store::Store& store, const version::Platform& platform,
                       const version::Features& features, const std::filesystem::path& dir);

}  // namespace launcher_lib::launch

// The level file of a world: one gzip member holding a big-endian NBT document. Only the few keys
// the world list shows are kept; everything else is skipped as it streams past.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io.hpp"

namespace launcher_lib::nbt {

// Limits for files that come with downloaded maps.
inline constexpr int kMaxDepth = 512;                          // nested compounds and lists
inline constexpr uint64_t kMaxInflated = uint64_t(512) << 20;  // bytes the gzip data may unpack to

struct LevelData {
    std::optional<std::string> level_name;  // "Data"."LevelName"
    std::optional<std::string> version;     // "Data"."Version"."Name"
    std::optional<int64_t> last_played;     // "Data"."LastPlayed" in milliseconds, any integer width
};

// Reads the level data from gzip-compressed bytes. Anything broken makes the whole file unreadable:
// not gzip, damaged or cut data, a root that is not a compound, a known key twice ("duplicate field
// `{}`"), a "Version" without "Name" ("missing field `{}`"), a known key of another type, or a
// limit passed.
LevelData read_level(io::ByteReader& gzip_bytes);
// The same from a file, which must be a regular file (a pipe never blocks the caller).
LevelData read_level_file(const std::filesystem::path& path);

}  // namespace launcher_lib::nbt

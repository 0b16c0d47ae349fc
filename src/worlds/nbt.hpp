// The level file of a world: one gzip member holding a big-endian NBT document. Only the few keys
// the world list shows are kept; everything else is skipped as it streams past.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io.hpp"

namespace launcher_lib::nbt {

// What one level file may take; a file past any of them is unreadable. The world list reads level
// files on the main thread, so the defaults keep the worst file within a few tens of milliseconds,
// while a real level.dat (a few KiB, a heavily modded one a few MiB) stays well inside them.
struct Limits {
    uint64_t max_inflated = uint64_t(4) << 20;  // bytes the gzip data may unpack to
    uint64_t max_list = uint64_t(1) << 20;      // elements of one list (arrays are bounded by bytes only)
    int max_depth = 512;                        // nested compounds and lists
};

struct LevelData {
    std::optional<std::string> level_name;  // "Data"."LevelName"
    std::optional<std::string> version;     // "Data"."Version"."Name"
    std::optional<int64_t> last_played;     // "Data"."LastPlayed" in milliseconds, any integer width
};

// Reads the level data from gzip-compressed bytes. Anything broken makes the whole file unreadable:
// not gzip, damaged or cut data, a root that is not a compound, a known key twice ("duplicate field
// `{}`"), a "Version" without "Name" ("missing field `{}`"), a known key of another type, or a
// limit passed. The gzip data may be only a little longer than what it unpacks to, so padding that
// unpacks to nothing (empty blocks, a long header) is given up on as well.
LevelData read_level(io::ByteReader& gzip_bytes, const Limits& limits = {});
// The same from a file, which must be a regular file (a pipe never blocks the caller).
LevelData read_level_file(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace launcher_lib::nbt

// Shared pieces of the world tests: an instance with worlds on disk, and level files written by a
// small NBT writer (gzip through zlib).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "core/db.hpp"
#include "core/instances.hpp"
#include "testutil.hpp"

namespace worlds_test {

namespace fs = std::filesystem;

// Big-endian NBT, written by hand: tags are appended in document order.
class Nbt {
  public:
    Nbt& tag(uint8_t type, std::string_view name) {
        byte(type);
        str(name);
        return *this;
    }
    Nbt& compound(std::string_view name) { return tag(10, name); }
    Nbt& end() { return byte(0); }
    Nbt& string(std::string_view name, std::string_view value) { return tag(8, name).str(value); }
    Nbt& i8(std::string_view name, int8_t v) { return tag(1, name).be(uint8_t(v), 1); }
    Nbt& i16(std::string_view name, int16_t v) { return tag(2, name).be(uint16_t(v), 2); }
    Nbt& i32(std::string_view name, int32_t v) { return tag(3, name).be(uint32_t(v), 4); }
    Nbt& i64(std::string_view name, int64_t v) { return tag(4, name).be(uint64_t(v), 8); }
    Nbt& f64(std::string_view name, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return tag(6, name).be(bits, 8);
    }
    Nbt& byte(uint8_t b) {
        bytes.push_back(char(b));
        return *this;
    }
    Nbt& be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(char((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Nbt& str(std::string_view s) {
        be(s.size(), 2);
        bytes.append(s);
        return *this;
    }
    Nbt& raw(std::string_view s) {
        bytes.append(s);
        return *this;
    }
    std::string bytes;
};

// A whole level file: root compound "" with Data { LevelName, Version { Name }, LastPlayed } as given.
inline std::string level(std::optional<std::string> name, std::optional<std::string> version,
                         std::optional<int64_t> last_played) {
    Nbt n;
    n.compound("").compound("Data").i32("DataVersion", 3700);
    if (name) n.string("LevelName", *name);
    if (version) n.compound("Version").i32("Id", 1).string("Name", *version).end();
    if (last_played) n.i64("LastPlayed", *last_played);
    n.end().end();
    return n.bytes;
}

inline std::string gzip(std::string_view raw) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A launcher over a fresh data root with one instance on `game`.
struct Instance {
    testutil::TempDir tmp;
    std::shared_ptr<launcher_lib::commands::Launcher> launcher = std::make_shared<launcher_lib::commands::Launcher>();
    int64_t id = 0;
    fs::path dir;

    explicit Instance(const std::string& game = "1.21") {
        using namespace launcher_lib;
        launcher->app = App::create(tmp / "root", {});
        auto made = db::locked(launcher->app->db, [&](db::Connection& conn) {
            return instances::create(conn, "Worlds", game, "vanilla", std::nullopt, 1);
        });
        id = made.id;
        dir = instances::instance_dir(launcher->app->root, made);
    }
    fs::path saves() const { return dir / "saves"; }
    fs::path world(const std::string& name) const { return saves() / name; }
    // A world folder with a level.dat (gzip) of the given data.
    fs::path make_world(const std::string& folder, const std::string& level_bytes = gzip(level("W", "1.21", 0))) {
        testutil::write_file(world(folder) / "level.dat", level_bytes);
        return world(folder);
    }
};

}  // namespace worlds_test

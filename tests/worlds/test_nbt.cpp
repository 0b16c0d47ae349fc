#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "base/io.hpp"
#include "fixture.hpp"
#include "worlds/nbt.hpp"

using namespace launcher_lib;
using testutil::error_text;
using worlds_test::gzip;
using worlds_test::level;
using worlds_test::Nbt;
namespace fs = std::filesystem;

namespace {

nbt::LevelData read(std::string_view gz) {
    io::MemoryReader in(gz);
    return nbt::read_level(in);
}
std::string read_error(std::string_view gz) {
    return error_text([&] { read(gz); });
}
// A level document whose Data holds `data_body` (tags, without the closing end).
std::string with_data(const std::string& data_body) {
    Nbt n;
    n.compound("").compound("Data").raw(data_body).end().end();
    return gzip(n.bytes);
}

// Peak resident memory of this process, in bytes, since the last reset.
int64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}
bool reset_peak_rss() { return std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false; }

}  // namespace

TEST(LevelFile, KeepsTheFourKeysAndSkipsEverythingElse) {
    Nbt n;
    n.compound("root name ignored").i32("Before", 1).compound("Data");
    n.tag(9, "Players").byte(10).be(2, 4).i8("a", 1).end().string("b", "x").end();  // list of 2 compounds
    n.tag(7, "Bytes").be(3, 4).raw("abc").tag(11, "Ints").be(2, 4).be(1, 4).be(2, 4);
    n.tag(12, "Longs").be(1, 8 / 2).be(0, 8).f64("Time", 1.5).tag(5, "F").be(0, 4);
    n.compound("Version").i32("Id", 3700).string("Name", "1.20.4").i8("Snapshot", 0).end();
    n.compound("Deep").compound("LevelName").end().string("LastPlayed", "not here").end();
    n.string("LevelName", std::string("A \xC0\x80 world \xED\xA0\xBD\xED\xB8\x80", 17));
    n.i64("LastPlayed", 1700000000123).end();
    n.tag(9, "Empty").byte(0).be(0, 4).end();
    auto d = read(gzip(n.bytes));
    EXPECT_EQ(d.level_name, std::string("A \0 world \xF0\x9F\x98\x80", 14));
    EXPECT_EQ(d.version, "1.20.4");
    EXPECT_EQ(d.last_played, 1700000000123);
}

TEST(LevelFile, LastPlayedOfAnyIntegerWidth) {
    Nbt b, s, i, l;
    EXPECT_EQ(read(with_data(b.i8("LastPlayed", -5).bytes)).last_played, -5);
    EXPECT_EQ(read(with_data(s.i16("LastPlayed", -300).bytes)).last_played, -300);
    EXPECT_EQ(read(with_data(i.i32("LastPlayed", -1500).bytes)).last_played, -1500);
    EXPECT_EQ(read(with_data(l.i64("LastPlayed", INT64_MIN).bytes)).last_played, INT64_MIN);
    // No Data at all is readable and empty.
    Nbt none;
    auto d = read(gzip(none.compound("").i32("x", 1).end().bytes));
    EXPECT_FALSE(d.level_name || d.version || d.last_played);
}

TEST(LevelFile, WhatMakesTheWholeFileUnreadable) {
    struct Case {
        std::string what;
        std::string gz;
        std::string error;
    };
    const std::string ok = level("W", "1.21", 5);
    const auto data = [](auto build) {
        Nbt n;
        build(n);
        return with_data(n.bytes);
    };
    const Case cases[] = {
        {"plain NBT", ok, "invalid gzip data: incorrect header check"},
        {"cut gzip", gzip(ok).substr(0, 20), "the level file ends too early"},
        {"cut NBT", gzip(ok.substr(0, ok.size() - 3)), "the level file ends too early"},
        {"root list", gzip(Nbt().tag(9, "").byte(1).be(0, 4).bytes), "the root tag is not a compound"},
        {"version without name",
         data([](Nbt& n) { n.string("LevelName", "W").compound("Version").i32("Id", 1).end(); }),
         "missing field `Name`"},
        {"name twice", data([](Nbt& n) { n.string("LevelName", "a").string("LevelName", "b"); }),
         "duplicate field `LevelName`"},
        {"version name twice",
         data([](Nbt& n) { n.compound("Version").string("Name", "a").string("Name", "b").end(); }),
         "duplicate field `Name`"},
        {"last played twice", data([](Nbt& n) { n.i32("LastPlayed", 1).i64("LastPlayed", 2); }),
         "duplicate field `LastPlayed`"},
        {"data twice", gzip(Nbt().compound("").compound("Data").end().compound("Data").end().end().bytes),
         "duplicate field `Data`"},
        {"last played text", data([](Nbt& n) { n.string("LastPlayed", "1"); }), "invalid type for field `LastPlayed`"},
        {"last played double", data([](Nbt& n) { n.f64("LastPlayed", 1); }), "invalid type for field `LastPlayed`"},
        {"level name number", data([](Nbt& n) { n.i32("LevelName", 1); }), "invalid type for field `LevelName`"},
        {"level name compound", data([](Nbt& n) { n.compound("LevelName").end(); }),
         "invalid type for field `LevelName`"},
        {"version text", data([](Nbt& n) { n.string("Version", "1.21"); }), "invalid type for field `Version`"},
        {"version list", data([](Nbt& n) { n.tag(9, "Version").byte(8).be(0, 4); }),
         "invalid type for field `Version`"},
        {"version name number", data([](Nbt& n) { n.compound("Version").i32("Name", 1).end(); }),
         "invalid type for field `Name`"},
        {"data text", gzip(Nbt().compound("").string("Data", "x").end().bytes), "invalid type for field `Data`"},
        {"data number", gzip(Nbt().compound("").i64("Data", 1).end().bytes), "invalid type for field `Data`"},
        {"unknown tag", data([](Nbt& n) { n.tag(13, "x"); }), "unknown tag type 13"},
        {"negative array", data([](Nbt& n) { n.tag(7, "x").be(uint32_t(-1), 4); }), "a negative length"},
        {"list of end tags", data([](Nbt& n) { n.tag(9, "x").byte(0).be(3, 4); }), "a list of end tags"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.gz), c.error) << c.what;
}

TEST(LevelFile, HostileFilesFailFastInBoundedMemory) {
    // 10,000 nested compounds, and as many nested lists.
    Nbt deep_c, deep_l;
    deep_c.compound("").compound("Other");
    for (int i = 0; i < 10000; ++i) deep_c.compound("c");
    deep_l.compound("").tag(9, "Other");
    for (int i = 0; i < 10000; ++i) deep_l.byte(9).be(1, 4);
    // Declared lengths far past what the file can hold: a 2 GiB byte string, a 2^31 - 1 element list.
    Nbt big_bytes, big_list;
    big_bytes.compound("").compound("Data").string("LevelName", "W").tag(7, "Blob").be(0x7FFFFFFF, 4).raw("xyz");
    big_list.compound("").tag(9, "List").byte(10).be(0x7FFFFFFF, 4).end();
    // A bomb of a few hundred KiB: a 511 MiB array of zeros (within the limit), then tags with long
    // names until the limit is passed.
    std::string bomb;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string chunk(1 << 20, '\0'), out(1 << 16, '\0');
        auto feed = [&](std::string_view in, int flush) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = uInt(in.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = uInt(out.size());
                deflate(&z, flush);
                bomb.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        };
        feed(Nbt().compound("").compound("Data").bytes, Z_NO_FLUSH);
        feed(Nbt().tag(7, "Zeros").be(511 << 20, 4).bytes, Z_NO_FLUSH);
        for (int i = 0; i < 511; ++i) feed(chunk, Z_NO_FLUSH);
        for (int i = 0; i < 40; ++i) feed(Nbt().tag(1, std::string(60000, 'n')).byte(1).bytes, Z_NO_FLUSH);
        feed(Nbt().string("LevelName", "bomb").end().end().bytes, Z_FINISH);
        deflateEnd(&z);
    }
    ASSERT_LT(bomb.size(), 4u << 20);

    const bool measured = reset_peak_rss();
    EXPECT_EQ(read_error(gzip(deep_c.bytes)), "the level file nests too deeply");
    EXPECT_EQ(read_error(gzip(deep_l.bytes)), "the level file nests too deeply");
    EXPECT_EQ(read_error(gzip(big_bytes.bytes)), "a length runs past the end of the level file");
    EXPECT_EQ(read_error(gzip(big_list.bytes)), "a length runs past the end of the level file");
    EXPECT_EQ(read_error(bomb), "the level file unpacks to more than 512 MiB");
    if (measured) {
        EXPECT_LT(peak_rss(), 96 << 20);
    }
}

TEST(LevelFile, FromDiskOnlyARegularFile) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "level.dat", gzip(level("Disk", "1.21", 7)));
    EXPECT_EQ(nbt::read_level_file(tmp / "level.dat").level_name, "Disk");
    fs::create_directories(tmp / "dir");
    EXPECT_EQ(error_text([&] { nbt::read_level_file(tmp / "dir"); }),
              fmt::format("{} is not a file", (tmp / "dir").string()));
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_text([&] { nbt::read_level_file(tmp / "fifo"); }),
              fmt::format("{} is not a file", (tmp / "fifo").string()));
}

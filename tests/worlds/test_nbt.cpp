/*
 * Tests nbt::read_level on gzip-compressed NBT level documents, which are built byte by byte with
 * the fixture's Nbt builder and read through io::MemoryReader. The tests check the level_name,
 * version and last_played it returns, and the exact error text for each malformed input. They also
 * check the bounds that nbt::Limits puts on inflated size and list length. Some streams are
 * deflated by hand with zlib to control their block layout. On Linux, peak memory is read from
 * /proc to show that hostile files are refused without large allocations.
 */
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

// Reads with the default limits; any failure propagates as the thrown error.
nbt::LevelData read(std::string_view gz) {
    io::MemoryReader in(gz);
    return nbt::read_level(in);
}
// Captures the text of the error that read throws, so a case can compare it with an exact message.
std::string read_error(std::string_view gz) {
    return error_text([&] { read(gz); });
}
// A level document whose Data holds `data_body` (tags, without the closing end).
std::string with_data(const std::string& data_body) {
    // Builds a root compound named "" around a Data compound, splices the caller's tags in raw,
    // then closes Data and the root with two end tags.
    Nbt n;
    n.compound("").compound("Data").raw(data_body).end().end();
    return gzip(n.bytes);
}

// Peak resident memory of this process, in bytes, since the last reset.
int64_t peak_rss() {
    // VmHWM is reported in kB, so the value is scaled by 1024; stoll skips the leading blanks and
    // stops at " kB". Returns -1 when no such line exists.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}
// Writing "5" to clear_refs resets the peak counter on Linux; the result says whether that worked,
// so the memory check can be skipped where it cannot.
bool reset_peak_rss() { return std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false; }

}  // namespace

// Data is full of tag types to skip, and same-named keys sit deeper and in the root; only the
// direct children of Data may set the result.
TEST(LevelFile, KeepsTheFourKeysAndSkipsEverythingElse) {
    Nbt n;
    n.compound("root name ignored").i32("Before", 1).compound("Data");
    // A list of type 10 with a 4-byte big-endian count of 2, followed by two compound payloads,
    // each closed by its own end tag.
    n.tag(9, "Players").byte(10).be(2, 4).i8("a", 1).end().string("b", "x").end();  // list of 2 compounds
    // A byte array of 3 bytes, then an int array (type 11) holding the two ints 1 and 2.
    n.tag(7, "Bytes").be(3, 4).raw("abc").tag(11, "Ints").be(2, 4).be(1, 4).be(2, 4);
    // A long array whose 4-byte count is 1 and whose single element is 8 zero bytes, then a double
    // and a 4-byte float payload.
    n.tag(12, "Longs").be(1, 8 / 2).be(0, 8).f64("Time", 1.5).tag(5, "F").be(0, 4);
    n.compound("Version").i32("Id", 3700).string("Name", "1.20.4").i8("Snapshot", 0).end();
    // A LevelName compound and a string LastPlayed nested one level down must not raise type
    // errors or replace the real values.
    n.compound("Deep").compound("LevelName").end().string("LastPlayed", "not here").end();
    // The name is in NBT's modified UTF-8: C0 80 becomes a NUL byte and the six-byte surrogate
    // pair becomes one four-byte sequence, so the 17 input bytes come out as the 14 expected.
    n.string("LevelName", std::string("A \xC0\x80 world \xED\xA0\xBD\xED\xB8\x80", 17));
    n.i64("LastPlayed", 1700000000123).end();
    // An end-typed list with a count of 0 is accepted; the same list with a count of 3 is refused
    // in the next test.
    n.tag(9, "Empty").byte(0).be(0, 4).end();
    auto d = read(gzip(n.bytes));
    EXPECT_EQ(d.level_name, std::string("A \0 world \xF0\x9F\x98\x80", 14));
    EXPECT_EQ(d.version, "1.20.4");
    EXPECT_EQ(d.last_played, 1700000000123);
}

// Each integer width is sign-extended into last_played, down to INT64_MIN.
TEST(LevelFile, LastPlayedOfAnyIntegerWidth) {
    Nbt b, s, i, l;
    EXPECT_EQ(read(with_data(b.i8("LastPlayed", -5).bytes)).last_played, -5);
    EXPECT_EQ(read(with_data(s.i16("LastPlayed", -300).bytes)).last_played, -300);
    EXPECT_EQ(read(with_data(i.i32("LastPlayed", -1500).bytes)).last_played, -1500);
    EXPECT_EQ(read(with_data(l.i64("LastPlayed", INT64_MIN).bytes)).last_played, INT64_MIN);
    // No Data at all is readable and empty.
    Nbt none;
    // A root with no Data compound is not an error; every field simply stays unset.
    auto d = read(gzip(none.compound("").i32("x", 1).end().bytes));
    EXPECT_FALSE(d.level_name || d.version || d.last_played);
}

TEST(LevelFile, WhatMakesTheWholeFileUnreadable) {
    struct Case {
        std::string what;
        std::string gz;
        std::string error;
    };
    // level returns uncompressed NBT, which is why the first case, fed as is, fails the gzip
    // header check.
    const std::string ok = level("W", "1.21", 5);
    // Wraps whatever tags the case builds into a Data compound.
    const auto data = [](auto build) {
        Nbt n;
        build(n);
        return with_data(n.bytes);
    };
    // Keeping 20 bytes of gzip cuts inside the deflate data; a count of 0xFFFFFFFF is read as
    // signed -1; tag type 13 is past the known range.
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
    // The case's description labels any failure.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.gz), c.error) << c.what;
}

TEST(LevelFile, HostileFilesFailFastInBoundedMemory) {
    // 10,000 nested compounds, and as many nested lists.
    Nbt deep_c, deep_l;
    // The 10,000 compounds are never closed, so the depth check has to fire before the input runs
    // out; otherwise the error would be "ends too early".
    deep_c.compound("").compound("Other");
    for (int i = 0; i < 10000; ++i) deep_c.compound("c");
    deep_l.compound("").tag(9, "Other");
    // Each level is a list whose single element is another list header.
    for (int i = 0; i < 10000; ++i) deep_l.byte(9).be(1, 4);
    // Declared lengths far past what the file can hold: a 2 GiB byte string, a 2^31 - 1 element list.
    Nbt big_bytes, big_list;
    // Only 3 of the 0x7FFFFFFF declared bytes follow, so the reader must notice the overrun
    // instead of allocating 2 GiB.
    big_bytes.compound("").compound("Data").string("LevelName", "W").tag(7, "Blob").be(0x7FFFFFFF, 4).raw("xyz");
    big_list.compound("").tag(9, "List").byte(10).be(0x7FFFFFFF, 4).end();
    // A bomb of a few KiB: an array of zeros 1 MiB short of the limit, then tags with long names until
    // the limit is passed.
    const uint64_t limit = nbt::Limits{}.max_inflated;
    std::string bomb;
    {
        // A window size of 16 + MAX_WBITS makes deflate write a gzip wrapper rather than a zlib
        // one.
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string chunk(1 << 20, '\0'), out(1 << 16, '\0');
        // Runs deflate until a pass leaves output space unused, which means all pending output for
        // this input has been appended.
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
        // For a limit of L MiB, the array declares L−1 MiB and the L−1 one-MiB chunks of zeros
        // below fill it exactly.
        feed(Nbt().tag(7, "Zeros").be(limit - (1 << 20), 4).bytes, Z_NO_FLUSH);
        for (uint64_t i = 0; i < (limit >> 20) - 1; ++i) feed(chunk, Z_NO_FLUSH);
        // Each tag inflates to 60,004 bytes (a type byte, a 2-byte name length, the name and its
        // payload), so roughly the 18th tag carries the stream past the limit.
        for (int i = 0; i < 40; ++i) feed(Nbt().tag(1, std::string(60000, 'n')).byte(1).bytes, Z_NO_FLUSH);
        feed(Nbt().string("LevelName", "bomb").end().end().bytes, Z_FINISH);
        deflateEnd(&z);
    }
    // The compressed input stays under 4 MiB, so the refusal has to come from counting inflated
    // bytes.
    ASSERT_LT(bomb.size(), 4u << 20);

    // Resetting before the reads makes the peak reflect only them.
    const bool measured = reset_peak_rss();
    EXPECT_EQ(read_error(gzip(deep_c.bytes)), "the level file nests too deeply");
    EXPECT_EQ(read_error(gzip(deep_l.bytes)), "the level file nests too deeply");
    EXPECT_EQ(read_error(gzip(big_bytes.bytes)), "a length runs past the end of the level file");
    EXPECT_EQ(read_error(gzip(big_list.bytes)), "a length runs past the end of the level file");
    EXPECT_EQ(read_error(bomb), fmt::format("the level file unpacks to more than {} MiB", limit >> 20));
    if (measured) {
        // Staying under 96 MiB shows that neither the inflated data nor any declared length is
        // held in memory.
        EXPECT_LT(peak_rss(), 96 << 20);
    }
}

namespace {

// A level file whose Data holds a list of `n` elements of type `element`, each the payload `one`,
// and then the name "L".
std::string with_list(uint8_t element, uint32_t n, std::string_view one) {
    // The LevelName "L" comes after the list, so a clean read proves the whole list was skipped.
    Nbt list;
    list.tag(9, "Long").byte(element).be(n, 4);
    for (uint32_t i = 0; i < n; ++i) list.raw(one);
    return with_data(list.bytes + Nbt().string("LevelName", "L").bytes);
}

// When nothing throws, the read must also have found "L", so the cases listed as passing did parse
// past the list.
std::string read_error(std::string_view gz, const nbt::Limits& limits) {
    return error_text([&] {
        io::MemoryReader in(gz);
        EXPECT_EQ(nbt::read_level(in, limits).level_name, "L");
    });
}

}  // namespace

TEST(LevelFile, LongListsAndLargeFilesAreGivenUpOn) {
    // Small limits make the boundaries cheap to reach: 64 KiB inflated and 1000 list elements.
    const nbt::Limits small{.max_inflated = 64 << 10, .max_list = 1000};
    const std::string nul(1, '\0');
    const std::string too_long = "a list holds more than 1000 elements";
    Nbt empty_list, int_list, named;
    // The payload of a list of type 0 with a count of 0, used as an element in a list of lists.
    empty_list.byte(0).be(0, 4);
    // An inner list of 1001 ints: the element limit applies to nested lists as well.
    int_list.byte(3).be(1001, 4).raw(std::string(1001 * 4, 'i'));
    named.i32("K", 1).end();
    Nbt small_entries;  // 100 empty compounds with empty names
    // Each empty unnamed compound takes 4 bytes, and the final end makes 401 bytes; 1000 of them
    // are about 401,000 bytes, far beyond 65,536.
    for (int i = 0; i < 100; ++i) small_entries.compound("").end();
    small_entries.end();
    struct Case {
        std::string what;
        std::string gz;
        std::string error;
    };
    // 1000 elements pass and 1001 fail for each element type; the int array of 5000 is not counted
    // as a list; the 70 KiB array declares more than the limit but carries no bytes.
    const Case cases[] = {
        {"bytes at the limit", with_list(1, 1000, "b"), std::string(testutil::kNoError)},
        {"bytes past it", with_list(1, 1001, "b"), too_long},
        {"longs past it", with_list(4, 1001, std::string(8, 'l')), too_long},
        {"compounds at the limit", with_list(10, 1000, nul), std::string(testutil::kNoError)},
        {"compounds past it", with_list(10, 1001, named.bytes), too_long},
        {"strings past it", with_list(8, 1001, std::string(2, '\0')), too_long},
        {"empty lists past it", with_list(9, 1001, empty_list.bytes), too_long},
        {"an inner list past it", with_list(9, 2, int_list.bytes), too_long},
        {"an array is no list",
         with_data(Nbt().tag(11, "A").be(5000, 4).raw(std::string(20000, 'a')).bytes +
                   Nbt().string("LevelName", "L").bytes),
         std::string(testutil::kNoError)},
        {"compounds that unpack past the limit", with_list(10, 1000, small_entries.bytes),
         "the level file unpacks to more than 64 KiB"},
        {"a string past the limit", with_list(8, 1000, Nbt().str(std::string(100, 's')).bytes),
         "a length runs past the end of the level file"},
        {"an array longer than the limit", with_data(Nbt().tag(7, "A").be(70 << 10, 4).bytes),
         "a length runs past the end of the level file"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.gz, small), c.error) << c.what;

    // With the limits of the world list: a long list is refused, whatever it holds.
    const uint64_t most = nbt::Limits{}.max_list;
    // With the default limits, one element past max_list fails the same way whether the elements
    // are single bytes or empty compounds (one end byte each).
    EXPECT_EQ(read_error(with_list(1, uint32_t(most), "b"), {}), testutil::kNoError);
    EXPECT_EQ(read_error(with_list(1, uint32_t(most + 1), "b"), {}),
              fmt::format("a list holds more than {} elements", most));
    EXPECT_EQ(read_error(with_list(10, uint32_t(most + 1), nul), {}),
              fmt::format("a list holds more than {} elements", most));
}

// Inflates to more than 3 MiB with a 60,000-element list and must still read with the default
// limits.
TEST(LevelFile, ARealLevelFileOfAFewMegabytesReads) {
    // A heavily modded world: a registry of 60,000 named ids and a 1 MiB blob.
    Nbt n;
    n.compound("").compound("Data").compound("fml").tag(9, "ItemData").byte(10).be(60000, 4);
    for (int i = 0; i < 60000; ++i) n.string("K", fmt::format("somemod:item_number_{}", i)).i32("V", i).end();
    // This end closes fml; the list itself has no closing tag.
    n.end().tag(7, "Blob").be(1 << 20, 4).raw(std::string(1 << 20, 'x'));
    n.string("LevelName", "Modded").compound("Version").string("Name", "1.12.2").end().i64("LastPlayed", 5);
    n.end().end();
    ASSERT_GT(n.bytes.size(), 3u << 20);
    auto d = read(gzip(n.bytes));
    EXPECT_EQ(d.level_name, "Modded");
    EXPECT_EQ(d.version, "1.12.2");
    EXPECT_EQ(d.last_played, 5);
}

TEST(LevelFile, GzipPaddingThatUnpacksToNothingIsGivenUpOn) {
    // Empty stored blocks between two halves of a good document: each costs five bytes and yields
    // nothing.
    const std::string doc = level("Padded", "1.21", 5);
    // Sync-flushes the first 10 bytes so the stream is byte-aligned, inserts `blocks` empty 5-byte
    // stored blocks, then finishes with the rest of the document.
    auto padded = [&](size_t blocks) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out;
        auto feed = [&](std::string_view in, int flush) {
            std::string buf(1 << 16, '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = uInt(in.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(buf.data());
                z.avail_out = uInt(buf.size());
                deflate(&z, flush);
                out.append(buf.data(), buf.size() - z.avail_out);
            } while (z.avail_out == 0);
        };
        feed(std::string_view(doc).substr(0, 10), Z_SYNC_FLUSH);
        for (size_t i = 0; i < blocks; ++i) out += std::string("\x00\x00\x00\xff\xff", 5);
        feed(std::string_view(doc).substr(10), Z_FINISH);
        deflateEnd(&z);
        return out;
    };
    // 100 blocks (500 bytes that yield nothing) are tolerated; 20,000 (100,000 bytes) are refused.
    EXPECT_EQ(read(padded(100)).level_name, "Padded");
    EXPECT_EQ(read_error(padded(20000)), "the level file's gzip data is far longer than what it unpacks to");
}

// A named pipe with no writer is also refused with "is not a file", and the call returns that
// error rather than waiting on the pipe.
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

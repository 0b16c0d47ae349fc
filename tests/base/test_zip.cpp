/*
 * Tests the ZIP reader on archives built byte by byte here, on archives written by python3's
 * zipfile and by 7-Zip, and on hand-made Deflate64 bit streams. build_zip lays out local headers,
 * the central directory and the end records, optionally after a prefix and with Zip64 fields. Its
 * Item.raw lets a test store compressed bytes that disagree with the recorded size and CRC-32,
 * which is how the corruption cases are made. Deflate64Writer produces streams with lengths and
 * distances 7-Zip does not emit, and FailingSource injects a read error partway through an entry.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "base/zip.hpp"
#include "testutil.hpp"
#include "version/version.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// Returns `data` compressed as ZIP method `method` stores it: 0 unchanged, 8 as raw Deflate
// (negative window bits leave out the zlib header and trailer), 12 with bzip2, 93 with zstd and 95
// as an XZ stream; any other method records a test failure and returns an empty string. Each
// buffer is sized to a worst case first, then cut to the length actually written.
std::string compress(uint16_t method, const std::string& data) {
    switch (method) {
        case 0:
            return data;
        case 8: {
            z_stream z{};
            deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            std::string out(deflateBound(&z, data.size()), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = uInt(data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, Z_FINISH);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        }
        case 12: {
            std::string out(data.size() + data.size() / 100 + 600, '\0');
            unsigned len = unsigned(out.size());
            BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0);
            out.resize(len);
            return out;
        }
        case 93: {
            std::string out(ZSTD_compressBound(data.size()), '\0');
            out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
            return out;
        }
        case 95: {
            std::string out(lzma_stream_buffer_bound(data.size()), '\0');
            size_t pos = 0;
            lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                    data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
            out.resize(pos);
            return out;
        }
    }
    ADD_FAILURE() << "no compressor for method " << method;
    return {};
}

// Little-endian writers; put32 and put64 are built from their halves, low half first, the byte
// order ZIP uses for every number.
void put16(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
    put32(s, uint32_t(v));
    put32(s, uint32_t(v >> 32));
}

// One entry for build_zip. The CRC-32 and uncompressed size always come from `data`, so a `raw`
// that does not decode to `data` makes an entry whose recorded checksum or size is wrong.
struct Item {
    Item(std::string name, uint16_t method, std::string data, std::string raw = {})
        : name(std::move(name)), method(method), data(std::move(data)), raw(std::move(raw)) {}
    std::string name;
    uint16_t method = 0;
    std::string data;
    std::string raw;  // compressed bytes to store instead of compressing `data`
};

// Offsets in the headers count from the archive start, after the prefix, so a reader has to work
// out where the archive begins instead of using file positions.
struct Layout {
    std::string prefix;  // bytes in front of the archive (as in self-extracting files)
    bool zip64 = false;  // 64-bit sizes and offsets, and the 64-bit end records
};

// A minimal ZIP writer, so tests can build archives no ordinary tool would.
std::string build_zip(const std::vector<Item>& items, const Layout& layout = {}) {
    std::string out = layout.prefix;
    std::string cd;
    for (const Item& it : items) {
        // An empty `raw` means compress `data`, so an override can never be the empty string.
        std::string body = it.raw.empty() ? compress(it.method, it.data) : it.raw;
        uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size()));
        uint64_t offset = out.size() - layout.prefix.size();
        std::string extra;
        // Zip64 extra field, tag 1 with 24 bytes: uncompressed size, compressed size and header
        // offset; the 32-bit fields then hold 0xFFFFFFFF so the reader takes the values from here.
        if (layout.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, it.data.size());
            put64(extra, body.size());
            put64(extra, offset);
        }
        uint32_t usize = layout.zip64 ? 0xFFFFFFFF : uint32_t(it.data.size());
        uint32_t csize = layout.zip64 ? 0xFFFFFFFF : uint32_t(body.size());
        // Local file header: signature, version needed, flags, method, zero time and date, CRC-32,
        // sizes, then name and extra lengths, 30 bytes before the name; raw_entry relies on this
        // layout.
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, it.method);
        put32(out, 0);
        put32(out, crc);
        put32(out, csize);
        put32(out, usize);
        put16(out, uint32_t(it.name.size()));
        put16(out, uint32_t(extra.size()));
        out += it.name;
        out += extra;
        out += body;

        // Central directory record for the same entry, gathered in its own buffer and appended
        // after every entry's data; after the local header's fields it holds zero comment length,
        // disk number and attributes, then the header offset.
        put32(cd, 0x02014b50);
        put16(cd, 0x031E);
        put16(cd, 20);
        put16(cd, 0);
        put16(cd, it.method);
        put32(cd, 0);
        put32(cd, crc);
        put32(cd, csize);
        put32(cd, usize);
        put16(cd, uint32_t(it.name.size()));
        put16(cd, uint32_t(extra.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, 0);
        put32(cd, layout.zip64 ? 0xFFFFFFFF : uint32_t(offset));
        cd += it.name;
        cd += extra;
    }
    // Like the entry offsets, the directory offset leaves out the prefix.
    uint64_t cd_offset = out.size() - layout.prefix.size();
    out += cd;
    // Zip64 end record, 44 bytes after its size field, then its locator, which points back at the
    // record by offset and gives one disk.
    if (layout.zip64) {
        uint64_t rec = out.size() - layout.prefix.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, items.size());
        put64(out, items.size());
        put64(out, cd.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, rec);
        put32(out, 1);
    }
    // Classic end record, always last with no comment, so it is the final 22 bytes; in Zip64 mode
    // its counts, size and offset are all-ones so the reader uses the Zip64 record instead.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, layout.zip64 ? 0xFFFF : uint32_t(items.size()));
    put16(out, layout.zip64 ? 0xFFFF : uint32_t(items.size()));
    put32(out, layout.zip64 ? 0xFFFFFFFF : uint32_t(cd.size()));
    put32(out, layout.zip64 ? 0xFFFFFFFF : uint32_t(cd_offset));
    put16(out, 0);
    return out;
}

// Reads a whole entry through small reads, the way a streaming consumer does.
std::string read_all(io::ByteReader& r, size_t step) {
    std::string out;
    std::string buf(step, '\0');
    // A read of zero bytes marks the end; any positive count is appended and reading goes on.
    for (size_t n; (n = r.read(buf.data(), step)) > 0;) out.append(buf.data(), n);
    return out;
}

// Reads the whole entry and returns the text of the Error it throws, or the sentinel "(no error)"
// when the read succeeds, so tables can compare messages directly.
std::string entry_error(const zip::Archive& a, size_t index) {
    try {
        a.read_entry(index);
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

// About 4000 short lines of repeated words with varied numbers: large enough to span several reads
// and compressible by every method.
std::string sample_text() {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample entry\n";
    return s;
}

// Looks a tool up through the shell's `command -v`, whose exit status is zero only when it is
// found.
bool have(const char* tool) { return testutil::run({"sh", "-c", std::string("command -v ") + tool}).exit_code == 0; }

}  // namespace

// One entry per method holding the same text, plus an empty file and a directory; each is checked
// by name, method, a whole read and a streaming read in 333-byte steps.
TEST(Zip, ReadsEveryMethodOfOurOwnWriter) {
    const std::string text = sample_text();
    std::vector<Item> items;
    for (uint16_t m : {0, 8, 12, 93, 95}) items.push_back({"m" + std::to_string(m) + ".txt", m, text});
    items.push_back({"empty", 0, ""});
    items.push_back({"dir/", 0, ""});
    zip::Archive a = zip::Archive::from_bytes(build_zip(items));
    ASSERT_EQ(a.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(a.entry(i).name, items[i].name);
        EXPECT_EQ(a.entry(i).method, items[i].method);
        EXPECT_EQ(a.read_entry(i), items[i].data) << items[i].name;
        auto r = a.open_entry(i);
        EXPECT_EQ(read_all(*r, 333), items[i].data) << items[i].name;
        char after;
        EXPECT_EQ(r->read(&after, 1), 0u);  // stays at the end
    }
    // find matches the whole name with its case and returns the index; m8.txt is the second item.
    EXPECT_EQ(a.find("m8.txt"), 1u);
    EXPECT_FALSE(a.find("M8.txt"));
    // Only the name ending in a slash is a directory; index 5 is the empty file.
    EXPECT_TRUE(a.entry(6).is_dir());
    EXPECT_FALSE(a.entry(5).is_dir());
}

// Without python3 the test is skipped; without 7zz only the 7-Zip part is left out.
TEST(Zip, ReadsArchivesOfOtherWriters) {
    if (!have("python3")) GTEST_SKIP() << "python3 missing";
    testutil::TempDir dir;
    const std::string text = sample_text();
    testutil::write_file(dir / "payload.txt", text);
    const char* script = R"(
import sys, zipfile
data = open(sys.argv[1] + '/payload.txt', 'rb').read()
with zipfile.ZipFile(sys.argv[1] + '/py.zip', 'w') as z:
    for name, method in [('stored', zipfile.ZIP_STORED), ('deflated', zipfile.ZIP_DEFLATED),
                         ('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)]:
        z.writestr(zipfile.ZipInfo('a/' + name + '.txt'), data, compress_type=method)
    z.writestr('a/sub/', b'')
)";
    // The script gets the temp directory as its argument and writes py.zip with four methods plus
    // a directory entry, five entries in all.
    auto made = testutil::run({"python3", "-c", script, dir.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    zip::Archive a = zip::Archive::open(dir / "py.zip");
    ASSERT_EQ(a.size(), 5u);
    for (const char* name : {"a/stored.txt", "a/deflated.txt", "a/bzip2.txt", "a/lzma.txt"}) {
        auto index = a.find(name);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(a.read_entry(*index), text) << name;
    }
    // zipfile writes LZMA as method 14, which the reader handles alongside the XZ method 95 that
    // build_zip uses.
    EXPECT_EQ(a.entry(*a.find("a/lzma.txt")).method, 14);

    if (!have("7zz")) return;
    // 7-Zip writes LZMA without the end marker flag and XZ as whole streams.
    for (const char* method : {"Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "PPMd"}) {
        fs::path out = dir / (std::string(method) + ".zip");
        // 7zz runs inside the temp directory so the entry is stored under the bare name
        // payload.txt.
        auto r = testutil::run({"7zz", "a", "-tzip", std::string("-mm=") + method, out.string(), "payload.txt"},
                               dir.path().string());
        ASSERT_EQ(r.exit_code, 0) << method << r.err;
        zip::Archive z = zip::Archive::open(out);
        ASSERT_EQ(z.size(), 1u);
        EXPECT_EQ(z.read_entry(0), text) << method;
    }
}

// Three layouts: a shell-script prefix with classic records, Zip64 records alone, and Zip64 after
// a prefix; each must yield the same two entries, with the full size read from the Zip64 field.
TEST(Zip, Zip64AndPrependedData) {
    const std::string text = sample_text();
    std::vector<Item> items = {{"a.txt", 8, text}, {"b.txt", 0, "bee"}};
    for (const Layout& layout : {Layout{"#!/bin/sh\nexit 0\n", false}, Layout{"", true}, Layout{"MZ-stub", true}}) {
        zip::Archive a = zip::Archive::from_bytes(build_zip(items, layout));
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a.entry(0).size, text.size());
        EXPECT_EQ(a.read_entry(0), text);
        EXPECT_EQ(a.read_entry(1), "bee");
    }
}

TEST(Zip, NamesExactlyAsStored) {
    // A 15-byte name with a NUL after its first 7 bytes: the reader keeps all 15, so a lookup by
    // the part before the NUL finds nothing and safe_path rejects the name.
    std::string nul_name("evil.so\0../../x", 15);
    zip::Archive a = zip::Archive::from_bytes(
        build_zip({{nul_name, 0, "x"}, {"caf\xC3\xA9.txt", 0, "y"}, {"dup", 0, "first"}, {"dup", 0, "second"}}));
    EXPECT_EQ(a.entry(0).name, nul_name);
    EXPECT_EQ(a.entry(0).name.size(), 15u);
    EXPECT_FALSE(a.find("evil.so"));
    EXPECT_EQ(a.find(nul_name), 0u);
    EXPECT_FALSE(zip::safe_path(a.entry(0).name));
    EXPECT_EQ(a.find("caf\xC3\xA9.txt"), 1u);
    EXPECT_EQ(a.find("dup"), 2u);  // a repeated name finds the first entry
    // Opening by name also takes the first of the two "dup" entries.
    auto r = a.open_entry("dup");
    EXPECT_EQ(read_all(*r, 64), "first");
}

TEST(Zip, CorruptEntriesAndArchives) {
    const std::string text = sample_text();
    std::string deflated = compress(8, text);

    struct Case {
        const char* what;
        Item item;
        std::string error;
    };
    // Two bytes flipped inside the Deflate stream; which check catches it depends on the stream,
    // so only the message prefix is checked below.
    std::string bad_deflate = deflated;
    bad_deflate[10] ^= 0x5A;
    bad_deflate[11] ^= 0xA5;
    // Each row stores `raw` while the CRC-32 and sizes come from `data`, so the mismatch is the
    // only fault: the "longer" row records 5 bytes but stores 19. Damage gives "corrupt Zip entry
    // <name>: ", an unknown method "unsupported Zip archive:".
    const Case cases[] = {
        {"stored bytes changed",
         {"a.txt", 0, text, text.substr(0, 100) + "X" + text.substr(101)},
         "corrupt Zip entry a.txt: CRC-32 mismatch"},
        {"deflate stream cut short",
         {"a.txt", 8, text, deflated.substr(0, deflated.size() / 2)},
         "corrupt Zip entry a.txt: unexpected end of compressed data"},
        {"stored entry shorter than recorded",
         {"a.txt", 0, text, text.substr(0, 10)},
         "corrupt Zip entry a.txt: size differs from its recorded size"},
        {"stored entry longer than recorded",
         {"a.txt", 0, "short", "short and then some"},
         "corrupt Zip entry a.txt: more data than its recorded size"},
        {"zstd garbage",
         {"a.txt", 93, text, "not zstd at all"},
         "corrupt Zip entry a.txt: invalid zstd data: Unknown frame descriptor"},
        {"xz garbage",
         {"a.txt", 95, text, "not xz at all, not at all"},
         "corrupt Zip entry a.txt: invalid XZ data (error 7)"},
        {"unknown method",
         {"a.txt", 77, text, "whatever"},
         "unsupported Zip archive: compression method 77 not supported"},
    };
    for (const auto& c : cases) {
        zip::Archive a = zip::Archive::from_bytes(build_zip({c.item}));
        EXPECT_EQ(entry_error(a, 0), c.error) << c.what;
    }
    // Damage inside a Deflate stream is either caught by zlib or by the checksum.
    zip::Archive flipped = zip::Archive::from_bytes(build_zip({{"a.txt", 8, text, bad_deflate}}));
    EXPECT_EQ(entry_error(flipped, 0).rfind("corrupt Zip entry a.txt: ", 0), 0u);

    // Archives broken at the end record: no bytes at all, a signature without a full record, a
    // record whose directory reaches past the data, and one whose directory is too small for its
    // entries.
    const std::pair<std::string, std::string> archives[] = {
        {"", "invalid Zip archive: could not find central directory end"},
        {"PK\x05\x06 but far too short", "invalid Zip archive: could not find central directory end"},
        {std::string("PK\x05\x06\0\0\0\0\x05\0\x05\0\xff\0\0\0\0\0\0\0\0\0", 22),
         "invalid Zip archive: central directory out of range"},
        {std::string("PK\x05\x06\0\0\0\0\x05\0\x05\0\0\0\0\0\0\0\0\0\0\0", 22),
         "invalid Zip archive: central directory too small for its entry count"},
    };
    for (const auto& [bytes, error] : archives) {
        try {
            zip::Archive::from_bytes(bytes);
            // Reached only when from_bytes accepts the bytes.
            ADD_FAILURE() << "no error for " << bytes.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), error);
        }
    }

    testutil::TempDir dir;
    try {
        zip::Archive::open(dir / "missing.zip");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // A missing file gives the OS error text without the path.
        EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    }
    EXPECT_THROW(zip::Archive::open(dir.path()), Error);  // a directory is not an archive
    // Nor is a FIFO, which is never waited on.
    const fs::path fifo = dir / "fifo.zip";
    // Opening a FIFO with no writer for reading waits for a writer, so the open runs under a 60
    // second limit and must come back with a refusal instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string refused;
    ASSERT_TRUE(testutil::ends_within(
        std::chrono::seconds(60), [&] { refused = testutil::error_text([&] { zip::Archive::open(fifo); }); }, {fifo}));
    EXPECT_EQ(refused, "opening " + fifo.string() + ": it is a FIFO, not a file");
}

TEST(Zip, VersionDocumentStreamedFromAnEntry) {
    // The same version document, stored three ways, must parse through a streaming reader to the
    // same JSON text as parsing it whole.
    std::string doc = testutil::read_file(fs::path(NUVRA_FIXTURES) / "version" / "modern.json");
    std::string expected = json::to_text(version::Version::parse(doc));
    std::string broken = doc;
    // Inserts a second "libraries" key before the first, which the parser rejects as a duplicate.
    broken.insert(broken.find("\"libraries\""), "\"libraries\": [], ");  // a repeated key
    // corrupt.json changes one byte so only its CRC-32 check fails; dup.json is sound as ZIP data
    // but not as a version document.
    zip::Archive a =
        zip::Archive::from_bytes(build_zip({{"stored.json", 0, doc},
                                            {"deflated.json", 8, doc},
                                            {"zstd.json", 93, doc},
                                            {"corrupt.json", 0, doc, doc.substr(0, 200) + "!" + doc.substr(201)},
                                            {"dup.json", 8, broken}}));
    for (const char* name : {"stored.json", "deflated.json", "zstd.json"}) {
        auto r = a.open_entry(name);
        EXPECT_EQ(json::to_text(version::Version::parse_reader(*r)), expected) << name;
    }
    auto error_of = [&](const char* name) -> std::string {
        try {
            auto r = a.open_entry(name);
            version::Version::parse_reader(*r);
        } catch (const Error& e) {
            return e.text();
        }
        return "(no error)";
    };
    // The stream's own failure passes through unchanged; the reader's carry their position.
    EXPECT_EQ(error_of("corrupt.json").rfind("corrupt Zip entry corrupt.json: ", 0), 0u) << error_of("corrupt.json");
    std::string dup = error_of("dup.json");
    EXPECT_EQ(dup.rfind("duplicate field `libraries` at line ", 0), 0u) << dup;
    // Parsing the whole text gives the reader's message with a prefix added, so the position
    // reported by both paths is the same.
    try {
        version::Version::parse(broken);
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "parsing version JSON: " + dup);
    }
}

// safe_path turns backslashes into slashes and drops "." and empty parts, and gives nothing for
// empty names, roots, drive letters, any ".." part or a NUL; a part that merely contains dots,
// like "..a", is kept.
TEST(Zip, SafePaths) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"./a//b/", "a/b"},
        {"a\\b.dll", "a/b.dll"},
        {"libx.so", "libx.so"},
        {"..a/b..", "..a/b.."},
        {"", std::nullopt},
        {".", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\windows\\x", std::nullopt},
        {"C:\\x", std::nullopt},
        {"c:x", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"a\\..\\..\\x", std::nullopt},
        {"..\\x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(zip::safe_path(name), path) << name;
}

namespace {

// Writes Deflate64 streams bit by bit, and keeps what they decode to: fixed-code blocks of
// literals and matches, and stored blocks. An encoder of its own, so the tests reach the codes
// 7-Zip never writes (length code 285: 7-Zip's longest match is 257 bytes).
class Deflate64Writer {
  public:
    // Appends the low n bits of v, least significant first, filling each byte from bit 0 up, the
    // order Deflate reads them in; a byte is emitted as soon as it holds eight bits.
    void bits(uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            acc_ |= uint8_t(((v >> i) & 1) << count_);
            if (++count_ == 8) flush();
        }
    }
    // Block header: the last-block flag, then block type 1 (fixed codes) in two bits.
    void fixed_block(bool last) {
        bits(last, 1);
        bits(1, 2);
    }
    // Fixed-code literal/length symbols: 0–143 get 8-bit codes from 0x30, 144–255 9-bit codes from
    // 0x190, 256–279 7-bit codes from 0, and 280 up 8-bit codes from 0xC0; e.g. 'a' (97) is code
    // 0x91 in 8 bits. Symbols past 285 can be written too, which the damaged-stream test uses.
    void symbol(unsigned s) {
        if (s < 144) {
            code(0x30 + s, 8);
        } else if (s < 256) {
            code(0x190 + s - 144, 9);
        } else if (s < 280) {
            code(s - 256, 7);
        } else {
            code(0xC0 + s - 280, 8);
        }
    }
    // Every symbol that decodes to output also appends that output to `expected`.
    void literal(uint8_t b) {
        symbol(b);
        expected += char(b);
    }
    // A match; lengths past 258, or any length when asked, take code 285 (3 + 16 extra bits).
    void match(unsigned length, unsigned distance, bool code_285 = false) {
        static const unsigned base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                        27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
        static const unsigned extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                         2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
        // Code 285 carries length − 3 in 16 bits, so 65538 is its longest. Otherwise the search
        // takes the last base not above the length: 13 gives index 9, symbol 266 with one extra
        // bit of 0, and 258 gives code 284 with base 227 and all 31 of its extra bits.
        if (code_285 || length > 258) {
            symbol(285);
            bits(length - 3, 16);
        } else {
            unsigned k = 27;
            while (base[k] > length) --k;
            symbol(257 + k);
            bits(length - base[k], extra[k]);
        }
        // Distance: the last code whose base is not above it, then the remainder in that code's
        // extra bits; 49153 is code 31 with 0 in its 14 extra bits, 65536 is code 31 with 16383.
        unsigned d = 31;
        while (distance_base(d) > distance) --d;
        code(d, 5);
        bits(distance - distance_base(d), d < 4 ? 0 : d / 2 - 1);
        // Copies one byte at a time from `distance` back, so a match may overlap the bytes it
        // produces, as distance 1 repeats the last byte.
        for (unsigned i = 0; i < length; ++i) expected += expected[expected.size() - distance];
    }
    void end_block() { symbol(256); }
    // Stored block: after the 3 header bits the byte is padded, then LEN and its complement go in
    // as two little-endian 16-bit values and the bytes follow as they are; `data` can be at most
    // 65535 bytes.
    void stored(const std::string& data, bool last) {
        bits(last, 1);
        bits(0, 2);
        if (count_) flush();
        bits(uint32_t(data.size()), 16);
        bits(uint32_t(~data.size() & 0xFFFF), 16);
        out_ += data;
        expected += data;
    }
    // Pads the final partial byte with zero bits.
    std::string stream() {
        if (count_) flush();
        return out_;
    }
    // The bytes a correct decoder must produce from stream().
    std::string expected;

  private:
    // Codes 0–3 have bases 1–4, then each doubling gets two codes: code 4 → 5, code 5 → 7, code 30
    // → 32769, code 31 → 49153, the last two reaching past a 32 KiB window.
    static unsigned distance_base(unsigned d) { return d < 4 ? d + 1 : ((2 + (d & 1)) << (d / 2 - 1)) + 1; }
    void code(uint32_t c, unsigned len) {  // Huffman codes go most significant bit first
        for (unsigned i = len; i-- > 0;) bits((c >> i) & 1, 1);
    }
    void flush() {
        out_ += char(acc_);
        acc_ = 0;
        count_ = 0;
    }
    std::string out_;
    // acc_ holds the count_ bits of the byte being filled.
    uint8_t acc_ = 0;
    unsigned count_ = 0;
};

std::string random_bytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failing case reproduces.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// Files for 7-Zip's Deflate64 and PPMd: text, random data that repeats further back than a
// 32 KiB window reaches, and runs longer than one Deflate match.
std::vector<std::pair<std::string, std::string>> seven_zip_payloads() {
    static const char* words[] = {"block",  "chunk",  "launcher", "version", "library", "natives", "asset",
                                  "index",  "forge",  "profile",  "java",    "runtime", "store",   "mirror",
                                  "object", "random", "window",   "length",  "code",    "\n"};
    // Fixed seed 7 keeps the 300 KiB word text the same in every run.
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < 300 * 1024) {
        text += words[rng() % 20];
        text += rng() % 7 ? " " : ", ";
    }
    std::string a = random_bytes(40 * 1024, 1), b = random_bytes(20 * 1024, 2), c = random_bytes(36 * 1024, 3);
    // a again 60 KiB back (distance code 31), c again 44 KiB back (code 30).
    std::string far = a + b + a + c + random_bytes(8 * 1024, 4) + c;
    // Zero and 'z' runs of 70000 and 100000 bytes are far longer than one Deflate match of at most
    // 258, and 259 spaces is one past that limit.
    std::string runs = std::string(300, '=') + text.substr(0, 5000) + std::string(70000, '\0') + "x" +
                       std::string(259, ' ') + random_bytes(1000, 5) + std::string(100000, 'z');
    // A three-byte file and an empty one cover the smallest entries.
    return {{"text.txt", text}, {"far.bin", far}, {"runs.bin", runs}, {"tiny.txt", "hi\n"}, {"empty", ""}};
}

// Builds `name.zip` from the payloads with 7-Zip and the given method.
zip::Archive seven_zip(const testutil::TempDir& dir, const std::string& method,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    // The archive is named after the method and files are passed by bare name, since 7zz runs
    // inside the temp directory.
    std::vector<std::string> argv = {"7zz", "a", "-tzip", "-mm=" + method, (dir / (method + ".zip")).string()};
    for (const auto& [name, data] : files) {
        testutil::write_file(dir / name, data);
        argv.push_back(name);
    }
    auto made = testutil::run(argv, dir.path().string());
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function returning a
    // value.
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    return zip::Archive::open(dir / (method + ".zip"));
}

// The compressed bytes of an entry, as stored.
std::string raw_entry(const fs::path& archive, const zip::Entry& e) {
    // Reads the name and extra lengths at offsets 26 and 28 of the local header, as build_zip lays
    // it out, and returns the data that starts after the 30-byte header, name and extra.
    std::string bytes = testutil::read_file(archive);
    size_t local = size_t(e.header_offset);
    size_t name_len = uint8_t(bytes[local + 26]) | uint8_t(bytes[local + 27]) << 8;
    size_t extra_len = uint8_t(bytes[local + 28]) | uint8_t(bytes[local + 29]) << 8;
    return bytes.substr(local + 30 + name_len + extra_len, size_t(e.compressed_size));
}

// Answers the archive's bytes; every read from the `fail_from`-th on fails as a disk would.
class FailingSource final : public zip::Source {
  public:
    // left_ counts reads down: with fail_from 5, reads one to four succeed and every read from the
    // fifth throws EIO; it is mutable because read_at is const.
    FailingSource(std::string bytes, int fail_from) : bytes_(std::move(bytes)), left_(fail_from) {}
    uint64_t size() const override { return bytes_.size(); }
    void read_at(uint64_t offset, char* buf, size_t n) const override {
        if (--left_ <= 0) throw os_error(EIO);
        std::memcpy(buf, bytes_.data() + offset, n);
    }

  private:
    std::string bytes_;
    mutable int left_;
};

}  // namespace

// Each payload is checked for its method, a whole read and streaming reads of 1 and 4093 bytes;
// byte-at-a-time reading is skipped for payloads over 100000 bytes.
TEST(Zip, Deflate64AndPpmdOf7Zip) {
    ASSERT_TRUE(have("7zz")) << "7zz (package 7zip) makes the Deflate64 and PPMd fixtures";
    testutil::TempDir dir;
    const auto files = seven_zip_payloads();
    for (const auto& [method, number] : {std::pair<std::string, uint16_t>{"Deflate64", 9}, {"PPMd", 98}}) {
        zip::Archive a = seven_zip(dir, method, files);
        ASSERT_EQ(a.size(), files.size()) << method;
        for (const auto& [name, data] : files) {
            auto index = a.find(name);
            ASSERT_TRUE(index) << method << " " << name;
            const zip::Entry& e = a.entry(*index);
            // Only entries over 1000 bytes must carry the method under test.
            if (data.size() > 1000) {
                EXPECT_EQ(e.method, number) << method << " " << name;
            }
            EXPECT_TRUE(a.read_entry(*index) == data) << method << " " << name;
            for (size_t step : {size_t(1), size_t(4093)}) {
                if (step == 1 && data.size() > 100000) continue;
                auto r = a.open_entry(*index);
                EXPECT_TRUE(read_all(*r, step) == data) << method << " " << name << " in steps of " << step;
            }
        }
        if (number == 9) {
            // Only matches further back than 32 KiB shrink the random file this much.
            const zip::Entry& far = a.entry(*a.find("far.bin"));
            // far.bin is 180 KiB, so it must compress to less than 126 KiB.
            EXPECT_LT(far.compressed_size * 10, far.size * 7);
        }
    }
}

TEST(Zip, Deflate64LongLengthsAndFarDistances) {
    // Two independent random 65535-byte halves, so matches into them cannot be served by a nearer
    // repeat.
    const std::string history = random_bytes(65535, 11) + random_bytes(65535, 12);
    struct Case {
        const char* what;
        std::function<void(Deflate64Writer&)> write;
    };
    const Case cases[] = {
        {"length code 285 at its longest (65538)",
         [](Deflate64Writer& w) {
             // One 'a' repeated 65538 times through distance 1, then 'b': 65540 bytes expected.
             w.fixed_block(true);
             w.literal('a');
             w.match(65538, 1);
             w.literal('b');
             w.end_block();
         }},
        {"lengths around 258 (code 284 plus 31 is 258, code 285 goes past it)",
         [](Deflate64Writer& w) {
             w.fixed_block(true);
             for (char c : std::string("abcdefgh")) w.literal(uint8_t(c));
             // 258 uses code 284 and 259 needs code 285; the last two force code 285 for lengths a
             // shorter code could carry.
             w.match(258, 8);
             w.match(259, 7);
             w.match(3, 5, true);
             w.match(258, 3, true);
             w.end_block();
         }},
        {"distance codes 30 and 31 up to 65536, after stored blocks",
         [&](Deflate64Writer& w) {
             // 65535 is the largest stored block, so two blocks give 65537 bytes of history and
             // distance 65536 reaches the first byte.
             w.stored(history.substr(0, 65535), false);
             w.stored(history.substr(65535, 2), false);
             w.fixed_block(false);
             // Distances at the edges of codes 30 and 31: 32769 and 49153 start them, 49152 ends
             // code 30 and 65536 is the largest.
             w.match(300, 65536);
             w.match(1000, 32769);
             w.match(40, 49152);
             w.match(40, 49153);
             w.match(7, 65535);
             w.end_block();
             // A stored block between two fixed blocks, then the longest length at the longest
             // distance.
             w.stored(history.substr(70000, 30000), false);
             w.fixed_block(true);
             w.match(65538, 65536);
             w.end_block();
         }},
    };
    for (const auto& c : cases) {
        Deflate64Writer w;
        c.write(w);
        zip::Archive a = zip::Archive::from_bytes(build_zip({{"d64.bin", 9, w.expected, w.stream()}}));
        EXPECT_TRUE(a.read_entry(0) == w.expected) << c.what;
        // Streaming in steps of 1, 700 and 65536 bytes must give the same bytes as the whole read.
        for (size_t step : {size_t(1), size_t(700), size_t(65536)}) {
            auto r = a.open_entry(0);
            EXPECT_TRUE(read_all(*r, step) == w.expected) << c.what << " in steps of " << step;
        }
    }
}

// Hand-made broken streams must each fail with a fixed message after the entry prefix; then 300
// randomly damaged copies of a 7-Zip stream must each decode to the right data or fail naming the
// entry.
TEST(Zip, DamagedDeflate64FailsNamingTheEntry) {
    struct Case {
        const char* what;
        std::function<void(Deflate64Writer&)> write;
        std::string error;  // after "corrupt Zip entry bad.bin: "
    };
    const Case cases[] = {
        {"block type 3", [](Deflate64Writer& w) { w.bits(7, 3); }, "invalid Deflate64 data: invalid block type"},
        {"stored length and its complement differ",
         [](Deflate64Writer& w) {
             // Header of a last stored block, followed by bits that do not form a length and its
             // complement.
             w.bits(1, 3);
             w.bits(5, 16);
             w.bits(5, 16);
         },
         "invalid Deflate64 data: stored block length mismatch"},
        {"distance before the start",
         [](Deflate64Writer& w) {
             w.fixed_block(true);
             w.literal('a');
             w.literal('b');
             w.match(3, 3);
         },
         "invalid Deflate64 data: distance too far back"},
        {"literal/length symbol 286",
         [](Deflate64Writer& w) {
             w.fixed_block(true);
             w.symbol(286);
         },
         "invalid Deflate64 data: invalid literal/length symbol"},
        {"code lengths over-subscribed",
         [](Deflate64Writer& w) {
             // Dynamic block with HLIT 0 (257 codes), HDIST 0 (1 code) and HCLEN 15 (19
             // code-length codes), each given length 1: nineteen 1-bit codes where only two can
             // exist.
             w.bits(5, 3);  // last, dynamic
             w.bits(0, 5);
             w.bits(0, 5);
             w.bits(15, 4);
             for (int i = 0; i < 19; ++i) w.bits(1, 3);
         },
         "invalid Deflate64 data: over-subscribed code"},
        {"no end of block", [](Deflate64Writer& w) { w.fixed_block(true), w.literal('a'); },
         "unexpected end of compressed data"},
        {"stored block cut short", [](Deflate64Writer& w) { w.stored("0123456789", true); },
         "unexpected end of compressed data"},
        {"no block after a block that is not the last",
         [](Deflate64Writer& w) {
             // A block that is not the last, properly ended, with nothing after it.
             w.fixed_block(false);
             w.end_block();
         },
         "unexpected end of compressed data"},
        {"more data than recorded",
         [](Deflate64Writer& w) {
             // Decodes to 65540 bytes while the recorded size, taken from `data`, is 5.
             w.fixed_block(true);
             w.literal('a');
             w.match(65538, 1);
             w.end_block();
         },
         "more data than its recorded size"},
    };
    for (const auto& c : cases) {
        Deflate64Writer w;
        c.write(w);
        std::string stream = w.stream();
        // Drops the last three bytes, so only 7 of the 10 stored bytes remain after the header.
        if (std::string_view(c.what) == "stored block cut short") stream.resize(stream.size() - 3);
        // The one row whose recorded size must differ from what the stream yields.
        std::string data = std::string_view(c.what) == "more data than recorded" ? "short" : w.expected;
        zip::Archive a = zip::Archive::from_bytes(build_zip({{"bad.bin", 9, data, stream}}));
        EXPECT_EQ(entry_error(a, 0), "corrupt Zip entry bad.bin: " + c.error) << c.what;
    }

    // 7-Zip's streams changed at many places and cut at many lengths: each read either gives the
    // right bytes or fails naming the entry, and ends.
    ASSERT_TRUE(have("7zz")) << "7zz (package 7zip) makes the Deflate64 fixture";
    testutil::TempDir dir;
    auto files = seven_zip_payloads();
    // Keeps text.txt and far.bin and joins 100000 bytes of each.
    files.resize(2);
    std::string data = files[0].second.substr(0, 100000) + files[1].second.substr(0, 100000);
    zip::Archive a = seven_zip(dir, "Deflate64", {{"both.bin", data}});
    ASSERT_EQ(a.entry(0).method, 9);
    const std::string raw = raw_entry(dir / "Deflate64.zip", a.entry(0));
    std::mt19937 rng(99);
    int failed = 0;
    // Every third copy is cut to between 1 and size − 1 bytes; the others get one or two bytes
    // XORed with a value from 1 to 255.
    for (int k = 0; k < 300; ++k) {
        std::string damaged = raw;
        if (k % 3 == 2) {
            damaged.resize(1 + rng() % (raw.size() - 1));
        } else {
            for (int flips = 1 + k % 3; flips-- > 0;) damaged[rng() % raw.size()] ^= char(1 + rng() % 255);
        }
        zip::Archive z = zip::Archive::from_bytes(build_zip({{"both.bin", 9, data, damaged}}));
        std::string error = entry_error(z, 0);
        // A damaged copy that still decodes must give exactly the right data.
        if (error == "(no error)") {
            EXPECT_TRUE(z.read_entry(0) == data);
        } else {
            EXPECT_EQ(error.rfind("corrupt Zip entry both.bin: ", 0), 0u) << error;
            ++failed;
        }
    }
    // More than 250 of the 300 must be detected.
    EXPECT_GT(failed, 250);
}

TEST(Zip, DamagedPpmdAndFailingReads) {
    ASSERT_TRUE(have("7zz")) << "7zz (package 7zip) makes the PPMd fixture";
    testutil::TempDir dir;
    // Random data compresses little: the compressed bytes take several reads.
    const std::string data = seven_zip_payloads()[1].second + random_bytes(60 * 1024, 6);
    // The same checks for PPMd and Deflate64; the stored data must exceed 128 KiB so that reading
    // it takes more than one chunk.
    for (const auto& [method, number] : {std::pair<std::string, uint16_t>{"PPMd", 98}, {"Deflate64", 9}}) {
        zip::Archive a = seven_zip(dir, method, {{"far.bin", data}});
        ASSERT_EQ(a.entry(0).method, number);
        const std::string raw = raw_entry(dir / (method + ".zip"), a.entry(0));
        ASSERT_GT(raw.size(), 2u * 64 * 1024);

        // Damage in the middle and a cut at half; the exact message depends on the method, so only
        // the prefix is checked.
        std::string flipped = raw;
        flipped[raw.size() / 2] ^= 0x55;
        std::string cut = raw.substr(0, raw.size() / 2);
        for (const std::string& damaged : {flipped, cut}) {
            zip::Archive z = zip::Archive::from_bytes(build_zip({{"far.bin", number, data, damaged}}));
            std::string error = entry_error(z, 0);
            EXPECT_EQ(error.rfind("corrupt Zip entry far.bin: ", 0), 0u) << method << ": " << error;
        }
        // A recorded size or CRC-32 that the data does not match.
        zip::Archive shorter =
            zip::Archive::from_bytes(build_zip({{"far.bin", number, data.substr(0, data.size() - 1), raw}}));
        // Recorded size one byte short, with the CRC-32 of that shorter data.
        EXPECT_EQ(entry_error(shorter, 0).rfind("corrupt Zip entry far.bin: ", 0), 0u) << method;
        // Same size, one bit changed, so only the checksum disagrees and the message is exact.
        std::string changed = data;
        changed[5] ^= 1;
        zip::Archive other_crc = zip::Archive::from_bytes(build_zip({{"far.bin", number, changed, raw}}));
        EXPECT_EQ(entry_error(other_crc, 0), "corrupt Zip entry far.bin: CRC-32 mismatch") << method;

        // A failing read of the archive passes through as it is, not as damaged data: the directory
        // and the local header take three reads, the data's second chunk fails.
        zip::Archive failing =
            zip::Archive::from_source(std::make_shared<FailingSource>(testutil::read_file(dir / (method + ".zip")), 5));
        // The OS error text comes through without the entry prefix.
        EXPECT_EQ(entry_error(failing, 0), "Input/output error (os error 5)") << method;
    }
}

// Unlike safe_path, normal_parts drops leading slashes, the double backslash before a server name
// and drive prefixes, and resolves ".." within the name; it gives nothing only when ".." climbs
// above the start or the name has a NUL. "C:x" without a separator stays one part, and "/" gives
// an empty list.
TEST(ZipNames, NormalPartsResolveDotsAndDropRoots) {
    using P = std::optional<std::vector<std::string>>;
    const std::pair<std::string, P> cases[] = {
        {"a/b.txt", P{{"a", "b.txt"}}},
        {"/abs/x", P{{"abs", "x"}}},
        {"\\\\server\\x", P{{"server", "x"}}},
        {"C:\\dir\\x", P{{"dir", "x"}}},
        {"C:x", P{{"C:x"}}},
        {"d/C:/x", P{{"d", "C:", "x"}}},
        {"./a//./b/", P{{"a", "b"}}},
        {"a/../b", P{{"b"}}},
        {"a/b/../../c", P{{"c"}}},
        {"/", P{std::vector<std::string>{}}},
        {"../evil", std::nullopt},
        {"a/../../evil", std::nullopt},
        {"/../x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(zip::normal_parts(name), want) << name;
}

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <sstream>

#include "testutil.hpp"
#include "version/version.hpp"
#include "base/zip.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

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

struct Item {
    Item(std::string name, uint16_t method, std::string data, std::string raw = {})
        : name(std::move(name)), method(method), data(std::move(data)), raw(std::move(raw)) {}
    std::string name;
    uint16_t method = 0;
    std::string data;
    std::string raw;  // compressed bytes to store instead of compressing `data`
};

struct Layout {
    std::string prefix;  // bytes in front of the archive (as in self-extracting files)
    bool zip64 = false;  // 64-bit sizes and offsets, and the 64-bit end records
};

// A minimal ZIP writer, so tests can build archives no ordinary tool would.
std::string build_zip(const std::vector<Item>& items, const Layout& layout = {}) {
    std::string out = layout.prefix;
    std::string cd;
    for (const Item& it : items) {
        std::string body = it.raw.empty() ? compress(it.method, it.data) : it.raw;
        uint32_t crc = uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size()));
        uint64_t offset = out.size() - layout.prefix.size();
        std::string extra;
        if (layout.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, it.data.size());
            put64(extra, body.size());
            put64(extra, offset);
        }
        uint32_t usize = layout.zip64 ? 0xFFFFFFFF : uint32_t(it.data.size());
        uint32_t csize = layout.zip64 ? 0xFFFFFFFF : uint32_t(body.size());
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
    uint64_t cd_offset = out.size() - layout.prefix.size();
    out += cd;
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
    for (size_t n; (n = r.read(buf.data(), step)) > 0;) out.append(buf.data(), n);
    return out;
}

std::string entry_error(const zip::Archive& a, size_t index) {
    try {
        a.read_entry(index);
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

std::string sample_text() {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample entry\n";
    return s;
}

bool have(const char* tool) { return testutil::run({"sh", "-c", std::string("command -v ") + tool}).exit_code == 0; }

}  // namespace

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
    EXPECT_EQ(a.find("m8.txt"), 1u);
    EXPECT_FALSE(a.find("M8.txt"));
    EXPECT_TRUE(a.entry(6).is_dir());
    EXPECT_FALSE(a.entry(5).is_dir());
}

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
    auto made = testutil::run({"python3", "-c", script, dir.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    zip::Archive a = zip::Archive::open(dir / "py.zip");
    ASSERT_EQ(a.size(), 5u);
    for (const char* name : {"a/stored.txt", "a/deflated.txt", "a/bzip2.txt", "a/lzma.txt"}) {
        auto index = a.find(name);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(a.read_entry(*index), text) << name;
    }
    EXPECT_EQ(a.entry(*a.find("a/lzma.txt")).method, 14);

    if (!have("7zz")) return;
    // 7-Zip writes LZMA without the end marker flag and XZ as whole streams; Deflate64 and PPMd are refused.
    const std::pair<const char*, std::string> methods[] = {
        {"Deflate", ""},
        {"BZip2", ""},
        {"LZMA", ""},
        {"XZ", ""},
        {"Deflate64", "unsupported Zip archive: compression method 9 not supported"},
        {"PPMd", "unsupported Zip archive: compression method 98 not supported"},
    };
    for (const auto& [method, error] : methods) {
        fs::path out = dir / (std::string(method) + ".zip");
        auto r = testutil::run({"7zz", "a", "-tzip", std::string("-mm=") + method, out.string(), "payload.txt"},
                               dir.path().string());
        ASSERT_EQ(r.exit_code, 0) << method << r.err;
        zip::Archive z = zip::Archive::open(out);
        ASSERT_EQ(z.size(), 1u);
        if (error.empty()) {
            EXPECT_EQ(z.read_entry(0), text) << method;
        } else {
            EXPECT_EQ(entry_error(z, 0), error) << method;
        }
    }
}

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
    std::string bad_deflate = deflated;
    bad_deflate[10] ^= 0x5A;
    bad_deflate[11] ^= 0xA5;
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
        EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    }
    EXPECT_THROW(zip::Archive::open(dir.path()), Error);  // a directory is not an archive
}

TEST(Zip, VersionDocumentStreamedFromAnEntry) {
    std::string doc = testutil::read_file(fs::path(NUVRA_FIXTURES) / "version" / "modern.json");
    std::string expected = json::to_text(version::Version::parse(doc));
    std::string broken = doc;
    broken.insert(broken.find("\"libraries\""), "\"libraries\": [], ");  // a repeated key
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
    try {
        version::Version::parse(broken);
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "parsing version JSON: " + dup);
    }
}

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

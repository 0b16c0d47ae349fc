/*
 * Checks the digest helpers end to end. The three algorithms are compared against fixed hex
 * strings, both one-shot and through the incremental Hasher, whose hex() may be read mid-stream
 * and fed again. file_hex is checked on a file spanning several read chunks and on a missing path,
 * whose error names it. same_hex and base64 follow, including inputs the decoder must refuse with
 * one fixed message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace dg = launcher_lib::digest;
namespace fs = std::filesystem;

namespace {

TEST(Digest, KnownVectors) {
    struct Case {
        dg::Algorithm a;
        std::string input;
        std::string hex;
    };
    const Case cases[] = {
        {dg::Algorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {dg::Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {dg::Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {dg::Algorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {dg::Algorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    };
    // Streaming the input into the failure message shows which case mismatched; the empty input
    // shows as nothing.
    for (const auto& c : cases) EXPECT_EQ(dg::hex_of(c.a, c.input), c.hex) << c.input;
    EXPECT_EQ(dg::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(dg::sha256_hex("abc").size(), 64u);
    EXPECT_EQ(dg::md5_hex("abc").size(), 32u);
}

TEST(Digest, IncrementalMatchesOneShotAndHexLeavesStateUsable) {
    std::string data;
    // Bytes follow i*31+7, truncated to char (0 gives 7, 1 gives 38), so the data is not uniform.
    for (int i = 0; i < 100000; ++i) data.push_back(char(i * 31 + 7));
    for (auto a : {dg::Algorithm::sha1, dg::Algorithm::sha256, dg::Algorithm::md5}) {
        dg::Hasher h(a);
        h.update(data.substr(0, 1));
        // Reading hex() here and then updating again checks that reading a digest does not end the
        // stream.
        std::string early = h.hex();
        EXPECT_EQ(early, dg::hex_of(a, data.substr(0, 1)));
        // The pieces are 1, 65535 and 34464 bytes, adding up to all 100000.
        h.update(data.substr(1, 65535));
        h.update(data.substr(65536));
        EXPECT_EQ(h.hex(), dg::hex_of(a, data));
        EXPECT_EQ(h.hex(), h.hex());
        EXPECT_EQ(dg::to_hex(h.bytes()), h.hex());
    }
}

TEST(Digest, FileHexStreamsLargeFilesAndNamesMissingOnes) {
    testutil::TempDir dir;
    // Larger than one read chunk and not a multiple of it.
    std::string data(dg::kFileChunk * 2 + 7, '\0');
    // The file is two full chunks plus 7 bytes, so the last read is partial.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    fs::path file = dir.path() / "big.bin";
    std::ofstream(file, std::ios::binary) << data;
    // Called without an algorithm, file_hex must match SHA-1.
    EXPECT_EQ(dg::file_hex(file), dg::sha1_hex(data));
    EXPECT_EQ(dg::file_hex(file, dg::Algorithm::sha256), dg::sha256_hex(data));

    fs::path missing = dir.path() / "missing";
    try {
        dg::file_hex(missing);
        FAIL() << "no error";
    } catch (const Error& e) {
        // The message joins "opening", the path and the system error text with its number.
        EXPECT_EQ(e.text(), "opening " + missing.string() + ": No such file or directory (os error 2)");
    }
}

TEST(Digest, HexComparisonIgnoresCaseOnly) {
    EXPECT_TRUE(dg::same_hex("A9993E36", "a9993e36"));
    // Strings of different length never match, even when one is a prefix of the other.
    EXPECT_FALSE(dg::same_hex("a9993e36", "a9993e3"));
    EXPECT_FALSE(dg::same_hex("a9993e36", "a9993e37"));
    EXPECT_EQ(dg::lower_hex("ABCdef09"), "abcdef09");
}

TEST(Base64, EncodesAndDecodesStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(dg::base64_encode(plain), coded);
        EXPECT_EQ(dg::base64_decode(coded), plain);
    }
    // Padding may be left out.
    EXPECT_EQ(dg::base64_decode("Zm9vYg"), "foob");
    EXPECT_EQ(dg::base64_decode("Zm8"), "fo");

    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    EXPECT_EQ(dg::base64_decode(dg::base64_encode(all)), all);
    // These bytes reach the last two alphabet entries, so "+/" shows the standard alphabet.
    EXPECT_EQ(dg::base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesMalformedText) {
    // "Zh==" fails because h leaves nonzero bits after the one byte it codes.
    for (std::string bad : {"Zm9v!", "Z", "Zm9vY", "Zh==", "Zm=9", "Zm9v\n", "====", "Zg==="}) {
        try {
            dg::base64_decode(bad);
            // ADD_FAILURE rather than FAIL lets the loop try every remaining string.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "invalid base64");
        }
    }
}

}  // namespace

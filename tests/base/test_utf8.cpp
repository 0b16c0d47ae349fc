/*
 * Checks the UTF-8 helpers against tables of byte strings: decoding with next and valid, encoding
 * with append, lossy repair, the white-space test and trim. Each row is run through the function
 * and compared, with its label or code point streamed into the failure message so a failing row
 * can be told apart. The decoding and lossy tables differ on purpose: next rejects a bad sequence
 * one byte at a time, while lossy folds a cut-off prefix into one replacement.
 */
#include <gtest/gtest.h>

#include "base/utf8.hpp"

using namespace launcher_lib;

namespace {

// Every character in turn, as utf8::next gives them.
std::vector<utf8::Char> decode_all(std::string_view s) {
    // Advances by each character's len, so the loop only makes progress if a malformed byte comes
    // back with a len of at least 1; the cases below expect exactly 1.
    std::vector<utf8::Char> out;
    for (size_t i = 0; i < s.size();) {
        utf8::Char c = utf8::next(s, i);
        out.push_back(c);
        i += c.len;
    }
    return out;
}

}  // namespace

TEST(Utf8, DecodesValidAndRejectsMalformedSequences) {
    // Shorthand for the code point next reports for every rejected byte.
    constexpr uint32_t X = utf8::kInvalid;
    // Rows cover the shortest and longest form of each length and each kind of malformed input;
    // bad input gives one (kInvalid, 1) pair per byte, so the overlong C0 AF is two such pairs,
    // not one pair of length 2.
    struct Case {
        const char* what;
        std::string in;
        bool valid;
        std::vector<std::pair<uint32_t, size_t>> chars;
    } cases[] = {
        {"empty", "", true, {}},
        {"ascii", "a\x7f", true, {{'a', 1}, {0x7F, 1}}},
        {"two bytes", "\xc2\x80\xdf\xbf", true, {{0x80, 2}, {0x7FF, 2}}},
        {"three bytes", "\xe0\xa0\x80\xef\xbf\xbf", true, {{0x800, 3}, {0xFFFF, 3}}},
        {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, {{0x10000, 4}, {0x10FFFF, 4}}},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true, {{0xD7FF, 3}, {0xE000, 3}}},
        {"lone continuation", "\x80", false, {{X, 1}}},
        {"overlong two", "\xc0\xaf", false, {{X, 1}, {X, 1}}},
        {"overlong two, C1", "\xc1\xbf", false, {{X, 1}, {X, 1}}},
        {"overlong three", "\xe0\x9f\xbf", false, {{X, 1}, {X, 1}, {X, 1}}},
        {"overlong four", "\xf0\x8f\xbf\xbf", false, {{X, 1}, {X, 1}, {X, 1}, {X, 1}}},
        {"surrogate", "\xed\xa0\x80", false, {{X, 1}, {X, 1}, {X, 1}}},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false, {{X, 1}, {X, 1}, {X, 1}, {X, 1}}},
        {"F5 lead", "\xf5\x80", false, {{X, 1}, {X, 1}}},
        {"cut at the end", "a\xe2\x82", false, {{'a', 1}, {X, 1}, {X, 1}}},
        {"broken by ascii", "\xe2(\xa1", false, {{X, 1}, {'(', 1}, {X, 1}}},
    };
    // Both checks run on every row, so a row's pairs must list each step of decode_all, one per
    // stray byte included.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::valid(c.in), c.valid) << c.what;
        std::vector<std::pair<uint32_t, size_t>> got;
        for (auto ch : decode_all(c.in)) got.emplace_back(ch.cp, ch.len);
        EXPECT_EQ(got, c.chars) << c.what;
    }
}

// Each output starts as "x" to show that append adds after existing text; decoding from offset 1
// then checks the round trip and that len equals the encoded byte count, e.g. 0x20AC gives three
// bytes and len 3.
TEST(Utf8, AppendEncodesEveryLengthAndRoundTrips) {
    struct Case {
        uint32_t cp;
        std::string bytes;
    } cases[] = {
        {0x24, "$"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x20AC, "\xe2\x82\xac"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x1F600, "\xf0\x9f\x98\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        utf8::append(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
        utf8::Char back = utf8::next(out, 1);
        EXPECT_EQ(back.cp, c.cp);
        EXPECT_EQ(back.len, c.bytes.size());
    }
}

// A lead byte and the continuation bytes that could still belong to it become one U+FFFD, as E2 82
// at the end does; a byte that cannot continue the sequence, like the A0 after ED in a surrogate,
// ends it, so there each byte gets its own U+FFFD. Every output here must also pass valid.
TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},
        {"\xe2\x82", "\uFFFD"},                            // cut at the end: one replacement
        {"\xe2\x28\xa1", "\uFFFD(\uFFFD"},                 // broken after the lead byte
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate is not a character
        {"\xc0\xaf", "\uFFFD\uFFFD"},                      // over-long form
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xf0\x9f\x98"
         "x",
         "\uFFFD"
         "x"},
        {"\xf0\x9f\xf0\x9f\x98\x80", "\uFFFD\xf0\x9f\x98\x80"},  // a cut sequence before a whole one
        {"\x80\x80", "\uFFFD\uFFFD"},                            // each stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(utf8::valid(utf8::lossy(c.in))) << c.in;
    }
}

// The accepted list holds the edges of each white-space range, and the rejected list the code
// points just outside them.
TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (uint32_t cp : {0x09u, 0x0Au, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                        0x205Fu, 0x3000u}) {
        EXPECT_TRUE(utf8::is_space(cp)) << std::hex << cp;
    }
    // Neighbours of the ranges, the zero-width space, the BOM and the Mongolian vowel separator are not.
    for (uint32_t cp : {0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x200Bu, 0x2027u, 0x202Au, 0xFEFFu, 0x180Eu, utf8::kInvalid}) {
        EXPECT_FALSE(utf8::is_space(cp)) << std::hex << cp;
    }
}

// trim strips white space from both ends only where it is a whole character; a cut or invalid
// sequence counts as text and stops it. Order matters in the last two rows: a whole U+3000 after a
// stray 0x80 is trimmed, but one followed by a stray 0x80 is not, since the string then ends in
// the stray byte.
TEST(Utf8, TrimKeepsCharactersWholeAndInvalidBytesAsText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\u3000\u00a0name\u2029\u0085", "name"},
        {"\xe2\x80\x8b"
         "a\xe2\x80\x8b",
         "\xe2\x80\x8b"
         "a\xe2\x80\x8b"},  // zero-width space stays
        {" \xff ", "\xff"},
        {"a\xe3\x80", "a\xe3\x80"},      // a cut U+3000 is no white space
        {"a\x80\xe3\x80\x80", "a\x80"},  // a whole one after a stray byte is
        {"a\xe3\x80\x80\x80", "a\xe3\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
}

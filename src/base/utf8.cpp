/*
 * Decodes, checks, encodes and repairs UTF-8 text, and trims, lower-cases and quotes it for
 * messages. Every reader goes through the one strict decoder `scan`, which reports an invalid spot
 * together with the length of its maximal subpart. `next` shrinks that length to one byte for
 * callers that step byte by byte, while `lossy` skips the whole subpart so it costs one
 * replacement. `lower` uses a C.UTF-8 character locale made once and kept for the life of the
 * process.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace launcher_lib::utf8 {

namespace {

// The well-formed sequence at s[i] as {scalar value, length}, or {kInvalid, length of the maximal
// subpart}: the longest prefix that could still have begun a valid sequence, at least one byte.
Char scan(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; it rules out over-long forms,
                                         // surrogates and values past U+10FFFF
    if (c >= 0xC2 && c <= 0xDF) {
        // Example of a well-formed pair: "\xC3\xA9" starts with 0xC3, so n is 2 and cp begins as
        // 3; the second byte adds its low six bits 0x29, giving (3 << 6) | 0x29 = 0xE9.
        n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
        // The tighter bounds apply only to the second byte: after 0xE0 it must be at least 0xA0,
        // so "\xE0\x80" stops at k = 1 and yields {kInvalid, 1}.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {kInvalid, 1};
    }
    size_t k = 1;
    // The loop also stops at the end of the text, so a cut sequence such as "\xE2\x82" at the end
    // gives k = 2 and {kInvalid, 2}: both bytes form one maximal subpart.
    for (; k < n && i + k < s.size(); ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (k < n) return {kInvalid, k};
    return {cp, n};
}

}  // namespace

Char next(std::string_view s, size_t i) {
    Char c = scan(s, i);
    // Invalid spots advance by one byte here, so a caller stepping by len looks at the next byte
    // again, which may itself start a valid character.
    if (c.cp == kInvalid) c.len = 1;
    return c;
}

bool valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Char c = scan(s, i);
        if (c.cp == kInvalid) return false;
        i += c.len;
    }
    return true;
}

void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        Char c = scan(bytes, i);
        // One replacement per maximal subpart: "\xE2\x82" followed by "A" becomes a single
        // replacement sequence and then "A", not two replacements.
        if (c.cp == kInvalid) {
            out += kReplacement;
        } else {
            out.append(bytes.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        Char c = next(s, b);
        if (!is_space(c.cp)) break;
        b += c.len;
    }
    // Scanning forward keeps multi-byte characters whole; remember where the last non-space ended.
    size_t e = b;
    for (size_t i = b; i < s.size();) {
        Char c = next(s, i);
        i += c.len;
        if (!is_space(c.cp)) e = i;
    }
    return s.substr(b, e - b);
}

namespace {

locale_t utf8_ctype() {
    // newlocale runs once; if it fails, loc stays null and lower keeps non-ASCII characters
    // unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return loc;
}

}  // namespace

std::string lower(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    locale_t loc = utf8_ctype();
    for (size_t i = 0; i < name.size();) {
        auto [cp, len] = next(name, i);
        i += len;
        if (cp == kInvalid) {  // kept as it is
            out.append(name.substr(i - len, len));
            continue;
        }
        if (cp == 0x130) {  // the one letter whose lower case is two characters
            out += "i\u0307";
            continue;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else {
            append(out, loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
    }
    return out;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += char(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace launcher_lib::utf8

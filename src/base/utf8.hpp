// UTF-8 text: decoding one character at a time, validity, encoding, lossy repair, white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher_lib::utf8 {

// Stands for a byte that starts no valid sequence; it is no code point and no white space.
inline constexpr uint32_t kInvalid = 0xFFFFFFFF;

// One character: its scalar value and its length in bytes.
struct Char {
    uint32_t cp;
    size_t len;
};

// The character at s[i] (i < s.size()), or {kInvalid, 1} when the bytes there are not valid UTF-8
// (over-long forms, surrogates, values past U+10FFFF and cut sequences included).
Char next(std::string_view s, size_t i);

// Every byte belongs to a valid sequence.
bool valid(std::string_view s);

// Appends the UTF-8 form of a code point (up to U+10FFFF).
void append(std::string& out, uint32_t cp);

// The bytes as UTF-8 text: valid sequences kept, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_space(uint32_t cp);

// Without leading and trailing white space; invalid bytes count as text.
std::string_view trim(std::string_view s);

// The full Unicode lower case of each character (U+0130 becomes two); invalid bytes stay as they are.
std::string lower(std::string_view s);

// The text in double quotes as a message shows it: backslash escapes for quotes, backslashes and
// control characters ("\0" for a NUL, "\u{1f}" for the others without a short form).
std::string quoted(std::string_view s);

}  // namespace launcher_lib::utf8

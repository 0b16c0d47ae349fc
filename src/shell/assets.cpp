/*
 * Turns request paths into embedded interface files and decodes those files from Brotli on first
 * use. serve normalizes the path with request_key and tries a fixed list of candidate names
 * through the path index built by the constructor. It hands the hit to content, which decodes
 * through brotli_decode once and shares the result from a cache guarded by a mutex.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "base/error.hpp"

namespace launcher_lib::shell {

std::string brotli_decode(const unsigned char* data, size_t size, size_t raw_size) {
    // One byte of room beyond the expected size, so a longer stream shows up as a failure.
    std::string out(raw_size + 1, '\0');
    size_t got = out.size();
    auto rc = BrotliDecoderDecompress(size, data, &got, reinterpret_cast<uint8_t*>(out.data()));
    // A failed decode, or a decoded size other than raw_size (including one that fills the extra
    // byte), is treated as a corrupt table entry.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || got != raw_size) {
        throw Error(fmt::format("embedded file is corrupt (expected {} bytes)", raw_size));
    }
    out.resize(raw_size);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps valid UTF-8 and turns every invalid sequence into U+FFFD.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte; 0 for a stray continuation byte or a lead above
        // 0xF7, both replaced below.
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        // The lead byte's payload bits; each continuation byte then adds six, so C3 A9 gives
        // 0x03<<6 | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) ok = false;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
            // Skip the continuation bytes of the broken sequence, as one replacement.
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

}  // namespace

std::string request_key(std::string_view path) {
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string bytes;
    bytes.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        int hi = -1, lo = -1;
        // Only a % followed by two hex digits is decoded; "a%2" or "%zz" stay as written.
        if (path[i] == '%' && i + 2 < path.size() && (hi = hex_value(path[i + 1])) >= 0 &&
            (lo = hex_value(path[i + 2])) >= 0) {
            bytes.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.push_back(path[i]);
        }
    }
    // Decoded bytes may take any value, so they are made valid UTF-8 before they become a key.
    std::string key = utf8_lossy(bytes);
    if (key.empty()) return "index.html";
    if (key.front() == '/') key.erase(0, 1);
    return key;
}

Assets::Assets(const AssetTable& table) : table_(table) {
    // by_path_ holds views of the table's own path strings, so the table must outlive this object.
    for (size_t i = 0; i < table.count; ++i) by_path_.emplace(table.files[i].path, &table.files[i]);
}

const EmbeddedFile* Assets::find(std::string_view path) const {
    auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

std::shared_ptr<const std::string> Assets::content(const EmbeddedFile& file) const {
    {
        std::lock_guard lk(mu_);
        // Two threads that miss together both decode; emplace keeps the first result, so both
        // return the same shared copy.
        if (auto it = cache_.find(&file); it != cache_.end()) return it->second;
    }
    auto bytes = std::make_shared<const std::string>(brotli_decode(file.data, file.size, file.raw_size));
    std::lock_guard lk(mu_);
    return cache_.emplace(&file, std::move(bytes)).first->second;
}

std::optional<Assets::Served> Assets::serve(std::string_view request_path) const {
    std::string key = request_key(request_path);
    // Example: "/docs/" gives key "docs" and the tries "/docs", "/docs.html", "/docs/index.html",
    // then "/index.html".
    const std::string candidates[] = {"/" + key, "/" + key + ".html", "/" + key + "/index.html", "/index.html"};
    for (const auto& c : candidates) {
        if (const EmbeddedFile* f = find(c)) return Served{f, content(*f)};
    }
    return std::nullopt;
}

}  // namespace launcher_lib::shell

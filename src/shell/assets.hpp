// The interface files compiled into the program: a table of Brotli-compressed files, decoded on demand.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace launcher_lib::shell {

// One stored file. `path` starts with "/"; `data` is one Brotli stream that decodes to `raw_size` bytes.
struct EmbeddedFile {
    const char* path;
    const char* mime;
    const unsigned char* data;
    size_t size;
    size_t raw_size;
};

// A generated table. `script_digests` are the CSP hash sources ('sha256-…') of the inline scripts of
// its HTML pages.
struct AssetTable {
    const EmbeddedFile* files;
    size_t count;
    const char* const* script_digests;
    size_t digest_count;
};

// The interface files of this build (generated from ui/, or from a test page for the test variant).
const AssetTable& embedded_assets();
// The window icons of this build (generated from config/icons/).
const AssetTable& embedded_icons();

// Decodes one Brotli stream that must come out at exactly `raw_size` bytes.
std::string brotli_decode(const unsigned char* data, size_t size, size_t raw_size);

// The request path as the table knows it: one trailing "/" dropped, percent-decoding as UTF-8
// (invalid sequences become U+FFFD), the root becomes "index.html", one leading "/" dropped.
std::string request_key(std::string_view request_path);

class Assets {
  public:
    explicit Assets(const AssetTable& table);

    // The file stored under exactly `path` (with its leading "/"), or none.
    const EmbeddedFile* find(std::string_view path) const;
    // Decoded content, cached after the first request. Thread-safe.
    std::shared_ptr<const std::string> content(const EmbeddedFile& file) const;

    struct Served {
        const EmbeddedFile* file;
        std::shared_ptr<const std::string> bytes;
    };
    // A request path to the file that answers it: the exact file, then "{p}.html", "{p}/index.html",
    // then the entry page "index.html". None only when the table has no entry page either.
    std::optional<Served> serve(std::string_view request_path) const;

    const AssetTable& table() const { return table_; }

  private:
    const AssetTable& table_;
    std::unordered_map<std::string_view, const EmbeddedFile*> by_path_;
    mutable std::mutex mu_;
    mutable std::unordered_map<const EmbeddedFile*, std::shared_ptr<const std::string>> cache_;
};

}  // namespace launcher_lib::shell

// SHA-1, SHA-256 and MD5 over OpenSSL's EVP interface, and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace launcher_lib::digest {

enum class Algorithm { sha1, sha256, md5 };

// Read size for streaming files: large enough that system calls vanish next to the hashing.
inline constexpr size_t kFileChunk = size_t(1) << 20;

// An incremental digest: feed chunks with update(), read the result with hex() or bytes().
class Hasher {
  public:
    explicit Hasher(Algorithm algorithm = Algorithm::sha1);
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the state is left as it is, so feeding may go on.
    std::string bytes() const;
    // The same as lowercase hexadecimal digits.
    std::string hex() const;

  private:
    EVP_MD_CTX* ctx_ = nullptr;
};

// Lowercase hexadecimal digits of raw bytes.
std::string to_hex(std::string_view bytes);
// True when two hexadecimal texts are equal ignoring ASCII letter case.
bool same_hex(std::string_view a, std::string_view b);
// The lowercase form of a hexadecimal text.
std::string lower_hex(std::string_view hex);

std::string hex_of(Algorithm algorithm, std::string_view bytes);
inline std::string sha1_hex(std::string_view bytes) { return hex_of(Algorithm::sha1, bytes); }
inline std::string sha256_hex(std::string_view bytes) { return hex_of(Algorithm::sha256, bytes); }
inline std::string md5_hex(std::string_view bytes) { return hex_of(Algorithm::md5, bytes); }

// Feeds everything from the descriptor's current offset to its end into `h`, through one buffer of
// `chunk` bytes; answers the byte count. A read error is the system's own.
uint64_t feed_fd(Hasher& h, int fd, size_t chunk = kFileChunk);

// Streams a file through a digest. Fails with context "opening {}" when it cannot be opened;
// a read error is the system's own.
std::string file_hex(const std::filesystem::path& path, Algorithm algorithm = Algorithm::sha1);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding may be left out. Anything else fails with "invalid base64".
std::string base64_decode(std::string_view text);

}  // namespace launcher_lib::digest

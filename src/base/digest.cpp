/*
 * Computes SHA-1, SHA-256 and MD5 digests over OpenSSL's EVP interface and converts bytes to
 * hexadecimal and Base64. A Hasher owns one EVP context, which the constructor sets up and
 * update() feeds. bytes() finishes a copy of that context, so a result can be read mid-stream.
 * feed_fd and file_hex push a descriptor or file through one reused buffer, and Base64 decoding
 * uses a reverse table built at compile time.
 */
#include "base/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <new>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"

namespace launcher_lib::digest {

namespace {

// An enum value outside the three cases falls past the switch and gets SHA-1.
const EVP_MD* md_of(Algorithm a) {
    switch (a) {
        case Algorithm::sha1:
            return EVP_sha1();
        case Algorithm::sha256:
            return EVP_sha256();
        case Algorithm::md5:
            return EVP_md5();
    }
    return EVP_sha1();
}

}  // namespace

Hasher::Hasher(Algorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    // The context is freed here because a constructor that throws never runs the destructor.
    if (EVP_DigestInit_ex(ctx_, md_of(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw Error("digest initialisation failed");
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher::Hasher(Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Hasher::update(const void* data, size_t size) {
    if (size && EVP_DigestUpdate(ctx_, data, size) != 1) throw Error("digest update failed");
}

std::string Hasher::bytes() const {
    // Finish a copy so the running state stays usable.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_) != 1) throw Error("digest copy failed");
    // EVP_MAX_MD_SIZE covers every algorithm; n receives the real length, e.g. 20 bytes for SHA-1,
    // 32 for SHA-256, 16 for MD5.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(copy.get(), out, &n) != 1) throw Error("digest finalisation failed");
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Hasher::hex() const { return to_hex(bytes()); }

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned char keeps bytes above 127 from indexing negatively: 0xA7 picks digits[10] and
    // digits[7], giving "a7".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
}  // namespace

bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string lower_hex(std::string_view hex) {
    std::string out(hex);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string hex_of(Algorithm algorithm, std::string_view bytes) {
    Hasher h(algorithm);
    h.update(bytes);
    return h.hex();
}

uint64_t feed_fd(Hasher& h, int fd, size_t chunk) {
    std::unique_ptr<char[]> buf(new char[chunk]());
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        if (n == 0) return total;
        h.update(buf.get(), size_t(n));
        total += uint64_t(n);
    }
}

std::string file_hex(const std::filesystem::path& path, Algorithm algorithm) {
    Fd fd = fsutil::open_file(path, O_RDONLY, fsutil::Owner::player);
    // An empty Fd from open_file means there was nothing to open, with errno still set, so the
    // system message is wrapped in the opening context.
    if (fd.get() < 0) throw last_os_error().context(ctx_opening(path));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Hasher h(algorithm);
    feed_fd(h, fd.get());
    return h.hex();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: every byte maps to -1 except the 64 alphabet characters, which map to
// their index, so '=' and any other byte are rejected.
constexpr std::array<int8_t, 256> decode_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    return t;
}
constexpr auto kDecode = decode_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters: 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    // One or two trailing bytes are zero-extended; with 5 bytes, the last 2 give three characters
    // and one '=', 8 in all.
    if (rest) {
        uint32_t v = at(i) << 16;
        if (rest == 2) v |= at(i + 1) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    size_t len = text.size();
    // Padding is stripped only from a length that is a multiple of four, so an '=' anywhere else
    // reaches the table and fails.
    if (len % 4 == 0 && len >= 4) {
        if (text[len - 1] == '=') --len;
        if (text[len - 1] == '=') --len;
    }
    // A leftover of one character holds only 6 bits, too few for a byte.
    if (len % 4 == 1) throw Error("invalid base64");
    std::string out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v < 0) throw Error("invalid base64");
        // Bits shifted past 32 are lost harmlessly, because at most 13 low bits are still unread.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        // Four characters give 24 bits, three bytes; three give two bytes with 2 bits left; two
        // give one byte with 4 left.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, or two encodings would decode to the same bytes.
    if (bits && (acc & ((1u << bits) - 1))) throw Error("invalid base64");
    return out;
}

}  // namespace launcher_lib::digest

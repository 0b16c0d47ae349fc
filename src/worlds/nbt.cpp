/*
 * Streams a gzip-compressed NBT level file and keeps only Data.LevelName, Data.Version.Name and
 * Data.LastPlayed. Inflater unpacks the input into a 64 KiB window, counting every byte produced
 * against Limits::max_inflated and giving up when the input grows far larger than its output.
 * Reader pulls bytes from that window front to back, walking compounds recursively: known keys go
 * to small callbacks and every other value is skipped by its declared size. Depth, list length and
 * every declared length are checked before anything is allocated or skipped, so a malformed file
 * fails early. read_level_file opens the path and accepts only a regular file before reading.
 */
#include "worlds/nbt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"

namespace launcher_lib::nbt {

namespace {

// Marked noreturn so that value-returning callers need no return statement after calling it.
[[noreturn]] void bad(std::string message) { throw Error(std::move(message)); }

enum Tag : uint8_t {
    End = 0,
    Byte = 1,
    Short = 2,
    Int = 3,
    Long = 4,
    Float = 5,
    Double = 6,
    ByteArray = 7,
    String = 8,
    List = 9,
    Compound = 10,
    IntArray = 11,
    LongArray = 12,
};

// The fewest bytes one payload of the type takes.
uint64_t min_payload(uint8_t type) {
    // Indexed by Tag. String counts its 2-byte length, List its element-type byte plus 4-byte
    // count, Compound its End byte, and each array its 4-byte count. at() throws for any type
    // above 12, but every caller rejects types above LongArray first.
    static constexpr std::array<uint8_t, 13> sizes{0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};
    return sizes.at(type);
}

// A size as the limit messages show it.
std::string size_text(uint64_t bytes) {
    // The `bytes &&` guards keep 0 from reading "0 MiB". For example, 4 << 20 gives "4 MiB", 2048
    // gives "2 KiB", and 1536 (1536 % 1024 = 512) gives "1536 bytes".
    if (bytes && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// gzip bytes in, at most `max_out` bytes out, read front to back.
class Inflater {
  public:
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, not a zlib or raw deflate
    // stream.
    Inflater(io::ByteReader& in, uint64_t max_out) : in_(in), max_out_(max_out) {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) bad("cannot start the gzip decoder");
    }
    // inflateEnd frees zlib's state. The copy constructor is deleted because a copied z_stream
    // would share that state and free it twice.
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;

    // Bytes that may still come out before the limit.
    uint64_t remaining() const { return max_out_ - produced_; }

    // fill() either leaves at least one byte in the window or throws, so out_[pos_] is always in
    // range after it.
    uint8_t byte() {
        if (pos_ == len_) fill();
        return uint8_t(out_[pos_++]);
    }
    // Copies across as many window refills as needed, so n may be larger than the 64 KiB window.
    void read(char* out, size_t n) {
        while (n) {
            if (pos_ == len_) fill();
            size_t take = std::min(n, len_ - pos_);
            std::memcpy(out, out_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
    }
    // Fails at once when n exceeds the bytes still allowed plus those already buffered, instead of
    // inflating up to the limit first. For example, with 100 bytes remaining and 20 buffered,
    // skipping 150 throws before anything is unpacked.
    void skip(uint64_t n) {
        if (n > remaining() + (len_ - pos_)) bad("a length runs past the end of the level file");
        while (n) {
            if (pos_ == len_) fill();
            size_t take = size_t(std::min<uint64_t>(n, len_ - pos_));
            pos_ += take;
            n -= take;
        }
    }

  private:
    // Deflate data never needs much more room than what it unpacks to (stored blocks add five bytes
    // in 64 KiB); beyond this the rest would be padding that costs time and yields nothing.
    static constexpr uint64_t kPadding = 64 * 1024;

    // Called only when the window is empty, so resetting pos_ and len_ loses no unread byte. It
    // loops until inflate produces at least one byte, feeding zlib 64 KiB of input whenever it has
    // used up the last batch. Once the gzip trailer has been seen, any further read means the
    // document claimed more bytes than the file holds.
    void fill() {
        if (ended_) bad("the level file ends too early");
        pos_ = len_ = 0;
        while (len_ == 0) {
            if (z_.avail_in == 0 && !in_done_) {
                size_t got = in_.read(in_buf_.data(), in_buf_.size());
                // A zero-byte read marks the end of input; inflate then runs with avail_in 0 and
                // reports Z_BUF_ERROR if it still needs data.
                if (got == 0) in_done_ = true;
                z_.next_in = reinterpret_cast<Bytef*>(in_buf_.data());
                z_.avail_in = uInt(got);
            }
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = uInt(out_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            len_ = out_.size() - z_.avail_out;
            // Z_BUF_ERROR only means no progress could be made. That counts as truncation once
            // input is exhausted; otherwise the loop goes round to read more input.
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc == Z_BUF_ERROR && in_done_) {
                bad("the level file ends too early");
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                bad(fmt::format("invalid gzip data: {}", z_.msg ? z_.msg : "damaged stream"));
            }
            const uint64_t out = produced_ + len_;
            // Input may exceed output by at most a sixteenth plus kPadding. While nothing has been
            // produced, input is limited to 65536 bytes, so a stream of empty blocks fails just
            // past 64 KiB of input. After 1 MiB of output, the input may reach 1 MiB + 64 KiB + 64
            // KiB.
            if (uint64_t(z_.total_in) > out + out / 16 + kPadding) {
                bad("the level file's gzip data is far longer than what it unpacks to");
            }
            // The stream ended without a new byte while the caller still needed one.
            if (len_ == 0 && ended_) bad("the level file ends too early");
        }
        produced_ += len_;
        // produced_ counts the whole window just inflated, so the limit trips as soon as a window
        // crosses it, even if the caller would never read those bytes.
        if (produced_ > max_out_) bad(fmt::format("the level file unpacks to more than {}", size_text(max_out_)));
    }

    io::ByteReader& in_;
    const uint64_t max_out_;
    // Value-initialising the stream leaves zalloc, zfree and opaque null, which zlib takes as a
    // request for its default allocators.
    z_stream z_{};
    std::array<char, 64 * 1024> in_buf_{};
    std::array<char, 64 * 1024> out_{};
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t produced_ = 0;
    bool in_done_ = false;
    bool ended_ = false;
};

class Reader {
  public:
    // Members initialise in declaration order, limits_ before in_. in_ takes its limit from the
    // parameter, not from limits_.
    Reader(io::ByteReader& in, const Limits& limits) : limits_(limits), in_(in, limits.max_inflated) {}

    // The root compound's own name is skipped unread. A root without "Data" yields an empty
    // LevelData. Bytes after the root's End tag are never inflated or checked.
    LevelData root() {
        uint8_t type = u8();
        if (type != Compound) bad("the root tag is not a compound");
        skip_string();
        LevelData data;
        bool seen_data = false;
        // The root compound is depth 1, so "Data" is read at depth 2 and its entries count from
        // there.
        compound(1, [&](uint8_t t, const std::string& key) {
            if (key != "Data") return false;
            once(seen_data, key);
            expect(t, Compound, key);
            data = level_data(2);
            return true;
        });
        return data;
    }

  private:
    // Reads the entries of a compound; `take` reads the value of a key it knows and answers true,
    // every other value is skipped. The keys read are all ASCII, so a key is compared as its raw
    // bytes: no decoded form of other bytes can equal one.
    template <class F>
    void compound(int depth, F&& take) {
        // Checked on entry, so a file whose compounds nest past max_depth fails before any entry
        // at that depth is read.
        if (depth > limits_.max_depth) bad("the level file nests too deeply");
        std::string key;
        for (;;) {
            uint8_t type = u8();
            if (type == End) return;
            if (type > LongArray) bad(fmt::format("unknown tag type {}", type));
            // Key lengths are unsigned 16-bit, up to 65535 bytes. The buffer is reused across
            // entries.
            key.resize(size_t(be(2)));
            in_.read(key.data(), key.size());
            // take() answers false for keys it does not know, and their value is consumed by
            // skipping so the stream stays aligned.
            if (!take(type, key)) skip(type, depth + 1);
        }
    }

    // A compound none of whose keys is read.
    void skip_compound(int depth) {
        // Mirrors compound() but skips each key's bytes instead of copying them.
        if (depth > limits_.max_depth) bad("the level file nests too deeply");
        for (;;) {
            uint8_t type = u8();
            if (type == End) return;
            if (type > LongArray) bad(fmt::format("unknown tag type {}", type));
            skip_string();
            skip(type, depth + 1);
        }
    }

    // Each known key may appear at most once and must have its expected type. A missing key leaves
    // its optional empty. LastPlayed is sign-extended from whatever integer width it has: an Int
    // of FF FF FF FF becomes int32_t -1, so last_played is -1.
    LevelData level_data(int depth) {
        LevelData d;
        bool name = false, version = false, played = false;
        compound(depth, [&](uint8_t t, const std::string& key) {
            if (key == "LevelName") {
                once(name, key);
                expect(t, String, key);
                d.level_name = string();
            } else if (key == "Version") {
                once(version, key);
                expect(t, Compound, key);
                d.version = version_name(depth + 1);
            } else if (key == "LastPlayed") {
                once(played, key);
                switch (t) {
                    case Byte:
                        d.last_played = int8_t(u8());
                        break;
                    case Short:
                        d.last_played = int16_t(be(2));
                        break;
                    case Int:
                        d.last_played = int32_t(be(4));
                        break;
                    case Long:
                        d.last_played = int64_t(be(8));
                        break;
                    default:
                        wrong_type(key);
                }
            } else {
                return false;
            }
            return true;
        });
        return d;
    }

    // An absent "Version" only leaves the version empty, but a "Version" compound without "Name"
    // makes the whole file unreadable.
    std::string version_name(int depth) {
        std::optional<std::string> name;
        bool seen = false;
        compound(depth, [&](uint8_t t, const std::string& key) {
            if (key != "Name") return false;
            once(seen, key);
            expect(t, String, key);
            name = string();
            return true;
        });
        if (!name) bad("missing field `Name`");
        return *name;
    }

    // Fixed-width numbers skip their min_payload size. Arrays skip count × width, and count() has
    // already bounded that product, so it cannot overflow.
    void skip(uint8_t type, int depth) {
        switch (type) {
            case Byte:
            case Short:
            case Int:
            case Long:
            case Float:
            case Double:
                in_.skip(min_payload(type));
                return;
            case ByteArray:
                in_.skip(count(1));
                return;
            case IntArray:
                in_.skip(count(4) * 4);
                return;
            case LongArray:
                in_.skip(count(8) * 8);
                return;
            case String:
                skip_string();
                return;
            case Compound:
                skip_compound(depth);
                return;
            case List: {
                // A list counts as one nesting level because its elements may themselves be lists
                // or compounds.
                if (depth > limits_.max_depth) bad("the level file nests too deeply");
                uint8_t element = u8();
                if (element > LongArray) bad(fmt::format("unknown tag type {}", element));
                // Each element is counted as at least one byte, so lists of End (size 0) or of
                // compounds (size 1) still have their count checked against the remaining bytes. A
                // list claiming 10^9 compounds needs 10^9 bytes, which is more than the 4 MiB
                // default allows, so it is rejected before the loop.
                uint64_t n = count(std::max<uint64_t>(min_payload(element), 1));
                // A list whose element type is End is accepted only when it is empty.
                if (element == End && n) bad("a list of end tags");
                if (n > limits_.max_list) bad(fmt::format("a list holds more than {} elements", limits_.max_list));
                if (element >= Byte && element <= Double) {
                    in_.skip(n * min_payload(element));  // numbers of one width: skipped at once
                    return;
                }
                // Each element is skipped one level deeper, so nested lists and compounds are
                // bounded by max_depth too.
                for (uint64_t i = 0; i < n; ++i) skip(element, depth + 1);
                return;
            }
            default:
                bad(fmt::format("unknown tag type {}", type));
        }
    }

    // A declared element count, checked against what the file can still hold.
    uint64_t count(uint64_t element_size) {
        // Read as signed 32-bit and rejected when negative. Since n < 2^31 and element_size ≤ 8,
        // the product fits in 64 bits.
        int32_t n = int32_t(be(4));
        if (n < 0) bad("a negative length");
        // remaining() leaves out bytes already inflated but still buffered (up to 64 KiB), so
        // kSlack admits lengths those bytes could cover. With 0 remaining and 10 KiB buffered, a
        // 10 KiB array still passes here. Skipping it in Inflater::skip then checks the exact
        // figure.
        if (uint64_t(n) * element_size > in_.remaining() + kSlack) bad("a length runs past the end of the level file");
        return uint64_t(n);
    }

    void once(bool& seen, const std::string& key) {
        if (seen) bad(fmt::format("duplicate field `{}`", key));
        seen = true;
    }
    void expect(uint8_t type, uint8_t wanted, const std::string& key) {
        if (type != wanted) wrong_type(key);
    }
    [[noreturn]] void wrong_type(const std::string& key) { bad(fmt::format("invalid type for field `{}`", key)); }

    uint8_t u8() { return in_.byte(); }
    // Big-endian, with n at most 8: the bytes 01 02 give 0x0102 = 258.
    uint64_t be(int n) {
        char buf[8];
        in_.read(buf, size_t(n));
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(buf[i]);
        return v;
    }
    // A string in Java's modified UTF-8: NUL as C0 80, other planes as surrogate pairs.
    std::string string() {
        // The 16-bit length bounds any one string to 65535 raw bytes.
        size_t n = size_t(be(2));
        std::string raw(n, '\0');
        in_.read(raw.data(), n);
        return from_modified_utf8(raw);
    }
    void skip_string() { in_.skip(be(2)); }

    static std::string from_modified_utf8(const std::string& raw) {
        // Without a C0 or ED byte, the text has no encoded NUL or surrogate, so utf8::lossy alone
        // converts it.
        if (raw.find('\xC0') == std::string::npos && raw.find('\xED') == std::string::npos) return utf8::lossy(raw);
        std::string out;
        for (size_t i = 0; i < raw.size();) {
            auto b = [&](size_t k) { return k < raw.size() ? uint8_t(raw[k]) : 0; };
            // Modified UTF-8 writes NUL as the two bytes C0 80.
            if (b(i) == 0xC0 && b(i + 1) == 0x80) {
                out += '\0';
                i += 2;
                continue;
            }
            // A high surrogate (ED A0-AF xx) followed by a low one (ED B0-BF xx).
            if (b(i) == 0xED && (b(i + 1) & 0xF0) == 0xA0 && b(i + 3) == 0xED && (b(i + 4) & 0xF0) == 0xB0) {
                // Rebuilds each 16-bit surrogate from its three bytes. ED A0 80 gives 0xD000 |
                // 0x20 << 6 = 0xD800, and ED B0 80 gives 0xDC00. That pair combines to 0x10000 + 0
                // + 0 = U+10000.
                uint32_t hi = 0xD000 | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
                uint32_t lo = 0xD000 | (uint32_t(b(i + 4) & 0x3F) << 6) | (b(i + 5) & 0x3F);
                utf8::append(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                continue;
            }
            // Consumes at least one byte, so a C0 or ED that matches neither pattern still
            // advances. The run then extends up to the next C0 or ED and goes through utf8::lossy.
            size_t start = i++;
            while (i < raw.size() && uint8_t(raw[i]) != 0xC0 && uint8_t(raw[i]) != 0xED) ++i;
            out += utf8::lossy(std::string_view(raw).substr(start, i - start));
        }
        return out;
    }

    // Room for bytes already inflated but not yet read.
    static constexpr uint64_t kSlack = 64 * 1024;
    const Limits limits_;
    Inflater in_;
};

}  // namespace

// The Reader is a temporary that lives until root() returns, which also releases its zlib state.
LevelData read_level(io::ByteReader& gzip_bytes, const Limits& limits) { return Reader(gzip_bytes, limits).root(); }

LevelData read_level_file(const std::filesystem::path& path, const Limits& limits) {
    // O_NONBLOCK keeps the open of a FIFO with no writer from blocking. The type check below then
    // refuses anything that is not a regular file, for which the flag has no effect on reads.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw last_os_error().context(ctx_opening(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw last_os_error();
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a file", path_text(path)));
    io::FdReader reader(fd.get());
    return read_level(reader, limits);
}

}  // namespace launcher_lib::nbt

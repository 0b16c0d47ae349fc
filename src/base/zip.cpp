#include "base/zip.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error.hpp"

namespace launcher_lib::zip {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void invalid(std::string_view what) { throw Error(fmt::format("invalid Zip archive: {}", what)); }
[[noreturn]] void unsupported(std::string_view what) { throw Error(fmt::format("unsupported Zip archive: {}", what)); }

uint16_t u16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t u32(const char* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }
uint64_t u64(const char* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

class FileSource final : public Source {
  public:
    explicit FileSource(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw last_os_error();
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            Error e = last_os_error();
            ::close(fd_);
            throw e;
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw os_error(EISDIR);
        }
        size_ = uint64_t(st.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    void read_at(uint64_t offset, char* buf, size_t n) const override {
        while (n > 0) {
            ssize_t got = ::pread(fd_, buf, n, off_t(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw last_os_error();
            }
            if (got == 0) invalid("unexpected end of file");
            buf += got;
            n -= size_t(got);
            offset += uint64_t(got);
        }
    }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    void read_at(uint64_t offset, char* buf, size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) invalid("unexpected end of file");
        std::memcpy(buf, bytes_.data() + offset, n);
    }

  private:
    std::string bytes_;
};

// ---- decoders ----

// Turns compressed input into output. `in` and `in_len` advance over what was consumed; `ended`
// says no input follows what is given. Returns the bytes written and sets `finished` at the end
// of the compressed stream.
class Decoder {
  public:
    virtual ~Decoder() = default;
    virtual size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) = 0;
};

class StoredDecoder final : public Decoder {
  public:
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        size_t n = std::min(in_len, out_len);
        std::memcpy(out, in, n);
        in += n;
        in_len -= n;
        finished = ended && in_len == 0;
        return n;
    }
};

class DeflateDecoder final : public Decoder {
  public:
    DeflateDecoder() {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw Error("out of memory");
    }
    ~DeflateDecoder() override { inflateEnd(&z_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = uInt(std::min<size_t>(in_len, UINT32_MAX));
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = uInt(std::min<size_t>(out_len, UINT32_MAX));
        uInt given = z_.avail_in;
        int rc = inflate(&z_, Z_NO_FLUSH);
        in += given - z_.avail_in;
        in_len -= given - z_.avail_in;
        size_t produced = size_t(reinterpret_cast<char*>(z_.next_out) - out);
        if (rc == Z_STREAM_END) {
            finished = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw Error(fmt::format("invalid Deflate data: {}", z_.msg ? z_.msg : "decompression failed"));
        }
        return produced;
    }

  private:
    z_stream z_{};
};

class Bzip2Decoder final : public Decoder {
  public:
    Bzip2Decoder() {
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) throw Error("out of memory");
    }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        s_.next_in = const_cast<char*>(in);
        s_.avail_in = unsigned(std::min<size_t>(in_len, UINT32_MAX));
        s_.next_out = out;
        s_.avail_out = unsigned(std::min<size_t>(out_len, UINT32_MAX));
        unsigned given = s_.avail_in;
        int rc = BZ2_bzDecompress(&s_);
        in += given - s_.avail_in;
        in_len -= given - s_.avail_in;
        size_t produced = size_t(s_.next_out - out);
        if (rc == BZ_STREAM_END) {
            finished = true;
        } else if (rc != BZ_OK) {
            throw Error(fmt::format("invalid bzip2 data (error {})", rc));
        }
        return produced;
    }

  private:
    bz_stream s_{};
};

// LZMA (method 14, raw LZMA1 after a small header) and XZ (method 95, a whole .xz stream).
class LzmaDecoder final : public Decoder {
  public:
    // For method 14 the decoder is set up once the header has been read; size bounds the output.
    LzmaDecoder(bool xz, uint64_t size) : xz_(xz), size_(size) {
        if (xz_) {
            if (lzma_stream_decoder(&s_, UINT64_MAX, 0) != LZMA_OK) throw Error("out of memory");
            ready_ = true;
        }
    }
    ~LzmaDecoder() override { lzma_end(&s_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        // Method 14 starts with a header: version (2 bytes), properties size (2 bytes), properties.
        while (!ready_ && in_len > 0) {
            header_ += *in++;
            --in_len;
            if (header_.size() >= 4 && header_.size() == 4 + size_t(u16(header_.data() + 2))) start_lzma1();
        }
        if (!ready_) {
            if (ended) throw Error("invalid LZMA data: truncated header");
            return 0;
        }
        s_.next_in = reinterpret_cast<const uint8_t*>(in);
        s_.avail_in = in_len;
        s_.next_out = reinterpret_cast<uint8_t*>(out);
        s_.avail_out = out_len;
        lzma_ret rc = lzma_code(&s_, ended ? LZMA_FINISH : LZMA_RUN);
        size_t consumed = in_len - s_.avail_in;
        in += consumed;
        in_len -= consumed;
        size_t produced = out_len - s_.avail_out;
        if (rc == LZMA_STREAM_END) {
            finished = true;
        } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
            throw Error(fmt::format("invalid {} data (error {})", xz_ ? "XZ" : "LZMA", int(rc)));
        }
        return produced;
    }

  private:
    void start_lzma1() {
        size_t props = header_.size() - 4;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(header_.data() + 4), props) !=
            LZMA_OK) {
            throw Error("invalid LZMA data: bad properties");
        }
        // The end marker may or may not be written; the recorded size bounds the stream either way.
        auto* opts = static_cast<lzma_options_lzma*>(filters[0].options);
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        opts->ext_size_low = uint32_t(size_);
        opts->ext_size_high = uint32_t(size_ >> 32);
        lzma_ret rc = lzma_raw_decoder(&s_, filters);
        std::free(opts);
        if (rc != LZMA_OK) throw Error("invalid LZMA data: unsupported properties");
        ready_ = true;
    }

    bool xz_;
    uint64_t size_;
    bool ready_ = false;
    std::string header_;
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder final : public Decoder {
  public:
    ZstdDecoder() : d_(ZSTD_createDStream()) {
        if (!d_) throw Error("out of memory");
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        ZSTD_inBuffer ib{in, in_len, 0};
        ZSTD_outBuffer ob{out, out_len, 0};
        size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
        if (ZSTD_isError(rc)) throw Error(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(rc)));
        in += ib.pos;
        in_len -= ib.pos;
        // A frame ended; more input would start another frame.
        if (rc == 0 && ended && in_len == 0) finished = true;
        return ob.pos;
    }

  private:
    ZSTD_DStream* d_;
};

std::unique_ptr<Decoder> make_decoder(const Entry& e) {
    switch (Method(e.method)) {
        case Method::Stored:
            return std::make_unique<StoredDecoder>();
        case Method::Deflate:
            return std::make_unique<DeflateDecoder>();
        case Method::Bzip2:
            return std::make_unique<Bzip2Decoder>();
        case Method::Lzma:
            return std::make_unique<LzmaDecoder>(false, e.size);
        case Method::Xz:
            return std::make_unique<LzmaDecoder>(true, e.size);
        case Method::Zstd:
        case Method::ZstdOld:
            return std::make_unique<ZstdDecoder>();
        default:
            unsupported(fmt::format("compression method {} not supported", e.method));
    }
}

// Reads one entry's compressed bytes through its decoder, checking size and CRC-32 at the end.
class EntryReader final : public io::ByteReader {
  public:
    EntryReader(std::shared_ptr<const Source> source, const Entry& entry, uint64_t data_offset)
        : source_(std::move(source)),
          entry_(entry),
          offset_(data_offset),
          left_(entry.compressed_size),
          decoder_(make_decoder(entry)),
          buf_(new char[kChunk]) {}

    size_t read(char* out, size_t n) override {
        if (done_ || n == 0) return 0;
        for (;;) {
            if (in_len_ == 0 && left_ > 0) {
                size_t take = size_t(std::min<uint64_t>(left_, kChunk));
                source_->read_at(offset_, buf_.get(), take);
                offset_ += take;
                left_ -= take;
                in_ = buf_.get();
                in_len_ = take;
            }
            bool ended = left_ == 0;
            size_t had = in_len_;
            bool finished = false;
            size_t got = decode(out, n, ended, finished);
            if (got) {
                crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got));
                produced_ += got;
                if (produced_ > entry_.size) corrupt("more data than its recorded size");
            }
            if (finished) {
                finish();
                return got;
            }
            if (got) return got;
            if (in_len_ == had && (ended || in_len_ > 0)) corrupt("unexpected end of compressed data");
        }
    }

  private:
    size_t decode(char* out, size_t n, bool ended, bool& finished) {
        try {
            return decoder_->run(in_, in_len_, ended, out, n, finished);
        } catch (const Error& e) {
            corrupt(e.text());
        }
    }
    void finish() {
        done_ = true;
        if (produced_ != entry_.size) corrupt("size differs from its recorded size");
        if (crc_ != entry_.crc32) corrupt("CRC-32 mismatch");
    }
    [[noreturn]] void corrupt(std::string_view what) {
        done_ = true;
        throw Error(fmt::format("corrupt Zip entry {}: {}", entry_.name, what));
    }

    std::shared_ptr<const Source> source_;
    Entry entry_;
    uint64_t offset_;
    uint64_t left_;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<char[]> buf_;
    const char* in_ = nullptr;
    size_t in_len_ = 0;
    uint64_t produced_ = 0;
    uint32_t crc_ = 0;
    bool done_ = false;
};

}  // namespace

// ---- the archive ----

Archive Archive::open(const std::filesystem::path& path) { return from_source(std::make_shared<FileSource>(path)); }

Archive Archive::from_bytes(std::string bytes) { return from_source(std::make_shared<MemorySource>(std::move(bytes))); }

Archive Archive::from_source(std::shared_ptr<const Source> source) {
    Archive a;
    a.source_ = std::move(source);
    a.read_directory();
    return a;
}

void Archive::read_directory() {
    const Source& src = *source_;
    uint64_t file_size = src.size();
    if (file_size < kEndSize) invalid("could not find central directory end");

    // The end record sits in the last 22 bytes plus at most 65535 of comment.
    size_t tail_len = size_t(std::min<uint64_t>(file_size, kEndSize + 0xFFFF));
    uint64_t tail_at = file_size - tail_len;
    std::string tail(tail_len, '\0');
    src.read_at(tail_at, tail.data(), tail_len);
    std::optional<size_t> end_at;
    for (size_t k = tail_len - kEndSize + 1; k-- > 0;) {
        if (u32(tail.data() + k) != kEndSig) continue;
        if (k + kEndSize + u16(tail.data() + k + 20) <= tail_len) {
            end_at = k;
            break;
        }
    }
    if (!end_at) invalid("could not find central directory end");
    const char* end = tail.data() + *end_at;
    uint64_t end_pos = tail_at + *end_at;
    uint64_t count = u16(end + 10);
    uint64_t cd_size = u32(end + 12);
    uint64_t cd_offset = u32(end + 16);
    uint64_t cd_end = end_pos;  // where the central directory should stop

    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // ZIP64: a locator just before the end record points at the 64-bit end record, which
        // normally sits right before the locator (the locator's offset is off when data was prepended).
        char loc[20];
        if (end_pos >= 20 + 56) {
            src.read_at(end_pos - 20, loc, sizeof loc);
            if (u32(loc) == kEnd64LocatorSig) {
                uint64_t rec_pos = end_pos - 20 - 56;
                char rec[56];
                src.read_at(rec_pos, rec, sizeof rec);
                if (u32(rec) != kEnd64Sig) {
                    rec_pos = u64(loc + 8);
                    if (rec_pos > end_pos - 20 - 56) invalid("bad ZIP64 end record");
                    src.read_at(rec_pos, rec, sizeof rec);
                    if (u32(rec) != kEnd64Sig) invalid("bad ZIP64 end record");
                }
                count = u64(rec + 32);
                cd_size = u64(rec + 40);
                cd_offset = u64(rec + 48);
                cd_end = rec_pos;
            }
        }
    }
    if (cd_size > cd_end || cd_offset > cd_end - cd_size) invalid("central directory out of range");
    uint64_t shift = cd_end - cd_size - cd_offset;  // bytes prepended to the archive
    if (count > cd_size / 46) invalid("central directory too small for its entry count");

    std::string cd(size_t(cd_size), '\0');
    src.read_at(cd_offset + shift, cd.data(), cd.size());
    entries_.reserve(size_t(count));
    size_t p = 0;
    for (uint64_t k = 0; k < count; ++k) {
        if (cd.size() - p < 46 || u32(cd.data() + p) != kCentralSig) invalid("bad central directory entry");
        const char* h = cd.data() + p;
        Entry e;
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.size = u32(h + 24);
        size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        e.external_attributes = u32(h + 38);
        e.header_offset = u32(h + 42);
        if (cd.size() - p - 46 < name_len + extra_len + comment_len) invalid("bad central directory entry");
        e.name.assign(h + 46, name_len);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
        const char* x = h + 46 + name_len;
        const char* x_end = x + extra_len;
        while (x_end - x >= 4) {
            uint16_t id = u16(x), len = u16(x + 2);
            const char* v = x + 4;
            if (size_t(x_end - v) < len) break;
            if (id == 0x0001) {
                const char* v_end = v + len;
                auto take = [&](uint64_t& field, uint64_t marker) {
                    if (field != marker) return;
                    if (v_end - v < 8) invalid("bad ZIP64 extra field");
                    field = u64(v);
                    v += 8;
                };
                take(e.size, 0xFFFFFFFF);
                take(e.compressed_size, 0xFFFFFFFF);
                take(e.header_offset, 0xFFFFFFFF);
            }
            x += 4 + len;
        }
        e.header_offset += shift;
        p += 46 + name_len + extra_len + comment_len;
        by_name_.try_emplace(e.name, entries_.size());
        entries_.push_back(std::move(e));
    }
}

std::optional<size_t> Archive::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<io::ByteReader> Archive::open_entry(size_t index) const {
    if (index >= entries_.size()) throw Error("file not found");
    const Entry& e = entries_[index];
    if (e.encrypted()) unsupported("encrypted entries are not supported");
    if (!method_supported(e.method)) unsupported(fmt::format("compression method {} not supported", e.method));
    char local[30];
    if (e.header_offset > source_->size() || source_->size() - e.header_offset < sizeof local) {
        invalid("entry header out of range");
    }
    source_->read_at(e.header_offset, local, sizeof local);
    if (u32(local) != kLocalSig) invalid("bad local file header");
    uint64_t data = e.header_offset + 30 + u16(local + 26) + u16(local + 28);
    if (data > source_->size() || source_->size() - data < e.compressed_size) invalid("entry data out of range");
    return std::make_unique<EntryReader>(source_, e, data);
}

std::unique_ptr<io::ByteReader> Archive::open_entry(std::string_view name) const {
    auto index = find(name);
    if (!index) throw Error("file not found");
    return open_entry(*index);
}

std::string Archive::read_entry(size_t index) const {
    auto r = open_entry(index);
    std::string out;
    out.reserve(size_t(std::min<uint64_t>(entries_.at(index).size, 64 << 20)));
    char buf[kChunk];
    for (size_t n; (n = r->read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
}

bool method_supported(uint16_t method) {
    switch (Method(method)) {
        case Method::Stored:
        case Method::Deflate:
        case Method::Bzip2:
        case Method::Lzma:
        case Method::Xz:
        case Method::Zstd:
        case Method::ZstdOld:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> safe_path(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
    if (name.size() >= 2 && letter && name[1] == ':') return std::nullopt;
    std::string out;
    while (!name.empty()) {
        size_t at = name.find_first_of("/\\");
        std::string_view part = name.substr(0, at);
        name = at == std::string_view::npos ? std::string_view() : name.substr(at + 1);
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace launcher_lib::zip

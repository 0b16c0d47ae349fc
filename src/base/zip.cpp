/*
 * Reads ZIP archives from a file or from bytes in memory and hands out the uncompressed contents
 * of their entries. Opening an archive finds the end record in the last bytes, follows ZIP64
 * records where the 32-bit fields are full, works out how many bytes were prepended, and loads
 * every central directory entry into a list and a name index. Opening an entry reads its local
 * header to find where the data starts, then chains three layers: Chunks reads compressed bytes
 * from the Source, a DecoderInflow (one Decoder per method) or a PpmdInflow turns them into
 * output, and EntryReader checks size and CRC-32. Faults in entry data travel as BadData and come
 * out as errors naming the entry. Member names are cleaned and the space, files and folders of an
 * unpack are totalled and checked against limits and free space.
 */
#include "base/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"

namespace launcher_lib::zip {

namespace {

// Record signatures as u32 reads them from little-endian bytes; kEndSize is the fixed part of the
// end record before its comment, and kChunk is the size of each compressed read and of
// read_entry's buffer.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void invalid(std::string_view what) { throw Error(fmt::format("invalid Zip archive: {}", what)); }
[[noreturn]] void unsupported(std::string_view what) { throw Error(fmt::format("unsupported Zip archive: {}", what)); }

// Little-endian reads from unaligned bytes: u32 and u64 are each built from two smaller reads, the
// second shifted into the high half.
uint16_t u16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t u32(const char* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }
uint64_t u64(const char* p) { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

class FileSource final : public Source {
  public:
    // Opened the one way: never waiting on a FIFO or a device, and only a regular file is read.
    explicit FileSource(const std::filesystem::path& path)
        : fd_(fsutil::open_file(path, O_RDONLY, fsutil::Owner::player)) {
        if (fd_.get() < 0) throw last_os_error();
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) throw last_os_error();
        // The size is taken once here; read_at uses pread and not this value, so a file that
        // shrinks afterwards shows up as "unexpected end of file".
        size_ = uint64_t(st.st_size);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return size_; }
    void read_at(uint64_t offset, char* buf, size_t n) const override {
        // pread may return fewer bytes than asked, so the loop goes on at the advanced offset; an
        // interrupted call is repeated, and a zero read means the file ends before the requested
        // range.
        while (n > 0) {
            ssize_t got = ::pread(fd_.get(), buf, n, off_t(offset));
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
    Fd fd_;
    uint64_t size_ = 0;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    void read_at(uint64_t offset, char* buf, size_t n) const override {
        // Written as n > size - offset after checking offset, so a huge offset plus n cannot wrap
        // around and pass the test.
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
        if (n) std::memcpy(out, in, n);
        in += n;
        in_len -= n;
        // Stored data has no end marker of its own: the entry ends when the input is declared
        // ended and every byte has been copied.
        finished = ended && in_len == 0;
        return n;
    }
};

class DeflateDecoder final : public Decoder {
  public:
    DeflateDecoder() {
        // A negative window size asks zlib for raw Deflate data without a zlib header or checksum.
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw Error("out of memory");
    }
    ~DeflateDecoder() override { inflateEnd(&z_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        // avail_in and avail_out are 32-bit, so larger buffers are offered in parts; whatever lies
        // beyond the limit stays in in_len for the next call.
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
            // An XZ stream carries its own header, so the stream decoder is ready at once; no
            // memory limit and no flags are set.
            if (lzma_stream_decoder(&s_, UINT64_MAX, 0) != LZMA_OK) throw Error("out of memory");
            ready_ = true;
        }
    }
    ~LzmaDecoder() override { lzma_end(&s_); }
    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        // Method 14 starts with a header: version (2 bytes), properties size (2 bytes), properties.
        while (!ready_ && in_len > 0) {
            // The header is collected byte by byte, so it may be split across chunks; bytes taken
            // here count as consumed, and run returns 0 until the header is complete.
            header_ += *in++;
            --in_len;
            // Ready once 4 bytes plus the properties size read from bytes 2 and 3 have arrived; a
            // properties size of 5 completes the header at 9 bytes.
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
        // LZMA_FINISH once no input follows, so a stream that ends early is reported instead of
        // waiting for more.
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
        // rc is the library's hint for the next input size, and 0 once a frame is complete and
        // fully flushed.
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

// Deflate64 (method 9): Deflate with a 64 KiB window, length code 285 as 3 + 16 extra bits, and
// distance codes 30 and 31 reaching back to 65536. zlib does not read it, so it is decoded here.
// The decoder works in steps that each need a bounded number of bits (at most 31); a step starts
// only once its bits are buffered, or when no input follows, so it can stop at any step boundary
// when the input or the output runs out and go on with the next call.
class Deflate64Decoder final : public Decoder {
  public:
    // The 64 KiB window lives on the heap, one per decoder.
    Deflate64Decoder() : window_(new uint8_t[kWindow]) {}

    size_t run(const char*& in, size_t& in_len, bool ended, char* out, size_t out_len, bool& finished) override {
        // in_ points at this call's input; bits moved into bits_ by earlier calls stay buffered
        // and were already reported as consumed.
        in_ = reinterpret_cast<const uint8_t*>(in);
        in_len_ = in_len;
        ended_ = ended;
        size_t produced = 0;
        // On a throw the consumed input is still written back, so the caller's pointer agrees with
        // what the decoder took.
        try {
            produced = steps(reinterpret_cast<uint8_t*>(out), out_len);
        } catch (...) {
            settle(in, in_len);
            throw;
        }
        settle(in, in_len);
        finished = state_ == State::Done;
        return produced;
    }

  private:
    static constexpr size_t kWindow = 64 * 1024;
    static constexpr unsigned kMaxBits = 15;
    static constexpr unsigned kFastBits = 10;

    // A canonical Huffman code: a table for codes of up to kFastBits bits, indexed by the next
    // stream bits, and the counts and sorted symbols for the longer ones.
    struct Code {
        // Every filled slot holds a length of at least 1 in its low four bits, so no filled slot
        // is 0.
        uint16_t fast[1u << kFastBits];  // symbol << 4 | length; 0 sends the lookup to the slow path
        uint16_t count[kMaxBits + 1];
        uint16_t symbol[288];
    };

    // Each state is a resume point: run can return in any of them and continue there on the next
    // call.
    enum class State { Header, StoredLength, Stored, Table, CodeLengths, Lengths, Literal, Distance, Copy, Done };

    static constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
    static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
    static constexpr uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                   49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                   2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    static constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                   7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    // The order in which a dynamic block header lists the lengths of the 19 code-length symbols.
    static constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

    [[noreturn]] static void bad(std::string_view what) {
        throw Error(fmt::format("invalid Deflate64 data: {}", what));
    }
    [[noreturn]] static void truncated() { throw Error("unexpected end of compressed data"); }

    void settle(const char*& in, size_t& in_len) const {
        in = reinterpret_cast<const char*>(in_);
        in_len = in_len_;
    }

    // Buffers input until n bits are there. False when they are not and more input is to come;
    // true at the end of the input even when short, so the step fails on the missing bits.
    bool need(unsigned n) {
        // Bytes are pulled one at a time and only while short, so unneeded input stays with the
        // caller; with n at most 32 the buffer never holds more than 39 bits.
        while (bits_count_ < n && in_len_ > 0) {
            bits_ |= uint64_t(*in_++) << bits_count_;
            bits_count_ += 8;
            --in_len_;
        }
        return bits_count_ >= n || ended_;
    }
    // Bits come out least significant first; asking for more than are buffered means the input
    // ended inside this step.
    uint32_t take(unsigned n) {
        if (n > bits_count_) truncated();
        uint32_t v = uint32_t(bits_ & ((uint64_t(1) << n) - 1));
        bits_ >>= n;
        bits_count_ -= n;
        return v;
    }

    // Builds a code from code lengths. An incomplete code is refused, except a single code of
    // one bit; a distance code may also be empty (a block of literals only).
    static void build(Code& c, const uint8_t* lengths, unsigned n, bool may_be_empty) {
        std::fill(std::begin(c.count), std::end(c.count), 0);
        for (unsigned s = 0; s < n; ++s) ++c.count[lengths[s]];
        c.count[0] = 0;
        // left counts the code space still free at each length: it doubles per bit and loses one
        // per code of that length. Lengths {1,1} leave 0; {1,2} leave space and are incomplete;
        // {1,1,1} drop below zero and are over-subscribed.
        int left = 1;
        unsigned used = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left = (left << 1) - c.count[len];
            if (left < 0) bad("over-subscribed code");
            used += c.count[len];
        }
        if (left > 0 && !(used == 0 && may_be_empty) && !(used == 1 && c.count[1] == 1)) bad("incomplete code");
        uint16_t offsets[kMaxBits + 2] = {};
        // offsets[len] is where the symbols of each length begin in symbol, so symbols end up
        // sorted by length and, within a length, by value.
        for (unsigned len = 1; len <= kMaxBits; ++len) offsets[len + 1] = offsets[len] + c.count[len];
        for (unsigned s = 0; s < n; ++s) {
            if (lengths[s]) c.symbol[offsets[lengths[s]]++] = uint16_t(s);
        }
        std::fill(std::begin(c.fast), std::end(c.fast), 0);
        uint32_t code = 0;
        unsigned k = 0;
        for (unsigned len = 1; len <= kFastBits; ++len) {
            for (unsigned i = 0; i < c.count[len]; ++i, ++k, ++code) {
                uint32_t reversed = 0;
                // Codes are assigned most significant bit first but stream bits are read least
                // significant first, so the table index is the code reversed.
                for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
                // A code shorter than kFastBits fills every slot whose low len bits match it; a
                // 7-bit code fills 8 of the 1024 slots.
                for (uint32_t at = reversed; at < (1u << kFastBits); at += 1u << len) {
                    c.fast[at] = uint16_t(c.symbol[k] << 4 | len);
                }
            }
            code <<= 1;
        }
    }

    // Decodes one symbol from the buffered bits (bits past the input's end read as zeros and fail
    // the step if the code needs them).
    unsigned decode(const Code& c) {
        uint16_t hit = c.fast[bits_ & ((1u << kFastBits) - 1)];
        if (hit) {
            take(hit & 15);
            return hit >> 4;
        }
        // Longer codes are decoded one bit at a time in canonical order: code - first indexes the
        // codes of the current length, and index counts the symbols of all shorter lengths.
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code |= int((bits_ >> (len - 1)) & 1);
            int count = c.count[len];
            if (code - first < count) {
                take(len);
                return c.symbol[index + code - first];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        // Failing with fewer than 15 bits buffered means the input ran out; with all 15 there, the
        // bits match no code.
        if (bits_count_ < kMaxBits) truncated();
        bad("invalid code");
    }

    void put(uint8_t*& out, uint8_t b) {
        *out++ = b;
        window_[pos_] = b;
        // kWindow is a power of two, so the mask wraps the position.
        pos_ = (pos_ + 1) & (kWindow - 1);
        if (filled_ < kWindow) ++filled_;
    }

    size_t steps(uint8_t* out, size_t out_len) {
        uint8_t* const start = out;
        uint8_t* const end = out + out_len;
        while (state_ != State::Done) {
            switch (state_) {
                case State::Header: {
                    if (!need(3)) return size_t(out - start);
                    last_ = take(1);
                    uint32_t type = take(2);
                    if (type == 0) {
                        // A stored block starts at a byte boundary, so the bits left in the
                        // current byte are dropped; since bits are buffered in whole bytes,
                        // bits_count_ % 8 is exactly that remainder.
                        take(bits_count_ % 8);
                        state_ = State::StoredLength;
                    } else if (type == 1) {
                        use_fixed();
                        state_ = State::Literal;
                    } else if (type == 2) {
                        state_ = State::Table;
                    } else {
                        bad("invalid block type");
                    }
                    break;
                }
                case State::StoredLength: {
                    if (!need(32)) return size_t(out - start);
                    uint32_t len = take(16), check = take(16);
                    // The second 16-bit value must be the one's complement of the length.
                    if (len != (~check & 0xFFFF)) bad("stored block length mismatch");
                    stored_left_ = len;
                    state_ = State::Stored;
                    break;
                }
                case State::Stored: {
                    while (stored_left_ > 0) {
                        if (out == end) return size_t(out - start);
                        // Whole bytes may already sit in the bit buffer after the length was read;
                        // they go out first, one at a time, before bytes are copied straight from
                        // the input.
                        if (bits_count_ >= 8) {
                            put(out, uint8_t(take(8)));
                        } else if (in_len_ > 0) {
                            // Bounded by what is left of the block, the input and the room for
                            // output, so the copy can stop at any of the three and resume.
                            size_t n = std::min<size_t>({stored_left_, in_len_, size_t(end - out)});
                            for (size_t i = 0; i < n; ++i) put(out, in_[i]);
                            in_ += n;
                            in_len_ -= n;
                            stored_left_ -= uint32_t(n);
                            continue;
                        } else if (ended_) {
                            truncated();
                        } else {
                            return size_t(out - start);
                        }
                        --stored_left_;
                    }
                    state_ = last_ ? State::Done : State::Header;
                    break;
                }
                case State::Table: {
                    // 5 + 5 + 4 bits: the counts of literal/length codes, distance codes and
                    // code-length codes. Fields 29, 29 and 15 give 286, 30 and 19.
                    if (!need(14)) return size_t(out - start);
                    literal_count_ = take(5) + 257;
                    distance_count_ = take(5) + 1;
                    code_length_count_ = take(4) + 4;
                    if (literal_count_ > 286) bad("too many length or distance symbols");
                    std::fill(std::begin(lengths_), std::end(lengths_), 0);
                    have_ = 0;
                    state_ = State::CodeLengths;
                    break;
                }
                case State::CodeLengths: {
                    while (have_ < code_length_count_) {
                        if (!need(3)) return size_t(out - start);
                        // Each code-length length takes 3 bits; lengths of symbols not sent stay
                        // 0.
                        lengths_[kCodeLengthOrder[have_++]] = uint8_t(take(3));
                    }
                    build(lengths_code_, lengths_, 19, false);
                    std::fill(std::begin(lengths_), std::end(lengths_), 0);
                    have_ = 0;
                    state_ = State::Lengths;
                    break;
                }
                case State::Lengths: {
                    unsigned total = literal_count_ + distance_count_;
                    while (have_ < total) {
                        // A code-length symbol takes at most 7 bits and its repeat count at most 7
                        // more.
                        if (!need(14)) return size_t(out - start);
                        unsigned sym = decode(lengths_code_);
                        if (sym < 16) {
                            lengths_[have_++] = uint8_t(sym);
                            continue;
                        }
                        uint8_t value = 0;
                        unsigned repeat;
                        // 16 repeats the previous length 3 to 6 times, 17 writes zeros 3 to 10
                        // times and 18 writes zeros 11 to 138 times; value stays 0 for the last
                        // two.
                        if (sym == 16) {
                            if (have_ == 0) bad("repeated length with no first length");
                            value = lengths_[have_ - 1];
                            repeat = 3 + take(2);
                        } else if (sym == 17) {
                            repeat = 3 + take(3);
                        } else {
                            repeat = 11 + take(7);
                        }
                        // A repeat may run on from the literal lengths into the distance lengths,
                        // as both sit in one array, but never past their total.
                        if (have_ + repeat > total) bad("too many lengths");
                        while (repeat--) lengths_[have_++] = value;
                    }
                    // Without a length for symbol 256 the block could never end.
                    if (lengths_[256] == 0) bad("missing end-of-block code");
                    build(literals_, lengths_, literal_count_, false);
                    // The distance lengths start right after the literal ones in the same array.
                    build(distances_, lengths_ + literal_count_, distance_count_, true);
                    state_ = State::Literal;
                    break;
                }
                case State::Literal: {
                    while (out < end) {
                        // A length symbol and its extra bits: at most 15 + 16 bits.
                        if (!need(31)) return size_t(out - start);
                        unsigned sym = decode(literals_);
                        if (sym < 256) {
                            put(out, uint8_t(sym));
                            continue;
                        }
                        if (sym == 256) {
                            state_ = last_ ? State::Done : State::Header;
                            break;
                        }
                        if (sym > 285) bad("invalid literal/length symbol");
                        // Symbol 265 indexes entry 8, base 11 with one extra bit, so the length is
                        // 11 or 12; symbol 285 indexes entry 28 and gives 3 plus 16 extra bits.
                        match_left_ = kLengthBase[sym - 257] + take(kLengthExtra[sym - 257]);
                        state_ = State::Distance;
                        break;
                    }
                    // Returns only when the output is full while still in this state; after an
                    // end-of-block or a length the outer loop goes on in the new state.
                    if (out == end && state_ == State::Literal) return size_t(out - start);
                    break;
                }
                case State::Distance: {
                    // A distance symbol and its extra bits: at most 15 + 14 bits.
                    if (!need(29)) return size_t(out - start);
                    unsigned sym = decode(distances_);
                    distance_ = kDistanceBase[sym] + take(kDistanceExtra[sym]);
                    // filled_ counts the output held in the window, so a distance may reach only
                    // bytes already produced, at most 65536 back.
                    if (distance_ > filled_) bad("distance too far back");
                    state_ = State::Copy;
                    break;
                }
                case State::Copy: {
                    size_t n = std::min<size_t>(match_left_, size_t(end - out));
                    // Copies byte by byte from the window, so a distance shorter than the length
                    // repeats bytes just written: distance 1 with length 5 writes the last byte
                    // five times.
                    size_t from = (pos_ + kWindow - distance_) & (kWindow - 1);
                    for (size_t i = 0; i < n; ++i) {
                        put(out, window_[from]);
                        from = (from + 1) & (kWindow - 1);
                    }
                    match_left_ -= uint32_t(n);
                    if (match_left_ > 0) return size_t(out - start);
                    state_ = State::Literal;
                    break;
                }
                case State::Done:
                    break;
            }
        }
        return size_t(out - start);
    }

    // The fixed code is built once per decoder and copied into literals_ and distances_ for each
    // fixed block; all 32 distance symbols get 5 bits, so symbols 30 and 31 can be decoded.
    void use_fixed() {
        if (!fixed_built_) {
            uint8_t lengths[288 + 32];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            std::fill(lengths + 288, lengths + 320, 5);
            build(fixed_literals_, lengths, 288, false);
            build(fixed_distances_, lengths + 288, 32, false);
            fixed_built_ = true;
        }
        literals_ = fixed_literals_;
        distances_ = fixed_distances_;
    }

    std::unique_ptr<uint8_t[]> window_;
    size_t pos_ = 0;     // where the next output byte goes in the window
    size_t filled_ = 0;  // how much of the window holds output
    const uint8_t* in_ = nullptr;
    size_t in_len_ = 0;
    bool ended_ = false;
    uint64_t bits_ = 0;
    unsigned bits_count_ = 0;

    State state_ = State::Header;
    bool last_ = false;
    uint32_t stored_left_ = 0;
    unsigned literal_count_ = 0, distance_count_ = 0, code_length_count_ = 0, have_ = 0;
    uint8_t lengths_[286 + 32] = {};
    uint32_t match_left_ = 0;
    uint32_t distance_ = 0;
    Code lengths_code_{}, literals_{}, distances_{}, fixed_literals_{}, fixed_distances_{};
    bool fixed_built_ = false;
};

// PPMd is absent: EntryReader hands it to PpmdInflow before this is reached.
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
        case Method::Deflate64:
            return std::make_unique<Deflate64Decoder>();
        default:
            unsupported(fmt::format("compression method {} not supported", e.method));
    }
}

// A fault in an entry's data (as opposed to a failure to read the archive's bytes).
struct BadData {
    std::string what;
};

// Yields an entry's uncompressed bytes: more than none, or none and `finished`, per call.
class Inflow {
  public:
    virtual ~Inflow() = default;
    virtual size_t read(char* out, size_t n, bool& finished) = 0;
};

// An entry's compressed bytes, read a chunk at a time.
class Chunks {
  public:
    Chunks(std::shared_ptr<const Source> source, const Entry& entry, uint64_t data_offset)
        : source_(std::move(source)), offset_(data_offset), left_(entry.compressed_size), buf_(new char[kChunk]) {}

    // The next chunk, valid until the next call; none at the end.
    std::string_view next() {
        // Bounded by the compressed size, so nothing past the entry's data is read; an empty view
        // means all of it has been handed out.
        size_t take = size_t(std::min<uint64_t>(left_, kChunk));
        if (take == 0) return {};
        source_->read_at(offset_, buf_.get(), take);
        offset_ += take;
        left_ -= take;
        return {buf_.get(), take};
    }
    bool ended() const { return left_ == 0; }

  private:
    std::shared_ptr<const Source> source_;
    uint64_t offset_;
    uint64_t left_;
    std::unique_ptr<char[]> buf_;
};

// Feeds the entry's compressed bytes through one of our decoders.
class DecoderInflow final : public Inflow {
  public:
    DecoderInflow(std::shared_ptr<const Source> source, const Entry& entry, uint64_t data_offset)
        : chunks_(std::move(source), entry, data_offset), decoder_(make_decoder(entry)) {}

    size_t read(char* out, size_t n, bool& finished) override {
        for (;;) {
            // A new chunk is read only when the previous one is used up, because next overwrites
            // the buffer the decoder's input points into.
            if (in_len_ == 0 && !chunks_.ended()) {
                std::string_view chunk = chunks_.next();
                in_ = chunk.data();
                in_len_ = chunk.size();
            }
            bool ended = chunks_.ended();
            size_t had = in_len_;
            size_t got;
            try {
                got = decoder_->run(in_, in_len_, ended, out, n, finished);
            } catch (const Error& e) {
                // A decoder's Error becomes BadData so EntryReader reports it as corrupt entry
                // data; a read failure from chunks_.next lies outside this try and passes on
                // unchanged.
                throw BadData{e.text()};
            }
            // Output or the end of the stream ends the call; a decoder that consumed input without
            // output, such as while reading the LZMA header, gets another turn.
            if (got || finished) return got;
            // Nothing consumed and nothing produced: either input is left that the decoder will
            // not take, or no input follows, and both mean the stream cannot go on. With no input
            // left but chunks still to come, the loop reads the next chunk.
            if (in_len_ == had && (ended || in_len_ > 0)) throw BadData{"unexpected end of compressed data"};
        }
    }

  private:
    Chunks chunks_;
    std::unique_ptr<Decoder> decoder_;
    const char* in_ = nullptr;
    size_t in_len_ = 0;
};

// PPMd (method 98) through libarchive, which reads ZIP archives front to back: it is shown a
// one-entry archive made of a local header of ours and the entry's compressed bytes. Its own
// CRC check is off, so the size and CRC-32 checks are the same as for every other method.
class PpmdInflow final : public Inflow {
  public:
    PpmdInflow(std::shared_ptr<const Source> source, const Entry& entry, uint64_t data_offset)
        : chunks_(std::move(source), entry, data_offset), header_(local_header(entry)) {}
    ~PpmdInflow() override {
        if (archive_) archive_read_free(archive_);
    }
    PpmdInflow(const PpmdInflow&) = delete;
    PpmdInflow& operator=(const PpmdInflow&) = delete;

    size_t read(char* out, size_t n, bool& finished) override {
        // libarchive is set up on the first read, not in the constructor.
        if (!archive_) start();
        la_ssize_t got = archive_read_data(archive_, out, n);
        if (got < 0) fail();
        // A zero return from libarchive marks the end of the entry's data.
        finished = got == 0;
        return size_t(got);
    }

  private:
    static std::string local_header(const Entry& e) {
        // Sizes that do not fit below the all-ones 32-bit marker go into a ZIP64 extra field, and
        // the header fields hold the marker.
        bool zip64 = e.size >= 0xFFFFFFFF || e.compressed_size >= 0xFFFFFFFF;
        std::string h;
        auto put = [&h](uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) h += char((v >> (8 * i)) & 0xFF);
        };
        put(kLocalSig, 4);
        put(63, 2);  // version needed for PPMd
        put(0, 2);   // flags: sizes here, no data descriptor
        put(uint16_t(Method::Ppmd), 2);
        put(0, 2);     // time
        put(0x21, 2);  // date: 1980-01-01
        put(e.crc32, 4);
        put(zip64 ? 0xFFFFFFFF : e.compressed_size, 4);
        put(zip64 ? 0xFFFFFFFF : e.size, 4);
        put(1, 2);  // name length
        // The extra field is 20 bytes: a 2-byte tag and 2-byte length, then the uncompressed and
        // compressed sizes of 8 bytes each.
        put(zip64 ? 20 : 0, 2);
        // A one-byte name, matching the name length written above.
        h += 'e';
        if (zip64) {
            put(0x0001, 2);
            put(16, 2);
            put(e.size, 8);
            put(e.compressed_size, 8);
        }
        return h;
    }

    void start() {
        archive_ = archive_read_new();
        if (!archive_) throw Error("out of memory");
        archive_read_support_format_zip_streamable(archive_);
        if (archive_read_set_format_option(archive_, "zip", "ignorecrc32", "1") != ARCHIVE_OK) fail();
        if (archive_read_open(archive_, this, nullptr, &PpmdInflow::feed, nullptr) != ARCHIVE_OK) fail();
        archive_entry* header = nullptr;
        // Warnings are accepted; only worse results fail.
        if (archive_read_next_header(archive_, &header) < ARCHIVE_WARN) fail();
    }

    static la_ssize_t feed(archive* a, void* self, const void** buffer) {
        auto* me = static_cast<PpmdInflow*>(self);
        // The first call hands libarchive the whole made-up header; later calls hand it the
        // entry's compressed chunks, and the empty chunk at the end tells it the input has ended.
        if (me->header_at_ < me->header_.size()) {
            *buffer = me->header_.data() + me->header_at_;
            size_t n = me->header_.size() - me->header_at_;
            me->header_at_ = me->header_.size();
            return la_ssize_t(n);
        }
        // Nothing may be thrown through libarchive: a read failure is kept and thrown after it returns.
        try {
            std::string_view chunk = me->chunks_.next();
            *buffer = chunk.data();
            return la_ssize_t(chunk.size());
        } catch (...) {
            me->failure_ = std::current_exception();
            archive_set_error(a, EIO, "read failed");
            return -1;
        }
    }

    [[noreturn]] void fail() {
        // A kept read failure is rethrown as it was, so a failing read of the archive stays apart
        // from bad PPMd data.
        if (failure_) std::rethrow_exception(failure_);
        const char* why = archive_error_string(archive_);
        throw BadData{fmt::format("invalid PPMd data: {}", why ? why : "decompression failed")};
    }

    Chunks chunks_;
    std::string header_;
    size_t header_at_ = 0;
    archive* archive_ = nullptr;
    std::exception_ptr failure_;
};

// Reads one entry's uncompressed bytes, checking size and CRC-32 at the end. The recorded size
// bounds the output: a stream that would give more fails as soon as it does.
class EntryReader final : public io::ByteReader {
  public:
    EntryReader(std::shared_ptr<const Source> source, const Entry& entry, uint64_t data_offset) : entry_(entry) {
        // PPMd alone goes through libarchive; every other method goes through make_decoder.
        if (Method(entry.method) == Method::Ppmd) {
            inflow_ = std::make_unique<PpmdInflow>(std::move(source), entry, data_offset);
        } else {
            inflow_ = std::make_unique<DecoderInflow>(std::move(source), entry, data_offset);
        }
    }

    size_t read(char* out, size_t n) override {
        // After the end or a failure, reads answer 0 without touching the decoder again.
        if (done_ || n == 0) return 0;
        bool finished = false;
        size_t got = 0;
        try {
            got = inflow_->read(out, n, finished);
        } catch (const BadData& bad) {
            corrupt(bad.what);
        }
        if (got) {
            // The CRC-32 runs over the output as it is handed out, continuing from the value so
            // far.
            crc_ = uint32_t(crc32_z(crc_, reinterpret_cast<const Bytef*>(out), got));
            produced_ += got;
            // Checked on every read, so an oversized stream fails as soon as it passes the
            // recorded size.
            if (produced_ > entry_.size) corrupt("more data than its recorded size");
        }
        if (finished) finish();
        return got;
    }

  private:
    void finish() {
        done_ = true;
        // A stream that ends short fails here; the CRC is compared only after the size matches.
        if (produced_ != entry_.size) corrupt("size differs from its recorded size");
        if (crc_ != entry_.crc32) corrupt("CRC-32 mismatch");
    }
    [[noreturn]] void corrupt(std::string_view what) {
        done_ = true;
        throw Error(fmt::format("corrupt Zip entry {}: {}", entry_.name, what));
    }

    Entry entry_;
    std::unique_ptr<Inflow> inflow_;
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
    // Searches from the last possible record position backwards, so the record nearest the end
    // wins; a 100-byte file gives tail_len 100 and k starting at 78.
    for (size_t k = tail_len - kEndSize + 1; k-- > 0;) {
        if (u32(tail.data() + k) != kEndSig) continue;
        // A candidate whose comment length would run past the end of the file is passed over.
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

    // All-ones values in the end record mean the real values sit in the ZIP64 end record; without
    // a locator the 32-bit values are used as they are.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        // ZIP64: a locator just before the end record points at the 64-bit end record, which
        // normally sits right before the locator (the locator's offset is off when data was prepended).
        char loc[20];
        // The locator is 20 bytes and the 64-bit end record at least 56, both lying before the end
        // record.
        if (end_pos >= 20 + 56) {
            src.read_at(end_pos - 20, loc, sizeof loc);
            if (u32(loc) == kEnd64LocatorSig) {
                uint64_t rec_pos = end_pos - 20 - 56;
                char rec[56];
                src.read_at(rec_pos, rec, sizeof rec);
                if (u32(rec) != kEnd64Sig) {
                    rec_pos = u64(loc + 8);
                    // The locator's offset must leave the record wholly before the locator.
                    if (rec_pos > end_pos - 20 - 56) invalid("bad ZIP64 end record");
                    src.read_at(rec_pos, rec, sizeof rec);
                    if (u32(rec) != kEnd64Sig) invalid("bad ZIP64 end record");
                }
                count = u64(rec + 32);
                cd_size = u64(rec + 40);
                cd_offset = u64(rec + 48);
                // The central directory then has to end where the 64-bit record starts.
                cd_end = rec_pos;
            }
        }
    }
    // Checked without any subtraction going below zero: the directory must fit between offset 0
    // and cd_end.
    if (cd_size > cd_end || cd_offset > cd_end - cd_size) invalid("central directory out of range");
    // cd_end 1000, cd_size 200 and a recorded offset of 700 mean 100 bytes come before the
    // archive, so every recorded offset is moved by 100.
    uint64_t shift = cd_end - cd_size - cd_offset;  // bytes prepended to the archive
    // A central entry is at least 46 bytes, so a count that could not fit is refused before memory
    // is reserved for it.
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
        // The name, extra field and comment must lie inside the directory.
        if (cd.size() - p - 46 < name_len + extra_len + comment_len) invalid("bad central directory entry");
        e.name.assign(h + 46, name_len);
        // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
        const char* x = h + 46 + name_len;
        const char* x_end = x + extra_len;
        while (x_end - x >= 4) {
            uint16_t id = u16(x), len = u16(x + 2);
            const char* v = x + 4;
            // An extra field running past the end of its area ends the scan; values taken so far
            // stay.
            if (size_t(x_end - v) < len) break;
            if (id == 0x0001) {
                const char* v_end = v + len;
                auto take = [&](uint64_t& field, uint64_t marker) {
                    // Only fields left at the all-ones marker have a 64-bit value here, in this
                    // order; a field not at the marker takes no space in the extra field.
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
        // The recorded offset is relative to the archive's start, so the prepended bytes are
        // added.
        e.header_offset += shift;
        p += 46 + name_len + extra_len + comment_len;
        // try_emplace keeps the first entry of a name; later duplicates stay in entries_ but find
        // never returns them.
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
    // Compared without adding to the offset, so a huge recorded offset cannot wrap.
    if (e.header_offset > source_->size() || source_->size() - e.header_offset < sizeof local) {
        invalid("entry header out of range");
    }
    source_->read_at(e.header_offset, local, sizeof local);
    if (u32(local) != kLocalSig) invalid("bad local file header");
    // The data starts after the local header's own name and extra field, whose lengths can differ
    // from those in the central directory.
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
    // The reservation is capped at 64 MiB so a large recorded size does not allocate up front; the
    // string grows past it as needed.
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
        case Method::Deflate64:
        case Method::Ppmd:
            return true;
        default:
            return false;
    }
}

// Rejects names that are empty, hold a NUL, start with a slash or backslash, start with a drive
// letter or have any ".." part; empty and "." parts are dropped and the rest joined with '/'.
// "a\\./b//c" gives "a/b/c", and "./" gives none because nothing is left.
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

// Each member costs at least one block, and a file its size rounded up to whole blocks, saturating
// at UINT64_MAX. With 4096-byte blocks a 5000-byte file costs 8192 and an empty file 4096; a block
// of 0 counts as 1.
void UnpackCost::add(const Entry& e, uint64_t block) {
    if (block == 0) block = 1;
    uint64_t cost = block;
    if (!e.is_dir() && e.size > block) {
        const uint64_t blocks = e.size / block + (e.size % block != 0);
        if (__builtin_mul_overflow(blocks, block, &cost)) cost = UINT64_MAX;
    }
    if (__builtin_add_overflow(bytes, cost, &bytes)) bytes = UINT64_MAX;
    ++members;
}

void UnpackCost::add_folder(uint64_t block) {
    if (__builtin_add_overflow(bytes, std::max<uint64_t>(block, 1), &bytes)) bytes = UINT64_MAX;
    ++members;
}

void UnpackCost::add_folders_of(const std::vector<std::string>& parts, size_t skip, uint64_t block) {
    // A 64-bit hash of each folder prefix, extended byte by byte with an xor and a multiply; each
    // hash not seen before counts that folder once.
    uint64_t h = 14695981039346656037ull;
    // The last part is the member itself, so only the parts before it are folders: parts "a", "b",
    // "f" with skip 0 count "a/" and "a/b/".
    for (size_t k = skip; k + 1 < parts.size(); ++k) {
        for (char c : parts[k]) h = (h ^ uint8_t(c)) * 1099511628211ull;
        h = (h ^ uint8_t('/')) * 1099511628211ull;
        if (folders_.insert(h).second) add_folder(block);
    }
}

void check_unpack(const UnpackCost& cost, const std::filesystem::path& source, const std::filesystem::path& dest,
                  const UnpackLimits& limits) {
    const std::string name = path_text(source.filename());
    const uint64_t bytes = cost.bytes, members = cost.members;
    auto refuse = [&](const std::string& why) {
        throw Error(fmt::format("ZIP is too large to unpack: {} unpacks to {} bytes, {}", name, bytes, why));
    };
    // Checks run from the cheapest to those that ask the system: member count, total size, ratio
    // to the archive's size, free space, free inodes.
    if (members > limits.max_members) {
        throw Error(
            fmt::format("ZIP is too large to unpack: {} unpacks {} files and folders, more than the limit of {}", name,
                        members, limits.max_members));
    }
    if (bytes > limits.max_total) refuse(fmt::format("more than the limit of {}", limits.max_total));
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) throw last_os_error().context(ctx_reading(source));
    const uint64_t packed = uint64_t(st.st_size);
    const uint64_t ratio = std::max<uint64_t>(limits.max_ratio, 1);
    // Only sizes above ratio_floor are held to the ratio, and a max_ratio of 0 acts as 1. With
    // ratio 100 a 1000000-byte archive is refused for 200000000 bytes, since 2000000 > 1000000.
    if (bytes > limits.ratio_floor && bytes / ratio > packed)
        refuse(fmt::format("more than {} times its own {}", limits.max_ratio, packed));
    // The destination may still be to make: its file system is that of the nearest folder there is.
    std::filesystem::path at = dest;
    struct statvfs fsinfo {};
    while (::statvfs(at.c_str(), &fsinfo) != 0) {
        // Only a missing path moves up to its parent; any other error, or a path with no parent
        // left, fails.
        if (errno != ENOENT || !at.has_relative_path()) throw last_os_error().context(ctx_reading(at));
        at = at.parent_path();
    }
    uint64_t free = 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    if (__builtin_mul_overflow(uint64_t(fsinfo.f_bavail), uint64_t(fsinfo.f_frsize), &free)) free = UINT64_MAX;
    // keep_free is held back from the free space, and a smaller free space leaves no room at all.
    const uint64_t room = free > limits.keep_free ? free - limits.keep_free : 0;
    if (bytes > room) refuse(fmt::format("more than the {} bytes free on its file system", room));
    // File systems without a fixed inode table report none at all.
    if (fsinfo.f_files > 0 && members > uint64_t(fsinfo.f_favail)) {
        throw Error(
            fmt::format("ZIP is too large to unpack: {} unpacks {} files and folders, more than the {} inodes free on "
                        "its file system",
                        name, members, uint64_t(fsinfo.f_favail)));
    }
}

// Resolves ".." against the parts before it, failing only when nothing is left to go back from;
// empty and "." parts and a leading drive letter are dropped. "a/../b" gives ["b"], "../x" gives
// none, "C:/x" gives ["x"], and an empty name gives an empty list.
std::optional<std::vector<std::string>> normal_parts(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    bool first = true;
    while (true) {
        size_t at = name.find_first_of("/\\");
        std::string_view part = name.substr(0, at);
        bool drive = first && part.size() == 2 && part[1] == ':' &&
                     ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
        first = false;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != "." && !drive) {
            parts.emplace_back(part);
        }
        if (at == std::string_view::npos) break;
        name.remove_prefix(at + 1);
    }
    return parts;
}

}  // namespace launcher_lib::zip

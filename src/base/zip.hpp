// A small ZIP archive reader: the central directory, entries by index and by name, and streaming
// entry readers that decompress (stored, Deflate, Deflate64, bzip2, LZMA, XZ, PPMd, zstd) and check
// size and CRC-32 at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/io.hpp"

namespace launcher_lib::zip {

// Compression methods as numbered in the central directory.
enum class Method : uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    ZstdOld = 20,  // an early number some writers used for zstd
    Zstd = 93,
    Xz = 95,
    Ppmd = 98,
};

struct Entry {
    std::string name;  // exactly as stored: any bytes, an embedded NUL included
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t header_offset = 0;  // of the local header, from the start of the file
    uint32_t external_attributes = 0;

    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool encrypted() const { return flags & 1; }
};

// Random access to the archive's bytes.
class Source {
  public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly n bytes at offset or fails.
    virtual void read_at(uint64_t offset, char* buf, size_t n) const = 0;
};

class Archive {
  public:
    // Opens a file; failures are the system's error or the reader's "invalid Zip archive: ..." text.
    static Archive open(const std::filesystem::path& path);
    static Archive from_bytes(std::string bytes);
    static Archive from_source(std::shared_ptr<const Source> source);

    size_t size() const { return entries_.size(); }
    const Entry& entry(size_t index) const { return entries_.at(index); }
    const std::vector<Entry>& entries() const { return entries_; }
    // The index of the entry stored under exactly this name (the first one, if repeated).
    std::optional<size_t> find(std::string_view name) const;

    // A stream of the entry's uncompressed bytes. The data is checked as it is read: a wrong size
    // or CRC-32 fails the read that reaches the end. The reader keeps the archive's source alive.
    std::unique_ptr<io::ByteReader> open_entry(size_t index) const;
    // Fails with "file not found" when no entry has that name.
    std::unique_ptr<io::ByteReader> open_entry(std::string_view name) const;
    // The whole entry in memory (for small entries).
    std::string read_entry(size_t index) const;

  private:
    Archive() = default;
    void read_directory();

    std::shared_ptr<const Source> source_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> by_name_;
};

// The entry name as a relative path that stays below the directory it is joined to, with "/"
// separators; none for an empty name, a NUL, an absolute or drive-letter name, or any ".."
// component (a backslash counts as a separator for these checks). "." and empty components go.
std::optional<std::string> safe_path(std::string_view name);

// The entry name as relative path parts, the way datapack imports read names: split at "/" and
// "\", a leading root or drive dropped, "." parts dropped, ".." taking back the part before it.
// None for a NUL or a ".." with nothing to take back. May be empty (a name of separators only).
std::optional<std::vector<std::string>> normal_parts(std::string_view name);

// What unpacking a set of entries costs on disk, by their declared sizes (the entry readers hold
// each entry to its size): a file its size rounded up to whole blocks, at least one block even when
// empty, a folder one block whatever it declares. The total saturates, so no declared size (ZIP64
// allows nearly 2^64) can wrap it small.
struct UnpackCost {
    uint64_t bytes = 0;
    uint64_t members = 0;
    void add(const Entry& e, uint64_t block);
    // A folder that unpacking creates without an entry of its own (the parents of a deep name).
    void add_folder(uint64_t block);
    // The folders a name's parts pass through on the way to its last part, past the first `skip`
    // (those the unpacking does not create), each counted once however many names share it.
    void add_folders_of(const std::vector<std::string>& parts, size_t skip, uint64_t block);

  private:
    // Folders told apart by a hash of their path, built part by part, so a long name is walked once.
    std::unordered_set<uint64_t> folders_;
};

// What one archive may unpack, by the cost above; an archive over any limit is refused before
// anything is unpacked.
struct UnpackLimits {
    uint64_t max_total = uint64_t(1) << 30;
    // Files and folders unpacked, those a deep name makes included; real datapacks and installers
    // hold a few thousand at most.
    uint64_t max_members = 100000;
    // The unit every unpacked entry costs at least, as most file systems allocate.
    uint64_t block = 4096;
    // Unpacked bytes per byte of the archive file, for archives that unpack to more than `ratio_floor`.
    uint64_t max_ratio = 100;
    uint64_t ratio_floor = uint64_t(16) << 20;
    // Bytes of the destination's file system's free space that unpacking leaves alone.
    uint64_t keep_free = 0;
};

// Refuses unpacking `cost` of the archive file `source` into `dest` (or, while it does not exist yet,
// its nearest existing parent) when it is over `limits` or over the free space or free inodes of that
// file system: "ZIP is too large to unpack: {file name} unpacks ...".
void check_unpack(const UnpackCost& cost, const std::filesystem::path& source, const std::filesystem::path& dest,
                  const UnpackLimits& limits);

// Whether this reader can decompress the method.
bool method_supported(uint16_t method);

}  // namespace launcher_lib::zip

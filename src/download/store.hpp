// The content store: every downloaded file under a path derived from its URL, vouched for by SHA-1.
//
// Verification results live in the table `verified`, so a file is hashed again only when its size or
// nanosecond modification time changed. Writes go to a ".{name}.part" sibling that is hashed while it
// is written and renamed into place after the hash is checked. Committed files are read-only (0444),
// and so is every hard link of them in an instance.
//
// Operations taking a db::Connection expect the caller to hold the database lock. One writer at a time
// per store path, across threads and processes: begin_write/resume_write take the path's write lock
// and the PendingWrite keeps it until commit, abandon or destruction. The lock is an in-process claim
// plus an OS lock (flock) on the part file itself, so a second process sharing the data root waits or
// steps around it. Never take a write lock while holding the database lock, and a thread that holds
// one write must not wait for another path (two batches would wait on each other for ever): such
// callers use try_lock_write and come back to a busy path later.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "core/db.hpp"

namespace launcher_lib::store {

// The normal components of a mirror path joined by "/"; none for an absolute path, an empty,
// "." or ".." component, a NUL byte, invalid UTF-8, a name shaped like a write's temporary file
// (".{}.part"), or an empty text. Safe to join under the store root.
std::optional<std::filesystem::path> safe_rel(std::string_view rel);

// SHA-1 of a file as 40 lowercase hexadecimal digits ("opening {}" when it cannot be opened).
std::string hash_file(const std::filesystem::path& path);

// Records that the file at `rel` with this size and modification time has this hash (stored lowercase).
void remember(db::Connection& conn, std::string_view rel, std::string_view sha1, int64_t size, int64_t mtime_ns);
void forget(db::Connection& conn, std::string_view rel);

// Counts the files under `dir` and their sizes, skipping the temporary files of writes. A missing
// directory counts nothing.
void walk_stats(const std::filesystem::path& dir, uint64_t& files, uint64_t& bytes);

struct StoreStats {
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string root;
    static constexpr std::string_view json_name = "StoreStats";
    static constexpr auto json_fields() {
        return std::tuple{json::required("files", &StoreStats::files), json::required("bytes", &StoreStats::bytes),
                          json::required("root", &StoreStats::root)};
    }
};

// The exclusive right to write one store path. Holds the path's part file open and locked against
// other processes; the part exists (empty when there was none) while the lock is held. Released when
// destroyed, and an empty part goes with it.
class WriteLock {
  public:
    WriteLock() = default;
    ~WriteLock();
    WriteLock(WriteLock&& other) noexcept;
    WriteLock& operator=(WriteLock&& other) noexcept;
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool held() const { return !key_.empty(); }
    const std::string& key() const { return key_; }

  private:
    friend struct Store;
    friend class PendingWrite;
    explicit WriteLock(std::string key) : key_(std::move(key)) {}
    // Whether the part file name still names the locked file.
    bool owns_part() const;
    void release();
    std::string key_;
    std::filesystem::path part_;
    std::string part_name_;   // in dir_
    std::string final_name_;  // in dir_
    // The folder of the part and of the final file, reached from the store root without links.
    Fd dir_;
    Fd fd_;  // the part file, open for reading and writing, flock-ed
};

struct Store;

// The store's root and the folders below it that a batch has reached, each opened once and never
// through a link, so that a batch looking at thousands of files pays one status call a file. A
// folder that is not there yet is looked for again the next time (a download may make it).
class Below {
  public:
    // `root_fd` stays the caller's; -1 when the root is not there.
    explicit Below(int root_fd) : root_(root_fd) {}
    int root() const { return root_; }
    // The status of the regular file at `rel` (components joined by "/"), reached below the root:
    // not a link at the name, nor one on the way that leads out. None for anything else.
    std::optional<struct stat> regular(const std::string& rel);

  private:
    int root_;
    std::unordered_map<std::string, Fd> folders_;
};

// One file being written into the store. Dropping it without a commit keeps the temporary file for a
// later resume_write.
class PendingWrite {
  public:
    ~PendingWrite();
    PendingWrite(PendingWrite&& other) noexcept;
    PendingWrite& operator=(PendingWrite&& other) noexcept;
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;

    // Writes what the file takes (possibly fewer bytes than given) and hashes exactly those bytes.
    size_t write(std::string_view bytes);
    // Writes everything; a write taking nothing fails with "failed to write whole buffer".
    void write_all(std::string_view bytes);

    // Flushes the bytes written so far to disk. commit() does it too; a caller that commits under
    // the database lock syncs first to keep the lock short.
    void sync();

    // Empties the part and starts the hash again, keeping the path's lock (a server that ignored a
    // resume sends the whole file).
    void start_over();

    // Flushes, checks the hash (letter case ignored), makes the file read-only, renames it into place
    // and records the verified row with the size and time of exactly the file it renamed. A mismatch
    // removes the temporary file and fails with "hash mismatch for {final}: expected {expected}, got {actual}".
    // A folder at the final name is removed first, unless it holds a verified store file or a part
    // another writer holds: then the commit fails naming both, and the part stays.
    std::filesystem::path commit(const Store& store, db::Connection& conn, std::optional<std::string_view> expected) &&;

    uint64_t written() const { return written_; }
    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& final_path() const { return final_; }

  private:
    friend struct Store;
    PendingWrite(std::filesystem::path temp, std::filesystem::path fin, digest::Hasher hasher, uint64_t written,
                 WriteLock lock);
    std::filesystem::path temp_;
    std::filesystem::path final_;
    digest::Hasher hasher_;
    uint64_t written_ = 0;
    WriteLock lock_;  // its descriptor is the file written
};

struct Store {
    std::filesystem::path root;

    // The file of a URL: root joined with the safe form of its mirror path; none when not carried.
    std::optional<std::filesystem::path> path_for(std::string_view url) const;
    // `path` relative to `root`, components joined by "/".
    static std::string rel_of(const std::filesystem::path& root, const std::filesystem::path& path);

    // The store file of the URL when present and, with an expected hash, intact. Answers from the
    // `verified` row when size and modification time are unchanged; otherwise hashes the file and
    // remembers it, or deletes it (and its row) on a mismatch and answers none. Only a regular file
    // reached below the root counts: not a link at the name, nor one on the way that leads out.
    std::optional<std::filesystem::path> get(db::Connection& conn, std::string_view url,
                                             std::optional<std::string_view> expected) const;
    // The same for a batch looking at many files: reached through `below`, the root opened once by
    // the caller and the folders the batch has reached, and looked for before the database is asked,
    // so `db`'s lock is taken only for a file that is there.
    std::optional<std::filesystem::path> get(const db::Shared& db, Below& below, std::string_view url,
                                             std::optional<std::string_view> expected) const;

    // Waits until no other writer (thread or process) holds the URL's path. Fails with "store does not
    // carry {}", or "creating {}" when the part's directory or the part cannot be made. Another writer
    // may have committed the file meanwhile: look with get() again before downloading. Taking the lock
    // of a path this thread already holds fails instead of waiting for ever.
    //
    // The store is the launcher's own tree: whatever stands on the way that is no folder (a link,
    // a FIFO, a leftover file) is removed as itself and a folder made in its place, and so is
    // anything at the part's name. A regular file on the way may be the store's file of another
    // URL whose path is a folder of this one: with `db`, one that has a `verified` row stays and the
    // lock fails naming both; without it, no regular file on the way is removed.
    WriteLock lock_write(std::string_view url, const db::Shared* db = nullptr) const;
    // The lock when nobody holds it; none otherwise. For callers that drive several writes at once
    // and must not block on one of them.
    std::optional<WriteLock> try_lock_write(std::string_view url, const db::Shared* db = nullptr) const;
    // Whether a writer of this process (another thread or task) holds the URL's path; when
    // try_lock_write finds the path busy and this is false, another process writes it.
    bool written_here(std::string_view url) const;
    // The URL's temporary file (".{name}.part"), whether or not it exists; none when not carried.
    // A writer waiting for another watches it to tell a working holder from a stuck one.
    std::optional<std::filesystem::path> part_path(std::string_view url) const;

    // A new, empty temporary file (an interrupted one is replaced).
    PendingWrite begin_write(std::string_view url) const;
    PendingWrite begin_write(std::string_view url, WriteLock lock) const;
    // Continues an interrupted temporary file, its bytes hashed again; none when there is none, or
    // when it holds more than `at_most` bytes (it is then no beginning of the file, and is not read).
    // The second form takes the lock out of `lock` only when it answers a write.
    std::optional<PendingWrite> resume_write(std::string_view url) const;
    std::optional<PendingWrite> resume_write(std::string_view url, WriteLock& lock,
                                             std::optional<uint64_t> at_most = std::nullopt) const;

    // Removes the URL's temporary file if there is one. When another thread or process is writing the
    // path the file is that writer's and stays.
    void abandon_write(std::string_view url) const;
    // Removes the temporary file of a write that will not be committed.
    void abandon_write(PendingWrite write) const;

    StoreStats stats() const;

  private:
    struct Target {
        std::filesystem::path rel;  // below the root
        std::filesystem::path final_path;
        std::filesystem::path parent;
        std::filesystem::path temp;
    };
    Target target_of(std::string_view url) const;
    WriteLock checked_lock(const Target& t, WriteLock lock) const;
    void claim(WriteLock& lock, const Target& t, bool wait, const db::Shared* db) const;
    // get() once the regular file at `rel` (status `st`) is found: held to `expected`.
    std::optional<std::filesystem::path> verified(db::Connection& conn, int root_fd, const std::filesystem::path& path,
                                                  const std::string& rel, struct stat st,
                                                  std::string_view expected) const;
};

}  // namespace launcher_lib::store

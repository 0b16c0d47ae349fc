#include "download/store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "download/mirror.hpp"

namespace launcher_lib::store {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The temporary file of a write is ".{name}.part"; such names are never store files.
bool is_temp_name(std::string_view name) {
    return name.size() >= 5 && name.starts_with('.') && name.ends_with(".part") && valid_utf8(name);
}

std::string temp_name(const fs::path& final_path) {
    std::string name = final_path.filename().native();
    if (name.empty() || !valid_utf8(name)) name = "tmp";
    return "." + name + ".part";
}

int64_t mtime_ns_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    int64_t ns;
    if (__builtin_mul_overflow(int64_t(st.st_mtim.tv_sec), int64_t(1'000'000'000), &ns) ||
        __builtin_add_overflow(ns, int64_t(st.st_mtim.tv_nsec), &ns)) {
        return 0;
    }
    return ns;
}

// Which store paths are being written, and by which thread.
struct Writers {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<std::string, std::thread::id> held;
};

Writers& writers() {
    static Writers w;
    return w;
}

}  // namespace

// ---- safe paths ----

std::optional<fs::path> safe_rel(std::string_view rel) {
    if (rel.empty() || rel.starts_with('/') || rel.find('\0') != std::string_view::npos || !valid_utf8(rel)) {
        return std::nullopt;
    }
    // Empty and "." components name nothing and are dropped; ".." and a temporary-file name never pass
    // (the latter would collide with another file's pending write).
    fs::path out;
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (part == ".." || is_temp_name(part)) return std::nullopt;
        if (!part.empty() && part != ".") out /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- hashing and rows ----

std::string hash_file(const fs::path& path) { return digest::file_hex(path, digest::Algorithm::sha1); }

void remember(db::Connection& conn, std::string_view rel, std::string_view sha1, int64_t size, int64_t mtime_ns) {
    auto st = conn.prepare(
        "INSERT INTO verified (rel_path, sha1, size, mtime_ns, checked_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(rel_path) DO UPDATE SET sha1=excluded.sha1, size=excluded.size, "
        "mtime_ns=excluded.mtime_ns, checked_at=excluded.checked_at");
    st.bind(1, rel).bind(2, digest::lower_hex(sha1)).bind(3, size).bind(4, mtime_ns).bind(5, db::now_unix());
    st.run();
}

void forget(db::Connection& conn, std::string_view rel) {
    auto st = conn.prepare("DELETE FROM verified WHERE rel_path=?1");
    st.bind(1, rel);
    st.run();
}

// ---- stats ----

void walk_stats(const fs::path& dir, uint64_t& files, uint64_t& bytes) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    fs::directory_iterator it(dir, ec);
    for (;;) {
        if (ec) throw from_error_code(ec);
        if (it == fs::directory_iterator()) break;
        const fs::path& p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) throw last_os_error();
        if (S_ISDIR(st.st_mode)) {
            walk_stats(p, files, bytes);
        } else if (!is_temp_name(p.filename().native())) {
            ++files;
            bytes += uint64_t(st.st_size);
        }
        it.increment(ec);
    }
}

StoreStats Store::stats() const {
    StoreStats s;
    walk_stats(root, s.files, s.bytes);
    s.root = path_text(root);
    return s;
}

// ---- write locks ----

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry `name` of `dir` is the open file `fd`.
bool names(int dir, const std::string& name, int fd) {
    struct stat held, at;
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, at);
}

enum class Flock { held, busy };

// An exclusive flock on the descriptor. A file system without such locks counts as held: the
// in-process claim is then all there is, as it was.
Flock lock_fd(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return Flock::held;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Flock::busy;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Flock::held;
        throw last_os_error();
    }
}

// Whether the regular file at `rel` may be the store's file of another URL (one whose path is a
// folder of the path being written): it has a verified row. Without the database nothing tells,
// and the file is kept.
bool kept_file(const db::Shared* db, const std::string& rel) {
    if (!db) return true;
    return db::locked(*db, [&](db::Connection& conn) {
        auto q = conn.prepare("SELECT 1 FROM verified WHERE rel_path=?1");
        q.bind(1, rel);
        return q.step();
    });
}

// The folder `rel_parent` below the store root, opened folder by folder and made where missing,
// never through a link. The store is the launcher's own, so what stands on the way and is no
// folder (the root's own name included) is a leftover removed as itself (a link, never what it leads to), except a regular file
// that is another URL's store file: the write then fails naming both.
Fd open_folder(const fs::path& root, const fs::path& rel_parent, const fs::path& final_path, const db::Shared* db) {
    // The root itself is the launcher's own folder too: reached from the folder above it as its
    // path says, and replaced where something else stands at its name.
    const fs::path bare = root.has_filename() ? root : root.parent_path();
    const auto top = fsutil::last_component(bare);
    Fd cur = !top ? fsutil::open_own_dirs(root, {})
                  : fsutil::open_own_dirs(bare.has_parent_path() ? bare.parent_path() : fs::path("."), *top);
    fs::path at = root;
    std::string rel;
    for (const auto& part : rel_parent) {
        const std::string name = part.native();
        at /= part;
        if (!rel.empty()) rel.push_back('/');
        rel += name;
        Fd next;
        // Tried again only when someone puts something back in between.
        for (int tries = 0; next.get() < 0; ++tries) {
            if (tries == 3) throw os_error(ELOOP).context(ctx_creating(at));
            struct stat st {};
            if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
                if (S_ISREG(st.st_mode) && kept_file(db, rel)) {
                    throw Error(
                        fmt::format("{} is the store's file of another download, so {} cannot be stored under it",
                                    path_text(at), path_text(final_path)));
                }
                if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                    throw last_os_error().context(ctx_creating(at));
            }
            next = Fd(with_context(ctx_creating(at),
                                   [&] { return fsutil::open_own_dir(cur.get(), name, fsutil::InTheWay::fails); }));
        }
        cur = std::move(next);
    }
    return cur;
}

// Opens the part file `name` of the folder `dir` (`temp`), creating it when absent, and locks it
// against other processes: waits for another holder when `wait`, else answers -1 while one holds it.
// The lock is on the file, so what is locked must still be what the name names once the lock is
// held: a holder that committed (renamed it away) or replaced it meanwhile makes this look again.
// Every rename, unlink or truncation of a part happens only under its lock, so a descriptor
// answered here is the part's file until it is closed. A part with another name too is never
// written: a fresh file takes its place. Anything at the name that is no regular file is no part
// and goes as itself (a folder too: no store path passes through a part's name).
int claim_part(int dir, const std::string& name, const fs::path& temp, bool wait) {
    for (int tries = 0;; ++tries) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            bool gone = S_ISDIR(st.st_mode) ? fsutil::remove_tree_at(dir, name) : ::unlinkat(dir, name.c_str(), 0) == 0;
            if (!gone && errno != ENOENT) throw last_os_error().context(ctx_creating(temp));
        }
        Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (fd.get() < 0) {
            // Something no file put back in between: looked at again, a few times.
            if ((errno == ELOOP || errno == EISDIR || errno == ENXIO) && tries < 3) continue;
            throw last_os_error().context(ctx_creating(temp));
        }
        if (lock_fd(fd.get(), wait) == Flock::busy) return -1;
        struct stat held, at;
        if (::fstat(fd.get(), &held) != 0) throw last_os_error();
        if (::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, at)) continue;
        if (S_ISREG(held.st_mode) && held.st_nlink == 1) {
            // Writes block as usual.
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            return fd.release();
        }
        ::unlinkat(dir, name.c_str(), 0);
    }
}

// Makes way for a commit at the final name `name` of `dir`: a folder there goes with all it holds,
// unless it holds a store file with a verified row (another URL's, whose path lies below this one)
// or a part another writer holds. `rel` is the final file's.
void clear_folder_for(db::Connection& conn, int dir, const std::string& name, const fs::path& final_path,
                      const fs::path& root, const std::string& rel) {
    {
        auto q = conn.prepare("SELECT rel_path FROM verified WHERE rel_path > ?1 AND rel_path < ?2 ORDER BY rel_path");
        q.bind(1, rel + "/").bind(2, rel + "0");
        while (q.step()) {
            std::string below = q.text(0);
            Fd f(fsutil::open_beneath(dir, below.substr(rel.size() - name.size()), O_PATH | O_NOFOLLOW));
            struct stat st {};
            if (f.get() >= 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                throw Error(fmt::format("{} is a folder holding the store's file {}, so it cannot be stored",
                                        path_text(final_path), path_text(root / below)));
            }
        }
    }
    // One walk, a few descriptors however deep the folder: each part found in it is looked at
    // before it would go, and one that another writer holds stops the removal.
    auto keep_held_parts = [&](int holder, const std::string& entry, const std::string& below) {
        if (!is_temp_name(entry)) return;
        Fd part(::openat(holder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (part.get() >= 0 && ::fstat(part.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            lock_fd(part.get(), false) == Flock::busy) {
            throw Error(fmt::format("{} is a folder holding {}, which another download is writing",
                                    path_text(final_path), path_text(final_path / below)));
        }
    };
    if (!fsutil::remove_tree_at(dir, name, keep_held_parts))
        throw last_os_error().context(fmt::format("removing {}", path_text(final_path)));
}

}  // namespace

WriteLock::~WriteLock() { release(); }

WriteLock::WriteLock(WriteLock&& other) noexcept
    : key_(std::exchange(other.key_, {})),
      part_(std::move(other.part_)),
      part_name_(std::move(other.part_name_)),
      final_name_(std::move(other.final_name_)),
      dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)) {}

WriteLock& WriteLock::operator=(WriteLock&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, {});
        part_ = std::move(other.part_);
        part_name_ = std::move(other.part_name_);
        final_name_ = std::move(other.final_name_);
        dir_ = std::move(other.dir_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

bool WriteLock::owns_part() const {
    return fd_.get() >= 0 && dir_.get() >= 0 && names(dir_.get(), part_name_, fd_.get());
}

void WriteLock::release() {
    if (fd_.get() >= 0) {
        // An empty part holds nothing to resume: it goes while it is still ours.
        struct stat st;
        if (::fstat(fd_.get(), &st) == 0 && st.st_size == 0 && owns_part())
            ::unlinkat(dir_.get(), part_name_.c_str(), 0);
        fd_.reset();
    }
    dir_.reset();
    if (key_.empty()) return;
    auto& w = writers();
    {
        std::lock_guard lk(w.mu);
        w.held.erase(key_);
    }
    w.cv.notify_all();
    key_.clear();
}

Store::Target Store::target_of(std::string_view url) const {
    auto final_path = path_for(url);
    if (!final_path) throw Error(fmt::format("store does not carry {}", url));
    fs::path parent = final_path->parent_path();
    if (parent.empty()) throw Error("store path has no parent");
    fs::path temp = parent / temp_name(*final_path);
    fs::path rel = *safe_rel(*mirror::mirror_path(url));
    return {std::move(rel), std::move(*final_path), std::move(parent), std::move(temp)};
}

void Store::claim(WriteLock& lock, const Target& t, bool wait, const db::Shared* db) const {
    Fd dir = open_folder(root, t.rel.parent_path(), t.final_path, db);
    lock.part_ = t.temp;
    lock.part_name_ = t.temp.filename().native();
    lock.final_name_ = t.final_path.filename().native();
    lock.fd_.reset(claim_part(dir.get(), lock.part_name_, t.temp, wait));
    lock.dir_ = std::move(dir);
}

WriteLock Store::lock_write(std::string_view url, const db::Shared* db) const {
    Target t = target_of(url);
    std::string key = t.final_path.native();
    auto& w = writers();
    {
        std::unique_lock lk(w.mu);
        auto it = w.held.find(key);
        if (it != w.held.end() && it->second == std::this_thread::get_id()) {
            throw Error(fmt::format("a write of {} is already in progress", key));
        }
        w.cv.wait(lk, [&] { return !w.held.contains(key); });
        w.held.emplace(key, std::this_thread::get_id());
    }
    WriteLock lock(std::move(key));
    claim(lock, t, true, db);
    return lock;
}

std::optional<WriteLock> Store::try_lock_write(std::string_view url, const db::Shared* db) const {
    Target t = target_of(url);
    std::string key = t.final_path.native();
    {
        auto& w = writers();
        std::lock_guard lk(w.mu);
        if (!w.held.emplace(key, std::this_thread::get_id()).second) return std::nullopt;
    }
    WriteLock lock(std::move(key));
    claim(lock, t, false, db);
    if (lock.fd_.get() < 0) return std::nullopt;  // another process writes the path
    return lock;
}

bool Store::written_here(std::string_view url) const {
    auto final_path = path_for(url);
    if (!final_path) return false;
    auto& w = writers();
    std::lock_guard lk(w.mu);
    return w.held.contains(final_path->native());
}

std::optional<fs::path> Store::part_path(std::string_view url) const {
    auto final_path = path_for(url);
    if (!final_path || final_path->parent_path().empty()) return std::nullopt;
    return final_path->parent_path() / temp_name(*final_path);
}

WriteLock Store::checked_lock(const Target& t, WriteLock lock) const {
    if (lock.key() != t.final_path.native() || lock.fd_.get() < 0)
        throw Error(fmt::format("no write lock held for {}", path_text(t.final_path)));
    return lock;
}

// ---- writing ----

PendingWrite::PendingWrite(fs::path temp, fs::path fin, digest::Hasher hasher, uint64_t written, WriteLock lock)
    : temp_(std::move(temp)),
      final_(std::move(fin)),
      hasher_(std::move(hasher)),
      written_(written),
      lock_(std::move(lock)) {}

PendingWrite::~PendingWrite() = default;

PendingWrite::PendingWrite(PendingWrite&& other) noexcept
    : temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      hasher_(std::move(other.hasher_)),
      written_(other.written_),
      lock_(std::move(other.lock_)) {}

PendingWrite& PendingWrite::operator=(PendingWrite&& other) noexcept {
    if (this != &other) {
        lock_ = std::move(other.lock_);
        temp_ = std::move(other.temp_);
        final_ = std::move(other.final_);
        hasher_ = std::move(other.hasher_);
        written_ = other.written_;
    }
    return *this;
}

size_t PendingWrite::write(std::string_view bytes) {
    ssize_t n;
    do {
        n = ::write(lock_.fd_.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw last_os_error();
    hasher_.update(bytes.data(), size_t(n));
    written_ += uint64_t(n);
    return size_t(n);
}

void PendingWrite::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t n = write(bytes);
        if (n == 0) throw Error("failed to write whole buffer");
        bytes.remove_prefix(n);
    }
}

void PendingWrite::sync() {
    if (::fsync(lock_.fd_.get()) != 0) throw last_os_error();
}

void PendingWrite::start_over() {
    if (::ftruncate(lock_.fd_.get(), 0) != 0 || ::lseek(lock_.fd_.get(), 0, SEEK_SET) != 0) throw last_os_error();
    hasher_ = digest::Hasher(digest::Algorithm::sha1);
    written_ = 0;
}

fs::path PendingWrite::commit(const Store& store, db::Connection& conn, std::optional<std::string_view> expected) && {
    // Consumed whatever happens: the file is closed and the path's lock released on every way out.
    PendingWrite self(std::move(*this));
    const int fd = self.lock_.fd_.get();
    auto drop_part = [&] {
        if (self.lock_.owns_part()) ::unlink(self.temp_.c_str());
    };
    if (::fsync(fd) != 0) throw last_os_error();
    // What is recorded is the file renamed below: this descriptor's, locked all along.
    struct stat st;
    if (::fstat(fd, &st) != 0) throw last_os_error();
    if (uint64_t(st.st_size) != self.written_) {
        drop_part();
        throw Error(fmt::format("{} changed while it was written: {} bytes written, {} found", path_text(self.temp_),
                                self.written_, st.st_size));
    }
    std::string actual = self.hasher_.hex();
    if (expected && !digest::same_hex(*expected, actual)) {
        drop_part();
        throw Error(
            fmt::format("hash mismatch for {}: expected {}, got {}", path_text(self.final_), *expected, actual));
    }
    if (!self.lock_.owns_part())
        throw Error(fmt::format("{} was replaced while it was written", path_text(self.temp_)));
    const int dir = self.lock_.dir_.get();
    const std::string& part = self.lock_.part_name_;
    const std::string& name = self.lock_.final_name_;
    if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
            throw last_os_error().context(ctx_renaming(self.temp_, self.final_));
        // A folder at the final name: a leftover in the store's own tree, unless it is another
        // file's folder.
        clear_folder_for(conn, dir, name, self.final_, store.root, Store::rel_of(store.root, self.final_));
        if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0)
            throw last_os_error().context(ctx_renaming(self.temp_, self.final_));
    }
    // Read-only from now on, and so is every hard link an instance makes of it (a part that stays
    // behind after a failure keeps its mode, so it can be resumed). Best effort: some file systems
    // keep no modes. The modification time stays what was recorded.
    ::fchmod(fd, 0444);
    remember(conn, Store::rel_of(store.root, self.final_), actual, int64_t(st.st_size), mtime_ns_of(st));
    self.lock_.release();
    return self.final_;
}

PendingWrite Store::begin_write(std::string_view url) const { return begin_write(url, lock_write(url)); }

PendingWrite Store::begin_write(std::string_view url, WriteLock lock) const {
    Target t = target_of(url);
    lock = checked_lock(t, std::move(lock));
    // The locked part has no other name, so emptying it in place changes no other file.
    if (::ftruncate(lock.fd_.get(), 0) != 0 || ::lseek(lock.fd_.get(), 0, SEEK_SET) != 0)
        throw last_os_error().context(ctx_creating(t.temp));
    return PendingWrite(t.temp, t.final_path, digest::Hasher(digest::Algorithm::sha1), 0, std::move(lock));
}

std::optional<PendingWrite> Store::resume_write(std::string_view url) const {
    WriteLock lock = lock_write(url);
    return resume_write(url, lock);
}

std::optional<PendingWrite> Store::resume_write(std::string_view url, WriteLock& lock,
                                                std::optional<uint64_t> at_most) const {
    Target t = target_of(url);
    if (lock.key() != t.final_path.native() || lock.fd_.get() < 0) {
        throw Error(fmt::format("no write lock held for {}", path_text(t.final_path)));
    }
    // The lock made the part when there was none: an empty part is nothing to resume.
    struct stat st;
    if (::fstat(lock.fd_.get(), &st) != 0) throw last_os_error();
    if (st.st_size == 0 || (at_most && uint64_t(st.st_size) > *at_most)) return std::nullopt;
    if (::lseek(lock.fd_.get(), 0, SEEK_SET) != 0) throw last_os_error();
    digest::Hasher h(digest::Algorithm::sha1);
    uint64_t n = digest::feed_fd(h, lock.fd_.get());  // leaves the offset at the end, where writing goes on
    return PendingWrite(t.temp, t.final_path, std::move(h), n, std::move(lock));
}

void Store::abandon_write(std::string_view url) const {
    auto final_path = path_for(url);
    if (!final_path || final_path->parent_path().empty()) return;
    fs::path temp = final_path->parent_path() / temp_name(*final_path);
    std::optional<WriteLock> lock;
    {
        auto& w = writers();
        std::lock_guard lk(w.mu);
        auto [it, fresh] = w.held.emplace(final_path->native(), std::this_thread::get_id());
        // Held by another thread: the part is that writer's now.
        if (!fresh && it->second != std::this_thread::get_id()) return;
        if (fresh) lock.emplace(WriteLock(final_path->native()));
    }
    // The part's folder, reached below the root without leaving it: none, no part.
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return;
    const fs::path rel_parent = safe_rel(*mirror::mirror_path(url))->parent_path();
    Fd dir(rel_parent.empty()
               ? ::dup(root_fd.get())
               : fsutil::open_beneath(root_fd.get(), rel_parent.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (dir.get() < 0) return;
    const std::string name = temp.filename().native();
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (lock) {
        // Nobody here writes the path; another process may.
        Fd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return;
        if (lock_fd(fd.get(), false) == Flock::busy || !names(dir.get(), name, fd.get())) return;
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw last_os_error();
        return;
    }
    // This thread holds the path's lock, and with it the part.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw last_os_error();
}

void Store::abandon_write(PendingWrite write) const {
    if (write.lock_.owns_part() && ::unlinkat(write.lock_.dir_.get(), write.lock_.part_name_.c_str(), 0) != 0 &&
        errno != ENOENT)
        throw last_os_error();
    write.lock_.release();
}

// ---- reading ----

std::optional<fs::path> Store::path_for(std::string_view url) const {
    auto rel = mirror::mirror_path(url);
    if (!rel) return std::nullopt;
    auto safe = safe_rel(*rel);
    if (!safe) return std::nullopt;
    return root / *safe;
}

std::string Store::rel_of(const fs::path& root, const fs::path& path) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p) {
            if (!c.empty() && c != "/") out.push_back(c.native());
        }
        return out;
    };
    auto r = parts(root);
    auto p = parts(path);
    size_t start = 0;
    if (path.is_absolute() == root.is_absolute() && r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin())) {
        start = r.size();
    }
    std::string out;
    for (size_t i = start; i < p.size(); ++i) {
        if (!valid_utf8(p[i])) continue;
        if (!out.empty()) out.push_back('/');
        out += p[i];
    }
    return out;
}

namespace {

// The status of the store's regular file at `rel`, reached below the open root `root_fd`: not a link
// at the name, nor one on the way that leads out. None for anything else.
std::optional<struct stat> regular_below(int root_fd, const std::string& rel) {
    Fd at(fsutil::open_beneath(root_fd, rel, O_PATH | O_NOFOLLOW));
    struct stat st;
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

}  // namespace

std::optional<fs::path> Store::get(db::Connection& conn, std::string_view url,
                                   std::optional<std::string_view> expected) const {
    auto path = path_for(url);
    if (!path) return std::nullopt;
    // Only a regular file reached below the root is the store's: a link at the name, or one on the
    // way that leads out, holds nothing the store vouches for (a download replaces it).
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return std::nullopt;
    const std::string rel = rel_of(root, *path);
    auto st = regular_below(root_fd.get(), rel);
    if (!st) return std::nullopt;
    if (!expected) return path;
    return verified(conn, root_fd.get(), *path, rel, *st, *expected);
}

std::optional<struct stat> Below::regular(const std::string& rel) {
    if (root_ < 0) return std::nullopt;
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return regular_below(root_, rel);
    const std::string folder = rel.substr(0, slash), name = rel.substr(slash + 1);
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        // Held to a few hundred descriptors (the asset objects' fan-out is 256 folders); a batch of
        // files each in a folder of its own starts over rather than holding one for every file.
        constexpr size_t kMostFolders = 256;
        if (folders_.size() >= kMostFolders) folders_.clear();
        Fd fd(fsutil::open_beneath(root_, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW));
        if (fd.get() < 0 && (errno == EMFILE || errno == ENFILE) && !folders_.empty()) {
            folders_.clear();
            fd.reset(fsutil::open_beneath(root_, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW));
        }
        if (fd.get() < 0) return std::nullopt;
        it = folders_.emplace(folder, std::move(fd)).first;
    }
    struct stat st;
    if (name.empty() || ::fstatat(it->second.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return st;
}

std::optional<fs::path> Store::get(const db::Shared& db, Below& below, std::string_view url,
                                   std::optional<std::string_view> expected) const {
    auto path = path_for(url);
    if (!path || below.root() < 0) return std::nullopt;
    const std::string rel = rel_of(root, *path);
    auto st = below.regular(rel);
    if (!st) return std::nullopt;
    if (!expected) return path;
    return db::locked(db,
                      [&](db::Connection& conn) { return verified(conn, below.root(), *path, rel, *st, *expected); });
}

std::optional<fs::path> Store::verified(db::Connection& conn, int root_fd, const fs::path& path, const std::string& rel,
                                        struct stat st, std::string_view expected) const {
    int64_t size = st.st_size;
    int64_t mtime_ns = mtime_ns_of(st);
    {
        auto q = conn.prepare(
            "SELECT count(*) FROM verified WHERE rel_path=?1 AND sha1=?2 COLLATE NOCASE AND size=?3 AND mtime_ns=?4");
        q.bind(1, rel).bind(2, expected).bind(3, size).bind(4, mtime_ns);
        if (q.step() && q.int64(0) == 1) return path;
    }

    // Hash through one descriptor so the hash and the remembered size and time are of one file.
    Fd fd(fsutil::open_beneath(root_fd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) throw last_os_error().context(ctx_opening(path));
    if (::fstat(fd.get(), &st) != 0) throw last_os_error();
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    digest::Hasher h(digest::Algorithm::sha1);
    digest::feed_fd(h, fd.get());
    std::string actual = h.hex();
    if (digest::same_hex(expected, actual)) {
        remember(conn, rel, actual, int64_t(st.st_size), mtime_ns_of(st));
        return path;
    }
    spdlog::warn("store: hash mismatch, discarding (rel={}, expect={}, actual={})", rel, expected, actual);
    {
        // The file hashed, from its own folder: never one reached through a link.
        const fs::path rel_parent = fs::path(rel).parent_path();
        Fd dir(rel_parent.empty()
                   ? ::dup(root_fd)
                   : fsutil::open_beneath(root_fd, rel_parent.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        const std::string name = path.filename().native();
        if (dir.get() >= 0 && names(dir.get(), name, fd.get())) ::unlinkat(dir.get(), name.c_str(), 0);
    }
    forget(conn, rel);
    return std::nullopt;
}

}  // namespace launcher_lib::store

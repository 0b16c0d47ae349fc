#include "base/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/runtime.hpp"

namespace launcher_lib::fsutil {

namespace fs = std::filesystem;

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw from_error_code(ec);
    // What stands at `dir` must be a directory, whatever the library made of an existing name.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw last_os_error();
    if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR);
}

namespace {

// A path holding a NUL names no file: the system would see only the text before it.
bool nameable(const fs::path& path) { return path.native().find('\0') == std::string::npos; }

}  // namespace

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return nameable(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& path) {
    struct stat st {};
    return nameable(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string read_fd(int fd) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string temp_name(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fmt::format(".{}.{}-{}-{}.tmp", name, ::getpid(), ns, counter++);
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {

// What a file-system entry is, in the words of the messages.
std::string_view kind_word(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a link";
    return "not a regular file";
}

Error wrong_kind(const fs::path& shown, mode_t mode) {
    return Error(fmt::format("it is {}, not a file", kind_word(mode))).context(ctx_opening(shown));
}

// Removes what stands at `name` as itself: a folder with all it holds, anything else by unlinking.
bool remove_entry_at(int dirfd, const std::string& name) { return remove_tree_at(dirfd, name) || errno == ENOENT; }

// Opens `dir` as a directory for the entries named in it, as its path says.
Fd open_dir_of(const fs::path& path) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

Fd open_file_at(int dirfd, const std::string& name, int flags, Owner owner, const fs::path& shown, mode_t mode) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw os_error(EINVAL).context(ctx_opening(shown));
    }
    const int open_flags =
        (flags & ~O_NONBLOCK) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (owner == Owner::launcher ? O_NOFOLLOW : 0);
    // Tried again only when something is put back at the name between a removal and the open.
    for (int tries = 0; tries < 3; ++tries) {
        Fd fd(::openat(dirfd, name.c_str(), open_flags, mode));
        struct stat st {};
        // A regular file under another program's lease answers so: opened as usual, it waits for
        // the lease to be broken, which the kernel bounds.
        if (fd.get() < 0 && errno == EWOULDBLOCK &&
            ::fstatat(dirfd, name.c_str(), &st, owner == Owner::launcher ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
            S_ISREG(st.st_mode)) {
            fd.reset(::openat(dirfd, name.c_str(), open_flags & ~O_NONBLOCK, mode));
        }
        if (fd.get() >= 0) {
            if (::fstat(fd.get(), &st) != 0) throw last_os_error().context(ctx_opening(shown));
            if (S_ISREG(st.st_mode)) {
                // Reads and writes of a regular file block as usual.
                if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
                    throw last_os_error().context(ctx_opening(shown));
                return fd;
            }
        } else {
            const int err = errno;
            if (err == ENOENT) return fd;
            // A link not followed (ELOOP), a folder opened for writing (EISDIR), a FIFO without a
            // reader (ENXIO), a socket (ENXIO, EOPNOTSUPP): told by what stands there.
            const int at_flags = owner == Owner::launcher ? AT_SYMLINK_NOFOLLOW : 0;
            if (::fstatat(dirfd, name.c_str(), &st, at_flags) != 0) {
                if (errno == ENOENT && tries < 2) continue;
                throw os_error(err).context(ctx_opening(shown));
            }
            if (S_ISREG(st.st_mode)) throw os_error(err).context(ctx_opening(shown));
        }
        fd.reset();
        if (owner == Owner::player) throw wrong_kind(shown, st.st_mode);
        spdlog::warn("replacing {}, which is {}", path_text(shown), kind_word(st.st_mode));
        if (!remove_entry_at(dirfd, name)) throw last_os_error().context(ctx_removing(shown));
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return Fd();
        }
    }
    throw Error(fmt::format("opening {}: it keeps being replaced by something else", path_text(shown)));
}

Fd open_file(const fs::path& path, int flags, Owner owner, mode_t mode) {
    auto name = last_component(path);
    if (!name) throw os_error(EISDIR).context(ctx_opening(path));
    Fd dir = open_dir_of(path);
    if (dir.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Fd();
        throw last_os_error().context(ctx_opening(path));
    }
    return open_file_at(dir.get(), *name, flags, owner, path, mode);
}

std::string read_file(const fs::path& path, Owner owner) {
    Fd f = open_file(path, O_RDONLY, owner);
    if (f.get() < 0) throw os_error(errno == ENOTDIR ? ENOTDIR : ENOENT).context(ctx_opening(path));
    return with_context([&] { return ctx_reading(path); }, [&] { return read_fd(f.get()); });
}

std::optional<std::string> read_file_if_exists(const fs::path& path, Owner owner) {
    Fd f = open_file(path, O_RDONLY, owner);
    if (f.get() < 0) return std::nullopt;
    return with_context([&] { return ctx_reading(path); }, [&] { return read_fd(f.get()); });
}

Fd open_own_dirs(const fs::path& base, const fs::path& rel) {
    with_context(ctx_creating(base), [&] { create_dirs(base); });
    Fd cur(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) throw last_os_error().context(ctx_opening(base));
    fs::path at = base;
    for (const std::string& name : components(rel)) {
        at /= name;
        Fd next;
        for (int tries = 0; next.get() < 0; ++tries) {
            if (tries == 3) throw Error(fmt::format("creating {}: it keeps being replaced by a link", path_text(at)));
            next.reset(
                with_context(ctx_creating(at), [&] { return open_own_dir(cur.get(), name, InTheWay::replaced); }));
            if (next.get() >= 0) break;
            // A link where the launcher's own folder goes leads somewhere that is not this tree: it
            // goes as itself.
            spdlog::warn("replacing {}, which is a link", path_text(at));
            if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                throw last_os_error().context(ctx_removing(at));
        }
        cur = std::move(next);
    }
    return cur;
}

namespace {

// The common road of the atomic writers, for `name` in the open directory `dirfd`: `fill` writes the
// content into the open temporary file, and every step names the entry in that directory.
// What a replaced file's permissions become.
enum class ModeOf { narrowed_old, exact };

template <class Fill>
void replace_atomic_at(int dirfd, const std::string& name, mode_t mode, Fill&& fill,
                       ModeOf mode_of = ModeOf::narrowed_old, Owner owner = Owner::player) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) throw os_error(EINVAL);
    std::string tmp = temp_name(name);
    Fd f{::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777)};
    if (f.get() < 0) throw last_os_error();
    try {
        struct stat old {};
        if (mode_of == ModeOf::exact) {
            if (::fchmod(f.get(), mode & 07777) != 0) throw last_os_error();
        } else if (::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
            if (::fchmod(f.get(), old.st_mode & mode & 07777) != 0) throw last_os_error();
        }
        fill(f.get());
        if (::fsync(f.get()) != 0) throw last_os_error();
        if (f.close() != 0) throw last_os_error();
        // A file that may be run is put in place only once no child can hold it open.
        if (mode & 0111) runtime::wait_for_child_starts();
        if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
            // A rename replaces any other kind as itself; a folder of the launcher's goes first.
            if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) || owner != Owner::launcher)
                throw last_os_error();
            spdlog::warn("replacing the folder {}", name);
            if (!remove_tree_at(dirfd, name) && errno != ENOENT) throw last_os_error();
            if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) throw last_os_error();
        }
    } catch (...) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        throw;
    }
    // Make the rename itself durable; the new file is already in place, so this is best effort.
    ::fsync(dirfd);
}

// The same for a path: its directory is opened once and the file named in it.
template <class Fill>
void replace_atomic(const fs::path& path, mode_t mode, Fill&& fill, Owner owner) {
    if (path.filename().empty()) throw os_error(EISDIR);
    Fd d = open_dir_of(path);
    if (d.get() < 0) throw last_os_error();
    replace_atomic_at(d.get(), path.filename().string(), mode, std::forward<Fill>(fill), ModeOf::narrowed_old, owner);
}

// The source of a copy, opened without blocking; only a regular file is copied.
Fd open_source(const fs::path& from) {
    Fd src = open_file(from, O_RDONLY, Owner::player);
    if (src.get() < 0) throw os_error(errno == ENOTDIR ? ENOTDIR : ENOENT).context(ctx_opening(from));
    return src;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode, Owner owner) {
    replace_atomic(
        path, mode, [&](int fd) { write_all(fd, bytes); }, owner);
}

void write_stream_atomic(const fs::path& path, io::ByteReader& in, mode_t mode) {
    replace_atomic(
        path, mode,
        [&](int fd) {
            std::string buf(64 * 1024, '\0');
            while (size_t n = in.read(buf.data(), buf.size())) write_all(fd, std::string_view(buf.data(), n));
        },
        Owner::player);
}

void copy_file_atomic(const fs::path& from, const fs::path& to, mode_t mode) {
    Fd src = open_source(from);
    io::FdReader in(src.get());
    write_stream_atomic(to, in, mode);
}

void copy_file_atomic_at(const fs::path& from, int dirfd, const std::string& name, mode_t mode) {
    Fd src = open_source(from);
    io::FdReader in(src.get());
    replace_atomic_at(dirfd, name, mode, [&](int fd) {
        std::string buf(64 * 1024, '\0');
        while (size_t n = in.read(buf.data(), buf.size())) write_all(fd, std::string_view(buf.data(), n));
    });
}

void write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode, Owner owner) {
    replace_atomic_at(
        dirfd, name, mode, [&](int fd) { write_all(fd, bytes); }, ModeOf::narrowed_old, owner);
}

void write_file_with_mode_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
    auto fill = [&](int fd) { write_all(fd, bytes); };
    replace_atomic_at(dirfd, name, mode, fill, ModeOf::exact, Owner::launcher);
}

std::optional<struct stat> copy_to_new_file_at(int from, int dirfd, const std::string& name, mode_t mode, NewMode how,
                                               const std::function<void(std::string_view)>& seen) {
    const mode_t bits = mode & 07777;
    Fd out(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    how == NewMode::exact ? 0600 : bits));
    if (out.get() < 0 && errno == EEXIST) return std::nullopt;
    if (out.get() < 0) throw last_os_error();
    struct stat written {};
    try {
        std::string buf(size_t(1) << 20, '\0');
        for (;;) {
            ssize_t n = ::read(from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw last_os_error();
            if (n == 0) break;
            const std::string_view chunk(buf.data(), size_t(n));
            if (seen) seen(chunk);
            write_all(out.get(), chunk);
        }
        if (how == NewMode::exact && ::fchmod(out.get(), bits) != 0) throw last_os_error();
        if (::fsync(out.get()) != 0 || ::fstat(out.get(), &written) != 0) throw last_os_error();
        if (out.close() != 0) throw last_os_error();
    } catch (...) {
        ::unlinkat(dirfd, name.c_str(), 0);
        throw;
    }
    runtime::wait_for_child_starts();
    return written;
}

bool clear_folder_at(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return !S_ISDIR(st.st_mode) || remove_tree_at(dirfd, name);
}

int open_own_dir(int dirfd, const std::string& name, InTheWay in_the_way) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw os_error(EINVAL);
    }
    // Made and opened again at most a few times: someone removing it in between is not waited on.
    for (int tries = 0; tries < 3; ++tries) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int err = errno;
        struct stat st {};
        const bool there = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISLNK(st.st_mode)) return -1;
        if (there && !S_ISDIR(st.st_mode) && in_the_way == InTheWay::replaced) {
            if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw last_os_error();
        } else if (err != ENOENT) {
            throw os_error(err);
        }
        if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) throw last_os_error();
    }
    throw os_error(ENOENT);
}

int open_beneath(int dirfd, const std::string& path, uint64_t flags) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // A rename anywhere on the system while the path climbs with ".." makes the kernel answer EAGAIN
    // instead of vouching for the walk; it asks the caller to try again.
    constexpr int kTries = 1000;
    for (int i = 1;; ++i) {
        int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || i == kTries) return fd;
    }
}

namespace {

// The identity of an open folder, to tell on the way back up that ".." is the folder walked down from.
struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

bool identify(int fd, Identity& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// Unlinks every entry of the open folder `fd` that is not a folder and adds the names of its
// folders to `folders`. A name gone meanwhile is no error. `before` (when set) is shown each entry
// that may be unlinked first, with its path below the tree's top: `rel` and the name.
bool clear_files_of(int fd, std::vector<std::string>& folders, const BeforeRemoving& before, const std::string& rel) {
    // A descriptor of its own for the listing, read from the start whatever was read before.
    int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listing), ::closedir);
    if (!d) {
        const int e = errno;
        ::close(listing);
        errno = e;
        return false;
    }
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (e->d_type == DT_DIR) {
            folders.emplace_back(n);
            errno = 0;
            continue;
        }
        if (before) before(fd, e->d_name, rel.empty() ? std::string(n) : rel + "/" + e->d_name);
        if (::unlinkat(fd, e->d_name, 0) != 0) {
            if (errno == EISDIR) {
                folders.emplace_back(n);
            } else if (errno != ENOENT) {
                return false;
            }
        }
        errno = 0;
    }
    return errno == 0;
}

}  // namespace

bool remove_tree_at(int dirfd, const std::string& name, const BeforeRemoving& before) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return true;
    if (errno != EISDIR) return false;
    // One folder is open at a time, however deep the tree: the walk goes down by name and back up
    // by "..", checked against the folder it came from, so a folder moved elsewhere meanwhile ends
    // the removal instead of leading it outside.
    struct Level {
        std::string name;  // in the folder above
        Identity id;
        std::vector<std::string> folders;  // still to remove
    };
    std::vector<Level> levels;
    // The path of the open folder below the tree's top, for `before`.
    auto rel_of_levels = [&] {
        std::string rel;
        for (size_t i = 1; i < levels.size(); ++i) rel += (i > 1 ? "/" : "") + levels[i].name;
        return rel;
    };
    Fd cur(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cur.get() < 0) return false;
    levels.push_back({name, {}, {}});
    if (!identify(cur.get(), levels.back().id)) return false;
    for (;;) {
        Level& level = levels.back();
        if (level.folders.empty()) {
            if (!clear_files_of(cur.get(), level.folders, before, before ? rel_of_levels() : std::string()))
                return false;
        }
        if (!level.folders.empty()) {
            std::string next = std::move(level.folders.back());
            level.folders.pop_back();
            Fd below(::openat(cur.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (below.get() < 0) {
                if (errno == ENOENT) continue;
                // Swapped for a file or a link since it was listed: removed as itself.
                if ((errno == ENOTDIR || errno == ELOOP) &&
                    (::unlinkat(cur.get(), next.c_str(), 0) == 0 || errno == ENOENT))
                    continue;
                return false;
            }
            Identity id{};
            if (!identify(below.get(), id)) return false;
            cur = std::move(below);
            levels.push_back({std::move(next), id, {}});
            continue;
        }
        // Empty now: removed from the folder above.
        const std::string emptied = std::move(level.name);
        levels.pop_back();
        if (levels.empty()) {
            cur.reset();
            return ::unlinkat(dirfd, emptied.c_str(), AT_REMOVEDIR) == 0;
        }
        Fd above(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (above.get() < 0) return false;
        Identity id{};
        if (!identify(above.get(), id)) return false;
        if (id != levels.back().id) {
            errno = ESTALE;
            return false;
        }
        cur = std::move(above);
        if (::unlinkat(cur.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    }
}

bool remove_tree(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno == ENOENT;
    return remove_tree_at(dir.get(), path.filename().string()) || errno == ENOENT;
}

bool process_running(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool left_by_gone_process(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    std::string_view rest = name.substr(prefix.size());
    long long pid = 0;
    auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (e != std::errc() || p == rest.data() || p == rest.data() + rest.size() || *p != '-' ||
        p + 1 == rest.data() + rest.size() || pid <= 0) {
        return false;
    }
    return !process_running(pid);
}

std::vector<std::string> components(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::vector<std::string> out;
    size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.emplace_back("/");
        i = 1;
    }
    while (i <= s.size()) {
        size_t end = s.find('/', i);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + i, end - i);
        // A "." counts only at the very start of a relative path.
        if (!part.empty() && (part != "." || (i == 0 && out.empty()))) out.emplace_back(part);
        i = end + 1;
    }
    return out;
}

std::optional<std::string> last_component(const std::filesystem::path& path) {
    auto parts = components(path);
    if (parts.empty()) return std::nullopt;
    const std::string& last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<std::vector<std::string>> parent_components(const std::filesystem::path& path) {
    auto parts = components(path);
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    parts.pop_back();
    return parts;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    std::filesystem::path out = std::filesystem::current_path(ec);
    if (ec) throw os_error(ec.value());
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

}  // namespace launcher_lib::fsutil

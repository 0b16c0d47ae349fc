/*
 * Serves an instance directory's files to commands: listing a folder, reading the end of a file,
 * and opening a path or web link with a desktop handler. Each relative path first goes through
 * `resolve`, which refuses absolute paths, "..", NUL bytes and links that lead outside the
 * instance directory. The actual open then starts again from a descriptor on the directory through
 * `fsutil::open_beneath`, and the code treats an EXDEV from it as the target leading out. Opening
 * is done by an `Opener`; `DesktopOpener` spawns its program in a new session and reaps it on a
 * detached thread.
 */
#include "core/files.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/instances.hpp"

// Handed to posix_spawnp so the handler runs with the launcher's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace launcher_lib::files {

namespace {

// `p` lies in or below `base`, component by component.
bool within(const fs::path& base, const fs::path& p) {
    // Compared by component, not by string: "/a/bc" is not within "/a/b". Equal paths count as
    // within.
    auto b = base.begin(), be = base.end();
    auto q = p.begin(), qe = p.end();
    for (; b != be; ++b, ++q) {
        if (q == qe || *b != *q) return false;
    }
    return true;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    // lstat does not follow a link, so a dangling link still counts as existing.
    return lstat(p.c_str(), &st) == 0;
}

std::optional<int64_t> seconds(const struct statx_timestamp& t) {
    // A time before 1970 gives no value rather than a negative one.
    if (t.tv_sec < 0) return std::nullopt;
    return t.tv_sec;
}

uint64_t count_items(int dirfd, const char* name) {
    // O_NOFOLLOW: a link at this name is not counted through, and anything that cannot be opened
    // as a directory counts 0.
    Fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    DIR* d = fdopendir(fd.get());
    if (!d) return 0;
    fd.release();  // the stream owns it now
    uint64_t n = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
    }
    closedir(d);
    return n;
}

// Reads up to `max` bytes from the current offset.
std::string read_up_to(int fd, uint64_t max) {
    // The buffer is sized to `max` up front and trimmed to what was read; end of file stops early
    // and EINTR is retried.
    std::string out(static_cast<size_t>(max), '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// The components of `rel` that name something (empty and "." dropped); `resolve` has refused the
// rest already.
std::string beneath_path(std::string_view rel) {
    // Example: "a//./b/" gives "a/b", and "" or "." gives ".".
    std::string out;
    for (size_t i = 0; i <= rel.size();) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out.empty() ? "." : out;
}

// The target `resolve` found, as a path below the instance directory's canonical form (links that
// stay inside, absolute ones included, already resolved), for `open_beneath` from the directory.
std::string below_base(const fs::path& base, const fs::path& resolved, std::string_view rel) {
    std::error_code ec;
    fs::path canon_base = fs::canonical(base, ec);
    // When the base cannot be made canonical, or the resolved path is not inside it, the relative
    // path's own components are used.
    if (!ec && within(canon_base, resolved)) {
        std::string r = resolved.lexically_relative(canon_base).string();
        return r.empty() ? "." : r;
    }
    return beneath_path(rel);
}

// An open that met a link leading out: a dangling one is only missing, anything else is refused.
bool dangling(const fs::path& resolved) {
    struct stat st;
    // stat follows the link, so ENOENT means the link's end is missing. When this returns true,
    // errno is still ENOENT for the caller's next check.
    return ::stat(resolved.c_str(), &st) != 0 && errno == ENOENT;
}

// The instance directory itself, which may be a link (followed). -1 with errno when it is not there.
int open_base(const fs::path& base) { return ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

[[noreturn]] void leads_out(std::string_view rel) {
    throw Error(fmt::format("{} resolves outside the instance directory", rel));
}

// Where a descriptor really is, for handing on by name.
fs::path path_of(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) throw from_error_code(ec);
    return p;
}

// The opener's own message only, not a context chain.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

fs::path resolve(const fs::path& base, std::string_view rel) {
    // A NUL would cut the path short at c_str().
    if (rel.find('\0') != std::string_view::npos) throw Error("a path cannot contain a NUL byte");
    std::vector<std::string> parts;
    if (!rel.empty() && rel.front() == '/') throw Error(fmt::format("{} leaves the instance directory", rel));
    // `i` runs to size() inclusive so the last component is taken. Example: "a/./b" gives parts
    // "a" and "b".
    for (size_t i = 0; i <= rel.size();) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        if (part == "..") throw Error(fmt::format("{} leaves the instance directory", rel));
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    fs::path joined = base;
    for (const auto& p : parts) joined /= p;

    std::error_code ec;
    fs::path canon_base = fs::canonical(base, ec);
    // No instance directory yet: nothing below it exists, so no link can lead out.
    if (ec) {
        // With no base at all the joined path is returned. A base that exists but has no canonical
        // form (a dangling or looping link) is refused.
        if (!exists_no_follow(base)) return joined;
        throw Error(fmt::format("{} resolves outside the instance directory", rel));
    }

    // The deepest entry that exists (a link counts, whatever it points to).
    size_t existing = 0;
    fs::path deepest = base;
    while (existing < parts.size() && exists_no_follow(deepest / parts[existing])) deepest /= parts[existing++];

    // Canonicalizes an existing prefix, requires it inside the canonical base, then appends the
    // components that do not exist yet without resolving them.
    auto confined = [&](const fs::path& prefix, size_t from) {
        fs::path c = fs::canonical(prefix, ec);
        if (ec || !within(canon_base, c)) {
            throw Error(fmt::format("{} resolves outside the instance directory", rel));
        }
        for (size_t k = from; k < parts.size(); ++k) c /= parts[k];
        return c;
    };
    // Example: with "mods/x.jar" fully present and "mods" a link to a folder elsewhere, the
    // canonical path falls outside and is refused.
    if (existing == parts.size() && existing > 0) {
        fs::path c = fs::canonical(joined, ec);
        if (!ec) {
            if (!within(canon_base, c)) throw Error(fmt::format("{} resolves outside the instance directory", rel));
            return c;
        }
        // A last entry that is a dangling link (or a loop): its directory must still be inside.
        return confined(deepest.parent_path(), existing - 1);
    }
    // Example: for "saves/new/world" with only "saves" present, existing is 1, so base/saves is
    // canonicalized and "new/world" appended. An empty or "." path yields the canonical base.
    return confined(deepest, existing);
}

std::vector<Entry> list(const fs::path& base, std::string_view rel) {
    fs::path dir = resolve(base, rel);
    Fd root(open_base(base));
    // No instance directory: an empty list.
    if (root.get() < 0) return {};
    Fd fd(fsutil::open_beneath(root.get(), below_base(base, dir, rel), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) {
        // A real target outside is refused. For a dangling link leading out, errno is left at
        // ENOENT and the next line treats it as missing.
        if (errno == EXDEV && !dangling(dir)) leads_out(rel);
        // Missing, a file, a broken or looping link: nothing to list.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
        throw last_os_error().context(ctx_reading(dir));
    }
    DIR* d = fdopendir(fd.get());
    if (!d) throw last_os_error().context(ctx_reading(dir));
    fd.release();  // the stream owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);

    struct Keyed {
        Entry entry;
        std::string key;
    };
    std::vector<Keyed> found;
    while (struct dirent* e = readdir(d)) {
        std::string_view raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        struct statx sx;
        // Looked up relative to the stream's descriptor without following links. An entry that
        // vanishes between readdir and statx is skipped.
        if (statx(dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
            0) {
            continue;
        }
        Entry en;
        en.name = utf8::lossy(raw);
        en.is_dir = S_ISDIR(sx.stx_mode);
        // Directories report an item count; everything else reports a size.
        if (en.is_dir) {
            en.items = count_items(dirfd(d), e->d_name);
        } else {
            en.size = sx.stx_size;
        }
        if (sx.stx_mask & STATX_MTIME) en.modified = seconds(sx.stx_mtime);
        if (sx.stx_mask & STATX_BTIME) en.created = seconds(sx.stx_btime);
        std::string key = utf8::lower(en.name);
        found.push_back({std::move(en), std::move(key)});
    }
    // Directories come first, then names by their lowercased form. The stable sort keeps readdir
    // order for names that differ only in case.
    std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;
    });
    std::vector<Entry> out;
    out.reserve(found.size());
    for (auto& k : found) out.push_back(std::move(k.entry));
    return out;
}

std::string tail(const fs::path& base, std::string_view rel, uint64_t max) {
    fs::path file = resolve(base, rel);
    // Every way the target can fail to be a readable file gives this one message.
    auto not_a_file = [&] { return Error(fmt::format("{} is not a file", rel)); };
    Fd root(open_base(base));
    if (root.get() < 0) throw not_a_file();
    // Non-blocking: a pipe swapped in must not hold the command; it is refused below.
    Fd fd(fsutil::open_beneath(root.get(), below_base(base, file, rel), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == EXDEV && !dangling(file)) leads_out(rel);
        // Missing, dangling, looping, or a file used as a folder: all are reported as not a file.
        if (errno == EXDEV || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) throw not_a_file();
        throw last_os_error();
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) throw last_os_error();
    if (!S_ISREG(st.st_mode)) throw not_a_file();
    uint64_t len = static_cast<uint64_t>(st.st_size);
    // Example: a 10000-byte file with max 4096 seeks to 5904 and reads the last 4096 bytes. A file
    // of at most `max` bytes is read from its start. The text is decoded lossily since the cut may
    // split a character.
    if (len > max && lseek(fd.get(), static_cast<off_t>(len - max), SEEK_SET) < 0) throw last_os_error();
    return utf8::lossy(read_up_to(fd.get(), max));
}

std::vector<Entry> instance_files(const App& app, int64_t id, const std::string& path) {
    return list(instances::instance_root(app, id), path);
}

std::string instance_file_tail(const App& app, int64_t id, const std::string& path) {
    return tail(instances::instance_root(app, id), path, kTailBytes);
}

void open_instance_path(const App& app, commands::Opener& opener, int64_t id, const std::string& path) {
    fs::path base = instances::instance_root(app, id);
    fs::path resolved = resolve(base, path);
    Fd root(open_base(base));
    // A missing instance directory is created so a new instance can still be opened.
    if (root.get() < 0 && errno == ENOENT) {
        fsutil::create_dirs(base);
        root = Fd(open_base(base));
    }
    if (root.get() < 0) throw last_os_error();
    std::string rel = below_base(base, resolved, path);
    Fd target(fsutil::open_beneath(root.get(), rel, O_PATH));
    // A missing target is created as nested directories.
    if (target.get() < 0 && errno == ENOENT) {
        // Made one level at a time, each inside the directory reached so far.
        std::string prefix;
        Fd at(::dup(root.get()));
        // Example "a/b": mkdir "a" at root, reopen "a" beneath root, then mkdir "b" in it and
        // reopen "a/b". Reopening each whole prefix from root means a link placed at any level
        // gives EXDEV. An existing level is accepted.
        for (size_t i = 0; i <= rel.size();) {
            size_t j = std::min(rel.find('/', i), rel.size());
            std::string part = rel.substr(i, j - i);
            prefix += (prefix.empty() ? "" : "/") + part;
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throw last_os_error();
            Fd next(fsutil::open_beneath(root.get(), prefix, O_PATH | O_DIRECTORY));
            if (next.get() < 0) {
                if (errno == EXDEV) leads_out(path);
                throw last_os_error();
            }
            at = std::move(next);
            i = j + 1;
        }
        target = std::move(at);
    }
    if (target.get() < 0) {
        if (errno == EXDEV) leads_out(path);
        throw last_os_error();
    }
    // The path read back from /proc/self/fd is where the descriptor actually is, and it is handed
    // to the opener by name.
    open_with(opener, utf8::lossy(path_of(target.get()).string()));
}

void open_with(commands::Opener& opener, const std::string& target) {
    // Any failure from the opener is rethrown carrying only its outermost message.
    try {
        opener.open(target);
    } catch (...) {
        throw Error(current_error().outermost());
    }
}

void open_url(commands::Opener& opener, const std::string& url) {
    if (url.find('\0') != std::string::npos) throw Error("not a URL: invalid character");
    // Surrounding control characters and spaces are not part of a URL.
    size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    std::string_view text(url.data() + b, e - b);

    size_t colon = 0;
    bool has_scheme = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]));
    while (has_scheme && colon < text.size() && text[colon] != ':') {
        if (!is_scheme_char(text[colon])) has_scheme = false;
        ++colon;
    }
    if (!has_scheme || colon == text.size()) throw Error("not a URL: relative URL without a base");
    std::string scheme(text.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") throw Error(fmt::format("refusing to open a {} link", scheme));

    // Control characters left inside after trimming are refused.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) throw Error("not a URL: invalid character");
    }
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u) throw Error("out of memory");
    std::string checked(text);
    // libcurl's parser validates the rest; CURLU_ALLOW_SPACE lets inner spaces through.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, checked.c_str(), CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) throw Error(fmt::format("not a URL: {}", curl_url_strerror(rc)));

    open_with(opener, url);
}

void DesktopOpener::open(const std::string& target) {
    // The target is one argument; one that looks like an option, or holds a NUL, is never passed on.
    if (target.empty() || target.front() == '-' || target.find('\0') != std::string::npos) {
        throw Error(fmt::format("refusing to open {}", target.substr(0, target.find('\0'))));
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // stdin and stdout go to /dev/null, and descriptors above stderr are closed, so the handler
    // inherits none of the launcher's other files.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The handler starts with no signals blocked and every signal at its default action, in a
    // session of its own.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string program = program_;
    std::string arg = target;
    // argv needs mutable strings, so the program and target are copied.
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    int rc;
    {
        auto starting = runtime::hold_child_starts();
        rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) throw Error(fmt::format("failed to start {}: {}", program_, os_message(rc)));

    // The handler may run for a long time; reap it whenever it ends so no zombie stays behind.
    std::thread([pid] {
        int status;
        // Retried on EINTR until the child has been reaped.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace launcher_lib::files

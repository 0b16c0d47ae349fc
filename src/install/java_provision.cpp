// Provisioning a runtime from the publisher and choosing the Java a game version runs on.
#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "core/settings.hpp"
#include "download/fetch.hpp"
#include "download/mirror.hpp"
#include "install/core.hpp"
#include "install/java.hpp"

namespace launcher_lib::java {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::pair<uint32_t, std::string_view>, 5> kComponents{{
    {8, "jre-legacy"},
    {16, "java-runtime-alpha"},
    {17, "java-runtime-gamma"},
    {21, "java-runtime-delta"},
    {25, "java-runtime-epsilon"},
}};

// A component names one directory under runtimes/{platform}.
void check_component(std::string_view component) {
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw Error(fmt::format("invalid runtime component `{}`", component));
    }
}

bool within(const fs::path& p, const fs::path& root) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end();
}

// dir/rel for a manifest path that is relative, has no ".." and whose directory, once links are
// resolved, lies inside the runtime directory (`real_dir`, canonical).
fs::path place_of(const fs::path& dir, const fs::path& real_dir, const std::string& rel) {
    fs::path p(rel);
    bool climbs = std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
    if (rel.find('\0') != std::string::npos || p.is_absolute() || climbs) {
        throw Error(fmt::format("refusing the runtime path {}: not a relative path inside the runtime", rel));
    }
    std::error_code ec;
    fs::path holder = fs::weakly_canonical(real_dir / p.parent_path(), ec);
    if (ec || !within(holder, real_dir)) {
        throw Error(fmt::format("refusing the runtime path {}: its directory lies outside the runtime", rel));
    }
    return dir / p;
}

// A link may only point at a place inside the runtime. Its directory exists by now, so the target
// resolves through the links on its way as the system will resolve it.
void check_link_target(const fs::path& real_dir, const fs::path& dest, const std::string& rel,
                       const std::string& target) {
    fs::path t(target);
    std::error_code ec;
    fs::path resolved;
    if (target.find('\0') == std::string::npos && !t.is_absolute()) {
        fs::path holder = fs::canonical(dest.parent_path(), ec);
        if (!ec) resolved = fs::weakly_canonical(holder / t, ec);
    }
    if (target.find('\0') != std::string::npos || t.is_absolute() || ec || !within(resolved, real_dir)) {
        throw Error(fmt::format("refusing the runtime link {}: its target {} lies outside the runtime", rel, target));
    }
}

// Why the link at `rel` (below the runtime directory `root`) must not stay, judged by where the
// system resolves it now that the whole tree stands, or none. Names its target passes through may
// have been laid out after it (links to "." among them), so its text alone proves nothing. A target
// that is not there yet may stay missing, as long as nothing after the missing name climbs with
// "..": whatever fills that name later cannot lead it out.
std::optional<std::string> link_refusal(int root, const std::string& rel, const std::string& target) {
    Fd whole(fsutil::open_beneath(root, rel, O_PATH));
    if (whole.get() >= 0) return std::nullopt;
    if (errno == EXDEV) return "lies outside the runtime";
    if (errno != ENOENT && errno != ENOTDIR) return "does not resolve inside the runtime";
    std::vector<std::string> parts = fsutil::components(fs::path(rel).parent_path() / target);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        prefix += (prefix.empty() ? "" : "/") + parts[i];
        Fd step(fsutil::open_beneath(root, prefix, O_PATH));
        if (step.get() >= 0) continue;
        if (errno != ENOENT && errno != ENOTDIR)
            return errno == EXDEV ? "lies outside the runtime" : "does not resolve inside the runtime";
        bool climbs =
            std::any_of(parts.begin() + long(i) + 1, parts.end(), [](const std::string& c) { return c == ".."; });
        return climbs ? std::optional<std::string>("climbs past a missing name") : std::nullopt;
    }
    return std::nullopt;
}

// Every link of the tree, checked once all of it is laid out; links that must not stay are removed
// and the runtime is refused.
void check_links(const fs::path& real_dir, const std::map<std::string, RuntimeFile>& files) {
    Fd root(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw last_os_error().context(fmt::format("opening {}", path_text(real_dir)));
    std::optional<Error> refused;
    for (const auto& [rel, f] : files) {
        if (f.kind != RuntimeFile::Kind::Link) continue;
        auto why = link_refusal(root.get(), rel, f.target);
        if (!why) continue;
        // Removed by its own name in the directory that really holds it, never through a link.
        fs::path p(rel);
        Fd holder(fsutil::open_beneath(root.get(), p.parent_path().empty() ? "." : p.parent_path().string(),
                                       O_PATH | O_DIRECTORY));
        if (holder.get() >= 0) ::unlinkat(holder.get(), p.filename().c_str(), 0);
        if (!refused)
            refused = Error(fmt::format("refusing the runtime link {}: its target {} {}", rel, f.target, *why));
    }
    if (refused) throw *refused;
}

// What a path of the runtime has to be for the manifest: one of its own entries, or a folder on
// the way to one.
using Need = RuntimeFile::Kind;

// Every path the manifest places or passes through, by its components joined with "/", with what
// it needs there. Paths the layout refuses anyway (absolute, climbing, holding a NUL) are left out.
std::map<std::string, Need> needs_of(const std::map<std::string, RuntimeFile>& files) {
    std::map<std::string, Need> needs;
    auto parts_of = [](const std::string& rel) {
        std::vector<std::string> parts = fsutil::components(fs::path(rel));
        bool usable = rel.find('\0') == std::string::npos && !parts.empty() && parts.front() != "/" &&
                      std::none_of(parts.begin(), parts.end(), [](const std::string& c) { return c == ".."; });
        return usable ? parts : std::vector<std::string>{};
    };
    std::vector<std::string> passed;  // the folders on the way, after every entry's own need
    for (const auto& [rel, f] : files) {
        std::string path;
        for (const std::string& part : parts_of(rel)) {
            if (!path.empty()) passed.push_back(path);
            path += (path.empty() ? "" : "/") + part;
        }
        if (!path.empty()) needs[path] = f.kind;
    }
    for (const std::string& folder : passed) needs.emplace(folder, Need::Directory);  // a listed link stays one
    return needs;
}

// The runtime directory is the launcher's own: whatever an earlier layout (cut short, of another
// manifest, or by an older version) left at a path of this manifest, or on the way to one, that is
// not what the manifest needs there goes before anything is laid out. A folder needs a real
// directory (a link there, dangling or leading out, goes as itself); a file or a link needs anything
// but a directory (whatever stands there is replaced when it is placed). Each entry is removed by its
// own name in the directory that really holds it, reached without leaving the runtime, a folder with
// all it holds and no link followed. Parents come before what they hold, so the walk below a
// removed name finds nothing.
void clear_the_way(const fs::path& real_dir, const std::map<std::string, RuntimeFile>& files) {
    Fd root(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) throw last_os_error().context(ctx_opening(real_dir));
    for (const auto& [path, need] : needs_of(files)) {
        fs::path p(path);
        Fd holder(fsutil::open_beneath(root.get(), p.has_parent_path() ? p.parent_path().string() : ".",
                                       O_PATH | O_DIRECTORY));
        if (holder.get() < 0) continue;  // nothing there yet, or refused when placed
        const std::string name = p.filename().string();
        struct stat st {};
        if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool fits = (need == Need::Directory) == S_ISDIR(st.st_mode);
        if (!fits && !fsutil::remove_tree_at(holder.get(), name))
            throw last_os_error().context(ctx_removing(real_dir / p));
    }
}

// ---- placing entries ----

// A name of our own beside an entry, for what is renamed over it once whole: the prefix, this
// process's id, "-" and a count.
constexpr std::string_view kSiblingPrefix = ".nuvra-";
std::string sibling_name() {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{}{}-{}", kSiblingPrefix, ::getpid(), counter++);
}

// Runs `make` (which answers 0, or -1 with errno set) on a fresh sibling name of the folder until a
// name is free; answers that name. Another error is thrown under `context`.
template <class Make>
std::string made_sibling(const std::string& context, Make&& make) {
    for (int tries = 0;; ++tries) {
        std::string tmp = sibling_name();
        if (make(tmp) == 0) return tmp;
        if (errno != EEXIST || tries == 100) throw last_os_error().context(context);
    }
}

// Renames the sibling over `name`: a reader finds the old entry or the new one, never none.
void rename_over(int holder, const std::string& tmp, const std::string& name, const std::string& context) {
    if (::renameat(holder, tmp.c_str(), holder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(holder, tmp.c_str(), 0);
        throw os_error(err).context(context);
    }
    // A rename between two names of one file leaves both.
    ::unlinkat(holder, tmp.c_str(), 0);
}

}  // namespace

FileId id_of(const struct stat& st) {
    return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<std::string> sha1_of(int holder, const std::string& name, const struct stat& st, KnownHashes& known) {
    if (auto hit = known.find(id_of(st))) return hit;
    Fd fd(::openat(holder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || id_of(now) != id_of(st)) return std::nullopt;
    digest::Hasher h;
    try {
        digest::feed_fd(h, fd.get());
    } catch (const Error&) {
        return std::nullopt;
    }
    if (::fstat(fd.get(), &now) != 0 || id_of(now) != id_of(st)) return std::nullopt;  // changed while read
    known.add(id_of(st), h.hex());
    return h.hex();
}

namespace {

// Whether the file `name` of `holder` already is what the entry places from the store's `src`:
// the store's file itself, or a file of the listed size and SHA-1 (those of `src` where the manifest
// gives none); an executable one also with its bits.
bool already_placed(int holder, const std::string& name, const RuntimeFile& f, const fs::path& src,
                    const struct stat& src_st, KnownHashes& known) {
    struct stat st {};
    if (::fstatat(holder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (f.executable && (st.st_mode & 0755) != 0755) return false;
    if (st.st_dev == src_st.st_dev && st.st_ino == src_st.st_ino) return true;
    const version::Artifact& raw = f.downloads.raw;
    if (uint64_t(st.st_size) != fetch::declared_size(raw.size).value_or(uint64_t(src_st.st_size))) return false;
    std::optional<std::string> want = raw.sha1;
    if (!want) {
        Fd dir(::open(src.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return false;
        want = sha1_of(dir.get(), src.filename().string(), src_st, known);
    }
    auto have = sha1_of(holder, name, st, known);
    return want && have && digest::same_hex(*have, *want);
}

// Copies `src` to a sibling with `mode`, flushed and closed (no one may run a file still open for
// writing), and renames it over `name`. The copy's hash is known from then on.
void copy_over(int holder, const std::string& name, const fs::path& src, mode_t mode, const fs::path& dest,
               KnownHashes& known) {
    const std::string context = fmt::format("placing {}", path_text(dest));
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw last_os_error().context(context);
    digest::Hasher h;
    struct stat written {};
    const std::string tmp = made_sibling(context, [&](const std::string& t) {
        std::optional<struct stat> copied = with_context(context, [&] {
            return fsutil::copy_to_new_file_at(in.get(), holder, t, mode, fsutil::NewMode::exact,
                                               [&](std::string_view chunk) { h.update(chunk.data(), chunk.size()); });
        });
        if (!copied) {
            errno = EEXIST;
            return -1;
        }
        written = *copied;
        return 0;
    });
    rename_over(holder, tmp, name, context);
    // The rename changed the file's change time: it is known as it stands now.
    struct stat placed {};
    if (::fstatat(holder, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && placed.st_ino == written.st_ino &&
        placed.st_dev == written.st_dev) {
        known.add(id_of(placed), h.hex());
    }
}

// One layout's state: the runtime's descriptor, the store, the hashes known, and the folders
// already cleared of what earlier layouts left.
struct Placing {
    int root;
    const store::Store& store;
    KnownHashes& known;
    std::set<std::string> swept;
};

// What a layout ended with its process left beside an entry goes, once per folder, before anything
// is placed there (the entry it was for is placed again then).
void sweep_once(Placing& p, int holder, const std::string& rel) {
    if (!p.swept.insert(fs::path(rel).parent_path().string()).second) return;
    Fd dir(::openat(holder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = dir.get() >= 0 ? ::fdopendir(dir.get()) : nullptr;
    if (!d) return;
    dir.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        if (fsutil::left_by_gone_process(e->d_name, kSiblingPrefix)) gone.emplace_back(e->d_name);
    }
    for (const auto& name : gone) ::unlinkat(holder, name.c_str(), 0);
}

// The folder that holds `rel`, reached from the runtime's descriptor without leaving it.
Fd holder_of(int root, const std::string& rel, const fs::path& dest) {
    fs::path parent = fs::path(rel).parent_path();
    Fd holder(fsutil::open_beneath(root, parent.empty() ? "." : parent.string(), O_PATH | O_DIRECTORY));
    if (holder.get() < 0) {
        if (errno == EXDEV)
            throw Error(fmt::format("refusing the runtime path {}: its directory lies outside the runtime", rel));
        throw last_os_error().context(ctx_opening(dest.parent_path()));
    }
    return holder;
}

void place_file(Placing& p, const std::string& rel, const fs::path& dest, const RuntimeFile& f) {
    with_context(ctx_creating(dest.parent_path()), [&] { fsutil::create_dirs(dest.parent_path()); });
    const std::string& url = f.downloads.raw.url;
    auto src = p.store.path_for(url);
    if (!src) throw Error(fmt::format("{} is not a store-carried URL", url));
    struct stat src_st {};
    if (::stat(src->c_str(), &src_st) != 0 || !S_ISREG(src_st.st_mode)) return;  // vanished since the batch
    Fd holder = holder_of(p.root, rel, dest);
    const std::string name = fs::path(rel).filename().string();
    if (already_placed(holder.get(), name, f, *src, src_st, p.known)) return;
    sweep_once(p, holder.get(), rel);
    // An executable gets a copy of its own, since its mode differs from the store's read-only file,
    // which a hard link would share.
    if (!f.executable) {
        std::optional<std::string> linked;
        try {
            linked = made_sibling(
                "", [&](const std::string& t) { return ::linkat(AT_FDCWD, src->c_str(), holder.get(), t.c_str(), 0); });
        } catch (const Error&) {
        }
        if (linked) return rename_over(holder.get(), *linked, name, fmt::format("placing {}", path_text(dest)));
    }
    const mode_t mode = (src_st.st_mode & 07777) | (f.executable ? 0755 : 0);
    copy_over(holder.get(), name, *src, mode, dest, p.known);
}

void place_link(Placing& p, const std::string& rel, const fs::path& dest, const std::string& target) {
    Fd holder = holder_of(p.root, rel, dest);
    const std::string name = fs::path(rel).filename().string();
    struct stat st {};
    if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        std::string now(size_t(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(holder.get(), name.c_str(), now.data(), now.size());
        if (n >= 0 && std::string_view(now.data(), size_t(n)) == target) return;
    }
    sweep_once(p, holder.get(), rel);
    // A folder cleared away before the layout cannot be here unless someone made it meanwhile, and
    // then it is theirs: the rename over it fails.
    const std::string context = ctx_creating(dest);
    const std::string tmp = made_sibling(
        context, [&](const std::string& t) { return ::symlinkat(target.c_str(), holder.get(), t.c_str()); });
    rename_over(holder.get(), tmp, name, context);
}

// A component directory that is a link is replaced by a directory of its own: what it leads to is
// not the runtime's to write in.
void own_component_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(dir.c_str()) != 0)
        throw last_os_error().context(ctx_removing(dir));
    with_context(ctx_creating(dir), [&] { fsutil::create_dirs(dir); });
}

// ---- the lock of a runtime's layout ----

// How much of a lock file is read as the hashes it records.
constexpr size_t kKnownHashesLimit = size_t(1) << 20;

// The layout of one runtime, kept apart from every other layout of it in any launcher process of
// the data root. The lock file also records the hashes of the runtime's copies (KnownHashes), so a
// provision of a complete runtime reads none of them again.
class RuntimeLock {
  public:
    RuntimeLock(const App& app, const std::string& key, std::string_view component,
                const std::function<void(std::string_view)>& on_wait)
        : lock_(
              app.root, {"runtimes", key}, std::string(component), app.runtime_wait,
              [&] {
                  spdlog::info("{}", runtime_wait_text(component));
                  if (on_wait) on_wait(component);
              },
              [&](bool by_this_launcher) {
                  return fmt::format("the Java runtime {} is being laid out by {}", component,
                                     by_this_launcher ? "another task of this launcher" : "another launcher process");
              }) {}
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

    // What the last complete layout recorded; nothing without a lock.
    KnownHashes known() const {
        if (fd() < 0) return {};
        std::string text(kKnownHashesLimit, '\0');
        ssize_t n = ::pread(fd(), text.data(), text.size(), 0);
        text.resize(n > 0 ? size_t(n) : 0);
        return KnownHashes::parse(text);
    }
    // Records the hashes for the next layout. Only a help: a failure costs that layout some reading.
    void keep(const KnownHashes& known) const {
        if (fd() < 0) return;
        const std::string text = known.text();
        if (::pwrite(fd(), text.data(), text.size(), 0) == ssize_t(text.size()))
            ::ftruncate(fd(), off_t(text.size()));
        else
            ::ftruncate(fd(), 0);
    }

  private:
    int fd() const { return lock_.fd(); }
    install::LockFile lock_;
};

}  // namespace

std::optional<std::string_view> component_for(uint32_t major) {
    for (const auto& [m, component] : kComponents) {
        if (m == major) return component;
    }
    return std::nullopt;
}

fs::path runtime_lock_path(const fs::path& root, std::string_view platform_key, std::string_view component) {
    return root / "locks" / "runtimes" / std::string(platform_key) / std::string(component);
}

KnownHashes KnownHashes::parse(std::string_view text) {
    KnownHashes out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "{sha1} {dev} {ino} {size} {mtime_ns} {ctime_ns}"
        if (line.size() < 41 || line[40] != ' ') continue;
        std::string sha1 = digest::lower_hex(line.substr(0, 40));
        if (sha1.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        FileId id;
        const char* p = line.data() + 41;
        const char* e = line.data() + line.size();
        bool ok = true;
        auto number = [&](auto& v, bool last) {
            auto [q, ec] = std::from_chars(p, e, v);
            ok = ok && ec == std::errc() && (last ? q == e : q < e && *q == ' ');
            p = ok && !last ? q + 1 : q;
        };
        number(id.dev, false);
        if (ok) number(id.ino, false);
        if (ok) number(id.size, false);
        if (ok) number(id.mtime_ns, false);
        if (ok) number(id.ctime_ns, true);
        if (ok) out.known_[id] = {std::move(sha1), false};
    }
    return out;
}

std::string KnownHashes::text() const {
    std::string out;
    for (const auto& [id, k] : known_) {
        if (!k.used) continue;
        out += fmt::format("{} {} {} {} {} {}\n", k.sha1, id.dev, id.ino, id.size, id.mtime_ns, id.ctime_ns);
    }
    return out;
}

std::optional<std::string> KnownHashes::find(const FileId& id) {
    auto it = known_.find(id);
    if (it == known_.end()) return std::nullopt;
    it->second.used = true;
    return it->second.sha1;
}

void KnownHashes::add(const FileId& id, std::string sha1) { known_[id] = {digest::lower_hex(sha1), true}; }

std::string runtime_index_url() {
    return fmt::format("https://{}/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json",
                       mirror::hosts::launcher_meta);
}

fs::path binary_in(const fs::path& dir) {
    fs::path java = dir / "bin" / "java";
    std::error_code ec;
    if (fs::is_regular_file(java, ec)) return java;
    return dir / "jre.bundle/Contents/Home/bin" / "java";
}

void materialise(const std::map<std::string, RuntimeFile>& files, const store::Store& store, const fs::path& dir) {
    KnownHashes known;
    materialise(files, store, dir, known);
}

void materialise(const std::map<std::string, RuntimeFile>& files, const store::Store& store, const fs::path& dir,
                 KnownHashes& known) {
    own_component_dir(dir);
    fs::path real_dir = fs::canonical(dir);
    try {
        clear_the_way(real_dir, files);
        for (const auto& [rel, f] : files) {
            if (f.kind != RuntimeFile::Kind::Directory) continue;
            fs::path dest = place_of(dir, real_dir, rel);
            with_context(ctx_creating(dest), [&] { fsutil::create_dirs(dest); });
        }
        Fd root(::open(real_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() < 0) throw last_os_error().context(ctx_opening(real_dir));
        Placing placing{root.get(), store, known, {}};
        for (const auto& [rel, f] : files) {
            if (f.kind == RuntimeFile::Kind::Directory) continue;
            fs::path dest = place_of(dir, real_dir, rel);
            if (f.kind == RuntimeFile::Kind::File) {
                place_file(placing, rel, dest, f);
            } else {
                with_context(ctx_creating(dest.parent_path()), [&] { fsutil::create_dirs(dest.parent_path()); });
                check_link_target(real_dir, dest, rel, f.target);
                place_link(placing, rel, dest, f.target);
            }
        }
    } catch (...) {
        // A layout cut short keeps what it placed, and a link that looked inside when it was placed
        // may lead out through links placed after it: the whole tree is checked before leaving, so
        // detection never scans a folder outside the runtime. The first failure is the one answered.
        try {
            check_links(real_dir, files);
        } catch (...) {
        }
        throw;
    }
    check_links(real_dir, files);
}

std::string runtime_wait_text(std::string_view component) {
    return fmt::format("waiting for another layout of the Java runtime {} to finish", component);
}

fs::path provision(const App& app, std::string_view component,
                   const std::function<void(std::string_view component)>& on_wait) {
    check_component(component);
    std::string key = runtime_platform(app.platform);
    fs::path dir = app.root / "runtimes" / key / std::string(component);

    // Every hash below the runtime index, and the Java that is run, rests on the index.
    std::string body = with_context("fetching the Nuvra runtime index", [&] {
        return app.fetcher.secure_mirrors_only().get_query_cached_with_origin(app.db, runtime_index_url(), 1800s,
                                                                              false);
    });
    RuntimeEntry entry = index_entry(json::parse(body), key, component);

    fetch::Job manifest_job{entry.manifest.url, entry.manifest.sha1, entry.manifest.size, fetch::Kind::document};
    app.fetcher.fetch_one(app.db, manifest_job);
    auto manifest_path = app.fetcher.store.path_for(manifest_job.url);
    if (!manifest_path) throw Error("runtime manifest is not store-carried");
    RuntimeManifest manifest = RuntimeManifest::parse(fsutil::read_file(*manifest_path));

    fetch::Report report = app.fetcher.fetch_all(app.db, jobs_of(manifest.files), {});
    if (!report.failures.empty()) {
        throw Error(fmt::format("{} of the runtime's files failed, first: {}", report.failures.size(),
                                report.failures.front().second));
    }

    // Whatever runs this runtime meanwhile (a game, a processor, a probe) finds each file whole: a
    // complete runtime is left as it is, and what is placed is renamed into place.
    RuntimeLock lock(app, key, component, on_wait);
    KnownHashes known = lock.known();
    // The folders down to the component are the launcher's own: whatever else stands at one goes.
    fsutil::open_own_dirs(app.root, fs::path("runtimes") / key / std::string(component));
    materialise(manifest.files, app.fetcher.store, dir, known);
    fs::path java = binary_in(dir);
    std::error_code ec;
    if (!fs::is_regular_file(java, ec)) throw Error(fmt::format("no java binary at {}", path_text(java)));
    lock.keep(known);
    spdlog::info("runtime ready (component={}, version={}, path={})", component, entry.version.name, path_text(java));
    return java;
}

fs::path select(const App& app, const version::Version& version, const Search& search,
                const std::function<void(std::string_view component)>& on_wait) {
    const auto& requirement = version.java_version;
    std::optional<uint32_t> major = requirement ? requirement->major_version : std::nullopt;
    if (major) {
        auto settings = settings::Settings::load(settings::settings_path(app.root));
        if (auto configured = settings.java_for(*major)) {
            // The game and the installers run in other directories than the launcher: a relative
            // override is taken against the directory it is probed from, and a bare name is looked
            // up on PATH once, here, so the path answered names the program that was probed
            // wherever it is started (a later search from the game directory could find another).
            std::optional<fs::path> program;
            if (configured->find('/') == std::string::npos) {
                program = find_program(*configured, search.path.value_or(""));
            } else {
                std::error_code ec;
                program = fs::path(*configured);
                if (auto absolute = fs::absolute(*program, ec); !ec) program = std::move(absolute);
            }
            auto probed = program ? probe(*program, search.probe_limit) : std::nullopt;
            if (!probed) {
                spdlog::warn("the Java {} override at {} does not run", *major, *configured);
            } else if (probed->major != *major) {
                spdlog::warn("the Java {} override at {} reports {}; ignoring it", *major, *configured, probed->major);
            } else {
                return probed->path;
            }
        }
        for (auto& found : detect({app.root / "runtimes"}, search)) {
            if (found.major == *major) return found.path;
        }
    }
    std::string component(kDefaultComponent);
    if (requirement && requirement->component) {
        component = *requirement->component;
    } else if (major) {
        auto published = component_for(*major);
        if (!published) throw Error(fmt::format("no runtime is published for Java {}", *major));
        component = *published;
    }
    return provision(app, component, on_wait);
}

}  // namespace launcher_lib::java

namespace launcher_lib {

std::filesystem::path App::ensure_java(const version::Version& version,
                                       const std::function<void(std::string_view component)>& on_wait) const {
    return java::select(*this, version, java::Search::from_environment(), on_wait);
}

}  // namespace launcher_lib

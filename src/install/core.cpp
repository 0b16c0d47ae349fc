#include "install/core.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <thread>

#include "app.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/instances.hpp"
#include "install/forge.hpp"
#include "install/forge_archive.hpp"
#include "install/layout.hpp"
#include "install/readiness.hpp"

namespace fs = std::filesystem;

namespace launcher_lib {

namespace install {

namespace {

// "forge-setup.json" as the JSON layer reads it: every key required.
struct SetupFile {
    std::string libraries;
    std::vector<std::string> extra_classpath;
    bool include_client_jar = true;
    std::string installer_url;
    std::string build;

    static constexpr std::string_view json_name = "ForgeSetup";
    static constexpr auto json_fields() {
        return std::tuple{json::required("libraries", &SetupFile::libraries),
                          json::required("extra_classpath", &SetupFile::extra_classpath),
                          json::required("include_client_jar", &SetupFile::include_client_jar),
                          json::required("installer_url", &SetupFile::installer_url),
                          json::required("build", &SetupFile::build)};
    }
};

std::string path_value(const fs::path& p) {
    if (!utf8::valid(p.native())) throw Error("path contains invalid UTF-8 characters");
    return p.native();
}

std::string text_value(const std::string& s) {
    if (!utf8::valid(s)) throw Error("text contains invalid UTF-8 characters");
    return s;
}

}  // namespace

std::string forge_setup_text(const ForgeSetup& setup) {
    json::Value doc = json::Value::object();
    doc["libraries"] = path_value(setup.libraries);
    json::Value extra = json::Value::array();
    for (const auto& p : setup.extra_classpath) extra.push_back(path_value(p));
    doc["extra_classpath"] = std::move(extra);
    doc["include_client_jar"] = setup.include_client_jar;
    doc["installer_url"] = text_value(setup.installer_url);
    doc["build"] = text_value(setup.build);
    return json::dump_pretty(doc);
}

void write_forge_setup(const fs::path& path, const ForgeSetup& setup) {
    with_context([&] { return ctx_writing(path); },
                 [&] { fsutil::write_file_atomic(path, forge_setup_text(setup), 0666, fsutil::Owner::launcher); });
}

void mark_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    with_context([&] { return ctx_writing(path); },
                 [&] { fsutil::write_file_atomic(path, "", 0666, fsutil::Owner::launcher); });
}

void clear_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw last_os_error().context(ctx_removing(path));
    }
    // The marker is the launcher's own: whatever kind stands at its name goes, a folder whole.
    if (!fsutil::remove_tree(path)) throw last_os_error().context(ctx_removing(path));
    // Durable before the install takes anything away: otherwise a crash could bring back the marker
    // over a half-changed instance.
    const Fd dir(::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

namespace {

// Lock files held by this process, to tell its own holders from other processes'.
struct HeldHere {
    std::mutex mu;
    std::set<std::string> paths;
};
HeldHere& held_here() {
    static HeldHere h;
    return h;
}

bool is_held_here(const fs::path& path) {
    auto& h = held_here();
    std::lock_guard lk(h.mu);
    return h.paths.contains(path.native());
}

// root/"instances"/{name} -> root/"locks"/{kind}/{name}
fs::path lock_path_of(const fs::path& instance_dir, std::string_view kind = "instances") {
    return instance_dir.parent_path().parent_path() / "locks" / kind / instance_dir.filename();
}

// How often a busy lock file is tried again.
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// A lock folder is locked itself only while a wrong kind of entry in it is replaced: that is waited
// for this long at most, looking this often.
constexpr auto kReplaceWait = std::chrono::seconds(10);
constexpr auto kReplaceRetry = std::chrono::milliseconds(5);
// How many times in a row one name may be found changed before its lock gives up.
constexpr int kChangedAtMost = 100;

Error keeps_changing(const fs::path& path) {
    return Error(fmt::format("creating {}: it keeps being replaced by something else", path_text(path)));
}

// The folder `name` of the open folder `parent`, at `path`, made when missing. Whatever else stands
// there (a file, a link, a FIFO) is removed as itself, never followed; a removal by name without
// AT_REMOVEDIR never takes a folder, so a folder made there meanwhile by another process stays.
Fd own_folder(int parent, const std::string& name, const fs::path& path) {
    for (int round = 0; round < kChangedAtMost; ++round) {
        Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) return fd;
        const int err = errno;
        if (err == ENOENT) {
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
                throw last_os_error().context(ctx_creating(path));
            }
        } else if (err == ENOTDIR || err == ELOOP) {
            spdlog::warn("replacing {}, which is not a folder", path_text(path));
            if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
                throw last_os_error().context(ctx_removing(path));
            }
        } else {
            throw os_error(err).context(ctx_creating(path));
        }
    }
    throw keeps_changing(path);
}

// The folder root/"locks"/{folders...} of lock files, no folder on the way reached through a link.
Fd lock_folder(const fs::path& root, const std::vector<std::string>& folders) {
    fs::path path = root / "locks";
    for (const auto& f : folders) path /= f;
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0 && errno == ENOENT) {
        with_context([&] { return ctx_creating(root); }, [&] { fsutil::create_dirs(root); });
        top.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (top.get() < 0) throw last_os_error().context(ctx_creating(path));
    fs::path at = root / "locks";
    Fd cur = own_folder(top.get(), "locks", at);
    for (const auto& f : folders) {
        at /= f;
        cur = own_folder(cur.get(), f, at);
    }
    return cur;
}
Fd lock_folder(const fs::path& root, std::string_view kind) {
    return lock_folder(root, std::vector<std::string>{std::string(kind)});
}

// Holds a lock folder's own lock while a wrong kind of entry in it is replaced. Every such removal
// happens under it, and a lock file, once made, is never removed: so what is found under it at a
// name that is no regular file is still what stands there when it is removed, and a lock file that
// another process holds is never taken away.
class FolderGuard {
  public:
    FolderGuard(int folder, const fs::path& path) : folder_(folder) {
        const auto deadline = std::chrono::steady_clock::now() + kReplaceWait;
        for (bool told = false;; told = true) {
            if (::flock(folder, LOCK_EX | LOCK_NB) == 0) return;
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK) {
                // A file system without such locks has none to take for its lock files either.
                if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
                    folder_ = -1;
                    return;
                }
                throw os_error(err).context(ctx_removing(path));
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw Error(fmt::format("removing {}: another launcher process kept its folder locked for {} s",
                                        path_text(path), kReplaceWait.count()));
            }
            if (!told) {
                spdlog::info("waiting up to {} s for another launcher process to finish replacing an entry beside {}",
                             kReplaceWait.count(), path_text(path));
            }
            std::this_thread::sleep_for(kReplaceRetry);
        }
    }
    ~FolderGuard() {
        if (folder_ >= 0) ::flock(folder_, LOCK_UN);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

  private:
    int folder_;
};

// Removes what stands at `leaf` of `folder` (at `path`) when it is no regular file: a folder with
// all it holds, anything else as itself. A regular file found there is left as it is.
void replace_wrong_kind(int folder, const std::string& leaf, const fs::path& path) {
    FolderGuard guard(folder, path);
    struct stat st;
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw last_os_error().context(ctx_removing(path));
    }
    if (S_ISREG(st.st_mode)) return;
    spdlog::warn("replacing {}, which is not a lock file", path_text(path));
    if (!fsutil::remove_tree_at(folder, leaf) && errno != ENOENT) throw last_os_error().context(ctx_removing(path));
}

enum class Locked { held, busy, unsupported };

// One attempt at `op` (LOCK_EX or LOCK_SH) on the lock file `leaf` of `folder` (at `path`), made
// when absent; any other kind of entry there is replaced first. Answers the descriptor holding it
// when held.
std::pair<Locked, Fd> try_lock_file(int folder, const std::string& leaf, const fs::path& path, int op) {
    for (int round = 0; round < kChangedAtMost; ++round) {
        struct stat st;
        if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            replace_wrong_kind(folder, leaf, path);
            continue;
        }
        // Neither blocking nor taking a terminal, in case something else was put there after the look:
        // the descriptor is used only once it shows a regular file.
        Fd fd(::openat(folder, leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       0666));
        if (fd.get() < 0) {
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;
            throw last_os_error().context(ctx_creating(path));
        }
        struct stat held;
        if (::fstat(fd.get(), &held) != 0) throw last_os_error().context(ctx_creating(path));
        if (!S_ISREG(held.st_mode)) continue;
        int rc;
        while ((rc = ::flock(fd.get(), op | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) return {Locked::busy, Fd()};
            // A file system without such locks gives no lock.
            if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return {Locked::unsupported, Fd()};
            throw os_error(err).context(ctx_creating(path));
        }
        // Only the file the name names counts.
        struct stat at;
        if (::fstatat(folder, leaf.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == at.st_dev &&
            held.st_ino == at.st_ino) {
            return {Locked::held, std::move(fd)};
        }
    }
    throw keeps_changing(path);
}

}  // namespace

LockFile::LockFile(const fs::path& root, const std::vector<std::string>& folders, const std::string& leaf,
                   std::chrono::milliseconds limit, const std::function<void()>& on_wait,
                   const std::function<std::string(bool)>& busy) {
    path_ = root / "locks";
    for (const auto& f : folders) path_ /= f;
    path_ /= leaf;
    const Fd folder = lock_folder(root, folders);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    for (;;) {
        auto [state, fd] = try_lock_file(folder.get(), leaf, path_, LOCK_EX);
        if (state != Locked::busy) {
            fd_ = std::move(fd);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) throw Error(busy(is_held_here(path_)));
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(kLockRetry);
    }
    auto& h = held_here();
    std::lock_guard lk(h.mu);
    h.paths.insert(path_.native());
}

LockFile::~LockFile() {
    auto& h = held_here();
    std::lock_guard lk(h.mu);
    h.paths.erase(path_.native());
}

InstanceLock::InstanceLock(const fs::path& instance_dir, std::chrono::milliseconds limit,
                           const std::function<void()>& on_wait)
    : lock_(instance_dir.parent_path().parent_path(), {"instances"}, instance_dir.filename().string(), limit, on_wait,
            [&](bool by_this_launcher) {
                return fmt::format("the instance {} is being installed or deleted by {}",
                                   instance_dir.filename().string(),
                                   by_this_launcher ? "another task of this launcher" : "another launcher process");
            }) {}

InstanceLock::~InstanceLock() = default;

GameLock::GameLock(const fs::path& instance_dir) {
    const fs::path path = lock_path_of(instance_dir, "running");
    const Fd folder = lock_folder(instance_dir.parent_path().parent_path(), "running");
    auto [state, fd] = try_lock_file(folder.get(), instance_dir.filename().string(), path, LOCK_SH);
    // Only a delete takes it whole, and only under the instance lock this launch holds.
    if (state == Locked::busy) {
        throw Error(fmt::format("the instance {} is being installed or deleted by another launcher process",
                                instance_dir.filename().string()));
    }
    fd_ = std::move(fd);
}

bool GameLock::held(const fs::path& instance_dir) {
    const fs::path path = lock_path_of(instance_dir, "running");
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
    const Fd folder = lock_folder(instance_dir.parent_path().parent_path(), "running");
    return try_lock_file(folder.get(), instance_dir.filename().string(), path, LOCK_EX).first == Locked::busy;
}

std::optional<CompletionStamp> completion_stamp(const fs::path& instance_dir) {
    struct stat st;
    if (::stat((instance_dir / kInstallComplete).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return CompletionStamp{uint64_t(st.st_dev), uint64_t(st.st_ino),
                           int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

uint64_t InstanceLock::deletes_of(const fs::path& instance_dir) {
    // Read the way the lock reaches its file: through a link there is none (taking the lock replaces it).
    const Fd root(::open(instance_dir.parent_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return 0;
    constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const Fd locks(::openat(root.get(), "locks", kFolder));
    if (locks.get() < 0) return 0;
    const Fd folder(::openat(locks.get(), "instances", kFolder));
    struct stat st;
    if (folder.get() < 0 ||
        ::fstatat(folder.get(), instance_dir.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return 0;
    }
    return uint64_t(st.st_size);
}

uint64_t InstanceLock::deletes() const {
    struct stat st;
    if (lock_.fd() < 0 || ::fstat(lock_.fd(), &st) != 0) return 0;
    return uint64_t(st.st_size);
}

void InstanceLock::count_delete() {
    if (lock_.fd() < 0) return;
    with_context([&] { return ctx_writing(lock_.path()); },
                 [&] {
                     struct stat st;
                     if (::fstat(lock_.fd(), &st) != 0) throw last_os_error();
                     if (::pwrite(lock_.fd(), "x", 1, st.st_size) != 1) throw last_os_error();
                     if (::fsync(lock_.fd()) != 0) throw last_os_error();
                 });
}

std::optional<ForgeSetup> read_forge_setup(std::string_view bytes) {
    SetupFile file;
    try {
        file = json::from_text<SetupFile>(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    // A NUL would cut the path short at every system call.
    auto usable = [](const std::string& p) { return p.find('\0') == std::string::npos; };
    if (!usable(file.libraries)) return std::nullopt;
    ForgeSetup setup;
    setup.libraries = file.libraries;
    for (const auto& p : file.extra_classpath) {
        if (!usable(p)) return std::nullopt;
        setup.extra_classpath.emplace_back(p);
    }
    setup.include_client_jar = file.include_client_jar;
    setup.installer_url = std::move(file.installer_url);
    setup.build = std::move(file.build);
    return setup;
}

}  // namespace install

namespace {

// The record in an instance directory; none for any failure.
std::optional<install::ForgeSetup> setup_in(const fs::path& dir) {
    try {
        return install::read_forge_setup(fsutil::read_file(dir / "forge-setup.json", fsutil::Owner::launcher));
    } catch (...) {
        return std::nullopt;
    }
}

// What the loader of a Forge or NeoForge instance opens in its libraries folder, read from its
// installer; nothing without a record. An installer no longer in the store or unreadable gives
// nothing here: resolving the instance's version already refuses it.
install::LoaderFiles loader_files(const App& app, const Spec& spec, const fs::path& dir,
                                  const std::optional<install::ForgeSetup>& record, const version::Version& version) {
    if (!spec.forge_kind() || !record) return {};
    try {
        auto installer = app.fetcher.store.path_for(record->installer_url);
        if (!installer || !fsutil::regular_file_at(*installer)) return {};
        auto [profile, child] = forge::read_installer(*installer);
        install::LoaderFiles out;
        out.libraries = std::move(profile.libraries);
        out.libraries.insert(out.libraries.end(), child.libraries.begin(), child.libraries.end());
        try {
            forge::DataMap data = forge::resolve_data_unpacking_nothing(profile, "client", record->libraries);
            std::optional<fs::path> client;
            if (version.downloads.client) client = app.fetcher.store.path_for(version.downloads.client->url);
            forge::add_install_data(data, dir, client.value_or(fs::path()), *installer);
            out.files = forge::processor_files(profile, data, record->libraries);
        } catch (...) {
            // A data table no install could have resolved: its libraries are still needed.
        }
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace

fs::path App::instance_dir(const Spec& spec) const { return instances::instance_dir(*this, spec); }

fs::path App::forge_setup_path(const Spec& spec) const { return instance_dir(spec) / "forge-setup.json"; }

fs::path App::optifine_version_path(const Spec& spec) const { return instance_dir(spec) / "optifine-version.json"; }

std::optional<install::ForgeSetup> App::forge_setup(const Spec& spec) const {
    try {
        return setup_in(instance_dir(spec));
    } catch (...) {
        return std::nullopt;
    }
}

bool App::instance_ready(const Spec& spec, const version::Version& version) const {
    try {
        if (const auto& client = version.downloads.client) {
            auto jar = fetcher.store.path_for(client->url);
            if (!jar || !fsutil::regular_file_at(*jar)) return false;
        }
        fs::path dir = instance_dir(spec);
        if (!fsutil::directory_at(dir)) return false;
        // The last install of the instance ran to its end (natives and assets included).
        if (!fsutil::regular_file_at(dir / install::kInstallComplete)) return false;
        auto record = setup_in(dir);
        if (spec.forge_kind() && !record) return false;
        if (spec.is_optifine() && !fsutil::regular_file_at(dir / "optifine-version.json")) return false;
        return !first_missing_library(spec, version);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> App::first_missing_library(const Spec& spec, const version::Version& version) const {
    const fs::path dir = instance_dir(spec);
    auto record = setup_in(dir);
    return install::first_missing_library(fetcher.store, platform, record, version,
                                          loader_files(*this, spec, dir, record, version), dir / "libraries");
}

}  // namespace launcher_lib

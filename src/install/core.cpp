#include "install/core.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "app.hpp"
#include "base/error.hpp"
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
    with_context([&] { return ctx_writing(path); }, [&] { fsutil::write_file_atomic(path, forge_setup_text(setup)); });
}

void mark_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    with_context([&] { return ctx_writing(path); }, [&] { fsutil::write_file_atomic(path, ""); });
}

void clear_install_complete(const fs::path& instance_dir) {
    fs::path path = instance_dir / kInstallComplete;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw last_os_error().context(ctx_removing(path));
    }
    // Durable before the install takes anything away: otherwise a crash could bring back the marker
    // over a half-changed instance.
    int fd = ::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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

// How often a busy instance lock is tried again.
constexpr auto kInstanceLockRetry = std::chrono::milliseconds(50);

enum class Locked { held, busy, unsupported };

// One attempt at `op` (LOCK_EX or LOCK_SH) on the lock file at `path`, made when absent; a link in
// its place is removed, never followed. Answers the descriptor holding it when held.
std::pair<Locked, int> try_lock_file(const fs::path& path, int op) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
            throw last_os_error().context(ctx_creating(path));
        }
        int rc;
        while ((rc = ::flock(fd, op | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return {Locked::busy, -1};
            // A file system without such locks gives no lock.
            if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return {Locked::unsupported, -1};
            throw os_error(err).context(ctx_creating(path));
        }
        // The holder before may have removed the file it held: only the file the name names counts.
        struct stat held, at;
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &at) == 0 && held.st_dev == at.st_dev &&
            held.st_ino == at.st_ino) {
            return {Locked::held, fd};
        }
        ::close(fd);
    }
}

fs::path made_lock_path(const fs::path& instance_dir, std::string_view kind) {
    fs::path path = lock_path_of(instance_dir, kind);
    const fs::path parent = path.parent_path();
    with_context([&] { return ctx_creating(parent); }, [&] { fsutil::create_dirs(parent); });
    return path;
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& instance_dir, std::chrono::milliseconds limit,
                           const std::function<void()>& on_wait) {
    const std::string leaf = instance_dir.filename().string();
    path_ = made_lock_path(instance_dir, "instances");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    for (;;) {
        auto [state, fd] = try_lock_file(path_, LOCK_EX);
        if (state != Locked::busy) {
            fd_ = fd;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Error(
                fmt::format("the instance {} is being installed or deleted by {}", leaf,
                            is_held_here(path_) ? "another task of this launcher" : "another launcher process"));
        }
        if (!told && on_wait) on_wait();
        told = true;
        std::this_thread::sleep_for(kInstanceLockRetry);
    }
    auto& h = held_here();
    std::lock_guard lk(h.mu);
    h.paths.insert(path_.native());
}

InstanceLock::~InstanceLock() {
    {
        auto& h = held_here();
        std::lock_guard lk(h.mu);
        h.paths.erase(path_.native());
    }
    if (fd_ >= 0) ::close(fd_);
}

GameLock::GameLock(const fs::path& instance_dir) {
    const fs::path path = made_lock_path(instance_dir, "running");
    auto [state, fd] = try_lock_file(path, LOCK_SH);
    // Only a delete takes it whole, and only under the instance lock this launch holds.
    if (state == Locked::busy) {
        throw Error(fmt::format("the instance {} is being installed or deleted by another launcher process",
                                instance_dir.filename().string()));
    }
    fd_ = fd;
}

GameLock::~GameLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool GameLock::held(const fs::path& instance_dir) {
    const fs::path path = lock_path_of(instance_dir, "running");
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
    auto [state, fd] = try_lock_file(path, LOCK_EX);
    if (fd >= 0) ::close(fd);
    return state == Locked::busy;
}

std::optional<CompletionStamp> completion_stamp(const fs::path& instance_dir) {
    struct stat st;
    if (::stat((instance_dir / kInstallComplete).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return CompletionStamp{uint64_t(st.st_dev), uint64_t(st.st_ino),
                           int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

uint64_t InstanceLock::deletes_of(const fs::path& instance_dir) {
    struct stat st;
    if (::lstat(lock_path_of(instance_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return uint64_t(st.st_size);
}

uint64_t InstanceLock::deletes() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return uint64_t(st.st_size);
}

void InstanceLock::count_delete() {
    if (fd_ < 0) return;
    with_context([&] { return ctx_writing(path_); },
                 [&] {
                     struct stat st;
                     if (::fstat(fd_, &st) != 0) throw last_os_error();
                     if (::pwrite(fd_, "x", 1, st.st_size) != 1) throw last_os_error();
                     if (::fsync(fd_) != 0) throw last_os_error();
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
        return install::read_forge_setup(fsutil::read_file(dir / "forge-setup.json"));
    } catch (...) {
        return std::nullopt;
    }
}

// The libraries a Forge or NeoForge instance's installer lists in its profile; none without a
// record. An installer no longer in the store or unreadable lists none here: resolving the
// instance's version already refuses it.
std::vector<version::Library> installer_libraries(const App& app, const Spec& spec,
                                                  const std::optional<install::ForgeSetup>& record) {
    if (!spec.forge_kind() || !record) return {};
    try {
        auto installer = app.fetcher.store.path_for(record->installer_url);
        if (!installer || !fsutil::regular_file_at(*installer)) return {};
        return forge::read_install_profile(*installer).libraries;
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

// The instance directory is looked up once: a named Spec costs a database query.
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
        return !install::first_missing_library(fetcher.store, platform, record, version,
                                               installer_libraries(*this, spec, record), dir / "libraries");
    } catch (...) {
        return false;
    }
}

std::optional<std::string> App::first_missing_library(const Spec& spec, const version::Version& version) const {
    const fs::path dir = instance_dir(spec);
    auto record = setup_in(dir);
    return install::first_missing_library(fetcher.store, platform, record, version,
                                          installer_libraries(*this, spec, record), dir / "libraries");
}

std::optional<std::string> App::first_missing_library(const std::optional<install::ForgeSetup>& record,
                                                      const version::Version& version) const {
    return install::first_missing_library(fetcher.store, platform, record, version, {},
                                          record ? record->libraries : fs::path());
}

}  // namespace launcher_lib

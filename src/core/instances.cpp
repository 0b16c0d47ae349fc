#include "core/instances.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/utf8.hpp"
#include "base/fsutil.hpp"
#include "core/analytics.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::instances {

namespace {

// The longest file name the file systems we run on take.
constexpr size_t kNameMax = 255;

constexpr std::string_view kColumns = "id, name, version_id, loader, loader_ver, dir, created_at, last_played";

// A stored directory name is used only when it is one plain component of our own making: a
// directory name, or one with its "-N" suffix (which may pass the cap by that suffix).
bool usable_dir(const std::string& dir) {
    if (dir.empty() || dir.size() > kNameMax) return false;
    size_t dash = dir.find_last_of('-');
    bool numbered = dash != std::string::npos && dash + 1 < dir.size() &&
                    dir.find_first_not_of("0123456789", dash + 1) == std::string::npos;
    return dir_name(dir) == dir || (numbered && dir_name(dir.substr(0, dash)) == dir.substr(0, dash));
}

// Runs f with the locked connection; a failure inside releases the lock without poisoning it.
template <class F>
auto with_db(const App& app, F&& f) {
    return db::locked(app.db, std::forward<F>(f));
}

bool dir_taken(db::Connection& conn, const std::string& dir) {
    auto st = conn.prepare("SELECT 1 FROM instances WHERE dir = ?1");
    st.bind(1, dir);
    return st.step();
}

// Names apart from ours that map to the same directory get the first free numbered form.
std::string free_dir(db::Connection& conn, const std::string& base) {
    if (!dir_taken(conn, base)) return base;
    for (int64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (!dir_taken(conn, candidate)) return candidate;
    }
}

constexpr std::string_view kDeletePrefix = ".nuvra-";
// Not "-delete": a sibling of that name is a whole instance directory moved aside by an older build,
// whose original name is not known; it is left for the user instead of being taken for a holder.
constexpr std::string_view kDeleteSuffix = "-deleting";

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What is left of a held directory goes back to its place; a directory made there meanwhile is
// never replaced (the leftover then stays in its holder).
void put_back(const fs::path& held, const fs::path& original) {
    if (::renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, original.c_str(), RENAME_NOREPLACE) != 0 && errno == EINVAL) {
        struct stat st;
        if (::lstat(original.c_str(), &st) != 0 && errno == ENOENT) ::rename(held.c_str(), original.c_str());
    }
}

// Called after the database lock has been released: the usage event takes the same lock.
void track_instance_created(const App& app, const std::string& loader, const std::string& game) {
    json::Value data = json::Value::object();
    data["loader"] = loader;
    data["game"] = game;
    analytics::track(app, "instance_created", std::move(data));
}

}  // namespace

Spec Instance::spec() const {
    Spec s;
    s.game = game;
    if (loader != "vanilla") s.loader = loader;
    s.loader_version = loader_version;
    s.name = name;
    return s;
}

Instance read(const db::Statement& row) {
    // Values are taken as stored, never converted: "yesterday" in created_at is not the time 0.
    constexpr int kTypes[] = {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT,    SQLITE_TEXT,
                              SQLITE_TEXT,    SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER};
    for (int col = 0; col < 8; ++col) {
        int t = row.type(col);
        bool optional = col == 4 || col == 7;
        if (t == kTypes[col] || (optional && t == SQLITE_NULL)) continue;
        throw Error(fmt::format("unexpected {} in column {}", t == SQLITE_NULL ? "NULL" : "value type", col));
    }
    Instance i;
    i.id = row.int64(0);
    i.name = row.text(1);
    i.game = row.text(2);
    i.loader = row.text(3);
    i.loader_version = row.opt_text(4);
    i.dir = row.text(5);
    i.created_at = row.int64(6);
    i.last_played = row.opt_int64(7);
    return i;
}

std::vector<Instance> list(db::Connection& conn) {
    auto st = conn.prepare(fmt::format(
        "SELECT {} FROM instances ORDER BY last_played IS NULL, last_played DESC, created_at DESC", kColumns));
    std::vector<Instance> out;
    // A failed step (a corrupt page) fails the list: an empty answer would show every instance gone.
    while (st.step()) {
        try {
            out.push_back(read(st));
        } catch (const Error&) {
            // a row whose values have the wrong type is left out
        }
    }
    return out;
}

std::optional<Instance> get(db::Connection& conn, int64_t id) {
    return with_context("looking up instance", [&]() -> std::optional<Instance> {
        auto st = conn.prepare(fmt::format("SELECT {} FROM instances WHERE id = ?1", kColumns));
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return read(st);
    });
}

Instance create(db::Connection& conn, std::string_view name, const std::string& game, const std::string& loader,
                const std::optional<std::string>& loader_version, int64_t created_at) {
    std::string trimmed = trim_name(name);
    if (trimmed.empty()) throw Error("an instance needs a name");
    std::string dir = free_dir(conn, dir_name(trimmed));
    auto st = conn.prepare(
        "INSERT INTO instances (name, version_id, loader, loader_ver, dir, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6)");
    st.bind(1, trimmed).bind(2, game).bind(3, loader).bind(4, loader_version).bind(5, dir).bind(6, created_at);
    try {
        st.run();
    } catch (const Error&) {
        if ((sqlite3_errcode(conn.raw()) & 0xFF) == SQLITE_CONSTRAINT) {
            throw Error(fmt::format("an instance called {} already exists", trimmed));
        }
        throw;
    }
    auto made = get(conn, conn.last_insert_rowid());
    if (!made) throw Error("the instance vanished after being created");
    return *made;
}

std::optional<int64_t> id_named(db::Connection& conn, std::string_view name) {
    return with_context("looking up instance", [&]() -> std::optional<int64_t> {
        auto st = conn.prepare("SELECT id FROM instances WHERE name = ?1");
        st.bind(1, trim_name(name));
        if (!st.step()) return std::nullopt;
        return st.int64(0);
    });
}

void remove(db::Connection& conn, int64_t id) {
    auto st = conn.prepare("DELETE FROM instances WHERE id = ?1");
    st.bind(1, id);
    st.run();
}

void mark_played(db::Connection& conn, int64_t id, int64_t time) {
    auto st = conn.prepare("UPDATE instances SET last_played = ?2 WHERE id = ?1");
    st.bind(1, id).bind(2, time);
    st.run();
}

std::string dir_name(std::string_view name) {
    std::string mapped;
    mapped.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        mapped.push_back(keep ? static_cast<char>(c) : '-');
        i += utf8::next(name, i).len;  // one character per scalar value; a stray byte counts as one
    }
    // One byte per character, so any cut is on a character boundary; the cut may leave a "-" or "."
    // at the end, which the strip below takes too.
    if (mapped.size() > kDirNameMax) mapped.resize(kDirNameMax);
    size_t b = mapped.find_first_not_of("-.");
    if (b == std::string::npos) return "instance";
    size_t e = mapped.find_last_not_of("-.");
    return mapped.substr(b, e - b + 1);
}

std::string trim_name(std::string_view name) { return std::string(utf8::trim(name)); }

void delete_directory(const fs::path& instances_dir, const fs::path& instance_dir) {
    fs::path leaf = instance_dir.filename();
    if (instance_dir.parent_path() != instances_dir || leaf.empty() || leaf == "." || leaf == "..") {
        throw Error("refusing to delete a path outside the instances directory");
    }
    struct stat st;
    if (lstat(instance_dir.c_str(), &st) != 0) {
        // A name too long to exist is as gone as a missing one.
        if (errno == ENOENT || errno == ENAMETOOLONG) return;
        throw last_os_error().context(fmt::format("reading instance {}", path_text(instance_dir)));
    }
    if (S_ISLNK(st.st_mode)) {
        if (unlink(instance_dir.c_str()) != 0) {
            throw last_os_error().context(fmt::format("removing instance link {}", path_text(instance_dir)));
        }
        return;
    }
    std::string ctx = fmt::format("removing instance {}", path_text(instance_dir));
    if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR).context(ctx);

    // Move the directory into a hidden holder in one step first: the instance leaves at once, and the
    // holder keeps the directory's own name, so whatever a failed or interrupted removal leaves can be
    // put back (here, or at the next start).
    fs::path holder = instances_dir / fmt::format("{}{}-{}{}", kDeletePrefix, getpid(), now_ns(), kDeleteSuffix);
    if (::mkdir(holder.c_str(), 0700) != 0) throw last_os_error().context(ctx);
    fs::path held = holder / leaf;
    if (::rename(instance_dir.c_str(), held.c_str()) != 0) {
        Error e = last_os_error();
        ::rmdir(holder.c_str());
        throw e.context(ctx);
    }
    if (!fsutil::remove_tree(held)) {
        Error e = last_os_error().context(ctx);
        put_back(held, instance_dir);
        ::rmdir(holder.c_str());
        throw e;
    }
    ::rmdir(holder.c_str());
}

void finish_interrupted_deletes(const App& app) {
    fs::path dir = instances_dir(app);
    std::error_code ec;
    std::vector<fs::path> holders;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(kDeletePrefix) || !name.ends_with(kDeleteSuffix)) continue;
        std::string_view rest = std::string_view(name).substr(kDeletePrefix.size());
        long long pid = 0;
        auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (e != std::errc() || *p != '-' || pid <= 0) continue;
        // A delete still running in this or another live process is its own business.
        if (fsutil::process_running(pid)) continue;
        holders.push_back(it->path());
    }
    if (holders.empty()) return;
    std::vector<Instance> rows;
    try {
        rows = with_db(app, [](db::Connection& conn) { return list(conn); });
    } catch (const Error&) {
        return;  // without the rows nothing can be told apart; try again at the next start
    }
    for (const fs::path& holder : holders) {
        for (fs::directory_iterator it(holder, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path original = dir / it->path().filename();
            bool listed = std::any_of(rows.begin(), rows.end(),
                                      [&](const Instance& i) { return instance_dir(app.root, i) == original; });
            if (listed) {
                put_back(it->path(), original);
            } else {
                fsutil::remove_tree(it->path());
            }
        }
        ::rmdir(holder.c_str());
    }
}

fs::path instances_dir(const App& app) { return app.root / "instances"; }

fs::path instance_dir(const fs::path& root, const Instance& instance) {
    return root / "instances" / (usable_dir(instance.dir) ? instance.dir : dir_name(instance.name));
}

// A nameless Spec: the game version (and "-" loader) as given while it is one plain component.
static fs::path unnamed_dir(const fs::path& root, const Spec& spec) {
    std::string dir = spec.loader ? fmt::format("{}-{}", spec.game, *spec.loader) : spec.game;
    bool plain = !dir.empty() && dir != "." && dir != ".." && dir.find('/') == std::string::npos &&
                 dir.find('\0') == std::string::npos;
    return root / "instances" / (plain ? dir : dir_name(dir));
}

fs::path instance_dir(db::Connection& conn, const fs::path& root, const Spec& spec) {
    if (!spec.name) return unnamed_dir(root, spec);
    auto stored = with_context("looking up instance", [&]() -> std::optional<std::string> {
        auto st = conn.prepare("SELECT dir FROM instances WHERE name = ?1");
        st.bind(1, trim_name(*spec.name));
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.text(0);
    });
    if (stored && usable_dir(*stored)) return root / "instances" / *stored;
    return root / "instances" / dir_name(*spec.name);
}

fs::path instance_dir(const App& app, const Spec& spec) {
    if (!spec.name) return unnamed_dir(app.root, spec);
    return with_db(app, [&](db::Connection& conn) { return instance_dir(conn, app.root, spec); });
}

InstanceCtx instance_ctx(const App& app, int64_t id) {
    auto found = with_db(app, [&](db::Connection& conn) { return get(conn, id); });
    if (!found) throw Error(fmt::format("no instance {}", id));
    return InstanceCtx{instance_dir(app.root, *found), found->loader, found->game};
}

fs::path instance_root(const App& app, int64_t id) {
    auto found = with_db(app, [&](db::Connection& conn) { return get(conn, id); });
    if (!found) throw Error(fmt::format("no instance with id {}", id));
    return instance_dir(app.root, *found);
}

Instance create_instance(const App& app, const std::string& name, const std::string& game, const std::string& loader,
                         const std::optional<std::string>& loader_version) {
    int64_t now = db::now_unix();
    Instance made =
        with_db(app, [&](db::Connection& conn) { return create(conn, name, game, loader, loader_version, now); });
    track_instance_created(app, loader, game);
    return made;
}

std::vector<Instance> list_instances(const App& app) {
    return with_db(app, [](db::Connection& conn) { return list(conn); });
}

void delete_instance(const App& app, int64_t id) {
    struct Found {
        std::optional<Instance> instance;
        bool shared = false;
    };
    Found f = with_db(app, [&](db::Connection& conn) {
        Found r{get(conn, id)};
        if (r.instance) {
            // Rows written before directories were kept apart may share one; never take another's files.
            fs::path mine = instance_dir(app.root, *r.instance);
            for (const Instance& other : list(conn)) {
                if (other.id != id && instance_dir(app.root, other) == mine) r.shared = true;
            }
        }
        return r;
    });
    if (!f.instance) throw Error(fmt::format("no instance with id {}", id));
    const fs::path dir = instance_dir(app.root, *f.instance);
    // An install of the instance lays out its directory under this lock; the delete is counted and
    // the row goes before the lock does, so the install, once it has the lock, finds the instance
    // gone (even when a new one took its name, and its id, meanwhile). A removal that fails counts
    // nothing: the instance stays.
    install::InstanceLock lock(dir, app.instance_wait);
    // A game started by any launcher process on this root holds the instance for as long as it runs.
    if (install::GameLock::held(dir)) {
        throw Error(fmt::format("the instance {} cannot be deleted while its game is running", f.instance->name));
    }
    if (!f.shared) {
        delete_directory(instances_dir(app), dir);
        lock.count_delete();
    }
    with_db(app, [&](db::Connection& conn) { remove(conn, id); });
}

std::optional<int64_t> registered_id(const App& app, const Spec& spec) {
    if (!spec.name) return std::nullopt;
    return with_db(app, [&](db::Connection& conn) { return id_named(conn, *spec.name); });
}

}  // namespace launcher_lib::instances

#include "core/instances.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "core/analytics.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::instances {

namespace {

constexpr std::string_view kColumns = "id, name, version_id, loader, loader_ver, dir, created_at, last_played";

// A stored directory name is used only when it is one plain component of our own making.
bool usable_dir(const std::string& dir) { return !dir.empty() && dir_name(dir) == dir; }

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
    for (int col : {0, 1, 2, 3, 5, 6}) {
        if (row.is_null(col)) throw Error(fmt::format("unexpected NULL in column {}", col));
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
    try {
        while (st.step()) {
            try {
                out.push_back(read(st));
            } catch (const Error&) {
                // an unreadable row is left out
            }
        }
    } catch (const Error&) {
        // a failure while stepping ends the list here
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
        if (errno == ENOENT) return;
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

    // Move the directory aside in one step first: a removal that fails half-way then leaves no
    // half-emptied instance behind, only a hidden leftover.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fs::path trash = instances_dir / fmt::format(".nuvra-{}-{}-delete", getpid(), ns);
    int rc = renameat2(AT_FDCWD, instance_dir.c_str(), AT_FDCWD, trash.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = rename(instance_dir.c_str(), trash.c_str());
    if (rc != 0) throw last_os_error().context(ctx);
    std::error_code ec;
    fs::remove_all(trash, ec);
    if (ec) throw from_error_code(ec).context(ctx);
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
            auto st = conn.prepare("SELECT 1 FROM instances WHERE dir = ?1 AND id <> ?2");
            st.bind(1, r.instance->dir).bind(2, id);
            r.shared = st.step();
        }
        return r;
    });
    if (!f.instance) throw Error(fmt::format("no instance with id {}", id));
    if (!f.shared) delete_directory(instances_dir(app), instance_dir(app.root, *f.instance));
    with_db(app, [&](db::Connection& conn) { remove(conn, id); });
}

}  // namespace launcher_lib::instances

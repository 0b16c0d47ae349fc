#include "catalogue/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"
#include "base/zip.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::modrinth {

namespace {

constexpr std::string_view kDisabled = ".disabled";

struct Record {
    std::string project_id;
    std::string version_id;
    std::optional<std::string> version_number;
};

// The scope's install records by file name; whatever cannot be read is left out.
std::map<std::string, Record> records(db::Connection& conn, int64_t instance_id, std::string_view kind_text) {
    std::map<std::string, Record> out;
    try {
        auto st = conn.prepare(
            "SELECT filename, project_id, version_id, version_number FROM instance_content "
            "WHERE instance_id = ?1 AND kind = ?2");
        st.bind(1, instance_id).bind(2, kind_text);
        while (st.step()) {
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT) continue;
            if (!st.is_null(3) && st.type(3) != SQLITE_TEXT) continue;
            out.emplace(st.text(0), Record{st.text(1), st.text(2), st.opt_text(3)});
        }
    } catch (const std::exception&) {
        // The listing goes on with the records read so far.
    }
    return out;
}

// The names of a directory in the order the system returns them; none when it cannot be read.
std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return out;
    while (dirent* e = readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    return out;
}

bool stat_is(const fs::path& p, mode_t type) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// Runs a statement whose failure only costs information.
template <class F>
void ignoring_failure(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// Unlinks a file; a file already gone is no error.
void remove_file(const fs::path& path, const std::string& context) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw last_os_error().context(context);
}

// Whether a name is short enough for the file system of `folder`.
bool name_fits(const fs::path& folder, std::string_view name) {
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return name.size() <= static_cast<size_t>(max > 0 ? max : NAME_MAX);
}

void delete_row(db::Connection& conn, int64_t instance_id, std::string_view kind_text, std::string_view filename) {
    conn.prepare("DELETE FROM instance_content WHERE instance_id = ?1 AND kind = ?2 AND filename = ?3")
        .bind(1, instance_id)
        .bind(2, kind_text)
        .bind(3, filename)
        .run();
}

// Renames without replacing what already holds the target name.
void rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) throw last_os_error();
}

}  // namespace

std::string_view base_name(std::string_view name) {
    while (ends_with(name, kDisabled)) name.remove_suffix(kDisabled.size());
    return name;
}

void sort_installed(std::vector<Installed>& list) {
    std::vector<std::pair<std::string, Installed>> keyed;
    keyed.reserve(list.size());
    for (auto& e : list) keyed.emplace_back(utf8::lower(e.filename), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& [key, e] : keyed) list.push_back(std::move(e));
}

std::vector<Installed> installed_scoped(db::Connection& conn, int64_t instance_id, const fs::path& scope, Kind kind,
                                        std::string_view kind_text) {
    const auto recs = records(conn, instance_id, kind_text);
    auto record_of = [&](const std::string& name) -> const Record* {
        auto it = recs.find(name);
        return it == recs.end() ? nullptr : &it->second;
    };
    const fs::path folder = scope / kind.folder();
    std::vector<Installed> out;
    for (const std::string& raw : entry_names(folder)) {
        const fs::path entry = folder / raw;
        std::string name = utf8::lossy(raw);
        Installed item;
        const Record* rec = nullptr;
        if (kind == Kind::Datapack && stat_is(entry, S_IFDIR)) {
            bool has_meta = stat_is(entry / "pack.mcmeta", S_IFREG);
            if (!has_meta && !stat_is(entry / "pack.mcmeta.disabled", S_IFREG)) continue;
            item.enabled = has_meta;
            rec = record_of(name);
        } else {
            item.enabled = !ends_with(name, kDisabled);
            std::string base(base_name(name));
            if (!ends_with(base, ".jar") && !ends_with(base, ".zip")) continue;
            struct stat st;
            item.size = ::lstat(entry.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            rec = record_of(base);
            if (!rec) rec = record_of(name);
        }
        if (rec) {
            item.project_id = rec->project_id;
            item.version_id = rec->version_id;
            item.version_number = rec->version_number;
        }
        item.filename = std::move(name);
        out.push_back(std::move(item));
    }
    sort_installed(out);
    return out;
}

namespace {

// The last component of `path` as the guard shows it when it is not a plain name; none when it is
// one.
std::optional<std::string> not_plain(const fs::path& path) {
    // The system would cut the path at a NUL and reach another file (or the folder itself).
    if (path.native().find('\0') != std::string::npos) return nul_shown(utf8::lossy(path.filename().native()));
    auto last = fsutil::last_component(path);
    std::string name = last && utf8::valid(*last) ? *last : std::string();
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
        return name;
    return std::nullopt;
}

// Why the guard refuses `path`, or none.
std::optional<std::string> guard_refusal(const fs::path& folder, const fs::path& path) {
    if (auto name = not_plain(path)) return fmt::format("refusing a filename that is not a plain name: {}", *name);
    auto parent = fsutil::parent_components(path);
    if (parent && *parent == fsutil::components(folder)) return std::nullopt;
    return fmt::format("refusing a path outside {}", path_text(folder));
}

// Whether a recorded file name names an entry directly in `folder`. Installs record only names the
// guard lets through, but older versions let others in (a NUL among them, or a name longer than
// the file system allows); such a row names no file of the instance, so a pass that meets it drops
// the row alone and touches nothing on disk. The empty name is checked by itself: joined to the
// folder it reads as the folder.
bool recorded_in(const fs::path& folder, const std::string& file) {
    return !file.empty() && !guard_refusal(folder, folder / file) && name_fits(folder, file);
}

// Removes the disabled twin of a recorded `file`. A twin that disabling could never have made (its
// name too long for the file system, or not a plain name, as for a name ending in ".") is not
// there to remove.
void remove_twin(const fs::path& folder, const std::string& file) {
    const std::string twin = fmt::format("{}.disabled", file);
    if (guard_refusal(folder, folder / twin) || !name_fits(folder, twin)) return;
    remove_file(folder / twin, ctx_removing(folder / twin));
}

}  // namespace

void guard_inside(const fs::path& folder, const fs::path& path) {
    if (auto refused = guard_refusal(folder, path)) throw Error(*refused);
}

void set_enabled(const fs::path& scope, Kind kind, std::string_view filename, bool enabled) {
    const fs::path folder = scope / kind.folder();
    const fs::path path = folder / filename;
    guard_inside(folder, path);
    if (kind == Kind::Datapack && stat_is(path, S_IFDIR)) {
        const char* from_name = enabled ? "pack.mcmeta.disabled" : "pack.mcmeta";
        const char* to_name = enabled ? "pack.mcmeta" : "pack.mcmeta.disabled";
        auto parent = fsutil::parent_components(path / from_name);
        if (!parent || *parent != fsutil::components(path)) throw Error("invalid datapack metadata path");
        // The state lives inside the folder. A link to a folder elsewhere is refused, as the world
        // guard refuses a linked datapacks folder: renaming in it would change another program's
        // pack, and renaming the link itself would not change how it lists.
        const Fd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (dir.get() < 0 && (errno == ENOTDIR || errno == ELOOP)) throw Error("datapacks links are not allowed");
        const int open_error = errno;
        with_context(fmt::format("changing datapack state for {}", filename), [&] {
            if (dir.get() < 0) throw os_error(open_error);
            if (::renameat2(dir.get(), from_name, dir.get(), to_name, RENAME_NOREPLACE) != 0) throw last_os_error();
        });
        return;
    }
    std::string base(base_name(filename));
    const fs::path target = folder / (enabled ? base : fmt::format("{}.disabled", base));
    if (fsutil::same_path(target, path)) return;
    guard_inside(folder, target);
    if (!enabled && !name_fits(folder, target.filename().native())) {
        throw Error(fmt::format("{} cannot be disabled: its name is too long to take \".disabled\"", filename));
    }
    with_context(fmt::format("renaming {} to {}", path_text(path), path_text(target)),
                 [&] { rename_noreplace(path, target); });
}

void remove_scoped(db::Connection& conn, int64_t instance_id, const fs::path& scope, Kind kind,
                   std::string_view kind_text, std::string_view filename) {
    const std::string base(base_name(filename));
    std::optional<std::string> project;
    ignoring_failure([&] {
        auto st = conn.prepare(
            "SELECT project_id FROM instance_content WHERE instance_id = ?1 AND kind = ?2 AND filename IN (?3, ?4) "
            "LIMIT 1");
        st.bind(1, instance_id).bind(2, kind_text).bind(3, filename).bind(4, base);
        if (st.step() && st.type(0) == SQLITE_TEXT) project = st.text(0);
    });

    // Only the instance scope owns requirement rows: a world's records never touch them.
    const bool instance_scope = kind_text == kind.as_str();
    std::vector<std::string> deps;
    if (instance_scope && project) {
        ignoring_failure([&] {
            auto st = conn.prepare(
                "SELECT project_id FROM instance_content_requirements "
                "WHERE instance_id = ?1 AND root_project = ?2 AND explicit = 0");
            st.bind(1, instance_id).bind(2, *project);
            while (st.step())
                if (st.type(0) == SQLITE_TEXT) deps.push_back(st.text(0));
        });
    }

    const fs::path folder = scope / kind.folder();
    const fs::path path = folder / filename;
    guard_inside(folder, path);

    // lstat: a link is removed itself, never the folder it points to.
    const std::string context = fmt::format("removing {}", filename);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && kind == Kind::Datapack && S_ISDIR(st.st_mode)) {
        if (!fsutil::remove_tree(path)) throw last_os_error().context(context);
    } else {
        remove_file(path, context);
    }

    ignoring_failure([&] {
        conn.prepare("DELETE FROM instance_content WHERE instance_id = ?1 AND kind = ?2 AND filename IN (?3, ?4)")
            .bind(1, instance_id)
            .bind(2, kind_text)
            .bind(3, filename)
            .bind(4, base)
            .run();
    });
    if (instance_scope && project) {
        ignoring_failure([&] {
            conn.prepare("DELETE FROM instance_content_requirements WHERE instance_id = ?1 AND root_project = ?2")
                .bind(1, instance_id)
                .bind(2, *project)
                .run();
        });
    }

    for (const std::string& dep : deps) {
        bool orphaned = false;
        ignoring_failure([&] {
            auto q = conn.prepare(
                "SELECT count(*) FROM instance_content_requirements WHERE instance_id = ?1 AND project_id = ?2");
            q.bind(1, instance_id).bind(2, dep);
            orphaned = q.step() && q.int64(0) == 0;
        });
        if (!orphaned) continue;
        std::vector<std::pair<std::string, std::string>> rows;
        {
            auto q =
                conn.prepare("SELECT kind, filename FROM instance_content WHERE instance_id = ?1 AND project_id = ?2");
            q.bind(1, instance_id).bind(2, dep);
            try {
                while (q.step())
                    if (q.type(0) == SQLITE_TEXT && q.type(1) == SQLITE_TEXT) rows.emplace_back(q.text(0), q.text(1));
            } catch (const std::exception&) {
                // The rows read so far.
            }
        }
        for (const auto& [kind_name, file] : rows) {
            auto k = Kind::parse(kind_name);
            if (!k) continue;
            const fs::path folder2 = scope / k->folder();
            if (recorded_in(folder2, file))
                remove_file(folder2 / file, fmt::format("removing orphaned dependency {}", file));
            delete_row(conn, instance_id, k->as_str(), file);
        }
    }
}

bool shader_support(const fs::path& instance_dir, std::string_view loader) {
    if (loader == "optifine") return true;
    for (const std::string& raw : entry_names(instance_dir / "mods")) {
        std::string name = utf8::lower(utf8::lossy(raw));
        if (name.starts_with("iris") || name.starts_with("oculus")) return true;
    }
    return false;
}

void replace_known_project_versions(db::Connection& conn, int64_t instance_id, const fs::path& kind_folder,
                                    std::string_view kind_text, const std::vector<Version>& versions) {
    std::map<std::string, std::string> wanted;
    for (const Version& v : versions)
        if (const VersionFile* f = primary_file(v)) wanted[v.project_id] = f->filename;
    if (wanted.empty()) return;

    std::vector<std::pair<std::string, std::string>> rows;  // filename, project
    {
        auto st =
            conn.prepare("SELECT filename, project_id FROM instance_content WHERE instance_id = ?1 AND kind = ?2");
        st.bind(1, instance_id).bind(2, kind_text);
        while (st.step())
            if (st.type(0) == SQLITE_TEXT && st.type(1) == SQLITE_TEXT) rows.emplace_back(st.text(0), st.text(1));
    }
    for (const auto& [file, project] : rows) {
        auto it = wanted.find(project);
        if (it == wanted.end()) continue;
        if (!recorded_in(kind_folder, file)) {
            delete_row(conn, instance_id, kind_text, file);
            continue;
        }
        remove_twin(kind_folder, file);
        if (file == it->second) continue;
        remove_file(kind_folder / file, ctx_removing(kind_folder / file));
        delete_row(conn, instance_id, kind_text, file);
    }
}

void remove_project_from_other_kinds(const db::Shared& db, int64_t instance_id, const fs::path& instance_dir,
                                     std::string_view project_id, Kind kind) {
    auto work = [&](db::Connection& conn) {
        std::vector<std::pair<std::string, std::string>> rows;  // kind text, filename
        auto st = conn.prepare(
            "SELECT kind, filename FROM instance_content WHERE instance_id = ?1 AND project_id = ?2 AND kind <> ?3");
        st.bind(1, instance_id).bind(2, project_id).bind(3, kind.as_str());
        while (st.step()) {
            if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT)
                throw Error("an install record of the project cannot be read");
            rows.emplace_back(st.text(0), st.text(1));
        }
        for (const auto& [kind_text, file] : rows) {
            auto k = Kind::parse(kind_text);
            if (!k) continue;
            const fs::path folder = instance_dir / k->folder();
            if (recorded_in(folder, file)) {
                remove_file(folder / file, ctx_removing(folder / file));
                remove_twin(folder, file);
            }
            delete_row(conn, instance_id, kind_text, file);
        }
    };
    // A failed removal is an ordinary error: the lock is released before it leaves, unpoisoned.
    std::exception_ptr failure;
    {
        auto guard = [&] {
            try {
                return db->lock();
            } catch (const Error&) {
                throw Error("database lock is poisoned");
            }
        }();
        try {
            work(*guard);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Whether the entry name stays inside the pack: no NUL, no root or drive, and no ".." climbing above
// the top ("\" separates like "/").
bool enclosed(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return false;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    int depth = 0;
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = name.find_first_of("/\\", i);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(i, end - i);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        i = end + 1;
    }
    return true;
}

}  // namespace

void validate_datapack(const fs::path& zip_path) {
    if (fsutil::open_file(zip_path, O_RDONLY, fsutil::Owner::player).get() < 0) throw last_os_error();
    auto archive = with_context("opening datapack ZIP", [&] { return zip::Archive::open(zip_path); });
    bool meta = false, data = false;
    for (const zip::Entry& e : archive.entries()) {
        if (!enclosed(e.name)) throw Error("ZIP contains a path outside the pack");
        std::string name = utf8::lossy(e.name);
        std::replace(name.begin(), name.end(), '\\', '/');
        meta = meta || name == "pack.mcmeta";
        data = data || name.starts_with("data/");
    }
    if (!meta) throw Error("pack.mcmeta is missing");
    if (!data) throw Error("the data directory is missing");
}

}  // namespace launcher_lib::modrinth

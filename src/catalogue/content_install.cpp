#include "catalogue/content_install.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "catalogue/builds.hpp"
#include "catalogue/content.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::modrinth {

namespace {

bool is_sha1(std::string_view hex) {
    return hex.size() == 40 && std::all_of(hex.begin(), hex.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
           });
}

// The download job of every build, in list order. The list comes from outside, and a mod is code the
// game runs: each file needs a plain name, a URL the store carries (so no request reaches another
// host) and a SHA-1 to check the bytes by, before anything is asked for.
std::vector<fetch::Job> checked_jobs(const App& app, const fs::path& folder, const std::vector<Version>& versions) {
    std::vector<fetch::Job> jobs;
    jobs.reserve(versions.size());
    for (const Version& v : versions) {
        const VersionFile* f = primary_file(v);
        if (!f) throw Error(fmt::format("{} has no downloadable file", v.version_number));
        guard_inside(folder, folder / f->filename);
        if (!app.fetcher.store.path_for(f->url))
            throw Error(fmt::format("no store path for {} -- is its host mirrored?", f->url));
        if (!f->hashes.sha1 || !is_sha1(*f->hashes.sha1))
            throw Error(fmt::format("{} has no SHA-1 to check", f->filename));
        jobs.push_back({f->url, f->hashes.sha1, f->size});
    }
    return jobs;
}

// Whether the store already holds every job's file intact (with a poisoned lock or a failed lookup:
// not known).
bool all_in_store(const App& app, const std::vector<fetch::Job>& jobs) {
    bool all = true;
    const bool looked = db::locked_unless_poisoned(app.db, [&](db::Connection& conn) {
        try {
            all = std::all_of(jobs.begin(), jobs.end(),
                              [&](const fetch::Job& j) { return app.fetcher.store.get(conn, j.url, j.sha1); });
        } catch (const std::exception&) {
            all = false;  // the batch tells what is wrong
        }
    });
    return looked && all;
}

void download(const App& app, const fetch::ProgressFn& progress, std::vector<fetch::Job> jobs, size_t builds) {
    auto report = app.fetcher.fetch_all(app.db, std::move(jobs), progress);
    if (report.failures.empty()) return;
    const auto& [url, error] = report.failures.front();
    throw Error(fmt::format("{} of {} downloads failed, first: {}: {}", report.failures.size(), builds, url, error));
}

std::optional<Kind> kind_of_build(const Version& v, bool root, Kind command_kind) {
    if (v.content_kind) return v.content_kind;
    if (auto k = version_kind(v)) return k;
    if (root) return command_kind;
    return std::nullopt;
}

Kind build_kind(const Version& v, bool root, Kind command_kind) {
    auto k = kind_of_build(v, root, command_kind);
    if (!k) throw Error("dependency content type is unknown");
    return *k;
}

fs::path store_path(const App& app, const VersionFile& f) {
    auto path = app.fetcher.store.path_for(f.url);
    if (!path) throw Error(fmt::format("no store path for {} -- is its host mirrored?", f.url));
    return *path;
}

void check_datapack(const fs::path& path, const VersionFile& f) {
    with_context(fmt::format("{} is not a safe datapack", f.filename), [&] { validate_datapack(path); });
}

// ---- placing ----

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A hidden name beside `target` that nobody else uses.
fs::path sibling_of(const fs::path& target) {
    return target.parent_path() / fmt::format(".nuvra-{}-{}-place", ::getpid(), now_ns());
}

// Copies the store file into a fresh sibling of `target`, created exclusively and never through a link.
fs::path copy_to_sibling(const fs::path& from, const fs::path& target) {
    Fd in = fsutil::open_file(from, O_RDONLY, fsutil::Owner::player);
    if (in.get() < 0) throw last_os_error();
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw last_os_error();
    for (int tries = 0; tries < 100; ++tries) {
        fs::path sibling = sibling_of(target);
        if (fsutil::copy_to_new_file_at(in.get(), dir.get(), sibling.filename().string(), 0666)) return sibling;
    }
    throw os_error(EEXIST);
}

// A sibling holding the store file's bytes: a hard link when the file system allows, else a copy.
fs::path sibling_with(const fs::path& from, const fs::path& target) {
    fs::path sibling = sibling_of(target);
    if (::link(from.c_str(), sibling.c_str()) == 0) return sibling;
    return copy_to_sibling(from, target);
}

// Whether the regular file at `target` already holds the build's bytes: the store's own file, or an
// equal copy.
bool holds(const fs::path& target, const struct stat& at, const fs::path& from, std::string_view sha1) {
    struct stat st;
    if (::stat(from.c_str(), &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino) return true;
    Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    digest::Hasher h;
    digest::feed_fd(h, fd.get());
    return digest::same_hex(h.hex(), sha1);
}

// Makes `target` hold the store file. Nothing is ever written through a link at the target: a link,
// a folder or anything else that is not a regular file counts as present and stays; a regular file
// with other bytes is replaced by a rename.
void place(const fs::path& from, const fs::path& target, std::string_view sha1) {
    struct stat at;
    if (::lstat(target.c_str(), &at) == 0) {
        if (!S_ISREG(at.st_mode) || holds(target, at, from, sha1)) return;
        fs::path sibling = sibling_with(from, target);
        if (::rename(sibling.c_str(), target.c_str()) != 0) {
            Error e = last_os_error();
            ::unlink(sibling.c_str());
            throw e;
        }
        return;
    }
    if (errno != ENOENT) throw last_os_error();
    if (::link(from.c_str(), target.c_str()) == 0 || errno == EEXIST) return;
    fs::path sibling = copy_to_sibling(from, target);
    if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        Error e = last_os_error();
        bool present = errno == EEXIST;
        ::unlink(sibling.c_str());
        if (!present) throw e;
    }
}

void write_record(db::Connection& conn, int64_t instance_id, std::string_view kind_text, const Version& v,
                  const VersionFile& f, int64_t now) {
    conn.prepare(
            "INSERT INTO instance_content (instance_id, kind, filename, project_id, version_id, version_number, "
            "installed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT(instance_id, kind, filename) DO UPDATE SET project_id = excluded.project_id, "
            "version_id = excluded.version_id, version_number = excluded.version_number, "
            "installed_at = excluded.installed_at")
        .bind(1, instance_id)
        .bind(2, kind_text)
        .bind(3, f.filename)
        .bind(4, v.project_id)
        .bind(5, v.id)
        .bind(6, v.version_number)
        .bind(7, now)
        .run();
}

}  // namespace

std::vector<std::string> install_scoped(const App& app, const fetch::ProgressFn& progress, int64_t instance_id,
                                        const fs::path& scope, Kind kind, std::string_view kind_text,
                                        const std::vector<Version>& versions) {
    const fs::path folder = scope / kind.folder();
    auto jobs = checked_jobs(app, folder, versions);
    // After the whole plan's batch every file is normally in the store: a batch would only count them.
    if (!all_in_store(app, jobs)) download(app, progress, std::move(jobs), versions.size());
    with_context(ctx_creating(folder), [&] { fsutil::create_dirs(folder); });

    std::vector<std::string> names;
    for (const Version& v : versions) {
        const VersionFile* f = primary_file(v);
        if (!f) continue;
        const fs::path from = store_path(app, *f);
        if (!fsutil::regular_file_at(from))
            throw Error(fmt::format("{} downloaded but is not at {}", f->filename, path_text(from)));
        if (kind == Kind::Datapack) check_datapack(from, *f);
        const fs::path target = folder / f->filename;
        guard_inside(folder, target);
        with_context(fmt::format("placing {}", f->filename), [&] { place(from, target, *f->hashes.sha1); });
        names.push_back(f->filename);
    }

    db::locked_unless_poisoned(app.db, [&](db::Connection& conn) {
        replace_known_project_versions(conn, instance_id, folder, kind_text, versions);
    });
    db::locked_unless_poisoned(app.db, [&](db::Connection& conn) {
        const int64_t now = std::max<int64_t>(0, db::now_unix());
        for (const Version& v : versions) {
            const VersionFile* f = primary_file(v);
            if (!f) continue;
            try {
                write_record(conn, instance_id, kind_text, v, *f, now);
            } catch (const Error& e) {
                spdlog::warn("the install record of {} was not written: {}", f->filename, e.text());
            }
        }
    });
    return names;
}

std::vector<std::string> install_typed(const App& app, const fetch::ProgressFn& progress, int64_t instance_id,
                                       const fs::path& instance_dir, const std::vector<Version>& versions, Kind kind) {
    download(app, progress, checked_jobs(app, instance_dir, versions), versions.size());

    // Nothing in the instance changes before every build has a kind and every datapack is sound.
    for (size_t i = 0; i < versions.size(); ++i) {
        const Version& v = versions[i];
        if (build_kind(v, i + 1 == versions.size(), kind) != Kind::Datapack) continue;
        const VersionFile* f = primary_file(v);
        if (!f) throw Error("datapack has no file");
        auto path = app.fetcher.store.path_for(f->url);
        if (!path) throw Error("datapack is not in the verified store");
        check_datapack(*path, *f);
    }

    std::vector<std::string> names;
    for (size_t i = 0; i < versions.size(); ++i) {
        const Version& v = versions[i];
        const Kind k = build_kind(v, i + 1 == versions.size(), kind);
        remove_project_from_other_kinds(app.db, instance_id, instance_dir, v.project_id, k);
        auto placed = install_scoped(app, progress, instance_id, instance_dir, k, k.as_str(), {v});
        names.insert(names.end(), placed.begin(), placed.end());
    }

    if (!versions.empty()) {
        const std::string& root = versions.back().project_id;
        db::locked_unless_poisoned(app.db, [&](db::Connection& conn) {
            db::transaction(conn, [&] {
                conn.prepare("DELETE FROM instance_content_requirements WHERE instance_id = ?1 AND root_project = ?2")
                    .bind(1, instance_id)
                    .bind(2, root)
                    .run();
                for (const Version& v : versions) {
                    conn.prepare(
                            "INSERT INTO instance_content_requirements (instance_id, root_project, project_id, "
                            "explicit) VALUES (?1, ?2, ?3, ?4)")
                        .bind(1, instance_id)
                        .bind(2, root)
                        .bind(3, v.project_id)
                        .bind(4, int64_t(v.project_id == root))
                        .run();
                }
            });
        });
    }
    return names;
}

}  // namespace launcher_lib::modrinth

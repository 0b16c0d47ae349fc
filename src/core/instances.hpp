// The instance registry: rows of `instances`, their directories, and the instance command bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "core/db.hpp"
#include "base/json.hpp"
#include "core/spec.hpp"

namespace launcher_lib::instances {

struct Instance {
    int64_t id = 0;
    std::string name;
    std::string game;    // column version_id
    std::string loader;  // "vanilla" means none
    std::optional<std::string> loader_version;
    std::string dir;  // directory name under "instances"
    int64_t created_at = 0;
    std::optional<int64_t> last_played;

    // The install/launch request for this instance (no loader for "vanilla").
    Spec spec() const;

    static constexpr std::string_view json_name = "Instance";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Instance::id),
                          json::required("name", &Instance::name),
                          json::required("game", &Instance::game),
                          json::required("loader", &Instance::loader),
                          json::optional("loader_version", &Instance::loader_version),
                          json::required("dir", &Instance::dir),
                          json::required("created_at", &Instance::created_at),
                          json::optional("last_played", &Instance::last_played)};
    }
};

// ---- registry (the connection is already locked by the caller) ----

// All instances, played ones first (latest first), then never-played ones (newest first).
// Rows that cannot be mapped are left out; a failure while stepping fails the list.
std::vector<Instance> list(db::Connection& conn);
// Context "looking up instance" on failure; none when there is no such row.
std::optional<Instance> get(db::Connection& conn, int64_t id);
// Trims the name; fails with "an instance needs a name" or "an instance called {} already exists".
// The directory name is `dir_name` of the trimmed name, or its first free "-2", "-3", ... form when
// another instance already uses that directory.
Instance create(db::Connection& conn, std::string_view name, const std::string& game, const std::string& loader,
                const std::optional<std::string>& loader_version, int64_t created_at);
// The id of the instance with this name (trimmed first); none when there is none.
std::optional<int64_t> id_named(db::Connection& conn, std::string_view name);
// Deletes the row (`delete` is a keyword); an unknown id changes nothing.
void remove(db::Connection& conn, int64_t id);
void mark_played(db::Connection& conn, int64_t id, int64_t time);
// Maps a row of the column list "id, name, version_id, loader, loader_ver, dir, created_at, last_played".
Instance read(const db::Statement& row);

// The directory name for an instance name: ASCII letters, digits, "." and "_" kept, everything else
// "-", cut to `kDirNameMax` bytes, leading and trailing "-" and "." stripped, "instance" when nothing
// is left. The cut leaves room for the "-N" that keeps directories of clashing names apart.
constexpr size_t kDirNameMax = 240;
std::string dir_name(std::string_view name);
// The name with leading and trailing Unicode white space removed.
std::string trim_name(std::string_view name);

// Removes one instance directory, a direct child of `instances_dir`. A symbolic link is removed
// itself; a missing directory (or a name too long to exist) is no error; a regular file fails with
// "not a directory". When the removal fails part-way, what is left is back under its own name.
void delete_directory(const std::filesystem::path& instances_dir, const std::filesystem::path& instance_dir);

// At start-up: directories that a delete of a process no longer running left in its hidden holder
// go back where they were when a row still names them, and are removed otherwise.
void finish_interrupted_deletes(const App& app);

// ---- directories ----

// The data root's "instances".
std::filesystem::path instances_dir(const App& app);
// The instance directory a Spec describes. A Spec naming an existing instance gets that instance's
// directory; another named Spec gets `dir_name` of its name; a nameless one its game version (and
// "-" loader), or `dir_name` of that when it is not one plain path component.
// Takes the database lock for the lookup.
std::filesystem::path instance_dir(const App& app, const Spec& spec);
// The same for a caller that already holds the lock.
std::filesystem::path instance_dir(db::Connection& conn, const std::filesystem::path& root, const Spec& spec);
// The directory of a known row.
std::filesystem::path instance_dir(const std::filesystem::path& root, const Instance& instance);

// ---- lookups and command bodies (they take the database lock themselves) ----

struct InstanceCtx {
    std::filesystem::path dir;
    std::string loader;  // as stored, e.g. "vanilla"
    std::string game;
};

// Fails with "no instance {}" for an unknown id.
InstanceCtx instance_ctx(const App& app, int64_t id);
// Fails with "no instance with id {}" for an unknown id.
std::filesystem::path instance_root(const App& app, int64_t id);

// `create_instance`: adds the row (no directory) and sends "instance_created" after the lock is released.
Instance create_instance(const App& app, const std::string& name, const std::string& game, const std::string& loader,
                         const std::optional<std::string>& loader_version);
// `list_instances`
std::vector<Instance> list_instances(const App& app);
// The registered instance a Spec names, as install sees it: none for a nameless Spec or an
// unregistered name. Takes the database lock.
std::optional<int64_t> registered_id(const App& app, const Spec& spec);
// `delete_instance`: the directory first (unless another instance shares it), then the row, both
// under the instance's lock, so an install of it in this or another process never brings it back.
// Fails with "the instance {} is being installed or deleted by another launcher process" when that
// lock stays taken past `App::instance_wait`, and with "the instance {} cannot be deleted while its
// game is running", changing nothing, while a launcher process runs its game (install::GameLock).
void delete_instance(const App& app, int64_t id);

}  // namespace launcher_lib::instances

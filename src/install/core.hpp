// The installer record an instance keeps in "forge-setup.json": where its loader libraries lie,
// what else goes on the classpath, and which installer made it. Written by the Forge, NeoForge and
// OptiFine installs; read (strictly) by resolution, the readiness check and the game launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace launcher_lib::install {

struct ForgeSetup {
    std::filesystem::path libraries;                     // the instance's "libraries": loader libraries by Maven path
    std::vector<std::filesystem::path> extra_classpath;  // appended after every other classpath entry
    bool include_client_jar = true;                      // whether the game's client jar goes on the classpath
    std::string installer_url;                           // the installer (or OptiFine) jar as downloaded: its store key
    std::string build;                                   // the installed loader build

    bool operator==(const ForgeSetup&) const = default;
};

// The file's exact text: members one per line indented by two spaces, array items by four, "[]"
// for an empty array, no line break after the closing brace. A path or text that is not valid
// UTF-8 fails ("path contains invalid UTF-8 characters").
std::string forge_setup_text(const ForgeSetup& setup);

// Replaces `path` with the record (temporary sibling and rename); "writing {}" on failure.
void write_forge_setup(const std::filesystem::path& path, const ForgeSetup& setup);

// The record in `bytes`: an object with all five keys of the right types, no key twice, nothing but
// white space after it (unknown keys are ignored). Anything else gives none.
std::optional<ForgeSetup> read_forge_setup(std::string_view bytes);

// The file an install writes into the instance directory last, once the loader stage, the assets
// and the natives are in place, and removes before it changes anything there. The readiness check
// requires it, so an install cut short reads as not installed and the next install completes it.
inline constexpr std::string_view kInstallComplete = "install-complete";

// Writes the marker (flushed, then renamed into place); "writing {}" on failure.
void mark_install_complete(const std::filesystem::path& instance_dir);
// Removes the marker and makes the removal durable before anything else changes; an absent marker is
// no error, any other failure is "removing {}".
void clear_install_complete(const std::filesystem::path& instance_dir);

// An exclusive flock on the lock file "locks/{folders...}/{leaf}" of a data root, across tasks and
// launcher processes sharing it. Whatever else stands at the lock file's name, or at a folder on the
// way to it, is replaced: a link is removed, never followed, and a lock file once made is never
// removed, so two holders never hold two files of one name. Where the file system has no such locks
// it holds nothing (fd() is -1).
class LockFile {
  public:
    // Waits at most `limit` for the holder, calling `on_wait` once when it has to wait. Past the limit
    // throws what `busy` answers, told whether the holder is a task of this process; "creating {}"
    // when the lock file cannot be made.
    LockFile(const std::filesystem::path& root, const std::vector<std::string>& folders, const std::string& leaf,
             std::chrono::milliseconds limit, const std::function<void()>& on_wait,
             const std::function<std::string(bool by_this_launcher)>& busy);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    Fd fd_;
};

// One install or delete of an instance directory at a time, across tasks and processes sharing the
// data root: an exclusive flock on the file "locks/instances/{name}" of the data root, named like
// the directory (the instances directory itself holds nothing but instances). The lock exists before
// the directory does and outlives its removal, so a delete and an install of one instance never
// overlap. The file
// also counts the deletes of the directory (one byte each, never removed), so an install can tell
// that its instance was deleted, and perhaps made again under the same name and id, since it began.
// Whatever else stands at a lock file's name, or at a folder above it in "locks", is replaced (by
// GameLock too): a link is removed, never followed.
class InstanceLock {
  public:
    // Waits at most `limit` for the holder, calling `on_wait` once when it has to wait. Past the
    // limit fails with "the instance {name} is being installed or deleted by another launcher
    // process" (or "... by another task of this launcher"); "creating {}" when the lock file cannot
    // be made.
    InstanceLock(const std::filesystem::path& instance_dir, std::chrono::milliseconds limit,
                 const std::function<void()>& on_wait = {});
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The deletes counted so far, read without taking the lock (0 before the first).
    static uint64_t deletes_of(const std::filesystem::path& instance_dir);
    uint64_t deletes() const;
    // Counts one more delete, durably; "writing {}" on failure.
    void count_delete();

  private:
    LockFile lock_;
};

// What a start, an install, a repair or a version change is refused with while a game runs: in
// this launcher, or (for its own instance) in any launcher process of the data root.
inline constexpr std::string_view kGameRunning = "a game is already running";

// Held for an instance's game from the launch's readiness check for as long as the game runs: a
// shared flock on "locks/running/{name}" of the data root. A delete, an install (a repair and a
// version change among them) and a launch, each under the instance's InstanceLock, refuse while
// anyone holds it. The game is handed the descriptor too, so the lock
// lasts until the game ends even when the launcher that started it leaves or dies first; it goes
// once the last holder has closed it or ended, so nothing is left behind that blocks the instance.
class GameLock {
  public:
    // Taken under the instance's InstanceLock (no delete can be under way then), so it never waits;
    // "creating {}" when the lock file cannot be made.
    explicit GameLock(const std::filesystem::path& instance_dir);
    GameLock(const GameLock&) = delete;
    GameLock& operator=(const GameLock&) = delete;

    // The descriptor holding it (-1 where the file system has no such locks), to hand to the game.
    int fd() const { return fd_.get(); }

    // Whether a process (this one included) holds it for the instance now. Asked under the
    // instance's InstanceLock only: the question takes the lock whole for a moment.
    static bool held(const std::filesystem::path& instance_dir);

  private:
    Fd fd_;
};

// The identity of an instance's completion marker, changed by every install that completes it.
struct CompletionStamp {
    uint64_t dev = 0, ino = 0;
    int64_t ctime_ns = 0;
    bool operator==(const CompletionStamp&) const = default;
};
// None while the instance reads as not installed.
std::optional<CompletionStamp> completion_stamp(const std::filesystem::path& instance_dir);

// An instance as an install found it when it began: its deletes so far, its row (none: the spec
// names no registered instance) and its completion marker.
struct InstanceSeen {
    std::filesystem::path dir;
    uint64_t deletes = 0;
    std::optional<int64_t> registered;
    std::optional<CompletionStamp> completed;
};

}  // namespace launcher_lib::install

// Small file-system helpers shared by every module that writes files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/io.hpp"

namespace launcher_lib::fsutil {

// Creates `dir` and its missing ancestors (mode 0777 before the umask); an existing directory is
// no error. Fails with the operating system's reason and no context.
void create_dirs(const std::filesystem::path& dir);

// Presence tests that follow symbolic links; a test that fails counts as absent, and so does a path
// holding a NUL byte.
bool regular_file_at(const std::filesystem::path& path);
bool directory_at(const std::filesystem::path& path);

// Whose entry of the data root a file or folder is: what a wrong kind found there becomes.
enum class Owner {
    // The launcher's own (versions, profiles, libraries, assets, runtimes, the store, markers, the
    // logging configuration, the database's companions): whatever stands at the name that is not
    // what is asked for (a folder where a file goes, a FIFO, a socket, a device, a link, which is
    // never followed) is a leftover, removed as itself (a folder with all it holds) and answered
    // as absent.
    launcher,
    // The player's or the game's, which the launcher reads or writes too (an instance's
    // options.txt, settings.json, launcher.db): a link at the name is followed, it is the player's
    // to make, and any other kind than the one asked for is refused, naming the path.
    player,
};

// The one way the launcher opens a file of its data root. Opens the regular file `name` (one
// component) of the open directory `dirfd`; `shown` is its path, for messages. The open never
// blocks (a FIFO or a device at the name is opened without waiting, told by fstat and never read)
// and the descriptor answered is a regular file in blocking mode. `flags` are open(2)'s (access
// mode, O_CREAT, O_TRUNC, O_APPEND; O_CREAT makes the file with `mode` before the umask). An absent
// file opened without O_CREAT answers an empty Fd with errno ENOENT, and so does a wrong kind of
// the launcher's, once removed. A wrong kind of the player's fails "opening {path}: it is a FIFO,
// not a file" (a folder, a socket, a device); any other failure is "opening {path}" and the reason.
Fd open_file_at(int dirfd, const std::string& name, int flags, Owner owner, const std::filesystem::path& shown,
                mode_t mode = 0666);
// The same for a path: its directory is reached as the path says (the data root and the folders
// above a file may be links the player chose) and the file is opened in it.
Fd open_file(const std::filesystem::path& path, int flags, Owner owner, mode_t mode = 0666);

// The whole file as bytes, opened by open_file: never blocks, and a wrong kind at the path is
// refused (the player's) or removed (the launcher's, then missing). Every failure names the path:
// "opening {}" or "reading {}" and the reason.
std::string read_file(const std::filesystem::path& path, Owner owner = Owner::player);

// Like read_file, but a missing file (or a missing directory on the way) gives nothing, and so does
// a wrong kind of the launcher's, removed.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, Owner owner = Owner::player);

// The folder `rel` below the folder `base`, made where missing, folder by folder from `base` (made
// itself when missing and reached as its path says: the data root may be a link the player chose).
// Every folder of `rel` is the launcher's own: a file, FIFO, socket, device or link at one is
// removed as itself and a folder made in its place. Fails with "creating {}" naming the entry that
// could not be made.
Fd open_own_dirs(const std::filesystem::path& base, const std::filesystem::path& rel);

// Replaces `path` with `bytes` without ever leaving a half-written file under that name: the bytes go
// to a hidden temporary sibling, are flushed to disk and renamed over `path`. A failure removes the
// temporary and leaves any previous file whole.
//
// `mode` is the widest permission set the file may get: a new file is created with it (before the
// umask); a replaced file keeps its own permissions, narrowed to `mode`. A symbolic link at `path` is
// replaced, not written through. A folder at `path` is the launcher's leftover, removed with all it
// holds, when `owner` is the launcher; the player's folder there fails the rename. Fails with the
// operating system's reason and no context; callers add "writing {}".
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                       Owner owner = Owner::player);

// The same for content read from a stream to its end (an archive entry, another file), never held
// whole. A failure of the stream removes the temporary and leaves with the stream's error.
void write_stream_atomic(const std::filesystem::path& path, io::ByteReader& in, mode_t mode = 0666);

// Copies the file `from` over `to` by write_stream_atomic: a link at `to` is replaced, never written
// through. `from` is opened by open_file, as the player's: only a regular file is copied, and an open
// failure is "opening {from}" and the reason.
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0666);

// The same writers for the entry `name` (one component) of the open directory `dirfd`: the
// temporary, the rename and a link replaced at the name all stay in that directory, however the
// path to it changes meanwhile.
void write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode = 0666,
                          Owner owner = Owner::player);
void copy_file_atomic_at(const std::filesystem::path& from, int dirfd, const std::string& name, mode_t mode = 0666);

// The same as write_file_atomic_at, except that the file gets exactly `mode`, whatever the file it
// replaces had and whatever the umask: for a file another program must be able to read. The file is
// the launcher's own: a folder at the name goes.
void write_file_with_mode_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode);

// What open_own_dir does with something at the name that is neither a folder nor a link.
enum class InTheWay {
    fails,     // with the operating system's reason (ENOTDIR)
    replaced,  // removed first: in a tree that is the launcher's own it can only be a leftover
};

// The directory `name` (one component) of the open directory `dirfd`, made (mode 0777 before the
// umask) when missing and opened without following a symbolic link at the name: answers the new
// descriptor, or -1 when a link stands there (what a link leads to is not this tree's to write in).
// A file, FIFO, socket or device at the name fails or is replaced, as `in_the_way` says.
int open_own_dir(int dirfd, const std::string& name, InTheWay in_the_way = InTheWay::fails);

// Makes way for a file at the entry `name` of `dirfd`: a folder standing there (a real one, never a
// link, which a rename replaces as itself) is removed with all it holds, by remove_tree_at. Answers
// false with errno set when it could not be.
bool clear_folder_at(int dirfd, const std::string& name);

// Writes all of `bytes` to the descriptor; a failure is the operating system's reason.
void write_all(int fd, std::string_view bytes);

// How a new file gets its permission bits: the mode before the umask, or exactly the mode.
enum class NewMode { before_umask, exact };

// Copies all that `from` (an open descriptor, read to its end) holds into the new file `name` of the
// directory `dirfd`: created exclusively and never through a link at the name, with `mode`, every
// read chunk also handed to `seen`, then flushed to disk and closed; a failure removes it. Once it
// answers, no child started meanwhile holds the file open for writing, so it may be run (see
// runtime::wait_for_child_starts). Answers the file as it was closed, or none when the name is taken
// (nothing is read then); failures carry the operating system's reason and no context.
std::optional<struct stat> copy_to_new_file_at(int from, int dirfd, const std::string& name, mode_t mode,
                                               NewMode how = NewMode::before_umask,
                                               const std::function<void(std::string_view)>& seen = {});

// Opens `path` below the directory `dirfd`, never leaving it: no "..", no absolute link and no
// link whose target lies outside is followed. A path checked by name and then used by name could be
// swapped for such a link in between (by the game or a mod writing in the tree); a descriptor
// reached this way cannot. Answers -1 with errno set; EXDEV means the path leads out. A walk the
// kernel could not vouch for while something was renamed elsewhere is tried again.
int open_beneath(int dirfd, const std::string& path, uint64_t flags);

// What remove_tree_at calls before it removes an entry that is not a folder: the open folder
// holding it, its name there and its path below the tree's top ("a/b/name"). It may throw to stop
// the removal; what it was shown stays.
using BeforeRemoving = std::function<void(int dirfd, const std::string& name, const std::string& rel)>;

// Removes the entry `name` of the directory `dirfd`, a folder with all it holds. Every step is taken
// from the descriptor of the folder above it: a link is removed itself, never followed, so nothing
// outside `dirfd` is touched even when a folder is swapped for a link meanwhile. However deep the
// tree, only a few descriptors are open at once. Answers false with errno set at the first failure
// (ESTALE when a folder being emptied was moved elsewhere); what was removed before it stays removed.
bool remove_tree_at(int dirfd, const std::string& name, const BeforeRemoving& before = {});
// remove_tree_at for a path: the entry at its last component, from its parent folder. A path that
// is already gone counts as removed.
bool remove_tree(const std::filesystem::path& path);

// Whether the process that left a file named after its id may still be using it: the process
// exists (this one included). Leftovers of a process that is gone can be cleared.
bool process_running(long long pid);
// Whether `name` is "{prefix}{pid}-{more}" (a decimal pid, something after the "-") of a process
// that is gone, never this one: a leftover of interrupted work that can be cleared.
bool left_by_gone_process(std::string_view name, std::string_view prefix);

// ---- path components ----
// Paths compared and taken apart by their components: repeated and trailing separators and "."
// components after the first are dropped, so "a//b/" and "a/./b" are the same path. A leading "/"
// is a component of its own (the root).

// The components of a path.
std::vector<std::string> components(const std::filesystem::path& path);
// The last component when it is a name: "a/." gives "a", while "a/..", "/", "." and "" give none.
std::optional<std::string> last_component(const std::filesystem::path& path);
// The path without its last component, none for "/" and "" ("x" has the empty parent).
std::optional<std::vector<std::string>> parent_components(const std::filesystem::path& path);
// Both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` made absolute against the working directory as it is now, by text alone: "." components
// and empty ones are dropped, ".." and links are kept as they are. An absolute path is answered
// unchanged; the empty path is the working directory. Fails with the operating system's reason
// when the working directory cannot be told.
std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace launcher_lib::fsutil

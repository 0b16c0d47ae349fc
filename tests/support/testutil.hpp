// Small helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/db.hpp"

namespace testutil {

// Asks TempDir for its path with every symbolic link resolved (the system temporary directory may be
// reached through one), for tests that compare it with paths the code resolved itself.
inline constexpr struct Canonical {
} canonical;

// A fresh directory under the system temporary directory, removed when the object goes.
class TempDir {
  public:
    TempDir();
    explicit TempDir(Canonical);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime, then puts back
// what was there before. Made with the name alone it only keeps the value, for a test that changes
// the variable itself.
class EnvGuard {
  public:
    explicit EnvGuard(std::string name);
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Works in `dir` for the guard's lifetime.
class CwdGuard {
  public:
    explicit CwdGuard(const std::filesystem::path& dir);
    ~CwdGuard();
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

  private:
    std::filesystem::path old_;
};

std::string read_file(const std::filesystem::path& p);
// Writes the whole file, making its parent directories first.
void write_file(const std::filesystem::path& p, std::string_view bytes);

// The part file a download of the store file `stored` writes before its commit.
std::filesystem::path part_of(const std::filesystem::path& stored);

// The names in one directory, sorted.
std::vector<std::string> dir_names(const std::filesystem::path& dir);

// Every entry below `dir` by its relative path, links not followed: "dir", "file:" and its bytes,
// or "link:" and its target. Empty when `dir` is missing.
std::map<std::string, std::string> tree(const std::filesystem::path& dir);

// What identifies each entry below `dir` as it stands, links not followed: its inode and mode, and
// for all but folders (whose times follow what is renamed into them) its modification and change
// times. A file written anew, or replaced, gets a new change time even where it reuses an inode
// number, so equal stamps mean nothing touched it.
struct Stamp {
    ino_t ino = 0;
    int64_t mtime = 0, ctime = 0;
    mode_t mode = 0;
    bool operator==(const Stamp&) const = default;
};
std::map<std::string, Stamp> stamps(const std::filesystem::path& dir);

// Whether the process `pid` has ended: it is gone, or a zombie left for whoever adopted it.
bool process_ended(pid_t pid);

// Looks at `state` until it holds, for a minute at most however busy the machine; answers it.
bool wait_for_state(const std::function<bool()>& state);

// The permission bits of the path itself (links are not followed); a failing lstat fails the test.
mode_t file_mode(const std::filesystem::path& p);

// The identity of the file at a path (links are not followed); a failing lstat fails the test.
struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Inode&) const = default;
};
Inode inode(const std::filesystem::path& p);

// What error_text answers when the callable throws nothing.
inline constexpr std::string_view kNoError = "(no error)";

// Runs f and answers the text of the Error it throws, or kNoError.
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const launcher_lib::Error& e) {
        return e.text();
    }
    return std::string(kNoError);
}

// Runs f and answers the Error it throws; throwing nothing fails the test.
template <class F>
launcher_lib::Error error_of(F&& f) {
    try {
        f();
    } catch (const launcher_lib::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return launcher_lib::Error(std::string(kNoError));
}

// Runs a program (argument vector, no shell) and captures its output.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs `fn` with the process's file-size limit lowered to `bytes` (writes past it fail with EFBIG).
void with_file_size_limit(size_t bytes, const std::function<void()>& fn);

// Runs `fn` with the process's limit of open descriptors lowered so that only `spare` more than are
// open now can be opened (past it, opens fail with EMFILE); `fn` is given the limit. Restored after.
void with_descriptor_limit(size_t spare, const std::function<void(size_t limit)>& fn);

// Makes `top` (with its parents) and a chain of `depth` folders named "d" below it, holding one
// descriptor at a time, however deep.
void make_folder_chain(const std::filesystem::path& top, size_t depth);

// Something of the wrong kind put where a file or folder of the data root goes, for tables of them.
// `outside` is a folder out of the data root, made by make_outside; `depth` is past the descriptor
// limit.
struct WrongKind {
    const char* name;
    bool folder;  // what a folder needs: no case where one goes
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside, size_t depth)> make;
};
// A file, a folder (holding a link out), a FIFO, links to a file, a FIFO and a folder outside, and a
// folder chain deeper than the descriptor limit.
const std::vector<WrongKind>& wrong_kinds();
// Makes the folder `outside` with the file "file" ("theirs") and the FIFO "fifo" the links lead to.
void make_outside(const std::filesystem::path& outside);

// Runs `fn` on a thread of its own and answers whether it ended within `limit` (a generous bound: a
// run that blocks never ends). One that did not is freed before it is joined: every FIFO of `fifos`
// is opened at both ends at once, which ends an open waiting at either end, and closed again.
bool ends_within(std::chrono::seconds limit, const std::function<void()>& fn,
                 const std::vector<std::filesystem::path>& fifos);

// `env` changes the child's environment: "NAME=value" sets a variable, a bare "NAME" removes it.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              const std::vector<std::string>& env = {});
// The same, killing the program (SIGKILL) when it has not ended within `limit`; its exit code is then
// 128 + 9 and "(killed: still running after the limit)" ends its standard error.
RunResult run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// This process's environment with the changes of `env` (as for run), ready for execve.
std::vector<std::string> environment_with(const std::vector<std::string>& env);

// Waits up to 30 seconds for the process to be gone (or a zombie nobody has reaped yet: it runs
// no more either); answers whether it is.
bool process_gone(pid_t pid);

// The id of a process that has ended (a child reaped at once): what a killed process leaves in the
// names of its files.
pid_t ended_process_id();

// A ZIP archive written by Python's zipfile, entries (Deflate) stored under exactly the names given.
void make_zip(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& entries);
// Several such archives from one run of Python (starting it is most of the time each one takes).
using ZipEntries = std::vector<std::pair<std::string, std::string>>;
void make_zips(const std::vector<std::pair<std::filesystem::path, ZipEntries>>& archives);

// An entry of a stored ZIP written byte by byte: `size` bytes of "x"; `declared`, when given, goes
// into the central directory as a ZIP64 size in place of the true one (the only sizes the reader
// takes), so an archive can declare what no writer would.
struct RawEntry {
    std::string name;
    size_t size = 0;
    std::optional<uint64_t> declared;
};
void make_raw_zip(const std::filesystem::path& out, const std::vector<RawEntry>& entries);
// `n` entries named prefix + index + suffix, of `size` bytes each.
std::vector<RawEntry> raw_entries(const std::string& prefix, const std::string& suffix, size_t n, size_t size);

// Leaves the database lock poisoned, as a holder that threw would.
inline void poison(const launcher_lib::db::Shared& db) {
    try {
        auto guard = db->lock();
        throw 1;
    } catch (...) {
    }
}

}  // namespace testutil

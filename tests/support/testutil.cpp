/*
 * Holds the file, process and environment fixtures the test suites share. Scoped guards for a
 * temporary directory, an environment variable and the working directory undo themselves in their
 * destructors. Other helpers snapshot directory trees by content or by inode stamps, poll against
 * fixed deadlines, and lower resource limits around a callable. Child processes are spawned with
 * posix_spawnp, and both output pipes are drained with poll. ZIP archives come either from one
 * Python run fed a JSON spec, or byte by byte so headers can declare sizes no writer would.
 */
#include "testutil.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json.hpp"

// The current environment, read by environment_with and passed unchanged to posix_spawnp when no
// changes are asked.
extern char** environ;

namespace testutil {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-test-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so it needs the writable buffer of tmpl.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The delegated constructor makes the directory first; canonical can only resolve a path that
// exists.
TempDir::TempDir(Canonical) : TempDir() { path_ = std::filesystem::canonical(path_); }

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name) : name_(std::move(name)) {
    // An unset variable leaves old_ empty, so the destructor unsets the variable rather than
    // setting it to an empty string.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : EnvGuard(std::move(name)) {
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

EnvGuard::~EnvGuard() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

CwdGuard::CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

CwdGuard::~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path part_of(const std::filesystem::path& stored) {
    // Example: /s/app.bin maps to /s/.app.bin.part, a hidden sibling in the same folder.
    return stored.parent_path() / ("." + stored.filename().string() + ".part");
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status does not follow a link named dir, so a missing path or a link gives an empty
    // map instead of an error.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
    // The iterator does not descend through directory links by default, so a link is recorded by
    // its target text only.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(dir);
        if (it->is_symlink()) {
            out[rel.string()] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel.string()] = "dir";
        } else {
            out[rel.string()] = "file:" + read_file(it->path());
        }
    }
    return out;
}

std::map<std::string, Stamp> stamps(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, Stamp> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        // A failed lstat marks the test failed, but the loop goes on and records what the zeroed
        // stat holds.
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
        Stamp& stamp = out[it->path().lexically_relative(dir).string()];
        stamp = {st.st_ino, 0, 0, st.st_mode};
        if (S_ISDIR(st.st_mode)) continue;
        // Nanoseconds since the epoch: 5 s and 7 ns give 5000000007, well within int64.
        stamp.mtime = st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
        stamp.ctime = st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    return out;
}

bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name in parentheses may itself hold ')' or spaces, so the state letter is read
    // two characters after the last ')'.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
    const char state = line[name_end + 2];
    // Z is a zombie and X is dead; any other state letter means still running.
    return state == 'Z' || state == 'X';
}

bool wait_for_state(const std::function<bool()>& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!state() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Checks once more after the loop, so a state reached right at the deadline still counts.
    return state();
}

mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void with_file_size_limit(size_t bytes, const std::function<void()>& fn) {
    struct rlimit saved {};
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) throw std::runtime_error("getrlimit failed");
    // Ignoring SIGXFSZ turns a write past the limit into an EFBIG failure instead of killing the
    // test process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit failed");
    // The limit and the handler are restored on both the exception path and the normal path; the
    // exception is rethrown unchanged.
    try {
        fn();
    } catch (...) {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, old_handler);
        throw;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
}

void with_descriptor_limit(size_t spare, const std::function<void(size_t limit)>& fn) {
    // Starting at 2 counts the standard descriptors. The listing may also show the descriptor the
    // iterator itself holds, which only raises highest.
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    struct rlimit saved {};
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) throw std::runtime_error("getrlimit failed");
    struct rlimit low = saved;
    // One past the highest open descriptor, plus spare. With 0 to 5 open and spare 3, the limit is
    // 9, so 6, 7 and 8 can still be opened.
    low.rlim_cur = rlim_t(highest) + 1 + spare;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
    try {
        fn(size_t(low.rlim_cur));
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

const std::vector<WrongKind>& wrong_kinds() {
    namespace fs = std::filesystem;
    auto fifo = [](const fs::path& at) {
        if (::mkfifo(at.c_str(), 0644) != 0) throw std::runtime_error("making the FIFO " + at.string());
    };
    // Built once on the first call and shared by reference. Each make callback ignores whichever
    // arguments it does not need.
    static const std::vector<WrongKind> kinds = {
        {"a file", false, [](const fs::path& at, const fs::path&, size_t) { write_file(at, "junk"); }},
        {"a folder", true,
         [](const fs::path& at, const fs::path& outside, size_t) {
             write_file(at / "inner" / "junk", "junk");
             // An ordinary file and, beside it, a link out of the data root, for code that walks
             // into the folder.
             fs::create_directory_symlink(outside, at / "inner" / "out");
         }},
        {"a FIFO", false,
         [fifo](const fs::path& at, const fs::path&, size_t) {
             fs::create_directories(at.parent_path());
             fifo(at);
         }},
        {"a link to a file outside", false,
         [](const fs::path& at, const fs::path& outside, size_t) {
             fs::create_directories(at.parent_path());
             // The link points at a name make_outside creates. Creating a link does not check that
             // its target exists.
             fs::create_symlink(outside / "file", at);
         }},
        {"a link to a FIFO outside", false,
         [](const fs::path& at, const fs::path& outside, size_t) {
             fs::create_directories(at.parent_path());
             fs::create_symlink(outside / "fifo", at);
         }},
        {"a link to a folder outside", false,
         [](const fs::path& at, const fs::path& outside, size_t) {
             fs::create_directories(at.parent_path());
             fs::create_directory_symlink(outside, at);
         }},
        {"a folder chain deeper than the descriptor limit", true,
         [](const fs::path& at, const fs::path&, size_t depth) { make_folder_chain(at, depth); }},
    };
    return kinds;
}

void make_outside(const std::filesystem::path& outside) {
    write_file(outside / "file", "theirs");
    if (::mkfifo((outside / "fifo").c_str(), 0644) != 0) throw std::runtime_error("making " + outside.string() + "/fifo");
}

void make_folder_chain(const std::filesystem::path& top, size_t depth) {
    std::filesystem::create_directories(top);
    // Each level is made and opened relative to its parent's descriptor, so no full path is ever
    // spelled out, however deep the chain.
    int cur = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) throw std::runtime_error("opening " + top.string());
    for (size_t i = 0; i < depth; ++i) {
        int next = -1;
        if (::mkdirat(cur, "d", 0755) == 0) next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(cur);
        if (next < 0) throw std::runtime_error("making the folder chain below " + top.string());
        cur = next;
    }
    ::close(cur);
}

bool ends_within(std::chrono::seconds limit, const std::function<void()>& fn,
                 const std::vector<std::filesystem::path>& fifos) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread runner([&] {
        try {
            fn();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "it threw: " << e.what();
        }
        ended.set_value();
    });
    // A timeout leaves the runner going, still holding references to this frame, so it must be
    // joined before returning.
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time) {
        for (const auto& f : fifos) {
            // On Linux, opening a FIFO read-write does not block; the descriptor's only job is to
            // release a waiting open, so it is closed at once.
            int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    runner.join();
    return in_time;
}

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool changed =
            std::any_of(env.begin(), env.end(), [&](const std::string& c) { return name_of(c) == name_of(entry); });
        if (!changed) out.push_back(std::move(entry));
    }
    for (const auto& c : env) {
        // Only entries with '=' are added back, so a bare name stays removed. Example: {"A=1","B"}
        // sets A to 1, drops B and keeps everything else.
        if (c.find('=') != std::string::npos) out.push_back(c);
    }
    return out;
}

namespace {

RunResult run_until(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies onto descriptors 1 and 2 do
    // not carry the flag.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // argv is copied because exec takes mutable char pointers, and these must outlive the spawn
    // call.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid;
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), env.empty() ? environ : cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write ends lets the reads below see end of file once every holder in
    // the child closes its own.
    close(out[1]);
    close(err[1]);
    RunResult r;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        r.err = "spawn failed";
        return r;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    bool killed = false;
    while (open_fds > 0) {
        int wait_ms = -1;
        // With a pending deadline, poll waits at most the time left and at most a second. After
        // the kill, or with no deadline, it waits indefinitely.
        if (deadline && !killed) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // SIGKILL is sent once. Reading then continues until both pipes close, so output
            // written before the kill is kept.
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = int(std::min<long long>(left.count(), 1000));
            }
        }
        if (poll(fds, 2, wait_ms) == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // End of file or a read error closes that pipe; its fd becomes -1, which poll ignores.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, n);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal death is reported shell-style as 128 plus the signal number: 137 after SIGKILL.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) r.err += "(killed: still running after the limit)";
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
    return run_until(argv, cwd, env, std::nullopt);
}

RunResult run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return run_until(argv, "", {}, std::chrono::steady_clock::now() + limit);
}

Inode inode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino};
}

bool process_gone(pid_t pid) {
    auto gone = [&] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        size_t paren = stat.rfind(')');
        // Unlike process_ended, an unreadable stat file or state Z counts as gone; other state
        // letters do not.
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (gone()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return gone();
}

pid_t ended_process_id() {
    pid_t pid = ::fork();
    // The child leaves through _exit, skipping atexit handlers and the stdio buffers copied from
    // the test process.
    if (pid == 0) ::_exit(0);
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void make_zip(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
    make_zips({{out, entries}});
}

void make_zips(const std::vector<std::pair<std::filesystem::path, ZipEntries>>& archives) {
    if (archives.empty()) return;
    launcher_lib::json::Value list = launcher_lib::json::Value::array();
    for (const auto& [out, entries] : archives) {
        launcher_lib::json::Value items = launcher_lib::json::Value::array();
        for (const auto& [name, data] : entries) items.push_back(launcher_lib::json::Value::array({name, data}));
        list.push_back(launcher_lib::json::Value::array({out.string(), std::move(items)}));
    }
    // The spec is written beside the first archive, so that archive's folder must exist.
    std::filesystem::path spec = archives.front().first.string() + ".entries.json";
    write_file(spec, launcher_lib::json::dump(list));
    // A bare ZipInfo stores each name exactly as given; the data is UTF-8-encoded and
    // Deflate-compressed.
    const char* script = R"(
import json, sys, zipfile
for out, entries in json.load(open(sys.argv[1])):
    with zipfile.ZipFile(out, 'w') as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data.encode(), compress_type=zipfile.ZIP_DEFLATED)
)";
    auto made = run({"python3", "-c", script, spec.string()});
    std::filesystem::remove(spec);
    // ASSERT_EQ here returns only from make_zips, not from the calling test.
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

void make_raw_zip(const std::filesystem::path& out, const std::vector<RawEntry>& entries) {
    std::string local, central;
    // Appends v little-endian in the given number of bytes: put(s, 0x0102, 2) appends 0x02, then
    // 0x01.
    auto put = [](std::string& to, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) to.push_back(char((v >> (8 * i)) & 0xFF));
    };
    for (const RawEntry& e : entries) {
        const std::string data(e.size, 'x');
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
        const uint64_t offset = local.size();
        // Local header: version needed 20, then zero flags, method 0 (stored), time and date. Both
        // sizes are equal because nothing is compressed.
        put(local, 0x04034b50, 4);
        put(local, 20, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0, 2);
        put(local, crc, 4), put(local, data.size(), 4), put(local, data.size(), 4);
        put(local, e.name.size(), 2), put(local, 0, 2);
        local += e.name + data;
        std::string extra;
        // ZIP64 extended information field: header id 1, data size 8, then the declared 64-bit
        // uncompressed size.
        if (e.declared) put(extra, 1, 2), put(extra, 8, 2), put(extra, *e.declared, 8);
        put(central, 0x02014b50, 4);
        put(central, 45, 2), put(central, 45, 2), put(central, 0, 2), put(central, 0, 2);
        put(central, 0, 2), put(central, 0, 2);
        // 0xFFFFFFFF tells a reader to take the uncompressed size from the ZIP64 field; the
        // compressed size stays the true one.
        put(central, crc, 4), put(central, data.size(), 4), put(central, e.declared ? 0xFFFFFFFF : data.size(), 4);
        put(central, e.name.size(), 2), put(central, extra.size(), 2), put(central, 0, 2);
        put(central, 0, 2), put(central, 0, 2), put(central, 0, 4), put(central, offset, 4);
        central += e.name + extra;
    }
    std::string end;
    // End of central directory: both disk numbers zero, then the entry counts, the directory's
    // size, and its offset, right after all local data.
    put(end, 0x06054b50, 4), put(end, 0, 2), put(end, 0, 2);
    put(end, entries.size(), 2), put(end, entries.size(), 2);
    put(end, central.size(), 4), put(end, local.size(), 4), put(end, 0, 2);
    write_file(out, local + central + end);
}

std::vector<RawEntry> raw_entries(const std::string& prefix, const std::string& suffix, size_t n, size_t size) {
    std::vector<RawEntry> out;
    // Example: prefix "e", suffix ".txt" and n 3 give e0.txt, e1.txt and e2.txt.
    for (size_t i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i) + suffix, size, std::nullopt});
    return out;
}

}  // namespace testutil

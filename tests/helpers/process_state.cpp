// Linked into every test binary: each test must leave the process as it found it, so that a binary
// passes run whole, in any order. After each test the environment, the working directory, the umask,
// the signal handlers and mask, the resource limits, the open descriptors and the processes it
// started (children, and whatever they left running: the process is its descendants' reaper, so an
// orphan becomes its child wherever it came from, and every process that carries this binary's mark
// is looked for too) are compared with what they were before it; a difference fails the test that
// made it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

bool made_by(const void* caller, const char* library) {
    Dl_info info{};
    return caller && dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, library);
}

// The wake-up eventfds GLib made (its main contexts', the worker's and the D-Bus client's, each
// made once on first use and kept for the rest of the process), told from any other by the library
// that asked for them, and known by what they are, not by their number: one GLib closed (with its
// main context) may come back as anybody's. Each is kept open under a second number of ours, so
// that its eventfd id (every eventfd shares one inode) is not given to another while it is known.
struct GlibEventfds {
    std::mutex mu;
    std::map<int, int> fds;  // GLib's number -> ours
    std::set<int> kept;      // ours
};
GlibEventfds& glib_eventfds() {
    static GlibEventfds* g = new GlibEventfds;  // GLib's threads may still make one as the process ends
    return *g;
}

bool is_glib(const void* caller) { return made_by(caller, "/libglib-2.0.so") || made_by(caller, "/libgio-2.0.so"); }

// The library the tests use that ignores SIGPIPE for the rest of the process once used, not
// something a test can take back: GLib's D-Bus client (the secret-store fixtures talk to their bus).
// (cpp-httplib's server does too, so the fake servers ignore it before the first test.) Null for any
// other caller.
const char* known_sigpipe_ignorer(const void* caller) { return is_glib(caller) ? "GLib's D-Bus client" : nullptr; }

// Whether that library ever ignored SIGPIPE: from then on it stays ignored.
// Who asked for SIGPIPE to be ignored is kept as addresses only (this may run in a forked child, where
// nothing may take a lock), looked up later by the test thread.
struct SigpipeIgnorers {
    std::array<std::atomic<const void*>, 32> callers{};
    std::atomic<size_t> count{0};
    void add(const void* caller) {
        size_t n = std::min(count.load(), callers.size());
        for (size_t i = 0; i < n; ++i) {
            if (callers[i].load() == caller) return;
        }
        size_t at = count.fetch_add(1);
        if (at < callers.size()) callers[at].store(caller);
    }
    const char* any_known() const {
        size_t n = std::min(count.load(), callers.size());
        for (size_t i = 0; i < n; ++i) {
            if (const char* who = known_sigpipe_ignorer(callers[i].load())) return who;
        }
        return nullptr;
    }
};
SigpipeIgnorers sigpipe_ignorers;
const char* sigpipe_ignored_by = nullptr;
// Ignored before the first test (inherited, or by a program that serves): then it is simply compared.
int sigpipe_ignored_before_the_first_test = -1;  // the first known library that did; read and set by the test thread

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using EventfdFn = int (*)(unsigned int, int);
using SignalFn = sighandler_t (*)(int, sighandler_t);
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using ForkFn = pid_t (*)();
using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                        char* const[], char* const[]);
using SystemFn = int (*)(const char*);
using PopenFn = FILE* (*)(const char*, const char*);
using PcloseFn = int (*)(FILE*);

// Looked up before the first test, never later: a forked child must not need the dynamic loader.
struct Real {
    EventfdFn eventfd = real<EventfdFn>("eventfd");
    SignalFn signal = real<SignalFn>("signal");
    SigactionFn sigaction = real<SigactionFn>("sigaction");
    ForkFn fork = real<ForkFn>("fork");
    SpawnFn posix_spawn = real<SpawnFn>("posix_spawn");
    SpawnFn posix_spawnp = real<SpawnFn>("posix_spawnp");
    SystemFn system = real<SystemFn>("system");
    PopenFn popen = real<PopenFn>("popen");
    PcloseFn pclose = real<PcloseFn>("pclose");
};
const Real& reals() {
    static const Real r;
    return r;
}

// The processes this one started itself, so that an orphan that ended as its child (one it never
// started) is told apart and reaped, while its own children stay for their owners to reap.
struct Started {
    std::mutex mu;
    std::set<pid_t> pids;
    std::atomic<int> starting{0};
    std::atomic<unsigned> starts{0};
};
Started* started_now = new Started;  // never destroyed: the reaper thread may look until the process ends
Started& started() { return *started_now; }

template <typename Start>
pid_t note_start(Start start) {
    auto& s = started();
    s.starting.fetch_add(1);
    s.starts.fetch_add(1);
    pid_t pid = start();
    if (pid > 0) {
        std::lock_guard lk(s.mu);
        s.pids.insert(pid);
    }
    if (pid == 0) {
        // A forked child starts afresh: its copy of the lock may have been held by another thread.
        started_now = new Started;
    } else {
        s.starting.fetch_sub(1);
    }
    return pid;
}

}  // namespace

// Every eventfd of the process passes here (this binary's definition comes before the C library's).
extern "C" int eventfd(unsigned int initval, int flags) {
    int fd = reals().eventfd(initval, flags);
    if (fd >= 0 && is_glib(__builtin_return_address(0))) {
        int kept = fcntl(fd, F_DUPFD_CLOEXEC, 256);
        auto& g = glib_eventfds();
        std::lock_guard lk(g.mu);
        if (auto old = g.fds.find(fd); old != g.fds.end()) {
            close(old->second);
            g.kept.erase(old->second);
        }
        g.fds[fd] = kept;
        if (kept >= 0) g.kept.insert(kept);
    }
    return fd;
}

extern "C" sighandler_t signal(int sig, sighandler_t handler) {
    if (sig == SIGPIPE && handler == SIG_IGN) sigpipe_ignorers.add(__builtin_return_address(0));
    return reals().signal(sig, handler);
}

extern "C" int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    if (sig == SIGPIPE && act && !(act->sa_flags & SA_SIGINFO) && act->sa_handler == SIG_IGN) {
        sigpipe_ignorers.add(__builtin_return_address(0));
    }
    return reals().sigaction(sig, act, old);
}

extern "C" pid_t fork() {
    return note_start([] { return reals().fork(); });
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    int rc = 0;
    pid_t got = -1;
    note_start([&] {
        rc = reals().posix_spawn(&got, path, fa, attr, argv, envp);
        return rc == 0 ? got : -1;
    });
    if (rc == 0 && pid) *pid = got;
    return rc;
}

// The C library starts these children on its own and waits for them by number: while any runs, no
// orphan is reaped (it could be one of them).
extern "C" int system(const char* command) {
    auto& s = started();
    s.starting.fetch_add(1);
    s.starts.fetch_add(1);
    int rc = reals().system(command);
    s.starting.fetch_sub(1);
    return rc;
}

extern "C" FILE* popen(const char* command, const char* mode) {
    auto& s = started();
    s.starting.fetch_add(1);
    s.starts.fetch_add(1);
    FILE* f = reals().popen(command, mode);
    if (!f) s.starting.fetch_sub(1);
    return f;
}

extern "C" int pclose(FILE* f) {
    int rc = reals().pclose(f);
    started().starting.fetch_sub(1);
    return rc;
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    int rc = 0;
    pid_t got = -1;
    note_start([&] {
        rc = reals().posix_spawnp(&got, file, fa, attr, argv, envp);
        return rc == 0 ? got : -1;
    });
    if (rc == 0 && pid) *pid = got;
    return rc;
}

namespace {

// Held while this file's own code reads /proc, so that the reaper's descriptors never show in a list.
std::mutex& proc_reading() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The children of every thread of this process, with their state letter ("Z" for ended, unreaped).
std::vector<std::pair<pid_t, char>> children_now() {
    std::vector<std::pair<pid_t, char>> out;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream list(std::string("/proc/self/task/") + t->d_name + "/children");
        for (pid_t pid; list >> pid;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            out.emplace_back(pid, close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?');
        }
    }
    closedir(tasks);
    return out;
}

// Orphans of what the tests start end up as this process's children: those that ended are reaped
// here at once (nobody else knows them); those still running stay and fail the test that left them.
void reap_orphans() {
    auto& s = started();
    const unsigned starts = s.starts.load();
    std::vector<std::pair<pid_t, char>> children;
    {
        std::lock_guard quiet(proc_reading());
        children = children_now();
    }
    std::lock_guard lk(s.mu);
    // A process being started now may not be in the list of started ones yet.
    if (s.starting.load() != 0 || s.starts.load() != starts) return;
    std::set<pid_t> present;
    for (auto [pid, state] : children) {
        present.insert(pid);
        if (state == 'Z' && !s.pids.contains(pid)) waitpid(pid, nullptr, WNOHANG);
    }
    std::erase_if(s.pids, [&](pid_t pid) { return !present.contains(pid); });
}

void start_reaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([] {
        for (;;) {
            reap_orphans();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
}

// Set in this process before the first test and inherited by everything it starts, so a process a
// child left behind is found wherever it was moved in the process tree.
constexpr const char* kMarkName = "NUVRA_TEST_PROCESS_MARK";
const std::string& mark() {
    static const std::string m = [] {
        std::string value = "nuvra-test-" + std::to_string(getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        setenv(kMarkName, value.c_str(), 1);
        return std::string(kMarkName) + "=" + value;
    }();
    return m;
}

// The kernel's flag for the C library's own return trampoline: set by every sigaction, not a change.
constexpr int kRestorer = 0x04000000;

struct Snapshot {
    std::vector<std::string> env;
    std::string cwd;
    std::string umask;
    std::vector<std::string> signals;  // one line per signal with a handler other than the default
    std::string mask;
    std::vector<std::string> limits;
    std::vector<std::string> fds;       // "fd N: target"
    std::vector<std::string> children;  // "pid P (name)", of every thread, ended-but-unreaped ones too
    std::vector<std::string> marked;    // "pid P (name), started from this process": any running process with the mark
    bool sigpipe_ignored = false;

    static Snapshot take() {
        Snapshot s;
        if (sigpipe_ignored_before_the_first_test < 0) {
            struct sigaction pipe {};
            sigaction(SIGPIPE, nullptr, &pipe);
            sigpipe_ignored_before_the_first_test = !(pipe.sa_flags & SA_SIGINFO) && pipe.sa_handler == SIG_IGN;
        }
        for (char** e = environ; e && *e; ++e) s.env.emplace_back(*e);
        std::sort(s.env.begin(), s.env.end());
        char buf[PATH_MAX];
        s.cwd = getcwd(buf, sizeof buf) ? buf : "(unknown)";
        {
            std::ifstream status("/proc/self/status");  // closed before the descriptors are listed
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("Umask:")) s.umask = line.substr(6);
            }
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa {};
            if (sigaction(sig, nullptr, &sa) != 0) continue;
            void* handler = (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(sa.sa_sigaction)
                                                         : reinterpret_cast<void*>(sa.sa_handler);
            if (handler == reinterpret_cast<void*>(SIG_DFL)) continue;
            // SIGPIPE ignored by one of the libraries that do so for the rest of the process is let
            // through and told (OnTestEnd); SIGPIPE ignored by anyone else, or any other handler, is
            // compared.
            if (sig == SIGPIPE && handler == reinterpret_cast<void*>(SIG_IGN) && !sigpipe_ignored_before_the_first_test) {
                if (!sigpipe_ignored_by) sigpipe_ignored_by = sigpipe_ignorers.any_known();
                if (sigpipe_ignored_by) {
                    s.sigpipe_ignored = true;
                    continue;
                }
            }
            std::ostringstream line;
            line << "signal " << sig << " (" << (sigabbrev_np(sig) ? sigabbrev_np(sig) : "?") << "): handler "
                 << handler << ", flags " << std::hex << (sa.sa_flags & ~kRestorer);
            s.signals.push_back(line.str());
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&blocked, sig) == 1) s.mask += std::to_string(sig) + " ";
        }
        for (int r : {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_CORE, RLIMIT_AS, RLIMIT_STACK}) {
            struct rlimit l {};
            getrlimit(r, &l);
            s.limits.push_back(std::to_string(r) + ": " + std::to_string(l.rlim_cur) + "/" + std::to_string(l.rlim_max));
        }
        s.fds = open_descriptors();
        s.children = child_processes();
        s.marked = marked_processes();
        return s;
    }

    // What another test could trip over: what is left behind may still be on its way out (a reader
    // thread closing its pipe, a child being reaped), so those are looked at again until they match.
    bool leftovers_match(const Snapshot& before) const {
        return fds == before.fds && children == before.children && marked == before.marked;
    }

  private:
    static std::vector<std::string> open_descriptors() {
        std::lock_guard quiet(proc_reading());
        forget_closed_glib_eventfds();
        std::vector<std::string> out;
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return out;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            std::string text = n < 0 ? "?" : std::string(target, size_t(n));
            if (exempt_descriptor(std::atoi(e->d_name), text)) continue;
            out.push_back("fd " + std::string(e->d_name) + ": " + text);
        }
        closedir(dir);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Opened once for the rest of the process by a library, never per use: GLib's wake-up eventfds
    // (and this file's second hold on them).
    static bool exempt_descriptor(int fd, const std::string& target) {
        if (target != "anon_inode:[eventfd]") return false;
        auto& g = glib_eventfds();
        std::lock_guard lk(g.mu);
        return g.fds.contains(fd) || g.kept.contains(fd);
    }

    // The eventfd's id, or -1 when `fd` is none (or the kernel does not say).
    static long eventfd_id(int fd) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("eventfd-id:")) return std::atol(line.c_str() + 11);
        }
        return -1;
    }

    // A number GLib closed is forgotten, whatever it holds now.
    static void forget_closed_glib_eventfds() {
        auto& g = glib_eventfds();
        std::lock_guard lk(g.mu);
        for (auto it = g.fds.begin(); it != g.fds.end();) {
            long ours = it->second >= 0 ? eventfd_id(it->second) : -1;
            if (ours >= 0 && eventfd_id(it->first) == ours) {
                ++it;
                continue;
            }
            if (it->second >= 0) {
                close(it->second);
                g.kept.erase(it->second);
            }
            it = g.fds.erase(it);
        }
    }

    // Running processes other than this one that carry its mark: children and what they started,
    // also once those were moved to another parent (a child that ended leaving its own running).
    static std::vector<std::string> marked_processes() {
        std::vector<std::string> out;
        DIR* proc = opendir("/proc");
        if (!proc) return out;
        const std::string self = std::to_string(getpid());
        const std::string& want = mark();
        while (dirent* p = readdir(proc)) {
            if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) continue;
            const std::string dir = std::string("/proc/") + p->d_name;
            std::ifstream env(dir + "/environ", std::ios::binary);
            bool marked = false;
            for (std::string var; !marked && std::getline(env, var, '\0');) marked = var == want;
            if (!marked) continue;
            std::ifstream comm(dir + "/comm");
            std::string name;
            std::getline(comm, name);
            out.push_back("pid " + std::string(p->d_name) + " (" + name + "), started from this process");
        }
        closedir(proc);
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> child_processes() {
        std::vector<std::string> out;
        DIR* tasks = opendir("/proc/self/task");
        if (!tasks) return out;
        while (dirent* t = readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + t->d_name + "/children");
            for (std::string pid; list >> pid;) {
                std::ifstream comm("/proc/" + pid + "/comm");
                std::string name;
                std::getline(comm, name);
                out.push_back("pid " + pid + " (" + name + ")");
            }
        }
        closedir(tasks);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// What is in `after` and not in `before` ("+ ..."), and the other way round ("- ...").
std::string changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::string out;
    for (const auto& a : after) {
        if (std::find(before.begin(), before.end(), a) == before.end()) out += "\n  + " + a;
    }
    for (const auto& b : before) {
        if (std::find(after.begin(), after.end(), b) == after.end()) out += "\n  - " + b;
    }
    return out;
}

// How long descriptors and children may take to go after a test: 10 s, or NUVRA_LEFTOVER_WAIT_MS.
std::chrono::milliseconds leftover_wait() {
    const char* ms = std::getenv("NUVRA_LEFTOVER_WAIT_MS");
    return std::chrono::milliseconds(ms && *ms ? std::atol(ms) : 10'000);
}

class ProcessStateCheck : public testing::EmptyTestEventListener {
    Snapshot before_;

    void OnTestStart(const testing::TestInfo&) override { before_ = Snapshot::take(); }

    void OnTestEnd(const testing::TestInfo&) override {
        Snapshot after = Snapshot::take();
        // Generous, as a busy machine may be slow to finish closing; only a test that leaves something
        // behind waits it out.
        for (auto deadline = std::chrono::steady_clock::now() + leftover_wait();
             !after.leftovers_match(before_) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = Snapshot::take();
        }
        if (std::string d = changes(before_.env, after.env); !d.empty()) ADD_FAILURE() << "the environment changed:" << d;
        EXPECT_EQ(before_.cwd, after.cwd) << "the working directory changed";
        EXPECT_EQ(before_.umask, after.umask) << "the umask changed";
        if (std::string d = changes(before_.signals, after.signals); !d.empty()) {
            ADD_FAILURE() << "signal handlers changed:" << d;
        }
        EXPECT_EQ(before_.mask, after.mask) << "the blocked signals changed";
        if (std::string d = changes(before_.limits, after.limits); !d.empty()) {
            ADD_FAILURE() << "resource limits changed:" << d;
        }
        if (std::string d = changes(before_.fds, after.fds); !d.empty()) {
            ADD_FAILURE() << "open descriptors changed (left open, or closed under their owner):" << d;
        }
        if (std::string d = changes(before_.children, after.children); !d.empty()) {
            ADD_FAILURE() << "child processes changed (left running, or not reaped):" << d;
        }
        if (std::string d = changes(before_.marked, after.marked); !d.empty()) {
            ADD_FAILURE() << "processes started from this one changed (left running):" << d;
        }
        if (!before_.sigpipe_ignored && after.sigpipe_ignored) {
            std::printf(
                "[ note     ] SIGPIPE is ignored from this test on: %s ignores it for the rest of the process "
                "once it is used, so this change is not counted\n",
                sigpipe_ignored_by);
        } else if (before_.sigpipe_ignored && !after.sigpipe_ignored) {
            ADD_FAILURE() << "signal handlers changed: SIGPIPE is no longer ignored";
        }
    }
};

// After the result printer: end events go to listeners last one first, so a failure found here
// shows under the test that caused it.
const bool registered = [] {
    reals();
    mark();
    start_reaper();
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return true;
}();

}  // namespace

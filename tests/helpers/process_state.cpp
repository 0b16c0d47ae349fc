// Linked into every test binary: each test must leave the process as it found it, so that a binary
// passes run whole, in any order. After each test the environment, the working directory, the umask,
// the signal handlers and mask, the resource limits, the open descriptors and the processes it
// started (children, and whatever they left running: every process that carries this binary's mark)
// are compared with what they were before it; a difference fails the test that made it.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The wake-up eventfds GLib made (its main contexts', the worker's and the D-Bus client's, each
// made once on first use and kept for the rest of the process), told from any other by the library
// that asked for them.
struct GlibEventfds {
    std::mutex mu;
    std::set<int> fds;
};
GlibEventfds& glib_eventfds() {
    static GlibEventfds* g = new GlibEventfds;  // GLib's threads may still make one as the process ends
    return *g;
}

bool made_by_glib(const void* caller) {
    Dl_info info{};
    return caller && dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "/libglib-2.0.so");
}

}  // namespace

// Every eventfd of the process passes here (this binary's definition comes before the C library's).
extern "C" int eventfd(unsigned int initval, int flags) {
    using Real = int (*)(unsigned int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "eventfd"));
    int fd = real(initval, flags);
    if (fd >= 0 && made_by_glib(__builtin_return_address(0))) {
        auto& g = glib_eventfds();
        std::lock_guard lk(g.mu);
        g.fds.insert(fd);
    }
    return fd;
}

namespace {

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
            // GLib's D-Bus client ignores SIGPIPE for the rest of the process once it is used (the
            // secret-store fixtures talk to their bus): not something a test can take back, so that
            // one change is let through and told (OnTestEnd); any other SIGPIPE handler is compared.
            if (sig == SIGPIPE && handler == reinterpret_cast<void*>(SIG_IGN)) {
                s.sigpipe_ignored = true;
                continue;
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

    // Opened once for the rest of the process by a library, never per use: GLib's wake-up eventfds.
    static bool exempt_descriptor(int fd, const std::string& target) {
        if (target != "anon_inode:[eventfd]") return false;
        auto& g = glib_eventfds();
        std::lock_guard lk(g.mu);
        return g.fds.contains(fd);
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
                "[ note     ] SIGPIPE is ignored from this test on: GLib's D-Bus client ignores it for the "
                "rest of the process once it is used, so this change is not counted\n");
        } else if (before_.sigpipe_ignored && !after.sigpipe_ignored) {
            ADD_FAILURE() << "signal handlers changed: SIGPIPE is no longer ignored";
        }
    }
};

// After the result printer: end events go to listeners last one first, so a failure found here
// shows under the test that caused it.
const bool registered = [] {
    mark();
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return true;
}();

}  // namespace

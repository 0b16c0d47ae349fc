// Linked into every test binary: each test must leave the process as it found it, so that a binary
// passes run whole, in any order. After each test the environment, the working directory, the umask,
// the signal handlers and mask, the resource limits, the open descriptors and the processes it
// started (children, and whatever they left running: those end up with the tests' keeper, below, and
// every process that carries this binary's mark is looked for too) are compared with what they were
// before it; a difference fails the test that made it. A process that an earlier test started, seen
// to come or go later, is told with the name of that test instead of failing the one that runs.
//
// The keeper: as the binary loads, it forks; the parent reaps what the tests leave and the child runs
// the tests. The parent is the reaper of every process the tests start, so an orphan ends up as its
// child wherever it came from; it reaps each one that ends at once (nobody else knows it) and leaves
// with the tests' own status. The tests' process reaps nothing itself: a test's wait for a child it
// started, however it started it, always finds it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// Looked up before the first test, never later: a forked child must not need the dynamic loader.
struct Real {
    EventfdFn eventfd = real<EventfdFn>("eventfd");
    SignalFn signal = real<SignalFn>("signal");
    SigactionFn sigaction = real<SigactionFn>("sigaction");
};
const Real& reals() {
    static const Real r;
    return r;
}

// ---- the keeper ----

// The process that reaps what the tests leave (0: none could be made, and orphans go to the system).
pid_t keeper = 0;
pid_t tests_process = 0;  // in the keeper

void forward_to_tests(int sig) { kill(tests_process, sig); }

// Runs before every other initialiser of the binary, while it has one thread.
__attribute__((constructor(101))) void start_keeper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
    const pid_t parent = getpid();
    const pid_t tests = fork();
    if (tests < 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        return;
    }
    if (tests == 0) {
        // The tests end with the keeper, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        keeper = parent;
        return;
    }
    tests_process = tests;
    struct sigaction forward {};
    forward.sa_handler = forward_to_tests;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &forward, nullptr);
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) _exit(1);
        if (pid != tests) continue;  // an orphan of the tests' that ended
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        signal(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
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

namespace {

// When a process started, in clock ticks since boot (0 when it cannot be told): the clock the
// kernel keeps each process's start on.
unsigned long long start_of(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return std::strtoull(field.c_str(), nullptr, 10);  // the 22nd field, the 20th after the name
}

unsigned long long ticks_now() {
    struct timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = sysconf(_SC_CLK_TCK);
    return (unsigned long long)now.tv_sec * hz + (unsigned long long)now.tv_nsec / (1'000'000'000 / hz);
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
    std::vector<std::string> children;  // "pid P (name)", of every thread, ended-but-unreaped ones too, and
                                        // what ended up with the keeper
    std::vector<std::string> marked;    // "pid P (name), started from this process": any running process with the mark
    std::map<std::string, unsigned long long> started;  // each listed process's start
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
        s.children = child_processes(s.started);
        s.marked = marked_processes(s.started);
        return s;
    }

  private:
    static std::vector<std::string> open_descriptors() {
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
    static std::vector<std::string> marked_processes(std::map<std::string, unsigned long long>& started) {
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
            started[out.back()] = start_of(p->d_name);
        }
        closedir(proc);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The children of every thread of this process, and of the keeper (this process aside).
    static std::vector<std::string> child_processes(std::map<std::string, unsigned long long>& started) {
        std::vector<std::string> out;
        auto add_children_of = [&](const std::string& process) {
            DIR* tasks = opendir(("/proc/" + process + "/task").c_str());
            if (!tasks) return;
            while (dirent* t = readdir(tasks)) {
                if (t->d_name[0] == '.') continue;
                std::ifstream list("/proc/" + process + "/task/" + t->d_name + "/children");
                for (std::string pid; list >> pid;) {
                    if (pid == std::to_string(getpid())) continue;
                    std::ifstream comm("/proc/" + pid + "/comm");
                    std::string name;
                    std::getline(comm, name);
                    out.push_back("pid " + pid + " (" + name + ")");
                    started[out.back()] = start_of(pid);
                }
            }
            closedir(tasks);
        };
        add_children_of("self");
        if (keeper > 0) add_children_of(std::to_string(keeper));
        std::sort(out.begin(), out.end());
        return out;
    }
};

// What is in `after` and not in `before` ("+ ..."), and the other way round ("- ..."): the changes
// counted against the test that runs, and apart from them (told with the test they come from) those
// that `earlier` answers an earlier test for.
struct Changes {
    std::string counted;
    std::string noted;
};
Changes changes(const std::vector<std::string>& before, const std::vector<std::string>& after,
                const std::function<std::optional<std::string>(const std::string& item, bool added)>& earlier = {}) {
    Changes out;
    auto add = [&](const std::string& item, bool added) {
        const std::string line = std::string("\n  ") + (added ? "+ " : "- ") + item;
        auto from = earlier ? earlier(item, added) : std::nullopt;
        if (from) {
            out.noted += line + ", from " + *from;
        } else {
            out.counted += line;
        }
    };
    for (const auto& a : after) {
        if (std::find(before.begin(), before.end(), a) == before.end()) add(a, true);
    }
    for (const auto& b : before) {
        if (std::find(after.begin(), after.end(), b) == after.end()) add(b, false);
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
    unsigned long long begin_ = 0;
    // The tests run so far, with when each began and ended (clock ticks since boot).
    struct Span {
        std::string test;
        unsigned long long begin, end;
    };
    std::vector<Span> spans_;
    // Descriptors a test was failed for leaving open, by the test.
    std::map<std::string, std::string> left_open_by_;

    static std::string name_of(const testing::TestInfo& t) { return std::string(t.test_suite_name()) + "." + t.name(); }

    // The test during which a process that started at `tick` started, when that was before this test.
    std::optional<std::string> earlier_test(unsigned long long tick) const {
        if (tick == 0 || tick >= begin_) return std::nullopt;
        for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
            if (it->begin <= tick) return it->test;
        }
        return std::string("before the first test");
    }

    void OnTestStart(const testing::TestInfo&) override {
        before_ = Snapshot::take();
        begin_ = ticks_now();
    }

    void OnTestEnd(const testing::TestInfo& info) override {
        const std::string test = name_of(info);
        Snapshot after;
        // A process an earlier test started is told with that test's name; a descriptor an earlier test
        // was failed for leaving open may be closed by whatever it belonged to.
        auto process_from = [&](const std::string& item, bool added) {
            const auto& seen = added ? after.started : before_.started;
            auto it = seen.find(item);
            return it == seen.end() ? std::nullopt : earlier_test(it->second);
        };
        auto descriptor_from = [&](const std::string& item, bool added) -> std::optional<std::string> {
            auto it = left_open_by_.find(item);
            if (added || it == left_open_by_.end()) return std::nullopt;
            return it->second;
        };
        Changes fds, children, marked;
        auto look = [&] {
            after = Snapshot::take();
            fds = changes(before_.fds, after.fds, descriptor_from);
            children = changes(before_.children, after.children, process_from);
            marked = changes(before_.marked, after.marked, process_from);
            return fds.counted.empty() && children.counted.empty() && marked.counted.empty();
        };
        // What is left behind may still be on its way out (a reader thread closing its pipe, a child
        // being reaped): looked at again until it is gone. Generous, as a busy machine may be slow to
        // finish closing; only a test that leaves something behind waits it out.
        for (auto deadline = std::chrono::steady_clock::now() + leftover_wait();
             !look() && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        spans_.push_back({test, begin_, ticks_now()});
        for (const auto& a : after.fds) {
            if (std::find(before_.fds.begin(), before_.fds.end(), a) == before_.fds.end()) left_open_by_[a] = test;
        }

        if (std::string d = changes(before_.env, after.env).counted; !d.empty())
            ADD_FAILURE() << "the environment changed:" << d;
        EXPECT_EQ(before_.cwd, after.cwd) << "the working directory changed";
        EXPECT_EQ(before_.umask, after.umask) << "the umask changed";
        if (std::string d = changes(before_.signals, after.signals).counted; !d.empty()) {
            ADD_FAILURE() << "signal handlers changed:" << d;
        }
        EXPECT_EQ(before_.mask, after.mask) << "the blocked signals changed";
        if (std::string d = changes(before_.limits, after.limits).counted; !d.empty()) {
            ADD_FAILURE() << "resource limits changed:" << d;
        }
        if (!fds.counted.empty()) {
            ADD_FAILURE() << "open descriptors changed (left open, or closed under their owner):" << fds.counted;
        }
        if (!children.counted.empty()) {
            ADD_FAILURE() << "child processes changed (left running, or not reaped):" << children.counted;
        }
        if (!marked.counted.empty()) {
            ADD_FAILURE() << "processes started from this one changed (left running):" << marked.counted;
        }
        for (const std::string* noted : {&fds.noted, &children.noted, &marked.noted}) {
            if (!noted->empty()) {
                std::printf("[ note     ] left by an earlier test, changed during this one, not counted:%s\n",
                            noted->c_str());
            }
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
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return true;
}();

}  // namespace

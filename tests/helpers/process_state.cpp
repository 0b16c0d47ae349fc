// Linked into every test binary: each test must leave the process as it found it, so that a binary
// passes run whole, in any order. After each test the environment, the working directory, the umask,
// the signal handlers and mask, and the resource limits are compared with what they were before it;
// a difference fails the test that made it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The kernel's flag for the C library's own return trampoline: set by every sigaction, not a change.
constexpr int kRestorer = 0x04000000;

struct Snapshot {
    std::vector<std::string> env;
    std::string cwd;
    std::string umask;
    std::vector<std::string> signals;  // one line per signal with a handler other than the default
    std::string mask;
    std::vector<std::string> limits;

    static Snapshot take() {
        Snapshot s;
        for (char** e = environ; e && *e; ++e) s.env.emplace_back(*e);
        std::sort(s.env.begin(), s.env.end());
        char buf[PATH_MAX];
        s.cwd = getcwd(buf, sizeof buf) ? buf : "(unknown)";
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Umask:")) s.umask = line.substr(6);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa {};
            if (sigaction(sig, nullptr, &sa) != 0) continue;
            void* handler = (sa.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(sa.sa_sigaction)
                                                         : reinterpret_cast<void*>(sa.sa_handler);
            if (handler == reinterpret_cast<void*>(SIG_DFL)) continue;
            // GLib's D-Bus client ignores SIGPIPE for the rest of the process once it is used (the
            // secret-store fixtures talk to their bus): not something a test can take back.
            if (sig == SIGPIPE && handler == reinterpret_cast<void*>(SIG_IGN)) continue;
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
        return s;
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

class ProcessStateCheck : public testing::EmptyTestEventListener {
    Snapshot before_;

    void OnTestStart(const testing::TestInfo&) override { before_ = Snapshot::take(); }

    void OnTestEnd(const testing::TestInfo&) override {
        Snapshot after = Snapshot::take();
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
    }
};

// After the result printer: end events go to listeners last one first, so a failure found here
// shows under the test that caused it.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return true;
}();

}  // namespace

// A test program whose tests leave the process changed on purpose: the per-test process check linked
// into it must fail each of them, and only them (test_leftovers runs it).
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A child that lasts until this program ends, holding no descriptor of ours.
pid_t child_until_we_end() {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
    }
    return pid;
}

}  // namespace

TEST(Leaky, LeavesNothing) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t pid = child_until_we_end();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST(Leaky, LeavesADescriptorOpen) { ASSERT_GE(open("/dev/null", O_RDONLY | O_CLOEXEC), 0); }

TEST(Leaky, LeavesAChildRunning) { ASSERT_GT(child_until_we_end(), 0); }

TEST(Leaky, LeavesAChildUnreaped) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    // Ended, but nobody waits for it.
    ASSERT_EQ(waitid(P_PID, pid, nullptr, WEXITED | WNOWAIT), 0);
}

TEST(Leaky, LeavesAnEventfdOpen) { ASSERT_GE(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), 0); }

std::set<int> eventfds() {
    std::set<int> out;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[eventfd]") {
            out.insert(std::atoi(e->d_name));
        }
    }
    closedir(dir);
    return out;
}

// An eventfd of the test's own under the number GLib's wake-up descriptor had (GLib closed it with
// its main context).
TEST(Leaky, LeavesAnEventfdOpenWhereGlibHadOne) {
    const std::set<int> before = eventfds();
    GMainContext* context = g_main_context_new();
    int glib_fd = -1;
    for (int fd : eventfds()) {
        if (!before.contains(fd)) glib_fd = fd;
    }
    g_main_context_unref(context);
    ASSERT_GE(glib_fd, 0);
    ASSERT_EQ(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), glib_fd);
}

// GLib's own wake-up descriptor, made and closed within the test: nothing is left.
TEST(Leaky, LeavesAGlibMainContextFreed) { g_main_context_unref(g_main_context_new()); }

// A child that starts `argv` and ends once it runs (the pipe closes with the exec), leaving it to
// run on without its parent; the child is reaped.
void grandchild(std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0) _exit(1);
        if (fork() == 0) {
            int null = open("/dev/null", O_RDWR);  // holds none of this program's output
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(started[1]);
        char c;
        while (read(started[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

// Runs until this program ends.
std::string watch_us() { return "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 0.05; done"; }

// What the child started runs on (until this program ends), moved to another parent.
TEST(Leaky, LeavesAGrandchildRunning) { grandchild({"/bin/sh", "-c", watch_us()}); }

// The same with nothing of this program's environment, or without its mark.
TEST(Leaky, LeavesAGrandchildRunningWithNoEnvironment) { grandchild({"env", "-i", "/bin/sh", "-c", watch_us()}); }
TEST(Leaky, LeavesAGrandchildRunningWithoutTheMark) {
    grandchild({"env", "-u", "NUVRA_TEST_PROCESS_MARK", "/bin/sh", "-c", watch_us()});
}

// What the child started ends after it, before the test does: nothing is left.
void grandchild_that_ends() {
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    // The grandchild holds the write end until it ends (a moment after its parent).
    const std::string script = "sleep 0.2; exec 3>&-";
    pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            dup2(done[1], 3);
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(done[1]);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    close(done[0]);
}
TEST(Leaky, LeavesAGrandchildThatEnded) { grandchild_that_ends(); }

// Children the process check never saw start are the test's own to wait for: none is taken from it.
TEST(Leaky, WaitsForItsVforkChild) {
    pid_t pid = vfork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitid(P_PID, pid, nullptr, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST(Leaky, WaitsForItsCloneChild) {
    long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) syscall(SYS_exit, 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitid(P_PID, pid_t(pid), nullptr, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(waitpid(pid_t(pid), nullptr, 0), pid);
}

// A stream of a command never closed: its descriptor is left open (and its child unreaped).
TEST(Leaky, LeavesAPopenOpen) { ASSERT_NE(popen("true", "r"), nullptr); }
// And then (run after it) the same as LeavesAGrandchildThatEnded.
TEST(Leaky, ThenLeavesAGrandchildThatEnded) { grandchild_that_ends(); }

// A child left for the test after it, which ends it.
pid_t left_for_the_next_test = -1;
TEST(Leaky, LeavesAChildForTheNextTest) { ASSERT_GT(left_for_the_next_test = child_until_we_end(), 0); }
TEST(Leaky, EndsTheChildTheTestBeforeLeft) {
    ASSERT_GT(left_for_the_next_test, 0);
    kill(left_for_the_next_test, SIGKILL);
    ASSERT_EQ(waitpid(left_for_the_next_test, nullptr, 0), left_for_the_next_test);
}

void on_pipe(int) {}

TEST(Leaky, LeavesSigpipeWithAHandler) { signal(SIGPIPE, on_pipe); }

TEST(Leaky, IgnoresSigpipeItself) { signal(SIGPIPE, SIG_IGN); }
TEST(Leaky, IgnoresSigpipeThroughSigaction) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

// What GLib's D-Bus client does once for the rest of the process (a failed connection is enough):
// let through, and told.
TEST(Leaky, GlibIgnoresSigpipe) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        "unix:path=/nonexistent/nuvra-test-bus", G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
        &error);
    if (bus) g_object_unref(bus);
    if (error) g_error_free(error);
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    ASSERT_EQ(sa.sa_handler, SIG_IGN) << "GLib no longer ignores SIGPIPE here: this case shows nothing";
}

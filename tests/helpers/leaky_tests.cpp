// A test program whose tests leave the process changed on purpose: the per-test process check linked
// into it must fail each of them, and only them (test_leftovers runs it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// The child is reaped; what it started runs on (until this program ends), moved to another parent.
TEST(Leaky, LeavesAGrandchildRunning) {
    const std::string watch = "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 0.05; done";
    pid_t pid = fork();
    if (pid == 0) {
        // Ends once the grandchild runs its program: the pipe closes with the exec.
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0) _exit(1);
        if (fork() == 0) {
            int null = open("/dev/null", O_RDWR);  // holds none of this program's output
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            execl("/bin/sh", "sh", "-c", watch.c_str(), static_cast<char*>(nullptr));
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

void on_pipe(int) {}

TEST(Leaky, LeavesSigpipeWithAHandler) { signal(SIGPIPE, on_pipe); }

// What GLib's D-Bus client does once for the rest of the process: let through, and told.
TEST(Leaky, IgnoresSigpipe) { signal(SIGPIPE, SIG_IGN); }

// A test program whose tests leave the process changed on purpose: the per-test process check linked
// into it must fail each of them, and only them (test_leftovers runs it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

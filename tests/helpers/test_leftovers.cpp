// The per-test process check fails a test that leaves a descriptor open (an eventfd of its own
// among them, also under a number GLib once used), a child process behind (running, or ended and not
// reaped), a process its child started running (whatever became of its environment), or a SIGPIPE
// handler (ignoring it included); it passes one that cleans up after itself, one whose grandchild
// ended after its child, one that waits for a child started out of its sight, and one where GLib
// ignores SIGPIPE, saying so. A leftover fails only the test that left it: one that ends in the next
// test is told there with that test's name, and what ends after a stream left open is still reaped.
#include <gtest/gtest.h>

#include "testutil.hpp"

namespace {

TEST(ProcessStateCheck, FailsTheTestThatLeavesSomethingBehind) {
    struct Case {
        const char* tests;  // run one after the other in one program
        int exit_code;
        const char* says;  // in the output, with what was left
        const char* left;
        const char* passes = nullptr;  // a test of them that passes nonetheless
    };
    const Case cases[] = {
        {"LeavesNothing", 0, nullptr, nullptr},
        {"LeavesADescriptorOpen", 1, "open descriptors changed", ": /dev/null"},
        {"LeavesAChildRunning", 1, "child processes changed", "+ pid "},
        {"LeavesAChildUnreaped", 1, "child processes changed", "+ pid "},
        {"LeavesAnEventfdOpen", 1, "open descriptors changed", "anon_inode:[eventfd]"},
        {"LeavesAnEventfdOpenWhereGlibHadOne", 1, "open descriptors changed", "anon_inode:[eventfd]"},
        {"LeavesAGlibMainContextFreed", 0, nullptr, nullptr},
        {"LeavesAGrandchildRunning", 1, "processes started from this one changed", "(sh), started from this process"},
        {"LeavesAGrandchildRunningWithNoEnvironment", 1, "child processes changed", "(sh)"},
        {"LeavesAGrandchildRunningWithoutTheMark", 1, "child processes changed", "(sh)"},
        {"LeavesAGrandchildThatEnded", 0, nullptr, nullptr},
        // Children it never saw start stay the test's to wait for.
        {"WaitsForItsVforkChild", 0, nullptr, nullptr},
        {"WaitsForItsCloneChild", 0, nullptr, nullptr},
        // A stream never closed fails its own test, and what ends after it is still reaped.
        {"LeavesAPopenOpen:Leaky.ThenLeavesAGrandchildThatEnded", 1, "open descriptors changed",
         "pipe:", "Leaky.ThenLeavesAGrandchildThatEnded"},
        // A leftover ended by the next test fails only the test that left it, named in the next one.
        {"LeavesAChildForTheNextTest:Leaky.EndsTheChildTheTestBeforeLeft", 1, "not counted:",
         "(nuvra-leaky-tes), from Leaky.LeavesAChildForTheNextTest", "Leaky.EndsTheChildTheTestBeforeLeft"},
        {"LeavesSigpipeWithAHandler", 1, "signal handlers changed", "signal 13 (PIPE)"},
        {"IgnoresSigpipeItself", 1, "signal handlers changed", "signal 13 (PIPE): handler 0x1"},
        {"IgnoresSigpipeThroughSigaction", 1, "signal handlers changed", "signal 13 (PIPE): handler 0x1"},
        {"GlibIgnoresSigpipe", 0, "SIGPIPE is ignored from this test on", "is not counted"},
    };
    for (const auto& c : cases) {
        // What is left is looked at again only briefly: these leftovers stay.
        auto r = testutil::run({NUVRA_LEAKY_TESTS, std::string("--gtest_filter=Leaky.") + c.tests}, "",
                               {"NUVRA_LEFTOVER_WAIT_MS=200"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.tests << "\n" << r.out;
        if (c.says) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << c.tests << "\n" << r.out;
            EXPECT_NE(r.out.find(c.left), std::string::npos) << c.tests << "\n" << r.out;
        }
        if (c.passes) {
            EXPECT_NE(r.out.find(std::string("[       OK ] ") + c.passes), std::string::npos) << c.tests << "\n"
                                                                                              << r.out;
        }
        if (c.exit_code == 0) EXPECT_EQ(r.out.find("changed"), std::string::npos) << c.tests << "\n" << r.out;
    }
}

}  // namespace

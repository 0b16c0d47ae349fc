#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"

using launcher_lib::Error;
using launcher_lib::with_context;

// A NUL taken from outside (an address, a file name, a coordinate) never cuts an error text short
// and never reaches the interface raw: every way of building a chain shows it as \0.
TEST(ErrorText, ANulIsShownAsBackslashZeroInEveryMessage) {
    const std::string nul("\0", 1);
    struct Case {
        std::string name;
        Error error;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"one message",
         Error("invalid server address host" + nul + ".example:25565"),
         {"invalid server address host\\0.example:25565"}},
        {"several NULs, one at each end", Error(nul + "a" + nul + nul + "b" + nul), {"\\0a\\0\\0b\\0"}},
        {"a context", Error("inner" + nul).context("outer " + nul + "x"), {"outer \\0x", "inner\\0"}},
        {"a chain given whole", Error::from_chain({"a" + nul, nul}), {"a\\0", "\\0"}},
        {"a context added on the way out",
         [&] {
             try {
                 with_context("reading x" + nul, [&] { throw Error("No such file or directory"); });
             } catch (const Error& e) {
                 return e;
             }
             return Error("not thrown");
         }(),
         {"reading x\\0", "No such file or directory"}},
        {"a backslash stays as it is", Error("a\\0b"), {"a\\0b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.chain(), c.chain);
        std::string joined;
        for (const auto& m : c.chain) joined += (joined.empty() ? "" : ": ") + m;
        EXPECT_EQ(c.error.text(), joined);
        EXPECT_EQ(std::string(c.error.what()), joined);
    }
}

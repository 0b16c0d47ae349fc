#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launch/logging.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using testutil::dir_names;
using testutil::error_text;
using testutil::file_mode;
using testutil::read_file;
using testutil::write_file;

// The game reads the configuration as whoever it runs as: whatever stood at the name before, and
// whatever the umask, the file is the launcher's text at mode 0644, and a file that already is that
// stays as it is. Each is done with few descriptors to spare.
TEST(LogConfig, WhateverStandsAtItsNameGivesWayToAFileTheGameCanRead) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& config, size_t limit)> arrange;
        bool kept;  // the file before is the one after
        mode_t umask = 022;
    };
    auto with_mode = [](std::string text, mode_t mode) {
        return [text, mode](const fs::path& config, size_t) {
            write_file(config, text);
            ASSERT_EQ(::chmod(config.c_str(), mode), 0);
        };
    };
    const std::string ours(launch::log_config_text());
    const Case cases[] = {
        {"nothing", [](const fs::path&, size_t) {}, false},
        {"the file in place", with_mode(ours, 0644), true},
        {"its text at mode 000", with_mode(ours, 0000), false},
        {"its text at mode 0600", with_mode(ours, 0600), false},
        {"its text at mode 0666", with_mode(ours, 0666), false},
        {"other text at mode 000", with_mode("<Configuration/>", 0000), false},
        {"nothing, under a umask of 077", [](const fs::path&, size_t) {}, false, 077},
        {"a folder chain deeper than the descriptor limit",
         [](const fs::path& config, size_t limit) { testutil::make_folder_chain(config, limit + 64); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir tmp;
        const fs::path root = tmp / "root";
        fs::create_directories(root);
        const fs::path config = launch::log_config_path(root);
        testutil::Inode before{};
        std::string text;
        const mode_t old_umask = ::umask(c.umask);
        testutil::with_descriptor_limit(16, [&](size_t limit) {
            c.arrange(config, limit);
            if (c.kept) before = testutil::inode(config);
            text = error_text([&] { launch::ensure_log_config(root); });
        });
        ::umask(old_umask);
        EXPECT_EQ(text, testutil::kNoError);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
        EXPECT_EQ(file_mode(config), 0644u);
        EXPECT_EQ(read_file(config), ours);
        if (c.kept) {
            EXPECT_EQ(testutil::inode(config), before);
        }
        EXPECT_EQ(dir_names(root), std::vector<std::string>{"log4j2-client.xml"});  // no temporary left
    }
}

#include "launch/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "launch/options.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

namespace {

// The game's own console and file layout, so the log view and "logs/latest.log" read as before.
// Elements and attributes that log4j 2.0-beta9 (the oldest the game ships) already knows. The regex
// is written "\$\{" so that log4j's own property substitution leaves it alone.
constexpr std::string_view kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Nuvra Launcher starts the game versions that log through log4j 2 with this file. -->
<Configuration status="WARN">
    <Appenders>
        <Console name="SysOut" target="SYSTEM_OUT">
            <PatternLayout pattern="[%d{HH:mm:ss}] [%t/%level]: %msg%n"/>
        </Console>
        <RollingRandomAccessFile name="File" fileName="logs/latest.log" filePattern="logs/%d{yyyy-MM-dd}-%i.log.gz">
            <PatternLayout pattern="[%d{HH:mm:ss}] [%t/%level]: %msg%n"/>
            <Policies>
                <TimeBasedTriggeringPolicy/>
                <OnStartupTriggeringPolicy/>
            </Policies>
        </RollingRandomAccessFile>
    </Appenders>
    <Loggers>
        <Root level="info">
            <Filters>
                <MarkerFilter marker="NETWORK_PACKETS" onMatch="DENY" onMismatch="NEUTRAL"/>
                <RegexFilter regex="(?s).*\$\{.*" onMatch="DENY" onMismatch="NEUTRAL"/>
            </Filters>
            <AppenderRef ref="SysOut"/>
            <AppenderRef ref="File"/>
        </Root>
    </Loggers>
</Configuration>
)";

}  // namespace

bool wants_log_config(const version::Version& version) {
    if (!version.logging || !version.logging->is_object()) return false;
    auto client = version.logging->find("client");
    return client != version.logging->end() && !client->is_null();
}

fs::path log_config_path(const fs::path& root) { return root / "log4j2-client.xml"; }

std::string_view log_config_text() { return kConfig; }

namespace {

// Whether the entry `name` of `dir` is a regular file holding exactly `want`. Nothing is followed
// or waited on: a link is not opened, and a FIFO or a device never is.
bool holds_exactly(int dir, const std::string& name, std::string_view want) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (uint64_t(st.st_size) != want.size()) return false;
    // Swapped for something else since: the open neither follows a link nor waits for a writer.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string got(want.size() + 1, '\0');
    size_t have = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && have < got.size()) {
        ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    ::close(fd);
    return ok && std::string_view(got.data(), have) == want;
}

}  // namespace

void ensure_log_config(const fs::path& root) {
    const fs::path file = log_config_path(root);
    const std::string name = file.filename().string();
    with_context(ctx_writing(file), [&] {
        int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) throw last_os_error();
        try {
            if (!holds_exactly(dir, name, kConfig)) {
                // The rename below replaces a file, a link, a FIFO or a device at the name; a folder
                // is taken away first.
                struct stat st {};
                if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                    !fsutil::remove_tree_at(dir, name))
                    throw last_os_error();
                fsutil::write_file_atomic_at(dir, name, kConfig, 0644);
            }
        } catch (...) {
            ::close(dir);
            throw;
        }
        ::close(dir);
    });
}

std::vector<std::string> log_config_args(const fs::path& file) {
    return {"-Dlog4j.configurationFile=" + path_text(file), "-Dlog4j2.formatMsgNoLookups=true"};
}

}  // namespace launcher_lib::launch

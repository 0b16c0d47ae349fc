#include "launch/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/fd.hpp"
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

// The configuration's own permissions: the game may run as a user of the same group or another
// one, and a rewrite never keeps whatever an old file had.
constexpr mode_t kConfigMode = 0644;

// Whether the entry `name` of `dir` (at `file`) is a regular file of the configuration's own mode
// holding exactly `want`. It is opened the launcher's way: nothing is followed or waited on, and
// anything but a file at the name goes.
bool holds_exactly(int dir, const std::string& name, const fs::path& file, std::string_view want) {
    Fd fd = fsutil::open_file_at(dir, name, O_RDONLY, fsutil::Owner::launcher, file);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    if (uint64_t(st.st_size) != want.size() || (st.st_mode & 07777) != kConfigMode) return false;
    std::string got(want.size() + 1, '\0');
    size_t have = 0;
    while (have < got.size()) {
        ssize_t n = ::read(fd.get(), got.data() + have, got.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    return std::string_view(got.data(), have) == want;
}

}  // namespace

void ensure_log_config(const fs::path& root) {
    const fs::path file = log_config_path(root);
    const std::string name = file.filename().string();
    with_context(ctx_writing(file), [&] {
        Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) throw last_os_error();
        if (holds_exactly(dir.get(), name, file, kConfig)) return;
        fsutil::write_file_with_mode_at(dir.get(), name, kConfig, kConfigMode);
    });
}

std::vector<std::string> log_config_args(const fs::path& file) {
    return {"-Dlog4j.configurationFile=" + path_text(file), "-Dlog4j2.formatMsgNoLookups=true"};
}

}  // namespace launcher_lib::launch

#include "launch/logging.hpp"

#include <fmt/format.h>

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

void ensure_log_config(const fs::path& root) {
    const fs::path file = log_config_path(root);
    // A link in its place is replaced, never read or written through; an unreadable file is rewritten.
    std::optional<std::string> now;
    std::error_code ec;
    try {
        if (!fs::is_symlink(fs::symlink_status(file, ec))) now = fsutil::read_file_if_exists(file);
    } catch (...) {
    }
    if (now == kConfig) return;
    with_context(ctx_writing(file), [&] { fsutil::write_file_atomic(file, kConfig, 0644); });
}

std::vector<std::string> log_config_args(const fs::path& file) {
    return {"-Dlog4j.configurationFile=" + path_text(file), "-Dlog4j2.formatMsgNoLookups=true"};
}

}  // namespace launcher_lib::launch

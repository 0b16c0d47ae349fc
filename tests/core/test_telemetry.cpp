#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/capture_server.hpp"
#include "core/telemetry.hpp"
#include "log_capture.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testhelpers::CaptureServer;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kEnvelopePath = R"(/api/(\d+)/envelope/)";
// Room for a busy machine in place of the product's 2 s to send and flush.
constexpr std::chrono::milliseconds kFlush = std::chrono::seconds(30);

std::string config_with_dsn(const json::Value& dsn) {
    json::Value c = json::Value::object();
    c["dsn"] = dsn;
    c["organization"] = "nuvra";
    c["project"] = "nuvra-launcher";
    return c.dump();
}

std::string dsn_for(const CaptureServer& s) {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(s.port()) + "/42";
}

using testutil::LogCapture;

std::string trim_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The event inside an envelope: header line, item header with the length, payload.
json::Value event_of(const std::string& envelope) {
    std::istringstream in(envelope);
    std::string header, item;
    std::getline(in, header);
    std::getline(in, item);
    json::Value h = json::Value::parse(item);
    EXPECT_EQ(h["type"], "event");
    size_t start = header.size() + 1 + item.size() + 1;
    std::string payload = envelope.substr(start, h["length"].get<size_t>());
    json::Value event = json::Value::parse(payload);
    EXPECT_EQ(json::Value::parse(header)["event_id"], event["event_id"]);
    return event;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(Telemetry, ConfigurationDecidesReporting) {
    struct Case {
        const char* what;
        std::string config;
        bool on;
        bool warned;
    };
    std::string valid = std::string("https://") + kKey + "@crash.nuvra.invalid/42";
    std::vector<Case> cases{
        {"empty", config_with_dsn(""), false, false},
        {"blanks", config_with_dsn(" \t \n"), false, false},
        {"number", config_with_dsn(5), false, false},
        {"missing", R"({"organization":"nuvra","project":"nuvra-launcher"})", false, false},
        {"not JSON", "{dsn:", false, false},
        {"plain words", config_with_dsn("not an address"), false, true},
        {"one word", config_with_dsn("reporting"), false, true},
        {"other scheme", config_with_dsn(std::string("ftp://") + kKey + "@crash.nuvra.invalid/42"), false, true},
        {"plain http elsewhere", config_with_dsn(std::string("http://") + kKey + "@crash.nuvra.invalid/42"), false,
         true},
        {"no key", config_with_dsn("https://crash.nuvra.invalid/42"), false, true},
        {"no project", config_with_dsn(std::string("https://") + kKey + "@crash.nuvra.invalid/"), false, true},
        {"padded", config_with_dsn("  " + valid + " \n"), true, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto dsn = telemetry::read_config(c.config);
        EXPECT_EQ(dsn.has_value(), c.on) << c.what;
        auto lines = log.lines();
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            std::string line = trim_newline(lines[0]);
            EXPECT_EQ(line.rfind("warning error reporting disabled: the DSN did not parse (", 0), 0u) << line;
            EXPECT_EQ(line.back(), ')') << line;
        } else {
            EXPECT_TRUE(lines.empty()) << c.what;
        }
    }
    auto dsn = telemetry::read_config(config_with_dsn("  " + valid + " "));
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelope_url(), "https://crash.nuvra.invalid/api/42/envelope/");
    EXPECT_EQ(dsn->public_key, kKey);
    // The default build reports nothing.
    EXPECT_FALSE(telemetry::read_config(telemetry::builtin_config()));
}

TEST(Telemetry, DsnForms) {
    auto d = telemetry::parse_dsn("http://abc@127.0.0.1:8123/prefix/7");
    EXPECT_EQ(d.host, "127.0.0.1:8123");
    EXPECT_EQ(d.envelope_url(), "http://127.0.0.1:8123/prefix/api/7/envelope/");
    EXPECT_EQ(telemetry::parse_dsn("https://k:old-secret@h.invalid/1").public_key, "k");
    for (const char* bad :
         {"https://k@h.invalid:99999/1", "https://k@/1", "https://k@h.invalid/x1", "https://k@h/1?x=1"}) {
        EXPECT_THROW(telemetry::parse_dsn(bad), Error) << bad;
    }
}

TEST(Telemetry, InitOffAndOn) {
    testutil::TempDir dir;
    EXPECT_EQ(telemetry::init({config_with_dsn(""), dir.path()}), nullptr);
    EXPECT_EQ(telemetry::init({config_with_dsn("words only"), dir.path()}), nullptr);

    // On: a report left by an earlier run is sent, and the guard's release flushes it.
    CaptureServer server(kEnvelopePath);
    testutil::write_file(dir / "crash-1-1-0.event",
                         R"({"event_id":"00000000000000000000000000000001","release":"nuvra-launcher@0.4.3",)"
                         R"("environment":"production","level":"fatal"})");
    {
        LogCapture log;
        auto guard = telemetry::init({config_with_dsn(" " + dsn_for(server) + " "), dir / "pending", kFlush});
        ASSERT_NE(guard, nullptr);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(trim_newline(lines[0]), "info error reporting on (production)");
        // One client per process.
        EXPECT_EQ(telemetry::init({config_with_dsn(dsn_for(server)), dir.path()}), nullptr);
    }
    EXPECT_TRUE(server.requests().empty());  // the file was not in the pending directory
    {
        auto guard = telemetry::init({config_with_dsn(dsn_for(server)), dir.path(), kFlush});
        ASSERT_NE(guard, nullptr);
    }
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/api/42/envelope/");
    EXPECT_EQ(event_of(got[0].body)["release"], "nuvra-launcher@0.4.3");
    EXPECT_NE(got[0].auth.find(std::string("sentry_key=") + kKey), std::string::npos) << got[0].auth;
    EXPECT_TRUE(files_in(dir.path()).size() == 1 && fs::is_directory(dir / "pending"));
}

// A fatal error in a child, on the main thread or another one, gives exactly one report carrying
// the release and the environment, and none of the child's secrets.
TEST(Telemetry, FatalErrorsProduceOneReport) {
    struct Case {
        const char* kind;
        int signal;
        const char* type;
    };
    std::vector<Case> cases{
        {"throw-thread", SIGABRT, "std::runtime_error"},
        {"abort-thread", SIGABRT, "SIGABRT"},
        {"null-main", SIGSEGV, "SIGSEGV"},
        {"null-thread", SIGSEGV, "SIGSEGV"},
    };
    const std::string env_secret = "env-secret-value-1f2e3d";
    testutil::EnvGuard secret("NUVRA_TEST_SECRET", env_secret);
    for (const auto& c : cases) {
        CaptureServer server(kEnvelopePath);
        testutil::TempDir dir;
        std::string config = config_with_dsn(dsn_for(server));
        auto crashed = testutil::run(
            {NUVRA_REPORT_CHILD, "crash", c.kind, config, dir.path().string(), "--password=argv-secret-9a8b7c"});
        EXPECT_EQ(crashed.exit_code, 128 + c.signal) << c.kind << ": " << crashed.err;
        // The next start sends what the crash could not.
        auto restarted = testutil::run({NUVRA_REPORT_CHILD, "restart", config, dir.path().string()});
        EXPECT_EQ(restarted.exit_code, 0) << c.kind << ": " << restarted.err;

        auto got = server.requests();
        ASSERT_EQ(got.size(), 1u) << c.kind;
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.kind;
        json::Value event = event_of(got[0].body);
        EXPECT_EQ(event["release"], "nuvra-launcher@0.4.4") << c.kind;
        EXPECT_EQ(event["environment"], "production") << c.kind;
        EXPECT_EQ(event["level"], "fatal") << c.kind;
        const json::Value& exception = event["exception"]["values"][0];
        EXPECT_EQ(exception["type"], c.type) << c.kind;
        EXPECT_FALSE(exception["stacktrace"]["frames"].empty()) << c.kind;
        EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
        EXPECT_EQ(got[0].user_agent, "nuvra-launcher/0.4.4");
        for (const std::string& secret : {env_secret, std::string("argv-secret"), std::string("0123456789abcdef0")}) {
            EXPECT_EQ(got[0].body.find(secret), std::string::npos) << c.kind << ": " << secret;
        }
        if (std::string(c.kind) == "throw-thread") {
            EXPECT_EQ(exception["value"], "signing in failed: accessToken=[redacted] ([redacted])");
        }
    }
}

TEST(Telemetry, Scrub) {
    testutil::EnvGuard value("NUVRA_TEST_SCRUB_VALUE", "swordfish-42");
    testutil::EnvGuard password("NUVRA_TEST_SCRUB_PASSWORD", "hunter2");
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases{
        {"reading /tmp/x: No such file or directory (os error 2)",
         "reading /tmp/x: No such file or directory (os error 2)"},
        {"GET https://steve:hunter2@auth.example/session failed", "GET https://[redacted]@auth.example/session failed"},
        {"url ?accessToken=abc123&width=854", "url ?accessToken=[redacted]&width=854"},
        {R"({"password": "hunter2", "name": "a"})", R"({"password": "[redacted]", "name": "a"})"},
        {"java --accessToken 0a1b --width 854", "java --accessToken [redacted] --width 854"},
        {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
        {"sent bearer xyz", "sent bearer [redacted]"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln here", "jwt [redacted] here"},
        {"hash 2fd4e1c67a2d28fced849ee1bb76e7391b93eb12 differs", "hash [redacted] differs"},
        {"value swordfish-42 leaked", "value [redacted] leaked"},
        // An environment value inside a keyed secret: the whole value goes, the marker stays whole.
        {"password: hunter2x", "password: [redacted]"},
        {"game 1.20.1 with fabric-loader-0.15.11", "game 1.20.1 with fabric-loader-0.15.11"},
    };
    if (home.size() > 1) cases.push_back({"in " + home + "/x", "in ~/x"});
    for (const auto& c : cases) EXPECT_EQ(telemetry::scrub(c.in), c.out) << c.in;
}

TEST(Telemetry, FramesAndSignalReports) {
    json::Value f = telemetry::frame_from_symbol("/usr/lib/x86_64-linux-gnu/libc.so.6(abort+0x1a)[0x7f0011]");
    EXPECT_EQ(
        f, json::Value::parse(
               R"({"instruction_addr":"0x7f0011","package":"libc.so.6","function":"abort","symbol_offset":"0x1a"})"));
    f = telemetry::frame_from_symbol("/home/someone/bin/nuvra(_ZN3foo3barEv+0x4)[0x55]");
    EXPECT_EQ(f["function"], "foo::bar()");
    EXPECT_EQ(f["package"], "nuvra");
    EXPECT_EQ(telemetry::frame_from_symbol("[0x1]"), json::Value::parse(R"({"instruction_addr":"0x1"})"));

    std::string report =
        "nuvra-crash 1\nrelease nuvra-launcher@0.4.4\nenvironment production\ntimestamp 1700000000\nsignal 11\n"
        "code 1\naddress 0x0\npc 0x55aa\nframes\n"
        "./nuvra(+0x10)[0x5510]\n/lib/libc.so.6(+0x3c050)[0x7f50]\n./nuvra(+0xaa)[0x55aa]\n./nuvra(main+0x5)[0x55bb]\n";
    auto event = telemetry::event_from_signal_report(report);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["timestamp"], 1700000000);
    EXPECT_EQ((*event)["exception"]["values"][0]["value"], "Fatal signal SIGSEGV (code 1)");
    // Oldest call first, starting at the interrupted address (the handler's own frames left out).
    const json::Value& frames = (*event)["exception"]["values"][0]["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["instruction_addr"], "0x55bb");
    EXPECT_EQ(frames[1]["instruction_addr"], "0x55aa");

    EXPECT_FALSE(telemetry::event_from_signal_report("garbage"));
    EXPECT_FALSE(telemetry::event_from_signal_report("nuvra-crash 1\nsignal x\n"));
}

// A report the service cannot take now stays for a later start; one it refuses for good is dropped.
TEST(Telemetry, PendingReportsWaitWhileTheServiceIsAway) {
    testutil::TempDir dir;
    testutil::write_file(dir / "crash-1-1-0.event", R"({"event_id":"1","release":"r","environment":"e"})");
    testutil::write_file(dir / "crash-1-1-1.event", "not json");
    testutil::write_file(dir / "unrelated.txt", "x");
    // Nothing listens on this port now.
    int port;
    {
        CaptureServer gone(kEnvelopePath);
        port = gone.port();
    }
    auto away = telemetry::parse_dsn("http://k@127.0.0.1:" + std::to_string(port) + "/1");
    telemetry::send_pending(away, dir.path());
    std::vector<std::string> names;
    for (auto& p : files_in(dir.path())) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"crash-1-1-0.event", "unrelated.txt"}));

    CaptureServer server(kEnvelopePath);
    telemetry::send_pending(telemetry::parse_dsn(dsn_for(server)), dir.path(), kFlush);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

// The upload of earlier runs' reports runs beside this run's fatal error: the report that error is
// writing is its own to send (or to leave for the next start), never taken by the upload, which could
// send it a second time while the process goes down.
TEST(Telemetry, ReportsOfThisRunWaitForTheNextStart) {
    testutil::TempDir dir;
    const std::string now = std::to_string(std::time(nullptr));
    const std::string own_signal = "crash-" + now + "-" + std::to_string(getpid()) + ".signal";
    const std::string own_event = "crash-" + now + "-" + std::to_string(getpid()) + "-0.event";
    testutil::write_file(dir / own_signal, "nuvra-crash 1\nrelease r\nenvironment e\nsignal 11\nframes\n");
    testutil::write_file(dir / own_event, R"({"event_id":"2","release":"r","environment":"e"})");
    testutil::write_file(dir / "crash-1-1-0.event", R"({"event_id":"1","release":"r","environment":"e"})");
    CaptureServer server(kEnvelopePath);
    telemetry::send_pending(telemetry::parse_dsn(dsn_for(server)), dir.path(), kFlush);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(event_of(got[0].body)["event_id"], "1");
    std::vector<std::string> names;
    for (auto& p : files_in(dir.path())) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{own_event, own_signal}));
}

/*
 * Drives analytics::track_event against a local CaptureServer that records each HTTP request, so
 * every test can read back exactly what was sent. The helpers build the config text, read the
 * stored install id from app_state, and pull payload.data out of a captured body. The tests check
 * the exact body and headers, and that one install id is kept by a later App on the same data
 * root. They also check how event data is completed, and that every gate case stores and sends
 * nothing. The rest cover config parsing, the id's shape, and that a silent service delays neither
 * track_event's return nor a child process's exit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "app.hpp"
#include "core/analytics.hpp"
#include "core/db.hpp"
#include "helpers/capture_server.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testhelpers::CaptureServer;
using testhelpers::SilentListener;

// Declared so posix_spawn can hand the test's own environment to the child program.
extern char** environ;

namespace {

// Website value that config_for puts in every config unless a test passes another; the body test
// expects it back verbatim as payload.website.
constexpr const char* kSite = "6a0e1f4c-2b7d-4c1e-9f3a-5d8b7c6e4a21";

// Builds the config text that track_event and read_config take: an object with "host" and
// "website", serialized with dump.
std::string config_for(const std::string& host, const std::string& site = kSite) {
    json::Value c = json::Value::object();
    c["host"] = host;
    c["website"] = site;
    return c.dump();
}

// Reads the install id straight from app_state while holding the database lock; nullopt means no
// row, which the gate test uses to show nothing reached the database.
std::optional<std::string> stored_install_id(App& app) {
    auto conn = app.db->lock();
    auto st = conn->prepare("SELECT value FROM app_state WHERE key = 'install_id'");
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

json::Value payload_data(const testhelpers::Captured& c) { return json::Value::parse(c.body)["payload"]["data"]; }

// regex_match must match the whole string, so only exactly 32 lowercase hex characters pass; an
// uppercase or longer id fails.
bool is_install_id(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

}  // namespace

TEST(Analytics, BodyHeadersAndInstallIdAcrossStarts) {
    testutil::TempDir root;
    CaptureServer server("/api/send");
    // Trailing slashes on the host still give one slash before "api".
    std::string config = config_for(server.origin() + "//");

    std::string first_id;
    {
        auto app = App::create(root.path(), {});
        // Keys are deliberately out of order at every depth (zeta before language, y before x
        // inside the array's object), so the exact body comparison below proves sorting happens
        // recursively.
        json::Value data = json::Value::parse(R"({"zeta":1,"language":"fa","alpha":{"b":[{"y":1,"x":2}],"a":true}})");
        // The test expects a null answer for an accepted event.
        EXPECT_EQ(analytics::track_event(*app, "app_start", data, config), nullptr);
        // Waits for the first captured request; the size check after it fails the test if none
        // arrived.
        auto got = server.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        // The id is read while the first App is still alive; value_or("") makes a missing row fail
        // the shape check below instead of throwing.
        first_id = stored_install_id(*app).value_or("");
    }
    ASSERT_TRUE(is_install_id(first_id)) << first_id;
    auto got = server.requests();
    EXPECT_EQ(got[0].path, "/api/send");
    EXPECT_EQ(got[0].user_agent, "nuvra-launcher/0.4.4 (X11; Linux x86_64)");
    EXPECT_EQ(got[0].content_type, "application/json");
    // Besides the caller's keys, data gains install and app_version, and the envelope fixes
    // hostname "launcher", url "/" and type "event", all compact with sorted keys.
    EXPECT_EQ(got[0].body,
              std::string(R"({"payload":{"data":{"alpha":{"a":true,"b":[{"x":2,"y":1}]},"app_version":"0.4.4",)") +
                  R"("install":")" + first_id + R"(","language":"fa","zeta":1},"hostname":"launcher",)" +
                  R"("name":"app_start","url":"/","website":")" + kSite + R"("},"type":"event"})");

    // A second start over the same data root keeps the identifier.
    auto again = App::create(root.path(), {});
    // The data is nullopt here, yet the expected payload below still carries install and
    // app_version: with no data the sender builds an object of just those two keys.
    analytics::track_event(*again, "launch", std::nullopt, config);
    got = server.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payload_data(got[1]), json::Value::parse(R"({"app_version":"0.4.4","install":")" + first_id + R"("})"));
    // The second App neither made a new id nor rewrote the stored one.
    EXPECT_EQ(stored_install_id(*again), first_id);
}

// Only object data, or null treated as an empty object, gains install and app_version; arrays,
// strings and numbers go out untouched.
TEST(Analytics, DataCompletion) {
    struct Case {
        const char* what;
        std::optional<json::Value> data;
        std::function<json::Value(const std::string& id)> expected;
    };
    // Turns the rest of an expected object into a function of the install id, since the id exists
    // only after the first event has stored it.
    auto completed = [](const char* rest) {
        return [rest](const std::string& id) {
            json::Value v = json::Value::parse(rest);
            v["install"] = id;
            v["app_version"] = "0.4.4";
            return v;
        };
    };
    // In the "replaced" case the caller's own install and app_version values are overwritten while
    // other keys such as game are kept.
    std::vector<Case> cases{
        {"null", json::Value(nullptr), completed("{}")},
        {"array", json::Value::parse(R"([1,"two"])"), [](auto&) { return json::Value::parse(R"([1,"two"])"); }},
        {"string", json::Value("plain"), [](auto&) { return json::Value("plain"); }},
        {"number", json::Value(7), [](auto&) { return json::Value(7); }},
        {"replaced", json::Value::parse(R"({"install":"mine","app_version":"9.9","game":"1.20.1"})"),
         completed(R"({"game":"1.20.1"})")},
    };
    testutil::TempDir root;
    CaptureServer server("/api/send");
    auto app = App::create(root.path(), {});
    std::string config = config_for(server.origin());
    // Each event is named after its case so results can be matched by payload.name below; waiting
    // for i + 1 after every send keeps the count check exact.
    for (size_t i = 0; i < cases.size(); ++i) {
        analytics::track_event(*app, cases[i].what, cases[i].data, config);
        server.wait_for(i + 1);
    }
    auto got = server.requests();
    ASSERT_EQ(got.size(), cases.size());
    // value() throws if no id was stored, which cannot pass since every case here sends.
    std::string id = stored_install_id(*app).value();
    for (const auto& c : cases) {
        auto it = std::find_if(got.begin(), got.end(),
                               [&](auto& r) { return json::Value::parse(r.body)["payload"]["name"] == c.what; });
        ASSERT_NE(it, got.end()) << c.what;
        EXPECT_EQ(nlohmann::json(payload_data(*it)), nlohmann::json(c.expected(id))) << c.what;  // key order aside
    }
}

// The data goes out as given: nothing is redacted or dropped, also where a value equals an
// environment variable's; only "install" and "app_version" are added (keys sorted, compact).
TEST(Analytics, DataIsSentUnchangedApartFromTheTwoKeys) {
    // The variable holds exactly the text of the "game" value below, so any scrubbing of values
    // that match the environment would show up in the body.
    testutil::EnvGuard event_value("NUVRA_TEST_EVENT_VALUE", "1.20.1-fabric");
    testutil::TempDir root;
    CaptureServer server("/api/send");
    auto app = App::create(root.path(), {});
    // The note and token fields look like secrets on purpose: they too must appear unchanged.
    const std::string original = R"({"loader":"fabric","game":"1.20.1-fabric","joined":false,)"
                                 R"("note":"password: hunter2x","nested":{"b":[1,"x"],"a":null},"token":"t0k3n"})";
    analytics::track_event(*app, "server_join", json::Value::parse(original), config_for(server.origin()));
    auto got = server.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // nlohmann::json keeps object keys sorted, so dump gives the same order the sender writes.
    nlohmann::json expected = nlohmann::json::parse(original);  // sorted keys, as the body writes them
    expected["install"] = stored_install_id(*app).value();
    expected["app_version"] = NUVRA_VERSION;
    std::string body = got[0].body;
    // Only the prefix up to hostname is compared; the rest of the envelope is checked by the body
    // test.
    std::string want = R"({"payload":{"data":)" + expected.dump() + R"(,"hostname":"launcher")";
    // substr on a shorter body just returns what there is, so a short body fails the comparison
    // rather than throwing.
    EXPECT_EQ(body.substr(0, want.size()), want);
}

// Every stop before the database work: nothing is stored and nothing sent.
TEST(Analytics, GateDropsEventWithoutTouchingState) {
    // Each case gets a fresh data root so one case's settings or stored id cannot leak into the
    // next; all share one server.
    struct Case {
        const char* what;
        std::function<void(const testutil::TempDir&, App&)> arrange;
        std::function<std::string(const std::string& origin)> config;
    };
    auto good = [](const std::string& origin) { return config_for(origin); };
    // Three settings cases (turned off, invalid JSON, a directory) then config cases: not JSON, a
    // non-text host, no website, a host that is empty once trailing slashes are trimmed, an empty
    // website, and plain http to a host other than the local machine.
    std::vector<Case> cases{
        {"analytics off",
         [](auto& root, App&) { testutil::write_file(root / "settings.json", R"({"analytics":false})"); }, good},
        {"settings do not read", [](auto& root, App&) { testutil::write_file(root / "settings.json", "{not json"); },
         good},
        {"settings file is a directory",
         [](auto& root, App&) { std::filesystem::create_directories(root / "settings.json"); }, good},
        {"config not JSON", [](auto&, App&) {}, [](auto&) { return std::string("{"); }},
        {"host not text", [](auto&, App&) {}, [](auto&) { return std::string(R"({"host":1,"website":"x"})"); }},
        {"website missing", [](auto&, App&) {}, [](auto& o) { return std::string(R"({"host":")") + o + R"("})"; }},
        {"host empty after trimming", [](auto&, App&) {}, [](auto&) { return config_for("///"); }},
        {"website empty", [](auto&, App&) {}, [](auto& o) { return config_for(o, ""); }},
        {"plain http to another machine", [](auto&, App&) {}, [](auto&) { return config_for("http://usage.example"); }},
    };
    CaptureServer server("/api/send");
    for (const auto& c : cases) {
        testutil::TempDir root;
        auto app = App::create(root.path(), {});
        // arrange runs after App::create, so the settings cases depend on track_event looking at
        // settings when it is called.
        c.arrange(root, *app);
        analytics::track_event(*app, "app_start", std::nullopt, c.config(server.origin()));
        // Only the stored id is checked per case; anything sent would surface in the single
        // request count at the end.
        EXPECT_EQ(stored_install_id(*app), std::nullopt) << c.what;
    }
    // A poisoned lock drops the event too (and is left as it is).
    {
        testutil::TempDir root;
        auto app = App::create(root.path(), {});
        // The event is dropped and the flag is still set afterwards, so track_event leaves the
        // poisoned lock as it found it.
        app->db->lock().poison();
        analytics::track_event(*app, "poisoned", std::nullopt, config_for(server.origin()));
        EXPECT_TRUE(app->db->poisoned());
    }
    // An event that is allowed afterwards is the only one the service sees.
    testutil::TempDir root;
    auto app = App::create(root.path(), {});
    analytics::track_event(*app, "allowed", std::nullopt, config_for(server.origin()));
    // Had any gated event been sent, the server would hold more than this one request and the size
    // check would fail.
    auto got = server.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::Value::parse(got[0].body)["payload"]["name"], "allowed");
}

TEST(Analytics, ConfigReading) {
    // Every trailing slash is trimmed from host and unknown keys such as "other" are ignored.
    auto t = analytics::read_config(R"({"host":"https://usage.nuvra.invalid///","website":"site","other":1})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "https://usage.nuvra.invalid");
    EXPECT_EQ(t->website, "site");
    EXPECT_TRUE(analytics::read_config(config_for("http://localhost:8080")));
    // The host starts with "localhost" yet names another machine, so plain http is refused for it.
    EXPECT_FALSE(analytics::read_config(config_for("http://localhost.example.com")));
    // The default build sends nothing.
    EXPECT_FALSE(analytics::read_config(analytics::builtin_config()));
}

TEST(Analytics, InstallIdShape) {
    // Several fresh ids, each of which must be 32 lowercase hex characters.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_install_id(analytics::new_install_id()));
}

// The service accepts the connection only after track_event has answered: the answer never waits for it.
TEST(Analytics, SilentServiceDoesNotDelayTrackEvent) {
    testutil::TempDir root;
    SilentListener silent;
    auto app = App::create(root.path(), {});
    EXPECT_EQ(analytics::track_event(*app, "app_start", std::nullopt, config_for(silent.origin())), nullptr);
    std::string head = silent.accept_request_head();
    // rfind with position 0 tests that the head starts with the request line, showing the POST
    // went out after track_event had already returned.
    EXPECT_EQ(head.rfind("POST /api/send HTTP/1.1\r\n", 0), 0u) << head;
}

// A process that sent an event to a service that never answers still ends at once.
TEST(Analytics, SilentServiceDoesNotDelayExit) {
    // The child program is run with "track", the data root, the config and an event name. It
    // prints "tracked" once the event is handed off and ends after a line arrives on its stdin.
    testutil::TempDir root;
    SilentListener silent;
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child; dup2 clears the flag on the copies
    // placed on its stdin and stdout.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<std::string> args{NUVRA_REPORT_CHILD, "track", root.path().string(), config_for(silent.origin()),
                                  "app_start"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the ends it handed over, so only the child holds them.
    close(to_child[0]);
    close(from_child[1]);

    char buf[16] = {};
    // Reads at most 15 bytes, keeping buf null-terminated for the string comparison.
    ASSERT_GT(read(from_child[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "tracked\n");
    // The event is on its way and the service holds it without answering; now the child ends.
    std::string head = silent.accept_request_head();
    EXPECT_EQ(head.rfind("POST /api/send", 0), 0u) << head;
    // The newline on stdin is the child's signal to exit.
    ASSERT_EQ(write(to_child[1], "\n", 1), 1);
    int status = 0;
    // waitpid has no timeout, so a child held up by the silent service hangs the test rather than
    // failing it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(to_child[1]);
    close(from_child[0]);
}

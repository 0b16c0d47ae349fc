#include <gtest/gtest.h>

#include <future>

#include "app.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "log_capture.hpp"
#include "online/nuvra.hpp"
#include "online/online.hpp"
#include "online/servers.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace launcher_lib::commands;
using testutil::FakeAnswer;
using testutil::FakeServer;

namespace {

class NoMain : public MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

constexpr const char* kToken = "gs-tok-91c4e7a2-unique";
constexpr const char* kList = "/servers?limit=100";
// F2 answers by path; the query is checked in its log.
constexpr const char* kListPath = "/servers";

FakeAnswer ok(std::string body) { return FakeAnswer{.body = std::move(body)}; }
FakeAnswer status(int code, std::string body = "{}") { return FakeAnswer{.status = code, .body = std::move(body)}; }

void poison(const db::Shared& db) {
    try {
        auto guard = db->lock();
        throw 1;
    } catch (...) {
    }
}

// A signed-in launcher over a temporary data root with an in-memory secret store, and the game-server
// API F2 on 127.0.0.1 as NUVRA_GS_URL.
class Servers : public ::testing::Test {
  protected:
    void SetUp() override {
        app = App::create(root.path(), {});
        store = std::make_shared<testutil::FakeSecretStore>(app->db);
        app->keyring = std::make_shared<secrets::Keyring>(store);
        launcher->app = app;
        dispatcher.manage(launcher);
        setenv("NUVRA_GS_URL", f2.base().c_str(), 1);
        nuvra::save(app->db, *app->keyring, kToken, nuvra::Account{"u1", "Ann", std::nullopt});
    }
    void TearDown() override { unsetenv("NUVRA_GS_URL"); }

    Answer call(const std::string& name, json::Value args = json::Value::object()) {
        std::promise<Answer> p;
        auto f = p.get_future();
        EXPECT_TRUE(dispatcher.dispatch({name, std::move(args), [&](Answer a) { p.set_value(std::move(a)); }}));
        Answer a = f.get();
        replies.push_back(a.text);
        return a;
    }
    Answer power(const std::string& signal, int64_t id = 3) {
        json::Value args = json::Value::object();
        args["id"] = id;
        args["signal"] = signal;
        return call("nuvra_server_power", args);
    }
    Answer resources(int64_t id = 3) {
        json::Value args = json::Value::object();
        args["id"] = id;
        return call("nuvra_server_resources", args);
    }
    void sign_out() { nuvra::clear(app->db, *app->keyring); }
    int64_t rows() {
        return db::locked(app->db, [](db::Connection& c) {
            auto st = c.prepare("SELECT count(*) FROM nuvra_session");
            st.step();
            return st.int64(0);
        });
    }

    testutil::TempDir root;
    FakeServer f2;
    std::shared_ptr<App> app;
    std::shared_ptr<testutil::FakeSecretStore> store;
    std::shared_ptr<Launcher> launcher = std::make_shared<Launcher>();
    Dispatcher dispatcher{{nullptr, nullptr, std::make_shared<NoMain>()}};
    std::vector<std::string> replies;
};

struct Decode {
    const char* body;
    const char* answer;  // the exact reply, or for a failure the text that follows the context
    bool ok = true;
};

}  // namespace

// ---- the server list ----

TEST_F(Servers, TheListIsReadStrictlyAndWrittenInItsOwnShape) {
    const Decode cases[] = {
        {R"([{"id":7,"name":"Lobby","status":"running","modLoader":"fabric","game":{"name":"Paper","mapEdition":"bedrock","image":" https://i/x.png "},"plan":{"title":"S","memory":2048}}])",
         R"([{"id":7,"name":"Lobby","status":"running","pelicanIdentifier":null,"loader":"fabric","joinable":false,"image":"https://i/x.png","game":{"name":"Paper","modLoader":null,"mapEdition":"bedrock","image":" https://i/x.png ","tag":null},"plan":{"title":"S","memory":2048,"disk":0,"cpu":0}}])"},
        {R"( [{"id":1}] )",
         R"([{"id":1,"name":null,"status":"","pelicanIdentifier":null,"loader":null,"joinable":false,"image":null,"game":null,"plan":null}])"},
        {"[]", "[]"},
        // joinable: exactly "java", or any mod loader of the game; the server's own does not count
        {R"([{"id":1,"game":{"mapEdition":"Java"}},{"id":2,"game":{"mapEdition":"java"}},{"id":3,"modLoader":"forge","game":{}}])",
         R"([{"id":1,"name":null,"status":"","pelicanIdentifier":null,"loader":null,"joinable":false,"image":null,"game":{"name":"","modLoader":null,"mapEdition":"Java","image":null,"tag":null},"plan":null},)"
         R"({"id":2,"name":null,"status":"","pelicanIdentifier":null,"loader":null,"joinable":true,"image":null,"game":{"name":"","modLoader":null,"mapEdition":"java","image":null,"tag":null},"plan":null},)"
         R"({"id":3,"name":null,"status":"","pelicanIdentifier":null,"loader":"forge","joinable":false,"image":null,"game":{"name":"","modLoader":null,"mapEdition":null,"image":null,"tag":null},"plan":null}])"},
        // the game's mod loader, even empty; the server's own one first, even empty
        {R"([{"id":1,"game":{"modLoader":"","tag":"t"}},{"id":2,"modLoader":"","game":{"modLoader":"quilt"}}])",
         R"([{"id":1,"name":null,"status":"","pelicanIdentifier":null,"loader":"","joinable":true,"image":null,"game":{"name":"","modLoader":"","mapEdition":null,"image":null,"tag":"t"},"plan":null},)"
         R"({"id":2,"name":null,"status":"","pelicanIdentifier":null,"loader":"","joinable":true,"image":null,"game":{"name":"","modLoader":"quilt","mapEdition":null,"image":null,"tag":null},"plan":null}])"},
        // only a lower-case https picture
        {R"([{"id":1,"game":{"image":"http://i/x.png"}},{"id":2,"game":{"image":"HTTPS://i/x.png"}},{"id":3,"game":{"image":"\u00a0https://i/y.png\n"}}])",
         R"([{"id":1,"name":null,"status":"","pelicanIdentifier":null,"loader":null,"joinable":false,"image":null,"game":{"name":"","modLoader":null,"mapEdition":null,"image":"http://i/x.png","tag":null},"plan":null},)"
         R"({"id":2,"name":null,"status":"","pelicanIdentifier":null,"loader":null,"joinable":false,"image":null,"game":{"name":"","modLoader":null,"mapEdition":null,"image":"HTTPS://i/x.png","tag":null},"plan":null},)"
         "{\"id\":3,\"name\":null,\"status\":\"\",\"pelicanIdentifier\":null,\"loader\":null,\"joinable\":false,"
         "\"image\":\"https://i/"
         "y.png\",\"game\":{\"name\":\"\",\"modLoader\":null,\"mapEdition\":null,\"image\":\"\u00a0https://i/"
         "y.png\\n\",\"tag\":null},\"plan\":null}]"},
        {R"([{"id":1},{"id":2,"status":null}])", "invalid type: null, expected a string", false},
        {R"([{"id":1},2])", "expected struct Server", false},
        {R"([{"id":1},{"name":"x"}])", "missing field `id`", false},
        {R"([{"id":1,"name":"a","name":"b"}])", "duplicate field `name`", false},
        {R"([{"id":7.5}])", "floating point", false},
        {R"([{"id":"7"}])", "string", false},
        {R"([{"id":1,"plan":{"memory":-1}}])", "expected u64", false},
        {R"([{"id":1,"plan":"S"}])", "expected struct PlanSummary", false},
        {R"([{"id":1}] [])", "trailing", false},
        {R"({"id":1})", "", false},
    };
    for (const auto& c : cases) {
        f2.script(kListPath, {ok(c.body)});
        Answer a = call("nuvra_servers");
        EXPECT_EQ(a.ok, c.ok) << c.body << "\n" << a.text;
        if (c.ok) {
            EXPECT_EQ(a.text, c.answer) << c.body;
        } else {
            EXPECT_TRUE(a.text.starts_with("reading /servers?limit=100: ")) << a.text;
            EXPECT_NE(a.text.find(c.answer), std::string::npos) << c.body << "\n" << a.text;
            EXPECT_NE(a.text.find(" at line "), std::string::npos) << a.text;
        }
    }
}

// ---- what every request shares ----

TEST_F(Servers, FailuresOfTheList) {
    online::TimeLimit limit(std::chrono::milliseconds(500));
    const std::string reading = "reading /servers?limit=100: ";
    const std::string asking = "asking the game-server API for /servers?limit=100: ";
    struct Case {
        FakeAnswer answer;
        std::string text;  // exact, or the start of the text when `prefix`
        bool prefix = false;
    };
    const Case cases[] = {
        {status(401, R"([{"id":1}])"), "your Nuvra session has expired -- sign in again"},
        {status(404, "[]"), "the game-server API returned 404 Not Found"},
        {status(503, "[]"), "the game-server API returned 503 Service Unavailable"},
        {FakeAnswer{.body = "[]", .hold = "never"}, asking, true},
        {FakeAnswer{.body = R"([{"id":1},{"id":2}])", .stall_after = 5}, reading, true},
    };
    for (const auto& c : cases) {
        f2.script(kListPath, {c.answer});
        Answer a = call("nuvra_servers");
        EXPECT_FALSE(a.ok);
        if (c.prefix) {
            EXPECT_TRUE(a.text.starts_with(c.text) && a.text.size() > c.text.size()) << a.text;
        } else {
            EXPECT_EQ(a.text, c.text);
        }
    }
    // A rejected token leaves the session as it was.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), kToken);
}

TEST_F(Servers, SignedOutOrPoisonedNothingIsSent) {
    f2.script(kListPath, {ok("[]")});
    f2.script("/servers/3/resources", {ok("{}")});
    f2.script("/servers/3/power", {status(204, "")});
    sign_out();
    for (const auto& a : {call("nuvra_servers"), resources(), power("kill")}) {
        EXPECT_EQ(a.text, "sign in to your Nuvra account first");
    }
    nuvra::save(app->db, *app->keyring, kToken, nuvra::Account{"u1", std::nullopt, std::nullopt});
    poison(app->db);
    for (const auto& a : {call("nuvra_servers"), resources(), power("start")}) {
        EXPECT_EQ(a.text, "database is poisoned");
    }
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, TheBaseAddressIsTakenAsItIs) {
    f2.script("//servers", {ok("[]")});
    setenv("NUVRA_GS_URL", (f2.base() + "/").c_str(), 1);
    EXPECT_EQ(call("nuvra_servers").text, "[]");
    ASSERT_EQ(f2.requests().size(), 1u);
    EXPECT_EQ(f2.requests()[0].target, "//servers?limit=100");

    f2.clear_log();
    struct Case {
        const char* base;
        const char* cause;  // empty: the client's own
    };
    const Case cases[] = {{"", ""}, {"http://example.invalid", "plain http is refused for Nuvra services"}};
    for (const auto& c : cases) {
        setenv("NUVRA_GS_URL", c.base, 1);
        const std::pair<Answer, std::string> got[] = {
            {call("nuvra_servers"), "asking the game-server API for /servers?limit=100"},
            {resources(), "asking the game-server API for /servers/3/resources"},
            {power("stop"), "sending the power signal"},
        };
        for (const auto& [a, context] : got) {
            EXPECT_TRUE(a.text.starts_with(context + ": ")) << a.text;
            if (*c.cause) EXPECT_EQ(a.text, context + ": " + c.cause);
        }
    }
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, TheTokenGoesOnlyToItsOwnOrigin) {
    testutil::LogCapture log;
    FakeServer other;
    other.script("/elsewhere", {ok("[]")});
    f2.script(kListPath,
              {FakeAnswer{.status = 307, .body = "", .headers = {{"Location", other.base() + "/elsewhere"}}}});
    EXPECT_EQ(call("nuvra_servers").text, "[]");
    ASSERT_EQ(f2.requests().size(), 1u);
    const auto asked = f2.requests()[0];
    EXPECT_EQ(asked.method, "GET");
    EXPECT_EQ(asked.target, kList);
    EXPECT_EQ(asked.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(asked.user_agent, "nuvra-launcher/0.4.4");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

    f2.script(kListPath, {status(401), status(500), ok("[{\"id\":\"x\"}]")});
    f2.script("/servers/3/power", {status(401), status(500)});
    for (int i = 0; i < 3; ++i) call("nuvra_servers");
    power("kill");
    power("kill");
    for (const auto& r : replies) EXPECT_EQ(r.find(kToken), std::string::npos) << r;
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

// ---- resources ----

TEST_F(Servers, ResourcesAreFlattened) {
    const Decode cases[] = {
        {"{}",
         R"({"state":"","is_suspended":false,"memory_bytes":0,"memory_limit_bytes":0,"cpu_absolute":0.0,"disk_bytes":0,"uptime":0})"},
        {R"({"current_state":"running","is_suspended":true,"x":1,"resources":{"memory_bytes":1073741824,"memory_limit_bytes":2147483648,"cpu_absolute":5,"disk_bytes":12,"uptime":36000}})",
         R"({"state":"running","is_suspended":true,"memory_bytes":1073741824,"memory_limit_bytes":2147483648,"cpu_absolute":5.0,"disk_bytes":12,"uptime":36000})"},
        {R"({"resources":{"cpu_absolute":12.75}})",
         R"({"state":"","is_suspended":false,"memory_bytes":0,"memory_limit_bytes":0,"cpu_absolute":12.75,"disk_bytes":0,"uptime":0})"},
        {R"({"resources":null})", "struct UsageWire", false},
        {R"({"resources":{"memory_bytes":-1}})", "invalid value: integer `-1`, expected u64", false},
        {R"({"is_suspended":null})", "expected a boolean", false},
        {"\"running\"", "expected struct ResourcesWire", false},
        {R"({"current_state":"a","current_state":"b"})", "duplicate field `current_state`", false},
    };
    for (const auto& c : cases) {
        f2.script("/servers/3/resources", {ok(c.body)});
        Answer a = resources();
        EXPECT_EQ(a.ok, c.ok) << c.body << "\n" << a.text;
        if (c.ok) {
            EXPECT_EQ(a.text, c.answer) << c.body;
        } else {
            EXPECT_TRUE(a.text.starts_with("reading /servers/3/resources: ")) << a.text;
            EXPECT_NE(a.text.find(c.answer), std::string::npos) << c.body << "\n" << a.text;
        }
    }
}

TEST_F(Servers, TheIdIsSentAsGiven) {
    for (int64_t id : {int64_t(-3), int64_t(0), int64_t(9007199254740993)}) {
        f2.clear_log();
        const std::string path = "/servers/" + std::to_string(id) + "/resources";
        f2.script(path, {status(404)});
        EXPECT_EQ(resources(id).text, "the game-server API returned 404 Not Found");
        ASSERT_EQ(f2.requests().size(), 1u);
        EXPECT_EQ(f2.requests()[0].target, path);
    }
}

// ---- power ----

TEST_F(Servers, OnlyTheFourWordsAreSent) {
    for (bool signed_in : {true, false}) {
        if (!signed_in) sign_out();
        for (const char* word : {"Start", " stop", "shutdown", ""}) {
            EXPECT_EQ(power(word).text, std::string("unknown power signal ") + word);
        }
    }
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, PowerAnswers) {
    online::TimeLimit limit(std::chrono::milliseconds(500));
    struct Case {
        FakeAnswer answer;
        std::string text;
        bool prefix = false;
    };
    const Case cases[] = {
        {status(204, ""), "null"},
        {status(202, "not json at all"), "null"},
        {FakeAnswer{.status = 200, .body = "{\"a\":1}", .stall_after = 2}, "null"},
        {status(401, R"({"error":"x"})"), "your Nuvra session has expired -- sign in again"},
        {status(500), "the game-server API returned 500 Internal Server Error"},
        {FakeAnswer{.status = 204, .hold = "never"}, "sending the power signal: ", true},
    };
    for (const auto& c : cases) {
        f2.clear_log();
        f2.script("/servers/5/power", {c.answer});
        Answer a = power("restart", 5);
        if (c.prefix) {
            EXPECT_TRUE(a.text.starts_with(c.text) && a.text.size() > c.text.size()) << a.text;
        } else {
            EXPECT_EQ(a.text, c.text);
        }
        ASSERT_EQ(f2.requests().size(), 1u);
        const auto asked = f2.requests()[0];
        EXPECT_EQ(asked.method, "POST");
        EXPECT_EQ(asked.target, "/servers/5/power");
        EXPECT_EQ(asked.body, R"({"signal":"restart"})");
        EXPECT_EQ(asked.content_type, "application/json");
        EXPECT_EQ(asked.header("Authorization"), std::string("Bearer ") + kToken);
    }
    EXPECT_EQ(rows(), 1);
}

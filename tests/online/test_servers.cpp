/*
 * Tests the signed-in game-server commands against the fake API F2 on the loopback interface: the
 * server list, resources, power, per-server detail and address. It also tests the pure helpers
 * servers::pick, friendly, configured, game_version and plain, which build addresses and text. The
 * Servers fixture creates an app over a temporary data root with an in-memory secret store, saves
 * a session token and points the base-address variable at F2. call dispatches one command, blocks
 * until its reply and records every reply so later checks can search them for the token.
 * ServerDetail adds good default answers for the five per-server pieces that the detail command
 * fetches.
 */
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

// Runs each posted function at once on the calling thread and always reports itself as the current
// main thread, so dispatched commands need no event loop to deliver their replies.
class NoMain : public MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

// Distinct enough that finding it in a header, reply or log can only mean the token reached that
// place.
constexpr const char* kToken = "gs-tok-91c4e7a2-unique";
// The exact target the list command asks for, query included. Scripting uses kListPath instead,
// because F2 matches on the path alone.
constexpr const char* kList = "/servers?limit=100";
// F2 answers by path; the query is checked in its log.
constexpr const char* kListPath = "/servers";

// ok keeps FakeAnswer's default status. status sets only the code and gives a body of {} unless
// told otherwise.
FakeAnswer ok(std::string body) { return FakeAnswer{.body = std::move(body)}; }
FakeAnswer status(int code, std::string body = "{}") { return FakeAnswer{.status = code, .body = std::move(body)}; }

using testutil::poison;

// A signed-in launcher over a temporary data root with an in-memory secret store, and the game-server
// API F2 on 127.0.0.1 as NUVRA_GS_URL.
class Servers : public ::testing::Test {
  protected:
    // Order matters: the secret store wraps the app's database, the keyring wraps the store, and
    // the launcher needs the app before the dispatcher manages it. The session is saved last, once
    // the keyring exists, which leaves exactly one session row for rows() to count.
    void SetUp() override {
        app = App::create(root.path(), {});
        store = std::make_shared<testutil::FakeSecretStore>(app->db);
        app->keyring = std::make_shared<secrets::Keyring>(store);
        launcher->app = app;
        dispatcher.manage(launcher);
        gs_url.emplace("NUVRA_GS_URL", f2.base());
        nuvra::save(app->db, *app->keyring, kToken, nuvra::Account{"u1", "Ann", std::nullopt});
    }
    // Optional so that SetUp can fill it: f2 is declared after this member, so F2's base is not
    // ready when this member is initialised.
    std::optional<testutil::EnvGuard> gs_url;  // tests may change it further

    // The reply lambda captures the promise by reference. That holds because f.get() blocks until
    // the reply has been set. Each reply's text is also kept in replies for the leak checks.
    Answer call(const std::string& name, json::Value args = json::Value::object()) {
        std::promise<Answer> p;
        auto f = p.get_future();
        EXPECT_TRUE(dispatcher.dispatch({name, std::move(args), [&](Answer a) { p.set_value(std::move(a)); }}));
        Answer a = f.get();
        replies.push_back(a.text);
        return a;
    }
    // The default id 3 matches the /servers/3/... paths that the tests script.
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
    // Counts session rows under the database lock. Tests expect 1 after failed requests, to show
    // that a rejected token left the session in place.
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

// One decoding case. ok says whether the command should succeed, and so whether answer is compared
// exactly or only searched for.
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
        // Each case scripts a single fresh answer for the path.
        f2.script(kListPath, {ok(c.body)});
        Answer a = call("nuvra_servers");
        EXPECT_EQ(a.ok, c.ok) << c.body << "\n" << a.text;
        if (c.ok) {
            EXPECT_EQ(a.text, c.answer) << c.body;
        } else {
            // Failures name the full target, query included, followed by the decoder's reason and
            // its position. The last case, an object instead of a list, is checked only for these,
            // since its expected text is empty.
            EXPECT_TRUE(a.text.starts_with("reading /servers?limit=100: ")) << a.text;
            EXPECT_NE(a.text.find(c.answer), std::string::npos) << c.body << "\n" << a.text;
            EXPECT_NE(a.text.find(" at line "), std::string::npos) << a.text;
        }
    }
}

// ---- what every request shares ----

TEST_F(Servers, FailuresOfTheList) {
    // Bounds the request that is never answered and the one whose body stalls, so those cases fail
    // within two seconds.
    online::TimeLimit limit(std::chrono::seconds(2));
    const std::string reading = "reading /servers?limit=100: ";
    const std::string asking = "asking the game-server API for /servers?limit=100: ";
    struct Case {
        FakeAnswer answer;
        std::string text;  // exact, or the start of the text when `prefix`
        bool prefix = false;
    };
    // A 401 gives the session-expired text even though its body is a valid list, so that body is
    // not read. 404 and 503 are refused by status alone. No answer at all fails under the asking
    // context, and a body that stalls partway fails under the reading one.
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
    // The stored token is still the one SetUp saved.
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), kToken);
}

TEST_F(Servers, SignedOutOrPoisonedNothingIsSent) {
    // Every endpoint is scripted to succeed. The empty log at the end therefore shows that no
    // request left, not that a request failed.
    f2.script(kListPath, {ok("[]")});
    f2.script("/servers/3/resources", {ok("{}")});
    f2.script("/servers/3/power", {status(204, "")});
    sign_out();
    // Signed out, all three commands give the same refusal. Power is refused for the missing
    // sign-in, not for its word, since kill is an accepted signal.
    for (const auto& a : {call("nuvra_servers"), resources(), power("kill")}) {
        EXPECT_EQ(a.text, "sign in to your Nuvra account first");
    }
    // A fresh session is saved before poisoning, so the poisoned database, not a missing sign-in,
    // is what stops each command.
    nuvra::save(app->db, *app->keyring, kToken, nuvra::Account{"u1", std::nullopt, std::nullopt});
    poison(app->db);
    for (const auto& a : {call("nuvra_servers"), resources(), power("start")}) {
        EXPECT_EQ(a.text, "database is poisoned");
    }
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, TheBaseAddressIsTakenAsItIs) {
    // A base with a trailing slash is joined to the path as it is. The request target then starts
    // with two slashes, so F2 must be scripted under that path.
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
    // An empty base fails with the client's own cause, which is left unchecked. A plain http base
    // gets a fixed refusal. In both cases the context names what was being done: the list and
    // resources name their full target, and power names the signal.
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
            // Only a non-empty cause is compared in full.
            if (*c.cause) {
                EXPECT_EQ(a.text, context + ": " + c.cause);
            }
        }
    }
    // Neither base can have reached F2.
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, TheTokenGoesOnlyToItsOwnOrigin) {
    // Collects everything logged during the test, which is searched for the token at the end.
    testutil::LogCapture log;
    FakeServer other;
    other.script("/elsewhere", {ok("[]")});
    // A 307 to a different origin is followed and its list returned, but the bearer token goes
    // only to F2: the second server sees no Authorization header.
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

    // Scripted answers are used in order. The three list calls get 401, 500 and an undecodable id,
    // and the two power calls get 401 and 500. Each is an error path whose reply and log must not
    // contain the token.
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
    // The nested resources object is lifted to the top, current_state becomes state and unknown
    // keys are dropped. Anything absent defaults to "", false or 0. cpu_absolute is written with a
    // fraction, so 5 comes out as 5.0. A null resources object or a negative byte count is an
    // error, not a default.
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
            // Failures carry the request target as context, followed by the decoder's reason.
            EXPECT_TRUE(a.text.starts_with("reading /servers/3/resources: ")) << a.text;
            EXPECT_NE(a.text.find(c.answer), std::string::npos) << c.body << "\n" << a.text;
        }
    }
}

TEST_F(Servers, TheIdIsSentAsGiven) {
    // The ids are negative, zero, and 2^53 + 1, a value no double holds exactly. Each reaches F2
    // as the same decimal in the path, so the id is neither checked nor rounded.
    for (int64_t id : {int64_t(-3), int64_t(0), int64_t(9007199254740993)}) {
        f2.clear_log();
        const std::string path = "/servers/" + std::to_string(id) + "/resources";
        // A 404 is scripted so the result rests on the target alone, with no body to decode.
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
        // Wrong case, a leading space, another word and the empty string are each refused with the
        // word quoted. This happens both signed in and signed out, so the word is checked before
        // the session and nothing is sent.
        for (const char* word : {"Start", " stop", "shutdown", ""}) {
            EXPECT_EQ(power(word).text, std::string("unknown power signal ") + word);
        }
    }
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(Servers, PowerAnswers) {
    online::TimeLimit limit(std::chrono::seconds(2));
    struct Case {
        FakeAnswer answer;
        std::string text;
        bool prefix = false;
    };
    // A 2xx reply gives null whatever its body: a 202 whose text is not JSON and a 200 whose body
    // stalls after two bytes both pass, so the body is not read. 401 and 500 map as they do for
    // the list. No answer at all fails under the sending context.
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
        // Every case made one request: a POST to the id's power path, with the signal as a JSON
        // body and the bearer token.
        ASSERT_EQ(f2.requests().size(), 1u);
        const auto asked = f2.requests()[0];
        EXPECT_EQ(asked.method, "POST");
        EXPECT_EQ(asked.target, "/servers/5/power");
        EXPECT_EQ(asked.body, R"({"signal":"restart"})");
        EXPECT_EQ(asked.content_type, "application/json");
        EXPECT_EQ(asked.header("Authorization"), std::string("Bearer ") + kToken);
    }
    // The 401 case left the session row in place.
    EXPECT_EQ(rows(), 1);
}

// ---- detail and addresses: the pure helpers ----

namespace {

// Takes port before alias, unlike the aggregate, whose fields are in the order ip, alias, port,
// is_default.
servers::Allocation alloc(std::string ip, uint16_t port, bool is_default = false,
                          std::optional<std::string> alias = std::nullopt) {
    return servers::Allocation{std::move(ip), std::move(alias), port, is_default};
}

// Takes the server value before the fallback, while the aggregate holds name, fallback, then
// server value.
servers::StartupVariable var(std::string name, std::optional<std::string> server,
                             std::optional<std::string> fallback = std::nullopt) {
    return servers::StartupVariable{std::move(name), std::move(fallback), std::move(server)};
}

using Text = std::optional<std::string>;

}  // namespace

TEST(ServerHelpers, PickChoosesTheDefaultAndItsAlias) {
    struct Case {
        std::vector<servers::Allocation> list;
        Text want;
    };
    // An empty list gives nothing. Otherwise the first allocation marked default wins, or the
    // first one if none is marked. A blank alias falls back to the ip: an empty one, or one made
    // only of a no-break and an ideographic space. A non-blank alias is used untrimmed, keeping
    // its surrounding spaces. Port 0 is written as it is.
    const Case cases[] = {
        {{}, std::nullopt},
        {{alloc("a", 1), alloc("b", 2, true)}, "b:2"},
        {{alloc("a", 1), alloc("b", 2)}, "a:1"},
        {{alloc("a", 1, true), alloc("b", 2, true)}, "a:1"},
        {{alloc("1.2.3.4", 25565, false, "   ")}, "1.2.3.4:25565"},
        {{alloc("1.2.3.4", 25565, false, "\u00a0\u3000")}, "1.2.3.4:25565"},
        {{alloc("1.2.3.4", 25565, false, " play.x ")}, " play.x :25565"},
        {{alloc("1.2.3.4", 0, false, "")}, "1.2.3.4:0"},
    };
    for (const auto& c : cases) EXPECT_EQ(servers::pick(c.list), c.want);
}

TEST(ServerHelpers, FriendlyFollowsTheSubdomainFlags) {
    const Text connect = "1.2.3.4:25565";
    struct Case {
        servers::Subdomain sub;
        Text connect;
        Text want;
    };
    // The hostname is trimmed. If the bare hostname works, it stands alone and any port is
    // ignored; otherwise it takes its port as host:port. Without a port, or with a blank or absent
    // hostname, the connect address is returned as given, even when that is nothing. A present
    // hostname with a port needs no connect address at all.
    const Case cases[] = {
        {{" mc.x ", true, std::nullopt}, connect, "mc.x"},
        {{" mc.x ", true, 25570}, connect, "mc.x"},
        {{" mc.x ", false, 25570}, connect, "mc.x:25570"},
        {{"mc.x", false, std::nullopt}, connect, connect},
        {{"  ", true, 25570}, connect, connect},
        {{std::nullopt, true, 25570}, connect, connect},
        {{std::nullopt, true, 25570}, std::nullopt, std::nullopt},
        {{"mc.x", false, 1}, std::nullopt, "mc.x:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(servers::friendly(c.connect, c.sub), c.want);
}

TEST(ServerHelpers, ConfiguredLooksOnlyAtTheFirstVersionVariable) {
    struct Case {
        std::vector<servers::StartupVariable> vars;
        Text want;
    };
    // Only the first variable named exactly MINECRAFT_VERSION counts, even if its value is empty
    // and a later one is set. A trimmed server value wins over the default. A default of latest
    // gives nothing, while a server value of " LATEST" comes out as LATEST.
    const Case cases[] = {
        {{var("MINECRAFT_VERSION", ""), var("MINECRAFT_VERSION", "1.20.1")}, std::nullopt},
        {{var("MINECRAFT_VERSION", std::nullopt, "latest")}, std::nullopt},
        {{var("MINECRAFT_VERSION", std::nullopt, "1.19")}, "1.19"},
        {{var("MINECRAFT_VERSION", " 1.21 ", "1.19")}, "1.21"},
        {{var("MINECRAFT_VERSION", " LATEST")}, "LATEST"},
        {{var("MINECRAFT_VERSION", std::nullopt)}, std::nullopt},
        {{var("minecraft_version", "1.21")}, std::nullopt},
        {{var("SERVER_JARFILE", "1.8"), var("MINECRAFT_VERSION", "1.21")}, "1.21"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(servers::configured(c.vars), c.want);
}

TEST(ServerHelpers, GameVersionIsTheLastDottedNumber) {
    // The result is the last dotted run of ASCII digits. A trailing dot is dropped, so "build 7."
    // gives 7, but a number with no dot at all, as in v2, gives nothing. A double dot spoils its
    // run, so "then 1..5" falls back to the earlier 1.21.1. A byte that is not text splits a run,
    // leaving 3.4. That literal is split after \xff because the hex escape would otherwise swallow
    // the 3.
    const std::pair<std::string, Text> cases[] = {
        {"v1.20.4 (game 1.20.4)", "1.20.4"},
        {"1.8.x-1.21.x", "1.21"},
        {"1..2", std::nullopt},
        {"build 7.", "7"},
        {"v2", std::nullopt},
        {"1.20.1.", "1.20.1"},
        {"Paper 1.21.1 then 1..5", "1.21.1"},
        {"", std::nullopt},
        {"\u0661.\u0662 1\u00b72", std::nullopt},  // only ASCII digits and "." count
        {"1.2\xff"
         "3.4",
         "3.4"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(servers::game_version(text), want) << text;
}

TEST(ServerHelpers, PlainDropsCodesAndFoldsWhiteSpace) {
    // A section sign removes itself and the one character after it, whatever that is: a space (so
    // "A§ B" gives AB), another section sign, or a multi-byte letter. A lone trailing one is
    // simply dropped. Runs of white space fold to one space and the ends are trimmed; this
    // includes tabs, newlines, and em, no-break and ideographic spaces.
    const std::pair<std::string, std::string> cases[] = {
        {"\u00a7aHello  \u00a7lWorld\u00a7r", "Hello World"},
        {"  \u00a7", ""},
        {"A\u00a7", "A"},
        {"A\u00a7 B", "AB"},
        {"one\n\ttwo", "one two"},
        {"a \u00a7l b", "a b"},
        {"\u00a7\u00e9x\u2003\u00a0y\u3000", "x y"},
        {"\u00a7\u00a7ab", "ab"},
    };
    for (const auto& [motd, want] : cases) EXPECT_EQ(servers::plain(motd), want) << motd;
}

// ---- detail and addresses: the commands ----

namespace {

json::Value id_arg(int64_t id) {
    json::Value args = json::Value::object();
    args["id"] = id;
    return args;
}

// kResourcesOut is kResources flattened, with cpu 3 written as 3.0.
constexpr const char* kResources =
    R"({"current_state":"running","is_suspended":false,"resources":{"memory_bytes":1,"memory_limit_bytes":2,"cpu_absolute":3,"disk_bytes":4,"uptime":5}})";
constexpr const char* kResourcesOut =
    R"({"state":"running","is_suspended":false,"memory_bytes":1,"memory_limit_bytes":2,"cpu_absolute":3.0,"disk_bytes":4,"uptime":5})";
// One bare allocation and one wrapped allocation marked default, so the connect address is the
// wrapped one's ip:port.
constexpr const char* kNetwork =
    R"([{"ip":"9.9.9.9","port":1},{"object":"allocation","attributes":{"ip":"1.2.3.4","port":25565,"is_default":true}}])";
// Only a latest default, so configured gives nothing and the game version comes from the query.
constexpr const char* kStartup =
    R"([{"env_variable":"MINECRAFT_VERSION","default_value":"latest","server_value":null}])";
// The version text yields game 1.21.1, and the MOTD becomes "Hi there" once made plain.
constexpr const char* kQuery =
    "{\"online\":true,\"version\":\"Paper 1.21.1\",\"players\":{\"online\":2,\"max\":20},\"motd\":\"\u00a7aHi  "
    "\u00a7lthere\"}";
// A padded hostname whose bare name works, so the address is the trimmed hostname.
constexpr const char* kSubdomain = R"({"hostname":" mc.x ","bareHostnameWorks":true})";

}  // namespace

class ServerDetail : public Servers {
  protected:
    void SetUp() override {
        Servers::SetUp();
        defaults();
    }
    // Scripts every piece with its good answer again. Each case calls this first and then
    // overrides one piece.
    void defaults() {
        route("resources", kResources);
        route("network", kNetwork);
        route("startup", kStartup);
        route("query", kQuery);
        route("subdomain", kSubdomain);
    }
    // Paths use id 5, matching id_arg(5) in detail and address.
    void route(const std::string& piece, FakeAnswer answer) { f2.script("/servers/5/" + piece, {std::move(answer)}); }
    void route(const std::string& piece, const char* body) { route(piece, ok(body)); }
    Answer detail() { return call("nuvra_server_detail", id_arg(5)); }
    Answer address() { return call("nuvra_server_address", id_arg(5)); }
};

TEST_F(ServerDetail, AllFivePiecesMakeOneDetail) {
    Answer a = detail();
    EXPECT_TRUE(a.ok);
    // res is the flattened resources and address the friendly subdomain name. connect_address is
    // the picked allocation, and game comes from the query's version. query has its MOTD made
    // plain and players moved last, and error is null. The detail takes one GET per piece, each
    // carrying the token and the user agent.
    EXPECT_EQ(
        a.text,
        std::string(R"({"res":)") + kResourcesOut +
            R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":"1.21.1",)"
            R"("query":{"online":true,"version":"Paper 1.21.1","motd":"Hi there","players":{"online":2,"max":20}},"error":null})");
    EXPECT_EQ(f2.requests().size(), 5u);
    for (const auto& r : f2.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(r.user_agent, "nuvra-launcher/0.4.4");
    }
}

TEST_F(ServerDetail, EachBrokenPieceEmptiesOnlyItsPart) {
    const std::string res = std::string(R"({"res":)") + kResourcesOut;
    const std::string live =
        R"("query":{"online":true,"version":"Paper 1.21.1","motd":"Hi there","players":{"online":2,"max":20}})";
    struct Case {
        const char* piece;
        FakeAnswer answer;
        std::string want;
    };
    // A failing piece empties only its own field. Only network failures, including a 401, fill
    // error; a network answer of [] gives a null connect address with no error. The subdomain name
    // survives a missing connect address. A subdomain 404, or a port outside 16 bits, falls back
    // to the connect address. An offline query is dropped but its version still sets game, while
    // players null drops both. A server version set in startup beats the query's.
    const Case cases[] = {
        {"resources", status(500),
         R"({"res":null,"address":"mc.x","connect_address":"1.2.3.4:25565","game":"1.21.1",)" + live +
             R"(,"error":null})"},
        {"network", status(500),
         res + R"(,"address":"mc.x","connect_address":null,"game":"1.21.1",)" + live +
             R"(,"error":"the game-server API returned 500 Internal Server Error"})"},
        {"startup", status(500),
         res + R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":"1.21.1",)" + live + R"(,"error":null})"},
        {"query", ok(R"({"online":false,"version":"1.20.4","motd":"x"})"),
         res + R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":"1.20.4","query":null,"error":null})"},
        {"query", ok(R"({"online":true,"players":null})"),
         res + R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":null,"query":null,"error":null})"},
        {"subdomain", status(404),
         res + R"(,"address":"1.2.3.4:25565","connect_address":"1.2.3.4:25565","game":"1.21.1",)" + live +
             R"(,"error":null})"},
        {"subdomain", ok(R"({"hostname":"mc.x","port":70000})"),
         res + R"(,"address":"1.2.3.4:25565","connect_address":"1.2.3.4:25565","game":"1.21.1",)" + live +
             R"(,"error":null})"},
        {"startup", ok(R"([{"env_variable":"MINECRAFT_VERSION","server_value":"1.20.1"}])"),
         res + R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":"1.20.1",)" + live + R"(,"error":null})"},
        {"network", ok("[]"),
         res + R"(,"address":"mc.x","connect_address":null,"game":"1.21.1",)" + live + R"(,"error":null})"},
        {"network", status(401),
         res + R"(,"address":"mc.x","connect_address":null,"game":"1.21.1",)" + live +
             R"(,"error":"your Nuvra session has expired -- sign in again"})"},
    };
    for (const auto& c : cases) {
        defaults();
        route(c.piece, c.answer);
        Answer a = detail();
        // Detail succeeds whatever its pieces do; failures show only inside the answer.
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, c.want) << c.piece;
    }
}

TEST_F(ServerDetail, ABrokenNetworkAnswerIsTheWholeError) {
    route("network", ok(R"([{"attributes":{"ip":"x"}}])"));
    Answer a = detail();
    auto v = json::parse(a.text);
    // An undecodable network answer becomes the error text, with the target as context and the
    // decoder's reason. The subdomain still supplies the address.
    ASSERT_TRUE(v["error"].is_string());
    const std::string error = v["error"];
    EXPECT_TRUE(
        error.starts_with("reading /servers/5/network: data did not match any variant of untagged enum "
                          "AllocationEnvelope"))
        << error;
    EXPECT_TRUE(v["connect_address"].is_null());
    EXPECT_EQ(v["address"], "mc.x");
}

TEST_F(ServerDetail, SignedOutEverythingIsEmptyButTheCallSucceeds) {
    sign_out();
    // Signed out, detail succeeds with every field null and the sign-in refusal as its error.
    // Address, by contrast, fails outright with the same text, and neither command sends anything.
    Answer a = detail();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(
        a.text,
        R"({"res":null,"address":null,"connect_address":null,"game":null,"query":null,"error":"sign in to your Nuvra account first"})");
    Answer b = address();
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.text, "sign in to your Nuvra account first");
    EXPECT_TRUE(f2.requests().empty());
}

TEST_F(ServerDetail, TheAddressReadsBothEnvelopes) {
    struct Case {
        const char* body;
        std::string want;  // the answer, or for a failure the text after "reading /servers/5/network: "
        bool ok = true;
    };
    // Both the bare and the wrapped shapes are read. When an item has a complete bare ip and port,
    // those win over its attributes; when the bare port is missing, the attributes are used. A
    // default marked inside attributes is picked. A port of 65536, a missing port or a duplicated
    // key makes an item match neither shape. A top-level object instead of a list fails as a type
    // error.
    const Case cases[] = {
        {R"([{"object":"allocation","attributes":{"ip":"1.2.3.4","port":25565}}])", R"("1.2.3.4:25565")"},
        {R"([{"ip":"1.2.3.4","port":25565}])", R"("1.2.3.4:25565")"},
        {R"([{"ip":"5.5.5.5","port":1,"attributes":{"ip":"1.2.3.4","port":25565}}])", R"("5.5.5.5:1")"},
        {R"([{"ip":"5.5.5.5","attributes":{"ip":"1.2.3.4","port":25565}}])", R"("1.2.3.4:25565")"},
        {R"([{"ip":"a","port":1},{"attributes":{"ip":"b","port":2,"is_default":true}}])", R"("b:2")"},
        {"[]", "null"},
        {R"([{"attributes":{"ip":"x"}}])", "data did not match any variant of untagged enum AllocationEnvelope", false},
        {R"([{"ip":"x","port":65536}])", "data did not match any variant of untagged enum AllocationEnvelope", false},
        {R"([{"attributes":{"ip":"x","port":1},"attributes":{"ip":"x","port":1}}])",
         "data did not match any variant of untagged enum AllocationEnvelope", false},
        {R"([{"ip":"x","ip":"y","port":1}])", "data did not match any variant of untagged enum AllocationEnvelope",
         false},
        {R"({"ip":"x","port":1})", "invalid type: map, expected a sequence", false},
        {R"([{"ip":"x","port":1}] x)", "trailing", false},
    };
    for (const auto& c : cases) {
        f2.clear_log();
        route("network", ok(c.body));
        Answer a = address();
        EXPECT_EQ(a.ok, c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(a.text, c.want) << c.body;
        } else {
            EXPECT_TRUE(a.text.starts_with("reading /servers/5/network: " + c.want)) << a.text;
        }
        // Only the network is asked: the answer is always the connect address.
        ASSERT_EQ(f2.requests().size(), 1u);
        EXPECT_EQ(f2.requests()[0].target, "/servers/5/network");
    }
    // A refused status comes back as the bare refusal, with no reading context.
    route("network", status(503));
    EXPECT_EQ(address().text, "the game-server API returned 503 Service Unavailable");
}

TEST_F(ServerDetail, FourAtOnceThenTheSubdomain) {
    const char* pieces[] = {"resources", "network", "startup", "query"};
    for (const char* p : pieces) {
        const char* body = std::string_view(p) == "resources" ? kResources
                           : std::string_view(p) == "network" ? kNetwork
                           : std::string_view(p) == "startup" ? kStartup
                                                              : kQuery;
        // Each piece is held under its own name until f2.release is called with that name.
        route(p, FakeAnswer{.body = body, .hold = p});
    }
    // detail blocks until its reply, so it runs on another thread while this one steers F2. The
    // lambda captures the fixture by reference, and answer.get() waits for it to finish.
    auto answer = std::async(std::launch::async, [&] { return detail(); });
    for (const char* p : pieces) ASSERT_TRUE(f2.wait_hits(std::string("/servers/5/") + p, 1, std::chrono::seconds(30)));
    // All four pieces were in flight at the same moment, so they are asked together.
    EXPECT_EQ(f2.max_in_flight(), 4u);
    // The slowest of the four holds the subdomain back.
    for (const char* p : {"resources", "network", "query"}) f2.release(p);
    // Gives an early subdomain request 300 ms to show up. None appears while startup is still
    // held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f2.hits("/servers/5/subdomain"), 0u);
    f2.release("startup");
    Answer a = answer.get();
    EXPECT_NE(a.text.find(R"("address":"mc.x")"), std::string::npos) << a.text;
    EXPECT_EQ(f2.hits("/servers/5/subdomain"), 1u);
    // The subdomain request is logged after the four pieces.
    EXPECT_EQ(f2.requests().back().target, "/servers/5/subdomain");
}

TEST_F(ServerDetail, EachRequestHasItsOwnLimit) {
    // Each piece has its own two-second limit. The query never answers and startup stalls after
    // three bytes, so game and query are null. Resources, network and subdomain still fill their
    // fields, and error stays null.
    online::TimeLimit limit(std::chrono::seconds(2));
    // The query never answers; the others do, and are not cut short with it.
    route("query", FakeAnswer{.body = kQuery, .hold = "never"});
    route("startup", FakeAnswer{.body = kStartup, .stall_after = 3});
    Answer a = detail();
    EXPECT_EQ(a.text,
              std::string(R"({"res":)") + kResourcesOut +
                  R"(,"address":"mc.x","connect_address":"1.2.3.4:25565","game":null,"query":null,"error":null})");
}

TEST_F(ServerDetail, TheIdIsChecked) {
    json::Value args = json::Value::object();
    args["id"] = "5";
    // An id given as a string, or no id at all, fails before any request is sent.
    EXPECT_FALSE(call("nuvra_server_detail", args).ok);
    EXPECT_FALSE(call("nuvra_server_address", json::Value::object()).ok);
    EXPECT_TRUE(f2.requests().empty());
}

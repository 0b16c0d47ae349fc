/*
 * Tests the Nuvra session store and device sign-in through the command dispatcher. The fixture
 * builds an App on a temporary root with an in-memory secret store, points NUVRA_AUTH_URL at a
 * scripted local server, and registers the launcher and the pending sign-in slot with the
 * dispatcher. Each command goes through call(), which blocks until the dispatcher answers and
 * records the reply text. Tests script answers per server path, then check the replies, the slot,
 * the session rows and the requests the server saw. The last two tests run a child process against
 * a desktop secret service to see where the token lives across processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "app.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "log_capture.hpp"
#include "online/nuvra.hpp"
#include "online/online.hpp"
#include "secret_service.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace launcher_lib::commands;
using testutil::FakeAnswer;
using testutil::FakeServer;

namespace {

// Runs each posted function at once on the caller and reports itself as the current thread, so
// anything the dispatcher posts back finishes without an event loop.
class NoMain : public MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

// Distinctive values, so the leak tests can search replies, the log and files for them as plain
// substrings.
constexpr const char* kCode = "dc-7f3a9c1e-unique";
constexpr const char* kToken = "tok-5b2e8d40-unique";

// A device start reply in the service's camelCase. The extra field shows that unknown fields are
// accepted, since StartAndPollToApproval expects this reply to succeed.
std::string started_json(const std::string& code = kCode) {
    return R"({"deviceCode":")" + code +
           R"(","userCode":"ABCD-EFGH","verifyUrl":"https://nuvra.invalid/device","expiresInSec":600,"intervalSec":5,"extra":[1]})";
}
// token_json is spliced in raw, so callers pass a quoted string or the default null;
// poll_json("pending") gives {"status":"pending","token":null}.
std::string poll_json(const std::string& status, const std::string& token_json = "null") {
    return R"({"status":")" + status + R"(","token":)" + token_json + "}";
}
// The user object is raw JSON, so tests can pass malformed users such as {"id":5}.
std::string session_json(const std::string& user = R"({"id":"u1","name":"Ann","email":"ann@example.invalid"})") {
    return R"({"session":{},"user":)" + user + "}";
}

FakeAnswer ok(std::string body) { return FakeAnswer{.body = std::move(body)}; }
// The body defaults to an empty object, enough for the failure paths that only look at the status.
FakeAnswer status(int code, std::string body = "{}") { return FakeAnswer{.status = code, .body = std::move(body)}; }

// Takes the slot's lock and throws while holding it, so the guard unwinds through an exception;
// afterwards every sign-in command answers "sign-in state is poisoned". The using-declaration
// below adds testutil's overload, which is used for the database.
void poison(PendingSignIn& p) {
    try {
        auto slot = p.lock();
        throw 1;
    } catch (...) {
    }
}
using testutil::poison;

// A launcher over a temporary data root with an in-memory secret store, the sign-in service F1 on
// 127.0.0.1, and the dispatcher with both pieces of state.
class Nuvra : public ::testing::Test {
  protected:
    // The order matters: the store wraps app->db, so the App must exist first, and the keyring is
    // replaced before the launcher receives the app. COMPUTERNAME is set to "box" so the start
    // body's deviceName is predictable.
    void SetUp() override {
        app = App::create(root.path(), {});
        store = std::make_shared<testutil::FakeSecretStore>(app->db);
        app->keyring = std::make_shared<secrets::Keyring>(store);
        launcher->app = app;
        dispatcher.manage(launcher);
        dispatcher.manage(pending);
        // EnvGuard sets the variable and restores the old value when the fixture ends.
        auth_url.emplace("NUVRA_AUTH_URL", f1.base());
        computer_name.emplace("COMPUTERNAME", "box");
    }
    // Tests may change them further; both come back as they were.
    std::optional<testutil::EnvGuard> auth_url, computer_name;

    // Waits on a promise rather than assuming the callback runs inline, so it works whichever
    // thread answers. Every reply text is also kept in `replies` for SecretsStayOnTheWire.
    Answer call(const std::string& name) {
        std::promise<Answer> p;
        auto f = p.get_future();
        // The callback captures the promise by reference, which is sound only because f.get()
        // below waits for it. dispatch returns false for an unknown command name.
        EXPECT_TRUE(dispatcher.dispatch({name, json::Value::object(), [&](Answer a) { p.set_value(std::move(a)); }}));
        Answer a = f.get();
        replies.push_back(a.text);
        return a;
    }
    // Copies the slot out under its lock. On a poisoned slot this throws instead of returning.
    std::optional<std::string> slot() { return *pending->lock(); }
    void set_slot(std::optional<std::string> code) { *pending->lock() = std::move(code); }
    // Counts rows directly, without going through nuvra::, so the tests see what is really stored.
    int64_t rows() {
        return db::locked(app->db, [](db::Connection& c) {
            auto st = c.prepare("SELECT count(*) FROM nuvra_session");
            st.step();
            return st.int64(0);
        });
    }
    // Returns the markers "(no row)" and "NULL" as text, so a missing row, a SQL NULL and an empty
    // string stay distinct in comparisons.
    std::string column(const std::string& sql) {
        return db::locked(app->db, [&](db::Connection& c) {
            auto st = c.prepare(sql);
            if (!st.step()) return std::string("(no row)");
            return st.is_null(0) ? std::string("NULL") : st.text(0);
        });
    }

    // The server is a member built before SetUp, so f1.base() is ready when NUVRA_AUTH_URL is set.
    testutil::TempDir root;
    FakeServer f1;
    std::shared_ptr<App> app;
    std::shared_ptr<testutil::FakeSecretStore> store;
    std::shared_ptr<Launcher> launcher = std::make_shared<Launcher>();
    std::shared_ptr<PendingSignIn> pending = new_pending_sign_in();
    Dispatcher dispatcher{{nullptr, nullptr, std::make_shared<NoMain>()}};
    // Every reply text seen by call(), in order.
    std::vector<std::string> replies;
};

}  // namespace

// ---- the session store ----

TEST_F(Nuvra, EmptyTableMeansSignedOut) {
    // With no row, the account answers the JSON literal null, and clear is a no-op that must not
    // throw.
    EXPECT_EQ(call("nuvra_account").text, "null");
    EXPECT_FALSE(nuvra::stored_token(app->db, *app->keyring).has_value());
    EXPECT_NO_THROW(nuvra::clear(app->db, *app->keyring));
    EXPECT_EQ(rows(), 0);
}

// Saving twice leaves one row with id 1. saved_at is only checked not to go backwards, because
// both saves may land in the same clock tick.
TEST_F(Nuvra, SaveReplacesTheOneSession) {
    nuvra::save(app->db, *app->keyring, "t1", {"u1", "Ann", std::nullopt});
    int64_t first = std::stoll(column("SELECT saved_at FROM nuvra_session"));
    nuvra::save(app->db, *app->keyring, "t2", {"u2", std::nullopt, "bo@example.invalid"});
    EXPECT_EQ(rows(), 1);
    EXPECT_GE(std::stoll(column("SELECT saved_at FROM nuvra_session")), first);
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), "t2");
    EXPECT_EQ(call("nuvra_account").text, R"({"user_id":"u2","name":null,"email":"bo@example.invalid"})");
    // A save passes no expiry, so expires_at stays NULL.
    EXPECT_EQ(column("SELECT expires_at FROM nuvra_session"), "NULL");
    // The token lives in the secret store only.
    EXPECT_EQ(column("SELECT token FROM nuvra_session"), "");
    EXPECT_EQ(store->secrets.at(nuvra::session_key()), "t2");

    nuvra::clear(app->db, *app->keyring);
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(store->secrets.contains(nuvra::session_key()));
    nuvra::save(app->db, *app->keyring, "t3", {"u3", std::nullopt, std::nullopt});
    EXPECT_EQ(column("SELECT expires_at FROM nuvra_session"), "NULL");
    // The secret store is never called while the database lock is held.
    EXPECT_EQ(store->calls_under_lock(), 0);
}

// The account reply trims names, including non-ASCII spaces such as U+00A0, U+3000 and U+2028, and
// turns blank names into null. user_id and tokens keep their spaces exactly as stored.
TEST_F(Nuvra, TextsAreNormalisedButIdsAndTokensKept) {
    struct Case {
        std::optional<std::string> name;
        const char* reply;
    };
    const Case cases[] = {
        {" Ann ", R"({"user_id":" u1 ","name":"Ann","email":null})"},
        {"   ", R"({"user_id":" u1 ","name":null,"email":null})"},
        {"\u00a0\u3000Ann\u2028", R"({"user_id":" u1 ","name":"Ann","email":null})"},
        {std::nullopt, R"({"user_id":" u1 ","name":null,"email":null})"},
    };
    for (const auto& c : cases) {
        // Written past `save`, as a value that somehow reached the table.
        db::locked(app->db, [&](db::Connection& conn) {
            // INSERT OR REPLACE on id 1 overwrites the previous case's row, so each case sees only
            // its own name.
            conn.prepare(
                    "INSERT OR REPLACE INTO nuvra_session (id, token, user_id, name, saved_at) VALUES (1, '', ' u1 ', "
                    "?1, 0)")
                .bind(1, c.name)
                .run();
        });
        EXPECT_EQ(call("nuvra_account").text, c.reply) << c.name.value_or("(none)");
    }
    nuvra::save(app->db, *app->keyring, " t ", {" u1 ", std::nullopt, std::nullopt});
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), " t ");
    EXPECT_EQ(nuvra::stored_account(app->db)->user_id, " u1 ");
    // Whitespace-only input counts as absent, like nullopt.
    EXPECT_EQ(nuvra::some_if_filled(std::string(" \t\n")), std::nullopt);
    EXPECT_EQ(nuvra::some_if_filled(std::nullopt), std::nullopt);
}

// With the database lock poisoned, both commands fail with the same text, and sign-out gives up
// before contacting the service.
TEST_F(Nuvra, PoisonedDatabaseLock) {
    poison(app->db);
    EXPECT_EQ(call("nuvra_account").text, "database is poisoned");
    Answer out = call("nuvra_sign_out");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "database is poisoned");
    EXPECT_EQ(f1.requests().size(), 0u);
}

// A secret store that cannot take the token: it stays in memory for this process, with a warning; a
// later process finds the row but no token, so it counts as not signed in to the services.
TEST_F(Nuvra, TokenWithoutSecretStore) {
    // The store now refuses writes. The warning must not quote the token itself.
    store->reachable = false;
    testutil::LogCapture log;
    nuvra::save(app->db, *app->keyring, kToken, {"u1", std::nullopt, std::nullopt});
    EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), kToken);

    // A fresh Keyring over the same store drops the in-memory copy, as a new process would.
    app->keyring = std::make_shared<secrets::Keyring>(store);  // the next run
    EXPECT_EQ(call("nuvra_account").text, R"({"user_id":"u1","name":null,"email":null})");
    EXPECT_FALSE(nuvra::stored_token(app->db, *app->keyring).has_value());
    // Sign-out: no token to send, the row goes all the same.
    EXPECT_EQ(call("nuvra_sign_out").text, "null");
    EXPECT_EQ(f1.requests().size(), 0u);
    EXPECT_EQ(rows(), 0);
}

// A token left in the column is moved to the secret store on the first read and the column is
// blanked. The second read then gets the token from the store alone.
TEST_F(Nuvra, ATokenInTheColumnMovesToTheSecretStore) {
    db::locked(app->db, [](db::Connection& conn) {
        conn.exec("INSERT INTO nuvra_session (id, token, user_id, saved_at) VALUES (1, 'old-token', 'u1', 0)");
    });
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), "old-token");
    EXPECT_EQ(column("SELECT token FROM nuvra_session"), "");
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), "old-token");
}

// ---- device sign-in ----

TEST_F(Nuvra, StartAndPollToApproval) {
    // Each path answers its scripted list in turn: two polls, pending then approved, and one
    // session lookup.
    f1.script("/device/start", {ok(started_json())});
    f1.script("/device/token",
              {ok(poll_json("pending")), ok(poll_json("approved", std::string("\"") + kToken + "\""))});
    f1.script("/api/auth/get-session", {ok(session_json(R"({"id":"u1","name":"  ","email":null})"))});

    Answer started = call("nuvra_sign_in_start");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(
        started.text,
        R"({"user_code":"ABCD-EFGH","verify_url":"https://nuvra.invalid/device","expires_in_sec":600,"interval_sec":5})");
    // The device code stays inside the slot; the start reply carries only what the user needs.
    EXPECT_EQ(slot(), kCode);
    EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"pending\"");
    EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"approved\"");
    // Approval clears the slot, and the blank name "  " from the lookup is stored as null.
    EXPECT_EQ(slot(), std::nullopt);
    EXPECT_EQ(call("nuvra_account").text, R"({"user_id":"u1","name":null,"email":null})");
    EXPECT_EQ(nuvra::stored_token(app->db, *app->keyring), kToken);

    auto reqs = f1.requests();
    // Four requests: the start, two polls and the lookup, which is the only GET and the only one
    // with a bearer token.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"clientName":"Nuvra Launcher","deviceName":"box"})");
    EXPECT_EQ(reqs[1].body, std::string(R"({"deviceCode":")") + kCode + "\"}");
    EXPECT_EQ(reqs[1].header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].path, "/api/auth/get-session");
    EXPECT_EQ(reqs[3].header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    for (const auto& r : reqs) EXPECT_EQ(r.user_agent, "nuvra-launcher/0.4.4");
}

// Every failed start leaves an existing code in the slot untouched. Parser messages are matched by
// prefix only, because their detail after the prefix is not fixed here.
TEST_F(Nuvra, StartFailuresKeepTheOldCode) {
    struct Case {
        FakeAnswer answer;
        std::string text;
    };
    const Case cases[] = {
        {status(503), "nuvra-auth refused to start sign-in (503 Service Unavailable)"},
        {status(599), "nuvra-auth refused to start sign-in (599 <unknown status code>)"},
        {ok(R"({"deviceCode":"x","userCode":"u","verifyUrl":"v","expiresInSec":1})"),
         "device start response: missing field `intervalSec`"},
        {ok(R"({"deviceCode":"x","userCode":"u","verifyUrl":"v","expiresInSec":-1,"intervalSec":1})"),
         "device start response: invalid value"},
        {ok(started_json() + " trailing"), "device start response: "},
        {ok("[1]"), "device start response: "},
    };
    for (const auto& c : cases) {
        // Sets a fresh slot value for each case, so a case cannot pass because of the one before
        // it.
        set_slot("old-code");
        f1.script("/device/start", {c.answer});
        Answer a = call("nuvra_sign_in_start");
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(c.text)) << a.text;
        EXPECT_EQ(slot(), "old-code");
    }
}

// 429 means slow_down whatever its body says. Status words are case-sensitive, so "APPROVED" and
// unknown words fall back to pending, as does approved without a token. Only denied and expired
// clear the slot; errors keep it. No case reaches the session lookup or writes a row.
TEST_F(Nuvra, PollAnswers) {
    struct Case {
        std::vector<FakeAnswer> token;
        std::string reply;  // the answer text, JSON for a word
        std::optional<std::string> slot_after;
        size_t lookups = 0;
    };
    const std::string approved = poll_json("approved", std::string("\"") + kToken + "\"");
    const std::vector<Case> cases = {
        {{ok(poll_json("pending"))}, "\"pending\"", kCode},
        {{status(429, poll_json("approved", "\"x\""))}, "\"slow_down\"", kCode},
        {{ok(poll_json("slow_down"))}, "\"slow_down\"", kCode},
        {{ok(poll_json("APPROVED", "\"x\""))}, "\"pending\"", kCode},
        {{ok(poll_json("thinking"))}, "\"pending\"", kCode},
        {{ok(poll_json("approved"))}, "\"pending\"", kCode},
        {{ok(R"({"status":"approved"})")}, "\"pending\"", kCode},
        {{ok(poll_json("denied"))}, "\"denied\"", std::nullopt},
        {{ok(poll_json("expired"))}, "\"expired\"", std::nullopt},
        {{status(500)}, "nuvra-auth returned 500 Internal Server Error", kCode},
        {{status(599)}, "nuvra-auth returned 599 <unknown status code>", kCode},
        {{ok(R"({"token":null})")}, "device token response: missing field `status`", kCode},
        {{ok("not json")}, "device token response: ", kCode},
    };
    for (const auto& c : cases) {
        set_slot(kCode);
        f1.clear_log();
        f1.script("/device/token", c.token);
        Answer a = call("nuvra_sign_in_poll");
        EXPECT_TRUE(a.text.starts_with(c.reply)) << a.text;
        // A successful answer is always a JSON string such as "\"pending\""; an error text is
        // never quoted.
        EXPECT_EQ(a.ok, c.reply.starts_with("\"")) << a.text;
        EXPECT_EQ(slot(), c.slot_after) << c.reply;
        EXPECT_EQ(f1.hits("/api/auth/get-session"), 0u) << c.reply;
        EXPECT_EQ(rows(), 0);
    }
}

// Approval followed by a failed lookup saves nothing and keeps the code, so the next poll retries
// with it. A 401, or a body that is not a session with a string id, reads as an immediate
// rejection; other statuses are reported as they are.
TEST_F(Nuvra, ApprovedButTheLookupFails) {
    struct Case {
        FakeAnswer lookup;
        std::string text;
    };
    const Case cases[] = {
        {status(401), "the token was rejected immediately"},
        {ok("null"), "the token was rejected immediately"},
        {ok("<html>"), "the token was rejected immediately"},
        {ok(session_json(R"({"id":5})")), "the token was rejected immediately"},
        {status(500), "nuvra-auth returned 500 Internal Server Error"},
        {status(599), "nuvra-auth returned 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        set_slot(kCode);
        f1.clear_log();
        f1.script("/device/token", {ok(poll_json("approved", std::string("\"") + kToken + "\""))});
        f1.script("/api/auth/get-session", {c.lookup});
        Answer a = call("nuvra_sign_in_poll");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(slot(), kCode);
        EXPECT_EQ(rows(), 0);
        // The next poll asks again with the same code.
        f1.script("/device/token", {ok(poll_json("pending"))});
        EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"pending\"");
        auto reqs = f1.requests();
        EXPECT_EQ(reqs.back().body, std::string(R"({"deviceCode":")") + kCode + "\"}");
    }
}

// An empty slot polls as idle without sending anything, and cancel empties the slot. Once the slot
// is poisoned, start fails as well, even with a start answer scripted.
TEST_F(Nuvra, IdleCancelAndPoisonedSlot) {
    EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"idle\"");
    set_slot(kCode);
    EXPECT_EQ(call("nuvra_sign_in_cancel").text, "null");
    EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"idle\"");
    EXPECT_EQ(f1.requests().size(), 0u);

    f1.script("/device/start", {ok(started_json())});
    poison(*pending);
    for (const char* name : {"nuvra_sign_in_poll", "nuvra_sign_in_cancel", "nuvra_sign_in_start"}) {
        Answer a = call(name);
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.text, "sign-in state is poisoned") << name;
    }
}

// Each step prefixes its own context. For an empty base the cause comes from the HTTP client and
// only the prefix is checked; for plain http the whole text is fixed.
TEST_F(Nuvra, EveryStepUnderItsTextWhenTheBaseIsUnusable) {
    struct Case {
        const char* base;
        const char* cause;  // empty: the client's own
    };
    const Case cases[] = {{"", ""}, {"http://example.invalid", "plain http is refused for Nuvra services"}};
    for (const auto& c : cases) {
        setenv("NUVRA_AUTH_URL", c.base, 1);
        auto expect = [&](const std::string& text, const std::string& context) {
            EXPECT_TRUE(text.starts_with(context + ": ")) << text;
            if (*c.cause) EXPECT_EQ(text, context + ": " + c.cause);
        };
        expect(call("nuvra_sign_in_start").text, "asking nuvra-auth to start a device authorization");
        set_slot(kCode);
        expect(call("nuvra_sign_in_poll").text, "polling for the device token");
        EXPECT_EQ(slot(), kCode);
        // nuvra::me is called directly, because no command wraps the lookup on its own.
        expect(testutil::error_text([] { nuvra::me(kToken); }), "asking nuvra-auth who this token belongs to");
    }
}

// A 2-second limit. A head that never comes fails the sending step. A body that stops after 5
// bytes fails as a response parse error. Neither clears the slot.
TEST_F(Nuvra, AHeldAnswerRunsIntoTheTimeLimit) {
    online::TimeLimit limit(std::chrono::seconds(2));
    f1.script("/device/token", {FakeAnswer{.body = poll_json("denied"), .hold = "never"}});
    set_slot(kCode);
    Answer a = call("nuvra_sign_in_poll");
    EXPECT_TRUE(a.text.starts_with("polling for the device token: ")) << a.text;
    f1.script("/device/token", {FakeAnswer{.body = poll_json("denied"), .stall_after = 5}});
    a = call("nuvra_sign_in_poll");
    EXPECT_TRUE(a.text.starts_with("device token response: ")) << a.text;
    EXPECT_EQ(slot(), kCode);
}

// Lookup order as the cases show: a COMPUTERNAME that is not blank is returned untrimmed ("  pc
// "), then HOSTNAME, then each file in turn, trimmed. Missing, blank or undecodable files are
// skipped. If nothing is usable, the result is nullopt.
TEST_F(Nuvra, DeviceName) {
    testutil::TempDir dir;
    testutil::write_file(dir / "proc", "  proc-box \n");
    testutil::write_file(dir / "etc", "etc-box\n");
    testutil::write_file(dir / "blank", " \n");
    testutil::write_file(dir / "bad", "\xff\xfe");
    struct Case {
        const char* computername;  // nullptr: unset
        const char* hostname;
        std::vector<std::string> files;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"  pc  ", "h", {"proc"}, "  pc  "},
        {"  ", nullptr, {"proc", "etc"}, "proc-box"},
        {nullptr, "host-a", {"proc"}, "host-a"},
        {"", " ", {"missing", "blank", "bad", "etc"}, "etc-box"},
        {nullptr, nullptr, {"missing", "blank", "bad"}, std::nullopt},
    };
    // Restores HOSTNAME after the loop changes it.
    testutil::EnvGuard host_name("HOSTNAME");
    for (const auto& c : cases) {
        c.computername ? setenv("COMPUTERNAME", c.computername, 1) : unsetenv("COMPUTERNAME");
        c.hostname ? setenv("HOSTNAME", c.hostname, 1) : unsetenv("HOSTNAME");
        std::vector<std::filesystem::path> files;
        for (const auto& f : c.files) files.push_back(dir / f);
        EXPECT_EQ(hostname(files), c.name) << c.name.value_or("(none)");
    }
    // start_body trims the device name and leaves the field out when it is blank.
    EXPECT_EQ(json::dump(nuvra::start_body("Nuvra Launcher", std::nullopt)), R"({"clientName":"Nuvra Launcher"})");
    EXPECT_EQ(json::dump(nuvra::start_body("Nuvra Launcher", std::string(" \t"))),
              R"({"clientName":"Nuvra Launcher"})");
    EXPECT_EQ(json::dump(nuvra::start_body("Nuvra Launcher", std::string(" box "))),
              R"({"clientName":"Nuvra Launcher","deviceName":"box"})");
}

// With no session stored, sign-out sends nothing. With one stored, it posts the bearer token once
// with an empty body. It still answers null and clears the row and the secret on a 500 with a
// large body, and it does not touch a sign-in in progress.
TEST_F(Nuvra, SignOut) {
    EXPECT_EQ(call("nuvra_sign_out").text, "null");
    EXPECT_EQ(f1.requests().size(), 0u);

    nuvra::save(app->db, *app->keyring, kToken, {"u1", std::nullopt, std::nullopt});
    f1.script("/api/auth/sign-out", {status(500, std::string(100000, 'x'))});
    set_slot(kCode);
    EXPECT_EQ(call("nuvra_sign_out").text, "null");
    ASSERT_EQ(f1.hits("/api/auth/sign-out"), 1u);
    auto r = f1.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(store->secrets.contains(nuvra::session_key()));
    EXPECT_EQ(slot(), kCode);  // sign-out leaves a sign-in in progress alone

    // The service unreachable: the session goes all the same.
    nuvra::save(app->db, *app->keyring, kToken, {"u1", std::nullopt, std::nullopt});
    {
        // The inner server is destroyed at the end of the block, so its base points at a port
        // nothing answers on.
        FakeServer gone;
        setenv("NUVRA_AUTH_URL", gone.base().c_str(), 1);
    }
    EXPECT_EQ(call("nuvra_sign_out").text, "null");
    EXPECT_EQ(call("nuvra_account").text, "null");
}

// A start lands while the service holds a poll of the old code: the poll's "denied" ends only the
// sign-in it asked about.
TEST_F(Nuvra, ANewStartOutlivesTheOldPollsEnd) {
    // The first poll's denial is held until release("poll"); the second poll answers pending.
    f1.script("/device/token", {FakeAnswer{.body = poll_json("denied"), .hold = "poll"}, ok(poll_json("pending"))});
    f1.script("/device/start", {ok(started_json("code-new"))});
    set_slot("code-old");
    auto polled = std::async(std::launch::async, [&] { return call("nuvra_sign_in_poll"); });
    // Waits until the old poll has reached the server before starting the new sign-in.
    ASSERT_TRUE(f1.wait_hits("/device/token", 1, std::chrono::seconds(30)));
    // The slot is free while the service thinks.
    EXPECT_EQ(call("nuvra_sign_in_start").text.find("code-new"), std::string::npos);
    EXPECT_EQ(slot(), "code-new");
    f1.release("poll");
    // The late denial belongs to code-old. Because the slot now holds code-new, the slot is left
    // alone.
    EXPECT_EQ(polled.get().text, "\"denied\"");
    EXPECT_EQ(slot(), "code-new");
    EXPECT_EQ(call("nuvra_sign_in_poll").text, "\"pending\"");
    auto reqs = f1.requests();
    EXPECT_EQ(reqs.back().body, R"({"deviceCode":"code-new"})");
}

// The device code and the token travel only to the service: not into a reply, an error text, the log,
// or a file under the data root or the crash-report folder.
TEST_F(Nuvra, SecretsStayOnTheWire) {
    // Points XDG_STATE_HOME at a temporary directory, so files written there are scanned too.
    testutil::TempDir state;
    testutil::EnvGuard state_home("XDG_STATE_HOME", state.path().string());
    testutil::LogCapture log;
    const std::string token_json = std::string("\"") + kToken + "\"";
    f1.script("/device/start", {ok(started_json())});
    f1.script("/device/token", {status(500), ok("garbage"), ok(poll_json("approved", token_json))});
    f1.script("/api/auth/get-session", {status(401), status(503), ok(session_json())});
    call("nuvra_sign_in_start");
    // The polls walk through the scripted failures (500, garbage, rejected and failed lookups)
    // until the last reply is approved.
    for (int i = 0; i < 5; ++i) call("nuvra_sign_in_poll");
    EXPECT_EQ(replies.back(), "\"approved\"");
    call("nuvra_account");
    call("nuvra_sign_out");
    // A plain http base makes the last two calls fail, so their error texts are checked for leaks
    // as well.
    setenv("NUVRA_AUTH_URL", "http://example.invalid", 1);
    call("nuvra_sign_in_poll");
    call("nuvra_sign_out");

    for (const auto& r : replies) {
        EXPECT_EQ(r.find(kCode), std::string::npos) << r;
        EXPECT_EQ(r.find(kToken), std::string::npos) << r;
    }
    EXPECT_EQ(log.text().find(kCode), std::string::npos);
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
    for (const auto& dir : {root.path(), state.path()}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::string bytes = testutil::read_file(e.path());
            EXPECT_EQ(bytes.find(kCode), std::string::npos) << e.path();
            EXPECT_EQ(bytes.find(kToken), std::string::npos) << e.path();
        }
    }
}

// ---- with the desktop's secret store ----

namespace {

// Prepends the helper binary and the data root. Every step runs in one child process, and a
// nonzero exit fails the test with its stderr.
std::string run_child(const std::filesystem::path& root, std::vector<std::string> steps,
                      const std::vector<std::string>& env) {
    steps.insert(steps.begin(), {NUVRA_SESSION_CHILD, root.string()});
    auto r = testutil::run(steps, "", env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Opens its own connection on launcher.db to read the column as another process would.
std::string token_column(const std::filesystem::path& root) {
    auto conn = db::Connection::open_file(root / "launcher.db");
    auto st = conn.prepare("SELECT token FROM nuvra_session WHERE id = 1");
    return st.step() ? st.text(0) : "(no row)";
}

}  // namespace

// The token saved by one child is read back by a second child from the store alone, while the
// column stays blank and no file under the root contains it.
TEST(NuvraSecretService, TheTokenOutlivesTheProcessInTheStoreOnly) {
    testutil::SecretServiceSession service;
    testutil::TempDir root;
    run_child(root.path(), {"save", kToken, "u1"}, service.env());
    EXPECT_EQ(token_column(root.path()), "");
    EXPECT_EQ(run_child(root.path(), {"token"}, service.env()), std::string("token ") + kToken + "\n");
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(testutil::read_file(e.path()).find(kToken), std::string::npos) << e.path();
        }
    }
    EXPECT_EQ(run_child(root.path(), {"clear", "token"}, service.env()), "token (none)\n");
}

// Without a secret service, the token lasts only for the process that saved it; a later process
// finds the row but no token.
TEST(NuvraSecretService, WithoutAStoreTheTokenLastsOneProcess) {
    testutil::TempDir root;
    auto env = testutil::SecretServiceSession::env_without_service(root.path());
    EXPECT_EQ(run_child(root.path() / "data", {"save", kToken, "u1", "token"}, env),
              std::string("token ") + kToken + "\n");
    EXPECT_EQ(token_column(root.path() / "data"), "");
    EXPECT_EQ(run_child(root.path() / "data", {"token"}, env), "token (none)\n");
}

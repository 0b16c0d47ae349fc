// The account commands through the dispatcher, over a real database, a fake secret store and a fake
// authentication server with the agent's release host on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "app.hpp"
#include "base/digest.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatch.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace launcher_lib::commands;
using testutil::FakeRoute;

namespace {

class NoMain : public MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

// The address the fake release listing gives for the agent jar; the fake server serves the same
// artifact path under /mirrors.
const std::string kJarUrl = "https://authlib-injector.yushi.moe/artifact/53/authlib-injector-1.2.5.jar";
// Bytes served as the agent jar; the listing's sha256 is computed from them, so a download of them
// passes the checksum.
const std::string kJar = "pretend agent jar";

// A route that answers every request to its path with this status and body.
FakeRoute reply(int status, std::string body) {
    return FakeRoute{.mode = FakeRoute::Mode::reply, .body = std::move(body), .status = status};
}

// One isolated launcher per test: its own temporary data directory, fake server, secret store and
// dispatcher, all gone when it is destroyed.
struct Env {
    testutil::FakeServer server;
    testutil::TempDir tmp;
    std::shared_ptr<Launcher> launcher = std::make_shared<Launcher>();
    std::shared_ptr<testutil::FakeSecretStore> secrets;
    // Only the main-thread slot is filled, with NoMain; the other two are null.
    Dispatcher d{{nullptr, nullptr, std::make_shared<NoMain>()}};

    // Order matters: the App must exist before the secret store is built on its database, and the
    // keyring must be swapped in before any account is saved. manage comes last so commands see
    // the finished launcher.
    Env() {
        launcher->app = App::create(tmp.path(), {server.base()});
        App& app = *launcher->app;
        secrets = std::make_shared<testutil::FakeSecretStore>(app.db);
        app.keyring = std::make_shared<secrets::Keyring>(secrets);
        // Lets the fetcher use plain http to the fake server's origin.
        app.fetcher.options.trusted_http_origins = {server.base()};
        app.sessions.agent_host = server.base() + "/agent";
        // The release listing names the jar's address and its checksum.
        server.route("/agent/artifact/latest.json",
                     reply(200, fmt::format(R"({{"download_url":"{}","checksums":{{"sha256":"{}"}}}})", kJarUrl,
                                            digest::sha256_hex(kJar))));
        server.serve("/mirrors/authlib-injector/artifact/53/authlib-injector-1.2.5.jar", kJar);
        d.manage(launcher);
    }

    App& app() { return *launcher->app; }

    // Dispatches without waiting and returns a future. For an unknown command the promise is
    // settled here with an error, so get never hangs.
    std::future<Answer> start(const std::string& name, const std::string& args) {
        auto p = std::make_shared<std::promise<Answer>>();
        auto f = p->get_future();
        if (!d.dispatch({name, json::parse(args), [p](Answer a) { p->set_value(std::move(a)); }}))
            p->set_value(Answer::error("not found"));
        return f;
    }
    // The JSON answer, or "error: {text}".
    std::string operator()(const std::string& name, const std::string& args = "{}") {
        // Blocks until the command answers, on whatever thread it ran.
        Answer a = start(name, args).get();
        return a.ok ? a.text : "error: " + a.text;
    }

    // The stored rows as "kind/username/server", newest first.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        // Accounts come through the keyring, but only kind, name and server are printed, so tokens
        // never show in comparisons.
        for (const auto& a : auth::list(app().db, *app().keyring))
            out.push_back(fmt::format("{}/{}/{}", auth::origin_text(a.kind), a.username, a.server.value_or("")));
        return out;
    }
    void save(const auth::Account& a) { auth::save(app().db, *app().keyring, a); }
};

// The summary an offline account answers with, with the uuid taken from auth::offline_uuid rather
// than written out per name.
std::string offline_summary(const std::string& name) {
    return fmt::format(R"({{"username":"{}","uuid":"{}","origin":"offline","server":null,"expires_at":null}})", name,
                       auth::offline_uuid(name));
}

// A server account with a stored token and a fixed expiry. It is used to check that tokens stay
// out of answers and that offline-only operations leave it alone.
auth::Account server_steve(const std::string& server) {
    return {.expires_at = 1'900'000'000,
            .username = "Steve",
            .uuid = "11111111-2222-3333-4444-555555555555",
            .token = "stored-token",
            .server = server,
            .kind = auth::Origin::yggdrasil};
}

TEST(AccountCommands, AddListAndForget) {
    Env env;
    // A new data directory starts with no accounts.
    EXPECT_EQ(env("list_accounts"), "[]");
    EXPECT_EQ(
        env("add_offline_account", R"({"playerName":"Steve"})"),
        R"({"username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641","origin":"offline","server":null,"expires_at":null})");
    // Neither trimmed nor checked.
    EXPECT_EQ(
        env("add_offline_account", R"({"playerName":""})"),
        R"({"username":"","uuid":"fc5bc365-aedf-30a8-8b89-04e462e29bde","origin":"offline","server":null,"expires_at":null})");
    // Surrounding blanks are kept both in the stored name and in the uuid's input.
    EXPECT_EQ(env("add_offline_account", R"({"playerName":" x y "})"), offline_summary(" x y "));
    EXPECT_EQ(env("add_offline_account", R"({"playerName":"Alex"})"), offline_summary("Alex"));
    // Differs from "Steve" only in letter case, yet is stored as a separate account.
    EXPECT_EQ(env("add_offline_account", R"({"playerName":"STEVE"})"), offline_summary("STEVE"));
    env.save(server_steve("https://auth.example.com"));
    // Listing is newest first: the saved server account leads and the first offline "Steve" comes
    // last.
    EXPECT_EQ(
        env("list_accounts"),
        fmt::format(
            "[{},{},{},{},{},{}]",
            R"({"username":"Steve","uuid":"11111111-2222-3333-4444-555555555555","origin":"yggdrasil","server":"https://auth.example.com","expires_at":1900000000})",
            offline_summary("STEVE"), offline_summary("Alex"), offline_summary(" x y "), offline_summary(""),
            offline_summary("Steve")));
    // The server account's stored token never reaches the list answer.
    EXPECT_EQ(env("list_accounts").find("stored-token"), std::string::npos);
    // The missing key fails before the body runs, with the dispatcher's missing-key text.
    EXPECT_EQ(env("add_offline_account", "{}"),
              "error: invalid args `playerName` for command `add_offline_account`: command add_offline_account missing "
              "required key playerName");

    // Without a server: the offline accounts of the name in every letter case.
    EXPECT_EQ(env("forget_account", R"({"username":"steve"})"), "null");
    EXPECT_EQ(env.rows(), (std::vector<std::string>{"yggdrasil/Steve/https://auth.example.com", "offline/Alex/",
                                                    "offline/ x y /", "offline//"}));
    // Unknown names and an explicit null server are not errors; the answer is still null.
    EXPECT_EQ(env("forget_account", R"({"username":"Nobody","server":null})"), "null");
    // With a server given, the name matches in any case and the extra trailing slashes are
    // ignored, so the server account goes.
    EXPECT_EQ(env("forget_account", R"({"username":"STEVE","server":"https://auth.example.com//"})"), "null");
    EXPECT_EQ(env.rows(), (std::vector<std::string>{"offline/Alex/", "offline/ x y /", "offline//"}));
    // Forgetting the server account also removed its token from the secret store.
    EXPECT_EQ(env.secrets->secrets.size(), 0u);
}

TEST(AccountCommands, RenameOfflineAccount) {
    struct Case {
        std::string label;
        std::vector<std::string> stored;  // offline names, oldest first; "@Steve" is a server account
        std::string old_name, new_name;
        std::string answer;             // the summary's name, or "error: …"
        std::vector<std::string> rows;  // afterwards, newest first
    };
    const std::string server_row = "yggdrasil/Steve/https://auth.example.com";
    // Each case starts from a fresh Env. The expected rows show whether the rename replaced rows,
    // added a new one or left all as it was; e.g. an old name not stored still answers Alex, and
    // Alex is added beside Steve.
    const Case cases[] = {
        {"blanks trimmed", {"Steve"}, "Steve", " \t Alex  ", "Alex", {"offline/Alex/"}},
        {"two letters", {"Steve"}, "Steve", " Al ", "error: A name is 3 to 16 characters.", {"offline/Steve/"}},
        {"seventeen letters",
         {"Steve"},
         "Steve",
         std::string(17, 'a'),
         "error: A name is 3 to 16 characters.",
         {"offline/Steve/"}},
        {"other characters",
         {"Steve"},
         "Steve",
         "Al-ex",
         "error: Only letters, numbers and underscores.",
         {"offline/Steve/"}},
        {"same name, stored", {"Steve", "Alex"}, "Steve", "Steve", "Steve", {"offline/Alex/", "offline/Steve/"}},
        {"same name, stored in another case only",
         {"STEVE"},
         "Steve",
         "Steve",
         "error: no account called Steve",
         {"offline/STEVE/"}},
        {"same name, a server account of exactly that name", {"@Steve"}, "Steve", "Steve", "@Steve", {server_row}},
        {"letter case only", {"Steve"}, "Steve", "steve", "steve", {"offline/steve/"}},
        {"old name not stored", {"Steve"}, "Ghost", "Alex", "Alex", {"offline/Alex/", "offline/Steve/"}},
        {"every case of the old name, not the server's",
         {"@Steve", "STEVE", "Steve", "Bob"},
         "Steve",
         "Alex",
         "Alex",
         {"offline/Alex/", "offline/Bob/", server_row}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Env env;
        for (const auto& name : c.stored) {
            // "@Steve" stands for the server account; other entries are offline accounts saved in
            // list order, so the last is newest.
            env.save(name == "@Steve" ? server_steve("https://auth.example.com") : auth::offline(name));
        }
        json::Value args = json::Value::object();
        args["oldName"] = c.old_name;
        args["newName"] = c.new_name;
        // json::dump builds the arguments, so tabs and long names arrive escaped as given.
        std::string got = env("rename_offline_account", json::dump(args));
        if (c.answer.starts_with("error: ")) {
            EXPECT_EQ(got, c.answer);
        } else if (c.answer == "@Steve") {
            EXPECT_EQ(json::parse(got)["origin"], "yggdrasil");
        } else {
            EXPECT_EQ(got, offline_summary(c.answer));
        }
        // Failed renames must leave the rows exactly as stored.
        EXPECT_EQ(env.rows(), c.rows);
    }
}

TEST(AccountCommands, SignInAnswersWhatTheResolverSettledOn) {
    Env env;
    // The fake authentication server lives under /ygg on the fake server.
    const std::string base = env.server.base() + "/ygg";
    // A plain 200 at the base, so the address given is accepted as this server.
    env.server.route("/ygg", reply(200, "{}"));
    env.server.route(
        "/ygg/authserver/authenticate",
        reply(200,
              R"({"accessToken":"fresh","selectedProfile":{"id":"0123456789abcdef0123456789abcdef","name":"Notch"}})"));
    auto sign_in = [&](const std::string& user, const std::string& password) {
        json::Value args = json::Value::object();
        // Given with a trailing slash; the answer's server is the base without it.
        args["server"] = base + "/";
        args["username"] = user;
        args["password"] = password;
        return env("sign_in", json::dump(args));
    };
    // Signed in by email; the answer carries the profile name the server returned, not what was
    // typed.
    auto fresh = json::parse(sign_in("notch@example.com", "pw"));
    EXPECT_EQ(fresh["username"], "Notch");
    // The server's 32-hex id is answered in dashed 8-4-4-4-12 form.
    EXPECT_EQ(fresh["uuid"], "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(fresh["origin"], "yggdrasil");
    EXPECT_EQ(fresh["server"], base);
    EXPECT_TRUE(fresh["expires_at"].is_number_integer());
    // The access token is stored but never answered.
    EXPECT_FALSE(fresh.contains("token"));

    // The stored token still validates: the stored account, and the password is not sent.
    env.server.route("/ygg/authserver/validate", reply(204, ""));
    env.server.clear_log();
    // Signing in as "notch" finds the stored Notch account for this server and answers it
    // unchanged.
    std::string again = sign_in("notch", "pw");
    EXPECT_EQ(json::parse(again), fresh);
    // One validate call and no authenticate call, so the password was not sent.
    EXPECT_EQ(env.server.hits("/ygg/authserver/authenticate"), 0u);
    EXPECT_EQ(env.server.hits("/ygg/authserver/validate"), 1u);

    // With validation and password sign-in both refused, the server's errorMessage is answered
    // with the HTTP status.
    env.server.route("/ygg/authserver/validate", reply(403, ""));
    env.server.route("/ygg/authserver/authenticate", reply(403, R"({"errorMessage":"Invalid credentials."})"));
    EXPECT_EQ(sign_in("notch", "wrong"), "error: Invalid credentials. (403 Forbidden)");
    // An error answer never contains the word password.
    EXPECT_EQ(sign_in("x", "p").find("password"), std::string::npos);
    EXPECT_EQ(env.secrets->calls_under_lock(), 0);
}

TEST(SuggestName, FromTheClock) {
    using namespace std::chrono;
    using tp = system_clock::time_point;
    struct Case {
        tp at;
        std::string want;
    };
    // Each clock value maps to one fixed name, so suggestions depend only on the time given.
    const Case cases[] = {
        {tp(seconds(1)), "AmberBadger48"},
        {tp(duration_cast<system_clock::duration>(nanoseconds(101))), "CosmicEmber10"},
        {tp(seconds(0)), "AmberBadger10"},
        {tp(-seconds(5)), "AmberBadger10"},
        {tp(-nanoseconds(1000)), "AmberBadger10"},
        // Two seconds: the seed 2^18, so the number is 256 % 90 + 10.
        {tp(seconds(2)), "AmberBadger86"},
        // The nanoseconds fill the low bits: 31 | 31 << 5 | 88 << 10 picks the last words and 98.
        {tp(duration_cast<system_clock::duration>(nanoseconds(31 | 31 << 5 | 88 << 10))), "WittyZebra98"},
    };
    for (const auto& c : cases) EXPECT_EQ(suggest_name(c.at), c.want);
    // Every suggestion is a valid player name.
    for (int64_t ns = 0; ns < 4000; ns += 7) {
        std::string name = suggest_name(tp(seconds(1'700'000'000 + ns * 13) + nanoseconds(ns * 997'331)));
        EXPECT_EQ(testutil::error_text([&] { auth::valid_username(name); }), testutil::kNoError) << name;
    }
    Env env;
    // The command uses the real clock, so only the name's validity is checked.
    std::string answered = json::parse(env("suggest_username")).get<std::string>();
    EXPECT_EQ(testutil::error_text([&] { auth::valid_username(answered); }), testutil::kNoError) << answered;
}

TEST(StarterAccount, OnceEverAndOneForOverlappingCalls) {
    Env env;
    // The first call on a new data directory makes an offline account with a valid suggested name.
    auto first = json::parse(env("ensure_starter_account"));
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(first, json::parse(offline_summary(first["username"].get<std::string>())));
    EXPECT_EQ(testutil::error_text([&] { auth::valid_username(first["username"].get<std::string>()); }),
              testutil::kNoError);
    // A second call makes none, and forgetting the account does not bring it back: the first
    // creation is remembered apart from the account.
    EXPECT_EQ(env("ensure_starter_account"), "null");
    EXPECT_EQ(env("forget_account", json::dump(json::Value{{"username", first["username"]}})), "null");
    EXPECT_EQ(env.rows(), std::vector<std::string>{});
    EXPECT_EQ(env("ensure_starter_account"), "null");

    // An account that is already there: none is made, and the mark is not written either.
    Env other;
    // An existing account means none is made and no mark is written, so once Steve is forgotten a
    // later call still creates one.
    other("add_offline_account", R"({"playerName":"Steve"})");
    EXPECT_EQ(other("ensure_starter_account"), "null");
    other("forget_account", R"({"username":"Steve"})");
    EXPECT_TRUE(json::parse(other("ensure_starter_account")).is_object());

    // Four overlapping calls on each of five fresh directories: exactly one answers an account,
    // the rest answer null, and one row is stored.
    for (int round = 0; round < 5; ++round) {
        Env fresh;
        std::vector<std::future<Answer>> calls;
        for (int i = 0; i < 4; ++i) calls.push_back(fresh.start("ensure_starter_account", "{}"));
        int made = 0;
        for (auto& f : calls) {
            Answer a = f.get();
            ASSERT_TRUE(a.ok) << a.text;
            made += a.text != "null";
        }
        EXPECT_EQ(made, 1);
        EXPECT_EQ(fresh.rows().size(), 1u);
    }
}

}  // namespace

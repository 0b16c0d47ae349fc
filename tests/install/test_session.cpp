// The session resolver and the authentication agent, against a fake authentication server and a
// fake agent release host (with the maker's mirror) on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "install/session.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using auth::Account;
using auth::Origin;
using install::SessionNote;
using testutil::FakeRoute;
using Mode = FakeRoute::Mode;

namespace {

// Fixed clock value returned by options.clock, so expiries can be compared exactly against kNow.
constexpr int64_t kNow = 1'750'000'000;
// Path prefix of the fake authentication server. Every authentication route and the metadata
// document live under it.
const std::string kPrefix = "/api/yggdrasil";
// Download URL named by the agent's index, and the mirror path under which the fake server carries
// that jar. The store places the jar at the same relative path.
const std::string kJarUrl = "https://authlib-injector.yushi.moe/artifact/53/authlib-injector-1.2.5.jar";
const std::string kJarMirrorPath = "/mirrors/authlib-injector/artifact/53/authlib-injector-1.2.5.jar";
// Path of the release index, reached through options.agent_host plus "artifact/latest.json".
const std::string kIndexPath = "/agent/artifact/latest.json";
// Bytes served as the jar. Its sha256 is computed at run time for the index, never written out.
const std::string kJar = "PK\x03\x04 pretend agent jar";
const std::string kDoc = "{\"meta\":{\"serverName\":\"Fake\"},\"skinDomains\":[]}";

// A FakeRoute answering once per request with a fixed status and body.
FakeRoute reply(int status, std::string body) {
    return FakeRoute{.mode = Mode::reply, .body = std::move(body), .status = status};
}

// Builds the agent's index with build number, version and download URL. The sha256 entry is added
// only when one is given, so a test can leave it out.
std::string index_json(std::optional<std::string> sha256) {
    json::Value v = json::Value::object();
    v["build_number"] = 53;
    v["version"] = "1.2.5";
    v["download_url"] = kJarUrl;
    if (sha256) v["checksums"]["sha256"] = *sha256;
    return json::dump(v);
}

struct Env {
    testutil::FakeServer server;  // the authentication server, the agent's release host and the mirror
    testutil::TempDir tmp;
    db::Shared db = db::share(db::open(tmp.path() / "launcher.db"));
    // Fake secret store over the same database. It also counts calls made while the database lock
    // is held.
    std::shared_ptr<testutil::FakeSecretStore> secrets = std::make_shared<testutil::FakeSecretStore>(db);
    secrets::Keyring keyring{secrets};
    fetch::Fetcher fetcher;
    install::SessionOptions options;
    std::string auth_base = server.base() + kPrefix;

    Env() {
        fetch::Options o;
        // Lets the fetcher use the fake server's plain-http origin.
        o.trusted_http_origins = {server.base()};
        // The agent's own host never answers here: only the mirror carries the jar.
        o.connect_to = {fmt::format("authlib-injector.yushi.moe:443:127.0.0.1:{}", server.port())};
        // A short low-speed window, so a silent peer is given up within seconds.
        o.low_speed_window = std::chrono::seconds(2);
        // The resolver lists the fake server as the mirror, and the store lives under the
        // temporary directory.
        fetcher = fetch::Fetcher::create(mirror::Resolver{tmp.path() / "store", {server.base()}, {}},
                                         tmp.path() / "store", 4, o);
        // Index requests go to "/agent/" on the fake server, so the index is read from kIndexPath.
        options.agent_host = server.base() + "/agent/";
        options.clock = [] { return kNow; };
        // By default the index carries the jar's true digest, so the agent step succeeds unless a
        // test replaces the route.
        server.route(kIndexPath, reply(200, index_json(digest::sha256_hex(kJar))));
        server.serve(kJarMirrorPath, kJar);
    }

    // Store path of the jar, taken from its download URL, where the agent step leaves a verified
    // copy.
    fs::path jar() const { return *fetcher.store.path_for(kJarUrl); }
    // Thin wrapper over session_for with this Env's fetcher, database, keyring and options.
    install::Session resolve(std::string_view name, std::optional<std::string> server,
                             std::optional<std::string> password = std::nullopt) {
        return install::session_for(fetcher, db, keyring, name, server, password, options);
    }
    void store_metadata(const std::string& server, const std::string& doc) {
        // Writes the metadata copy for a server under the database lock.
        db::locked(db, [&](db::Connection& c) { auth::store_metadata(c, server, doc); });
    }
    std::optional<std::string> metadata(const std::string& server) {
        return db::locked(db, [&](db::Connection& c) { return auth::cached_metadata(c, server); });
    }
    // Counts hits on an exact path under the authentication prefix. An empty argument counts the
    // metadata document itself.
    size_t auth_hits(const std::string& what) { return server.hits(kPrefix + what); }
};

// A stored account for the given server. By default it expires one hour after kNow; std::nullopt
// gives no expiry.
Account server_account(const std::string& server, std::optional<int64_t> expires = kNow + 3600) {
    return {.expires_at = expires,
            .username = "Steve",
            .uuid = "11111111-2222-3333-4444-555555555555",
            .token = "stored-token",
            .server = server,
            .kind = Origin::yggdrasil};
}

// The JVM argument that hands the agent its metadata document, base64-encoded.
std::string prefetched(const std::string& doc) {
    return "-Dauthlibinjector.yggdrasil.prefetched=" + digest::base64_encode(doc);
}

// Sign-in answer. The profile id has no dashes; the saved uuid has them in 8-4-4-4-12 form.
const std::string kSignedIn =
    R"({"accessToken":"fresh-token","selectedProfile":{"id":"069a79f444e94726a5befca90e38aaf5","name":"Notch"}})";

// With no server the password is ignored and no request is made. Saving the same offline account
// twice still lists it once.
TEST(SessionFor, WithoutAServerAnOfflineAccountIsSavedEachTime) {
    Env env;
    for (int i = 0; i < 2; ++i) {
        auto s = env.resolve("Steve", std::nullopt, "ignored");
        EXPECT_EQ(s.account, auth::offline("Steve"));
        EXPECT_EQ(s.note, SessionNote::offline);
        EXPECT_TRUE(s.jvm_args.empty());
    }
    EXPECT_EQ(auth::list(env.db, env.keyring), std::vector<Account>{auth::offline("Steve")});
    EXPECT_TRUE(env.server.requests().empty());
    // SessionNote values serialise to these snake_case names, in declaration order.
    EXPECT_EQ(
        json::dump(json::to_value(std::vector{SessionNote::offline, SessionNote::signed_in, SessionNote::confirmed,
                                              SessionNote::unverified, SessionNote::fell_back_offline})),
        R"(["offline","signed_in","confirmed","unverified","fell_back_offline"])");
}

// Each case: what is stored, how the server answers, and what the resolver gives back.
TEST(SessionFor, ChoosesTheSessionByTheServersAnswer) {
    enum class Server { answers, refused };
    struct Case {
        std::string label;
        Server where = Server::answers;
        std::optional<Account> stored;  // its server is filled in
        std::optional<std::string> copy;
        std::optional<FakeRoute> validate;
        FakeRoute metadata = reply(200, kDoc);
        std::optional<std::string> password;
        // expected
        std::string error;
        SessionNote note = SessionNote::confirmed;
        Origin kind = Origin::yggdrasil;
        std::string username = "Steve";
        std::optional<std::string> meta_arg;  // the document the prefetch argument carries
        bool agent = true;
        size_t validates = 0, metadatas = 0, authenticates = 0;
    };
    const std::optional<Account> steve = server_account("");
    // Points worth noting in these cases. A validate answer of 200 with "{}" counts as valid, like
    // 204. An expiry equal to kNow counts as expired, so only a later or absent expiry allows an
    // unverified cached session. A rejected token without a password still asks for the metadata
    // before failing.
    const Case cases[] = {
        {.label = "valid token: confirmed, metadata refreshed, password never sent",
         .stored = steve,
         .copy = "old doc",
         .validate = reply(204, ""),
         .password = "pw",
         .meta_arg = kDoc,
         .validates = 1,
         .metadatas = 1},
        {.label = "valid token, metadata failing, no copy: the agent argument alone",
         .stored = steve,
         .validate = reply(200, "{}"),
         .metadata = reply(500, "no"),
         .validates = 1,
         .metadatas = 1},
        {.label = "valid token, metadata failing, a copy: the copy",
         .stored = steve,
         .copy = "old doc",
         .validate = reply(204, ""),
         .metadata = reply(500, "no"),
         .meta_arg = "old doc",
         .validates = 1,
         .metadatas = 1},
        {.label = "unreachable, future expiry, a copy: unverified cached copy, no metadata request",
         .where = Server::refused,
         .stored = steve,
         .copy = "old doc",
         .note = SessionNote::unverified,
         .kind = Origin::cached,
         .meta_arg = "old doc"},
        {.label = "unreachable, no expiry, a copy: unverified",
         .where = Server::refused,
         .stored = server_account("", std::nullopt),
         .copy = "old doc",
         .note = SessionNote::unverified,
         .kind = Origin::cached,
         .meta_arg = "old doc"},
        {.label = "unreachable, expiring this second: offline fallback",
         .where = Server::refused,
         .stored = server_account("", kNow),
         .copy = "old doc",
         .note = SessionNote::fell_back_offline,
         .kind = Origin::offline,
         .username = "STEVE",
         .agent = false},
        {.label = "unreachable, no copy: offline fallback",
         .where = Server::refused,
         .stored = steve,
         .note = SessionNote::fell_back_offline,
         .kind = Origin::offline,
         .username = "STEVE",
         .agent = false},
        {.label = "rejected token without a password",
         .stored = steve,
         .validate = reply(403, R"({"errorMessage":"Invalid token."})"),
         .error = "no usable stored session for this account; a password is needed to sign in",
         .validates = 1,
         .metadatas = 1},
        {.label = "rejected token with a password: signed in again under the profile name",
         .stored = steve,
         .copy = "old doc",
         .validate = reply(401, ""),
         .password = "pw",
         .note = SessionNote::signed_in,
         .username = "Notch",
         .meta_arg = kDoc,
         .validates = 1,
         .metadatas = 1,
         .authenticates = 1},
        {.label = "nothing stored, a copy: no token check, no metadata request",
         .copy = "old doc",
         .password = "pw",
         .note = SessionNote::signed_in,
         .username = "Notch",
         .meta_arg = "old doc",
         .authenticates = 1},
        {.label = "nothing stored, no copy: the metadata is fetched",
         .password = "pw",
         .note = SessionNote::signed_in,
         .username = "Notch",
         .meta_arg = kDoc,
         .metadatas = 1,
         .authenticates = 1},
        {.label = "nothing stored, no password",
         .error = "no usable stored session for this account; a password is needed to sign in",
         .metadatas = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Env env;
        std::string base = c.where == Server::refused ? "http://127.0.0.1:1/api" : env.auth_base;
        // The caller's text keeps its trailing "/"; requests and the store do not.
        std::string given = base + "/";
        std::optional<Account> stored = c.stored;
        if (stored) {
            // The stored account and the metadata copy are both keyed by the base without the
            // trailing "/".
            stored->server = base;
            auth::save(env.db, env.keyring, *stored);
        }
        if (c.copy) env.store_metadata(base, *c.copy);
        if (c.validate) env.server.route(kPrefix + "/authserver/validate", *c.validate);
        // The metadata document is served at the prefix itself. The authentication route is always
        // set, so the counts show whether it was used.
        env.server.route(kPrefix, c.metadata);
        env.server.route(kPrefix + "/authserver/authenticate", reply(200, kSignedIn));

        std::optional<install::Session> s;
        // The name is given in upper case to show which spelling is sent to the server and which
        // is saved.
        std::string err = testutil::error_text([&] { s = env.resolve("STEVE", given, c.password); });
        EXPECT_EQ(env.auth_hits("/authserver/validate"), c.validates);
        EXPECT_EQ(env.auth_hits(""), c.metadatas);
        EXPECT_EQ(env.auth_hits("/authserver/authenticate"), c.authenticates);
        // The secret store must never be called while the database lock is held.
        EXPECT_EQ(env.secrets->calls_under_lock(), 0);
        if (!c.error.empty()) {
            EXPECT_EQ(err, c.error);
            // A failed resolution leaves the accounts exactly as they were: the stored one, or
            // none.
            EXPECT_EQ(auth::list(env.db, env.keyring), stored ? std::vector<Account>{*stored} : std::vector<Account>{});
            continue;
        }
        ASSERT_TRUE(s) << err;
        EXPECT_EQ(s->note, c.note);
        EXPECT_EQ(s->account.kind, c.kind);
        EXPECT_EQ(s->account.username, c.username);
        std::vector<std::string> args;
        // The prefetch argument, when there is a document, comes before the -javaagent argument.
        // The agent argument carries the caller's text with its trailing "/".
        if (c.agent && c.meta_arg) args.push_back(prefetched(*c.meta_arg));
        if (c.agent) args.push_back(fmt::format("-javaagent:{}={}", env.jar().string(), given));
        EXPECT_EQ(s->jvm_args, args);
        if (c.agent) {
            EXPECT_EQ(testutil::read_file(env.jar()), kJar);
        }

        if (c.note == SessionNote::signed_in) {
            // The login typed is sent; the account is saved under the server's player name.
            std::string body;
            for (const auto& r : env.server.requests()) {
                if (r.path == kPrefix + "/authserver/authenticate") body = r.body;
            }
            auto sent = json::parse(body);
            EXPECT_EQ(sent["username"], "STEVE");
            EXPECT_EQ(sent["password"], "pw");
            // The expiry is kNow plus a fixed span, so it is pinned by the injected clock. The
            // uuid is the profile id with dashes inserted.
            Account want{.expires_at = kNow + 1'296'000,
                         .username = "Notch",
                         .uuid = "069a79f4-44e9-4726-a5be-fca90e38aaf5",
                         .token = "fresh-token",
                         .server = base,
                         .kind = Origin::yggdrasil};
            EXPECT_EQ(s->account, want);
            // The saved account is found by the lower-case profile name and the server text with
            // its trailing "/".
            EXPECT_EQ(auth::cached(env.db, env.keyring, "notch", given), want);
        } else if (c.kind == Origin::offline) {
            EXPECT_EQ(s->account, auth::offline("STEVE"));
        } else if (c.kind == Origin::cached) {
            EXPECT_EQ(s->account, auth::as_cached(*stored));
        } else {
            // Returned exactly as stored: the expiry is not extended.
            EXPECT_EQ(s->account, *stored);
        }
        // The copy is replaced by kDoc only when the metadata was asked for and answered 200.
        // Otherwise it stays as it was, or absent.
        bool refreshed = c.metadatas > 0 && c.metadata.status == 200;
        EXPECT_EQ(env.metadata(base), refreshed ? std::optional(kDoc) : c.copy);
        // Nothing but a sign-in is written.
        if (c.note != SessionNote::signed_in && stored) {
            EXPECT_EQ(auth::list(env.db, env.keyring), std::vector<Account>{*stored});
        }
    }
}

// A validate request that never answers is treated like a refused connection. The cached account
// is used unverified, not signed in again.
TEST(SessionFor, ASilentServerCountsAsUnreachable) {
    Env env;
    env.server.route(kPrefix + "/authserver/validate", FakeRoute{.mode = Mode::silent});
    env.server.route(kPrefix, reply(200, kDoc));
    Account stored = server_account(env.auth_base);
    auth::save(env.db, env.keyring, stored);
    auto s = env.resolve("Steve", env.auth_base, "pw");
    EXPECT_EQ(s.note, SessionNote::unverified);
    EXPECT_EQ(s.account, auth::as_cached(stored));
    // Without a copy the same server is asked for its metadata once; the password is not sent.
    EXPECT_EQ(env.auth_hits(""), 1u);
    EXPECT_EQ(env.auth_hits("/authserver/authenticate"), 0u);
    EXPECT_EQ(s.jvm_args.front(), prefetched(kDoc));
}

TEST(SessionFor, ASignInStaysSavedWhenTheAgentFails) {
    Env env;
    env.server.route(kPrefix + "/authserver/authenticate", reply(200, kSignedIn));
    // The index lacks a digest, so the agent step fails after the sign-in has succeeded.
    env.server.route(kIndexPath, reply(200, index_json(std::nullopt)));
    EXPECT_EQ(testutil::error_text([&] { env.resolve("notch@example.com", env.auth_base, "pw"); }),
              "the agent's release index gives no sha256");
    // The sign-in was saved before the agent step, so the failure does not undo it.
    auto saved = auth::cached(env.db, env.keyring, "Notch", env.auth_base);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->token, "fresh-token");
}

// The index is read on both calls (two hits), but the jar is downloaded only once. On the second
// call the stored jar already matches the index digest.
TEST(AuthlibInjector, FetchesThroughTheMirrorOnceAndReusesTheJar) {
    Env env;
    fs::path jar = install::authlib_injector(env.fetcher, env.db, env.options);
    EXPECT_EQ(jar, env.tmp.path() / "store" / "mirrors/authlib-injector/artifact/53/authlib-injector-1.2.5.jar");
    EXPECT_EQ(testutil::read_file(jar), kJar);
    EXPECT_EQ(install::authlib_injector(env.fetcher, env.db, env.options), jar);
    EXPECT_EQ(env.server.hits(kJarMirrorPath), 1u);
    EXPECT_EQ(env.server.hits(kIndexPath), 2u);
}

TEST(AuthlibInjector, AJarWithTheWrongDigestIsFetchedAgain) {
    Env env;
    // A stored jar whose bytes do not match the digest is replaced by one new download.
    testutil::write_file(env.jar(), "damaged");
    EXPECT_EQ(testutil::read_file(install::authlib_injector(env.fetcher, env.db, env.options)), kJar);
    EXPECT_EQ(env.server.hits(kJarMirrorPath), 1u);
}

// The agent's index names no size: an endless or run-on jar is held to the cap of files and nothing
// of it stays in the store.
TEST(AuthlibInjector, AnEndlessJarIsHeldToTheFileCap) {
    // The same two oversized bodies as for documents: an endless chunked stream, and a gzip body
    // that is large once decoded.
    const FakeRoute bodies[] = {
        FakeRoute{.mode = Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20},
        FakeRoute{.mode = Mode::gzip, .body = std::string(size_t(16) << 20, 'x')},
    };
    for (const auto& body : bodies) {
        Env env;
        // 64 * 1024 = 65536, the number in the expected error.
        env.fetcher.options.file_cap = 64 * 1024;
        env.server.route(kJarMirrorPath, body);
        std::string err = testutil::error_text([&] { install::authlib_injector(env.fetcher, env.db, env.options); });
        EXPECT_NE(
            err.find(fmt::format("size mismatch for {}: expected at most 65536 bytes, got more", path_text(env.jar()))),
            std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(env.jar()));
        EXPECT_FALSE(fs::exists(testutil::part_of(env.jar())));
    }
}

TEST(AuthlibInjector, IndexFailures) {
    // The comparison is exact against the lower-case hex the code computes. An upper-case spelling
    // of the right digest is refused like a wrong one, after the jar has been fetched.
    const std::string good = digest::sha256_hex(kJar);
    std::string upper = good;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string label;
        FakeRoute index;
        std::string error;  // a text ending in "…" is a prefix
        size_t jar_hits;
    };
    const Case cases[] = {
        {"upper-case digest", reply(200, index_json(upper)),
         fmt::format("authlib-injector sha256 {} != {}", good, upper), 2},
        {"another jar's digest", reply(200, index_json(std::string(64, '0'))),
         fmt::format("authlib-injector sha256 {} != {}", good, std::string(64, '0')), 2},
        {"no digest", reply(200, index_json(std::nullopt)), "the agent's release index gives no sha256", 0},
        {"digest not a text", reply(200, R"({"download_url":")" + kJarUrl + R"(","checksums":{"sha256":5}})"),
         "the agent's release index gives no sha256", 0},
        {"no download_url", reply(200, R"({"checksums":{"sha256":"00"}})"), "no download_url", 0},
        {"download_url not a text", reply(200, R"({"download_url":7})"), "no download_url", 0},
        {"not JSON, whatever the status", reply(404, "<html>Not Found</html>"), "…", 0},
        {"a host the store does not carry",
         reply(200, R"({"download_url":"https://elsewhere.example/a.jar","checksums":{"sha256":")" + good + R"("}})"),
         "all sources failed for https://elsewhere.example/a.jar: …", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Env env;
        env.server.route(kIndexPath, c.index);
        std::string err = testutil::error_text([&] { install::authlib_injector(env.fetcher, env.db, env.options); });
        // "…" is three bytes in UTF-8, so size() - 3 strips it. For "…" alone the prefix is empty,
        // and only the presence of an error is checked.
        if (c.error.ends_with("…")) {
            EXPECT_NE(err, testutil::kNoError);
            EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
        // Cases that fail on the index itself never reach the jar, as their zero jar hits show.
        EXPECT_EQ(env.server.hits(kJarMirrorPath), c.jar_hits);
        // No jar that failed its check is left for a later launch.
        EXPECT_FALSE(fs::exists(env.jar()));
    }
}

TEST(AuthlibInjector, ASilentIndexIsGivenUp) {
    Env env;
    // A 500 ms index timeout. The call must report "timed out" and return well within five
    // seconds.
    env.options.index_timeout = std::chrono::milliseconds(500);
    env.server.route(kIndexPath, FakeRoute{.mode = Mode::silent});
    auto started = std::chrono::steady_clock::now();
    std::string err = testutil::error_text([&] { install::authlib_injector(env.fetcher, env.db, env.options); });
    EXPECT_NE(err.find("timed out"), std::string::npos) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace

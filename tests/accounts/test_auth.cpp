/*
 * GoogleTest checks for the account-authentication module. The pure helpers are covered first:
 * offline UUIDs, dashed ids, username rules, origin texts and the clock. StoreTest then opens a
 * fresh SQLite database in a temporary directory for each test, over a fake secret store whose
 * contents, reachability and call log the tests read and change. The Yggdrasil client is driven
 * against local fake HTTP and HTTPS servers covering statuses, silence, malformed answers and
 * redirects. Throughout, error chains and captured logs are compared so that passwords and tokens
 * never show up in either.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "fake_secrets.hpp"
#include "fake_server.hpp"
#include "log_capture.hpp"
#include "signing.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using auth::Account;
using auth::Origin;

namespace launcher_lib::auth {
// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints an Account
// field by field, token included.
void PrintTo(const Account& a, std::ostream* os) {
    *os << "{" << origin_text(a.kind) << " " << a.username << " uuid=" << a.uuid << " token=" << a.token
        << " server=" << a.server.value_or("(none)")
        << " expires=" << (a.expires_at ? std::to_string(*a.expires_at) : "(none)") << "}";
}
}  // namespace launcher_lib::auth

namespace {

// ---- identities, names, kinds, the clock ----

TEST(OfflineUuid, KnownVectorsAndTheVersionBits) {
    // The two fixed vectors pin the derivation. In "5627dd98-e6be-3c21-b8a8-…", index 14 holds the
    // version nibble '3' and index 19 the variant nibble, which must be one of 8, 9, a or b. Every
    // offline UUID must already be in dashed form, so dashed() leaves it unchanged.
    EXPECT_EQ(auth::offline_uuid("Steve"), "5627dd98-e6be-3c21-b8a8-e92344183641");
    EXPECT_EQ(auth::offline_uuid(""), "fc5bc365-aedf-30a8-8b89-04e462e29bde");
    EXPECT_NE(auth::offline_uuid("steve"), auth::offline_uuid("Steve"));
    EXPECT_NE(auth::offline_uuid(" Steve"), auth::offline_uuid("Steve"));
    for (std::string name : {"Steve", "steve", "Alex", "", "Ünïcödé", "x_1"}) {
        std::string u = auth::offline_uuid(name);
        ASSERT_EQ(u.size(), 36u) << name;
        EXPECT_EQ(u[14], '3') << name;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << name;
        EXPECT_EQ(auth::dashed(u), u);
    }
}

// Dashes are added only to a 32-byte id, and letter case is kept. Ids of 31 or 33 bytes, an empty
// id, one with a '-' in place of a hex digit, and one whose cut would split a two-byte character
// are all returned as given.
TEST(Dashed, Table) {
    struct Case {
        std::string id, want;
    };
    const std::string upper = "5627DD98E6BE3C21B8A8E92344183641";
    // "é" takes bytes 7 and 8, so the first cut would fall inside it.
    const std::string multibyte_cut = "1234567\xc3\xa9" + std::string(23, 'a');
    ASSERT_EQ(multibyte_cut.size(), 32u);
    const Case cases[] = {
        {upper, "5627DD98-E6BE-3C21-B8A8-E92344183641"},
        {"5627dd98e6be3c21b8a8e92344183641", "5627dd98-e6be-3c21-b8a8-e92344183641"},
        {"5627dd98-e6be-3c21-b8a8-e92344183641", "5627dd98-e6be-3c21-b8a8-e92344183641"},
        {upper.substr(1), upper.substr(1)},
        {upper + "0", upper + "0"},
        {"", ""},
        {"5627dd98e6be3c21b8a8e9234418364-", "5627dd98e6be3c21b8a8e9234418364-"},
        {multibyte_cut, multibyte_cut},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::dashed(c.id), c.want) << c.id;
}

TEST(ValidUsername, Table) {
    const std::string length = "A name is 3 to 16 characters.";
    const std::string chars = "Only letters, numbers and underscores.";
    struct Case {
        std::string name, want;
    };
    // The length rule runs before the character rule, and length counts characters, not bytes.
    // "abé" (3 characters, 4 bytes) passes length and fails on "é"; fifteen "é" (30 bytes) also
    // fail only on characters.
    const Case cases[] = {
        {"ab", length},
        {"", length},
        {"abc", std::string(testutil::kNoError)},
        {"Steve_2024_abcde", std::string(testutil::kNoError)},  // 16
        {"Steve_2024_abcdef", length},                          // 17
        {"Steve-2024_abcdef", length},                          // 17 with a hyphen: the length comes first
        {"a name with spaces!!", length},
        {"ab-c", chars},
        {"abé", chars},              // 3 characters, 4 bytes
        {"ééééééééééééééé", chars},  // 15 characters, 30 bytes: counted as characters
        {"ab c", chars},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testutil::error_text([&] { auth::valid_username(c.name); }), c.want) << c.name;
    }
}

TEST(Origin, TextsReadExactly) {
    struct Case {
        std::string text;
        Origin want;
    };
    // origin_of matches exactly: different letter case, a trailing space or empty text all fall
    // back to offline. Each origin's text and its JSON string round-trip.
    const Case cases[] = {{"yggdrasil", Origin::yggdrasil}, {"cached", Origin::cached}, {"live", Origin::live},
                          {"offline", Origin::offline},     {"", Origin::offline},      {"Yggdrasil", Origin::offline},
                          {"Cached", Origin::offline},      {"live ", Origin::offline}};
    for (const auto& c : cases) EXPECT_EQ(auth::origin_of(c.text), c.want) << c.text;
    for (Origin o : {Origin::offline, Origin::cached, Origin::live, Origin::yggdrasil}) {
        EXPECT_EQ(auth::origin_of(auth::origin_text(o)), o);
        EXPECT_EQ(json::to_text(o), "\"" + std::string(auth::origin_text(o)) + "\"");
    }
    // Reading JSON maps unknown text to offline as well, rather than failing.
    EXPECT_EQ(json::from_text<Origin>("\"Yggdrasil\""), Origin::offline);
    EXPECT_EQ(json::from_text<Origin>("\"live\""), Origin::live);
}

TEST(Clock, WholeSecondsAndNothingBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // Times before the epoch clamp to 0, so -1.5 s gives 0, not -1 or -2. Seconds truncate: 1999
    // ms gives 1.
    EXPECT_EQ(auth::unix_seconds(epoch - seconds(5)), 0);
    EXPECT_EQ(auth::unix_seconds(epoch - milliseconds(1500)), 0);
    EXPECT_EQ(auth::unix_seconds(epoch + milliseconds(1999)), 1);
    EXPECT_EQ(auth::unix_seconds(epoch + seconds(1700000000)), 1700000000);
    int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // now() must lie between the second read just before it and two seconds later.
    int64_t now = auth::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
}

TEST(Accounts, OfflineAndCachedCopies) {
    // An offline account has no expiry and no server, token "0", and the UUID from offline_uuid of
    // the name.
    Account a = auth::offline("Steve");
    EXPECT_EQ(a, (Account{std::nullopt, "Steve", "5627dd98-e6be-3c21-b8a8-e92344183641", "0", std::nullopt,
                          Origin::offline}));
    Account s{12345, "Alex", "id", "tok", "https://auth.test", Origin::yggdrasil};
    // as_cached changes only the kind: once the kind is restored, the copy equals the source.
    Account c = auth::as_cached(s);
    EXPECT_EQ(c.kind, Origin::cached);
    c.kind = s.kind;
    EXPECT_EQ(c, s);
}

TEST(Accounts, ServerTrimming) {
    for (auto [in, want] :
         std::vector<std::pair<std::string, std::string>>{{"https://a.test/", "https://a.test"},
                                                          {"https://a.test//", "https://a.test"},
                                                          {"https://A.test/api", "https://A.test/api"},
                                                          {"///", ""},
                                                          {"", ""},
                                                          {"https://a.test/ ", "https://a.test/ "}}) {
        // Only trailing slashes are stripped, all of them: "///" becomes empty. Letter case is
        // kept, and a trailing space stops the trimming.
        EXPECT_EQ(auth::trim_server(in), want) << in;
    }
}

// ---- the store ----

class StoreTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, dir first, so the temporary directory exists before
    // the database opens inside it, and the keyring gets the fake only after the fake exists.
    StoreTest()
        : db(db::share(db::open(dir / "launcher.db"))),
          fake(std::make_shared<testutil::FakeSecretStore>(db)),
          keyring(fake) {}

    void sql(const std::string& text) {
        db::locked(db, [&](db::Connection& c) { c.exec(text); });
    }
    // The where text is pasted into the SQL unescaped; it is only ever a literal written in these
    // tests.
    int64_t count(const std::string& where = "1") {
        return db::locked(db, [&](db::Connection& c) {
            auto st = c.prepare("SELECT COUNT(*) FROM accounts WHERE " + where);
            st.step();
            return st.int64(0);
        });
    }
    // The `token` column of the one row of that identity ("NULL" for NULL).
    std::string column(const std::string& kind, const std::string& user, const std::string& server) {
        return db::locked(db, [&](db::Connection& c) {
            auto st = c.prepare("SELECT token FROM accounts WHERE kind = ?1 AND username = ?2 AND server = ?3");
            st.bind(1, kind).bind(2, user).bind(3, server);
            EXPECT_TRUE(st.step()) << kind << " " << user << " " << server;
            return st.opt_text(0).value_or("NULL");
        });
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& a : auth::list(db, keyring)) out.push_back(a.username);
        return out;
    }
    void save(const Account& a) { auth::save(db, keyring, a); }
    static Account server_account(std::string user, std::string server, std::string token,
                                  Origin kind = Origin::yggdrasil) {
        // Fixed expiry 2000000000 and the name's offline UUID, so only name, server, token and
        // kind vary between calls.
        return Account{2000000000, user, auth::offline_uuid(user), token, server, kind};
    }

    testutil::TempDir dir;
    db::Shared db;
    std::shared_ptr<testutil::FakeSecretStore> fake;
    secrets::Keyring keyring;
};

TEST_F(StoreTest, ListReadsRowsWrittenBySql) {
    // Seeded so the row with a NULL token column can read its token back from the store.
    fake->secrets[{"yggdrasil", "Ygg", "https://b.test"}] = "ygg-token";
    // List order is added_at descending. NoUuid (NULL uuid), BlobId (blob uuid), BlobTok (blob
    // token) and TextExp (text expiry) are dropped. 'Cached' in capitals reads as offline, and a
    // blob or empty server reads as none. Liv has no secret stored, so its token is "0". What
    // remains comes out as Liv 300, Ygg 200, Capital 100, Plain 50, BlobSrv 40.
    sql(R"(INSERT INTO accounts (kind, username, uuid, token, expires_at, server, added_at) VALUES
        ('offline',   'NoUuid',  NULL,  '0',    NULL, '',               900),
        ('Cached',    'Capital', 'u-c', '0',    NULL, '',               100),
        ('live',      'Liv',     'u-l', NULL,   NULL, 'https://a.test', 300),
        ('yggdrasil', 'Ygg',     'u-y', NULL,   1234, 'https://b.test', 200),
        ('offline',   'Plain',   'u-p', NULL,   NULL, '',               50),
        ('offline',   'BlobId',  x'07', '0',    NULL, '',               800),
        ('offline',   'BlobTok', 'u-b', x'00',  NULL, '',               700),
        ('offline',   'TextExp', 'u-t', '0',    'soon', '',             600),
        ('offline',   'BlobSrv', 'u-i', '0',    NULL, x'05',            40))");
    std::vector<Account> want = {
        {std::nullopt, "Liv", "u-l", "0", "https://a.test", Origin::live},
        {1234, "Ygg", "u-y", "ygg-token", "https://b.test", Origin::yggdrasil},
        {std::nullopt, "Capital", "u-c", "0", std::nullopt, Origin::offline},
        {std::nullopt, "Plain", "u-p", "0", std::nullopt, Origin::offline},
        {std::nullopt, "BlobSrv", "u-i", "0", std::nullopt, Origin::offline},
    };
    EXPECT_EQ(auth::list(db, keyring), want);
    // Only the server accounts without a column token asked the store.
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"get live/Liv/https://a.test", "get yggdrasil/Ygg/https://b.test"}));
}

TEST_F(StoreTest, ListFailsOnlyWhenItCannotBePrepared) {
    // An empty table lists nothing. After the table is dropped, the exact SQLite message is the
    // whole error text.
    EXPECT_TRUE(auth::list(db, keyring).empty());
    sql("DROP TABLE accounts");
    EXPECT_EQ(testutil::error_text([&] { auth::list(db, keyring); }), "no such table: accounts");
    // An ordinary failure leaves the lock usable.
    EXPECT_EQ(testutil::error_text([&] { auth::list(db, keyring); }), "no such table: accounts");
}

TEST_F(StoreTest, SaveUpsertsByIdentityAndMovesToTheFront) {
    Account first = auth::offline("Steve");
    save(first);
    // added_at is forced to 1 so the check below can see the next save raise it.
    sql("UPDATE accounts SET added_at = 1");
    int64_t id = db::locked(db, [](db::Connection& c) {
        auto st = c.prepare("SELECT id FROM accounts");
        st.step();
        return st.int64(0);
    });
    Account again = first;
    again.uuid = "changed";
    save(again);
    EXPECT_EQ(count(), 1);
    // The upsert kept the same row id while replacing the uuid and moving the row to the front.
    EXPECT_EQ(count("id = " + std::to_string(id) + " AND uuid = 'changed' AND added_at > 1"), 1);
    EXPECT_EQ(column("offline", "Steve", ""), "0");

    // Steve and steve are two identities; the one saved last is found first, whatever the letter case asked.
    sql("UPDATE accounts SET added_at = 1");
    save(auth::offline("steve"));
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"steve", "Steve"}));
    // The name is matched without regard to case, and the most recently added of Steve and steve
    // answers.
    auto found = auth::cached(db, keyring, "STEVE", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->username, "steve");
    EXPECT_TRUE(fake->calls().empty()) << "offline accounts have no secrets";
}

TEST_F(StoreTest, CachedMatchesNameAndServer) {
    save(server_account("Alex", "https://auth.test", "t1"));
    save(auth::offline("Steve"));
    struct Case {
        std::string name;
        std::optional<std::string> server;
        std::optional<std::string> want;  // user name of the answer
    };
    // Trailing slashes on the server are trimmed before matching. A server account needs a server,
    // an offline one needs none, and names match whole ("Ale" finds nothing).
    const Case cases[] = {
        {"alex", "https://auth.test/", "Alex"},
        {"ALEX", "https://auth.test//", "Alex"},
        {"Alex", std::nullopt, std::nullopt},          // a server account is never found without a server
        {"Steve", "https://auth.test", std::nullopt},  // nor an offline one with a server
        {"Steve", std::nullopt, "Steve"},
        {"Alex", "https://other.test", std::nullopt},
        {"Ale", "https://auth.test", std::nullopt},
        {"Unknown", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = auth::cached(db, keyring, c.name, c.server);
        EXPECT_EQ(found ? std::optional(found->username) : std::nullopt, c.want) << c.name;
    }
    auto alex = auth::cached(db, keyring, "alex", "https://auth.test/");
    ASSERT_TRUE(alex);
    // The token comes back from the secret store, since server accounts keep nothing in the
    // column.
    EXPECT_EQ(alex->token, "t1");
}

TEST_F(StoreTest, ServerTokensGoToTheKeyringAndOfflineTokensToTheColumn) {
    // Both server kinds, yggdrasil and cached, leave the column NULL, while offline keeps "0". The
    // store's label names the user but never contains the token.
    save(server_account("Alex", "https://auth.test", "secret-token"));
    save(server_account("Cache", "https://auth.test", "cached-token", Origin::cached));
    save(auth::offline("Steve"));
    EXPECT_EQ(column("yggdrasil", "Alex", "https://auth.test"), "NULL");
    EXPECT_EQ(column("cached", "Cache", "https://auth.test"), "NULL");
    EXPECT_EQ(column("offline", "Steve", ""), "0");
    testutil::FakeSecretStore::Key alex{"yggdrasil", "Alex", "https://auth.test"};
    EXPECT_EQ(fake->secrets[alex], "secret-token");
    EXPECT_NE(fake->labels[alex].find("Alex"), std::string::npos);
    EXPECT_EQ(fake->labels[alex].find("secret-token"), std::string::npos);

    auto alex_read = auth::cached(db, keyring, "Alex", "https://auth.test");
    ASSERT_TRUE(alex_read);
    EXPECT_EQ(alex_read->token, "secret-token");
    // The expiry survives the round trip through the row.
    EXPECT_EQ(alex_read->expires_at, 2000000000);

    // A second save replaces the secret under the same identity.
    save(server_account("Alex", "https://auth.test", "newer-token"));
    EXPECT_EQ(fake->secrets[alex], "newer-token");
    // Two secrets, Alex and Cache: replacing Alex's token added no entry.
    EXPECT_EQ(fake->secrets.size(), 2u);
    EXPECT_EQ(fake->calls_under_lock(), 0);
}

TEST_F(StoreTest, ForgetDeletesEveryCaseOfTheNameAndTheirSecrets) {
    save(auth::offline("Steve"));
    save(auth::offline("steve"));
    save(auth::offline("Alex"));
    save(server_account("Steve", "https://auth.test", "keep-me"));
    save(server_account("STEVE", "https://auth.test", "drop-me", Origin::live));

    // Without a server, every offline row matching "steve" in any case goes: Steve and steve. Alex
    // and both server rows stay, so their two secrets remain.
    auth::forget(db, keyring, "STEVE", std::nullopt);
    EXPECT_EQ(count("server = ''"), 1);  // Alex
    EXPECT_EQ(count("server = 'https://auth.test'"), 2);
    EXPECT_EQ(fake->secrets.size(), 2u);

    // With the server, the trailing slash is trimmed and both Steve and STEVE rows go, each
    // removing its own secret once.
    auth::forget(db, keyring, "steve", "https://auth.test/");
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(fake->secrets.empty());
    auto calls = fake->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove yggdrasil/Steve/https://auth.test"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove live/STEVE/https://auth.test"), 1);

    // Nothing to delete is no failure.
    auth::forget(db, keyring, "Nobody", std::nullopt);
    EXPECT_EQ(names(), std::vector<std::string>{"Alex"});
    EXPECT_EQ(fake->calls_under_lock(), 0);
}

TEST_F(StoreTest, ColumnTokensMoveToTheKeyringOnceItHoldsThem) {
    // Old is a server account whose token still sits in the column; it lists first because its
    // added_at of 10 beats 5.
    sql(R"(INSERT INTO accounts (kind, username, uuid, token, expires_at, server, added_at) VALUES
        ('yggdrasil', 'Old', 'u-o', 'column-token', NULL, 'https://auth.test', 10),
        ('offline',   'Off', 'u-f', 'plain',        NULL, '',                  5))");
    // While the store is unreachable, the column token is still served and left in place.
    fake->reachable = false;
    auto read = auth::list(db, keyring);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].token, "column-token");
    EXPECT_EQ(read[1].token, "plain");
    EXPECT_EQ(column("yggdrasil", "Old", "https://auth.test"), "column-token") << "kept while the store is away";

    fake->reachable = true;
    // Once the store is reachable, listing moves the server token into it and clears the column;
    // the offline token stays in its column.
    EXPECT_EQ(auth::list(db, keyring)[0].token, "column-token");
    EXPECT_EQ(column("yggdrasil", "Old", "https://auth.test"), "NULL");
    EXPECT_EQ(column("offline", "Off", ""), "plain");
    EXPECT_EQ((fake->secrets[{"yggdrasil", "Old", "https://auth.test"}]), "column-token");
    EXPECT_EQ(auth::list(db, keyring)[0].token, "column-token");
    EXPECT_EQ(fake->calls_under_lock(), 0);
}

TEST_F(StoreTest, WithoutTheStoreTheTokenLivesInMemoryOnly) {
    fake->reachable = false;
    testutil::LogCapture log;
    // With the store unreachable the save still succeeds. The column stays NULL, the token is
    // served from memory, and the log line warns without containing the token.
    save(server_account("Alex", "https://auth.test", "only-in-memory"));
    EXPECT_NE(log.text().find("kept in memory until the launcher exits"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("only-in-memory"), std::string::npos);
    EXPECT_EQ(column("yggdrasil", "Alex", "https://auth.test"), "NULL");
    EXPECT_EQ(auth::list(db, keyring)[0].token, "only-in-memory");

    // A later process (another keyring over the same store) has lost it.
    secrets::Keyring after_restart(fake);
    EXPECT_EQ(auth::list(db, after_restart)[0].token, "0");

    // Once the store takes a secret again, memory gives it up.
    fake->reachable = true;
    // This save reaches the store. Clearing the fake afterwards shows memory no longer holds the
    // token, since the list answers "0".
    save(server_account("Alex", "https://auth.test", "durable"));
    fake->secrets.clear();
    EXPECT_EQ(auth::list(db, keyring)[0].token, "0");
    EXPECT_EQ(fake->calls_under_lock(), 0);
}

TEST_F(StoreTest, FailuresAndThePoisonedLock) {
    sql("DROP TABLE accounts");
    fake->reachable = true;
    // The row failed, so the error is wrapped as "saving the account", and no secret was stored
    // either.
    EXPECT_EQ(testutil::error_text([&] { save(server_account("Alex", "https://auth.test", "t")); }),
              "saving the account: no such table: accounts");
    EXPECT_TRUE(fake->secrets.empty()) << "nothing is stored when the row is not";
    EXPECT_EQ(testutil::error_text([&] { auth::forget(db, keyring, "Alex", std::nullopt); }),
              "no such table: accounts");

    // Throwing while the guard is held poisons the database; the test requires this before going
    // on.
    try {
        auto guard = db->lock();
        throw Error("a holder failed");
    } catch (const Error&) {
    }
    ASSERT_TRUE(db->poisoned());
    // Once poisoned, each of the four operations fails with the same text instead of touching the
    // database.
    for (auto op :
         std::vector<std::function<void()>>{[&] { auth::list(db, keyring); }, [&] { save(auth::offline("Steve")); },
                                            [&] { auth::cached(db, keyring, "Steve", std::nullopt); },
                                            [&] { auth::forget(db, keyring, "Steve", std::nullopt); }}) {
        EXPECT_EQ(testutil::error_text(op), "database is poisoned");
    }
}

TEST_F(StoreTest, MetadataPerTrimmedServer) {
    // The guard is held for the whole test, so these metadata calls run on the locked connection
    // directly.
    auto conn = db->lock();
    auth::store_metadata(*conn, "https://auth.test", "first");
    // The length constructor keeps the embedded NUL: these 12 bytes must survive storage, where
    // the literal alone would stop at the NUL. The trailing slash trims to the same key, so this
    // overwrites "first".
    auth::store_metadata(*conn, "https://auth.test/", std::string("second\0bytes", 12));
    auth::store_metadata(*conn, "https://other.test", "");
    EXPECT_EQ(auth::cached_metadata(*conn, "https://auth.test//"), std::string("second\0bytes", 12));
    // A stored empty body comes back as "", which differs from the nullopt of a server never
    // stored.
    EXPECT_EQ(auth::cached_metadata(*conn, "https://other.test"), "");
    EXPECT_EQ(auth::cached_metadata(*conn, "https://never.test"), std::nullopt);
    auto st = conn->prepare("SELECT url FROM manifest_cache ORDER BY url");
    std::vector<std::string> urls;
    while (st.step()) urls.push_back(st.text(0));
    // Only two rows exist, both keyed by the trimmed URL.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://auth.test", "https://other.test"}));

    conn->exec("UPDATE manifest_cache SET body = 'text' WHERE url = 'https://other.test'");
    // A body stored as text instead of a blob is an error, not data.
    EXPECT_EQ(testutil::error_text([&] { auth::cached_metadata(*conn, "https://other.test"); }),
              "reading cached yggdrasil metadata: the cached document is not a blob");
    conn->exec("DROP TABLE manifest_cache");
    EXPECT_EQ(testutil::error_text([&] { auth::store_metadata(*conn, "https://auth.test", "x"); }),
              "caching yggdrasil metadata: no such table: manifest_cache");
    EXPECT_EQ(testutil::error_text([&] { auth::cached_metadata(*conn, "https://auth.test"); }),
              "reading cached yggdrasil metadata: no such table: manifest_cache");
}

// ---- the authentication-server client ----

using testutil::FakeAnswer;
using testutil::FakeRoute;
using testutil::FakeServer;
using Mode = FakeRoute::Mode;

constexpr std::string_view kPrefix = "/api/yggdrasil";

// The content type defaults to JSON; error cases pass "text/html" or "text/plain" to cover bodies
// that are not JSON.
FakeRoute reply(int status, std::string body, std::string type = "application/json") {
    return FakeRoute{.mode = Mode::reply, .body = std::move(body), .status = status, .content_type = std::move(type)};
}

FakeRoute silent() { return FakeRoute{.mode = Mode::silent}; }

// Doubled braces print literal braces in fmt, and {} takes the name. The id is 32 hex digits
// without dashes, so login has to dash it.
std::string profile_answer(std::string_view name = "Notch") {
    return fmt::format(
        R"({{"accessToken":"new-token","clientToken":"c","selectedProfile":{{"id":"069a79f444e94726a5befca90e38aaf5","name":"{}"}},"availableProfiles":[]}})",
        name);
}

TEST(PlainHttp, OnlyLoopbackHostsMayUsePlainHttp) {
    struct Case {
        std::string url;
        bool refused;
    };
    const Case cases[] = {
        {"https://auth.example.com/api", false},
        {"http://127.0.0.1:8080/api", false},
        {"http://127.1.2.3/", false},
        {"http://localhost:99", false},
        {"http://LOCALHOST", false},
        {"http://[::1]:5000/x", false},
        {"http://user@127.0.0.1/x", false},
        {"http://example.invalid", true},
        {"HTTP://example.invalid/a", true},
        {"http://127.0.0.1.example.com/", true},
        {"http://127.0.0.1@example.com/", true},
        {"http://[::2]/", true},
    };
    for (const auto& c : cases) {
        std::string err = testutil::error_text([&] { auth::refuse_plain_http(c.url); });
        EXPECT_EQ(err, c.refused ? "plain http is refused for authentication servers" : testutil::kNoError) << c.url;
    }
}

TEST(YggdrasilValidate, StatusesSilenceAndRefusedUrls) {
    FakeServer server;
    http::Client client;
    const std::string base = server.base() + std::string(kPrefix);
    const std::string path = std::string(kPrefix) + "/authserver/validate";
    struct Case {
        FakeRoute route;
        auth::Validation want;
    };
    // Any 2xx answer counts as Valid, whatever its body; any other answered status counts as
    // Invalid.
    const Case cases[] = {
        {reply(204, ""), auth::Validation::Valid},
        {reply(200, "{\"anything\":true}"), auth::Validation::Valid},
        {reply(403, R"({"errorMessage":"Invalid token."})"), auth::Validation::Invalid},
        {reply(500, "<html>down</html>", "text/html"), auth::Validation::Invalid},
    };
    for (const auto& c : cases) {
        server.route(path, c.route);
        // Trailing slashes on the base are trimmed, so every request lands on the same path.
        EXPECT_EQ(auth::yggdrasil_validate(client, base + "///", "t"), c.want) << c.route.status;
    }
    // Every check went to the prefix's path with exactly the token and nothing else.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, path);
        EXPECT_EQ(r.body, R"({"accessToken":"t"})");
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.user_agent, "nuvra-launcher/0.4.4");
    }

    // A body that never ends does not matter once the head is there (waiting for it would run into
    // the limit and read as unreachable).
    server.route(path, FakeRoute{.mode = Mode::stall, .body = std::string(1000, 'x'), .stall_after = 10});
    EXPECT_EQ(auth::yggdrasil_validate(client, base, "t"), auth::Validation::Valid);

    testutil::LogCapture log;
    server.route(path, silent());
    // A silent server must read as Unreachable, after at least 3.9 s and within 40 s. The debug
    // log names the failure but never the token.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(auth::yggdrasil_validate(client, base, "secret-token"), auth::Validation::Unreachable);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(3900));
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_NE(log.text().find("debug yggdrasil unreachable: "), std::string::npos) << log.text();

    server.clear_log();
    // A refused plain-http URL, an unparsable URL and a closed port all read as Unreachable, and
    // none of them reaches the fake server.
    EXPECT_EQ(auth::yggdrasil_validate(client, "http://example.invalid", "t"), auth::Validation::Unreachable);
    EXPECT_EQ(auth::yggdrasil_validate(client, "not a url", "t"), auth::Validation::Unreachable);
    EXPECT_EQ(auth::yggdrasil_validate(client, "http://127.0.0.1:1", "t"), auth::Validation::Unreachable);
    EXPECT_NE(log.text().find("plain http is refused for authentication servers"), std::string::npos);
    EXPECT_EQ(log.text().find("secret-token"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
}

TEST(YggdrasilMetadata, BodyAsIsOrAnError) {
    FakeServer server;
    http::Client client;
    const std::string doc = "{\"meta\":{\"serverName\":\"Test\"},\"signaturePublickey\":\"\\u00ff\"}\n";
    server.route(std::string(kPrefix), reply(200, doc));
    EXPECT_EQ(auth::fetch_metadata(client, server.base() + std::string(kPrefix) + "//"), doc);
    EXPECT_EQ(server.requests().back().method, "GET");

    server.route(std::string(kPrefix), reply(502, "bad gateway", "text/plain"));
    // A failure status is an error that names the status with its reason phrase.
    std::string err = testutil::error_text([&] { auth::fetch_metadata(client, server.base() + std::string(kPrefix)); });
    EXPECT_NE(err.find("502 Bad Gateway"), std::string::npos) << err;
    server.clear_log();
    EXPECT_EQ(testutil::error_text([&] { auth::fetch_metadata(client, "http://example.invalid/api"); }),
              "plain http is refused for authentication servers");
    EXPECT_TRUE(server.requests().empty());
}

TEST(YggdrasilLogin, SignsInWithTheProfileName) {
    FakeServer server;
    http::Client client;
    const std::string path = std::string(kPrefix) + "/authserver/authenticate";
    server.route(path, reply(200, profile_answer()));
    Account a = auth::yggdrasil_login(client, server.base() + std::string(kPrefix) + "///", "u", "p",
                                      {.clock = [] { return int64_t(1'700'000'000); }});
    EXPECT_EQ(a, (Account{.expires_at = 1'700'000'000 + 1'296'000,
                          .username = "Notch",
                          .uuid = "069a79f4-44e9-4726-a5be-fca90e38aaf5",
                          .token = "new-token",
                          .server = server.base() + std::string(kPrefix),
                          .kind = Origin::yggdrasil}));
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, path);
    // The exact request body, agent block included, is pinned.
    EXPECT_EQ(r.body, R"({"username":"u","password":"p","agent":{"name":"Minecraft","version":1}})");
    EXPECT_EQ(r.content_type, "application/json");

    // An id that already has dashes is kept; the array form of the answer is read too.
    server.route(path, reply(200, R"(["tok",["0-1-2","Alex"]])"));
    a = auth::yggdrasil_login(client, server.base() + std::string(kPrefix), "alex@example.com", "p");
    EXPECT_EQ(a.uuid, "0-1-2");
    EXPECT_EQ(a.username, "Alex");
    EXPECT_EQ(a.token, "tok");
    // With the real clock, the expiry must be at least 15 days from now, less 5 s of slack.
    EXPECT_GE(*a.expires_at, auth::now() + 1'296'000 - 5);
}

TEST(YggdrasilLogin, FailuresNeverShowThePassword) {
    FakeServer server;
    http::Client client;
    const std::string base = server.base() + std::string(kPrefix);
    const std::string path = std::string(kPrefix) + "/authserver/authenticate";
    const std::string url = base + "/authserver/authenticate";
    const std::string password = "hunter2-secret";
    struct Case {
        FakeRoute route;
        std::vector<std::string> chain;  // a message ending in "…" is compared up to there
    };
    // A string errorMessage is used with the status. A non-string one, an HTML body or an empty
    // body falls back to "authentication failed". A 200 without a selected profile has its own
    // message. A missing or duplicate accessToken is a two-level parse error.
    const Case cases[] = {
        {reply(403, R"({"error":"ForbiddenOperationException","errorMessage":"Bad."})"), {"Bad. (403 Forbidden)"}},
        {reply(500, "<html><body>oops</body></html>", "text/html"),
         {"authentication failed (500 Internal Server Error)"}},
        {reply(500, R"({"errorMessage":42})"), {"authentication failed (500 Internal Server Error)"}},
        {reply(401, ""), {"authentication failed (401 Unauthorized)"}},
        {reply(200, R"({"accessToken":"t","selectedProfile":null})"), {"that account has no player profile selected"}},
        {reply(200, R"({"accessToken":"t","availableProfiles":[]})"), {"that account has no player profile selected"}},
        {reply(200, R"({"selectedProfile":{"id":"a","name":"b"},"extra":1})"),
         {"parsing the authentication response", "missing field `accessToken`…"}},
        {reply(200, R"({"accessToken":"a","accessToken":"b"})"),
         {"parsing the authentication response", "duplicate field `accessToken`…"}},
        {reply(200, "<html/>", "text/html"), {"parsing the authentication response", "…"}},
    };
    testutil::LogCapture log;
    for (const auto& c : cases) {
        server.route(path, c.route);
        launcher_lib::Error e = testutil::error_of([&] { auth::yggdrasil_login(client, base, "u", password); });
        ASSERT_EQ(e.chain().size(), c.chain.size()) << e.text();
        for (size_t i = 0; i < c.chain.size(); ++i) {
            const std::string& want = c.chain[i];
            if (want.ends_with("…")) {
                // "…" is three bytes in UTF-8, so size() - 3 drops it and the rest is compared as
                // a prefix.
                EXPECT_TRUE(e.chain()[i].starts_with(want.substr(0, want.size() - 3))) << e.text();
            } else {
                EXPECT_EQ(e.chain()[i], want);
            }
        }
        EXPECT_EQ(e.text().find(password), std::string::npos);
    }

    // Refused before anything is sent.
    server.clear_log();
    // The base's trailing slash is trimmed before the endpoint path is added, and the refusal
    // comes before any connection is made.
    EXPECT_EQ(testutil::error_text([&] { auth::yggdrasil_login(client, "http://example.invalid/", "u", password); }),
              "reaching http://example.invalid/authserver/authenticate: plain http is refused for authentication "
              "servers");
    EXPECT_TRUE(server.requests().empty());

    // A silent server is given up at the limit.
    server.route(path, silent());
    auto started = std::chrono::steady_clock::now();
    launcher_lib::Error e = testutil::error_of(
        [&] { auth::yggdrasil_login(client, base, "u", password, {.timeout = std::chrono::milliseconds(600)}); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    ASSERT_EQ(e.chain().size(), 2u) << e.text();
    EXPECT_EQ(e.chain()[0], "reaching " + url);
    EXPECT_NE(e.chain()[1].find("timed out"), std::string::npos) << e.text();

    // Nothing listens.
    EXPECT_TRUE(testutil::error_text([&] {
                    // Port 1 has no listener; only the "reaching" prefix is fixed, since the rest
                    // is the system's message.
                    auth::yggdrasil_login(client, "http://127.0.0.1:1", "u", password);
                }).starts_with("reaching http://127.0.0.1:1/authserver/authenticate: "));
    EXPECT_EQ(log.text().find(password), std::string::npos);
}

// A redirect takes a password or token only where it could be sent directly, and from an https
// server only to https: the answering server is tried with every exchange, and a refused place hears
// nothing.
TEST(YggdrasilRedirects, NeverCarryCredentialsToPlainHttp) {
    // Static, so the certificate authority is made once and outlives both servers built from it.
    static testutil::TestCa ca;
    FakeServer tls{FakeServer::Tls{ca.cert, ca.key}};
    FakeServer plain;
    // "plain.example" is a host of its own to the client (no loopback name), answered by `plain`.
    const std::string port = std::to_string(plain.port());
    const std::string elsewhere = "http://plain.example:" + port;
    http::Client client(
        http::Settings{.connect_to = {"plain.example:" + port + ":127.0.0.1:" + port}, .ca_file = ca.ca});
    const std::string login = "/authserver/authenticate", validate = "/authserver/validate";
    for (FakeServer* s : {&tls, &plain}) {
        s->route("/to" + login, reply(200, profile_answer()));
        s->route("/to" + validate, reply(204, ""));
        s->route("/to", reply(200, "{\"meta\":{}}"));
    }
    const std::string refused = "refusing a redirect: plain http is refused for authentication servers";
    struct Case {
        FakeServer* origin;
        std::string target;  // where "/to…" is asked
        FakeServer* answering;
        bool followed;
    };
    // Only https to https, plain to plain on loopback, and plain up to https are followed. https
    // down to plain http is refused even on loopback, and plain http to plain.example is refused
    // because that host is not loopback.
    const Case cases[] = {
        {&tls, elsewhere, &plain, false},   {&tls, plain.base(), &plain, false},  // not even to plain http on this
                                                                                  // machine
        {&plain, elsewhere, &plain, false}, {&tls, tls.base(), &tls, true},      {&plain, plain.base(), &plain, true},
        {&plain, tls.base(), &tls, true},
    };
    const std::string password = "hunter2-secret";
    for (const auto& c : cases) {
        const std::string label = c.origin->base() + " -> " + c.target;
        // 302 is tried alongside 307 and 308, so every one of these redirect statuses follows the
        // same rule.
        for (int status : {307, 308, 302}) {
            for (const std::string& path : {login, validate, std::string()}) {
                // The origin answers each of its three /api paths with a redirect to the matching
                // /to path at the target.
                c.origin->script("/api" + path,
                                 {FakeAnswer{.status = status, .headers = {{"Location", c.target + "/to" + path}}}});
            }
            tls.clear_log();
            plain.clear_log();
            const std::string base = c.origin->base() + "/api";
            std::string login_error = testutil::error_text([&] { auth::yggdrasil_login(client, base, "u", password); });
            auth::Validation validation = auth::yggdrasil_validate(client, base, "secret-token");
            std::string metadata_error = testutil::error_text([&] { auth::fetch_metadata(client, base); });

            // One hit per call is expected when the redirect is followed, and none when it is
            // refused.
            size_t heard =
                c.answering->hits("/to" + login) + c.answering->hits("/to" + validate) + c.answering->hits("/to");
            if (c.followed) {
                EXPECT_EQ(login_error, testutil::kNoError) << label << " " << status;
                EXPECT_EQ(validation, auth::Validation::Valid) << label << " " << status;
                EXPECT_EQ(metadata_error, testutil::kNoError) << label << " " << status;
                EXPECT_EQ(heard, 3u) << label << " " << status;
                continue;
            }
            EXPECT_EQ(login_error, "reaching " + base + login + ": " + refused) << label << " " << status;
            EXPECT_EQ(validation, auth::Validation::Unreachable) << label << " " << status;
            EXPECT_EQ(metadata_error, refused) << label << " " << status;
            EXPECT_EQ(heard, 0u) << label << " " << status;
            for (const auto& r : c.answering->requests()) {
                // When the origin also answers, its own /api requests are skipped. None of the /to
                // requests may carry the password or the token.
                if (!r.path.starts_with("/to")) continue;  // the origin's own requests
                EXPECT_EQ(r.body.find(password), std::string::npos) << label;
                EXPECT_EQ(r.body.find("secret-token"), std::string::npos) << label;
            }
        }
    }
}

}  // namespace

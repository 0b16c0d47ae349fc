/*
 * Tests a keeper of secrets that writes tokens to a secret store and holds them in process memory
 * when the store refuses them. The Keyring tests drive it in-process against a fake store whose
 * reachability and contents the test changes directly. The SecretServiceTest cases run the child
 * program named by NUVRA_ACCOUNTS_CHILD against a real desktop secret service session, one
 * temporary root per test. They check results through the child's output lines, the token column
 * of launcher.db, and a scan of file bytes for the token. Steps passed in one run execute in order
 * inside one child process, so separate runs show what survives a process exit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accounts/secrets.hpp"
#include "core/db.hpp"
#include "fake_secrets.hpp"
#include "log_capture.hpp"
#include "secret_service.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using secrets::Key;

namespace {

// ---- the keeper over a store ----

TEST(Keyring, FallsBackToMemoryAndGivesItUpOnceTheStoreTakesTheSecret) {
    // The fake's public reachable flag and secrets map are flipped below to simulate an outage and
    // changes made by the store itself.
    auto store = std::make_shared<testutil::FakeSecretStore>();
    secrets::Keyring keyring(store);
    const Key key{"yggdrasil", "Alex", "https://auth.test"};

    store->reachable = false;
    {
        testutil::LogCapture log;
        keyring.keep(key, "Alex on auth.test", "tok-in-memory");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests that the line starts with the warning; the check two lines
        // down ensures the token text itself is never logged.
        EXPECT_EQ(lines[0].rfind("warning the secret store did not take \"Alex on auth.test\" (", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("kept in memory until the launcher exits"), std::string::npos);
        EXPECT_EQ(lines[0].find("tok-in-memory"), std::string::npos);
    }
    EXPECT_EQ(keyring.find(key), "tok-in-memory");
    EXPECT_EQ(keyring.find({"yggdrasil", "alex", "https://auth.test"}), std::nullopt) << "keys compare exactly";
    EXPECT_FALSE(keyring.keep_in_store({"live", "Bo", ""}, "Bo", "tok-bo"));
    EXPECT_EQ(keyring.find({"live", "Bo", ""}), std::nullopt) << "keep_in_store never falls back";

    // Memory is newer than the store: it wins until a keep reaches the store.
    store->reachable = true;
    store->secrets[key] = "tok-stale";
    EXPECT_EQ(keyring.find(key), "tok-in-memory");
    // Once a keep reaches the store the memory copy is given up, so the change written into the
    // store on the next line is what find returns.
    keyring.keep(key, "Alex on auth.test", "tok-durable");
    store->secrets[key] = "tok-changed-by-the-store";
    EXPECT_EQ(keyring.find(key), "tok-changed-by-the-store");

    EXPECT_TRUE(keyring.keep_in_store({"live", "Bo", ""}, "Bo", "tok-bo"));
    EXPECT_EQ(keyring.find({"live", "Bo", ""}), "tok-bo");
}

TEST(Keyring, DropClearsBothAndSurvivesAStoreFailure) {
    auto store = std::make_shared<testutil::FakeSecretStore>();
    secrets::Keyring keyring(store);
    // stored reaches the store while it is reachable; remembered only lands in memory because the
    // store is cut off first.
    const Key stored{"yggdrasil", "Alex", "https://auth.test"}, remembered{"cached", "Alex", "https://auth.test"};
    keyring.keep(stored, "a", "tok-a");
    store->reachable = false;
    keyring.keep(remembered, "b", "tok-b");
    {
        testutil::LogCapture log;
        // drop still removes the memory copy when the store fails to remove, logging a warning
        // rather than failing.
        keyring.drop(remembered);
        EXPECT_NE(log.text().find("the secret store did not remove a secret"), std::string::npos) << log.text();
    }
    EXPECT_EQ(keyring.find(remembered), std::nullopt);
    store->reachable = true;
    keyring.drop(stored);
    EXPECT_EQ(keyring.find(stored), std::nullopt);
    EXPECT_TRUE(store->secrets.empty());
    // Asking a store that cannot be reached answers none, no failure.
    store->secrets[stored] = "tok-back";
    store->reachable = false;
    // The map still holds tok-back, but find answers none because the store is unreachable and no
    // memory copy remains after the drop.
    EXPECT_EQ(keyring.find(stored), std::nullopt);
}

// ---- the real desktop secret store, in child processes ----

struct Child {
    int exit_code;
    std::vector<std::string> lines;  // standard output
    std::string log;                 // standard error
};

Child child(const fs::path& root, std::vector<std::string> steps, const std::vector<std::string>& env) {
    // The child's argument list becomes the program, the root directory, then the steps in their
    // given order.
    steps.insert(steps.begin(), {NUVRA_ACCOUNTS_CHILD, root.string()});
    auto r = testutil::run(steps, "", env);
    Child c{r.exit_code, {}, r.err};
    std::string line;
    // Only newline-terminated text becomes a line; anything after the last newline is not pushed.
    for (char ch : r.out) {
        if (ch == '\n') {
            c.lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    // A non-zero exit is recorded as a failure, but the result is still returned so the caller's
    // checks also run.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return c;
}

std::string column(const fs::path& root, const std::string& user) {
    auto conn = db::Connection::open_file(root / "launcher.db");
    auto st = conn.prepare("SELECT token FROM accounts WHERE username = ?1");
    st.bind(1, user);
    EXPECT_TRUE(st.step()) << user;
    // A NULL token column is reported as the text "NULL", so it cannot be confused with a stored
    // value such as "0".
    return st.opt_text(0).value_or("NULL");
}

// Files under the directory whose bytes hold the text.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && testutil::read_file(e.path()).find(text) != std::string::npos) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

class SecretServiceTest : public ::testing::Test {
  protected:
    // Each run points the child at this test's root and passes the session's environment so it
    // reaches the test secret service.
    Child run(std::vector<std::string> steps) { return child(root.path(), std::move(steps), service.env()); }

    // Declared before root, so the service session is built first and torn down last.
    testutil::SecretServiceSession service;
    testutil::TempDir root;
};

TEST_F(SecretServiceTest, SavedServerTokensLiveInTheKeyringAndGoWithTheirAccounts) {
    // Steve and steve are saved as two accounts with separate tokens; the offline account keeps
    // "0" in its column, as the check on Alex shows.
    run({"save", "yggdrasil", "Steve", "https://auth.test", "tok-upper-5c1e",  //
         "save", "yggdrasil", "steve", "https://auth.test", "tok-lower-8d2f",  //
         "save", "offline", "Alex", "-", "0"});
    EXPECT_EQ(column(root.path(), "Steve"), "NULL");
    EXPECT_EQ(column(root.path(), "steve"), "NULL");
    EXPECT_EQ(column(root.path(), "Alex"), "0");
    // The token appears in no file under the root, the database included.
    EXPECT_TRUE(files_holding(root.path(), "tok-upper-5c1e").empty());

    // A fresh process finds each token under its own exact identity.
    // (Saved within one second, the accounts may come in any order: sorted here.)
    auto listed = run({"list", "secret", "yggdrasil", "Steve", "https://auth.test"});
    std::sort(listed.lines.begin(), listed.lines.end());
    EXPECT_EQ(listed.lines, (std::vector<std::string>{
                                "account\toffline\tAlex\t-\t0",
                                "account\tyggdrasil\tSteve\thttps://auth.test\ttok-upper-5c1e",
                                "account\tyggdrasil\tsteve\thttps://auth.test\ttok-lower-8d2f",
                                "secret\ttok-upper-5c1e",
                            }))
        << listed.log;

    // Per the expected output, forgetting "STEVE" with a trailing slash on the server removes both
    // yggdrasil accounts and their keyring secrets while the offline account stays.
    auto forgot = run({"forget", "STEVE", "https://auth.test/",              //
                       "secret", "yggdrasil", "Steve", "https://auth.test",  //
                       "secret", "yggdrasil", "steve", "https://auth.test", "list"});
    EXPECT_EQ(forgot.lines,
              (std::vector<std::string>{"secret\t(none)", "secret\t(none)", "account\toffline\tAlex\t-\t0"}))
        << forgot.log;
}

TEST_F(SecretServiceTest, AColumnTokenMovesToTheKeyring) {
    {
        // The row is written straight into the database with the token in its column, the state
        // the move to the keyring starts from.
        auto conn = db::open(root / "launcher.db");
        conn.exec(
            "INSERT INTO accounts (kind, username, uuid, token, expires_at, server, added_at) VALUES "
            "('yggdrasil', 'Old', 'u-o', 'tok-column-3a9b', NULL, 'https://auth.test', 1)");
    }
    auto first = run({"list", "secret", "yggdrasil", "Old", "https://auth.test"});
    EXPECT_EQ(first.lines, (std::vector<std::string>{"account\tyggdrasil\tOld\thttps://auth.test\ttok-column-3a9b",
                                                     "secret\ttok-column-3a9b"}))
        << first.log;
    // After the first run the column is cleared, and the second run still lists the token, read
    // back from the keyring.
    EXPECT_EQ(column(root.path(), "Old"), "NULL");
    auto again = run({"list"});
    EXPECT_EQ(again.lines, std::vector<std::string>{"account\tyggdrasil\tOld\thttps://auth.test\ttok-column-3a9b"});
}

TEST(NoSecretService, TheTokenLastsAsLongAsTheProcessAndNeverReachesAFile) {
    testutil::TempDir dir, root;
    // The environment offers no secret service, so every keep falls back to memory.
    auto env = testutil::SecretServiceSession::env_without_service(dir.path());
    const std::string token = "tok-nowhere-7e41c0";
    auto saved = child(root.path(), {"save", "yggdrasil", "Steve", "https://auth.test", token, "list"}, env);
    EXPECT_EQ(saved.lines, std::vector<std::string>{"account\tyggdrasil\tSteve\thttps://auth.test\t" + token});
    EXPECT_NE(saved.log.find("warning the secret store did not take"), std::string::npos) << saved.log;
    EXPECT_NE(saved.log.find("kept in memory until the launcher exits"), std::string::npos) << saved.log;
    EXPECT_EQ(saved.log.find(token), std::string::npos) << saved.log;

    EXPECT_EQ(column(root.path(), "Steve"), "NULL");
    EXPECT_EQ(files_holding(root.path(), token), std::vector<std::string>{});
    // The directory handed to env_without_service is scanned too, so the token is written neither
    // under the root nor there.
    EXPECT_EQ(files_holding(dir.path(), token), std::vector<std::string>{});

    auto fresh = child(root.path(), {"list"}, env);
    // A new process lists the token as "0": the memory copy ended with the earlier process and the
    // column stayed NULL.
    EXPECT_EQ(fresh.lines, std::vector<std::string>{"account\tyggdrasil\tSteve\thttps://auth.test\t0"});
}

}  // namespace

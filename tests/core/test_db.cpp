#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;

namespace {

// Lists the names of one object type from sqlite_master, leaving out SQLite's internal objects
// whose names start with sqlite_ so the sets compare against kTables and kIndexes only.
std::set<std::string> names_of(db::Connection& conn, const char* type) {
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    st.bind(1, type);
    std::set<std::string> out;
    while (st.step()) out.insert(st.text(0));
    return out;
}

// First column of the first row as an integer; a query that yields no row is reported as a failure
// carrying its SQL text.
int64_t scalar(db::Connection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.int64(0);
}

std::string pragma_text(db::Connection& conn, const std::string& name) {
    auto st = conn.prepare("PRAGMA " + name);
    EXPECT_TRUE(st.step());
    return st.text(0);
}

// Ordered by id so the result compares directly with an expected vector.
std::vector<int64_t> account_ids(db::Connection& conn) {
    auto st = conn.prepare("SELECT id FROM accounts ORDER BY id");
    std::vector<int64_t> ids;
    while (st.step()) ids.push_back(st.int64(0));
    return ids;
}

// A database file built to an older schema version by the steps up to `version`.
void build_at(const fs::path& path, int64_t version) {
    // open_file leaves the schema as it is, so migrate_to alone decides the version reached, which
    // the assertion confirms.
    auto conn = db::Connection::open_file(path);
    db::migrate_to(conn, version);
    ASSERT_EQ(db::user_version(conn), version);
}

// The returned Error's chain holds the context, such as "migration N", "creating …" or "opening
// …", followed by the underlying cause.
Error open_error(const fs::path& path) {
    return testutil::error_of([&] { db::open(path); });
}

// The nine tables at schema version 8; tests compare sets, so order does not matter.
const std::set<std::string> kTables = {"verified",      "downloads",      "instances",
                                       "accounts",      "manifest_cache", "instance_content",
                                       "nuvra_session", "app_state",      "instance_content_requirements"};
// The four indexes a current schema carries.
const std::set<std::string> kIndexes = {"downloads_state_idx", "accounts_identity", "instance_content_project_idx",
                                        "instance_content_requirement_project_idx"};

}  // namespace

TEST(DbOpen, NewDatabaseAtNestedPathIsComplete) {
    testutil::TempDir tmp;
    // Neither a nor a/b exists yet; open must create them.
    fs::path path = tmp / "a/b/launcher.db";
    {
        auto conn = db::open(path);
        // Version 8 is what every full open reaches on a new file.
        EXPECT_EQ(db::user_version(conn), 8);
        EXPECT_EQ(names_of(conn, "table"), kTables);
        EXPECT_EQ(names_of(conn, "index"), kIndexes);
        EXPECT_EQ(pragma_text(conn, "journal_mode"), "wal");
        // SQLite turns foreign key enforcement off by default on each connection, so open must
        // switch it on for every connection it returns.
        EXPECT_EQ(scalar(conn, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(conn, "PRAGMA synchronous"), 1);  // NORMAL

        // The account table's last column is the server added by step 3.
        auto cols =
            conn.prepare("SELECT name, dflt_value, \"notnull\" FROM pragma_table_info('accounts') ORDER BY cid DESC");
        // Descending cid makes the first row the last column added.
        ASSERT_TRUE(cols.step());
        EXPECT_EQ(cols.text(0), "server");
        // dflt_value holds the default as SQL text, so an empty string default reads back as two
        // single quotes.
        EXPECT_EQ(cols.text(1), "''");
        EXPECT_EQ(cols.int64(2), 1);

        // Defaults and constraints that callers rely on.
        conn.exec("INSERT INTO downloads (url, rel_path, updated_at) VALUES ('u', 'r', 1)");
        // Omitted columns take their defaults: received 0, state 'pending' and attempts 0.
        EXPECT_EQ(scalar(conn, "SELECT received = 0 AND state = 'pending' AND attempts = 0 FROM downloads"), 1);
        conn.exec("INSERT INTO instances (name, version_id, dir, created_at) VALUES ('n', '1.20', 'd', 1)");
        EXPECT_EQ(scalar(conn, "SELECT loader = 'vanilla' FROM instances"), 1);
        // Another instance with the same name but a different version and dir is refused, so
        // instance names are unique.
        EXPECT_THROW(conn.exec("INSERT INTO instances (name, version_id, dir, created_at) VALUES ('n', 'x', 'e', 1)"),
                     Error);
        conn.exec("INSERT INTO accounts (kind, username, added_at) VALUES ('offline', 'steve', 1)");
        // Same kind and username with the default empty server is refused even with a different
        // added_at, while the next insert with server 's' is accepted: server is part of what must
        // be unique.
        EXPECT_THROW(conn.exec("INSERT INTO accounts (kind, username, added_at) VALUES ('offline', 'steve', 2)"),
                     Error);
        conn.exec("INSERT INTO accounts (kind, username, added_at, server) VALUES ('offline', 'steve', 2, 's')");
        conn.exec("INSERT INTO nuvra_session (id, token, user_id, saved_at) VALUES (1, 't', 'u', 1)");
        // A second row differing only in its id is refused.
        EXPECT_THROW(conn.exec("INSERT INTO nuvra_session (id, token, user_id, saved_at) VALUES (2, 't', 'u', 1)"),
                     Error);
        conn.exec(
            "INSERT INTO instance_content_requirements (instance_id, root_project, project_id) VALUES (1, 'a', 'b')");
        // explicit defaults to 0 when omitted.
        EXPECT_EQ(scalar(conn, "SELECT explicit FROM instance_content_requirements"), 0);
        // Foreign keys are enforced: content of an instance that does not exist is refused.
        EXPECT_THROW(conn.exec("INSERT INTO instance_content VALUES (99, 'mod', 'f.jar', 'p', 'v', NULL, 1)"), Error);

        // Tokens live here: the file and its companions are for the owner alone.
        EXPECT_EQ(testutil::file_mode(path), 0600);
        // Checked inside the block while the connection is open, when SQLite keeps both companion
        // files present.
        EXPECT_EQ(testutil::file_mode(path.string() + "-wal"), 0600);
        EXPECT_EQ(testutil::file_mode(path.string() + "-shm"), 0600);
    }
    // Only the owner bits of the created directory are checked: full access for the owner.
    EXPECT_EQ(testutil::file_mode(tmp / "a") & 0700, 0700);
}

// Two windows, or a window and the headless driver, starting on a new data root at once: each
// connection migrates, and none trips over the steps another has just taken.
TEST(DbOpen, ConnectionsOpeningOneNewDatabaseAtOnceAllSucceed) {
    testutil::TempDir tmp;
    constexpr int kRounds = 8, kOpeners = 6;
    // Each round uses a new path so every round starts with no file and no directory.
    for (int round = 0; round < kRounds; ++round) {
        fs::path path = tmp / fmt::format("r{}/launcher.db", round);
        // The latch releases all six threads together so their creation and migration overlap as
        // much as possible.
        std::latch start(kOpeners);
        std::vector<std::string> errors(kOpeners);
        std::vector<std::thread> threads;
        for (int i = 0; i < kOpeners; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes only its own slot; error_text gives kNoError when the call
                // throws nothing.
                errors[i] = testutil::error_text([&] { db::open(path); });
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kOpeners; ++i) EXPECT_EQ(errors[i], testutil::kNoError) << "round " << round;
        // A later open confirms the shared file reached the full schema.
        auto conn = db::open(path);
        EXPECT_EQ(db::user_version(conn), 8);
        EXPECT_EQ(names_of(conn, "table"), kTables);
    }
}

TEST(DbOpen, NarrowsAFileLeftReadableByOthers) {
    testutil::TempDir tmp;
    fs::path path = tmp / "launcher.db";
    build_at(path, 8);
    // A regular file at the database path that others can read is narrowed back to 0600 by open.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    db::open(path);
    EXPECT_EQ(testutil::file_mode(path), 0600);
}

TEST(DbOpen, ThroughALinkTheFileItLeadsToIsOwnerOnly) {
    testutil::TempDir tmp;
    fs::create_directories(tmp / "data");
    // A link to a file not made yet: the file is made 0600, its companions beside it too.
    fs::path path = tmp / "launcher.db";
    // The link points into data/ at real.db, which does not exist yet; open creates the file
    // through the link.
    fs::create_symlink(tmp / "data" / "real.db", path);
    {
        auto conn = db::open(path);
        conn.exec("INSERT INTO accounts (kind, username, added_at, server) VALUES ('offline', 'steve', 2, '')");
        // The link itself stays a link; it is not replaced by a file.
        EXPECT_TRUE(fs::is_symlink(path));
        // The companions are made next to real.db in data/, not beside the link.
        EXPECT_EQ(testutil::file_mode(tmp / "data" / "real.db"), 0600);
        EXPECT_EQ(testutil::file_mode(tmp / "data" / "real.db-wal"), 0600);
        EXPECT_EQ(testutil::file_mode(tmp / "data" / "real.db-shm"), 0600);
    }
    // A link to a file the player left readable by others: what it leads to is not the launcher's
    // to change.
    ASSERT_EQ(::chmod((tmp / "data" / "real.db").c_str(), 0644), 0);
    db::open(path);
    // Contrast with the plain file above: behind a link, an existing target keeps the mode it had.
    EXPECT_EQ(testutil::file_mode(tmp / "data" / "real.db"), 0644);
}

// The database is the player's: anything but a file at its name is refused naming the path, and
// never waited on. Its companions are the launcher's: anything but a file there goes.
TEST(DbOpen, WrongKindsAreRefusedAtTheDatabaseAndReplacedAtItsCompanions) {
    using Make = std::function<void(const fs::path&)>;
    // Each entry holds a label, a maker that puts that kind at a path, and the word the error uses
    // for it; the folder maker writes a file inside so the folder exists and is not empty.
    const std::vector<std::tuple<const char*, Make, const char*>> kinds = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "a FIFO"},
        {"a folder", [](const fs::path& at) { testutil::write_file(at / "inner", "x"); }, "a folder"},
    };
    for (const auto& [name, make, kind] : kinds) {
        SCOPED_TRACE(name);
        testutil::TempDir tmp;
        const fs::path path = tmp / "launcher.db";
        make(path);
        std::string text;
        // Opening a FIFO can block until its other end is opened, so the 60-second bound turns a
        // hang into a failure.
        ASSERT_TRUE(testutil::ends_within(std::chrono::seconds(60),
                                          [&] { text = testutil::error_text([&] { db::open(path); }); }, {path}));
        // The message names the path through path_text and says what was found there.
        EXPECT_EQ(text, fmt::format("opening {}: it is {}, not a file", path_text(path), kind));
        // The non-file at the database path is left in place.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path)));

        // A separate root holds a real database at version 8, with the same kind planted at both
        // -wal and -shm.
        testutil::TempDir other;
        const fs::path db = other / "launcher.db";
        build_at(db, 8);
        for (const char* suffix : {"-wal", "-shm"}) make(db.string() + suffix);
        std::string opened;
        std::optional<db::Connection> conn;
        ASSERT_TRUE(testutil::ends_within(
            std::chrono::seconds(60),
            [&] {
                opened = testutil::error_text([&] {
                    // A write after the open proves the connection works with the companions that
                    // replaced the planted ones.
                    conn.emplace(db::open(db));
                    conn->exec(
                        "INSERT INTO accounts (kind, username, added_at, server) VALUES ('offline', 'a', 2, '')");
                });
            },
            {db.string() + "-wal", db.string() + "-shm"}));
        EXPECT_EQ(opened, testutil::kNoError);
        for (const char* suffix : {"-wal", "-shm"})
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db.string() + suffix))) << suffix;
    }
}

// Among the offline steve rows, ids 1, 4 and 2 with added_at 1, 2 and 3, only id 4 survives
// although id 2 was added later, so the highest id counts as newest; alex (3) and the mojang steve
// (5) stand alone.
TEST(DbMigrate, Step2KeepsTheNewestAccountOfEachKindAndName) {
    testutil::TempDir tmp;
    fs::path path = tmp / "launcher.db";
    // Built at version 1, before step 2, when duplicate kind and name pairs can still be inserted.
    build_at(path, 1);
    {
        auto conn = db::Connection::open_file(path);
        conn.exec(
            "INSERT INTO accounts (id, kind, username, added_at) VALUES"
            " (1, 'offline', 'steve', 1), (4, 'offline', 'steve', 2), (2, 'offline', 'steve', 3),"
            " (3, 'offline', 'alex', 1), (5, 'mojang', 'steve', 1)");
    }
    auto conn = db::open(path);
    EXPECT_EQ(db::user_version(conn), 8);
    EXPECT_EQ(account_ids(conn), (std::vector<int64_t>{3, 4, 5}));
}

TEST(DbMigrate, Step4DropsServerAccountsWithoutAServer) {
    testutil::TempDir tmp;
    fs::path path = tmp / "launcher.db";
    // Built at version 3 because step 3 adds the server column the insert fills.
    build_at(path, 3);
    {
        auto conn = db::Connection::open_file(path);
        conn.exec(
            "INSERT INTO accounts (id, kind, username, added_at, server) VALUES"
            " (1, 'yggdrasil', 'a', 1, ''), (2, 'cached', 'b', 1, ''), (3, 'yggdrasil', 'c', 1, 'https://auth'),"
            " (4, 'offline', 'd', 1, ''), (5, 'cached', 'e', 1, 'https://auth')");
    }
    auto conn = db::open(path);
    EXPECT_EQ(db::user_version(conn), 8);
    // Yggdrasil and cached accounts with an empty server (ids 1 and 2) are removed; the offline
    // one with an empty server (4) and those with a server (3, 5) stay.
    EXPECT_EQ(account_ids(conn), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(names_of(conn, "table"), kTables);
}

TEST(DbMigrate, LaterSchemaVersionIsUsedAsItIs) {
    // 8 is the current version and 12 stands for a newer file; both are opened with no step run
    // and no error.
    for (int64_t version : {8, 12}) {
        SCOPED_TRACE(version);
        testutil::TempDir tmp;
        fs::path path = tmp / "launcher.db";
        build_at(path, 8);
        {
            // A missing table shows whether any step ran again.
            auto conn = db::Connection::open_file(path);
            conn.exec("DROP TABLE app_state; PRAGMA user_version = " + std::to_string(version));
        }
        auto conn = db::open(path);
        // The version is neither lowered nor raised.
        EXPECT_EQ(db::user_version(conn), version);
        EXPECT_EQ(names_of(conn, "table").count("app_state"), 0u);
    }
}

TEST(DbMigrate, FailedStepLeavesThePreviousVersionAndRunsAgain) {
    struct Case {
        int64_t from;
        // Case fields: the obstacle, the statement that removes it, a table the step creates
        // before its failing statement, and SQLite's message.
        const char* obstacle;  // makes a statement of the next step fail after earlier ones succeeded
        const char* removal;
        const char* made_by_step;  // created by the step before the failing statement
        const char* message;
    };
    // From 4, step 5 makes instance_content and then an index whose name a table already holds;
    // from 0, step 1 makes verified before accounts, which already exists.
    const Case cases[] = {
        // CREATE INDEX IF NOT EXISTS still fails when a table has the index's name.
        {4, "CREATE TABLE instance_content_project_idx (x)", "DROP TABLE instance_content_project_idx",
         "instance_content", "there is already a table named instance_content_project_idx"},
        {0, "CREATE TABLE accounts (x)", "DROP TABLE accounts", "verified", "table accounts already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obstacle);
        testutil::TempDir tmp;
        fs::path path = tmp / "launcher.db";
        build_at(path, c.from);
        // A temporary connection closed at the end of the statement, so the obstacle is committed
        // before db::open runs.
        db::Connection::open_file(path).exec(c.obstacle);

        Error e = open_error(path);
        ASSERT_EQ(e.chain().size(), 2u) << e.text();
        // The step number is from + 1, so from 4 gives "migration 5".
        EXPECT_EQ(e.chain()[0], "migration " + std::to_string(c.from + 1));
        EXPECT_EQ(e.chain()[1], c.message);
        {
            auto conn = db::Connection::open_file(path);
            EXPECT_EQ(db::user_version(conn), c.from);
            // The step's earlier statement had succeeded, so its table being gone shows the whole
            // step was undone together with its failure.
            EXPECT_EQ(names_of(conn, "table").count(c.made_by_step), 0u) << "the failed step was not rolled back";
            conn.exec(c.removal);
        }
        auto conn = db::open(path);
        // With the obstacle removed, the next open runs the failed step again and every step after
        // it.
        EXPECT_EQ(db::user_version(conn), 8);
        EXPECT_EQ(names_of(conn, "table"), kTables);
    }
}

// Several launcher processes starting at once on a data root that does not exist yet: each waits for
// the one migrating and then finds the schema current.
TEST(DbOpen, ProcessesOpeningANewDatabaseAtOnceAllSucceed) {
    // The number of children is 2 in one pass and 10 in the other.
    for (int processes : {2, 10}) {
        SCOPED_TRACE(processes);
        testutil::TempDir tmp;
        const fs::path path = tmp / "new-root/launcher.db";
        // Every child blocks on the gate until the parent closes it, then opens the database; its
        // error text comes back through the pipe of its own.
        int gate[2];
        // Children block reading the gate; when the parent closes its write end every child reads
        // EOF at once and they all start opening together.
        ASSERT_EQ(::pipe(gate), 0);
        struct Child {
            pid_t pid;
            int out;
        };
        std::vector<Child> children;
        for (int i = 0; i < processes; ++i) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // Child: it closes its copy of the gate's write end, or its read would never see EOF.
            if (pid == 0) {
                ::close(gate[1]);
                ::close(out[0]);
                char c;
                // read returns 0 at EOF; only an EINTR interruption makes it retry.
                while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
                }
                std::string failure;
                try {
                    // The error text, empty on success, goes back through this child's own pipe.
                    db::open(path);
                } catch (const Error& e) {
                    failure = e.text();
                }
                // A failed write replaces the text with "?" so the exit code still reports
                // failure.
                if (::write(out[1], failure.data(), failure.size()) < 0) failure = "?";
                ::_exit(failure.empty() ? 0 : 1);
            }
            ::close(out[1]);
            children.push_back({pid, out[0]});
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const auto& child : children) {
            std::string failure;
            char buf[512];
            // Reads until EOF, which arrives when the child has exited.
            for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) failure.append(buf, size_t(n));
            ::close(child.out);
            int status = 0;
            ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
            EXPECT_EQ(failure, "");
        }
        auto conn = db::open(path);
        EXPECT_EQ(db::user_version(conn), 8);
        EXPECT_EQ(names_of(conn, "table"), kTables);
        EXPECT_EQ(names_of(conn, "index"), kIndexes);
        EXPECT_EQ(pragma_text(conn, "journal_mode"), "wal");
    }
}

// Launcher processes that each write once and leave without closing the database, as the headless
// driver does: the write-ahead log starts over instead of growing by every run.
TEST(DbOpen, TheLogOfProcessesThatLeftWithoutClosingStaysBounded) {
    testutil::TempDir tmp;
    const fs::path path = tmp / "launcher.db";
    // A temporary connection creates the table and is closed at the end of the statement.
    db::open(path).exec("CREATE TABLE scratch (k INTEGER PRIMARY KEY, v BLOB)");
    constexpr int kRuns = 24;
    // 200 rows of 4000 bytes is 800,000 bytes a run; if the log kept every run's writes it would
    // reach about 18 MiB after 24 runs, against the 4 MiB bound checked below.
    constexpr int kRows = 200, kRowBytes = 4000;  // some 800 KiB a run
    for (int run = 0; run < kRuns; ++run) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                // Allocated on the heap and never freed, so no close-time work runs before _exit.
                auto* conn = new db::Connection(db::open(path));  // never closed
                conn->exec(
                    fmt::format("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < {}) INSERT OR REPLACE INTO scratch SELECT i, randomblob({}) FROM n; "
                                "COMMIT",
                                kRows, kRowBytes));
            } catch (const Error&) {
                code = 1;
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
    }
    const auto wal = fs::file_size(path.native() + "-wal");
    // 4 << 20 is 4 MiB.
    EXPECT_LE(wal, uintmax_t(4) << 20) << "the log grew with every run";
    auto conn = db::open(path);
    auto st = conn.prepare("SELECT count(*) FROM scratch");
    ASSERT_TRUE(st.step());
    // INSERT OR REPLACE on keys 1 to 200 keeps the count at 200 whatever the number of runs.
    EXPECT_EQ(st.int64(0), kRows);
}

TEST(DbSchema, DeletingAnInstanceDeletesItsContentRows) {
    testutil::TempDir tmp;
    auto conn = db::open(tmp / "launcher.db");
    conn.exec(
        "INSERT INTO instances (id, name, version_id, dir, created_at) VALUES (1, 'a', '1.20', 'a', 1), (2, 'b', "
        "'1.20', 'b', 1);"
        "INSERT INTO instance_content VALUES (1, 'mod', 'x.jar', 'p', 'v', NULL, 1), (2, 'mod', 'y.jar', 'p', 'v', "
        "'1.0', 1);"
        "INSERT INTO instance_content_requirements VALUES (1, 'p', 'q', 1), (2, 'p', 'q', 0);"
        "DELETE FROM instances WHERE id = 1;");
    // Removing instance 1 takes its rows in both content tables with it, while instance 2's rows
    // remain.
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM instance_content WHERE instance_id = 1"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM instance_content_requirements WHERE instance_id = 1"), 0);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM instance_content"), 1);
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM instance_content_requirements"), 1);
}

TEST(DbOpen, ErrorsNameTheFailingStep) {
    testutil::TempDir tmp;
    testutil::write_file(tmp / "file", "not a directory");

    // A regular file in the path makes creating the parent directories fail; the chain names the
    // whole missing parent, then the OS reason with its error number.
    Error created = open_error(tmp / "file/sub/launcher.db");
    ASSERT_EQ(created.chain().size(), 2u) << created.text();
    EXPECT_EQ(created.chain()[0], "creating " + (tmp / "file/sub").string());
    EXPECT_EQ(created.chain()[1], "Not a directory (os error 20)");

    fs::create_directories(tmp / "dir/launcher.db");
    // A directory standing at the database path fails at the opening step, not at creation.
    Error opened = open_error(tmp / "dir/launcher.db");
    ASSERT_EQ(opened.chain().size(), 2u) << opened.text();
    EXPECT_EQ(opened.chain()[0], "opening " + (tmp / "dir/launcher.db").string());

    // Not a database at all: the first pragma fails with SQLite's reason, naming the file.
    testutil::write_file(tmp / "junk.db", std::string(4096, 'x'));
    Error configured = open_error(tmp / "junk.db");
    // The text joins the chain with ": ", so the step and SQLite's reason come out as one line.
    EXPECT_EQ(configured.text(), "opening " + (tmp / "junk.db").string() + ": file is not a database");
}

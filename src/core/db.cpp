#include "core/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/fsutil.hpp"

namespace launcher_lib::db {

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
    if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        throw conn.error();
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw conn_->error();
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw conn_->error();
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw conn_->error();
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    // A null pointer would bind NULL: an empty blob is still a blob.
    const char* data = bytes.data() ? bytes.data() : "";
    if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) throw conn_->error();
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = conn_->error();
    sqlite3_reset(stmt_);
    throw e;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::string Statement::blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// ---- Connection ----

Connection Connection::open_file(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        throw Error(msg);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection Connection::open_memory() { return open_file(":memory:"); }

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::exec(std::string_view sql) {
    std::string s(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        throw Error(text);
    }
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
Error Connection::error() const { return Error(sqlite3_errmsg(db_)); }

Shared share(Connection conn) {
    return std::make_shared<Poisonable<Connection>>("database is poisoned", std::move(conn));
}

int64_t user_version(Connection& conn) {
    auto st = conn.prepare("PRAGMA user_version");
    st.step();
    return st.int64(0);
}

int64_t now_unix() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : s.count();
}

// ---- open, configure, migrate ----

namespace {

// The schema ladder. Steps 1 to 3 have no IF [NOT] EXISTS guards; each step runs under its own savepoint
// with its user_version bump, so a step that fails part-way leaves nothing behind to trip over.
constexpr std::string_view kSteps[] = {
    // 1
    R"sql(
CREATE TABLE verified (
    rel_path   TEXT PRIMARY KEY,
    sha1       TEXT NOT NULL,
    size       INTEGER NOT NULL,
    mtime_ns   INTEGER NOT NULL,
    checked_at INTEGER NOT NULL
);
CREATE TABLE downloads (
    url        TEXT PRIMARY KEY,
    rel_path   TEXT NOT NULL,
    sha1       TEXT,
    size       INTEGER,
    received   INTEGER NOT NULL DEFAULT 0,
    state      TEXT NOT NULL DEFAULT 'pending',
    attempts   INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at INTEGER NOT NULL
);
CREATE INDEX downloads_state_idx ON downloads(state);
CREATE TABLE instances (
    id          INTEGER PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE,
    version_id  TEXT NOT NULL,
    loader      TEXT NOT NULL DEFAULT 'vanilla',
    loader_ver  TEXT,
    dir         TEXT NOT NULL,
    java_path   TEXT,
    created_at  INTEGER NOT NULL,
    last_played INTEGER
);
CREATE TABLE accounts (
    id         INTEGER PRIMARY KEY,
    kind       TEXT NOT NULL,
    username   TEXT NOT NULL,
    uuid       TEXT,
    token      TEXT,
    expires_at INTEGER,
    added_at   INTEGER NOT NULL
);
CREATE TABLE manifest_cache (
    url        TEXT PRIMARY KEY,
    body       BLOB NOT NULL,
    etag       TEXT,
    fetched_at INTEGER NOT NULL
);
)sql",
    // 2: of each (kind, username) pair only the newest row survives
    R"sql(
DELETE FROM accounts WHERE id NOT IN (SELECT MAX(id) FROM accounts GROUP BY kind, username);
CREATE UNIQUE INDEX accounts_identity ON accounts(kind, username);
)sql",
    // 3
    R"sql(
ALTER TABLE accounts ADD COLUMN server TEXT NOT NULL DEFAULT '';
DROP INDEX accounts_identity;
CREATE UNIQUE INDEX accounts_identity ON accounts(kind, username, server);
)sql",
    // 4: server accounts saved before servers were recorded cannot be used any more
    R"sql(
DELETE FROM accounts WHERE kind IN ('yggdrasil', 'cached') AND server = '';
)sql",
    // 5
    R"sql(
CREATE TABLE IF NOT EXISTS instance_content (
    instance_id    INTEGER NOT NULL REFERENCES instances(id) ON DELETE CASCADE,
    kind           TEXT NOT NULL,
    filename       TEXT NOT NULL,
    project_id     TEXT NOT NULL,
    version_id     TEXT NOT NULL,
    version_number TEXT,
    installed_at   INTEGER NOT NULL,
    PRIMARY KEY (instance_id, kind, filename)
);
CREATE INDEX IF NOT EXISTS instance_content_project_idx ON instance_content(instance_id, project_id);
)sql",
    // 6
    R"sql(
CREATE TABLE IF NOT EXISTS nuvra_session (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    token      TEXT NOT NULL,
    user_id    TEXT NOT NULL,
    name       TEXT,
    email      TEXT,
    expires_at INTEGER,
    saved_at   INTEGER NOT NULL
);
)sql",
    // 7
    R"sql(
CREATE TABLE IF NOT EXISTS app_state (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
    // 8
    R"sql(
CREATE TABLE IF NOT EXISTS instance_content_requirements (
    instance_id  INTEGER NOT NULL REFERENCES instances(id) ON DELETE CASCADE,
    root_project TEXT NOT NULL,
    project_id   TEXT NOT NULL,
    explicit     INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, root_project, project_id)
);
CREATE INDEX IF NOT EXISTS instance_content_requirement_project_idx
    ON instance_content_requirements(instance_id, project_id);
)sql",
};
static_assert(std::size(kSteps) == static_cast<size_t>(kSchemaVersion));

bool is_uri(const std::filesystem::path& path) {
    const std::string& s = path.native();
    return s.rfind("file:", 0) == 0 || s == ":memory:";
}

// The database holds account and session tokens: the file and its -wal/-shm companions are for the
// owner alone. SQLite gives new companions the main file's permissions, so creating the main file
// 0600 before SQLite sees it covers them; files left wider by an earlier version are narrowed.
//
// The database is the player's: a link at its name is followed (SQLite works on the file it leads
// to), but what it leads to is not the launcher's to change, so its mode is left as it is; anything
// but a file at the name (a folder, a FIFO) is refused naming the path, never waited on. The
// companions beside a database reached by its own name are the launcher's: anything but a file
// there is a leftover and goes before SQLite opens them.
void restrict_to_owner(const std::filesystem::path& path) {
    if (is_uri(path)) return;
    struct stat st {};
    const bool linked = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    Fd main = fsutil::open_file(path, O_RDONLY | O_CREAT, fsutil::Owner::player, 0600);
    if (main.get() < 0 || linked) return;  // SQLite reports what is wrong on the way
    if (::fstat(main.get(), &st) == 0 && (st.st_mode & 077)) ::fchmod(main.get(), st.st_mode & 0700);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::filesystem::path p = path.native() + suffix;
        Fd companion = fsutil::open_file(p, O_RDONLY, fsutil::Owner::launcher);
        if (companion.get() >= 0 && ::fstat(companion.get(), &st) == 0 && (st.st_mode & 077))
            ::fchmod(companion.get(), st.st_mode & 0700);
    }
}

}  // namespace

Connection open(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) with_context(ctx_creating(parent), [&] { fsutil::create_dirs(parent); });
    restrict_to_owner(path);
    Connection conn = with_context(ctx_opening(path), [&] { return Connection::open_file(path); });
    // On failure `conn` goes out of scope here and the connection is closed. The first statement
    // is the first to read the file: one that is no database fails here, naming it.
    with_context(ctx_opening(path), [&] { configure(conn); });
    migrate(conn);
    return conn;
}

void configure(Connection& conn) {
    // Turning a new database to WAL needs it alone for a moment, and SQLite answers "locked" at once,
    // without its busy time-out, while another connection opens the same new file: wait for that here.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        int rc = sqlite3_exec(conn.raw(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        if (((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() > deadline) {
            conn.exec("PRAGMA journal_mode = WAL");  // reports the failure as every statement does
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    conn.exec("PRAGMA synchronous = NORMAL");
    conn.exec("PRAGMA foreign_keys = ON");
    // A process that leaves without closing the database (the headless driver, a launcher killed)
    // leaves its write-ahead log behind, and the next opener takes every frame in it as not yet
    // copied back: the log never starts over and grows by each run, and every start reads all of it.
    // Copying back what stands there now, without waiting for anyone, lets this connection's first
    // write start the log over; what stays of the file is held to 4 MiB.
    conn.exec("PRAGMA journal_size_limit = 4194304");
    sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void migrate_to(Connection& conn, int64_t target) {
    target = std::min(target, kSchemaVersion);
    if (user_version(conn) >= target) return;  // current: no write lock needed
    // Another launcher process may be opening the same new data root: the ladder runs under the
    // database's write lock (the busy time-out makes a second opener wait for it) and starts from the
    // version read inside it. Each step keeps its own savepoint, so a failing step leaves the steps
    // before it in place and the version at the last one that passed.
    conn.exec("BEGIN IMMEDIATE");
    try {
        int64_t v = user_version(conn);
        for (int64_t n = std::max<int64_t>(v, 0) + 1; n <= target; ++n) {
            conn.exec("SAVEPOINT migration_step");
            try {
                with_context(fmt::format("migration {}", n), [&] { conn.exec(kSteps[n - 1]); });
                conn.exec(fmt::format("PRAGMA user_version = {}", n));
            } catch (...) {
                sqlite3_exec(conn.raw(), "ROLLBACK TO migration_step; RELEASE migration_step", nullptr, nullptr,
                             nullptr);
                // The steps that passed stay; a failure to keep them leaves the version where it was.
                sqlite3_exec(conn.raw(), "COMMIT", nullptr, nullptr, nullptr);
                throw;
            }
            conn.exec("RELEASE migration_step");
        }
        conn.exec("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(conn.raw())) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void migrate(Connection& conn) { migrate_to(conn, kSchemaVersion); }

}  // namespace launcher_lib::db

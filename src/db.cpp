/*
 * Wraps SQLite handles in move-only owners that throw Error on failure. A Statement is prepared on
 * a Connection, bound with chained 1-based bind calls, stepped row by row and read by 0-based
 * column. It keeps a pointer to its Connection for error text, so the Connection must outlive it.
 * share() wraps a Connection in a shared Poisonable, and helpers read the schema version and the
 * current time.
 */
#include "db.hpp"

#include <chrono>

namespace launcher_lib::db {

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
    // The size is passed, so the text need not end in a NUL.
    if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        throw conn.error();
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as bind returns.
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
    if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        throw conn_->error();
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset, which puts the statement back at its start for reuse.
    Error e = conn_->error();
    sqlite3_reset(stmt_);
    throw e;
}

// Steps until SQLITE_DONE and drops any rows, for statements whose results are not read.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Clearing the bindings means a parameter left unbound on the next run is NULL rather than the
    // last value.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
    // The text is fetched before its byte count, the order SQLite needs for the count to match the
    // UTF-8 text. NULL reads as an empty string, which opt_text tells apart.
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
    // A zero-length blob also comes back as a null pointer, so it and NULL both give an empty
    // string.
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// ---- Connection ----

Connection Connection::open_file(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves the handle without SQLite's own serialization, so one connection must not run
    // on two threads at once.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle, which carries the better message and must be
        // closed.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        throw Error(msg);
    }
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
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
        // The handle held before is closed first. The self check keeps a self-move from closing
        // the handle it keeps.
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::exec(std::string_view sql) {
    // Copied because sqlite3_exec needs NUL-terminated text; it runs every statement in the text.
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
    // A clock set before 1970 reads as 0.
    return s.count() < 0 ? 0 : s.count();
}

// ---- open, configure, migrate ----
// TODO(db): implemented with the migrations.

}  // namespace launcher_lib::db

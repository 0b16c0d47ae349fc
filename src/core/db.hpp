// The launcher database: a small RAII layer over SQLite, and opening with migrations.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"

namespace launcher_lib::db {

class Connection;

// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...).
class Statement {
public:
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, int64_t(value)); }
    Statement& bind(int index, uint64_t value) { return bind(index, int64_t(value)); }
    Statement& bind(int index, std::nullptr_t);
    Statement& bind_blob(int index, std::string_view bytes);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind(index, nullptr);
    }

    // Advances to the next row; false when done.
    bool step();
    // Runs to completion (for statements without rows).
    void run();
    void reset();

    bool is_null(int col) const;
    // SQLite's storage class of the column in the current row (SQLITE_TEXT, SQLITE_INTEGER, ...).
    int type(int col) const;
    int64_t int64(int col) const;
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<int64_t> opt_int64(int col) const;
    std::string blob(int col) const;

private:
    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    // Opens (read-write, created when missing, URI names, no SQLite mutex, busy time-out 5000 ms).
    static Connection open_file(const std::filesystem::path& path);
    static Connection open_memory();
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;

    // Runs one or more statements separated by semicolons.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* raw() const { return db_; }
    // SQLite's message for the last failure.
    Error error() const;

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Runs f inside BEGIN IMMEDIATE ... COMMIT; rolls back when f throws.
template <class F>
auto transaction(Connection& conn, F&& f) -> decltype(f()) {
    conn.exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            conn.exec("COMMIT");
        } else {
            auto r = f();
            conn.exec("COMMIT");
            return r;
        }
    } catch (...) {
        sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The application's one connection behind its lock ("database is poisoned").
using Shared = std::shared_ptr<Poisonable<Connection>>;
Shared share(Connection conn);

// Runs f on the locked connection and releases the lock before a failure leaves: for self-contained
// statements that SQLite rolls back on its own, so a failure is an ordinary error, not a reason to
// poison the lock. A poisoned lock fails with its own message.
template <class F>
auto locked(const Shared& db, F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::exception_ptr failure;
    {
        auto guard = db->lock();
        try {
            return f(*guard);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::rethrow_exception(failure);
}

// The same for best-effort work: with the lock poisoned nothing runs and the answer is false.
template <class F>
bool locked_unless_poisoned(const Shared& db, F&& f) {
    std::exception_ptr failure;
    {
        std::optional<Poisonable<Connection>::Guard> guard;
        try {
            guard.emplace(db->lock());
        } catch (const Error&) {
            return false;
        }
        try {
            f(**guard);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

// Opens "launcher.db" at `path`: creates the parent directory, opens, configures and migrates.
Connection open(const std::filesystem::path& path);
// Sets journal_mode WAL, synchronous NORMAL, foreign_keys ON.
void configure(Connection& conn);
// Runs the schema steps the database lacks (user_version 0 → 8) under the database's write lock, so
// a second process opening the same new database waits and then finds it current.
void migrate(Connection& conn);
// Runs the steps up to `target` only (tests build databases of older schema versions with it).
void migrate_to(Connection& conn, int64_t target);
constexpr int64_t kSchemaVersion = 8;

int64_t user_version(Connection& conn);
// Current Unix time in seconds.
int64_t now_unix();

}  // namespace launcher_lib::db

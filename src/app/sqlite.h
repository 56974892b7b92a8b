#pragma once
// A small RAII layer over the SQLite C API: a connection, prepared statements with bound parameters, and
// an immediate write transaction that rolls back unless committed.
//
// Errors: every failing call throws SqliteError with SQLite's own text. Thread safety: none of its own;
// the owner serialises all use of one connection (the job store holds its mutex around every statement).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel::app::sqlite {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Parameters count from 1, as in SQL.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind_null(int index);

    // Steps once: true when a row is ready, false when the statement is done.
    bool step();
    // Steps to the end (statements that return no rows).
    void run();
    // Clears bindings and rewinds, so the statement can run again.
    void reset();

    int columns() const;
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<double> optional_real(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement of the connection's cache in use: reset (bindings cleared, read snapshot released) when
// it goes out of scope, so a half-read query never holds a transaction open.
class CachedStatement {
  public:
    explicit CachedStatement(Statement& statement) : statement_(statement) {}
    ~CachedStatement() { statement_.reset(); }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    Statement* operator->() const { return &statement_; }
    Statement& operator*() const { return statement_; }

  private:
    Statement& statement_;
};

// One connection. Statements made with `cached` are prepared once and kept for the connection's life.
class Database {
  public:
    // Opens or creates the file; the connection itself has no mutex (the owner serialises it).
    explicit Database(const std::filesystem::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without parameters.
    void exec(std::string_view sql);
    // A prepared statement kept for reuse, ready to bind.
    CachedStatement cached(std::string_view sql);
    Statement prepare(std::string_view sql);

    // How long a statement waits for another connection's lock before it fails.
    void busy_timeout(int milliseconds);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
    std::map<std::string, Statement, std::less<>> cache_;
};

// The text of a statement that a function builds once. It is never destroyed: the history's thread
// may still run a statement while the process exits and destroys its statics.
inline const std::string& lasting(std::string text) {
    return *new const std::string(std::move(text));
}

// BEGIN IMMEDIATE: takes the write lock at the start, so a transaction never fails half-way because
// another connection wrote first (the busy time-out covers the wait). Rolls back unless committed.
class Transaction {
  public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

}  // namespace kestrel::app::sqlite

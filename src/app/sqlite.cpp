/*
 * Wraps SQLite handles in objects that free them and turns failing result codes into SqliteError.
 * A Database owns the connection and a cache of statements keyed by their text; callers bind and
 * step these through CachedStatement, which resets them afterwards. Transaction runs BEGIN and
 * COMMIT through the same cache, and its destructor undoes whatever was not committed.
 */
#include "app/sqlite.h"

#include <sqlite3.h>

#include "app/fsutil.h"

namespace kestrel::app::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

void check(sqlite3* db, int code) {
    if (code != SQLITE_OK) fail(db, code);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// The source gives up its handle, so its destructor finalises null, which SQLite ignores.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may go before
    // the statement is stepped.
    check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result is ignored because it only repeats the error of the last step, which step() has
    // already thrown.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const {
    return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) return {};
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its size; using it also keeps embedded zero bytes.
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<double> Statement::optional_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}

Database::Database(const std::filesystem::path& path) {
    const std::string name = path_text(path);
    // Created private first: SQLite gives its journal and WAL the database file's own mode.
    std::error_code ec;
    // An empty name, ":memory:" and "file:" URIs are not plain paths, so no file is created for
    // them beforehand.
    bool file = !name.empty() && name.front() != ':' && name.rfind("file:", 0) != 0;
    if (std::FILE* f = file && !std::filesystem::exists(path, ec) ? open_private_append(path) : nullptr)
        std::fclose(f);
    int rc = sqlite3_open_v2(name.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the connection and must be copied before the close. SQLite
        // usually hands back a handle even when opening fails, and the destructor does not run
        // after a throwing constructor, so it is closed here.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        throw SqliteError(rc, message + ": " + name);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    cache_.clear();  // every statement is finalised before the connection closes
    sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

CachedStatement Database::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    // Map nodes do not move, so references held by a CachedStatement survive later insertions. The
    // same text yields the same Statement: do not ask for it again while an earlier use is still
    // alive, or the two share bindings and position.
    if (it == cache_.end()) it = cache_.emplace(std::string(sql), Statement(db_, sql)).first;
    return CachedStatement(it->second);
}

Statement Database::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

void Database::busy_timeout(int milliseconds) {
    check(db_, sqlite3_busy_timeout(db_, milliseconds));
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

Transaction::Transaction(Database& db) : db_(db) {
    db_.cached("BEGIN IMMEDIATE")->run();
}

// Autocommit is off only while a transaction is open, so the check avoids a ROLLBACK with nothing
// to undo. The result is ignored because a destructor must not throw during unwinding.
Transaction::~Transaction() {
    if (done_) return;
    // Only reached while an error unwinds: the statement that failed may already have ended it.
    if (!sqlite3_get_autocommit(db_.handle()))
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.cached("COMMIT")->run();
    // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace kestrel::app::sqlite

/*
 * Wraps one sqlite3 connection and its statements. A Statement either prepares its own text and
 * finalizes it when destroyed, or borrows one from the Database's cache of kept statements, keyed
 * by SQL text, and hands it back reset. Each open and close bumps `opening_`, so a borrowed
 * statement that outlives its connection is finalized instead of being put back. Failures are
 * logged and show up as a null statement or a false result.
 */
#include "platform/store/sqlite_database.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

namespace pm::store {

Statement::Statement(Database& db, const std::string& sql) : db_(db) {
    // Without an open connection stmt_ stays null: binds then do nothing, step and exec return
    // false, and columns read as NULL or empty.
    if (!db.handle()) return;
    // The length -1 has SQLite read up to the terminating NUL; with no tail pointer, only the
    // first statement of the text is compiled.
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        spdlog::error("[Storage] statement could not be prepared: {}", db.lastError());
        stmt_ = nullptr;
    }
}

Statement::Statement(Database& db, const std::string& sql, Kept) : db_(db) {
    // keptOpening_ lets giveBack tell whether the connection was closed or reopened while this
    // statement was out.
    stmt_ = db.takeKept(sql, keptText_);
    keptOpening_ = db.opening_;
}

Statement::~Statement() {
    if (!stmt_) return;
    if (keptText_)
        db_.giveBack(keptText_, stmt_, keptOpening_);
    else
        sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `value` may be gone before the step; the
    // explicit size keeps embedded NUL bytes.
    if (stmt_) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (stmt_) sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Statement::step() {
    // Once a step has failed, later steps return false until reset clears failed_, so a loop on
    // step() ends on an error as it does after the last row.
    if (!stmt_ || failed_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        failed_ = true;
        spdlog::error("[Storage] statement failed: {}", db_.lastError());
    }
    return false;
}

bool Statement::exec() {
    if (!stmt_) return false;
    // Rows are stepped over and dropped; the result tells only whether the run ended in
    // SQLITE_DONE.
    while (step()) {}
    return !failed_;
}

void Statement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    // Clearing the bindings sets every parameter back to NULL, so a reused statement must be bound
    // again.
    sqlite3_clear_bindings(stmt_);
    failed_ = false;
}

// Columns are 0-based, unlike bind's parameters.
bool Statement::isNull(int c) const { return !stmt_ || sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t Statement::integer(int c) const { return stmt_ ? sqlite3_column_int64(stmt_, c) : 0; }
double Statement::real(int c) const { return stmt_ ? sqlite3_column_double(stmt_, c) : 0; }
std::string Statement::text(int c) const {
    if (!stmt_) return {};
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    // The byte count is asked for after the text conversion, so it measures that text, and
    // embedded NULs are kept.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
}
std::optional<std::string> Statement::optionalText(int c) const {
    if (isNull(c)) return std::nullopt;
    return text(c);
}
std::optional<double> Statement::optionalReal(int c) const {
    if (isNull(c)) return std::nullopt;
    return real(c);
}

sqlite3_stmt* Database::takeKept(const std::string& sql, const std::string*& key) {
    key = nullptr;
    if (!db_) return nullptr;
    // The map's own key string stays valid while its entry exists, since an unordered_map keeps
    // its nodes through a rehash. A failed prepare below still leaves the empty entry in place.
    auto [it, added] = kept_.try_emplace(sql);
    key = &it->first;
    if (!it->second.empty()) {
        sqlite3_stmt* stmt = it->second.back();
        it->second.pop_back();
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    // SQLITE_PREPARE_PERSISTENT marks the statement as long-lived.
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        spdlog::error("[Storage] statement could not be prepared: {}", lastError());
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

void Database::giveBack(const std::string* key, sqlite3_stmt* stmt, std::uint64_t opening) {
    // A statement left mid-way would hold its read of the database open.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // One of a connection closed since (its key gone with the cache) is let go.
    if (!db_ || opening != opening_) {
        sqlite3_finalize(stmt);
        return;
    }
    // `key` is read only when the opening matches, since only then is it still the map's key.
    // Example: taken at opening_ 2 (open() first runs close()), the statement meets 5 after
    // close() and another open(), and is finalized.
    kept_[*key].push_back(stmt);
}

void Database::finalizeKept() {
    for (auto& [sql, statements] : kept_)
        for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    kept_.clear();
}

Database::~Database() { close(); }

bool Database::open(const std::filesystem::path& path, bool readOnly) {
    // close() finalizes the kept statements and bumps opening_, and the increment below bumps it
    // again, so nothing taken before is put back.
    close();
    ++opening_;
    // ":memory:" is a database that lives only as long as this connection.
    const std::string name = path.empty() ? std::string(":memory:") : path.string();
    int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // NOMUTEX drops SQLite's own locking of the connection; its users must keep it to one thread
    // at a time.
    flags |= SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 may leave a handle even on failure, which close() releases; a null
        // handle means it could not allocate one.
        spdlog::error("[Storage] database could not be opened: {}", db_ ? sqlite3_errmsg(db_) : "no memory");
        close();
        return false;
    }
    // A locked database is retried for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // The store is the user's alone; its journal files take the same mode.
    if (!readOnly && !path.empty()) ::chmod(path.c_str(), 0600);
    // A read-only open or an in-memory database keeps its journal mode.
    if (!readOnly && !path.empty()) execute("PRAGMA journal_mode=WAL");
    // Foreign key enforcement is a setting of the connection, so it is set at every open.
    execute("PRAGMA foreign_keys=ON");
    return true;
}

void Database::close() {
    finalizeKept();
    // sqlite3_close_v2 puts the close off while a statement of the connection is still
    // unfinalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    ++opening_;
}

bool Database::execute(const std::string& sql) {
    if (!db_) return false;
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        spdlog::error("[Storage] {}", err ? err : "error");
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool Database::transaction(const std::function<bool()>& body) {
    // BEGIN IMMEDIATE takes the write lock at once, so a conflict shows here after the busy
    // timeout rather than inside the body; a BEGIN inside a transaction fails here too.
    if (!execute("BEGIN IMMEDIATE")) return false;
    if (body()) return execute("COMMIT");
    // The rollback's own result is not checked; the transaction reports failure either way.
    execute("ROLLBACK");
    return false;
}

int Database::userVersion() {
    Statement q(*this, "PRAGMA user_version");
    // -1 means the version could not be read, which migrate treats as failure.
    return q.step() ? static_cast<int>(q.integer(0)) : -1;
}

bool Database::setUserVersion(int version) {
    // PRAGMA takes no parameters; the value is an integer we format ourselves.
    return execute("PRAGMA user_version=" + std::to_string(version));
}

bool Database::migrate(const std::vector<Migration>& migrations) {
    const int current = userVersion();
    if (current < 0) return false;
    // Example: a stored version of 5 with 3 migrations is a newer schema; it is left alone and the
    // result is success.
    if (current > static_cast<int>(migrations.size())) {
        spdlog::warn("[Storage] the database is of a newer version ({}); left as it is", current);
        return true;
    }
    // Example: stored version 1 with 3 migrations runs migrations[1] and [2], setting the version
    // to 2 and then 3; each is committed before the next, so a failure keeps the earlier ones.
    for (int v = current; v < static_cast<int>(migrations.size()); ++v) {
        const bool ok = transaction([&] { return migrations[v](*this) && setUserVersion(v + 1); });
        if (!ok) return false;
    }
    return true;
}

// Without a connection these answer 0 or "not open" instead of touching a null handle.
std::int64_t Database::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string Database::lastError() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

}  // namespace pm::store

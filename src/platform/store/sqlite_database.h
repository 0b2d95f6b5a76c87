#pragma once
// A small SQLite layer: one connection, prepared statements with bound
// parameters only, write-ahead logging, and a schema version kept in
// PRAGMA user_version so that later versions migrate the user's records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pm::store {

class Database;

class Statement {
public:
    // Asks for a statement the connection keeps once prepared (see Database).
    struct Kept {};
    static constexpr Kept kept{};

    Statement(Database& db, const std::string& sql);
    // The connection's kept statement of this text, prepared at its first use;
    // reset, its parameters cleared, and handed back when this one goes.
    Statement(Database& db, const std::string& sql, Kept);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Parameters are 1-based, as in SQL.
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bindNull(int index);
    // True while a row is available.
    bool step();
    // Runs to the end; false on an error.
    bool exec();
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<double> optionalReal(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool failed_ = false;
    const std::string* keptText_ = nullptr;  // the cache's key, when kept
    std::uint64_t keptOpening_ = 0;          // the opening of the connection it was taken from
};

class Database {
public:
    // A migration brings the schema from version (index) to version (index + 1).
    using Migration = std::function<bool(Database&)>;

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) with WAL and foreign keys; an empty path
    // opens a private in-memory database.
    bool open(const std::filesystem::path& path, bool readOnly = false);
    void close();
    bool isOpen() const { return db_ != nullptr; }

    // Runs SQL without parameters (schema statements only).
    bool execute(const std::string& sql);
    bool transaction(const std::function<bool()>& body);

    int userVersion();
    bool setUserVersion(int version);
    // Applies the migrations above the stored version, each in a transaction.
    bool migrate(const std::vector<Migration>& migrations);

    std::int64_t lastInsertRowId() const;
    int changes() const;
    std::string lastError() const;
    sqlite3* handle() { return db_; }

private:
    friend class Statement;
    // Statements run often (the same text each time) are prepared once and
    // kept until the connection closes; one in use is lent out, so the same
    // text used twice at once gets a second one. The cache is the
    // connection's: used by whoever may use the connection (its owner's lock),
    // never beyond its close (a statement handed back after it is finalized).
    sqlite3_stmt* takeKept(const std::string& sql, const std::string*& key);
    void giveBack(const std::string* key, sqlite3_stmt* stmt, std::uint64_t opening);
    void finalizeKept();

    sqlite3* db_ = nullptr;
    std::uint64_t opening_ = 0;  // counts opens, so a statement of an earlier one is not taken back
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> kept_;
};

}  // namespace pm::store

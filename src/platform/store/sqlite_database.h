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
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pm::store {

class Database;

class Statement {
public:
    Statement(Database& db, const std::string& sql);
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
    sqlite3* db_ = nullptr;
};

}  // namespace pm::store

// A prepared statement over the local backend's database, with bound text,
// integer, real and null parameters. The caller holds the database's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace pm::localbackend {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    Statement& bindNull(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    // A row is there.
    bool step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
    // The statement ran.
    bool exec() {
        if (!s_) return false;
        const int rc = sqlite3_step(s_);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
    std::string text(int col) {
        const auto* p = sqlite3_column_text(s_, col);
        return p ? reinterpret_cast<const char*>(p) : "";
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
    bool isNull(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace pm::localbackend

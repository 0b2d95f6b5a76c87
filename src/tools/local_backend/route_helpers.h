#pragma once
// What the local backend's route files share: its replies, its dates, its
// HTML escaping and its one built-in account address.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/store/sqlite_database.h"

namespace pm::localbackend::routes {

using json = nlohmann::json;

inline const std::string kDefaultEmail = "me@localhost";

// "yyyy-MM-dd'T'HH:mm:ss.SSSZ" in UTC, as the backend writes dates.
inline std::string isoNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

inline double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A write the database did not keep (its disk is full) or that is beyond
// what the backend keeps: the request is answered 507 and reported done
// nowhere.
struct NotKept : std::runtime_error {
    // A write that failed (the disk may be full).
    NotKept() : std::runtime_error("the backend could not keep this; its disk may be full"), writeFailed(true) {}
    // Beyond what the backend keeps.
    explicit NotKept(const std::string& why) : std::runtime_error(why) {}
    bool writeFailed = false;
};
// Throws NotKept unless a write went through.
inline void kept(bool ok) {
    if (!ok) throw NotKept();
}

// Runs `body` (which throws NotKept for a write that failed) in one
// transaction: its writes are kept all together, or none of them.
template <class Body>
void keptTogether(store::Database& db, Body&& body) {
    kept(db.execute("BEGIN IMMEDIATE"));
    try {
        body();
    } catch (...) {
        db.execute("ROLLBACK");
        throw;
    }
    if (!db.execute("COMMIT")) {
        db.execute("ROLLBACK");
        throw NotKept();
    }
}

inline void sendJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

inline void sendError(httplib::Response& res, int status, int errorCode) {
    sendJSON(res, status, json{{"errorCode", errorCode}});
}

// What the backend keeps of one account is reached (videos per account,
// shares or pictures per video): refused, with the limit's own code, not
// as a full disk.
inline constexpr int kVideoLimitCode = 1020;
inline constexpr int kShareLimitCode = 1021;
inline constexpr int kPictureLimitCode = 1022;
inline void sendLimitReached(httplib::Response& res, int errorCode, const std::string& why) {
    sendJSON(res, 403, json{{"errorCode", errorCode}, {"error", why}});
}

// Whether `text` nests arrays and objects no deeper than `maxDepth`: looked
// at without recursion, before a parser (whose values recurse) sees it.
inline bool nestingWithin(const std::string& text, int maxDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

inline constexpr int kMaxJSONDepth = 32;

// A request's JSON: discarded when it is no JSON or nests too deep.
inline json parseJSON(const std::string& text) {
    if (!nestingWithin(text, kMaxJSONDepth)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

}  // namespace pm::localbackend::routes

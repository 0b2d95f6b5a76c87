// The real local backend for one scenario: started on a free loopback
// port with a database of its own, and read beside the running server.
#pragma once

#include <QProcess>
#include <QTcpServer>

#include <httplib.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_base.h"
#include "support/test_util.h"

namespace pm::e2e {

inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

struct Backend {
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
    // Every uploaded piece is answered this late: an upload lasts long enough
    // to quit in the middle of it.
    int storageDelayMs = 0;
    fs::path database;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool start(const fs::path& folder) {
        database = folder / "backend.sqlite";
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeLoopbackPort();
            if (!port) continue;
            process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start(QStringLiteral(PELMAROT_BACKEND_BINARY),
                           {QStringLiteral("--port"), QString::number(port), QStringLiteral("--database"),
                            QString::fromStdString(database.string()), QStringLiteral("--storage-delay-ms"),
                            QString::number(storageDelayMs)});
            if (!process->waitForStarted(10000)) continue;
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1, 0);
            const bool up = test::runMainLoopUntil(
                [&] {
                    if (process->state() != QProcess::Running) return true;
                    auto res = client.Get("/login?client=mac");
                    return res && res->status == 200;
                },
                kLaunch);
            if (up && process->state() == QProcess::Running) return true;
            stop();  // the port was taken meanwhile: another one
        }
        return false;
    }
    void stop() {
        if (!process) return;
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(10000)) process->kill(), process->waitForFinished(5000);
        }
        process.reset();
    }
    // One number from the backend's database (read-only, beside the running server).
    std::int64_t count(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }
    // The first column of every row a query answers, as text (read-only).
    std::vector<std::string> texts(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const auto* text = sqlite3_column_text(st, 0);
                    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return rows;
    }
    // One text from the backend's database (empty when there is none).
    std::string text(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                if (const unsigned char* t = sqlite3_column_text(st, 0)) value = reinterpret_cast<const char*>(t);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return value;
    }
};

}  // namespace pm::e2e

#include "app/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/alert_presenter.h"
#include "app/url_event.h"
#include "platform/folders.h"
#include "support/log.h"
#include "app/app_strings.h"

namespace pm {
namespace {

constexpr std::size_t kMaxLine = 16 * 1024;

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

SinglePelmarotTask::SinglePelmarotTask(Environment env) : env_(std::move(env)) {
    if (env_.serverName.empty()) env_.serverName = defaultServerName();
}

SinglePelmarotTask::~SinglePelmarotTask() {
    if (server_) server_->close();
}

std::string SinglePelmarotTask::defaultServerName() {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(fnv1a(folders::configDirectory().string())));
    const std::string name = std::string("pelmarot-") + std::to_string(::getuid()) + "-" + hash;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::path(runtime) / name;
        if (std::filesystem::is_directory(runtime, ec) && full.string().size() < 100) return full.string();
    }
    return name;
}

std::vector<std::string> SinglePelmarotTask::applicationURLs(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        if (isApplicationURL(a)) out.push_back(a);
    }
    return out;
}

bool SinglePelmarotTask::isPrimary() const { return server_ && server_->isListening(); }

void SinglePelmarotTask::execute() {
    if (handOver()) {
        secondary_ = true;
        if (env_.urls.empty()) {
            spdlog::info("[Core] Another Pelmarot is running");
            if (env_.alerts) {
                env_.alerts->runModalAlert(AlertStyle::critical, shellLocalized("MultipleInstanceMessage"), QString());
            }
        } else {
            spdlog::info("[Core] Handed {} URL(s) to the running Pelmarot", env_.urls.size());
        }
        if (env_.terminate) env_.terminate();
        return;
    }
    listen();
    for (const auto& url : env_.urls) {
        if (env_.openURL) env_.openURL(url);
    }
}

bool SinglePelmarotTask::handOver() {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(env_.serverName));
    if (!socket.waitForConnected(env_.timeoutMilliseconds)) return false;
    std::vector<std::string> lines;
    for (const auto& url : env_.urls) lines.push_back("url " + url);
    if (lines.empty()) lines.push_back("activate");
    for (const auto& line : lines) socket.write(QByteArray::fromStdString(line + "\n"));
    socket.flush();
    // Each line is answered with "ok"; wait for all of them so nothing is
    // lost when this copy quits.
    std::size_t answered = 0;
    QByteArray buffer;
    while (answered < lines.size()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(env_.timeoutMilliseconds)) break;
        buffer += socket.readAll();
        answered = static_cast<std::size_t>(buffer.count('\n'));
    }
    if (answered < lines.size()) {
        spdlog::warn("[Core] The running Pelmarot answered {} of {} messages", answered, lines.size());
    }
    socket.disconnectFromServer();
    return true;
}

void SinglePelmarotTask::listen() {
    const QString name = QString::fromStdString(env_.serverName);
    QLocalServer::removeServer(name);  // a socket left by a copy that crashed
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        spdlog::warn("[Core] Single-instance channel unavailable: {}", server_->errorString().toStdString());
        return;
    }
    QLocalServer* server = server_.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                int nl;
                while ((nl = buffer->indexOf('\n')) >= 0) {
                    const std::string line = buffer->left(nl).toStdString();
                    buffer->remove(0, nl + 1);
                    socket->write("ok\n");
                    socket->flush();
                    handleLine(line);
                }
                if (static_cast<std::size_t>(buffer->size()) > kMaxLine) {
                    spdlog::warn("[Core] Single-instance message too long: dropped");
                    socket->abort();
                }
            });
        }
    });
}

void SinglePelmarotTask::handleLine(const std::string& line) {
    if (line == "activate") {
        spdlog::info("[Core] A second Pelmarot asked this one to come forward");
        if (env_.activate) env_.activate();
    } else if (line.rfind("url ", 0) == 0) {
        const std::string url = line.substr(4);
        if (isApplicationURL(url) && env_.openURL) env_.openURL(url);
    }
}

}  // namespace pm

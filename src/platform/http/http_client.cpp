#include "platform/http/http_client.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "platform/dispatch.h"
#include "platform/http/direct_transport.h"

namespace pm::http {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Transport failures worth another try: connection, name lookup, time-outs,
// dropped connections, TLS handshakes.
bool isRetryableNetworkError(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<std::string> headerValue(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

std::optional<std::string> headerValueIgnoringCase(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name)) return h.value;
    return std::nullopt;
}

double RetryPolicy::delayForAttempt(int attempt) const { return std::pow(base, attempt) * scale; }

bool isLoopbackURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    if (!u.isValid()) return false;
    const QString host = u.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool isPermittedURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == "https") return true;
    return scheme == "http" && isLoopbackURL(url);
}

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

struct Session::Impl {
    std::unique_ptr<QNetworkAccessManager> manager;
    std::shared_ptr<DirectTransport> direct;
};

namespace {
void finishRequest(const std::shared_ptr<Request>& request, const Completion& done, const Response& response) {
    if (request->removeBodyFileWhenDone && request->bodyFile) {
        std::error_code ec;
        std::filesystem::remove(*request->bodyFile, ec);
    }
    done(response);
}
}  // namespace

bool Session::retryIfWanted(const std::shared_ptr<Request>& request, const Completion& done, int attempt,
                            const Response& response, bool retryableTransportError) {
    const auto& policy = configuration_.retryPolicy;
    if (!policy || attempt >= policy->retryLimit || !policy->methods.count(request->method)) return false;
    const bool retry = response.status ? policy->statuses.count(*response.status) > 0
                                       : (policy->retryTransportErrors && retryableTransportError);
    if (!retry) return false;
    const double delay = policy->delayForAttempt(attempt);
    spdlog::debug("[HTTP] retrying {} {} in {} s", request->method, request->url, delay);
    std::weak_ptr<Impl> weak = impl_;
    mainQueue().asyncAfter(delay, [this, weak, request, done, attempt] {
        if (weak.expired()) return;
        start(request, done, attempt + 1);
    });
    return true;
}

void Session::startDirect(std::shared_ptr<Request> request, Completion done, int attempt) {
    if (!impl_->direct) impl_->direct = DirectTransport::make(configuration_.followRedirects);
    std::weak_ptr<Impl> weak = impl_;
    impl_->direct->perform(request, [this, weak, request, done, attempt](DirectOutcome outcome) {
        // Once the session has gone there are no retries.
        if (!weak.expired() &&
            retryIfWanted(request, done, attempt, outcome.response, outcome.retryableTransportError))
            return;
        finishRequest(request, done, outcome.response);
    });
}

Session::Session(SessionConfiguration configuration)
    : configuration_(std::move(configuration)), impl_(std::make_shared<Impl>()) {}

Session::~Session() {
    // The manager belongs to the main thread; hand it back there to die.
    if (impl_ && impl_->manager && !isMainThread()) {
        auto* m = impl_->manager.release();
        mainQueue().async([m] { delete m; });
    }
    if (impl_ && impl_->direct && !isMainThread()) mainQueue().async([d = std::move(impl_->direct)] {});
}

void Session::send(Request request, Completion done) {
    auto shared = std::make_shared<Request>(std::move(request));
    if (!isMainThread()) {
        std::weak_ptr<Impl> weak = impl_;
        mainQueue().async([this, weak, shared, done = std::move(done)]() mutable {
            if (weak.expired()) return;
            start(shared, std::move(done), 0);
        });
        return;
    }
    start(shared, std::move(done), 0);
}

void Session::start(std::shared_ptr<Request> request, Completion done, int attempt) {
    auto finish = [request, done](Response response) { finishRequest(request, done, response); };

    if (!isPermittedURL(request->url)) {
        Response r;
        r.url = request->url;
        r.transportError = "The address is not allowed (https, or http on a loopback address only): " + request->url;
        spdlog::warn("[HTTP] refused to send to {}", request->url);
        mainQueue().async([finish, r] { finish(r); });
        return;
    }
    if (configuration_.directUploads && !request->bodyFile && !request->body.empty() &&
        (request->method == "PUT" || request->method == "POST"))
        return startDirect(request, std::move(done), attempt);
    if (!impl_->manager) {
        impl_->manager = std::make_unique<QNetworkAccessManager>();
        impl_->manager->setRedirectPolicy(configuration_.followRedirects
                                              ? QNetworkRequest::NoLessSafeRedirectPolicy
                                              : QNetworkRequest::ManualRedirectPolicy);
    }

    QNetworkRequest qr{QUrl(QString::fromStdString(request->url))};
    for (const auto& h : request->headers) qr.setRawHeader(QByteArray::fromStdString(h.name), QByteArray::fromStdString(h.value));
    qr.setTransferTimeout(std::max(1, static_cast<int>(request->timeoutSeconds * 1000)));
    auto ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    qr.setSslConfiguration(ssl);

    QNetworkReply* reply = nullptr;
    const QByteArray verb = QByteArray::fromStdString(request->method);
    if (request->bodyFile) {
        auto* file = new QFile(QString::fromStdString(request->bodyFile->string()));
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            Response r;
            r.url = request->url;
            r.transportError = "The request body could not be read";
            mainQueue().async([finish, r] { finish(r); });
            return;
        }
        qr.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
        reply = impl_->manager->sendCustomRequest(qr, verb, file);
        file->setParent(reply);
    } else if (!request->body.empty()) {
        const QByteArray data(reinterpret_cast<const char*>(request->body.data()), static_cast<qsizetype>(request->body.size()));
        reply = impl_->manager->sendCustomRequest(qr, verb, data);
    } else if (request->method == "GET" || request->method == "HEAD" || request->method == "DELETE") {
        reply = impl_->manager->sendCustomRequest(qr, verb);
    } else {
        // An empty body still says so ("Content-Length: 0"), or servers wait for one.
        qr.setHeader(QNetworkRequest::ContentLengthHeader, 0);
        reply = impl_->manager->sendCustomRequest(qr, verb, QByteArray());
    }

    std::weak_ptr<Impl> weak = impl_;
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, weak, reply, request, done, finish, attempt]() {
        reply->deleteLater();
        Response r;
        r.url = request->url;
        const auto error = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool transportFailed = error != QNetworkReply::NoError && static_cast<int>(error) < 200;
        if (status.isValid() && !transportFailed) {
            r.status = status.toInt();
            for (const auto& pair : reply->rawHeaderPairs())
                r.headers.push_back({pair.first.toStdString(), pair.second.toStdString()});
            const QByteArray body = reply->readAll();
            r.body.assign(body.begin(), body.end());
        }
        if (transportFailed || !status.isValid()) r.transportError = reply->errorString().toStdString();

        // Once the session has gone there are no retries.
        if (!weak.expired() && retryIfWanted(request, done, attempt, r, isRetryableNetworkError(error))) return;
        finish(r);
    });
}

Session& sharedSession() {
    static Session* session = new Session();
    return *session;
}

}  // namespace pm::http

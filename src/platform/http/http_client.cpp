/*
 * Sends HTTP requests for a session through one of two transports, and supplies the URL, header
 * and logging checks they share. A request enters through send, which moves it to the main thread.
 * start then refuses a disallowed URL or header, sends loopback targets and, when enabled, PUT or
 * POST bodies held in memory to the direct transport, and sends everything else through
 * sendThroughQt and readReply. Both paths end in retryIfWanted, which may schedule start again
 * after a delay, or else in finish. The Qt manager and the direct transport are created on first
 * use inside the shared Impl, and callbacks hold only a weak pointer to it, so a destroyed session
 * starts no further attempts.
 */
#include "platform/http/http_client.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "platform/dispatch.h"
#include "platform/http/direct_transport.h"
#include "platform/net/socket_owner.h"

namespace pm::http {

namespace {

// Strings of different lengths are never equal; otherwise each byte pair is compared after
// std::tolower, so "Content-Length" matches "content-length".
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Transport failures worth another try: connection, name lookup, time-outs,
// dropped connections, TLS handshakes.
bool isRetryableNetworkError(QNetworkReply::NetworkError e) {
    // Every other code returns false, including the cancellation an abort() produces;
    // finishedResponse sets retryable itself when the abort came from the deadline.
    switch (e) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError: return true;
        default: return false;
    }
}

}  // namespace

// Case-sensitive, and the first match wins, so a later duplicate header is never returned.
std::optional<std::string> headerValue(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

// Same as headerValue, but the name is compared without regard to case.
std::optional<std::string> headerValueIgnoringCase(const Headers& headers, const std::string& name) {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name)) return h.value;
    return std::nullopt;
}

// The name must be non-empty printable ASCII with no space or colon. The value may hold tabs and
// bytes of 0x80 and above, but no other control byte and no DEL. For example, "a\r\nX-Other: b" is
// rejected because \r is 0x0D.
bool isSafeHeaderField(const Header& header) {
    if (header.name.empty()) return false;
    for (unsigned char c : header.name)
        if (c <= 0x20 || c == ':' || c >= 0x7F) return false;
    for (unsigned char c : header.value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// An explicit deadline wins. Otherwise the default is stretched by the time the body needs at the
// slowest accepted rate; a body of 10 × kSlowestUploadRate bytes adds ten seconds.
double Request::effectiveDeadlineSeconds() const {
    if (deadlineSeconds) return *deadlineSeconds;
    std::uintmax_t size = body.size();
    // For a file range only the range's length counts. For a whole file the size on disk counts,
    // and if it cannot be read, the in-memory body size stays in use.
    if (bodyFile && bodyFileRange) {
        size = bodyFileRange->length;
    } else if (bodyFile) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(*bodyFile, ec);
        if (!ec) size = n;
    }
    return kDefaultDeadlineSeconds + static_cast<double>(size) / kSlowestUploadRate;
}

// The wait grows geometrically: with base 2 and scale 0.5, attempt 0 waits 0.5 s, attempt 1 waits
// 1 s and attempt 2 waits 2 s.
double RetryPolicy::delayForAttempt(int attempt) const { return std::pow(base, attempt) * scale; }

// Only the name "localhost" and literal loopback addresses (127.x.x.x, ::1) count; any other host
// name is not resolved and gives false, as does an invalid URL.
bool isLoopbackURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    if (!u.isValid()) return false;
    const QString host = u.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Strict parsing plus the non-empty host check reject forms like "https:foo". Any https host
// passes, while plain http is allowed only to a loopback host.
bool isPermittedURL(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == "https") return true;
    return scheme == "http" && isLoopbackURL(url);
}

// Gives a value only when the loopback port is held by another account, or when its holder cannot
// be determined. A free port, the user's own port, a non-loopback URL or an out-of-range port all
// give nothing.
std::optional<ForeignListener> foreignListener(const std::string& url) {
    if (!isLoopbackURL(url)) return std::nullopt;
    const QUrl u(QString::fromStdString(url));
    // With no explicit port, https means 443 and every other scheme means 80.
    const int port = u.port(u.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80);
    if (port <= 0 || port > 65535) return std::nullopt;
    // "localhost" may reach ::1 as well as 127.0.0.1.
    const bool byName = u.host().compare("localhost", Qt::CaseInsensitive) == 0;
    // The effective uid identifies "own", and the last argument asks for the IPv6 loopback to be
    // checked as well.
    const auto check =
        net::checkLoopbackPort(static_cast<std::uint16_t>(port), ::geteuid(), byName || u.host() == "::1");
    switch (check.holder) {
        case net::PortHolder::nobody:
        case net::PortHolder::own: return std::nullopt;
        case net::PortHolder::another: return ForeignListener{port, static_cast<unsigned>(check.other)};
        case net::PortHolder::unavailable: return ForeignListener{port, std::nullopt};
    }
    // Reached only if holder has a value outside the four cases above.
    return std::nullopt;
}

// Connects to the port and asks who owns the socket at the other end. The result is true only if
// that owner is found and matches the effective uid. A refused connection or a failed socket gives
// false. "localhost" is tried over IPv4 only; IPv6 is used just for the literal host "::1".
bool ownServerAnswers(const std::string& url) {
    if (!isLoopbackURL(url)) return false;
    const QUrl u(QString::fromStdString(url));
    const int port = u.port(u.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80);
    if (port <= 0 || port > 65535) return false;
    const bool v6 = u.host() == "::1";
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int connected = -1;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // On the loopback address a refusal or an acceptance is immediate. The
    // other end may not be accepted yet: it is the listener's account's.
    bool own = false;
    // The owner is asked only after a successful connect; otherwise own stays false.
    if (connected == 0) {
        const auto owner = net::peerSocketOwner(fd);
        own = owner.lookup == net::Lookup::found && owner.uid == ::geteuid();
    }
    ::close(fd);
    return own;
}

// Builds the error text; without a uid the holder is described as unknown rather than named.
std::string foreignListenerError(const ForeignListener& listener) {
    const std::string who =
        listener.uid ? "another account (uid " + std::to_string(*listener.uid) + ")" : "a program that cannot be told";
    return "Port " + std::to_string(listener.port) + " on the loopback address is held by " + who +
           ", not by this user's server; nothing was sent to it";
}

// Keeps letters, digits and "-._~" and writes every other byte as an uppercase %XX. The work is
// byte-wise, so "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9".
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

std::string loggableURL(const std::string& url) {
    static const char* hex = "0123456789ABCDEF";
    std::string visible;
    for (unsigned char c : url) {
        if (c > 0x20 && c < 0x7f) {
            visible.push_back(static_cast<char>(c));
        } else {
            visible.push_back('%');
            visible.push_back(hex[c >> 4]);
            visible.push_back(hex[c & 15]);
        }
    }
    // The fragment is cut before the query is located, so a '?' inside a fragment is not taken as
    // the start of a query.
    const auto fragment = visible.find('#');
    if (fragment != std::string::npos) visible.resize(fragment);
    const auto query = visible.find('?');
    std::string path = visible.substr(0, query);
    const auto scheme = path.find("://");
    // The search starts after "://", so the scheme's own slashes are not taken for the path. The
    // part before pathStart (scheme, authority, port) is copied as it is.
    const auto pathStart = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string out = path.substr(0, pathStart);
    if (pathStart != std::string::npos) {
        // One segment after another; a secret-looking one is left out.
        std::size_t at = pathStart;
        // at points at the slash before each segment; a trailing slash yields an empty segment
        // that is written as a bare "/".
        while (at < path.size()) {
            const auto next = path.find('/', at + 1);
            const std::string segment =
                path.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            // A segment is hidden only if it has at least 24 characters and every one of them is
            // alphanumeric, one of "-_.~" or a '%' from escaping.
            const bool secret =
                segment.size() >= 24 && std::all_of(segment.begin(), segment.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%';
                });
            out += "/" + (secret ? std::string("…") : segment);
            if (next == std::string::npos) break;
            at = next;
        }
    }
    if (query != std::string::npos) {
        const std::string items = visible.substr(query + 1);
        out += '?';
        std::size_t at = 0;
        // An item with no '=' is kept whole, since it carries no value.
        while (true) {
            auto amp = items.find('&', at);
            const std::string item = items.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            const auto eq = item.find('=');
            out += eq == std::string::npos ? item : item.substr(0, eq) + "=…";
            if (amp == std::string::npos) break;
            out += '&';
            at = amp + 1;
        }
    }
    return out;
}

// Held through a shared_ptr so callbacks can keep a weak_ptr and tell whether the session still
// exists. manager is made in sendThroughQt and direct in startDirect, each on first use.
struct Session::Impl {
    std::unique_ptr<QNetworkAccessManager> manager;
    std::shared_ptr<DirectTransport> direct;
};

namespace {
// The temporary body file is removed before done runs; a failed removal is ignored through ec, and
// done is called either way.
void finishRequest(const std::shared_ptr<Request>& request, const Completion& done, const Response& response) {
    if (request->removeBodyFileWhenDone && request->bodyFile) {
        std::error_code ec;
        std::filesystem::remove(*request->bodyFile, ec);
    }
    done(response);
}
}  // namespace

// Returns true only after it has scheduled another attempt, in which case the caller must not
// finish the request. A retry needs a policy, an attempt below retryLimit and a listed method. A
// reply that has a status is retried only for listed statuses, and one without a status only for
// retryable transport errors when the policy allows them. With retryLimit 3, attempts 0 to 2 may
// retry, and attempt 3 always finishes.
bool Session::retryIfWanted(const std::shared_ptr<Request>& request, const Completion& done, int attempt,
                            const Response& response, bool retryableTransportError) {
    const auto& policy = configuration_.retryPolicy;
    if (!policy || attempt >= policy->retryLimit || !policy->methods.count(request->method)) return false;
    const bool retry = response.status ? policy->statuses.count(*response.status) > 0
                                       : (policy->retryTransportErrors && retryableTransportError);
    if (!retry) return false;
    const double delay = policy->delayForAttempt(attempt);
    spdlog::debug("[HTTP] retrying {} {} in {} s", request->method, loggableURL(request->url), delay);
    std::weak_ptr<Impl> weak = impl_;
    // this is used only after the weak pointer shows that impl_, and so the session that owns it,
    // still exists.
    mainQueue().asyncAfter(delay, [this, weak, request, done, attempt] {
        if (weak.expired()) return;
        start(request, done, attempt + 1);
    });
    return true;
}

void Session::finish(const std::shared_ptr<Request>& request, const Completion& done, const Response& response) {
    // The listener is told whether any HTTP status arrived, which separates a server reply from a
    // transport failure.
    if (replyListener_) replyListener_->requestEnded(request->url, response.status.has_value());
    finishRequest(request, done, response);
}

void Session::startDirect(std::shared_ptr<Request> request, Completion done, int attempt) {
    // The transport is created on first use, and keeps the followRedirects setting it saw at that
    // moment.
    if (!impl_->direct) impl_->direct = DirectTransport::make(configuration_.followRedirects);
    std::weak_ptr<Impl> weak = impl_;
    impl_->direct->perform(request, [this, weak, request, done, attempt](DirectOutcome outcome) {
        // Once the session has gone there are no retries, and no listener to tell.
        if (weak.expired()) return finishRequest(request, done, outcome.response);
        if (retryIfWanted(request, done, attempt, outcome.response, outcome.retryableTransportError)) return;
        finish(request, done, outcome.response);
    });
}

Session::Session(SessionConfiguration configuration)
    : configuration_(std::move(configuration)), impl_(std::make_shared<Impl>()) {}

// On the main thread, or with no application, the members are destroyed here in the usual way.
Session::~Session() {
    // The manager belongs to the main thread; hand it back there to die.
    // Without an application there is no main queue left to hand it to (a
    // session that outlived the program's teardown): it ends here.
    if (!impl_ || !QCoreApplication::instance() || isMainThread()) return;
    if (impl_->manager) {
        auto* m = impl_->manager.release();
        mainQueue().async([m] { delete m; });
    }
    // The direct transport's shared pointer is moved into an empty task, so the session's
    // reference to it is dropped on the main thread.
    if (impl_->direct) mainQueue().async([d = std::move(impl_->direct)] {});
}

void Session::send(Request request, Completion done) {
    // The request is moved into a shared_ptr so that every attempt and callback shares one copy.
    auto shared = std::make_shared<Request>(std::move(request));
    if (!isMainThread()) {
        std::weak_ptr<Impl> weak = impl_;
        // If the session is destroyed before this task runs, the task returns without starting the
        // request.
        mainQueue().async([this, weak, shared, done = std::move(done)]() mutable {
            if (weak.expired()) return;
            start(shared, std::move(done), 0);
        });
        return;
    }
    start(shared, std::move(done), 0);
}

namespace {

// Why the request is not sent at all; none when it may go.
std::optional<std::string> refusal(const Request& request) {
    // The URL is checked before the headers, so a disallowed address is reported even when the
    // headers are also bad.
    if (!isPermittedURL(request.url)) {
        spdlog::warn("[HTTP] refused to send to {}", loggableURL(request.url));
        return "The address is not allowed (https, or http on a loopback address only): " + request.url;
    }
    // The offending name is logged only when the name alone passes, meaning the bad byte is in the
    // value; otherwise "?" is logged so control bytes stay out of the log.
    if (const auto bad = std::find_if(request.headers.begin(), request.headers.end(),
                                      [](const Header& h) { return !isSafeHeaderField(h); });
        bad != request.headers.end()) {
        // A line break would end the field and start another; a NUL cuts it.
        spdlog::warn("[HTTP] refused to send {} {}: the header \"{}\" holds a control character", request.method,
                     loggableURL(request.url), isSafeHeaderField({bad->name, ""}) ? bad->name : std::string("?"));
        return std::string("A request header holds a character a header cannot carry");
    }
    return std::nullopt;
}

// A reply read as it arrives, and why it ended before its end, if it did.
struct ReplyProgress {
    // The bytes gathered so far by readyRead; finishedResponse appends the rest and moves it into
    // the response.
    Bytes body;
    // Set once, by endEarly, just before the reply is aborted.
    enum class Ended { no, deadline, tooLarge, redirectRefused } ended = Ended::no;
    std::optional<ForeignListener> foreign;  // the redirect's target was another account's
};

// The response of a finished `reply` to `request`, no larger than `cap`
// bytes; `retryable` says whether its transport error is worth another try.
Response finishedResponse(QNetworkReply* reply, const Request& request, ReplyProgress& progress, std::size_t cap,
                          bool& retryable) {
    Response r;
    r.url = request.url;
    const auto error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt error codes below 200 are connection-level failures. Codes from 200 upward (proxy,
    // content, protocol) may still come with an HTTP status, so a 404, reported as
    // ContentNotFoundError, keeps its status and body.
    const bool transportFailed = error != QNetworkReply::NoError && static_cast<int>(error) < 200;
    retryable = isRetryableNetworkError(error);
    // Only a reply that was not cut short and has a status takes its remaining bytes, and the size
    // limit is checked again for this last read.
    if (progress.ended == ReplyProgress::Ended::no && status.isValid() && !transportFailed) {
        const QByteArray rest = reply->readAll();
        if (progress.body.size() + static_cast<std::size_t>(rest.size()) > cap) {
            progress.ended = ReplyProgress::Ended::tooLarge;
        } else {
            r.status = status.toInt();
            for (const auto& pair : reply->rawHeaderPairs())
                r.headers.push_back({pair.first.toStdString(), pair.second.toStdString()});
            progress.body.insert(progress.body.end(), rest.begin(), rest.end());
            r.body = std::move(progress.body);
        }
    }
    switch (progress.ended) {
        case ReplyProgress::Ended::deadline:
            // Like a time-out: worth another try.
            r.transportError = kDeadlineExceededError;
            retryable = true;
            spdlog::warn("[HTTP] {} {}: no whole reply within {} s", request.method, loggableURL(request.url),
                         request.effectiveDeadlineSeconds());
            break;
        case ReplyProgress::Ended::tooLarge:
            // The same request would get the same reply.
            r.transportError = kReplyTooLargeError;
            retryable = false;
            spdlog::warn("[HTTP] {} {}: the reply is larger than {} bytes; dropped", request.method,
                         loggableURL(request.url), cap);
            break;
        case ReplyProgress::Ended::redirectRefused:
            r.transportError =
                progress.foreign ? foreignListenerError(*progress.foreign) : "The redirect was not followed";
            r.foreignListener = progress.foreign;
            retryable = false;
            break;
        case ReplyProgress::Ended::no:
            // A reply that ended normally but has no status or a connection-level failure carries
            // Qt's error text.
            if (transportFailed || !status.isValid()) r.transportError = reply->errorString().toStdString();
            break;
    }
    return r;
}

}  // namespace

void Session::start(std::shared_ptr<Request> request, Completion done, int attempt) {
    // A refusal is delivered later on the main queue rather than inside this call.
    auto fail = [request, done](std::string why) {
        Response r;
        r.url = request->url;
        r.transportError = std::move(why);
        mainQueue().async([request, done, r] { finishRequest(request, done, r); });
    };
    if (auto why = refusal(*request)) return fail(std::move(*why));
    // Every request to a loopback address goes through the bulk transport,
    // which looks at each connection it makes before the first byte goes
    // out on it: the program at the other end must be the user's own. A look
    // beforehand at who listens on the port would leave a gap between the
    // look and the connection (another account may take the port in it),
    // and Qt shows no connection before it writes to it.
    const bool direct = isLoopbackURL(request->url) ||
                        (configuration_.directUploads && (!request->bodyFile || request->bodyFileRange) &&
                         (request->method == "PUT" || request->method == "POST"));
    if (direct) return startDirect(request, std::move(done), attempt);
    QNetworkReply* reply = sendThroughQt(*request);
    // sendThroughQt returns null only when the body file cannot be opened or the range cannot be
    // read in full.
    if (!reply) return fail("The request body could not be read");
    readReply(reply, request, std::move(done), attempt);
}

QNetworkReply* Session::sendThroughQt(const Request& request) {
    if (!impl_->manager) {
        impl_->manager = std::make_unique<QNetworkAccessManager>();
        // Redirects are followed where the request itself could go: never
        // from https down to http, and to a loopback address only where the
        // user's own server listens.
        impl_->manager->setRedirectPolicy(configuration_.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                                         : QNetworkRequest::ManualRedirectPolicy);
    }

    QNetworkRequest qr{QUrl(QString::fromStdString(request.url))};
    for (const auto& h : request.headers)
        qr.setRawHeader(QByteArray::fromStdString(h.name), QByteArray::fromStdString(h.value));
    // This is Qt's inactivity timeout, separate from the whole-exchange deadline in readReply. The
    // value is at least 1 ms, since 0 would turn the timeout off.
    qr.setTransferTimeout(std::max(1, static_cast<int>(request.timeoutSeconds * 1000)));
    auto ssl = QSslConfiguration::defaultConfiguration();
    // The server's certificate must verify, or the handshake fails.
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    qr.setSslConfiguration(ssl);

    const QByteArray verb = QByteArray::fromStdString(request.method);
    if (request.bodyFile) {
        auto* file = new QFile(QString::fromStdString(request.bodyFile->string()));
        if (!file->open(QIODevice::ReadOnly)) {
            delete file;
            return nullptr;
        }
        if (const auto range = request.bodyFileRange) {
            // A piece of the file: read whole, as an in-memory body.
            QByteArray data;
            // A failed seek or a short read leaves data of the wrong size, which is refused below;
            // the file is closed either way.
            if (file->seek(static_cast<qint64>(range->offset))) data = file->read(static_cast<qint64>(range->length));
            delete file;
            if (data.size() != static_cast<qsizetype>(range->length)) return nullptr;
            return impl_->manager->sendCustomRequest(qr, verb, data);
        }
        // The length comes from the file's size. Parenting the file to the reply keeps it open
        // while Qt streams it and deletes it with the reply.
        qr.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
        QNetworkReply* reply = impl_->manager->sendCustomRequest(qr, verb, file);
        file->setParent(reply);
        return reply;
    }
    if (!request.body.empty()) {
        const QByteArray data(reinterpret_cast<const char*>(request.body.data()),
                              static_cast<qsizetype>(request.body.size()));
        return impl_->manager->sendCustomRequest(qr, verb, data);
    }
    // These methods go out with no body and no Content-Length when the body is empty.
    if (request.method == "GET" || request.method == "HEAD" || request.method == "DELETE")
        return impl_->manager->sendCustomRequest(qr, verb);
    // An empty body still says so ("Content-Length: 0"), or servers wait for one.
    qr.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    return impl_->manager->sendCustomRequest(qr, verb, QByteArray());
}

// Reads a Qt reply under a deadline and a size limit, refuses unsafe redirects, and hands the
// result to the same retry and finish path as the direct transport.
void Session::readReply(QNetworkReply* reply, std::shared_ptr<Request> request, Completion done, int attempt) {
    // The reply is read as it arrives, so that its size is known before it
    // is held whole; the deadline covers the whole exchange.
    using Ended = ReplyProgress::Ended;
    auto progress = std::make_shared<ReplyProgress>();
    // Qt reads ahead of us without bound unless told: a small buffer lets the
    // connection push back while the reply is read here piece by piece.
    reply->setReadBufferSize(qint64{256} * 1024);
    const std::size_t cap = request->maxReplyBytes;
    // The first reason wins, and nothing happens once the reply has finished. abort() makes Qt
    // emit finished, where finishedResponse turns the recorded reason into an error.
    auto endEarly = [reply, progress](Ended why) {
        if (progress->ended != Ended::no || reply->isFinished()) return;
        progress->ended = why;
        reply->abort();
    };
    // Parented to the reply, so the timer dies with it; finished stops it first so it cannot fire
    // during cleanup.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [endEarly] { endEarly(Ended::deadline); });
    // A deadline of 30.5 s becomes 30500 ms, and anything under 1 ms becomes 1 ms.
    deadline->start(std::max(1, static_cast<int>(request->effectiveDeadlineSeconds() * 1000)));
    // A redirect is allowed only when it does not drop from https to another scheme, when the
    // target is permitted, and when it is not a loopback address. Otherwise the target's listener,
    // if it is foreign, is recorded for the error message and the reply is aborted.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, request, progress, endEarly](const QUrl& to) {
        const std::string target = to.toString().toStdString();
        const bool downgrade =
            QUrl(QString::fromStdString(request->url)).scheme().compare("https", Qt::CaseInsensitive) == 0 &&
            to.scheme().compare("https", Qt::CaseInsensitive) != 0;
        // Not to a loopback address either: this transport cannot check the
        // connection it would make there (the user's own server is asked
        // through the bulk transport, which can).
        if (!downgrade && isPermittedURL(target) && !isLoopbackURL(target)) {
            emit reply->redirectAllowed();
            return;
        }
        progress->foreign = foreignListener(target);
        spdlog::warn("[HTTP] {} {}: the redirect to {} is not followed", request->method, loggableURL(request->url),
                     loggableURL(target));
        endEarly(Ended::redirectRefused);
    });
    // An announced Content-Length above the limit ends the reply before any body is read; with no
    // such header, readyRead enforces the limit instead.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, endEarly] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toULongLong() > cap) endEarly(Ended::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, progress, endEarly] {
        if (progress->ended != Ended::no) return;
        const qint64 available = reply->bytesAvailable();
        // With a 1 MiB limit, 900 KiB already held and 200 KiB available, the reply ends as
        // tooLarge before that chunk is read.
        if (available < 0 || progress->body.size() + static_cast<std::size_t>(available) > cap)
            return endEarly(Ended::tooLarge);
        const QByteArray chunk = reply->readAll();
        progress->body.insert(progress->body.end(), chunk.begin(), chunk.end());
    });

    std::weak_ptr<Impl> weak = impl_;
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [this, weak, reply, request, done, attempt, progress, cap, deadline]() {
                         deadline->stop();
                         // deleteLater keeps the reply valid while finishedResponse reads it
                         // below.
                         reply->deleteLater();
                         bool retryable = false;
                         const Response r = finishedResponse(reply, *request, *progress, cap, retryable);
                         // Once the session has gone there are no retries, and no listener to tell.
                         if (weak.expired()) return finishRequest(request, done, r);
                         if (retryIfWanted(request, done, attempt, r, retryable)) return;
                         finish(request, done, r);
                     });
}

}  // namespace pm::http

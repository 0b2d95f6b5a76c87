#include "platform/http/direct_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/net/own_channel.h"
#include "platform/net/socket_owner.h"

namespace pm::http {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRetryable(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR: return true;
        default: return false;
    }
}

long elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// curl counts its own time in whole milliseconds from a start a little after
// ours and ends a transfer at its deadline up to a millisecond before our
// clock gets there (measured: 499.1 ms of a 500 ms deadline). A time-out this
// close to the request's deadline is that deadline.
constexpr long kDeadlineSlackMs = 10;

bool hasHeader(const Headers& headers, const char* name) { return headerValueIgnoringCase(headers, name).has_value(); }

}  // namespace

// The transfers and sockets the transport's state holds: outside the
// anonymous namespace, as the state is the class's own.
namespace transfer {

struct Exchange {
    DirectTransport::State* transport = nullptr;
    std::shared_ptr<const Request> request;
    std::function<void(DirectOutcome)> done;
    std::size_t offset = 0;
    CURL* handle = nullptr;
    int file = -1;                // a body read from a file as it goes out
    std::uint64_t fileStart = 0;  // where in that file the body begins
    std::size_t bodySize = 0;
    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    bool tooLarge = false;                   // the reply passed the request's size limit
    std::optional<ForeignListener> foreign;  // a connection to another account's loopback server
    std::string channel;                     // the backend's own channel the request goes over, if any
    bool byPort = false;                     // its channel could not be reached: the port
    bool redirectRefused = false;            // a redirect to where the request could not go
    long deadlineMs = 0;
    std::chrono::steady_clock::time_point started;
    // A time-out shorter than a second (curl checks a stall once a second):
    // watched here; the bytes moved so far and when they last grew.
    long stallMs = 0;
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point lastMove;
    curl_slist* fields = nullptr;
    ~Exchange() {
        curl_slist_free_all(fields);
        if (file >= 0) ::close(file);
    }
};

// One socket curl watches: a notifier for reading and one for writing.
struct Watch {
    std::unique_ptr<QSocketNotifier> read, write;
};

}  // namespace transfer

namespace {

using transfer::Exchange;
using transfer::Watch;

size_t readBody(char* into, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = std::min(size * count, x->bodySize - x->offset);
    if (x->file >= 0) {
        // Straight from the file into the transport's buffer.
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(x->file, into + got, n - got, static_cast<off_t>(x->fileStart + x->offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return CURL_READFUNC_ABORT;  // the file shrank or cannot be read
            got += static_cast<std::size_t>(r);
        }
    } else {
        std::memcpy(into, x->request->body.data() + x->offset, n);
    }
    x->offset += n;
    return n;
}

int seekBody(void* user, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > x->bodySize)
        return CURL_SEEKFUNC_CANTSEEK;
    x->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (x->response.body.size() + size * count > x->request->maxReplyBytes) {
        x->tooLarge = true;
        return 0;  // ends the transfer
    }
    x->response.body.insert(x->response.body.end(), reinterpret_cast<std::uint8_t*>(data),
                            reinterpret_cast<std::uint8_t*>(data) + size * count);
    return size * count;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after "100 Continue" or a followed redirect).
        x->response.headers.clear();
        x->response.body.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    x->response.headers.push_back({line.substr(0, colon), value});
    return size * count;
}

bool isLoopbackAddress(const char* ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip, &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Whether an address (as the kernel reports one end of a socket) is `ip`
// (as curl writes it) at `port`.
bool sameEndpoint(const sockaddr_storage& address, const char* ip, int port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        in_addr want{};
        return ntohs(in.sin_port) == port && ::inet_pton(AF_INET, ip, &want) == 1 && want.s_addr == in.sin_addr.s_addr;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
        in6_addr want{};
        return ntohs(in.sin6_port) == port && ::inet_pton(AF_INET6, ip, &want) == 1 &&
               std::memcmp(&want, &in.sin6_addr, sizeof want) == 0;
    }
    return false;
}

// Whether the connected socket `fd` is the connection between these ends.
bool isConnection(curl_socket_t fd, const char* serverIp, int serverPort, const char* localIp, int localPort) {
    sockaddr_storage peer{}, own{};
    socklen_t peerSize = sizeof peer, ownSize = sizeof own;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 &&
           sameEndpoint(peer, serverIp, serverPort) && sameEndpoint(own, localIp, localPort);
}

// The own channel of the user's backend that a plain http request to
// 127.0.0.1 or localhost goes over (see platform/net/own_channel.h): the
// same bytes as to the port, never queued behind another account's
// connections to it. None for any other address, or where the backend has
// no channel that is the user's alone.
std::optional<std::string> ownChannelOf(const std::string& url) {
    const QUrl u(QString::fromStdString(url));
    if (u.scheme() != QLatin1String("http")) return std::nullopt;
    const QString host = u.host();
    if (host != QLatin1String("127.0.0.1") && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const auto channel = net::ownChannelFor(u.port(80));
    return channel ? std::optional<std::string>(channel->string()) : std::nullopt;
}

bool sameOrigin(const std::string& a, const std::string& b) {
    const QUrl x(QString::fromStdString(a)), y(QString::fromStdString(b));
    return x.scheme() == y.scheme() && x.host().compare(y.host(), Qt::CaseInsensitive) == 0 && x.port(80) == y.port(80);
}

// Whether the Unix socket `fd` is connected to `path`.
bool connectedTo(curl_socket_t fd, const std::string& path) {
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX) return false;
    const auto length = std::min<std::size_t>(size - offsetof(sockaddr_un, sun_path), sizeof peer.sun_path);
    return std::string(peer.sun_path, strnlen(peer.sun_path, length)) == path;
}

// Ends the notifier later: it may be the one whose signal is being handled.
void retire(std::unique_ptr<QSocketNotifier>& n) {
    if (!n) return;
    n->setEnabled(false);
    n.release()->deleteLater();
}

// curl opens and closes its sockets through these (the transport keeps the
// list of them), and asks before each request (the check of its connection).
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address);
int closeSocket(void* user, curl_socket_t fd);
int checkConnectionOf(void* user, char* serverIp, char* localIp, int serverPort, int localPort);

}  // namespace

struct DirectTransport::State {
    CURLM* multi = nullptr;
    bool followRedirects = true;
    std::vector<CURL*> idle;  // easy handles between requests
    std::map<CURL*, std::unique_ptr<Exchange>> running;
    std::map<curl_socket_t, Watch> watches;
    QTimer timer;
    QTimer stallTimer;  // watchStalls()
    // Every socket curl has open (it opens and closes them through us), and
    // whether its connection was found to reach a socket of the user's own
    // account. A connection's other end stays the same while the socket is
    // open, so a kept connection is looked up once, not at each piece sent
    // over it; a new socket (a number used again among them) starts
    // unchecked.
    std::map<curl_socket_t, bool> sockets;

    // Each connection once made, before a byte of the request goes out on
    // it: one to a loopback address must reach a socket of the user's own
    // account (loopback is every account's; another's server may hold the
    // port while the user's is down).
    int checkConnection(Exchange& x, const char* serverIp, const char* localIp, int serverPort, int localPort) {
        // A followed redirect goes only where a request could go itself:
        // https, or plain http to a loopback server.
        char* at = nullptr;
        curl_easy_getinfo(x.handle, CURLINFO_EFFECTIVE_URL, &at);
        const std::string url = at ? at : x.request->url;
        if (url != x.request->url && !isPermittedURL(url)) {
            x.redirectRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        // Set for the request, the channel carries every connection of it
        // (curl names it in serverIp, cut to the length of an address).
        if (!x.channel.empty()) return checkChannel(x, url, serverPort);
        if (!isLoopbackAddress(serverIp)) {
            // A loopback name that led elsewhere: plain http goes nowhere else.
            if (url.rfind("https:", 0) == 0) return CURL_PREREQFUNC_OK;
            x.redirectRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        bool* ownPeer = nullptr;
        for (auto& [fd, own] : sockets)
            if (isConnection(fd, serverIp, serverPort, localIp, localPort)) {
                ownPeer = &own;
                break;
            }
        if (ownPeer && *ownPeer) return CURL_PREREQFUNC_OK;
        const auto owner = net::tcpSocketOwner({serverIp, static_cast<std::uint16_t>(serverPort)},
                                               {localIp, static_cast<std::uint16_t>(localPort)});
        if (owner.lookup == net::Lookup::found && owner.uid == ::geteuid()) {
            if (ownPeer) *ownPeer = true;
            return CURL_PREREQFUNC_OK;
        }
        x.foreign = ForeignListener{serverPort, owner.lookup == net::Lookup::found
                                                    ? std::optional<unsigned>(static_cast<unsigned>(owner.uid))
                                                    : std::nullopt};
        return CURL_PREREQFUNC_ABORT;
    }

    // A connection over the backend's own channel: the program at its other
    // end must be the user's (the folder is the user's alone; this is the
    // kernel's word for it). curl carries a followed redirect over the same
    // channel: one to another origin is not followed.
    int checkChannel(Exchange& x, const std::string& url, int serverPort) {
        if (url != x.request->url && !sameOrigin(url, x.request->url)) {
            x.redirectRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        bool any = false;
        for (auto& [fd, own] : sockets) {
            if (!connectedTo(fd, x.channel)) continue;
            any = true;
            if (own) continue;
            const auto peer = net::unixPeerAccount(fd);
            if (peer && *peer == ::geteuid()) {
                own = true;
                continue;
            }
            x.foreign = ForeignListener{serverPort, peer ? std::optional<unsigned>(*peer) : std::nullopt};
            return CURL_PREREQFUNC_ABORT;
        }
        if (any) return CURL_PREREQFUNC_OK;
        x.foreign = ForeignListener{serverPort, std::nullopt};
        return CURL_PREREQFUNC_ABORT;
    }

    ~State() {
        // Deleted here, not later: the transport may end after the event
        // loop did (at the program's end), and a later deletion never comes.
        // Nothing of curl's runs inside a notifier's signal by now.
        for (auto& [fd, w] : watches) {
            w.read.reset();
            w.write.reset();
        }
        for (auto& [h, x] : running) {
            curl_multi_remove_handle(multi, h);
            curl_easy_cleanup(h);
            // Every request gets its one reply, even when the session goes first.
            DirectOutcome outcome;
            outcome.response.url = x->request->url;
            outcome.response.transportError = "The request was cancelled";
            auto done = std::move(x->done);
            mainQueue().async([done, outcome] { done(outcome); });
        }
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (multi) curl_multi_cleanup(multi);
    }

    void act(curl_socket_t fd, int events) {
        int still = 0;
        curl_multi_socket_action(multi, fd, events, &still);
        // While curl has more of a body to send and the socket takes it, it
        // goes on here: a turn of the event loop between two sends costs
        // more than a send. A socket that stops taking it (a full window)
        // hands the loop back at once.
        for (int i = 0; events == CURL_CSELECT_OUT && i < kSendsPerTurn; ++i) {
            const auto it = watches.find(fd);
            if (it == watches.end() || !it->second.write || !it->second.write->isEnabled()) break;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
            curl_multi_socket_action(multi, fd, CURL_CSELECT_OUT, &still);
        }
        collect();
    }
    static constexpr int kSendsPerTurn = 8;

    void watch(curl_socket_t fd, int what) {
        Watch& w = watches[fd];
        const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        if (wantRead && !w.read) {
            w.read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(w.read.get(), &QSocketNotifier::activated, w.read.get(),
                             [this, fd] { act(fd, CURL_CSELECT_IN); });
        }
        if (wantWrite && !w.write) {
            w.write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            QObject::connect(w.write.get(), &QSocketNotifier::activated, w.write.get(),
                             [this, fd] { act(fd, CURL_CSELECT_OUT); });
        }
        if (w.read) w.read->setEnabled(wantRead);
        if (w.write) w.write->setEnabled(wantWrite);
    }

    // curl stops watching a kept connection between two requests: its
    // notifiers are only switched off, and serve the next request over it.
    void unwatch(curl_socket_t fd) {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        if (it->second.read) it->second.read->setEnabled(false);
        if (it->second.write) it->second.write->setEnabled(false);
    }

    // The socket is closed: its notifiers go with it (its number may be
    // given to the next socket opened).
    void forget(curl_socket_t fd) {
        sockets.erase(fd);
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        retire(it->second.read);
        retire(it->second.write);
        watches.erase(it);
    }

    // Ends the requests whose short time-out passed with nothing moving.
    void watchStalls() {
        std::vector<CURL*> stalled;
        bool watching = false;
        for (auto& [h, x] : running) {
            if (x->stallMs <= 0) continue;
            watching = true;
            curl_off_t down = 0, up = 0;
            long head = 0;
            curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
            curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &head);
            const curl_off_t moved = down + up + head;
            if (moved != x->moved) {
                x->moved = moved;
                x->lastMove = std::chrono::steady_clock::now();
            } else if (elapsedMs(x->lastMove) >= x->stallMs) {
                stalled.push_back(h);
            }
        }
        for (CURL* h : stalled) finish(h, CURLE_OPERATION_TIMEDOUT);
        if (!watching) stallTimer.stop();
    }

    // Hands over the requests that have ended.
    void collect() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            finish(m->easy_handle, m->data.result);
        }
    }

    void finish(CURL* h, CURLcode code) {
        auto it = running.find(h);
        curl_multi_remove_handle(multi, h);
        if (it == running.end()) {
            curl_easy_cleanup(h);
            return;
        }
        std::unique_ptr<Exchange> x = std::move(it->second);
        running.erase(it);
        if (code == CURLE_COULDNT_CONNECT && !x->channel.empty()) {
            // A channel whose backend ended (its socket left behind):
            // nothing was sent; the request goes to the port, checked as ever.
            idle.push_back(h);
            x->channel.clear();
            x->byPort = true;
            curl_slist_free_all(x->fields);
            x->fields = nullptr;
            if (x->file >= 0) ::close(x->file);
            x->file = -1;
            x->offset = 0;
            x->response = Response{};
            x->error[0] = 0;
            start(std::move(x));
            return;
        }
        DirectOutcome outcome;
        outcome.response = std::move(x->response);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK && status > 0) {
            outcome.response.status = static_cast<int>(status);
        } else {
            // No complete reply: nothing of it counts.
            outcome.response.status.reset();
            outcome.response.headers.clear();
            outcome.response.body.clear();
            outcome.response.transportError =
                x->error[0] ? std::string(x->error) : std::string(curl_easy_strerror(code));
            outcome.retryableTransportError = isRetryable(code);
            if (x->foreign) {
                outcome.response.foreignListener = x->foreign;
                outcome.response.transportError = foreignListenerError(*x->foreign);
                outcome.retryableTransportError = false;
            } else if (x->redirectRefused) {
                outcome.response.transportError = "The redirect was not followed";
                outcome.retryableTransportError = false;
            } else if (x->tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
                // The same request would get the same reply.
                outcome.response.transportError = kReplyTooLargeError;
                outcome.retryableTransportError = false;
            } else if (code == CURLE_OPERATION_TIMEDOUT && x->deadlineMs > 0 &&
                       elapsedMs(x->started) + kDeadlineSlackMs >= x->deadlineMs) {
                // Whichever timer fired, curl's deadline or its (or our) stall
                // watch, the request's whole time is up: that is what the user
                // is told.
                outcome.response.transportError = kDeadlineExceededError;
            }
        }
        idle.push_back(h);
        // Later on this thread: the reply may start the next request at once.
        auto done = std::move(x->done);
        mainQueue().async([done, outcome = std::move(outcome)] { done(outcome); });
    }

    void start(std::unique_ptr<Exchange> x) {
        CURL* curl = nullptr;
        if (!idle.empty()) {
            curl = idle.back();
            idle.pop_back();
            curl_easy_reset(curl);
        } else {
            curl = curl_easy_init();
        }
        if (!curl) {
            DirectOutcome outcome;
            outcome.response.url = x->request->url;
            outcome.response.transportError = "The HTTP transport could not be made";
            auto done = std::move(x->done);
            mainQueue().async([done, outcome] { done(outcome); });
            return;
        }
        const Request& request = *x->request;
        x->transport = this;
        x->handle = curl;
        x->response.url = request.url;
        x->bodySize = request.body.size();
        if (request.bodyFile) {
            // The whole file, or the piece of it the request names.
            x->file = ::open(request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (x->file >= 0 && !request.bodyFileRange && ::fstat(x->file, &info) != 0) {
                ::close(x->file);
                x->file = -1;
            }
            x->fileStart = request.bodyFileRange ? request.bodyFileRange->offset : 0;
            x->bodySize = static_cast<std::size_t>(request.bodyFileRange ? request.bodyFileRange->length
                                                                         : static_cast<std::uint64_t>(info.st_size));
            if (x->file < 0) {
                idle.push_back(curl);
                DirectOutcome outcome;
                outcome.response.url = request.url;
                outcome.response.transportError = "The request body could not be read";
                auto done = std::move(x->done);
                mainQueue().async([done, outcome] { done(outcome); });
                return;
            }
        }
        curl_easy_setopt(curl, CURLOPT_PRIVATE, x.get());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, x->error);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
        // A body goes out in sends of 256 KiB: each one is passed on by the
        // kernel at once, where one send of a whole piece leaves most of it
        // queued behind the connection's window, a segment per acknowledgement.
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
        const bool loopback = isLoopbackURL(request.url);
        const bool plain = request.url.rfind("https:", 0) != 0;
        if (followRedirects) {
            // Never from https down to http, as the Qt path; from a loopback
            // server over http, to another one or to https (each connection
            // is checked before the request goes out on it).
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, loopback && plain ? "http,https" : "https");
        }
        // A loopback request goes straight to the port: through a proxy it
        // would reach (and be checked against) the proxy instead.
        if (loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        if (loopback && plain && !x->byPort)
            if (auto channel = ownChannelOf(request.url)) {
                x->channel = std::move(*channel);
                curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, x->channel.c_str());
            }
        const long timeout = std::max(1L, static_cast<long>(request.timeoutSeconds));
        const long timeoutMs = std::max(1L, static_cast<long>(request.timeoutSeconds * 1000));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        if (timeoutMs < 1000) {
            x->stallMs = timeoutMs;
            x->lastMove = std::chrono::steady_clock::now();
            const int every = static_cast<int>(std::max(5L, timeoutMs / 4));
            if (!stallTimer.isActive() || stallTimer.interval() > every) stallTimer.start(every);
        }
        // The time-out is for a stalled transfer; the deadline for the whole of it.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);
        x->deadlineMs = std::max(1L, static_cast<long>(request.effectiveDeadlineSeconds() * 1000));
        x->started = std::chrono::steady_clock::now();
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, x->deadlineMs);
        // A reply that announces a larger body is refused before it is read.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxReplyBytes));

        const bool upload =
            request.bodyFile || !request.body.empty() || request.method == "PUT" || request.method == "POST";
        if (upload) {
            // An empty body still says so ("Content-Length: 0").
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x->bodySize));
        } else if (request.method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            if (request.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, x.get());
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, x.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, x.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, x.get());
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, checkConnectionOf);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, x.get());

        // Only the request's own fields: no "Expect: 100-continue" round trip,
        // no "Accept" the caller did not ask for.
        for (const auto& h : request.headers)
            x->fields =
                curl_slist_append(x->fields, (h.value.empty() ? h.name + ";" : h.name + ": " + h.value).c_str());
        x->fields = curl_slist_append(x->fields, "Expect:");
        if (!hasHeader(request.headers, "Accept")) x->fields = curl_slist_append(x->fields, "Accept:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, x->fields);

        running[curl] = std::move(x);
        curl_multi_add_handle(multi, curl);
        // Started now rather than from the zero timer curl asks for, a turn
        // of the event loop later (each piece of an upload waited for it).
        act(CURL_SOCKET_TIMEOUT, 0);
    }
};

namespace {
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<DirectTransport::State*>(user)->sockets[fd] = false;
    return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
    static_cast<DirectTransport::State*>(user)->forget(fd);
    return ::close(fd);
}

int checkConnectionOf(void* user, char* serverIp, char* localIp, int serverPort, int localPort) {
    auto* x = static_cast<Exchange*>(user);
    return x->transport->checkConnection(*x, serverIp, localIp, serverPort, localPort);
}

int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* state = static_cast<DirectTransport::State*>(user);
    if (what == CURL_POLL_REMOVE)
        state->unwatch(fd);
    else
        state->watch(fd, what);
    return 0;
}

int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* state = static_cast<DirectTransport::State*>(user);
    if (timeoutMs < 0)
        state->timer.stop();
    else
        state->timer.start(static_cast<int>(timeoutMs));
    return 0;
}
}  // namespace

std::shared_ptr<DirectTransport> DirectTransport::make(bool followRedirects) {
    initialiseCurlOnce();
    auto transport = std::shared_ptr<DirectTransport>(new DirectTransport());
    auto state = std::make_unique<State>();
    state->followRedirects = followRedirects;
    state->multi = curl_multi_init();
    State* raw = state.get();
    state->timer.setSingleShot(true);
    QObject::connect(&state->timer, &QTimer::timeout, &state->timer, [raw] { raw->act(CURL_SOCKET_TIMEOUT, 0); });
    QObject::connect(&state->stallTimer, &QTimer::timeout, &state->stallTimer, [raw] { raw->watchStalls(); });
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, raw);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, raw);
    transport->state_ = std::move(state);
    return transport;
}

DirectTransport::~DirectTransport() = default;

void DirectTransport::perform(std::shared_ptr<const Request> request, std::function<void(DirectOutcome)> done) {
    auto x = std::make_unique<Exchange>();
    x->request = std::move(request);
    x->done = std::move(done);
    state_->start(std::move(x));
}

}  // namespace pm::http

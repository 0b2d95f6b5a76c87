#include "tools/local_backend/guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/net/own_channel.h"
#include "tools/local_backend/block_pool.h"

namespace pm::localbackend {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

const char* reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

// Where a head ends (just past its blank line) within `data`, or 0. Lines end
// in CR LF: cpp-httplib's parser ends a head nowhere else, so a head the
// watcher took as whole is one the parser takes whole too.
std::size_t headEnd(const char* data, std::size_t size) {
    const std::string_view text(data, size);
    const auto blank = text.find("\r\n\r\n");
    return blank == std::string_view::npos ? 0 : blank + 4;
}

// Whether `data` holds a line feed without its carriage return (no head
// that holds one is taken).
bool bareLineFeed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
    return false;
}

void closeSocket(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// A connection refused unread ends with a reset: nothing of it is kept (no
// closing handshake, no state left behind), however many come.
void resetSocket(socket_t sock) {
    const linger now{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(sock);
}

// A connection taken to be served sends each reply's last small segment at
// once: with Nagle's wait it would stay until the client acknowledged the one
// before, which a client delays by up to 40 ms, on every request of a kept
// connection.
void sendAtOnce(socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void ipAndPort(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    ip = text;
}

// The connection as cpp-httplib's request handling sees it: the head the
// watcher took (maybe with a length added), then the socket itself, never
// read past what the handling asks for. A body of known length is read
// ahead in large blocks (cpp-httplib asks for 4 KiB at a time), never past
// its end; the socket is waited on only when it has nothing to give.
class GuardedStream : public httplib::Stream, public RequestBody {
public:
    GuardedStream(GuardedServer& server, socket_t sock, std::string head, std::optional<std::uint64_t> bodyLength,
                  int readTimeoutMs, int writeTimeoutMs)
        : server_(server),
          sock_(sock),
          head_(std::move(head)),
          bodyLength_(bodyLength),
          readMs_(readTimeoutMs),
          writeMs_(writeTimeoutMs),
          bodyStart_(Clock::now()) {}

    bool is_readable() const override {
        return headAt_ < head_.size() || aheadAt_ < ahead_.size() || waitForClient(POLLIN);
    }
    bool is_writable() const override { return waitForClient(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (headAt_ < head_.size()) return take(head_.data(), head_.size(), headAt_, ptr, size);
        if (aheadAt_ < ahead_.size()) return take(ahead_.data(), ahead_.size(), aheadAt_, ptr, size);
        if (!bodyLength_ || *bodyLength_ < kReadAheadFrom) return receive(ptr, size);
        const std::uint64_t left = *bodyLength_ > bodyRead_ ? *bodyLength_ - bodyRead_ : 0;
        if (left <= size) return receive(ptr, size);
        if (!block_) block_.emplace(server_.blocks().take());
        const ssize_t n =
            receive(block_->data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block_->size())));
        if (n <= 0) return n;
        ahead_ = std::string_view(block_->data(), static_cast<std::size_t>(n));
        aheadAt_ = 0;
        return take(ahead_.data(), ahead_.size(), aheadAt_, ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!writeStarted_) {
            writeStarted_ = true;
            replyStart_ = Clock::now();
        }
        if (!replyHeadDone_) {
            replyHead_.append(ptr, std::min<std::size_t>(size, 16384));
            const auto end = replyHead_.find("\r\n\r\n");
            if (end != std::string::npos && replyHead_.rfind("HTTP/1.1 100", 0) == 0) {
                replyHead_.erase(0, end + 4);  // "100 Continue": the reply's own head follows
            } else if (end != std::string::npos || replyHead_.size() >= 16384) {
                replyHeadDone_ = true;
                std::string lower = replyHead_.substr(0, end);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                saysClose_ = lower.find("\r\nconnection: close") != std::string::npos;
            }
        }
        ssize_t n;
        while (true) {
            do n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
            if (!waitForClient(POLLOUT)) return -1;
        }
        if (n > 0) written_ += static_cast<std::uint64_t>(n);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ipAndPort(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ipAndPort(addr, ip, port);
    }
    socket_t socket() const override { return sock_; }
    bool hasLength() const { return bodyLength_.has_value(); }

    long readInto(char* into, std::size_t size) override {
        if (!bodyLength_) return -1;
        if (aheadAt_ < ahead_.size()) return take(ahead_.data(), ahead_.size(), aheadAt_, into, size);
        const std::uint64_t left = *bodyLength_ > bodyRead_ ? *bodyLength_ - bodyRead_ : 0;
        if (left == 0) return 0;
        const ssize_t n = receive(into, static_cast<std::size_t>(std::min<std::uint64_t>(left, size)));
        return n > 0 ? static_cast<long>(n) : -1;
    }

    std::uint64_t bodyRead() const { return bodyRead_; }
    bool saysClose() const { return saysClose_; }

private:
    static constexpr std::uint64_t kReadAheadFrom = std::uint64_t{64} * 1024;  // smaller bodies are read as asked

    static ssize_t take(const char* from, std::size_t size, std::size_t& at, char* ptr, std::size_t want) {
        const std::size_t n = std::min(want, size - at);
        std::memcpy(ptr, from + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }
    // What the socket holds now, up to `size`; waits for it only when it holds nothing.
    ssize_t receive(char* ptr, std::size_t size) {
        ssize_t n;
        do n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitForClient(POLLIN)) return -1;
            do n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
            while (n < 0 && errno == EINTR);
        }
        if (n > 0) bodyRead_ += static_cast<std::uint64_t>(n);
        return n;
    }
    static bool wait(int sock, short events, int ms) {
        pollfd p{sock, events, 0};
        int r;
        do r = ::poll(&p, 1, ms);
        while (r < 0 && errno == EINTR);
        return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
    }
    // Waits until the client sent something (POLLIN) or took some of the
    // reply (POLLOUT). Past a moment the wait counts against the workers
    // that may wait on clients, and it ends by the transfer's own deadline:
    // its grace, then the time its bytes take at the least rate.
    bool waitForClient(short events) const {
        if (wait(sock_, events, static_cast<int>(kMoment.count()))) return true;
        const bool reading = events == POLLIN;
        const auto& limits = server_.limits();
        // What the client took of a reply: what was sent less what still
        // waits in the socket's queue (which a reader that reads nothing
        // leaves full).
        std::uint64_t done = reading ? bodyRead_ : written_;
        int queued = 0;
        if (!reading && ::ioctl(sock_, SIOCOUTQ, &queued) == 0 && queued > 0)
            done -= std::min<std::uint64_t>(done, static_cast<std::uint64_t>(queued));
        const auto start = reading ? bodyStart_ : writeStarted_ ? replyStart_ : Clock::now() - kMoment;
        const auto deadline = start + limits.transferGrace +
                              std::chrono::milliseconds(done * 1000 / std::max<std::size_t>(1, limits.minRate));
        const auto timeout = std::chrono::milliseconds(reading ? readMs_ : writeMs_) - kMoment;
        const auto now = Clock::now();
        const auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), timeout);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        const bool brisk = spent > 0 && done * 1000 / static_cast<std::uint64_t>(spent) >= limits.briskRate;
        if (left.count() <= 0 || !server_.enterClientWait(brisk)) return false;
        const bool ready = wait(sock_, events, static_cast<int>(left.count()));
        server_.leaveClientWait();
        return ready;
    }
    static constexpr std::chrono::milliseconds kMoment{50};
    GuardedServer& server_;
    socket_t sock_;
    std::string head_;
    std::size_t headAt_ = 0;
    std::optional<std::uint64_t> bodyLength_;  // absent: chunked, read only as asked
    std::optional<BlockPool::Block> block_;    // what is read ahead of the handling
    std::string_view ahead_;                   // in it, the part not handed on yet
    std::size_t aheadAt_ = 0;
    int readMs_, writeMs_;
    std::uint64_t bodyRead_ = 0;
    Clock::time_point bodyStart_;  // the request's handling began
    bool writeStarted_ = false;
    Clock::time_point replyStart_{};
    std::uint64_t written_ = 0;
    std::string replyHead_;
    bool replyHeadDone_ = false, saysClose_ = false;
};

thread_local GuardedStream* tServing = nullptr;

}  // namespace

RequestBody* GuardedServer::currentBody() {
    return tServing && tServing->hasLength() ? static_cast<RequestBody*>(tServing) : nullptr;
}

std::optional<std::string> RequestHead::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<int> checkHead(const std::string& head, const HeadLimits& limits, RequestHead* parsed) {
    RequestHead h;
    std::size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        auto nl = head.find('\n', at);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line.back() != '\r') return 400;  // a line ends in CR LF
        line.pop_back();
        if (line.empty()) break;  // the blank line
        if (first) {
            first = false;
            const auto a = line.find(' ');
            const auto b = line.rfind(' ');
            if (a == std::string::npos || b == a) return 400;
            h.method = line.substr(0, a);
            h.target = line.substr(a + 1, b - a - 1);
            if (h.target.size() > limits.maxTargetBytes) return 414;
            h.path = h.target.substr(0, h.target.find('?'));
            if (h.path.size() > limits.maxPathBytes) return 414;
            if (line.compare(b + 1, 5, "HTTP/") != 0) return 400;
            continue;
        }
        if (h.headers.size() >= limits.maxHeaderCount) return 431;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return 400;
        h.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    if (first) return 400;
    for (const auto& [k, v] : h.headers) {
        if (iequals(k, "Content-Length")) {
            if (v.empty() || v.size() > 19 ||
                !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }))
                return 400;
            const std::uint64_t n = std::stoull(v);
            if (h.contentLength && *h.contentLength != n) return 400;
            h.contentLength = n;
        } else if (iequals(k, "Transfer-Encoding")) {
            std::string lower = v;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower != "chunked") return 400;  // no other coding is understood (nor by the parser)
            h.chunked = true;
        }
    }
    if (h.chunked && h.contentLength) return 400;
    // cpp-httplib matches "Range" with a regular expression that recurses
    // along the header: only a short one of few ranges reaches it.
    bool ranged = false;
    for (const auto& [k, v] : h.headers) {
        if (!iequals(k, "Range")) continue;
        if (ranged || v.size() > limits.maxRangeBytes) return 416;
        ranged = true;
        if (v.rfind("bytes=", 0) != 0) continue;                     // not ours to read: the parser refuses it
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // those with both ends
        std::size_t count = 0;
        for (std::size_t at = 6; at <= v.size();) {
            auto comma = v.find(',', at);
            if (comma == std::string::npos) comma = v.size();
            if (++count > limits.maxRanges) return 416;
            const std::string spec = trim(v.substr(at, comma - at));
            const auto dash = spec.find('-');
            const auto digits = [](const std::string& t) {
                return !t.empty() && t.size() <= 18 &&
                       std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
            };
            if (dash != std::string::npos && digits(spec.substr(0, dash)) && digits(spec.substr(dash + 1))) {
                const std::uint64_t first = std::stoull(spec.substr(0, dash));
                const std::uint64_t last = std::stoull(spec.substr(dash + 1));
                for (const auto& [a, b] : spans)
                    if (first <= b && a <= last) return 416;  // overlapping ranges
                spans.emplace_back(first, last);
            }
            at = comma + 1;
        }
    }
    if (parsed) *parsed = std::move(h);
    return std::nullopt;
}

bool rangesApart(const httplib::Ranges& ranges, std::uint64_t size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& [first, last] : ranges) {
        std::uint64_t a, b;
        if (first < 0) {  // the last `last` bytes
            const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<long>(last, 0)), size);
            a = size - n;
            b = size;
        } else {
            a = static_cast<std::uint64_t>(first);
            b = last < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(last) + 1, size);
        }
        if (a >= b) continue;  // holds nothing of it
        for (const auto& [x, y] : spans)
            if (a < y && x < b) return false;
        spans.emplace_back(a, b);
    }
    return true;
}

namespace {
// cpp-httplib hands each accepted connection to its task queue; this one
// passes it straight to the watcher on the accepting thread.
class HandOver : public httplib::TaskQueue {
public:
    explicit HandOver(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { onShutdown_(); }

private:
    std::function<void()> onShutdown_;
};
}  // namespace

GuardedServer::GuardedServer(BlockPool& blocks, HeadLimits limits) : blocks_(blocks), limits_(limits) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    channelEpoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    ::epoll_ctl(channelEpoll_, EPOLL_CTL_ADD, wake_, &ev);
    // The library waits for the listening socket before each accept (it
    // never blocks: see prepareListener).
    set_idle_interval(0, 100000);
    new_task_queue = [this] {
        if (svr_sock_ != INVALID_SOCKET) prepareListener(svr_sock_);
        // Serving before the accepting threads start: a connection they take
        // at once is watched, not closed as one coming after the end.
        {
            std::lock_guard lock(mutex_);
            serving_ = true;
        }
        startThreads();
        return new HandOver([this] {
            {
                std::lock_guard lock(mutex_);
                serving_ = false;
            }
            if (channel_ != INVALID_SOCKET) ::shutdown(channel_, SHUT_RDWR);
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        });
    };
}

GuardedServer::~GuardedServer() { shutdown(); }

void GuardedServer::shutdown() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        serving_ = false;
    }
    jobsReady_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // The accepting threads wait on the listening socket: it listens no more.
    if (listener_ != INVALID_SOCKET) ::shutdown(listener_, SHUT_RDWR);
    if (channel_ != INVALID_SOCKET) ::shutdown(channel_, SHUT_RDWR);
    for (auto& t : acceptors_)
        if (t.joinable()) t.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    if (watcher_.joinable()) watcher_.join();
    if (channelWatcher_.joinable()) channelWatcher_.join();
    closeAll();
    // Once only: a descriptor closed twice may by then be another's.
    if (epoll_ >= 0) ::close(epoll_);
    if (channelEpoll_ >= 0) ::close(channelEpoll_);
    if (wake_ >= 0) ::close(wake_);
    if (listener_ != INVALID_SOCKET) ::close(listener_);
    if (channel_ != INVALID_SOCKET) ::close(channel_);
    epoll_ = channelEpoll_ = wake_ = listener_ = channel_ = -1;
    // The channel's socket goes with the server, unless another took its place.
    struct stat st {};
    if (channelPath_ && ::lstat(channelPath_->c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == channelInode_)
        ::unlink(channelPath_->c_str());
    channelPath_.reset();
}

bool GuardedServer::enterClientWait(bool brisk) {
    const std::size_t cap = limits_.workers > limits_.reservedWorkers ? limits_.workers - limits_.reservedWorkers : 1;
    if (clientWaits_.fetch_add(1) >= cap && !brisk) {
        clientWaits_.fetch_sub(1);
        return false;
    }
    return true;
}

void GuardedServer::leaveClientWait() { clientWaits_.fetch_sub(1); }

std::size_t GuardedServer::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void GuardedServer::startThreads() {
    std::lock_guard lock(mutex_);
    if (watcher_.joinable()) return;
    watcher_ = std::thread([this] { watcherLoop(epoll_); });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.workers); ++i)
        workers_.emplace_back([this] { workerLoop(); });
    if (admitConnections && listener_ != INVALID_SOCKET)
        for (int i = 0; i < kAcceptors; ++i) acceptors_.emplace_back([this] { acceptLoop(); });
    if (channel_ != INVALID_SOCKET) {
        acceptors_.emplace_back([this] { channelLoop(); });
        channelWatcher_ = std::thread([this] { watcherLoop(channelEpoll_); });
    }
}

bool GuardedServer::openOwnChannel(int port, std::string* why) {
    if (channel_ != INVALID_SOCKET) return true;
    std::filesystem::path path;
    const int listener = net::listenOnOwnChannel(port, &path, why);
    struct stat st {};
    if (listener < 0) return false;
    if (::lstat(path.c_str(), &st) != 0) {
        ::close(listener);
        if (why) *why = path.string() + " went at once";
        return false;
    }
    channel_ = listener;
    channelPath_ = path;
    channelInode_ = st.st_ino;
    return true;
}

void GuardedServer::channelLoop() {
    const uid_t own = ::geteuid();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (quit_ || !serving_) return;
        }
        pollfd p{channel_, POLLIN, 0};
        // Woken by a connection, or by the end of serving (the socket is shut down).
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (p.revents & (POLLHUP | POLLNVAL | POLLERR)) return;
        for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
            const socket_t sock = ::accept4(channel_, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                break;
            }
            const auto peer = net::unixPeerAccount(sock);
            if (peer && *peer == own)
                watch(sock, 0, false, channelEpoll_);
            else
                ::close(sock);
        }
    }
}

void GuardedServer::prepareListener(socket_t listener) {
    // The library listens with a queue of 5: connections that come at once
    // beyond it would wait a second for the kernel's retry.
    ::listen(listener, SOMAXCONN);
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    if (!admitConnections) return;
    listener_ = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    // Accepted connections inherit it: a refused one is closed and that is
    // all (a reset, nothing kept); one taken to be served has it turned off.
    const linger now{1, 0};
    closeResets_ = ::setsockopt(listener, SOL_SOCKET, SO_LINGER, &now, sizeof now) == 0;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return;
    const bool anyAddress =
        (bound.ss_family == AF_INET && reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr == INADDR_ANY) ||
        (bound.ss_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr));
    if (!anyAddress && (bound.ss_family == AF_INET || bound.ss_family == AF_INET6)) ownEnd_ = bound;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (!admitConnections) {
        sendAtOnce(sock);
        watch(sock, 0, false, epoll_);
        return true;
    }
    acceptQueued(sock);
    return true;
}

bool GuardedServer::acceptQueued(socket_t first) {
    thread_local std::vector<socket_t> socks;
    thread_local std::vector<net::ConnectionEnds> ends;
    socks.clear();
    ends.clear();
    if (first != INVALID_SOCKET) {
        if (const auto firstEnds = net::connectionEnds(first)) {
            socks.push_back(first);
            ends.push_back(*firstEnds);
        } else {
            refuseUnread(first);
        }
    }
    bool listening = true;
    while (socks.size() < kAcceptBurst) {
        net::ConnectionEnds theirs;
        socklen_t size = sizeof theirs.peer;
        const socket_t sock = ::accept4(listener_, reinterpret_cast<sockaddr*>(&theirs.peer), &size, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // None queued, or no descriptor left (the next look waits a
            // moment), or the socket listens no more.
            if ((errno == EMFILE || errno == ENFILE) && socks.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            listening = errno != EINVAL && errno != EBADF && errno != ENOTSOCK;
            break;
        }
        if (ownEnd_) {
            theirs.own = *ownEnd_;
        } else {
            size = sizeof theirs.own;
            if (::getsockname(sock, reinterpret_cast<sockaddr*>(&theirs.own), &size) != 0) {
                refuseUnread(sock);
                continue;
            }
        }
        socks.push_back(sock);
        ends.push_back(theirs);
    }
    if (socks.empty()) return listening;
    // The user's connections are served as soon as they are known; the
    // others are ended once the whole batch is answered, so that a flood's
    // refusals never stand before the user's own connection.
    thread_local std::vector<bool> admittedOnes;
    admittedOnes.assign(socks.size(), false);
    admitConnections(ends, [&](std::size_t i, bool admitted) {
        if (i >= socks.size() || admittedOnes[i] || !admitted) return;
        admittedOnes[i] = true;
        serveAdmitted(socks[i]);
    });
    for (std::size_t i = 0; i < socks.size(); ++i)
        if (!admittedOnes[i]) refuseUnread(socks[i]);
    return listening;
}

void GuardedServer::acceptLoop() {
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
        }
        pollfd p{listener_, POLLIN, 0};
        // Woken by a connection, or when the socket listens no more (the
        // library's stop, or shutdown()).
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if ((p.revents & POLLNVAL) || !acceptQueued(INVALID_SOCKET)) return;
    }
}

void GuardedServer::serveAdmitted(socket_t sock) {
    if (closeResets_) {
        const linger graceful{0, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
    }
    sendAtOnce(sock);
    watch(sock, 0, false, epoll_);
}

void GuardedServer::refuseUnread(socket_t sock) const {
    if (closeResets_)
        ::close(sock);
    else
        resetSocket(sock);
}

void GuardedServer::watch(socket_t sock, std::size_t served, bool kept, int watcher) {
    std::unique_lock lock(mutex_);
    if (!serving_ || quit_ || waiting_.size() >= limits_.maxWaiting) {
        lock.unlock();
        closeSocket(sock);
        return;
    }
    waiting_[sock] = {Clock::now() + (kept ? limits_.idleTimeout : limits_.headTimeout), served, kept, false, watcher};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = sock;
    if (::epoll_ctl(watcher, EPOLL_CTL_ADD, sock, &ev) != 0) {
        waiting_.erase(sock);
        lock.unlock();
        closeSocket(sock);
    }
}

void GuardedServer::closeAll() {
    std::map<socket_t, Waiting> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(waiting_);
    }
    for (const auto& [sock, w] : all) {
        ::epoll_ctl(w.watcher, EPOLL_CTL_DEL, sock, nullptr);
        closeSocket(sock);
    }
}

void GuardedServer::refuse(socket_t sock, int status) {
    int watcher = -1;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = waiting_.find(sock); it != waiting_.end()) {
            watcher = it->second.watcher;
            waiting_.erase(it);
        }
    }
    if (watcher >= 0) ::epoll_ctl(watcher, EPOLL_CTL_DEL, sock, nullptr);
    if (status > 0) {
        const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                  "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] auto n = ::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // What the client sent so far is taken, so that closing sends the
        // reply and an end rather than a reset.
        char sink[16384];
        for (int i = 0; i < 64 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
        ::shutdown(sock, SHUT_WR);
    }
    ::close(sock);
}

void GuardedServer::watcherLoop(int watcher) {
    std::vector<epoll_event> events(256);
    auto nextSweep = Clock::now();
    while (true) {
        const int n = ::epoll_wait(watcher, events.data(), static_cast<int>(events.size()), 100);
        {
            std::lock_guard lock(mutex_);
            if (quit_) return;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_) {
                std::uint64_t value;
                [[maybe_unused]] auto r = ::read(wake_, &value, sizeof value);
                continue;
            }
            examine(fd, (events[static_cast<std::size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP)) != 0);
        }
        // Deadlines (looked at ten times a second), and the end of serving.
        const auto now = Clock::now();
        if (now < nextSweep) continue;
        nextSweep = now + std::chrono::milliseconds(100);
        std::vector<std::pair<socket_t, int>> expired;
        bool stopped;
        {
            std::lock_guard lock(mutex_);
            stopped = !serving_;
            for (const auto& [sock, w] : waiting_)
                // A connection that sent nothing closes quietly: a 408 it
                // did not ask for would be read as the answer to its next request.
                if (w.watcher == watcher && w.deadline <= now) expired.emplace_back(sock, w.sawByte ? 408 : 0);
        }
        if (stopped && watcher == epoll_) closeAll();
        for (const auto& [sock, status] : expired) refuse(sock, status);
    }
}

std::optional<int> GuardedServer::admit(std::string& head, RequestHead& parsed) const {
    if (const auto status = checkHead(head, limits_, &parsed)) return status;
    if (headCheck)
        if (const int status = headCheck(parsed); status != 0) return status;
    if (originCheck)
        if (const int status = originCheck(parsed); status != 0) return status;
    // A request with neither a length nor chunks has no body: said so,
    // cpp-httplib does not wait for one.
    static const std::vector<std::string> withBody{"POST", "PUT", "PATCH", "DELETE", "PRI"};
    const bool takesBody = std::find(withBody.begin(), withBody.end(), parsed.method) != withBody.end();
    // Only a method whose routes read a body may send one: cpp-httplib
    // would read another's into memory whole before its route.
    if (!takesBody && (parsed.chunked || parsed.contentLength.value_or(0) > 0)) return 413;
    if (!parsed.contentLength && !parsed.chunked && takesBody) {
        const std::size_t blank = head.size() >= 2 && head[head.size() - 2] == '\r' ? head.size() - 2 : head.size() - 1;
        head.insert(blank, "Content-Length: 0\r\n");
        parsed.contentLength = 0;
    }
    return std::nullopt;
}

bool GuardedServer::nextHeadAtOnce(socket_t sock, std::string& head, std::size_t& headBytes, RequestHead& parsed) {
    {
        std::lock_guard lock(mutex_);
        if (!serving_ || quit_) return false;
    }
    pollfd p{sock, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(kNextHeadWait.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    thread_local std::vector<char> buffer;
    buffer.resize(limits_.maxHeadBytes + 1);
    ssize_t n;
    do n = ::recv(sock, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    headBytes = headEnd(buffer.data(), static_cast<std::size_t>(n));
    if (headBytes == 0) return false;
    head.assign(buffer.data(), headBytes);
    // A head refused goes the watcher's way, which answers it.
    return !admit(head, parsed);
}

void GuardedServer::examine(socket_t sock, bool peerDone) {
    thread_local std::vector<char> buffer;
    buffer.resize(limits_.maxHeadBytes + 1);
    ssize_t n;
    do n = ::recv(sock, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return refuse(sock, 0);
    const auto size = static_cast<std::size_t>(n);
    const std::size_t end = headEnd(buffer.data(), size);
    if (bareLineFeed(buffer.data(), end ? end : size)) return refuse(sock, 400);
    if (end == 0) {
        // Not whole yet: refused early once it cannot fit, or once the
        // client sends no more.
        if (size > limits_.maxHeadBytes) return refuse(sock, 431);
        if (peerDone) return refuse(sock, 400);
        const char* data = buffer.data();
        const auto lines = static_cast<std::size_t>(std::count(data, data + size, '\n'));
        if (lines > limits_.maxHeaderCount + 1) return refuse(sock, 431);
        if (lines == 0 && size > limits_.maxTargetBytes + 64) return refuse(sock, 414);
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(sock);
        if (it != waiting_.end() && !it->second.sawByte) {
            it->second.sawByte = true;
            if (it->second.kept) it->second.deadline = Clock::now() + limits_.headTimeout;
        }
        return;
    }
    std::string head(buffer.data(), end);
    RequestHead parsed;
    if (const auto status = admit(head, parsed)) return refuse(sock, *status);
    std::size_t served = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(sock);
        if (it == waiting_.end()) return;
        served = it->second.served;
        const int watcher = it->second.watcher;
        waiting_.erase(it);
        ::epoll_ctl(watcher, EPOLL_CTL_DEL, sock, nullptr);
        jobs_.push_back([this, sock, head = std::move(head), end, parsed = std::move(parsed), served,
                         watcher]() mutable { serve(sock, std::move(head), end, std::move(parsed), served, watcher); });
    }
    jobsReady_.notify_one();
}

void GuardedServer::workerLoop() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            jobsReady_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void GuardedServer::serve(socket_t sock, std::string head, std::size_t headBytes, RequestHead parsed,
                          std::size_t served, int watcher) {
    const auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    while (true) {
        // The head is in the socket already (it was seen whole): take it.
        char skip[4096];
        for (std::size_t taken = 0; taken < headBytes;) {
            const auto n = ::recv(sock, skip, std::min(sizeof skip, headBytes - taken), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return closeSocket(sock);
            taken += static_cast<std::size_t>(n);
        }
        GuardedStream stream(*this, sock, std::move(head), parsed.chunked ? std::nullopt : parsed.contentLength,
                             ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
        const bool last = served + 1 >= keep_alive_max_count_;
        bool closed = false;
        tServing = &stream;
        const bool ok = process_request(stream, last, closed, nullptr);
        tServing = nullptr;
        // A body the handling did not read whole would be taken for the next
        // request: such a connection ends here.
        const bool bodyLeft = parsed.chunked || stream.bodyRead() < parsed.contentLength.value_or(0);
        if (!ok || closed || last || bodyLeft || stream.saysClose()) return closeSocket(sock);
        ++served;
        // A client that sends its next request at once (the next piece of an
        // upload) is served here, by a worker whose memory is warm and
        // without two hand-overs; a quiet one goes back to the watcher.
        head.clear();
        parsed = RequestHead{};
        if (!nextHeadAtOnce(sock, head, headBytes, parsed)) return watch(sock, served, true, watcher);
    }
}

}  // namespace pm::localbackend

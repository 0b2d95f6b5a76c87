#pragma once
// A loopback HTTP server that writes its replies by hand, byte by byte if it
// likes: for replies no real server library would send (a trickle, a body
// without end). It keeps the raw head of every request it reads. Or the same
// on a Unix socket (as the local backend's own channel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {

class RawHttpServer {
public:
    // Writes the reply on the connection; `send` returns false once the
    // client has gone.
    using Responder = std::function<void(const std::function<bool(const std::string&)>& send)>;

    explicit RawHttpServer(Responder responder) : responder_(std::move(responder)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // On a Unix socket at `path` instead.
    RawHttpServer(Responder responder, const std::string& path) : responder_(std::move(responder)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    std::vector<std::string> requestHeads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    // Bytes of replies written so far.
    std::uint64_t bytesSent() const { return sent_; }
    // Whether a responder is still writing.
    bool busy() const { return busy_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            busy_ = true;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const auto headEnd = head.find("\r\n\r\n");
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(head.substr(0, headEnd));
            }
            // The replies here do not depend on the body, but it is read
            // before answering, as a server does: closing a connection with
            // unread bytes resets it, and the client, still writing, sees a
            // broken pipe instead of the reply. A client that waits for
            // "100 Continue" has sent nothing yet and gets the reply at once.
            if (headEnd != std::string::npos && !expectsContinue(head.substr(0, headEnd))) {
                std::size_t have = head.size() - headEnd - 4;
                const std::size_t want = contentLength(head.substr(0, headEnd));
                while (have < want) {
                    pollfd in{c, POLLIN, 0};
                    if (::poll(&in, 1, 5000) <= 0) break;
                    const auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    have += static_cast<std::size_t>(n);
                }
            }
            responder_([this, c](const std::string& bytes) {
                if (stopping_) return false;
                std::size_t off = 0;
                while (off < bytes.size()) {
                    const auto n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) return false;
                    off += static_cast<std::size_t>(n);
                    sent_ += static_cast<std::uint64_t>(n);
                }
                return true;
            });
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
            busy_ = false;
        }
    }

    // The header's value, its name in any case; empty without it.
    static std::string headerValue(const std::string& head, const std::string& name) {
        std::string lower(head);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        auto from = at + name.size() + 3;
        while (from < lower.size() && lower[from] == ' ') ++from;
        return lower.substr(from, lower.find("\r\n", from) - from);
    }
    static std::size_t contentLength(const std::string& head) {
        const auto value = headerValue(head, "content-length");
        return value.empty() ? 0 : static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
    }
    static bool expectsContinue(const std::string& head) {
        return headerValue(head, "expect").rfind("100-continue", 0) == 0;
    }

    Responder responder_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> busy_{false};
    std::atomic<std::uint64_t> sent_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

}  // namespace pm::test

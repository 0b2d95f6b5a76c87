#pragma once
// A plain loopback connection that sends exactly the bytes it is given and
// reads what comes back, for tests that speak to the backend below HTTP
// clients (cut-off bodies, slow heads, floods).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pm::test {

struct RawConnection {
    using Clock = std::chrono::steady_clock;
    int fd = -1;

    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    RawConnection(RawConnection&& o) noexcept : fd(o.fd) { o.fd = -1; }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection& operator=(RawConnection&&) = delete;
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }

    bool sendAll(const std::string& data) {
        for (std::size_t at = 0; at < data.size();) {
            const auto n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The reply's status line and headers, once they are whole within `within`.
    std::string readHead(std::chrono::milliseconds within) {
        std::string head;
        const auto until = Clock::now() + within;
        while (head.find("\r\n\r\n") == std::string::npos && readSome(head, until, 4096)) {}
        return head;
    }
    // All the connection gives until it ends or `within` passes.
    std::string readAll(std::chrono::milliseconds within) {
        std::string all;
        const auto until = Clock::now() + within;
        while (readSome(all, until, 65536)) {}
        return all;
    }
    // The status of the first reply, once its head is in (0: none within `within`).
    int status(std::chrono::milliseconds within) {
        const std::string head = readHead(within);
        return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
    }

private:
    // Appends what one read gives before `until`; false at the end, an error or the time.
    bool readSome(std::string& into, Clock::time_point until, std::size_t most) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        std::string buffer(most, '\0');
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        into.append(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }
};

}  // namespace pm::test

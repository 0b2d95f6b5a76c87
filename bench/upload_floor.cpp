// upload-floor: the least any client of the resumable upload can do, so that
// the upload benchmark can show what the protocol itself costs beside one PUT.
//
//   upload-floor FILE SIGNED_URL
//
// It speaks the same requests as the program's uploader (a POST that opens
// the session, then the file in pieces of 2 MiB with their "Content-Range",
// one piece in flight, each sent once the previous one is answered) and
// nothing more: no library beyond the C library, no event loop, no retries,
// one kept connection, each piece read from the file 64 KiB at a time into
// one buffer and written to the socket (the way curl -T sends a file).
// Plain HTTP on loopback only: it is a measuring stick for the local storage,
// not a client. Exit status 0 when every piece was taken, 1 otherwise, 2 for
// unusable arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr off_t kPiece = 2 * 1024 * 1024;

struct Address {
    std::string hostPort;  // "127.0.0.1:PORT"
    int port = 0;
    std::string target;  // path and query
};

// Only "http://127.0.0.1:PORT/..." is taken.
std::optional<Address> parse(std::string_view url) {
    constexpr std::string_view scheme = "http://127.0.0.1:";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    const auto slash = url.find('/', scheme.size());
    if (slash == std::string_view::npos) return std::nullopt;
    Address a;
    const auto digits = url.substr(scheme.size(), slash - scheme.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
    if (ec != std::errc() || end != digits.data() + digits.size() || a.port <= 0 || a.port > 65535) return std::nullopt;
    a.hostPort = std::string(url.substr(7, slash - 7));
    a.target = std::string(url.substr(slash));
    return a;
}

class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        const int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return fd_ >= 0; }

    bool send(const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // One reply: its status (0 when none arrived whole) and its head. The
    // body, of the length the head gives, is read and dropped.
    int reply(std::string& head) {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (pending_.size() > 64 * 1024 || !fill()) return 0;
        }
        head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        std::size_t length = 0;
        if (const auto at = find(head, "content-length:")) {
            std::string_view v(head);
            v.remove_prefix(*at);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            std::from_chars(v.data(), v.data() + v.size(), length);
        }
        while (pending_.size() < length)
            if (length > 1024 * 1024 || !fill()) return 0;
        pending_.erase(0, length);
        if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
        int status = 0;
        std::from_chars(head.data() + 9, head.data() + 12, status);
        return status;
    }

    // Where the value of the header field `name` (lower case, with its colon)
    // starts in `head`.
    static std::optional<std::size_t> find(const std::string& head, std::string_view name) {
        for (std::size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
            const std::size_t at = line + 2;
            if (head.size() - at < name.size()) break;
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i)
                same = static_cast<char>(std::tolower(static_cast<unsigned char>(head[at + i]))) == name[i];
            if (same) return at + name.size();
        }
        return std::nullopt;
    }

private:
    bool fill() {
        char buffer[16 * 1024];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: upload-floor FILE SIGNED_URL\n");
        return 2;
    }
    const auto signedURL = parse(argv[2]);
    const int file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (!signedURL || file < 0 || ::fstat(file, &st) != 0 || st.st_size == 0) {
        std::fprintf(stderr, "upload-floor: needs a file that is not empty and an http://127.0.0.1:PORT/ address\n");
        return 2;
    }

    std::string head;
    std::optional<Address> session;
    {
        Connection backend(signedURL->port);
        const std::string start = "POST " + signedURL->target + " HTTP/1.1\r\nHost: " + signedURL->hostPort +
                                  "\r\nContent-Type: video/mp4\r\nx-goog-resumable: start\r\nContent-Length: 0\r\n\r\n";
        if (!backend.open() || !backend.send(start.data(), start.size())) return 1;
        const int status = backend.reply(head);
        const auto at = Connection::find(head, "location:");
        if (status < 200 || status >= 400 || !at) {
            std::fprintf(stderr, "upload-floor: the session was not opened (%d)\n", status);
            return 1;
        }
        std::string_view location(head);
        location.remove_prefix(*at);
        while (!location.empty() && location.front() == ' ') location.remove_prefix(1);
        session = parse(location.substr(0, location.find("\r\n")));
        if (!session) return 1;
    }

    Connection storage(session->port);
    if (!storage.open()) return 1;
    static char buffer[64 * 1024];
    const off_t total = st.st_size;
    for (off_t at = 0; at < total;) {
        const off_t n = std::min(kPiece, total - at);
        char piece[512];
        const int length =
            std::snprintf(piece, sizeof piece,
                          "PUT %s HTTP/1.1\r\nHost: %s\r\nContent-Range: bytes %lld-%lld/%lld\r\nContent-Length: "
                          "%lld\r\n\r\n",
                          session->target.c_str(), session->hostPort.c_str(), static_cast<long long>(at),
                          static_cast<long long>(at + n - 1), static_cast<long long>(total), static_cast<long long>(n));
        if (length <= 0 || length >= static_cast<int>(sizeof piece) ||
            !storage.send(piece, static_cast<std::size_t>(length)))
            return 1;
        for (off_t sent = 0; sent < n;) {
            const ssize_t r =
                ::pread(file, buffer, static_cast<std::size_t>(std::min<off_t>(sizeof buffer, n - sent)), at + sent);
            if (r <= 0 || !storage.send(buffer, static_cast<std::size_t>(r))) return 1;
            sent += r;
        }
        const int status = storage.reply(head);
        if (status < 200 || status >= 400) {
            std::fprintf(stderr, "upload-floor: a piece was refused (%d)\n", status);
            return 1;
        }
        at += n;
    }
    ::close(file);
    return 0;
}

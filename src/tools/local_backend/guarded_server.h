#pragma once
// An HTTP server that gives a worker only to a request whose head has arrived
// whole. Connections wait for their head on one watcher thread (those of the
// user's own channel on one of their own; a slow or silent client costs a
// socket, never a worker), with a deadline, a size and
// a header count; a head over a limit is answered at once and the connection
// closed. The workers then run cpp-httplib's request handling on a stream
// that never reads past the request, so a kept-alive connection goes back to
// the watcher between requests (unless the next head follows the reply
// within a moment: a client sending request after request, such as an
// upload's pieces, keeps its worker).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/net/socket_owner.h"
#include "tools/local_backend/block_pool.h"

namespace pm::localbackend {

struct HeadLimits {
    std::chrono::milliseconds headTimeout{5000};  // from accepting, or from a kept connection's next byte
    std::chrono::milliseconds idleTimeout{5000};  // a kept connection's wait for its next request
    std::size_t maxHeadBytes = std::size_t{16} * 1024;
    std::size_t maxHeaderCount = 64;
    std::size_t maxTargetBytes = 4096;  // path and query
    std::size_t maxPathBytes = 512;     // the path alone (routes match it)
    std::size_t maxWaiting = 8192;      // connections waiting for a head
    std::size_t workers = 64;
    // A body or a reply may take this long, and then must average at least
    // minRate bytes a second: a client slower than that is cut off.
    std::chrono::milliseconds transferGrace{5000};
    std::size_t minRate = std::size_t{64} * 1024;
    // Workers that never wait on a slow client: a worker that would wait
    // longer than a moment for a client's bytes (or for room for its reply)
    // while all the others wait already ends that connection instead,
    // unless its transfer has come at least at briskRate bytes a second (a
    // client that keeps its connection busy, as an upload does).
    std::size_t reservedWorkers = 16;
    std::size_t briskRate = std::size_t{4} * 1024 * 1024;
    // A "Range" header longer than this, or of more ranges, or of ranges
    // that overlap, is refused (416) before the parser sees it.
    std::size_t maxRangeBytes = 256;
    std::size_t maxRanges = 8;
};

// What a request's head says, before a worker takes it.
struct RequestHead {
    std::string method, target, path;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;  // ignoring case
};

// The status a head is refused with (e.g. 431), or nullopt when it may be served.
// Every line of a head ends in CR LF (as cpp-httplib's parser takes it).
std::optional<int> checkHead(const std::string& head, const HeadLimits& limits, RequestHead* parsed);

// Whether the byte ranges a request asked for (cpp-httplib's form: -1 for an
// end not given) lie apart from one another once placed in `size` bytes.
bool rangesApart(const httplib::Ranges& ranges, std::uint64_t size);

// The body of the request being served, taken straight into the handler's
// own memory rather than 4 KiB at a time through cpp-httplib's buffer (a large
// body's bytes are then copied once on their way to a file, not three times).
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // Up to `size` bytes of the body, waiting for them only when none has
    // arrived; 0 at its end, -1 when the connection failed.
    virtual long readInto(char* into, std::size_t size) = 0;
};

class GuardedServer : public httplib::Server {
public:
    // Bodies are read ahead into blocks of `blocks` (the local backend's).
    explicit GuardedServer(BlockPool& blocks, HeadLimits limits = {});
    ~GuardedServer() override;
    // Ends the watcher and the workers, waiting for a request being served
    // (for good: the server serves no more). The owner calls it before what
    // the handlers use goes away.
    void shutdown();
    // A refusal by the head alone (e.g. 413 for a body too large for its
    // route), or 0 to serve the request.
    std::function<int(const RequestHead&)> headCheck;
    // Whether connections just accepted may be served at all, by their two
    // ends: `verdict` gets each one's index and answer, as soon as it is
    // known (true serves it at once; one refused or given none is reset once
    // the batch is answered, before a byte of it is read, with nothing
    // written). Asked by the accepting threads, each with every connection
    // waiting in the kernel's queue when it looked (a few dozen at most; the
    // kernel is asked about them in one message). A refused one is closed
    // alone (the listening socket's "reset on close" is what it has): a
    // flood of connections costs an accept, the kernel's look and a close
    // each, taken by several threads at once, and the user's connection among
    // them waits for no refusal.
    using Verdict = std::function<void(std::size_t index, bool admitted)>;
    std::function<void(const std::vector<net::ConnectionEnds>&, const Verdict&)> admitConnections;
    // A refusal by where the head says the request was sent and where it
    // comes from (Host, Origin), or 0; asked after headCheck.
    std::function<int(const RequestHead&)> originCheck;
    // Serves, beside the port, the user's own channel of `port` (a Unix
    // socket in a folder only the user reaches, see
    // platform/net/own_channel.h), taken by an accepting thread and watched
    // by a thread of its own, so that its connections never wait behind the
    // port's. One whose other end is another account's (SO_PEERCRED) is
    // closed unread. The socket is removed at shutdown(). Called before
    // serving; false with the reason in `why` when there is no channel.
    bool openOwnChannel(int port, std::string* why);
    std::optional<std::filesystem::path> ownChannel() const { return channelPath_; }
    const HeadLimits& limits() const { return limits_; }
    BlockPool& blocks() const { return blocks_; }
    // Connections waiting for a head now (tests, the hostile-client check).
    std::size_t waiting() const;
    // For a handler: the body of the request this thread is serving, when it
    // has a length (none for a chunked one, or outside a request). A handler
    // takes it whole this way or through cpp-httplib's reader, not both.
    static RequestBody* currentBody();
    // A worker's wait on a client: false (and nothing counted) when the
    // workers not kept for others all wait already and the transfer is not brisk.
    bool enterClientWait(bool brisk);
    void leaveClientWait();

private:
    bool process_and_close_socket(socket_t sock) override;
    struct Waiting {
        std::chrono::steady_clock::time_point deadline;
        std::size_t served = 0;  // requests this connection had
        bool kept = false;       // waiting for its next request
        bool sawByte = false;    // a part of a head arrived
        int watcher = -1;        // the epoll of the watcher it waits with
    };
    // `watcher`: the epoll of the port's watcher (epoll_) or of the own
    // channel's (channelEpoll_): the channel's connections wait for their
    // heads on a thread of their own, never behind the port's.
    void watch(socket_t sock, std::size_t served, bool kept, int watcher);
    void watcherLoop(int watcher);
    void examine(socket_t sock, bool peerDone);
    // A whole head within limits, made ready for the handling (a length said
    // where a body-less request has none); else the status to refuse it with.
    std::optional<int> admit(std::string& head, RequestHead& parsed) const;
    // After a reply: the connection's next head when it arrives whole within
    // kNextHeadWait and may be served; false leaves the connection to the watcher.
    bool nextHeadAtOnce(socket_t sock, std::string& head, std::size_t& headBytes, RequestHead& parsed);
    static constexpr std::chrono::milliseconds kNextHeadWait{2};
    void refuse(socket_t sock, int status);
    void serve(socket_t sock, std::string head, std::size_t headBytes, RequestHead parsed, std::size_t served,
               int watcher);
    void workerLoop();
    void startThreads();
    void closeAll();
    // An accepting thread's: waits for connections on the listening socket
    // and takes them (acceptQueued) until the socket listens no more.
    void acceptLoop();
    // The listening socket made ready: it never blocks (an accepting thread
    // takes what is queued and goes back to waiting), and with admission its
    // connections end with a reset unless taken to be served.
    void prepareListener(socket_t listener);
    // Takes the connections queued in the kernel (up to kAcceptBurst, after
    // `first` when one was accepted already) and admits them; false once the
    // socket listens no more.
    bool acceptQueued(socket_t first);
    void serveAdmitted(socket_t sock);
    // The own channel's accepting thread.
    void channelLoop();
    void refuseUnread(socket_t sock) const;
    static constexpr std::size_t kAcceptBurst = 64;
    // Threads that accept and admit connections, beside the library's own:
    // a flood of connections from other programs is taken by as many
    // threads, and one waiting for the kernel's answer holds up no other.
    static constexpr int kAcceptors = 4;

    BlockPool& blocks_;
    HeadLimits limits_;
    int epoll_ = -1;
    int channelEpoll_ = -1;
    int wake_ = -1;  // eventfd: wakes the watcher
    mutable std::mutex mutex_;
    std::map<socket_t, Waiting> waiting_;
    std::deque<std::function<void()>> jobs_;
    std::condition_variable jobsReady_;
    bool serving_ = false;  // between listening and stop
    bool quit_ = false;
    std::thread watcher_;
    std::thread channelWatcher_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> acceptors_;
    // Set before the accepting threads start: the listening socket (a
    // descriptor of its own, kept until they end), its address when that is
    // every connection's own end (bound to one address), and whether a
    // connection closed unserved is reset by the listening socket's linger.
    socket_t listener_ = INVALID_SOCKET;
    socket_t channel_ = INVALID_SOCKET;  // the own channel's listening socket
    std::optional<std::filesystem::path> channelPath_;
    ino_t channelInode_ = 0;
    std::optional<sockaddr_storage> ownEnd_;
    bool closeResets_ = false;
    std::atomic<std::size_t> clientWaits_{0};
};

}  // namespace pm::localbackend

#pragma once
// A small HTTP client over Qt Network (libcurl for loopback addresses and,
// where asked, bulk uploads). Requests are sent from the main thread
// (calls from other threads hop there) and every reply is delivered on the
// main queue. TLS peers are always verified; plain http is refused unless the
// host is a loopback address.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QNetworkReply;

namespace pm::http {

using Bytes = std::vector<std::uint8_t>;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of a header field looked up with its exact name.
std::optional<std::string> headerValue(const Headers& headers, const std::string& name);
// The same, ignoring the case of the name.
std::optional<std::string> headerValueIgnoringCase(const Headers& headers, const std::string& name);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent in this order
    Bytes body;
    // When set, the body is streamed from this file instead of `body`.
    std::optional<std::filesystem::path> bodyFile;
    // With `bodyFile`: only `length` bytes of it from byte `offset` are the
    // body (a piece of a larger file, sent without being copied into memory).
    struct FileRange {
        std::uint64_t offset = 0, length = 0;
    };
    std::optional<FileRange> bodyFileRange;
    // Removed once the request has ended (a temporary body file).
    bool removeBodyFileWhenDone = false;
    // The request fails when nothing moves for this long.
    double timeoutSeconds = 60.0;
    // The whole exchange, from the start to the last byte of the reply; a
    // reply still arriving then is dropped. Absent: the default deadline,
    // which grows with the size of the body (see effectiveDeadlineSeconds).
    std::optional<double> deadlineSeconds;
    // The largest reply body taken; a larger reply is dropped as soon as it
    // says or shows its size. The backend's JSON replies are a few KiB.
    std::size_t maxReplyBytes = kDefaultMaxReplyBytes;

    static constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{1024} * 1024;
    static constexpr double kDefaultDeadlineSeconds = 60.0;
    // The slowest upload the default deadline allows for (bytes per second).
    static constexpr double kSlowestUploadRate = 16.0 * 1024;
    // The deadline that applies: the request's own, else the default plus the
    // time the body takes at the slowest upload rate.
    double effectiveDeadlineSeconds() const;
};

// The transport errors of a request the client ended itself.
inline constexpr const char* kDeadlineExceededError = "The reply did not arrive within the request's deadline";
inline constexpr const char* kReplyTooLargeError = "The reply is larger than the request accepts";

// Where a request to a loopback address was refused because the program
// listening there is not the user's own (another account's, as can happen
// while the user's own server is down): not a byte of the request was sent.
struct ForeignListener {
    int port = 0;
    std::optional<unsigned> uid;  // the account listening there; none: who listens cannot be told
    bool operator==(const ForeignListener&) const = default;
};

struct Response {
    std::string url;            // the address the request went to
    std::optional<int> status;  // absent: no HTTP reply arrived at all
    Headers headers;
    Bytes body;
    std::string transportError;                      // empty when the transport reported none
    std::optional<ForeignListener> foreignListener;  // set: refused, nothing was sent
    bool hasBody() const { return !body.empty(); }
    std::string bodyText() const { return std::string(body.begin(), body.end()); }
    std::optional<std::string> header(const std::string& name) const { return headerValue(headers, name); }
};

using Completion = std::function<void(const Response&)>;

// Requests that fail in a retryable way are sent again unchanged after an
// exponential back-off: scale * base^attempt seconds.
struct RetryPolicy {
    int retryLimit = 5;
    double base = 2.0;
    double scale = 0.5;
    std::set<std::string> methods{"GET", "PUT", "POST"};
    std::set<int> statuses{408, 500, 502, 503, 504};
    bool retryTransportErrors = true;  // connection, DNS, time-out, TLS failures
    double delayForAttempt(int attempt) const;
};

struct SessionConfiguration {
    std::optional<RetryPolicy> retryPolicy;
    bool followRedirects = true;
    // PUT and POST requests with an in-memory body (an empty one too) or a
    // range of a file go through a bulk transport (libcurl, driven by the
    // main thread's event loop) that writes the body straight from memory, or
    // from the file as it goes, over a kept-alive connection; Qt's HTTP
    // thread moves a body 16 KiB per event-loop turn and posts a progress
    // event to the main thread for each. Replies still arrive on the main
    // queue; retries, TLS verification and the address rule are the same.
    // Every request to a loopback address takes that transport whatever
    // this says: it checks that the connection reaches the user's own
    // server before the request goes out on it.
    bool directUploads = false;
};

// Whether a header field can be sent as it is: a name of visible characters
// without ':', a value without control characters (tab aside). A request
// with any other field is refused without sending anything.
bool isSafeHeaderField(const Header& header);
// True for http(s) addresses whose host is 127.0.0.1, ::1 or localhost.
bool isLoopbackURL(const std::string& url);
// Whether the client accepts to send to this address: https, or http on loopback.
bool isPermittedURL(const std::string& url);
// For a loopback address: whether another account's program (or one that
// cannot be told) listens at its port, where the user's own server belongs.
// Loopback is shared by every account of the machine. None for any other
// address, a port where nothing listens, or one that only the user's own
// programs hold. A look before a connection is made (the player's, the
// browser's), not a check of one: requests of a Session to a loopback
// address check each connection itself before a byte goes out on it.
std::optional<ForeignListener> foreignListener(const std::string& url);
// The transport error of a request refused so.
std::string foreignListenerError(const ForeignListener& listener);
// For a loopback address: whether the user's own server answers at its port
// now: a connection made there reaches a socket that a program of the user's
// own holds. False for any other address, or where nothing answers.
bool ownServerAnswers(const std::string& url);
// Percent-encodes every byte outside the unreserved set (RFC 3986), so the
// text can be one path segment or one query value.
std::string percentEncode(const std::string& text);
// The address as a log line may show it: query values and path segments that
// look like secrets (a long run of token characters, such as an upload
// session's) are left out as "…", and every byte that is no visible ASCII
// character (terminal escape sequences among them) is percent-encoded.
std::string loggableURL(const std::string& url);

// Hears how each request of a session ended, before its sender does: with a
// reply of the server at its address (any status), or with none at all (no
// connection, no whole reply in time, another account's program there).
// Requests the session refused to send are not heard.
class ReplyListener {
public:
    virtual ~ReplyListener() = default;
    virtual void requestEnded(const std::string& url, bool answered) = 0;
};

// Sends requests and delivers their replies. The program's main makes the
// one session its requests share (no retries) and hands it to their senders;
// a few keep their own (the backend upload's, with retries; a share destination's client).
class Session {
public:
    explicit Session(SessionConfiguration configuration = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the request; `done` runs once, on the main queue.
    void send(Request request, Completion done);
    const SessionConfiguration& configuration() const { return configuration_; }
    // `listener` hears how each request ends from now on (none: nobody); it
    // outlives the session, or is taken off before it ends.
    void setReplyListener(ReplyListener* listener) { replyListener_ = listener; }

private:
    struct Impl;
    void start(std::shared_ptr<Request> request, Completion done, int attempt);
    void startDirect(std::shared_ptr<Request> request, Completion done, int attempt);
    // Hands the request to Qt's network access; none when its body cannot be read.
    QNetworkReply* sendThroughQt(const Request& request);
    // Reads the reply as it arrives and finishes the request with it.
    void readReply(QNetworkReply* reply, std::shared_ptr<Request> request, Completion done, int attempt);
    // Sends the request again after the policy's back-off when the outcome
    // asks for it; true when it did.
    bool retryIfWanted(const std::shared_ptr<Request>& request, const Completion& done, int attempt,
                       const Response& response, bool retryableTransportError);
    // Tells the reply listener how the request ended, then its sender.
    void finish(const std::shared_ptr<Request>& request, const Completion& done, const Response& response);
    SessionConfiguration configuration_;
    ReplyListener* replyListener_ = nullptr;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pm::http

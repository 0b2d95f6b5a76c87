#pragma once
// An HTTP/1.1 transport (libcurl) for requests that carry a large in-memory
// body. It runs in the main thread's event loop (no thread hop per request)
// and keeps connections alive between requests. Qt's HTTP/1 pipeline hands a
// body to the socket 16 KiB per event-loop turn and posts a progress event to
// the main thread for each, which caps an upload far below what the
// connection carries; this writes the body straight from the request's memory.
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http_client.h"

namespace pm::http {

struct DirectOutcome {
    Response response;
    // The failure was on the way (connection, name lookup, time-out, dropped
    // connection, TLS handshake): worth another try.
    bool retryableTransportError = false;
};

class DirectTransport {
public:
    // Lives on the main thread, and is used there only.
    static std::shared_ptr<DirectTransport> make(bool followRedirects);
    ~DirectTransport();

    // Starts the request; `done` runs once, later, on the main queue (with a
    // no-reply outcome when the transport goes first).
    void perform(std::shared_ptr<const Request> request, std::function<void(DirectOutcome)> done);

    struct State;

private:
    DirectTransport() = default;
    std::unique_ptr<State> state_;
};

}  // namespace pm::http

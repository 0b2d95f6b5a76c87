#pragma once
// The service on this computer the library saves to and plays from, as the
// "My videos" window sees it: why a save or a playback failed when it is
// that service's doing, in the user's words, and a retry that brings it back
// first. The shell's keeper of the local backend is the program's; the
// window's tests hand a fake.
#include <functional>
#include <optional>
#include <string>

namespace pm {

class LocalService {
public:
    virtual ~LocalService() = default;
    // Why it cannot be used now (stopped, or another account holds its
    // port); none when it answers, or the backend is not on this computer.
    virtual std::optional<std::string> trouble() const = 0;
    // What a request to the backend that got no answer at all means when the
    // backend is on this computer; none for any other backend.
    virtual std::optional<std::string> unansweredMessage() const = 0;
    // The same for a video that could not be played (a stopped service is
    // started again at once, and the text says so).
    virtual std::optional<std::string> playbackTrouble() const = 0;
    // Brings a stopped service back, then `then` on the main thread (at once
    // when nothing has to wait).
    virtual void prepareRetry(std::function<void()> then) const = 0;
};

}  // namespace pm

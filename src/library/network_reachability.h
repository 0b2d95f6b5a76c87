#pragma once
// A listener for general internet reachability: it reports on the main queue
// once soon after it starts and then on every change. Built on Qt's network
// information where a backend for it exists; without one the network counts
// as reachable, reported once.
#include <functional>
#include <memory>

class QObject;

namespace pm {

// Whether the network counts as reachable now, by the same rule as the
// listener's reports (main thread).
bool networkCountsAsReachable();

class NetworkReachability {
public:
    using Handler = std::function<void(bool reachable)>;
    NetworkReachability();
    ~NetworkReachability();
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    // Starts listening (main thread); a second start replaces the handler.
    void start(Handler handler);
    // Whether the platform tells of changes (false: the one report only).
    bool observesChanges() const { return observesChanges_; }

private:
    std::unique_ptr<QObject> context_;
    std::shared_ptr<Handler> handler_;
    bool observesChanges_ = false;
};

}  // namespace pm

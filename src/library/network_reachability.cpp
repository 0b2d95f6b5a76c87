/*
 * Reports network reachability through Qt's QNetworkInformation. reachabilityInformation loads the
 * default backend, or else one that supports reachability, and returns null when none can be had;
 * the network then counts as reachable. start keeps the handler in a shared pointer that the Qt
 * connection and the first report hold only weakly, so a later start or the listener's destruction
 * silences both.
 */
#include "library/network_reachability.h"

#include <spdlog/spdlog.h>
#include <QNetworkInformation>
#include <QObject>

#include "platform/dispatch.h"

namespace pm {

namespace {

bool isReachable(QNetworkInformation::Reachability r) {
    // Online, Site and Local count as reachable; Disconnected and Unknown do not.
    return r == QNetworkInformation::Reachability::Online || r == QNetworkInformation::Reachability::Site ||
           r == QNetworkInformation::Reachability::Local;
}

QNetworkInformation* reachabilityInformation() {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    auto* info = QNetworkInformation::instance();
    // The loaded backend lacks reachability, so a backend is loaded by that feature instead.
    if (info && !info->supports(QNetworkInformation::Feature::Reachability)) {
        if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return nullptr;
        info = QNetworkInformation::instance();
    }
    return info && info->supports(QNetworkInformation::Feature::Reachability) ? info : nullptr;
}

}  // namespace

bool networkCountsAsReachable() {
    auto* info = reachabilityInformation();
    return info ? isReachable(info->reachability()) : true;
}

NetworkReachability::NetworkReachability() : context_(std::make_unique<QObject>()) {}

NetworkReachability::~NetworkReachability() = default;

void NetworkReachability::start(Handler handler) {
    handler_ = std::make_shared<Handler>(std::move(handler));
    // Destroying the previous context object drops its connection, so at most one connection feeds
    // the handler.
    context_ = std::make_unique<QObject>();  // ends the connection of an earlier start
    std::weak_ptr<Handler> weak = handler_;
    auto* info = reachabilityInformation();
    observesChanges_ = info != nullptr;
    if (info) {
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, context_.get(),
                         [weak](QNetworkInformation::Reachability r) {
                             if (auto h = weak.lock(); h && *h) (*h)(isReachable(r));
                         });
    } else {
        spdlog::info("[Reachability] no network information backend; the network counts as reachable");
    }
    const bool reachable = info ? isReachable(info->reachability()) : true;
    // The first report is posted rather than called, so it arrives after start returns; an empty
    // handler is never called.
    mainQueue().async([weak, reachable] {
        if (auto h = weak.lock(); h && *h) (*h)(reachable);
    });
}

}  // namespace pm

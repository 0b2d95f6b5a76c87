#include "platform/shared_teardown.h"

#include <QCoreApplication>
#include <QEvent>

#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>
#include <vector>

namespace pm {

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::function<void()>>> teardowns;
};
// Never destroyed: services may register from other statics' constructors.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}
}  // namespace

void registerSharedTeardown(std::string name, std::function<void()> teardown) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.teardowns.emplace_back(std::move(name), std::move(teardown));
}

void tearDownSharedServices() {
    auto& r = registry();
    for (;;) {
        std::pair<std::string, std::function<void()>> next;
        {
            std::lock_guard lock(r.mutex);
            if (r.teardowns.empty()) break;
            next = std::move(r.teardowns.back());
            r.teardowns.pop_back();
        }
        spdlog::debug("[App] ending {}", next.first);
        if (next.second) next.second();
    }
    // Objects handed to deleteLater (network replies, sockets) go now, while
    // the application exists.
    if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace pm

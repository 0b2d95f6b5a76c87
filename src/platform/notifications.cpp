/*
 * Observer tokens and the notification centre they belong to. addObserver stores each handler
 * under a fresh id and returns a token that holds a weak reference to the centre, and the token's
 * reset or destructor removes that id again. post copies the matching handlers out under the mutex
 * and calls them with it unlocked, so a handler may add or remove observations, or post again,
 * without deadlocking.
 */
#include "platform/notifications.h"

namespace pm {

ObserverToken::ObserverToken(ObserverToken&& other) noexcept : center_(std::move(other.center_)), id_(other.id_) {
    // Zeroing the moved-from id keeps its destructor from removing the observation that now
    // belongs to this token.
    other.id_ = 0;
}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::move(other.center_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

ObserverToken::~ObserverToken() { reset(); }

void ObserverToken::reset() {
    if (id_ == 0) return;
    // When the centre is already gone the lock fails and nothing is removed; the id is cleared
    // either way, so a second reset does nothing.
    if (auto c = center_.lock()) c->removeObserver(id_);
    id_ = 0;
}

std::shared_ptr<NotificationCenter> NotificationCenter::make() {
    // Built with new because the constructor is private; the centre must live in a shared_ptr for
    // weak_from_this in addObserver to work.
    return std::shared_ptr<NotificationCenter>(new NotificationCenter());
}

ObserverToken NotificationCenter::addObserver(const std::string& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const unsigned long id = nextId_++;
    entries_.push_back({id, name, std::make_shared<Handler>(std::move(handler))});
    return ObserverToken(weak_from_this(), id);
}

void NotificationCenter::removeObserver(unsigned long id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::post(const std::string& name) {
    // Observers may add or remove observations while handling a post.
    std::vector<std::pair<unsigned long, std::shared_ptr<Handler>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.name == name) targets.emplace_back(e.id, e.handler);
        }
    }
    for (auto& [id, h] : targets) {
        // An observer removed by an earlier handler of this same post is skipped, while the copied
        // shared_ptr keeps each handler alive even after its entry is erased.
        bool stillThere = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries_) {
                if (e.id == id) {
                    stillThere = true;
                    break;
                }
            }
        }
        if (stillThere) (*h)(name);
    }
}

}  // namespace pm

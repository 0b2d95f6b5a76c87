#pragma once
// The notification centre: named notifications without an object,
// delivered synchronously on the poster's thread to every observer. The
// program makes one and hands it to its posters and observers.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm {

class NotificationCenter;

// Removes its observation when destroyed.
class ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ObserverToken(ObserverToken&& other) noexcept;
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ~ObserverToken();
    void reset();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class NotificationCenter;
    ObserverToken(std::weak_ptr<NotificationCenter> center, unsigned long id) : center_(std::move(center)), id_(id) {}
    std::weak_ptr<NotificationCenter> center_;
    unsigned long id_ = 0;
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
public:
    using Handler = std::function<void(const std::string& name)>;

    static std::shared_ptr<NotificationCenter> make();

    [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler);
    void post(const std::string& name);
    void removeObserver(unsigned long id);

private:
    NotificationCenter() = default;
    struct Entry {
        unsigned long id;
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    unsigned long nextId_ = 1;
};

}  // namespace pm

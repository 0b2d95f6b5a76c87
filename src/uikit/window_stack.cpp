#include "uikit/window_stack.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <numeric>

#include "platform/window_system.h"

namespace pm {

std::vector<std::size_t> raiseOrder(const std::vector<StackEntry>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].level != entries[b].level) return entries[a].level < entries[b].level;
        return entries[a].sequence < entries[b].sequence;
    });
    return order;
}

namespace {

bool bypassesWindowManager(const QWidget* w) { return w->windowFlags().testFlag(Qt::X11BypassWindowManagerHint); }

// A window that bypasses the window manager and is raised ends above every
// managed window, whatever their levels: the window manager stacks its frames
// among its own windows only. Each such window is put directly below the next
// visible window above it in `order` (bottom first), so that higher levels
// stay on top of it. Returns whether there was such a window.
bool keepUnmanagedBelowHigherLevels(WindowSystem& windows, const std::vector<QWidget*>& order) {
    std::vector<QWidget*> visible;
    for (QWidget* w : order)
        if (w->isVisible()) visible.push_back(w);
    bool any = false;
    for (std::size_t i = 0; i + 1 < visible.size(); ++i) {
        if (!bypassesWindowManager(visible[i])) continue;
        if (!windows.keepBelow(visible[i]->winId(), visible[i + 1]->winId())) return false;
        any = true;
    }
    return any;
}

}  // namespace

struct WindowStack::State {
    // Restacks when a registered window is shown.
    class ShowWatcher : public QObject {
    public:
        explicit ShowWatcher(std::function<void(QObject*)> shown) : shown_(std::move(shown)) {}

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show) shown_(watched);
            return false;
        }

    private:
        std::function<void(QObject*)> shown_;
    };

    struct Entry {
        QWidget* key = nullptr;  // identity only; may already be dead
        QPointer<QWidget> window;
        int level = 0;
        std::uint64_t sequence = 0;
        QMetaObject::Connection destroyed;
    };
    std::vector<Entry> entries;
    std::uint64_t nextSequence = 1;
    std::unique_ptr<ShowWatcher> watcher;

    Entry* find(const QWidget* w) {
        for (auto& e : entries)
            if (e.key == w) return &e;
        return nullptr;
    }
};

WindowStack::WindowStack(WindowSystem& windows, TimerFactory& timers)
    : windows_(windows), timers_(timers), state_(std::make_unique<State>()) {
    state_->watcher = std::make_unique<State::ShowWatcher>([this](QObject* o) {
        if (auto* e = state_->find(static_cast<QWidget*>(o))) {
            e->sequence = state_->nextSequence++;
            restack();
        }
    });
}

WindowStack::~WindowStack() {
    for (auto& e : state_->entries) {
        QObject::disconnect(e.destroyed);
        if (e.window) e.window->removeEventFilter(state_->watcher.get());
    }
}

void WindowStack::setLevel(QWidget* window, int level) {
    if (!window) return;
    if (level <= 0) {
        const bool wasRegistered = state_->find(window) != nullptr;
        remove(window);
        if (wasRegistered && window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
            const bool visible = window->isVisible();
            window->setWindowFlag(Qt::WindowStaysOnTopHint, false);
            if (visible) window->show();
        }
        return;
    }
    State::Entry* entry = state_->find(window);
    if (!entry) {
        State::Entry e;
        e.key = window;
        e.window = window;
        e.destroyed = QObject::connect(window, &QObject::destroyed, [this, window] { remove(window); });
        window->installEventFilter(state_->watcher.get());
        state_->entries.push_back(std::move(e));
        entry = &state_->entries.back();
    }
    entry->level = level;
    entry->sequence = state_->nextSequence++;
    if (!window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        // Changing window flags hides a visible window; show it again (which
        // restacks through the watcher).
        const bool visible = window->isVisible();
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        if (visible) window->show();
    }
    restack();
}

void WindowStack::remove(QWidget* window) {
    auto& entries = state_->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const State::Entry& e) { return e.key == window; });
    if (it == entries.end()) return;
    QObject::disconnect(it->destroyed);
    if (it->window) it->window->removeEventFilter(state_->watcher.get());
    entries.erase(it);
}

std::optional<int> WindowStack::level(const QWidget* window) const {
    if (auto* e = state_->find(window)) return e->level;
    return std::nullopt;
}

std::vector<QWidget*> WindowStack::stackingOrder() const {
    std::vector<StackEntry> keys;
    keys.reserve(state_->entries.size());
    for (const auto& e : state_->entries) keys.push_back({e.level, e.sequence});
    std::vector<QWidget*> out;
    for (std::size_t i : raiseOrder(keys)) {
        if (state_->entries[i].window) out.push_back(state_->entries[i].window);
    }
    return out;
}

void WindowStack::restack() {
    // Raising one window above all others, lowest level first, leaves the
    // highest on top of everything.
    const std::vector<QWidget*> order = stackingOrder();
    for (QWidget* w : order) {
        if (w->isVisible()) w->raise();
    }
    // Managed windows are raised by the window manager when it gets to it:
    // the windows that bypass it are put back below the higher levels now and
    // once more after that.
    if (keepUnmanagedBelowHigherLevels(windows_, order)) {
        QTimer::singleShot(250, state_->watcher.get(),
                           [this] { keepUnmanagedBelowHigherLevels(windows_, stackingOrder()); });
    }
}

}  // namespace pm

// logind's sleep signal and delay inhibitor, over the system bus.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QThread>

#include <mutex>

#include <spdlog/spdlog.h>

#include "recording/screen_watch_dog.h"

namespace pm {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// Bridges the bus to plain code: PrepareForSleep arrives in the slot, which forwards its flag to
// handler, and does nothing once handler is cleared.
class LogindSignalReceiver : public QObject {
    Q_OBJECT
public:
    std::function<void(bool)> handler;
public slots:
    void prepareForSleep(bool start) {
        if (handler) handler(start);
    }
};

class LogindSleepMonitor : public SleepMonitor {
public:
    LogindSleepMonitor() {
        // The receiver has no parent and is moved to the application's thread when one exists, so
        // signal deliveries queued for it run in that thread's event loop.
        receiver_ = new LogindSignalReceiver();
        if (auto* app = QCoreApplication::instance()) {
            if (receiver_->thread() != app->thread()) receiver_->moveToThread(app->thread());
        }
        // A true flag means sleep is about to begin (onWillSleep); false means the system woke
        // (onDidWake).
        receiver_->handler = [this](bool start) {
            if (start) {
                if (onWillSleep) onWillSleep();
            } else {
                if (onDidWake) onDidWake();
            }
        };
        auto bus = QDBusConnection::systemBus();
        // connected_ stays false without a system bus or when subscribing fails;
        // setHoldsSleepDelay then never asks for a delay.
        connected_ = bus.isConnected() && bus.connect(kService, kPath, kInterface, "PrepareForSleep", receiver_,
                                                      SLOT(prepareForSleep(bool)));
        if (!connected_) spdlog::debug("[ScreenWatchDog] No logind on the system bus; sleep is not watched");
    }

    ~LogindSleepMonitor() override {
        if (connected_) {
            QDBusConnection::systemBus().disconnect(kService, kPath, kInterface, "PrepareForSleep", receiver_,
                                                    SLOT(prepareForSleep(bool)));
        }
        // Deletion is deferred, so the handler, which captures this, is cleared first; a signal
        // still queued then reaches an empty handler.
        receiver_->handler = nullptr;
        receiver_->deleteLater();
    }

    void setHoldsSleepDelay(bool hold) override {
        std::lock_guard lock(mutex_);
        // A valid descriptor means a delay is held, so repeated calls with the same value change
        // nothing and never take a second inhibitor.
        if (hold == inhibitor_.isValid()) return;
        if (!hold) {
            inhibitor_ = QDBusUnixFileDescriptor();  // closing the descriptor releases the delay
            return;
        }
        if (!connected_) return;
        QDBusInterface manager(kService, kPath, kInterface, QDBusConnection::systemBus());
        // Bounds the blocking call to two seconds, since mutex_ is held meanwhile.
        manager.setTimeout(2000);
        QDBusReply<QDBusUnixFileDescriptor> reply =
            manager.call("Inhibit", QStringLiteral("sleep"), QStringLiteral("Pelmarot"),
                         QStringLiteral("Finishing the screen recording"), QStringLiteral("delay"));
        // On failure inhibitor_ stays invalid: holdsSleepDelay reports false and the next hold
        // asks again.
        if (reply.isValid()) {
            inhibitor_ = reply.value();
        } else {
            spdlog::debug("[ScreenWatchDog] Could not delay sleep: {}", reply.error().message().toStdString());
        }
    }

    bool holdsSleepDelay() const override {
        std::lock_guard lock(mutex_);
        return inhibitor_.isValid();
    }

private:
    LogindSignalReceiver* receiver_ = nullptr;
    bool connected_ = false;
    mutable std::mutex mutex_;
    QDBusUnixFileDescriptor inhibitor_;
};

}  // namespace

std::shared_ptr<SleepMonitor> makeLogindSleepMonitor() { return std::make_shared<LogindSleepMonitor>(); }

}  // namespace pm

#include "logind_sleep_monitor.moc"

// Holding off idle sleep: a logind "idle" inhibitor, held as long as its file
// descriptor stays open.
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <spdlog/spdlog.h>

#include "media/capture/capture_session.h"

namespace pm {

namespace {

// Holds the descriptor returned by logind's Inhibit call; logind keeps the idle lock until every
// copy of that descriptor is closed.
class LogindInhibitor final : public ProcessActivity {
public:
    explicit LogindInhibitor(int fd) : fd_(fd) {}
    ~LogindInhibitor() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Returned on each path where no lock is taken, so callers get a non-null object either way.
class NoActivity final : public ProcessActivity {};

}  // namespace

std::unique_ptr<ProcessActivity> beginProcessActivity(std::uint64_t options, const std::string& reason) {
    if (!(options & kActivityIdleSystemSleepDisabled)) return std::make_unique<NoActivity>();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        spdlog::debug("[Recorder] No system bus: idle sleep is not held off");
        return std::make_unique<NoActivity>();
    }
    QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", bus);
    if (!manager.isValid()) {
        spdlog::debug("[Recorder] No logind: idle sleep is not held off");
        return std::make_unique<NoActivity>();
    }
    // Inhibit takes what, who, why and mode; "block" holds idle off while the lock lasts, where
    // "delay" would only postpone it.
    QDBusReply<QDBusUnixFileDescriptor> reply =
        manager.call("Inhibit", QStringLiteral("idle"), QStringLiteral("Pelmarot"), QString::fromStdString(reason),
                     QStringLiteral("block"));
    // Both the call and the descriptor it carries must be valid; any failure falls back to
    // NoActivity and is logged only at debug level.
    if (!reply.isValid() || !reply.value().isValid()) {
        spdlog::debug("[Recorder] logind refused the idle inhibitor: {}", reply.error().message().toStdString());
        return std::make_unique<NoActivity>();
    }
    // The reply's QDBusUnixFileDescriptor closes its own descriptor when it goes away, so a
    // duplicate is kept; a failed dup gives -1, which the destructor skips.
    return std::make_unique<LogindInhibitor>(::dup(reply.value().fileDescriptor()));
}

}  // namespace pm

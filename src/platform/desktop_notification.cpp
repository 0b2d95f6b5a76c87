/*
 * Sends one desktop notification as a Notify call to the notification service on the session bus,
 * but only after checking that the bus is connected and the service is registered.
 */
#include "platform/desktop_notification.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

namespace pm {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr int kTimeoutMilliseconds = 10000;
}  // namespace

// A true result only means the call was queued; no reply is awaited, so a refusal by the service
// is never seen here.
bool postDesktopNotification(const std::string& title, const std::string& message) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    // This query blocks on the bus. A failed query reads as false, so an unreachable service is
    // treated like an absent one.
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value()) return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/Notifications"),
                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    // The desktop-entry hint lets the service match the notification to the program's desktop
    // file.
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("com.pelmarot.Pelmarot"));
    // Body text is markup to some services: sent as plain text.
    QString body = QString::fromStdString(message).toHtmlEscaped();
    // Notify's arguments, in order: application name, replaces-id 0 (a new notification), icon,
    // summary, body, no actions, hints and the expiry time.
    call << QStringLiteral("Pelmarot") << 0u << QStringLiteral("com.pelmarot.Pelmarot") << QString::fromStdString(title)
         << body << QStringList() << hints << kTimeoutMilliseconds;
    // Asynchronous: a slow service must not hold the main thread.
    return bus.send(call);
}

}  // namespace pm

/*
 * Shows a file or folder in the desktop's file manager. showInFiles asks the freedesktop
 * FileManager1 service on the session bus (ShowItems for a file, ShowFolders for a folder); when
 * that service is neither running nor activatable, or its call fails, it opens the containing
 * folder with xdg-open instead. Both routes are asynchronous and report failure only through the
 * `failed` callback, with text from showInFilesFailureText. The QProcess and the call watcher are
 * parented to the application object and delete themselves when done.
 */
#include "platform/show_in_files.h"

#include <spdlog/spdlog.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QProcess>
#include <QUrl>

#include <memory>

namespace pm {

namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");

bool fileManagerOnBus(QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    // A service that is not running yet still counts when the bus can start it for the call.
    if (bus.interface()->isServiceRegistered(kService)) return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

// The folder opened with xdg-open; `failed` when it is missing or says it
// could not (it exits 0 once the handler took the folder).
void openWithXdgOpen(const std::filesystem::path& folder, const std::filesystem::path& path, bool isFolder,
                     std::function<void(const QString&)> failed) {
    // Parented to the application so the process outlives this function; it deletes itself once it
    // finishes or fails to start.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({QString::fromStdString(folder.string())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Kept in a shared_ptr because both signal handlers below capture it.
    auto report = std::make_shared<std::function<void()>>([failed = std::move(failed), path, isFolder] {
        if (failed) failed(showInFilesFailureText(path, isFolder));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
        // Other errors, a crash among them, also end in finished, which reports them.
        if (error != QProcess::FailedToStart) return;
        spdlog::warn("[Files] xdg-open is not installed: nothing can show the folder");
        (*report)();
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process, [process, report](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0) {
            spdlog::warn("[Files] xdg-open could not open the folder (exit status {})", code);
            (*report)();
        }
        process->deleteLater();
    });
    process->start();
}

}  // namespace

QString showInFilesFailureText(const std::filesystem::path& path, bool folder) {
    const QString name = QString::fromStdString(path.string());
    return folder ? QStringLiteral("No file manager on this computer could open the folder \"%1\".").arg(name)
                  : QStringLiteral("No file manager on this computer could show the file. It is \"%1\".").arg(name);
}

void showInFiles(const std::filesystem::path& path, bool folder, std::function<void(const QString&)> failed) {
    // An empty or relative path gets no action and no failure report.
    if (path.empty() || !path.is_absolute()) return;
    // For a file, xdg-open is given its parent folder, since it opens a folder rather than
    // selecting an item.
    const std::filesystem::path openedFolder = folder ? path : path.parent_path();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!fileManagerOnBus(bus)) {
        spdlog::info("[Files] No file manager on the session bus: opening the folder with xdg-open");
        openWithXdgOpen(openedFolder, path, folder, std::move(failed));
        return;
    }
    auto msg = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/FileManager1"), kService,
                                              folder ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"));
    // FileManager1 takes a list of URIs and a startup id, sent empty here.
    msg << QStringList{QUrl::fromLocalFile(QString::fromStdString(path.string())).toString()} << QString();
    // 10000 is the call's timeout in milliseconds; a timeout ends as an error and falls back to
    // xdg-open.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 10000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, openedFolder, path, folder, failed = std::move(failed)]() mutable {
                         // deleteLater acts only from the event loop, so the watcher can still be
                         // read below.
                         watcher->deleteLater();
                         if (!watcher->isError()) return;
                         spdlog::info("[Files] The file manager did not answer: opening the folder with xdg-open");
                         openWithXdgOpen(openedFolder, path, folder, std::move(failed));
                     });
}

}  // namespace pm

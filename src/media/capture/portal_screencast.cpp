/*
 * Drives the desktop portal's ScreenCast interface over the session bus. start() first closes any
 * earlier session, then open() runs CreateSession, SelectSources, Start and OpenPipeWireRemote in
 * that order, and request() waits for each step's Response signal. A PendingStart, shared with
 * cancel(), holds the request and session being waited on, so another thread can close them; the
 * waiting loop notices within kCancelCheckMs. Once a session exists, a SessionClosedWatch listens
 * for its Closed signal on a QThread of its own and sets the flag closedByDesktop() reads. A
 * restore token from Start is kept in a file and offered again to portals of version 4 or later.
 */
#include "media/capture/portal_screencast.h"

#include <spdlog/spdlog.h>
#include <unistd.h>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <mutex>
#include <tuple>

#include <fcntl.h>
#include <atomic>
#include <chrono>

#include "platform/files.h"
#include "platform/folders.h"

namespace pm::capture_detail {

namespace {

// The portal's bus name, its object path, and the three interfaces this code calls or listens on.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

constexpr unsigned kMonitor = 1;
// The cursor modes are bits: open() asks for the wanted one only when the portal's
// AvailableCursorModes mask has that bit.
constexpr unsigned kCursorHidden = 1, kCursorEmbedded = 2;
constexpr unsigned kPersistUntilRevoked = 2;
// Bounds each blocking bus call and the answers to CreateSession and SelectSources; Start waits
// for the caller's chooserTimeoutMs instead.
constexpr int kCallTimeoutMs = 10000;
// How often a wait for the desktop's answer looks whether it was cancelled.
constexpr int kCancelCheckMs = 50;

// Shared by every thread that starts a share; fetch_add hands each token its own number.
std::atomic<int> tokenCounter{0};

// Counts from 1: the second token in process 4711 is "pelmarot_4711_2". The process id keeps
// tokens apart across running copies, and the count keeps them apart within one process.
QString newToken() { return QStringLiteral("pelmarot_%1_%2").arg(::getpid()).arg(tokenCounter.fetch_add(1) + 1); }

// The portal's property, or an invalid variant.
QVariant property(QDBusConnection& bus, const QString& name) {
    // Read through org.freedesktop.DBus.Properties.Get; an error or empty reply gives an invalid
    // variant, which open() turns into 0 (no version, no cursor modes).
    QDBusMessage ask = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << kScreenCast << name;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// Closes a portal request or session without waiting for the answer.
void sendClose(const QString& path, const QString& interface) {
    // Sent without waiting for a reply, so cancel() never blocks on the desktop from whatever
    // thread calls it.
    QDBusMessage closing = QDBusMessage::createMethodCall(kService, path, interface, QStringLiteral("Close"));
    QDBusConnection::sessionBus().send(closing);
}

}  // namespace

// The start under way, as cancel() reaches it from another thread: the
// request whose answer it awaits and its session.
struct PendingStart {
    std::mutex mutex;
    // Set once by cancel() and never cleared, so every later request() on this object ends as
    // stopped.
    bool cancelled = false;
    // The request handle being waited on; empty when none is, and cleared by request() before it
    // returns.
    QString request;
    // Set by open() once CreateSession answers, cleared by close(): cancel() closes this session
    // too.
    QString session;
};

// Waits for the Response signal of one portal request.
class PortalResponse : public QObject {
    Q_OBJECT
public:
    bool received = false;
    // Starts at 2 so an answer that never came reads as neither success (0) nor the user's cancel
    // (1).
    uint response = 2;
    QVariantMap results;
signals:
    void done();
public slots:
    // Runs on the thread that owns the waiter, inside request()'s event loop; done() quits that
    // loop.
    void onResponse(uint code, const QVariantMap& values) {
        received = true;
        response = code;
        results = values;
        emit done();
    }
};

// The receiving end of a session's Closed signal.
class SessionClosedReceiver : public QObject {
    Q_OBJECT
public:
    explicit SessionClosedReceiver(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
public slots:
    void onClosed(const QVariantMap&) {
        // exchange() logs only the first Closed, however many arrive.
        if (!closed_->exchange(true)) spdlog::info("[Recorder] The desktop closed the screen sharing session");
    }

private:
    std::shared_ptr<std::atomic<bool>> closed_;
};

// Listens for the session's Closed signal on a thread of its own: the
// threads that start and read the share (the recorder's queue, the grab
// thread) run no Qt event loop.
class SessionClosedWatch {
public:
    SessionClosedWatch(const QString& session, std::shared_ptr<std::atomic<bool>> closed)
        : session_(session), receiver_(new SessionClosedReceiver(std::move(closed))) {
        thread_.setObjectName(QStringLiteral("pm-portal-watch"));
        // Moved before connect(), so the bus delivers Closed on thread_ and not on a thread
        // without an event loop.
        receiver_->moveToThread(&thread_);
        thread_.start();
        listening_ = QDBusConnection::sessionBus().connect(kService, session_, kSession, QStringLiteral("Closed"),
                                                           receiver_, SLOT(onClosed(QVariantMap)));
        if (!listening_) spdlog::warn("[Recorder] Cannot listen for the end of the screen sharing session");
    }
    // Disconnects first, then stops thread_ and waits for it before deleting receiver_, so no slot
    // can run on a deleted object.
    ~SessionClosedWatch() {
        if (listening_)
            QDBusConnection::sessionBus().disconnect(kService, session_, kSession, QStringLiteral("Closed"), receiver_,
                                                     SLOT(onClosed(QVariantMap)));
        thread_.quit();
        thread_.wait();
        delete receiver_;
    }
    SessionClosedWatch(const SessionClosedWatch&) = delete;
    SessionClosedWatch& operator=(const SessionClosedWatch&) = delete;

private:
    QString session_;
    QThread thread_;
    // Owned here, deleted by the destructor after thread_ has stopped.
    SessionClosedReceiver* receiver_;  // lives on thread_
    bool listening_ = false;
};

namespace {

// Calls one of ScreenCast's request methods (its options last) and waits for
// the request's Response. `what` names the step for the user ("start
// sharing the screen"). None on failure, with `failure` set.
// Ended without an answer once `pending` is cancelled: the request is closed
// then (by cancel(), or here when the cancel came before its handle).
std::optional<QVariantMap> request(QDBusConnection& bus, const QString& method, const char* what, QList<QVariant> args,
                                   QVariantMap options, int timeoutMs, PendingStart& pending, PortalFailure& failure) {
    // Marks the failure as the program's own stop; std::nullopt converts to the empty optional the
    // caller returns.
    const auto stopped = [&failure] {
        failure.stopped = true;
        failure.text = "the start was stopped";
        return std::nullopt;
    };
    {
        std::lock_guard lock(pending.mutex);
        if (pending.cancelled) return stopped();
    }
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    // The portal builds the handle from the unique bus name without its ':' and with '_' for '.':
    // ":1.42" gives "/org/freedesktop/portal/desktop/request/1_42/<token>".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);

    PortalResponse waiter;
    // Listen before asking, so a quick answer is not missed.
    auto listen = [&](const QString& path) {
        // Connected before the call goes out, on the handle predicted from the token.
        return bus.connect(kService, path, kRequest, QStringLiteral("Response"), &waiter,
                           SLOT(onResponse(uint, QVariantMap)));
    };
    if (!listen(handle)) {
        failure.text = "cannot listen to the desktop portal's answers";
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
    args << options;
    call.setArguments(args);
    // Blocks for at most kCallTimeoutMs; the reply carries only the request's handle, and the
    // answer comes later as a signal.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        bus.disconnect(kService, handle, kRequest, QStringLiteral("Response"), &waiter,
                       SLOT(onResponse(uint, QVariantMap)));
        failure.text = std::string("the desktop portal refused to ") + what + ": " +
                       reply.errorMessage().toStdString() + " (" + reply.errorName().toStdString() + ")";
        return std::nullopt;
    }
    // Portals older than the handle_token convention answer on a path of
    // their own.
    const QString actual = reply.arguments().at(0).value<QDBusObjectPath>().path();
    if (!actual.isEmpty() && actual != handle) {
        bus.disconnect(kService, handle, kRequest, QStringLiteral("Response"), &waiter,
                       SLOT(onResponse(uint, QVariantMap)));
        handle = actual;
        // The listener moves to the path the portal returned; its result is not checked.
        listen(handle);
    }
    bool cancelled = false;
    {
        std::lock_guard lock(pending.mutex);
        cancelled = pending.cancelled;
        // Published under the same lock as the cancelled snapshot. If cancelled is false here, any
        // later cancel() sees the handle and closes the request itself.
        if (!cancelled) pending.request = handle;
    }
    // The loop runs only when no answer is in yet and no cancel came before the handle was
    // published.
    if (!waiter.received && !cancelled) {
        QEventLoop loop;
        QObject::connect(&waiter, &PortalResponse::done, &loop, &QEventLoop::quit);
        // A timeout quits with waiter.received still false, and that is reported as "did not
        // answer in time".
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        QTimer cancelCheck;
        // cancel() does not wake this loop, so a timer polls the flag every kCancelCheckMs (50
        // ms).
        QObject::connect(&cancelCheck, &QTimer::timeout, &loop, [&loop, &pending] {
            std::lock_guard lock(pending.mutex);
            if (pending.cancelled) loop.quit();
        });
        cancelCheck.start(kCancelCheckMs);
        loop.exec();
    }
    // Disconnected on every path, so no Response reaches the waiter after it leaves scope.
    bus.disconnect(kService, handle, kRequest, QStringLiteral("Response"), &waiter,
                   SLOT(onResponse(uint, QVariantMap)));
    {
        std::lock_guard lock(pending.mutex);
        pending.request.clear();
        // If the cancel came during the loop, cancel() already saw the handle and closed the
        // request; only the earlier case sends Close here.
        if (pending.cancelled) {
            // A cancel that came before the handle was known did not close
            // the request: closed here.
            if (cancelled && !waiter.received) sendClose(handle, kRequest);
            return stopped();
        }
    }
    if (!waiter.received) {
        failure.text = std::string("the desktop portal did not answer in time when asked to ") + what;
        return std::nullopt;
    }
    // Code 1 is the user dismissing the dialog; every other non-zero code is a failure without a
    // reason.
    if (waiter.response == 1) {
        failure.cancelled = true;
        failure.text = "the screen sharing was cancelled";
        return std::nullopt;
    }
    if (waiter.response != 0) {
        // The portal's answer is a bare "failed"; what went wrong is in its
        // own log.
        failure.text = std::string("the desktop portal could not ") + what + " (it answered with an error and gave " +
                       "no reason)";
        return std::nullopt;
    }
    return waiter.results;
}

// Whether a portal backend runs on the bus (the desktop portal hands the
// work to one of them).
bool backendRuns(QDBusConnection& bus, const char* name) {
    // False when the bus gives no interface; otherwise the reply's value to isServiceRegistered().
    return bus.interface() && bus.interface()->isServiceRegistered(QString::fromLatin1(name)).value();
}

// One entry of Start's streams: the PipeWire node, the size (0 when not given) and the position.
struct StreamEntry {
    uint node = 0;
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> position;
};

// A stream property of two integers ("size", "position"), none when absent.
std::optional<std::pair<int, int>> intPair(const QVariantMap& props, const QString& name) {
    // Absent, or not marshalled as a structure: none. Anything else is read as two integers.
    const QVariant value = props.value(name);
    if (!value.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = value.value<QDBusArgument>();
    int a = 0, b = 0;
    arg.beginStructure();
    arg >> a >> b;
    arg.endStructure();
    return std::make_pair(a, b);
}

// The first of Start's "streams" (a(ua{sv})).
std::optional<StreamEntry> firstStream(const QVariant& streams) {
    if (!streams.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    std::optional<StreamEntry> first;
    arg.beginArray();
    // Every entry is read so the argument is walked to its end before endArray(); only the first
    // is kept.
    while (!arg.atEnd()) {
        StreamEntry e;
        QVariantMap props;
        arg.beginStructure();
        arg >> e.node >> props;
        arg.endStructure();
        if (const auto size = intPair(props, QStringLiteral("size"))) std::tie(e.width, e.height) = *size;
        e.position = intPair(props, QStringLiteral("position"));
        if (!first) first = e;
    }
    arg.endArray();
    return first;
}

std::string readToken() {
    std::string token;
    // A missing or unreadable file gives an empty token, and open() does not send an empty one.
    if (!readFile(PortalScreenCast::restoreTokenFile(), token)) return {};
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
}

}  // namespace

// Made once and kept for the object's whole life, so a cancel() that comes before start() still
// stops that start.
PortalScreenCast::PortalScreenCast() : pending_(std::make_shared<PendingStart>()) {}
PortalScreenCast::~PortalScreenCast() { close(); }

std::filesystem::path PortalScreenCast::restoreTokenFile() {
    return folders::configDirectory() / "screencast-restore-token";
}

std::optional<PortalStreamInfo> PortalScreenCast::start(bool showCursor, int chooserTimeoutMs, PortalFailure* failure) {
    PortalFailure ignored;
    if (!failure) failure = &ignored;
    *failure = {};
    // Any earlier session is closed first; one object holds at most one session.
    close();
    auto info = open(showCursor, chooserTimeoutMs, *failure);
    bool cancelled = false;
    {
        std::lock_guard lock(pending_->mutex);
        cancelled = pending_->cancelled;
    }
    // cancel() came while the remote was being opened. The fd is closed here because the caller
    // never receives it.
    if (info && cancelled) {
        // Stopped while the remote was opened: nothing of it is used.
        ::close(info->pipeWireFd);
        info.reset();
        failure->stopped = true;
        failure->text = "the start was stopped";
    }
    // On any failure this also closes a session that CreateSession made, along with its watch.
    if (!info) close();
    return info;
}

void PortalScreenCast::cancel() {
    QString request, session;
    {
        std::lock_guard lock(pending_->mutex);
        // A second cancel() does nothing: the first one already closed what was pending.
        if (pending_->cancelled) return;
        pending_->cancelled = true;
        request = pending_->request;
        session = pending_->session;
    }
    // With nothing pending the flag alone ends the start, at request()'s next check.
    if (request.isEmpty() && session.isEmpty()) return;
    spdlog::info("[Recorder] The start was stopped: the desktop's screen sharing {} closed",
                 request.isEmpty() ? "session is" : "request and session are");
    if (!request.isEmpty()) sendClose(request, kRequest);
    if (!session.isEmpty()) sendClose(session, kSession);
}

std::optional<PortalStreamInfo> PortalScreenCast::open(bool showCursor, int chooserTimeoutMs, PortalFailure& failure) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        failure.text = "no session bus";
        return std::nullopt;
    }
    // Both default to 0 when the property is unreadable: no persist mode and no cursor mode are
    // then asked for.
    const unsigned version = property(bus, QStringLiteral("version")).toUInt();
    const unsigned cursorModes = property(bus, QStringLiteral("AvailableCursorModes")).toUInt();

    // 1. The session, watched from now on: the desktop may close it.
    QVariantMap createOptions{{QStringLiteral("session_handle_token"), newToken()}};
    auto created = request(bus, QStringLiteral("CreateSession"), "make a screen sharing session", {}, createOptions,
                           kCallTimeoutMs, *pending_, failure);
    if (!created) return std::nullopt;
    const QVariant handleValue = created->value(QStringLiteral("session_handle"));
    // Read either as an object path or as a plain string; an empty result counts as no session.
    sessionHandle_ = (handleValue.canConvert<QDBusObjectPath>() ? handleValue.value<QDBusObjectPath>().path()
                                                                : handleValue.toString())
                         .toStdString();
    if (sessionHandle_.empty()) {
        failure.text = "the desktop portal made no session";
        return std::nullopt;
    }
    {
        std::lock_guard lock(pending_->mutex);
        // From here on cancel() also closes the session.
        pending_->session = QString::fromStdString(sessionHandle_);
    }
    // A fresh flag for each session, so a close of the earlier one does not carry over.
    closed_ = std::make_shared<std::atomic<bool>>(false);
    closedWatch_ = std::make_unique<SessionClosedWatch>(QString::fromStdString(sessionHandle_), closed_);
    const QDBusObjectPath session(QString::fromStdString(sessionHandle_));

    // 2. One monitor; the cursor in the pictures when wanted and offered.
    QVariantMap select{{QStringLiteral("types"), QVariant::fromValue(kMonitor)}, {QStringLiteral("multiple"), false}};
    // Asked for only when offered; otherwise the portal's default cursor mode applies.
    const unsigned cursor = showCursor ? kCursorEmbedded : kCursorHidden;
    if (cursorModes & cursor) select.insert(QStringLiteral("cursor_mode"), QVariant::fromValue(cursor));
    // persist_mode and restore_token exist only from portal version 4.
    if (version >= 4) {
        select.insert(QStringLiteral("persist_mode"), QVariant::fromValue(kPersistUntilRevoked));
        const std::string token = readToken();
        if (!token.empty()) select.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
    }
    if (!request(bus, QStringLiteral("SelectSources"), "choose the screen to share", {QVariant::fromValue(session)},
                 select, kCallTimeoutMs, *pending_, failure))
        return std::nullopt;

    // 3. Start: the desktop may ask the user which screen to share.
    const auto asked = std::chrono::steady_clock::now();
    // The empty string is the parent window; the timeout is the caller's because the user may take
    // long in the chooser.
    auto started = request(bus, QStringLiteral("Start"), "start sharing the screen",
                           {QVariant::fromValue(session), QString()}, {}, chooserTimeoutMs, *pending_, failure);
    // Measured whether Start succeeded or not.
    failure.startAnsweredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!started) {
        // wlroots' portal fails every start when it has no program to let the
        // user choose a screen with (and none is configured).
        if (!failure.cancelled && backendRuns(bus, "org.freedesktop.impl.portal.desktop.wlr"))
            failure.text +=
                ". xdg-desktop-portal-wlr needs a program to choose the screen with (slurp, wofi or bemenu), or "
                "chooser_type=none and output_name in its configuration";
        return std::nullopt;
    }
    const auto stream = firstStream(started->value(QStringLiteral("streams")));
    if (!stream) {
        failure.text = "the desktop portal shared no screen";
        return std::nullopt;
    }
    // Each Start's token replaces the one kept before, written atomically so an interrupted write
    // leaves the old file whole.
    const QString newRestoreToken = started->value(QStringLiteral("restore_token")).toString();
    if (!newRestoreToken.isEmpty()) {
        folders::makePrivateDirectory(restoreTokenFile().parent_path());
        std::string werr;
        if (!writeFileAtomically(restoreTokenFile(), newRestoreToken.toStdString() + "\n", &werr))
            spdlog::warn("[Recorder] Cannot keep the screen sharing's restore token: {}", werr);
    }

    // 4. The PipeWire remote.
    QDBusMessage openRemote =
        QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    openRemote << QVariant::fromValue(session) << QVariantMap{};
    const QDBusMessage reply = bus.call(openRemote, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        failure.text = "the desktop portal opened no PipeWire remote: " + reply.errorMessage().toStdString();
        return std::nullopt;
    }
    const auto fd = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) {
        failure.text = "the desktop portal's PipeWire remote is not valid";
        return std::nullopt;
    }
    PortalStreamInfo info;
    // Duplicated at fd 3 or above with close-on-exec, because the descriptor object closes its own
    // copy when it goes out of scope.
    info.pipeWireFd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    info.node = stream->node;
    info.width = stream->width;
    info.height = stream->height;
    info.position = stream->position;
    // Checked only after the fields are filled; on failure the filled info is dropped.
    if (info.pipeWireFd < 0) {
        failure.text = "cannot keep the PipeWire remote";
        return std::nullopt;
    }
    spdlog::info("[Recorder] Screen sharing started: PipeWire node {}, {}x{} at {} (portal version {})", info.node,
                 info.width, info.height,
                 info.position ? fmt::format("{},{}", info.position->first, info.position->second)
                               : std::string("an unknown place"),
                 version);
    return info;
}

void PortalScreenCast::close() {
    // Our own close is not the desktop's.
    closedWatch_.reset();
    {
        std::lock_guard lock(pending_->mutex);
        pending_->session.clear();
    }
    // No session was made, or close() already ran: nothing to send.
    if (sessionHandle_.empty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage closing = QDBusMessage::createMethodCall(kService, QString::fromStdString(sessionHandle_), kSession,
                                                          QStringLiteral("Close"));
    // Blocks, unlike sendClose(), so the session is gone before a new start() creates the next
    // one.
    bus.call(closing, QDBus::Block, kCallTimeoutMs);
    sessionHandle_.clear();
}

}  // namespace pm::capture_detail

#include "portal_screencast.moc"

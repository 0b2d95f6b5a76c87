// A stand-in for the desktop portal's ScreenCast interface on the test
// session bus, for desktops whose real portal cannot share a screen (a
// headless compositor without a GPU). It offers a PipeWire video source of
// its own, a "screen" of 1920x1080 whose colour changes every second (red,
// green, blue, again), and answers CreateSession, SelectSources, Start and
// OpenPipeWireRemote as a portal does, with a restore token. Each call is
// written to standard output as one line ("SelectSources restore_token=..."),
// so a test can see what the client asked.
//
//   pm_fake_screencast_portal      (needs $XDG_RUNTIME_DIR/pipewire-0 and a session bus)
//   pm_fake_screencast_portal --no-screen --slow-ms N
//       a portal that only answers what it offers, N ms late (a portal
//       that is slow to start), with no PipeWire screen
//
// With PM_FAKE_SCREEN_HOLD=FILE in its environment the screen sends no
// picture until FILE exists (a portal whose first picture waits for the
// screen to change). With PM_FAKE_SCREEN_CLOSE=FILE, once FILE exists the
// portal ends the share as GNOME does when its user stops it from the top
// bar: the screen's stream stops sending, and each session gets its Closed
// signal. With PM_FAKE_SCREEN_PAUSE=FILE, once FILE exists the screen's
// stream stands paused for good and no Closed signal comes (a share the
// desktop pauses and never resumes). PM_FAKE_SCREEN_START=cancel answers
// every Start "cancelled" at once, as a portal without its dialogs does (no
// dialog was ever shown); =cancel:N the same N ms later, as the user's Cancel
// in a dialog; =share:N shares N ms later, as the user's Share in a dialog;
// =fail as a portal that cannot share (as
// xdg-desktop-portal-wlr without a chooser program). With
// PM_FAKE_SCREEN_HOLD=FILE and no such FILE, the share starts and never sends
// a picture (as a desktop whose compositor cannot give the portal its screen).
// PM_FAKE_SCREEN_PLACE=X,Y says the shared screen is a monitor of 1920x1080
// whose top-left corner is at (X, Y) of the desktop (the second of two
// monitors side by side: 1920,0), as GNOME's portal says it.
//
// Requests and sessions are objects of their own with Close, as the
// portal's: a closed request answers nothing any more (its dialog is gone),
// and "Request.Close" or "Session.Close" is written.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kStride = kWidth * 4;
// BGRx bytes of the colours, one second each.
constexpr unsigned char kColours[3][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}};

struct Source {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    spa_hook hook{};
    pw_stream_events events{};
    std::atomic<std::uint32_t> node{SPA_ID_INVALID};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
Source source;

void onProcess(void*) {
    pw_buffer* b = pw_stream_dequeue_buffer(source.stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.maxsize >= static_cast<std::uint32_t>(kStride * kHeight)) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - source.start)
                .count();
        const unsigned char* c = kColours[(ms / 1000) % 3];
        auto* p = static_cast<unsigned char*>(d.data);
        for (int i = 0; i < kWidth; ++i) std::memcpy(p + i * 4, c, 4);
        for (int y = 1; y < kHeight; ++y) std::memcpy(p + y * kStride, p, kStride);
        d.chunk->offset = 0;
        d.chunk->size = kStride * kHeight;
        d.chunk->stride = kStride;
    }
    pw_stream_queue_buffer(source.stream, b);
}

std::atomic<bool> screenEnded{false};

void onTimeout(void*, std::uint64_t) {
    static const char* hold = std::getenv("PM_FAKE_SCREEN_HOLD");
    if (hold && ::access(hold, F_OK) != 0) return;
    if (screenEnded) return;
    pw_stream_trigger_process(source.stream);
}

void onState(void*, pw_stream_state, pw_stream_state state, const char* error) {
    std::fprintf(stderr, "fake screen: %s %s\n", pw_stream_state_as_string(state), error ? error : "");
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
        source.node = pw_stream_get_node_id(source.stream);
    timespec first{0, 1}, every{0, 33333333};
    pw_loop_update_timer(pw_thread_loop_get_loop(source.loop), source.timer,
                         state == PW_STREAM_STATE_STREAMING ? &first : nullptr,
                         state == PW_STREAM_STATE_STREAMING ? &every : nullptr, false);
}

void onParamChanged(void*, std::uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    std::uint8_t buffer[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_pod_frame f{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_int(&b, 4);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(&b, 1);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(&b, kStride * kHeight);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(&b, kStride);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    {
        spa_pod_frame choice{};
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
        spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
        spa_pod_builder_pop(&b, &choice);
    }
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    pw_stream_update_params(source.stream, params, 1);
}

bool startSource() {
    pw_init(nullptr, nullptr);
    source.loop = pw_thread_loop_new("fake-screen", nullptr);
    pw_thread_loop_lock(source.loop);
    source.events.version = PW_VERSION_STREAM_EVENTS;
    source.events.process = &onProcess;
    source.events.state_changed = &onState;
    source.events.param_changed = &onParamChanged;
    source.stream =
        pw_stream_new_simple(pw_thread_loop_get_loop(source.loop), "fake-screen",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr), &source.events, nullptr);
    source.timer = pw_loop_add_timer(pw_thread_loop_get_loop(source.loop), &onTimeout, nullptr);
    std::uint8_t buffer[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    spa_pod_frame f{};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, kWidth, kHeight);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 30, 1);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    const int rc =
        pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(source.loop);
    if (rc < 0) return false;
    pw_thread_loop_start(source.loop);
    return true;
}

// A new connection to the PipeWire daemon, as the portal's remote.
int connectPipeWire() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir) return -1;
    const std::string path = std::string(dir) + "/pipewire-0";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

struct StreamEntry {
    uint node = 0;
    QVariantMap props;
};

// A stream's "position" or "size" ((ii)).
struct IntPair {
    int a = 0, b = 0;
};

}  // namespace

Q_DECLARE_METATYPE(StreamEntry)
Q_DECLARE_METATYPE(IntPair)

QDBusArgument& operator<<(QDBusArgument& arg, const IntPair& p) {
    arg.beginStructure();
    arg << p.a << p.b;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, IntPair& p) {
    arg.beginStructure();
    arg >> p.a >> p.b;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& a, const StreamEntry& e) {
    a.beginStructure();
    a << e.node << e.props;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, StreamEntry& e) {
    a.beginStructure();
    a >> e.node >> e.props;
    a.endStructure();
    return a;
}

// A request awaiting its answer (the dialog while it is open), or a session.
class FakeHandle : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    FakeHandle(QString path, QString said) : path_(std::move(path)), said_(std::move(said)) {
        QDBusConnection::sessionBus().registerObject(path_, this, QDBusConnection::ExportAllSlots);
    }
    ~FakeHandle() override { QDBusConnection::sessionBus().unregisterObject(path_); }
public slots:
    void Close() {
        say(said_);
        deleteLater();
    }

private:
    QString path_, said_;
};

// The session's own interface (its Close the same).
class FakeSession : public FakeHandle {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public:
    explicit FakeSession(QString path) : FakeHandle(std::move(path), QStringLiteral("Session.Close")) {}
};

class FakeScreenCast : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint version READ version)
    Q_PROPERTY(uint AvailableSourceTypes READ sourceTypes)
    Q_PROPERTY(uint AvailableCursorModes READ cursorModes)
public:
    explicit FakeScreenCast(int slowMs) : slowMs_(slowMs) {}
    uint version() const { return 4; }
    uint sourceTypes() const {
        if (slowMs_ > 0) ::usleep(static_cast<useconds_t>(slowMs_) * 1000);
        return 1;
    }
    uint cursorModes() const { return 3; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& msg) {
        const QString session =
            QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                .arg(senderPart(msg), options.value(QStringLiteral("session_handle_token")).toString());
        sessions_ << session;
        new FakeSession(session);
        say(QStringLiteral("CreateSession"));
        return respond(msg, options, {{QStringLiteral("session_handle"), session}});
    }
    QDBusObjectPath SelectSources(const QDBusObjectPath&, const QVariantMap& options, const QDBusMessage& msg) {
        say(QStringLiteral("SelectSources types=%1 cursor_mode=%2 persist_mode=%3 restore_token=%4")
                .arg(options.value(QStringLiteral("types")).toUInt())
                .arg(options.value(QStringLiteral("cursor_mode")).toUInt())
                .arg(options.value(QStringLiteral("persist_mode")).toUInt())
                .arg(options.value(QStringLiteral("restore_token")).toString()));
        return respond(msg, options, {});
    }
    QDBusObjectPath Start(const QDBusObjectPath&, const QString&, const QVariantMap& options, const QDBusMessage& msg) {
        say(QStringLiteral("Start"));
        const QByteArray answer = qgetenv("PM_FAKE_SCREEN_START");
        if (answer == "cancel") return respond(msg, options, {}, 1);
        if (answer.startsWith("cancel:")) return respond(msg, options, {}, 1, answer.mid(7).toInt());
        if (answer == "fail") return respond(msg, options, {}, 2);
        const int shareAfterMs = answer.startsWith("share:") ? answer.mid(6).toInt() : 0;
        StreamEntry e;
        e.node = source.node;
        e.props.insert(QStringLiteral("source_type"), 1u);
        if (const QByteArray place = qgetenv("PM_FAKE_SCREEN_PLACE"); !place.isEmpty()) {
            const QList<QByteArray> xy = place.split(',');
            e.props.insert(QStringLiteral("position"),
                           QVariant::fromValue(IntPair{xy.value(0).toInt(), xy.value(1).toInt()}));
            e.props.insert(QStringLiteral("size"), QVariant::fromValue(IntPair{kWidth, kHeight}));
        }
        QList<StreamEntry> streams{e};
        return respond(msg, options,
                       {{QStringLiteral("streams"), QVariant::fromValue(streams)},
                        {QStringLiteral("restore_token"), QStringLiteral("fake-restore-%1").arg(++starts_)}},
                       0, shareAfterMs);
    }
    QDBusUnixFileDescriptor OpenPipeWireRemote(const QDBusObjectPath&, const QVariantMap&) {
        say(QStringLiteral("OpenPipeWireRemote"));
        const int fd = connectPipeWire();
        QDBusUnixFileDescriptor out(fd);
        if (fd >= 0) ::close(fd);  // the descriptor object keeps its own copy
        return out;
    }

private:
    static QString senderPart(const QDBusMessage& msg) {
        QString s = msg.service().mid(1);
        s.replace(QLatin1Char('.'), QLatin1Char('_'));
        return s;
    }
    // The request's handle now, its Response once the reply is out, unless
    // the request was closed by then.
    QDBusObjectPath respond(const QDBusMessage& msg, const QVariantMap& options, const QVariantMap& results,
                            uint code = 0, int afterMs = 0) {
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(senderPart(msg), options.value(QStringLiteral("handle_token")).toString());
        auto* request = new FakeHandle(path, QStringLiteral("Request.Close"));
        QTimer::singleShot(afterMs, request, [request, path, results, code] {
            QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                             QStringLiteral("Response"));
            signal << code << results;
            QDBusConnection::sessionBus().send(signal);
            request->deleteLater();
        });
        return QDBusObjectPath(path);
    }
    int starts_ = 0;
    int slowMs_ = 0;

public:
    QStringList sessions_;
    // The share ends as GNOME's top bar ends it: no more pictures, and each
    // session closed.
    void endShare() {
        screenEnded = true;
        pw_thread_loop_lock(source.loop);
        pw_stream_set_active(source.stream, false);
        pw_thread_loop_unlock(source.loop);
        for (const QString& session : sessions_) {
            QDBusMessage closed = QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                                             QStringLiteral("Closed"));
            closed << QVariantMap{};
            QDBusConnection::sessionBus().send(closed);
        }
        say(QStringLiteral("Closed"));
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<StreamEntry>();
    qDBusRegisterMetaType<QList<StreamEntry>>();
    qDBusRegisterMetaType<IntPair>();
    const QStringList args = QCoreApplication::arguments();
    const bool screen = !args.contains(QStringLiteral("--no-screen"));
    const int slow = args.indexOf(QStringLiteral("--slow-ms"));
    const int slowMs = slow > 0 && slow + 1 < args.size() ? args.at(slow + 1).toInt() : 0;
    if (screen && !startSource()) {
        std::fprintf(stderr, "fake portal: no PipeWire stream\n");
        return 1;
    }
    // The portal answers once the screen's node exists.
    for (int i = 0; screen && i < 100 && source.node == SPA_ID_INVALID; ++i) ::usleep(50000);
    if (screen && source.node == SPA_ID_INVALID) {
        std::fprintf(stderr, "fake portal: the screen's node did not come\n");
        return 1;
    }
    FakeScreenCast cast(slowMs);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &cast,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake portal: cannot take the portal's name\n");
        return 1;
    }
    say(QStringLiteral("ready node=%1").arg(source.node.load()));
    QTimer pauseWatch;
    if (const char* pause = std::getenv("PM_FAKE_SCREEN_PAUSE"); pause && screen) {
        QObject::connect(&pauseWatch, &QTimer::timeout, &cast, [&pauseWatch, file = std::string(pause)] {
            if (::access(file.c_str(), F_OK) != 0) return;
            pauseWatch.stop();
            screenEnded = true;
            pw_thread_loop_lock(source.loop);
            pw_stream_set_active(source.stream, false);
            pw_thread_loop_unlock(source.loop);
            say(QStringLiteral("Paused"));
        });
        pauseWatch.start(50);
    }
    QTimer closeWatch;
    if (const char* close = std::getenv("PM_FAKE_SCREEN_CLOSE"); close && screen) {
        QObject::connect(&closeWatch, &QTimer::timeout, &cast, [&cast, &closeWatch, file = std::string(close)] {
            if (::access(file.c_str(), F_OK) != 0) return;
            closeWatch.stop();
            cast.endShare();
        });
        closeWatch.start(50);
    }
    return app.exec();
}

#include "fake_screencast_portal.moc"

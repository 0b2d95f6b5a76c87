// Shows the interface kit's gallery. With --screenshot FILE it saves a
// picture of the window and quits; with --camera-settings it also opens the
// camera settings window (try it with PELMAROT_TEST_DEVICES=1); with
// --desktop-controller it also shows the desktop controller, going through its
// five layouts every two seconds (with --screenshot FILE it saves a picture of
// each layout as FILE-<layout>.png, after the gallery's, and quits).
#include <QApplication>
#include <QTimer>

#include <QFileInfo>

#include <memory>
#include <vector>

#include "app/camera/camera_settings.h"
#include "app/desktop/desktop_controller.h"
#include "app/status/status_fakes.h"
#include "app/user_preference.h"
#include "gallery/kit_gallery.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/folders.h"
#include "platform/notifications.h"
#include "recording/fake_recording_control.h"
#include "uikit/kit.h"
#include "uikit/test_window_stack.h"

namespace {

// The gallery shows the pieces as a signed-in user sees them.
class SignedIn final : public pm::AccountState {
public:
    bool isSignedIn() const override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    pm::loadUikitFonts();
    pm::KitGallery gallery;
    gallery.show();
    const QStringList args = app.arguments();
    // The camera window's devices: this computer's.
    const auto deviceLayer = pm::devices::makeSystemDeviceBackend(pm::globalQueue());
    // The user's settings, as the program reads them, and the notification
    // centre their changes and the camera window's choices are posted in, as
    // main hands them.
    pm::UserDefaults defaults(pm::folders::configDirectory() / "defaults.json");
    const auto center = pm::NotificationCenter::make();
    pm::UserPreference preferences(defaults, *center);
    std::unique_ptr<pm::CameraSettings> cameraSettings;
    if (args.contains(QStringLiteral("--camera-settings"))) {
        cameraSettings = std::make_unique<pm::CameraSettings>(*deviceLayer, pm::test::windowStack(),
                                                              pm::test::windowSystem(), defaults, *center);
        cameraSettings->show();
        cameraSettings->setupCamera();
    }
    const int at = int(args.indexOf(QStringLiteral("--screenshot")));
    std::unique_ptr<pm::DesktopController> desktop;
    std::shared_ptr<pm::DesktopViewModel> desktopModel;
    if (args.contains(QStringLiteral("--desktop-controller"))) {
        // Signed in and idle, on a notification centre of its own.
        pm::StatusViewModel::Environment env;
        env.recording = &pm::test::idleRecording();
        env.account = std::make_shared<SignedIn>();
        env.devices = std::make_shared<pm::test::FakeStatusDevices>();  // granted; no device list to read
        env.center = center;
        env.preferences = &preferences;
        env.clock = &pm::systemClock();  // the program's clock, as main hands it
        desktopModel = pm::DesktopViewModel::make(std::move(env), nullptr);
        desktop = std::make_unique<pm::DesktopController>(pm::test::windowStack());
        desktop->setViewModel(desktopModel);
        using T = pm::LargeControllerType;
        static const std::vector<pm::DesktopControllerMode> modes = {
            pm::DesktopControllerMode::large(T::OnlyRecord), pm::DesktopControllerMode::large(T::RecordClosed),
            pm::DesktopControllerMode::large(T::AnnotationClosed), pm::DesktopControllerMode::large(T::AllOpen),
            pm::DesktopControllerMode::compact()};
        desktop->showController(2, modes.front());
        auto* timer = new QTimer(&gallery);
        const QString base = at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
        auto next = std::make_shared<std::size_t>(0);
        QObject::connect(timer, &QTimer::timeout, &gallery, [&desktop, timer, base, next] {
            // The layout shown so far is pictured, then the next one shown.
            if (!base.isEmpty()) {
                const QFileInfo file(base);
                const QString name = file.path() + QLatin1Char('/') + file.completeBaseName() + QLatin1Char('-') +
                                     QString::fromStdString(modes[*next].name()) + QStringLiteral(".png");
                desktop->window()->grab().save(name);
                if (*next + 1 == modes.size()) {
                    timer->stop();
                    return;
                }
            }
            *next = (*next + 1) % modes.size();
            desktop->showController(2, modes[*next]);
        });
        timer->start(base.isEmpty() ? 2000 : 700);
    }
    if (at >= 0 && at + 1 < args.size() && desktop) {
        // The gallery's own picture first; the layouts' pictures follow, then it quits.
        const QString file = args.at(at + 1);
        QTimer::singleShot(500, &gallery, [&gallery, file] { gallery.grab().save(file); });
        QTimer::singleShot(700 * 6 + 500, &gallery, [] { QApplication::quit(); });
    } else if (at >= 0 && at + 1 < args.size()) {
        const QString file = args.at(at + 1);
        QTimer::singleShot(500, &gallery, [&gallery, file] {
            gallery.grab().save(file);
            QApplication::quit();
        });
    }
    return app.exec();
}

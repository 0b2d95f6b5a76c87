// Shows the interface kit's gallery. With --screenshot FILE it saves a
// picture of the window and quits; with --camera-settings it also opens the
// camera settings window (try it with PELMAROT_TEST_DEVICES=1).
#include <QApplication>
#include <QTimer>

#include <memory>

#include "app/camera/camera_settings.h"
#include "gallery/kit_gallery.h"
#include "uikit/kit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    pm::loadUikitFonts();
    pm::KitGallery gallery;
    gallery.show();
    const QStringList args = app.arguments();
    std::unique_ptr<pm::CameraSettings> cameraSettings;
    if (args.contains(QStringLiteral("--camera-settings"))) {
        cameraSettings = std::make_unique<pm::CameraSettings>();
        cameraSettings->show();
        cameraSettings->setupCamera();
    }
    const int at = int(args.indexOf(QStringLiteral("--screenshot")));
    if (at >= 0 && at + 1 < args.size()) {
        const QString file = args.at(at + 1);
        QTimer::singleShot(500, &gallery, [&gallery, file] {
            gallery.grab().save(file);
            QApplication::quit();
        });
    }
    return app.exec();
}

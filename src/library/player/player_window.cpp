/*
 * Builds the studio window and its pieces: a window that closes only when allowed, a controller
 * that joins that window, a queue player over the clips and the studio view, and factories for the
 * studio's frame reader and services. The controller passes the studio's close request to closeNow
 * and routes the user's close to the studio's warning, so the studio decides every close. present
 * sizes and shows the window, and loadVideos hands new clips to the studio. The file ends with a
 * widget that previews one recorded clip in its own queue player.
 */
#include "library/player/player_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <cstdio>

#include "backend/licensing_manager.h"
#include "library/media_library.h"
#include "library/thumbnail_generator.h"
#include "library/player/video_queue_player.h"
#include "support/export_location.h"

namespace pm {

PlayerWindow::PlayerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

void PlayerWindow::keyPressEvent(QKeyEvent* e) {
    QWidget::keyPressEvent(e);
    const bool tab = e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab;
    // The time goes to the counter as seconds since the epoch, with milliseconds as the fraction.
    // Keys other than Tab and Backtab are still reported, with false.
    if (keystrokes_.keyPressed(tab, QDateTime::currentMSecsSinceEpoch() / 1000.0))
        std::printf("Debug keystroke events detected!\n");
}

void PlayerWindow::closeNow() {
    // closeEvent accepts while the flag is set, so this close skips windowShouldClose. The flag is
    // cleared again once close() returns.
    closing_ = true;
    close();
    closing_ = false;
}

void PlayerWindow::closeEvent(QCloseEvent* e) {
    // With no windowShouldClose set, the close is accepted. The controller's callback always
    // returns false, so a close by the user only shows the studio's warning.
    if (!closing_ && windowShouldClose && !windowShouldClose()) {
        e->ignore();
        return;
    }
    e->accept();
}

void PlayerWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // This runs on every hide, not only on a close.
    if (windowWillClose) windowWillClose();
}

StudioWindowController::StudioWindowController(std::vector<VideoClipPtr> videoClips, StudioServices services) {
    // The player gets a copy of the clip list here, because the list is moved into the studio
    // further down.
    player_ = std::make_shared<VideoQueuePlayerViewController>(videoClips);
    window_ = std::make_unique<PlayerWindow>();
    window_->setMinimumSize(960, 600);
    if (const QScreen* s = QGuiApplication::primaryScreen()) window_->setGeometry(s->availableGeometry());
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The studio is a child of the window, so it is destroyed with the window.
    studio_ = new StudioViewController(std::move(videoClips), player_, std::move(services), window_.get());
    layout->addWidget(studio_);
    // Both callbacks capture the controller, which owns the window, so they cannot be called after
    // the controller is destroyed.
    studio_->closeWindow = [this] { window_->closeNow(); };
    studio_->trimmerView()->assetPreview()->setFrameReader(libraryStripFrameReader());
    window_->windowShouldClose = [this] {
        studio_->showCloseWarning();
        return false;
    };
}

StudioWindowController::~StudioWindowController() {
    // Cleared first so that hiding the window while it is destroyed calls nothing.
    window_->windowWillClose = nullptr;
    window_.reset();  // the studio goes with its window, before the player
}

void StudioWindowController::loadVideos(const std::vector<VideoClipPtr>& clips, int mode) {
    // An unknown mode value falls back to afterRecording.
    studio_->loadVideos(clips, studioModeFromRaw(mode).value_or(StudioMode::afterRecording));
}

void StudioWindowController::present(std::function<void()> didInitiateExport) {
    studio_->didInitiateExport = std::move(didInitiateExport);
    // Read before show(), so a window that was already on screen keeps its place and only a hidden
    // one is centred.
    const bool wasVisible = window_->isVisible();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize size = studio_->contentSize(avail.height());
    // Only the width is capped by the screen, and the height comes from the studio. Example:
    // available area 1920×1040 and content 2100×1040 give 1920×1040.
    window_->resize(std::min(size.width(), avail.width()), size.height());
    if (!wasVisible) window_->move(avail.center() - window_->rect().center());
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void StudioWindowController::close() { window_->closeNow(); }

StripFrameReader libraryStripFrameReader() {
    return [](const std::filesystem::path& movie, double seconds, QSize maxSize) -> std::optional<QImage> {
        auto image = readFrame(movie, seconds);
        if (!image || image->isNull()) return std::nullopt;
        // Missing or null frames give no thumbnail. Scaling keeps the aspect: a 1920×1080 frame
        // asked into 160×160 comes out 160×90.
        return image->scaled(maxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    };
}

StudioServices applicationStudioServices() {
    StudioServices s;
    // Every service looks up the shared media library, licensing manager or export location when
    // it is called, not when the services are built.
    s.exportBusy = [] { return PelmarotMediaLibrary::shared().exportQueue()->isBusy(); };
    s.enqueueExport = [](std::vector<VideoClipPtr> clips, std::optional<ExportRange> range, std::filesystem::path file,
                         std::string name) {
        PelmarotMediaLibrary::shared().exportQueue()->enqueue(std::move(clips), std::move(range), std::move(file),
                                                              ShareService::Pelmarot, std::move(name), false);
    };
    s.exportFolder = [] { return ExportLocation::current(); };
    s.isSignedIn = [] { return LicensingManager::shared().isSignedIn(); };
    // The listener of the sign-in is the application's, set at start-up.
    s.signIn = [] { LicensingManager::shared().login(); };
    return s;
}

std::unique_ptr<StudioWindowController> VideoPlayer::makeStudioWindowController(
    std::vector<VideoClipPtr> videoClips, std::optional<StudioServices> services) {
    // Without services from the caller, the application's own are used.
    return std::make_unique<StudioWindowController>(std::move(videoClips),
                                                    services ? std::move(*services) : applicationStudioServices());
}

VideoPlayerViewController::VideoPlayerViewController(std::function<VideoClipPtr()> currentRecordVideo, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A missing callback counts the same as no clip, and leaves an empty widget with no player.
    const VideoClipPtr clip = currentRecordVideo ? currentRecordVideo() : nullptr;
    if (!clip) {
        std::printf("No Recorded file\n");
        return;
    }
    std::printf("Open Recorded file %s\n", clip->localPath().string().c_str());
    player_ = std::make_shared<VideoQueuePlayerViewController>(std::vector<VideoClipPtr>{clip});
    QWidget* v = player_->view();
    v->setParent(this);
    layout->addWidget(v);
}

VideoPlayerViewController::~VideoPlayerViewController() {
    // Detaches the picture view so that this widget's destruction does not delete it as a child.
    // The view stays with the queue player.
    if (player_ && player_->view()) player_->view()->setParent(nullptr);
}

}  // namespace pm

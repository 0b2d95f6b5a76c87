/*
 * Lists the capture devices in two pop-ups, stores the chosen ids in the defaults, posts a change
 * notice, and previews the chosen camera in a separate CameraView. The device picker is given its
 * own capture manager, apart from the one this window uses for listing and previewing, so the
 * window's preview session is its own. The window's close stops the recorder and the session;
 * destruction closes any session that is still open and hides the view.
 */
#include "app/camera/camera_settings.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/defaults.h"
#include "platform/notifications.h"
#include "support/log.h"
#include "support/preference_keys.h"
#include "support/util.h"
#include "uikit/window_level.h"

namespace pm {
namespace {

// Returns none when nothing is chosen (index -1, for example in an empty box) or when the item's
// data is not a string.
std::optional<std::string> selectedID(const QComboBox* box) {
    const QVariant data = box->currentData();
    if (box->currentIndex() < 0 || !data.isValid() || data.typeId() != QMetaType::QString) return std::nullopt;
    return data.toString().toStdString();
}

}  // namespace

CameraSettings::CameraSettings(devices::DeviceBackend& backend, WindowStack& stack, WindowSystem& windows,
                               UserDefaults& defaults, NotificationCenter& center, QWidget* parent)
    : QWidget(parent, Qt::Window),
      stack_(stack),
      defaults_(defaults),
      center_(center),
      devicePicker_(std::make_unique<DevicePicker>(std::make_shared<AVCaptureManager>(backend), defaults)),
      captureManager_(std::make_shared<AVCaptureManager>(backend)),
      cameraView_(std::make_unique<CameraView>(stack, windows)) {
    setWindowTitle(QStringLiteral("Camera Settings"));
    video_ = new QComboBox(this);
    mic_ = new QComboBox(this);
    recording_ = new QPushButton(QStringLiteral("Start"), this);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Camera"), video_);
    form->addRow(QStringLiteral("Microphone"), mic_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(status_);
    layout->addWidget(recording_);
    fill(video_, captureManager_->videoDeviceInfoList(), devicePicker_->cameraID());
    fill(mic_, captureManager_->audioDeviceInfoList(), devicePicker_->micID());
    // activated fires only when the user chooses an item, not when fill calls setCurrentIndex, so
    // filling never writes the defaults back.
    connect(video_, &QComboBox::activated, this, [this] { videoChanged(); });
    connect(mic_, &QComboBox::activated, this, [this] { micChanged(); });
    connect(recording_, &QPushButton::clicked, this, [this] { startRecording(); });
}

CameraSettings::~CameraSettings() {
    if (captureManager_->hasSession()) captureManager_->closeSession();
    cameraView_->hideCamera();
}

// A list that is not an array leaves the box empty, and records that are not objects are skipped.
// If no record matches selected, QComboBox keeps index 0, the first item added. If several records
// match, the last match wins.
void CameraSettings::fill(QComboBox* box, const DeviceList& list, const std::string& selected) {
    box->clear();
    if (!list.is_array()) return;
    for (const auto& record : list) {
        if (!record.is_object()) continue;
        const auto id = recordString(record, device_keys::kUniqueID);
        box->addItem(QString::fromStdString(recordString(record, device_keys::kLocalizedName)),
                     QString::fromStdString(id));
        if (id == selected) box->setCurrentIndex(box->count() - 1);
    }
}

void CameraSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Sets the level on every show, because the native window may have been recreated since the
    // last one.
    setWindowLevel(stack_, this, WindowLevel::statusBar);
}

void CameraSettings::videoChanged() {
    // Stores the choice first, then notifies listeners, then reopens the preview on the new
    // camera.
    Util::setString(defaults_, selectedID(video_), PreferenceKey::camera);
    center_.post(PreferenceNotification::CameraChanged);
    setupCamera();
}

void CameraSettings::micChanged() {
    Util::setString(defaults_, selectedID(mic_), PreferenceKey::mic);
    center_.post(PreferenceNotification::MicChanged);
}

void CameraSettings::setupCamera() {
    // With no cameras at all, this only hides the preview and leaves the status text as it is.
    if (captureManager_->videoDeviceInfoList().empty()) {
        cameraView_->hideCamera();
        return;
    }
    spdlog::info("[Camera Settings] adding camera");
    const auto id = selectedID(video_);
    // Short-circuits: with no id, nothing is opened. The preview counts as opened only if the
    // session opens, delivers frames and offers a preview layer.
    const bool opened = id && captureManager_->openSession(std::nullopt, id, std::nullopt) &&
                        captureManager_->isDelivering() && captureManager_->previewVideoLayer();
    if (!opened) {
        // Another session (the camera bubble) reads this camera: leave it be.
        if (captureManager_->hasSession()) captureManager_->closeSession();
        cameraView_->hideCamera();
        status_->setText(QStringLiteral("The camera is in use."));
        return;
    }
    // The window is shown before the layer is set and attached, because attachCaptureLayer does
    // nothing without a layer.
    status_->clear();
    cameraView_->showCamera();
    cameraView_->setCaptureLayer(captureManager_->previewVideoLayer());
    cameraView_->attachCaptureLayer();
}

void CameraSettings::startRecording() {
    if (recorder) {
        // With no microphone chosen, the recorder is not started, but the window still hides.
        if (auto id = selectedID(mic_)) recorder->startRecording(*id);
    }
    hide();
}

void CameraSettings::closeEvent(QCloseEvent* event) {
    // Teardown runs before QWidget accepts the close. It stops the recorder, then the session,
    // then the preview.
    if (recorder) recorder->stopRecording();
    if (captureManager_->hasSession()) captureManager_->closeSession();
    cameraView_->hideCamera();
    QWidget::closeEvent(event);
}

}  // namespace pm

#pragma once
// A small window for trying the camera: pop-ups choose the camera and the
// microphone, the chosen camera shows in a camera window of its own, and a
// button hands the chosen microphone to a recorder (none is set by default).
//
// Only one capture session can read a V4L2 camera. This window opens its own
// session and never touches another one: when the camera bubble already
// reads the camera, this window's open fails, and it shows no picture and
// says so, while the bubble goes on.
#include <QWidget>

#include <memory>
#include <string>

#include "app/camera/camera_window.h"
#include "recording/devices/device_picker.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace pm {

class UserDefaults;

// What the start button drives.
class CameraRecorderType {
public:
    virtual ~CameraRecorderType() = default;
    virtual void startRecording(const std::string& micID) = 0;
    virtual void stopRecording() = 0;
};

class NotificationCenter;
class WindowStack;
class WindowSystem;

class CameraSettings : public QWidget {
    Q_OBJECT
public:
    // Lists and opens the cameras and microphones of `backend`. The window
    // and its camera take their levels in `stack`, our windows' stack, on
    // `windows`, the window system. The chosen devices are stored in
    // `defaults`, which outlives it; a changed choice is posted in `center`,
    // the program's notification centre.
    CameraSettings(devices::DeviceBackend& backend, WindowStack& stack, WindowSystem& windows, UserDefaults& defaults,
                   NotificationCenter& center, QWidget* parent = nullptr);
    ~CameraSettings() override;

    QPushButton* recording() const { return recording_; }
    QComboBox* video() const { return video_; }
    QComboBox* mic() const { return mic_; }
    CameraView& cameraView() { return *cameraView_; }
    AVCaptureManager& captureManager() { return *captureManager_; }
    std::shared_ptr<CameraRecorderType> recorder;

    void videoChanged();
    void micChanged();
    void setupCamera();
    void startRecording();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void fill(QComboBox* box, const DeviceList& list, const std::string& selected);

    WindowStack& stack_;
    UserDefaults& defaults_;
    NotificationCenter& center_;
    QPushButton* recording_ = nullptr;
    QComboBox* video_ = nullptr;
    QComboBox* mic_ = nullptr;
    QLabel* status_ = nullptr;
    std::unique_ptr<DevicePicker> devicePicker_;
    std::shared_ptr<AVCaptureManager> captureManager_;
    std::unique_ptr<CameraView> cameraView_;
};

}  // namespace pm

#pragma once
// The floating desktop controller: the record button, the microphone and
// camera switches (the camera's drop-down offers the camera options), the
// resize button and the tappable logo, and the drawing toolbar (the shape
// tools, red, green, blue, the zoom lens and clear all; the tools' buttons
// are made from the list of drawing tools). It is the view of the desktop
// view model and the toolbar of the annotation view model. Its window is made
// on first use and then ordered in and out.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/desktop/desktop_controller_window.h"
#include "app/desktop/desktop_view_model.h"
#include "recording/annotation/annotation_toolbar.h"
#include "recording/annotation/annotation_tools.h"
#include "uikit/menu.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QTimer;

namespace pm {

class CustomButton;
class CustomDropdown;
class WindowStack;
class TappableView;

// The camera drop-down's menu name.
inline constexpr const char* kDesktopCameraOptionsMenu = "DesktopCameraOptions";

// The camera-option menu: five rows (mirrored, natural; circular, full
// screen, oval) on a dark rounded background, each marked when its
// identifier is among the selected ones.
class VideoOptionsView : public QWidget, public MenuContentState {
    Q_OBJECT
public:
    explicit VideoOptionsView(QWidget* parent = nullptr);

    QWidget* contentWidget() override { return this; }
    // Marks the rows whose tag is selected.
    void show() override;
    QRect containerFrameFor(const QPoint& anchor) override;
    // The same rule against an explicit visible area: (x - 10, y + 10 - height)
    // so that the menu rises from just below the point; when that does not
    // fit inside the area, its top edge goes to the point instead.
    static QRect frameFor(const QPoint& anchor, const QSize& size, const QRect& visibleFrame);

    // A row's button reports its row's tag; a sender outside a row, or a row
    // without a tag, does nothing.
    void tap(QObject* sender);

    QWidget* background() const { return background_; }
    // The tap target of the row tagged `tag` (tests).
    QAbstractButton* rowButton(const QString& tag) const;
    // Whether the row tagged `tag` shows its mark.
    bool isMarked(const QString& tag) const;

private:
    QWidget* background_ = nullptr;
};

class DesktopController : public QObject {
    Q_OBJECT
public:
    // Its window and device menus take their levels in `stack`, our
    // windows' stack.
    explicit DesktopController(WindowStack& stack);
    ~DesktopController() override;

    // Makes this controller the view model's view.
    void setViewModel(std::shared_ptr<DesktopViewModel> viewModel);
    std::shared_ptr<DesktopViewModel> viewModel() const { return viewModel_; }
    // Makes this controller the annotation view model's toolbar; none: the
    // drawing tools do nothing.
    void setAnnotationViewModel(std::shared_ptr<AnnotationViewModelType> annotationViewModel);
    std::shared_ptr<AnnotationViewModelType> annotationViewModel() const { return annotationViewModel_; }

    // The window, made (and its content wired and refreshed) on first use.
    DesktopControllerWindow* window();
    bool isWindowLoaded() const { return window_ != nullptr; }

    // Whether no tray shows the program's state (the popover is a window):
    // then the bar shows plainly that it records, and how to stop. None: a
    // tray shows it.
    std::function<bool()> withoutTray;
    // Shows the start-record error (the modal alert by default).
    std::function<void()> presentStartRecordError;
    // Tells why the screen cannot be recorded when Record is pressed (the
    // modal alert by default).
    std::function<void(const QString&)> presentCaptureProblem;

    // Outlets (made with the window).
    CustomDropdown* micButton() const { return micButton_; }
    CustomButton* recordButton() const { return recordButton_; }
    CustomDropdown* cameraButton() const { return cameraButton_; }
    CustomButton* resizeButton() const { return resizebutton_; }
    TappableView* tappablePelmarotView() const { return tappablePelmarotView_; }
    CustomButton* expandRecordButton() const { return expandRecord_; }
    CustomButton* expandAnnotationButton() const { return expandAnnotation_; }
    // The button of a drawing tool (one per tool of the list).
    CustomButton* toolButton(AnnotationType tool) const;
    CustomButton* redButton() const { return red_; }
    CustomButton* greenButton() const { return green_; }
    CustomButton* blueButton() const { return blue_; }
    QAbstractButton* clearAllButton() const { return clearAll_; }
    // Why drawing is not offered, in the tools' place (hidden where it is).
    QLabel* drawingProblemLabel() const { return drawingProblem_; }
    // Without a tray, while recording: the red mark, "Stop" and the elapsed
    // time; a click stops.
    QPushButton* recordingStopButton() const { return recordingStop_; }

    // A tray came or went: whether the bar shows, and its recording area,
    // follow at once.
    void trayChanged();

    // The desktop view model's calls.
    void showController(long long cameraFrame, DesktopControllerMode mode);
    void orderOut();
    void setCameraOptions(const std::vector<CameraOptions>& items, const std::vector<std::string>& selected);

    // The annotation view model's calls.
    void showSelected(AnnotationColor color);
    void showSelected(std::optional<AnnotationType> tool);
    void setClearAllEnabled(bool enabled);

public slots:
    void toggleRecord();
    void cameraStateChange();
    void micStateChange();
    void resize();
    void expandRecord();
    void expandAnnotation();
    // A tool's button: a shape tool is chosen, or deselected when it is the
    // current one; the lens is switched on at the pointer, or off.
    void toolTapped(AnnotationType tool);
    void red();
    void green();
    void blue();
    void clearAll();

private:
    class Bridge;
    enum class Shown { stopped, starting, recording };
    // The recording area follows the record button's state.
    void showRecordState(Shown shown);
    // Why drawing is not offered (empty: it is): said in the tools' place.
    void showDrawingProblem(const std::string& why);
    // The recording under way began that long ago: the elapsed time counts from then.
    void showRecordingFor(double elapsedSeconds);
    void updateRecordingText();
    void loadWindow();
    // The parts of the window loadWindow() makes, each in its place of `w`.
    void loadLogo(DesktopControllerWindow* w);
    QWidget* loadRecordPanel(DesktopControllerWindow* w);
    QWidget* loadDrawingPanel(DesktopControllerWindow* w);
    void loadRecordingMark(DesktopControllerWindow* w);
    void connectControls();
    void windowDidLoad();
    CustomButton* makeButton(QWidget* parent, const char* name, const QString& on, const QString& off);

    WindowStack& stack_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<DesktopViewModel> viewModel_;
    std::shared_ptr<AnnotationViewModelType> annotationViewModel_;
    QPointer<DesktopControllerWindow> window_;
    CustomDropdown* micButton_ = nullptr;
    CustomButton* recordButton_ = nullptr;
    CustomDropdown* cameraButton_ = nullptr;
    CustomButton* resizebutton_ = nullptr;
    TappableView* tappablePelmarotView_ = nullptr;
    CustomButton* expandRecord_ = nullptr;
    CustomButton* expandAnnotation_ = nullptr;
    // In the order of the tool list; empty until the window is made.
    std::vector<std::pair<AnnotationType, CustomButton*>> toolButtons_;
    CustomButton* red_ = nullptr;
    CustomButton* green_ = nullptr;
    CustomButton* blue_ = nullptr;
    QAbstractButton* clearAll_ = nullptr;
    QLabel* drawingProblem_ = nullptr;
    QPushButton* recordingStop_ = nullptr;
    QTimer* elapsedTick_ = nullptr;
    // When the recording now shown began (a steady clock's seconds).
    std::optional<double> recordingSince_;
    Shown shown_ = Shown::stopped;
};

}  // namespace pm

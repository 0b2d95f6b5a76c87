#pragma once
// The desktop controller's floating bar: a frameless, stay-on-top window at
// the lower-left corner of the first screen's available area that never
// takes the keyboard focus. From left to right it holds the logo, the record
// panel, the drawing panel and the resize button; each layout
// (DesktopControllerMode) gives the three areas their widths and shows some
// of the four panel elements. A change of layout on screen slides the widths
// over 0.3 s (ease-out) and cross-fades the elements; the first showing is
// not animated. The user drags it up and down along the left edge.
//
// Geometry is Qt's (origin top-left, y down): the bar's bottom-left corner is
// what the layouts share, so it is placed by its bottom edge.
#include <QPointer>
#include <QRect>

#include <memory>
#include <optional>

#include "app/desktop/desktop_controller_mode.h"
#include "uikit/windows.h"

class QVariantAnimation;
class QParallelAnimationGroup;

namespace pm {

// The window frame of a mode inside the first screen's available area:
// its bottom-left corner on the area's bottom-left corner.
QRect desktopControllerFrame(const DesktopControllerMode& mode, const QRect& visibleFrame);

class DesktopControllerWindow : public MovableWindow {
    Q_OBJECT
public:
    // The fixed part at the right end that holds the resize button.
    static constexpr int kResizeAreaWidth = 54;
    // The recording area's width while it shows.
    static constexpr int kRecordingAreaWidth = 132;
    // The duration of a change of layout, and of the elements' fade.
    static constexpr int kLayoutMilliseconds = 300;
    static constexpr int kFadeMilliseconds = 250;

    explicit DesktopControllerWindow(WindowSystem& windows, QWidget* parent = nullptr);
    ~DesktopControllerWindow() override;

    // Outlets (filled by the controller that builds the window's content).
    QPointer<QWidget> annotationView;         // the drawing panel
    QPointer<QWidget> recordView;             // the record panel
    QPointer<QWidget> expandRecord;           // expands the collapsed record panel
    QPointer<QWidget> expandAnnotation;       // expands the collapsed drawing panel
    QPointer<QWidget> annotationViewControl;  // the drawing tools
    QPointer<QWidget> recordViewControl;      // the record controls
    QPointer<QWidget> logo;                   // the logo area
    QPointer<QWidget> resizeArea;             // holds the resize button
    // Right of the logo, in every layout: where no tray shows the recording
    // state, the recording mark and Stop with the elapsed time (empty and
    // without width otherwise).
    QPointer<QWidget> recordingArea;

    // The layout currently applied (Compact until the first change).
    DesktopControllerMode mode = DesktopControllerMode::compact();
    bool frameRectFetched() const { return frameRectFetched_; }

    // Applies `mode`'s widths and elements; slid and faded when `animated`.
    void applyMode(bool animated);
    // The steps of applyMode, each its own.
    void updateLogoWidth(bool animated);
    void updateControlWidth(bool animated);
    void updateAnnotationWidth(bool animated);
    void updateControlVisibility(bool animated);
    // Whether a change of layout is still sliding or fading.
    bool isAnimating() const;
    // Shows or hides the recording area (the bar grows to the right).
    void setRecordingAreaShown(bool shown);
    bool recordingAreaShown() const { return recordingArea && recordingArea->minimumWidth() > 0; }

    // The first placement is the mode's frame, whatever is proposed; later
    // proposals are kept.
    QRect constrainFrameRect(const QRect& proposed);
    // The strip the bar moves in: the available area's left edge and height,
    // as wide as the mode's frame (so it only moves up and down).
    QRect boundingFrame() const override;
    QRect defaultFrame() const override;

    // The area widths now on screen (they follow the animation).
    int logoWidth() const;
    int controlViewWidth() const;
    int annotationViewWidth() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void slideWidth(QWidget* area, int to, bool animated);
    void fitWidth();

    bool frameRectFetched_ = false;
    std::optional<DesktopControllerMode> appliedMode_;
    QPointer<QParallelAnimationGroup> slide_;
    QPointer<QParallelAnimationGroup> fade_;
};

}  // namespace pm

#pragma once
// The timeline strip: where the recordings lie (merged segments on a track
// along the top edge), the cursor at the current time, its time label, and
// dragging the cursor to another moment.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "editor/timeline/timeline_model.h"

namespace pm {

class TimelineViewDelegate {
public:
    virtual ~TimelineViewDelegate() = default;
    virtual void timelineCursorDidMove(double time) = 0;
    virtual void timelineCursorDidBeginDragging(double time) = 0;
    virtual void timelineCursorDidEndDragging(double time) = 0;
};

class TimelineView;

// The cursor: a white line 40 high hanging from the top with a dot at its end.
// A press on it where another view takes presses first (a trimmer's handle
// under the line) goes to that view, with the drag that follows.
class CursorView : public QWidget {
    Q_OBJECT
public:
    explicit CursorView(TimelineView* timeline);
    static constexpr double originX = 4;
    static constexpr double lineHeight = 40;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void forward(QMouseEvent* e);
    TimelineView* timeline_;
    double pressX_ = 0;
    QPointer<QWidget> forwardTo_;  // the view the present press went to
};

class TimelineView : public QWidget {
    Q_OBJECT
public:
    explicit TimelineView(const std::vector<TimeRange>& clips, QWidget* parent = nullptr);

    void loadVideos(const std::vector<TimeRange>& clips);
    void setNewClips(const std::vector<TimeRange>& clips);
    double currentTime() const { return currentTime_; }
    // Every assignment places the cursor.
    void setCurrentTime(double t);
    void updateCursor();
    void setDelegate(TimelineViewDelegate* d) { delegate_ = d; }

    const TimelineModel& model() const { return model_; }
    const std::vector<TimeRange>& clips() const { return clips_; }
    double cursorX() const { return cursorX_; }
    CursorView* cursorView() const { return cursor_; }
    // The view that takes a press at a point of this view ahead of the
    // cursor, or null (the cursor's own). The studio's trimmer takes presses
    // on its handles: at the start the cursor lies on the left one, and the
    // first drag there trims.
    std::function<QWidget*(QPoint)> pressTakenBy;

    enum class PanState { began, changed, ended };
    // A drag of the cursor: the horizontal translation since it began.
    void handlePan(PanState state, double translation);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void placeCursor(double x);
    TimelineModel model_;
    std::vector<TimeRange> clips_;
    CursorView* cursor_ = nullptr;
    TimelineViewDelegate* delegate_ = nullptr;
    double currentTime_ = 0;
    double cursorX_ = 0;
    double cursorOffsetXOnDraggingBegan_ = 0;
};

}  // namespace pm

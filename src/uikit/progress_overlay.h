#pragma once
// A dimming overlay with a spinning indicator that a screen lays over its
// whole window while a request runs, blocking mouse and keyboard input.
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "platform/clock.h"

namespace pm {

class ActivityIndicator;
class EventIgnorableViewType;

// The overlay's controller. The screen keeps it; its view is laid into the
// covered window while it shows.
class Progress : public QObject {
    Q_OBJECT
public:
    // The delay between complete() and the overlay going away, in seconds.
    static constexpr double kCompleteDelay = 0.1;

    explicit Progress(TimerFactory& timers);
    // A shown overlay gives the screen its input back as it goes.
    ~Progress() override;

    // Covers `window` (when not shown yet): switches `ignoring`'s input off,
    // takes the keyboard focus into a hidden field and starts the spinner.
    // In every case hides `count` and `progressText`.
    void start(EventIgnorableViewType* ignoring, QWidget* window);
    // While shown: writes "100%" into `count` (still hidden), then stops
    // 0.1 s later.
    void complete();
    // While shown: input back on, overlay removed, spinner stopped.
    void stop();
    bool isShown() const { return view_ && view_->parentWidget() != nullptr; }

    // The dimming view (40 % black) and its parts.
    QWidget* view() const { return view_.data(); }
    QLabel* count() const { return count_; }
    QLineEdit* hiddenKeyResponder() const { return hiddenKeyResponder_; }
    ActivityIndicator* activity() const { return activity_; }
    QLabel* progressTitleLabel() const { return progressTitleLabel_; }
    QLabel* progressText() const { return progressText_; }
    EventIgnorableViewType* eventIgnorableView() const { return eventIgnorableView_; }
    QString progressTitle;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restoreInput();

    TimerFactory& timers_;
    QPointer<QWidget> view_;
    QLabel* count_ = nullptr;
    QLineEdit* hiddenKeyResponder_ = nullptr;
    ActivityIndicator* activity_ = nullptr;
    QLabel* progressTitleLabel_ = nullptr;
    QLabel* progressText_ = nullptr;
    EventIgnorableViewType* eventIgnorableView_ = nullptr;
    // Tells whether a QObject-based eventIgnorableView_ still exists.
    QPointer<QObject> ignorableObject_;
    bool ignorableIsObject_ = false;
    std::vector<std::unique_ptr<Timer>> pending_;
    std::unique_ptr<Timer> timer_;  // cleared by stop()
};

// A view controller without behaviour of its own.
class AlertViewController : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

}  // namespace pm

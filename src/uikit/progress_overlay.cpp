/*
 * Dims a window with 40 % black that swallows mouse input and shows a title, a spinning indicator,
 * a count and a text while work runs. start() moves the overlay into the window, tells an optional
 * EventIgnorableViewType to ignore input and filters the window's resize events so the overlay
 * stays full size; complete() shows 100% and stops after kCompleteDelay. stop() and the destructor
 * undo these steps. Between runs the view has no parent, and isShown() decides whether each step
 * acts.
 */
#include "uikit/progress_overlay.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "platform/dispatch.h"
#include "uikit/small_controls.h"
#include "uikit/windows.h"

namespace pm {

namespace {
// 40 % black over everything, taking every click and wheel step.
class DimView : public QWidget {
public:
    DimView() : QWidget(nullptr) { setObjectName(QStringLiteral("Progress")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.4f));
    }
    // Accepting presses, releases, double clicks and wheel steps keeps them from reaching the
    // widgets underneath.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
    void wheelEvent(QWheelEvent* e) override { e->accept(); }
};
}  // namespace

Progress::Progress(TimerFactory& timers) : timers_(timers) {
    auto* view = new DimView();
    view_ = view;
    auto* layout = new QVBoxLayout(view);
    layout->setAlignment(Qt::AlignCenter);
    progressTitleLabel_ = new QLabel(view);
    progressTitleLabel_->setStyleSheet(QStringLiteral("color: white;"));
    progressTitleLabel_->setAlignment(Qt::AlignCenter);
    activity_ = new ActivityIndicator(view);
    activity_->setColor(Qt::white);
    activity_->setFixedSize(40, 40);
    count_ = new QLabel(view);
    count_->setStyleSheet(QStringLiteral("color: white;"));
    progressText_ = new QLabel(view);
    progressText_->setStyleSheet(QStringLiteral("color: white;"));
    // A 1×1 invisible line edit that takes focus when the overlay appears, so key presses go to it
    // instead of the covered window's controls.
    hiddenKeyResponder_ = new QLineEdit(view);
    hiddenKeyResponder_->setObjectName(QStringLiteral("hiddenKeyResponder"));
    hiddenKeyResponder_->setFixedSize(1, 1);
    hiddenKeyResponder_->setFrame(false);
    hiddenKeyResponder_->setStyleSheet(QStringLiteral("background: transparent; color: transparent; border: none;"));
    layout->addWidget(progressTitleLabel_, 0, Qt::AlignCenter);
    layout->addWidget(activity_, 0, Qt::AlignCenter);
    layout->addWidget(count_, 0, Qt::AlignCenter);
    layout->addWidget(progressText_, 0, Qt::AlignCenter);
    layout->addWidget(hiddenKeyResponder_, 0, Qt::AlignCenter);
    // Stays hidden and without a parent until start().
    view->hide();
}

Progress::~Progress() {
    // A screen must not stay blocked because its overlay went away. (When the
    // covered window went first, it took the view with it: nothing shows.)
    if (isShown()) {
        restoreInput();
        view_->parentWidget()->removeEventFilter(this);
    }
    delete view_.data();
}

void Progress::restoreInput() {
    if (!eventIgnorableView_) return;
    // A QObject ignorer that has since been deleted is skipped; an ignorer that is not a QObject
    // is always called.
    if (ignorableIsObject_ && !ignorableObject_) return;  // already gone
    eventIgnorableView_->setIgnore(false);
}

void Progress::start(EventIgnorableViewType* ignoring, QWidget* window) {
    if (!view_) return;
    // A second start() while shown keeps the first window and ignorer and only hides the count and
    // text again; a null window shows nothing.
    if (!isShown() && window) {
        eventIgnorableView_ = ignoring;
        ignorableObject_ = dynamic_cast<QObject*>(ignoring);
        ignorableIsObject_ = ignorableObject_ != nullptr;
        if (eventIgnorableView_) eventIgnorableView_->setIgnore(true);
        view_->setParent(window);
        view_->setGeometry(window->rect());
        window->installEventFilter(this);  // keeps the edges pinned
        view_->raise();
        view_->show();
        hiddenKeyResponder_->setFocus(Qt::OtherFocusReason);
        activity_->startAnimation();
    }
    count_->hide();
    progressText_->hide();
}

void Progress::complete() {
    if (!isShown()) return;
    count_->setText(QStringLiteral("100%"));
    // The timer stays in pending_ until it fires; stop() checks isShown(), so nothing happens if
    // the overlay was already stopped.
    pending_.push_back(timers_.oneShot(mainQueue(), kCompleteDelay, [this] { stop(); }));
}

void Progress::stop() {
    if (!isShown()) return;
    restoreInput();
    view_->parentWidget()->removeEventFilter(this);
    view_->hide();
    // Without a parent the view survives the window's deletion and can be reused by the next
    // start().
    view_->setParent(nullptr);
    activity_->stopAnimation();
    timer_.reset();
}

bool Progress::eventFilter(QObject* watched, QEvent* event) {
    if (view_ && watched == view_->parentWidget() && event->type() == QEvent::Resize) {
        // Follows each resize of the window so the dim always covers it fully.
        view_->setGeometry(view_->parentWidget()->rect());
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace pm

#include "app/desktop/desktop_controller_window.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPen>
#include <QPropertyAnimation>
#include <QVariantAnimation>

namespace pm {

QRect desktopControllerFrame(const DesktopControllerMode& mode, const QRect& visibleFrame) {
    const int height = DesktopControllerMode::height();
    return QRect(visibleFrame.x(), visibleFrame.y() + visibleFrame.height() - height, mode.width(), height);
}

DesktopControllerWindow::DesktopControllerWindow(WindowSystem& windows, QWidget* parent)
    : MovableWindow(windows, parent,
                    Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                        Qt::NoDropShadowWindowHint) {
    // Appearing never takes the keyboard from the user's application.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("DesktopControllerWindow"));
    setWindowTitle(QStringLiteral("Pelmarot Controller"));
    setFixedHeight(DesktopControllerMode::height());

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto makeArea = [this, row](const char* name) {
        auto* area = new QWidget(this);
        area->setObjectName(QString::fromLatin1(name));
        area->setFixedHeight(DesktopControllerMode::height());
        row->addWidget(area);
        return area;
    };
    logo = makeArea("logoArea");
    recordingArea = makeArea("recordingArea");
    recordingArea->setFixedWidth(0);
    recordingArea->hide();
    recordView = makeArea("recordView");
    annotationView = makeArea("annotationView");
    row->addStretch(1);
    resizeArea = makeArea("resizeArea");
    resizeArea->setFixedWidth(kResizeAreaWidth);
    updateLogoWidth(false);
    updateControlWidth(false);
    updateAnnotationWidth(false);
    fitWidth();
    setGeometry(desktopControllerFrame(mode, firstScreenVisibleFrame(QRect(0, 0, 800, 600))));
}

DesktopControllerWindow::~DesktopControllerWindow() = default;

int DesktopControllerWindow::logoWidth() const { return logo ? logo->minimumWidth() : 0; }
int DesktopControllerWindow::controlViewWidth() const { return recordView ? recordView->minimumWidth() : 0; }
int DesktopControllerWindow::annotationViewWidth() const { return annotationView ? annotationView->minimumWidth() : 0; }

QRect DesktopControllerWindow::defaultFrame() const {
    // Only the first placement has an opinion: afterwards the bar stays
    // where it is (MovableWindow would otherwise place it again at every
    // showing until the user first drags it).
    if (frameRectFetched_) return QRect();
    return desktopControllerFrame(mode, firstScreenVisibleFrame(geometry()));
}

QRect DesktopControllerWindow::constrainFrameRect(const QRect& proposed) {
    if (frameRectFetched_) return proposed;
    const QRect first = defaultFrame();
    frameRectFetched_ = true;
    return first;
}

QRect DesktopControllerWindow::boundingFrame() const {
    const QRect visible = firstScreenVisibleFrame(geometry());
    // While a change of layout slides, the window may be wider than its new
    // frame: the strip is never narrower than the window, so that a drag
    // then cannot push it off the left edge.
    return QRect(visible.x(), visible.y(), std::max(mode.width(), width()), visible.height());
}

void DesktopControllerWindow::showEvent(QShowEvent* event) {
    // Placed once, at the first showing; afterwards it stays where the user
    // left it.
    MovableWindow::showEvent(event);
    const QRect placed = constrainFrameRect(geometry());
    if (placed != geometry()) setGeometry(placed);
}

void DesktopControllerWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A light bar with a faint edge: the tool pictures are drawn dark.
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(QColor(0xF6, 0xF6, 0xF8));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// ---- Layout ----

void DesktopControllerWindow::applyMode(bool animated) {
    // Every refresh of the controller applies its mode: on screen, the same
    // layout again changes nothing (a fade would bring the hidden elements
    // back for a moment).
    if (animated && appliedMode_ && *appliedMode_ == mode) return;
    appliedMode_ = mode;
    // A change still under way stops where it is; the new one starts there.
    if (slide_) slide_->stop();
    slide_ = nullptr;
    updateLogoWidth(animated);
    updateControlWidth(animated);
    updateAnnotationWidth(animated);
    if (slide_) {
        connect(slide_, &QAbstractAnimation::finished, this, [this] { fitWidth(); });
        slide_->start(QAbstractAnimation::DeleteWhenStopped);
    }
    fitWidth();
    updateControlVisibility(animated);
}

void DesktopControllerWindow::slideWidth(QWidget* area, int to, bool animated) {
    if (!area) return;
    const int from = area->minimumWidth();
    if (!animated || from == to) {
        area->setFixedWidth(to);
        return;
    }
    if (!slide_) slide_ = new QParallelAnimationGroup(this);
    auto* step = new QVariantAnimation(slide_);
    step->setDuration(kLayoutMilliseconds);
    step->setEasingCurve(QEasingCurve::OutCubic);
    step->setStartValue(from);
    step->setEndValue(to);
    QPointer<QWidget> target = area;
    connect(step, &QVariantAnimation::valueChanged, this, [this, target](const QVariant& value) {
        if (!target) return;
        target->setFixedWidth(value.toInt());
        fitWidth();
    });
    slide_->addAnimation(step);
}

void DesktopControllerWindow::updateLogoWidth(bool animated) { slideWidth(logo, mode.logoWidth(), animated); }
void DesktopControllerWindow::updateControlWidth(bool animated) {
    slideWidth(recordView, mode.controlViewWidth(), animated);
}
void DesktopControllerWindow::updateAnnotationWidth(bool animated) {
    slideWidth(annotationView, mode.annotationViewWidth(), animated);
}

void DesktopControllerWindow::fitWidth() {
    // The window is as wide as its areas while they slide, and its mode's
    // frame once they have arrived.
    const int recording = recordingArea ? recordingArea->minimumWidth() : 0;
    const int areas = logoWidth() + recording + controlViewWidth() + annotationViewWidth() + kResizeAreaWidth;
    const bool arrived = !slide_ || slide_->state() != QAbstractAnimation::Running;
    const int width = arrived ? std::max(areas, mode.width() + recording) : areas;
    setFixedWidth(width);
}

void DesktopControllerWindow::updateControlVisibility(bool animated) {
    if (fade_) fade_->stop();
    fade_ = nullptr;
    struct Element {
        QPointer<QWidget> widget;
        bool shown;
    };
    const std::vector<Element> elements = {
        {annotationViewControl, mode.showsAnnotationViewControl()},
        {expandRecord, mode.showsExpandRecord()},
        {expandAnnotation, mode.showsExpandAnnotation()},
        {recordViewControl, mode.showsRecordViewControl()},
    };
    const auto settle = [elements] {
        for (const auto& e : elements) {
            if (!e.widget) continue;
            e.widget->setGraphicsEffect(nullptr);
            e.widget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
            e.widget->setVisible(e.shown);
        }
    };
    if (!animated) {
        settle();
        return;
    }
    // Everything shows while it fades: the elements of the mode come in from
    // transparent, the others go out to transparent and are hidden at the end.
    auto* group = new QParallelAnimationGroup(this);
    for (const auto& e : elements) {
        if (!e.widget) continue;
        auto* effect = new QGraphicsOpacityEffect(e.widget);
        effect->setOpacity(e.shown ? 0.0 : 1.0);
        e.widget->setGraphicsEffect(effect);
        e.widget->setVisible(true);
        // What fades out takes no clicks: they belong to what fades in.
        e.widget->setAttribute(Qt::WA_TransparentForMouseEvents, !e.shown);
        auto* fade = new QPropertyAnimation(effect, "opacity", group);
        fade->setDuration(kFadeMilliseconds);
        fade->setStartValue(e.shown ? 0.0 : 1.0);
        fade->setEndValue(e.shown ? 1.0 : 0.0);
        group->addAnimation(fade);
    }
    connect(group, &QAbstractAnimation::finished, this, settle);
    fade_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void DesktopControllerWindow::setRecordingAreaShown(bool shown) {
    if (!recordingArea || recordingAreaShown() == shown) return;
    recordingArea->setFixedWidth(shown ? kRecordingAreaWidth : 0);
    recordingArea->setVisible(shown);
    fitWidth();
}

bool DesktopControllerWindow::isAnimating() const {
    return (slide_ && slide_->state() == QAbstractAnimation::Running) ||
           (fade_ && fade_->state() == QAbstractAnimation::Running);
}

}  // namespace pm

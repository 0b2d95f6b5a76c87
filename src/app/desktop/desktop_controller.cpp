/*
 * Builds and drives the desktop controller: a small floating window holding the record button with
 * its microphone and camera switches, a drawing toolbar, a logo and a recording mark with elapsed
 * time. The window is built lazily on the first call to window(); the view models reach the
 * controller only through the shared Bridge, which holds a QPointer and drops calls once the
 * controller is gone. Button clicks become calls on the two view models, and their answers come
 * back through the Bridge as show… calls that set toggle states and visibility. VideoOptionsView
 * is the camera options menu content, registered once per process under kDesktopCameraOptionsMenu,
 * which the camera switch names.
 */
#include "app/desktop/desktop_controller.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <chrono>

#include "app/status/app_resources.h"
#include "app/status/record_controls_bridge.h"
#include "app/status/status_strings.h"
#include "uikit/backgrounds.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/image_asset.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"
#include "uikit/small_controls.h"
#include "uikit/text_fields.h"
#include "uikit/window_level.h"
#include "uikit/window_stack.h"

namespace pm {

namespace {

// A drawing of the application's own resources at its size, for the screen.
QPixmap appPicture(const QString& name, const QSize& size, qreal dpr) {
    initAppResources();
    QSvgRenderer renderer(appResourcePath(name));
    // The image is sized in device pixels and starts transparent so the SVG's empty parts stay
    // see-through. For example, 28×28 at a ratio of 2.0 gives 56×56, and setting the ratio
    // afterwards lays it out at 28×28 again.
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
    // The painter is ended before the image is converted, so all painting is finished when the
    // pixmap is made.
    p.end();
    image.setDevicePixelRatio(dpr);
    return QPixmap::fromImage(image);
}

// Presses and drags on the logo move the window, as on its background; the
// logo itself still tells a tap from a drag.
class DragForwarder : public QObject {
public:
    DragForwarder(QObject* parent, MovableWindow* window) : QObject(parent), window_(window) {}

protected:
    // Always returns false, so the logo still receives every event and keeps its own tap handling;
    // the window only watches.
    bool eventFilter(QObject*, QEvent* event) override {
        // Only the pointer's events reach the window (the logo also sees
        // events while the window is being destroyed).
        const auto type = event->type();
        // Only presses and moves are forwarded; releases and everything else pass by untouched.
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove) return false;
        // The QPointer turns null once the window is destroyed, so late events do nothing.
        if (!window_) return false;
        if (type == QEvent::MouseButtonPress) {
            // A press records where the pan starts; later moves are measured from it.
            window_->beginPan(static_cast<QMouseEvent*>(event)->globalPosition());
        } else {
            auto* move = static_cast<QMouseEvent*>(event);
            // Moves with no button held are hover, not drags, so they must not move the window.
            if (move->buttons() != Qt::NoButton) window_->panTo(move->globalPosition());
        }
        return false;
    }

private:
    QPointer<MovableWindow> window_;
};

void registerDesktopMenus() {
    // The flag makes the registration happen once per process, however many controllers are built.
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerMenuContent(QString::fromLatin1(kDesktopCameraOptionsMenu),
                        [](QWidget* parent) { return new VideoOptionsView(parent); });
}

// Row height and view width shared by the rows, their tap buttons and the view's fixed size.
constexpr int kOptionRowHeight = 34;
constexpr int kOptionWidth = 180;

}  // namespace

// ------------------------------------------------------------ VideoOptionsView

VideoOptionsView::VideoOptionsView(QWidget* parent) : QWidget(parent) {
    // Called before the row titles are looked up with localized().
    registerStatusStrings();
    setObjectName(QStringLiteral("VideoOptionsView"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* background = new VideoOptionsBackground(this);
    background->setLayerBacked(true);
    background_ = background;
    outer->addWidget(background_);
    auto* rows = new QVBoxLayout(background_);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(0);
    struct Row {
        const char* tag;
        const char* key;
    };
    // The tags "0" to "4" are what show() compares with selectedItem_ and what tap() reports to
    // selected_; the keys only pick the titles.
    const Row picture[] = {{"0", "Mirrored"}, {"1", "Natural"}};
    const Row shape[] = {{"2", "Circular"}, {"3", "Fullscreen"}, {"4", "Oval"}};
    auto addRow = [this, rows](const Row& row) {
        // Cells are direct children of background_, which is what show(), rowButton() and
        // isMarked() search. The divider is not a VideoOptionsCell, so those searches skip it.
        auto* cell = new VideoOptionsCell(localized(row.key), background_);
        cell->setObjectName(QStringLiteral("option%1").arg(QLatin1String(row.tag)));
        cell->cellTag = QString::fromLatin1(row.tag);
        cell->setFixedHeight(kOptionRowHeight);
        // The whole row is the tap target.
        auto* target = new QPushButton(cell);
        target->setObjectName(QStringLiteral("tap"));
        target->setFlat(true);
        target->setFocusPolicy(Qt::NoFocus);
        target->setCursor(Qt::PointingHandCursor);
        target->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; }"
                           "QPushButton:hover { background: rgba(255, 255, 255, 24); }"));
        target->setGeometry(0, 0, kOptionWidth, kOptionRowHeight);
        // The button is passed along so tap() can climb from it to its cell.
        connect(target, &QPushButton::clicked, this, [this, target] { tap(target); });
        rows->addWidget(cell);
    };
    for (const auto& row : picture) addRow(row);
    auto* line = new VideoOptionsLine(background_);
    line->setFixedHeight(1);
    rows->addSpacing(4);
    rows->addWidget(line);
    rows->addSpacing(4);
    for (const auto& row : shape) addRow(row);
    // Five rows of 34 give 170, plus 16 for the 8-pixel top and bottom margins, plus 9 for the
    // 1-pixel divider and the two 4-pixel gaps around it: 195 in all.
    setFixedSize(kOptionWidth, 5 * kOptionRowHeight + 16 + 9);
}

void VideoOptionsView::show() {
    // The check mark is loaded once per show at this view's pixel ratio and shared by every marked
    // row.
    const QImage mark = requireAssetImage(QStringLiteral("DesktopSelectedCameraOption"), devicePixelRatioF());
    for (auto* cell : background_->findChildren<VideoOptionsCell*>(Qt::FindDirectChildrenOnly)) {
        // A cell without a tag is never marked. Unmarked rows are cleared, so a mark left from an
        // earlier show does not linger.
        if (cell->cellTag && selectedItem_.contains(*cell->cellTag))
            cell->selected()->setPixmap(QPixmap::fromImage(mark));
        else
            cell->selected()->clear();
    }
}

void VideoOptionsView::tap(QObject* sender) {
    // Anything but a tap button inside a VideoOptionsCell, or a null sender, is ignored.
    auto* cell = sender ? qobject_cast<VideoOptionsCell*>(sender->parent()) : nullptr;
    if (!cell || !cell->cellTag) return;
    // The callback may be unset, in which case the tap does nothing.
    if (selected_) selected_(*cell->cellTag);
}

QRect VideoOptionsView::frameFor(const QPoint& anchor, const QSize& size, const QRect& visibleFrame) {
    // First tries opening upward: 10 pixels left of the anchor, with the bottom edge 10 pixels
    // below it. For an anchor at (500, 100) and a 180×195 view, that puts the top at -85.
    const QRect candidate(anchor.x() - 10, anchor.y() + 10 - size.height(), size.width(), size.height());
    // The candidate is accepted only if it lies wholly inside the visible area. An empty area
    // never contains it, so the view then opens below.
    if (visibleFrame.intersected(candidate) == candidate) return candidate;
    // Falls back to opening downward, with the top edge at the anchor, e.g. (490, 100) in the
    // example above. This frame is not checked against the area.
    return QRect(anchor.x() - 10, anchor.y(), size.width(), size.height());
}

QRect VideoOptionsView::containerFrameFor(const QPoint& anchor) {
    const auto screens = QGuiApplication::screens();
    // Only the first screen's available area is used. With no screen the area is empty, and
    // frameFor always places the view below.
    const QRect visible = screens.isEmpty() ? QRect() : screens.first()->availableGeometry();
    return frameFor(anchor, size(), visible);
}

QAbstractButton* VideoOptionsView::rowButton(const QString& tag) const {
    for (auto* cell : background_->findChildren<VideoOptionsCell*>(Qt::FindDirectChildrenOnly))
        if (cell->cellTag == tag) return cell->findChild<QPushButton*>(QStringLiteral("tap"));
    return nullptr;
}

bool VideoOptionsView::isMarked(const QString& tag) const {
    for (auto* cell : background_->findChildren<VideoOptionsCell*>(Qt::FindDirectChildrenOnly))
        if (cell->cellTag == tag) return !cell->selected()->pixmap().isNull();
    return false;
}

// ------------------------------------------------------------ Bridge

// Both protocols, forwarded to the controller while it exists.
class DesktopController::Bridge final : public RecordControlsBridge<DesktopViewModelToView>,
                                        public AnnotationViewModelToAnnotationToolbar {
public:
    // The Bridge is shared with the view models as their delegate and may outlive the controller.
    // Each call checks the QPointer first, so calls that arrive after the controller is gone are
    // dropped.
    explicit Bridge(DesktopController* c) : c_(c) {}

    // DesktopViewModelToView.
    void showController(long long cameraFrame, DesktopControllerMode mode) override {
        if (c_) c_->showController(cameraFrame, mode);
    }
    void orderOut() override {
        if (c_) c_->orderOut();
    }
    void setCameraOptions(const std::vector<CameraOptions>& items, const std::vector<std::string>& selected) override {
        if (c_) c_->setCameraOptions(items, selected);
    }

    // AnnotationViewModelToAnnotationToolbar.
    void showSelected(AnnotationColor color) override {
        if (c_) c_->showSelected(color);
    }
    void showSelected(std::optional<AnnotationType> tool) override {
        if (c_) c_->showSelected(tool);
    }
    void setClearAllEnabled(bool enabled) override {
        if (c_) c_->setClearAllEnabled(enabled);
    }
    void showDrawingProblem(const std::string& why) override {
        if (c_) c_->showDrawingProblem(why);
    }

    // The record button's states, and the recording area with them.
    void showRecordStarting() override {
        // The base class updates the record controls first, then the controller shows or hides the
        // recording area to match.
        RecordControlsBridge::showRecordStarting();
        if (c_) c_->showRecordState(Shown::starting);
    }
    void showRecording() override {
        RecordControlsBridge::showRecording();
        if (c_) c_->showRecordState(Shown::recording);
    }
    void showRecordingFor(double elapsedSeconds) override {
        // Only the elapsed time changes here, so the base class is not told.
        if (c_) c_->showRecordingFor(elapsedSeconds);
    }
    void showRecordStopped() override {
        RecordControlsBridge::showRecordStopped();
        if (c_) c_->showRecordState(Shown::stopped);
    }

protected:
    // Without a camera the switch shows off and takes no click, as the
    // popover's does (its options have no camera to shape either).
    std::optional<RecordControls> controls() const override {
        // Once the controller is gone there are no controls, and the base class has nothing to
        // update.
        if (!c_) return std::nullopt;
        return RecordControls{c_->recordButton_,           c_->cameraButton_,         c_->micButton_,
                              c_->presentStartRecordError, c_->presentCaptureProblem, &c_->stack_};
    }

private:
    QPointer<DesktopController> c_;
};

// ------------------------------------------------------------ DesktopController

DesktopController::DesktopController(WindowStack& stack) : stack_(stack), bridge_(std::make_shared<Bridge>(this)) {
    registerStatusStrings();
    registerDesktopMenus();
}

// The window is not given this controller as its Qt parent, so it is deleted here. If it is
// already gone, the QPointer yields null and the delete does nothing.
DesktopController::~DesktopController() { delete window_.data(); }

void DesktopController::setViewModel(std::shared_ptr<DesktopViewModel> viewModel) {
    viewModel_ = std::move(viewModel);
    // A null view model is stored but gets no delegate.
    if (!viewModel_) return;
    viewModel_->setDesktopViewModelDelegate(bridge_);
}

void DesktopController::setAnnotationViewModel(std::shared_ptr<AnnotationViewModelType> annotationViewModel) {
    annotationViewModel_ = std::move(annotationViewModel);
    if (!annotationViewModel_) return;
    annotationViewModel_->setToolbarDelegate(bridge_);
    // If the window already exists, the view model is asked to report its annotations so the
    // toolbar catches up. Before that, windowDidLoad makes the same call.
    if (window_) annotationViewModel_->canvasDidChangeAnnotations();
}

DesktopControllerWindow* DesktopController::window() {
    // Builds the window on first use; every later call returns the same one while it lives.
    if (!window_) loadWindow();
    return window_;
}

CustomButton* DesktopController::makeButton(QWidget* parent, const char* name, const QString& on, const QString& off) {
    auto* b = new CustomButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setOn(on);
    b->setOff(off);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    // Applies the initial toggle state's image, since setOn and setOff only record the names.
    b->updateAppearance();
    return b;
}

void DesktopController::loadWindow() {
    auto* w = new DesktopControllerWindow(stack_.windowSystem());
    // window_ is set before anything else, so a call that reaches window() during loading finds
    // this window instead of building a second one.
    window_ = w;
    loadLogo(w);
    QWidget* recordControls = loadRecordPanel(w);
    QWidget* tools = loadDrawingPanel(w);
    loadRecordingMark(w);

    // The resize button: on (shrink) in every layout but the compact one.
    auto* resizeLayout = new QHBoxLayout(w->resizeArea);
    resizeLayout->setContentsMargins(0, 0, 0, 0);
    resizebutton_ = makeButton(w->resizeArea, "resize", QStringLiteral("DesktopClosecontrollerOpen"),
                               QStringLiteral("DesktopClosecontrollerClose"));
    resizeLayout->addWidget(resizebutton_, 0, Qt::AlignCenter);

    // The window needs these panels and buttons before applyMode can switch between layouts.
    w->recordViewControl = recordControls;
    w->annotationViewControl = tools;
    w->expandRecord = expandRecord_;
    w->expandAnnotation = expandAnnotation_;
    // Laid out as not yet visible. showController later passes whether it was.
    w->applyMode(false);
    // Connected only after every button above exists. windowDidLoad comes last because it tells
    // the view models, whose answers come back into these controls.
    connectControls();
    windowDidLoad();
}

// The logo: a tap in the compact form expands the controller.
void DesktopController::loadLogo(DesktopControllerWindow* w) {
    // The ratio of the window's screen, so the logo is drawn sharp.
    const qreal dpr = w->devicePixelRatioF();
    auto* logoLayout = new QHBoxLayout(w->logo);
    logoLayout->setContentsMargins(0, 0, 0, 0);
    tappablePelmarotView_ = new TappableView(w->logo);
    tappablePelmarotView_->setObjectName(QStringLiteral("logo"));
    tappablePelmarotView_->setCursor(Qt::PointingHandCursor);
    auto* logoImage = new QLabel(tappablePelmarotView_);
    logoImage->setPixmap(appPicture(QStringLiteral("DesktopLogo.svg"), QSize(28, 28), dpr));
    // The picture lets the pointer through, so presses land on the tappable view and its drag
    // forwarder.
    logoImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* logoImageLayout = new QHBoxLayout(tappablePelmarotView_);
    logoImageLayout->setContentsMargins(0, 0, 0, 0);
    logoImageLayout->addWidget(logoImage, 0, Qt::AlignCenter);
    logoLayout->addWidget(tappablePelmarotView_);
    // The forwarder is owned by the logo view and is destroyed with it; it moves the whole window.
    tappablePelmarotView_->installEventFilter(new DragForwarder(tappablePelmarotView_, w));
    QPointer<DesktopController> weak(this);
    // The callback holds a weak pointer, so a tap after the controller is gone does nothing. Only
    // the compact form expands, because toggleCompact in any other form would shrink the window
    // instead.
    tappablePelmarotView_->didTap = [weak] {
        if (!weak || !weak->viewModel_) return;
        if (weak->viewModel_->mode().isCompact()) weak->viewModel_->toggleCompact();
    };
}

// The record panel: the controls, or (collapsed) the button that opens it.
QWidget* DesktopController::loadRecordPanel(DesktopControllerWindow* w) {
    QPointer<DesktopController> weak(this);
    auto* recordControls = new QWidget(w->recordView);
    recordControls->setObjectName(QStringLiteral("recordViewControl"));
    // Sized for the layout that shows only the record panel.
    recordControls->setGeometry(0, 0, DesktopControllerMode::large(LargeControllerType::OnlyRecord).controlViewWidth(),
                                DesktopControllerMode::height());
    auto* recordRow = new QHBoxLayout(recordControls);
    recordRow->setContentsMargins(6, 0, 6, 0);
    recordRow->setSpacing(8);
    recordButton_ = makeButton(recordControls, "record", QStringLiteral("DesktopStop"), QStringLiteral("DesktopPlay"));
    recordRow->addWidget(recordButton_);
    // Each switch is a dropdown made of an on/off button, a hidden title and an arrow that opens
    // its menu. setToggleState(true) starts it on.
    auto makeSwitch = [this, recordControls, recordRow](const char* name, const QString& on, const QString& off) {
        auto* d = new CustomDropdown(stack_, recordControls);
        d->setObjectName(QString::fromLatin1(name));
        auto* row = new QHBoxLayout(d);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* button = makeButton(d, "button", on, off);
        auto* title = new ToggleTextField(d);  // the switches show no title here
        title->setObjectName(QStringLiteral("title"));
        title->hide();
        auto* arrow = makeButton(d, "dropdown", QStringLiteral("MenuDropdownOn"), QStringLiteral("MenuDropdown"));
        row->addWidget(button);
        row->addWidget(arrow);
        d->setButton(button);
        d->setTitle(title);
        d->setDropdown(arrow);
        d->setToggleState(true);
        recordRow->addWidget(d);
        return d;
    };
    micButton_ = makeSwitch("mic", QStringLiteral("DesktopMicon"), QStringLiteral("DesktopMicoff"));
    // The microphone switch has no menu here.
    micButton_->dropdown()->hide();
    cameraButton_ = makeSwitch("camera", QStringLiteral("DesktopCameraon"), QStringLiteral("DesktopCameraoff"));
    // Names the menu registered in registerDesktopMenus, so opening it builds a VideoOptionsView.
    cameraButton_->setMenuNibName(QString::fromLatin1(kDesktopCameraOptionsMenu));
    cameraButton_->setMenuPosition(QStringLiteral("top"));
    // Before the menu opens, the view model is asked to refresh the camera options; they come back
    // through setCameraOptions.
    cameraButton_->willShowMenu = [weak] {
        if (weak && weak->viewModel_) weak->viewModel_->updateCameraMenu();
    };
    recordRow->addStretch(1);
    expandRecord_ = makeButton(w->recordView, "expandRecord", QStringLiteral("DesktopClosecontrollerClose"),
                               QStringLiteral("DesktopClosecontrollerClose"));
    // Centred in the width of the layout where the record panel is closed: x = (width − 16) / 2
    // and y = (height − 32) / 2 for a 16×32 button.
    expandRecord_->setGeometry(
        (DesktopControllerMode::large(LargeControllerType::RecordClosed).controlViewWidth() - 16) / 2,
        (DesktopControllerMode::height() - 32) / 2, 16, 32);
    return recordControls;
}

// The drawing panel: the tools, or (collapsed) the button that opens it.
QWidget* DesktopController::loadDrawingPanel(DesktopControllerWindow* w) {
    const qreal dpr = w->devicePixelRatioF();
    auto* tools = new QWidget(w->annotationView);
    tools->setObjectName(QStringLiteral("annotationViewControl"));
    tools->setGeometry(0, 0, DesktopControllerMode::large(LargeControllerType::RecordClosed).annotationViewWidth(),
                       DesktopControllerMode::height());
    auto* toolRow = new QHBoxLayout(tools);
    toolRow->setContentsMargins(8, 0, 8, 0);
    toolRow->setSpacing(6);
    // One button per drawing tool, kept in toolButtons_ with its type; toolButton() looks it up
    // there.
    for (const auto& tool : drawingTools())
        toolButtons_.emplace_back(tool.type, makeButton(tools, tool.name, QString::fromLatin1(tool.iconOn),
                                                        QString::fromLatin1(tool.iconOff)));
    red_ = makeButton(tools, "red", QStringLiteral("RedOn"), QStringLiteral("RedOff"));
    green_ = makeButton(tools, "green", QStringLiteral("GreenOn"), QStringLiteral("GreenOff"));
    blue_ = makeButton(tools, "blue", QStringLiteral("BlueOn"), QStringLiteral("BlueOff"));
    auto* clear = new QToolButton(tools);
    clear->setObjectName(QStringLiteral("clearAll"));
    clear->setFocusPolicy(Qt::NoFocus);
    clear->setAutoRaise(true);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setIcon(QIcon(appPicture(QStringLiteral("DesktopClearAll.svg"), QSize(28, 28), dpr)));
    clear->setIconSize(QSize(28, 28));
    clear->setToolTip(localized("ClearAll"));
    clear->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    // Starts disabled; setClearAllEnabled turns it on only when there are drawings and no drawing
    // problem is shown.
    clear->setEnabled(false);
    clearAll_ = clear;
    // The row is built shape tools first, then colours, then the lens tools, then clear.
    auto addTools = [&](DrawingToolGroup group) {
        for (const auto& tool : drawingTools())
            if (tool.group == group) toolRow->addWidget(toolButton(tool.type));
    };
    addTools(DrawingToolGroup::shapes);
    toolRow->addSpacing(4);
    for (QWidget* b : std::initializer_list<QWidget*>{red_, green_, blue_}) toolRow->addWidget(b);
    toolRow->addSpacing(4);
    addTools(DrawingToolGroup::lens);
    toolRow->addWidget(clearAll_);
    // Where drawing is not offered, why, in the tools' place.
    drawingProblem_ = new QLabel(tools);
    drawingProblem_->setObjectName(QStringLiteral("drawingProblem"));
    drawingProblem_->setWordWrap(true);
    drawingProblem_->setStyleSheet(QStringLiteral("color: #5f6368; font-size: 11px;"));
    drawingProblem_->hide();
    toolRow->addWidget(drawingProblem_, 100);  // nearly all the row: two lines, not four
    toolRow->addStretch(1);
    expandAnnotation_ = makeButton(w->annotationView, "expandAnnotation", QStringLiteral("DesktopClosecontrollerClose"),
                                   QStringLiteral("DesktopClosecontrollerClose"));
    // Centred in the drawing panel's width for the layout where that panel is closed, like the
    // record panel's button.
    expandAnnotation_->setGeometry(
        (DesktopControllerMode::large(LargeControllerType::AnnotationClosed).annotationViewWidth() - 16) / 2,
        (DesktopControllerMode::height() - 32) / 2, 16, 32);
    return tools;
}

// Without a tray: the recording mark, Stop and the elapsed time, right of the
// logo in every layout (the compact one shows nothing else of the recording).
void DesktopController::loadRecordingMark(DesktopControllerWindow* w) {
    const qreal dpr = w->devicePixelRatioF();
    auto* recordingLayout = new QHBoxLayout(w->recordingArea);
    recordingLayout->setContentsMargins(2, 0, 6, 0);
    recordingStop_ = new QPushButton(w->recordingArea);
    recordingStop_->setObjectName(QStringLiteral("recordingStop"));
    recordingStop_->setFocusPolicy(Qt::NoFocus);
    recordingStop_->setCursor(Qt::PointingHandCursor);
    {
        // Drawn in device pixels: a 12-pixel red dot inset by 1 within 14, so the edges are not
        // clipped.
        QPixmap mark(QSize(14, 14) * dpr);
        mark.setDevicePixelRatio(dpr);
        mark.fill(Qt::transparent);
        QPainter paint(&mark);
        paint.setRenderHint(QPainter::Antialiasing);
        paint.setPen(Qt::NoPen);
        paint.setBrush(QColor(0xE5, 0x39, 0x35));
        paint.drawEllipse(QRectF(1, 1, 12, 12));
        recordingStop_->setIcon(QIcon(mark));
        recordingStop_->setIconSize(QSize(14, 14));
    }
    recordingStop_->setStyleSheet(
        QStringLiteral("QPushButton#recordingStop { color: #C62828; font-weight: 600; background: #FFFFFF; "
                       "border: 1px solid #E53935; border-radius: 8px; padding: 4px 8px; text-align: left; } "
                       "QPushButton#recordingStop:hover { background: #FDECEA; }"));
    recordingStop_->setToolTip(localized("RecordingStopTip"));
    recordingLayout->addWidget(recordingStop_);
    // Parented to the stop button so it is destroyed with it. Each second it redraws the elapsed
    // time.
    elapsedTick_ = new QTimer(recordingStop_);
    elapsedTick_->setInterval(1000);
    connect(elapsedTick_, &QTimer::timeout, this, [this] { updateRecordingText(); });
    connect(recordingStop_, &QPushButton::clicked, this, [this] {
        if (!viewModel_) return;
        spdlog::info("[DesktopController] Stop from the recording mark");
        viewModel_->stopRecord();
    });
}

// Runs once for each built window, so every button gets exactly one connection.
void DesktopController::connectControls() {
    connect(recordButton_, &QAbstractButton::clicked, this, &DesktopController::toggleRecord);
    connect(micButton_->button(), &QAbstractButton::clicked, this, &DesktopController::micStateChange);
    connect(cameraButton_->button(), &QAbstractButton::clicked, this, &DesktopController::cameraStateChange);
    connect(resizebutton_, &QAbstractButton::clicked, this, &DesktopController::resize);
    connect(expandRecord_, &QAbstractButton::clicked, this, &DesktopController::expandRecord);
    connect(expandAnnotation_, &QAbstractButton::clicked, this, &DesktopController::expandAnnotation);
    for (const auto& [tool, button] : toolButtons_)
        connect(button, &QAbstractButton::clicked, this, [this, tool = tool] { toolTapped(tool); });
    connect(red_, &QAbstractButton::clicked, this, &DesktopController::red);
    connect(green_, &QAbstractButton::clicked, this, &DesktopController::green);
    connect(blue_, &QAbstractButton::clicked, this, &DesktopController::blue);
    connect(clearAll_, &QAbstractButton::clicked, this, &DesktopController::clearAll);
}

void DesktopController::windowDidLoad() {
    if (viewModel_) viewModel_->viewWillAppear();
    if (annotationViewModel_) annotationViewModel_->canvasDidChangeAnnotations();
    QPointer<DesktopController> weak(this);
    // Camera choices from the dropdown's menu reach the view model by identifier; the weak pointer
    // drops them once the controller is gone.
    cameraButton_->selectionChange = [weak](const QString& identifier) {
        if (weak && weak->viewModel_) weak->viewModel_->selectCameraOption(identifier.toStdString());
    };
}

// ---- The view model's calls ----

void DesktopController::showController(long long cameraFrame, DesktopControllerMode mode) {
    // May build the window. Whether it was already visible is passed on to applyMode.
    auto* w = window();
    const bool wasVisible = w->isVisible();
    w->mode = mode;
    w->applyMode(wasVisible);
    if (!w->isVisible()) {
        // Placed before it maps, so that it does not appear elsewhere first.
        w->setGeometry(w->constrainFrameRect(w->geometry()));
        w->show();
    }
    // The resize button is on, meaning shrink, in every layout except the compact one.
    resizebutton_->setToggleState(!mode.isCompact());
    resizebutton_->updateAppearance();
    // A camera frame of 1 picks the full-screen level; any other value picks the mini-oval level.
    setWindowLevel(stack_, w,
                   WindowLevel::desktopController(cameraFrame == 1 ? CameraMode::FullScreen : CameraMode::MiniOval));
}

void DesktopController::orderOut() { window()->hide(); }

// With the tray changed, the recording area may need to appear or go, so the current record state
// is applied again.
void DesktopController::trayChanged() {
    if (viewModel_) viewModel_->updateControllerWindow();
    showRecordState(shown_);
}

void DesktopController::showRecordState(Shown shown) {
    // Nothing to show before the window and the recording mark exist; shown_ then keeps its old
    // value.
    if (!window_ || !recordingStop_) return;
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The start time is cleared when recording ends and set only on the first recording call, so
    // repeated recording calls keep counting from the same moment.
    if (shown != Shown::recording) recordingSince_.reset();
    if (shown == Shown::recording && !recordingSince_) recordingSince_ = now;
    shown_ = shown;
    // The area shows while starting or recording, and only if withoutTray is set and returns true.
    const bool visible = shown != Shown::stopped && withoutTray && withoutTray();
    window_->setRecordingAreaShown(visible);
    if (visible) {
        updateRecordingText();
        elapsedTick_->start();
    } else {
        elapsedTick_->stop();
    }
}

void DesktopController::showRecordingFor(double elapsedSeconds) {
    if (shown_ != Shown::recording) return;
    // Counted from the recording's first picture, not from when the start
    // reached the window (on a busy machine seconds later).
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Back-dates the start. For example, 65.4 seconds elapsed sets the start 65.4 seconds ago, and
    // the text shows 1:05.
    recordingSince_ = now - elapsedSeconds;
    updateRecordingText();
}

void DesktopController::updateRecordingText() {
    if (!recordingStop_) return;
    // Without a start time, as while starting, only the word is shown.
    if (!recordingSince_) {
        recordingStop_->setText(localized("RecordingStop"));
        return;
    }
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Clamped at zero so the clock never reads negative. Minutes do not wrap into hours: 3725
    // seconds shows 62:05.
    const auto seconds = static_cast<long long>(std::max(0.0, now - *recordingSince_));
    recordingStop_->setText(QStringLiteral("%1  %2:%3")
                                .arg(localized("RecordingStop"))
                                .arg(seconds / 60)
                                .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void DesktopController::setCameraOptions(const std::vector<CameraOptions>& items,
                                         const std::vector<std::string>& selected) {
    if (!cameraButton_) return;
    DropdownMenuItems menuItems;
    // The menu is rebuilt from scratch on each call, one item per option, keyed by its identifier.
    for (const auto& item : items)
        menuItems.push_back(std::make_shared<SimpleMenuItem>(QString::fromStdString(item.identifier),
                                                             QString::fromStdString(item.title)));
    cameraButton_->menuItems = std::move(menuItems);
    QStringList marked;
    for (const auto& id : selected) marked << QString::fromStdString(id);
    // The selected identifiers become the dropdown's marked entries.
    cameraButton_->selectedIdentifier = marked;
}

// ---- The toolbar ----

void DesktopController::showSelected(AnnotationColor color) {
    // Before the window loads there are no colour buttons.
    if (!red_) return;
    for (auto* b : {red_, green_, blue_}) {
        b->setToggleState(false);
        b->updateAppearance();
    }
    // All three are turned off first. Red and green pick their own button; any other colour lights
    // blue.
    auto* on = color == AnnotationColor::red ? red_ : color == AnnotationColor::green ? green_ : blue_;
    on->setToggleState(true);
    on->updateAppearance();
}

void DesktopController::showSelected(std::optional<AnnotationType> tool) {
    // No tool buttons exist before the window loads. With no tool, all are left off.
    if (toolButtons_.empty()) return;
    for (const auto& [type, button] : toolButtons_) {
        button->setToggleState(false);
        button->updateAppearance();
    }
    if (!tool) return;
    CustomButton* on = toolButton(*tool);
    on->setToggleState(true);
    on->updateAppearance();
}

CustomButton* DesktopController::toolButton(AnnotationType tool) const {
    for (const auto& [type, button] : toolButtons_)
        if (type == tool) return button;
    return nullptr;
}

void DesktopController::setClearAllEnabled(bool enabled) {
    // Clear stays disabled while a drawing problem takes the tools' place, whatever the view model
    // asks.
    if (clearAll_) clearAll_->setEnabled(enabled && drawingProblem_ && drawingProblem_->isHidden());
}

void DesktopController::showDrawingProblem(const std::string& why) {
    if (!drawingProblem_) return;
    const QString text = QString::fromStdString(why);
    // Skips the update when the text is unchanged and the label already has the right visibility,
    // so the same problem is not logged again.
    if (text == drawingProblem_->text() && drawingProblem_->isHidden() == why.empty()) return;
    if (!why.empty()) spdlog::info("[DesktopController] Instead of the drawing tools: {}", why);
    drawingProblem_->setText(text);
    drawingProblem_->setToolTip(text);
    // An empty reason hides the label and brings the tools back.
    drawingProblem_->setVisible(!why.empty());
    // No tool to press where drawing is not offered.
    for (const auto& [type, button] : toolButtons_) button->setVisible(why.empty());
    for (QWidget* b : std::initializer_list<QWidget*>{red_, green_, blue_, clearAll_}) b->setVisible(why.empty());
}

// ---- Actions ----

void DesktopController::toggleRecord() {
    if (!viewModel_ || !recordButton_) return;
    // While ignoreTap is true, as during a start or stop, clicks are dropped.
    if (recordButton_->ignoreTap()) return;  // a start or stop is under way
    // The button is on while recording, so a click stops; when off, a click starts.
    if (recordButton_->toggleState())
        viewModel_->stopRecord();
    else
        viewModel_->record();
}

void DesktopController::cameraStateChange() {
    if (!viewModel_ || !cameraButton_) return;
    // On means the camera is running, so a click stops it; off starts it.
    if (cameraButton_->toggleState())
        viewModel_->stopCamera();
    else
        viewModel_->startCamera();
}

void DesktopController::micStateChange() {
    if (!viewModel_ || !micButton_) return;
    // Same rule as the camera: on stops the microphone, off starts it.
    if (micButton_->toggleState())
        viewModel_->stopMic();
    else
        viewModel_->startMic();
}

void DesktopController::resize() {
    if (viewModel_) viewModel_->toggleCompact();
}

void DesktopController::expandRecord() {
    // Without drawings the tool goes, so that the canvas stops taking the
    // pointer while the record panel is open.
    if (annotationViewModel_ && !annotationViewModel_->hasAnnotations())
        annotationViewModel_->setAnnotation(std::nullopt);
    // Opening the record panel means the layout where the drawing panel is closed.
    if (viewModel_) viewModel_->changeMode(DesktopControllerMode::large(LargeControllerType::AnnotationClosed));
}

void DesktopController::expandAnnotation() {
    // Opening the drawing panel with no tool picks the pen, so drawing can start at once.
    if (annotationViewModel_ && !annotationViewModel_->annotation())
        annotationViewModel_->setAnnotation(AnnotationType::Pen);
    if (viewModel_) viewModel_->changeMode(DesktopControllerMode::large(LargeControllerType::RecordClosed));
}

void DesktopController::toolTapped(AnnotationType tool) {
    CustomButton* sender = toolButton(tool);
    if (!annotationViewModel_ || !sender) return;
    // A lens tool toggles zoom at the pointer, using the opposite of its button's current state.
    if (drawingTool(tool).group == DrawingToolGroup::lens) {
        // The lens goes where the pointer is.
        const QPoint at = QCursor::pos();
        annotationViewModel_->setZoom(!sender->toggleState(), ScreenPoint{double(at.x()), double(at.y())});
    } else if (sender->toggleState()) {
        annotationViewModel_->setAnnotation(std::nullopt);
    } else {
        annotationViewModel_->setAnnotation(tool);
    }
}

void DesktopController::red() {
    if (annotationViewModel_) annotationViewModel_->setColor(AnnotationColor::red);
}
void DesktopController::green() {
    if (annotationViewModel_) annotationViewModel_->setColor(AnnotationColor::green);
}
void DesktopController::blue() {
    if (annotationViewModel_) annotationViewModel_->setColor(AnnotationColor::blue);
}

void DesktopController::clearAll() {
    if (annotationViewModel_) annotationViewModel_->clearAll();
}

}  // namespace pm

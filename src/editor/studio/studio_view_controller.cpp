// One class, the studio's controller: building its views, playback, then
// editing and saving over the view model's state, in that order; its parts
// share every view and the player.
#include "editor/studio/studio_view_controller.h"

#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "editor/studio/crop_view.h"
#include "editor/timeline/time_text.h"
#include "media/media_asset.h"
#include "platform/dispatch.h"
#include "uikit/custom_button.h"
#include "uikit/localized.h"

namespace pm {
namespace {

// The clip panel's fixed height; contentSize reads it back through clipInfoView_->height().
constexpr int kClipPanelHeight = 60;
// The title bar's fixed height; contentSize adds it to the control area's height when working out
// the window width.
constexpr int kTitleHeight = 28;

// autoFillBackground must be on, otherwise a plain child widget does not paint the palette's
// Window colour.
void setBackground(QWidget* w, const QColor& c) {
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
}

QPushButton* controlButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setFixedSize(40, 32);
    b->setStyleSheet("QPushButton { color: white; font-size: 16px; border: none; }");
    return b;
}

}  // namespace

// The delegate is set before buildViews, so start and stop events from the first seek already
// update the play button. Constructing session_ stops the program when required services are
// missing.
StudioViewController::StudioViewController(std::vector<VideoClipPtr> videoClips, std::shared_ptr<QueuePlayer> player,
                                           StudioServices services, QWidget* parent)
    : QWidget(parent), player_(std::move(player)), session_(std::move(services)), viewModel_(std::move(videoClips)) {
    player_->setDelegate(this);
    spdlog::debug("StudioViewController started with {} clips", viewModel_.videoClips().size());
    buildViews();
    // Space plays and pauses wherever the focus is in the studio, except in
    // the name field, which takes the blank as text.
    setFocusPolicy(Qt::StrongFocus);
    auto* playPause = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // WidgetWithChildrenShortcut makes space work while focus is on the studio or any child, but
    // not in other windows.
    playPause->setContext(Qt::WidgetWithChildrenShortcut);
    connect(playPause, &QShortcut::activated, this, &StudioViewController::onPlayPauseButtonClicked);
}

StudioViewController::~StudioViewController() {
    stopPeroidicTimer();
    // The delegate is cleared so the player cannot call into a destroyed controller; the player's
    // view is detached so Qt's deletion of children does not destroy it along with the studio.
    player_->setDelegate(nullptr);
    // The player's picture belongs to the player.
    if (QWidget* v = player_->view()) v->setParent(nullptr);
}

// Builds the column of title, video area (the only stretching row), clip panel and control area.
// The timeline and trimmer must exist before setStudioMode, because its layoutControlArea
// positions them.
void StudioViewController::buildViews() {
    setBackground(this, QColor(40, 40, 40));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    titleBackground_ = new QWidget(this);
    setBackground(titleBackground_, QColor::fromRgbF(0.172f, 0.184f, 0.2f));
    titleBackground_->setFixedHeight(kTitleHeight);
    auto* titleRow = new QHBoxLayout(titleBackground_);
    titleRow->setContentsMargins(12, 0, 12, 0);
    titleLabel_ = new QLabel("Pelmarot Studio", titleBackground_);
    titleLabel_->setStyleSheet("color: white;");
    titleRow->addWidget(titleLabel_);
    column->addWidget(titleBackground_);

    // The video area: the player's picture, the crop overlay above it, the
    // clock, the play controls and the no-video message.
    videoPlayerView_ = new QWidget(this);
    videoPlayerView_->setMouseTracking(true);
    // The filter gives eventFilter the Resize events that lay out the overlays, and the
    // Enter/Leave events that show and hide the play controls.
    videoPlayerView_->installEventFilter(this);
    QWidget* picture = player_->view();
    // The player's view becomes a child of the video area and is sized to its whole rect in
    // eventFilter.
    picture->setParent(videoPlayerView_);
    cropView_ = new CropView(videoPlayerView_);
    cropView_->hide();
    // Each change to the crop frame re-places the play controls so they keep clear of the frame's
    // handles.
    cropView_->didChange = [this] { layoutPlayControls(); };
    noVideoView_ = new QWidget(videoPlayerView_);
    setBackground(noVideoView_, Qt::white);
    auto* nv = new QVBoxLayout(noVideoView_);
    noVideoLabel_ = new QLabel(noVideoView_);
    noVideoLabel_->setAlignment(Qt::AlignCenter);
    nv->addWidget(noVideoLabel_);
    noVideoView_->hide();
    playtimeView_ = new QWidget(videoPlayerView_);
    setBackground(playtimeView_, QColor::fromRgbF(0.196f, 0.208f, 0.216f));
    auto* pt = new QVBoxLayout(playtimeView_);
    pt->setContentsMargins(10, 4, 10, 4);
    pt->setSpacing(0);
    currentPlaytimeLabel_ = new QLabel(playtimeView_);
    currentPlaydateLabel_ = new QLabel(playtimeView_);
    for (QLabel* l : {currentPlaytimeLabel_, currentPlaydateLabel_}) {
        l->setStyleSheet("color: white;");
        l->setAlignment(Qt::AlignCenter);
        pt->addWidget(l);
    }
    playControlBackground_ = new QWidget(videoPlayerView_);
    playControlBackground_->setStyleSheet("background-color: rgb(44,44,44); border-radius: 8px;");
    playControlBackground_->setAttribute(Qt::WA_StyledBackground);
    auto* pc = new QHBoxLayout(playControlBackground_);
    pc->setContentsMargins(8, 4, 8, 4);
    prevButton_ = controlButton(QString::fromUtf8("\u00AB"), playControlBackground_);
    playpauseButton_ = controlButton(QString::fromUtf8("\u25B6"), playControlBackground_);
    nextButton_ = controlButton(QString::fromUtf8("\u00BB"), playControlBackground_);
    pc->addWidget(prevButton_);
    pc->addWidget(playpauseButton_);
    pc->addWidget(nextButton_);
    // The controls stay hidden until the pointer enters the video area.
    playControlBackground_->hide();
    connect(prevButton_, &QPushButton::clicked, this, [this] { onPrevButtonClicked(); });
    connect(playpauseButton_, &QPushButton::clicked, this, [this] { onPlayPauseButtonClicked(); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { onNextButtonClicked(); });
    column->addWidget(videoPlayerView_, 1);

    // The clip panel.
    clipInfoView_ = new QWidget(this);
    setBackground(clipInfoView_, QColor(64, 64, 64));
    clipInfoView_->setFixedHeight(kClipPanelHeight);
    auto* ci = new QHBoxLayout(clipInfoView_);
    ci->setContentsMargins(20, 10, 0, 10);
    crop_ = new CustomButton(clipInfoView_);
    crop_->setOn("crop_active");
    crop_->setOff("crop_inactive");
    crop_->setFixedSize(36, 36);
    crop_->updateAppearance();
    connect(crop_, &QAbstractButton::clicked, this, [this] { crop(); });
    clipnameFieldView_ = new QLineEdit(clipInfoView_);
    clipnameFieldView_->setPlaceholderText(localized("Name"));
    clipnameFieldView_->setMinimumWidth(240);
    clipLengthLabel_ = new QLabel(clipInfoView_);
    clipLengthLabel_->setStyleSheet("color: white;");
    saveButton_ = new QPushButton(localized("Save"), clipInfoView_);
    closeVideoClipButton_ = new QPushButton(QString::fromUtf8("\u2715"), clipInfoView_);
    closeVideoClipButton_->setFlat(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { onSaveButtonClicked(); });
    connect(closeVideoClipButton_, &QPushButton::clicked, this, [this] { onVideoClipCloseButtonClicked(); });
    ci->addWidget(crop_);
    ci->addWidget(clipnameFieldView_);
    ci->addSpacing(12);
    ci->addWidget(clipLengthLabel_);
    ci->addStretch(1);
    ci->addWidget(saveButton_);
    ci->addWidget(closeVideoClipButton_);
    // The panel shows only during a clip or picture edit.
    clipInfoView_->hide();
    column->addWidget(clipInfoView_);

    // The control area with the timeline and the capture buttons.
    videoControlView_ = new QWidget(this);
    videoControlView_->installEventFilter(this);
    screenshot_ = new CustomButton(videoControlView_);
    screenshot_->setOn("Screenshot_on");
    screenshot_->setOff("Screenshot_off");
    screenshot_->setFixedSize(64, 64);
    createClip_ = new CustomButton(videoControlView_);
    createClip_->setOn("Createclip_on");
    createClip_->setOff("Createclip_off");
    createClip_->setFixedSize(64, 64);
    // The two pictures say nothing by themselves: their tips do.
    screenshot_->setToolTip(localized("StudioScreenshotTip"));
    createClip_->setToolTip(localized("StudioClipTip"));
    crop_->setToolTip(localized("StudioCropTip"));
    closeVideoClipButton_->setToolTip(localized("StudioCloseClipTip"));
    connect(screenshot_, &QAbstractButton::clicked, this, [this] { onScreenshotButtonClicked(); });
    connect(createClip_, &QAbstractButton::clicked, this, [this] { onEditButtonClicked(); });
    column->addWidget(videoControlView_);

    // The timeline is parented to videoControlView_, which must already exist at this point.
    setupTimelineAndTrimmer();

    // A one-second timer drives tick; showEvent starts it and hideEvent stops it.
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });

    // Applies the initial mode's layout, then heights and picture size, and shows the first
    // recording's first frame.
    setStudioMode(viewModel_.studioMode());
    updateControlsHeight();
    updatePictureSize();
    seekToFirstClip();
}

// Absolute start and end per clip, in clip order, for the timeline.
std::vector<TimeRange> StudioViewController::timeRanges() const {
    std::vector<TimeRange> ranges;
    for (const auto& c : viewModel_.videoClips()) {
        if (c->length() < 0) std::abort();
        ranges.push_back({c->startTime(), c->startTime() + c->length()});
    }
    return ranges;
}

void StudioViewController::setupTimelineAndTrimmer() {
    timelineView_ = new TimelineView(timeRanges(), videoControlView_);
    timelineView_->setDelegate(this);
    trimmerView_ = new AssetsTrimmerView(viewModel_.videoClips(), timelineView_);
    trimmerView_->mainColor = QColor(57, 64, 224);
    trimmerView_->setDelegate(this);
    trimmerView_->hide();
    // The trimmer is stacked under the cursor, so the cursor is drawn over the trimmer's handles.
    trimmerView_->stackUnder(timelineView_->cursorView());
    // The trimmer's handles take presses ahead of the cursor drawn over
    // them; the cursor stays draggable by its dot below the trimmer and
    // wherever it lies off the handles.
    timelineView_->pressTakenBy = [this](QPoint at) -> QWidget* {
        if (!trimmerView_->isVisible()) return nullptr;
        const QPointF p = trimmerView_->mapFrom(timelineView_, at);
        if (trimmerView_->leftHandleFrame().contains(p) || trimmerView_->rightHandleFrame().contains(p))
            return trimmerView_;
        return nullptr;
    };
}

// Example: width 1000 in lastHour mode gives a timeline 800 wide (1000-20-180), with the clip
// button at x 840 and the screenshot button at x 915.
void StudioViewController::layoutControlArea() {
    const auto layout = studioLayout(viewModel_.studioMode());
    const int w = videoControlView_->width();
    timelineView_->setGeometry(20, 20, std::max(0, w - 20 - layout.timelineTrailing), 64);
    trimmerView_->setGeometry(0, 12, timelineView_->width(), 24);
    // Laying out now keeps the handle frames in step with the new width before the cursor is
    // updated.
    trimmerView_->layoutNow();
    createClip_->move(w - 160, 20);
    screenshot_->move(w - 85, 20);
    timelineView_->updateCursor();
}

void StudioViewController::setStudioMode(StudioMode mode) {
    viewModel_.setStudioMode(mode);
    updateCaptureButtons();
    const auto layout = studioLayout(mode);
    closeVideoClipButton_->setFixedWidth(layout.closeButtonWidth);
    // The right margin comes from the layout: 0 after a recording, 20 in lastHour mode.
    clipInfoView_->layout()->setContentsMargins(20, 10, layout.exportButtonRightSpacing, 10);
    layoutControlArea();
}

void StudioViewController::updateCaptureButtons() {
    const bool hidden = studioLayout(viewModel_.studioMode()).captureButtonsHidden;
    screenshot_->setVisible(!hidden);
    createClip_->setVisible(!hidden);
}

void StudioViewController::updateControlsHeight() {
    videoControlView_->setFixedHeight(studioLayout(viewModel_.studioMode()).controlHeight);
    // Activating the layout applies the new fixed height immediately, before the control area is
    // laid out again.
    if (layout()) layout()->activate();
    layoutControlArea();
}

// The player is emptied before the view model takes the new clips. The player, timeline and
// trimmer are then loaded in that order, and the whole-recording edit starts last, once the
// trimmer holds the clips.
void StudioViewController::loadVideos(std::vector<VideoClipPtr> clips, StudioMode mode) {
    spdlog::info("[Studio] loadVideos count: {}", clips.size());
    player_->unloadVideos();
    const bool editWhole = viewModel_.loadVideos(std::move(clips), mode);
    setStudioMode(mode);
    const auto& loaded = viewModel_.videoClips();
    player_->loadNewVideos(loaded);
    timelineView_->loadVideos(timeRanges());
    trimmerView_->setVideoClips(loaded);
    updatePictureSize();
    noVideoView_->setVisible(loaded.empty());
    // The text is always set, but the view is visible only when nothing loaded.
    noVideoLabel_->setText(localized("No screen recording in the last 15 minutes"));
    seekToFirstClip();
    updateControlsHeight();
    if (editWhole) editWholeRecording(false);
}

// Example: a 1000x500 area and a 1920x1080 picture scale to about 889x500, centred at x 55, y 0.
// Without a known picture size, the whole area is used.
QRect StudioViewController::pictureRect() const {
    // The overlay covers the picture only (not the bars beside it), so its
    // fractions are fractions of the picture.
    const QRect r = videoPlayerView_->rect();
    if (!(pictureSize_.width() > 0) || !(pictureSize_.height() > 0)) return r;
    QSizeF s = pictureSize_;
    s.scale(QSizeF(r.size()), Qt::KeepAspectRatio);
    return QRect(static_cast<int>((r.width() - s.width()) / 2), static_cast<int>((r.height() - s.height()) / 2),
                 static_cast<int>(std::lround(s.width())), static_cast<int>(std::lround(s.height())));
}

void StudioViewController::updatePictureSize() {
    // Cleared first, so a failed probe or an empty list leaves no stale size behind.
    pictureSize_ = QSizeF();
    if (const auto& clips = viewModel_.videoClips(); !clips.empty())
        if (const auto info = probeMediaAsset(clips.front()->localPath()); info && info->video)
            pictureSize_ = QSizeF(info->video->width, info->video->height);
    cropView_->setGeometry(pictureRect());
}

void StudioViewController::seekToFirstClip() {
    if (viewModel_.videoClips().empty()) return;
    const double t = viewModel_.videoClips().front()->startTime();
    // The index is looked up in the player's own clip list, the list that seekInternal indexes.
    if (const auto i = recordingIndexFor(clipSpans(player_->videoClips()), t)) player_->seekInternal(*i, t);
}

QString studioTimeText(const QDateTime& date, const QLocale& locale) { return localeTimeText(date, locale); }

QString studioDateText(const QDateTime& date, const QLocale& locale) {
    return locale.toString(date.date(), QLocale::LongFormat);
}

// The aspect comes from the first clip's picture, or else the primary screen, or else 1920x1080.
// The title height counts as part of the controls, so only the picture keeps the aspect.
QSize StudioViewController::contentSize(int height) const {
    QSizeF aspect(1920, 1080);
    if (const QScreen* s = QGuiApplication::primaryScreen()) aspect = s->geometry().size();
    if (const auto& clips = viewModel_.videoClips(); !clips.empty()) {
        if (const auto info = probeMediaAsset(clips.front()->localPath());
            info && info->video && info->video->width > 0)
            aspect = QSizeF(info->video->width, info->video->height);
    }
    const double w = studioContentWidth(height, aspect.width(), aspect.height(),
                                        videoControlView_->height() + kTitleHeight, clipInfoView_->height());
    return QSize(static_cast<int>(std::lround(w)), height);
}

// ---- playback ----

void StudioViewController::pausePlayer() {
    // Both calls are needed: pauseActivePlayer leaves isPlaying unchanged, and setIsPlaying(false)
    // on its own does not stop playback.
    player_->pauseActivePlayer();
    player_->setIsPlaying(false);
}

// Both buttons jump 30 seconds.
void StudioViewController::onPrevButtonClicked() { player_->backward(30); }
void StudioViewController::onNextButtonClicked() { player_->forward(30); }

void StudioViewController::onPlayPauseButtonClicked() {
    if (player_->isPlaying()) {
        pausePlayer();
    } else {
        // Pressing play at the very end starts again from the first recording instead of staying
        // at the end.
        rewindIfAtEnd();
        player_->play();
    }
}

void StudioViewController::rewindIfAtEnd() {
    const auto head = player_->currentPlayerTime();
    const auto& clips = viewModel_.videoClips();
    if (!head || clips.empty()) return;
    // Within 0.1 s of the last recording's end counts as being at the end.
    if (std::abs(clips.back()->endTime() - *head) < 0.1) seekToFirstClip();
}

void StudioViewController::updatePlayPauseButton() {
    // Shows a pause glyph while playing and a play glyph otherwise.
    playpauseButton_->setText(player_->isPlaying() ? QString::fromUtf8("\u275A\u275A") : QString::fromUtf8("\u25B6"));
}

void StudioViewController::videoPlayerDidStartPlaying() { updatePlayPauseButton(); }
void StudioViewController::videoPlayerDidStopPlaying() { updatePlayPauseButton(); }

void StudioViewController::startPeroidicTimer() {
    // Stopping first makes a second start restart the interval rather than fail.
    stopPeroidicTimer();
    spdlog::debug("[Studio] startPeroidicTimer");
    timer_->start();
    // An immediate tick fills the clock without waiting one second.
    tick();
}

void StudioViewController::stopPeroidicTimer() {
    // Guards the case where the timer has not been made yet.
    if (!timer_) return;
    spdlog::debug("[Studio] stopPeroidicTimer");
    timer_->stop();
}

void StudioViewController::tick() {
    const auto head = player_->currentPlayerTime();
    if (!head) return;
    // While the cursor is being dragged, the play head is not allowed to pull it back; the clock
    // labels still update.
    if (!seekingInProgress_) {
        timelineView_->setCurrentTime(*head);
        timelineView_->updateCursor();
    }
    // Seconds since 1970 become milliseconds for QDateTime.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*head * 1000));
    currentPlaydateLabel_->setText(studioDateText(date, QLocale()));
    currentPlaytimeLabel_->setText(studioTimeText(date, QLocale()));
    layoutPlaytimeView();
}

void StudioViewController::layoutPlaytimeView() {
    // Wide enough for the longest date of the locale's long format, so the
    // clock keeps one width while it runs and never cuts its date.
    const QRect r = videoPlayerView_->rect();
    playtimeView_->adjustSize();
    const int width = std::max(188, playtimeView_->sizeHint().width());
    const int height = std::max(48, playtimeView_->sizeHint().height());
    // Example: in a 1000-wide area, a 188-wide clock sits at x 800, 12 px from the top and from
    // the right edge.
    playtimeView_->setGeometry(r.width() - width - 12, 12, width, height);
}

void StudioViewController::timelineCursorDidMove(double) {}

// The playing state is remembered so the end of the drag can resume playback.
void StudioViewController::timelineCursorDidBeginDragging(double) {
    seekingInProgress_ = true;
    wasPlaying_ = player_->isPlaying();
    pausePlayer();
}

void StudioViewController::timelineCursorDidEndDragging(double t) {
    seekingInProgress_ = false;
    // A release past the last recording finds no index and does not seek, but playback still
    // resumes if it was running.
    if (const auto i = recordingIndexFor(clipSpans(player_->videoClips()), t)) player_->seekInternal(*i, t);
    if (wasPlaying_) player_->play();
}

// Tries the bottom centre, the bottom quarter and three-quarter points, the bottom left and right,
// then the top centre. The first spot clear of every avoided rect (each grown by 6 px) wins, with
// the bottom centre as the fallback. Example: area 800x600 and size 156x44 give a bottom y of 540
// and a centre x of 322.
QRect playControlsFrame(const QSize& area, const QSize& size, const std::vector<QRect>& avoid) {
    const int w = area.width(), h = area.height(), cw = size.width(), ch = size.height();
    const int bottom = h - ch - 16;
    const QRect candidates[] = {
        {(w - cw) / 2, bottom, cw, ch}, {w / 4 - cw / 2, bottom, cw, ch}, {3 * w / 4 - cw / 2, bottom, cw, ch},
        {12, bottom, cw, ch},           {w - cw - 12, bottom, cw, ch},    {(w - cw) / 2, 12, cw, ch},
    };
    for (const QRect& c : candidates) {
        bool free = true;
        for (const QRect& a : avoid) free = free && !c.intersects(a.adjusted(-6, -6, 6, 6));
        if (free) return c;
    }
    return candidates[0];
}

void StudioViewController::layoutPlayControls() {
    if (!playControlBackground_) return;  // not made yet
    std::vector<QRect> handles;
    if (cropView_->isVisible())
        for (const QRectF& f : cropView_->handleFrames())
            handles.push_back(f.toAlignedRect().translated(cropView_->pos()));
    playControlBackground_->setGeometry(playControlsFrame(videoPlayerView_->size(), QSize(156, 44), handles));
}

void StudioViewController::showPlayControls() { playControlBackground_->show(); }
void StudioViewController::hidePlayControls() { playControlBackground_->hide(); }

bool StudioViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == videoPlayerView_) {
        if (event->type() == QEvent::Resize) {
            const QRect r = videoPlayerView_->rect();
            player_->view()->setGeometry(r);
            cropView_->setGeometry(pictureRect());
            noVideoView_->setGeometry(r);
            layoutPlaytimeView();
            layoutPlayControls();
            // The raise order leaves the play controls on top, the clock under them and the crop
            // overlay under the clock.
            cropView_->raise();
            playtimeView_->raise();
            playControlBackground_->raise();
        } else if (event->type() == QEvent::Enter) {
            showPlayControls();
        } else if (event->type() == QEvent::Leave) {
            hidePlayControls();
        }
    } else if (watched == videoControlView_ && event->type() == QEvent::Resize) {
        layoutControlArea();
    }
    // The event is always passed on, so the watched widgets still get their own handling.
    return QWidget::eventFilter(watched, event);
}

void StudioViewController::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Each showing starts with the crop overlay hidden.
    viewModel_.hideCrop();
    updateCropView();
    updateEditModeButtons();
    updatePlayPauseButton();
    startPeroidicTimer();
    // The share prompt is scheduled only when it is due, and it appears after a delay.
    scheduleSharePrompt();
}

void StudioViewController::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    stopPeroidicTimer();
    // Calls cancel on the trimmer's asset preview.
    trimmerView_->assetPreview()->cancel();  // no thumbnail reads outlive the window
    saveButton_->setEnabled(true);
    titleLabel_->setEnabled(true);
    hideTrimmer();
    hideClipInfo();
    // Hiding clears the edit, so the next showing starts without one.
    viewModel_.endEdit();
    updateEditModeButtons();
}

void StudioViewController::showCloseWarning() {
    pausePlayer();
    QPointer<StudioViewController> self(this);
    // The 10 ms delay puts the alert after the current event; the QPointer skips it if the studio
    // was destroyed in the meantime.
    QTimer::singleShot(10, this, [self] {
        if (!self) return;
        // Closing keeps the recordings (the timeline has them for an hour);
        // only the user's own choices in the editor would go, and only then
        // is it a warning.
        const bool edited = self->viewModel_.hasUserEdits(!self->clipnameFieldView_->text().trimmed().isEmpty());
        const QString question = edited ? localized("StudioCloseWarningEdited") : localized("StudioCloseWarning");
        auto* box = new QMessageBox(edited ? QMessageBox::Warning : QMessageBox::Question, QString(), question,
                                    QMessageBox::NoButton, self->window());
        QPushButton* yes = box->addButton(localized("Yes"), QMessageBox::AcceptRole);
        QPushButton* no = box->addButton(localized("No"), QMessageBox::RejectRole);
        // No is the default button, so Return does not close the window.
        box->setDefaultButton(no);
        box->setWindowModality(Qt::WindowModal);
        // The window-modal box deletes itself once it closes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::buttonClicked, self, [self, yes](QAbstractButton* b) {
            if (b == yes && self) {
                // closeWindow, when set, takes over the closing; otherwise the studio's window is
                // only hidden.
                if (self->closeWindow)
                    self->closeWindow();
                else
                    self->window()->hide();
            }
        });
        box->open();
    });
}

// True only when the studio sits inside a separate top-level window and that window is hidden.
bool StudioViewController::canTerminate() const {
    const QWidget* w = window();
    if (!w || w == this) return false;
    return !w->isVisible();
}

std::string StudioViewController::terminateMessage() const {
    return localized("UnsavedRecordMessageOnQuit").toStdString();
}

// ---- editing ----

void StudioViewController::editWholeRecording(bool animation) {
    // `whole` holds the absolute start first and the duration second.
    const auto whole = viewModel_.wholeRecording();
    if (!whole) return;
    startEdit(whole->first, whole->second, animation);
}

// The animation flag is ignored. The trimmer times are set before updateSaveState, which reads
// them back to build the selection and the length label.
void StudioViewController::startEdit(double start, double duration, bool) {
    viewModel_.startClipEdit(start, duration);
    updateEditModeButtons();
    clipLengthLabel_->show();
    showTrimmer();
    showClipInfo();
    pausePlayer();
    trimmerView_->setStartTime(start);
    trimmerView_->setEndTime(start + duration);
    // The studio keeps the focus so that space plays; a click (or Tab) goes
    // to the name field.
    setFocus();
    clipnameFieldView_->setText(QString());
    updateSaveState();
    spdlog::debug("[Studio] Trim {} - {}", viewModel_.selection().startIndex.value_or(-1),
                  viewModel_.selection().endIndex.value_or(-1));
}

void StudioViewController::startScreenshotEdit() {
    // Returns, doing nothing, when the view model refuses the picture edit.
    if (!viewModel_.startPictureEdit()) return;
    updateEditModeButtons();
    clipLengthLabel_->hide();
    hideTrimmer();
    showClipInfo();
    setFocus();
    clipnameFieldView_->setText(QString());
    pausePlayer();
}

void StudioViewController::onEditButtonClicked() {
    if (viewModel_.clipButtonStartsEdit()) editWholeRecording(true);
}

void StudioViewController::onScreenshotButtonClicked() { startScreenshotEdit(); }

void StudioViewController::updateEditModeButtons() {
    screenshot_->setToggleState(viewModel_.editingMode() == EditMode::image);
    screenshot_->updateAppearance();
    createClip_->setToggleState(viewModel_.editingMode() == EditMode::video);
    createClip_->updateAppearance();
}

void StudioViewController::showTrimmer() {
    trimmerView_->show();
    trimmerView_->raise();
    timelineView_->cursorView()->raise();
}
void StudioViewController::hideTrimmer() { trimmerView_->hide(); }
void StudioViewController::showClipInfo() { clipInfoView_->show(); }
void StudioViewController::hideClipInfo() { clipInfoView_->hide(); }

void StudioViewController::endClipEditing() {
    // Only lastHour mode hides the panels and re-enables Save; after a recording the panels stay.
    if (viewModel_.studioMode() != StudioMode::lastHour) return;
    saveButton_->setEnabled(true);
    titleLabel_->setEnabled(true);
    hideTrimmer();
    hideClipInfo();
}

void StudioViewController::onVideoClipCloseButtonClicked() {
    // The view model's edit ends in every mode, while the panels follow endClipEditing's mode
    // rule.
    viewModel_.endEdit();
    updateEditModeButtons();
    endClipEditing();
}

void StudioViewController::positionBarDidMove(MediaTime) {}

void StudioViewController::positionBarStoppedMoving(MediaTime time) {
    spdlog::debug("[Studio] positionBarStoppedMoving {}", time.description());
    // The selection is recomputed only when a handle is released, not while it moves.
    viewModel_.handleMoved();
    updateSaveState();
}

void StudioViewController::setTrimmerTimes(double absoluteStart, double absoluteEnd) {
    trimmerView_->setStartTime(absoluteStart);
    trimmerView_->setEndTime(absoluteEnd);
    // Takes the same path as a released handle; with no start time, 0/1 is passed.
    positionBarStoppedMoving(trimmerView_->startTime().value_or(MediaTime{0, 1}));
}

void StudioViewController::updateSaveState() {
    // Laying out first makes the trimmer's start and end times reflect its current geometry.
    trimmerView_->layoutNow();
    const auto start = trimmerView_->startTime();
    const auto end = trimmerView_->endTime();
    const double length = viewModel_.updateSelection(start ? std::optional(start->seconds()) : std::nullopt,
                                                     end ? std::optional(end->seconds()) : std::nullopt);
    // The view model decides whether Save is enabled from the selection it just updated.
    saveButton_->setEnabled(viewModel_.canSaveClip());
    updateLengthLabel(length);
}

void StudioViewController::updateLengthLabel(double seconds) {
    clipLengthLabel_->setText(localized("Length: ") + QString::fromStdString(formatClipLength(seconds)));
}

void StudioViewController::crop() {
    viewModel_.toggleCrop();
    updateCropView();
}

void StudioViewController::updateCropView() {
    const bool shown = viewModel_.cropDisplayed();
    cropView_->setCanvasShown(shown);
    // The play controls stay above the frame, away from its handles.
    if (shown) cropView_->raise();
    playControlBackground_->raise();
    layoutPlayControls();
    // The clock sits in the picture's top-right corner, where the crop
    // frame's corner handle is: it steps aside while the frame shows.
    playtimeView_->setVisible(!shown);
    updateCropButton();
}

void StudioViewController::updateCropButton() {
    crop_->setToggleState(viewModel_.cropDisplayed());
    crop_->updateAppearance();
}

// ---- saving ----

void StudioViewController::onSaveButtonClicked() {
    // Busy shows a message and keeps the edit. A sign-in prompt or a failed clip also keeps it. A
    // queued clip ends the edit only in lastHour mode, where Save and the title are disabled. A
    // picture save or no edit always ends it.
    const StudioSaveStep step = session_.saveStep(viewModel_.editingMode());
    if (step == StudioSaveStep::busy) {
        session_.message(localized("Multipleexport"), QString());
        return;
    }
    pausePlayer();
    hidePlayControls();
    switch (step) {
        case StudioSaveStep::savePicture: saveScreenshot(); break;
        case StudioSaveStep::signInFirst: promptSignInToSave(); return;
        case StudioSaveStep::saveClip:
            if (!trimVideo()) return;
            if (viewModel_.studioMode() == StudioMode::lastHour) {
                titleLabel_->setEnabled(false);
                saveButton_->setEnabled(false);
                break;
            }
            return;
        case StudioSaveStep::busy:
        case StudioSaveStep::nothing: break;
    }
    viewModel_.endEdit();
    updateEditModeButtons();
}

void StudioViewController::promptSignInToSave() { session_.promptSignInToSave(); }

void StudioViewController::scheduleSharePrompt() {
    if (!session_.sharePromptDue()) return;
    QPointer<StudioViewController> self(this);
    // Runs after kSharePromptDelay; the QPointer skips the prompt if the studio is gone by then.
    mainQueue().asyncAfter(kSharePromptDelay, [self] {
        if (self) self->showSharePrompt();
    });
}

void StudioViewController::showSharePrompt() {
    pausePlayer();
    // The window is brought to the front so the prompt is not raised over a hidden studio.
    if (QWidget* w = window()) {
        w->raise();
        w->activateWindow();
    }
    session_.showSharePrompt();
}

bool StudioViewController::saveScreenshot() {
    // Cleared first, so a failed save leaves no earlier path behind.
    lastScreenshot_.reset();
    const auto head = player_->currentPlayerTime();
    // Without a play head or a frame, nothing is written and the edit stays open.
    if (!head) return false;
    const auto picture = player_->currentFrameImage();
    if (!picture) return false;
    const auto saved =
        session_.savePicture(clipnameFieldView_->text().toStdString(), *head,
                             [&picture](const std::filesystem::path& file) -> std::optional<std::string> {
                                 QImageWriter writer(QString::fromStdString(file.string()), "png");
                                 if (writer.write(*picture)) return std::nullopt;
                                 return writer.errorString().toStdString();
                             });
    // With no folder, editing ends without any message; a failed write returns false and leaves
    // the panel open.
    if (saved.noFolder) {
        endClipEditing();
        return false;
    }
    if (!saved.file) return false;
    lastScreenshot_ = saved.file;
    endClipEditing();
    return true;
}

bool StudioViewController::trimVideo() {
    std::optional<CropRect> cropRect;
    // The crop applies only while the overlay shows and holds a selection; an empty intersection
    // gives no crop.
    if (cropView_->isVisible()) {
        if (const auto sel = cropView_->selectedRect()) cropRect = cropFractions(*sel, cropView_->boundsRect());
    }
    if (!session_.queueClip(viewModel_, clipnameFieldView_->text().toStdString(), cropRect)) return false;
    // Called only after the clip is queued.
    if (didInitiateExport) didInitiateExport();
    return true;
}

}  // namespace pm

#pragma once
// The studio: the editor window's content. It shows the recordings of one
// period as one timeline (player, clock, play controls, timeline with its
// cursor) and, while a clip is being made, the trimmer, the crop overlay and
// the clip panel with the name field, the length and the save button. Saving
// writes the current frame as a PNG picture into the export folder, or hands a
// clip to the export queue. The edit state and its rules are the view model's
// (StudioViewModel); this class shows them and plays.
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/playlist/studio_mode.h"
#include "editor/studio/queue_player.h"
#include "editor/studio/studio_model.h"
#include "editor/studio/studio_session.h"
#include "editor/studio/studio_view_model.h"
#include "editor/timeline/timeline_view.h"
#include "editor/trimmer/trimmer_view.h"
#include "model/export_range.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace pm {

// The clock's time line in the locale's own time format (12 or 24 hours),
// with seconds and without the time zone.
QString studioTimeText(const QDateTime& date, const QLocale& locale);

// Where the play controls (of `size`) go in a video area of `area`: at the
// bottom's centre, or, where that would cover one of `avoid` (the crop
// frame's handles), the first free place of the bottom's quarters, its
// corners and the top's centre.
QRect playControlsFrame(const QSize& area, const QSize& size, const std::vector<QRect>& avoid);
// The clock's date line: the locale's long date.
QString studioDateText(const QDateTime& date, const QLocale& locale);

class CropView;
class CustomButton;

class StudioViewController : public QWidget,
                             public TimelineViewDelegate,
                             public TrimmerViewDelegate,
                             public VideoPlayerDelegate {
    Q_OBJECT
public:
    StudioViewController(std::vector<VideoClipPtr> videoClips, std::shared_ptr<QueuePlayer> player,
                         StudioServices services, QWidget* parent = nullptr);
    ~StudioViewController() override;

    // ---- opening ----
    void loadVideos(std::vector<VideoClipPtr> clips, StudioMode mode);
    StudioMode studioMode() const { return viewModel_.studioMode(); }
    void setStudioMode(StudioMode mode);
    // Window content width for a content height, keeping the picture's aspect.
    QSize contentSize(int height) const;
    void showCloseWarning();
    // Quit approval: true only when the studio's window exists and is hidden.
    bool canTerminate() const;
    std::string terminateMessage() const;
    // Set by the application; runs after a clip was queued for export.
    std::function<void()> didInitiateExport;
    // Closes the window the studio is in (after the close warning's "Yes").
    std::function<void()> closeWindow;

    // ---- actions (the buttons call these) ----
    void onPrevButtonClicked();
    void onNextButtonClicked();
    void onPlayPauseButtonClicked();
    void onEditButtonClicked();
    void onScreenshotButtonClicked();
    void crop();
    void onVideoClipCloseButtonClicked();
    void onSaveButtonClicked();
    // A clip cannot be saved while nobody is signed in: the user is asked to
    // sign in; the recordings and the edit stay as they are.
    void promptSignInToSave();
    // Each time the studio appears: while the sharing account is not
    // connected and the prompt was never shown, asks (half a second later)
    // to connect it. Shown at most once ("sharePromptShown").
    void scheduleSharePrompt();
    void showSharePrompt();
    // Seconds between the studio appearing and the prompt.
    static constexpr double kSharePromptDelay = 0.5;

    // ---- state, for the window and for tests ----
    const StudioViewModel& viewModel() const { return viewModel_; }
    EditMode editingMode() const { return viewModel_.editingMode(); }
    const TrimSelection& selection() const { return viewModel_.selection(); }
    std::optional<double> saveClipDuration() const { return viewModel_.saveClipDuration(); }
    bool needsExport() const { return viewModel_.needsExport(); }
    bool cropDisplayed() const { return viewModel_.cropDisplayed(); }
    const std::vector<VideoClipPtr>& videoClips() const { return viewModel_.videoClips(); }
    QueuePlayer& player() { return *player_; }
    TimelineView* timelineView() const { return timelineView_; }
    AssetsTrimmerView* trimmerView() const { return trimmerView_; }
    CropView* cropView() const { return cropView_; }
    QLineEdit* clipNameField() const { return clipnameFieldView_; }
    QPushButton* saveButton() const { return saveButton_; }
    QLabel* clipLengthLabel() const { return clipLengthLabel_; }
    QWidget* clipInfoView() const { return clipInfoView_; }
    QWidget* videoControlView() const { return videoControlView_; }
    QWidget* playControlBackground() const { return playControlBackground_; }
    QWidget* noVideoView() const { return noVideoView_; }
    CustomButton* screenshotButton() const { return screenshot_; }
    CustomButton* createClipButton() const { return createClip_; }
    QPushButton* playPauseButton() const { return playpauseButton_; }
    QLabel* currentPlaytimeLabel() const { return currentPlaytimeLabel_; }
    QLabel* currentPlaydateLabel() const { return currentPlaydateLabel_; }
    QWidget* playtimeView() const { return playtimeView_; }
    // The last picture written, or the reason it was not.
    const std::optional<std::filesystem::path>& lastScreenshot() const { return lastScreenshot_; }

    // The clock's tick (every second while shown).
    void tick();
    // Places the handles at absolute times and resolves the selection as a
    // handle release does (scripted trims).
    void setTrimmerTimes(double absoluteStart, double absoluteEnd);

    // ---- delegates ----
    void timelineCursorDidMove(double time) override;
    void timelineCursorDidBeginDragging(double time) override;
    void timelineCursorDidEndDragging(double time) override;
    void positionBarDidMove(MediaTime time) override;
    void positionBarStoppedMoving(MediaTime time) override;
    void videoPlayerDidStartPlaying() override;
    void videoPlayerDidStopPlaying() override;

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Sizes the clock to its two lines and keeps it in the picture's top-right corner.
    void layoutPlaytimeView();
    // The play controls where they cover no handle of the crop frame.
    void layoutPlayControls();
    void buildViews();
    void setupTimelineAndTrimmer();
    void layoutControlArea();
    void updateControlsHeight();
    void updateCaptureButtons();
    void seekToFirstClip();
    void pausePlayer();
    void rewindIfAtEnd();
    void updatePlayPauseButton();
    void showPlayControls();
    void hidePlayControls();
    void startPeroidicTimer();
    void stopPeroidicTimer();
    void editWholeRecording(bool animation);
    void startEdit(double start, double duration, bool animation);
    void startScreenshotEdit();
    void updateEditModeButtons();
    void updateSaveState();
    void updateLengthLabel(double seconds);
    void updateCropView();
    void updateCropButton();
    void showTrimmer();
    void hideTrimmer();
    void showClipInfo();
    void hideClipInfo();
    void endClipEditing();
    bool saveScreenshot();
    bool trimVideo();
    std::vector<TimeRange> timeRanges() const;
    QRect pictureRect() const;
    void updatePictureSize();

    std::shared_ptr<QueuePlayer> player_;
    StudioSession session_;
    StudioViewModel viewModel_;
    bool wasPlaying_ = false;
    bool seekingInProgress_ = false;
    std::optional<std::filesystem::path> lastScreenshot_;

    QWidget* titleBackground_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QWidget* videoPlayerView_ = nullptr;
    CropView* cropView_ = nullptr;
    QWidget* playtimeView_ = nullptr;
    QLabel* currentPlaytimeLabel_ = nullptr;
    QLabel* currentPlaydateLabel_ = nullptr;
    QWidget* playControlBackground_ = nullptr;
    QPushButton* prevButton_ = nullptr;
    QPushButton* playpauseButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QWidget* noVideoView_ = nullptr;
    QLabel* noVideoLabel_ = nullptr;
    QWidget* clipInfoView_ = nullptr;
    QLineEdit* clipnameFieldView_ = nullptr;
    QLabel* clipLengthLabel_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* closeVideoClipButton_ = nullptr;
    CustomButton* crop_ = nullptr;
    CustomButton* screenshot_ = nullptr;
    CustomButton* createClip_ = nullptr;
    QWidget* videoControlView_ = nullptr;
    TimelineView* timelineView_ = nullptr;
    AssetsTrimmerView* trimmerView_ = nullptr;
    QTimer* timer_ = nullptr;
    QSizeF pictureSize_;
};

}  // namespace pm

// The camera window on Qt's offscreen screen, driven by its view model over a
// fake camera session: where it appears and how big, its mask, the size and
// close buttons, full screen, and the mirroring of the picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>

#include "app/camera/camera_presenter.h"
#include "platform/defaults.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/test_window_stack.h"
#include "uikit/window_stack.h"

namespace pm {
namespace {

// Stands in for the camera session. Each successful open makes a new preview layer, so a test can
// tell one session from the next by pointer, while `opens` set to false makes open fail and leaves
// no layer. Close counts itself and drops the layer.
struct FakeSession : CameraSession {
    bool opens = true;
    int closes = 0;
    std::shared_ptr<CapturePreviewLayer> layer;
    std::string pickedCameraID() override { return "test-camera"; }
    bool open(const std::string&) override {
        layer = opens ? std::make_shared<CapturePreviewLayer>() : nullptr;
        return opens;
    }
    void close() override {
        ++closes;
        layer.reset();
    }
    // Delivering only while a layer exists and the test has not marked the stream as ended.
    bool delivering() override { return layer != nullptr && !streamEnded; }
    bool streamEnded = false;
    std::shared_ptr<CapturePreviewLayer> previewLayer() override { return layer; }
};

// Left half red, right half blue.
devices::RgbImage halvesPicture(int width, int height) {
    // The resize zero-fills the buffer, so green stays 0 and only red or blue is set per pixel.
    devices::RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &image.rgb[(std::size_t(y) * width + x) * 3];
            // Columns below width / 2 are red, the rest blue: at width 64, columns 0 to 31 are
            // red; at width 5, columns 0 and 1 are red and 2 to 4 blue.
            p[0] = x < width / 2 ? 255 : 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    }
    return image;
}

// Each test gets its own presenter over the fake session, its own notification centre and a
// settings file in a fresh folder. `popoverShown` is what the presenter's link callback reports.
class CameraWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing the camera keys makes each test start from the presenter's defaults unless it
        // sets them itself.
        clearKeys();
        CameraViewModel::Environment env;
        env.account = pm::test::accountStateOf([] { return true; });
        env.recording = &test::idleRecording();
        env.allowRecording = [] { return true; };
        env.firstScreenWidth = [] { return firstScreenWidth(); };
        env.session = session;
        env.center = center.get();
        env.defaults = &defaults;
        // The presenter takes the environment by move, so every field is filled before this line.
        presenter = std::make_unique<CameraWindowPresenter>(test::windowStack(), test::windowSystem(), std::move(env));
        // The callback reads the fixture's flag on each call, so a test switches the answer by
        // assigning `popoverShown` and posting a notification.
        presenter->link([this] { return popoverShown; });
        // Expected positions below are measured from this available area, not from the full
        // screen.
        visible = QGuiApplication::primaryScreen()->availableGeometry();
    }
    void TearDown() override {
        // The presenter is destroyed first, before its settings keys are removed.
        presenter.reset();
        clearKeys();
    }
    void clearKeys() {
        for (const char* key : {PreferenceKey::cameraOn, PreferenceKey::cameraFrame, PreferenceKey::cameraFrameSize,
                                PreferenceKey::videoDisplayMode})
            defaults.remove(key);
    }
    // Setting the flag alone changes nothing until the presenter hears the notification;
    // processing events then lets any queued work run.
    void openPopover() {
        popoverShown = true;
        center->post("StatusViewStateChanged");
        QApplication::processEvents();
    }
    CameraPreviewWindow& window() { return *presenter->view().window(); }
    // The bottom-left corner in Qt's coordinates (one past the last row).
    static QPoint bottomLeft(const QRect& r) { return QPoint(r.x(), r.y() + r.height()); }
    // The events are sent synchronously, pressing at the window's centre and releasing after
    // moving `by`. Local and screen positions move together, so the window sees a consistent drag.
    void drag(QPoint by) {
        const QPointF start = window().geometry().center();
        const QPointF local(window().width() / 2.0, window().height() / 2.0);
        QMouseEvent press(QEvent::MouseButtonPress, local, start, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &press);
        QMouseEvent move(QEvent::MouseMove, local + QPointF(by), start + QPointF(by), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&window(), &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local + QPointF(by), start + QPointF(by), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &release);
    }

    bool popoverShown = false;
    QRect visible;
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    // The same object goes into the presenter's environment, so tests read its layer and close
    // count directly.
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    // The camera window's own settings, in a file of this test.
    UserDefaults defaults{test::makeTempDir("settings") / "defaults.json"};
    std::unique_ptr<CameraWindowPresenter> presenter;
};

// The small circle is 120 pixels square and sits 55 pixels above the bottom of the available area.
// With an available area at y 0 and 768 high, its top is 768 - 55 - 120 = 593.
TEST_F(CameraWindowTest, FirstShowIsASmallNonActivatingCircleAboveTheDesktopController) {
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrameSize);
    openPopover();
    ASSERT_TRUE(window().isVisible());
    EXPECT_EQ(window().geometry(), QRect(visible.x(), visible.y() + visible.height() - 55 - 120, 120, 120));
    EXPECT_EQ(window().mask(), QRegion(QRect(0, 0, 120, 120), QRegion::Ellipse));
    EXPECT_EQ(test::windowStack().level(&window()), 30);
    EXPECT_TRUE(window().testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window().windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(presenter->view().frameSmall()->imageName(), "CameraFrameCicularSmallActive");
    EXPECT_EQ(presenter->view().frameLarge()->imageName(), "CameraFrameCicularLargeInActive");

    // The pointer over the transparent corner leaves the panel hidden; over
    // the picture it shows it.
    presenter->view().background()->pointerMoved(QPoint(3, 3));
    EXPECT_TRUE(presenter->view().frameSizePanel()->isHidden());
    presenter->view().background()->pointerMoved(QPoint(60, 60));
    EXPECT_FALSE(presenter->view().frameSizePanel()->isHidden());
    // Leaving the shape fades it out.
    presenter->view().background()->pointerMoved(QPoint(117, 3));
    // The fade-out is not immediate, so the main loop runs until the panel hides or five seconds
    // pass.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return presenter->view().frameSizePanel()->isHidden(); },
                                       std::chrono::seconds(5)));
}

// Frame 2 draws the oval frames, frame 1 fills the screen and frame 0 is the circle. The drag
// moves the window 150 pixels right and 100 up from the circle's first place.
TEST_F(CameraWindowTest, DraggedOvalKeepsItsCornerThroughSizesAndFullScreen) {
    Util::set(defaults, DefaultsValue(std::int64_t(2)), PreferenceKey::cameraFrame);
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrameSize);
    openPopover();
    drag(QPoint(150, -100));
    const QRect dragged = window().geometry();
    ASSERT_EQ(dragged.topLeft(), QPoint(visible.x() + 150, visible.y() + visible.height() - 55 - 120 - 100));

    // Growing from 120 to 240 keeps the bottom-left corner, so the window's top moves 120 pixels
    // up.
    presenter->view().frameLarge()->click();
    EXPECT_EQ(Util::optionalInteger(defaults, PreferenceKey::cameraFrameSize), 1);
    EXPECT_EQ(window().size(), QSize(240, 240));
    EXPECT_EQ(bottomLeft(window().geometry()), bottomLeft(dragged));
    EXPECT_EQ(presenter->view().frameLarge()->imageName(), "CameraFrameOvalLargeActive");
    EXPECT_EQ(presenter->view().frameSmall()->imageName(), "CameraFrameOvalSmallInActive");
    EXPECT_TRUE(window().mask().contains(QPoint(120, 2)));  // middle of the top edge
    EXPECT_FALSE(window().mask().contains(QPoint(2, 2)));   // rounded corner cut away

    // In full screen the window takes the whole available area, has no mask, drops to level 23 and
    // keeps the size panel hidden.
    Util::set(defaults, DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrame);
    center->post(PreferenceNotification::CameraSettingsChanged);
    EXPECT_EQ(window().geometry(), visible);
    EXPECT_TRUE(window().mask().isEmpty());
    EXPECT_EQ(test::windowStack().level(&window()), 23);
    presenter->view().background()->pointerMoved(QPoint(100, 100));
    EXPECT_TRUE(presenter->view().frameSizePanel()->isHidden());

    // Back to a frame of its own, the window is 240 pixels because cameraFrameSize is still 1, and
    // it returns to the dragged corner.
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    center->post(PreferenceNotification::CameraSettingsChanged);
    EXPECT_EQ(window().size(), QSize(240, 240));
    EXPECT_EQ(bottomLeft(window().geometry()), bottomLeft(dragged));
    EXPECT_EQ(test::windowStack().level(&window()), 30);
}

// The drag puts the 120-pixel window's left edge at visible width - 130, ten pixels inside the
// right side. At 240 pixels it would overhang by 110 unless moved back inside.
TEST_F(CameraWindowTest, GrowingNearTheScreenEdgeIsPulledBackInside) {
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrame);
    Util::set(defaults, DefaultsValue(std::int64_t(0)), PreferenceKey::cameraFrameSize);
    openPopover();
    drag(QPoint(visible.width() - 130, 0));
    presenter->view().frameLarge()->click();
    EXPECT_EQ(window().size(), QSize(240, 240));
    EXPECT_TRUE(visible.contains(window().geometry())) << window().geometry().x() << "," << window().geometry().y();
}

// The close button stores cameraOn as false, closes the session once and detaches the preview
// layer.
TEST_F(CameraWindowTest, CloseButtonSwitchesTheCameraOffAndHidesIt) {
    openPopover();
    ASSERT_TRUE(window().isVisible());
    presenter->view().closeButton()->click();
    EXPECT_FALSE(Util::boolean(defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(window().isVisible());
    EXPECT_EQ(session->closes, 1);
    EXPECT_EQ(presenter->view().captureLayer(), nullptr);
}

// Display mode 0 shows the picture mirrored (red left half on the right), and mode 1 shows it as
// the camera sees it. Pixels at one and seven eighths of the width keep clear of the colour
// boundary.
TEST_F(CameraWindowTest, NaturalPictureFlipsThePreviewsMirrorImageBack) {
    Util::set(defaults, DefaultsValue(std::int64_t(1)), PreferenceKey::cameraFrame);  // no mask in the way
    struct Case {
        long long displayMode;
        QColor left, right;
    };
    const Case cases[] = {{0, Qt::blue, Qt::red}, {1, Qt::red, Qt::blue}};
    openPopover();
    // A layer exists only if the session opened when the popover showed.
    ASSERT_TRUE(session->layer);
    session->layer->deliver(halvesPicture(64, 48));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.displayMode);
        Util::set(defaults, DefaultsValue(std::int64_t(c.displayMode)), PreferenceKey::videoDisplayMode);
        center->post(PreferenceNotification::CameraSettingsChanged);
        const QImage shown = presenter->view().background()->grab().toImage();
        ASSERT_FALSE(shown.isNull());
        EXPECT_EQ(QColor(shown.pixel(shown.width() / 8, shown.height() / 2)), c.left);
        EXPECT_EQ(QColor(shown.pixel(shown.width() * 7 / 8, shown.height() / 2)), c.right);
    }
}

// Hiding the window clears the picture. Showing it again opens a new session whose layer replaces
// the first.
TEST_F(CameraWindowTest, HidingDropsThePictureAndShowingAttachesTheNewSession) {
    openPopover();
    auto first = session->layer;
    first->deliver(halvesPicture(8, 8));
    EXPECT_FALSE(presenter->view().background()->picture().isNull());
    popoverShown = false;
    center->post("StatusViewStateChanged");
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(presenter->view().background()->picture().isNull());
    openPopover();
    EXPECT_NE(presenter->view().captureLayer(), first);
    EXPECT_EQ(presenter->view().captureLayer(), session->layer);
}

}  // namespace
}  // namespace pm

// The desktop controller's window and toolbar on the offscreen platform: the
// frame, area widths and panel elements of each layout (first showing placed
// at once, later changes slid), the window level by camera frame, the toolbar
// buttons the annotation view model marks, and what the buttons ask of it.
#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app/app_settings.h"
#include "app/desktop/desktop_controller.h"
#include "app/status/status_fakes.h"
#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "platform/window_system.h"
#include "recording/annotation/annotation_view_model.h"
#include "recording/fake_recording_control.h"
#include "support/fake_account_state.h"
#include "support/preference_keys.h"
#include "support/test_util.h"
#include "support/util.h"
#include "uikit/custom_button.h"
#include "uikit/dropdown.h"
#include "uikit/small_controls.h"
#include "uikit/test_window_stack.h"
#include "uikit/window_stack.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using State = RecordManager::State;
using T = LargeControllerType;
using Calls = std::vector<std::string>;

// A canvas in miniature: keeps the tool, the colour and whether drawings
// exist, refreshes the toolbar after each change as the real one does, and
// notes every call.
class FakeAnnotationViewModel : public AnnotationViewModelType {
public:
    Calls calls;
    std::optional<AnnotationType> tool;
    AnnotationColor colour = AnnotationColor::blue;
    bool drawings = false;
    std::weak_ptr<AnnotationViewModelToAnnotationToolbar> toolbar;
    ScreenPoint zoomAt;

    void setToolbarDelegate(std::weak_ptr<AnnotationViewModelToAnnotationToolbar> t) override {
        toolbar = std::move(t);
    }
    std::optional<AnnotationType> annotation() const override { return tool; }
    void setAnnotation(std::optional<AnnotationType> t) override {
        calls.push_back("setAnnotation " + name(t));
        tool = t;
        refresh();
    }
    AnnotationColor color() const override { return colour; }
    void setColor(AnnotationColor c) override {
        calls.push_back("setColor " + std::to_string(int(c)));
        colour = c;
        if (auto t = toolbar.lock()) t->showSelected(c);
    }
    bool hasAnnotations() const override { return drawings; }
    void clearAll() override {
        calls.push_back("clearAll");
        if (!drawings) return;
        drawings = false;
        tool.reset();
        refresh();
    }
    void setZoom(bool on, ScreenPoint at) override {
        calls.push_back(std::string("setZoom ") + (on ? "on" : "off"));
        zoomAt = at;
        tool = on ? std::optional(AnnotationType::zoom) : std::nullopt;
        refresh();
    }
    void canvasDidChangeAnnotations() override {
        calls.push_back("canvasDidChangeAnnotations");
        refresh();
    }
    void refresh() {
        auto t = toolbar.lock();
        if (!t) return;
        t->showSelected(colour);
        t->showSelected(tool);
        t->setClearAllEnabled(drawings);
    }
    static std::string name(std::optional<AnnotationType> t) {
        if (!t) return "none";
        switch (*t) {
            case AnnotationType::Pen: return "Pen";
            case AnnotationType::Rectangle: return "Rectangle";
            case AnnotationType::Ellipse: return "Ellipse";
            case AnnotationType::line: return "line";
            case AnnotationType::zoom: return "zoom";
        }
        return "?";
    }
};

class DesktopControllerWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        executor = std::make_shared<test::FakeExecutor>();
        StatusViewModel::Environment env;
        env.preferences = &settings.preferences;
        env.clock = &systemClock();  // the program's clock, as main hands it
        env.recording = &recording;
        env.account = pm::test::accountStateOf([] { return true; });
        env.devices = devices;
        env.actionExecutor = executor;
        env.setActivationPolicy = [](bool) {};
        env.center = center;
        vm = DesktopViewModel::make(std::move(env), nullptr);
        vm->setStatusViewState([this] { return popoverOpen; });
        controller = std::make_unique<DesktopController>(test::windowStack());
        controller->setViewModel(vm);
        annotation = std::make_shared<FakeAnnotationViewModel>();
    }
    void TearDown() override { controller.reset(); }

    QRect visibleFrame() const { return QGuiApplication::screens().first()->availableGeometry(); }

    // The element outlets that show, in the window's order.
    Calls shownElements() {
        auto* w = controller->window();
        Calls shown;
        const std::pair<const char*, QWidget*> elements[] = {{"annotationViewControl", w->annotationViewControl},
                                                             {"expandRecord", w->expandRecord},
                                                             {"expandAnnotation", w->expandAnnotation},
                                                             {"recordViewControl", w->recordViewControl}};
        for (const auto& [name, widget] : elements)
            if (widget && widget->isVisible()) shown.push_back(name);
        return shown;
    }

    bool settled() { return !controller->window()->isAnimating(); }

    test::FakeRecordingControl recording;
    State& state = recording.recordState;
    bool popoverOpen = true;
    // Granted, one camera; the microphones cannot be read.
    std::shared_ptr<test::FakeStatusDevices> devices = [] {
        auto fake = std::make_shared<test::FakeStatusDevices>();
        fake->cameras = nlohmann::json::parse(R"([{"uniqueID": "cam", "localizedName": "Cam"}])");
        return fake;
    }();
    test::AppSettings settings;
    // The program's notification centre, as main hands it: the one the
    // settings post in.
    std::shared_ptr<NotificationCenter> center = settings.center;
    std::shared_ptr<test::FakeExecutor> executor;
    std::shared_ptr<DesktopViewModel> vm;
    std::unique_ptr<DesktopController> controller;
    std::shared_ptr<FakeAnnotationViewModel> annotation;
};

TEST_F(DesktopControllerWidgetsTest, EachLayoutHasItsFrameWidthsAndElements) {
    struct Case {
        DesktopControllerMode mode;
        QSize size;
        int logo, control, drawing;
        Calls shown;
        bool resizeOn;
    };
    const std::vector<Case> cases = {
        {DesktopControllerMode::large(T::OnlyRecord), {327, 55}, 74, 199, 0, {"recordViewControl"}, true},
        {DesktopControllerMode::large(T::RecordClosed),
         {591, 55},
         74,
         59,
         404,
         {"annotationViewControl", "expandRecord"},
         true},
        {DesktopControllerMode::large(T::AnnotationClosed),
         {377, 55},
         74,
         199,
         50,
         {"expandAnnotation", "recordViewControl"},
         true},
        {DesktopControllerMode::large(T::AllOpen), {801, 55}, 74, 199, 404, {}, true},
        {DesktopControllerMode::compact(), {84, 55}, 30, 0, 0, {}, false},
        {DesktopControllerMode::large(T::OnlyRecord), {327, 55}, 74, 199, 0, {"recordViewControl"}, true},
    };
    const QRect visible = visibleFrame();
    bool first = true;
    for (const auto& c : cases) {
        controller->showController(2, c.mode);
        auto* w = controller->window();
        ASSERT_TRUE(w->isVisible());
        // The first showing is placed at once, not slid; later ones slide.
        EXPECT_EQ(w->isAnimating(), !first) << c.mode.name();
        if (first) {
            EXPECT_TRUE(w->frameRectFetched());
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s)) << c.mode.name();
        // Bottom-left corner on the available area's bottom-left corner.
        EXPECT_EQ(w->geometry(), QRect(QPoint(visible.x(), visible.y() + visible.height() - 55), c.size))
            << c.mode.name();
        EXPECT_EQ(w->logoWidth(), c.logo) << c.mode.name();
        EXPECT_EQ(w->controlViewWidth(), c.control) << c.mode.name();
        EXPECT_EQ(w->annotationViewWidth(), c.drawing) << c.mode.name();
        EXPECT_EQ(shownElements(), c.shown) << c.mode.name();
        EXPECT_EQ(controller->resizeButton()->toggleState(), c.resizeOn) << c.mode.name();
        // The bar moves only up and down the left edge.
        EXPECT_EQ(w->boundingFrame(), QRect(visible.x(), visible.y(), c.size.width(), visible.height()));
        first = false;
    }
}

TEST_F(DesktopControllerWidgetsTest, ClicksReachTheElementsOfTheLayoutShown) {
    const auto onlyRecord = DesktopControllerMode::large(T::OnlyRecord);
    controller->showController(2, onlyRecord);
    auto* w = controller->window();
    auto* record = controller->recordButton();
    const QPoint recordCentre = record->mapTo(w, record->rect().center());
    const auto hit = [&] { return w->childAt(recordCentre); };
    ASSERT_EQ(hit(), record);
    // A refresh in the same layout (a camera setting changed, say) changes
    // nothing: the collapsed panel's expand button, which sits under the
    // record button, stays hidden and out of the way.
    for (int i = 0; i < 3; ++i) controller->showController(2, onlyRecord);
    EXPECT_FALSE(w->isAnimating());
    EXPECT_EQ(shownElements(), (Calls{"recordViewControl"}));
    EXPECT_EQ(hit(), record);
    // While the layout changes, a click there goes to the element fading in.
    controller->showController(2, DesktopControllerMode::large(T::RecordClosed));
    ASSERT_TRUE(w->isAnimating());
    EXPECT_EQ(hit(), controller->expandRecordButton());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_EQ(hit(), controller->expandRecordButton());
}

TEST_F(DesktopControllerWidgetsTest, LevelFollowsTheCameraFrameAndDragsStayOnTheLeftEdge) {
    const auto level = [&] { return test::windowStack().level(controller->window()); };
    for (const auto& [frame, expected] : {std::pair{0LL, 29}, std::pair{1LL, 28}, std::pair{2LL, 29}}) {
        controller->showController(frame, DesktopControllerMode::large(T::OnlyRecord));
        EXPECT_EQ(level(), expected) << frame;
    }
    // Through the view model: choosing the full-screen camera lowers it below
    // the camera bubble's level, under the full-screen picture's.
    Util::set(settings.defaults, DefaultsValue(true), PreferenceKey::cameraOn);
    vm->selectCameraOption("3");
    EXPECT_EQ(level(), 28);
    vm->selectCameraOption("2");
    EXPECT_EQ(level(), 29);

    auto* w = controller->window();
    const QRect visible = visibleFrame();
    // A drag up and to the right: it rises, and stays at the left edge.
    w->beginPan(QPointF(w->geometry().center()));
    w->panTo(QPointF(w->geometry().center()) + QPointF(150, -200));
    EXPECT_EQ(w->x(), visible.x());
    EXPECT_EQ(w->y(), visible.y() + visible.height() - 55 - 200);
    // Dragged far below the bottom: kept inside the available area.
    w->panTo(QPointF(w->geometry().center()) + QPointF(0, 5000));
    EXPECT_EQ(w->y(), visible.y() + visible.height() - 55);
    // Shown again later, it stays where the user put it.
    w->panTo(QPointF(w->geometry().center()) + QPointF(0, -100));
    const QPoint left = w->pos();
    controller->orderOut();
    EXPECT_FALSE(w->isVisible());
    controller->showController(2, DesktopControllerMode::large(T::OnlyRecord));
    EXPECT_EQ(w->pos(), left);
}

TEST_F(DesktopControllerWidgetsTest, ToolbarShowsWhatTheAnnotationViewModelMarks) {
    controller->setAnnotationViewModel(annotation);
    controller->window();  // loading refreshes the toolbar from the canvas
    EXPECT_EQ(annotation->calls, (Calls{"canvasDidChangeAnnotations"}));
    EXPECT_TRUE(controller->blueButton()->toggleState());

    // The toolbar from left to right: the shape tools, the colours, the
    // lens and clear all.
    auto* bar = controller->clearAllButton()->parentWidget();
    bar->layout()->activate();
    std::vector<std::pair<int, std::string>> placed;
    for (auto* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!w->isHidden()) placed.emplace_back(w->x(), w->objectName().toStdString());
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> order;
    for (const auto& [x, name] : placed) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"pen", "line", "rectangle", "ellipse", "red", "green", "blue", "zoom",
                                               "clearAll"}));

    struct Case {
        AnnotationColor colour;
        std::optional<AnnotationType> tool;
        bool drawings;
        std::vector<bool> colours;  // red, green, blue
        std::vector<bool> tools;    // pen, line, rectangle, ellipse, zoom
    };
    const std::vector<Case> cases = {
        {AnnotationColor::red, AnnotationType::Pen, true, {true, false, false}, {true, false, false, false, false}},
        {AnnotationColor::green, AnnotationType::line, false, {false, true, false}, {false, true, false, false, false}},
        {AnnotationColor::blue,
         AnnotationType::Rectangle,
         true,
         {false, false, true},
         {false, false, true, false, false}},
        {AnnotationColor::red, AnnotationType::Ellipse, true, {true, false, false}, {false, false, false, true, false}},
        {AnnotationColor::green, AnnotationType::zoom, false, {false, true, false}, {false, false, false, false, true}},
        {AnnotationColor::blue, std::nullopt, false, {false, false, true}, {false, false, false, false, false}},
    };
    auto& toolbar = *controller;
    for (const auto& c : cases) {
        toolbar.showSelected(c.colour);
        toolbar.showSelected(c.tool);
        toolbar.setClearAllEnabled(c.drawings);
        std::vector<bool> colours, tools;
        for (auto* b : {controller->redButton(), controller->greenButton(), controller->blueButton()})
            colours.push_back(b->toggleState());
        for (auto t : {AnnotationType::Pen, AnnotationType::line, AnnotationType::Rectangle, AnnotationType::Ellipse,
                       AnnotationType::zoom})
            tools.push_back(controller->toolButton(t)->toggleState());
        EXPECT_EQ(colours, c.colours) << FakeAnnotationViewModel::name(c.tool);
        EXPECT_EQ(tools, c.tools) << FakeAnnotationViewModel::name(c.tool);
        EXPECT_EQ(controller->clearAllButton()->isEnabled(), c.drawings) << FakeAnnotationViewModel::name(c.tool);
        // The button shows the image of its state.
        EXPECT_EQ(controller->toolButton(AnnotationType::Pen)->imageName(), tools[0] ? "PenOn" : "PenOff");
    }
}

TEST_F(DesktopControllerWidgetsTest, ToolButtonsAskTheAnnotationViewModel) {
    controller->setAnnotationViewModel(annotation);
    controller->window();
    annotation->calls.clear();

    // A tool's button chooses it, and a second click leaves no tool.
    struct Case {
        CustomButton* button;
        std::string tool;
    };
    const std::vector<Case> cases = {{controller->toolButton(AnnotationType::Pen), "Pen"},
                                     {controller->toolButton(AnnotationType::line), "line"},
                                     {controller->toolButton(AnnotationType::Rectangle), "Rectangle"},
                                     {controller->toolButton(AnnotationType::Ellipse), "Ellipse"}};
    for (const auto& c : cases) {
        annotation->calls.clear();
        c.button->click();
        EXPECT_TRUE(c.button->toggleState()) << c.tool;
        c.button->click();
        EXPECT_FALSE(c.button->toggleState()) << c.tool;
        EXPECT_EQ(annotation->calls, (Calls{"setAnnotation " + c.tool, "setAnnotation none"}));
    }

    // Colours.
    annotation->calls.clear();
    controller->redButton()->click();
    controller->greenButton()->click();
    controller->blueButton()->click();
    EXPECT_EQ(annotation->calls, (Calls{"setColor 0", "setColor 1", "setColor 2"}));
    EXPECT_TRUE(controller->blueButton()->toggleState());
    EXPECT_FALSE(controller->redButton()->toggleState());

    // The lens goes on where the pointer is, and off again.
    annotation->calls.clear();
    QCursor::setPos(QPoint(123, 77));
    controller->toolButton(AnnotationType::zoom)->click();
    EXPECT_TRUE(controller->toolButton(AnnotationType::zoom)->toggleState());
    controller->toolButton(AnnotationType::zoom)->click();
    EXPECT_EQ(annotation->calls, (Calls{"setZoom on", "setZoom off"}));
    EXPECT_EQ(annotation->zoomAt, (ScreenPoint{double(QCursor::pos().x()), double(QCursor::pos().y())}));

    // Clear all, enabled only with drawings.
    annotation->drawings = true;
    annotation->setAnnotation(AnnotationType::Pen);
    EXPECT_TRUE(controller->clearAllButton()->isEnabled());
    annotation->calls.clear();
    controller->clearAllButton()->click();
    EXPECT_EQ(annotation->calls, (Calls{"clearAll"}));
    EXPECT_FALSE(controller->clearAllButton()->isEnabled());
    EXPECT_FALSE(controller->toolButton(AnnotationType::Pen)->toggleState());
}

// On Qt's Wayland platform drawing is not offered: the bar shows no tool to
// press and says why in their place, whole; on a window system that stacks
// our windows the tools are there and nothing is said.
TEST_F(DesktopControllerWidgetsTest, WhereDrawingIsNotOfferedTheBarSaysWhyInsteadOfTheTools) {
    for (const bool wayland : {true, false}) {
        SCOPED_TRACE(wayland ? "Qt's Wayland platform" : "X11");
        std::shared_ptr<WindowSystem> windows =
            wayland ? std::shared_ptr<WindowSystem>(std::make_shared<WaylandWindowSystem>())
                    : std::make_shared<NullWindowSystem>();
        auto drawing = AnnotationViewModel::make({.isRecording = [] { return true; },
                                                  .center = center.get(),
                                                  .startEscapeKeyMonitor = false,
                                                  .windows = windows.get()});
        controller = std::make_unique<DesktopController>(test::windowStack());
        controller->setViewModel(vm);
        controller->setAnnotationViewModel(drawing);
        // The layout a recording opens: the drawing panel beside the collapsed record panel.
        controller->showController(2, DesktopControllerMode::large(LargeControllerType::RecordClosed));
        auto* w = controller->window();
        ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
        QLabel* note = controller->drawingProblemLabel();
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->isVisibleTo(w), wayland);
        for (auto t : {AnnotationType::Pen, AnnotationType::Rectangle, AnnotationType::Ellipse, AnnotationType::line,
                       AnnotationType::zoom})
            EXPECT_EQ(controller->toolButton(t)->isVisibleTo(w), !wayland);
        for (QWidget* b : std::initializer_list<QWidget*>{controller->redButton(), controller->clearAllButton()})
            EXPECT_EQ(b->isVisibleTo(w), !wayland);
        if (!wayland) continue;
        EXPECT_EQ(note->text().toStdString(), drawing->drawingProblem());
        // Every line of it on the bar.
        const QRect inWindow(note->mapTo(w, QPoint(0, 0)), note->size());
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << note->width() << " wide";
        EXPECT_TRUE(w->rect().contains(inWindow));
        EXPECT_TRUE(w->grab().save(QCoreApplication::applicationDirPath() +
                                   QStringLiteral("/desktop_controller_no_drawing.png")));
    }
}

TEST_F(DesktopControllerWidgetsTest, ExpandButtonsChangeTheLayoutAndTheTool) {
    controller->setAnnotationViewModel(annotation);
    state = State::Recording;
    vm->setMode(DesktopControllerMode::large(T::OnlyRecord));
    vm->didUpdateRecordState();  // a recording opens the drawing panel
    EXPECT_EQ(vm->mode().name(), "RecordClosed");

    struct Step {
        const char* button;
        bool drawings;
        std::optional<AnnotationType> toolBefore;
        Calls calls;
        std::string mode;
    };
    const std::vector<Step> steps = {
        // Opening the record panel without drawings drops the tool...
        {"expandRecord", false, AnnotationType::line, {"setAnnotation none"}, "AnnotationClosed"},
        // ...opening the drawing panel without a tool chooses the pen...
        {"expandAnnotation", false, std::nullopt, {"setAnnotation Pen"}, "RecordClosed"},
        // ...with drawings the tool stays, and a chosen tool is kept.
        {"expandRecord", true, AnnotationType::Ellipse, {}, "AnnotationClosed"},
        {"expandAnnotation", true, AnnotationType::Ellipse, {}, "RecordClosed"},
    };
    for (const auto& s : steps) {
        annotation->drawings = s.drawings;
        annotation->tool = s.toolBefore;
        annotation->calls.clear();
        auto* button = std::string(s.button) == "expandRecord" ? controller->expandRecordButton()
                                                               : controller->expandAnnotationButton();
        button->click();
        EXPECT_EQ(annotation->calls, s.calls) << s.button;
        EXPECT_EQ(vm->mode().name(), s.mode) << s.button;
        EXPECT_EQ(controller->window()->mode.name(), s.mode) << s.button;
    }

    // Without an annotation view model the panels still open, and the
    // drawing tools do nothing.
    controller->setAnnotationViewModel(nullptr);
    annotation->calls.clear();
    controller->expandRecordButton()->click();
    EXPECT_EQ(vm->mode().name(), "AnnotationClosed");
    const bool penOn = controller->toolButton(AnnotationType::Pen)->toggleState();
    controller->toolButton(AnnotationType::Pen)->click();
    controller->toolButton(AnnotationType::zoom)->click();
    controller->redButton()->click();
    controller->clearAllButton()->click();
    EXPECT_EQ(controller->toolButton(AnnotationType::Pen)->toggleState(), penOn);
    EXPECT_FALSE(controller->toolButton(AnnotationType::zoom)->toggleState());
    EXPECT_TRUE(annotation->calls.empty());
}

TEST_F(DesktopControllerWidgetsTest, ResizeAndTheLogoShrinkAndExpand) {
    vm->updateControllerWindow();
    auto* w = controller->window();
    EXPECT_EQ(w->mode.name(), "Compact");
    EXPECT_EQ(w->width(), 84);
    // In the compact form a tap on the logo expands it; in others it does nothing.
    QTest::mouseClick(controller->tappablePelmarotView(), Qt::LeftButton);
    EXPECT_EQ(vm->mode().name(), "OnlyRecord");
    QTest::mouseClick(controller->tappablePelmarotView(), Qt::LeftButton);
    EXPECT_EQ(vm->mode().name(), "OnlyRecord");
    controller->resizeButton()->click();
    EXPECT_EQ(vm->mode().name(), "Compact");
    EXPECT_FALSE(controller->resizeButton()->toggleState());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_EQ(w->width(), 84);
}

TEST_F(DesktopControllerWidgetsTest, RecordAndSwitchesFollowTheViewModel) {
    vm->updateControllerWindow();
    auto* record = controller->recordButton();
    // Idle: a click starts, and a second click before the start is under
    // way does nothing; while starting the button shows stop, and stops.
    record->click();
    EXPECT_EQ(executor->calls, (Calls{"startRecording"}));
    EXPECT_TRUE(record->ignoreTap());
    record->click();
    EXPECT_EQ(executor->calls, (Calls{"startRecording"}));
    state = State::Starting;
    vm->didUpdateRecordState();
    EXPECT_TRUE(record->toggleState());
    EXPECT_EQ(record->imageName(), "DesktopStop");
    record->click();
    EXPECT_EQ(executor->calls, (Calls{"startRecording", "stopRecording"}));
    // Recording: it accepts the stop.
    state = State::Recording;
    vm->didUpdateRecordState();
    EXPECT_FALSE(record->ignoreTap());
    EXPECT_EQ(record->imageName(), "DesktopStop");
    record->click();
    EXPECT_EQ(executor->calls, (Calls{"startRecording", "stopRecording", "stopRecording"}));
    // A failed start: the button takes clicks again.
    state = State::Error;
    vm->didUpdateRecordState();
    EXPECT_FALSE(record->ignoreTap());
    EXPECT_EQ(record->imageName(), "DesktopPlay");

    // The microphone switch writes "micOn", and shows it.
    EXPECT_TRUE(controller->micButton()->toggleState());
    controller->micButton()->button()->click();
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::micOn, true));
    EXPECT_FALSE(controller->micButton()->toggleState());
    EXPECT_EQ(controller->micButton()->button()->imageName(), "DesktopMicoff");
    controller->micButton()->button()->click();
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::micOn, false));
    // The camera switch writes "cameraOn".
    controller->cameraButton()->button()->click();
    EXPECT_FALSE(Util::boolean(settings.defaults, PreferenceKey::cameraOn, true));
    EXPECT_FALSE(controller->cameraButton()->toggleState());
}

// The bar's red pixels (the recording mark, the red text and edge of Stop).
int redPixels(QWidget* w) {
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 100 && c.blue() < 100) ++red;
        }
    return red;
}

// Without a tray nothing else shows that the program records: the bar, in
// its compact layout too, shows the red recording mark and Stop with the
// elapsed time, and Stop stops. With a tray the bar stays as it was.
TEST_F(DesktopControllerWidgetsTest, WithoutATrayTheBarShowsThatItRecordsAndHowToStop) {
    bool noTray = true;
    controller->withoutTray = [&] { return noTray; };
    vm->changeMode(DesktopControllerMode::compact());
    vm->updateControllerWindow();
    auto* w = controller->window();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_EQ(w->width(), 84);
    const int redIdle = redPixels(w);

    state = State::Recording;
    vm->didUpdateRecordState();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_TRUE(vm->mode().isCompact());
    auto* stop = controller->recordingStopButton();
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(stop->text(), QStringLiteral("Stop  0:00"));
    EXPECT_EQ(w->width(), 84 + DesktopControllerWindow::kRecordingAreaWidth);
    const int redRecording = redPixels(w);
    EXPECT_GT(redRecording, redIdle + 60)
        << "the recording bar looks as the idle one: " << redRecording << " vs " << redIdle << " red pixels";
    // The time goes on.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return stop->text() != QStringLiteral("Stop  0:00"); }, 5s));
    EXPECT_TRUE(stop->text().startsWith(QStringLiteral("Stop  0:0"))) << stop->text().toStdString();
    stop->click();
    EXPECT_EQ(executor->calls, (Calls{"stopRecording"}));

    state = State::Idle;
    vm->didUpdateRecordState();
    EXPECT_FALSE(stop->isVisible());
    EXPECT_EQ(w->width(), 84);

    // With a tray: nothing more on the bar while recording.
    noTray = false;
    state = State::Recording;
    vm->didUpdateRecordState();
    EXPECT_FALSE(stop->isVisible());
    EXPECT_EQ(w->width(), 84);
}

// The start reaches the bar seconds after the recording's first picture on
// a busy machine: Stop's time counts from that picture, not from the bar's
// news of it.
TEST_F(DesktopControllerWidgetsTest, StopsTimeCountsFromTheRecordingsFirstPicture) {
    controller->withoutTray = [] { return true; };
    vm->updateControllerWindow();
    recording.current =
        VideoClip::make(1, "/tmp/y/Pelmarot/data/c1.mp4", ScreenRecordingType::screen, systemClock().now() - 7.4);
    state = State::Recording;
    vm->didUpdateRecordState();
    auto* stop = controller->recordingStopButton();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), QStringLiteral("Stop  0:07"));
    EXPECT_TRUE(test::runMainLoopUntil([&] { return stop->text() == QStringLiteral("Stop  0:08"); }, 5s))
        << stop->text().toStdString();
}

// A tray that goes away during a recording leaves the bar the one thing
// that says it records: Stop shows at once, not at the next change of the
// recording; a tray that comes back takes it off the bar again.
TEST_F(DesktopControllerWidgetsTest, ATrayComingOrGoingDuringARecordingSwitchesTheBarsStop) {
    bool noTray = false;
    controller->withoutTray = [&] { return noTray; };
    vm->changeMode(DesktopControllerMode::compact());
    state = State::Recording;
    vm->didUpdateRecordState();
    auto* w = controller->window();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    auto* stop = controller->recordingStopButton();
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->isVisible());

    noTray = true;
    controller->trayChanged();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_TRUE(stop->isVisible());
    EXPECT_TRUE(stop->text().startsWith(QStringLiteral("Stop  0:"))) << stop->text().toStdString();
    EXPECT_EQ(w->width(), 84 + DesktopControllerWindow::kRecordingAreaWidth);

    noTray = false;
    controller->trayChanged();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return settled(); }, 10s));
    EXPECT_FALSE(stop->isVisible());
    EXPECT_EQ(w->width(), 84);
}

// Without a camera the bar's camera switch shows off and takes no click,
// whatever the setting, as the popover's row does (it showed on and toggled
// the setting silently); a camera plugged in brings the switch back.
TEST_F(DesktopControllerWidgetsTest, WithoutACameraTheCameraSwitchShowsOffAndTakesNoClick) {
    Util::set(settings.defaults, DefaultsValue(true), PreferenceKey::cameraOn);
    devices->cameras = nlohmann::json::array();
    vm->updateControllerWindow();
    vm->didUpdateRecordState();
    auto* camera = controller->cameraButton();
    EXPECT_FALSE(camera->toggleState());
    EXPECT_FALSE(camera->enabled());
    EXPECT_FALSE(camera->button()->isEnabled());
    camera->button()->click();
    EXPECT_TRUE(Util::boolean(settings.defaults, PreferenceKey::cameraOn, false))
        << "a click without a camera changed the setting";
    EXPECT_FALSE(camera->toggleState());

    devices->cameras = nlohmann::json::parse(R"([{"uniqueID": "cam", "localizedName": "Cam"}])");
    center->post(PreferenceNotification::CameraChanged);
    vm->didUpdateRecordState();
    EXPECT_TRUE(camera->enabled());
    EXPECT_TRUE(camera->button()->isEnabled());
    EXPECT_TRUE(camera->toggleState());
}

TEST_F(DesktopControllerWidgetsTest, CameraMenuMarksTwoRowsAndWritesTheChoice) {
    Util::set(settings.defaults, DefaultsValue(std::int64_t{0}), PreferenceKey::cameraFrame);
    Util::set(settings.defaults, DefaultsValue(std::int64_t{0}), PreferenceKey::videoDisplayMode);
    vm->updateControllerWindow();
    auto* camera = controller->cameraButton();
    camera->showMenu();
    ASSERT_NE(camera->dropdownMenu(), nullptr);
    auto* view = dynamic_cast<VideoOptionsView*>(camera->dropdownMenu()->menuView());
    ASSERT_NE(view, nullptr);
    std::vector<std::string> marked;
    for (const char* tag : {"0", "1", "2", "3", "4"})
        if (view->isMarked(QString::fromLatin1(tag))) marked.push_back(tag);
    EXPECT_EQ(marked, (std::vector<std::string>{"1", "2"}));
    // Choosing the full screen writes "cameraFrame" 1 (reported once the menu went).
    view->rowButton(QStringLiteral("3"))->click();
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return Util::integer(settings.defaults, PreferenceKey::cameraFrame, -1) == 1; }, 5s));
    EXPECT_EQ(Util::integer(settings.defaults, PreferenceKey::videoDisplayMode, -1), 0);
    EXPECT_EQ(test::windowStack().level(controller->window()), 28);

    // A tap outside a row, or on a row without a tag, does nothing.
    VideoOptionsView loose;
    std::vector<QString> chosen;
    loose.setSelected([&](const QString& id) { chosen.push_back(id); });
    QObject stray;
    loose.tap(&stray);
    loose.tap(nullptr);
    VideoOptionsCell untagged;
    QObject inside(&untagged);
    loose.tap(&inside);
    EXPECT_TRUE(chosen.empty());
    loose.rowButton(QStringLiteral("0"))->click();
    EXPECT_EQ(chosen, (std::vector<QString>{QStringLiteral("0")}));
}

TEST_F(DesktopControllerWidgetsTest, CameraMenuRisesFromThePointOrHangsFromItNearTheTop) {
    const QRect visible(0, 0, 1000, 800);
    const QSize size(180, 200);
    struct Case {
        QPoint anchor;
        QRect frame;
    };
    const std::vector<Case> cases = {
        // Room above: it rises from 10 below the point, 10 to its left.
        {{100, 700}, QRect(90, 510, 180, 200)},
        {{100, 190}, QRect(90, 0, 180, 200)},
        // Too near the top: its top edge goes to the point; only y changes.
        {{100, 150}, QRect(90, 150, 180, 200)},
        {{5, 50}, QRect(-5, 50, 180, 200)},
    };
    for (const auto& c : cases) EXPECT_EQ(VideoOptionsView::frameFor(c.anchor, size, visible), c.frame) << c.anchor.y();
}

}  // namespace
}  // namespace pm

// The annotation view model over a fake canvas window and a fake toolbar:
// when the canvas shows, what Escape does, and what the toolbar is told.
#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "recording/annotation/annotation_view_model.h"
#include "support/preference_keys.h"

namespace pm {
namespace {

class FakeView : public AnnotationViewModelToAnnotationView {
public:
    void showCanvas() override {
        shown = true;
        ++shows;
    }
    void hideCanvas() override { shown = false; }
    void setCanvasNeedsDisplay() override { ++redraws; }
    QPointF canvasPoint(ScreenPoint p) override { return QPointF(p.x - 100, p.y - 50); }

    bool shown = false;
    int shows = 0;
    int redraws = 0;
};

class FakeToolbar : public AnnotationViewModelToAnnotationToolbar {
public:
    void showSelected(AnnotationColor c) override {
        calls.push_back("color " + std::to_string(int(c)));
        color = c;
    }
    void showSelected(std::optional<AnnotationType> t) override {
        calls.push_back(t ? "tool " + std::to_string(int(*t)) : std::string("tool none"));
        tool = t;
    }
    void setClearAllEnabled(bool e) override {
        calls.push_back(e ? "clear on" : "clear off");
        clearAll = e;
    }
    void showDrawingProblem(const std::string& why) override { problem = why; }
    std::vector<std::string> calls;
    std::optional<std::string> problem;  // the last word on drawing, none before any
    std::optional<AnnotationColor> color;
    std::optional<AnnotationType> tool;
    std::optional<bool> clearAll;
};

Event escape() {
    Event e;
    e.type = EventType::KeyDown;
    e.keyCode = Qt::Key_Escape;
    return e;
}

class AnnotationViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        AnnotationViewModel::Environment env;
        env.isRecording = [this] { return recording; };
        env.center = center.get();
        env.startEscapeKeyMonitor = false;
        model = AnnotationViewModel::make(env);
        model->setDelegate(view);
        model->setToolbarDelegate(toolbar);
    }

    // One finished pen stroke.
    void stroke(double y = 100) {
        model->mouseDown({10, y});
        model->mouseDragged({60, y + 5});
        model->mouseUp({60, y + 5});
    }
    std::optional<Event> press(const Event& e) { return model->appEventListener()->appEventHandler()(e); }
    void setRecording(bool on) {
        recording = on;
        center->post(PreferenceNotification::DidUpdateRecordingState);
    }

    bool recording = true;
    std::shared_ptr<NotificationCenter> center = NotificationCenter::make();
    std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
    std::shared_ptr<FakeToolbar> toolbar = std::make_shared<FakeToolbar>();
    std::shared_ptr<AnnotationViewModel> model;
};

// The window shows exactly while a recording runs and a tool is chosen.
TEST_F(AnnotationViewModelTest, TheCanvasShowsOnlyWhileRecordingWithATool) {
    struct Case {
        bool recording;
        std::optional<AnnotationType> tool;
        bool shown;
    };
    const Case cases[] = {
        {true, AnnotationType::Pen, true}, {true, AnnotationType::zoom, true},  {true, AnnotationType::Rectangle, true},
        {true, std::nullopt, false},       {false, AnnotationType::Pen, false}, {false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        recording = c.recording;
        view->shown = !c.shown;
        model->setAnnotation(c.tool);
        EXPECT_EQ(view->shown, c.shown) << "recording " << c.recording << " tool " << (c.tool ? int(*c.tool) : -1);
    }
}

// A tool chosen while idle stays chosen and hidden; the recording's start
// shows the canvas with it.
TEST_F(AnnotationViewModelTest, AToolChosenBeforeTheRecordingShowsWhenItStarts) {
    recording = false;
    model->setAnnotation(AnnotationType::Rectangle);
    EXPECT_FALSE(view->shown);
    EXPECT_EQ(toolbar->tool, AnnotationType::Rectangle);

    setRecording(true);
    EXPECT_TRUE(view->shown);
    EXPECT_EQ(model->annotation(), AnnotationType::Rectangle);
}

// The stop deselects, erases and hides; the toolbar shows nothing chosen.
TEST_F(AnnotationViewModelTest, TheRecordingsStopErasesDeselectsAndHides) {
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    stroke(200);
    ASSERT_EQ(model->canvas().annotationList().size(), 2u);
    ASSERT_TRUE(view->shown);

    setRecording(false);
    EXPECT_FALSE(view->shown);
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_EQ(toolbar->tool, std::nullopt);
    EXPECT_EQ(toolbar->clearAll, false);

    // A start with no tool keeps it hidden.
    setRecording(true);
    EXPECT_FALSE(view->shown);
}

// Escape is taken only while a tool is chosen; it erases and deselects.
TEST_F(AnnotationViewModelTest, EscapeErasesAndDeselectsOnlyWhileAToolIsChosen) {
    Event other = escape();
    other.keyCode = Qt::Key_A;
    Event escapeUp = escape();
    escapeUp.type = EventType::KeyUp;

    // No tool: everything passes, Escape too.
    EXPECT_EQ(press(escape()), escape());
    EXPECT_EQ(press(other), other);

    model->setAnnotation(AnnotationType::Pen);
    stroke();
    stroke(200);
    EXPECT_EQ(press(other), other);
    EXPECT_EQ(press(escapeUp), escapeUp);
    EXPECT_EQ(model->canvas().annotationList().size(), 2u);

    EXPECT_EQ(press(escape()), std::nullopt) << "swallowed";
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(view->shown);
    EXPECT_EQ(toolbar->tool, std::nullopt);
    EXPECT_EQ(toolbar->clearAll, false);

    // The monitor holds the view model weakly: once it is gone keys pass.
    auto handler = model->appEventListener()->appEventHandler();
    model->setAnnotation(AnnotationType::line);
    model.reset();
    EXPECT_EQ(handler(escape()), escape());
}

// The desktop-wide hold on Escape as the view model sees it: how often it was
// taken and given back, and the press it reports.
class FakeEscapeGrabs : public NullWindowSystem {
public:
    class Token : public WindowSystemWatch {
    public:
        explicit Token(FakeEscapeGrabs& owner) : owner_(owner) {}
        ~Token() override { ++owner_.released; }

    private:
        FakeEscapeGrabs& owner_;
    };

    std::unique_ptr<WindowSystemWatch> grabKey(std::uint32_t keysym, std::function<void()> onPress) override {
        EXPECT_EQ(keysym, kKeysymEscape);
        ++asked;
        if (refuse) return nullptr;
        ++taken;
        press = std::move(onPress);
        return std::make_unique<Token>(*this);
    }
    int held() const { return taken - released; }

    int asked = 0;
    int taken = 0;
    int released = 0;
    bool refuse = false;
    std::function<void()> press;  // Escape pressed in any application
};

// While a tool is chosen Escape is taken from the whole desktop (the user's
// other program has the keyboard, not the canvas); a press there erases the
// drawings and deselects, and Escape goes back to the desktop with the tool.
TEST_F(AnnotationViewModelTest, EscapeIsTakenFromTheDesktopExactlyWhileAToolIsChosen) {
    FakeEscapeGrabs grabs;
    AnnotationViewModel::Environment env;
    env.isRecording = [this] { return recording; };
    env.center = center.get();
    env.startEscapeKeyMonitor = false;
    env.windows = &grabs;
    model = AnnotationViewModel::make(env);
    model->setDelegate(view);
    model->setToolbarDelegate(toolbar);
    EXPECT_EQ(grabs.asked, 0) << "no tool, no hold on Escape";

    model->setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(grabs.held(), 1);
    model->setAnnotation(AnnotationType::Rectangle);
    model->setColor(AnnotationColor::green);
    EXPECT_EQ(grabs.taken, 1) << "changing tools keeps the one hold";
    stroke();
    stroke(200);
    ASSERT_EQ(model->canvas().annotationList().size(), 2u);

    grabs.press();
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(view->shown);
    EXPECT_EQ(toolbar->tool, std::nullopt);
    EXPECT_EQ(toolbar->clearAll, false);
    EXPECT_EQ(grabs.held(), 0) << "Escape goes back to the desktop with the tool";
    EXPECT_EQ(model->escapeKeyGrab(), nullptr);

    // Every way of deselecting gives it back: the toolbar, clear-all, the
    // recording's stop.
    model->setAnnotation(AnnotationType::Ellipse);
    EXPECT_EQ(grabs.held(), 1);
    model->setAnnotation(std::nullopt);
    EXPECT_EQ(grabs.held(), 0);
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    model->clearAll();
    EXPECT_EQ(grabs.held(), 0);
    model->setAnnotation(AnnotationType::zoom);
    setRecording(false);
    EXPECT_EQ(grabs.held(), 0);
    EXPECT_EQ(grabs.taken, 4);

    // A tool chosen before the recording starts holds it too.
    model->setAnnotation(AnnotationType::line);
    EXPECT_EQ(grabs.held(), 1);
    setRecording(true);
    EXPECT_EQ(grabs.taken, 5);

    // The view model's end gives it back.
    model.reset();
    EXPECT_EQ(grabs.held(), 0);
}

// When another program holds Escape the tool still works (Escape in our own
// windows still erases), and the next tool change asks again.
TEST_F(AnnotationViewModelTest, AnEscapeHeldElsewhereIsAskedForAgainAtTheNextTool) {
    FakeEscapeGrabs grabs;
    grabs.refuse = true;
    AnnotationViewModel::Environment env;
    env.isRecording = [this] { return recording; };
    env.center = center.get();
    env.startEscapeKeyMonitor = false;
    env.windows = &grabs;
    model = AnnotationViewModel::make(env);
    model->setDelegate(view);

    model->setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(grabs.asked, 1);
    EXPECT_EQ(model->annotation(), AnnotationType::Pen);
    EXPECT_TRUE(view->shown);
    stroke();
    EXPECT_EQ(press(escape()), std::nullopt);
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->annotation(), std::nullopt);

    grabs.refuse = false;
    model->setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(grabs.asked, 2);
    EXPECT_EQ(grabs.held(), 1);
    // The hold is given back to `grabs` while it still exists.
    model.reset();
    EXPECT_EQ(grabs.held(), 0);
}

// On Qt's Wayland platform our windows cannot be stacked as asked: the
// full-screen canvas covered the toolbar (and blacked out the screen and the
// recording), and neither another tool nor Stop could be reached. No tool is
// chosen there, the canvas never shows, and the toolbar says why; where
// windows are placed and stacked (X11) drawing is offered and nothing is said.
TEST_F(AnnotationViewModelTest, OnQtsWaylandPlatformNoToolIsChosenAndTheToolbarSaysWhy) {
    struct Case {
        const char* platform;
        std::shared_ptr<WindowSystem> windows;
        bool offered;
    };
    const Case cases[] = {
        {"Qt's Wayland platform", std::make_shared<WaylandWindowSystem>(), false},
        {"a window system that places and stacks windows", std::make_shared<NullWindowSystem>(), true},
    };
    const std::string why =
        "Drawing is not offered on Qt's Wayland platform: the drawing would cover these tools. Pelmarot draws where "
        "it runs on XWayland.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        AnnotationViewModel::Environment env;
        env.isRecording = [this] { return recording; };
        env.center = center.get();
        env.startEscapeKeyMonitor = false;
        env.windows = c.windows.get();
        model = AnnotationViewModel::make(env);
        view = std::make_shared<FakeView>();
        toolbar = std::make_shared<FakeToolbar>();
        model->setDelegate(view);
        model->setToolbarDelegate(toolbar);
        model->canvasDidChangeAnnotations();  // the toolbar's window loaded
        EXPECT_EQ(toolbar->problem, c.offered ? "" : why);
        EXPECT_EQ(model->drawingProblem(), c.offered ? "" : why);

        model->setAnnotation(AnnotationType::Pen);
        EXPECT_EQ(model->annotation(), c.offered ? std::optional(AnnotationType::Pen) : std::nullopt);
        EXPECT_EQ(view->shown, c.offered);
        model->setAnnotation(std::nullopt);
        model->setZoom(true, ScreenPoint{300, 200});
        EXPECT_EQ(model->annotation(), c.offered ? std::optional(AnnotationType::zoom) : std::nullopt);
        EXPECT_EQ(view->shown, c.offered);
        if (!c.offered) {
            EXPECT_EQ(view->shows, 0) << "the canvas showed where drawing is not offered";
        }
        EXPECT_EQ(toolbar->tool, model->annotation());
        EXPECT_EQ(toolbar->problem, c.offered ? "" : why);
        model->setAnnotation(std::nullopt);
        model.reset();
    }
}

// Each tool or drawing change refreshes colour, tool and the clear-all
// button, in that order; a colour change refreshes only the colour.
TEST_F(AnnotationViewModelTest, TheToolbarFollowsTheCanvas) {
    model->setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(toolbar->calls, (std::vector<std::string>{"color 2", "tool 0", "clear off"}));
    toolbar->calls.clear();

    stroke();
    EXPECT_EQ(toolbar->calls, (std::vector<std::string>{"color 2", "tool 0", "clear on"}));
    toolbar->calls.clear();

    model->setColor(AnnotationColor::red);
    EXPECT_EQ(toolbar->calls, (std::vector<std::string>{"color 0"}));
    EXPECT_EQ(model->canvas().annotationList().size(), 1u) << "a colour change keeps the drawings";
    toolbar->calls.clear();

    // The desktop controller's refresh at its load.
    model->canvasDidChangeAnnotations();
    EXPECT_EQ(toolbar->calls, (std::vector<std::string>{"color 0", "tool 0", "clear on"}));
}

// clearAll: nothing without drawings; with some, erased, no tool, hidden.
TEST_F(AnnotationViewModelTest, ClearAllErasesAndDeselectsOnlyWithDrawings) {
    model->setAnnotation(AnnotationType::Ellipse);
    model->clearAll();
    EXPECT_EQ(model->annotation(), AnnotationType::Ellipse);
    EXPECT_TRUE(view->shown);

    model->setAnnotation(AnnotationType::Pen);
    stroke();
    const int redraws = view->redraws;
    model->clearAll();
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_GT(view->redraws, redraws);
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(view->shown);
    EXPECT_EQ(toolbar->clearAll, false);
    EXPECT_EQ(toolbar->tool, std::nullopt);
}

// A Space (virtual desktop) change is clearAll: with no drawings the tool
// stays, with drawings they go with the tool.
TEST_F(AnnotationViewModelTest, ASpaceChangeErasesOnlyExistingDrawings) {
    model->setAnnotation(AnnotationType::Pen);
    model->clearAll();  // what the controller does on a switch
    EXPECT_EQ(model->annotation(), AnnotationType::Pen);
    EXPECT_TRUE(view->shown);

    stroke();
    model->clearAll();
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(view->shown);
}

// The lens: on chooses it (erasing the drawings) at the converted point;
// off deselects and hides.
TEST_F(AnnotationViewModelTest, ZoomOnChoosesTheLensAtTheCanvasPointAndOffDeselects) {
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    model->setZoom(true, {400, 300});
    EXPECT_EQ(model->annotation(), AnnotationType::zoom);
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->canvas().activeMousePoint(), QPointF(300, 250));
    EXPECT_TRUE(view->shown);
    EXPECT_EQ(toolbar->tool, AnnotationType::zoom);
    EXPECT_EQ(toolbar->clearAll, false);

    model->setZoom(false, {400, 300});
    EXPECT_EQ(model->annotation(), std::nullopt);
    EXPECT_FALSE(view->shown);
}

// The toolbar's pen button with the pen on deselects it (it sets no tool):
// drawings erased, window hidden. Choosing the pen again while it is chosen
// (a new pen) keeps the finished drawings and drops the stroke in progress.
TEST_F(AnnotationViewModelTest, PenPressedWhilePenIsChosen) {
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    model->mouseDown({10, 300});
    model->mouseDragged({80, 300});
    toolbar->calls.clear();

    model->setAnnotation(AnnotationType::Pen);
    EXPECT_EQ(toolbar->calls, (std::vector<std::string>{"color 2", "tool 0", "clear on"}));
    model->mouseUp({80, 300});
    EXPECT_EQ(model->canvas().annotationList().size(), 1u) << "the stroke in progress went with the old pen";
    EXPECT_TRUE(view->shown);

    model->setAnnotation(std::nullopt);  // the pen button, on
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_FALSE(view->shown);
    EXPECT_EQ(toolbar->tool, std::nullopt);
}

// Changing between drawing tools keeps the drawings; every finished drawing
// shows the (already shown) canvas again.
TEST_F(AnnotationViewModelTest, ChangingDrawingToolsKeepsTheDrawings) {
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    model->setAnnotation(AnnotationType::Rectangle);
    model->mouseDown({100, 100});
    model->mouseDragged({200, 150});
    model->mouseUp({200, 150});
    model->setAnnotation(AnnotationType::line);
    EXPECT_EQ(model->canvas().annotationList().size(), 2u);
    EXPECT_TRUE(view->shown);
}

// Without a view or toolbar the model keeps its state (nothing to call).
TEST_F(AnnotationViewModelTest, WorksWithoutToolbarAndView) {
    view.reset();
    toolbar.reset();
    model->setAnnotation(AnnotationType::Pen);
    stroke();
    EXPECT_EQ(model->canvas().annotationList().size(), 1u);
    setRecording(false);
    EXPECT_TRUE(model->canvas().annotationList().empty());
    EXPECT_EQ(model->annotation(), std::nullopt);
}

}  // namespace
}  // namespace pm

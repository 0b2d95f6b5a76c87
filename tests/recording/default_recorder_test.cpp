// The default recorder over the capture engine and a scripted capture layer.
#include <gtest/gtest.h>

#include "recording/default_recorder.h"
#include "recording/engine/engine_fixture.h"
#include "support/log.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace pm;

namespace {

class Reports : public RecorderDelegate {
public:
    void recordDidStartWithVideo(const fs::path& url) override { events.push_back("start " + url.string()); }
    void recordDidStartWithVideo(const fs::path& url, double startTime) override {
        events.push_back("start " + url.string() + " at " + std::to_string(static_cast<long long>(startTime)));
    }
    void recordDidFinishWithVideo(const fs::path& url) override { events.push_back("finish " + url.string()); }
    void recordDidErrorWithVideo(const fs::path& url, const RecorderError& e) override {
        events.push_back("error " + url.string() + " " + std::to_string(e.code));
    }
    std::vector<std::string> events;
};

class DefaultRecorderTest : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        initLogging();
        log = std::make_shared<test::LogLines>();
        attachLogSink(log);
        recorder = std::make_shared<DefaultRecorder>(engines);
        recorder->setDelegate(reports);
    }
    void TearDown() override {
        recorder.reset();
        EngineTest::TearDown();
        detachAllLogSinks();
    }
    bool waitEvents(std::size_t n) {
        return test::runMainLoopUntil([&] { return reports->events.size() >= n; }, std::chrono::seconds(5));
    }

    std::shared_ptr<test::LogLines> log;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<DefaultRecorder> recorder;
};


TEST_F(DefaultRecorderTest, OneEngineFromStartToStopSwitchingFiles) {
    recorder->setMicID("mic-a");  // idle: only stored
    EXPECT_EQ(factory.count("make"), 0);
    recorder->startRecord("/rec/1.mp4");
    ASSERT_TRUE(recorder->corvane());
    EXPECT_EQ(factory.count("make"), 1);
    EXPECT_EQ(factory.last()->screen.framesPerSecond, 10) << "a new recorder records at low quality";
    EXPECT_TRUE(factory.last()->screen.showCursor);
    EXPECT_TRUE(factory.last()->screen.highlightClicks);
    ASSERT_TRUE(factory.last()->mic);
    EXPECT_EQ(factory.last()->mic->uniqueID, "mic-a");
    EXPECT_EQ(factory.count("startRecording:/rec/1.mp4"), 1);

    factory.last()->callbacks.didStartRecording("/rec/1.mp4");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_TRUE(log->hasLine("debug [Recorder] Start screen record: /rec/1.mp4"));

    // A second file while capturing: the same engine, the current quality's rate.
    recorder->setQuality(RecordQuality::high);
    recorder->startRecord("/rec/2.mp4");
    EXPECT_EQ(factory.count("make"), 1);
    EXPECT_EQ(factory.count("setFramesPerSecond:30"), 1);
    EXPECT_EQ(factory.count("startRecording:/rec/2.mp4"), 1);
    EXPECT_TRUE(log->hasLine("debug [Recorder] Start new screen record: /rec/2.mp4"));
    EXPECT_EQ(recorder->destinationURL(), fs::path("/rec/2.mp4"));

    // The new file's start may come before the old file's finish.
    factory.last()->callbacks.didStartRecording("/rec/2.mp4");
    factory.last()->callbacks.didFinishRecording("/rec/1.mp4", std::nullopt);
    ASSERT_TRUE(waitEvents(3));
    EXPECT_EQ(recorder->pendingStartTimes(), 1u);

    // The microphone switches at once while capturing.
    recorder->setMicID("mic-b");
    EXPECT_EQ(factory.count("addMic:mic-b"), 1);

    recorder->stopRecord();
    EXPECT_FALSE(recorder->corvane());
    EXPECT_EQ(pool.stoppingCorvanes().size(), 1u);
    factory.last()->callbacks.didFinishRecording("/rec/2.mp4", std::nullopt);
    ASSERT_TRUE(waitEvents(4));
    EXPECT_EQ(reports->events, (std::vector<std::string>{"start /rec/1.mp4", "start /rec/2.mp4", "finish /rec/1.mp4",
                                                         "finish /rec/2.mp4"}));
    EXPECT_TRUE(pool.stoppingCorvanes().empty()) << "the pool drops the engine after its finish";
    EXPECT_EQ(recorder->pendingStartTimes(), 0u);

    recorder->stopRecord();
    EXPECT_TRUE(log->hasLine("debug [Recorder] Pelmarot Corvane is nil. Why did we call stop?"));
}

TEST_F(DefaultRecorderTest, ErrorsKeepTheEngineAndFinishesWithoutStartWarn) {
    recorder->startRecord("/rec/e.mp4");
    factory.last()->callbacks.didStartRecording("/rec/e.mp4");
    ASSERT_TRUE(waitEvents(1));
    factory.last()->callbacks.runtimeError(CaptureError{"com.pelmarot.capture", -11800, "broken"});
    ASSERT_TRUE(waitEvents(2));
    EXPECT_EQ(reports->events.back(), "error /rec/e.mp4 -11800");
    EXPECT_TRUE(log->hasLine("error [Recorder] Error when recording: e.mp4 Error: broken"));
    EXPECT_TRUE(recorder->corvane()) << "an error does not end the capture";
    EXPECT_EQ(recorder->pendingStartTimes(), 1u) << "an error takes no start time";

    // A further file goes into the same engine.
    recorder->startRecord("/rec/f.mp4");
    EXPECT_EQ(factory.count("make"), 1);
    factory.last()->callbacks.didFinishRecording("/rec/e.mp4", std::nullopt);
    factory.last()->callbacks.didFinishRecording("/rec/f.mp4", std::nullopt);
    ASSERT_TRUE(waitEvents(4));
    EXPECT_TRUE(log->hasLine("warning [Recorder] Missing the record start time: /rec/f.mp4"));
    EXPECT_EQ(reports->events.back(), "finish /rec/f.mp4") << "still reported like any finish";
}

TEST_F(DefaultRecorderTest, UnknownMicrophoneRecordsWithoutSound) {
    recorder->setMicID("no-such-mic");
    recorder->startRecord("/rec/m.mp4");
    ASSERT_TRUE(recorder->corvane());
    EXPECT_FALSE(factory.last()->mic);
}

// The capture layer reports a start once the first samples are on disk; the
// report carries the moment the file's timeline began, so the recording's
// start time is not late by the encoder's delay.
TEST_F(DefaultRecorderTest, StartReportCarriesWhenTheFilesTimelineBegan) {
    recorder->startRecord("/rec/t.mp4");
    ASSERT_TRUE(factory.last());
    factory.last()->fileStartTimes["/rec/t.mp4"] = 1700000000.25;
    factory.last()->callbacks.didStartRecording("/rec/t.mp4");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(reports->events.front(), "start /rec/t.mp4 at 1700000000");
}

// A screen the desktop refused (the user's Cancel in its dialog) ends that
// recording's engine: the next start makes a new one, which asks the desktop
// again, instead of switching files on an engine that has no screen.
TEST_F(DefaultRecorderTest, AfterTheDesktopRefusedTheScreenTheNextStartAsksAgain) {
    factory.script.screenRefusal =
        CaptureError{"com.pelmarot.capture", capture_codes::kScreenShareCancelled, "The screen sharing was cancelled."};
    recorder->startRecord("/rec/1.mp4");
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(reports->events,
              std::vector<std::string>{"error /rec/1.mp4 " + std::to_string(capture_codes::kScreenShareCancelled)});
    EXPECT_FALSE(recorder->corvane()) << "the refused engine is kept";
    EXPECT_TRUE(pool.liveCorvanes().empty());
    EXPECT_TRUE(pool.stoppingCorvanes().empty());

    factory.script.screenRefusal.reset();  // the user shares this time
    recorder->startRecord("/rec/2.mp4");
    EXPECT_EQ(factory.count("make"), 2);
    EXPECT_EQ(factory.count("startRunning"), 2);
    EXPECT_EQ(factory.count("startRecording:/rec/2.mp4"), 1);
    EXPECT_EQ(relaunches, 0);
}

}  // namespace

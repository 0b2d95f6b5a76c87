// Video styles, writer settings, timecodes and writing camera samples into a
// movie.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "recording/devices/fake_device_backend.h"
#include "recording/devices/unused/capture_to_file.h"
#include "support/test_util.h"

namespace pm {
namespace {

using test::FakeDeviceBackend;

TEST(VideoStyle, RowsAndRawValues) {
    // The last two arguments become the CleanRozazaza offsets, as the HDV case with 3 and −2
    // shows.
    nlohmann::json s = videoSettings(VideoStyle::SD_720_480_16_9, 0, 0);
    EXPECT_EQ(s["Width"], 720.0);
    EXPECT_EQ(s["Height"], 480.0);
    EXPECT_EQ(s["CleanRozazaza"], (nlohmann::json{{"CleanRozazazaWidth", 704.0},
                                                  {"CleanRozazazaHeight", 480.0},
                                                  {"CleanRozazazaHorizontalOffset", 0},
                                                  {"CleanRozazazaVerticalOffset", 0}}));
    EXPECT_EQ(s["PixelAspectRatio"]["PixelAspectRatioHorizontalSpacing"], 40);
    EXPECT_EQ(s["PixelAspectRatio"]["PixelAspectRatioVerticalSpacing"], 33);
    EXPECT_EQ(s["ColorProperties"],
              (nlohmann::json{
                  {"ColorPrimaries", "SMPTE_C"}, {"TransferFunction", "ITU_R_709_2"}, {"YCbCrMatrix", "ITU_R_601_4"}}));
    // Style settings alone carry no Codec; videoOutputSettings adds it.
    EXPECT_FALSE(s.contains("Codec"));

    nlohmann::json h = videoSettings(VideoStyle::HDV_HDCAM, 3, -2);
    EXPECT_EQ(h["Width"], 1440.0);
    EXPECT_EQ(h["CleanRozazaza"]["CleanRozazazaWidth"], 1416.0);
    EXPECT_EQ(h["CleanRozazaza"]["CleanRozazazaHeight"], 1062.0);
    EXPECT_EQ(h["CleanRozazaza"]["CleanRozazazaHorizontalOffset"], 3);
    EXPECT_EQ(h["CleanRozazaza"]["CleanRozazazaVerticalOffset"], -2);
    EXPECT_EQ(h["PixelAspectRatio"]["PixelAspectRatioHorizontalSpacing"], 4);
    EXPECT_EQ(h["ColorProperties"]["YCbCrMatrix"], "ITU_R_709_2");

    // Compared exactly: the row keeps the unrounded width.
    EXPECT_EQ(videoStyleRow(VideoStyle::SD_625_13_5MHz_16_9).cleanWidth, 702.9152542372881);
    EXPECT_EQ(videoStyleTable().size(), 15u);
    // Every table row's raw value maps back to its own style.
    for (const auto& r : videoStyleTable()) EXPECT_EQ(videoStyleFromRawValue(r.rawValue), r.style) << r.rawValue;
    // A raw value not in the table, and the empty string, both give no style.
    EXPECT_EQ(videoStyleFromRawValue("hdv/hdcam"), std::nullopt);
    EXPECT_EQ(videoStyleFromRawValue(""), std::nullopt);
}

// Builds a SmpteTime whose sign is carried in the top bit of minutes, 0x80.
SmpteTime smpte(std::uint32_t type, int h, int m, int s, int f, bool negative = false) {
    SmpteTime t;
    t.type = type;
    t.hours = std::int16_t(h);
    t.minutes = std::int16_t(m | (negative ? 0x80 : 0));
    t.seconds = std::int16_t(s);
    t.frames = std::int16_t(f);
    return t;
}

TEST(Timecode, FrameNumbers) {
    // In drop-frame, 2 frame numbers are skipped each minute except every tenth. So 0:01:00;02 is
    // 1802 − 2 = 1800, ten minutes are 18000 − 18 = 17982, and an hour is 108000 − 108 = 107892.
    // Type 2 over two minutes gives 3602 − 4 = 3598, while non-drop type 3 keeps 1802.
    struct Case {
        SmpteTime t;
        std::int64_t n;
    } cases[] = {
        {smpte(5, 0, 0, 59, 29), 1799},  // 29.97 drop
        {smpte(5, 0, 1, 0, 2), 1800},        {smpte(5, 0, 10, 0, 0), 17982},
        {smpte(5, 1, 0, 0, 0), 107892},      {smpte(2, 0, 2, 0, 2), 3598},  // 30 drop, two minutes
        {smpte(3, 0, 1, 0, 2), 1802},                                       // 30 non-drop
        {smpte(1, 1, 0, 0, 0), 90000},                                      // 25
        {smpte(0, 0, 0, 1, 5), 29},                                         // 24
        {smpte(99, 0, 0, 1, 0), 30},                                        // unknown type: 30 quanta
        {smpte(3, 0, 1, 0, 0, true), -1800},                                // sign flag
    };
    // 25 per second gives 3600 × 25 = 90000, and 24 per second gives 24 + 5 = 29. The unknown type
    // counts 30 per second, and the sign flag negates one minute's 1800.
    for (const auto& c : cases) {
        EXPECT_EQ(timecodeFrameNumber(c.t), c.n)
            << c.t.type << " " << c.t.hours << ":" << c.t.minutes << ":" << c.t.seconds << ";" << c.t.frames;
    }
    EXPECT_EQ(timecodeQuanta(9).quanta, 60);
    EXPECT_EQ(timecodeQuanta(9).flags, 3u);
    EXPECT_EQ(timecodeQuanta(7).flags, 2u);
    // A round trip through toBytes and fromBytes keeps the frames field.
    EXPECT_EQ(SmpteTime::fromBytes(smpte(5, 1, 2, 3, 4).toBytes()).frames, 4);
}

TEST(WriterSettings, AudioClampsAndCodecs) {
    FakeDeviceBackend backend;
    AVCaptureManager manager(backend);
    CaptureToFile m(manager);
    nlohmann::json a = m.audioOutputSettings();
    EXPECT_EQ(a["FormatID"], "aac ");
    EXPECT_EQ(a["SampleRate"], 48000);
    EXPECT_EQ(a["EncoderBitRate"], 262144);
    // The hook asks for 96 kHz and 400000; the settings come back clamped to 48000 and 327680.
    m.updateAudioSettings = [](nlohmann::json s) {
        s["SampleRate"] = 96000;
        s["EncoderBitRate"] = 400000;
        return s;
    };
    a = m.audioOutputSettings();
    EXPECT_EQ(a["SampleRate"], 48000);
    EXPECT_EQ(a["EncoderBitRate"], 327680);

    // encodeProRes422 defaults to on, which gives apcn; turning it off gives avc1.
    EXPECT_EQ(m.videoOutputSettings()["Codec"], "apcn");
    m.encodeProRes422 = false;
    EXPECT_EQ(m.videoOutputSettings()["Codec"], "avc1");
    // A video hook's change survives into the output settings, and the encoder specification does
    // not demand hardware encoding.
    m.updateVideoSettings = [](nlohmann::json s) {
        s["Width"] = 320.0;
        return s;
    };
    EXPECT_EQ(m.videoOutputSettings()["Width"], 320.0);
    EXPECT_EQ(m.videoOutputSettings()["EncoderSpecification"]["RequireHardwareAcceleratedVideoEncoder"], false);
}

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Error lines are collected per test, and TearDown resets the printer so it never outlives
        // lines.
        AVCaptureManager::setErrorPrinter([this](const std::string& line) { lines.push_back(line); });
        backend.video = {FakeDeviceBackend::device("cam", "usb ")};
        // One 64×48 rgb24 format at 1/30 s, matching the frames built below.
        backend.formatsByID["cam"] = {devices::VideoFormat{64, 48, "rgb24", {{1.0 / 30, 1.0 / 30}}}};
        dir = test::makeTempDir("writer");
    }
    void TearDown() override { AVCaptureManager::setErrorPrinter(nullptr); }

    static devices::MediaSample frame(int i, std::optional<SmpteTime> tc = std::nullopt) {
        devices::MediaSample s;
        // Times start at 10 s and advance 1/30 s per index; every byte is i × 8, so frames differ
        // from one another.
        s.presentationTime = 10.0 + i / 30.0;
        s.duration = 1.0 / 30;
        devices::RgbImage img;
        img.width = 64;
        img.height = 48;
        img.rgb.assign(64 * 48 * 3, std::uint8_t(i * 8));
        s.image = img;
        if (tc) s.smpteTime = tc->toBytes();
        return s;
    }
    static std::string probe(const std::filesystem::path& file) {
        // Compact ffprobe output lists codec_name, codec_type and any timecode tag per stream,
        // which the tests search as text.
        std::string cmd =
            "ffprobe -v error -show_entries stream=codec_name,codec_type:stream_tags=timecode -of compact '" +
            file.string() + "' 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        return out;
    }

    FakeDeviceBackend backend;
    std::vector<std::string> lines;
    std::filesystem::path dir;
};

TEST_F(WriterTest, NothingHappensUnlessTheSessionRuns) {
    AVCaptureManager manager(backend);
    CaptureToFile m(manager);
    // No session is open, so startRecording writes no file and isRecording stays false.
    m.startRecording(dir / "a.mov");
    EXPECT_FALSE(m.isRecording());
    EXPECT_FALSE(std::filesystem::exists(dir / "a.mov"));
    // Samples while not writing still teach the manager the picture size.
    m.captureOutput(frame(0), false);
    ASSERT_TRUE(m.videoSize().has_value());
    EXPECT_EQ(m.videoSize()->first, 64);
}

TEST_F(WriterTest, WritesH264WithDropFrameTimecodeAndMeasuresTheSpan) {
    AVCaptureManager manager(backend);
    CaptureToFile m(manager);
    m.encodeProRes422 = false;
    m.encodeAudio = false;
    m.videoStyle = VideoStyle::SD_640_480_Full;
    m.timeCodeFormatType = devices::kTimeCodeFormatTmcd;
    ASSERT_TRUE(manager.openSession(std::nullopt, std::string("cam"), std::nullopt));
    const auto file = dir / "tc.mov";
    // A file already at the path must be replaced by the recording.
    std::FILE* f = std::fopen(file.c_str(), "w");  // an old file is replaced
    std::fputs("old", f);
    std::fclose(f);
    m.captureOutput(frame(0, smpte(5, 0, 1, 0, 2)), false);  // smpteReady
    m.startRecording(file);
    ASSERT_TRUE(m.isRecording()) << (lines.empty() ? "" : lines.back());
    // Ten frames carrying timecodes 0:01:00;02 through 0:01:00;11.
    for (int i = 0; i < 10; ++i) m.captureOutput(frame(i, smpte(5, 0, 1, 0, 2 + i)), false);
    m.stopRecording();
    EXPECT_FALSE(m.isRecording());
    EXPECT_TRUE(lines.empty()) << lines.front();
    // The first frame starts at 10.0 s and the last ends at 10 + 9/30 + 1/30 s, a span of 10/30 s.
    EXPECT_NEAR(m.duration(), 10.0 / 30, 1e-9);  // first sample to the end of the last
    std::string info = probe(file);
    EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
    // The track's timecode is the first frame's, 00:01:00;02, written with the drop-frame
    // semicolon.
    EXPECT_NE(info.find("timecode=00:01:00;02"), std::string::npos) << info;
    // Closing the session forgets the span and the picture size.
    ASSERT_TRUE(m.videoSize().has_value());
    manager.closeSession();
    EXPECT_EQ(m.duration(), 0.0);
    EXPECT_FALSE(m.videoSize().has_value());
}

TEST_F(WriterTest, WritesAacFromTheAudioOutputInTheFormatItLearnt) {
    AVCaptureManager manager(backend);
    CaptureToFile m(manager);
    m.encodeProRes422 = false;
    m.videoStyle = VideoStyle::SD_640_480_Full;
    ASSERT_TRUE(manager.openSession(std::nullopt, std::string("cam"), std::nullopt));
    auto audio = [](int i) {
        devices::MediaSample a;
        a.kind = devices::MediaSample::Kind::Audio;
        a.sampleRate = 44100;
        a.channels = 1;
        // 4410 mono samples at 44100 Hz last 0.1 s, which matches the duration field.
        a.audio.assign(4410, 0.1f);
        a.presentationTime = 10.0 + i * 0.1;
        a.duration = 0.1;
        return a;
    };
    m.captureOutput(audio(0), true);  // learns 44.1 kHz mono
    EXPECT_EQ(m.audioDeviceCompressedFormat()["SampleRate"], 44100);
    EXPECT_EQ(m.audioOutputSettings()["NumberOfChannels"], 1);
    m.startRecording(dir / "av.mov");
    ASSERT_TRUE(m.isRecording());
    for (int i = 0; i < 6; ++i) {
        // frame(i × 3) lands at 10 + 0.1·i s, the same time as audio(i), so picture and sound
        // arrive interleaved.
        m.captureOutput(frame(i * 3), false);
        m.captureOutput(audio(i), true);
    }
    m.stopRecording();
    EXPECT_TRUE(lines.empty()) << lines.front();
    std::string info = probe(dir / "av.mov");
    EXPECT_NE(info.find("codec_name=aac|codec_type=audio"), std::string::npos) << info;
}

TEST_F(WriterTest, WritesProResAndPassesCompressedFramesThroughTheDecoder) {
    AVCaptureManager manager(backend);
    CaptureToFile m(manager);
    m.encodeAudio = false;
    ASSERT_TRUE(manager.openSession(std::nullopt, std::string("cam"), std::nullopt));
    m.startRecording(dir / "p.mov");
    ASSERT_TRUE(m.isRecording());
    devices::MediaSample bad;
    // A codec name the decoder does not know makes creating the decompressor fail.
    bad.compressed = devices::CompressedFrame{"no-such-codec", 64, 48, {1, 2, 3}};
    m.captureOutput(bad, false);
    // Raw frames after the failed compressed one are still written.
    for (int i = 0; i < 3; ++i) m.captureOutput(frame(i), false);
    m.stopRecording();
    // Two error lines, in order: the failed session creation, then the not-ready init.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR: Failed to VTDecompressionSessionCreate(). error = ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "ERROR: Failed to init decompressor. Not ready.");
    // With encodeProRes422 left at its default, the written stream is prores.
    EXPECT_NE(probe(dir / "p.mov").find("codec_name=prores"), std::string::npos);
}

}  // namespace
}  // namespace pm

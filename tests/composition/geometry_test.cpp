/*
 * Checks VideoEditor's export geometry and timing rules and the mapping of FFmpeg errors to
 * platform codes, using tables of inputs with their expected results. Each table row is one worked
 * case: fill transforms, crop moves and render sizes, frame durations, the log's number format,
 * and disk-full error codes.
 */
#include <gtest/gtest.h>

#include "composition/video_editor.h"
#include "media/export/composition_export.h"

extern "C" {
#include <libavutil/error.h>
}

namespace pm {
namespace {

TEST(ExportGeometry, AspectFillOfEachPart) {
    struct Case {
        Size natural, standard;
        std::optional<LayerTransform> expected;
    };
    // The scale is the larger of the two ratios. For 1920x1200, scale 1.0 leaves 120 extra rows,
    // half of which go above the frame, so ty is -60. Portrait 1080x1920 scales by 1920/1080 =
    // 16/9, and the overflow height is centred the same way.
    const Case cases[] = {
        {{1920, 1080}, {1920, 1080}, std::nullopt},                 // same size: no transform
        {{1280, 720}, {1920, 1080}, LayerTransform{1.5, 0, 0}},     // scaled up, nothing cut
        {{1920, 1200}, {1920, 1080}, LayerTransform{1.0, 0, -60}},  // 60 rows cut top and bottom
        {{1080, 1920}, {1920, 1080}, LayerTransform{16.0 / 9, 0, -(1920 * 16.0 / 9 - 1080) / 2}},
        {{2560, 1080}, {1920, 1080}, LayerTransform{1.0, -320, 0}},
    };
    for (const Case& c : cases) {
        auto t = VideoEditor::aspectFillTransform(c.natural, c.standard);
        ASSERT_EQ(t.has_value(), c.expected.has_value()) << describeSize(c.natural);
        if (!t) continue;
        EXPECT_DOUBLE_EQ(t->scale, c.expected->scale) << describeSize(c.natural);
        EXPECT_DOUBLE_EQ(t->tx, c.expected->tx) << describeSize(c.natural);
        EXPECT_DOUBLE_EQ(t->ty, c.expected->ty) << describeSize(c.natural);
    }
}

TEST(ExportGeometry, CropMovesByItsOriginAndSetsTheRenderSize) {
    struct Case {
        Size output;
        std::optional<CropRect> crop;
        Size render;
        double moveX, moveY;
    };
    // The render size is the crop's fraction of the output. The move is minus the crop origin in
    // pixels. For 1280x720 with origin (0.5, 0.1), that is -640 and -72. A zero-width crop gives a
    // render width of 0.
    const Case cases[] = {
        {{1920, 1080}, std::nullopt, {1920, 1080}, 0, 0},
        {{1920, 1080}, CropRect{0.25, 0.25, 0.5, 0.5}, {960, 540}, -480, -270},
        {{1920, 1080}, CropRect{0, 0, 1, 0.5}, {1920, 540}, 0, 0},
        {{1920, 1080}, CropRect{0, 0, 0, 1}, {0, 1080}, 0, 0},
        {{1280, 720}, CropRect{0.5, 0.1, 0.5, 0.9}, {640, 648}, -640, -72},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoEditor::renderSize(c.output, c.crop), c.render) << describeSize(c.render);
        if (!c.crop) continue;
        const LayerTransform t = VideoEditor::applyCrop(LayerTransform{}, *c.crop, c.output);
        EXPECT_DOUBLE_EQ(t.tx, c.moveX);
        EXPECT_DOUBLE_EQ(t.ty, c.moveY);
    }
    // A part of another size is filled first, then moved on the output picture.
    auto fill = VideoEditor::aspectFillTransform({1280, 720}, {1920, 1080});
    // The fill's 1.5 scale is kept, and the crop origin moves it in output pixels, not in source
    // pixels.
    const LayerTransform t = VideoEditor::applyCrop(*fill, CropRect{0.25, 0.25, 0.5, 0.5}, {1920, 1080});
    EXPECT_EQ(t, (LayerTransform{1.5, -480, -270}));
}

TEST(ExportGeometry, FrameRateRule) {
    struct Case {
        std::vector<double> rates;
        MediaTime frameDuration;
    };
    // Rates up to 30, empty lists, and a zero paired with 29.97 all give 1/30. Above 30 the
    // fastest rate sets the timescale, and 59.94 yields 59.
    const Case cases[] = {
        {{24}, {1, 30}},    {{25}, {1, 30}},     {{30}, {1, 30}}, {{60}, {1, 60}},
        {{59.94}, {1, 59}}, {{30, 60}, {1, 60}}, {{}, {1, 30}},   {{0, 29.97}, {1, 30}},
    };
    for (const Case& c : cases) {
        const MediaTime d = VideoEditor::frameDuration(VideoEditor::compositionFrameRate(c.rates));
        EXPECT_EQ(d.value, c.frameDuration.value);
        EXPECT_EQ(d.timescale, c.frameDuration.timescale);
    }
}

TEST(ExportGeometry, SizesPrintAsTheLogShowsThem) {
    // Sizes and numbers print with at least one decimal place.
    EXPECT_EQ(describeSize({0, 1080}), "(0.0, 1080.0)");
    EXPECT_EQ(describeSize({960.5, 540}), "(960.5, 540.0)");
    EXPECT_EQ(describeNumber(1.5), "1.5");
    EXPECT_EQ(describeNumber(-60), "-60.0");
}

TEST(ExportErrors, DiskFullHasThePlatformCode) {
    // ENOSPC and EDQUOT share the disk-full code, EIO does not, and the description carries that
    // code.
    EXPECT_EQ(mediaErrorFromAVError(AVERROR(ENOSPC), "write").code, -11807);
    EXPECT_EQ(mediaErrorFromAVError(AVERROR(EDQUOT), "write").code, -11807);
    EXPECT_NE(mediaErrorFromAVError(AVERROR(EIO), "write").code, -11807);
    EXPECT_NE(mediaErrorFromAVError(AVERROR(ENOSPC), "write").description().find("-11807"), std::string::npos);
}

}  // namespace
}  // namespace pm

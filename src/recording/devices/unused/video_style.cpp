/*
 * Keeps one row per picture style, in the enum's declaration order, in a table built once on first
 * use. Lookups by style index that table, and lookups by raw value scan it. videoSettings turns a
 * row, plus the caller's clean rozazaza offsets, into the writer's JSON settings.
 */
#include "recording/devices/unused/video_style.h"

namespace pm {
namespace {
using namespace video_color;
// The clean width shared by the two 625 13.5MHz rows, written as an exact quotient so both rows
// carry the same double.
constexpr double k625Clean = 41472.0 / 59.0;  // 702.9152542372881
}  // namespace

const std::vector<VideoStyleRow>& videoStyleTable() {
    // Built on the first call under the language's thread-safe static initialisation and kept for
    // the life of the process; the row order must match the VideoStyle enum, because videoStyleRow
    // indexes the table by enumerator value.
    static const std::vector<VideoStyleRow> rows = {
        {VideoStyle::SD_640_480_Full, "SD 640:480 Full", 640, 480, 640, 480, 1, 1, kPrimariesSMPTE_C,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_768_576_Full, "SD 768:576 Full", 768, 576, 768, 576, 1, 1, kPrimariesEBU_3213,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::HD_1280_720_Full, "HD 1280:720 Full", 1280, 720, 1280, 720, 1, 1, kPrimariesITU_R_709_2,
         kTransferITU_R_709_2, kMatrixITU_R_709_2},
        {VideoStyle::HD_1920_1080_Full, "HD 1920:1080 Full", 1920, 1080, 1920, 1080, 1, 1, kPrimariesITU_R_709_2,
         kTransferITU_R_709_2, kMatrixITU_R_709_2},
        {VideoStyle::SD_720_480_4_3, "SD 720:480 4:3", 720, 480, 704, 480, 10, 11, kPrimariesSMPTE_C,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_720_480_16_9, "SD 720:480 16:9", 720, 480, 704, 480, 40, 33, kPrimariesSMPTE_C,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_720_576_4_3, "SD 720:576 4:3", 720, 576, 704, 576, 12, 11, kPrimariesEBU_3213,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_720_576_16_9, "SD 720:576 16:9", 720, 576, 704, 576, 16, 11, kPrimariesEBU_3213,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::HD_1920_1080_16_9, "HD 1920:1080 16:9", 1920, 1080, 1888, 1062, 1, 1, kPrimariesITU_R_709_2,
         kTransferITU_R_709_2, kMatrixITU_R_709_2},
        {VideoStyle::HD_1280_720_16_9, "HD 1280:720 16:9", 1280, 720, 1248, 702, 1, 1, kPrimariesITU_R_709_2,
         kTransferITU_R_709_2, kMatrixITU_R_709_2},
        {VideoStyle::SD_525_13_5MHz_4_3, "525 13.5MHz 4:3", 720, 486, 704, 480, 10, 11, kPrimariesSMPTE_C,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_525_13_5MHz_16_9, "525 13.5MHz 16:9", 720, 486, 704, 480, 40, 33, kPrimariesSMPTE_C,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_625_13_5MHz_4_3, "625 13.5MHz 4:3", 720, 576, k625Clean, 576, 59, 54, kPrimariesEBU_3213,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::SD_625_13_5MHz_16_9, "625 13.5MHz 16:9", 720, 576, k625Clean, 576, 118, 81, kPrimariesEBU_3213,
         kTransferITU_R_709_2, kMatrixITU_R_601_4},
        {VideoStyle::HDV_HDCAM, "HDV/HDCAM", 1440, 1080, 1416, 1062, 4, 3, kPrimariesITU_R_709_2, kTransferITU_R_709_2,
         kMatrixITU_R_709_2},
    };
    return rows;
}

// Casts the enumerator to an index: SD_720_480_16_9 is the sixth enumerator, value 5, so it reads
// rows[5], the "SD 720:480 16:9" row with a 704x480 clean size and 40:33 pixel aspect.
const VideoStyleRow& videoStyleRow(VideoStyle style) { return videoStyleTable()[std::size_t(style)]; }

std::string rawValue(VideoStyle style) { return videoStyleRow(style).rawValue; }

// Scans in table order and returns the first row whose raw value compares equal; a string that
// matches no row gives nullopt.
std::optional<VideoStyle> videoStyleFromRawValue(const std::string& raw) {
    for (const auto& r : videoStyleTable()) {
        if (raw == r.rawValue) return r.style;
    }
    return std::nullopt;
}

nlohmann::json videoSettings(VideoStyle style, int clapHOffset, int clapVOffset) {
    using namespace video_keys;
    const VideoStyleRow& r = videoStyleRow(style);
    // For SD_720_480_16_9 with offsets 3 and -2 the result holds Width 720, Height 480, a 704x480
    // clean rozazaza at offsets 3 and -2, aspect 40:33 and SMPTE_C primaries; the offsets come
    // only from the arguments.
    nlohmann::json s = nlohmann::json::object();
    s[kWidth] = r.width;
    s[kHeight] = r.height;
    s[kCleanRozazaza] = {{kCleanRozazazaWidth, r.cleanWidth},
                         {kCleanRozazazaHeight, r.cleanHeight},
                         {kCleanRozazazaHorizontalOffset, clapHOffset},
                         {kCleanRozazazaVerticalOffset, clapVOffset}};
    s[kPixelAspectRatio] = {{kPixelAspectRatioHorizontalSpacing, r.pixelAspectH},
                            {kPixelAspectRatioVerticalSpacing, r.pixelAspectV}};
    s[kColorProperties] = {{kColorPrimaries, r.primaries}, {kTransferFunction, r.transfer}, {kYCbCrMatrix, r.matrix}};
    return s;
}

}  // namespace pm

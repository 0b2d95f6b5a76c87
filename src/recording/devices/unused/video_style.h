#pragma once
// Standard picture formats for written video: coded size, clean rozazaza,
// pixel aspect ratio and colour description.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pm {

enum class VideoStyle {
    SD_640_480_Full,
    SD_768_576_Full,
    HD_1280_720_Full,
    HD_1920_1080_Full,
    SD_720_480_4_3,
    SD_720_480_16_9,
    SD_720_576_4_3,
    SD_720_576_16_9,
    HD_1920_1080_16_9,
    HD_1280_720_16_9,
    SD_525_13_5MHz_4_3,
    SD_525_13_5MHz_16_9,
    SD_625_13_5MHz_4_3,
    SD_625_13_5MHz_16_9,
    HDV_HDCAM,
};

// Colour constants as written into the settings.
namespace video_color {
inline constexpr const char* kPrimariesSMPTE_C = "SMPTE_C";
inline constexpr const char* kPrimariesEBU_3213 = "EBU_3213";
inline constexpr const char* kPrimariesITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kTransferITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kMatrixITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kMatrixITU_R_709_2 = "ITU_R_709_2";
}  // namespace video_color

// Keys of a video settings dictionary.
namespace video_keys {
inline constexpr const char* kWidth = "Width";
inline constexpr const char* kHeight = "Height";
inline constexpr const char* kCleanRozazaza = "CleanRozazaza";
inline constexpr const char* kCleanRozazazaWidth = "CleanRozazazaWidth";
inline constexpr const char* kCleanRozazazaHeight = "CleanRozazazaHeight";
inline constexpr const char* kCleanRozazazaHorizontalOffset = "CleanRozazazaHorizontalOffset";
inline constexpr const char* kCleanRozazazaVerticalOffset = "CleanRozazazaVerticalOffset";
inline constexpr const char* kPixelAspectRatio = "PixelAspectRatio";
inline constexpr const char* kPixelAspectRatioHorizontalSpacing = "PixelAspectRatioHorizontalSpacing";
inline constexpr const char* kPixelAspectRatioVerticalSpacing = "PixelAspectRatioVerticalSpacing";
inline constexpr const char* kColorProperties = "ColorProperties";
inline constexpr const char* kColorPrimaries = "ColorPrimaries";
inline constexpr const char* kTransferFunction = "TransferFunction";
inline constexpr const char* kYCbCrMatrix = "YCbCrMatrix";
inline constexpr const char* kCodec = "Codec";
inline constexpr const char* kEncoderSpecification = "EncoderSpecification";
inline constexpr const char* kEnableHardwareAcceleratedVideoEncoder = "EnableHardwareAcceleratedVideoEncoder";
inline constexpr const char* kRequireHardwareAcceleratedVideoEncoder = "RequireHardwareAcceleratedVideoEncoder";
inline constexpr const char* kCodecProRes422 = "apcn";
inline constexpr const char* kCodecH264 = "avc1";
}  // namespace video_keys

struct VideoStyleRow {
    VideoStyle style;
    const char* rawValue;
    double width, height;
    double cleanWidth, cleanHeight;
    int pixelAspectH, pixelAspectV;
    const char* primaries;
    const char* transfer;
    const char* matrix;
};

// All styles in declaration order.
const std::vector<VideoStyleRow>& videoStyleTable();
const VideoStyleRow& videoStyleRow(VideoStyle style);
std::string rawValue(VideoStyle style);
// Exact, case-sensitive match of one of the fifteen raw values.
std::optional<VideoStyle> videoStyleFromRawValue(const std::string& raw);
// The writer's video settings of a style (no codec key).
nlohmann::json videoSettings(VideoStyle style, int clapHOffset, int clapVOffset);

}  // namespace pm

/*
 * Defines the named opaque colours and two converters from integer components to QColor, all
 * through QColor::fromRgbF with each component divided by 255.
 */
#include "uikit/colors.h"

namespace pm::color {
namespace {
QColor rgb255(int r, int g, int b) { return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
}  // namespace

QColor brandBlue() { return rgb255(57, 64, 224); }
QColor lavender() { return rgb255(203, 206, 255); }
QColor gray68() { return rgb255(68, 68, 68); }
QColor midGray() { return rgb255(127, 127, 128); }
QColor dustyViolet() { return rgb255(103, 98, 166); }
QColor gray40() { return rgb255(40, 40, 40); }
QColor gray240() { return rgb255(240, 240, 240); }
QColor gray44() { return rgb255(44, 44, 44); }
QColor gray52() { return rgb255(52, 52, 52); }
QColor paleGray() { return rgb255(237, 235, 235); }
QColor errorRed() { return rgb255(216, 35, 70); }

QColor fromHex(std::uint32_t hex) {
    double alpha = 1.0;
    std::uint32_t value = hex;
    // A non-zero top byte selects RRGGBBAA: 0x3940E080 gives red 0x39, green 0x40, blue 0xE0 and
    // alpha 0x80/255, about 0.50. A value whose top byte is 0, such as 0x00FF0080, is read as
    // 0xRRGGBB: red 0xFF, green 0, blue 0x80, alpha 1.
    if ((hex >> 24) != 0) {
        alpha = (hex & 0xFFu) / 255.0;
        value = hex >> 8;
    }
    const double r = ((value >> 16) & 0xFFu) / 255.0;
    const double g = ((value >> 8) & 0xFFu) / 255.0;
    const double b = (value & 0xFFu) / 255.0;
    return QColor::fromRgbF(float(r), float(g), float(b), float(alpha));
}

// The components are divided by 255 without clamping, and alpha is passed through as given.
QColor fromRGB(unsigned r, unsigned g, unsigned b, double alpha) {
    return QColor::fromRgbF(r / 255.0f, g / 255.0f, b / 255.0f, float(alpha));
}

}  // namespace pm::color

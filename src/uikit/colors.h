#pragma once
// The application's named colours and the two colour initialisers.
#include <QColor>

#include <cstdint>

namespace pm::color {

// Opaque colours from 0-255 components; every call makes a new value.
QColor brandBlue();    // 57, 64, 224   #3940E0
QColor lavender();     // 203, 206, 255 #CBCEFF
QColor gray68();       // 68, 68, 68    #444444
QColor midGray();      // 127, 127, 128 #7F7F80
QColor dustyViolet();  // 103, 98, 166  #6762A6
QColor gray40();       // 40, 40, 40    #282828
QColor gray240();      // 240, 240, 240 #F0F0F0
QColor gray44();       // 44, 44, 44    #2C2C2C
QColor gray52();       // 52, 52, 52    #343434
QColor paleGray();     // 237, 235, 235 #EDEBEB
QColor errorRed();     // 216, 35, 70   #D82346

// A colour from a 32-bit value: 0xRRGGBBAA when the top byte is not zero,
// otherwise 0xRRGGBB with alpha 1.
QColor fromHex(std::uint32_t hex);
// Components 0-255 and an alpha fraction.
QColor fromRGB(unsigned r, unsigned g, unsigned b, double alpha);

}  // namespace pm::color

#pragma once
// Start-up and shared pieces of the interface kit: its compiled-in resources,
// the fonts, the menu font and the stop on programming errors.
#include <QFont>
#include <QString>

namespace pm {

// Registers the kit's resources (images, strings). Idempotent; every lookup
// calls it, so callers only need it when they read the resources themselves.
void initUikitResources();

// Loads the application's fonts (Roboto from the system's fonts-roboto
// package) into Qt's font database. Idempotent; call once after the
// QApplication exists. Returns false when Roboto Medium could not be loaded.
bool loadUikitFonts();

// The drop-down menus' font: the application's font at its size, in a
// medium weight. Made on first use.
const QFont& menuFont();

// A programming error (a missing image name, a control used without the parts
// it needs): logged, then the program stops.
[[noreturn]] void uikitProgrammingError(const QString& what);

}  // namespace pm

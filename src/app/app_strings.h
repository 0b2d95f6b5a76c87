#pragma once
// The application shell's texts in the strings table.
#include <QString>

namespace pm {
// Adds them to the table (once; later calls do nothing).
void addApplicationShellStrings();
// The localised text of a key, with the shell's texts in the table.
QString shellLocalized(const char* key);
}  // namespace pm

#pragma once
// The texts of the preference window, its panes and the permission window.
namespace pm {
// Adds them to the strings table (once; later calls do nothing).
void registerPreferenceStrings();
}  // namespace pm

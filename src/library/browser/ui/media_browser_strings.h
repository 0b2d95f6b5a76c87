#pragma once
// The texts of the "My videos" window (interface table).
namespace pm {

// Adds them once; later calls do nothing.
void addMediaBrowserStrings();

}  // namespace pm

#pragma once
// A camera picture stream over libavdevice/libavformat (v4l2 for real
// cameras, lavfi for the generated test camera).
#include <map>
#include <memory>
#include <string>

#include "platform/devices/capture_devices.h"

namespace pm::devices {

// Opens `url` with the named input format and options; decoded frames are
// converted to RGB and handed to `onFrame` on the stream's reader thread.
// Null when the input cannot be opened.
std::unique_ptr<CameraStream> openFfmpegCamera(const std::string& inputFormat, const std::string& url,
                                               const std::map<std::string, std::string>& options, FrameHandler onFrame);

}  // namespace pm::devices

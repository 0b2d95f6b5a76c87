#pragma once
// V4L2 cameras found through udev: stable IDs, names, formats, hot-plug.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/capture_devices.h"

namespace pm::devices::v4l2 {

struct CameraRecord {
    DeviceInfo info;
    std::string devnode;  // /dev/videoN
};

// Capture-capable V4L2 nodes, in udev's order.
std::vector<CameraRecord> listCameras();

// Formats of a camera node (ENUM_FMT, frame sizes and intervals).
std::vector<VideoFormat> listFormats(const std::string& devnode);

// Watches udev for video4linux changes on a thread of its own; `onChange`
// runs on that thread. Null when udev cannot be reached.
std::unique_ptr<Subscription> watchCameras(std::function<void()> onChange);

}  // namespace pm::devices::v4l2

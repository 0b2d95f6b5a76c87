/*
 * Lists V4L2 capture cameras, their formats, and hot-plug changes, all through udev and V4L2
 * ioctls. listCameras walks udev's video4linux devices and keeps those that can capture, asking
 * the node with VIDIOC_QUERYCAP when udev has no capability property. listFormats opens a node and
 * walks pixel formats, then frame sizes, then frame intervals. watchCameras builds a udev monitor
 * and hands it to UdevWatch, whose own thread polls the monitor and an eventfd that its destructor
 * writes to stop it.
 */
#include "platform/devices/v4l2_cameras.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace pm::devices::v4l2 {
namespace {

// udev returns null for missing properties; turning null into an empty string lets every later
// check use empty() for both missing and empty values.
std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// Retries only when a signal interrupts the call (EINTR). Any other failure returns -1, which the
// enumeration loops below treat as the end of the list.
int xioctl(int fd, unsigned long req, void* arg) {
    int r;
    do {
        r = ioctl(fd, req, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// An empty name means an unknown pixel format, which listFormats skips. MJPEG and JPEG both map to
// "mjpeg".
std::string pixelFormatName(std::uint32_t pf) {
    switch (pf) {
        case V4L2_PIX_FMT_YUYV: return "yuyv422";
        case V4L2_PIX_FMT_UYVY: return "uyvy422";
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: return "mjpeg";
        case V4L2_PIX_FMT_H264: return "h264";
        case V4L2_PIX_FMT_NV12: return "nv12";
        case V4L2_PIX_FMT_YUV420: return "yuv420p";
        case V4L2_PIX_FMT_RGB24: return "rgb24";
        case V4L2_PIX_FMT_BGR24: return "bgr24";
        default: return {};
    }
}

// Each discrete interval numerator/denominator becomes one range with equal ends: 1/30 gives about
// 0.0333 twice. A zero denominator is taken as 1 to avoid dividing by zero.
void addIntervals(int fd, std::uint32_t pf, int w, int h, VideoFormat& f) {
    v4l2_frmivalenum iv{};
    iv.pixel_format = pf;
    iv.width = std::uint32_t(w);
    iv.height = std::uint32_t(h);
    for (iv.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            double d = double(iv.discrete.numerator) / double(iv.discrete.denominator ? iv.discrete.denominator : 1);
            f.frameRateRanges.push_back({d, d});
        } else {
            double lo = double(iv.stepwise.min.numerator) /
                        double(iv.stepwise.min.denominator ? iv.stepwise.min.denominator : 1);
            double hi = double(iv.stepwise.max.numerator) /
                        double(iv.stepwise.max.denominator ? iv.stepwise.max.denominator : 1);
            f.frameRateRanges.push_back({lo, hi});
            // A stepwise or continuous interval is one entry describing the whole span, so
            // enumeration stops after it.
            break;
        }
    }
}

// Takes ownership of the udev and monitor references passed in and releases both in its
// destructor.
class UdevWatch : public Subscription {
public:
    UdevWatch(udev* u, udev_monitor* m, std::function<void()> onChange)
        : udev_(u), mon_(m), onChange_(std::move(onChange)) {
        wake_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    // The thread is woken and joined before the eventfd is closed and the monitor released,
    // because the thread still polls both.
    ~UdevWatch() override {
        std::uint64_t one = 1;
        if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        if (wake_ >= 0) close(wake_);
        udev_monitor_unref(mon_);
        udev_unref(udev_);
    }

private:
    void run() {
        pollfd fds[2] = {{udev_monitor_get_fd(mon_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any event on the wake descriptor ends the thread. It is checked before the monitor,
            // so destruction wins over a pending device event.
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                // Receiving drains the pending event so poll does not report it again. The device
                // itself is not inspected; only the notification matters.
                if (udev_device* d = udev_monitor_receive_device(mon_)) {
                    udev_device_unref(d);
                    onChange_();
                }
            }
        }
    }
    udev* udev_;
    udev_monitor* mon_;
    std::function<void()> onChange_;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

std::vector<CameraRecord> listCameras() {
    std::vector<CameraRecord> out;
    udev* u = udev_new();
    if (!u) return out;
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "video4linux");
    udev_enumerate_scan_devices(e);
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(it));
        if (!d) continue;
        std::string caps = str(udev_device_get_property_value(d, "ID_V4L_CAPABILITIES"));
        std::string node = str(udev_device_get_devnode(d));
        bool capture = caps.find(":capture:") != std::string::npos;
        // Without udev's capability property, the node is opened non-blocking just to query its
        // capabilities.
        if (caps.empty() && !node.empty()) {
            // No udev database (containers): ask the node itself.
            int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                v4l2_capability cap{};
                if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
                    // device_caps, when flagged, describes this node alone rather than the whole
                    // physical device.
                    std::uint32_t c = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
                    capture = (c & V4L2_CAP_VIDEO_CAPTURE) != 0;
                }
                ::close(fd);
            }
        }
        // Devices without capture or without a device node are released and skipped.
        if (!capture || node.empty()) {
            udev_device_unref(d);
            continue;
        }
        CameraRecord r;
        r.devnode = node;
        // Stable ID: the by-id link, else the by-path link, else the node.
        std::string byId, byPath;
        for (udev_list_entry* l = udev_device_get_devlinks_list_entry(d); l; l = udev_list_entry_get_next(l)) {
            std::string link = str(udev_list_entry_get_name(l));
            // rfind at position 0 is a prefix test. The first link of each kind wins.
            if (link.rfind("/dev/v4l/by-id/", 0) == 0 && byId.empty()) byId = link;
            if (link.rfind("/dev/v4l/by-path/", 0) == 0 && byPath.empty()) byPath = link;
        }
        r.info.uniqueID = !byId.empty() ? byId : !byPath.empty() ? byPath : node;
        r.info.localizedName = str(udev_device_get_property_value(d, "ID_V4L_PRODUCT"));
        if (r.info.localizedName.empty()) r.info.localizedName = str(udev_device_get_sysattr_value(d, "name"));
        if (r.info.localizedName.empty()) r.info.localizedName = node;
        r.info.manufacturer = str(udev_device_get_property_value(d, "ID_VENDOR_FROM_DATABASE"));
        if (r.info.manufacturer.empty()) r.info.manufacturer = str(udev_device_get_property_value(d, "ID_VENDOR"));
        std::string vid = str(udev_device_get_property_value(d, "ID_VENDOR_ID"));
        std::string pid = str(udev_device_get_property_value(d, "ID_MODEL_ID"));
        // Built when either ID exists; a missing one leaves nothing after its prefix.
        if (!vid.empty() || !pid.empty()) r.info.modelID = "UVC Camera VendorID_" + vid + " ProductID_" + pid;
        CameraTraits t;
        t.bus = str(udev_device_get_property_value(d, "ID_BUS"));
        // The parent is owned by d, so it is not released separately.
        if (udev_device* p = udev_device_get_parent(d)) {
            if (t.bus.empty()) t.bus = str(udev_device_get_subsystem(p));
            t.driver = str(udev_device_get_driver(p));
        }
        if (t.driver.empty()) t.driver = str(udev_device_get_sysattr_value(d, "name"));
        r.info.transportType = cameraTransport(t);
        out.push_back(std::move(r));
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

// Returns an empty list when the node cannot be opened.
std::vector<VideoFormat> listFormats(const std::string& devnode) {
    std::vector<VideoFormat> out;
    int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    v4l2_fmtdesc fd_{};
    fd_.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (fd_.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fd_) == 0; ++fd_.index) {
        std::string name = pixelFormatName(fd_.pixelformat);
        if (name.empty()) continue;
        v4l2_frmsizeenum fs{};
        fs.pixel_format = fd_.pixelformat;
        for (fs.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
            VideoFormat f;
            f.pixelFormat = name;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                f.width = int(fs.discrete.width);
                f.height = int(fs.discrete.height);
            } else {
                // A stepwise size range contributes only its largest size, as one entry.
                f.width = int(fs.stepwise.max_width);
                f.height = int(fs.stepwise.max_height);
            }
            addIntervals(fd, fd_.pixelformat, f.width, f.height, f);
            out.push_back(std::move(f));
            // Stepwise or continuous sizes are a single enumeration entry, so the loop stops here.
            if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
    }
    ::close(fd);
    return out;
}

// Each failure releases what was made so far and returns null. On success, the udev context and
// monitor pass to UdevWatch.
std::unique_ptr<Subscription> watchCameras(std::function<void()> onChange) {
    udev* u = udev_new();
    if (!u) return nullptr;
    udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
    if (!m) {
        udev_unref(u);
        return nullptr;
    }
    // A null devtype matches every video4linux device.
    udev_monitor_filter_add_match_subsystem_devtype(m, "video4linux", nullptr);
    if (udev_monitor_enable_receiving(m) < 0) {
        udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    return std::make_unique<UdevWatch>(u, m, std::move(onChange));
}

}  // namespace pm::devices::v4l2

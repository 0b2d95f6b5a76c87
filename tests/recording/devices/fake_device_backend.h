/*
 * Stands in for the platform device layer. Device lists and formats come from public fields the
 * test fills, and each opened camera or level stream is recorded as a shared Camera or Level that
 * holds the caller's handler and an open flag. The test drives a stream by calling onFrame or
 * onPower itself. It checks open to see whether the code under test released the stream, since
 * destroying the returned handle clears the flag. Change subscriptions are stored under increasing
 * ids, and fireChange calls every one of them. One mutex guards the lists, the recorded streams
 * and the subscribers, so tests can change devices while other threads read them.
 */
#pragma once
// A device layer under the test's control: devices, formats, camera streams
// that deliver the frames the test pushes, loudness streams the test feeds,
// and change events the test fires.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/capture_devices.h"

namespace pm::test {

class FakeDeviceBackend : public devices::DeviceBackend {
public:
    struct Camera {
        std::string id;
        devices::FrameHandler onFrame;
        std::atomic<bool> open{true};
    };
    struct Level {
        std::string id;
        devices::PowerHandler onPower;
        std::atomic<bool> open{true};
    };

    std::vector<devices::DeviceInfo> video, audio, muxed;
    std::map<std::string, std::vector<devices::VideoFormat>> formatsByID;
    bool refuseLevelStreams = false;
    bool soundServer = true;

    // Packs the first four characters big-endian into one code, with the first character in the
    // top byte; a null pointer gives 0.
    static std::uint32_t code(const char* s) {
        if (!s) return 0;
        return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
               (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
    }
    // The display name defaults to the id when none is given.
    static devices::DeviceInfo device(const std::string& id, const char* transport, const std::string& name = "") {
        devices::DeviceInfo d;
        d.uniqueID = id;
        d.localizedName = name.empty() ? id : name;
        d.transportType = code(transport);
        return d;
    }

    std::vector<devices::DeviceInfo> devices(devices::MediaType type) override {
        std::lock_guard<std::mutex> g(mutex_);
        // Counts every list request, so tests can see how often devices were read.
        listCalls++;
        switch (type) {
            case devices::MediaType::Video: return video;
            case devices::MediaType::Audio: return audio;
            case devices::MediaType::Muxed: return muxed;
        }
        return {};
    }
    // An id with no entry has no formats.
    std::vector<devices::VideoFormat> formats(const std::string& id) override {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = formatsByID.find(id);
        return it == formatsByID.end() ? std::vector<devices::VideoFormat>{} : it->second;
    }

    class Stream : public devices::CameraStream {
    public:
        explicit Stream(std::shared_ptr<Camera> c) : c_(std::move(c)) {}
        // Destroying the handle is what marks the camera closed; the shared Camera stays in
        // cameras for inspection.
        ~Stream() override { c_->open = false; }
        bool running() const override { return c_->open; }

    private:
        std::shared_ptr<Camera> c_;
    };
    std::unique_ptr<devices::CameraStream> openCamera(const std::string& id, const devices::VideoFormat& format,
                                                      double frameDuration, devices::FrameHandler onFrame) override {
        std::lock_guard<std::mutex> g(mutex_);
        // Keeps the chosen format and frame duration so tests can check what was asked for;
        // lastFrameDuration stays -1 until a camera opens.
        lastOpenedFormat = format;
        lastFrameDuration = frameDuration;
        auto c = std::make_shared<Camera>();
        c->id = id;
        c->onFrame = std::move(onFrame);
        cameras.push_back(c);
        return std::make_unique<Stream>(c);
    }

    class LevelStreamImpl : public devices::LevelStream {
    public:
        explicit LevelStreamImpl(std::shared_ptr<Level> l) : l_(std::move(l)) {}
        ~LevelStreamImpl() override { stop(); }
        void stop() override { l_->open = false; }

    private:
        std::shared_ptr<Level> l_;
    };
    std::unique_ptr<devices::LevelStream> openLevelStream(const std::string& id,
                                                          devices::PowerHandler onPower) override {
        std::lock_guard<std::mutex> g(mutex_);
        // A refusal returns no stream and records nothing, so levels is unchanged.
        if (refuseLevelStreams) return nullptr;
        auto l = std::make_shared<Level>();
        l->id = id;
        l->onPower = std::move(onPower);
        levels.push_back(l);
        return std::make_unique<LevelStreamImpl>(l);
    }

    class Sub : public devices::Subscription {
    public:
        Sub(FakeDeviceBackend* b, int id) : b_(b), id_(id) {}
        // Takes the backend's mutex through b_, so the backend must outlive each subscription.
        ~Sub() override {
            std::lock_guard<std::mutex> g(b_->mutex_);
            b_->subscribers_.erase(id_);
        }

    private:
        FakeDeviceBackend* b_;
        int id_;
    };
    bool soundServerAnswers() override { return soundServer; }
    // The media type is ignored: every subscriber hears every change.
    std::unique_ptr<devices::Subscription> subscribe(devices::MediaType, std::function<void()> onChange) override {
        std::lock_guard<std::mutex> g(mutex_);
        // Ids start at 1 and never repeat, so erasing one subscription never removes another.
        subscribers_[++nextSub_] = std::move(onChange);
        return std::make_unique<Sub>(this, nextSub_);
    }
    void fireChange() {
        // The callbacks are copied under the lock and called after it is released, so a callback
        // may subscribe or drop its subscription without deadlocking.
        std::vector<std::function<void()>> fs;
        {
            std::lock_guard<std::mutex> g(mutex_);
            for (auto& [id, f] : subscribers_) fs.push_back(f);
        }
        for (auto& f : fs) f();
    }

    // Thread-safe changes of the lists.
    void setAudio(std::vector<devices::DeviceInfo> list) {
        std::lock_guard<std::mutex> g(mutex_);
        audio = std::move(list);
    }
    void setVideo(std::vector<devices::DeviceInfo> list) {
        std::lock_guard<std::mutex> g(mutex_);
        video = std::move(list);
    }
    std::vector<std::shared_ptr<Level>> levelStreams() {
        std::lock_guard<std::mutex> g(mutex_);
        return levels;
    }
    std::vector<std::shared_ptr<Camera>> cameraStreams() {
        std::lock_guard<std::mutex> g(mutex_);
        return cameras;
    }

    std::vector<std::shared_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<Level>> levels;
    devices::VideoFormat lastOpenedFormat;
    double lastFrameDuration = -1;
    std::atomic<int> listCalls{0};

private:
    std::mutex mutex_;
    std::map<int, std::function<void()>> subscribers_;
    int nextSub_ = 0;
};

}  // namespace pm::test
